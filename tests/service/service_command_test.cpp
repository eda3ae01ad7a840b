// The service command's words, options and texts that need no Service Control Manager, run
// through the copied manager; on a build without one, every sub-command's answer. The commands
// against a real SCM are in registered_service_test (Windows under Wine).
#include "service/service_command.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/target.h"
#include "control/standin_env.h"
#include "control/status.h"
#include "diagnose/diagnose.h"
#include "platform/syserror.h"
#include "service/adapter.h"

namespace korvo {
namespace {

using test::rowLine;
using test::titleBlock;

const char* const kUsage =
    "用法: korvo-manager service <命令>\n"
    "\n"
    "命令:\n"
    "  install [--auto|--manual] [--restart-on-failure]  注册系统服务\n"
    "  uninstall                 卸载系统服务\n"
    "  start                     启动系统服务\n"
    "  stop                      停止系统服务\n"
    "  restart                   重启系统服务\n"
    "  status                    查看服务状态\n"
    "  enable                    启用开机自启\n"
    "  disable                   关闭开机自启\n";

class ServiceCommand : public test::standInTest {};

TEST_F(ServiceCommand, UsageUnknownWordsAndRefusedOptions) {
  struct row {
    std::vector<std::string> args;
    int exitCode;
    std::string output, errorOutput;
  } rows[] = {
      {{"service"}, 0, kUsage, ""},  // standard input is the null device: no menu
      {{"service", "help"}, 0, kUsage, ""},
      {{"service", "-h", "extra"}, 0, kUsage, ""},
      {{"service", "--help"}, 0, kUsage, ""},
      {{"service", "bogus"}, 1, kUsage, "[ER] 未知服务命令: bogus\n"},
      {{"service", "install", "--manual", "--force"}, 1, "用法: korvo-manager service install [--auto|--manual] [--restart-on-failure]\n",
       "[ER] service install 不支持选项: --force\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.args.back());
    auto result = root.run(r.args);
    EXPECT_EQ(result.exitCode, r.exitCode);
    EXPECT_EQ(result.output, r.output);
    EXPECT_EQ(result.errorOutput, r.errorOutput);
  }
  EXPECT_FALSE(test::exists(root.path(".korvo-service.properties"))) << "a refused option changes nothing";
  EXPECT_FALSE(test::exists(serviceHostPath(root.root())));
}

// A state played through the context is what status, service status and diagnose report, and a
// query that fails part-way still tells diagnose what it read.
TEST_F(ServiceCommand, EveryReportReadsTheServiceThroughTheContext) {
  serviceState played;
  played.installed = true;
  played.running = true;
  played.autostart = true;
  played.manager = "played manager";
  context->serviceControl.state = [&](const serviceIdentity&) -> Result<serviceState> { return played; };

  ASSERT_TRUE(test::isOk(showStatus(*context)));
  EXPECT_NE(out.text().find(rowLine("运行方式", "系统服务（played manager）")), std::string::npos) << out.text();
  out.clear();
  ASSERT_TRUE(test::isOk(serviceStatus(*context)));
  EXPECT_NE(out.text().find(rowLine("注册状态", "已注册") + rowLine("运行状态", "运行中") + rowLine("开机自启", "已启用")),
            std::string::npos)
      << out.text();
  out.clear();
  (void)diagnose(*context);
  EXPECT_NE(out.text().find("played manager，运行中，开机自启已启用"), std::string::npos) << out.text();

  context->serviceControl.state = serviceStateQuery::full([&](const serviceIdentity&, serviceState* partial) {
    if (partial != nullptr) *partial = played;
    return Result<serviceState>(fail(Error::make("查询 Korvo 服务配置失败: played")));
  });
  out.clear();
  err.clear();
  (void)diagnose(*context);
  EXPECT_NE(err.text().find("查询 Korvo 服务配置失败: played"), std::string::npos) << err.text();
  EXPECT_NE(err.text().find("系统服务正在运行，但暂未读取到主程序 PID"), std::string::npos) << err.text();
}

// PID 0 stands for no portable program and an empty text for a free port. With 4242 and a port
// text both given, the PID message wins and the port is not mentioned; with 0, the port text is
// kept whole and the advice is added after it.
TEST(validateServiceInstallState, PortableProgramFirstThenThePortHolder) {
  EXPECT_EQ(validateServiceInstallState(4242, "端口 8080 正被其他进程占用（无法识别占用程序）").message(),
            "Korvo 当前以便携进程运行（PID: 4242），请先停止后再注册系统服务");
  EXPECT_EQ(validateServiceInstallState(0, "端口 8080 正被其他进程占用（无法识别占用程序）").message(),
            "端口 8080 正被其他进程占用（无法识别占用程序）；请先停止占用进程后再注册系统服务");
  EXPECT_TRUE(validateServiceInstallState(0, "").ok());
}

TEST_F(ServiceCommand, RunFromAConsoleFailsAndStartsNothing) {
  auto result = root.run({"service", "run"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.output, "");
  // The Windows wording comes from the system, so the expected text is asked for at run time and
  // not written out here.
  std::string cause = kWindows ? systemMessage(1063)  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
                               : std::string("当前平台不支持系统服务，仅 Windows 可以注册和管理 Korvo 系统服务");
  EXPECT_EQ(result.errorOutput, "[ER] 运行 Windows 服务失败: " + cause + "\n");
  EXPECT_FALSE(test::exists(joinPath({logDir, "korvo-pro.pid"})));
  EXPECT_FALSE(test::exists(joinPath({logDir, "korvo.log"}))) << "the main program was started";
}

// Without a service manager the service counts as unregistered. Removing it or asking for its
// status then succeeds with 0, while commands that need a registered service exit with 1.
TEST_F(ServiceCommand, WithoutAServiceManagerEverySubCommandSaysSo) {
  if (kWindows) GTEST_SKIP() << "this build has a Service Control Manager (tested in registered_service_test)";
  const std::string unsupported = "[ER] 当前平台不支持系统服务，仅 Windows 可以注册和管理 Korvo 系统服务\n";
  const std::string notRegistered = "[ER] 系统服务尚未注册\n";
  const std::string statusRows = titleBlock("Korvo Pro 系统服务") + rowLine("服务名称", "korvo（显示名称：Korvo）") +
                                 rowLine("服务管理器", "Windows Service Control Manager") + rowLine("注册状态", "未注册");
  struct row {
    const char* word;
    int exitCode;
    std::string output, errorOutput;
  } rows[] = {
      {"install", 1, "", unsupported},
      {"uninstall", 0, "[..] Korvo 系统服务尚未注册\n", ""},
      {"start", 1, "", notRegistered},
      {"stop", 1, "", notRegistered},
      {"restart", 1, "", notRegistered},
      {"enable", 1, "", notRegistered},
      {"disable", 1, "", notRegistered},
      {"status", 0, statusRows, ""},
  };
  // Written before the loop so that the install row finds a configuration to preserve. The value
  // holds a space and Chinese characters, which must come back unchanged in the comparison after
  // the loop.
  test::writeText(root.path(".korvo-service.properties"), "korvo.log.path=运行 日志\n");
  for (const row& r : rows) {
    SCOPED_TRACE(r.word);
    auto result = root.run({"service", r.word});
    EXPECT_EQ(result.exitCode, r.exitCode);
    EXPECT_EQ(result.output, r.output);
    EXPECT_EQ(result.errorOutput, r.errorOutput);
  }
  EXPECT_EQ(test::readText(root.path(".korvo-service.properties")), "korvo.log.path=运行 日志\n")
      << "a refused registration puts the service configuration back";
  EXPECT_FALSE(test::exists(serviceHostPath(root.root())));
}

}  // namespace
}  // namespace korvo
