#pragma once
// The service sub-commands: register, remove, start, stop, restart, status and start type of the
// service, and "run", with which the SCM starts the service host. start and stop of the main
// program (service/main_program.h) hand over to startRegisteredService and stopRegisteredService
// while the service is registered.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "frame/app.h"
#include "platform/service.h"

namespace korvo {

// Registers the service and writes .korvo-service.properties, which is put back as it was when
// the registration fails. An existing registration is reported and left as it is.
// `restartOnFailure`: failure actions that restart the service after the main program fails.
Error installService(app& a, bool autostart, bool restartOnFailure = false);
Error uninstallService(app& a);
// How long a stop of the service waits for it and its host, from the context's limits.
serviceStopWait serviceStopWaitOf(const app& a);
// Both receive the service state as read just before the call.
Error startRegisteredService(app& a, const serviceState& state);
// `force`: the main program (the service's, or a portable one left running) is terminated at once.
Error stopRegisteredService(app& a, const serviceState& state, bool force = false);
// service start, stop and restart: the state read first; "系统服务尚未注册" without a service.
Error startService(app& a);
Error stopService(app& a);
Error restartService(app& a);
Error setServiceAutostart(app& a, bool autostart);
// What service status reads: the state, a portable main program waiting for a stopped service
// (0: none), and the files ordinary users may change (only for a registered service).
struct serviceStatusFindings {
  serviceState state;
  int64_t portablePid = 0;
  std::vector<std::string> writableByUsers;
};
Result<serviceStatusFindings> readServiceStatus(app& a);
Error serviceStatus(app& a);
// The service account runs these files; whoever may change them can run code as the service.
inline constexpr const char* kWritableServiceFileWarning = "普通用户可以修改 %s，服务账户会运行其中的程序；请收紧它的权限";
// service run: serves the SCM as the service host until the service stops.
Error runServiceHost(app& a);
// The run state of a registered service as status and the service menu word it; a stopped
// service with a portable main program (`portablePid` above 0) names that process.
std::string serviceRunningText(bool running, int64_t portablePid);
// Refuses a registration while a portable main program runs (`pid` above 0) or while another
// program holds the port (`conflict`, the port-conflict description, not empty).
Error validateServiceInstallState(int64_t pid, const std::string& conflict);

// The host's executables and the folders they run from that ordinary users may change, in the
// order checked: the install root, bin, the host, korvo and the main program.
std::vector<std::string> serviceFilesWritableByUsers(const app& a);

}  // namespace korvo
