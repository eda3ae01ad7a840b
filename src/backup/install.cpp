#include "backup/install.h"

#include <algorithm>
#include <map>
#include <span>

#include "backup/database.h"
#include "backup/swap.h"
#include "control/version.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "base/parallel.h"
#include "frame/copytree.h"
#include "frame/fault_point.h"
#include "frame/properties.h"
#include "frame/timestamp.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace korvo {
namespace {

constexpr const char* kConfigurationName = "application.properties";

// Anything but a plain "not there" counts as present, so a failed look-up surfaces from the copy.
bool present(const std::string& path) {
  auto info = lstatPath(path);
  return !info || info->exists();
}

std::vector<dirEntry> sortedEntries(std::vector<dirEntry> entries) {
  std::sort(entries.begin(), entries.end(), [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  return entries;
}

Error copyDurably(const std::string& source, const std::string& target) {
  if (Error e = copyTree(source, target)) return e;
  return syncPath(target);
}

Error writeDescriptor(const std::string& backup, const databaseBackup& database, const copyOptions& durably) {
  std::string content = "schemaVersion=2\ncreatedAt=" + nowRFC3339() + "\ndatabaseType=" + database.type +
                        "\ndatabaseIncluded=" + (database.included ? "true" : "false") + "\n";
  replaceOptions options;
  options.mode = 0600;
  options.sync = true;
  options.durable = durably.durable;
  return replaceFile(joinPath({backup, kBackupDescriptorName}), content, ".manager-backup.properties.*", options);
}

constexpr auto kLegacyLaunchers = std::span(kManagedEntries).subspan<4, 10>();

}  // namespace

namespace {

// The installation's own directories whose names a change replaced.
Error syncDirectories(std::initializer_list<std::string> directories, const copyOptions& durably) {
  if (!durably.durable) return {};
  for (const auto& directory : directories)
    if (Error e = durably.durable->syncDir(directory)) return e;
  return {};
}

// The launcher cmd may be running from: rewriting it under cmd would have it read on at a byte
// offset into the new text, so an unchanged one is left alone.
bool sameLauncher(std::string_view entry, const std::string& source, const std::string& target) {
  if (entry != kCurrentLauncher) return false;
  auto a = lstatPath(source);
  auto b = lstatPath(target);
  if (!a || !b || a->kind != fileKind::regular || b->kind != fileKind::regular || a->size != b->size) return false;
  auto x = readFile(source);
  auto y = readFile(target);
  return x && y && *x == *y;
}

Error removalFailed(std::string_view entry, const std::string& target, const Error& e) {
  return errorf("恢复 %s 失败: 无法删除 %s: %w", entry, target, e);
}

}  // namespace

// What the copy made while the main program ran saw of one path: a later change shows in one of these.
struct seenEntry {
  fileKind kind = fileKind::missing;
  uint64_t size = 0;
  int64_t modifiedNs = 0;
  bool operator==(const seenEntry&) const = default;
};

namespace {

// A path below `base` as lookAt names it, the empty name being `base` itself.
std::string pathIn(const std::string& base, const std::string& relative) {
  return relative.empty() ? base : joinPath({base, relative});
}

// Names first, directory by directory, then every entry's size and time from the workers: after
// the stop this pass is all the outage pays for the backup's size.
std::map<std::string, seenEntry> lookAt(const std::string& path, unsigned workers) {
  std::map<std::string, seenEntry> seen;
  auto top = lstatPath(path);
  if (!top || !top->exists()) return seen;
  std::vector<std::string> directories;
  if (top->kind == fileKind::directory) directories.push_back("");
  else seen[""];
  for (size_t next = 0; next < directories.size(); ++next) {
    const std::string relative = directories[next];  // a copy: the list grows below
    auto entries = readDir(pathIn(path, relative));
    if (!entries) continue;
    for (const auto& entry : *entries) {
      std::string child = relative.empty() ? entry.name : joinPath({relative, entry.name});
      if (entry.kind == fileKind::directory) directories.push_back(std::move(child));
      else seen[child];  // looked at below
    }
  }
  for (const auto& dir : directories) seen[dir];
  std::vector<std::pair<const std::string, seenEntry>*> slots;
  for (auto& slot : seen) slots.push_back(&slot);
  (void)runParallel(slots.size(), workers, [&](size_t i) {
    const std::string& relative = slots[i]->first;
    auto info = lstatPath(pathIn(path, relative));
    if (info && info->exists())
      slots[i]->second = {info->kind, info->kind == fileKind::regular ? info->size : 0, info->modifiedNs};
    return Error{};
  });
  // An entry gone between the listing and the look counts as not there.
  std::erase_if(seen, [](const auto& kv) { return kv.second.kind == fileKind::missing; });
  return seen;
}

// Makes each directory's names durable once, however many changes below it were made.
Error syncTouchedDirectories(std::vector<std::string> directories, const copyOptions& durably) {
  if (!durably.durable) return {};
  std::sort(directories.begin(), directories.end());
  directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
  for (const auto& dir : directories)
    if (Error e = durably.durable->syncDir(dir)) return e;
  return {};
}

}  // namespace

struct programFilesCopy::entryCopy {
  std::string entry;
  bool copied = false;  // false: copied whole after the stop
  bool linked = false;  // its files may be the installed ones under a second name
  std::map<std::string, seenEntry> seen;
};

namespace {

copyOptions linkedIf(const programFilesCopy::entryCopy& made, copyOptions options) {
  options.linkFiles = made.linked;
  return options;
}

}  // namespace

programFilesCopy::programFilesCopy() = default;
programFilesCopy::programFilesCopy(programFilesCopy&&) noexcept = default;
programFilesCopy::~programFilesCopy() = default;

Result<programFilesCopy> copyProgramFiles(const std::string& root, const std::string& backup,
                                          const copyOptions& durably,
                                          const std::function<bool(std::string_view entry)>& swappedAway) {
  programFilesCopy copy;
  copy.root = root;
  copy.backup = backup;
  auto before = lstatPath(backup);
  copy.fresh = before && !before->exists();
  if (Error e = makeDirs(backup, 0700)) return fail(e);
  for (std::string_view entry : kManagedEntries) {
    const std::string source = joinPath({root, entry});
    programFilesCopy::entryCopy made;
    made.entry = std::string(entry);
    // Never bin: its files are replaced in place, which would write through to the backup.
    made.linked = entry != "bin" && swappedAway && swappedAway(entry);
    // Seen before the copy: whatever changes while it runs differs from this afterwards.
    made.seen = lookAt(source, durably.workers);
    if (!made.seen.empty()) {
      const std::string target = joinPath({backup, entry});
      // A file the running program keeps from readers is copied once it has stopped.
      if (Error e = copyTree(source, target, linkedIf(made, durably))) {
        (void)removeTree(target, durably.workers);
      } else {
        made.copied = true;
      }
    }
    copy.entries.push_back(std::move(made));
  }
  return copy;
}

namespace {

// Brings one entry's copy up to what the installation holds now, copying only what changed since
// it was seen; the directories whose names changed are made durable too.
Error refreshEntry(const programFilesCopy& copy, const programFilesCopy::entryCopy& made, const copyOptions& durably) {
  const std::string source = joinPath({copy.root, made.entry});
  const std::string target = joinPath({copy.backup, made.entry});
  const auto now = lookAt(source, durably.workers);
  if (!made.copied) {
    // What the failed first copy left, if its removal failed while the program ran, goes now.
    if (Error e = removeTree(target, durably.workers)) return e;
    if (now.empty()) return {};
    return copyTree(source, target, linkedIf(made, durably));
  }
  if (now == made.seen) return {};
  std::vector<std::string> touchedDirectories;
  // What is gone, or became another kind of entry, goes from the copy, the deepest first.
  for (auto it = made.seen.rbegin(); it != made.seen.rend(); ++it) {
    auto still = now.find(it->first);
    if (still != now.end() && still->second.kind == it->second.kind) continue;
    if (Error e = removeAll(pathIn(target, it->first))) return e;
    touchedDirectories.push_back(dirName(pathIn(target, it->first)));
  }
  // A directory that is new is copied whole, and nothing below it again.
  std::vector<std::string> copiedWhole;
  auto below = [&copiedWhole](const std::string& relative) {
    for (const auto& dir : copiedWhole)
      if (relative.size() > dir.size() && relative.starts_with(dir) && relative[dir.size()] == pathSeparator()) return true;
    return false;
  };
  for (const auto& [relative, entry] : now) {
    auto was = made.seen.find(relative);
    const bool known = was != made.seen.end() && was->second.kind == entry.kind;
    if (known && (entry.kind == fileKind::directory || was->second == entry)) continue;
    if (below(relative)) continue;
    if (Error e = copyTree(pathIn(source, relative), pathIn(target, relative), linkedIf(made, durably))) return e;
    if (entry.kind == fileKind::directory) copiedWhole.push_back(relative);
    touchedDirectories.push_back(dirName(pathIn(target, relative)));
  }
  return syncTouchedDirectories(std::move(touchedDirectories), durably);
}

}  // namespace

Error completeBackup(const programFilesCopy& copy, const copyOptions& durably) {
  for (const auto& made : copy.entries)
    if (Error e = refreshEntry(copy, made, durably)) return e;
  const std::string& root = copy.root;
  const std::string& backup = copy.backup;
  std::string configuration = joinPath({root, kConfigurationName});
  if (present(configuration))
    if (Error e = copyTree(configuration, joinPath({backup, kConfigurationName}), durably)) return e;
  auto database = backupDatabase(root, backup);
  if (!database) return errorf("备份数据库失败: %w", database.error());
  if (database->included)
    if (Error e = syncTree(joinPath({backup, "database"}), durably)) return e;
  if (Error e = syncDirectories({backup}, durably)) return e;
  return writeDescriptor(backup, *database, durably);
}

void discardBackup(const programFilesCopy& copy) {
  // Without its descriptor the directory is no backup at all; only a directory made here goes.
  if (copy.fresh) (void)removeAll(copy.backup);
}

Error separateBackup(const programFilesCopy& copy, const copyOptions& durably,
                     const std::function<bool(std::string_view entry)>& stillInstalled) {
  copyOptions copying = durably;
  copying.linkFiles = false;
  for (const auto& made : copy.entries) {
    if (!made.linked || (stillInstalled && !stillInstalled(made.entry))) continue;
    const std::string installed = joinPath({copy.root, made.entry});
    const std::string target = joinPath({copy.backup, made.entry});
    std::vector<std::string> shared;
    for (const auto& [relative, seen] : lookAt(target, durably.workers))
      if (seen.kind == fileKind::regular && sameFile(pathIn(installed, relative), pathIn(target, relative)) == true)
        shared.push_back(relative);
    // Each copy is made beside the backup's entries, where no restore looks, and then takes the
    // linked name's place: the backup holds the same bytes at every moment.
    if (Error e = runParallel(shared.size(), durably.workers, [&](size_t i) {
          const std::string temporary = joinPath({copy.backup, sformat(".korvo-separate-%d", i)});
          Error failed = copyTree(pathIn(installed, shared[i]), temporary, copying);
          if (!failed) failed = renameReplace(temporary, pathIn(target, shared[i]));
          if (failed) (void)removeFile(temporary);
          return failed;
        }))
      return e;
    std::vector<std::string> directories;
    for (const auto& relative : shared) directories.push_back(dirName(pathIn(target, relative)));
    if (Error e = syncTouchedDirectories(std::move(directories), durably)) return e;
  }
  return {};
}

Error backupInstall(const std::string& root, const std::string& backup, const copyOptions& durably) {
  auto copy = copyProgramFiles(root, backup, durably);
  if (!copy) return copy.error();
  Error e = completeBackup(*copy, durably);
  if (e) discardBackup(*copy);
  return e;
}

Error syncStagedEntries(const app& a, const std::string& staged) {
  for (std::string_view entry : kManagedEntries) {
    const std::string path = joinPath({staged, entry});
    if (entry == "bin" || !present(path)) continue;
    if (Error e = syncTree(path, durableCopy(a))) return e;
  }
  return {};
}

Error installPackage(app& a, const std::string& package, swapJournal& journal) {
  const swapSettings how = swapSettingsOf(a);
  // Asked before the launcher moves out of the package.
  const bool retireLegacy = present(joinPath({package, kCurrentLauncher}));
  for (std::string_view entry : kManagedEntries) {
    std::string source = joinPath({package, entry});
    if (!present(source)) continue;
    std::string target = joinPath({a.root, entry});
    if (entry == "bin") {
      if (Error e = installBinDirectory(a, source, target)) return errorf("更新管理脚本失败: %w", e);
      continue;
    }
    if (sameLauncher(entry, source, target)) continue;
    if (Error e = swapEntry(how, journal, entry, source, entry == "korvo" ? "install-between" : nullptr)) return e;
    // From here until the loop ends the installation is half old, half new.
    if (entry == "korvo") faultPoint("install-midway");
  }
  if (retireLegacy) {
    for (std::string_view name : kLegacyLaunchers)
      if (Error e = swapEntry(how, journal, name, "")) return errorf("删除旧 Windows 管理入口 %s 失败: %w", name, e);
  }
  // A change that counts as done must survive a power cut, as the backup it replaced would.
  return syncDirectories({a.root}, durableCopy(a));
}

Error installPackage(app& a, const std::string& package) {
  auto area = changeArea::create(a.root);
  if (!area) return area.error();
  if (Error e = syncStagedEntries(a, package)) return e;
  swapJournal journal{a.root, area->trash()};
  return installPackage(a, package, journal);
}

Error installBinDirectory(const app& a, const std::string& packageBin, const std::string& installedBin) {
  if (Error e = makeDirs(installedBin, 0755)) return e;
  auto entries = readDir(packageBin);
  if (!entries) return entries.error();
  for (const auto& entry : sortedEntries(std::move(*entries))) {
    std::string source = joinPath({packageBin, entry.name});
    // The running manager is never overwritten, whatever the package's letter case says.
    if (sameEntryName(entry.name, installedManagerName())) {
      if (!shouldInstallManager(a, joinPath({installedBin, installedManagerName()}), source)) continue;
      if (Error e = replaceFile(source, joinPath({installedBin, stagedManagerName()}), a.limits.fileBusyWait)) return e;
      continue;
    }
    if (Error e = copyTree(source, joinPath({installedBin, entry.name}), durableCopy(a))) return e;
  }
  return syncDirectories({installedBin}, durableCopy(a));
}

bool shouldInstallManager(const app& a, const std::string& installed, const std::string& candidate) {
  auto info = lstatPath(installed);
  if (info && !info->exists()) return true;
  std::optional<std::string> installedDate = managerBuildDate(a, installed);
  std::optional<std::string> candidateDate = managerBuildDate(a, candidate);
  if (!candidateDate) return false;
  if (!installedDate) return true;
  return *candidateDate >= *installedDate;
}

std::optional<std::string> managerBuildDate(const app& a, const std::string& executable) {
  // A candidate that never answers must not hold the update while the main program is stopped.
  return managerBuildDate(executable, a.limits.versionProbe);
}

Error replaceFile(const std::string& source, const std::string& target, std::chrono::milliseconds busyWait) {
  auto info = statPath(source);
  if (!info) return info.error();
  std::string temp = target + ".update-" + std::to_string(currentProcessID());
  (void)removeFile(temp, busyWait);
  auto fail = [&](Error e) {
    (void)removeFile(temp, busyWait);
    return e;
  };
  if (Error e = copyDurably(source, temp)) return fail(e);
  if (Error e = setMode(temp, info->mode & 0777)) return fail(e);
  if (Error renamed = renameReplace(temp, target, busyWait); !renamed) return {};
  if (Error removed = removeFile(target, busyWait); removed && !removed.is(systemErrorKind::notFound)) return fail(removed);
  if (Error renamed = renameReplace(temp, target, busyWait)) return fail(renamed);
  return {};
}

Error stageBackup(const std::string& backup, const std::string& staging, const copyOptions& durably) {
  // A backup that lost its database is refused while the live one is still in place.
  if (Error e = checkDatabaseBackup(backup)) return e;
  for (std::string_view entry : kManagedEntries) {
    const std::string source = joinPath({backup, entry});
    if (entry == "bin" || !present(source)) continue;
    if (Error e = copyTree(source, joinPath({staging, entry}), durably)) return e;
  }
  return {};
}

Error swapInStaged(const swapSettings& how, swapJournal& journal, const std::string& staging) {
  for (std::string_view entry : kManagedEntries) {
    if (entry == "bin") continue;
    const std::string source = joinPath({staging, entry});
    const std::string target = joinPath({journal.root, entry});
    if (sameLauncher(entry, source, target)) continue;
    // An entry the backup lacks moves out of the installation with nothing in its place.
    if (Error e = swapEntry(how, journal, entry, present(source) ? source : "",
                            entry == "korvo" ? "restore-between" : nullptr))
      return e;
    if (entry == "korvo") faultPoint("restore-midway");
  }
  return {};
}

Error restoreDataAndManager(const std::string& root, const std::string& backup, std::chrono::milliseconds busyWait,
                            const copyOptions& durably) {
  if (Error e = restoreData(root, backup, busyWait, durably)) return e;
  return stageBackupManager(root, backup, busyWait, durably);
}

Error restoreData(const std::string& root, const std::string& backup, std::chrono::milliseconds busyWait,
                  const copyOptions& durably) {
  std::string configuration = joinPath({backup, kConfigurationName});
  auto info = lstatPath(configuration);
  if (info && info->kind == fileKind::regular)
    if (Error e = replaceFile(configuration, joinPath({root, kConfigurationName}), busyWait)) return e;
  if (Error e = restoreDatabase(root, backup, busyWait, durably.durable)) return errorf("恢复数据库失败: %w", e);
  return {};
}

Error stageBackupManager(const std::string& root, const std::string& backup, std::chrono::milliseconds busyWait,
                         const copyOptions& durably) {
  // Last and through a temporary name: the service host copies whatever is staged, so a restore
  // cut short must leave the old staged manager or the backup's, never a part of one.
  std::string staged = joinPath({root, "bin", stagedManagerName()});
  std::string manager = joinPath({backup, "bin", installedManagerName()});
  auto managerInfo = lstatPath(manager);
  if (managerInfo && managerInfo->kind == fileKind::regular) {
    if (Error e = replaceFile(manager, staged, busyWait)) return e;
  } else if (Error e = removeFile(staged, busyWait); e.is(systemErrorKind::notFound)) {
    return syncDirectories({root}, durably);
  } else if (e) {
    return removalFailed("bin", staged, e);
  }
  return syncDirectories({dirName(staged), root}, durably);
}

Error restoreInstall(const std::string& root, const std::string& backup, std::chrono::milliseconds busyWait,
                     const copyOptions& durably) {
  if (Error e = restoreProgramEntries(root, backup, busyWait, durably)) return e;
  return restoreDataAndManager(root, backup, busyWait, durably);
}

Error restoreProgramEntries(const std::string& root, const std::string& backup, std::chrono::milliseconds busyWait,
                            const copyOptions& durably) {
  auto area = changeArea::create(root);
  if (!area) return area.error();
  if (Error e = stageBackup(backup, area->staging(), durably)) return e;
  swapSettings how;
  how.copy = durably;
  how.busyWait = busyWait;
  swapJournal journal{root, area->trash()};
  if (Error e = swapInStaged(how, journal, area->staging())) {
    // Each entry is whole either way; what was swapped goes back, so a refusal changes nothing.
    (void)undoSwaps(how, journal, backup);
    return e;
  }
  return syncDirectories({root}, durably);
}

}  // namespace korvo
