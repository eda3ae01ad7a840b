// logs: the last lines of the main program's or the operation log, the command's options, and
// following the log live on a thread that the test stops.
#include "control/logs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/paths.h"
#include "cli/command_line.h"
#include "platform/fs.h"
#include "standin_env.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;

class Logs : public test::standInTest {
 protected:
  std::string mainLog() const { return joinPath({logDir, "korvo.log"}); }
  // The command line "logs ..." as the command table parses it, without lock or log.
  Error logsLine(const std::vector<std::string>& args) {
    std::vector<std::string> line{"logs"};
    line.insert(line.end(), args.begin(), args.end());
    return dispatchCommand(*context, line);
  }
};

struct lastLinesCase {
  const char* name;
  std::string content;
  std::vector<std::string> args;
  std::string printed;
};

// A final line feed ends a line and does not open an empty one: "a\nb\nc\n" is three lines, and
// asking for two prints b and c. Where the last line lacks its line feed, the output gains one. -n
// and --lines set the same count, so the later one counts, and "+2" reads as 2.
const lastLinesCase kLastLines[] = {
    {"three_lines_two_asked", "a\nb\nc\n", {"--tail", "--lines", "2"}, "b\nc\n"},
    {"no_final_line_feed", "a\nb\nc", {"--tail", "-n", "2"}, "b\nc\n"},
    {"fewer_lines_than_asked", "一\n二\n", {"--tail", "--lines", "5"}, "一\n二\n"},
    {"one_line_without_line_feed", "only", {"--tail"}, "only\n"},
    {"empty_lines_count", "\n\n\n", {"--lines", "2", "--tail"}, "\n\n"},
    {"carriage_returns_stay", "x\r\ny\r\n", {"--tail", "--lines", "1"}, "y\r\n"},
    {"empty_log", "", {"--tail"}, ""},
    {"the_last_count_wins", "a\nb\nc\n", {"--tail", "-n", "1", "--lines", "+2"}, "b\nc\n"},
};

class LogsLastLines : public Logs, public ::testing::WithParamInterface<lastLinesCase> {};

TEST_P(LogsLastLines, PrintsTheEndOfTheLog) {
  // The log is written as raw text before the command runs, so the expected output in the table
  // depends on the row's own bytes and nothing else.
  test::writeText(mainLog(), GetParam().content);
  ASSERT_TRUE(test::isOk(logsLine(GetParam().args)));
  EXPECT_EQ(out.text(), GetParam().printed);
  EXPECT_EQ(err.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, LogsLastLines, ::testing::ValuesIn(kLastLines),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Logs, DefaultIsTheLastHundredLines) {
  std::string content, last;
  for (int i = 1; i <= 150; ++i) {
    content += "line " + std::to_string(i) + "\n";
    if (i > 50) last += "line " + std::to_string(i) + "\n";
  }
  test::writeText(mainLog(), content);
  ASSERT_TRUE(test::isOk(logsLine({"--tail"})));
  EXPECT_EQ(out.text(), last);
}

TEST_F(Logs, ManagerReadsTheOperationLog) {
  test::writeText(mainLog(), "main program\n");
  // Both logs have content here, so the output shows which one was read. The message is looked for
  // within the output, so the test does not depend on what the logger writes around it.
  context->logger.write("INFO", "status", "记录 一");
  ASSERT_TRUE(test::isOk(logsLine({"--manager", "--tail", "--lines", "1"})));
  EXPECT_NE(out.text().find("记录 一"), std::string::npos) << out.text();
  EXPECT_EQ(out.text().find("main program"), std::string::npos);
}

struct optionErrorCase {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};

// Options are read from left to right and the first error ends the reading: a count of 0 before -h
// is reported, while HelpEndsAtOnce has -h win over a later error. The messages name --lines even
// when -n was typed. The 20-digit count is above 18446744073709551615, the largest 64-bit value,
// and must be refused instead of wrapping round.
const optionErrorCase kOptionErrors[] = {
    {"lines_last", {"--lines"}, "--lines 缺少行数"},
    {"short_form_last", {"--tail", "-n"}, "--lines 缺少行数"},
    {"zero", {"--lines", "0"}, "--lines 必须是大于 0 的整数"},
    {"negative", {"--lines", "-3"}, "--lines 必须是大于 0 的整数"},
    {"word", {"-n", "ten"}, "--lines 必须是大于 0 的整数"},
    {"trailing_letter", {"--lines", "2x"}, "--lines 必须是大于 0 的整数"},
    {"beyond_64_bits", {"--lines", "99999999999999999999"}, "--lines 必须是大于 0 的整数"},
    {"empty", {"--lines", ""}, "--lines 必须是大于 0 的整数"},
    {"a_bad_count_before_help", {"--lines", "0", "-h"}, "--lines 必须是大于 0 的整数"},
    {"unknown_option", {"--follow"}, "logs 不支持选项: --follow"},
    {"unknown_word", {"--tail", "extra"}, "logs 不支持选项: extra"},
};

class LogsOptionError : public Logs, public ::testing::WithParamInterface<optionErrorCase> {};

TEST_P(LogsOptionError, FailsBeforeTheLogIsRead) {
  test::writeText(mainLog(), "a\n");
  EXPECT_EQ(logsLine(GetParam().args).message(), GetParam().message);
  EXPECT_EQ(out.text(), "用法: logs [--manager] [--tail] [--lines N]\n") << "the usage after the refusal, no log";
}

INSTANTIATE_TEST_SUITE_P(Table, LogsOptionError, ::testing::ValuesIn(kOptionErrors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Logs, HelpEndsAtOnce) {
  // Help wins over an option error later on the line, and the log is not needed; "log" is the
  // same command.
  ASSERT_TRUE(test::isOk(logsLine({"--manager", "-h", "--lines"})));
  EXPECT_EQ(out.text(), "用法: logs [--manager] [--tail] [--lines N]\n");
  out.clear();
  ASSERT_TRUE(test::isOk(dispatchCommand(*context, {"log", "--help"})));
  EXPECT_EQ(out.text(), "用法: logs [--manager] [--tail] [--lines N]\n");
}

TEST_F(Logs, MissingLog) {
  Error e = logsLine({"--tail"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "无法打开日志 " + mainLog() + ": 文件不存在") << "the path once, then why";
  EXPECT_TRUE(e.is(systemErrorKind::notFound)) << e.message();
}

// Output written by the follower's thread while the test reads it.
class sharedWriter : public writer {
 public:
  void write(std::string_view text) override {
    std::lock_guard lock(m_);
    text_.append(text);
  }
  std::string text() const {
    // The copy is made while the lock is held. A reference would let the test read the string
    // while the follower's thread appends to it.
    std::lock_guard lock(m_);
    return text_;
  }

 private:
  mutable std::mutex m_;
  std::string text_;
};

// showLogs on a thread of its own over the same install root, polling every 20 ms until stopped.
class follower {
 public:
  follower(const test::installRoot& root, const logRequest& request, std::chrono::milliseconds poll = 20ms) {
    auto made = newAppAt(root.root(), out_, err_);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    // Without an app no thread is started; stop() then finds nothing to join and returns the
    // untouched result_.
    if (!made) return;
    context_ = std::move(*made);
    context_->limits.logFollowPoll = poll;
    // The request is captured by value because the constructor's reference may end before the
    // thread does.
    thread_ = std::jthread([this, request](std::stop_token stop) { result_ = showLogs(*context_, request, stop); });
  }

  // Whether the output has become exactly `text` within a few seconds.
  bool shows(const std::string& text) const {
    return test::waitUntil([&] { return out_.text() == text; }, 10s);
  }
  bool announced() const {
    return test::waitUntil([&] { return !err_.text().empty(); }, 10s);
  }
  // Stops the follower and hands back what it returned.
  Error stop() {
    thread_.request_stop();
    // Joining comes before result_ is read, since the thread writes it when showLogs returns.
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  std::string output() const { return out_.text(); }
  std::string errorOutput() const { return err_.text(); }

 private:
  sharedWriter out_;
  sharedWriter err_;
  std::unique_ptr<app> context_;
  Error result_;
  // Declared last so that it is destroyed first: the jthread's destructor requests a stop and
  // joins while the context, the writers and result_ still exist.
  std::jthread thread_;
};

TEST_F(Logs, FollowCopiesNewBytesAndStartsOverAfterTruncation) {
  test::writeText(mainLog(), "a\nb\nc\n");
  follower f(root, {.lines = 2});
  EXPECT_TRUE(f.shows("b\nc\n")) << f.output();

  auto appended = openAppend(mainLog(), 0644);
  ASSERT_TRUE(appended.has_value());
  ASSERT_FALSE(appended->write("d 新\n"));
  ASSERT_FALSE(appended->close());
  EXPECT_TRUE(f.shows("b\nc\nd 新\n")) << f.output();

  // The log shrinks from 12 bytes to 2, below the position already copied. The follower has to
  // begin again at the start of the file, and the output so far is kept, not repeated.
  test::writeText(mainLog(), "x\n");
  EXPECT_TRUE(f.shows("b\nc\nd 新\nx\n")) << f.output();
  EXPECT_TRUE(test::isOk(f.stop()));
  EXPECT_EQ(f.errorOutput(), "正在跟踪 " + mainLog() + "，按 Ctrl+C 退出\n");
}

TEST_F(Logs, FollowAnEmptyLogShowsOnlyLaterLines) {
  test::writeText(mainLog(), "");
  follower f(root, {});
  // The tests take the first text on the error output as the sign that following has begun; a line
  // appended earlier could count as old content.
  ASSERT_TRUE(f.announced());
  auto appended = openAppend(mainLog(), 0644);
  ASSERT_TRUE(appended.has_value());
  ASSERT_FALSE(appended->write("later\n"));
  ASSERT_FALSE(appended->close());
  EXPECT_TRUE(f.shows("later\n")) << f.output();
  EXPECT_TRUE(test::isOk(f.stop()));
}

// A stop does not wait for the next poll.
TEST_F(Logs, StopEndsTheFollowingAtOnce) {
  test::writeText(mainLog(), "a\n");
  // With a poll interval of an hour, a stop that waited for the next poll would miss the 10 second
  // bound by far.
  follower f(root, {}, std::chrono::hours(1));
  ASSERT_TRUE(f.announced());
  auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::isOk(f.stop()));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_EQ(f.output(), "a\n");
}

}  // namespace
}  // namespace korvo
