#pragma once
// The only door to the Windows Service Control Manager: the state of a service, its registration
// and removal, start, stop and start type, and the system program that grants directory rights.
// What the service host file is, the description it carries, which directories get which rights
// and the texts around them belong to the service commands above (src/service), which hand their
// steps in where the SCM calls need them in between. Where no SCM exists the service is simply
// never installed and every change fails with kServiceUnsupportedMessage.
//
// Every operation opens and closes its own SCM handles (the service's before the manager's) and
// blocks the calling thread; platformStopService and platformUninstallService wait for a stop.
// SCM failures come back as elevatedWindowsError(context, system error), so an "access denied"
// answer carries the hint to run as administrator.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "platform/process.h"

namespace korvo {

inline constexpr const char* kServiceName = "korvo";
inline constexpr const char* kServiceDisplayName = "Korvo";
inline constexpr const char* kEventSourceName = "Korvo";
inline constexpr const char* kServiceManagerName = "Windows Service Control Manager";
// Every changing operation's error on a platform without a Service Control Manager.
inline constexpr const char* kServiceUnsupportedMessage = "当前平台不支持系统服务，仅 Windows 可以注册和管理 Korvo 系统服务";

struct serviceState {
  bool installed = false;  // the service exists
  bool running = false;    // start pending, running or stop pending
  bool autostart = false;  // start type automatic, delayed or not
  std::string manager = kServiceManagerName;
  // Failure actions that restart the service are set (an SCM that keeps none: false).
  bool restartOnFailure = false;
};

// The service the operations act on. The product always uses the default; tests register
// services of their own names so that parallel runs never share (or delete) one.
struct serviceIdentity {
  std::string name = kServiceName;
  std::string displayName = kServiceDisplayName;
  // The event log source the service host, updates and rollbacks write under.
  std::string eventSource = kEventSourceName;
  // The virtual account "NT SERVICE\<name>" that the service runs under.
  std::string account() const { return "NT SERVICE\\" + name; }
};

// What registration does around its SCM calls, supplied by the caller that owns the host file
// and the directory rights.
struct serviceSetup {
  std::string commandLine;             // what the SCM runs, already quoted
  std::string description;             // what the Services console shows beside the name
  std::function<Error()> prepareHost;  // after the SCM is open, before the service is created
  std::function<Error()> grantAccess;  // after creation; a failure deletes the service again
  std::function<void()> discardHost;   // after a failed creation or grant
  // Failure actions: restart after 10 s, 60 s, then 5 min, the count reset after a day, and a
  // non-zero exit (the host's ERROR_SERVICE_SPECIFIC_ERROR) counted as a failure.
  bool restartOnFailure = false;
  // Windows' wait for the service before a shutdown, in milliseconds (0: the system's default).
  uint32_t preshutdownTimeoutMs = 0;
};

// How long a stop waits for the service and its host to end, and how often it looks.
struct serviceStopWait {
  std::chrono::milliseconds limit{35000};
  std::chrono::milliseconds poll{500};
  // The host terminates its main program at once instead of asking it to end first: our own
  // control (kServiceControlForcedStop) in place of SERVICE_CONTROL_STOP.
  bool forced = false;
};

// State of the service. A service that does not exist is an answer (not installed), not an
// error; so is every query where the platform has no SCM. On a failure, `partial` (when given)
// receives what was read before it: installed once the service opened, running once its status came.
Result<serviceState> platformServiceState(const serviceIdentity& id = {}, serviceState* partial = nullptr);

// The command line the SCM runs for the service, as registered (it may have been changed by
// other tools since). Elsewhere than Windows there is no service and this fails.
Result<std::string> platformServiceCommandLine(const serviceIdentity& id = {});

// Opens the SCM for creation, runs setup.prepareHost, registers the service (own process,
// automatic or on-demand start, errors ignored, no dependencies) with setup.commandLine under the
// account "NT SERVICE\<name>" without password, sets setup.description, the preshutdown timeout
// (where the SCM knows it), the failure actions when asked, and a security descriptor that also
// lets Authenticated Users query the service's status and configuration, then runs setup.grantAccess.
// A failed creation or grant leaves no service behind and runs setup.discardHost, except when a
// service of that name exists already: its host stays in place for it. The hooks' errors come
// back unchanged.
Error platformInstallService(bool autostart, const serviceSetup& setup, const serviceIdentity& id = {});

// Stops the service when state.running is set (waiting up to wait.limit for it and its host to
// end, then going on anyway) and deletes it.
Error platformUninstallService(const serviceState& state, const serviceStopWait& wait, const serviceIdentity& id = {});

// Opens the service, runs prepareHost (its error comes back unchanged and nothing is started),
// then asks the SCM to start the service; does not wait.
Error platformStartService(const std::function<Error()>& prepareHost, const serviceIdentity& id = {});

// Sends the stop control, then waits (up to wait.limit) until the SCM reports the service stopped
// and its host process has ended, so that what follows may touch the installation's files; when
// the wait runs out it returns without an error and the caller's own check decides. A service that
// is stopped or already stopping makes the SCM refuse the control, which is an error
// ("停止 Windows 服务失败: ...").
Error platformStopService(const serviceIdentity& id = {}, const serviceStopWait& wait = {});

// Every read of the service's state: platformServiceState, or a state a test plays. A play that
// takes only the identity never fails part-way, so it leaves `partial` alone.
class serviceStateQuery {
 public:
  using full = std::function<Result<serviceState>(const serviceIdentity&, serviceState* partial)>;
  serviceStateQuery() : read_(platformServiceState) {}
  serviceStateQuery(full read) : read_(std::move(read)) {}
  template <typename F>
    requires std::is_invocable_r_v<Result<serviceState>, F, const serviceIdentity&>
  serviceStateQuery(F play)
      : read_([play = std::move(play)](const serviceIdentity& id, serviceState*) { return play(id); }) {}
  Result<serviceState> operator()(const serviceIdentity& id, serviceState* partial = nullptr) const {
    return read_(id, partial);
  }

 private:
  full read_;
};

// The calls that decide on and move the service (start, stop, status, update, recovery, the menu,
// diagnose); tests play a service here on platforms (or in states) the SCM cannot give them.
struct serviceControlHooks {
  serviceStateQuery state;
  std::function<Error(const std::function<Error()>& prepareHost, const serviceIdentity&)> start = platformStartService;
  std::function<Error(const serviceIdentity&, const serviceStopWait&)> stop = platformStopService;
};

// ERROR_SERVICE_MARKED_FOR_DELETE, which elevatedWindowsError words with the Services console's hint.
inline constexpr long kServiceMarkedForDeleteCode = 1072;

// Whether the service exists but is marked for deletion: it goes once every handle to it is closed
// (the Services console holds one), and until then it can be neither changed nor registered anew.
// Asked by a configuration change that changes nothing; needs the right to change the service.
Result<bool> platformServiceMarkedForDelete(const serviceIdentity& id = {});

// The service's DACL in SDDL form, for reading back what registration set.
Result<std::string> platformServiceDacl(const serviceIdentity& id = {});

// Sets the start type to automatic or on demand, writing back every other setting as read
// (command line, account, display name, description, delayed-start flag, SID type; the last two
// only where the SCM knows them, which Wine's does not).
Error platformSetServiceAutostart(bool autostart, const serviceIdentity& id = {});

// Runs the system's icacls.exe (by its full path in the system directory) with the arguments
// `dir /grant <account>:<rights>`, a service account "NT SERVICE\<name>" given as its SID
// ("*S-1-5-80-…") so no localised account name is misread; what it writes to either stream is in `output`, in order and
// as UTF-8. Fails only when it cannot be started; elsewhere than Windows with
// kServiceUnsupportedMessage. A non-empty `program` runs in place of icacls.exe (tests hand in one
// that fails as icacls.exe can).
Result<childResult> platformGrantDirectoryAccess(const std::string& dir, const std::string& account,
                                                 std::string_view rights, const std::string& program = {});

// Runs icacls for one directory: platformGrantDirectoryAccess, or a stand-in in tests.
using directoryGrantTool =
    std::function<Result<childResult>(const std::string& dir, const std::string& account, std::string_view rights)>;
inline Result<childResult> systemGrantTool(const std::string& dir, const std::string& account, std::string_view rights) {
  return platformGrantDirectoryAccess(dir, account, rights);
}

// "<context>: 权限不足，请以管理员身份运行（<err>）" when err is, or wraps, the Windows error
// ERROR_ACCESS_DENIED; "<context>: 旧的服务仍在等待删除，请关闭“服务”控制台（services.msc）后重试（<err>）"
// for ERROR_SERVICE_MARKED_FOR_DELETE; "<context>: <err>" otherwise. err stays the cause either way.
Error elevatedWindowsError(std::string_view context, const Error& err);

}  // namespace korvo
