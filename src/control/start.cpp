#include <algorithm>
#include <chrono>
#include <thread>

#include "control/port.h"
#include "control/main_process.h"
#include "control/portable.h"
#include "frame/app.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "frame/properties.h"
#include "platform/fs.h"
#include "platform/net.h"

namespace korvo {

Error ensureBinary(const app& a) {
  auto info = lstatPath(a.binary);
  // Missing is an answer; a path the system cannot look at (a malformed name, no access) is not
  // a missing program, and its own error says why.
  if (!info) return info.error();
  if (info->kind != fileKind::regular) return errorf("主程序不存在: %s", a.binary);
  return {};
}

namespace {

constexpr std::chrono::milliseconds kHealthRequestLimit{5000};

std::string healthPath(const app& a) { return std::string(trimSpace(readProperties(a.properties).get("korvo.health.path"))); }

}  // namespace

int httpStatusOf(std::string_view response) {
  // "HTTP/1.1 200 OK": a version, one space, three digits.
  if (!response.starts_with("HTTP/")) return 0;
  size_t space = response.find(' ');
  if (space == std::string_view::npos || response.size() < space + 4) return 0;
  int code = 0;
  for (size_t i = space + 1; i < space + 4; ++i) {
    if (response[i] < '0' || response[i] > '9') return 0;
    code = code * 10 + (response[i] - '0');
  }
  return code;
}

readiness mainProgramReady(const app& a, int port, std::chrono::milliseconds timeout) {
  if (!portListening(port)) return {};
  std::string path = healthPath(a);
  if (path.empty()) return {true, ""};
  if (path.front() != '/') path.insert(path.begin(), '/');
  for (char c : path) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return {false, "korvo.health.path 含有空白或控制字符"};
  }
  const std::string request = sformat("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n"
                                      "User-Agent: korvo-manager\r\n\r\n",
                                      path, port);
  auto answer = tcpExchange("127.0.0.1", port, request, 4096, std::min(timeout, kHealthRequestLimit));
  if (!answer) return {false, answer.error().message(), false};
  int status = httpStatusOf(*answer);
  if (status >= 200 && status <= 299) return {true, "", true};
  return {false, status == 0 ? std::string("不是 HTTP 应答") : sformat("HTTP %d", status), true};
}

readiness readyBefore(const app& a, int port, std::chrono::steady_clock::time_point deadline, const readiness& before) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  readiness now = mainProgramReady(a, port, left);
  // Cut short: a request sent that got no reply within a limit that was the rest of the wait. Judged
  // by the limit, not by the clock afterwards, which a wait ending a moment early leaves short of it.
  const bool cutShort = !now.answered && !now.lastAnswer.empty() && left < kHealthRequestLimit;
  if (!now.ready && cutShort && !before.lastAnswer.empty()) {
    now.lastAnswer = before.lastAnswer;
    now.answered = before.answered;
  }
  return now;
}

std::string unhealthyMessage(const app& a, const readiness& last) {
  if (last.lastAnswer.empty()) return "";
  return sformat("健康检查 %s 未在等待时间内通过（最后一次: %s），请检查日志: %s", healthPath(a), last.lastAnswer,
                 a.logFile());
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
  // A remote session's job ends what it holds when the session ends: the main program leaves it
  // where the job allows that, and the administrator hears of it where it does not.
  const bool inJob = !foreground && inProcessJob();
  auto pid = startProcess(a.binary, programArgs(a), a.root, foreground, inJob);
  if (!pid && inJob && pid.error().is(systemErrorKind::accessDenied)) {
    a.ui.warn("%s", kSessionJobWarning);
    pid = startProcess(a.binary, programArgs(a), a.root, foreground);
  }
  if (!pid) return errorf("启动失败: %w", pid.error());
  if (foreground) return {};

  if (Error e = writePID(a.pidFile, *pid)) {
    (void)stopMainProcess(a, *pid, a.limits.unrecordedStopWait, true);
    return e;
  }
  a.ui.info("正在启动 Korvo（PID: %d，端口: %d）...", *pid, listenPort);

  const auto deadline = std::chrono::steady_clock::now() + a.limits.readinessWait;
  readiness last;
  while (std::chrono::steady_clock::now() < deadline) {
    last = readyBefore(a, listenPort, deadline, last);
    if (last.ready) {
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
  if (std::string unhealthy = unhealthyMessage(a, last); !unhealthy.empty()) return Error::make(unhealthy);
  return errorf("等待端口 %d 就绪超时，请检查日志: %s", listenPort, a.logFile());
}

}  // namespace korvo
