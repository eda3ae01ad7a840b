#include <algorithm>
#include <chrono>

#include "control/port.h"
#include "control/main_process.h"
#include "control/portable.h"
#include "frame/app.h"
#include "base/duration.h"
#include "base/format.h"
#include "platform/fs.h"

namespace korvo {

Error stopMainProcess(app& a, int64_t pid, std::chrono::milliseconds wait, bool force) {
  // A third of the wait stays for the forced termination, so a short wait (the recovery's) still
  // ends the program within it.
  const auto grace = force ? std::chrono::milliseconds(0) : std::min(a.limits.stopGrace, wait - wait / 3);
  if (grace.count() > 0)
    a.logger.write("INFO", "stop", sformat("已请求主程序退出（PID: %d），最多等待 %s", pid, logDuration(grace)));
  auto ended = endProcess(pid, a.binary, {wait, grace});
  if (!ended) return ended.error();
  if (ended->outcome == stopOutcome::exited) {
    a.logger.write("INFO", "stop", sformat("主程序已自行退出（PID: %d）", pid));
  } else if (ended->outcome == stopOutcome::forced && ended->requestError) {
    std::string text = sformat("无法请求主程序退出（%v），已强制结束（PID: %d）", ended->requestError, pid);
    a.logger.write("WARN", "stop", text);
    a.ui.warn("%s", text);
  } else if (ended->outcome == stopOutcome::forced && grace.count() > 0) {
    std::string text = sformat("主程序未在 %s 内退出，已强制结束（PID: %d）", logDuration(grace), pid);
    a.logger.write("WARN", "stop", text);
    a.ui.warn("%s", text);
  } else if (ended->outcome == stopOutcome::forced) {
    a.logger.write("INFO", "stop", sformat("已强制结束主程序（PID: %d）", pid));
  }
  return {};
}

Error stopPortable(app& a, bool force) {
  auto pid = findProcess(a.binary, a.pidFile);
  if (!pid) return pid.error();
  if (*pid > 0) {
    a.ui.info("正在停止 Korvo（PID: %d）...", *pid);
    if (Error e = stopMainProcess(a, *pid, a.limits.stopWait, force)) return e;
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
