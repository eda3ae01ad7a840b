/*
 * Decides where the service menu runs: false means in this process, true means an elevated copy
 * was started.
 */
#include "platform/elevation.h"

#include "platform/process.h"

namespace korvo {

Result<bool> platformElevateServiceMenu(const serviceMenuRelaunch& request, const elevationHooks& hooks) {
  auto elevated = hooks.elevated();
  if (!elevated) return fail(elevated.error());
  if (*elevated) return false;
  if (request.fromElevation) return fail(Error::make(kStillNotElevatedMessage));
  // Each option is quoted together with its value, so a directory containing a space still arrives
  // as one argument.
  const std::string parameters = "service " + quoteWindowsArg(std::string(kElevatedRuntimeDirOption) + request.runtimeDir) +
                                 " " + quoteWindowsArg(std::string(kElevatedDatabaseOption) + request.databasePath);
  if (Error e = hooks.launch({"runas", request.managerPath, parameters, request.workingDir, 1})) return fail(e);
  return true;
}

}  // namespace korvo
