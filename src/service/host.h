#pragma once
// The service host: what runs when the SCM starts the service. It keeps the main program as its
// child inside a job that ends with the host, records its PID, and ends the service when a stop
// or shutdown comes or the main program ends on its own. The SCM side is platform/service_host.h.
#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "control/main_process.h"
#include "control/portable.h"
#include "platform/process.h"
#include "platform/service_host.h"

namespace korvo {

class app;

// The process operations the host makes, so that tests can make the steps fail that the system
// will not fail on demand (a job that cannot be made, a child that cannot join it).
class hostProcesses {
 public:
  virtual ~hostProcesses() = default;
  virtual Result<processJob> createJob() { return createProcessJob(); }
  virtual std::expected<startedChild, childStartError> start(const childSpec& launch) { return startChild(launch); }
  // Ends the main program and its descendants: asked first, forced after the grace period (at once
  // with `force`).
  virtual Error stop(app& a, int64_t pid, std::chrono::milliseconds wait, bool force) {
    return stopMainProcess(a, pid, wait, force);
  }
};

// The handler the SCM runs: starts the main program (hidden, standard streams on the null device,
// in the install root, in a kill-on-close job), writes the PID file, reports running (stop and
// shutdown accepted), then serves requests until a stop, preshutdown or shutdown (the main program
// is asked to end, then terminated; stop-pending reports meanwhile) or the main program's own end. Failures are written to the operation log as
// "ERROR" lines of the command "service" and end the service with the result (true, 1).
class windowsService : public serviceHandler {
 public:
  explicit windowsService(app& a, hostProcesses& processes = defaultProcesses());

  handlerResult execute(const std::vector<std::string>& args, serviceEvents& requests, statusSink& status) override;

  app& context;

 private:
  static hostProcesses& defaultProcesses();
  hostProcesses& processes_;
};

// How long the host waits for the main program's end after terminating it, before it lets the
// job end whatever is left.
inline constexpr std::chrono::seconds kHostExitWait{5};
// The wait hint of each stop-pending report; a new report follows every half of it.
inline constexpr std::chrono::milliseconds kStopPendingHint{10000};
// How long Windows waits for the service before its shutdown: the stop's wait and the host's end.
inline constexpr std::chrono::milliseconds kPreshutdownTimeout{35000};

}  // namespace korvo
