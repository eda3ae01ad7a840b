// The update command against the local HTTPS server, with releases of the stand-in main program
// made by the publisher tool, in an install root whose path holds a space and Chinese characters.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <vector>

#include "backup/catalogue.h"
#include "backup/install.h"
#include "backup/install_root.h"
#include "base/format.h"
#include "cli/command_line.h"
#include "console/linereader.h"
#include "console/ui.h"
#include "control/operation_marker.h"
#include "control/main_process.h"
#include "control/portable.h"
#include "control/version.h"
#include "diagnose/diagnose.h"
#include "frame/timestamp.h"
#include "platform/system_probes.h"
#include "platform/process.h"
#include "platform/stdio.h"
#include "platform/system.h"
#include "update/manifest_expiry.h"
#include "update/update.h"
#include "support/json_schema.h"
#include "update_env.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace korvo {
namespace {

bool runningAsRoot() {
#if defined(_WIN32)
  return false;
#else
  return ::geteuid() == 0;
#endif
}

using namespace std::chrono_literals;
using test::isOk;
using test::rowLine;

// Gives a success a text of its own, so comparing it with an expected message fails with a
// readable line.
std::string messageOf(const Error& e) { return e ? e.message() : std::string("<no error>"); }

// Whether every piece occurs in `text`, each after the one before.
::testing::AssertionResult inOrder(const std::string& text, const std::vector<std::string>& pieces) {
  // Start of the part of the text not yet matched. An empty list of pieces succeeds on any text.
  size_t at = 0;
  for (const auto& p : pieces) {
    size_t found = text.find(p, at);
    if (found == std::string::npos) return ::testing::AssertionFailure() << "missing (in order): " << p << "\nin:\n" << text;
    // The search goes on after the whole piece, so two equal pieces need two separate occurrences
    // and neighbours cannot share characters.
    at = found + p.size();
  }
  return ::testing::AssertionSuccess();
}

// The server was asked for the case's manifest and signature, and for nothing else of it.
::testing::AssertionResult onlyManifestFetched(const std::string& name) {
  // The log is itself downloaded from the test server. If that fails, the returned text is the
  // error in angle brackets, which lacks both file names and so fails the check below with the
  // reason shown.
  std::string log = test::caseRequests(name);
  // The line break belongs to the pattern: without it the signature's line, which begins with the
  // same name, would also count as the manifest.
  std::string manifest = name + "/latest-release.properties\n";
  if (log.find(manifest) == std::string::npos || log.find(name + "/latest-release.properties.sig\n") == std::string::npos)
    return ::testing::AssertionFailure() << "manifest or signature not fetched:\n" << log;
  for (size_t at = 0; at < log.size();) {
    // A last line without a line break makes find return npos, and adding 1 wraps that to 0. The
    // line taken then cannot equal either expected name, as both end in a line break, so the loop
    // returns instead of starting over.
    size_t end = log.find('\n', at) + 1;
    std::string line = log.substr(at, end - at);
    if (line != manifest && line != name + "/latest-release.properties.sig\n")
      return ::testing::AssertionFailure() << "also fetched: " << line;
    at = end;
  }
  return ::testing::AssertionSuccess();
}

class UpdateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(test::serverPort(), 0) << "the test HTTPS server is not running (ctest starts it: update.https_server.start)";
    ASSERT_TRUE(test::exists(test::caseFile("release"))) << "the releases are not published (update.packages.publish)";
    for (const char* name : test::kUpdateVariables) setEnvironmentValue(name, "");
    // The work area goes to a temporary directory of this test's own, so what it leaves is seen.
    for (const char* name : {"TMP", "TEMP", "TMPDIR"}) {
      saved.emplace_back(name, environmentValue(name));
      setEnvironmentValue(name, temp.path());
    }
    origin = {test::serverURL("/pub/default/KORVO-PRO/"), test::testPublicKey(), ""};
    makeContext();
  }

  // Runs after failed tests too. It looks for leftover work directories first, then stops the main
  // program, and restores the environment last.
  void TearDown() override {
    for (const auto& name : test::listDir(temp.path()))
      EXPECT_FALSE(name.starts_with("korvo-update-")) << "left behind: " << name;
    // Each pass stops one process running this root's binary and then looks again. The loop ends
    // when the lookup fails or finds none; the bound of 20 keeps a process that will not stop from
    // hanging the test run.
    for (int i = 0; i < 20; ++i) {
      auto pid = findProcess(install.binary, "");
      if (!pid || *pid == 0) break;
      (void)stopProcess(*pid, install.binary, 5s);
    }
    for (const auto& [name, value] : saved) setEnvironmentValue(name, value);
    for (const char* name : test::kUpdateVariables) setEnvironmentValue(name, "");
  }

  // The app writes to the fixture's out and err, so clearing those between steps is enough to look
  // at one command's output. The limits bound how long a start, a stop or a probe may take in
  // these tests.
  void makeContext() {
    auto made = newAppAt(install.root.root(), out, err);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    context = std::move(*made);
    context->limits.readinessWait = 20s;
    context->limits.readinessPoll = 100ms;
    context->limits.stopWait = 10s;
    context->limits.recoveryStopWait = 5s;
    context->limits.versionProbe = 20s;
    context->limits.backupProbe = 20s;
  }

  // Sets both variables because a case's address differs from the origin's default, and a custom
  // address is refused unless the allowance is exactly "true".
  void useCase(const std::string& name) {
    setEnvironmentValue("KORVO_UPDATE_MANIFEST_URL", test::caseURL(name));
    setEnvironmentValue("KORVO_UPDATE_ALLOW_CUSTOM_URL", "true");
  }

  // The command line "update ..." against the test's origin.
  Error run(const argList& args) { return updateLine(*context, args); }
  // Takes the app as a parameter so that a test can update an installation other than the
  // fixture's. The origin goes in by address, so a test may change its base URL before running a
  // command. The command runs inside the test process, not in a child.
  Error updateLine(app& a, const argList& args) {
    argList line{"update"};
    line.insert(line.end(), args.begin(), args.end());
    return dispatchCommand(a, line, {.origin = &origin});
  }

  // Three outcomes are kept apart: a positive process ID when running, 0 when not running, and -1
  // when the lookup failed. A test that expects 0 therefore does not mistake a failed lookup for a
  // stopped program.
  int64_t mainProgram() {
    auto pid = findProcess(install.binary, context->pidFile);
    return pid ? *pid : -1;
  }

  // Starts the installed program, then drops what the start printed, so later comparisons of the
  // whole output see the update's text alone.
  void startMainProgram() {
    ASSERT_TRUE(isOk(startPortable(*context, false))) << err.text();
    ASSERT_GT(mainProgram(), 0);
    out.clear();
    err.clear();
  }

  std::string installedVersion() { return programVersion(*context).version; }

  // The directory does not exist before the first backup; that counts as no backups.
  std::vector<std::string> backups() {
    return test::exists(install.backupDir()) ? test::listDir(install.backupDir()) : std::vector<std::string>{};
  }

  std::string header() const { return test::titleBlock("Korvo Pro 更新"); }
  std::string rows(const std::string& latest, const std::string& channel = "stable") const {
    return rowLine("当前版本", "4.1.0") + rowLine("最新版本", latest) + rowLine("更新通道", channel) +
           rowLine("签名密钥", "当前密钥 96dc189a74baf1a1");
  }

  test::tempDir temp{"korvo 临时 目录"};
  // Names and former values of the temporary directory variables, in the order they were replaced.
  std::vector<std::pair<std::string, std::string>> saved;
  test::updateInstall install;
  stringWriter out;
  stringWriter err;
  // Declared after out and err, so it is destroyed before the writers it prints to.
  std::unique_ptr<app> context;
  updateOrigin origin;
};

// The snapshot without the manager a restore stages in bin from the backup (it is the installed
// manager's own copy).
std::map<std::string, std::string> withoutStagedManager(std::map<std::string, std::string> files) {
  // Erasing a missing key does nothing, so the function may be applied to a snapshot taken before
  // any restore as well.
  files.erase("bin/" + stagedManagerName());
  return files;
}

// Follows one installation through the whole way: update from 4.1.0 to 4.2.1 while running, a look
// at the backup, the list of backups, and a rollback to 4.1.0 by name.
TEST_F(UpdateCommand, UpdatesARunningInstallationAndRollsBack) {
  useCase("release");
  startMainProgram();
  // Kept to show later that the program running after the update is another process, not the old
  // one left alone.
  int64_t oldPid = mainProgram();
  std::string config = test::readText(install.root.path("application.properties"));

  Error e = run({"--yes"});
  ASSERT_TRUE(isOk(e)) << err.text();
  auto manifest = readProperties(test::caseFile("release"));
  // Taken from the published manifest, so the expected text follows the size of the package built
  // for this platform.
  std::string size = formatBytes(std::stoull(manifest.get("artifact." + std::string(kPlatformKey) + ".size")));
  // Fatal, because the following lines index the first backup.
  ASSERT_EQ(backups().size(), 1u);
  std::string backup = joinPath({install.backupDir(), backups()[0]});
  EXPECT_TRUE(inOrder(out.text(), {header(), "[1/7] 获取更新清单\n", "[2/7] 验证数字签名和平台信息\n", rows("4.2.1"),
                                   "[3/7] 下载更新包（" + size + "）\n", "[OK] 下载完成（" + size + "）\n",
                                   "[4/7] 校验 SHA-256、大小和归档安全边界\n", "[5/7] 停止当前服务\n",
                                   "[6/7] 备份当前版本并切换程序文件\n", "[7/7] 启动新版本并验证\n",
                                   "[OK] 更新完成: 4.1.0 -> 4.2.1\n", rowLine("备份目录", backup)}));
  // The order check allows further text after its last piece; this one makes the backup row the
  // end of the output.
  EXPECT_TRUE(out.text().ends_with(rowLine("备份目录", backup)));

  // Installed, verified and started again.
  EXPECT_EQ(installedVersion(), "4.2.1");
  int64_t newPid = mainProgram();
  EXPECT_GT(newPid, 0);
  EXPECT_NE(newPid, oldPid);
  EXPECT_EQ(test::readText(install.root.path("static/index.html")), "<h1>Korvo 4.2.1</h1>\n");
  // This file exists in the 4.1.0 static directory alone. Its absence shows that the directory was
  // replaced as a whole rather than copied over.
  EXPECT_FALSE(test::exists(install.root.path("static/old-only.css")));
  EXPECT_FALSE(test::exists(install.root.path("manager.bat")));  // the new launcher retires the legacy ones
  EXPECT_TRUE(test::exists(install.root.path("Korvo 管理器.bat")));
  EXPECT_TRUE(test::exists(install.root.path("bin/" + stagedManagerName())));
  // The user's configuration has to come through the switch byte for byte.
  EXPECT_EQ(test::readText(install.root.path("application.properties")), config);

  // The backup holds the old version and the SQLite database.
  EXPECT_TRUE(std::regex_match(backups()[0], std::regex("4\\.1\\.0_[0-9]{8}_[0-9]{6}_" +
                                                        std::to_string(currentProcessID()))))
      << backups()[0];
  EXPECT_EQ(test::readText(joinPath({backup, "korvo", "korvo-pro.fixture.properties"})), "version=4.1.0\n");
  auto descriptor = readProperties(joinPath({backup, "manager-backup.properties"}));
  EXPECT_EQ(descriptor.get("databaseType"), "sqlite");
  EXPECT_EQ(descriptor.get("databaseIncluded"), "true");

  // Listed, and the way back.
  out.clear();
  ASSERT_TRUE(isOk(run({"--list-backups"}))) << err.text();
  EXPECT_NE(out.text().find(backups()[0]), std::string::npos) << out.text();
  out.clear();
  // The rollback takes the bare directory name as the listing shows it, not a path. The program
  // was running, so it must be running again afterwards.
  ASSERT_TRUE(isOk(run({"--rollback", backups()[0], "--yes"}))) << err.text() << out.text();
  EXPECT_EQ(installedVersion(), "4.1.0");
  EXPECT_GT(mainProgram(), 0);
  EXPECT_EQ(test::readText(install.root.path("static/index.html")), "<h1>Korvo 4.1.0</h1>\n");
}

// A program that was stopped before the update must not be started by it. The database type comes
// from the JDBC address, and with an external one both options are needed to go on without a
// question.
TEST_F(UpdateCommand, StoppedMainProgramStaysStoppedWithExternalDatabaseDeclaredBackedUp) {
  useCase("release");
  install.configure("spring.datasource.url=jdbc:mysql://db:3306/korvo\n");
  Error e = run({"--yes", "--external-db-backed-up"});
  ASSERT_TRUE(isOk(e)) << err.text();
  // The warnings are printed even though the backup has been declared, and nothing else may reach
  // the error output.
  EXPECT_EQ(err.text(),
            "[!!] 当前使用 mysql 外部数据库，管理器不会自动备份数据库\n"
            "[!!] 继续更新前，请先使用数据库工具完成一致性备份\n"
            "[!!] 若新版本已执行 Flyway，回滚程序前必须先恢复对应数据库备份\n");
  EXPECT_TRUE(inOrder(out.text(), {"[5/7] 服务当前未运行，无需停止\n", "[6/7] 备份当前版本并切换程序文件\n",
                                   "[7/7] 验证新版本，保持服务停止状态\n", "[OK] 更新完成: 4.1.0 -> 4.2.1\n"}));
  // Step 5 has two wordings; the one that announces a stop must not appear when nothing was
  // running.
  EXPECT_EQ(out.text().find("停止当前服务"), std::string::npos);
  EXPECT_EQ(mainProgram(), 0);
  EXPECT_EQ(installedVersion(), "4.2.1");
  ASSERT_EQ(backups().size(), 1u);
  // The descriptor records that the database is not in this backup, in contrast to the SQLite
  // case.
  auto descriptor = readProperties(joinPath({install.backupDir(), backups()[0], "manager-backup.properties"}));
  EXPECT_EQ(descriptor.get("databaseType"), "mysql");
  EXPECT_EQ(descriptor.get("databaseIncluded"), "false");
}

TEST_F(UpdateCommand, BackupNameKeepsAnInstalledVersionWithSeparatorsInsideTheBackupDirectory) {
  useCase("v-prefix");
  install.version("4.1.0-a/../../x\\..\\y:z");
  auto namesBefore = test::listDir(install.root.root());
  std::string message = messageOf(run({"--yes"}));
  // The manifest's v4.2.1 is not the text the new program prints: installed, then put back.
  EXPECT_EQ(message, "更新包版本不符，期望 v4.2.1，实际 4.2.1；已自动恢复回滚前版本");
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_TRUE(backups()[0].starts_with("4.1.0-a_.._.._x_.._y_z_")) << backups()[0];
  // Nothing new in the root but the backup directory and the lock every change holds there.
  namesBefore.push_back("backup");
  namesBefore.push_back(".korvo-manager.lock");
  namesBefore.push_back(".korvo-last-update.properties");
  std::sort(namesBefore.begin(), namesBefore.end());
  EXPECT_EQ(test::listDir(install.root.root()), namesBefore);
}

// One command line and the error it must end with; an empty channelVariable stands for no channel
// chosen by the environment.
struct optionCase {
  const char* name;
  argList args;
  const char* channelVariable;
  const char* error;  // nullptr: succeeds after printing the usage
};

const char* const kUsage =
    "用法: update [--check [--json]] [--channel stable|prerelease] [--yes] [--external-db-backed-up]\n"
    "      update --list-backups [--json]\n"
    "      update --rollback [备份目录名] [--yes]\n";

TEST_F(UpdateCommand, OptionsAndChannelsEndBeforeAnythingIsFetched) {
  useCase("release");
  const optionCase cases[] = {
      {"channel without value", {"--channel"}, "", "--channel 缺少值"},
      {"channel takes the next word", {"--channel", "--yes"}, "", "不支持的更新通道: --yes"},
      {"forwarding words later on", {"--yes", "--rollback"}, "", "update 不支持选项: --rollback"},
      {"list-backups later on", {"--check", "--list-backups"}, "", "update 不支持选项: --list-backups"},
      {"error before help", {"--bogus", "-h"}, "", "update 不支持选项: --bogus"},
      {"help before error", {"-h", "--bogus"}, "", nullptr},
      {"long help", {"--yes", "--help"}, "beta", nullptr},
      {"channel from the environment", {"--yes"}, "beta", "不支持的更新通道: beta"},
      {"channel names are exact", {"--channel", "Stable"}, "", "不支持的更新通道: Stable"},
      {"option over environment", {"--channel", "nightly"}, "stable", "不支持的更新通道: nightly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out.clear();
    err.clear();
    setEnvironmentValue("KORVO_UPDATE_CHANNEL", c.channelVariable);
    Error e = run(c.args);
    // The command line's own refusals print themselves and the usage; the update's failures are
    // printed by the entry.
    const bool refused = c.error && (std::string_view(c.error).starts_with("update 不支持选项") ||
                                     std::string_view(c.error) == "--channel 缺少值");
    if (c.error) {
      EXPECT_EQ(messageOf(e), c.error);
      EXPECT_EQ(out.text(), refused ? kUsage : "");
      EXPECT_EQ(err.text(), refused ? "[ER] " + std::string(c.error) + "\n" : "");
    } else {
      EXPECT_TRUE(isOk(e));
      EXPECT_EQ(out.text(), kUsage);
      EXPECT_EQ(err.text(), "");
    }
  }
  EXPECT_TRUE(backups().empty());
}

TEST_F(UpdateCommand, InstallRootIsCheckedBeforeTheChannelAndRefusesADriveRoot) {
  // An invalid channel is set on purpose: the message about the missing program shows that the
  // install root is looked at first.
  setEnvironmentValue("KORVO_UPDATE_CHANNEL", "beta");
  ASSERT_FALSE(removeFile(install.binary));
  EXPECT_EQ(messageOf(run({"--yes"})), "主程序不存在: " + install.binary);

  // On Windows the drive is the first two characters of the path, so a root on drive C gives "C:"
  // plus a backslash.
  std::string driveRoot = kWindows ? install.root.root().substr(0, 2) + "\\" : "/";
  // Changed on the existing app. The program file is still missing, so the refusal of the
  // directory has to come before that check too.
  context->root = driveRoot;
  setEnvironmentValue("KORVO_UPDATE_CHANNEL", "");
  useCase("current");
  EXPECT_EQ(messageOf(run({"--yes"})), "拒绝在危险目录执行更新: " + driveRoot);
  EXPECT_EQ(out.text(), "");
}

TEST_F(UpdateCommand, ChannelChoosesTheManifestAndTheOptionWinsOverTheEnvironment) {
  // Moves the built-in location instead of setting a custom address, so the channel alone picks
  // the manifest: 4.1.0 on stable, 4.2.1 on prerelease.
  origin.baseURL = test::serverURL("/pub/channels/KORVO-PRO/");
  setEnvironmentValue("KORVO_UPDATE_CHANNEL", "stable");
  ASSERT_TRUE(isOk(run({"--check"})));
  EXPECT_TRUE(inOrder(out.text(), {rows("4.1.0"), "[OK] 当前已是最新版本或高于已发布版本\n"}));

  out.clear();
  // The environment still says stable here, so reaching 4.2.1 proves that the option wins.
  Error e = run({"--check", "--channel", "prerelease"});
  // Status 2 is how a check reports a newer version; it travels as an Error although nothing
  // failed.
  EXPECT_EQ(e.exitCode(), std::optional<int>(2));
  EXPECT_TRUE(out.text().ends_with(rows("4.2.1", "prerelease"))) << out.text();

  out.clear();
  setEnvironmentValue("KORVO_UPDATE_CHANNEL", "prerelease");
  EXPECT_EQ(run({"--check"}).exitCode(), std::optional<int>(2));
  EXPECT_TRUE(out.text().ends_with(rows("4.2.1", "prerelease"))) << out.text();
}

// The variables set for one run and the message it must end with.
struct urlCase {
  const char* name;
  std::vector<std::pair<const char*, std::string>> variables;
  std::string error;  // empty: reaches the manifest and finds the installation current
};

// An address equal to the default needs no allowance, whichever variable names it. Anything else
// does, including a signature address on its own, and the allowance is compared exactly, so "TRUE"
// is not enough. It does not lift the demand for HTTPS.
TEST_F(UpdateCommand, CustomLocationsNeedTheExactAllowance) {
  std::string defaultManifest = origin.baseURL + "latest-release.properties";
  std::string plainHTTP = "http://localhost:" +
                          readProperties(joinPath({test::serverState(), "server.txt"})).get("http_port") +
                          "/pub/channels/KORVO-PRO/latest-release.properties";
  // The server's log may already hold requests from other tests, so the final comparison is made
  // against this starting text.
  std::string defaultRequests = test::caseRequests("default");
  const std::string gate = "检测到自定义更新地址；如确需使用，请设置 KORVO_UPDATE_ALLOW_CUSTOM_URL=true";
  const urlCase cases[] = {
      {"the default spelled out", {{"KORVO_UPDATE_MANIFEST_URL", defaultManifest}}, ""},
      {"the default through the older name", {{"KORVO_UPDATE_METADATA_URL", defaultManifest}}, ""},
      {"a signature elsewhere", {{"KORVO_UPDATE_SIGNATURE_URL", test::caseURL("channels/KORVO-PRO", "latest-release.properties.sig")}}, gate},
      {"another manifest", {{"KORVO_UPDATE_MANIFEST_URL", test::caseURL("channels/KORVO-PRO")}}, gate},
      {"allowance in capitals",
       {{"KORVO_UPDATE_MANIFEST_URL", test::caseURL("channels/KORVO-PRO")}, {"KORVO_UPDATE_ALLOW_CUSTOM_URL", "TRUE"}}, gate},
      {"allowed", {{"KORVO_UPDATE_MANIFEST_URL", test::caseURL("channels/KORVO-PRO")}, {"KORVO_UPDATE_ALLOW_CUSTOM_URL", "true"}}, ""},
      {"older name allowed",
       {{"KORVO_UPDATE_METADATA_URL", test::caseURL("channels/KORVO-PRO")}, {"KORVO_UPDATE_ALLOW_CUSTOM_URL", "true"}}, ""},
      {"plain HTTP allowed but refused by the download",
       {{"KORVO_UPDATE_MANIFEST_URL", plainHTTP}, {"KORVO_UPDATE_ALLOW_CUSTOM_URL", "true"}},
       "下载更新清单失败: 仅允许 HTTPS 地址: " + plainHTTP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out.clear();
    // Cleared in every pass, or an allowance or address from the row before would decide this one.
    for (const char* name : test::kUpdateVariables) setEnvironmentValue(name, "");
    for (const auto& [name, value] : c.variables) setEnvironmentValue(name, value);
    Error e = run({"--yes"});
    if (c.error.empty()) {
      EXPECT_TRUE(isOk(e));
      EXPECT_TRUE(out.text().ends_with(rows("4.1.0") + "[OK] 当前已是最新版本或高于已发布版本\n")) << out.text();
    } else {
      EXPECT_EQ(messageOf(e), c.error);
    }
  }
  // The two spellings of the default went to the default location.
  EXPECT_EQ(test::caseRequests("default"),
            defaultRequests + "default/KORVO-PRO/latest-release.properties\ndefault/KORVO-PRO/latest-release.properties.sig\n"
            "default/KORVO-PRO/latest-release.properties\ndefault/KORVO-PRO/latest-release.properties.sig\n");
}

TEST_F(UpdateCommand, InstalledVersionAsNewOrNewerFetchesNoPackage) {
  for (const char* name : {"current", "older"}) {
    // With nothing newer, a check and a real update behave alike: both succeed and print the same
    // text, so one expected output serves all four runs.
    for (bool check : {false, true}) {
      SCOPED_TRACE(std::string(name) + (check ? " --check" : ""));
      out.clear();
      useCase(name);
      Error e = run(check ? argList{"--check"} : argList{"--yes"});
      EXPECT_TRUE(isOk(e)) << messageOf(e);
      std::string latest = std::string(name) == "current" ? "4.1.0" : "4.0.9";
      EXPECT_EQ(out.text(), header() + "[1/7] 获取更新清单\n[2/7] 验证数字签名和平台信息\n" + rows(latest) +
                                "[OK] 当前已是最新版本或高于已发布版本\n");
    }
    // The log gathers requests per case, so this one look covers both runs above.
    EXPECT_TRUE(onlyManifestFetched(name));
  }
  EXPECT_TRUE(backups().empty());
}

TEST_F(UpdateCommand, CheckWithANewerVersionEndsAfterTheRowsWithStatusTwo) {
  // This case is shared with the test for runs without a terminal. Neither may fetch the package,
  // because a download by one would show up in the log that the other examines.
  useCase("check");
  Error e = run({"--check"});
  EXPECT_EQ(e.exitCode(), std::optional<int>(2));
  EXPECT_EQ(out.text(), header() + "[1/7] 获取更新清单\n[2/7] 验证数字签名和平台信息\n" + rows("4.2.1"));
  EXPECT_EQ(err.text(), "");
  EXPECT_TRUE(onlyManifestFetched("check"));
}

TEST_F(UpdateCommand, WithoutATerminalOnlyYesProceedsAndAnExternalDatabaseNeedsItsDeclaration) {
  // The command asks a question when a terminal is attached, and the refusals expected below would
  // not occur.
  if (terminalAttached(standardStream::input)) GTEST_SKIP() << "standard input is a terminal; this test needs it not to be";
  useCase("check");
  auto before = install.snapshot();
  // An empty database name leaves the default SQLite configuration. For the others "--yes" alone
  // is refused as well, since it does not declare a database backup.
  struct {
    const char* database;
    argList args;
    std::string error;
  } cases[] = {
      {"", {}, "当前不是交互终端，请使用 update --yes"},
      {"mysql", {}, "当前不是交互终端；请先完成数据库备份，再同时使用 --yes --external-db-backed-up"},
      {"mysql", {"--yes"}, "外部数据库不在自动备份范围内；请先完成数据库备份，再同时使用 --yes --external-db-backed-up"},
      {"postgresql", {"-y"}, "外部数据库不在自动备份范围内；请先完成数据库备份，再同时使用 --yes --external-db-backed-up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.database) + " " + (c.args.empty() ? "" : c.args[0]));
    out.clear();
    err.clear();
    // Here the type is recognised from the driver class, such as org.mysql.Driver, where other
    // tests use the JDBC address.
    install.configure(*c.database ? sformat("spring.datasource.driver-class-name=org.%s.Driver\n", c.database) : "");
    EXPECT_EQ(messageOf(run(c.args)), c.error);
    EXPECT_TRUE(out.text().ends_with(rows("4.2.1"))) << out.text();
    std::string warnings = *c.database ? sformat("[!!] 当前使用 %s 外部数据库，管理器不会自动备份数据库\n"
                                                 "[!!] 继续更新前，请先使用数据库工具完成一致性备份\n"
                                                 "[!!] 若新版本已执行 Flyway，回滚程序前必须先恢复对应数据库备份\n",
                                                 c.database)
                                         : "";
    EXPECT_EQ(err.text(), warnings);
  }
  // The loop rewrote application.properties; the original text has to be back before the snapshots
  // can be compared.
  install.configure("");
  EXPECT_EQ(install.snapshot(), before);
  EXPECT_TRUE(onlyManifestFetched("check"));
}

TEST_F(UpdateCommand, TooLittleFreeSpaceStopsBeforeTheDownload) {
  std::string volume = joinPath({test::serverState(), "small-volume"});
  if (!test::exists(joinPath({volume, "mounted"})))
    GTEST_SKIP() << "no small volume: mounting a tmpfs was refused on this machine (update.packages.publish)";
  std::string root = joinPath({volume, "korvo 小 卷 " + std::to_string(currentProcessID())});
  (void)removeAll(root);
  test::copyFileForTest(test::fixtureExe("korvo-pro"), joinPath({root, "korvo", test::mainProgramName()}));
  test::writeText(joinPath({root, "korvo", "korvo-pro.fixture.properties"}), "version=4.1.0\n");
  test::writeText(joinPath({root, "application.properties"}), "korvo.log.path=运行 日志\n");
  auto made = newAppAt(root, out, err);
  ASSERT_TRUE(made.has_value());
  auto small = std::move(*made);

  auto manifest = readProperties(test::caseFile("release"));
  std::string prefix = "artifact." + std::string(kPlatformKey) + ".";
  const int64_t unpacked = std::stoll(manifest.get(prefix + "uncompressedSize"));
  // The work area is elsewhere, yet the small volume holds the package as well: it is kept below
  // backup so that a broken download resumes.
  ASSERT_NE(volumeOf(root).value_or("a"), volumeOf(systemTempDir()).value_or("b"));
  const spaceTaken backup = installationBackupSpace(*small);
  const uint64_t unit = installAllocationUnit(*small);
  const int64_t size = std::stoll(manifest.get(prefix + "size"));
  int64_t needed = static_cast<int64_t>(backup.bytes + backup.files * unit + unit) + unpacked + size;
  auto free = availableDisk(root);
  ASSERT_TRUE(free.has_value());
  ASSERT_LT(*free, static_cast<uint64_t>(needed)) << "the published release is too small for this test";

  useCase("release");
  Error e = updateLine(*small, {"--yes"});
  EXPECT_EQ(messageOf(e), sformat("磁盘空间不足，至少需要 %d 字节可用空间", needed));
  EXPECT_EQ(out.text().find("[3/7]"), std::string::npos);
  small.reset();
  (void)removeAll(root);
}

TEST_F(UpdateCommand, FreeSpaceMustCoverThePackageTwiceItsUnpackedSizeAndTheBackup) {
  useCase("bad-digest");
  auto manifest = readProperties(test::caseFile("bad-digest"));
  std::string prefix = "artifact." + std::string(kPlatformKey) + ".";
  const int64_t unpacked = std::stoll(manifest.get(prefix + "uncompressedSize"));
  const int64_t work = std::stoll(manifest.get(prefix + "size"));
  // Space as the volume hands it out: the backup's files rounded up, and the unpacked package
  // with as many files as the installation has.
  const spaceTaken taken = installationBackupSpace(*context);
  const uint64_t unit = installAllocationUnit(*context);
  const int64_t backup = static_cast<int64_t>(taken.bytes);
  ASSERT_GT(backup, static_cast<int64_t>(test::readText(context->binary).size()))
      << "the backup counts the main program and more";
  ASSERT_GE(taken.bytes, taken.files * unit) << "every file takes at least one allocation unit";
  // The package is kept below backup, on the installation's volume, like the rest.
  const int64_t needed = backup + unpacked + static_cast<int64_t>(taken.files * unit + unit) + work;
  const int64_t withoutBackup = needed - backup;
  struct {
    const char* name;
    Result<uint64_t> free;
    std::string error;
  } cases[] = {
      {"one byte short", static_cast<uint64_t>(needed - 1), sformat("磁盘空间不足，至少需要 %d 字节可用空间", needed)},
      {"room for the package but not the backup", static_cast<uint64_t>(withoutBackup),
       sformat("磁盘空间不足，至少需要 %d 字节可用空间", needed)},
      // Enough, or unknown: the update goes on to the download (and this package's digest stops it).
      {"exactly enough", static_cast<uint64_t>(needed), "更新包 SHA-256 校验失败"},
      {"unknown", fail(Error::make("no answer")), "更新包 SHA-256 校验失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out.clear();
    std::vector<std::string> asked;
    context->freeDisk = [&](const std::string& path) {
      asked.push_back(path);
      return c.free;
    };
    EXPECT_EQ(messageOf(run({"--yes"})), c.error);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), install.root.root());
    EXPECT_EQ(out.text().find("[3/7]") != std::string::npos, c.error == "更新包 SHA-256 校验失败") << out.text();
  }
}

// An immutable file (chattr +i), natively: inside korvo it moves with its directory, so the update
// succeeds and only the trash it is left in is a warning; as a whole entry it refuses the move, so
// the update fails before that entry changed and the ones already swapped are renamed back.
TEST_F(UpdateCommand, AnImmutableFileLeavesTheInstallationWholeEitherWay) {
  if (kWindows) GTEST_SKIP() << "the immutable attribute is Linux's";
  if (!runningAsRoot()) GTEST_SKIP() << "chattr +i needs root";
  struct row {
    const char* name;
    const char* relative;
    bool updates;
  } rows[] = {{"inside korvo", "korvo/lib/held.jar", true}, {"a whole entry", "使用说明.md", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string file = install.root.path(r.relative);
    test::writeText(file, "held bytes");
    install.version("4.1.0");
    useCase("release");
    startMainProgram();
    auto before = install.snapshot();
    ASSERT_EQ(std::system(("chattr +i '" + file + "'").c_str()), 0);
    err.clear();
    Error e = run({"--yes"});
    std::string trashed;
    for (const auto& name : test::listDir(install.backupDir()))
      if (name.starts_with(".korvo-trash-")) trashed = joinPath({install.backupDir(), name, "old", r.relative});
    if (!trashed.empty()) (void)std::system(("chattr -i '" + trashed + "'").c_str());
    (void)std::system(("chattr -i '" + file + "' 2>/dev/null").c_str());
    if (r.updates) {
      EXPECT_FALSE(e) << messageOf(e);
      EXPECT_EQ(installedVersion(), "4.2.1");
      EXPECT_NE(err.text().find("[!!] 无法删除替换下来的旧文件 "), std::string::npos) << err.text();
    } else {
      EXPECT_EQ(messageOf(e).rfind("安装新版本失败: 无法替换 使用说明.md: " + file + " 被占用或无法移动: ", 0), 0u) << messageOf(e);
      EXPECT_TRUE(messageOf(e).ends_with("；已自动恢复回滚前版本")) << messageOf(e);
      EXPECT_EQ(withoutStagedManager(install.snapshot()), withoutStagedManager(before));
    }
    EXPECT_GT(mainProgram(), 0);
    EXPECT_FALSE(test::exists(operationMarkerPath(*context)));
    ASSERT_FALSE(stopMainProgram(*context));
    (void)removeFile(file);
  }
}

// What a killed run left (staging and trash below backup/, a work area in the temporary directory
// whose process is gone) is named by diagnose with its size and removed by the next update before
// its free-space check; a work area whose process still runs is left alone.
TEST_F(UpdateCommand, LeftoversOfAKilledRunAreNamedAndRemovedByTheNextUpdate) {
  useCase("release");
  constexpr int64_t kGone = 4194300;  // above any PID this machine or Wine hands out
  const std::string staging = joinPath({install.backupDir(), ".korvo-staging-" + std::to_string(kGone) + "-7"});
  const std::string trash = joinPath({install.backupDir(), ".korvo-trash-" + std::to_string(kGone) + "-8"});
  const std::string work = joinPath({systemTempDir(), "korvo-update-" + std::to_string(kGone) + "-9"});
  startMainProgram();
  const std::string alive = joinPath({systemTempDir(), "korvo-update-" + std::to_string(mainProgram()) + "-9"});
  test::writeText(joinPath({staging, "package", "static", "a.js"}), std::string(5000, 'a'));
  test::writeText(joinPath({trash, "old", "korvo", "lib.jar"}), "old");
  test::writeText(joinPath({work, "update.package"}), std::string(3000, 'p'));
  test::writeText(joinPath({alive, "update.package"}), "someone else's");

  std::string named;
  for (const auto& check : localDiagnosticChecks(*context))
    if (check.name == "临时目录") named = check.detail;
  EXPECT_NE(named.find(staging + "（"), std::string::npos) << named;
  EXPECT_NE(named.find(trash + "（"), std::string::npos) << named;
  EXPECT_NE(named.find(work + "（2.9 KiB）"), std::string::npos) << named;
  EXPECT_EQ(named.find(alive), std::string::npos) << "a running process's work area is not a leftover";
  auto listed = listBackups(*context);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 0u) << "the backup list passes over them";
  EXPECT_EQ(incompleteBackups(*context).size(), 0u) << "they are no incomplete backups either";

  ASSERT_FALSE(run({"--yes"}));
  EXPECT_FALSE(test::exists(staging));
  EXPECT_FALSE(test::exists(trash));
  EXPECT_FALSE(test::exists(work));
  EXPECT_TRUE(test::exists(alive));
  (void)removeAll(alive);
  for (const auto& name : test::listDir(install.backupDir()))
    EXPECT_FALSE(name.starts_with(".korvo-")) << name << " is left after a successful update";
}

// Where no rename can serve (staging on another volume, played here), each entry is removed and
// copied instead, with a warning that the outage grows; a failure after such a copy is undone
// from the backup.
TEST_F(UpdateCommand, WithoutRenamesTheEntriesAreCopiedAndStillRecovered) {
  const int64_t crossDevice = kWindows ? 17 : 18;  // ERROR_NOT_SAME_DEVICE, EXDEV
  context->renameForChange = [&](const std::string& from, const std::string& to) {
    if (dirName(from) == install.root.root() || dirName(to) == install.root.root())
      return Error::system("rename across volumes", {crossDevice, systemErrorKind::other});
    return renameReplace(from, to, context->limits.fileBusyWait);
  };
  const std::string warning = "[!!] 暂存目录与安装目录无法互相改名（不在同一卷上），改为复制文件，停机时间随安装大小增长\n";
  struct row {
    const char* useCase;
    const char* error;
    const char* version;
  } rows[] = {{"v-prefix", "更新包版本不符，期望 v4.2.1，实际 4.2.1；已自动恢复回滚前版本", "4.1.0"},
              {"release", "<no error>", "4.2.1"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.useCase);
    useCase(r.useCase);
    startMainProgram();
    auto before = install.snapshot();
    err.clear();
    EXPECT_EQ(messageOf(run({"--yes"})), r.error);
    EXPECT_NE(err.text().find(warning), std::string::npos) << err.text();
    EXPECT_EQ(installedVersion(), r.version);
    EXPECT_GT(mainProgram(), 0);
    if (std::string(r.error) != "<no error>") {
      EXPECT_EQ(withoutStagedManager(install.snapshot()), withoutStagedManager(before));
    }
  }
}

// The program was running before, so after the automatic restore it has to run again at the old
// version. The mismatch shows up after the files were switched, which is why a backup remains.
TEST_F(UpdateCommand, VersionMismatchAfterInstallIsRolledBackAndRestarted) {
  useCase("v-prefix");
  startMainProgram();
  auto before = install.snapshot();
  Error e = run({"--yes"});
  EXPECT_EQ(messageOf(e), "更新包版本不符，期望 v4.2.1，实际 4.2.1；已自动恢复回滚前版本");
  EXPECT_EQ(installedVersion(), "4.1.0");
  EXPECT_GT(mainProgram(), 0);
  // Files, configuration and database must match by hash; the manager staged by the restore is the
  // one accepted difference.
  EXPECT_EQ(withoutStagedManager(install.snapshot()), before);
  EXPECT_EQ(backups().size(), 1u);
}

// With korvo.health.path a new version that listens but answers 500 has not started: the update is
// rolled back, and the restored version is started only as far as it passes the same check.
TEST_F(UpdateCommand, AnUnhealthyNewVersionIsRolledBackAndTheRestoredOneMustPassTheCheck) {
  useCase("unhealthy");
  install.configure("korvo.health.path=/actuator/health\n");
  startMainProgram();
  context->limits.readinessWait = 3s;
  const std::string programLog = context->logFile();
  auto before = install.snapshot();
  std::string message = messageOf(run({"--yes"}));
  EXPECT_TRUE(message.starts_with("新版本启动失败: 健康检查 /actuator/health 未在等待时间内通过（最后一次: HTTP 500）"))
      << message;
  EXPECT_TRUE(message.ends_with("；已自动恢复回滚前版本")) << message;
  EXPECT_EQ(installedVersion(), "4.1.0");
  EXPECT_GT(mainProgram(), 0);
  EXPECT_EQ(withoutStagedManager(install.snapshot()), withoutStagedManager(before));
  // The first start and the restored one each passed the check.
  const std::string log = test::readText(programLog);
  size_t passes = 0;
  for (size_t at = log.find("health /actuator/health 200"); at != std::string::npos;
       at = log.find("health /actuator/health 200", at + 1))
    ++passes;
  EXPECT_GE(passes, 2u) << log;
}

TEST_F(UpdateCommand, NewVersionThatDoesNotStartWithPostgreSQLIsRestoredAndLeftStopped) {
  useCase("no-start");
  // Set before the start and the snapshot, so that the restored configuration is compared with
  // this one.
  install.configure("spring.datasource.url=jdbc:postgresql://db/korvo\n");
  startMainProgram();
  auto before = install.snapshot();
  Error e = run({"--yes", "--external-db-backed-up"});
  std::string message = messageOf(e);
  // The cause in the middle is left open; the test fixes how the message begins and ends.
  EXPECT_TRUE(message.starts_with("新版本启动失败: ")) << message;
  EXPECT_TRUE(message.ends_with("；程序文件和配置已恢复，但 postgresql 数据库无法自动回滚，因此未启动旧程序；"
                                "请恢复匹配的数据库备份后再启动"))
      << message;
  // The program was running before the update, yet it stays stopped: its external database may
  // already have been changed and cannot be put back automatically.
  EXPECT_EQ(mainProgram(), 0);
  EXPECT_EQ(installedVersion(), "4.1.0");
  EXPECT_EQ(withoutStagedManager(install.snapshot()), before);
}

// Staging and the backup both live below backup/: a file in its place stops the update before
// anything is stopped or changed.
TEST_F(UpdateCommand, NoRoomBesideTheInstallationChangesNothingAndKeepsTheProgramRunning) {
  useCase("v-prefix");
  test::writeText(install.backupDir(), "a file where the backups should go\n");
  startMainProgram();
  int64_t pid = mainProgram();
  auto before = install.snapshot();
  std::string message = messageOf(run({"--yes"}));
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(out.text().find("[5/7]"), std::string::npos) << out.text();
  EXPECT_EQ(install.snapshot(), before);
  EXPECT_EQ(mainProgram(), pid) << "nothing was stopped";
  EXPECT_EQ(installedVersion(), "4.1.0");
}

// A move the system refuses (Windows refuses to rename a directory with a file held open inside,
// played here): the update fails before that entry changed, the entries already swapped are
// renamed back, and the program runs again with no marker left and nothing to repair by hand.
TEST_F(UpdateCommand, ARefusedMoveIsRenamedBackAndTheProgramRunsAgain) {
  useCase("release");
  startMainProgram();
  auto before = install.snapshot();
  const std::string refused = install.root.path("static");
  context->renameForChange = [&](const std::string& from, const std::string& to) {
    if (from == refused) return Error::system("rename refused", {32, systemErrorKind::sharingViolation});
    return renameReplace(from, to, context->limits.fileBusyWait);
  };
  std::string message = messageOf(run({"--yes"}));
  EXPECT_EQ(message, "安装新版本失败: 无法替换 static: " + refused + " 被占用或无法移动: rename refused；已自动恢复回滚前版本");
  EXPECT_EQ(installedVersion(), "4.1.0");
  EXPECT_GT(mainProgram(), 0);
  EXPECT_EQ(withoutStagedManager(install.snapshot()), before);
  EXPECT_FALSE(test::exists(operationMarkerPath(*context)));
  std::vector<std::string> left;
  for (const auto& name : test::listDir(install.backupDir()))
    if (name.starts_with(".korvo-")) left.push_back(name);
  EXPECT_EQ(left, std::vector<std::string>{}) << "staging and trash go on every way out";
}

// A page of the installation held open for good without delete sharing (as a running JVM or an
// antivirus scanner holds a file): Wine moves the directory anyway, Windows refuses. Either way
// the update succeeds or fails whole, the program runs again, and nothing needs a manual repair:
// a held file left in the trash is a warning, and the next update removes it.
TEST_F(UpdateCommand, AFileHeldForGoodLeavesTheInstallationWholeEitherWay) {
  if (!kWindows) GTEST_SKIP() << "only Windows holds a file against deletion";
  useCase("release");
  context->limits.fileBusyWait = 300ms;
  startMainProgram();
  auto before = install.snapshot();
  const std::string page = install.root.path("static/index.html");
  test::jvmHolder held(page, joinPath({temp.path(), "held"}), "forever", 120s);
  ASSERT_TRUE(held.holding()) << held.failure();

  Error e = run({"--yes"});
  if (e) {
    EXPECT_TRUE(messageOf(e).starts_with("安装新版本失败: 无法替换 static: " + page + " 被占用或无法移动: ")) << messageOf(e);
    EXPECT_TRUE(messageOf(e).ends_with("；已自动恢复回滚前版本")) << messageOf(e);
    EXPECT_EQ(installedVersion(), "4.1.0");
    EXPECT_EQ(withoutStagedManager(install.snapshot()), before);
  } else {
    EXPECT_EQ(installedVersion(), "4.2.1");
    EXPECT_NE(err.text().find("[!!] 无法删除替换下来的旧文件 "), std::string::npos) << err.text();
  }
  EXPECT_GT(mainProgram(), 0);
  EXPECT_FALSE(test::exists(operationMarkerPath(*context)));
}

// The flag afterBackup marks a package that gets as far as being installed and has to be undone.
struct hostileCase {
  const char* name;
  std::string error;     // the whole message, or its beginning when `prefix` is set
  bool prefix = false;
  bool afterBackup = false;
};

TEST_F(UpdateCommand, HostilePackagesLeaveTheInstallationAsItWas) {
  // The order matters: "no-start" leaves a backup and a staged manager behind, so it has to come
  // after the rows that expect no backups and an unchanged snapshot.
  const hostileCase cases[] = {
      {"bad-digest", "更新包 SHA-256 校验失败"},
      {"traversal", "更新包包含不安全路径: korvo-pro-4.2.1/../../korvo-escape.bat"},
      {"size-lie", "zip: entry longer than its declared size"},
      {"other-key", "更新清单数字签名不匹配"},
      {"other-signature", "更新清单数字签名不匹配"},
      {"no-start", "新版本启动失败: ", true, true},
  };
  startMainProgram();
  auto before = install.snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t pid = mainProgram();
    useCase(c.name);
    Error e = run({"--yes"});
    std::string message = messageOf(e);
    if (c.prefix) EXPECT_TRUE(message.starts_with(c.error)) << message;
    else EXPECT_EQ(message, c.error);
    EXPECT_EQ(installedVersion(), "4.1.0");
    if (c.afterBackup) {
      EXPECT_TRUE(message.ends_with("；已自动恢复回滚前版本")) << message;
      EXPECT_EQ(withoutStagedManager(install.snapshot()), withoutStagedManager(before));
      EXPECT_GT(mainProgram(), 0);
    } else {
      EXPECT_EQ(install.snapshot(), before);
      // The same process ID means the running program was not even stopped: these packages are
      // refused before step 5.
      EXPECT_EQ(mainProgram(), pid);
      EXPECT_TRUE(backups().empty());
    }
  }
  // The entry in the "traversal" package climbs one level above the directory it is unpacked into,
  // so the file is looked for in the temporary directory and in its parent.
  EXPECT_FALSE(test::exists(joinPath({dirName(temp.path()), "korvo-escape.bat"})));
  EXPECT_FALSE(test::exists(temp / "korvo-escape.bat"));
}

// The arguments of one decision, the lines typed in reply, and the expected result together with
// the text printed on the way.
struct confirmCase {
  const char* name;
  const char* database;
  bool yes, backedUp, interactive;
  const char* input;
  std::optional<bool> proceed;  // nullopt: an error
  std::string output;
  std::string error;
};

// Tests the decision on its own, with neither server nor installation. With yes no question is
// asked, and an external database then needs backedUp. Without yes the declaration has no effect:
// a terminal gets the question, and no terminal is an error.
TEST(confirmUpdateTest, Decisions) {
  const std::string ask = "检测到新版本，是否下载并更新？ [y/N]: ";
  const std::string askDatabase = "是否已完成数据库备份并继续更新？ [y/N]: ";
  const std::string external = "外部数据库不在自动备份范围内；请先完成数据库备份，再同时使用 --yes --external-db-backed-up";
  // In the row with "maybe" and "n" the first answer is not understood, so a hint and the question
  // follow again, and the second answer declines. A refusal is a result of false, whereas input
  // that ends without an answer is an error.
  const confirmCase cases[] = {
      {"yes with SQLite", "sqlite", true, false, false, "", true, "", ""},
      {"yes with an unknown type counts as SQLite", "", true, false, false, "", true, "", ""},
      {"yes with MySQL", "mysql", true, false, true, "y\n", std::nullopt, "", external},
      {"yes with MySQL declared", "mysql", true, true, false, "", true, "", ""},
      {"asked and accepted", "sqlite", false, false, true, "Yes\n", true, ask, ""},
      {"asked again, then declined", "sqlite", false, false, true, "maybe\nn\n", false,
       ask + "输入无效，请输入 y 或 n\n" + ask + "已取消更新\n", ""},
      {"external question, declaration ignored", "postgresql", false, true, true, "y\n", true, askDatabase, ""},
      {"input ends", "sqlite", false, false, true, "", std::nullopt, ask, "EOF"},
      {"no terminal", "sqlite", false, true, false, "y\n", std::nullopt, "", "当前不是交互终端，请使用 update --yes"},
      {"no terminal with MySQL", "mysql", false, true, false, "y\n", std::nullopt, "",
       "当前不是交互终端；请先完成数据库备份，再同时使用 --yes --external-db-backed-up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stringLineReader in(c.input);
    stringWriter out;
    auto r = confirmUpdate(c.database, c.yes, c.backedUp, c.interactive, in, out);
    if (c.proceed) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, *c.proceed);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
    // Checked for errors too, so a question printed before a refusal that should come without one
    // is noticed.
    EXPECT_EQ(out.text(), c.output);
  }
}

TEST_F(UpdateCommand, ASignedInstallationTakesOnlyReleasesOfTheSameSigner) {
  if (!kWindows) GTEST_SKIP() << "Authenticode signatures exist on Windows only";
  const std::string signedA = joinPath({test::serverState(), "authenticode", "a.exe"});
  ASSERT_TRUE(test::exists(signedA)) << "the signed releases are made by update.packages.publish";
  test::copyFileForTest(signedA, install.binary);
  startMainProgram();
  const int64_t pid = mainProgram();
  const auto before = install.snapshot();
  struct row {
    const char* name;
    const char* expected;
  } rows[] = {
      {"release", "当前程序已签名，但新版本程序未签名，已拒绝更新: korvo\\korvo-pro.exe"},
      {"signed-b", "新版本程序的签名者与当前程序不同，已拒绝更新: korvo\\korvo-pro.exe（当前 CN=\"Korvo 发布者 A\", O=Korvo，"
                   "新版本 CN=\"Korvo 发布者 B\", O=Korvo）"},
      {"manager-unsigned", "当前程序已签名，但新版本程序未签名，已拒绝更新: bin\\korvo-manager.exe"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    useCase(r.name);
    out.clear();
    EXPECT_EQ(messageOf(run({"--yes"})), r.expected);
    EXPECT_EQ(out.text().find("[5/7]"), std::string::npos) << "nothing is stopped";
    EXPECT_EQ(mainProgram(), pid);
    EXPECT_EQ(install.snapshot(), before);
    EXPECT_TRUE(backups().empty());
  }
  useCase("signed-a");
  ASSERT_TRUE(isOk(run({"--yes"}))) << err.text();
  EXPECT_EQ(installedVersion(), "4.2.1");
}

TEST_F(UpdateCommand, DiagnoseWarnsOfAManifestThatExpiresWithinAWeek) {
  const std::string soon = readProperties(test::caseFile("expires-soon")).get("expiresAt");
  const std::string fresh = readProperties(test::caseFile("fresh")).get("expiresAt");
  ASSERT_FALSE(soon.empty());
  const int64_t now = nowUnixSeconds();
  struct row {
    const char* name;
    int64_t now;
    std::optional<std::string> expected;
  } rows[] = {
      {"release", now, std::nullopt},  // no expiry at all
      {"fresh", now, std::nullopt},
      {"fresh", *parseRFC3339(fresh) - 3600, "更新清单将于 " + fresh + " 过期，不足 7 天；请发布者重新签名（korvo-publish.py --resign）"},
      {"expires-soon", now, "更新清单将于 " + soon + " 过期，不足 7 天；请发布者重新签名（korvo-publish.py --resign）"},
      {"expired", now, "更新清单已过期: 2020-01-01T00:00:00Z"},
      {"other-key", now, std::nullopt},  // a manifest that cannot be read says nothing of its expiry
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " at " + std::to_string(r.now));
    useCase(r.name);
    EXPECT_EQ(manifestExpiryNotice(*context, origin, r.now), r.expected);
  }
  // Through the manager built with the test keys, as the administrator runs it.
  test::copyFileForTest(test::fixtureExe("korvo-manager-testkey"), install.root.manager());
  childResult diagnosis = install.root.run({"diagnose", "--json"}, childInput::null, "",
                                           {{"KORVO_UPDATE_MANIFEST_URL", test::caseURL("expires-soon")},
                                            {"KORVO_UPDATE_ALLOW_CUSTOM_URL", "true"}});
  auto document = test::parseJson(diagnosis.output);
  ASSERT_TRUE(document.has_value()) << diagnosis.output << diagnosis.errorOutput;
  std::string notice;
  for (const auto& check : (*document)["checks"].items)
    if (check["id"].text == "updateManifest" && check["level"].text == "warning") notice = check["message"].text;
  EXPECT_TRUE(notice.starts_with("更新清单将于 " + soon)) << diagnosis.output;
}

TEST_F(UpdateCommand, PartFilesOfOtherPackagesGoAndACorruptPartIsNotKept) {
  const propertyTable manifest = readProperties(test::caseFile("resume-corrupt"));
  const std::string key = "artifact." + std::string(kPlatformKey) + ".";
  const std::string sha = manifest.get(key + "sha256");
  const std::string part = joinPath({install.backupDir(), ".korvo-download-" + sha + ".part"});
  const std::string stale = joinPath({install.backupDir(), ".korvo-download-" + std::string(64, 'e') + ".part"});
  // A part of the right name whose bytes are not the package's: resumed, then refused by its digest.
  test::writeText(part, "these bytes are not the package");
  test::writeText(stale, "an older release");
  useCase("resume-corrupt");  // a server that answers Range
  EXPECT_EQ(messageOf(run({"--yes"})), "更新包 SHA-256 校验失败");
  EXPECT_FALSE(test::exists(stale)) << "the part of another package goes when a download starts";
  EXPECT_FALSE(test::exists(part)) << "a part that fails its digest would fail every later run too";
  EXPECT_EQ(installedVersion(), "4.1.0");

  // The next run fetches the whole package and installs it.
  ASSERT_TRUE(isOk(run({"--yes"}))) << err.text();
  EXPECT_EQ(installedVersion(), "4.2.1");
  EXPECT_FALSE(test::exists(part));
}

}  // namespace
}  // namespace korvo
