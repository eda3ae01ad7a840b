#include "backup/change.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "backup/catalogue_env.h"
#include "backup/install.h"
#include "backup/install_root.h"
#include "backup/rollback.h"
#include "backup/swap.h"
#include "console/linereader.h"
#include "base/format.h"
#include "control/operation_marker.h"
#include "control/portable.h"
#include "control/version.h"
#include "platform/fs.h"
#include "service/event_record.h"
#include "service/main_program.h"
#include "update/update.h"

namespace korvo {
namespace {

// Where the one change sequence fails, and what the administrator reads then.
enum class failAt { nothing, backup, marker, change, version, start };

// runningBefore is both the state the test sets up and the state it expects at the end. The
// message is compared as a prefix, so the part that comes from the system after "备份失败: " stays
// open.
struct failureCase {
  const char* name;
  failAt point;
  bool runningBefore;
  const char* message;  // empty: success
};

// A failing start has no stopped counterpart: a program that did not run before is not started
// after the change, so the fault would go unnoticed.
const failureCase kFailures[] = {
    {"succeedsRunning", failAt::nothing, true, ""},
    {"succeedsStopped", failAt::nothing, false, ""},
    {"backupRunning", failAt::backup, true, "备份失败: "},
    {"backupStopped", failAt::backup, false, "备份失败: "},
    {"markerRunning", failAt::marker, true, "写入中断恢复标记失败，未修改文件: "},
    {"markerStopped", failAt::marker, false, "写入中断恢复标记失败，未修改文件: "},
    {"changeRunning", failAt::change, true, "安装新版本失败: 磁盘已满；已自动恢复回滚前版本"},
    {"changeStopped", failAt::change, false, "安装新版本失败: 磁盘已满；已自动恢复回滚前版本"},
    {"versionRunning", failAt::version, true, "更新包版本不符，期望 4.3.0，实际 4.2.0；已自动恢复回滚前版本"},
    {"versionStopped", failAt::version, false, "更新包版本不符，期望 4.3.0，实际 4.2.0；已自动恢复回滚前版本"},
    {"startRunning", failAt::start, true, "新版本启动失败: "},
};

class ChangeCore : public test::liveInstallTest, public ::testing::WithParamInterface<failureCase> {
 protected:
  changePlan plan(failAt point) {
    changePlan p;
    p.operation = kOperationUpdate;
    p.backup = backupPath("4.1.0_change");
    p.markerBackup = p.backup;
    p.expectedVersion = point == failAt::version ? "4.3.0" : "4.2.0";
    // The change always touches the installation first, so a failure must put bytes back.
    p.change = [this, point](swapJournal& journal) -> Error {
      if (Error e = swapChanged(journal, "static", [](const std::string& staged) {
            test::writeText(joinPath({staged, "new.html"}), "only in the new version");
          }))
        return e;
      test::writeText(root.path("数据/korvo"), "newer data");
      if (Error e = swapChanged(journal, "korvo", [point](const std::string& staged) {
            test::writeText(joinPath({staged, "korvo-pro.fixture.properties"}),
                            point == failAt::start ? "version=4.2.0\nserverExit=1\n" : "version=4.2.0\n");
          }))
        return e;
      if (point == failAt::change) return Error::make("磁盘已满");
      return {};
    };
    p.swapsAway = bulkEntry;
    p.wording = updateWording();
    return p;
  }

  // Writes into every installed file of the bulk entries but the running program itself, in place,
  // as a server or an administrator's editor does.
  void writeThroughInstalledFiles() {
    for (const char* entry : {"korvo", "static"})
      for (const auto& [relative, bytes] : test::snapshot(root.path(entry))) {
        if (relative.find("korvo-pro") == 0 && relative.find(".fixture.") == std::string::npos) continue;
        const std::string path = joinPath({root.path(entry), relative});
        if (lstatPath(path)->kind != fileKind::regular) continue;
        auto out = openAppend(path, 0644);
        ASSERT_TRUE(out.has_value()) << relative;
        ASSERT_TRUE(test::isOk(out->write(" written after the change")));
        ASSERT_TRUE(test::isOk(out->close()));
      }
  }

  // Makes the step fail by putting something in its way that no retry can move.
  void block(failAt point) {
    // The backup needs a directory of this name, and a regular file already holds it.
    if (point == failAt::backup) test::writeText(backupPath("4.1.0_change"), "a file where the backup goes");
    if (point == failAt::marker) {
      // A directory stands where the marker file should be written, so writing the marker fails
      // after the backup has succeeded.
      ASSERT_TRUE(test::isOk(makeDirs(operationMarkerPath(*context), 0755)));
    }
  }
};

TEST_P(ChangeCore, LeavesTheProgramAsItFoundItAndNoMarker) {
  const failureCase& c = GetParam();
  sidecar("version=4.1.0\n");
  if (c.runningBefore) {
    ASSERT_TRUE(test::isOk(startMainProgram(*context, false))) << err.text();
  }
  ASSERT_EQ(mainProgramRuns(), c.runningBefore);
  const auto before = installation();
  block(c.point);

  Error e = changeInstallation(*context, plan(c.point));

  if (c.point == failAt::nothing) {
    ASSERT_FALSE(e) << e.message();
    EXPECT_EQ(programVersionText(*context), "4.2.0");
    EXPECT_NE(installation(), before);
  } else {
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message().rfind(c.message, 0), 0u) << e.message();
    EXPECT_EQ(installation(), before) << "the installation's bytes are those from before the change";
    EXPECT_EQ(programVersionText(*context), "4.1.0");
  }
  EXPECT_EQ(mainProgramRuns(), c.runningBefore) << "the program runs again exactly when it ran before";
  if (c.point != failAt::marker) {
    EXPECT_FALSE(test::exists(operationMarkerPath(*context))) << "no marker is left behind";
  }
  EXPECT_FALSE(interruptedOperation(*context).has_value());

  // The backup holds the installation from before the change and keeps it, whatever the installation meets later.
  const std::string backup = backupPath("4.1.0_change");
  if (!test::exists(joinPath({backup, kBackupDescriptorName}))) return;
  auto summary = [](const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> out;
    for (const auto& [key, bytes] : files)
      out[key] = std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
    return out;
  };
  const auto backedUp = summary(test::snapshot(backup));
  for (const auto& [key, facts] : backedUp)
    if (key.rfind("korvo/", 0) == 0 || key.rfind("static/", 0) == 0) EXPECT_EQ(facts, before.at(key)) << key;
  writeThroughInstalledFiles();
  EXPECT_EQ(summary(test::snapshot(backup)), backedUp) << "a write into the installation reaches the backup";
}

// Gives a TEST_F access to plan(), since GoogleTest does not allow TEST_F and TEST_P in one suite.
// No parameter is set here, so GetParam() must not be called.
class ChangeCoreOrder : public ChangeCore {};

INSTANTIATE_TEST_SUITE_P(Steps, ChangeCore, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The descriptor vouches for the backup, and the marker for the descriptor: every copied file and
// directory is durable (a directory after its entries) before the descriptor exists, and the
// marker is written only after that.
TEST_F(ChangeCoreOrder, EveryCopiedFileAndDirectoryIsDurableBeforeTheDescriptorAndTheMarker) {
  sidecar("version=4.1.0\n");
  const std::string backup = backupPath("4.1.0_change");
  const std::string descriptor = joinPath({backup, kBackupDescriptorName});
  // Compared with "/" only: the walk below and the backup name their paths apart.
  auto slashed = [](std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
  };
  std::vector<std::string> order;
  bool writtenTooEarly = false;
  bool descriptorStarted = false;
  auto record = [&](const std::string& path) {
    // The descriptor's own flush and what follows it are another test's.
    descriptorStarted |= baseName(path).starts_with(".manager-backup.properties.");
    if (descriptorStarted) return Error{};
    writtenTooEarly |= test::exists(descriptor) || test::exists(operationMarkerPath(*context));
    order.push_back(slashed(path));
    return Error{};
  };
  context->durability.file = record;
  context->durability.directory = record;
  bool markerAfterDescriptor = false;
  changePlan p = plan(failAt::nothing);
  p.change = [&, inner = p.change](swapJournal& journal) {
    markerAfterDescriptor = test::exists(descriptor) && test::exists(operationMarkerPath(*context));
    return inner(journal);
  };

  ASSERT_FALSE(changeInstallation(*context, p));
  EXPECT_FALSE(writtenTooEarly) << "the descriptor or the marker existed before the copy was durable";
  EXPECT_TRUE(markerAfterDescriptor);
  auto position = [&](const std::string& path) {
    auto at = std::find(order.begin(), order.end(), path);
    return at == order.end() ? -1 : static_cast<int>(at - order.begin());
  };
  size_t entries = 0;
  for (const auto& [key, bytes] : test::snapshot(backup)) {
    if (key == kBackupDescriptorName) continue;
    ++entries;
    const std::string path = slashed(backup) + "/" + key;
    EXPECT_GE(position(path), 0) << key << " was never made durable";
    EXPECT_LT(position(path), position(path.substr(0, path.rfind('/')))) << key << " came after its directory";
  }
  EXPECT_GT(entries, 5u);
  EXPECT_GE(position(slashed(backup)), 0);
}

// The descriptor vouches for the backup and the marker for the descriptor, so each reaches stable
// storage (file, then its directory) before the next: descriptor, marker, then the first change.
TEST_F(ChangeCoreOrder, TheDescriptorThenTheMarkerAreDurableBeforeTheChange) {
  sidecar("version=4.1.0\n");
  const std::string backup = backupPath("4.1.0_change");
  std::vector<std::string> order;
  auto record = [&](const std::string& path) {
    order.push_back(path);
    return Error{};
  };
  context->durability.file = record;
  context->durability.directory = record;
  changePlan p = plan(failAt::nothing);
  p.change = [&, inner = p.change](swapJournal& journal) {
    order.push_back("<change>");
    return inner(journal);
  };
  ASSERT_FALSE(changeInstallation(*context, p));
  context->durability = {};
  auto first = [&](auto matches) {
    for (size_t i = 0; i < order.size(); ++i)
      if (matches(order[i])) return static_cast<int>(i);
    return -1;
  };
  const int descriptor = first([&](const std::string& path) {
    return dirName(path) == backup && baseName(path).starts_with(".manager-backup.properties.");
  });
  const int marker = first([&](const std::string& path) {
    return dirName(path) == root.root() && baseName(path).starts_with(".korvo-operation.properties.");
  });
  const int change = first([](const std::string& path) { return path == "<change>"; });
  ASSERT_GE(descriptor, 0) << "the descriptor was never made durable";
  ASSERT_GE(marker, 0) << "the marker was never made durable";
  EXPECT_EQ(order.at(descriptor + 1), backup) << "the descriptor's name after its bytes";
  EXPECT_EQ(order.at(marker + 1), root.root()) << "the marker's name after its bytes";
  EXPECT_LT(descriptor, marker);
  EXPECT_LT(marker, change);
}

// An update's install and a recovery's renames are durable before the change counts as done: every
// file of the package is flushed where it was unpacked, before its directory and before the
// marker exists, so that the renames only move durable files; the install root's names are made
// durable after the swap (or after the recovery renamed everything back) while the marker stands.
TEST_F(ChangeCoreOrder, InstallAndRestoreAreDurableBeforeTheMarkerGoes) {
  struct row {
    const char* name;
    bool versionMatches;
  } rows[] = {{"installed", true}, {"renamed back after a failed check", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    sidecar("version=4.1.0\n");
    test::writeText(root.path("static/旧 页面.html"), "old page");
    auto made = changeArea::create(root.root());
    ASSERT_TRUE(made.has_value());
    const std::string package = joinPath({made->staging(), "korvo-pro-4.2.0"});
    test::writeText(joinPath({package, "static", "新 页面.html"}), "new page");
    test::writeText(joinPath({package, "static", "js", "app 1.js"}), "new script");
    test::writeText(joinPath({package, "使用说明.md"}), "new notes");
    test::copyFileForTest(test::fixtureExe("korvo-pro"), joinPath({package, "korvo", std::string("korvo-pro") + kExeSuffix}));
    test::writeText(joinPath({package, "korvo", "korvo-pro.fixture.properties"}), "version=4.2.0\n");
    const auto before = installation();

    struct call {
      std::string path;
      bool markerStands;
    };
    std::vector<call> calls;
    auto record = [&](const std::string& path) {
      calls.push_back({path, test::exists(operationMarkerPath(*context))});
      return Error{};
    };
    context->durability.file = record;
    context->durability.directory = record;
    changePlan p = plan(failAt::nothing);
    p.area = &*made;
    p.backup = backupPath(std::string("4.1.0_") + (r.versionMatches ? "install" : "restore"));
    p.markerBackup = p.backup;
    p.expectedVersion = r.versionMatches ? "4.2.0" : "4.3.0";
    p.prepare = [&] { return syncStagedEntries(*context, package); };
    size_t swapCalls = 0;
    p.change = [&](swapJournal& journal) {
      swapCalls = calls.size();
      return installPackage(*context, package, journal);
    };

    Error e = changeInstallation(*context, p);
    EXPECT_EQ(static_cast<bool>(e), !r.versionMatches) << e.message();
    EXPECT_FALSE(test::exists(operationMarkerPath(*context)));
    if (r.versionMatches) {
      EXPECT_EQ(programVersionText(*context), "4.2.0");
    } else {
      EXPECT_EQ(installation(), before);
    }
    auto position = [&](const std::string& path) {
      for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i].path == path) return static_cast<int>(i);
      return -1;
    };
    for (const char* relative : {"static/新 页面.html", "static/js/app 1.js", "使用说明.md", "korvo/korvo-pro.fixture.properties"}) {
      const std::string path = joinPath({package, relative});
      const int at = position(path);
      ASSERT_GE(at, 0) << relative << " was never made durable";
      EXPECT_FALSE(calls[at].markerStands) << relative << " was flushed only after the marker";
      EXPECT_LT(static_cast<size_t>(at), swapCalls) << relative << " was flushed after it moved";
      // A directory of the package is flushed after its files; the package's own directory only loses names.
      if (std::string_view(relative).find('/') != std::string_view::npos)
        EXPECT_GT(position(dirName(path)), at) << relative << " came after its directory";
    }
    bool rootDurable = false;
    for (size_t i = swapCalls; i < calls.size(); ++i) {
      rootDurable |= calls[i].path == root.root();
      EXPECT_TRUE(calls[i].markerStands) << calls[i].path << " was made durable after the marker went";
    }
    EXPECT_TRUE(rootDurable) << "the install root's own names are durable";
    context->durability = {};
    // Back to the old version for the next row.
    if (r.versionMatches) sidecar("version=4.1.0\n");
  }
}

// Staging the backup's manager is no part of putting the installation back: when only that fails
// (a full disk then, played by a directory in its place), the recovery warns, names it, and
// still starts the program again.
TEST_F(ChangeCoreOrder, ARecoveryWhoseManagerCannotBeStagedStillRestarts) {
  sidecar("version=4.1.0\n");
  ASSERT_TRUE(test::isOk(startMainProgram(*context, false))) << err.text();
  const std::string staged = root.path(joinPath({"bin", stagedManagerName()}));
  test::writeText(joinPath({staged, "in the way"}), "a directory where the staged manager goes");
  const auto before = installation();

  Error e = changeInstallation(*context, plan(failAt::version));
  EXPECT_EQ(e.message(), "更新包版本不符，期望 4.3.0，实际 4.2.0；已自动恢复回滚前版本");
  EXPECT_NE(err.text().find("[!!] 未能暂存备份中的管理器 " + staged + ": "), std::string::npos) << err.text();
  EXPECT_TRUE(mainProgramRuns()) << "the installation is back, so the program runs again";
  EXPECT_EQ(programVersionText(*context), "4.1.0");
  EXPECT_EQ(installation(), before);
  EXPECT_FALSE(test::exists(operationMarkerPath(*context)));
  ASSERT_TRUE(test::isOk(removeAll(staged)));
}

// A change that repairs an interrupted one starts the main program that ran before it, even when
// it does not run now; the marker of a recovery over a broken installation stays.
class ChangeRepair : public test::liveInstallTest {};

TEST_F(ChangeRepair, StartsWhatRanBeforeAndItsRecoveryKeepsTheMarker) {
  sidecar("version=4.1.0\n");
  const std::string known = backupPath("known-good");
  ASSERT_TRUE(test::isOk(writeOperationMarker(*context, newOperationMarker(kOperationUpdate, known, true))));

  changePlan p;
  p.operation = kOperationRollback;
  p.backup = backupPath("before-rollback");
  p.markerBackup = known;
  p.startEvenIfStopped = true;
  p.recoveryRemovesMarker = false;
  p.expectedVersion = "4.1.0";
  p.change = [](swapJournal&) { return Error(); };
  p.wording = updateWording();
  ASSERT_FALSE(mainProgramRuns());
  ASSERT_TRUE(test::isOk(changeInstallation(*context, p))) << err.text();
  EXPECT_TRUE(mainProgramRuns());
  EXPECT_FALSE(test::exists(operationMarkerPath(*context)));

  ASSERT_TRUE(test::isOk(stopMainProgram(*context)));
  ASSERT_TRUE(test::isOk(writeOperationMarker(*context, newOperationMarker(kOperationUpdate, known, false))));
  p.backup = backupPath("before-rollback-2");
  p.startEvenIfStopped = false;
  p.expectedVersion = "9.9.9";
  Error e = changeInstallation(*context, p);
  ASSERT_TRUE(e);
  auto marker = readOperationMarker(*context);
  ASSERT_TRUE(marker.has_value()) << "a recovery over a broken installation keeps the marker";
  EXPECT_EQ(marker->backup, known);
  EXPECT_FALSE(mainProgramRuns());
}

// A step that fails before the first change restarts what ran; a restart that fails too is said.
TEST_F(ChangeRepair, ARestartThatFailsAfterAFailedBackupIsReported) {
  sidecar("version=4.1.0\n");
  ASSERT_TRUE(test::isOk(startMainProgram(*context, false))) << err.text();
  sidecar("version=4.1.0\nserverExit=1\n");
  // The program files copy while it runs; the database, copied after the stop, meets a directory.
  ASSERT_TRUE(test::isOk(makeDirs(joinPath({backupPath("blocked"), "database", "sqlite"}), 0700)));
  changePlan p;
  p.operation = kOperationUpdate;
  p.backup = backupPath("blocked");
  p.markerBackup = p.backup;
  p.change = [](swapJournal&) { return Error(); };
  p.wording = updateWording();
  Error e = changeInstallation(*context, p);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.message().starts_with("备份失败: ")) << e.message();
  EXPECT_NE(e.message().find("；重新启动失败: 进程已提前退出"), std::string::npos) << e.message();
  EXPECT_FALSE(mainProgramRuns());
}

// Success is reported only for the program the change started itself.
TEST_F(ChangeRepair, AProgramStartedMeanwhileByAnotherProcessIsAFailureWithRecovery) {
  sidecar("version=4.1.0\n");
  const auto before = installation();
  changePlan p;
  p.operation = kOperationUpdate;
  p.backup = backupPath("4.1.0_meanwhile");
  p.markerBackup = p.backup;
  p.expectedVersion = "4.2.0";
  p.change = [this](swapJournal& journal) {
    if (Error e = swapChanged(journal, "korvo", [](const std::string& staged) {
          test::writeText(joinPath({staged, "korvo-pro.fixture.properties"}), "version=4.2.0\n");
        }))
      return e;
    return startPortable(*context, false);  // as a lock-free start --foreground would
  };
  p.wording = updateWording();
  Error e = changeInstallation(*context, p);
  EXPECT_EQ(e.message(), "新版本启动失败: 主程序已由其他进程启动，无法确认其版本；已自动恢复回滚前版本");
  EXPECT_FALSE(mainProgramRuns()) << "the recovery stops it; it did not run before";
  EXPECT_EQ(installation(), before);
  EXPECT_FALSE(test::exists(operationMarkerPath(*context)));
}

// The commands that change the installation, as an administrator runs them.
class ChangeCommands : public test::liveInstallTest {
 protected:
  // The reader has no line to give, so the command has to get by on request.yes without asking.
  Error update() {
    stringLineReader in("");
    updateRequest request;
    request.yes = true;
    return updateInstallation(*context, request, in);
  }
  // Without a name the choice is left to the rollback; with "good" as the one backup present, that
  // is the one restored.
  Error rollback(const std::string& name = "") {
    stringLineReader in("");
    rollbackRequest request;
    request.yes = true;
    request.name = name;
    return rollbackInstallation(*context, request, in);
  }
};

TEST_F(ChangeCommands, DataInsideAReplacedDirectoryIsRefusedBeforeAnyChange) {
  makeBackup("good", "4.0.0");
  struct {
    const char* setting;
    std::string error;
  } cases[] = {
      {"korvo.db.path=korvo/data/korvo.db\n",
       "数据库位于程序目录内，更新会删除它: " + root.path("korvo/data/korvo.db") +
           "；请先把 korvo.db.path 移到安装目录的程序文件之外"},
      {"korvo.db.path=static/korvo.db\n",
       "数据库位于程序目录内，更新会删除它: " + root.path("static/korvo.db") +
           "；请先把 korvo.db.path 移到安装目录的程序文件之外"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    test::writeText(root.path("application.properties"), config(c.setting));
    // The app is built again after the settings are rewritten, so that it works with the new ones.
    // It replaces the context, and the short waits from SetUp are gone with the old one.
    auto made = newAppAt(root.root(), out, err);
    ASSERT_TRUE(made.has_value());
    context = std::move(*made);
    // The rewritten application.properties belongs to the installation, so the snapshot must
    // follow the rewrite.
    const auto before = installation();
    EXPECT_EQ(update().message(), c.error);
    EXPECT_EQ(rollback().message(), c.error);
    EXPECT_EQ(installation(), before);
    EXPECT_EQ(test::listDir(root.path("backup")), std::vector<std::string>{"good"}) << "no backup was taken";
  }

  // The runtime directory inside bin goes the same way.
  test::writeText(root.path("application.properties"),
                  "server.port=" + std::to_string(port) + "\nkorvo.log.path=bin/logs\n");
  auto made = newAppAt(root.root(), out, err);
  ASSERT_TRUE(made.has_value());
  context = std::move(*made);
  const std::string runtime =
      "运行目录位于程序目录内，更新会删除它: " + root.path("bin/logs") + "；请先把 korvo.log.path 移到安装目录的程序文件之外";
  EXPECT_EQ(update().message(), runtime);
  EXPECT_EQ(rollback().message(), runtime);
}

// A rollback names the version it left and the one it restored, as its success line does.
TEST_F(ChangeCommands, ARollbackOfARegisteredServiceLeavesOneEvent) {
  test::eventRecorder events;
  events.attach(*context);
  // Reports a registered service, leaving the other fields at their defaults, so the test needs no
  // service on the machine.
  context->serviceControl.state = [](const serviceIdentity&) -> Result<serviceState> {
    return serviceState{.installed = true};
  };
  makeBackup("good", "4.0.0");
  // Read before the rollback, which replaces the program that reports it.
  const std::string before = programVersionText(*context);
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(test::isOk(rollback("good"))) << err.text();
  // Comparing the whole list also shows that no second event was written.
  EXPECT_EQ(test::eventLines(events.entries()),
            std::vector<std::string>{"information 1102 Korvo Pro 回滚完成: " + before + " -> 4.0.0"});
  EXPECT_NE(out.text().find("回滚完成: " + before + " -> 4.0.0"), std::string::npos) << out.text();
}

// Two administrators: each has a runtime directory (and its lock) of their own, so a change also
// holds the install root's lock.
TEST_F(ChangeCommands, AChangeByAnotherAccountHoldsTheInstallRootsLock) {
  makeBackup("good", "4.0.0");
  // The test itself holds the lock, in place of the other administrator.
  auto other = acquireFileLock(root.path(".korvo-manager.lock"));
  ASSERT_TRUE(other.has_value());
  const auto before = installation();
  EXPECT_TRUE(update().message().starts_with("另一个管理操作正在执行: ")) << update().message();
  EXPECT_TRUE(rollback().message().starts_with("另一个管理操作正在执行: ")) << rollback().message();
  EXPECT_EQ(installation(), before);
  other->release();
  // Succeeds only if the two refused commands left no lock of their own behind.
  ASSERT_TRUE(test::isOk(rollback())) << err.text();
  EXPECT_EQ(programVersionText(*context), "4.0.0");
}

}  // namespace
}  // namespace korvo
