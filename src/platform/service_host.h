#pragma once
// The service side of the Service Control Manager: run a handler as the service, forward the
// SCM's control requests to it and pass its status reports on. What the handler does is decided
// above (src/service); this layer only carries requests and reports, so the handler can be driven
// by tests without an SCM.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace korvo {

// The SCM's service states and controls, by their Win32 values.
enum class serviceRunState : uint32_t { stopped = 1, startPending = 2, stopPending = 3, running = 4 };
inline constexpr uint32_t kServiceControlStop = 1;
inline constexpr uint32_t kServiceControlInterrogate = 4;
inline constexpr uint32_t kServiceControlShutdown = 5;
inline constexpr uint32_t kServiceControlPreshutdown = 0x0F;
// Ours (a user-defined control): stop, terminating the main program without asking it first.
inline constexpr uint32_t kServiceControlForcedStop = 128;

// One status report. The exit codes count only in the final, stopped report.
struct serviceStatusReport {
  serviceRunState state = serviceRunState::stopped;
  bool acceptStop = false;
  bool acceptShutdown = false;
  // Windows asks before its shutdown and waits the service's preshutdown timeout for it.
  bool acceptPreshutdown = false;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
  bool serviceSpecific = false;  // reported as ERROR_SERVICE_SPECIFIC_ERROR with exitCode
  uint32_t exitCode = 0;

  bool operator==(const serviceStatusReport&) const = default;
};

// A control request as the control handler forwards it, with the status reported last.
struct changeRequest {
  uint32_t control = 0;
  uint32_t eventType = 0;
  serviceStatusReport current;
};

// The handler's result: (false, 0) a normal end; (true, 1) a failure, which the SCM records as
// the service-specific exit code.
struct handlerResult {
  bool serviceSpecific = false;
  uint32_t exitCode = 0;

  bool operator==(const handlerResult&) const = default;
};

// What the handler waits for: the change requests in the order they came, and the one result a
// task of the handler's may post. The result has a slot of its own, so posting it never blocks
// and never waits for the handler.
class serviceEvents {
 public:
  using clock = std::chrono::steady_clock;

  void post(const changeRequest& request);
  // False when a result was posted already (it is kept, this one dropped).
  bool postResult(Error result);

  // A change request, or (request empty) the posted result.
  struct event {
    std::optional<changeRequest> request;
    Error result;
  };
  // The next event in the order of arrival; nullopt once `deadline` has passed without one.
  std::optional<event> next(clock::time_point deadline = clock::time_point::max());
  // Only the posted result, leaving requests queued; nullopt at the deadline.
  std::optional<Error> waitResult(clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<event> events_;
  bool resultPosted_ = false;
};

// Where the handler's status reports go.
class statusSink {
 public:
  virtual ~statusSink() = default;
  virtual void report(const serviceStatusReport& status) = 0;
};

class serviceHandler {
 public:
  virtual ~serviceHandler() = default;
  // Runs the service until it ends. `args` are the service's start arguments.
  virtual handlerResult execute(const std::vector<std::string>& args, serviceEvents& requests, statusSink& status) = 0;
};

// Serves the SCM as the service `name` (StartServiceCtrlDispatcherW with that single entry),
// blocking until the service has stopped: registers a control handler that forwards every
// control to `handler` as a change request, runs handler.execute, passes its reports to
// SetServiceStatus (service type own process) and reports the stopped state with its result.
// Fails with "运行 Windows 服务失败: %w" when the dispatcher cannot connect, as when the process
// was started from a console rather than by the SCM (and where no SCM exists).
Error platformRunService(const std::string& name, serviceHandler& handler);

}  // namespace korvo
