#include <chrono>
#include <thread>

#include "control/port.h"
#include "control/main_process.h"
#include "control/portable.h"
#include "frame/app.h"
#include "base/format.h"
#include "base/paths.h"
#include "frame/properties.h"
#include "platform/fs.h"

namespace korvo {

Error ensureBinary(const app& a) {
  auto info = lstatPath(a.binary);
  // Missing is an answer; a path the system cannot look at (a malformed name, no access) is not
  // a missing program, and its own error says why.
  if (!info) return info.error();
  if (info->kind != fileKind::regular) return errorf("主程序不存在: %s", a.binary);
  return {};
}

std::vector<std::string> programArgs(const app& a) {
  return {
      "--spring.config.additional-location=optional:file:" + toSlash(a.properties),
      "--spring.web.resources.static-locations=file:" + toSlash(joinPath({a.root, "static"})) + "/",
      "--korvo.log.path=" + toSlash(a.logDir),
      "--korvo.db.path=" + toSlash(a.databasePath),
  };
}

Error startPortable(app& a, bool foreground) {
  if (Error e = ensureBinary(a)) return e;
  auto running = findProcess(a.binary, a.pidFile);
  if (running && *running > 0) {
    a.ui.info("Korvo 已在运行（PID: %d，端口: %d）", *running, configuredPort(a));
    return writePID(a.pidFile, *running);
  }

  int listenPort = configuredPort(a);
  if (portListening(listenPort)) {
    if (Error e = resolvePortConflict(a, listenPort)) return e;
  }
  auto pid = startProcess(a.binary, programArgs(a), a.root, foreground);
  if (!pid) return errorf("启动失败: %w", pid.error());
  if (foreground) return {};

  if (Error e = writePID(a.pidFile, *pid)) {
    (void)stopMainProcess(a, *pid, a.limits.unrecordedStopWait, true);
    return e;
  }
  a.ui.info("正在启动 Korvo（PID: %d，端口: %d）...", *pid, listenPort);

  const auto deadline = std::chrono::steady_clock::now() + a.limits.readinessWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (portListening(listenPort)) {
      a.ui.success("Korvo 启动成功");
      a.ui.row("PID", *pid);
      a.ui.row("端口", listenPort);
      a.ui.row("日志", a.logFile());
      a.logger.write("INFO", "start", sformat("pid=%d port=%d", *pid, listenPort));
      return {};
    }
    if (!processMatches(*pid, a.binary)) return errorf("进程已提前退出，请检查日志: %s", a.logFile());
    std::this_thread::sleep_for(a.limits.readinessPoll);
  }
  // The main program is left running: it may still come up, and stop can always find it.
  return errorf("等待端口 %d 就绪超时，请检查日志: %s", listenPort, a.logFile());
}

}  // namespace korvo
