#include "service/main_program.h"

#include "base/format.h"
#include "control/main_process.h"
#include "control/portable.h"
#include "platform/service.h"
#include "service/service_command.h"

namespace korvo {

Error startMainProgram(app& a, bool foreground) {
  auto state = a.serviceControl.state(a.service);
  if (!state) return state.error();
  if (state->installed) {
    if (foreground) a.ui.info("检测到已注册的系统服务，将通过%s启动", state->manager);
    return startRegisteredService(a, *state);
  }
  return startPortable(a, foreground);
}

Error stopMainProgram(app& a, bool force) {
  auto state = a.serviceControl.state(a.service);
  if (!state) return state.error();
  if (state->installed) return stopRegisteredService(a, *state, force);
  return stopPortable(a, force);
}

bool mainProgramRunning(const app& a) {
  auto pid = findProcess(a.binary, a.pidFile);
  if (pid && *pid > 0) return true;
  // A failed process lookup falls through to here, and a failed state query counts as not running.
  auto state = a.serviceControl.state(a.service);
  return state && state->installed && state->running;
}

}  // namespace korvo
