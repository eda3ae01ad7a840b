// The service menu in both states, each answer running its service command through the logged
// run, and the elevation check in front of it. The service has a name of the test's own, so the
// commands run against a service that no other test uses.
#include "cli/service_menu.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "control/main_process.h"
#include "control/standin_env.h"
#include "platform/elevation.h"
#include "platform/process.h"
#include "service/adapter.h"

namespace korvo {
namespace {

using test::titleBlock;

const std::string kHead = titleBlock("服务管理") + "  服务名称: korvo（显示名称：Korvo）\n" +
                          "  服务管理器: Windows Service Control Manager\n";
const std::string kRegisteredItems =
    "  1. 启动服务\n  2. 停止服务\n  3. 重启服务\n  4. 查看服务状态\n  5. 设置开机自启\n  6. 关闭开机自启\n"
    "  7. 卸载系统服务\n  0. 返回\n请选择 [0-7]: ";
const std::string kUnregistered =
    kHead + "  当前状态: 未注册\n\n  1. 注册并启用开机自启\n  2. 注册为手动启动\n  3. 查看服务状态\n  4. 注册并启用开机自启和失败后自动重启\n  0. 返回\n请选择 [0-4]: ";
const std::string kPause = "按 Enter 返回服务管理...";

TEST(ServiceStateLine, RunStateAndStartType) {
  struct row {
    serviceState state;
    int64_t pid;
    const char* line;
  };
  const row rows[] = {
      {{false, false, false}, 4321, "  当前状态: 未注册\n"},
      {{true, true, true}, 0, "  当前状态: 已注册 / 运行中 / 开机自启已启用\n"},
      {{true, true, false}, 4321, "  当前状态: 已注册 / 运行中 / 开机自启未启用\n"},
      {{true, false, true}, 0, "  当前状态: 已注册 / 已停止 / 开机自启已启用\n"},
      {{true, false, false}, 4321, "  当前状态: 已注册 / 便携进程运行中（PID: 4321，等待切换） / 开机自启未启用\n"},
  };
  for (const auto& r : rows) EXPECT_EQ(serviceStateLine(r.state, r.pid), r.line);
}

class ServiceMenu : public test::standInTest {
 protected:
  void SetUp() override {
    test::standInTest::SetUp();
    context->service.name = std::string("korvotest-menu-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    context->service.displayName = "Korvo " + context->service.name;
  }

  void TearDown() override {
    if (auto state = platformServiceState(context->service); state && state->installed) {
      EXPECT_TRUE(test::isOk(unregisterWindowsService(servicePathsOf(*context), *state, {}, context->service)));
    }
    test::standInTest::TearDown();
  }

  Error runMenu(const std::string& input, const serviceState* fixed = nullptr, Error failure = Error()) {
    out.clear();
    err.clear();
    stringLineReader in(input, failure);
    if (fixed == nullptr) return serviceMenu(*context, in);
    return serviceMenu(*context, in, [fixed]() -> Result<serviceState> { return *fixed; });
  }

  // The start lines the operation log got since the last call; each must be followed by its end.
  std::vector<std::string> newStarts() {
    std::vector<std::string> starts;
    std::string open;
    for (const auto& e : test::operationLogEntries(context->logger.path(), logSeen)) {
      ++logSeen;
      if (e.message.starts_with("开始 ")) {
        EXPECT_EQ(open, "") << "no end line after " << open;
        open = e.command + " " + e.message.substr(std::string("开始 ").size());
        starts.push_back(open);
      } else {
        EXPECT_TRUE(e.message.starts_with("完成 ") || e.message.starts_with("失败 ")) << e.message;
        EXPECT_EQ(open.substr(0, open.find(' ')), e.command);
        open.clear();
      }
    }
    EXPECT_EQ(open, "") << "no end line after " << open;
    return starts;
  }

  size_t logSeen = 0;
};

TEST_F(ServiceMenu, UnregisteredScreenAnswersAndRefusals) {
  EXPECT_TRUE(test::isOk(runMenu("5\n3\n\n0\n")));
  const std::string& text = out.text();
  EXPECT_TRUE(text.starts_with(kUnregistered + "输入无效，请重新输入\n请选择 [0-4]: ")) << text;
  // The state is read again after the action and its pause.
  EXPECT_TRUE(text.ends_with(kPause + kUnregistered)) << text;
  EXPECT_EQ(newStarts(), std::vector<std::string>{"service args=status"});
}

TEST_F(ServiceMenu, EachAnswerRunsItsServiceCommand) {
  const serviceState registered{true, false, false};
  const serviceState unregistered{};
  struct row {
    const serviceState* state;
    const char* input;
    const char* command;  // empty: nothing runs
  };
  const row rows[] = {
      {&registered, "1\n", "service args=start"},
      {&registered, "2\ny\n", "service args=stop"},
      {&registered, "2\nn\n", ""},
      {&registered, "3\nyes\n", "service args=restart"},
      {&registered, "3\nno\n", ""},
      {&registered, "4\n", "service args=status"},
      {&registered, "5\n", "service args=enable"},
      {&registered, "6\n", "service args=disable"},
      {&registered, "7\nY\n", "service args=uninstall"},
      {&registered, "7\nN\n", ""},
      {&unregistered, "1\n", "service args=install --auto"},
      {&unregistered, "2\n", "service args=install --manual"},
      {&unregistered, "3\n", "service args=status"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    EXPECT_TRUE(test::isOk(runMenu(std::string(r.input) + "\n0\n", r.state)));
    auto starts = newStarts();
    EXPECT_EQ(starts, std::string(r.command).empty() ? std::vector<std::string>{} : std::vector<std::string>{r.command});
    // One pause after the action (a declined one included), then the menu once more.
    size_t pauses = 0;
    for (size_t at = out.text().find(kPause); at != std::string::npos; at = out.text().find(kPause, at + 1)) ++pauses;
    EXPECT_EQ(pauses, 1u);
  }

  // Answers outside the registered menu's range are refused.
  EXPECT_TRUE(test::isOk(runMenu("8\n0\n", &registered)));
  EXPECT_EQ(out.text(), kHead + "  当前状态: 已注册 / 已停止 / 开机自启未启用\n\n" + kRegisteredItems +
                            "输入无效，请重新输入\n请选择 [0-7]: ");
}

TEST_F(ServiceMenu, EndOfInputEndsQuietlyOtherFailuresAreReturned) {
  EXPECT_TRUE(test::isOk(runMenu("")));
  EXPECT_EQ(out.text(), kUnregistered);

  // A declined question at the end of the input: the pause ignores it, the menu ends at its prompt.
  const serviceState registered{true, true, true};
  EXPECT_TRUE(test::isOk(runMenu("2\n", &registered)));
  EXPECT_TRUE(out.text().ends_with("确认停止 Korvo 系统服务？ [y/N]: " + kPause + kHead +
                                   "  当前状态: 已注册 / 运行中 / 开机自启已启用\n\n" + kRegisteredItems))
      << out.text();
  EXPECT_EQ(newStarts(), std::vector<std::string>{});

  EXPECT_EQ(runMenu("", nullptr, Error::make("控制台已断开")).message(), "控制台已断开");

  out.clear();
  stringLineReader in("1\n");
  Error unreadable = serviceMenu(*context, in, []() -> Result<serviceState> {
    return fail(Error::make("查询 Windows 服务失败: 拒绝访问"));
  });
  EXPECT_EQ(unreadable.message(), "查询 Windows 服务失败: 拒绝访问");
  EXPECT_EQ(out.text(), "");
}

TEST_F(ServiceMenu, EntryRelaunchesElevatedOrRunsTheMenu) {
  // The real token: Wine's processes are elevated, and POSIX has nothing to elevate to, so the
  // menu runs in place without a request to the shell.
  auto elevated = processElevated();
  ASSERT_TRUE(elevated.has_value()) << elevated.error().message();
  EXPECT_TRUE(*elevated);
  stringLineReader zero("0\n");
  EXPECT_TRUE(test::isOk(serviceMenuEntry(*context, zero)));
  EXPECT_EQ(out.text(), kUnregistered);

  std::vector<shellRequest> requests;
  Error launchError;
  elevationHooks hooks{[]() -> Result<bool> { return false; },
                       [&](const shellRequest& r) {
                         requests.push_back(r);
                         return launchError;
                       }};
  context->elevation = hooks;
  out.clear();
  stringLineReader unused("0\n");
  EXPECT_TRUE(test::isOk(serviceMenuEntry(*context, unused)));
  EXPECT_EQ(out.text(), "[..] 已在新的管理员窗口中打开服务管理\n");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].verb, "runas");
  EXPECT_EQ(requests[0].file, context->binaryManagerPath());
  EXPECT_EQ(requests[0].parameters, "service " + quoteWindowsArg("--elevated-runtime-dir=" + context->logDir) + " " +
                                        quoteWindowsArg("--elevated-database=" + context->databasePath));
  EXPECT_EQ(requests[0].directory, root.root());
  EXPECT_EQ(requests[0].show, 1);

  launchError = Error::make("操作已被用户取消");
  out.clear();
  Error refused = serviceMenuEntry(*context, unused);
  EXPECT_EQ(refused.message(), "请求管理员权限失败: 操作已被用户取消");
  EXPECT_EQ(refused.cause().message(), "操作已被用户取消");
  EXPECT_EQ(out.text(), "");

  elevationHooks broken{[]() -> Result<bool> { return fail(Error::make("无法读取进程令牌")); },
                        [&](const shellRequest& r) {
                          requests.push_back(r);
                          return Error();
                        }};
  context->elevation = broken;
  EXPECT_EQ(serviceMenuEntry(*context, unused).message(), "请求管理员权限失败: 无法读取进程令牌");
  EXPECT_EQ(requests.size(), 2u);

  // The elevation's own copy, still without the rights, opens no further window.
  context->elevation = hooks;
  context->elevatedCopy = true;
  launchError = Error();
  EXPECT_EQ(serviceMenuEntry(*context, unused).message(),
            "请求管理员权限失败: 管理员窗口仍未获得管理员权限，请右键“Korvo 管理器.bat”选择“以管理员身份运行”后重试");
  EXPECT_EQ(requests.size(), 2u);
}

#ifdef _WIN32
// The real shell call behind the relaunch, on a helper that records how it was started: the
// program gets the one argument string and the working directory. (Its own console window comes
// from Windows' elevation, which Wine does not go through: not checked here.)
TEST(ShellRunas, StartsTheProgramWithItsArgumentsInItsDirectory) {
  test::tempDir dir("korvo 提升 测试");
  const std::string marker = dir / "启动 记录.txt";
  shellRequest request{"runas", test::fixtureExe("child-helper"), "started " + quoteWindowsArg(marker) + " service",
                       dir.path(), 1};
  ASSERT_TRUE(test::isOk(shellExecute(request)));
  for (int i = 0; i < 300 && !test::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(test::exists(marker));
  const std::string report = test::readText(marker);
  EXPECT_TRUE(report.starts_with("dir=" + dir.path() + "\narg=service\nconsole=")) << report;

  request.file = dir / "不存在.exe";
  Error missing = shellExecute(request);
  EXPECT_TRUE(missing.is(systemErrorKind::notFound)) << missing.message();
}

// Against Wine's Service Control Manager: a registered, stopped service with manual start while
// the main program runs in portable mode.
TEST_F(ServiceMenu, RegisteredServiceWithAPortableProgramWaiting) {
  ASSERT_NE(configureFreePort(), 0);
  ASSERT_TRUE(test::isOk(startMainProgram(*context, false)));
  auto pid = findProcess(binary, context->pidFile);
  ASSERT_TRUE(pid.has_value() && *pid > 0);
  ASSERT_TRUE(test::isOk(registerWindowsService(servicePathsOf(*context), {false}, context->service)));

  EXPECT_TRUE(test::isOk(runMenu("0\n")));
  EXPECT_EQ(out.text(), kHead + "  当前状态: 已注册 / 便携进程运行中（PID: " + std::to_string(*pid) +
                            "，等待切换） / 开机自启未启用\n\n" + kRegisteredItems);

  ASSERT_TRUE(test::isOk(stopProcess(*pid, binary, std::chrono::seconds(10))));
  EXPECT_TRUE(test::isOk(runMenu("0\n")));
  EXPECT_EQ(out.text(), kHead + "  当前状态: 已注册 / 已停止 / 开机自启未启用\n\n" + kRegisteredItems);
}
#endif

}  // namespace
}  // namespace korvo
