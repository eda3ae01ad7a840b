#include <chrono>

#include "control/port.h"
#include "control/main_process.h"
#include "control/portable.h"
#include "frame/app.h"
#include "base/format.h"
#include "platform/fs.h"

namespace korvo {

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
  int configured = configuredPort(a);
  if (portListening(configured)) return errorf("%s；请先停止该进程", portConflictDescription(configured));
  a.ui.info("Korvo 当前未运行");
  return {};
}

}  // namespace korvo
