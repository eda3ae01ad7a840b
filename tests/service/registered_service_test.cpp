// start, stop and status when the installation is registered as a system service, against Wine's
// real Service Control Manager. The service has a name of the test's own, so portable tests
// running beside it never see it.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <chrono>

#include "control/probes.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/service.h"
#include "service/adapter.h"
#include "control/standin_env.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using test::rowLine;
using test::titleBlock;

class RegisteredService : public test::standInTest {
 protected:
  void SetUp() override {
    test::standInTest::SetUp();
    port = configureFreePort();
    ASSERT_NE(port, 0);
    context->service.name = std::string("korvotest-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    context->service.displayName = "Korvo " + context->service.name;
  }

  void TearDown() override {
    if (auto state = platformServiceState(context->service); state && state->installed)
      EXPECT_TRUE(test::isOk(unregisterWindowsService(servicePathsOf(*context), *state, {}, context->service)));
    for (int i = 0; i < 10; ++i) {
      auto pid = findProcess(binary, "");
      if (!pid || *pid == 0) break;
      (void)stopProcess(*pid, binary, 5s);
    }
  }

  void registerService() { ASSERT_TRUE(test::isOk(registerWindowsService(servicePathsOf(*context), false, context->service))); }

  std::string serviceRows(const std::string& state) const {
    return titleBlock("Korvo Pro 运行状态") + rowLine("程序版本", "1.0.0") + rowLine("Git 提交", "0c1d2e3") +
           rowLine("构建时间", "2026-01-01T08:00:00+08:00") + rowLine("安装目录", root.root()) +
           rowLine("服务名称", "korvo（显示名称：Korvo）") +
           rowLine("运行方式", "系统服务（Windows Service Control Manager）") + rowLine("开机自启", "未启用") +
           rowLine("状态", state);
  }

  int port = 0;
};

TEST_F(RegisteredService, StatusShowsTheServiceAndAPortableProgramWaitingForIt) {
  registerService();
  ASSERT_TRUE(test::isOk(status(*context, {})));
  EXPECT_EQ(out.text(), serviceRows("未运行") + rowLine("端口", std::to_string(port) + " (未监听)"));

  // A main program started in portable mode before the registration keeps running beside it.
  ASSERT_TRUE(test::isOk(unregisterWindowsService(servicePathsOf(*context), serviceState{true}, {}, context->service)));
  ASSERT_TRUE(test::isOk(start(*context, {})));
  auto pid = findProcess(binary, context->pidFile);
  ASSERT_TRUE(pid.has_value() && *pid != 0);
  registerService();
  out.clear();
  ASSERT_TRUE(test::isOk(status(*context, {})));
  EXPECT_EQ(out.text(), serviceRows("便携进程运行中，等待切换到系统服务") + rowLine("PID", std::to_string(*pid)) +
                            rowLine("端口", std::to_string(port) + " (监听中)"));
}

TEST_F(RegisteredService, StartAndStopHandOverToTheService) {
  ASSERT_TRUE(test::isOk(start(*context, {})));
  auto pid = findProcess(binary, context->pidFile);
  ASSERT_TRUE(pid.has_value() && *pid != 0);
  registerService();
  out.clear();

  // Nothing portable is started or stopped while the service owns the installation.
  Error started = start(*context, {"--foreground"});
  EXPECT_TRUE(started);
  EXPECT_EQ(out.text(), "[..] 检测到已注册的系统服务，将通过Windows Service Control Manager启动\n");
  Error stopped = stop(*context, {});
  EXPECT_TRUE(stopped);
  EXPECT_EQ(started.message(), stopped.message());
  auto still = findProcess(binary, context->pidFile);
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(*still, *pid);
}

}  // namespace
}  // namespace korvo
#endif
