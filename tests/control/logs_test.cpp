// logs: the last lines of the main program's or the operation log, and following it live.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/paths.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "base/target.h"
#include "standin_env.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;

class Logs : public test::standInTest {
 protected:
  std::string mainLog() const { return joinPath({logDir, "korvo.log"}); }
};

TEST_F(Logs, LastLines) {
  struct row {
    const char* name;
    std::string content;
    argList args;
    std::string printed;
  } rows[] = {
      {"three lines, two asked", "a\nb\nc\n", {"--tail", "--lines", "2"}, "b\nc\n"},
      {"no final line feed", "a\nb\nc", {"--tail", "-n", "2"}, "b\nc\n"},
      {"fewer lines than asked", "一\n二\n", {"--tail", "--lines", "5"}, "一\n二\n"},
      {"one line without line feed", "only", {"--tail"}, "only\n"},
      {"empty lines count", "\n\n\n", {"--lines", "2", "--tail"}, "\n\n"},
      {"carriage returns stay", "x\r\ny\r\n", {"--tail", "--lines", "1"}, "y\r\n"},
      {"empty log", "", {"--tail"}, ""},
      {"the last count wins", "a\nb\nc\n", {"--tail", "-n", "1", "--lines", "+2"}, "b\nc\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    test::writeText(mainLog(), r.content);
    out.clear();
    ASSERT_TRUE(test::isOk(logs(*context, r.args)));
    EXPECT_EQ(out.text(), r.printed);
    EXPECT_EQ(err.text(), "");
  }
}

TEST_F(Logs, DefaultIsTheLastHundredLines) {
  std::string content, last;
  for (int i = 1; i <= 150; ++i) {
    content += "line " + std::to_string(i) + "\n";
    if (i > 50) last += "line " + std::to_string(i) + "\n";
  }
  test::writeText(mainLog(), content);
  ASSERT_TRUE(test::isOk(logs(*context, {"--tail"})));
  EXPECT_EQ(out.text(), last);
}

TEST_F(Logs, ManagerReadsTheOperationLog) {
  test::writeText(mainLog(), "main program\n");
  context->logger.write("INFO", "status", "记录 一");
  ASSERT_TRUE(test::isOk(logs(*context, {"--manager", "--tail", "--lines", "1"})));
  EXPECT_NE(out.text().find("记录 一"), std::string::npos) << out.text();
  EXPECT_EQ(out.text().find("main program"), std::string::npos);
}

TEST_F(Logs, OptionErrors) {
  test::writeText(mainLog(), "a\n");
  struct row {
    argList args;
    const char* message;
  } rows[] = {
      {{"--lines"}, "--lines 缺少行数"},
      {{"--tail", "-n"}, "--lines 缺少行数"},
      {{"--lines", "0"}, "--lines 必须是大于 0 的整数"},
      {{"--lines", "-3"}, "--lines 必须是大于 0 的整数"},
      {{"-n", "ten"}, "--lines 必须是大于 0 的整数"},
      {{"--lines", "2x"}, "--lines 必须是大于 0 的整数"},
      {{"--lines", "99999999999999999999"}, "--lines 必须是大于 0 的整数"},
      {{"--lines", ""}, "--lines 必须是大于 0 的整数"},
      {{"--follow"}, "logs 不支持选项: --follow"},
      {{"--tail", "extra"}, "logs 不支持选项: extra"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.message);
    EXPECT_EQ(logs(*context, r.args).message(), r.message);
  }
  EXPECT_EQ(out.text(), "");
}

TEST_F(Logs, HelpEndsAtOnce) {
  // Help wins even over an option error later on the line, and the log is not needed.
  ASSERT_TRUE(test::isOk(logs(*context, {"--manager", "-h", "--lines"})));
  EXPECT_EQ(out.text(), "用法: logs [--manager] [--tail] [--lines N]\n");
  out.clear();
  ASSERT_TRUE(test::isOk(logs(*context, {"--help"})));
  EXPECT_EQ(out.text(), "用法: logs [--manager] [--tail] [--lines N]\n");
}

TEST_F(Logs, MissingLog) {
  Error e = logs(*context, {"--tail"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("无法打开日志 " + mainLog() + ": ", 0), 0u) << e.message();
  EXPECT_TRUE(e.is(systemErrorKind::notFound)) << e.message();
}

// Follow mode runs as the manager's own process, which the runner kills at its time limit; the
// log is changed meanwhile: lines appended, then the file truncated and written again.
TEST_F(Logs, FollowCopiesNewBytesAndStartsOverAfterTruncation) {
  test::writeText(mainLog(), "a\nb\nc\n");
  std::thread changer([&] {
    std::this_thread::sleep_for(3500ms);
    auto f = openAppend(mainLog(), 0644);
    ASSERT_TRUE(f.has_value());
    ASSERT_FALSE(f->write("d 新\n"));
    ASSERT_FALSE(f->close());
    std::this_thread::sleep_for(3000ms);
    test::writeText(mainLog(), "x\n");
  });
  childSpec launch;
  launch.program = root.manager();
  launch.args = {"logs", "--lines", "2"};
  launch.input = childInput::null;
  launch.output = childOutput::capture;
  launch.errorOutput = childOutput::capture;
  launch.environment = {{kWindows ? "USERPROFILE" : "HOME", root.home()}};
  launch.timeLimit = 10s;
  auto ran = runChild(launch);
  changer.join();
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_TRUE(ran->timedOut) << "the follower ended by itself: " << ran->exitCode;
  EXPECT_EQ(ran->output, "b\nc\nd 新\nx\n");
  EXPECT_EQ(ran->errorOutput, "正在跟踪 " + mainLog() + "，按 Ctrl+C 退出\n");
}

TEST_F(Logs, FollowAnEmptyLogShowsOnlyLaterLines) {
  test::writeText(mainLog(), "");
  std::thread changer([&] {
    std::this_thread::sleep_for(3000ms);
    auto f = openAppend(mainLog(), 0644);
    ASSERT_TRUE(f.has_value());
    ASSERT_FALSE(f->write("later\n"));
    ASSERT_FALSE(f->close());
  });
  childSpec launch;
  launch.program = root.manager();
  launch.args = {"log"};
  launch.input = childInput::null;
  launch.output = childOutput::capture;
  launch.errorOutput = childOutput::capture;
  launch.environment = {{kWindows ? "USERPROFILE" : "HOME", root.home()}};
  launch.timeLimit = 6s;
  auto ran = runChild(launch);
  changer.join();
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(ran->output, "later\n");
}

}  // namespace
}  // namespace korvo
