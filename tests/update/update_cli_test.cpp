// The update through the whole command line: the manager built with the test key in bin of an
// install root (space and Chinese characters), run as its own process against the local server.
#include <gtest/gtest.h>

#include <regex>

#include "support/json_schema.h"
#include "update_env.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using test::rowLine;

class UpdateCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(test::serverPort(), 0) << "the test HTTPS server is not running (ctest starts it: update.https_server.start)";
    test::copyFileForTest(test::fixtureExe("korvo-manager-testkey"), install.root.manager());
  }

  void TearDown() override {
    for (const auto& name : test::listDir(temp.path()))
      EXPECT_FALSE(name.starts_with("korvo-update-")) << "left behind: " << name;
    for (int i = 0; i < 20; ++i) {
      auto pid = findProcess(install.binary, "");
      if (!pid || *pid == 0) break;
      (void)stopProcess(*pid, install.binary, 5s);
    }
  }

  childResult manager(const std::vector<std::string>& args, const std::string& caseName) {
    return install.root.run(args, childInput::null, "",
                            {{"KORVO_UPDATE_MANIFEST_URL", test::caseURL(caseName)},
                             {"KORVO_UPDATE_ALLOW_CUSTOM_URL", "true"},
                             {"TMP", temp.path()},
                             {"TEMP", temp.path()},
                             {"TMPDIR", temp.path()}});
  }

  std::string versionOutput() { return install.root.run({"version"}).output; }

  test::tempDir temp{"korvo 临时 目录"};
  test::updateInstall install;
};

TEST_F(UpdateCommandLine, CheckExitsWithTwoWhenNewerAndZeroWhenCurrent) {
  const std::string head = test::titleBlock("Korvo Pro 更新") + "[1/7] 获取更新清单\n[2/7] 验证数字签名和平台信息\n" +
                           rowLine("当前版本", "4.1.0");
  for (const char* command : {"update", "version"}) {
    SCOPED_TRACE(command);
    childResult newer = manager({command, "--check"}, "check");
    EXPECT_EQ(newer.exitCode, 2) << newer.errorOutput;
    EXPECT_EQ(newer.output, head + rowLine("最新版本", "4.2.1") + rowLine("更新通道", "stable"));
    EXPECT_EQ(newer.errorOutput, "");

    childResult current = manager({command, "--check"}, "current");
    EXPECT_EQ(current.exitCode, 0) << current.errorOutput;
    EXPECT_EQ(current.output, head + rowLine("最新版本", "4.1.0") + rowLine("更新通道", "stable") +
                                  "[OK] 当前已是最新版本或高于已发布版本\n");
  }

  // The document says the same as the exit status.
  childResult newerJson = manager({"update", "--check", "--json"}, "check");
  EXPECT_EQ(newerJson.exitCode, 2) << newerJson.errorOutput;
  auto doc = test::parseJson(newerJson.output);
  ASSERT_TRUE(doc.has_value()) << newerJson.output;
  ASSERT_NE(doc->find("updateAvailable"), nullptr) << newerJson.output;
  EXPECT_EQ((*doc)["updateAvailable"].type, test::jsonValue::kind::boolean);
  EXPECT_TRUE((*doc)["updateAvailable"].boolean) << newerJson.output;
  childResult currentJson = manager({"update", "--check", "--json"}, "current");
  EXPECT_EQ(currentJson.exitCode, 0) << currentJson.errorOutput;
  auto currentDoc = test::parseJson(currentJson.output);
  ASSERT_TRUE(currentDoc.has_value()) << currentJson.output;
  EXPECT_FALSE((*currentDoc)["updateAvailable"].boolean) << currentJson.output;

  // The product manager trusts only the publisher's key, never the test key.
  test::copyFileForTest(test::managerExe(), install.root.manager());
  childResult product = manager({"update", "--check"}, "check");
  EXPECT_EQ(product.exitCode, 1);
  EXPECT_EQ(product.errorOutput, "[ER] 更新清单数字签名不匹配\n");
}

TEST_F(UpdateCommandLine, UpdatesTheRunningMainProgramAndRollsBack) {
  childResult started = install.root.run({"start"});
  ASSERT_EQ(started.exitCode, 0) << started.output << started.errorOutput;

  childResult updated = manager({"update", "--yes"}, "release");
  ASSERT_EQ(updated.exitCode, 0) << updated.output << updated.errorOutput;
  EXPECT_NE(updated.output.find("[OK] 更新完成: 4.1.0 -> 4.2.1\n"), std::string::npos) << updated.output;
  EXPECT_NE(versionOutput().find(rowLine("程序版本", "4.2.1")), std::string::npos);
  EXPECT_GT(findProcess(install.binary, "").value_or(0), 0);

  childResult listed = install.root.run({"rollback", "--list"});
  EXPECT_EQ(listed.exitCode, 0) << listed.errorOutput;
  ASSERT_EQ(test::listDir(install.backupDir()).size(), 1u);
  std::string backup = test::listDir(install.backupDir())[0];
  EXPECT_TRUE(std::regex_match(backup, std::regex("4\\.1\\.0_[0-9]{8}_[0-9]{6}_[0-9]+"))) << backup;
  EXPECT_NE(listed.output.find(backup), std::string::npos) << listed.output;

  childResult rolledBack = install.root.run({"rollback", "--yes"});
  EXPECT_EQ(rolledBack.exitCode, 0) << rolledBack.output << rolledBack.errorOutput;
  EXPECT_NE(rolledBack.output.find("4.2.1 -> 4.1.0"), std::string::npos) << rolledBack.output;
  EXPECT_NE(versionOutput().find(rowLine("程序版本", "4.1.0")), std::string::npos);
  EXPECT_GT(findProcess(install.binary, "").value_or(0), 0);

  // The update and both rollback runs are in the operation log, each with its start and its end.
  std::vector<std::string> runs;
  for (const auto& e : test::operationLogEntries(install.root.path("运行 日志/manager.log"))) {
    const std::string word = e.message.substr(0, e.message.find(' '));
    if ((e.command == "update" || e.command == "rollback") && (word == "开始" || word == "完成" || word == "失败"))
      runs.push_back(e.command + " " + (word == "开始" ? e.message : word));
  }
  EXPECT_EQ(runs, (std::vector<std::string>{"update 开始 args=--yes", "update 完成", "rollback 开始 args=--list",
                                           "rollback 完成", "rollback 开始 args=--yes", "rollback 完成"}));
}

}  // namespace
}  // namespace korvo
