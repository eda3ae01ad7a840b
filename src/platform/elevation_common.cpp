#include "platform/elevation.h"

namespace korvo {

namespace {
const elevationHooks* gHooks = nullptr;
}  // namespace

void setElevationHooksForTest(const elevationHooks* hooks) { gHooks = hooks; }

Result<bool> platformElevateServiceMenu(const std::string& managerPath, const std::string& workingDir) {
  auto elevated = gHooks ? gHooks->elevated() : processElevated();
  if (!elevated) return fail(elevated.error());
  if (*elevated) return false;
  shellRequest request{"runas", managerPath, "service", workingDir, 1};
  if (Error e = gHooks ? gHooks->launch(request) : shellExecute(request)) return fail(e);
  return true;
}

}  // namespace korvo
