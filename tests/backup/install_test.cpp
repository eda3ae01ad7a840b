#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "backup/backup_env.h"
#include "backup/install.h"
#include "control/main_process.h"
#include "base/paths.h"
#include "base/target.h"
#include "frame/app.h"
#include "frame/lock.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace korvo {
namespace {

using test::exists;
using test::readText;
using test::tempDir;
using test::writeText;

std::string exe(const std::string& name) { return name + kExeSuffix; }
// Relative paths as the snapshots name them.
std::string installedManager() { return "bin/" + installedManagerName(); }
// The installed manager may be the running program, so updates and restores put a new one under
// this second name and leave the installed file's bytes alone.
std::string stagedManager() { return "bin/" + stagedManagerName(); }

// Seven levels of 48 UTF-16 units each: far beyond 260 characters once below a backup.
std::string deepRelative() {
  std::string path = "korvo";
  // Each level is 3 units for the two characters and the space, 1 for the digit and 44 for the
  // padding: 48. Seven of them with separators come to 343 units before the root, the backup
  // directory and the file name are added.
  for (int i = 0; i < 7; ++i) path = joinPath({path, "层级 " + std::to_string(i) + std::string(44, 'x')});
  return joinPath({path, "深 文件.txt"});
}

// Members are built in declaration order and destroyed in reverse, so home has to stand before
// homeSet, and root, out and err before context. Reordering them would hand a constructor
// something not built yet.
class InstallTest : public ::testing::Test {
 protected:
  // The names carry spaces and Chinese characters on purpose of coverage: paths built from root
  // then exercise quoting and encoding as well.
  tempDir rootDir{"korvo 安装 根"};
  tempDir home{"korvo 家 目录"};
  test::homeOverride homeSet{home.path()};
  std::string root = rootDir.path();
  stringWriter out, err;
  app context{root, joinPath({root, "logs"}), joinPath({root, "db"}), out, err};

  std::string at(const std::string& relative) const { return joinPath({root, relative}); }
  // The default name is fixed, so repeated calls of backupDir() give the same path; some tests
  // back up and restore through separate calls. Tests that need several backups pass a name of
  // their own.
  std::string backupDir(const std::string& name = "1.0.0_20260822_204825_4242") const {
    return joinPath({root, "backup", name});
  }

  // Writes a complete version 1 tree: manager, program, static files, current and legacy
  // launchers, configuration and an SQLite database with its side files. The configuration names
  // the database relative to the root, so a backup must resolve 数据/korvo.db against root to find
  // it.
  void populate() {
    writeText(at(installedManager()), "installed manager bytes");
    writeText(at("bin/korvo-service.cmd"), "service helper");
    // The explicit length keeps the embedded zero byte: 7 characters, the zero and "v1" make 10.
    // Without it the string would end at "program", and a copy that stops at a zero byte would go
    // unnoticed.
    writeText(at(joinPath({"korvo", exe("korvo-pro")})), std::string("program\0v1", 10));
    writeText(at("korvo/lib/核心.jar"), "jar v1");
    writeText(at(deepRelative()), "deep v1");
    writeText(at("static/index.html"), "<html>v1</html>");
    writeText(at("static/old-only.js"), "old");
    writeText(at("Korvo 管理器.bat"), "@echo launcher v1");
    writeText(at("manager.bat"), "@echo legacy");
    writeText(at("服务管理（管理员运行）.bat"), "@echo legacy service");
    writeText(at("application.properties.example"), "server.port=8080\n");
    writeText(at("使用说明.md"), "# 说明 v1\n");
    writeText(at("application.properties"), "server.port=18080\nspring.datasource.url=jdbc:sqlite:数据/korvo.db\n");
    writeText(at("数据/korvo.db"), "database v1");
    writeText(at("数据/korvo.db-wal"), "wal v1");
    writeText(at("数据/korvo.db-shm"), "shm v1");
  }

  // The installation's files, leaving out the backups below it.
  std::map<std::string, std::string> installation() const {
    // Backups lie below the root, so they would otherwise appear as a change to the installation.
    // The prefix includes the slash, so only the directory itself and what is inside it are
    // dropped, not a sibling whose name merely begins with "backup".
    auto all = test::snapshot(root);
    std::erase_if(all, [](const auto& kv) { return kv.first == "backup" || kv.first.starts_with("backup/"); });
    return all;
  }
};

// The copy made while the main program runs is brought up to date after the stop: a file changed,
// added or removed between the copy and the stop, a file turned into a directory, and an entry
// that appeared meanwhile are all in the backup, which ends equal to the installation.
TEST_F(InstallTest, ABackupCopiedAheadCatchesWhatChangedBeforeTheStop) {
  populate();
  const std::string backup = backupDir();
  auto copy = copyProgramFiles(root, backup);
  ASSERT_TRUE(copy.has_value()) << copy.error().message();
  EXPECT_FALSE(exists(joinPath({backup, kBackupDescriptorName}))) << "no descriptor before the backup is complete";
  // Same size, new bytes: only the modification time tells.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  writeText(at("korvo/lib/核心.jar"), "jar v2");
  writeText(at("static/新 页面.html"), "added meanwhile");
  ASSERT_FALSE(removeFile(at("static/old-only.js")));
  ASSERT_FALSE(removeFile(at("static/index.html")));
  writeText(at("static/index.html/inner.html"), "a directory now");
  ASSERT_FALSE(removeAll(at("使用说明.md")));
  writeText(at("application.properties.example"), "server.port=9090\n");

  ASSERT_TRUE(test::isOk(completeBackup(*copy)));
  auto backedUp = test::snapshot(backup);
  backedUp.erase(kBackupDescriptorName);
  std::erase_if(backedUp, [](const auto& kv) { return kv.first == "database" || kv.first.starts_with("database/"); });
  auto now = installation();
  std::erase_if(now, [](const auto& kv) { return kv.first == "数据" || kv.first.starts_with("数据/"); });
  EXPECT_EQ(backedUp, now);
  EXPECT_EQ(readText(joinPath({backup, "korvo/lib/核心.jar"})), "jar v2");
  EXPECT_TRUE(exists(joinPath({backup, kBackupDescriptorName})));
}

// Full round trip: snapshot, backup, then files rewritten, deleted and added as an update might,
// then restore. Outside bin the tree has to equal the snapshot again.
TEST_F(InstallTest, BackupAndRestoreGiveTheInstallationBack) {
  populate();
  const auto before = installation();
  std::string backup = backupDir();
  ASSERT_TRUE(test::isOk(backupInstall(root, backup)));

  // The descriptor: exactly four lines, the database found, owner-only.
  std::string descriptor = readText(joinPath({backup, "manager-backup.properties"}));
  // regex_match has to consume the whole text, so an additional line or a missing final newline
  // fails as surely as a wrong value. The zone may be Z or a numeric offset, whichever the
  // machine's time zone gives.
  std::regex shape(
      "schemaVersion=2\ncreatedAt=\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(Z|[+-]\\d{2}:\\d{2})\n"
      "databaseType=sqlite\ndatabaseIncluded=true\n");
  EXPECT_TRUE(std::regex_match(descriptor, shape)) << descriptor;
  // Inside a backup the database files have fixed names, "sqlite" and "sqlite-wal", whatever the
  // configuration calls them. The file name 数据/korvo.db therefore has to come from the
  // configuration on restore.
  EXPECT_EQ(readText(joinPath({backup, "database", "sqlite-wal"})), "wal v1");
  EXPECT_EQ(readText(joinPath({backup, deepRelative()})), "deep v1");
  // Owner, group and other permission bits are a POSIX matter, so the owner-only modes are
  // compared only outside Windows.
  if (!kWindows) {
    EXPECT_EQ(test::modeOf(backup), 0700u);
    EXPECT_EQ(test::modeOf(joinPath({backup, "manager-backup.properties"})), 0600u);
  }

  // What an update might leave behind.
  writeText(at(installedManager()), "running manager, never written by a restore");
  writeText(at(stagedManager()), "staged by the failed update");
  writeText(at("bin/korvo-service.cmd"), "service helper v2");
  writeText(at(joinPath({"korvo", exe("korvo-pro")})), "program v2");
  // removeAll, removeFile, makeDirs and setMode yield a value that is false on success, hence
  // ASSERT_FALSE around preparation steps.
  ASSERT_FALSE(removeAll(at("korvo/lib")));
  writeText(at(deepRelative()), "deep v2");
  ASSERT_FALSE(removeFile(at("static/old-only.js")));
  // A file the backup does not know: the restore must delete it, not merely copy the old files
  // over the tree.
  writeText(at("static/new-only.js"), "new");
  ASSERT_FALSE(removeFile(at("manager.bat")));
  writeText(at("application.properties"), "server.port=9999\nspring.datasource.url=jdbc:sqlite:数据/korvo.db\n");
  writeText(at("数据/korvo.db"), "database v2");
  // The backup does hold a write-ahead log, so the restore has to bring this file back along with
  // the database it belongs to.
  ASSERT_FALSE(removeFile(at("数据/korvo.db-wal")));

  ASSERT_TRUE(test::isOk(restoreInstall(root, backup)));
  // Map equality also fails on an extra key, so static/new-only.js left in place would be caught,
  // just as a missing manager.bat would.
  auto expected = before;
  // Of bin only the manager comes back, and only as the staged one.
  expected[installedManager()] = "running manager, never written by a restore";
  expected[stagedManager()] = "installed manager bytes";
  expected["bin/korvo-service.cmd"] = "service helper v2";
  EXPECT_EQ(installation(), expected);
}

// Two rules for what a backup lacks: a managed entry is deleted from the installation, but
// application.properties stays as it is. Losing the configuration would leave an installation
// without its settings, so the live port 9090 has to survive although the backup was taken at
// 18080.
TEST_F(InstallTest, RestoreRemovesWhatTheBackupLacksAndKeepsTheConfigurationItLacks) {
  writeText(at(joinPath({"korvo", exe("korvo-pro")})), "program v1");
  writeText(at("application.properties"), "server.port=18080\n");
  std::string backup = backupDir();
  ASSERT_TRUE(test::isOk(backupInstall(root, backup)));
  // Taking the configuration out of a finished backup is how this test gets a backup without one.
  ASSERT_FALSE(removeFile(joinPath({backup, "application.properties"})));

  writeText(at("使用说明.md"), "added by the update");
  writeText(at("static/app.js"), "added by the update");
  writeText(at("application.properties"), "server.port=9090\n");
  ASSERT_TRUE(test::isOk(restoreInstall(root, backup)));
  EXPECT_FALSE(exists(at("使用说明.md")));
  EXPECT_FALSE(exists(at("static")));
  EXPECT_FALSE(exists(at(stagedManager()))) << "the backup held no manager";
  EXPECT_EQ(readText(at("application.properties")), "server.port=9090\n");
  EXPECT_EQ(readText(at(joinPath({"korvo", exe("korvo-pro")}))), "program v1");
}

TEST_F(InstallTest, ExternalDatabaseBackupWithoutStatic) {
  writeText(at(joinPath({"korvo", exe("korvo-pro")})), "program");
  writeText(at("bin/tool.cmd"), "tool");
  // Both settings are present and the datasource URL wins: the type is mysql, and k.db is not
  // copied although it exists and korvo.db.path names it.
  writeText(at("application.properties"), "spring.datasource.url=jdbc:mysql://db:3306/korvo\nkorvo.db.path=k.db\n");
  writeText(at("k.db"), "not a database of this installation");
  std::string backup = backupDir();
  ASSERT_TRUE(test::isOk(backupInstall(root, backup)));
  std::string descriptor = readText(joinPath({backup, "manager-backup.properties"}));
  EXPECT_NE(descriptor.find("\ndatabaseType=mysql\ndatabaseIncluded=false\n"), std::string::npos) << descriptor;
  // The whole listing is compared, so a "database" directory would fail it. There is no "static"
  // either, because the installation has none, and that is no error.
  EXPECT_EQ(test::listDir(backup), (std::vector<std::string>{"application.properties", "bin", "korvo",
                                                             "manager-backup.properties"}));
}

// Following a link would copy content from outside the program into the backup, so the backup has
// to stop at it, name the link and remove its own directory. A file link is tried on each
// platform, a junction only on Windows.
TEST_F(InstallTest, LinkBelowTheProgramFailsTheBackup) {
  writeText(at(joinPath({"korvo", exe("korvo-pro")})), "program");
  writeText(at("elsewhere/file.txt"), "outside");
  struct row {
    const char* name;
    test::linkType type;
  };
  const row rows[] = {{"symbolic link", test::linkType::file}, {"junction", test::linkType::junction}};
  std::string notMade;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.type == test::linkType::junction && !kWindows) continue;
    std::string link = at(std::string("korvo/lib/") + r.name);
    std::string target = r.type == test::linkType::file ? at("elsewhere/file.txt") : at("elsewhere");
    (void)makeDirs(at("korvo/lib"), 0755);
    // Creating a symbolic link can need a privilege on Windows. A link that could not be made is
    // noted and its row passed over, so the remaining row still runs.
    if (Error e = test::makeLink(target, link, r.type)) {
      notMade += std::string(r.name) + ": " + e.message() + "; ";
      continue;
    }
    std::string backup = backupDir(r.name);
    Error e = backupInstall(root, backup);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "拒绝复制特殊文件: " + link);
    EXPECT_FALSE(exists(backup));
    // The link has to go before the next row, whose backup could otherwise stop here and report
    // this path in place of its own.
    ASSERT_FALSE(removeFile(link));
  }
  // Skipping only after the loop keeps the checks of the rows that did run, and the test still
  // shows up as not fully exercised.
  if (!notMade.empty()) GTEST_SKIP() << "the system made no link (" << notMade << ")";
}

// The rules for installing a package: korvo and static are replaced whole, bin is merged file by
// file, the configuration is not taken from the package, and names outside the managed set are
// ignored. A package that brings Korvo 管理器.bat also retires the legacy launchers, even if it ships
// manager.bat itself.
TEST_F(InstallTest, PackageReplacesWholeEntriesAndRetiresLegacyLaunchers) {
  populate();
  std::string package = at("staging/pkg");
  // Plain text where an executable belongs: running it gives no version, so it has no date to
  // compare and cannot be staged.
  writeText(joinPath({package, installedManager()}), "not a runnable manager");
  writeText(joinPath({package, "bin/korvo-service.cmd"}), "service helper v2");
  writeText(joinPath({package, "bin/新 工具/帮助.txt"}), "help");
  writeText(joinPath({package, "korvo", exe("korvo-pro")}), "program v2");
  writeText(joinPath({package, "static/index.html"}), "<html>v2</html>");
  writeText(joinPath({package, "Korvo 管理器.bat"}), "@echo launcher v2");
  writeText(joinPath({package, "manager.bat"}), "@echo shipped legacy");
  writeText(joinPath({package, "其他.bat"}), "@echo not a managed entry");
  writeText(joinPath({package, "application.properties"}), "server.port=1\n");

  ASSERT_TRUE(test::isOk(installPackage(context, package)));
  EXPECT_EQ(readText(at("static/index.html")), "<html>v2</html>");
  EXPECT_FALSE(exists(at("static/old-only.js")));
  EXPECT_EQ(readText(at(joinPath({"korvo", exe("korvo-pro")}))), "program v2");
  // populate made korvo/lib and the package's korvo has none, so merging instead of replacing
  // would leave the old jar beside the new program.
  EXPECT_FALSE(exists(at("korvo/lib"))) << "korvo is replaced whole";
  EXPECT_EQ(readText(at("Korvo 管理器.bat")), "@echo launcher v2");
  EXPECT_FALSE(exists(at("manager.bat")));
  EXPECT_FALSE(exists(at("服务管理（管理员运行）.bat")));
  EXPECT_FALSE(exists(at("其他.bat")));
  EXPECT_EQ(readText(at("使用说明.md")), "# 说明 v1\n") << "an entry the package lacks stays";
  EXPECT_EQ(readText(at("application.properties")),
            "server.port=18080\nspring.datasource.url=jdbc:sqlite:数据/korvo.db\n");
  // bin is merged; a candidate manager that cannot say its date is never staged.
  EXPECT_EQ(readText(at("bin/korvo-service.cmd")), "service helper v2");
  EXPECT_EQ(readText(at("bin/新 工具/帮助.txt")), "help");
  EXPECT_EQ(readText(at(installedManager())), "installed manager bytes");
  EXPECT_FALSE(exists(at(stagedManager())));
}

// The counterpart with a sparse package. Legacy launchers go only when their successor arrives,
// and this package has no Korvo 管理器.bat, so manager.bat must stay or the user would lose an entry
// point. The missing static and bin leave those directories untouched too.
TEST_F(InstallTest, PackageWithoutStaticOrLauncherLeavesThemAlone) {
  populate();
  std::string package = at("staging/pkg");
  writeText(joinPath({package, "korvo", exe("korvo-pro")}), "program v2");
  writeText(joinPath({package, "使用说明.md"}), "# 说明 v2\n");

  ASSERT_TRUE(test::isOk(installPackage(context, package)));
  EXPECT_EQ(readText(at("static/old-only.js")), "old");
  EXPECT_EQ(readText(at("manager.bat")), "@echo legacy");
  EXPECT_EQ(readText(at("Korvo 管理器.bat")), "@echo launcher v1");
  EXPECT_EQ(readText(at("使用说明.md")), "# 说明 v2\n");
  EXPECT_EQ(readText(at("bin/korvo-service.cmd")), "service helper");
}

// Each failure names the step that failed and keeps the cause.
TEST_F(InstallTest, FailuresCarryTheirContext) {
  populate();
  std::string package = at("staging/pkg");
  writeText(joinPath({package, "bin/tool.cmd"}), "tool");
  writeText(joinPath({package, "Korvo 管理器.bat"}), "@echo launcher v2");

  {
    SCOPED_TRACE("database backup");
    ASSERT_FALSE(removeAll(at("数据/korvo.db")));
    ASSERT_FALSE(makeDirs(at("数据/korvo.db"), 0755));
    Error e = backupInstall(root, backupDir("database"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "备份数据库失败: SQLite 数据库不是普通文件: " + at("数据/korvo.db"));
    EXPECT_FALSE(exists(backupDir("database"))) << "a failed backup leaves no directory to be offered";
  }
  {
    SCOPED_TRACE("bin merge");
    ASSERT_FALSE(removeAll(at("bin")));
    writeText(at("bin"), "a file where bin belongs");
    Error e = installPackage(context, package);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "更新管理脚本失败: " + e.cause().message());
    EXPECT_FALSE(e.cause().message().empty());
    ASSERT_FALSE(removeFile(at("bin")));
  }
  {
    SCOPED_TRACE("legacy launcher");
    // The system refuses to move it (a file held without delete sharing, an immutable file).
    context.renameForChange = [](const std::string& from, const std::string& to) {
      if (baseName(from) == "manager.bat") return Error::system("rename refused", {5, systemErrorKind::accessDenied});
      return renameReplace(from, to);
    };
    Error e = installPackage(context, package);
    context.renameForChange = nullptr;
    ASSERT_TRUE(e);
    EXPECT_EQ(e.cause().message(), "无法替换 manager.bat: " + at("manager.bat") + " 被占用或无法移动: rename refused");
    EXPECT_EQ(e.message(), "删除旧 Windows 管理入口 manager.bat 失败: " + e.cause().message());
    EXPECT_FALSE(e.cause().message().empty());
    EXPECT_TRUE(exists(at("服务管理（管理员运行）.bat"))) << "the first failure ends the deletions";
  }
  {
    SCOPED_TRACE("database restore");
    std::string backup = backupDir("restore");
    writeText(joinPath({backup, "database", "sqlite"}), "db");
    writeText(joinPath({backup, "manager-backup.properties"}), "schemaVersion=2\ndatabaseType=sqlite\ndatabaseIncluded=true\n");
    writeText(at("application.properties"), "spring.datasource.url=jdbc:mysql://h/db\n");
    Error e = restoreInstall(root, backup);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "恢复数据库失败: 备份包含 SQLite 数据库，但目标配置不是 SQLite");
  }
}

// A failed backup removes its directory only if it created it. Here the directory already holds a
// file, so cleaning up after the failure must spare it; compare the database block above, where
// the backup's own directory has to disappear.
TEST_F(InstallTest, BackupIntoADirectoryItDidNotMakeLeavesThatDirectory) {
  writeText(at(joinPath({"korvo", exe("korvo-pro")})), "program");
  // As in the database block above, a directory stands where the configuration names the database
  // file.
  ASSERT_FALSE(makeDirs(at("korvo/data.db"), 0755));
  writeText(at("application.properties"), "korvo.db.path=korvo/data.db\n");
  std::string backup = backupDir("given");
  writeText(joinPath({backup, "note.txt"}), "someone else's");
  ASSERT_TRUE(backupInstall(root, backup));
  EXPECT_EQ(readText(joinPath({backup, "note.txt"})), "someone else's");
}

// A backup whose descriptor promises a database it no longer holds (pruned by hand) is refused
// while the live database and the installation are still as they were.
TEST_F(InstallTest, RestoreRefusesABackupThatLostItsDatabaseBeforeChangingAnything) {
  populate();
  std::string backup = backupDir();
  ASSERT_TRUE(test::isOk(backupInstall(root, backup)));
  ASSERT_FALSE(removeFile(joinPath({backup, "database", "sqlite"})));
  // Program, database and staged manager now all differ from the backup, so a restore that touched
  // one of them before noticing the missing database would show in the comparison.
  writeText(at(joinPath({"korvo", exe("korvo-pro")})), "program v2");
  writeText(at("数据/korvo.db"), "database v2");
  writeText(at(stagedManager()), "staged v2");
  const auto before = installation();

  Error e = restoreInstall(root, backup);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "备份中缺少数据库文件: " + joinPath({backup, "database", "sqlite"}));
  EXPECT_EQ(installation(), before);
}

// The staged manager is the service host's next copy: it changes only once everything else of
// the restore has succeeded, and only ever from a whole file to another.
TEST_F(InstallTest, RestoreStagesTheManagerLast) {
  populate();
  std::string backup = backupDir();
  ASSERT_TRUE(test::isOk(backupInstall(root, backup)));
  writeText(at(stagedManager()), "staged by the update");
  // A database restore that must fail: the configuration the backup is judged by is MySQL.
  const std::string configuration = readText(joinPath({backup, "application.properties"}));
  writeText(joinPath({backup, "application.properties"}), "spring.datasource.url=jdbc:mysql://h/db\n");
  Error e = restoreInstall(root, backup);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "恢复数据库失败: 备份包含 SQLite 数据库，但目标配置不是 SQLite");
  // The restore failed at the database, so the staged manager must still be the update's: staging
  // it earlier would pair an old manager with an installation that was not restored.
  EXPECT_EQ(readText(at(stagedManager())), "staged by the update");

  // The second attempt runs over whatever the failed one left and has to complete, so a failed
  // restore can be repeated once its cause is gone.
  writeText(joinPath({backup, "application.properties"}), configuration);
  ASSERT_TRUE(test::isOk(restoreInstall(root, backup)));
  EXPECT_EQ(readText(at(stagedManager())), "installed manager bytes");
  // A name containing ".update-" would be a temporary file left next to the staged manager.
  for (const std::string& name : test::listDir(at("bin"))) EXPECT_EQ(name.find(".update-"), std::string::npos);
}

// cmd reads a running batch file on at a byte offset: the launcher the menu was started from is
// only written when its content changes.
TEST_F(InstallTest, AnUnchangedLauncherIsNotRewritten) {
  populate();
  const std::string launcher = at("Korvo 管理器.bat");
  // Reads the time afresh on each call, in nanoseconds, and gives -1 if the launcher cannot be
  // examined.
  auto modified = [&] {
    auto info = lstatPath(launcher);
    return info ? info->modifiedNs : -1;
  };
  const int64_t original = modified();
  std::string package = at("staging/pkg");
  // The package ships the very bytes already installed, so only the comparison of contents can
  // keep the launcher from being written.
  writeText(joinPath({package, "Korvo 管理器.bat"}), readText(launcher));
  writeText(joinPath({package, "static/index.html"}), "<html>v2</html>");
  // The pause puts a rewrite at a clearly later time. Without it a coarse file system clock could
  // give both writes the same stamp and hide the rewrite.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  ASSERT_TRUE(test::isOk(installPackage(context, package)));
  EXPECT_EQ(modified(), original);
  EXPECT_EQ(readText(at("static/index.html")), "<html>v2</html>") << "the rest was installed";
  // Taken while the launcher is still v1. The restore right below finds it unchanged, and the one
  // at the end has to bring v1 back over v2.
  ASSERT_TRUE(test::isOk(backupInstall(root, backupDir())));
  ASSERT_TRUE(test::isOk(restoreInstall(root, backupDir())));
  EXPECT_EQ(modified(), original);

  // The other half of the rule: differing content must be written, by an update as well as by a
  // restore.
  writeText(joinPath({package, "Korvo 管理器.bat"}), "@echo launcher v2");
  ASSERT_TRUE(test::isOk(installPackage(context, package)));
  EXPECT_EQ(readText(launcher), "@echo launcher v2");
  ASSERT_TRUE(test::isOk(restoreInstall(root, backupDir())));
  EXPECT_EQ(readText(launcher), "@echo launcher v1");
}

// A package may ship files read-only (mode 0444 or the read-only attribute); the next update and
// a restore still replace and remove them. Permissions bind only a user that is not root, so
// scripts/test.sh runs this test once more as one.
TEST_F(InstallTest, ReadOnlyFilesDoNotBlockTheNextChange) {
  populate();
  std::string package = at("staging/v2");
  writeText(joinPath({package, "bin/helper.bat"}), "@echo helper v2");
  writeText(joinPath({package, "korvo", exe("korvo-pro")}), "program v2");
  writeText(joinPath({package, "korvo/conf/只读.txt"}), "read-only v2");
  // The mode is set after writing, as the files could not be filled once they are read-only.
  for (const char* file : {"bin/helper.bat", "korvo/conf/只读.txt"}) ASSERT_FALSE(setMode(joinPath({package, file}), 0444));
  ASSERT_TRUE(test::isOk(installPackage(context, package)));
  // 0200 is the owner's write bit. The read-only state has to arrive in the installation, or the
  // steps below would not meet a read-only file at all.
  EXPECT_EQ(test::modeOf(at("bin/helper.bat")) & 0200, 0u);
  std::string backup = backupDir();
  ASSERT_TRUE(test::isOk(backupInstall(root, backup)));

  std::string next = at("staging/v3");
  writeText(joinPath({next, "bin/helper.bat"}), "@echo helper v3");
  writeText(joinPath({next, "korvo", exe("korvo-pro")}), "program v3");
  ASSERT_FALSE(setMode(joinPath({next, "bin/helper.bat"}), 0444));
  ASSERT_TRUE(test::isOk(installPackage(context, next)));
  EXPECT_EQ(readText(at("bin/helper.bat")), "@echo helper v3");
  EXPECT_EQ(test::modeOf(at("bin/helper.bat")) & 0200, 0u) << "an existing file keeps its own bits";
  // Version 3 has no conf, so replacing korvo whole means deleting the read-only file inside it.
  EXPECT_FALSE(exists(at("korvo/conf")));
  // The trailing dot matters: "helper.bat" itself does not contain "helper.bat.", but a temporary
  // name formed by adding a suffix to it would.
  for (const std::string& name : test::listDir(at("bin"))) EXPECT_EQ(name.find("helper.bat."), std::string::npos) << name;

  ASSERT_TRUE(test::isOk(restoreInstall(root, backup)));
  EXPECT_EQ(readText(at("korvo/conf/只读.txt")), "read-only v2");
  ASSERT_TRUE(test::isOk(restoreInstall(root, backup))) << "the restored read-only file goes again";
}

// Whether this process may create a file in a directory without write permission (root may).
bool permissionsBindUs(const std::string& dir) {
  std::string probe = joinPath({dir, "probe"});
  (void)makeDirs(probe, 0755);
  // If the mode cannot even be set, the answer is no and the caller skips its test.
  if (setMode(probe, 0555)) return false;
  auto made = createExclusive(joinPath({probe, "x"}), 0644);
  bool binds = !made.has_value();
  (void)setMode(probe, 0755);
  (void)removeAll(probe);
  return binds;
}

// What cannot be removed ends the restore before anything is copied over the remains, which
// would mix two versions; everything else that can go is removed.
TEST_F(InstallTest, RestoreFailsWhereTheInstallationCannotBeRemoved) {
  if (kWindows) GTEST_SKIP() << "a read-only folder does not keep its files on Windows; a held file does (below)";
  if (!permissionsBindUs(home.path())) GTEST_SKIP() << "permissions do not bind root; scripts/test.sh runs this as an unprivileged user";
  populate();
  std::string backup = backupDir();
  ASSERT_TRUE(test::isOk(backupInstall(root, backup)));
  writeText(at("korvo/locked/inside.txt"), "v2");
  // Deleting a file needs write permission on its directory, so inside.txt cannot go while
  // everything else under korvo can.
  ASSERT_FALSE(setMode(at("korvo/locked"), 0555));

  Error e = restoreInstall(root, backup);
  // Permission is given back before the first check of the result. A failing ASSERT leaves the
  // test at once, and the temporary directory could then not be cleaned up.
  ASSERT_FALSE(setMode(at("korvo/locked"), 0755));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "恢复 korvo 失败: 无法删除 " + at("korvo") + ": " + e.cause().message());
  // rfind with position 0 asks whether the text starts with the prefix. The outer message names
  // the entry being restored, the cause the exact file that resisted, and the system's wording
  // after it is left open.
  EXPECT_EQ(e.cause().message().rfind("remove " + at("korvo/locked/inside.txt") + ": ", 0), 0u) << e.message();
  EXPECT_TRUE(e.is(systemErrorKind::accessDenied)) << e.message();
  // Program, lib and the deep directories are gone, and nothing from the backup has been copied in
  // beside the remains.
  EXPECT_EQ(test::listDir(at("korvo")), std::vector<std::string>{"locked"});
  EXPECT_EQ(readText(at("static/index.html")), "<html>v1</html>") << "the restore ended at korvo";
}

// Antivirus, the indexer or a JVM still exiting hold files for moments, as the holder does here
// with a JVM's sharing (no delete sharing).
TEST_F(InstallTest, DeletesWaitOutAFileHeldForAMoment) {
  if (!kWindows) GTEST_SKIP() << "only Windows refuses to delete a file another process holds open";
  populate();
  std::string package = at("staging/pkg");
  writeText(joinPath({package, "korvo", exe("korvo-pro")}), "program v2");
  // The wait has to outlast the holder, which gives the file up by itself here, unlike the
  // "forever" one in the next test.
  context.limits.fileBusyWait = std::chrono::seconds(4);
  test::jvmHolder held(at(joinPath({"korvo", exe("korvo-pro")})), joinPath({home.path(), "held"}), "1000",
                       std::chrono::seconds(20));
  // Without this check a holder that failed to start would let the test pass with nothing held.
  ASSERT_TRUE(held.holding()) << held.failure();
  ASSERT_TRUE(test::isOk(installPackage(context, package)));
  EXPECT_EQ(readText(at(joinPath({"korvo", exe("korvo-pro")}))), "program v2");
  EXPECT_FALSE(exists(at("korvo/lib")));
}

// A program file held for good without delete sharing (a JVM still exiting, a scanner). Windows
// refuses to move a directory with such a file inside (played through the seam, since Wine moves
// it): the install fails before korvo changed and names the held file. Wine's real move goes
// through. Either way korvo is whole, old or new, never a mix.
TEST_F(InstallTest, AFileHeldForGoodLeavesEachEntryWhole) {
  if (!kWindows) GTEST_SKIP() << "only Windows holds a file against deletion";
  populate();
  std::string package = at("staging/pkg");
  writeText(joinPath({package, "korvo", exe("korvo-pro")}), "program v2");
  writeText(joinPath({package, "static", "index.html"}), "<html>v2</html>");
  const auto before = installation();
  const std::string program = at(joinPath({"korvo", exe("korvo-pro")}));
  context.limits.fileBusyWait = std::chrono::milliseconds(300);
  test::jvmHolder held(program, joinPath({home.path(), "held"}), "forever", std::chrono::seconds(20));
  ASSERT_TRUE(held.holding()) << held.failure();

  context.renameForChange = [&](const std::string& from, const std::string& to) {
    if (from == at("korvo")) return Error::system("Access is denied", {5, systemErrorKind::accessDenied});
    return renameReplace(from, to, context.limits.fileBusyWait);
  };
  Error refused = installPackage(context, package);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.message(), "无法替换 korvo: " + program + " 被占用或无法移动: Access is denied");
  EXPECT_EQ(installation(), before) << "nothing changed, not even the entries after korvo";

  context.renameForChange = nullptr;
  Error e = installPackage(context, package);
  if (e) {
    EXPECT_EQ(e.message().rfind("无法替换 korvo: " + program + " 被占用或无法移动: ", 0), 0u) << e.message();
    EXPECT_EQ(installation(), before);
  } else {
    EXPECT_EQ(readText(program), "program v2");
    EXPECT_EQ(test::listDir(at("korvo")), std::vector<std::string>{exe("korvo-pro")}) << "korvo is the new one, whole";
  }
}

TEST(ManagerDate, ReadsTheEightDigitsAfterThePrefix) {
  // Surrounding white space is ignored, but the prefix must come first and in lower case, and
  // eight digits must follow it. "menu-2026082-0c1d2e3" fails because its eighth character is the
  // hyphen, while "menu-20260822" shows that nothing need follow the date.
  const std::pair<const char*, const char*> rows[] = {
      {"menu-20260822-0c1d2e3", "20260822"},
      {" \t menu-20260822-0c1d2e3\r\n", "20260822"},
      {"menu-20260822", "20260822"},
      {"menu-2026082-0c1d2e3", nullptr},
      {"menu-2026a822-0c1d2e3", nullptr},
      {"menu-202608", nullptr},
      {"Menu-20260822-0c1d2e3", nullptr},
      {"v menu-20260822-0c1d2e3", nullptr},
      {"", nullptr},
  };
  for (const auto& [output, date] : rows) {
    SCOPED_TRACE(output);
    auto found = managerDateFromOutput(output);
    if (date) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, date);
    } else {
      // The streamed *found is evaluated only if the expectation fails, which is when there is a
      // value to read.
      EXPECT_FALSE(found.has_value()) << *found;
    }
  }
}

// Real manager executables (the stub fixture) answering "manager-version" as their ".answer" says.
struct stagingCase {
  const char* name;
  const char* installed;  // nullptr: no installed manager; "": it prints nothing
  const char* candidate;
  bool staged;
};

// A candidate needs a readable date and is staged unless the installed manager gives a later one:
// 20260822 against 20260901 is skipped, equal dates are staged. An installed manager that is
// absent, silent, failing or hanging gives no date and so cannot hold the candidate back. The
// failing rows print a late date, 20261231, to show that output counts only with a successful
// exit. In the seven-digit row the installed manager is silent, so the candidate's malformed date
// alone decides.
const stagingCase kStagingCases[] = {
    {"OlderCandidateSkipped", "menu-20260901-aaaaaaa\n", "menu-20260822-bbbbbbb\n", false},
    {"SameDateStaged", "menu-20260822-aaaaaaa\n", "menu-20260822-bbbbbbb\n", true},
    {"NewerCandidateStaged", "menu-20260822-aaaaaaa\n", "menu-20261001-bbbbbbb\n", true},
    {"NoInstalledManagerStaged", nullptr, "menu-20260822-bbbbbbb\n", true},
    {"SilentInstalledStaged", "", "menu-20260822-bbbbbbb\n", true},
    {"FailingInstalledStaged", "exit 1 menu-20261231-aaaaaaa\n", "menu-20260822-bbbbbbb\n", true},
    {"HangingInstalledStaged", "hang", "menu-20260822-bbbbbbb\n", true},
    {"SilentCandidateSkipped", "menu-20260822-aaaaaaa\n", "", false},
    {"FailingCandidateSkipped", "menu-20260822-aaaaaaa\n", "exit 3 menu-20261231-bbbbbbb\n", false},
    {"SevenDigitCandidateSkipped", "", "menu-2026123-bbbbbbb\n", false},
    {"HangingCandidateSkipped", "menu-20260822-aaaaaaa\n", "hang", false},
};

// WithParamInterface adds the parameter to the existing fixture; TestWithParam would bring in a
// second ::testing::Test base.
class ManagerStaging : public InstallTest, public ::testing::WithParamInterface<stagingCase> {
 protected:
  // The stub finds its answer in a file next to it, named after the executable plus ".answer". An
  // empty answer writes no such file. The pointer is dereferenced, so it must not be null; the
  // caller tests c.installed first.
  void placeManager(const std::string& path, const char* answer) {
    test::copyFileForTest(test::fixtureExe("manager-stub"), path);
    if (*answer) writeText(path + ".answer", answer);
  }
};

TEST_P(ManagerStaging, StagesOnlyANewerOrEqualCandidate) {
  const stagingCase& c = GetParam();
  // This bounds how long a hanging manager is waited for. A working stub has to start and answer
  // within it as well, so too small a value would turn good rows into silent ones.
  context.limits.versionProbe = std::chrono::milliseconds(1500);
  std::string packageBin = at("staging/pkg/bin");
  placeManager(joinPath({packageBin, installedManagerName()}), c.candidate);
  if (c.installed) placeManager(at(installedManager()), c.installed);
  std::string installedBytes = c.installed ? readText(at(installedManager())) : "";

  auto started = std::chrono::steady_clock::now();
  // Calls the bin step directly, so the package needs no korvo directory and the elapsed time
  // covers little besides the version probes.
  ASSERT_TRUE(test::isOk(installBinDirectory(context, packageBin, at("bin"))));
  auto elapsed = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(exists(at(stagedManager())), c.staged);
  if (c.staged) {
    EXPECT_EQ(readText(at(stagedManager())), readText(joinPath({packageBin, installedManagerName()})));
  }
  // Whatever was decided about staging, the installed manager keeps its bytes, and where there was
  // none, none appears.
  if (c.installed) EXPECT_EQ(readText(at(installedManager())), installedBytes);
  else EXPECT_FALSE(exists(at(installedManager())));
  // A hanging manager is given up at the limit, not waited for, and does not live on.
  EXPECT_LT(elapsed, std::chrono::seconds(15));
  // Checks both managers at the paths they were run from; the candidate is probed inside the
  // package, not after copying.
  for (const auto& [answer, path] : {std::pair{c.installed, at(installedManager())},
                                     std::pair{c.candidate, joinPath({packageBin, installedManagerName()})}}) {
    // The null test must come first, since a string_view cannot be made from a null pointer.
    if (!answer || std::string_view(answer) != "hang") continue;
    EXPECT_GE(elapsed, context.limits.versionProbe);
    // at("none.pid") is a file this test does not create, so the process has to be found by its
    // executable path. A result of 0 means none is running.
    auto running = findProcess(path, at("none.pid"));
    ASSERT_TRUE(running.has_value()) << running.error().message();
    EXPECT_EQ(*running, 0) << "the hanging manager still runs";
  }
  for (const std::string& name : test::listDir(at("bin"))) EXPECT_EQ(name.find(".update-"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, ManagerStaging, ::testing::ValuesIn(kStagingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallTest, ReplaceFilePutsACopyInPlace) {
  writeText(at("src/新 管理器"), "new bytes");
  // A mode the targets below do not share, so that the comparison of modes shows where the final
  // one came from.
  ASSERT_FALSE(setMode(at("src/新 管理器"), kWindows ? 0444 : 0750));
  struct row {
    const char* name;
    uint32_t targetMode;  // 0: no target yet
  };
  const row rows[] = {{"new target", 0}, {"writable target", 0644}, {"read-only target", 0444}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string target = at(std::string("dst/") + r.name);
    (void)makeDirs(at("dst"), 0755);
    if (r.targetMode) {
      // 25 old bytes against 9 new ones: overwriting in place without cutting the file would leave
      // a tail of the old text.
      writeText(target, "old bytes that are longer");
      ASSERT_FALSE(setMode(target, r.targetMode));
    }
    ASSERT_TRUE(test::isOk(replaceFile(at("src/新 管理器"), target)));
    EXPECT_EQ(readText(target), "new bytes");
    // The target takes the source's mode, not the one it had: outside Windows 0644 and 0444 both
    // become 0750.
    EXPECT_EQ(test::modeOf(target), test::modeOf(at("src/新 管理器")));
  }
  // Exactly the three targets: the full listing would expose a temporary file under whatever name.
  EXPECT_EQ(test::listDir(at("dst")), (std::vector<std::string>{"new target", "read-only target", "writable target"}));
}

// Two ways to fail: the target is a directory with content, which a file cannot replace, and the
// source does not exist. Both must leave dst as it was.
TEST_F(InstallTest, ReplaceFileFailureLeavesNoTemporaryFile) {
  writeText(at("src/manager"), "new bytes");
  writeText(at("dst/target/inside.txt"), "a directory where the file should go");
  Error e = replaceFile(at("src/manager"), at("dst/target"));
  ASSERT_TRUE(e);
  EXPECT_EQ(test::listDir(at("dst")), std::vector<std::string>{"target"});
  EXPECT_EQ(readText(at("dst/target/inside.txt")), "a directory where the file should go");

  // The target is new here, so a failure must not leave an empty or partial dst/new either.
  Error missing = replaceFile(at("src/nothing"), at("dst/new"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(test::listDir(at("dst")), std::vector<std::string>{"target"});
}

// Windows refuses to rename over a file another process holds without delete sharing, as a
// virus scanner does for a moment; the replacement waits that moment out.
TEST_F(InstallTest, ReplaceFileWaitsForAMomentaryHolder) {
  if (!kWindows) GTEST_SKIP() << "only Windows refuses a rename over a file held open";
  writeText(at("src/manager"), "new bytes");
  std::string target = at("dst/held");
  writeText(target, "old");
  // The lock plays the other process: while it is held, Windows refuses the rename over this file.
  auto held = acquireFileLock(target);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  // The release has to come from a second thread, because replaceFile blocks this one while it
  // retries.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    held->release();
  });
  Error e = replaceFile(at("src/manager"), target);
  // Joined before the result is checked: an ASSERT that returns with the thread still joinable
  // would end the whole program.
  releaser.join();
  ASSERT_TRUE(test::isOk(e));
  EXPECT_EQ(readText(target), "new bytes");

  // This hold lasts through the whole call, so the replacement has to give up with an error in the
  // end.
  auto heldOn = acquireFileLock(target);
  ASSERT_TRUE(heldOn.has_value()) << heldOn.error().message();
  auto started = std::chrono::steady_clock::now();
  Error refused = replaceFile(at("src/manager"), target);
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(refused);
  // Windows may report a held target either way, so both kinds count.
  EXPECT_TRUE(refused.is(systemErrorKind::sharingViolation) || refused.is(systemErrorKind::accessDenied))
      << refused.message();
  // Twice the 400 ms of the hold above: giving up sooner would leave little margin for a holder of
  // that length.
  EXPECT_GE(elapsed, std::chrono::milliseconds(800));
  // The refused replacement must also take its temporary copy away, leaving only the target.
  EXPECT_EQ(test::listDir(at("dst")), std::vector<std::string>{"held"});
}

}  // namespace
}  // namespace korvo
