/*
 * Checks that redirected streams are not taken for a console and that piped input still reaches
 * the prompts. Files are tested in this process; standard streams need a child, so the
 * console_probe helper is started with a mode argument and its captured output is compared.
 */
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "support/test_support.h"

namespace korvo {
namespace {

TEST(TerminalAttached, FilesAndAbsentFilesAreNoConsole) {
  test::tempDir dir;
  test::writeText(dir / "输入 文件.txt", "y\n");
  auto f = openRead(dir / "输入 文件.txt");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_FALSE(terminalAttached(&*f));
  ASSERT_FALSE(f->close());
  // A closed file must give a plain false as well, just like the null pointer below.
  EXPECT_FALSE(terminalAttached(&*f));
  EXPECT_FALSE(terminalAttached(nullptr));
}

// The probe reports terminalAttached for its own standard streams.
TEST(TerminalAttached, PipesAndTheNullDeviceAreNoConsole) {
  struct row {
    const char* name;
    childInput input;
  } rows[] = {{"pipe", childInput::bytes}, {"null device", childInput::null}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    childSpec launch;
    launch.program = test::fixtureExe("console_probe");
    launch.args = {"streams"};
    launch.input = r.input;
    launch.inputBytes = "y\n";
    // Capturing both outputs takes them off any console the test itself runs in, hence false for
    // all three streams.
    launch.output = childOutput::capture;
    launch.errorOutput = childOutput::capture;
    launch.timeLimit = std::chrono::seconds(30);
    auto got = runChild(launch);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->exitCode, 0) << got->errorOutput;
    EXPECT_EQ(got->output, "stdin=false stdout=false stderr=false\n");
  }
}

// Standard input that is a pipe reaches the prompts as the bytes sent, Chinese included.
TEST(StandardInputReader, ReadsPipedLines) {
  childSpec launch;
  launch.program = test::fixtureExe("console_probe");
  launch.args = {"lines"};
  launch.input = childInput::bytes;
  // Covers "\r\n", "\n" and no break at all; the unfinished last line is still an answer, and the
  // end shows only at the fourth prompt.
  launch.inputBytes = " 第一 \r\nsecond\n末行";
  launch.output = childOutput::capture;
  launch.errorOutput = childOutput::capture;
  launch.timeLimit = std::chrono::seconds(30);
  auto got = runChild(launch);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->output,
            "请输入: got=\"第一\" 收到\n"
            "请输入: got=\"second\" 收到\n"
            "请输入: got=\"末行\" 收到\n"
            "请输入: end=EOF\n");
}

}  // namespace
}  // namespace korvo
