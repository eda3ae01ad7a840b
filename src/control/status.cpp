// status: how the main program runs (service or portable), whether it is up, and its figures.
#include "control/operation_marker.h"
#include "control/port.h"
#include "control/probes.h"
#include "control/status.h"
#include "control/portable.h"
#include "control/version.h"
#include "frame/app.h"
#include "base/format.h"
#include "platform/service.h"

namespace korvo {
namespace {

std::string portRow(int port) { return sformat("%d (%s)", port, portListening(port) ? "监听中" : "未监听"); }

void serviceRows(app& a, const serviceState& state) {
  a.ui.row("服务名称", kServiceNameLine);
  a.ui.row("运行方式", "系统服务（" + state.manager + "）");
  a.ui.row("开机自启", state.autostart ? "已启用" : "未启用");
  if (state.running) {
    a.ui.row("状态", "运行中");
  } else {
    auto pid = findProcess(a.binary, a.pidFile);
    if (pid && *pid != 0) {
      a.ui.row("状态", "便携进程运行中，等待切换到系统服务");
      a.ui.row("PID", *pid);
    } else {
      a.ui.row("状态", "未运行");
    }
  }
  a.ui.row("端口", portRow(port(a)));
}

Error portableRows(app& a) {
  a.ui.row("运行方式", "便携进程");
  auto pid = findProcess(a.binary, a.pidFile);
  if (!pid) return pid.error();
  int configured = port(a);
  if (*pid != 0) {
    a.ui.row("状态", "运行中");
    a.ui.row("PID", *pid);
    a.ui.row("端口", portRow(configured));
    processDetails details = processInfoFrom(a.processCountersOf(*pid));
    if (!details.memory.empty()) {
      a.ui.row("内存占用", details.memory);
      if (!details.startTime.empty()) a.ui.row("启动时间", details.startTime);
      if (!details.runningTime.empty()) a.ui.row("运行时长", details.runningTime);
    }
  } else if (portListening(configured)) {
    a.ui.row("状态", "未找到此安装目录对应的 Korvo 进程");
    a.ui.row("端口", sformat("%d (已被其他进程占用)", configured));
    a.ui.row("占用程序", portOwnerDescription(configured));
  } else {
    a.ui.row("状态", "未运行");
  }
  return {};
}

}  // namespace

Error showStatus(app& a) {
  warnInterruptedOperation(a);
  auto state = platformServiceState(a.service);
  if (!state) return state.error();
  programVersionInfo info = programVersion(a);
  a.ui.title("Korvo Pro 运行状态");
  a.ui.row("程序版本", info.version.empty() ? std::string("未知") : info.version);
  for (const auto& [key, label] : {std::pair{"gitCommitId", "Git 提交"}, std::pair{"buildTime", "构建时间"}}) {
    auto it = info.details.find(key);
    if (it != info.details.end() && !it->second.empty()) a.ui.row(label, it->second);
  }
  a.ui.row("安装目录", a.root);
  if (state->installed) {
    serviceRows(a, *state);
    return {};
  }
  return portableRows(a);
}

}  // namespace korvo
