#include <chrono>
#include <thread>

#include "control/port.h"
#include "control/probes.h"
#include "frame/app.h"
#include "base/format.h"
#include "base/paths.h"
#include "frame/properties.h"
#include "platform/fs.h"
#include "platform/service.h"
#include "service/registered.h"

namespace korvo {

Error app::start(const argList& args) {
  bool foreground = false;
  for (const auto& arg : args) {
    if (arg == "-h" || arg == "--help") {
      out.write("用法: start [--foreground]\n");
      return {};
    }
    if (arg != "--foreground") return errorf("start 不支持选项: %s", arg);
    foreground = true;
  }
  auto state = platformServiceState(*this, service);
  if (!state) return state.error();
  if (state->installed) {
    if (foreground) ui.info("检测到已注册的系统服务，将通过%s启动", state->manager);
    return startRegisteredService(*this, *state);
  }
  return startPortable(foreground);
}

Error app::ensureBinary() const {
  auto info = lstatPath(binary);
  if (!info || info->kind != fileKind::regular) return errorf("主程序不存在: %s", binary);
  return {};
}

std::vector<std::string> app::programArgs() const {
  return {
      "--spring.config.additional-location=optional:file:" + toSlash(properties),
      "--spring.web.resources.static-locations=file:" + toSlash(joinPath({root, "static"})) + "/",
      "--korvo.log.path=" + toSlash(logDir),
      "--korvo.db.path=" + toSlash(databasePath),
  };
}

Error app::startPortable(bool foreground) {
  if (Error e = ensureBinary()) return e;
  auto running = findProcess(binary, pidFile);
  if (running && *running > 0) {
    ui.info("Korvo 已在运行（PID: %d，端口: %d）", *running, port());
    return writePID(pidFile, *running);
  }

  int listenPort = port();
  if (portListening(listenPort)) {
    if (Error e = resolvePortConflict(listenPort)) return e;
  }
  auto pid = startProcess(binary, programArgs(), root, foreground);
  if (!pid) return errorf("启动失败: %w", pid.error());
  if (foreground) return {};

  if (Error e = writePID(pidFile, *pid)) {
    (void)stopProcess(*pid, binary, limits.unrecordedStopWait);
    return e;
  }
  ui.info("正在启动 Korvo（PID: %d，端口: %d）...", *pid, listenPort);

  const auto deadline = std::chrono::steady_clock::now() + limits.readinessWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (portListening(listenPort)) {
      ui.success("Korvo 启动成功");
      ui.row("PID", *pid);
      ui.row("端口", listenPort);
      ui.row("日志", logFile());
      logger.write("INFO", "start", sformat("pid=%d port=%d", *pid, listenPort));
      return {};
    }
    if (!processMatches(*pid, binary)) return errorf("进程已提前退出，请检查日志: %s", logFile());
    std::this_thread::sleep_for(limits.readinessPoll);
  }
  // The main program is left running: it may still come up, and stop can always find it.
  return errorf("等待端口 %d 就绪超时，请检查日志: %s", listenPort, logFile());
}

}  // namespace korvo
