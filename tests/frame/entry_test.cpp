/*
 * Runs the manager in a fresh install root for each case that needs one, and checks exit code,
 * output and error output separately. The usage text and the lock rule are tested by direct calls.
 */
#include <gtest/gtest.h>

#include <regex>

#include "frame/app.h"
#include "base/paths.h"
#include "support/test_support.h"

namespace korvo {
namespace {

using test::installRoot;

TEST(Entry, ManagerVersionIsOneLine) {
  installRoot root;
  auto r = root.run({"manager-version"});
  EXPECT_EQ(r.exitCode, 0);
  // regex_match must cover the whole output, so a second line or a missing newline fails.
  EXPECT_TRUE(std::regex_match(r.output, std::regex("menu-[0-9]{8}-[0-9a-f]{7}\n"))) << r.output;
  EXPECT_EQ(r.errorOutput, "");
}

TEST(Entry, UnknownCommandPrintsUsageAndFails) {
  installRoot root;
  for (const char* word : {"foo", "Start", "未知"}) {
    SCOPED_TRACE(word);
    auto r = root.run({word});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, usageText() + "\n");
    EXPECT_EQ(r.errorOutput, std::string("[ER] 未知命令: ") + word + "\n");
  }
}

TEST(Entry, HelpAndNoCommandWithoutConsole) {
  installRoot root;
  // The first element spells out its type because the element type of the outer list is deduced
  // from it; a bare {"-h"} gives none.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"-h"}, {"help"}, {"--help"}}) {
    auto r = root.run(args, childInput::bytes, "input from a pipe\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, usageText() + "\n");
    EXPECT_EQ(r.errorOutput, "");
  }
  // Runs that only print usage still create the log directory.
  EXPECT_TRUE(test::exists(joinPath({root.home(), ".korvo-v4", "logs"})));
}

TEST(Entry, UsageText) {
  std::string text = usageText();
  EXPECT_EQ(text.substr(0, text.find('\n')), "用法: korvo-manager <命令> [选项]");
  EXPECT_NE(text.find("\n\n命令:\n  start [--foreground]  启动服务\n  stop                  停止服务\n"), std::string::npos);
  EXPECT_NE(text.find("\n  service               进入系统服务管理或执行服务命令"), std::string::npos);
  // The text ends without a newline because the program adds one when printing, as the comparisons
  // above expect.
  EXPECT_NE(text.back(), '\n');
}

TEST(Entry, ChineseRuntimeDirectoryIsCreatedByName) {
  installRoot root;
  test::writeText(root.path("application.properties"), "korvo.log.path=运行 日志/管理\n");
  auto r = root.run({"manager-version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(test::exists(joinPath({root.root(), "运行 日志", "管理"})));
  EXPECT_EQ(test::listDir(joinPath({root.root(), "运行 日志"})), std::vector<std::string>{"管理"});
}

TEST(Entry, RuntimeDirectoryThatCannotBeMadeFails) {
  installRoot root;
  test::writeText(root.path("blocker"), "a file where a directory should be");
  // A regular file stands where the parent directory should be, so creation fails whatever the
  // user's rights.
  test::writeText(root.path("application.properties"), "korvo.log.path=blocker/logs\n");
  auto r = root.run({"manager-version"});
  EXPECT_EQ(r.exitCode, 1);
  std::string want = "错误: 无法创建运行目录 " + joinPath({root.root(), "blocker", "logs"}) + ": ";
  EXPECT_EQ(r.errorOutput.substr(0, want.size()), want) << r.errorOutput;
  // Empty output shows that the failure comes before the command prints its version.
  EXPECT_EQ(r.output, "");
}

// For update the first option decides: "--check --rollback" takes no lock, "--rollback --check"
// does. "--foreground" frees start but not restart, and a word that is no command, such as "Stop",
// takes none.
TEST(Dispatch, LockRule) {
  struct row {
    const char* command;
    std::vector<std::string> args;
    bool locks;
  } rows[] = {
      {"stop", {}, true},
      {"restart", {"--foreground"}, true},
      {"rollback", {"--list"}, true},
      {"reset-admin", {}, true},
      {"start", {}, true},
      {"start", {"--foreground"}, false},
      {"update", {}, true},
      {"update", {"--check"}, false},
      {"update", {"--check", "--rollback"}, false},
      {"update", {"--rollback", "--check"}, true},
      {"update", {"--list-backups", "--check"}, true},
      {"service", {}, false},
      {"service", {"status"}, false},
      {"service", {"run"}, false},
      {"service", {"-h"}, true},
      {"service", {"install"}, true},
      {"status", {}, false},
      {"logs", {}, false},
      {"version", {"--check"}, false},
      {"diagnose", {}, false},
      {"manager-version", {}, false},
      {"help", {}, false},
      {"Stop", {}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.command);
    EXPECT_EQ(commandNeedsLock(r.command, r.args), r.locks);
  }
}

}  // namespace
}  // namespace korvo
