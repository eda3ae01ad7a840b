// The service host's handler against the stand-in main program, driven by a test in place of the
// Service Control Manager: requests posted, status reports recorded. Runs on both targets; the
// SCM itself is tested under Wine in service_windows_test.
#include "service/host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "control/main_process.h"
#include "service/events.h"
#include "control/standin_env.h"
#include "frame/properties.h"
#include "platform/fs.h"
#include "platform/system_probes.h"
#include "service/event_record.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;
using state = serviceRunState;

changeRequest control(uint32_t code) {
  changeRequest r;
  r.control = code;
  return r;
}

// Written by the handler's thread and read by the test's thread, so the list is touched only under
// the mutex and handed out as a copy.
class recorder : public statusSink {
 public:
  void report(const serviceStatusReport& status) override {
    std::lock_guard lock(mu_);
    reports_.push_back(status);
  }
  std::vector<serviceStatusReport> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // Takes no lock itself: reports() locks the mutex, and locking a std::mutex twice on one thread
  // is undefined.
  std::vector<state> states() {
    std::vector<state> out;
    for (const auto& r : reports()) out.push_back(r.state);
    return out;
  }
  // Searches the whole history and not just the last report, so a state that has already passed
  // still counts.
  bool waitFor(state wanted) {
    return waitUntil([&] {
      for (state s : states())
        if (s == wanted) return true;
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::vector<serviceStatusReport> reports_;
};

// Makes the steps fail that the system does not fail on demand.
class failingProcesses : public hostProcesses {
 public:
  bool failJob = false;
  bool failAssignment = false;
  bool failStop = false;
  Error stop(app& a, int64_t pid, std::chrono::milliseconds wait, bool force) override {
    if (failStop) return Error::make("拒绝访问");
    return hostProcesses::stop(a, pid, wait, force);
  }
  Result<processJob> createJob() override {
    if (failJob) return fail(Error::make("作业配额已满"));
    return hostProcesses::createJob();
  }
  std::expected<startedChild, childStartError> start(const childSpec& launch) override {
    if (failAssignment) return std::unexpected(childStartError{childStartStep::job, Error::make("不允许嵌套作业")});
    return hostProcesses::start(launch);
  }
};

class ServiceHost : public test::standInTest {
 protected:
  void SetUp() override {
    test::standInTest::SetUp();
    port = configureFreePort();
    ASSERT_NE(port, 0);
    context->limits.stopWait = 5s;
    events_.attach(*context);
  }

  // Ends a handler that a test left running, by design or after a failed ASSERT, before the base
  // class tears down what it uses. After result() the future is no longer valid and this step is
  // skipped.
  void TearDown() override {
    if (running.valid()) {
      events.post(control(kServiceControlStop));
      running.wait();
    }
    test::standInTest::TearDown();
  }

  // Runs the handler on a thread of its own, as the framework does.
  void startHost(hostProcesses* processes = nullptr) {
    // The host is built and destroyed inside the task, so its job is released by the time the
    // future is ready. A null pointer selects the constructor that uses the real processes.
    running = std::async(std::launch::async, [this, processes] {
      windowsService host = processes ? windowsService(*context, *processes) : windowsService(*context);
      return host.execute({}, events, status);
    });
  }

  // May be called once per start, because get() empties the future.
  handlerResult result() {
    EXPECT_EQ(running.wait_for(30s), std::future_status::ready) << "the handler did not return";
    return running.get();
  }

  // Gives -1 when the text is no PID, so the checks for a positive PID fail rather than use a
  // wrong process.
  int64_t recordedPID() {
    auto pid = parsePIDText(test::readText(context->pidFile));
    return pid ? *pid : -1;
  }

  // The ERROR lines of the operation log, each as "<command> <message>".
  std::string errorLines() {
    std::string out;
    for (const auto& e : test::operationLogEntries(context->logger.path()))
      if (e.level == "ERROR") out += e.command + " \"" + e.message + "\"\n";
    return out;
  }

  std::vector<std::string> eventLog() { return test::eventLines(events_.entries()); }
  std::string started(int64_t pid) const { return sformat("information 1000 Korvo 系统服务已启动，主程序 PID: %d，端口: %d", pid, port); }

  test::eventRecorder events_;
  serviceEvents events;
  recorder status;
  // Declared after the recorders and the event queue, so it is destroyed before them: the
  // destructor of a std::async future waits for the task, which still uses those members.
  std::future<handlerResult> running;
  int port = 0;
};

serviceStatusReport report(state s, bool accepting = false) {
  serviceStatusReport r;
  r.state = s;
  r.acceptStop = accepting;
  r.acceptShutdown = accepting;
  r.acceptPreshutdown = accepting;
  return r;
}

serviceStatusReport stopPending() {
  serviceStatusReport r = report(state::stopPending);
  r.checkPoint = 1;
  r.waitHint = 10000;
  return r;
}

class StopControls : public ServiceHost, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(StopControls, EndTheMainProgramAndTheService) {
  startHost();
  ASSERT_TRUE(status.waitFor(state::running));
  int64_t pid = recordedPID();
  ASSERT_GT(pid, 0) << "the PID file is written before the service reports running";
  EXPECT_TRUE(processMatches(pid, binary));
  ASSERT_TRUE(waitUntil([&] { return portListening(port); }));

  events.post(control(GetParam()));
  EXPECT_EQ(result(), (handlerResult{false, 0}));
  EXPECT_EQ(status.reports(), (std::vector<serviceStatusReport>{report(state::startPending),
                                                                report(state::running, true), stopPending()}));
  EXPECT_FALSE(processMatches(pid, binary));
  const std::string shutdownFile = joinPath({context->logDir, "korvo-pro.shutdown"});
  if (GetParam() == kServiceControlForcedStop) {
    EXPECT_FALSE(test::exists(shutdownFile)) << "a forced stop asks nothing";
  } else {
    EXPECT_EQ(test::readText(shutdownFile), kWindows ? "ctrl-c" : "sigterm") << "the main program was not asked to end";
  }
  EXPECT_FALSE(test::exists(context->pidFile));
  EXPECT_EQ(errorLines(), "");
  const char* requested =
      GetParam() == kServiceControlStop || GetParam() == kServiceControlForcedStop ? "停止" : "关机";
  EXPECT_EQ(eventLog(), (std::vector<std::string>{started(pid), sformat("information 1001 Korvo 系统服务收到%s请求，已停止", requested)}));
  EXPECT_EQ(events_.sources(), (std::vector<std::string>{"Korvo", "Korvo"}));
}

// A main program that cannot be terminated: the failure is logged and the service still stops;
// the job ends the program when the host lets go of it.
TEST_F(ServiceHost, AFailedStopIsLoggedAndTheServiceStillEnds) {
  failingProcesses refusing;
  refusing.failStop = true;
  startHost(&refusing);
  ASSERT_TRUE(status.waitFor(state::running));
  int64_t pid = recordedPID();
  ASSERT_TRUE(processMatches(pid, binary));
  ASSERT_TRUE(waitUntil([&] { return portListening(port); }));
  events.post(control(kServiceControlStop));
  // A failed stop does not make the service fail: the result stays {false, 0}, and the failure
  // shows only as an ERROR line and a warning event.
  EXPECT_EQ(result(), (handlerResult{false, 0}));
  EXPECT_EQ(errorLines(), "service \"停止主程序失败: 拒绝访问\"\n");
  EXPECT_EQ(eventLog(), (std::vector<std::string>{
                            started(pid), "warning 1002 Korvo 系统服务收到停止请求，已停止；停止主程序失败: 拒绝访问，主程序随进程作业结束"}));
  EXPECT_FALSE(test::exists(context->pidFile));
  EXPECT_TRUE(waitUntil([&] { return !processMatches(pid, binary); })) << "the job ends what the stop left";
}

INSTANTIATE_TEST_SUITE_P(control, StopControls,
                         ::testing::Values(kServiceControlStop, kServiceControlShutdown, kServiceControlPreshutdown,
                                           kServiceControlForcedStop),
                         [](const auto& info) {
                           return info.param == kServiceControlStop         ? "stop"
                                  : info.param == kServiceControlShutdown   ? "shutdown"
                                  : info.param == kServiceControlPreshutdown ? "preshutdown"
                                                                             : "forced";
                         });

TEST_F(ServiceHost, InterrogateRepeatsTheLastStatusAndOtherControlsAreIgnored) {
  startHost();
  ASSERT_TRUE(status.waitFor(state::running));
  serviceStatusReport last = report(state::running, true);
  events.post(changeRequest{kServiceControlInterrogate, 0, last});
  // Sits between two interrogations on purpose. Requests are handled in order, so the second
  // answer proves that this one was taken and gave no report: start pending, running and two
  // answers make four.
  events.post(control(0x0B));  // SERVICE_CONTROL_POWEREVENT
  events.post(changeRequest{kServiceControlInterrogate, 0, last});
  ASSERT_TRUE(waitUntil([&] { return status.reports().size() >= 4; }));
  // Gives a surplus fifth report time to arrive, which the exact comparison would then catch.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status.reports(), (std::vector<serviceStatusReport>{report(state::startPending), last, last, last}));
  // A timeout after no wait means the handler has not returned. The future stays valid, and
  // TearDown stops the service.
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout) << "the service must keep running";
  EXPECT_TRUE(processMatches(recordedPID(), binary));
}

// Runs the handler on the test's own thread: the program ends by itself, so execute returns
// without a control. The result does not carry the program's status, as exit 3 gives {true, 1}.
TEST_F(ServiceHost, TheMainProgramsOwnEnd) {
  struct row {
    const char* name;
    const char* sidecar;
    handlerResult result;
    std::string errors;
    std::string ended;  // the event after the start
  } rows[] = {
      {"exit 0", "serverExit=0\n", {false, 0}, "", "information 1003 主程序已自行退出（exit status 0），Korvo 系统服务随之停止"},
      {"exit 3", "serverExit=3\n", {true, 1}, "主程序异常退出: exit status 3",
       "error 1004 主程序异常退出: exit status 3，Korvo 系统服务随之停止"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    sidecar(r.sidecar);
    (void)removeFile(context->logger.path());
    // Cleared for each row along with the operation log, so the start event is entry 0 and the end
    // event entry 1.
    events_.clear();
    recorder fresh;
    windowsService host(*context);
    serviceEvents own;
    handlerResult got = host.execute({}, own, fresh);
    auto logged = events_.entries();
    ASSERT_EQ(logged.size(), 2u);
    ASSERT_EQ(logged[0].strings.size(), 2u);
    // Only the port is compared: the PID is not known here, because the program has ended and its
    // PID file is gone.
    EXPECT_EQ(logged[0].strings[1], std::to_string(port));
    EXPECT_EQ(eventLog()[1], r.ended);
    EXPECT_EQ(got, r.result);
    // No stop pending here, unlike after a control: the program has already ended and there is
    // nothing to stop.
    EXPECT_EQ(fresh.states(), (std::vector<state>{state::startPending, state::running}));
    EXPECT_FALSE(test::exists(context->pidFile));
    std::string errors = errorLines();
    EXPECT_EQ(errors, r.errors.empty() ? "" : "service \"" + r.errors + "\"\n");
  }
}

TEST_F(ServiceHost, FailuresBeforeRunningAreLoggedAndEndTheServiceAsFailed) {
  failingProcesses noJob;
  noJob.failJob = true;
  failingProcesses noAssignment;
  noAssignment.failAssignment = true;
  struct row {
    const char* name;
    failingProcesses* processes;
    bool removeBinary;
    std::string logged;
  } rows[] = {
      {"job", &noJob, false, "创建进程作业失败: 作业配额已满"},
      {"assignment", &noAssignment, false, "加入进程作业失败: 不允许嵌套作业"},
      {"missing main program", nullptr, true, "启动主程序失败: "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    (void)removeFile(context->logger.path());
    events_.clear();
    // Kept for the last row, since nothing puts the binary back and the rows before it should fail
    // for their own reason.
    if (r.removeBinary) {
      ASSERT_TRUE(test::isOk(removeFile(binary)));
    }
    recorder fresh;
    serviceEvents own;
    windowsService host = r.processes ? windowsService(*context, *r.processes) : windowsService(*context);
    EXPECT_EQ(host.execute({}, own, fresh), (handlerResult{true, 1}));
    EXPECT_EQ(fresh.states(), std::vector<state>{state::startPending});
    EXPECT_FALSE(test::exists(context->pidFile)) << "no PID file before the main program runs";
    // rfind from position 0 tests for a prefix. The missing program's row needs this because the
    // system's own error text follows "启动主程序失败: ".
    EXPECT_EQ(errorLines().rfind("service \"" + r.logged, 0), 0u) << errorLines();
    // The event says what the operation log says.
    ASSERT_EQ(events_.entries().size(), 1u);
    EXPECT_EQ(eventLog()[0].rfind("error 1005 Korvo 系统服务启动失败: " + r.logged, 0), 0u) << eventLog()[0];
  }
}

// Tests the queue and the result slot alone, on one thread and without a host.
TEST(serviceEvents, RequestsInOrderAndOneResult) {
  serviceEvents events;
  events.post(control(kServiceControlInterrogate));
  // The first result is kept and the second refused, so waitResult below must return "exit status
  // 3" and not the empty Error.
  EXPECT_TRUE(events.postResult(Error::make("exit status 3")));
  EXPECT_FALSE(events.postResult(Error())) << "the slot holds one result";
  events.post(control(kServiceControlStop));

  // One deadline serves three calls. It is generous because everything is already posted and none
  // of them should have to wait.
  auto soon = serviceEvents::clock::now() + 1s;
  // Takes the result past the interrogation posted before it, and leaves both requests queued in
  // their order.
  auto result = events.waitResult(soon);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->message(), "exit status 3");
  auto first = events.next(soon);
  ASSERT_TRUE(first && first->request);
  EXPECT_EQ(first->request->control, kServiceControlInterrogate);
  auto second = events.next(soon);
  ASSERT_TRUE(second && second->request);
  EXPECT_EQ(second->request->control, kServiceControlStop);
  // With nothing left, both calls return empty at the deadline instead of blocking, which also
  // shows that the result was removed when it was taken.
  EXPECT_FALSE(events.next(serviceEvents::clock::now() + 20ms).has_value());
  EXPECT_FALSE(events.waitResult(serviceEvents::clock::now() + 20ms).has_value());
}

}  // namespace
}  // namespace korvo
