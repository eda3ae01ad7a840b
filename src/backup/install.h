#pragma once
// The installation's backup, the install of an unpacked package over it, and the restore of a
// backup. The running manager is never overwritten: a newer one is staged beside it.
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/target.h"
#include "control/version.h"
#include "frame/app.h"
#include "frame/copytree.h"
#include "platform/fs.h"

namespace korvo {

// The names below the install root that backup, install and restore walk, in this order.
inline constexpr std::array<std::string_view, 16> kManagedEntries = {
    "bin",
    "korvo",
    "static",
    "Korvo 管理器.bat",
    "manager.bat",
    "双击我启动.bat",
    "后台启动.bat",
    "停止服务.bat",
    "查看状态.bat",
    "查看版本.bat",
    "重置管理员密码.bat",
    "更新程序.bat",
    "服务管理.bat",
    "服务管理（管理员运行）.bat",
    "application.properties.example",
    "使用说明.md",
};

// The two entries that hold nearly all of an installation's bytes: what a change's backup links.
inline bool bulkEntry(std::string_view entry) { return entry == "korvo" || entry == "static"; }

inline constexpr std::string_view kCurrentLauncher = "Korvo 管理器.bat";
inline constexpr const char* kBackupDescriptorName = "manager-backup.properties";
// "korvo-manager.exe" and the staged "korvo-manager.new.exe" in bin (no suffix on Linux).
inline std::string installedManagerName() { return std::string("korvo-manager") + kExeSuffix; }
inline std::string stagedManagerName() { return std::string("korvo-manager.new") + kExeSuffix; }

struct swapJournal;
struct swapSettings;
struct seenEntry;

// The program files of an installation copied into a backup while the main program may still
// run, with what the copy saw of each path, so that completeBackup copies again only what changed.
struct programFilesCopy {
  struct entryCopy;
  programFilesCopy();
  programFilesCopy(programFilesCopy&&) noexcept;
  ~programFilesCopy();
  std::string root;
  std::string backup;
  bool fresh = false;  // the backup directory was made by this copy
  std::vector<entryCopy> entries;
};

// Copies every managed entry that exists into `backup` (created 0700). An entry that cannot be
// read now (a file the running program keeps from readers) is left for completeBackup. The files
// of an entry that `swappedAway` names are linked, not copied, where the volume allows: the change
// moves that entry out of the installation, and what it leaves shared is separated afterwards.
Result<programFilesCopy> copyProgramFiles(const std::string& root, const std::string& backup,
                                          const copyOptions& durably = durableCopy(),
                                          const std::function<bool(std::string_view entry)>& swappedAway = {});
// Once the main program has stopped: one pass over every path compares size, modification time
// and the set of names with what the first copy saw and copies again what differs; then
// application.properties and the SQLite file set, and last the descriptor (0600, four lines,
// flushed), so that a complete descriptor means a complete, durable backup.
Error completeBackup(const programFilesCopy& copy, const copyOptions& durably = durableCopy());
// Removes a backup directory that the copy made, after a failure.
void discardBackup(const programFilesCopy& copy);
// Gives every linked file of the backup that is still the installed file under a second name a
// content of its own, for the entries `stillInstalled` names (all when empty): after a change that
// put them back or left them in place, a write to the installation must not reach the backup.
Error separateBackup(const programFilesCopy& copy, const copyOptions& durably,
                     const std::function<bool(std::string_view entry)>& stillInstalled = {});
// Both steps at once, for a backup of an installation that nothing changes meanwhile. A failure
// removes the directory it created.
Error backupInstall(const std::string& root, const std::string& backup, const copyOptions& durably = durableCopy());

// How a change copies: made durable through `a.durability`, on `a.fileWorkers` threads.
inline copyOptions durableCopy(const app& a) { return {a.fileWorkers, &a.durability}; }

// Makes the unpacked entries of a package durable before they are renamed into the installation.
Error syncStagedEntries(const app& a, const std::string& staged);

// Installs the unpacked package at `package` (on the installation's volume) over `a.root`: `bin`
// is merged, every other managed entry the package holds takes the installed one's place by
// rename (the launcher only when it changed), the installed one moving into the journal's trash;
// the new launcher retires the legacy ones the same way. `journal` tells the recovery what to
// rename back.
Error installPackage(app& a, const std::string& package, swapJournal& journal);
// The same with a trash of its own, emptied afterwards.
Error installPackage(app& a, const std::string& package);

// Merges the package's bin into the installation's; korvo-manager.exe is only ever staged as
// korvo-manager.new.exe, and only when shouldInstallManager agrees.
Error installBinDirectory(const app& a, const std::string& packageBin, const std::string& installedBin);

// Whether `candidate` may be staged over the manager at `installed`, by their build dates.
bool shouldInstallManager(const app& a, const std::string& installed, const std::string& candidate);

// managerBuildDate of control/version.h, bounded by a.limits.versionProbe.
std::optional<std::string> managerBuildDate(const app& a, const std::string& executable);

// Puts a flushed copy of `source` at `target` through "<target>.update-<pid>", keeping the
// source's permission bits.
Error replaceFile(const std::string& source, const std::string& target,
                  std::chrono::milliseconds busyWait = kFileBusyWait);

// Copies a backup's program entries (all but bin) into `staging`, durably. A backup that lacks the
// database its descriptor promises is refused before anything is copied.
Error stageBackup(const std::string& backup, const std::string& staging, const copyOptions& durably = durableCopy());
// Swaps the staged entries into the installation, each managed entry but bin (one the backup
// lacks moves out with nothing in its place); an unchanged launcher is left as it is.
Error swapInStaged(const swapSettings& how, swapJournal& journal, const std::string& staging);
// The backup's manager staged as korvo-manager.new.exe through a temporary name (none in the
// backup: the staged one goes).
Error stageBackupManager(const std::string& root, const std::string& backup,
                         std::chrono::milliseconds busyWait = kFileBusyWait, const copyOptions& durably = durableCopy());
// application.properties and the SQLite file set put back.
Error restoreData(const std::string& root, const std::string& backup, std::chrono::milliseconds busyWait = kFileBusyWait,
                  const copyOptions& durably = durableCopy());
// restoreData, then the backup's manager staged.
Error restoreDataAndManager(const std::string& root, const std::string& backup,
                            std::chrono::milliseconds busyWait = kFileBusyWait,
                            const copyOptions& durably = durableCopy());
// Returns a backup into the installation: staged beside it, swapped in by rename (a swap that
// fails is renamed back, so each entry stays whole), then the data and the manager. What it put in
// place is durable when it returns.
Error restoreInstall(const std::string& root, const std::string& backup,
                     std::chrono::milliseconds busyWait = kFileBusyWait, const copyOptions& durably = durableCopy());
// The first part of restoreInstall: the program entries, staged and swapped in.
Error restoreProgramEntries(const std::string& root, const std::string& backup,
                            std::chrono::milliseconds busyWait = kFileBusyWait,
                            const copyOptions& durably = durableCopy());

}  // namespace korvo
