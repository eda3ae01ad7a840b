#include "service/main_program.h"

#include "base/format.h"
#include "control/portable.h"
#include "control/probes.h"
#include "platform/service.h"
#include "service/service_command.h"

namespace korvo {

Error startMainProgram(app& a, bool foreground) {
  auto state = platformServiceState(a.service);
  if (!state) return state.error();
  if (state->installed) {
    if (foreground) a.ui.info("检测到已注册的系统服务，将通过%s启动", state->manager);
    return startRegisteredService(a, *state);
  }
  return startPortable(a, foreground);
}

Error stopMainProgram(app& a) {
  auto state = platformServiceState(a.service);
  if (!state) return state.error();
  if (state->installed) return stopRegisteredService(a, *state);
  return stopPortable(a);
}

bool mainProgramRunning(const app& a) {
  auto pid = findProcess(a.binary, a.pidFile);
  if (pid && *pid > 0) return true;
  auto state = platformServiceState(a.service);
  return state && state->installed && state->running;
}

Error start(app& a, const argList& args) {
  bool foreground = false;
  for (const auto& arg : args) {
    if (arg == "-h" || arg == "--help") {
      a.out.write("用法: start [--foreground]\n");
      return {};
    }
    if (arg != "--foreground") return errorf("start 不支持选项: %s", arg);
    foreground = true;
  }
  return startMainProgram(a, foreground);
}

Error stop(app& a, const argList& args) {
  if (!args.empty()) {
    if (args[0] == "-h" || args[0] == "--help") {
      a.out.write("用法: stop\n");
      return {};
    }
    return errorf("stop 不支持选项: %s", args[0]);
  }
  return stopMainProgram(a);
}

Error restart(app& a, const argList& args) {
  if (Error e = stopMainProgram(a)) return e;
  return start(a, args);
}

}  // namespace korvo
