#include "service/host.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "control/port.h"
#include "control/main_process.h"
#include "control/portable.h"
#include "frame/app.h"
#include "frame/properties.h"
#include "platform/fs.h"
#include "service/events.h"

namespace korvo {
namespace {

serviceStatusReport reportOf(serviceRunState state, bool accepting = false) {
  serviceStatusReport s;
  s.state = state;
  s.acceptStop = accepting;
  s.acceptShutdown = accepting;
  s.acceptPreshutdown = accepting;
  return s;
}

// While the main program is being stopped the SCM hears from us before each wait hint runs out.
class stopPendingReports {
 public:
  explicit stopPendingReports(statusSink& status)
      : thread_([this, &status] {
          serviceStatusReport report = reportOf(serviceRunState::stopPending);
          report.waitHint = static_cast<uint32_t>(kStopPendingHint.count());
          std::unique_lock lock(mu_);
          do {
            ++report.checkPoint;
            status.report(report);
          } while (!cv_.wait_for(lock, kStopPendingHint / 2, [this] { return done_; }));
        }) {}
  stopPendingReports(const stopPendingReports&) = delete;
  stopPendingReports& operator=(const stopPendingReports&) = delete;
  ~stopPendingReports() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

constexpr handlerResult kNormalEnd{false, 0};
constexpr handlerResult kFailure{true, 1};

childResult exited(int code) {
  childResult r;
  r.exitCode = code;
  return r;
}

// The waiter task: it only waits for the main program and posts the one result. It is joined
// once the job has ended the main program, so it never outlives what it waits on.
class waiterTask {
 public:
  waiterTask(const startedChild& child, serviceEvents& events)
      : thread_([&child, &events] {
          auto ended = child.wait();
          Error result;
          if (!ended) result = ended.error();
          else if (*ended != 0) result = exitStatusError(exited(*ended));
          (void)events.postResult(std::move(result));
        }) {}
  waiterTask(const waiterTask&) = delete;
  waiterTask& operator=(const waiterTask&) = delete;
  ~waiterTask() { thread_.join(); }

 private:
  std::thread thread_;
};

}  // namespace

windowsService::windowsService(app& a, hostProcesses& processes) : context(a), processes_(processes) {}

hostProcesses& windowsService::defaultProcesses() {
  static hostProcesses real;
  return real;
}

handlerResult windowsService::execute(const std::vector<std::string>&, serviceEvents& requests, statusSink& status) {
  app& a = context;
  // Every failure goes to the operation log and, in the same words, to the event log.
  auto logFailure = [&](std::string_view text, const Error& e) {
    std::string line = std::string(text) + e.message();
    a.logger.write("ERROR", "service", line);
    return line;
  };
  auto startFailed = [&](std::string_view text, const Error& e) {
    reportServiceEvent(a, {kEventServiceStartFailed, eventType::error, {logFailure(text, e)}});
    return kFailure;
  };
  status.report(reportOf(serviceRunState::startPending));

  auto job = processes_.createJob();
  if (!job) return startFailed("创建进程作业失败: ", job.error());
  childSpec launch;
  launch.program = a.binary;
  launch.args = programArgs(a);
  launch.workDir = a.root;
  launch.input = childInput::null;
  launch.output = childOutput::null;
  launch.errorOutput = childOutput::null;
  launch.hideWindow = true;
  // The service account's own DACL would hide the main program from every console.
  launch.openToAdministrators = true;
  launch.job = &*job;
  auto child = processes_.start(launch);
  if (!child)
    return startFailed(child.error().step == childStartStep::job ? "加入进程作业失败: " : "启动主程序失败: ",
                       child.error().error);
  const int64_t pid = child->pid();
  (void)writePID(a.pidFile, pid);

  // Declared after the job, so it is joined after the job has ended whatever was left in it.
  waiterTask waiter(*child, requests);
  status.report(reportOf(serviceRunState::running, true));
  reportServiceEvent(a, {kEventServiceStarted, eventType::information,
                         {std::to_string(pid), std::to_string(configuredPort(a))}});

  for (;;) {
    auto event = requests.next();
    if (!event) continue;
    if (!event->request) {
      (void)removeFile(a.pidFile);
      if (event->result) {
        reportServiceEvent(a, {kEventProgramFailed, eventType::error, {logFailure("主程序异常退出: ", event->result)}});
        job->close();
        return kFailure;
      }
      reportServiceEvent(a, {kEventProgramEnded, eventType::information, {"0"}});
      job->close();
      return kNormalEnd;
    }
    const changeRequest& request = *event->request;
    if (request.control == kServiceControlStop || request.control == kServiceControlShutdown ||
        request.control == kServiceControlPreshutdown || request.control == kServiceControlForcedStop) {
      const bool forced = request.control == kServiceControlForcedStop;
      const std::string requested = request.control == kServiceControlStop || forced ? "停止" : "关机";
      std::string stopFailure;
      {
        stopPendingReports pending(status);
        if (Error e = processes_.stop(a, pid, a.limits.stopWait, forced)) stopFailure = logFailure("停止主程序失败: ", e);
        (void)requests.waitResult(serviceEvents::clock::now() + kHostExitWait);
      }
      (void)removeFile(a.pidFile);
      if (stopFailure.empty())
        reportServiceEvent(a, {kEventServiceStopped, eventType::information, {requested}});
      else
        reportServiceEvent(a, {kEventServiceStoppedUnclean, eventType::warning, {requested, stopFailure}});
      job->close();
      return kNormalEnd;
    }
    if (request.control == kServiceControlInterrogate) status.report(request.current);
  }
}

}  // namespace korvo
