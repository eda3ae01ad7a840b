#pragma once
// The only door to the Windows Service Control Manager: the state of the service "korvo", its
// registration and removal, start, stop and start type, the service host file kept in step with
// the manager, and the directory rights of the service's virtual account. Everything above it
// builds and runs without Windows; where no SCM exists the service is simply never installed and
// every change fails with kServiceUnsupportedMessage.
//
// Every operation opens and closes its own SCM handles (the service's before the manager's) and
// blocks the calling thread; only platformUninstallService waits, up to 35 seconds, for a stop.
// SCM failures come back as elevatedWindowsError(context, system error), so an "access denied"
// answer carries the hint to run as administrator.
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo {

class app;

inline constexpr const char* kServiceName = "korvo";
inline constexpr const char* kServiceDisplayName = "Korvo";
inline constexpr const char* kServiceDescription = "Korvo 文件管理服务";
// The service as rows and menus name it.
inline constexpr const char* kServiceNameLine = "korvo（显示名称：Korvo）";
inline constexpr const char* kServiceManagerName = "Windows Service Control Manager";
// Every changing operation's error on a platform without a Service Control Manager.
inline constexpr const char* kServiceUnsupportedMessage = "当前平台不支持系统服务，仅 Windows 可以注册和管理 Korvo 系统服务";

struct serviceState {
  bool installed = false;  // the service exists
  bool running = false;    // start pending, running or stop pending
  bool autostart = false;  // start type automatic, delayed or not
  std::string manager = kServiceManagerName;
};

// The service the operations act on. The product always uses the default; tests register
// services of their own names so that parallel runs never share (or delete) one.
struct serviceIdentity {
  std::string name = kServiceName;
  std::string displayName = kServiceDisplayName;
  // The virtual account "NT SERVICE\<name>" that the service runs under.
  std::string account() const { return "NT SERVICE\\" + name; }
};

// State of the service. A service that does not exist is an answer (not installed), not an
// error; so is every query where the platform has no SCM.
Result<serviceState> platformServiceState(const app& a, const serviceIdentity& id = {});

// The command line the SCM runs for the service, as registered (it may have been changed by
// other tools since). Elsewhere than Windows there is no service and this fails.
Result<std::string> platformServiceCommandLine(const serviceIdentity& id = {});

// Registers the service (own process, automatic or on-demand start, errors ignored, no
// dependencies) with the command line `"<root>\bin\korvo-service.exe" service run` under the
// account "NT SERVICE\korvo" without password, and sets its description. Before that the host
// is synchronised; afterwards the account gets its directory rights. A failure at any step
// leaves neither the service nor the host file behind (rights already granted stay), except
// when a service of that name exists already: its host stays in place for it.
Error platformInstallService(const app& a, bool autostart, const serviceIdentity& id = {});

// Stops the service when state.running is set (waiting up to 35 s, then going on anyway),
// deletes it and deletes the host file (a missing host is fine).
Error platformUninstallService(const app& a, const serviceState& state, const serviceIdentity& id = {});

// Refreshes the host file, then asks the SCM to start the service; does not wait.
Error platformStartService(const app& a, const serviceIdentity& id = {});

// Sends the stop control; does not wait. A service that is stopped or already stopping makes
// the SCM refuse the control, which is an error ("停止 Windows 服务失败: ...").
Error platformStopService(const app& a, const serviceIdentity& id = {});

// Sets the start type to automatic or on demand, writing back every other setting as read
// (command line, account, display name, description, delayed-start flag, SID type; the last two
// only where the SCM knows them, which Wine's does not).
Error platformSetServiceAutostart(const app& a, bool autostart, const serviceIdentity& id = {});

// Creates the install root, the runtime directory and the database's directory if needed and
// grants the service account, with icacls.exe, read/execute on the first and modify on the
// others (inherited). Stops at the first failure: "创建服务目录 %s 失败: %w" or
// "授予服务账户目录权限失败 (%s): %s" with icacls's output.
Error grantWindowsServiceAccess(const app& a, const serviceIdentity& id = {});

// Makes <root>\bin\korvo-service.exe a copy of the staged manager (bin\korvo-manager.new.exe)
// when there is one, otherwise of the running manager; nothing is done when the running manager
// is the host itself.
Error syncWindowsServiceHost(const app& a);
// The same with the running manager's path given; works on every platform.
// The old host is renamed to ".old" rather than overwritten, because a running host's file can
// be renamed but not replaced; it is removed now if possible, else by the next synchronisation.
Error syncServiceHostFrom(const std::string& root, const std::string& managerPath);

// "<context>: 权限不足，请以管理员身份运行（<err>）" when err is, or wraps, the Windows error
// ERROR_ACCESS_DENIED; "<context>: <err>" otherwise. err stays the cause either way.
Error elevatedWindowsError(std::string_view context, const Error& err);

// <root>\bin\korvo-service.exe (no suffix on platforms without one).
std::string serviceHostPath(const std::string& root);
// <root>\bin\korvo-manager.new.exe, the manager an update or restore has staged.
std::string stagedManagerPath(const std::string& root);
// The command line the SCM runs: the host path quoted by the Windows rules, then "service run".
std::string serviceCommandLine(const std::string& root);

}  // namespace korvo
