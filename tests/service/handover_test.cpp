// The decisions between a registered service and a portable main program, with the service played
// through the context's service hooks, so they run where no Service Control Manager can: the
// played service starts the stand-in as a plain background process and ends it on stop.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "backup/change.h"
#include "base/format.h"
#include "control/operation_marker.h"
#include "control/standin_env.h"
#include "service/event_record.h"
#include "service/service_command.h"
#include "update/update.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;

class Handover : public test::standInTest {
 protected:
  void SetUp() override {
    test::standInTest::SetUp();
    port = configureFreePort();
    ASSERT_NE(port, 0);
    makeContext();
    context->limits.readinessWait = 10s;
    context->limits.readinessPoll = 100ms;
    context->limits.stopWait = 10s;
    context->limits.serviceStopWait = 5s;
    context->limits.serviceStopPoll = 100ms;
    context->serviceControl.state = [this](const serviceIdentity&) -> Result<serviceState> { return played; };
    context->serviceControl.start = [this](const std::function<Error()>&, const serviceIdentity&) -> Error {
      calls.push_back("start");
      auto pid = startProcess(binary, programArgs(*context), root.root(), false);
      if (!pid) return pid.error();
      child = *pid;
      played.running = true;
      return {};
    };
    context->serviceControl.stop = [this](const serviceIdentity&, const serviceStopWait&) -> Error {
      calls.push_back("stop");
      if (child > 0) (void)stopProcess(child, binary, 10s);
      child = 0;
      played.running = false;
      return {};
    };
  }

  int64_t running() const {
    auto pid = findProcess(binary, context->pidFile);
    return pid ? *pid : -1;
  }

  serviceState played{.installed = true};
  std::vector<std::string> calls;
  int64_t child = 0;  // the played service's main program
  int port = 0;
};

using strings = std::vector<std::string>;

TEST_F(Handover, BothStartsStopAPortableProgramBeforeTheServiceStarts) {
  const struct {
    const char* name;
    std::function<Error(app&)> start;
  } entries[] = {
      {"start", [](app& a) { return startMainProgram(a, false); }},
      {"service start", [](app& a) { return startService(a); }},
  };
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.name);
    ASSERT_TRUE(test::isOk(startPortable(*context, false))) << err.text();
    const int64_t portable = running();
    ASSERT_GT(portable, 0);
    out.clear();
    calls.clear();

    ASSERT_TRUE(test::isOk(entry.start(*context))) << err.text();
    EXPECT_TRUE(out.text().starts_with(sformat("[..] 检测到便携进程（PID: %d），正在停止并切换到系统服务...\n", portable)))
        << out.text();
    EXPECT_FALSE(processMatches(portable, binary)) << "the portable program still runs beside the service";
    EXPECT_EQ(calls, strings{"start"});
    EXPECT_EQ(running(), child);
    EXPECT_TRUE(portListening(port));

    ASSERT_TRUE(test::isOk(stopMainProgram(*context))) << err.text();
    EXPECT_EQ(running(), 0);
  }
}

TEST_F(Handover, RestartStartsTheServiceAgainAfterItsStop) {
  ASSERT_TRUE(test::isOk(startService(*context))) << err.text();
  const int64_t first = child;
  ASSERT_GT(first, 0);

  ASSERT_TRUE(test::isOk(restartService(*context))) << err.text();
  EXPECT_EQ(calls, (strings{"start", "stop", "start"}));
  EXPECT_FALSE(processMatches(first, binary));
  EXPECT_GT(child, 0);
  EXPECT_NE(child, first);
  EXPECT_TRUE(portListening(port));
}

// A running service counts as a running main program even where its child cannot be seen (the
// service account's rights can hide it): a change stops the service first and starts it again.
TEST_F(Handover, AChangeStopsAndRestartsARunningServiceWhoseProgramIsNotSeen) {
  played.running = true;
  ASSERT_EQ(running(), 0);
  EXPECT_TRUE(mainProgramRunning(*context));

  sidecar("version=4.2.0\n");
  changePlan plan;
  plan.operation = kOperationUpdate;
  plan.backup = root.path("backup/4.1.0_handover");
  plan.markerBackup = plan.backup;
  plan.expectedVersion = "4.2.0";
  plan.change = [](swapJournal&) { return Error{}; };
  plan.wording = updateWording();
  ASSERT_TRUE(test::isOk(changeInstallation(*context, plan))) << err.text();
  EXPECT_EQ(calls, (strings{"stop", "start"}));
  EXPECT_TRUE(portListening(port));
  EXPECT_EQ(running(), child);
}

// The administrator of a registered service finds each change's outcome in the event log, in the
// words the command ends with.
TEST_F(Handover, AChangeOfARegisteredServiceLeavesOneEventWithItsOutcome) {
  test::eventRecorder events;
  events.attach(*context);
  played.running = true;
  sidecar("version=4.2.0\n");
  auto plan = [&](const char* backup, const char* expected) {
    changePlan p;
    p.operation = kOperationUpdate;
    p.backup = root.path(std::string("backup/") + backup);
    p.markerBackup = p.backup;
    p.currentVersion = "4.1.0";
    p.expectedVersion = expected;
    p.change = [](swapJournal&) { return Error{}; };
    p.wording = updateWording();
    return p;
  };
  ASSERT_TRUE(test::isOk(changeInstallation(*context, plan("4.1.0_a", "4.2.0")))) << err.text();
  Error failed = changeInstallation(*context, plan("4.2.0_b", "4.3.0"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(test::eventLines(events.entries()),
            (strings{"information 1100 Korvo Pro 更新完成: 4.1.0 -> 4.2.0", "error 1101 Korvo Pro 更新失败: " + failed.message()}));
  EXPECT_EQ(calls, (strings{"stop", "start", "stop", "start"})) << "the failed change restarted the service too";

  ASSERT_TRUE(test::isOk(context->serviceControl.stop(context->service, {})));
  events.clear();
  played = serviceState{};
  ASSERT_TRUE(test::isOk(changeInstallation(*context, plan("4.2.0_c", "4.2.0")))) << err.text();
  EXPECT_TRUE(events.entries().empty()) << "without a registered service there is no event";
}

}  // namespace
}  // namespace korvo
