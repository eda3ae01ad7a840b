// The update through the whole command line: the manager built with the test key in bin of an
// install root (space and Chinese characters), run as its own process against the local server.
#include <gtest/gtest.h>

#include "support/json_schema.h"

#include <regex>

#include "support/json_schema.h"
#include "update_env.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using test::rowLine;

// GoogleTest builds a new fixture for each test, so a test may replace the manager or update the
// installation without touching the next one.
class UpdateCommandLine : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so a missing server gives this one
  // message and not a row of failed downloads.
  void SetUp() override {
    ASSERT_NE(test::serverPort(), 0) << "the test HTTPS server is not running (ctest starts it: update.https_server.start)";
    test::copyFileForTest(test::fixtureExe("korvo-manager-testkey"), install.root.manager());
  }

  // Runs after a failed test body too. It checks that the updater removed its working directories,
  // then stops main programs that are still running before the fixture's directories go away;
  // Windows does not delete a program file in use. The loop ends when none is found or the lookup
  // fails, and after 20 tries at most.
  void TearDown() override {
    for (const auto& name : test::listDir(temp.path()))
      EXPECT_FALSE(name.starts_with("korvo-update-")) << "left behind: " << name;
    for (int i = 0; i < 20; ++i) {
      auto pid = findProcess(install.binary, "");
      if (!pid || *pid == 0) break;
      (void)stopProcess(*pid, install.binary, 5s);
    }
  }

  // The child gets its own temporary directory under the Windows and the POSIX variable names,
  // which lets TearDown look for leftovers in one known place.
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
  const std::string keyRow = rowLine("签名密钥", "当前密钥 96dc189a74baf1a1");
  for (const char* command : {"update", "version"}) {
    SCOPED_TRACE(command);
    childResult newer = manager({command, "--check"}, "check");
    EXPECT_EQ(newer.exitCode, 2) << newer.errorOutput;
    EXPECT_EQ(newer.output, head + rowLine("最新版本", "4.2.1") + rowLine("更新通道", "stable") + keyRow);
    EXPECT_EQ(newer.errorOutput, "");

    childResult current = manager({command, "--check"}, "current");
    EXPECT_EQ(current.exitCode, 0) << current.errorOutput;
    EXPECT_EQ(current.output, head + rowLine("最新版本", "4.1.0") + rowLine("更新通道", "stable") + keyRow +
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

// The main program is started first because both operations must leave it running again: it is
// looked up after the update and after the rollback.
TEST_F(UpdateCommandLine, UpdatesTheRunningMainProgramAndRollsBack) {
  childResult started = install.root.run({"start"});
  ASSERT_EQ(started.exitCode, 0) << started.output << started.errorOutput;

  childResult updated = manager({"update", "--yes"}, "release");
  ASSERT_EQ(updated.exitCode, 0) << updated.output << updated.errorOutput;
  EXPECT_NE(updated.output.find("[OK] 更新完成: 4.1.0 -> 4.2.1\n"), std::string::npos) << updated.output;
  EXPECT_NE(versionOutput().find(rowLine("程序版本", "4.2.1")), std::string::npos);
  // value_or(0) makes a failed lookup count as not running, so either case fails the check.
  EXPECT_GT(findProcess(install.binary, "").value_or(0), 0);

  childResult listed = install.root.run({"rollback", "--list"});
  EXPECT_EQ(listed.exitCode, 0) << listed.errorOutput;
  // Must be an ASSERT, since the next line takes element 0. It also shows that the update made
  // exactly one backup.
  ASSERT_EQ(test::listDir(install.backupDir()).size(), 1u);
  std::string backup = test::listDir(install.backupDir())[0];
  // The name starts with the version that was saved, 4.1.0, not with the one just installed.
  EXPECT_TRUE(std::regex_match(backup, std::regex("4\\.1\\.0_[0-9]{8}_[0-9]{6}_[0-9]+"))) << backup;
  EXPECT_NE(listed.output.find(backup), std::string::npos) << listed.output;

  // No backup is named and no manifest address is passed; the rollback finds the single backup by
  // itself.
  childResult rolledBack = install.root.run({"rollback", "--yes"});
  EXPECT_EQ(rolledBack.exitCode, 0) << rolledBack.output << rolledBack.errorOutput;
  EXPECT_NE(rolledBack.output.find("4.2.1 -> 4.1.0"), std::string::npos) << rolledBack.output;
  EXPECT_NE(versionOutput().find(rowLine("程序版本", "4.1.0")), std::string::npos);
  EXPECT_GT(findProcess(install.binary, "").value_or(0), 0);

  // The update and both rollback runs are in the operation log, each with its start and its end.
  std::vector<std::string> runs;
  for (const auto& e : test::operationLogEntries(install.root.path("运行 日志/manager.log"))) {
    // A message without a space is kept whole, because find then returns npos. End entries are cut
    // to their first word, while start entries keep their arguments for the comparison.
    const std::string word = e.message.substr(0, e.message.find(' '));
    if ((e.command == "update" || e.command == "rollback") && (word == "开始" || word == "完成" || word == "失败"))
      runs.push_back(e.command + " " + (word == "开始" ? e.message : word));
  }
  // A failed run would appear here as 失败, since the filter lets that word through. The start and
  // version runs are left out by their command names.
  EXPECT_EQ(runs, (std::vector<std::string>{"update 开始 args=--yes", "update 完成", "rollback 开始 args=--list",
                                           "rollback 完成", "rollback 开始 args=--yes", "rollback 完成"}));
}

TEST_F(UpdateCommandLine, CheckNamesTheVerifyingKeyAndRefusesExpiredManifests) {
  const std::string head = test::titleBlock("Korvo Pro 更新") + "[1/7] 获取更新清单\n[2/7] 验证数字签名和平台信息\n" +
                           rowLine("当前版本", "4.1.0") + rowLine("最新版本", "4.2.1") + rowLine("更新通道", "stable");
  // The test manager trusts the test key and the next test key (sha256sum of their DER, first 16 digits).
  childResult next = manager({"update", "--check"}, "next-key");
  EXPECT_EQ(next.exitCode, 2) << next.errorOutput;
  EXPECT_EQ(next.output, head + rowLine("签名密钥", "新密钥 2b20ac67903731f7"));
  childResult json = manager({"update", "--check", "--json"}, "next-key");
  EXPECT_EQ(json.exitCode, 2) << json.errorOutput;
  EXPECT_NE(json.output.find(R"("signature":{"key":"next","fingerprint":"2b20ac67903731f7"})"), std::string::npos)
      << json.output;
  EXPECT_EQ(json.output.find("expiresAt"), std::string::npos) << json.output;
  bool logged = false;
  for (const auto& e : test::operationLogEntries(install.root.path("运行 日志/manager.log")))
    logged = logged || (e.command == "update" && e.message.starts_with("清单签名密钥=next 2b20ac67903731f7"));
  EXPECT_TRUE(logged) << "the operation log names the key that verified the manifest";

  // A year ahead, as the publisher tool writes it.
  childResult fresh = manager({"update", "--check"}, "fresh");
  EXPECT_EQ(fresh.exitCode, 2) << fresh.errorOutput;
  std::string expiry = readProperties(test::caseFile("fresh")).get("expiresAt");
  EXPECT_EQ(fresh.output, head + rowLine("签名密钥", "当前密钥 96dc189a74baf1a1") + rowLine("清单有效期至", expiry));

  // Past its expiry a manifest is refused in every mode, before any package is fetched.
  const auto before = install.snapshot();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"update", "--check"},
                                               std::vector<std::string>{"update", "--check", "--json"},
                                               std::vector<std::string>{"update", "--yes"}}) {
    SCOPED_TRACE(args.back());
    childResult expired = manager(args, "expired");
    EXPECT_EQ(expired.exitCode, 1);
    if (args.back() == "--json") {
      auto document = test::parseJson(expired.output);
      ASSERT_TRUE(document.has_value()) << expired.output;
      EXPECT_EQ((*document)["error"]["message"].text, "更新清单已过期: 2020-01-01T00:00:00Z") << expired.output;
    } else {
      EXPECT_EQ(expired.errorOutput, "[ER] 更新清单已过期: 2020-01-01T00:00:00Z\n");
    }
  }
  EXPECT_EQ(install.snapshot(), before);
  // Other tests read this manifest too; none fetches its package.
  EXPECT_EQ(test::caseRequests("expired").find(".zip"), std::string::npos) << test::caseRequests("expired");
}

TEST_F(UpdateCommandLine, KilledDuringTheDownloadTheNextUpdateResumes) {
  auto cutLog = [] {
    auto log = downloadBytes(test::serverURL("/cut-log/resume"), 1 << 20);
    return log ? *log : "<" + log.error().message() + ">";
  };
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      out.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  };
  const size_t earlier = lines(cutLog()).size() - 1;  // requests of this tag before this test
  const auto before = install.snapshot();
  const std::string sha = readProperties(test::caseFile("resume")).get("artifact." + std::string(kPlatformKey) + ".sha256");
  const int64_t size = std::atoll(readProperties(test::caseFile("resume")).get("artifact." + std::string(kPlatformKey) + ".size").c_str());
  const std::string part = joinPath({install.backupDir(), ".korvo-download-" + sha + ".part"});

  // Ended without any cleanup once the first piece of the package is on disk.
  childResult killed = install.root.run({"update", "--yes"}, childInput::null, "",
                                        {{"KORVO_UPDATE_MANIFEST_URL", test::caseURL("resume")},
                                         {"KORVO_UPDATE_ALLOW_CUSTOM_URL", "true"},
                                         {"KORVO_TEST_FAULT_POINT", "download-midway"},
                                         {"TMP", temp.path()},
                                         {"TEMP", temp.path()},
                                         {"TMPDIR", temp.path()}});
  EXPECT_NE(killed.exitCode, 0);
  ASSERT_TRUE(test::exists(part)) << killed.output << killed.errorOutput;
  const int64_t kept = static_cast<int64_t>(test::readText(part).size());
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, size);
  EXPECT_EQ(install.snapshot(), before);
  for (const auto& name : test::listDir(temp.path())) (void)removeAll(joinPath({temp.path(), name}));

  childResult resumed = manager({"update", "--yes"}, "resume");
  ASSERT_EQ(resumed.exitCode, 0) << resumed.output << resumed.errorOutput;
  EXPECT_NE(versionOutput().find(rowLine("程序版本", "4.2.1")), std::string::npos);
  EXPECT_FALSE(test::exists(part)) << "a used part is removed";
  for (const auto& name : test::listDir(install.backupDir())) EXPECT_FALSE(name.starts_with(".korvo-download-")) << name;

  std::vector<std::string> log = lines(cutLog());
  ASSERT_EQ(log.size(), earlier + 3) << cutLog();  // the killed request, the resumed one, the total
  EXPECT_EQ(log[earlier + 1], "206 bytes=" + std::to_string(kept) + "- " + log[earlier + 1].substr(log[earlier + 1].find('"')))
      << "the second run asks for the rest, with If-Range";
  EXPECT_TRUE(log[earlier + 1].ends_with(" " + std::to_string(size - kept))) << log[earlier + 1];
}

}  // namespace
}  // namespace korvo
