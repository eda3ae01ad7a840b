// status in portable mode against the stand-in: running, stopped with the port held by another
// program, stopped and free; and what a started main program inherits from the manager.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "control/main_process.h"
#include "frame/lock.h"
#include "base/paths.h"
#include "platform/net.h"
#include "platform/system_probes.h"
#include "platform/process.h"
#include "standin_env.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using test::rowLine;
using test::titleBlock;

class Status : public test::standInTest {
 protected:
  void SetUp() override {
    test::standInTest::SetUp();
    port = configureFreePort();
    ASSERT_NE(port, 0);
  }

  void TearDown() override {
    for (int i = 0; i < 10; ++i) {
      auto pid = findProcess(binary, "");
      if (!pid || *pid == 0) break;
      (void)stopProcess(*pid, binary, 5s);
    }
  }

  std::string header(const std::string& version) const {
    return titleBlock("Korvo Pro 运行状态") + rowLine("程序版本", version);
  }

  int port = 0;
};

TEST_F(Status, RunningInPortableMode) {
  ASSERT_TRUE(test::isOk(startMainProgram(*context, false)));
  auto pid = findProcess(binary, context->pidFile);
  ASSERT_TRUE(pid.has_value() && *pid != 0);
  out.clear();

  ASSERT_TRUE(test::isOk(showStatus(*context)));
  std::string expected = header("1.0.0") + rowLine("Git 提交", "0c1d2e3") +
                         rowLine("构建时间", "2026-01-01T08:00:00+08:00") + rowLine("安装目录", root.root()) +
                         rowLine("运行方式", "便携进程") + rowLine("状态", "运行中") +
                         rowLine("PID", std::to_string(*pid)) +
                         rowLine("端口", std::to_string(port) + " (监听中)");
  ASSERT_EQ(out.text().substr(0, expected.size()), expected) << out.text();
  // The figures of processInfo follow; their values change from second to second.
  std::string figures = out.text().substr(expected.size());
  std::regex rows("  内存占用 +[0-9]+\\.[0-9] MB\n"
                  "  启动时间 +[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\n"
                  "  运行时长 +\\S.*\n");
  EXPECT_TRUE(std::regex_match(figures, rows)) << figures;
  EXPECT_EQ(err.text(), "");
}

// Figures that cannot be read are left out: all three without the memory, the times alone when
// only the start is unknown.
TEST_F(Status, FigureRowsLeftOutWhenTheyCannotBeRead) {
  ASSERT_TRUE(test::isOk(startMainProgram(*context, false)));
  auto pid = findProcess(binary, context->pidFile);
  ASSERT_TRUE(pid.has_value() && *pid != 0);
  const std::string portRow = rowLine("端口", std::to_string(port) + " (监听中)");
  const int64_t started = 1740830709LL * 1000000000LL;  // a moment in 2025
  struct row {
    const char* name;
    std::optional<processCounters> counters;
    std::string figures;  // regular expression for what follows the port row
  } rows[] = {
      {"process not opened", std::nullopt, ""},
      {"nothing readable", processCounters{}, ""},
      {"no memory", processCounters{std::nullopt, started}, ""},
      {"memory only", processCounters{157286400, std::nullopt}, "  内存占用 +150\\.0 MB\n"},
      {"all", processCounters{157286400, started},
       "  内存占用 +150\\.0 MB\n  启动时间 +2025-03-0[12] [0-9]{2}:[0-9]{2}:09\n  运行时长 +[0-9]+天.*\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    context->processCountersOf = [&](int64_t asked) {
      EXPECT_EQ(asked, *pid);
      return r.counters;
    };
    out.clear();
    ASSERT_TRUE(test::isOk(showStatus(*context)));
    size_t at = out.text().find(portRow);
    ASSERT_NE(at, std::string::npos) << out.text();
    std::string figures = out.text().substr(at + portRow.size());
    EXPECT_TRUE(std::regex_match(figures, std::regex(r.figures))) << figures;
  }
}

TEST_F(Status, StoppedWithThePortHeldByAnotherProgram) {
  auto holder = tcpListener::listen("127.0.0.1", port);
  ASSERT_TRUE(holder.has_value()) << holder.error().message();
  auto self = processImage(currentProcessID());
  ASSERT_TRUE(self.has_value()) << self.error().message();

  ASSERT_TRUE(test::isOk(showStatus(*context)));
  EXPECT_EQ(out.text(), header("1.0.0") + rowLine("Git 提交", "0c1d2e3") +
                            rowLine("构建时间", "2026-01-01T08:00:00+08:00") + rowLine("安装目录", root.root()) +
                            rowLine("运行方式", "便携进程") + rowLine("状态", "未找到此安装目录对应的 Korvo 进程") +
                            rowLine("端口", std::to_string(port) + " (已被其他进程占用)") +
                            rowLine("占用程序", "PID: " + std::to_string(currentProcessID()) + "，程序路径: " + *self));
}

TEST_F(Status, StoppedAndFreeWithoutAVersion) {
  sidecar("versionExit=2\n");
  ASSERT_TRUE(test::isOk(showStatus(*context)));
  EXPECT_EQ(out.text(), header("未知") + rowLine("安装目录", root.root()) + rowLine("运行方式", "便携进程") +
                            rowLine("状态", "未运行"));

  // An empty build time leaves its row out.
  sidecar("buildTime=\n");
  out.clear();
  ASSERT_TRUE(test::isOk(showStatus(*context)));
  EXPECT_EQ(out.text(), header("1.0.0") + rowLine("Git 提交", "0c1d2e3") + rowLine("安装目录", root.root()) +
                            rowLine("运行方式", "便携进程") + rowLine("状态", "未运行"));
}

TEST_F(Status, AnyArgumentIsRefused) {
  // --json is an option of status now; with it the refusal is a JSON document (cli/json_output_test).
  auto got = root.run({"status", "-v", "--yaml"});
  EXPECT_EQ(got.exitCode, 1);
  EXPECT_EQ(got.output, "用法: status [--json] [--prometheus 文件]\n");
  EXPECT_EQ(got.errorOutput, "[ER] status 不支持选项: -v\n");
}

// start holds the operation lock while it spawns the main program; once it has returned, nothing
// the main program inherited may keep the lock (or anything else of the manager's) alive.
TEST_F(Status, StartedProgramInheritsNothingThatHoldsTheLock) {
  auto started = root.run({"start"});
  ASSERT_EQ(started.exitCode, 0) << started.output << started.errorOutput;
  auto pid = findProcess(binary, context->pidFile);
  ASSERT_TRUE(pid.has_value() && *pid != 0);

  {
    auto lock = acquireFileLock(context->lockFile);
    EXPECT_TRUE(lock.has_value()) << lock.error().message();
  }
  auto stopped = root.run({"stop"});
  EXPECT_EQ(stopped.exitCode, 0) << stopped.errorOutput;
  EXPECT_NE(stopped.output.find("Korvo 已停止（PID: " + std::to_string(*pid) + "）"), std::string::npos)
      << stopped.output;
}

}  // namespace
}  // namespace korvo
