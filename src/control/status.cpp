// status: how the main program runs (service or portable), whether it is up, and its figures.
#include "control/status.h"

#include "control/port.h"
#include "control/main_process.h"
#include "control/portable.h"
#include "base/format.h"

namespace korvo {
namespace {

std::string portRow(const statusReport& r) {
  return sformat("%d (%s)", r.port, r.portListening ? "监听中" : "未监听");
}

// The service's own state outranks any process found. A PID appears only in the middle case, since
// readStatus looks for a portable process only while the installed service is not running.
void serviceRows(app& a, const statusReport& r) {
  a.ui.row("服务名称", kServiceNameLine);
  a.ui.row("运行方式", "系统服务（" + r.service.manager + "）");
  a.ui.row("开机自启", r.service.autostart ? "已启用" : "未启用");
  if (r.service.running) {
    a.ui.row("状态", "运行中");
  } else if (r.pid != 0) {
    a.ui.row("状态", "便携进程运行中，等待切换到系统服务");
    a.ui.row("PID", r.pid);
  } else {
    a.ui.row("状态", "未运行");
  }
  a.ui.row("端口", portRow(r));
}

Error portableRows(app& a, const statusReport& r) {
  a.ui.row("运行方式", "便携进程");
  // This return must precede the branches below: after a failed look-up the PID is still 0 and the
  // port was never probed, so they would report "未运行" without evidence.
  if (r.lookupError) return r.lookupError;
  if (r.pid != 0) {
    a.ui.row("状态", "运行中");
    a.ui.row("PID", r.pid);
    a.ui.row("端口", portRow(r));
    processDetails details = processInfoFrom(r.counters);
    // An empty memory text hides both time rows as well; with memory known, each time is still
    // left out on its own when empty.
    if (!details.memory.empty()) {
      a.ui.row("内存占用", details.memory);
      if (!details.startTime.empty()) a.ui.row("启动时间", details.startTime);
      if (!details.runningTime.empty()) a.ui.row("运行时长", details.runningTime);
    }
  } else if (r.portListening) {
    a.ui.row("状态", "未找到此安装目录对应的 Korvo 进程");
    a.ui.row("端口", sformat("%d (已被其他进程占用)", r.port));
    a.ui.row("占用程序", r.portOwner);
  } else {
    a.ui.row("状态", "未运行");
  }
  return {};
}

}  // namespace

Result<statusReport> readStatus(app& a) {
  statusReport r;
  r.interrupted = interruptedOperation(a);
  auto state = a.serviceControl.state(a.service);
  if (!state) return fail(state.error());
  r.service = *state;
  r.version = programVersion(a);
  r.root = a.root;
  r.port = configuredPort(a);
  if (r.service.installed) {
    if (!r.service.running) {
      // A failed look-up counts as no portable main program here.
      auto pid = findProcess(a.binary, a.pidFile);
      if (pid) r.pid = *pid;
    }
    r.portListening = portListening(r.port);
    return r;
  }
  auto pid = findProcess(a.binary, a.pidFile);
  if (!pid) {
    r.lookupError = pid.error();
    return r;
  }
  r.pid = *pid;
  r.portListening = portListening(r.port);
  if (r.pid != 0) {
    r.counters = a.processCountersOf(r.pid);
  } else if (r.portListening) {
    r.portOwner = portOwnerDescription(r.port);
  }
  return r;
}

Error printStatus(app& a, const statusReport& r) {
  a.ui.title("Korvo Pro 运行状态");
  a.ui.row("程序版本", r.version.version.empty() ? std::string("未知") : r.version.version);
  for (const auto& [key, label] : {std::pair{"gitCommitId", "Git 提交"}, std::pair{"buildTime", "构建时间"}}) {
    auto it = r.version.details.find(key);
    if (it != r.version.details.end() && !it->second.empty()) a.ui.row(label, it->second);
  }
  a.ui.row("安装目录", r.root);
  if (r.service.installed) {
    serviceRows(a, r);
    return {};
  }
  return portableRows(a, r);
}

Error showStatus(app& a) {
  // Warning first keeps the notice visible even if readStatus fails; printStatus prints no row for
  // interrupted.
  warnInterruptedOperation(a);
  auto report = readStatus(a);
  if (!report) return report.error();
  return printStatus(a, *report);
}

}  // namespace korvo
