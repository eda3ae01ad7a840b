// The command line as a whole: the entry, the usage, unknown words and the lock rule.
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "base/paths.h"
#include "control/standin_env.h"
#include "support/test_support.h"

namespace korvo {
namespace {

using test::installRoot;

// The usage text as written for users, with the line feed the writer adds.
const std::string kUsage =
    "用法: korvo-manager <命令> [选项]\n"
    "\n"
    "命令:\n"
    "  start [--foreground]  启动服务\n"
    "  stop                  停止服务\n"
    "  restart               重启服务\n"
    "  status                查看状态\n"
    "  logs                  跟踪日志\n"
    "  version [--check]     查看版本或检测更新\n"
    "  reset-admin           重置管理员登录信息\n"
    "  update                检测并安装签名更新包\n"
    "  rollback              列出备份或回滚到指定备份\n"
    "  diagnose              检查本机环境、配置和备份状态\n"
    "  service               进入系统服务管理或执行服务命令\n";

TEST(Entry, ManagerVersionIsOneLine) {
  installRoot root;
  auto r = root.run({"manager-version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(std::regex_match(r.output, std::regex("menu-[0-9]{8}-[0-9a-f]{7}\n"))) << r.output;
  EXPECT_EQ(r.errorOutput, "");
}

TEST(Entry, UnknownCommandPrintsUsageAndFails) {
  installRoot root;
  for (const char* word : {"foo", "Start", "未知"}) {
    SCOPED_TRACE(word);
    auto r = root.run({word});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, kUsage);
    EXPECT_EQ(r.errorOutput, std::string("[ER] 未知命令: ") + word + "\n");
  }
}

TEST(Entry, HelpAndNoCommandWithoutConsole) {
  installRoot root;
  const std::string managerLog = joinPath({root.home(), ".korvo-v4", "logs", "manager.log"});
  // No command and input from a pipe: the usage, and not a line in the operation log.
  auto bare = root.run({}, childInput::bytes, "input from a pipe\n");
  EXPECT_EQ(bare.exitCode, 0);
  EXPECT_EQ(bare.output, kUsage);
  EXPECT_EQ(bare.errorOutput, "");
  EXPECT_TRUE(test::exists(joinPath({root.home(), ".korvo-v4", "logs"})));
  EXPECT_FALSE(test::exists(managerLog)) << test::readText(managerLog);

  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"help"}, {"--help"}}) {
    SCOPED_TRACE(args[0]);
    auto r = root.run(args, childInput::bytes, "input from a pipe\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, kUsage);
    EXPECT_EQ(r.errorOutput, "");
  }
}

TEST(Entry, UsageText) { EXPECT_EQ(usageText() + "\n", kUsage); }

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
  test::writeText(root.path("application.properties"), "korvo.log.path=blocker/logs\n");
  auto r = root.run({"manager-version"});
  EXPECT_EQ(r.exitCode, 1);
  std::string want = "错误: 无法创建运行目录 " + joinPath({root.root(), "blocker", "logs"}) + ": ";
  EXPECT_EQ(r.errorOutput.substr(0, want.size()), want) << r.errorOutput;
  EXPECT_EQ(r.output, "");
}

struct lockCase {
  const char* name;
  std::vector<std::string> line;
  bool locks;
};

const lockCase kLockCases[] = {
    {"stop", {"stop"}, true},
    {"restart_in_the_foreground", {"restart", "--foreground"}, true},
    {"rollback_list", {"rollback", "--list"}, true},
    {"reset_admin", {"reset-admin"}, true},
    {"start", {"start"}, true},
    {"start_in_the_foreground", {"start", "--foreground"}, false},
    {"start_foreground_after_another_word", {"start", "-h", "--foreground"}, false},
    {"update", {"update"}, true},
    {"update_check", {"update", "--check"}, false},
    {"update_check_then_rollback", {"update", "--check", "--rollback"}, false},
    {"update_rollback_then_check", {"update", "--rollback", "--check"}, true},
    {"update_list_backups_then_check", {"update", "--list-backups", "--check"}, true},
    {"update_yes_then_check", {"update", "--yes", "--check"}, false},
    {"service_menu", {"service"}, false},
    {"service_status", {"service", "status"}, false},
    {"service_run", {"service", "run"}, false},
    {"service_help_waits_for_no_lock", {"service", "-h"}, false},
    {"service_install", {"service", "install"}, true},
    {"service_unknown_word", {"service", "bogus"}, true},
    {"status", {"status"}, false},
    {"logs", {"logs"}, false},
    {"version_check", {"version", "--check"}, false},
    {"diagnose", {"diagnose"}, false},
    {"manager_version", {"manager-version"}, false},
    {"help", {"help"}, false},
    {"other_letter_case", {"Stop"}, false},
};

class LockRule : public ::testing::TestWithParam<lockCase> {};

TEST_P(LockRule, DecidedByTheRowTheLineReaches) {
  const auto& line = GetParam().line;
  EXPECT_EQ(commandNeedsLock(line[0], {line.begin() + 1, line.end()}), GetParam().locks);
}

INSTANTIATE_TEST_SUITE_P(Table, LockRule, ::testing::ValuesIn(kLockCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Help words and refused arguments, as the rows parse them: left to right, the first help word or
// refusal ends it. Help prints the row's usage; a refusal prints the error, then the usage.
struct helpCase {
  const char* name;
  std::vector<std::string> line;
  std::string output;  // the usage printed
  std::string error;   // empty: the line succeeds
};

const std::string kStartUsage = "用法: start [--foreground]\n";
const std::string kUpdateUsage =
    "用法: update [--check [--json]] [--channel stable|prerelease] [--yes] [--external-db-backed-up]\n"
    "      update --list-backups [--json]\n"
    "      update --rollback [备份目录名] [--yes]\n";
const std::string kRollbackUsage = "用法: rollback [--list [--json]] [备份目录名] [--yes] [--external-db-restored]\n";
const std::string kServiceUsage =
    "用法: korvo-manager service <命令>\n\n命令:\n"
    "  install [--auto|--manual] [--restart-on-failure]  注册系统服务\n"
    "  uninstall                 卸载系统服务\n"
    "  start                     启动系统服务\n"
    "  stop                      停止系统服务\n"
    "  restart                   重启系统服务\n"
    "  status                    查看服务状态\n"
    "  enable                    启用开机自启\n"
    "  disable                   关闭开机自启\n";

const helpCase kHelpCases[] = {
    {"start_help", {"start", "-h"}, kStartUsage, ""},
    {"start_help_after_its_option", {"start", "--foreground", "--help"}, kStartUsage, ""},
    {"start_refusal_before_help", {"start", "--x", "-h"}, kStartUsage, "start 不支持选项: --x"},
    {"start_refuses_a_word", {"start", "now"}, kStartUsage, "start 不支持选项: now"},
    {"stop_help_ignores_the_rest", {"stop", "-h", "x"}, "用法: stop [--force]\n", ""},
    {"stop_refusal_before_help", {"stop", "x", "-h"}, "用法: stop [--force]\n", "stop 不支持选项: x"},
    {"status_help", {"status", "-h"}, "用法: status [--json] [--prometheus 文件]\n", ""},
    {"version_help", {"version", "--help"}, "用法: version [--json]\n      version --check\n", ""},
    {"version_check_refuses_what_follows", {"version", "--check", "--beta"}, "用法: version --check\n",
     "version 不支持选项: --beta"},
    {"diagnose_help_ignores_the_rest", {"diagnose", "--help", "x"}, "用法: diagnose [--json] [--prometheus 文件]\n", ""},
    {"diagnose_help_after_json", {"diagnose", "--json", "-h"}, "用法: diagnose [--json] [--prometheus 文件]\n", ""},
    {"update_help", {"update", "--yes", "-h"}, kUpdateUsage, ""},
    {"update_channel_without_value", {"update", "--channel"}, kUpdateUsage, "--channel 缺少值"},
    {"update_rollback_form_only_first", {"update", "--yes", "--rollback"}, kUpdateUsage, "update 不支持选项: --rollback"},
    {"update_rollback_form_help", {"update", "--rollback", "-h"}, kRollbackUsage, ""},
    {"update_rollback_form_refuses_check", {"update", "--rollback", "--check"}, kRollbackUsage,
     "rollback 不支持选项: --check"},
    {"update_list_refuses_a_word", {"update", "--list-backups", "x"}, "用法: update --list-backups [--json]\n",
     "update 不支持选项: x"},
    {"rollback_help_after_a_name", {"rollback", "x", "--help"}, kRollbackUsage, ""},
    {"rollback_list_refuses_a_name", {"rollback", "--list", "x"}, kRollbackUsage, "rollback 不支持选项: x"},
    {"reset_admin_help", {"reset-admin", "-h"},
     "用法: reset-admin [--username 用户名] [--prompt-password] [--password-stdin]\n", ""},
    {"manager_version_refuses_a_word", {"manager-version", "x"}, "用法: manager-version\n",
     "manager-version 不支持选项: x"},
    {"service_help_word", {"service", "help", "extra"}, kServiceUsage, ""},
    {"service_install_help", {"service", "install", "-h"}, "用法: korvo-manager service install [--auto|--manual] [--restart-on-failure]\n", ""},
    {"service_status_refuses_a_word", {"service", "status", "x"}, "用法: korvo-manager service status [--json]\n",
     "service status 不支持选项: x"},
    {"help_word_ignores_the_rest", {"help", "start"}, kUsage, ""},
};

class HelpAndRefusal : public test::standInTest, public ::testing::WithParamInterface<helpCase> {};

TEST_P(HelpAndRefusal, PrintsOnlyTheUsageOrFails) {
  Error e = dispatchCommand(*context, GetParam().line);
  EXPECT_EQ(e.message(), GetParam().error);
  EXPECT_EQ(out.text(), GetParam().output);
  EXPECT_EQ(err.text(), GetParam().error.empty() ? "" : "[ER] " + GetParam().error + "\n");
  if (e) {
    EXPECT_EQ(e.exitCode(), 1) << "printed here, so the entry prints it not again";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HelpAndRefusal, ::testing::ValuesIn(kHelpCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every command line that ends in a help word: each row of the table, found by walking it.
std::vector<std::pair<std::vector<std::string>, const commandRow*>> everyRow(const commandRow& row,
                                                                              std::vector<std::string> words) {
  std::vector<std::pair<std::vector<std::string>, const commandRow*>> rows{{words, &row}};
  for (const auto& sub : row.subCommands) {
    std::vector<std::string> deeper = words;
    deeper.push_back(std::string(sub.word));
    for (auto& r : everyRow(*sub.row, deeper)) rows.push_back(std::move(r));
  }
  return rows;
}

class HelpOnEveryRow : public test::standInTest {};

// Help only prints: the main program keeps running, no service appears, the install root and the
// runtime directory stay as they were, and the usage names every option the row takes.
TEST_F(HelpOnEveryRow, PrintsTheUsageAndTouchesNothing) {
  ASSERT_NE(configureFreePort(), 0);
  makeContext();
  ASSERT_TRUE(test::isOk(startMainProgram(*context, false))) << err.text();
  const int64_t pid = findProcess(binary, context->pidFile).value_or(0);
  ASSERT_GT(pid, 0);
  auto service = context->serviceControl.state(context->service);
  ASSERT_TRUE(service.has_value());
  const auto rootBefore = test::listDir(root.root());
  const auto programBefore = test::listDir(root.path("korvo"));

  for (const auto& [words, row] : everyRow(commandTable(), {})) {
    for (const char* help : {"-h", "--help"}) {
      std::vector<std::string> line = words;
      line.push_back(help);
      SCOPED_TRACE(line.size() > 1 ? line[0] + " " + line[line.size() - 2] + " " + help : std::string(help));
      out.clear();
      EXPECT_TRUE(test::isOk(runCommandLine(*context, line)));
      EXPECT_EQ(out.text(), usageOf(*row) + "\n");
      EXPECT_FALSE(commandNeedsLock(line[0], {line.begin() + 1, line.end()})) << "help waits for no lock";
    }
    for (const optionRow& option : row->options)
      EXPECT_NE(usageOf(*row).find(option.name), std::string::npos) << usageOf(*row) << " lacks " << option.name;
  }
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(findProcess(binary, context->pidFile).value_or(0), pid) << "the main program was stopped or restarted";
  auto after = context->serviceControl.state(context->service);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->installed, service->installed);
  EXPECT_EQ(after->running, service->running);
  EXPECT_EQ(test::listDir(root.root()), rootBefore);
  EXPECT_EQ(test::listDir(root.path("korvo")), programBefore) << "reset-admin reached the main program";
}

// A row's operation that reads an option its row does not declare would just see "not given".
TEST(ParsedArgs, AnUndeclaredOptionEndsTheProcessLoudly) {
  constexpr optionRow kDeclared[] = {{.name = "--tail"}};
  parsedArgs p;
  p.declared = kDeclared;
  p.given = {{"--tail", ""}};
  EXPECT_TRUE(p.has(kDeclared[0]));
  EXPECT_DEATH((void)p.has(kJsonOption), "--json");
  EXPECT_DEATH((void)p.value(optionRow{.name = "--tial"}), "--tial");
}

TEST(Entry, AThrowingCommandEndsAsAnError) {
  EXPECT_EQ(runGuarded([]() -> Error { throw std::runtime_error("boom"); }).message(), "命令意外终止: boom");
  EXPECT_EQ(runGuarded([]() -> Error { throw 42; }).message(), "命令意外终止");
  EXPECT_EQ(runGuarded([] { return Error::exit(2); }).exitCode(), 2) << "an ordinary result passes through";
}

class Restart : public test::standInTest {
 protected:
  void SetUp() override {
    test::standInTest::SetUp();
    ASSERT_NE(configureFreePort(), 0);
  }
};

// restart reads its arguments before it stops anything.
TEST_F(Restart, HelpAndRefusalLeaveTheMainProgramRunning) {
  ASSERT_TRUE(test::isOk(startMainProgram(*context, false))) << err.text();
  const int64_t pid = findProcess(binary, context->pidFile).value_or(0);
  ASSERT_GT(pid, 0);
  for (const auto& [args, error] : {std::pair<std::vector<std::string>, std::string>{{"restart", "-h"}, ""},
                                   {{"restart", "--x"}, "restart 不支持选项: --x"}}) {
    SCOPED_TRACE(args[1]);
    out.clear();
    EXPECT_EQ(dispatchCommand(*context, args).message(), error);
    EXPECT_EQ(out.text(), "用法: restart [--foreground]\n");
    EXPECT_EQ(findProcess(binary, context->pidFile).value_or(0), pid);
  }
}

}  // namespace
}  // namespace korvo
