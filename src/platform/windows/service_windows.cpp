#include "platform/windows/service_windows.h"

#include <bcrypt.h>
#include <sddl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/casefold.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "platform/system_probes.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/service_host.h"
#include "platform/syserror.h"
#include "platform/windows/wide.h"

namespace korvo {
namespace {

Error codeError(DWORD code) { return systemErrorFrom(static_cast<long>(code)); }

Error scmError(std::string_view context, DWORD code) { return elevatedWindowsError(context, codeError(code)); }

Result<std::vector<unsigned char>> queryConfig(SC_HANDLE service) {
  return queryGrowing([service](unsigned char* buffer, DWORD size, DWORD* needed) {
    return QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer), size, needed);
  });
}

Result<std::vector<unsigned char>> queryConfig2(SC_HANDLE service, DWORD level) {
  return queryGrowing([service, level](unsigned char* buffer, DWORD size, DWORD* needed) {
    return QueryServiceConfig2W(service, level, buffer, size, needed);
  });
}

// This record has a fixed size and no strings behind it, so one call with a local struct is enough
// and queryGrowing is not needed.
Result<SERVICE_STATUS_PROCESS> queryStatus(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &needed))
    return fail(codeError(GetLastError()));
  return status;
}

// A pending start or stop counts as running, because a host process may exist in both states.
bool runningState(DWORD state) {
  return state == SERVICE_START_PENDING || state == SERVICE_RUNNING || state == SERVICE_STOP_PENDING;
}

// Everything platformSetServiceAutostart writes back: the basic configuration (with its strings)
// and the three optional settings. An SCM that does not know the delayed-start or SID-type
// setting at all (Wine answers ERROR_INVALID_LEVEL) has nothing of it to keep.
struct fullConfig {
  // The strings of the configuration lie in this same buffer and the record points at them. Moving
  // the vector keeps its heap block, so those pointers stay valid when a fullConfig is moved; a
  // copy would still point into the old block.
  std::vector<unsigned char> basic;
  std::vector<unsigned char> description;
  std::optional<SERVICE_DELAYED_AUTO_START_INFO> delayed;
  std::optional<SERVICE_SID_INFO> sid;

  const QUERY_SERVICE_CONFIGW* config() const { return reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(basic.data()); }
  SERVICE_DESCRIPTIONW* descriptionInfo() { return reinterpret_cast<SERVICE_DESCRIPTIONW*>(description.data()); }
};

template <typename Info>
Result<std::optional<Info>> queryOptionalSetting(SC_HANDLE service, DWORD level) {
  auto raw = queryConfig2(service, level);
  // The record is copied out of the raw buffer, which dies on return. That works only for an Info
  // without pointers, as the two used here are; the description has one and therefore keeps its
  // buffer in fullConfig.
  if (raw) return std::optional<Info>(*reinterpret_cast<const Info*>(raw->data()));
  auto sys = raw.error().systemCause();
  // An empty optional is a success meaning "setting unknown here", and the writer skips it. Other
  // errors are passed on, so a setting that exists but cannot be read stops the change before
  // anything is written.
  if (sys && sys->code == ERROR_INVALID_LEVEL) return std::optional<Info>();
  return fail(raw.error());
}

Result<fullConfig> readFullConfig(SC_HANDLE service) {
  fullConfig full;
  auto basic = queryConfig(service);
  if (!basic) return fail(basic.error());
  full.basic = std::move(*basic);
  auto description = queryConfig2(service, SERVICE_CONFIG_DESCRIPTION);
  if (!description) return fail(description.error());
  full.description = std::move(*description);
  auto delayed = queryOptionalSetting<SERVICE_DELAYED_AUTO_START_INFO>(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO);
  if (!delayed) return fail(delayed.error());
  full.delayed = *delayed;
  auto sid = queryOptionalSetting<SERVICE_SID_INFO>(service, SERVICE_CONFIG_SERVICE_SID_INFO);
  if (!sid) return fail(sid.error());
  full.sid = *sid;
  return full;
}

// The restart delays of the failure actions, and the day after which their count starts again.
constexpr DWORD kRestartDelaysMs[] = {10000, 60000, 300000};
constexpr DWORD kFailureResetSeconds = 24 * 60 * 60;

Error setFailureActions(SC_HANDLE service) {
  SC_ACTION actions[std::size(kRestartDelaysMs)];
  for (size_t i = 0; i < std::size(kRestartDelaysMs); ++i) actions[i] = {SC_ACTION_RESTART, kRestartDelaysMs[i]};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = kFailureResetSeconds;
  failure.cActions = static_cast<DWORD>(std::size(actions));
  failure.lpsaActions = actions;
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) return codeError(GetLastError());
  // The host ends with ERROR_SERVICE_SPECIFIC_ERROR, not a crash: counted only with this flag.
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
    DWORD code = GetLastError();
    if (code != ERROR_INVALID_LEVEL) return codeError(code);
  }
  return {};
}

// Authenticated Users may query the status and the configuration (SDDL "CC" and "LC"), so that an
// account logged on over the network (SSH, WinRM, a scheduled task) sees the service's state.
constexpr const wchar_t* kMonitoringAce = L"(A;;CCLC;;;AU)";

Result<std::wstring> daclText(SC_HANDLE service) {
  auto raw = queryGrowing([service](unsigned char* buffer, DWORD size, DWORD* needed) {
    return QueryServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, buffer, size, needed);
  });
  if (!raw) return fail(raw.error());
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(raw->data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                            &text, nullptr))
    return fail(codeError(GetLastError()));
  uniqueLocalMemory<wchar_t> owned(text);
  return std::wstring(owned.get());
}

Error openToMonitoring(SC_HANDLE service) {
  auto dacl = daclText(service);
  if (!dacl) return dacl.error();
  if (dacl->find(kMonitoringAce) != std::wstring::npos) return {};
  std::wstring wanted = *dacl + kMonitoringAce;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wanted.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return codeError(GetLastError());
  uniqueLocalMemory<void> owned(sd);
  if (!SetServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, owned.get())) return codeError(GetLastError());
  return {};
}

// Everything registration sets beyond CreateServiceW's own fields.
Error configureCreated(SC_HANDLE service, const serviceSetup& setup, wchar_t* description) {
  SERVICE_DESCRIPTIONW text{description};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &text)) return codeError(GetLastError());
  if (setup.preshutdownTimeoutMs > 0) {
    SERVICE_PRESHUTDOWN_INFO preshutdown{setup.preshutdownTimeoutMs};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown)) {
      DWORD code = GetLastError();
      if (code != ERROR_INVALID_LEVEL) return codeError(code);
    }
  }
  if (setup.restartOnFailure) {
    if (Error e = setFailureActions(service)) return e;
  }
  return openToMonitoring(service);
}

// Creates the service and gives it its description; a service left without one is deleted again.
Result<uniqueServiceHandle> createService(SC_HANDLE manager, const serviceSetup& setup, bool autostart,
                                          const serviceIdentity& id) {
  auto name = widen(id.name);
  if (!name) return fail(name.error());
  auto display = widen(id.displayName);
  if (!display) return fail(display.error());
  auto command = widen(setup.commandLine);
  if (!command) return fail(command.error());
  auto account = widen(id.account());
  if (!account) return fail(account.error());
  auto text = widen(setup.description);
  if (!text) return fail(text.error());
  SC_HANDLE created = CreateServiceW(manager, name->c_str(), display->c_str(), SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, autostart ? SERVICE_AUTO_START : SERVICE_DEMAND_START,
                                     SERVICE_ERROR_IGNORE, command->c_str(), nullptr, nullptr, nullptr,
                                     account->c_str(), nullptr);
  if (created == nullptr) return fail(codeError(GetLastError()));
  uniqueServiceHandle service(created);
  if (Error e = configureCreated(service.get(), setup, text->data())) {
    DeleteService(service.get());
    return fail(e);
  }
  return service;
}

// The service's host process, taken before the stop is sent, so its end can be waited for and a
// reused PID is never mistaken for it. The host runs under the service account: where its DACL
// does not let us wait on it, the process list tells when it has gone.
struct hostProcess {
  DWORD pid = 0;
  uniqueHandle handle;
};

// Must run before the stop control, since the SCM reports process id 0 for a stopped service. When
// the status cannot be read or there is no process, the result has pid 0 and waitStopped then
// waits for the SCM state alone.
hostProcess hostOf(SC_HANDLE service) {
  hostProcess host;
  auto status = queryStatus(service);
  if (!status || status->dwProcessId == 0) return host;
  host.pid = status->dwProcessId;
  // SYNCHRONIZE is all a wait needs. An open handle also keeps Windows from giving the PID to
  // another process; if the open is refused, the pid alone remains for the process list.
  host.handle.reset(OpenProcess(SYNCHRONIZE, FALSE, host.pid));
  return host;
}

bool listed(DWORD pid) {
  auto pids = listProcesses();
  // A process list that cannot be read counts as "still there", so waitStopped goes on until its
  // deadline instead of reporting an end it did not see.
  return !pids || std::find(pids->begin(), pids->end(), static_cast<int64_t>(pid)) != pids->end();
}

// Until the SCM reports the service stopped and its host has ended (a host still closes its files
// after its last report), at most wait.limit; what is not over then is left to the caller.
void waitStopped(SC_HANDLE service, const serviceStopWait& wait, const hostProcess& host) {
  using clock = std::chrono::steady_clock;
  // One deadline covers both phases: time spent waiting for the SCM state is no longer available
  // for the end of the host.
  auto deadline = clock::now() + wait.limit;
  for (;;) {
    auto status = queryStatus(service);
    // A failed status query is treated like "not stopped yet" and tried again until the deadline.
    if (status && status->dwCurrentState == SERVICE_STOPPED) break;
    // Tested after the query, so even a limit of zero looks at the status once.
    if (clock::now() >= deadline) return;
    std::this_thread::sleep_for(wait.poll);
  }
  if (host.handle) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    // The remaining time can be negative when the deadline passed during the last poll. Without
    // the clamp to 0, -5 would become 4294967291 as a DWORD, a wait of weeks.
    WaitForSingleObject(host.handle.get(), static_cast<DWORD>(std::max<int64_t>(left, 0)));
    return;
  }
  // Without a handle the process list is polled, with a pause of at most 100 ms: a poll of 500 ms
  // is cut to 100, one of 20 ms stays. Pid 0 means no host was found and ends the wait at once.
  while (host.pid != 0 && listed(host.pid) && clock::now() < deadline)
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(wait.poll, std::chrono::milliseconds(100)));
}

// A program of the system directory by its full path, so no other copy on the search path runs.
std::string systemProgram(const char* name) {
  wchar_t buffer[MAX_PATH];
  UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
  // The call returns 0 on failure and the needed size when the buffer is too small, so only a
  // value between the two is a length. Otherwise the usual directory is used, which keeps the path
  // absolute.
  std::string dir = n > 0 && n < MAX_PATH ? narrow(std::wstring_view(buffer, n)) : "C:\\Windows\\System32";
  return joinPath({dir, name});
}

}  // namespace

Result<uniqueServiceHandle> connectWindowsServiceManager(DWORD access) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, access);
  if (manager == nullptr) return fail(scmError("连接 Windows 服务管理器失败", GetLastError()));
  return uniqueServiceHandle(manager);
}

Result<uniqueServiceHandle> openWindowsServiceHandle(SC_HANDLE manager, const std::string& name, DWORD access) {
  auto wide = widen(name);
  if (!wide) return fail(wide.error());
  SC_HANDLE service = OpenServiceW(manager, wide->c_str(), access);
  // The error stays without context because platformServiceState compares its code with
  // ERROR_SERVICE_DOES_NOT_EXIST before it adds any text.
  if (service == nullptr) return fail(codeError(GetLastError()));
  return uniqueServiceHandle(service);
}

Result<openedService> openWindowsService(const std::string& name, DWORD access) {
  openedService opened;
  auto manager = connectWindowsServiceManager(SC_MANAGER_CONNECT);
  if (!manager) return fail(manager.error());
  // Stored before the service is opened, so a failure below closes the manager together with the
  // local result.
  opened.manager = std::move(*manager);
  auto service = openWindowsServiceHandle(opened.manager.get(), name, access);
  if (!service) return fail(elevatedWindowsError("打开 Windows 服务失败", service.error()));
  opened.service = std::move(*service);
  return opened;
}

Result<serviceState> platformServiceState(const serviceIdentity& id, serviceState* partial) {
  serviceState state;
  // Every failure hands over what was read before it.
  auto failed = [&](const Error& e) -> Result<serviceState> {
    if (partial != nullptr) *partial = state;
    return fail(e);
  };
  auto manager = connectWindowsServiceManager(SC_MANAGER_CONNECT);
  if (!manager) return failed(manager.error());
  auto service = openWindowsServiceHandle(manager->get(), id.name, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
  if (!service) {
    auto sys = service.error().systemCause();
    if (sys && sys->code == ERROR_SERVICE_DOES_NOT_EXIST) return serviceState{};
    return failed(elevatedWindowsError("查询 Korvo 服务失败", service.error()));
  }
  state.installed = true;
  auto status = queryStatus(service->get());
  if (!status) return failed(elevatedWindowsError("查询 Korvo 服务状态失败", status.error()));
  state.running = runningState(status->dwCurrentState);
  auto config = queryConfig(service->get());
  if (!config) return failed(elevatedWindowsError("查询 Korvo 服务配置失败", config.error()));
  state.autostart = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(config->data())->dwStartType == SERVICE_AUTO_START;
  auto actions = queryConfig2(service->get(), SERVICE_CONFIG_FAILURE_ACTIONS);
  if (actions) {
    const auto* info = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(actions->data());
    state.restartOnFailure = info->cActions > 0 && info->lpsaActions != nullptr &&
                             info->lpsaActions[0].Type == SC_ACTION_RESTART;
  } else if (auto sys = actions.error().systemCause(); !sys || sys->code != ERROR_INVALID_LEVEL) {
    return failed(elevatedWindowsError("查询 Korvo 服务配置失败", actions.error()));
  }
  return state;
}

Result<std::string> platformServiceCommandLine(const serviceIdentity& id) {
  auto opened = openWindowsService(id.name, SERVICE_QUERY_CONFIG);
  if (!opened) return fail(opened.error());
  auto config = queryConfig(opened->service.get());
  if (!config) return fail(elevatedWindowsError("查询 Korvo 服务配置失败", config.error()));
  // The pointer leads into the buffer of config, so the text is converted while that buffer is
  // alive. A null path gives an empty string.
  const wchar_t* line = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(config->data())->lpBinaryPathName;
  return line == nullptr ? std::string() : narrow(line);
}

Error platformInstallService(bool autostart, const serviceSetup& setup, const serviceIdentity& id) {
  auto manager = connectWindowsServiceManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!manager) return manager.error();
  if (setup.prepareHost) {
    if (Error e = setup.prepareHost()) return e;
  }
  auto service = createService(manager->get(), setup, autostart, id);
  if (!service) {
    // A service registered meanwhile by someone else runs this very host: leave it in place.
    auto sys = service.error().systemCause();
    if ((!sys || sys->code != ERROR_SERVICE_EXISTS) && setup.discardHost) setup.discardHost();
    return elevatedWindowsError("注册 Windows 服务失败", service.error());
  }
  if (setup.grantAccess) {
    if (Error e = setup.grantAccess()) {
      DeleteService(service->get());
      if (setup.discardHost) setup.discardHost();
      return e;
    }
  }
  return {};
}

Error platformUninstallService(const serviceState& state, const serviceStopWait& wait, const serviceIdentity& id) {
  // SERVICE_QUERY_STATUS is needed by hostOf and waitStopped, DELETE by DeleteService; all rights
  // must be asked for here because a handle's access is fixed when it is opened.
  auto opened = openWindowsService(id.name, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!opened) return opened.error();
  SC_HANDLE service = opened->service.get();
  // Whether to stop is decided by the state the caller passes in, not by a new query. If the stop
  // control is refused, the function returns and the service stays registered.
  if (state.running) {
    hostProcess host = hostOf(service);
    SERVICE_STATUS status{};
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) return scmError("停止 Windows 服务失败", GetLastError());
    // A service that does not stop in time is still deleted: the SCM removes it once it stops.
    waitStopped(service, wait, host);
  }
  if (!DeleteService(service)) return scmError("卸载 Windows 服务失败", GetLastError());
  return {};
}

// The service is opened before prepareHost runs, so a missing service or missing rights leave the
// host untouched. Success means that the SCM accepted the start; the function does not wait for
// the running state.
Error platformStartService(const std::function<Error()>& prepareHost, const serviceIdentity& id) {
  auto opened = openWindowsService(id.name, SERVICE_START);
  if (!opened) return opened.error();
  if (prepareHost) {
    if (Error e = prepareHost()) return e;
  }
  if (!StartServiceW(opened->service.get(), 0, nullptr)) return scmError("启动 Windows 服务失败", GetLastError());
  return {};
}

Error platformStopService(const serviceIdentity& id, const serviceStopWait& wait) {
  auto opened = openWindowsService(id.name, SERVICE_STOP | SERVICE_QUERY_STATUS |
                                                (wait.forced ? SERVICE_USER_DEFINED_CONTROL : 0u));
  if (!opened) return opened.error();
  hostProcess host = hostOf(opened->service.get());
  SERVICE_STATUS status{};
  if (!ControlService(opened->service.get(), wait.forced ? kServiceControlForcedStop : SERVICE_CONTROL_STOP, &status))
    return scmError("停止 Windows 服务失败", GetLastError());
  waitStopped(opened->service.get(), wait, host);
  return {};
}

Result<bool> platformServiceMarkedForDelete(const serviceIdentity& id) {
  auto opened = openWindowsService(id.name, SERVICE_CHANGE_CONFIG);
  if (!opened) {
    auto sys = opened.error().systemCause();
    if (sys && sys->code == ERROR_SERVICE_DOES_NOT_EXIST) return false;
    return fail(opened.error());
  }
  if (ChangeServiceConfigW(opened->service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
    return false;
  DWORD code = GetLastError();
  if (code == ERROR_SERVICE_MARKED_FOR_DELETE) return true;
  return fail(scmError("查询 Korvo 服务失败", code));
}

Result<std::string> platformServiceDacl(const serviceIdentity& id) {
  auto opened = openWindowsService(id.name, READ_CONTROL);
  if (!opened) return fail(opened.error());
  auto dacl = daclText(opened->service.get());
  if (!dacl) return fail(dacl.error());
  return narrow(*dacl);
}

Error platformSetServiceAutostart(bool autostart, const serviceIdentity& id) {
  auto opened = openWindowsService(id.name, SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG);
  if (!opened) return opened.error();
  SC_HANDLE service = opened->service.get();
  // Everything is read before the first write, so a failed read leaves the service as it was.
  auto full = readFullConfig(service);
  if (!full) return elevatedWindowsError("读取 Windows 服务配置失败", full.error());
  // Points into full, which has to stay alive and unchanged until the last write below.
  const QUERY_SERVICE_CONFIGW* c = full->config();
  // The whole configuration goes back as read; a null password and tag leave those unchanged.
  if (!ChangeServiceConfigW(service, c->dwServiceType, autostart ? SERVICE_AUTO_START : SERVICE_DEMAND_START,
                            c->dwErrorControl, c->lpBinaryPathName, c->lpLoadOrderGroup, nullptr, c->lpDependencies,
                            c->lpServiceStartName, nullptr, c->lpDisplayName))
    return scmError("修改 Windows 服务启动类型失败", GetLastError());
  // Settings that the SCM did not know when they were read are skipped by the empty optional. The
  // first write that fails ends the chain, and its code is still the last error when the message
  // is built.
  if ((full->sid && !ChangeServiceConfig2W(service, SERVICE_CONFIG_SERVICE_SID_INFO, &*full->sid)) ||
      (full->delayed && !ChangeServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &*full->delayed)) ||
      !ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, full->descriptionInfo()))
    return scmError("修改 Windows 服务启动类型失败", GetLastError());
  return {};
}

namespace {
struct algorithmTraits {
  using type = BCRYPT_ALG_HANDLE;
  static BCRYPT_ALG_HANDLE invalid() noexcept { return nullptr; }
  static bool close(BCRYPT_ALG_HANDLE h) noexcept { return BCRYPT_SUCCESS(BCryptCloseAlgorithmProvider(h, 0)); }
};
}  // namespace

Result<std::string> serviceAccountSid(std::string_view name) {
  auto wide = widen(name);
  if (!wide) return fail(wide.error());
  std::wstring upper = *wide;
  if (!upper.empty()) CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
  uniqueOwner<algorithmTraits> algorithm;
  NTSTATUS st = BCryptOpenAlgorithmProvider(algorithm.put(), BCRYPT_SHA1_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(st)) return fail(Error::make(sformat("sha1 open: NTSTATUS 0x%x", static_cast<uint32_t>(st))));
  std::array<unsigned char, 20> digest{};
  st = BCryptHash(algorithm.get(), nullptr, 0, reinterpret_cast<PUCHAR>(upper.data()),
                  static_cast<ULONG>(upper.size() * sizeof(wchar_t)), digest.data(), static_cast<ULONG>(digest.size()));
  if (!BCRYPT_SUCCESS(st)) return fail(Error::make(sformat("sha1 hash: NTSTATUS 0x%x", static_cast<uint32_t>(st))));
  std::string sid = "S-1-5-80";
  for (size_t i = 0; i < digest.size(); i += 4) {
    uint32_t part = digest[i] | (digest[i + 1] << 8) | (digest[i + 2] << 16) | (static_cast<uint32_t>(digest[i + 3]) << 24);
    sid += "-" + std::to_string(part);
  }
  return sid;
}

namespace {
constexpr std::string_view kServiceAccountPrefix = "NT SERVICE\\";
}  // namespace

Result<childResult> platformGrantDirectoryAccess(const std::string& dir, const std::string& account,
                                                 std::string_view rights, const std::string& program) {
  childSpec launch;
  launch.program = program.empty() ? systemProgram("icacls.exe") : program;
  // icacls reads "*S-…" as a SID: a name it would look up could be spelled otherwise on a
  // localised system.
  std::string trustee = account;
  if (account.size() > kServiceAccountPrefix.size() &&
      equalFold(std::string_view(account).substr(0, kServiceAccountPrefix.size()), kServiceAccountPrefix)) {
    auto sid = serviceAccountSid(std::string_view(account).substr(kServiceAccountPrefix.size()));
    if (!sid) return fail(sid.error());
    trustee = "*" + *sid;
  }
  launch.args = {dir, "/grant", trustee + ":" + std::string(rights)};
  launch.input = childInput::null;
  launch.output = childOutput::capture;
  launch.errorOutput = childOutput::withOutput;
  launch.consoleCodePage = true;
  return runChild(launch);
}

}  // namespace korvo
