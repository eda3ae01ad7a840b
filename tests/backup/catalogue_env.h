#pragma once
// Backups made by hand under the stand-in's install root: complete ones whose main program is the
// stand-in reporting a chosen version, and helpers to break or age them.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "backup/backup_env.h"
#include "backup/swap.h"
#include "base/paths.h"
#include "base/target.h"
#include "control/main_process.h"
#include "control/standin_env.h"
#include "frame/copytree.h"
#include "platform/fs.h"
#include "support/test_support.h"

namespace korvo::test {

inline constexpr const char* kSQLiteWithData =
    "schemaVersion=2\ncreatedAt=2025-03-07T14:05:09+08:00\ndatabaseType=sqlite\ndatabaseIncluded=true\n";

class catalogueTest : public standInTest {
 protected:
  std::string backupPath(const std::string& name) const { return root.path(joinPath({"backup", name})); }
  static std::string mainProgramOf(const std::string& dir) {
    return joinPath({dir, "korvo", std::string("korvo-pro") + kExeSuffix});
  }

  // A complete backup; `behaviour` adds stand-in settings (versionExit=3, versionDelayMs=...).
  std::string makeBackup(const std::string& name, const std::string& version,
                         const std::string& descriptor = kSQLiteWithData, const std::string& behaviour = "") {
    const std::string dir = backupPath(name);
    EXPECT_TRUE(isOk(makeDirs(joinPath({dir, "bin"}), 0755)));
    EXPECT_TRUE(isOk(makeDirs(joinPath({dir, "static"}), 0755)));
    copyFileForTest(fixtureExe("korvo-pro"), mainProgramOf(dir));
    writeText(joinPath({dir, "korvo", "korvo-pro.fixture.properties"}), "version=" + version + "\n" + behaviour);
    if (!descriptor.empty()) writeText(joinPath({dir, "manager-backup.properties"}), descriptor);
    // A descriptor that promises the database brings it.
    if (descriptor.find("databaseType=sqlite\ndatabaseIncluded=true\n") != std::string::npos)
      writeText(joinPath({dir, "database", "sqlite"}), "backed-up sqlite main file");
    return dir;
  }

  // Gives `dir` a modification time later than anything touched before.
  static void touch(const std::string& dir) {
    // File times tick in steps of a few milliseconds on some systems.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const std::string marker = joinPath({dir, "touch"});
    writeText(marker, "");
    EXPECT_TRUE(isOk(removeFile(marker)));
  }
};

// An installation in use: its own port, SQLite data inside the root, short waits, and every
// stand-in of the root ended after the test.
class liveInstallTest : public catalogueTest {
 protected:
  void SetUp() override {
    catalogueTest::SetUp();
    port = freePort();
    ASSERT_NE(port, 0);
    writeText(root.path("application.properties"), config("korvo.db.path=数据/korvo\n"));
    writeText(root.path("数据/korvo"), "sqlite main file");
    writeText(root.path("数据/korvo-wal"), "sqlite journal");
    writeText(root.path("数据/korvo-shm"), "sqlite index");
    context->limits.readinessWait = std::chrono::seconds(15);
    context->limits.readinessPoll = std::chrono::milliseconds(100);
    context->limits.stopWait = std::chrono::seconds(10);
  }

  std::string config(const std::string& database) const {
    return "server.port=" + std::to_string(port) + "\nkorvo.log.path=运行 日志\n" + database;
  }

  // The installation as files (size and a hash of the bytes, so that a failure prints short
  // lines), without the backups, the runtime directory and the manager's lock and marker. A restore stages the backup's manager
  // beside the installed one; that copy is checked apart.
  std::map<std::string, std::string> installation() const {
    std::map<std::string, std::string> files;
    for (const auto& [key, bytes] : snapshot(root.root())) {
      if (key.rfind("backup", 0) == 0 || key.rfind("运行 日志", 0) == 0 || key == ".korvo-manager.lock" ||
          key.rfind(".korvo-operation.properties", 0) == 0 ||
          key == "bin/" + std::string("korvo-manager.new") + kExeSuffix)
        continue;
      files[key] = std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
    }
    return files;
  }

  // The way a change touches the program files: the entry copied beside the installation, changed
  // there, then swapped in by rename, so that the recovery can rename it back.
  Error swapChanged(swapJournal& journal, const std::string& entry,
                    const std::function<void(const std::string& staged)>& change) {
    if (!area) {
      auto made = changeArea::create(root.root());
      if (!made) return made.error();
      area.emplace(std::move(*made));
    }
    const std::string staged = joinPath({area->staging(), entry});
    if (Error e = copyTree(root.path(entry), staged)) return e;
    change(staged);
    return swapEntry(swapSettingsOf(*context), journal, entry, staged);
  }

  bool mainProgramRuns() const {
    auto pid = findProcess(binary, "");
    return pid && *pid > 0;
  }

  int port = 0;
  std::optional<changeArea> area;
};

}  // namespace korvo::test
