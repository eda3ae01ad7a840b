#pragma once
// Starting and stopping the main program: through the registered service when there is one,
// otherwise the portable main program of control/portable.h. The commands, the menus, the update,
// the rollback and the recovery all go through these.
#include "control/portable.h"
#include "frame/app.h"

namespace korvo {

Error startMainProgram(app& a, bool foreground);
// `force`: the main program is terminated at once, not asked to end first (the service's host is
// told so by a control of our own).
Error stopMainProgram(app& a, bool force = false);

// Whether the main program runs, portable or as the registered service: what an update or a
// rollback stops first and starts again at its end.
bool mainProgramRunning(const app& a);

}  // namespace korvo
