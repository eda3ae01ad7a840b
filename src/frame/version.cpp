#include "frame/app.h"

#ifndef KORVO_MANAGER_VERSION
#error "KORVO_MANAGER_VERSION is set by the build"
#endif

namespace korvo {
const char* const managerVersion = KORVO_MANAGER_VERSION;
}  // namespace korvo
