/*
 * Drives the line reader, the menu prompts and the hidden-line input from strings and a scripted
 * device, so no real console is needed. Input flows from a stringLineReader, or from the chunks
 * queued in a fakeConsole, into the function under test, while a stringWriter captures the prompts
 * for an exact comparison. A line and its error travel together in lineResult, so text read before
 * the end or a failure is still delivered. The hidden-line tests also follow the console mode
 * through a log that lives outside the device, because the device is handed over to
 * readHiddenLine.
 */
#include <gtest/gtest.h>

#include <deque>

#include "console/prompt.h"

namespace korvo {
namespace {

TEST(LineReader, SplitsLinesAcrossChunksAndReportsTheEnd) {
  // Chunks of three bytes: lines and multi-byte characters straddle the reads.
  stringLineReader in("第一行\nsecond\r\n\n最后", Error(), 3);
  // The fourth chunk is "\nse", so bytes after a break must be kept for the next call. Breaks stay
  // in the text, and the unfinished last line comes together with the end, which later reads go on
  // reporting.
  struct want {
    const char* text;
    bool end;
  } wants[] = {{"第一行\n", false}, {"second\r\n", false}, {"\n", false}, {"最后", true}, {"", true}, {"", true}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.text);
    lineResult line = in.readLine();
    EXPECT_EQ(line.text, w.text);
    EXPECT_EQ(line.error.isEndOfInput(), w.end);
  }
}

TEST(LineReader, LongerLineThanTheBufferComesWhole) {
  std::string longLine(10000, 'x');
  // Needs three reads: two full ones give 8192 bytes, and the third brings the other 1808 and the
  // whole next line, which must not be lost.
  stringLineReader in(longLine + "\nnext\n", Error(), 4096);
  EXPECT_EQ(in.readLine().text, longLine + "\n");
  EXPECT_EQ(in.readLine().text, "next\n");
}

TEST(LineReader, AFailureHandsOverWhatWasRead) {
  stringLineReader in("部分", Error::make("读取失败"));
  lineResult line = in.readLine();
  EXPECT_EQ(line.text, "部分");
  EXPECT_EQ(line.error.message(), "读取失败");
  EXPECT_FALSE(line.error.isEndOfInput());
}

TEST(MenuInput, TrimsAndKeepsALastLineWithoutBreak) {
  stringLineReader in("  abc \t\r\n\n\xE3\x80\x80中文 last");
  stringWriter out;
  EXPECT_EQ(menuInput(in, out, "提示: ").value(), "abc");
  EXPECT_EQ(menuInput(in, out, "提示: ").value(), "");
  EXPECT_EQ(menuInput(in, out, "提示: ").value(), "中文 last");  // U+3000 is white space too
  // The third answer hid the end of input because it had text; only this call, with nothing left
  // to read, returns it.
  auto end = menuInput(in, out, "提示: ");
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().isEndOfInput());
  // The prompt is written before reading, so the failing fourth call leaves one as well.
  EXPECT_EQ(out.text(), "提示: 提示: 提示: 提示: ");
}

TEST(MenuInput, ReadErrorWithNothingReadIsReturned) {
  stringLineReader in("", Error::make("句柄无效"));
  stringWriter out;
  auto got = menuInput(in, out, "> ");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "句柄无效");
}

TEST(MenuChoice, AsksAgainUntilAnAcceptedAnswerAndKeepsItsCase) {
  stringLineReader in("12\nstart\n\n Q \n");
  stringWriter out;
  // "12", "start" and the blank line are refused. " Q " is trimmed and matches "q" regardless of
  // case, yet comes back as typed, so callers must not compare it with "q" alone.
  auto got = menuChoice(in, out, "请选择 [0-11]: ", {"0", "q", "quit"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "Q");
  EXPECT_EQ(out.text(),
            "请选择 [0-11]: 输入无效，请重新输入\n"
            "请选择 [0-11]: 输入无效，请重新输入\n"
            "请选择 [0-11]: 输入无效，请重新输入\n"
            "请选择 [0-11]: ");
}

TEST(MenuChoice, EndOfInputWhileAskingReturnsTheError) {
  // After "9" is refused the second read meets the end, which has to break the asking loop instead
  // of counting as another invalid answer.
  stringLineReader in("9\n");
  stringWriter out;
  auto got = menuChoice(in, out, "请选择 [0-2]: ", {"0", "1", "2"});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().isEndOfInput());
  EXPECT_EQ(out.text(), "请选择 [0-2]: 输入无效，请重新输入\n请选择 [0-2]: ");
}

TEST(MenuConfirm, OnlyYesOrNoAnswers) {
  struct row {
    const char* input;
    bool want;
    // Number of refusals before the answer. A blank line is one of them: the capital N in the
    // prompt is not taken as a default.
    int refused;
  } rows[] = {
      {"YES\n", true, 0}, {"y\n", true, 0},  {"n\n", false, 0},   {"No\n", false, 0},
      {"\nmaybe\nY E S\nyes\n", true, 3},   {"  n  ", false, 0},  // last line without a break
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    stringLineReader in(r.input);
    stringWriter out;
    auto got = menuConfirm(in, out, "确认停止 Korvo？");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, r.want);
    std::string expected;
    for (int i = 0; i < r.refused; ++i) expected += "确认停止 Korvo？ [y/N]: 输入无效，请输入 y 或 n\n";
    EXPECT_EQ(out.text(), expected + "确认停止 Korvo？ [y/N]: ");
  }
}

TEST(MenuConfirm, EndOfInputIsNoAnswer) {
  stringLineReader in("\n");
  stringWriter out;
  auto got = menuConfirm(in, out, "确认回滚吗？当前程序会先建立安全备份");
  // The end must arrive as an error, not as false, so that a caller can tell it from a declined
  // question.
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().isEndOfInput());
}

// A console device that records what is done to it.
class fakeConsole : public consoleDevice {
 public:
  struct log {
    std::vector<uint32_t> modes;
    int reads = 0;
  };
  // The log is held by reference and must outlive the device, which may be destroyed before the
  // test reads it.
  fakeConsole(log& l, std::deque<Result<std::string>> chunks) : log_(l), chunks_(std::move(chunks)) {}
  Result<uint32_t> mode() override {
    if (modeError) return fail(modeError);
    return current;
  }
  Error setMode(uint32_t m) override {
    // Recorded before the failure check, so refused attempts show up in the log too.
    log_.modes.push_back(m);
    if (setModeError) return setModeError;
    current = m;
    return {};
  }
  Result<std::string> read(size_t max) override {
    ++log_.reads;
    EXPECT_EQ(max, 4096u);
    // An empty chunk without an error stands for the end of input.
    if (chunks_.empty()) return std::string();
    auto next = chunks_.front();
    chunks_.pop_front();
    return next;
  }

  uint32_t current = 0x01F7;  // echo, line input and the rest on
  Error modeError;
  Error setModeError;

 private:
  log& log_;
  std::deque<Result<std::string>> chunks_;
};

// Turns the fake into the base-class pointer wrapped in a Result, the form in which readHiddenLine
// takes a device.
Result<std::unique_ptr<consoleDevice>> opened(std::unique_ptr<fakeConsole> c) {
  return std::unique_ptr<consoleDevice>(std::move(c));
}

TEST(ReadHiddenLine, HidesEchoKeepsSpacesAndRestoresTheMode) {
  fakeConsole::log log;
  stringWriter err;
  std::string tail(5000, 'z');
  // The answer is joined from three chunks and cut at the "\r\n"; "next" is dropped. Unlike menu
  // input, outer spaces survive, since they may belong to a password.
  lineResult got = readHiddenLine(
      opened(std::make_unique<fakeConsole>(log, std::deque<Result<std::string>>{"  密 码", " x" + tail, "  \r\nnext\n"})),
      err, "新管理员密码（回车生成随机密码）: ");
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.text, "  密 码 x" + tail + "  ");
  // Hiding clears only the echo bit, 0x01F7 to 0x01F3, and the second call puts back the mode read
  // at the start.
  EXPECT_EQ(log.modes, (std::vector<uint32_t>{0x01F3, 0x01F7}));
  EXPECT_EQ(err.text(), "新管理员密码（回车生成随机密码）: \n");
}

TEST(ReadHiddenLine, EmptyLineIsAnEmptyAnswer) {
  fakeConsole::log log;
  stringWriter err;
  lineResult got = readHiddenLine(opened(std::make_unique<fakeConsole>(log, std::deque<Result<std::string>>{"\r\n"})),
                                  err, "密码: ");
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.text, "");
}

TEST(ReadHiddenLine, ModeIsRestoredWhenReadingEndsOrFails) {
  struct row {
    const char* name;
    std::deque<Result<std::string>> chunks;
    std::string text;
    // "EOF" comes from the queue running dry after "abc"; the other row fails on its second read.
    // Both keep the partial text and still restore the mode.
    const char* error;
  } rows[] = {
      {"end", {"abc"}, "abc", "EOF"},
      {"failure", {"ab", fail(Error::make("读取控制台失败"))}, "ab", "读取控制台失败"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    fakeConsole::log log;
    stringWriter err;
    lineResult got = readHiddenLine(opened(std::make_unique<fakeConsole>(log, r.chunks)), err, "密码: ");
    EXPECT_EQ(got.text, r.text);
    EXPECT_EQ(got.error.message(), r.error);
    EXPECT_EQ(log.modes, (std::vector<uint32_t>{0x01F3, 0x01F7}));
    EXPECT_EQ(err.text(), "密码: \n");
  }
}

TEST(ReadHiddenLine, FailedEchoChangeStillReadsAndPutsTheModeBack) {
  fakeConsole::log log;
  stringWriter err;
  auto console = std::make_unique<fakeConsole>(log, std::deque<Result<std::string>>{"secret\n"});
  // Makes both mode changes fail. Neither failure may reach the caller, and the restoring call is
  // still made after the refused first one.
  console->setModeError = Error::make("拒绝");
  lineResult got = readHiddenLine(opened(std::move(console)), err, "密码: ");
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.text, "secret");
  EXPECT_EQ(log.modes, (std::vector<uint32_t>{0x01F3, 0x01F7}));
}

TEST(ReadHiddenLine, NotAConsoleFailsAfterThePromptWithoutReading) {
  fakeConsole::log log;
  stringWriter err;
  auto console = std::make_unique<fakeConsole>(log, std::deque<Result<std::string>>{"never\n"});
  console->modeError = Error::make("句柄无效");
  lineResult got = readHiddenLine(opened(std::move(console)), err, "密码: ");
  EXPECT_EQ(got.error.message(), "句柄无效");
  EXPECT_EQ(got.text, "");
  // Without a known mode there is nothing to restore, so neither a read nor a mode change is
  // tried, and the prompt gets no line break.
  EXPECT_EQ(log.reads, 0);
  EXPECT_TRUE(log.modes.empty());
  EXPECT_EQ(err.text(), "密码: ");
}

TEST(ReadHiddenLine, NoConsoleDevice) {
  stringWriter err;
  lineResult got = readHiddenLine(fail(Error::system("open CONIN$: 拒绝访问", systemError{5, systemErrorKind::accessDenied})),
                                  err, "密码: ");
  // The added prefix must not hide the system error kind, which callers can still test for. No
  // prompt appears, as the device never opened.
  EXPECT_EQ(got.error.message(), "交互输入不可用: open CONIN$: 拒绝访问");
  EXPECT_TRUE(got.error.is(systemErrorKind::accessDenied));
  EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace korvo
