#include "service/service_command.h"

#include <chrono>
#include <thread>

#include "base/format.h"
#include "base/paths.h"
#include "control/port.h"
#include "control/main_process.h"
#include "control/portable.h"
#include "control/status.h"
#include "frame/layout.h"
#include "frame/properties.h"
#include "platform/event_log.h"
#include "platform/fs.h"
#include "platform/service_host.h"
#include "platform/syserror.h"
#include "platform/user_rights.h"
#include "service/adapter.h"
#include "service/host.h"

namespace korvo {
namespace {

constexpr const char* kNotRegistered = "系统服务尚未注册";

std::string serviceConfigPath(const app& a) { return joinPath({a.root, kServiceConfigName}); }

// .korvo-service.properties as it was before a registration, so a failed one can put it back.
struct savedFile {
  enum { absent, present, unknown } kind = unknown;
  std::string content;
};

savedFile saveFile(const std::string& path) {
  auto content = readFile(path);
  if (content) return {savedFile::present, *content};
  if (content.error().is(systemErrorKind::notFound)) return {savedFile::absent, ""};
  // The file exists but could not be read, or its state is unclear: `kind` stays unknown, and
  // restoreFile then leaves the file alone instead of deleting it or writing empty content over
  // it.
  return {};
}

void restoreFile(const std::string& path, const savedFile& saved) {
  // Absent before means the file now there came from the failed registration, so undoing it is a
  // removal.
  if (saved.kind == savedFile::absent) {
    (void)removeFile(path);
  } else if (saved.kind == savedFile::present) {
    replaceOptions options;
    options.mode = 0644;
    options.retryRenameAfterDelete = true;
    (void)replaceFile(path, saved.content, ".korvo-service-*.tmp", options);
  }
}

// The state, or "系统服务尚未注册" when there is no service to act on.
Result<serviceState> registeredState(const app& a) {
  auto state = a.serviceControl.state(a.service);
  if (!state) return fail(state.error());
  if (!state->installed) return fail(Error::make(kNotRegistered));
  return state;
}

}  // namespace

serviceStopWait serviceStopWaitOf(const app& a) { return {a.limits.serviceStopWait, a.limits.serviceStopPoll}; }

Error runServiceHost(app& a) {
  windowsService host(a);
  return platformRunService(a.service.name, host);
}

Error startService(app& a) {
  auto state = registeredState(a);
  if (!state) return state.error();
  return startRegisteredService(a, *state);
}

Error stopService(app& a) {
  auto state = registeredState(a);
  if (!state) return state.error();
  return stopRegisteredService(a, *state);
}

Error restartService(app& a) {
  auto state = registeredState(a);
  if (!state) return state.error();
  if (Error e = stopRegisteredService(a, *state)) return e;
  // The stop succeeded, so the earlier reading is out of date. Passed on with `running` still
  // true, it would make the start skip the launch and only wait for a port that nothing is about
  // to open.
  serviceState stopped = *state;
  stopped.running = false;
  return startRegisteredService(a, stopped);
}

Error validateServiceInstallState(int64_t pid, const std::string& conflict) {
  // The process is tested before the port: a portable main program usually holds the port itself,
  // and naming its PID says more than a port conflict would.
  if (pid > 0) return errorf("Korvo 当前以便携进程运行（PID: %d），请先停止后再注册系统服务", pid);
  if (!conflict.empty()) return errorf("%s；请先停止占用进程后再注册系统服务", conflict);
  return {};
}

Error installService(app& a, bool autostart, bool restartOnFailure) {
  if (Error e = ensureBinary(a)) return e;
  auto state = a.serviceControl.state(a.service);
  if (!state) return state.error();
  if (state->installed) {
    // A service that is only waiting to be deleted would vanish with the registration's success.
    auto marked = platformServiceMarkedForDelete(a.service);
    if (!marked) return marked.error();
    if (*marked)
      return elevatedWindowsError("注册 Windows 服务失败", systemErrorFrom(kServiceMarkedForDeleteCode));
    a.ui.info("Korvo 系统服务已经注册（%s）", state->manager);
    return {};
  }
  // Refused before the configuration is written, the host copied or the service registered.
  if (Error e = refusedServiceDirectory(servicePathsOf(a))) return e;
  auto pid = findProcess(a.binary, a.pidFile);
  if (!pid) return errorf("检查便携进程失败: %w", pid.error());
  int configured = configuredPort(a);
  std::string conflict = portListening(configured) ? portConflictDescription(configured) : std::string();
  if (Error e = validateServiceInstallState(*pid, conflict)) return e;

  const std::string configPath = serviceConfigPath(a);
  savedFile before = saveFile(configPath);
  if (Error e = writeServiceConfig(a.root, a.logDir, a.databasePath)) return errorf("保存服务运行路径失败: %w", e);
  if (Error e = registerWindowsService(servicePathsOf(a), {autostart, restartOnFailure}, a.service,
                                       a.grantDirectoryAccess)) {
    restoreFile(configPath, before);
    return e;
  }
  // Event Viewer finds the wording of the host's events in the host itself; without it the service
  // still runs, so a failure here only warns.
  if (Error e = platformRegisterEventSource(a.service.eventSource, serviceHostPath(a.root)))
    a.ui.warn("注册 Windows 事件日志来源失败: %v", e);
  a.ui.success("Korvo 系统服务注册成功");
  a.ui.row("服务名称", kServiceNameLine);
  a.ui.row("服务管理器", state->manager);
  a.ui.row("开机自启", autostart ? "已启用" : "未启用");
  if (restartOnFailure) a.ui.row("失败后重启", "已启用");
  a.ui.row("日志目录", a.logDir);
  a.ui.warn("服务注册后，启动、停止、重启、开机自启和卸载均需管理员权限；请打开“Korvo 管理器.bat”并进入服务管理菜单");
  return {};
}

Error uninstallService(app& a) {
  auto state = a.serviceControl.state(a.service);
  if (!state) return state.error();
  if (!state->installed) {
    a.ui.info("Korvo 系统服务尚未注册");
    return {};
  }
  if (Error e = unregisterWindowsService(servicePathsOf(a), *state, serviceStopWaitOf(a), a.service)) return e;
  Error source = platformDeregisterEventSource(a.service.eventSource);
  if (source && !source.is(systemErrorKind::notFound)) a.ui.warn("删除 Windows 事件日志来源失败: %v", source);
  Error removed = removeFile(serviceConfigPath(a));
  if (removed && !removed.is(systemErrorKind::notFound)) a.ui.warn("服务已卸载，但无法删除服务路径配置: %v", removed);
  a.ui.success("Korvo 系统服务已卸载");
  return {};
}

Error startRegisteredService(app& a, const serviceState& state) {
  if (state.running && portListening(configuredPort(a))) {
    a.ui.info("Korvo 系统服务已经在运行（%s）", state.manager);
    return {};
  }
  // While the service runs, the main program found is its own child, still starting: it is waited
  // for, never taken for a portable one and stopped.
  if (!state.running) {
    auto pid = findProcess(a.binary, a.pidFile);
    if (pid && *pid > 0) {
      a.ui.info("检测到便携进程（PID: %d），正在停止并切换到系统服务...", *pid);
      if (Error e = stopMainProcess(a, *pid, a.limits.stopWait)) return errorf("停止便携进程失败: %w", e);
      (void)removeFile(a.pidFile);
    }
  }
  if (state.running) {
    a.ui.info("Korvo 系统服务正在启动，等待端口就绪（%s）...", state.manager);
  } else {
    a.ui.info("正在通过 %s 启动 Korvo 系统服务...", state.manager);
    if (Error e = startWindowsService(servicePathsOf(a), a.service, a.serviceControl)) return e;
  }
  const auto deadline = std::chrono::steady_clock::now() + a.limits.readinessWait;
  // The port is read afresh each round: the configuration may be corrected while we wait.
  int configured = configuredPort(a);
  readiness last;
  for (;;) {
    auto now = a.serviceControl.state(a.service);
    if (now && now->running) {
      last = readyBefore(a, configured, deadline, last);
    }
    if (now && now->running && last.ready) {
      a.ui.success("Korvo 系统服务启动成功");
      a.ui.row("端口", configured);
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(a.limits.readinessPoll);
    configured = configuredPort(a);
  }
  if (std::string unhealthy = unhealthyMessage(a, last); !unhealthy.empty()) return Error::make(unhealthy);
  return errorf("系统服务已提交启动，但端口 %d 未在 30 秒内就绪，请检查日志: %s", configured, a.logFile());
}

Error stopRegisteredService(app& a, const serviceState& state, bool force) {
  if (state.running) {
    a.ui.info("正在通过 %s 停止 Korvo 系统服务...", state.manager);
    serviceStopWait wait = serviceStopWaitOf(a);
    wait.forced = force;
    if (Error e = a.serviceControl.stop(a.service, wait)) return e;
    const auto deadline = std::chrono::steady_clock::now() + a.limits.serviceStopWait;
    for (;;) {
      auto now = a.serviceControl.state(a.service);
      if (now && !now->running) {
        a.ui.success("Korvo 系统服务已停止");
        return {};
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(a.limits.serviceStopPoll);
    }
    return Error::make("等待系统服务停止超时");
  }
  auto pid = findProcess(a.binary, a.pidFile);
  if (!pid || *pid < 1) {
    a.ui.info("Korvo 系统服务当前未运行（%s）", state.manager);
    return {};
  }
  a.ui.info("系统服务未运行，正在停止遗留便携进程（PID: %d）...", *pid);
  if (Error e = stopMainProcess(a, *pid, a.limits.stopWait, force)) return e;
  (void)removeFile(a.pidFile);
  a.ui.success("Korvo 便携进程已停止");
  return {};
}

Error setServiceAutostart(app& a, bool autostart) {
  auto state = registeredState(a);
  if (!state) return state.error();
  if (Error e = platformSetServiceAutostart(autostart, a.service)) return e;
  a.ui.success("开机自启已%s", autostart ? "启用" : "关闭");
  return {};
}

std::vector<std::string> serviceFilesWritableByUsers(const app& a) {
  const std::string bin = joinPath({a.root, "bin"});
  // Directories are checked along with the files in them, because a user who may delete or add
  // entries in a directory can swap a file whose own access list is strict.
  const std::string checked[] = {a.root, bin, serviceHostPath(a.root), dirName(a.binary), a.binary};
  std::vector<std::string> writable;
  for (const std::string& path : checked) {
    auto open = writableByOrdinaryUsers(path);
    // A path whose access list cannot be read is left out, so the result holds confirmed findings
    // only.
    if (open && *open) writable.push_back(path);
  }
  return writable;
}

std::string serviceRunningText(bool running, int64_t portablePid) {
  // The service's state wins over the PID: (true, 4242) gives the running text, (false, 4242) the
  // portable text with 4242, and (false, 0) the stopped text.
  if (running) return "运行中";
  return portablePid > 0 ? sformat("便携进程运行中（PID: %d，等待切换）", portablePid) : std::string("已停止");
}

Result<serviceStatusFindings> readServiceStatus(app& a) {
  auto state = a.serviceControl.state(a.service);
  if (!state) return fail(state.error());
  serviceStatusFindings r;
  r.state = *state;
  if (!state->installed) return r;
  if (!state->running) {
    auto pid = findProcess(a.binary, a.pidFile);
    if (pid) r.portablePid = *pid;
  }
  r.writableByUsers = serviceFilesWritableByUsers(a);
  return r;
}

Error serviceStatus(app& a) {
  auto report = readServiceStatus(a);
  if (!report) return report.error();
  const serviceState& state = report->state;
  a.ui.title("Korvo Pro 系统服务");
  a.ui.row("服务名称", kServiceNameLine);
  a.ui.row("服务管理器", state.manager);
  a.ui.row("注册状态", state.installed ? "已注册" : "未注册");
  if (!state.installed) return {};
  a.ui.row("运行状态", serviceRunningText(state.running, report->portablePid));
  a.ui.row("开机自启", state.autostart ? "已启用" : "未启用");
  a.ui.row("失败后重启", state.restartOnFailure ? "已启用" : "未启用");
  for (const std::string& path : report->writableByUsers) a.ui.warn(kWritableServiceFileWarning, path);
  return {};
}

}  // namespace korvo
