// Portable start and stop, run through the copied manager against the stand-in main program in
// an install root whose path holds a space and Chinese characters.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "console/linereader.h"
#include "console/ui.h"
#include "control/port.h"
#include "control/main_process.h"
#include "control/portable.h"
#include "frame/app.h"
#include "base/paths.h"
#include "frame/properties.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/system_probes.h"
#include "platform/process.h"
#include "base/target.h"
#include "standin_env.h"
#include "support/test_support.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;

using test::freePort;
using test::rowLine;

// Lines of the operation log that hold every given piece.
int logLinesWith(const std::string& log, std::initializer_list<std::string> pieces) {
  // Splits the log at newlines and counts a line once when it holds all the pieces, in whatever
  // order they stand. An empty log gives 0, so a test that expects 0 is also satisfied when
  // nothing was logged.
  std::istringstream in(log);
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const auto& p : pieces) all = all && line.find(p) != std::string::npos;
    // The bool adds 1 for a line with every piece and 0 otherwise.
    count += all;
  }
  return count;
}

class StartStop : public test::standInTest {
 protected:
  void SetUp() override {
    test::standInTest::SetUp();
    port = freePort();
    ASSERT_NE(port, 0);
    // A comment line and a database path of its own, which start hands on to the main program.
    test::writeText(root.path("application.properties"),
                    "# 配置\nserver.port=" + std::to_string(port) + "\nkorvo.log.path=运行 日志\nkorvo.db.path=数据/korvo\n");
    // Replaces the context built by the base, so that in-process calls work from the rewritten
    // configuration.
    makeContext();
    pidFile = joinPath({logDir, "korvo-pro.pid"});
    logFile = joinPath({logDir, "korvo.log"});
  }

  void TearDown() override {
    // The base ends what findProcess reports for the binary. Processes that stop is meant to spare
    // are listed in others and ended separately, with the result ignored because they may be gone
    // already.
    test::standInTest::TearDown();
    for (int64_t pid : others) (void)terminateProcess(pid);
  }

  std::vector<int64_t> standIns() const {
    std::vector<int64_t> found;
    auto pids = listProcesses();
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function with a
    // result. A failed listing thus marks the test as failed and cannot pass as "nothing runs".
    EXPECT_TRUE(pids.has_value());
    if (pids)
      for (int64_t pid : *pids)
        if (processMatches(pid, binary)) found.push_back(pid);
    return found;
  }

  // Gives -1 when the text does not parse as a PID, a value no running process has.
  int64_t pidFromFile() const {
    auto pid = parsePIDText(test::readText(pidFile));
    return pid ? *pid : -1;
  }

  std::string managerLog() const { return test::readText(joinPath({logDir, "manager.log"})); }

  // The full text of a successful start. Tests compare it as a whole, so an extra, missing or
  // reordered line fails them.
  std::string startedLines(int64_t pid, int withPort) const {
    return sformat("[..] 正在启动 Korvo（PID: %d，端口: %d）...\n[OK] Korvo 启动成功\n", pid, withPort) +
           rowLine("PID", std::to_string(pid)) + rowLine("端口", std::to_string(withPort)) + rowLine("日志", logFile);
  }

  // The PID announced in "正在启动 Korvo（PID: %d，...".
  static int64_t announcedPID(const std::string& output) {
    // The match keeps iterators into output, which the caller's string keeps alive until the
    // digits are converted. For "正在启动 Korvo（PID: 4242，" the result is 4242; without that text it
    // is -1.
    std::smatch m;
    if (!std::regex_search(output, m, std::regex("正在启动 Korvo（PID: ([0-9]+)，"))) return -1;
    return std::stoll(m[1]);
  }

  std::string pidFile, logFile;
  int port = 0;
  std::vector<int64_t> others;
};

TEST_F(StartStop, StartRecordsWaitsAndReportsThenStopEndsIt) {
  auto started = root.run({"start"});
  ASSERT_EQ(started.exitCode, 0) << started.output << started.errorOutput;
  int64_t pid = announcedPID(started.output);
  // Stops here on the -1 of a missing announcement, before that value is used to build
  // expectations.
  ASSERT_GT(pid, 0) << started.output;
  EXPECT_EQ(started.output, startedLines(pid, port));
  EXPECT_EQ(started.errorOutput, "");
  EXPECT_EQ(test::readText(pidFile), std::to_string(pid) + "\n");
  EXPECT_TRUE(processMatches(pid, binary));
  EXPECT_TRUE(portListening(port));
  // The count must be exactly 1: one start leaves one such entry, with the PID and port that were
  // announced.
  EXPECT_EQ(logLinesWith(managerLog(), {"level=INFO command=start ", sformat("message=\"pid=%d port=%d\"", pid, port)}),
            1)
      << managerLog();

  // The main program got the four arguments in order, every backslash turned into a slash.
  auto slashed = [](std::string path) {
    // The path was taken by value, so only the copy changes and the caller keeps its native
    // separators.
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
  };
  std::string programLog = test::readText(logFile);
  // The four lines are joined into one block and searched for as a unit, which checks order and
  // adjacency as well as presence. The relative database path of the configuration is expected as
  // a path under the root.
  std::string expectedArgs;
  for (const auto& arg :
       {"--spring.config.additional-location=optional:file:" + slashed(root.path("application.properties")),
        "--spring.web.resources.static-locations=file:" + slashed(root.path("static")) + "/",
        "--korvo.log.path=" + slashed(logDir), "--korvo.db.path=" + slashed(root.path("数据/korvo"))})
    expectedArgs += "arg=" + arg + "\n";
  EXPECT_NE(programLog.find(expectedArgs), std::string::npos) << programLog;

  auto stopped = root.run({"stop"});
  ASSERT_EQ(stopped.exitCode, 0) << stopped.errorOutput;
  EXPECT_EQ(stopped.output, sformat("[..] 正在停止 Korvo（PID: %d）...\n[OK] Korvo 已停止（PID: %d）\n", pid, pid));
  EXPECT_FALSE(processMatches(pid, binary));
  EXPECT_FALSE(test::exists(pidFile));
  // Checked right after stop returns, without polling: by then the port must already be free.
  EXPECT_FALSE(portListening(port));
  EXPECT_EQ(logLinesWith(managerLog(), {"level=INFO command=stop ", sformat("message=\"pid=%d\"", pid)}), 1);

  // Nothing left: a stale PID file goes and the answer is that nothing runs.
  test::writeText(pidFile, std::to_string(pid) + "\n");
  auto again = root.run({"stop"});
  EXPECT_EQ(again.exitCode, 0) << again.errorOutput;
  EXPECT_EQ(again.output, "[..] Korvo 当前未运行\n");
  EXPECT_FALSE(test::exists(pidFile));
}

TEST_F(StartStop, RunningMainProgramIsReportedNotDoubled) {
  // Started by hand: no PID file, found by the process walk.
  auto pid = startProcess(binary, {"--spring.config.additional-location=optional:file:" + root.path("application.properties")},
                          root.root(), false);
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  // Nothing reports readiness for a process started by hand, so the test polls the port. The
  // steady clock keeps the limit independent of changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!portListening(port) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(portListening(port));

  // The empty string stands for "write no file", so the first round finds none. That round leaves
  // a valid PID file, which the second overwrites with text that does not parse; both must end
  // with the correct PID recorded.
  for (const char* pidFileContent : {"", "garbage\n"}) {
    SCOPED_TRACE(pidFileContent);
    if (*pidFileContent) test::writeText(pidFile, pidFileContent);
    auto r = root.run({"start"});
    EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
    EXPECT_EQ(r.output, sformat("[..] Korvo 已在运行（PID: %d，端口: %d）\n", *pid, port));
    EXPECT_EQ(test::readText(pidFile), std::to_string(*pid) + "\n");
    // Exactly one process, the original: start did not launch a second one beside it.
    EXPECT_EQ(standIns(), std::vector<int64_t>{*pid});
  }
  // The entry with a PID belongs to a real launch, and both start commands only found the running
  // process.
  EXPECT_EQ(logLinesWith(managerLog(), {"command=start ", "message=\"pid="}), 0);
}

// A waiting "reset-admin" (or "--version") run of the main program is no server: start starts the
// server beside it and stop leaves it running.
TEST_F(StartStop, WaitingOneShotRunIsNotTakenForTheServer) {
  // The 60 seconds keep the one-shot run alive through the start and stop below.
  sidecar("resetDelayMs=60000\n");
  auto oneShot = startProcess(binary, {"reset-admin"}, root.root(), false);
  ASSERT_TRUE(oneShot.has_value()) << oneShot.error().message();
  // Registered before the next assertion, so TearDown ends it even if the test stops early.
  others.push_back(*oneShot);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!processMatches(*oneShot, binary) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(processMatches(*oneShot, binary));
  // The hardest case for start: the recorded PID is alive and its image is the right one, so
  // neither check alone shows that it is not the server.
  test::writeText(pidFile, std::to_string(*oneShot) + "\n");

  auto started = root.run({"start"});
  ASSERT_EQ(started.exitCode, 0) << started.output << started.errorOutput;
  int64_t pid = announcedPID(started.output);
  EXPECT_NE(pid, *oneShot);
  EXPECT_EQ(started.output, startedLines(pid, port));
  // start replaced the PID of the one-shot run with that of the server, which is what stop goes on
  // to end.
  EXPECT_EQ(pidFromFile(), pid);

  auto stopped = root.run({"stop"});
  EXPECT_EQ(stopped.exitCode, 0) << stopped.errorOutput;
  EXPECT_EQ(stopped.output, sformat("[..] 正在停止 Korvo（PID: %d）...\n[OK] Korvo 已停止（PID: %d）\n", pid, pid));
  EXPECT_TRUE(processMatches(*oneShot, binary)) << "stop ended the reset-admin run";
}

TEST_F(StartStop, HeldPortWithoutConsoleStartsNothingAndStopNamesTheHolder) {
  // The test process itself holds the port, so the holder's PID and path are known and can be
  // compared exactly.
  auto holder = tcpListener::listen("127.0.0.1", port);
  ASSERT_TRUE(holder.has_value()) << holder.error().message();
  auto self = processImage(currentProcessID());
  ASSERT_TRUE(self.has_value()) << self.error().message();
  std::string holderText = sformat("PID: %d，程序路径: %s", currentProcessID(), *self);

  // The input would answer the question and name a new port if the pipe were taken for a console.
  // The unchanged server.port below shows that it was not used.
  auto started = root.run({"start"}, childInput::bytes, "y\n12345\n");
  EXPECT_EQ(started.exitCode, 1);
  EXPECT_EQ(started.output, "");
  EXPECT_EQ(started.errorOutput, sformat("[ER] 端口 %d 已被占用；当前不是交互终端，无法询问新端口\n", port));
  EXPECT_TRUE(standIns().empty());
  EXPECT_FALSE(test::exists(pidFile));
  EXPECT_EQ(readProperties(root.path("application.properties")).get("server.port"), std::to_string(port));

  test::writeText(pidFile, "1\n");
  auto stopped = root.run({"stop"});
  EXPECT_EQ(stopped.exitCode, 1);
  EXPECT_EQ(stopped.output, "");
  EXPECT_EQ(stopped.errorOutput,
            sformat("[ER] 端口 %d 正被其他进程占用（%s）；请先停止该进程\n", port, holderText));
  EXPECT_FALSE(test::exists(pidFile));
}

TEST_F(StartStop, EarlyExitFailsWithTheLogPath) {
  sidecar("serverExit=3\n");
  auto r = root.run({"start"});
  EXPECT_EQ(r.exitCode, 1);
  int64_t pid = announcedPID(r.output);
  // The announcement is printed before the wait, so it appears even though the start fails.
  EXPECT_GT(pid, 0) << r.output;
  EXPECT_EQ(r.errorOutput, "[ER] 进程已提前退出，请检查日志: " + logFile + "\n");
  EXPECT_NE(test::readText(logFile).find("exit status=3"), std::string::npos);
  // The PID file stays behind, harmless: its number no longer is the main program.
  EXPECT_EQ(pidFromFile(), pid);
  EXPECT_TRUE(standIns().empty());
  EXPECT_EQ(logLinesWith(managerLog(), {"level=ERROR command=start ", "进程已提前退出"}), 1);
}

TEST_F(StartStop, NeverListeningTimesOutAtTheReadinessLimitAndKeepsRunning) {
  sidecar("listen=false\n");
  // The 30 s readiness wait, shortened: what is tested is that the limit ends the wait.
  context->limits.readinessWait = 1500ms;
  context->limits.readinessPoll = 100ms;
  auto began = std::chrono::steady_clock::now();
  // Called in-process because the shortened limits live in this context; a manager run through
  // root.run would build its own. For the same reason the announcement is read from out, and the
  // message has no "[ER] " prefix.
  Error e = startPortable(*context, false);
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(e.message(), sformat("等待端口 %d 就绪超时，请检查日志: %s", port, logFile));
  // The lower bound shows that the wait was not cut short, the upper one that it ended well before
  // the default of 30 s.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 10s);
  int64_t pid = announcedPID(out.text());
  EXPECT_EQ(pidFromFile(), pid);
  EXPECT_TRUE(processMatches(pid, binary));

  // stop takes it down like any other.
  auto stopped = root.run({"stop"});
  EXPECT_EQ(stopped.exitCode, 0) << stopped.errorOutput;
  EXPECT_FALSE(processMatches(pid, binary));
}

TEST_F(StartStop, OptionsHelpAndRestart) {
  struct row {
    std::vector<std::string> args;
    int exitCode;
    std::string output, errorOutput;
  };
  const row rows[] = {
      {{"start", "-h"}, 0, "用法: start [--foreground]\n", ""},
      {{"start", "--foreground", "--help"}, 0, "用法: start [--foreground]\n", ""},
      {{"start", "--bogus", "-h"}, 1, "用法: start [--foreground]\n", "[ER] start 不支持选项: --bogus\n"},
      {{"stop", "--help"}, 0, "用法: stop [--force]\n", ""},
      {{"stop", "now"}, 1, "用法: stop [--force]\n", "[ER] stop 不支持选项: now\n"},
      {{"restart", "-h"}, 0, "用法: restart [--foreground]\n", ""},
      {{"restart", "--bogus"}, 1, "用法: restart [--foreground]\n", "[ER] restart 不支持选项: --bogus\n"},
      {{"stop", "-h", "extra"}, 0, "用法: stop [--force]\n", ""},
  };

  auto first = root.run({"start"});
  ASSERT_EQ(first.exitCode, 0) << first.errorOutput;
  int64_t pid = announcedPID(first.output);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args[0] + " " + r.args[1]);
    auto result = root.run(r.args);
    EXPECT_EQ(result.exitCode, r.exitCode);
    EXPECT_EQ(result.output, r.output);
    EXPECT_EQ(result.errorOutput, r.errorOutput);
    EXPECT_TRUE(processMatches(pid, binary)) << "an option stopped the main program";
  }

  auto restarted = root.run({"restart"});
  ASSERT_EQ(restarted.exitCode, 0) << restarted.errorOutput;
  int64_t second = announcedPID(restarted.output);
  ASSERT_GT(second, 0);
  EXPECT_NE(second, pid);
  EXPECT_EQ(restarted.output, sformat("[..] 正在停止 Korvo（PID: %d）...\n[OK] Korvo 已停止（PID: %d）\n", pid, pid) +
                                  startedLines(second, port));
  EXPECT_EQ(standIns(), std::vector<int64_t>{second});
}

TEST_F(StartStop, ForegroundRunsAttachedWithoutPIDFile) {
  sidecar("serverExit=0\n");
  auto ok = root.run({"start", "--foreground"});
  EXPECT_EQ(ok.exitCode, 0) << ok.errorOutput;
  EXPECT_EQ(ok.output, "");
  EXPECT_FALSE(test::exists(pidFile));

  sidecar("serverExit=3\n");
  auto failed = root.run({"start", "--foreground"});
  // The exit code is the manager's own 1; the program's 3 appears only in the message.
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.errorOutput, "[ER] 启动失败: exit status 3\n");
  EXPECT_FALSE(test::exists(pidFile));
  EXPECT_EQ(logLinesWith(managerLog(), {"command=start ", "message=\"pid="}), 0);
}

TEST_F(StartStop, MissingMainProgramOrUnwritablePIDFile) {
  ASSERT_TRUE(test::isOk(removeFile(binary)));
  // A directory now stands at the program's path. It exists but is no program file, so start must
  // answer as if it were missing; the second run checks true absence.
  ASSERT_TRUE(test::isOk(makeDirs(binary, 0755)));
  auto r = root.run({"start"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.errorOutput, "[ER] 主程序不存在: " + binary + "\n");
  ASSERT_TRUE(test::isOk(removeAll(binary)));
  r = root.run({"start"});
  EXPECT_EQ(r.errorOutput, "[ER] 主程序不存在: " + binary + "\n");

  // A PID that cannot be recorded: the new process is taken down again and the error returned.
  test::copyFileForTest(test::fixtureExe("korvo-pro"), binary);
  // Writing a file below pidFile makes pidFile itself a non-empty directory, which a rename cannot
  // replace.
  test::writeText(joinPath({pidFile, "blocker"}), "");
  r = root.run({"start"});
  EXPECT_EQ(r.exitCode, 1);
  // Empty because the PID is recorded before the start is announced.
  EXPECT_EQ(r.output, "");
  // One error line (its cause is the system's own text for the failed rename).
  EXPECT_TRUE(r.errorOutput.starts_with("[ER] ")) << r.errorOutput;
  // The first newline is also the last character, so there is exactly one line.
  EXPECT_EQ(r.errorOutput.find('\n'), r.errorOutput.size() - 1) << r.errorOutput;
  // Leaves time for a process that escaped the cleanup to show up in the list.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(standIns().empty());
}

TEST(EnsureBinary, AMalformedPathIsNotAMissingProgram) {
  test::tempDir dir;
  // Windows does not allow "|" in a name; elsewhere 300 characters exceed the usual limit of 255
  // bytes for one name. Either way the lookup fails for a reason other than "not found".
  const std::string root = joinPath({dir.path(), kWindows ? "坏|目录" : std::string(300, 'r')});
  stringWriter out, err;
  app a(root, joinPath({root, "logs"}), joinPath({root, "db"}), out, err);
  Error e = ensureBinary(a);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.is(systemErrorKind::invalidName)) << e.message();
  // Reporting a missing program here would hide the real cause, the path itself.
  EXPECT_EQ(e.message().find("主程序不存在"), std::string::npos) << e.message();
}

// The stand-in's child (same console, same process group) as the stand-in wrote it down.
int64_t childOfStandIn(const test::installRoot& root) {
  auto pid = parsePIDText(test::readText(root.path("korvo/korvo-pro.child.pid")));
  return pid ? *pid : 0;
}

bool endsWithin(int64_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!processImage(pid) || processEnded(pid)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Every stop path asks first, and the stand-in's own shutdown runs; --force skips the request.
// Either way the child the main program started ends with it.
TEST_F(StartStop, StopAsksFirstAndEndsTheWholeTree) {
  struct row {
    std::vector<std::string> args;
    bool asked;
  } rows[] = {{{"stop"}, true}, {{"restart"}, true}, {{"stop", "--force"}, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.args.back());
    sidecar("child=" + test::fixtureExe("child-helper") + "\n");
    (void)removeFile(joinPath({logDir, "korvo-pro.shutdown"}));
    auto started = root.run({"start"});
    ASSERT_EQ(started.exitCode, 0) << started.errorOutput;
    const int64_t first = pidFromFile();
    const int64_t child = childOfStandIn(root);
    ASSERT_GT(child, 0);
    others.push_back(child);

    auto stopped = root.run(r.args);
    EXPECT_EQ(stopped.exitCode, 0) << stopped.errorOutput;
    EXPECT_EQ(stopped.errorOutput, "");
    EXPECT_FALSE(processMatches(first, binary));
    EXPECT_EQ(test::exists(joinPath({logDir, "korvo-pro.shutdown"})), r.asked);
    if (r.asked) {
      EXPECT_EQ(test::readText(joinPath({logDir, "korvo-pro.shutdown"})), kWindows ? "ctrl-c" : "sigterm");
    }
    EXPECT_TRUE(endsWithin(child, 5s)) << "the main program's child outlived it";
    const std::string log = managerLog();
    EXPECT_EQ(logLinesWith(log, {"已请求主程序退出（PID: " + std::to_string(first)}), r.asked ? 1 : 0) << log;
    EXPECT_EQ(logLinesWith(log, {"主程序已自行退出（PID: " + std::to_string(first)}), r.asked ? 1 : 0) << log;
    (void)root.run({"stop"});
  }
}

// A main program that ignores the request is terminated once the grace period is over, within
// the stop's wait, and says so; its child goes with it.
TEST_F(StartStop, AnIgnoredRequestEndsInTheForcedTermination) {
  sidecar("onStop=ignore\nchild=" + test::fixtureExe("child-helper") + "\n");
  context->limits.stopGrace = 600ms;
  context->limits.stopWait = 10s;
  ASSERT_TRUE(test::isOk(startMainProgram(*context, false)));
  const int64_t pid = pidFromFile();
  const int64_t child = childOfStandIn(root);
  ASSERT_GT(child, 0);
  others.push_back(child);
  out.clear();

  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::isOk(stopMainProgram(*context)));
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, 600ms) << "forced before the grace period was over";
  EXPECT_LT(took, 8s);
  EXPECT_FALSE(processMatches(pid, binary));
  EXPECT_FALSE(test::exists(joinPath({logDir, "korvo-pro.shutdown"})));
  EXPECT_EQ(err.text(), sformat("[!!] 主程序未在 600ms 内退出，已强制结束（PID: %d）\n", pid));
  EXPECT_TRUE(endsWithin(child, 5s));
}

// With korvo.health.path the start waits for a 2xx answer of that path, not the port alone, and
// a program that never answers 2xx is reported as unhealthy (and left running, as a slow one is).
TEST_F(StartStop, AHealthPathMustAnswer2xxBeforeTheStartCounts) {
  test::writeText(root.path("application.properties"),
                  sformat("server.port=%d\nkorvo.log.path=运行 日志\nkorvo.health.path= actuator/health \n", port));
  makeContext();
  context->limits.readinessPoll = 100ms;
  struct row {
    const char* name;
    int failures;
    bool stall;
    std::chrono::milliseconds wait;
    bool started;
  } rows[] = {{"500 twice, then 200", 2, false, 10s, true},
              {"500 throughout", 100000, false, 3s, false},
              // The request the deadline cuts short does not hide the answer before it.
              {"500, then no answer", 1, true, 3s, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    sidecar(sformat("healthFailures=%d\nhealthStall=%s\n", r.failures, r.stall ? "true" : "false"));
    (void)removeFile(logFile);
    context->limits.readinessWait = r.wait;
    Error e = startMainProgram(*context, false);
    const std::string programLog = test::readText(logFile);
    const int64_t pid = pidFromFile();
    if (r.started) {
      EXPECT_TRUE(test::isOk(e));
      EXPECT_EQ(logLinesWith(programLog, {"health /actuator/health 500"}), 2) << programLog;
      EXPECT_EQ(logLinesWith(programLog, {"health /actuator/health 200"}), 1) << programLog;
    } else {
      EXPECT_EQ(e.message(), "健康检查 actuator/health 未在等待时间内通过（最后一次: HTTP 500），请检查日志: " + logFile);
      EXPECT_TRUE(processMatches(pid, binary)) << "an unhealthy program is left running like a slow one";
    }
    ASSERT_TRUE(test::isOk(stopMainProgram(*context, true)));
  }
}

TEST(HttpStatus, OfTheStatusLine) {
  const std::pair<const char*, int> rows[] = {{"HTTP/1.1 200 OK\r\n", 200}, {"HTTP/1.0 204 No Content", 204},
                                              {"HTTP/1.1 503 Service Unavailable", 503}, {"HTTP/1.1 20", 0},
                                              {"HTTP/1.1 2x0 OK", 0}, {"SSH-2.0-OpenSSH", 0}, {"", 0}};
  for (const auto& [line, status] : rows) EXPECT_EQ(httpStatusOf(line), status) << line;
}

// Started from inside a session's kill-on-close job: where the job lets children leave, the main
// program outlives the job; where it does not, start warns and the program ends with the job.
TEST_F(StartStop, AStartInsideASessionsJob) {
  if (!kWindows) GTEST_SKIP() << "a session's job is a Windows job object";
  struct row {
    const char* mode;
    bool outlives;
  } rows[] = {{"breakaway", true}, {"closed", false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.mode);
    childSpec launch;
    launch.program = test::fixtureExe("job-runner");
    launch.args = {r.mode, root.manager(), "start"};
    launch.input = childInput::null;
    launch.output = childOutput::capture;
    launch.errorOutput = childOutput::withOutput;
    launch.environment = {{"USERPROFILE", root.home()}};
    launch.timeLimit = 120s;
    auto ran = runChild(launch);
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->exitCode, 0) << ran->output;
    const std::string warning = std::string("[!!] ") + kSessionJobWarning + "\n";
    EXPECT_EQ(ran->output.find(warning) != std::string::npos, !r.outlives) << ran->output;
    const int64_t pid = pidFromFile();
    ASSERT_GT(pid, 0);
    if (r.outlives) {
      std::this_thread::sleep_for(500ms);
      EXPECT_TRUE(processMatches(pid, binary)) << "the job's end took the main program with it";
    } else {
      EXPECT_TRUE(endsWithin(pid, 5s)) << "a program held by the job outlived it";
    }
    (void)root.run({"stop", "--force"});
  }
}

// --- In-process: the port helpers and the console question over a line reader ---

class PortHelpers : public StartStop {};

TEST_F(PortHelpers, ConfiguredPort) {
  const std::pair<const char*, int> rows[] = {
      {"server.port=9090\n", 9090}, {"server.port= +9091 \n", 9091}, {"server.port=abc\n", 8080},
      {"server.port=0\n", 8080},    {"server.port=70000\n", 8080},   {"server.port=65535\n", 65535},
      {"server.port=\n", 8080},     {"#server.port=9092\n", 8080},   {"server.port=1\nserver.port=80x\n", 8080},
  };
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(text);
    test::writeText(root.path("application.properties"), text);
    EXPECT_EQ(configuredPort(*context), expected);
  }
  ASSERT_TRUE(test::isOk(removeFile(root.path("application.properties"))));
  EXPECT_EQ(configuredPort(*context), 8080);
}

TEST_F(PortHelpers, OwnerDescriptions) {
  // The rows give PID, path and cause. A PID of 0 means the owner is unknown; an empty path with a
  // real PID means only its path could not be read. The cause is appended when there is one.
  Error cause = Error::make("拒绝访问");
  EXPECT_EQ(describePortOwner({42, "C:\\程序 目录\\a.exe", {}}), "PID: 42，程序路径: C:\\程序 目录\\a.exe");
  EXPECT_EQ(describePortOwner({42, "", cause}), "PID: 42，程序路径不可读: 拒绝访问");
  EXPECT_EQ(describePortOwner({42, "", {}}), "PID: 42，程序路径不可读");
  EXPECT_EQ(describePortOwner({0, "", {}}), "无法识别占用程序");
  EXPECT_EQ(describePortOwner({0, "", cause}), "无法识别占用程序: 拒绝访问");

  auto holder = tcpListener::listen("127.0.0.1", port);
  ASSERT_TRUE(holder.has_value());
  auto self = processImage(currentProcessID());
  ASSERT_TRUE(self.has_value());
  EXPECT_TRUE(portListening(port));
  EXPECT_EQ(portConflictDescription(port),
            sformat("端口 %d 正被其他进程占用（PID: %d，程序路径: %s）", port, currentProcessID(), *self));
}

TEST_F(PortHelpers, ConflictQuestion) {
  auto held = tcpListener::listen("127.0.0.1", port);
  auto other = tcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(held.has_value() && other.has_value());
  const std::string question = portConflictDescription(port) + "，是否修改 Korvo 端口？ [y/N]: ";
  const std::string ask = "请输入新端口（1-65535，回车取消）: ";
  const std::string invalid = "端口无效或已占用\n";
  const std::string original = test::readText(root.path("application.properties"));
  int free = freePort();
  ASSERT_NE(free, 0);

  struct row {
    const char* name;
    std::string input;
    bool interactive;
    std::string error, errOut;
  };
  const row rows[] = {
      {"no console", "y\n", false, sformat("端口 %d 已被占用；当前不是交互终端，无法询问新端口", port), ""},
      {"no", "n\n", true, "已取消启动", question},
      {"end of input", "", true, "已取消启动", question},
      {"asked again until y or n", "maybe\nNO\n", true, "已取消启动", question + "输入无效，请输入 y 或 n\n" + question},
      {"bad ports, then an empty line", sformat("y\n%d\n0\n70000\nabc\n\n", other->port()), true, "已取消启动",
       question + ask + invalid + ask + invalid + ask + invalid + ask + invalid + ask},
      {"end of input at the port", "yes\n  \t", true, "已取消启动", question + ask},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    err.clear();
    stringLineReader in(r.input);
    int p = port;
    Error e = resolvePortConflictWith(*context, in, r.interactive, p);
    EXPECT_EQ(e.message(), r.error);
    EXPECT_EQ(err.text(), r.errOut);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(p, port);
    EXPECT_EQ(test::readText(root.path("application.properties")), original);
  }

  err.clear();
  stringLineReader in(sformat("Y\n 70000 \n%d\n", free));
  int p = port;
  EXPECT_TRUE(test::isOk(resolvePortConflictWith(*context, in, true, p)));
  EXPECT_EQ(p, free);
  EXPECT_EQ(err.text(), question + ask + invalid + ask);
  EXPECT_EQ(test::readText(root.path("application.properties")),
            "# 配置\nserver.port=" + std::to_string(free) + "\nkorvo.log.path=运行 日志\nkorvo.db.path=数据/korvo\n");
  EXPECT_EQ(configuredPort(*context), free);
}

}  // namespace
}  // namespace korvo
