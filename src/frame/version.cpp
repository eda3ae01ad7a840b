#include "frame/app.h"
// Written by the build each time it runs (cmake/stamp_version.cmake).
#include "manager_version.h"

namespace korvo {
const char* const managerVersion = KORVO_MANAGER_VERSION;
}  // namespace korvo
