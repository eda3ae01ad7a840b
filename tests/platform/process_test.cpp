#include "platform/process.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#include <unistd.h>
#endif

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "base/casefold.h"
#include "base/paths.h"
#include "platform/fs.h"
#include "platform/system_probes.h"
#include "platform/syserror.h"
#include "base/target.h"
#include "support/test_support.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;

struct quoteCase {
  const char* name;
  std::string arg;
  std::string quoted;
};

const quoteCase kQuoteCases[] = {
    {"plain", "plain", "plain"},
    {"empty", "", "\"\""},
    {"space", "two words", "\"two words\""},
    {"tab", "a\tb", "\"a\tb\""},
    {"newline", "a\nb", "\"a\nb\""},
    {"quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
    {"lone_quote", "\"", "\"\\\"\""},
    {"backslash_inside", "C:\\dir\\file", "C:\\dir\\file"},
    {"trailing_backslash_unquoted", "C:\\dir\\", "C:\\dir\\"},
    {"trailing_backslash_quoted", "C:\\my dir\\", "\"C:\\my dir\\\\\""},
    {"backslashes_before_quote", "a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
    {"backslash_quote_only", "\\\"", "\"\\\\\\\"\""},
    {"chinese", "中文", "中文"},
    {"chinese_space", "安装 目录\\", "\"安装 目录\\\\\""},
    {"equals_path", "--korvo.log.path=C:/Korvo 数据/logs", "\"--korvo.log.path=C:/Korvo 数据/logs\""},
};

class QuoteWindowsArg : public ::testing::TestWithParam<quoteCase> {};

TEST_P(QuoteWindowsArg, FollowsCommandLineToArgvRules) { EXPECT_EQ(quoteWindowsArg(GetParam().arg), GetParam().quoted); }

// GoogleTest builds test names from the name column, so entries must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, QuoteWindowsArg, ::testing::ValuesIn(kQuoteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WindowsCommandLine, QuotesProgramWithoutEscapes) {
  EXPECT_EQ(windowsCommandLine("C:\\Program Files\\Korvo\\korvo-pro.exe", {"--version", ""}),
            "\"C:\\Program Files\\Korvo\\korvo-pro.exe\" --version \"\"");
  EXPECT_EQ(windowsCommandLine("C:\\korvo\\korvo-pro.exe", {"a b"}), "C:\\korvo\\korvo-pro.exe \"a b\"");
}

// Null input gives a helper that reads stdin its end at once, and the 60 seconds keep a hung child
// from blocking the test run.
childSpec helper(std::vector<std::string> args) {
  childSpec launch;
  launch.program = test::fixtureExe("child-helper");
  launch.args = std::move(args);
  launch.input = childInput::null;
  launch.output = childOutput::capture;
  launch.errorOutput = childOutput::capture;
  launch.timeLimit = 60s;
  return launch;
}

// After a failed start the caller gets a default childResult, so the test goes on and its later
// expectations compare against defaults.
childResult run(const childSpec& launch) {
  auto r = runChild(launch);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : childResult{};
}

TEST(RunChild, ArgumentsArriveUnchanged) {
  std::vector<std::string> args = {"args"};
  for (const auto& c : kQuoteCases) args.push_back(c.arg);
  auto r = run(helper(args));
  std::string expected;
  // Counting starts at 1 because the first element is the helper's own command. A NUL ends each
  // argument, so the empty one still shows, as a lone NUL.
  for (size_t i = 1; i < args.size(); ++i) expected += args[i] + std::string(1, '\0');
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, expected);
}

TEST(RunChild, CapturesBothStreamsAndExitStatus) {
  auto r = run(helper({"exit", "3", "标准输出", "错误输出"}));
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.output, "标准输出");
  EXPECT_EQ(r.errorOutput, "错误输出");
  EXPECT_EQ(exitStatusError(r).message(), "exit status 3");
  EXPECT_TRUE(exitStatusError(run(helper({"exit", "0"}))).ok());
}

// What a Windows console program (icacls) says reaches a message as UTF-8, both streams in the
// order they were written.
TEST(RunChild, ConsoleProgramTextInOneStreamAsUtf8) {
  childSpec launch = helper({"console-text"});
  // Both streams share one destination, so the accented line must land between the two others and
  // errorOutput stays empty.
  launch.errorOutput = childOutput::withOutput;
  launch.consoleCodePage = true;
  auto r = run(launch);
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_EQ(r.output, "first out\nAccès refusé ü\nlast out\n");
  EXPECT_EQ(r.errorOutput, "");
}

TEST(RunChild, FeedsInputFromMemory) {
  childSpec launch = helper({"echo-stdin"});
  launch.input = childInput::bytes;
  // More than any pipe buffer holds, so writing and reading must overlap.
  for (int i = 0; launch.inputBytes.size() < (1u << 20); ++i) launch.inputBytes += "第 " + std::to_string(i) + " 行\n";
  auto r = run(launch);
  EXPECT_EQ(r.exitCode, 0);
  // A plain comparison with the sizes in the message keeps a failure from printing a megabyte of
  // text twice.
  EXPECT_TRUE(r.output == launch.inputBytes) << "got " << r.output.size() << " bytes of " << launch.inputBytes.size();

  launch.inputBytes = "secret\n";
  EXPECT_EQ(run(launch).output, "secret\n");
  // inputBytes still holds the earlier text; the empty output shows that null input ignores it.
  launch.input = childInput::null;
  EXPECT_EQ(run(launch).output, "");
}

TEST(RunChild, WorkingDirectoryAndEnvironment) {
  test::tempDir dir("工作 目录");
  childSpec launch = helper({"pwd"});
  launch.workDir = dir.path();
  EXPECT_TRUE(equalFold(run(launch).output, dir.path())) << run(launch).output;

  // Building a fresh launch also drops the working directory set for the first half.
  launch = helper({"env", "KORVO_TEST_VALUE"});
  launch.environment = {{"KORVO_TEST_VALUE", "值 with space"}};
  EXPECT_EQ(run(launch).output, "值 with space");
}

TEST(RunChild, TimeLimitKillsTheChild) {
  childSpec launch = helper({"sleep", "60"});
  launch.timeLimit = 500ms;
  auto start = std::chrono::steady_clock::now();
  auto r = run(launch);
  EXPECT_TRUE(r.timedOut);
  EXPECT_NE(r.exitCode, 0);
  // The child would sleep for 60 seconds; a bound of 20 proves it was cut short and leaves room
  // for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(RunChild, GrandchildHoldingThePipesDoesNotKeepUsWaiting) {
  test::tempDir dir;
  std::string marker = dir / "grandchild.pid";
  childSpec launch = helper({"hold-streams", marker});
  launch.input = childInput::bytes;
  // With no reader the write can never finish, so runChild must give it up once the child itself
  // has ended.
  launch.inputBytes = std::string(1 << 20, 'x');  // never read by anyone
  auto start = std::chrono::steady_clock::now();
  auto r = run(launch);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  EXPECT_EQ(r.output, "parent done\n");
  // The grandchild sleeps for a minute with all three pipes.
  EXPECT_LT(elapsed, 30s);
  // The grandchild is still asleep at this point, so the test has to end it by the PID in the
  // marker.
  auto pid = test::readText(marker);
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(terminateProcess(std::stoll(pid)).ok());
}

TEST(RunChild, MissingProgramFailsToStart) {
  test::tempDir dir;
  childSpec launch = helper({});
  launch.program = dir / (std::string("missing") + kExeSuffix);
  auto r = runChild(launch);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(systemErrorKind::notFound)) << r.error().message();
}

// A file that exists but is no program: the error is the one of the failed start, whatever the
// calls made before it (the null devices for the streams) left behind.
TEST(RunChild, FailedLaunchReportsTheFailingCall) {
  test::tempDir dir;
  std::string notProgram = dir / (std::string("文本 文件") + kExeSuffix);
  test::writeText(notProgram, "not a program\n");
#ifdef _WIN32
  const long expected = ERROR_BAD_EXE_FORMAT;
#else
  // The text file carries no execute permission, which exec reports as EACCES before looking at
  // the content.
  const long expected = EACCES;
#endif
  childSpec launch = helper({});
  launch.program = notProgram;
  launch.output = childOutput::null;
  launch.errorOutput = childOutput::null;
  auto child = runChild(launch);
  auto background = startBackground(notProgram, {}, dir.path());
  // A start that wrongly succeeds contributes an empty Error, which fails the first assertion
  // below instead of asking a value for its error.
  for (const Error& e : {child ? Error() : child.error(), background ? Error() : background.error()}) {
    ASSERT_TRUE(e);
    ASSERT_TRUE(e.systemCause().has_value()) << e.message();
    EXPECT_EQ(e.systemCause()->code, expected) << e.message();
    EXPECT_EQ(e.message(), "exec " + notProgram + ": " + systemMessage(expected));
  }
}

TEST(StartBackground, DetachedWithNullStreams) {
  test::tempDir dir("后台 目录");
  std::string marker = dir / "started.txt";
#ifdef _WIN32
  std::string ourSession;
#else
  // The helper gets the test's session ID to compare with its own, so it can report that it runs
  // in a session apart.
  std::string ourSession = std::to_string(getsid(0));
#endif
  auto pid = startBackground(test::fixtureExe("child-helper"), {"streams", marker, ourSession}, dir.path());
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  EXPECT_GT(*pid, 0);
  auto image = processImage(*pid);
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_TRUE(equalFold(*image, test::fixtureExe("child-helper"))) << *image;
  // startBackground returns without waiting for the helper's work, so the marker is polled for up
  // to 200 × 50 ms, ten seconds.
  for (int i = 0; i < 200 && !test::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(test::readText(marker), std::string("stdin=null\nstdout=null\nstderr=null\n") +
                                        (kWindows ? "console=none\n" : "session=own\n"));
  EXPECT_TRUE(terminateProcess(*pid).ok());

  auto missing = startBackground(dir / (std::string("missing") + kExeSuffix), {}, dir.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(systemErrorKind::notFound)) << missing.error().message();
}

// Whether the process is gone within a few seconds.
bool endsSoon(int64_t pid) {
  for (int i = 0; i < 100; ++i) {
    // A failed image lookup counts as the process being gone; 100 rounds of 50 ms make about five
    // seconds.
    if (!processImage(pid)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(ProcessJob, ClosingItEndsTheChildAndWhatTheChildStartedAtOnce) {
  // The helper starts its grandchild first thing; it must be in the job already, or it would
  // outlive the job.
  test::tempDir dir;
  std::string marker = dir / "grandchild.pid";
  auto job = createProcessJob();
  ASSERT_TRUE(job.has_value()) << job.error().message();
  childSpec launch = helper({"hold-streams", marker});
  launch.output = childOutput::null;
  launch.errorOutput = childOutput::null;
  launch.hideWindow = true;
  // The launch holds just a pointer, so the job must stay in place until startChild has returned.
  launch.job = &*job;
  auto child = startChild(launch);
  ASSERT_TRUE(child.has_value()) << child.error().error.message();
  // This waits for the helper alone; its grandchild lives on inside the job.
  auto ended = child->wait();
  ASSERT_TRUE(ended.has_value()) << ended.error().message();
  EXPECT_EQ(*ended, 0) << "the helper ends once its grandchild has written its PID";
  std::string text = test::readText(marker);
  ASSERT_FALSE(text.empty());
  int64_t grandchild = std::stoll(text);
  // Without proof that the grandchild is alive now, finding it gone after the close would show
  // nothing about the job.
  ASSERT_TRUE(processImage(grandchild).has_value()) << "the grandchild sleeps for a minute";

  job->close();
  bool gone = endsSoon(grandchild);
  EXPECT_TRUE(gone);
  // If the job failed to end it, the grandchild is stopped here so that it does not linger after
  // the test.
  if (!gone) (void)terminateProcess(grandchild);
}

TEST(ProcessJob, LettingGoOfItEndsARunningChild) {
  // Declared outside the block on purpose: a future from std::async waits in its destructor, and
  // inside the block it would be destroyed before the job, waiting on a child that nothing had
  // ended yet.
  std::future<Result<int>> waited;
  int64_t pid = 0;
  {
    auto job = createProcessJob();
    ASSERT_TRUE(job.has_value()) << job.error().message();
    childSpec launch = helper({"sleep"});
    launch.output = childOutput::null;
    launch.errorOutput = childOutput::null;
    launch.job = &*job;
    auto child = startChild(launch);
    ASSERT_TRUE(child.has_value()) << child.error().error.message();
    pid = child->pid();
    ASSERT_TRUE(processImage(pid).has_value());
    processJob moved = std::move(*job);  // the owner moves; the job stays one
    // The waiting thread outlives the block, so it shares ownership of the child through the
    // captured pointer.
    auto started = std::make_shared<startedChild>(std::move(*child));
    waited = std::async(std::launch::async, [started] { return started->wait(); });
    // The timeout shows that the child is still running, so its end can be put down to the job
    // being destroyed at the closing brace.
    EXPECT_EQ(waited.wait_for(300ms), std::future_status::timeout);
  }
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  auto code = waited.get();
  // The status a job's end gives is the system's (Wine reports 0); what counts is that the wait
  // returns and the child is gone.
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_TRUE(endsSoon(pid));
}

TEST(StartChild, ExitStatusAndLaunchFailure) {
  childSpec launch = helper({"exit", "3"});
  launch.output = childOutput::null;
  launch.errorOutput = childOutput::null;
  auto child = startChild(launch);
  ASSERT_TRUE(child.has_value()) << child.error().error.message();
  EXPECT_GT(child->pid(), 0);
  auto code = child->wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 3);

  test::tempDir dir;
  auto job = createProcessJob();
  ASSERT_TRUE(job.has_value());
  launch.program = dir / (std::string("missing") + kExeSuffix);
  launch.job = &*job;
  auto missing = startChild(launch);
  ASSERT_FALSE(missing.has_value());
  // The job is valid and only the program is missing, so the reported step must be the launch.
  EXPECT_EQ(missing.error().step, childStartStep::launch);
  EXPECT_TRUE(missing.error().error.is(systemErrorKind::notFound)) << missing.error().error.message();
}

}  // namespace
}  // namespace korvo
