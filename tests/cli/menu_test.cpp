// The main menu driven in-process over the stand-in main program: every item runs the command a
// user would type (seen in the operation log and in its output), answers are checked, end of input
// ends quietly. Passwords come from a list instead of the console; a real console is in
// pty_menu.py.
#include "cli/menu.h"

#include <gtest/gtest.h>

#include <deque>
#include <regex>

#include "backup/catalogue_env.h"
#include "base/format.h"
#include "base/redact.h"
#include "cli/command_line.h"
#include "control/operation_marker.h"
#include "frame/lock.h"
#include "platform/elevation.h"
#include "platform/system.h"

namespace korvo {
namespace {

using test::titleBlock;

const std::string kMainScreen = titleBlock("Korvo Pro 管理器") +
                                "  1. 启动服务\n  2. 停止服务\n  3. 重启服务\n  4. 查看运行状态\n  5. 查看程序版本\n"
                                "  6. 查看日志\n  7. 检查更新\n  8. 版本备份与回滚\n  9. 重置管理员账号\n"
                                " 10. 环境诊断\n 11. 服务管理\n  0. 退出\n请选择 [0-11]: ";
const std::string kPause = "按 Enter 返回主菜单...";
const std::string kLeft = "[..] 已退出管理器\n";

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class MainMenu : public test::liveInstallTest {
 protected:
  void SetUp() override {
    test::liveInstallTest::SetUp();
    // The update item must not reach out to the real update server: a custom location without
    // the permission to use it ends the command before any download.
    for (const char* name : {"KORVO_UPDATE_MANIFEST_URL", "KORVO_UPDATE_ALLOW_CUSTOM_URL", "KORVO_UPDATE_CHANNEL",
                             "KORVO_UPDATE_METADATA_URL", "KORVO_UPDATE_SIGNATURE_URL"}) {
      saved.emplace_back(name, environmentValue(name));
      setEnvironmentValue(name, "");
    }
    setEnvironmentValue("KORVO_UPDATE_MANIFEST_URL", "https://127.0.0.1:9/KORVO-PRO/latest-release.properties");
  }

  void TearDown() override {
    for (const auto& [name, value] : saved) setEnvironmentValue(name, value);
    test::liveInstallTest::TearDown();
  }

  // Runs the menu over `input`; passwords are taken from `passwords` in turn (an exhausted list
  // reads as the end of input).
  Error runMenu(const std::string& input, std::deque<std::string> passwords = {}, Error failure = Error()) {
    out.clear();
    err.clear();
    stringLineReader in(input, failure);
    return menu(*context, in, [&](std::string_view prompt) {
      prompts.emplace_back(prompt);
      if (passwords.empty()) return lineResult{"", Error::endOfInput()};
      lineResult line{passwords.front(), Error()};
      passwords.pop_front();
      return line;
    });
  }

  // The operation-log lines written since the last call, as "LEVEL command message", with the
  // duration left out of end lines.
  std::vector<std::string> newLogLines() {
    static const std::regex duration(R"( duration=\S+)");
    std::vector<std::string> lines;
    for (const auto& e : test::operationLogEntries(context->logger.path(), logSeen)) {
      ++logSeen;
      lines.push_back(e.level + " " + e.command + " " + std::regex_replace(e.message, duration, ""));
    }
    return lines;
  }

  // What the typed command writes, run the same way a command line runs.
  std::pair<std::string, std::string> typed(const argList& args) {
    out.clear();
    err.clear();
    Error e = runCommandLine(*context, args);
    if (e) context->ui.error("%v", e);
    return {out.text(), err.text()};
  }

  // The part of the menu's output between the item's choice and its pause.
  std::string itemOutput() const {
    const std::string& text = out.text();
    size_t from = text.find("请选择 [0-11]: ") + std::string("请选择 [0-11]: ").size();
    return text.substr(from, text.find(kPause) - from);
  }

  std::vector<std::string> prompts;
  std::vector<std::pair<std::string, std::string>> saved;
  size_t logSeen = 0;
};

TEST_F(MainMenu, ScreenAndTheAnswersThatLeave) {
  for (const char* answer : {"0", "q", "Q", "EXIT", "Quit", "  quit  "}) {
    SCOPED_TRACE(answer);
    EXPECT_TRUE(test::isOk(runMenu(std::string(answer) + "\n")));
    EXPECT_EQ(out.text(), kMainScreen + kLeft);
    EXPECT_EQ(err.text(), "");
  }
  EXPECT_EQ(newLogLines(), std::vector<std::string>{});
}

TEST_F(MainMenu, AChangeCutShortIsWarnedAboutOnceAtTheStart) {
  // An update marker whose process has ended: this test's own PID is never inside a change any more.
  const operationMarker m = newOperationMarker(kOperationUpdate, backupPath("4.1.0_20260822_204825_4242"), true);
  ASSERT_TRUE(test::isOk(makeDirs(m.backup, 0700)));
  ASSERT_TRUE(test::isOk(writeOperationMarker(*context, m)));
  EXPECT_TRUE(test::isOk(runMenu("5\n\n0\n")));
  EXPECT_EQ(count(out.text(), "Korvo Pro 管理器\n"), 2u);
  EXPECT_EQ(err.text(), "[!!] 上次更新（开始于 " + m.startedAt +
                            "）未正常结束，安装可能处于新旧文件混合的状态；请执行 korvo-manager rollback 恢复到备份 " +
                            m.backup + "\n");
  EXPECT_TRUE(out.text().starts_with(kMainScreen)) << out.text();
}

TEST_F(MainMenu, InvalidAnswersAreAskedAgainWithoutTheMenu) {
  EXPECT_TRUE(test::isOk(runMenu("12\nstart\n-1\n\n 4 \n\n0\n")));
  const std::string again = "输入无效，请重新输入\n请选择 [0-11]: ";
  EXPECT_EQ(out.text().substr(0, kMainScreen.size() + 4 * again.size()),
            kMainScreen + again + again + again + again);
  EXPECT_EQ(count(out.text(), "Korvo Pro 管理器\n"), 2u);
  EXPECT_EQ(newLogLines(), (std::vector<std::string>{"INFO status 开始 args=", "INFO status 完成"}));
}

TEST_F(MainMenu, EndOfInputEndsQuietlyAndOtherReadErrorsAreReturned) {
  EXPECT_TRUE(test::isOk(runMenu("")));
  EXPECT_EQ(out.text(), kMainScreen);

  // Inside a sub-menu: it returns, the pause ignores the end, the menu shows once more and ends.
  for (const char* item : {"6\n", "7\n", "8\n", "9\n", "2\n"}) {
    SCOPED_TRACE(item);
    sidecar(std::string(item) == "7\n" ? "version=2.0.0-rc.1\n" : "");
    EXPECT_TRUE(test::isOk(runMenu(item)));
    EXPECT_EQ(count(out.text(), "Korvo Pro 管理器\n"), 2u) << out.text();
    EXPECT_TRUE(out.text().ends_with(kPause + kMainScreen)) << out.text();
    EXPECT_EQ(count(out.text(), kLeft), 0u);
  }
  EXPECT_EQ(newLogLines(), std::vector<std::string>{});

  Error broken = runMenu("", {}, Error::make("控制台已断开"));
  EXPECT_EQ(broken.message(), "控制台已断开");
  EXPECT_EQ(out.text(), kMainScreen);
}

struct itemCase {
  const char* name;
  std::string input;
  argList command;
  bool sameOutput;
  std::string lead;  // what a sub-menu writes before the command's own output
  bool runningBefore = false;
};

const itemCase kItems[] = {
    {"status", "4", {"status"}, true, ""},
    {"version", "5", {"version"}, true, ""},
    {"logs", "6\n", {"logs", "--tail", "--lines", "100"}, true, titleBlock("查看日志") + "查看最近多少行（回车默认 100）: "},
    {"update", "7", {"update", "--channel", "stable"}, true, ""},
    {"backup_list", "8\n1", {"rollback", "--list"}, false, ""},
    {"reset_admin", "9\n", {"reset-admin", "--username", "admin"}, true, "新管理员用户名（回车使用 admin）: "},
    {"diagnose", "10", {"diagnose"}, false, ""},
    {"start", "1", {"start"}, false, ""},
    {"restart", "3\ny", {"restart"}, false, "", true},
    {"stop", "2\nyes", {"stop"}, false, "", true},
};

class MainMenuItem : public MainMenu, public ::testing::WithParamInterface<itemCase> {};

// Each item leaves in the operation log exactly the lines of the command it stands for, and the
// read-only ones write what the typed command writes.
TEST_P(MainMenuItem, RunsTheTypedCommand) {
  const itemCase& r = GetParam();
  std::string log;
  for (int i = 1; i <= 150; ++i) log += sformat("日志 第 %d 行\n", i);
  test::writeText(joinPath({logDir, "korvo.log"}), log);
  if (r.runningBefore) {
    ASSERT_TRUE(test::isOk(startMainProgram(*context, false))) << err.text();
    (void)newLogLines();
  }
  EXPECT_TRUE(test::isOk(runMenu(r.input + "\n\n0\n", {""})));
  auto lines = newLogLines();
  ASSERT_GE(lines.size(), 2u) << err.text();
  EXPECT_EQ(lines.front(), "INFO " + r.command[0] + " 开始 args=" + joinArgs(std::span(r.command).subspan(1)));
  EXPECT_TRUE(lines.back().starts_with("INFO " + r.command[0] + " 完成") ||
              lines.back().starts_with("ERROR " + r.command[0] + " 失败"))
      << lines.back();
  EXPECT_EQ(count(out.text(), kPause), 1u);
  EXPECT_TRUE(out.text().ends_with(kPause + kMainScreen + kLeft)) << out.text();
  if (r.command[0] == "stop") {
    EXPECT_FALSE(mainProgramRuns());
  }
  if (r.command[0] == "start" || r.command[0] == "restart") {
    EXPECT_TRUE(mainProgramRuns());
  }
  if (!r.sameOutput) return;
  std::string menuOut = itemOutput(), menuErr = err.text();
  auto [typedOut, typedErr] = typed(r.command);
  EXPECT_EQ(menuOut, r.lead + typedOut);
  EXPECT_EQ(menuErr, typedErr);
  EXPECT_EQ(newLogLines(), lines);
}

INSTANTIATE_TEST_SUITE_P(Table, MainMenuItem, ::testing::ValuesIn(kItems),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainMenu, ACommandFailureIsWrittenAndTheMenuGoesOn) {
  // stop is refused while another process holds the operation lock.
  auto held = acquireFileLock(context->lockFile);
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(test::isOk(runMenu("2\ny\n\n4\n\n0\n")));
  EXPECT_TRUE(err.text().starts_with("[ER] 另一个管理操作正在执行: ")) << err.text();
  EXPECT_EQ(count(out.text(), kPause), 2u);
  EXPECT_EQ(newLogLines(), (std::vector<std::string>{"INFO status 开始 args=", "INFO status 完成"}));
  held->release();

  // A command that ends with an exit status (diagnose with a failed check) says so.
  ASSERT_TRUE(test::isOk(removeFile(binary)));
  EXPECT_TRUE(test::isOk(runMenu("10\n\n0\n")));
  EXPECT_TRUE(err.text().ends_with("[ER] 命令退出，状态码 1\n")) << err.text();
  EXPECT_TRUE(out.text().ends_with(kPause + kMainScreen + kLeft));
}

TEST_F(MainMenu, DeclinedConfirmationsRunNothingButPause) {
  EXPECT_TRUE(test::isOk(runMenu("2\nmaybe\n\nn\n\n3\nNO\n\n0\n")));
  EXPECT_NE(out.text().find("确认停止 Korvo？ [y/N]: 输入无效，请输入 y 或 n\n确认停止 Korvo？ [y/N]: "
                            "输入无效，请输入 y 或 n\n确认停止 Korvo？ [y/N]: " + kPause),
            std::string::npos)
      << out.text();
  EXPECT_NE(out.text().find("确认重启 Korvo？ [y/N]: " + kPause), std::string::npos);
  EXPECT_EQ(newLogLines(), std::vector<std::string>{});
}

TEST_F(MainMenu, LogLengthMustBeAPositiveInteger) {
  test::writeText(joinPath({logDir, "korvo.log"}), "一\n二\n三\n");
  EXPECT_TRUE(test::isOk(runMenu("6\n0\n-5\nabc\n 2 \n\n0\n")));
  const std::string ask = "查看最近多少行（回车默认 100）: ";
  EXPECT_NE(out.text().find(titleBlock("查看日志") + ask + ask + ask + ask + "二\n三\n" + kPause), std::string::npos)
      << out.text();
  EXPECT_EQ(err.text(), "[!!] 请输入大于 0 的整数\n[!!] 请输入大于 0 的整数\n[!!] 请输入大于 0 的整数\n");
  EXPECT_EQ(newLogLines(), (std::vector<std::string>{"INFO logs 开始 args=--tail --lines 2", "INFO logs 完成"}));

  EXPECT_TRUE(test::isOk(runMenu("6\n250\n\n0\n")));
  EXPECT_EQ(newLogLines(), (std::vector<std::string>{"INFO logs 开始 args=--tail --lines 250", "INFO logs 完成"}));
}

TEST_F(MainMenu, UpdateChannelIsAskedOnlyForAPreRelease) {
  const std::string channels =
      titleBlock("选择更新通道") + "  1. 检测测试版更新\n  2. 检测正式版更新\n  0. 返回\n请选择 [0-2]: ";
  sidecar("version=v4.2.0-beta.1+build.7\n");
  EXPECT_TRUE(test::isOk(runMenu("7\n3\n1\n\n7\n2\n\n7\n0\n\n0\n")));
  EXPECT_NE(out.text().find(channels + "输入无效，请重新输入\n请选择 [0-2]: "), std::string::npos) << out.text();
  EXPECT_EQ(count(out.text(), channels), 3u);
  auto lines = newLogLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "INFO update 开始 args=--channel prerelease");
  EXPECT_EQ(lines[2], "INFO update 开始 args=--channel stable");

  sidecar("version=4.2.0+build-7\n");
  EXPECT_TRUE(test::isOk(runMenu("7\n\n0\n")));
  EXPECT_EQ(out.text().find("选择更新通道"), std::string::npos);
  lines = newLogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "INFO update 开始 args=--channel stable");
}

TEST(PrereleaseVersion, PreReleasePartAfterVAndBeforeBuild) {
  const std::pair<const char*, bool> rows[] = {
      {"1.2.3-beta.1", true}, {"2.0.0-rc.1", true},  {"v1.2.3-beta.1", true}, {"v2.0.0-rc.1", true},
      {" 1.0.0-rc \n", true}, {"1.2.3", false},      {"1.2.3+build-7", false}, {"v1.2.3+build-7", false},
      {"", false},            {"V1.2.3", false},     {"vv1-2", true},          {"1.0.0-rc+b", true},
  };
  for (const auto& [version, pre] : rows) EXPECT_EQ(isPrereleaseVersion(version), pre) << version;
}

TEST_F(MainMenu, RollbackWithoutBackups) {
  EXPECT_TRUE(test::isOk(runMenu("8\n2\n\n0\n")));
  EXPECT_NE(out.text().find(titleBlock("版本备份与回滚") +
                            "  1. 查看可用备份\n  2. 暂无可回滚备份\n  3. 回滚到指定备份\n  0. 返回\n请选择 [0-3]: " +
                            kPause),
            std::string::npos)
      << out.text();
  EXPECT_EQ(err.text(), "[!!] 当前没有可用备份\n");
  EXPECT_EQ(newLogLines(), std::vector<std::string>{});
}

TEST_F(MainMenu, RollbackToTheNewestOrANamedBackup) {
  makeBackup("4.0.0_20250101_000000_1", "4.0.0");
  touch(backupPath("4.0.0_20250101_000000_1"));
  makeBackup("4.1.0_20250301_000000_1", "4.1.0");
  touch(backupPath("4.1.0_20250301_000000_1"));
  const std::string screen = "  1. 查看可用备份\n  2. 回滚到 4.1.0 版本\n  3. 回滚到指定备份\n  0. 返回\n请选择 [0-3]: ";

  // A named backup: the list first, then the name; declined, and an empty name cancels.
  EXPECT_TRUE(test::isOk(runMenu("8\n3\n4.0.0_20250101_000000_1\nn\n\n8\n3\n\n\n0\n")));
  EXPECT_NE(out.text().find(screen), std::string::npos) << out.text();
  EXPECT_NE(out.text().find("请输入完整备份目录名（回车取消）: 确认回滚到 4.0.0_20250101_000000_1？ [y/N]: " + kPause),
            std::string::npos)
      << out.text();
  EXPECT_NE(out.text().find("请输入完整备份目录名（回车取消）: " + kPause), std::string::npos);
  auto lines = newLogLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "INFO rollback 开始 args=--list");
  EXPECT_EQ(lines[2], "INFO rollback 开始 args=--list");

  // The newest backup, confirmed: the rollback runs for real.
  EXPECT_TRUE(test::isOk(runMenu("8\n2\ny\n\n0\n")));
  EXPECT_NE(out.text().find(screen + "确认回滚到 4.1.0 版本？ [y/N]: "), std::string::npos) << out.text();
  EXPECT_EQ(newLogLines(), (std::vector<std::string>{"INFO rollback 开始 args=4.1.0_20250301_000000_1 --yes",
                                                     "INFO rollback 完成"}))
      << out.text() << err.text();
  EXPECT_EQ(programVersion(*context).version, "4.1.0");
}

TEST_F(MainMenu, ResetDialogue) {
  auto recorded = [&](const char* name) {
    std::string path = root.path(std::string("korvo/") + name);
    std::string text = test::exists(path) ? test::readText(path) : "<none>";
    (void)removeFile(path);
    return text;
  };
  const std::string first = "新管理员密码（回车生成随机密码）: ", again = "再次输入新管理员密码: ";

  // Two different passwords, then an empty one: the main program chooses.
  EXPECT_TRUE(test::isOk(runMenu("9\nroot\n\n0\n", {"秘密 一", "秘密 二", ""})));
  EXPECT_EQ(prompts, (std::vector<std::string>{first, again, first}));
  EXPECT_EQ(err.text(), "[!!] 两次输入的密码不一致，请重新输入\n");
  EXPECT_EQ(recorded("reset-admin.args"), "--username\nroot\n");
  EXPECT_EQ(newLogLines(),
            (std::vector<std::string>{"INFO reset-admin 开始 args=--username root", "INFO reset-admin 完成"}));

  // A matching pair under the default name: the password reaches the main program's input only.
  prompts.clear();
  EXPECT_TRUE(test::isOk(runMenu("9\n\n\n0\n", {"新 Pass-1", "新 Pass-1"})));
  EXPECT_EQ(prompts, (std::vector<std::string>{first, again}));
  EXPECT_EQ(recorded("reset-admin.args"), "--username\nadmin\n--password-stdin\n");
  EXPECT_EQ(recorded("reset-admin.stdin"), "新 Pass-1\n");
  EXPECT_EQ(newLogLines(), (std::vector<std::string>{"INFO reset-admin 开始 username=admin password=[REDACTED]",
                                                     "INFO reset-admin 完成"}));
  EXPECT_EQ(test::readText(context->logger.path()).find("Pass-1"), std::string::npos);

  // A failed read of the repetition ends the dialogue with nothing run.
  EXPECT_TRUE(test::isOk(runMenu("9\n\n\n0\n", {"新 Pass-1"})));
  EXPECT_EQ(err.text(), "[ER] 读取密码失败: EOF\n");
  EXPECT_EQ(recorded("reset-admin.args"), "<none>");
  EXPECT_EQ(newLogLines(), std::vector<std::string>{});
}

TEST_F(MainMenu, ServiceItemHandsOverWithoutAPause) {
  std::vector<shellRequest> requests;
  Error launchError;
  bool elevated = false;
  elevationHooks hooks{[&]() -> Result<bool> { return elevated; },
                       [&](const shellRequest& r) {
                         requests.push_back(r);
                         return launchError;
                       }};
  context->elevation = hooks;

  EXPECT_TRUE(test::isOk(runMenu("11\n0\n")));
  EXPECT_EQ(out.text(), kMainScreen + "[..] 已在新的管理员窗口中打开服务管理\n" + kMainScreen + kLeft);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].verb, "runas");
  EXPECT_EQ(requests[0].file, *executablePath());
  EXPECT_EQ(requests[0].parameters, "service " + quoteWindowsArg("--elevated-runtime-dir=" + context->logDir) + " " +
                                        quoteWindowsArg("--elevated-database=" + context->databasePath));
  EXPECT_EQ(requests[0].directory, root.root());
  EXPECT_EQ(requests[0].show, 1);

  launchError = Error::make("操作已被用户取消");
  EXPECT_TRUE(test::isOk(runMenu("11\nq\n")));
  EXPECT_EQ(out.text(), kMainScreen + kMainScreen + kLeft);
  EXPECT_EQ(err.text(), "[ER] 请求管理员权限失败: 操作已被用户取消\n");

  // Elevated already: the service menu itself, then straight back.
  elevated = true;
  EXPECT_TRUE(test::isOk(runMenu("11\n0\n0\n")));
  EXPECT_TRUE(out.text().starts_with(kMainScreen + titleBlock("服务管理"))) << out.text();
  EXPECT_TRUE(out.text().ends_with("请选择 [0-4]: " + kMainScreen + kLeft)) << out.text();
  EXPECT_EQ(requests.size(), 2u);
  EXPECT_EQ(newLogLines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace korvo
