#include "platform/elevation.h"

namespace korvo {

Result<bool> platformElevateServiceMenu(const std::string& managerPath, const std::string& workingDir,
                                        const elevationHooks& hooks) {
  auto elevated = hooks.elevated();
  if (!elevated) return fail(elevated.error());
  if (*elevated) return false;
  shellRequest request{"runas", managerPath, "service", workingDir, 1};
  if (Error e = hooks.launch(request)) return fail(e);
  return true;
}

}  // namespace korvo
