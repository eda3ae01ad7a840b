#pragma once
// The start, stop and restart commands: through the registered service when there is one,
// otherwise the portable main program of control/start_stop.h.
#include "frame/app.h"

namespace korvo {

Error start(app& a, const argList& args);
Error stop(app& a, const argList& args);
// stop, then start with the arguments, so restart accepts exactly what start accepts.
Error restart(app& a, const argList& args);

// Whether the main program runs, portable or as the registered service: what an update or a
// rollback stops first and starts again at its end.
bool mainProgramRunning(const app& a);

}  // namespace korvo
