#include <chrono>

#include "control/port.h"
#include "control/probes.h"
#include "frame/app.h"
#include "base/format.h"
#include "platform/fs.h"
#include "platform/service.h"
#include "service/registered.h"

namespace korvo {

Error app::stop(const argList& args) {
  if (!args.empty()) {
    if (args[0] == "-h" || args[0] == "--help") {
      out.write("用法: stop\n");
      return {};
    }
    return errorf("stop 不支持选项: %s", args[0]);
  }
  auto state = platformServiceState(*this, service);
  if (!state) return state.error();
  if (state->installed) return stopRegisteredService(*this, *state);
  return stopPortable();
}

Error app::stopPortable() {
  auto pid = findProcess(binary, pidFile);
  if (!pid) return pid.error();
  if (*pid > 0) {
    ui.info("正在停止 Korvo（PID: %d）...", *pid);
    if (Error e = stopProcess(*pid, binary, limits.stopWait)) return e;
    (void)removeFile(pidFile);
    ui.success("Korvo 已停止（PID: %d）", *pid);
    logger.write("INFO", "stop", sformat("pid=%d", *pid));
    return {};
  }
  (void)removeFile(pidFile);
  int configured = port();
  if (portListening(configured)) return errorf("%s；请先停止该进程", portConflictDescription(configured));
  ui.info("Korvo 当前未运行");
  return {};
}

}  // namespace korvo
