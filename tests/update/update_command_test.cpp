// The update command against the local HTTPS server, with releases of the stand-in main program
// made by the publisher tool, in an install root whose path holds a space and Chinese characters.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <vector>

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
#include "platform/system_probes.h"
#include "platform/process.h"
#include "platform/stdio.h"
#include "platform/system.h"
#include "update/update.h"
#include "update_env.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using test::isOk;
using test::rowLine;

std::string messageOf(const Error& e) { return e ? e.message() : std::string("<no error>"); }

// Whether every piece occurs in `text`, each after the one before.
::testing::AssertionResult inOrder(const std::string& text, const std::vector<std::string>& pieces) {
  size_t at = 0;
  for (const auto& p : pieces) {
    size_t found = text.find(p, at);
    if (found == std::string::npos) return ::testing::AssertionFailure() << "missing (in order): " << p << "\nin:\n" << text;
    at = found + p.size();
  }
  return ::testing::AssertionSuccess();
}

// The server was asked for the case's manifest and signature, and for nothing else of it.
::testing::AssertionResult onlyManifestFetched(const std::string& name) {
  std::string log = test::caseRequests(name);
  std::string manifest = name + "/latest-release.properties\n";
  if (log.find(manifest) == std::string::npos || log.find(name + "/latest-release.properties.sig\n") == std::string::npos)
    return ::testing::AssertionFailure() << "manifest or signature not fetched:\n" << log;
  for (size_t at = 0; at < log.size();) {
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
    origin = {test::serverURL("/pub/default/KORVO-PRO/"), test::testPublicKey()};
    makeContext();
  }

  void TearDown() override {
    for (const auto& name : test::listDir(temp.path()))
      EXPECT_FALSE(name.starts_with("korvo-update-")) << "left behind: " << name;
    for (int i = 0; i < 20; ++i) {
      auto pid = findProcess(install.binary, "");
      if (!pid || *pid == 0) break;
      (void)stopProcess(*pid, install.binary, 5s);
    }
    for (const auto& [name, value] : saved) setEnvironmentValue(name, value);
    for (const char* name : test::kUpdateVariables) setEnvironmentValue(name, "");
  }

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

  void useCase(const std::string& name) {
    setEnvironmentValue("KORVO_UPDATE_MANIFEST_URL", test::caseURL(name));
    setEnvironmentValue("KORVO_UPDATE_ALLOW_CUSTOM_URL", "true");
  }

  // The command line "update ..." against the test's origin.
  Error run(const argList& args) { return updateLine(*context, args); }
  Error updateLine(app& a, const argList& args) {
    argList line{"update"};
    line.insert(line.end(), args.begin(), args.end());
    return dispatchCommand(a, line, {.origin = &origin});
  }

  int64_t mainProgram() {
    auto pid = findProcess(install.binary, context->pidFile);
    return pid ? *pid : -1;
  }

  void startMainProgram() {
    ASSERT_TRUE(isOk(startPortable(*context, false))) << err.text();
    ASSERT_GT(mainProgram(), 0);
    out.clear();
    err.clear();
  }

  std::string installedVersion() { return programVersion(*context).version; }

  std::vector<std::string> backups() {
    return test::exists(install.backupDir()) ? test::listDir(install.backupDir()) : std::vector<std::string>{};
  }

  std::string header() const { return test::titleBlock("Korvo Pro 更新"); }
  std::string rows(const std::string& latest, const std::string& channel = "stable") const {
    return rowLine("当前版本", "4.1.0") + rowLine("最新版本", latest) + rowLine("更新通道", channel);
  }

  test::tempDir temp{"korvo 临时 目录"};
  std::vector<std::pair<std::string, std::string>> saved;
  test::updateInstall install;
  stringWriter out;
  stringWriter err;
  std::unique_ptr<app> context;
  updateOrigin origin;
};

// The snapshot without the manager a restore stages in bin from the backup (it is the installed
// manager's own copy).
std::map<std::string, std::string> withoutStagedManager(std::map<std::string, std::string> files) {
  files.erase("bin/" + stagedManagerName());
  return files;
}

TEST_F(UpdateCommand, UpdatesARunningInstallationAndRollsBack) {
  useCase("release");
  startMainProgram();
  int64_t oldPid = mainProgram();
  std::string config = test::readText(install.root.path("application.properties"));

  Error e = run({"--yes"});
  ASSERT_TRUE(isOk(e)) << err.text();
  auto manifest = readProperties(test::caseFile("release"));
  std::string size = formatBytes(std::stoull(manifest.get("artifact." + std::string(kPlatformKey) + ".size")));
  ASSERT_EQ(backups().size(), 1u);
  std::string backup = joinPath({install.backupDir(), backups()[0]});
  EXPECT_TRUE(inOrder(out.text(), {header(), "[1/7] 获取更新清单\n", "[2/7] 验证数字签名和平台信息\n", rows("4.2.1"),
                                   "[3/7] 下载更新包（" + size + "）\n", "[OK] 下载完成（" + size + "）\n",
                                   "[4/7] 校验 SHA-256、大小和归档安全边界\n", "[5/7] 停止当前服务\n",
                                   "[6/7] 备份当前版本并切换程序文件\n", "[7/7] 启动新版本并验证\n",
                                   "[OK] 更新完成: 4.1.0 -> 4.2.1\n", rowLine("备份目录", backup)}));
  EXPECT_TRUE(out.text().ends_with(rowLine("备份目录", backup)));

  // Installed, verified and started again.
  EXPECT_EQ(installedVersion(), "4.2.1");
  int64_t newPid = mainProgram();
  EXPECT_GT(newPid, 0);
  EXPECT_NE(newPid, oldPid);
  EXPECT_EQ(test::readText(install.root.path("static/index.html")), "<h1>Korvo 4.2.1</h1>\n");
  EXPECT_FALSE(test::exists(install.root.path("static/old-only.css")));
  EXPECT_FALSE(test::exists(install.root.path("manager.bat")));  // the new launcher retires the legacy ones
  EXPECT_TRUE(test::exists(install.root.path("Korvo 管理器.bat")));
  EXPECT_TRUE(test::exists(install.root.path("bin/" + stagedManagerName())));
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
  ASSERT_TRUE(isOk(run({"--rollback", backups()[0], "--yes"}))) << err.text() << out.text();
  EXPECT_EQ(installedVersion(), "4.1.0");
  EXPECT_GT(mainProgram(), 0);
  EXPECT_EQ(test::readText(install.root.path("static/index.html")), "<h1>Korvo 4.1.0</h1>\n");
}

TEST_F(UpdateCommand, StoppedMainProgramStaysStoppedWithExternalDatabaseDeclaredBackedUp) {
  useCase("release");
  install.configure("spring.datasource.url=jdbc:mysql://db:3306/korvo\n");
  Error e = run({"--yes", "--external-db-backed-up"});
  ASSERT_TRUE(isOk(e)) << err.text();
  EXPECT_EQ(err.text(),
            "[!!] 当前使用 mysql 外部数据库，管理器不会自动备份数据库\n"
            "[!!] 继续更新前，请先使用数据库工具完成一致性备份\n"
            "[!!] 若新版本已执行 Flyway，回滚程序前必须先恢复对应数据库备份\n");
  EXPECT_TRUE(inOrder(out.text(), {"[5/7] 服务当前未运行，无需停止\n", "[6/7] 备份当前版本并切换程序文件\n",
                                   "[7/7] 验证新版本，保持服务停止状态\n", "[OK] 更新完成: 4.1.0 -> 4.2.1\n"}));
  EXPECT_EQ(out.text().find("停止当前服务"), std::string::npos);
  EXPECT_EQ(mainProgram(), 0);
  EXPECT_EQ(installedVersion(), "4.2.1");
  ASSERT_EQ(backups().size(), 1u);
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
  std::sort(namesBefore.begin(), namesBefore.end());
  EXPECT_EQ(test::listDir(install.root.root()), namesBefore);
}

struct optionCase {
  const char* name;
  argList args;
  const char* channelVariable;
  const char* error;  // nullptr: succeeds after printing the usage
};

const char* const kUsage =
    "用法: update [--check] [--channel stable|prerelease] [--yes] [--external-db-backed-up]\n"
    "      update --list-backups\n"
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
    if (c.error) {
      EXPECT_EQ(messageOf(e), c.error);
      EXPECT_EQ(out.text(), "");
    } else {
      EXPECT_TRUE(isOk(e));
      EXPECT_EQ(out.text(), kUsage);
    }
    EXPECT_EQ(err.text(), "");
  }
  EXPECT_TRUE(backups().empty());
}

TEST_F(UpdateCommand, InstallRootIsCheckedBeforeTheChannelAndRefusesADriveRoot) {
  setEnvironmentValue("KORVO_UPDATE_CHANNEL", "beta");
  ASSERT_FALSE(removeFile(install.binary));
  EXPECT_EQ(messageOf(run({"--yes"})), "主程序不存在: " + install.binary);

  std::string driveRoot = kWindows ? install.root.root().substr(0, 2) + "\\" : "/";
  context->root = driveRoot;
  setEnvironmentValue("KORVO_UPDATE_CHANNEL", "");
  useCase("current");
  EXPECT_EQ(messageOf(run({"--yes"})), "拒绝在危险目录执行更新: " + driveRoot);
  EXPECT_EQ(out.text(), "");
}

TEST_F(UpdateCommand, ChannelChoosesTheManifestAndTheOptionWinsOverTheEnvironment) {
  origin.baseURL = test::serverURL("/pub/channels/KORVO-PRO/");
  setEnvironmentValue("KORVO_UPDATE_CHANNEL", "stable");
  ASSERT_TRUE(isOk(run({"--check"})));
  EXPECT_TRUE(inOrder(out.text(), {rows("4.1.0"), "[OK] 当前已是最新版本或高于已发布版本\n"}));

  out.clear();
  Error e = run({"--check", "--channel", "prerelease"});
  EXPECT_EQ(e.exitCode(), std::optional<int>(2));
  EXPECT_TRUE(out.text().ends_with(rows("4.2.1", "prerelease"))) << out.text();

  out.clear();
  setEnvironmentValue("KORVO_UPDATE_CHANNEL", "prerelease");
  EXPECT_EQ(run({"--check"}).exitCode(), std::optional<int>(2));
  EXPECT_TRUE(out.text().ends_with(rows("4.2.1", "prerelease"))) << out.text();
}

struct urlCase {
  const char* name;
  std::vector<std::pair<const char*, std::string>> variables;
  std::string error;  // empty: reaches the manifest and finds the installation current
};

TEST_F(UpdateCommand, CustomLocationsNeedTheExactAllowance) {
  std::string defaultManifest = origin.baseURL + "latest-release.properties";
  std::string plainHTTP = "http://localhost:" +
                          readProperties(joinPath({test::serverState(), "server.txt"})).get("http_port") +
                          "/pub/channels/KORVO-PRO/latest-release.properties";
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
    EXPECT_TRUE(onlyManifestFetched(name));
  }
  EXPECT_TRUE(backups().empty());
}

TEST_F(UpdateCommand, CheckWithANewerVersionEndsAfterTheRowsWithStatusTwo) {
  useCase("check");
  Error e = run({"--check"});
  EXPECT_EQ(e.exitCode(), std::optional<int>(2));
  EXPECT_EQ(out.text(), header() + "[1/7] 获取更新清单\n[2/7] 验证数字签名和平台信息\n" + rows("4.2.1"));
  EXPECT_EQ(err.text(), "");
  EXPECT_TRUE(onlyManifestFetched("check"));
}

TEST_F(UpdateCommand, WithoutATerminalOnlyYesProceedsAndAnExternalDatabaseNeedsItsDeclaration) {
  if (terminalAttached(standardStream::input)) GTEST_SKIP() << "standard input is a terminal; this test needs it not to be";
  useCase("check");
  auto before = install.snapshot();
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
  // The work area is elsewhere: the small volume only has to hold the backup and the new files.
  ASSERT_NE(volumeOf(root).value_or("a"), volumeOf(systemTempDir()).value_or("b"));
  int64_t needed = static_cast<int64_t>(installationBackupBytes(*small)) + unpacked;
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
  const int64_t work = std::stoll(manifest.get(prefix + "size")) + unpacked;
  const int64_t backup = static_cast<int64_t>(installationBackupBytes(*context));
  ASSERT_GT(backup, static_cast<int64_t>(test::readText(context->binary).size()))
      << "the backup counts the main program and more";
  // Natively the work area shares the install root's temporary volume; under Wine it is on the
  // prefix's drive and is asked about apart.
  const bool oneVolume = volumeOf(install.root.root()).value() == volumeOf(systemTempDir()).value();
  const int64_t needed = backup + unpacked + (oneVolume ? work : 0);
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

TEST_F(UpdateCommand, VersionMismatchAfterInstallIsRolledBackAndRestarted) {
  useCase("v-prefix");
  startMainProgram();
  auto before = install.snapshot();
  Error e = run({"--yes"});
  EXPECT_EQ(messageOf(e), "更新包版本不符，期望 v4.2.1，实际 4.2.1；已自动恢复回滚前版本");
  EXPECT_EQ(installedVersion(), "4.1.0");
  EXPECT_GT(mainProgram(), 0);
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
  install.configure("spring.datasource.url=jdbc:postgresql://db/korvo\n");
  startMainProgram();
  auto before = install.snapshot();
  Error e = run({"--yes", "--external-db-backed-up"});
  std::string message = messageOf(e);
  EXPECT_TRUE(message.starts_with("新版本启动失败: ")) << message;
  EXPECT_TRUE(message.ends_with("；程序文件和配置已恢复，但 postgresql 数据库无法自动回滚，因此未启动旧程序；"
                                "请恢复匹配的数据库备份后再启动"))
      << message;
  EXPECT_EQ(mainProgram(), 0);
  EXPECT_EQ(installedVersion(), "4.1.0");
  EXPECT_EQ(withoutStagedManager(install.snapshot()), before);
}

TEST_F(UpdateCommand, FailedBackupStartsTheMainProgramAgainAndChangesNothing) {
  useCase("v-prefix");
  test::writeText(install.backupDir(), "a file where the backups should go\n");
  startMainProgram();
  int64_t pid = mainProgram();
  auto before = install.snapshot();
  std::string message = messageOf(run({"--yes"}));
  EXPECT_TRUE(message.starts_with("备份失败: ")) << message;
  EXPECT_TRUE(inOrder(out.text(), {"[5/7] 停止当前服务\n", "[6/7] 备份当前版本并切换程序文件\n"}));
  EXPECT_EQ(out.text().find("[7/7]"), std::string::npos);
  EXPECT_EQ(install.snapshot(), before);
  int64_t now = mainProgram();
  EXPECT_GT(now, 0);
  EXPECT_NE(now, pid);
  EXPECT_EQ(installedVersion(), "4.1.0");
}

// A program file that a JVM still exiting (or a scanner) keeps open for good: the install fails
// after a short wait, the recovery cannot put the backup back over it either and says so, and
// the interrupted-operation marker stays for the next rollback.
// A page of the installation held open for good (as a running JVM or an antivirus scanner holds a file): the
// main program itself stays free, since Wine, like Windows, cannot start a program whose file is held that way.
TEST_F(UpdateCommand, AFileHeldForGoodFailsCleanlyAndKeepsTheMarker) {
  if (!kWindows) GTEST_SKIP() << "only Windows refuses to delete a file another process holds open";
  useCase("release");
  context->limits.fileBusyWait = 300ms;
  const std::string page = install.root.path("static/index.html");
  test::jvmHolder held(page, joinPath({temp.path(), "held"}), "forever", 120s);
  ASSERT_TRUE(held.holding()) << held.failure();

  std::string message = messageOf(run({"--yes"}));
  const std::string removal = "remove " + page + ": ";
  EXPECT_TRUE(message.starts_with("安装新版本失败: ")) << message;
  EXPECT_NE(message.find(removal), std::string::npos) << message;
  EXPECT_NE(message.find("；自动恢复也失败: 恢复安全备份失败: 恢复 static 失败: 无法删除 " + install.root.path("static") + ": " +
                         removal),
            std::string::npos)
      << message;
  EXPECT_TRUE(test::exists(operationMarkerPath(*context)));
  EXPECT_EQ(test::listDir(install.root.path("static")), std::vector<std::string>{"index.html"});
}

struct hostileCase {
  const char* name;
  std::string error;     // the whole message, or its beginning when `prefix` is set
  bool prefix = false;
  bool afterBackup = false;
};

TEST_F(UpdateCommand, HostilePackagesLeaveTheInstallationAsItWas) {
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
      EXPECT_EQ(mainProgram(), pid);
      EXPECT_TRUE(backups().empty());
    }
  }
  EXPECT_FALSE(test::exists(joinPath({dirName(temp.path()), "korvo-escape.bat"})));
  EXPECT_FALSE(test::exists(temp / "korvo-escape.bat"));
}

struct confirmCase {
  const char* name;
  const char* database;
  bool yes, backedUp, interactive;
  const char* input;
  std::optional<bool> proceed;  // nullopt: an error
  std::string output;
  std::string error;
};

TEST(confirmUpdateTest, Decisions) {
  const std::string ask = "检测到新版本，是否下载并更新？ [y/N]: ";
  const std::string askDatabase = "是否已完成数据库备份并继续更新？ [y/N]: ";
  const std::string external = "外部数据库不在自动备份范围内；请先完成数据库备份，再同时使用 --yes --external-db-backed-up";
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
    EXPECT_EQ(out.text(), c.output);
  }
}

}  // namespace
}  // namespace korvo
