#include "backup/install.h"

#include <algorithm>
#include <span>

#include "backup/database.h"
#include "control/version.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/utf8.h"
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

Error writeDescriptor(const std::string& backup, const databaseBackup& database) {
  std::string content = "schemaVersion=2\ncreatedAt=" + nowRFC3339() + "\ndatabaseType=" + database.type +
                        "\ndatabaseIncluded=" + (database.included ? "true" : "false") + "\n";
  replaceOptions options;
  options.mode = 0600;
  options.sync = true;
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

// Every copied file and directory reaches stable storage before the descriptor says the backup
// is complete, each directory after its entries, so that its names point at durable files.
Error fillBackup(const std::string& root, const std::string& backup, const copyOptions& durably) {
  for (std::string_view entry : kManagedEntries) {
    std::string source = joinPath({root, entry});
    if (!present(source)) continue;
    if (Error e = copyTree(source, joinPath({backup, entry}), durably)) return e;
  }
  std::string configuration = joinPath({root, kConfigurationName});
  if (present(configuration))
    if (Error e = copyTree(configuration, joinPath({backup, kConfigurationName}), durably)) return e;
  auto database = backupDatabase(root, backup);
  if (!database) return errorf("备份数据库失败: %w", database.error());
  if (database->included)
    if (Error e = syncTree(joinPath({backup, "database"}), durably)) return e;
  if (Error e = syncDirectories({backup}, durably)) return e;
  return writeDescriptor(backup, *database);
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

Error backupInstall(const std::string& root, const std::string& backup, const copyOptions& durably) {
  auto before = lstatPath(backup);
  const bool fresh = before && !before->exists();
  if (Error e = makeDirs(backup, 0700)) return e;
  Error e = fillBackup(root, backup, durably);
  // Without its descriptor the directory is no backup at all; only a directory made here goes.
  if (e && fresh) (void)removeAll(backup);
  return e;
}

Error installPackage(const app& a, const std::string& package) {
  for (std::string_view entry : kManagedEntries) {
    std::string source = joinPath({package, entry});
    if (!present(source)) continue;
    std::string target = joinPath({a.root, entry});
    if (entry == "bin") {
      if (Error e = installBinDirectory(a, source, target)) return errorf("更新管理脚本失败: %w", e);
      continue;
    }
    if (sameLauncher(entry, source, target)) continue;
    if (Error e = removeTree(target, a.fileWorkers, a.limits.fileBusyWait)) return e;
    if (Error e = copyTree(source, target, durableCopy(a))) return e;
    // From here until the loop ends the installation is half old, half new.
    if (entry == "korvo") faultPoint("install-midway");
  }
  if (present(joinPath({package, kCurrentLauncher}))) {
    for (std::string_view name : kLegacyLaunchers) {
      Error e = removeFile(joinPath({a.root, name}), a.limits.fileBusyWait);
      if (e && !e.is(systemErrorKind::notFound)) return errorf("删除旧 Windows 管理入口 %s 失败: %w", name, e);
    }
  }
  // A change that counts as done must survive a power cut, as the backup it replaced would.
  return syncDirectories({a.root}, durableCopy(a));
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

Error restoreInstall(const std::string& root, const std::string& backup, std::chrono::milliseconds busyWait,
                     const copyOptions& durably) {
  // A backup that lost its database is refused while the live one is still in place.
  if (Error e = checkDatabaseBackup(backup)) return e;
  for (std::string_view entry : kManagedEntries) {
    if (entry == "bin") continue;
    std::string source = joinPath({backup, entry});
    std::string target = joinPath({root, entry});
    if (sameLauncher(entry, source, target)) continue;
    // Copying over what could not be removed would mix two versions.
    if (Error e = removeTree(target, durably.workers, busyWait)) return removalFailed(entry, target, e);
    if (!present(source)) continue;
    if (Error e = copyTree(source, target, durably)) return e;
    if (entry == "korvo") faultPoint("restore-midway");
  }
  std::string configuration = joinPath({backup, kConfigurationName});
  auto info = lstatPath(configuration);
  if (info && info->kind == fileKind::regular)
    if (Error e = replaceFile(configuration, joinPath({root, kConfigurationName}), busyWait)) return e;
  if (Error e = restoreDatabase(root, backup, busyWait, durably.durable)) return errorf("恢复数据库失败: %w", e);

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

}  // namespace korvo
