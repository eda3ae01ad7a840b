#include <chrono>

#include "control/port.h"
#include "control/probes.h"
#include "control/start_stop.h"
#include "frame/app.h"
#include "base/format.h"
#include "platform/fs.h"
#include "platform/service.h"
#include "service/registered.h"

namespace korvo {

Error stop(app& a, const argList& args) {
  if (!args.empty()) {
    if (args[0] == "-h" || args[0] == "--help") {
      a.out.write("用法: stop\n");
      return {};
    }
    return errorf("stop 不支持选项: %s", args[0]);
  }
  auto state = platformServiceState(a.service);
  if (!state) return state.error();
  if (state->installed) return stopRegisteredService(a, *state);
  return stopPortable(a);
}

Error stopPortable(app& a) {
  auto pid = findProcess(a.binary, a.pidFile);
  if (!pid) return pid.error();
  if (*pid > 0) {
    a.ui.info("正在停止 Korvo（PID: %d）...", *pid);
    if (Error e = stopProcess(*pid, a.binary, a.limits.stopWait)) return e;
    (void)removeFile(a.pidFile);
    a.ui.success("Korvo 已停止（PID: %d）", *pid);
    a.logger.write("INFO", "stop", sformat("pid=%d", *pid));
    return {};
  }
  (void)removeFile(a.pidFile);
  int configured = port(a);
  if (portListening(configured)) return errorf("%s；请先停止该进程", portConflictDescription(configured));
  a.ui.info("Korvo 当前未运行");
  return {};
}

Error restart(app& a, const argList& args) {
  if (Error e = stop(a, {})) return e;
  return start(a, args);
}

}  // namespace korvo
