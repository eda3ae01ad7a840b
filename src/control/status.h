#pragma once
// status: the main program's version, the service or portable process, memory, uptime and port.
#include "frame/app.h"

namespace korvo {

Error showStatus(app& a);

}  // namespace korvo
