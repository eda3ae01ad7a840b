#pragma once
// logs: the end of the main program's log (or of the operation log), then the file followed live.
#include "frame/app.h"

namespace korvo {

Error logs(app& a, const argList& args);

}  // namespace korvo
