// reset-admin against the stand-in, which records its arguments and the line it read from its
// standard input beside its executable. Hidden input through a real console is in
// pty_reset_admin.py.
#include "control/reset_admin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "frame/lock.h"
#include "platform/fs.h"
#include "standin_env.h"

namespace korvo {
namespace {

class ResetAdmin : public test::standInTest {
 protected:
  std::string recordedArgs() const { return test::readText(root.path("korvo/reset-admin.args")); }
  bool ran() const { return test::exists(root.path("korvo/reset-admin.args")); }
  std::string recordedInput() const { return test::readText(root.path("korvo/reset-admin.stdin")); }
  std::string managerLog() const { return test::readText(context->logger.path()); }
};

TEST_F(ResetAdmin, ArgumentsPassOnInOrderWithTheConsoleAsInput) {
  // Alone: the main program gets the manager's own input (the console, here a pipe standing in).
  sidecar("recordInput=true\n");
  auto alone = root.run({"reset-admin"}, childInput::bytes, "控制台 输入\n");
  EXPECT_EQ(alone.exitCode, 0) << alone.errorOutput;
  EXPECT_EQ(recordedArgs(), "");
  EXPECT_EQ(recordedInput(), "控制台 输入\n");
  EXPECT_EQ(alone.output, "管理员账户已重置: admin\n新密码: Random-Pass-123\n");

  // The user's own --password-stdin: the stand-in reads the manager's standard input.
  auto own = root.run({"reset-admin", "--username", "张 三", "--password-stdin", "--force"}, childInput::bytes,
                      "自己的 密码\nrest\n");
  EXPECT_EQ(own.exitCode, 0) << own.errorOutput;
  EXPECT_EQ(recordedArgs(), "--username\n张 三\n--password-stdin\n--force\n");
  EXPECT_EQ(recordedInput(), "自己的 密码\nrest\n");  // the manager's input, passed on untouched
  EXPECT_EQ(own.output, "管理员账户已重置: 张 三\n");
}

TEST_F(ResetAdmin, PasswordOptionsAreRefusedBeforeAnythingRuns) {
  const std::vector<std::string> rows[] = {
      {"reset-admin", "-p", "Secret-1"},
      {"reset-admin", "--username", "root", "--password", "Secret-1"},
      {"reset-admin", "--prompt-password", "--password", "Secret-1"},
      {"reset-admin", "--password=Secret-1"},
      {"reset-admin", "-pSecret-1"},
  };
  for (const auto& args : rows) {
    SCOPED_TRACE(args[1]);
    auto got = root.run(args);
    EXPECT_EQ(got.exitCode, 1);
    EXPECT_EQ(got.output, "");
    EXPECT_EQ(got.errorOutput,
              "[ER] 为避免密码进入命令历史和进程列表，请使用 --prompt-password 或 --password-stdin\n");
    EXPECT_FALSE(ran());
  }
  EXPECT_EQ(managerLog().find("Secret-1"), std::string::npos) << managerLog();
}

// Without a console (a service, a scheduled task) the hidden prompt cannot be shown: the command
// fails and the main program is not run.
TEST_F(ResetAdmin, PromptWithoutAConsoleFailsAndRunsNothing) {
  auto got = root.runWithoutConsole({"reset-admin", "--prompt-password"});
  EXPECT_EQ(got.exitCode, 1);
  EXPECT_EQ(got.output, "");
  EXPECT_EQ(got.errorOutput.rfind("[ER] 交互输入不可用: ", 0), 0u) << got.errorOutput;
  EXPECT_EQ(std::count(got.errorOutput.begin(), got.errorOutput.end(), '\n'), 1) << got.errorOutput;
  EXPECT_FALSE(ran());
}

TEST_F(ResetAdmin, Failures) {
  sidecar("resetExit=1\n");
  auto failed = root.run({"reset-admin", "--username", "root"});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.errorOutput, "reset failed\n[ER] 重置管理员失败: exit status 1\n");
  EXPECT_EQ(executeResetAdmin(*context, {}, std::string("pw")).message(), "重置管理员失败: exit status 1");

  ASSERT_FALSE(removeFile(binary));
  auto missing = root.run({"reset-admin", "-p", "x"});
  EXPECT_EQ(missing.errorOutput, "[ER] 主程序不存在: " + binary + "\n");
}

TEST_F(ResetAdmin, PasswordOnlyOnStandardInput) {
  ASSERT_TRUE(test::isOk(executeResetAdmin(*context, {"--username", "root"}, std::string("Pass 密码 1"))));
  EXPECT_EQ(recordedArgs(), "--username\nroot\n--password-stdin\n");
  EXPECT_EQ(recordedInput(), "Pass 密码 1\n");
}

TEST_F(ResetAdmin, MenuEntryLocksAndLogsWithoutThePassword) {
  ASSERT_TRUE(test::isOk(runResetAdminWithPassword(*context, "管理员", "Menu-Secret-9")));
  EXPECT_EQ(recordedArgs(), "--username\n管理员\n--password-stdin\n");
  EXPECT_EQ(recordedInput(), "Menu-Secret-9\n");
  std::string log = managerLog();
  EXPECT_NE(log.find("开始 username=管理员 password=[REDACTED]"), std::string::npos) << log;
  EXPECT_NE(log.find("完成 duration="), std::string::npos) << log;
  EXPECT_EQ(log.find("Menu-Secret-9"), std::string::npos) << log;
  // The lock was released again.
  EXPECT_TRUE(acquireFileLock(context->lockFile).has_value());

  sidecar("resetExit=2\n");
  EXPECT_EQ(runResetAdminWithPassword(*context, "root", "Other-Secret").message(), "重置管理员失败: exit status 2");
  log = managerLog();
  EXPECT_NE(log.find("失败 duration="), std::string::npos) << log;
  EXPECT_NE(log.find("error=重置管理员失败: exit status 2"), std::string::npos) << log;
  EXPECT_EQ(log.find("Other-Secret"), std::string::npos) << log;
}

// The lock is held for the whole command line: while one reset runs, a second locked command of
// another manager is refused, and it is free again afterwards.
TEST_F(ResetAdmin, SecondLockedCommandIsRefusedWhileTheFirstRuns) {
  sidecar("resetDelayMs=3000\n");
  childResult first;
  std::thread running([&] { first = root.run({"reset-admin", "--username", "第一"}); });
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !ran() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ran()) << "the first reset never reached the main program";
  auto second = root.run({"stop"});
  running.join();
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.errorOutput.rfind("[ER] 另一个管理操作正在执行: ", 0), 0u) << second.errorOutput;
  EXPECT_EQ(first.exitCode, 0) << first.errorOutput;
  EXPECT_EQ(root.run({"stop"}).exitCode, 0);
}

TEST_F(ResetAdmin, MenuEntryNeedsTheLock) {
  auto held = acquireFileLock(context->lockFile);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  Error e = runResetAdminWithPassword(*context, "root", "pw");
  EXPECT_EQ(e.message().rfind("另一个管理操作正在执行: ", 0), 0u) << e.message();
  EXPECT_FALSE(ran());
}

}  // namespace
}  // namespace korvo
