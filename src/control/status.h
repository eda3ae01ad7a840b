#pragma once
// status: the main program's version, the service or portable process, memory, uptime and port.
#include "frame/app.h"

namespace korvo {

Error status(app& a, const argList& args);

}  // namespace korvo
