#include "backup/install.h"

#include <algorithm>
#include <span>

#include "backup/database.h"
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

// Every file of a finished copy reaches stable storage before the descriptor says it is complete.
Error syncTree(const std::string& path) {
  auto info = lstatPath(path);
  if (!info) return info.error();
  if (info->kind == fileKind::regular) return syncPath(path);
  if (info->kind != fileKind::directory) return {};
  auto entries = readDir(path);
  if (!entries) return entries.error();
  for (const auto& entry : *entries)
    if (Error e = syncTree(joinPath({path, entry.name}))) return e;
  return {};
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

Error backupInstall(const std::string& root, const std::string& backup) {
  if (Error e = makeDirs(backup, 0700)) return e;
  for (std::string_view entry : kManagedEntries) {
    std::string source = joinPath({root, entry});
    if (!present(source)) continue;
    if (Error e = copyTree(source, joinPath({backup, entry}))) return e;
  }
  std::string configuration = joinPath({root, kConfigurationName});
  if (present(configuration))
    if (Error e = copyTree(configuration, joinPath({backup, kConfigurationName}))) return e;
  auto database = backupDatabase(root, backup);
  if (!database) return errorf("备份数据库失败: %w", database.error());
  if (Error e = syncTree(backup)) return e;
  return writeDescriptor(backup, *database);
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
    if (Error e = removeAll(target)) return e;
    if (Error e = copyTree(source, target)) return e;
    // From here until the loop ends the installation is half old, half new.
    if (entry == "korvo") faultPoint("install-midway");
  }
  if (!present(joinPath({package, kCurrentLauncher}))) return {};
  for (std::string_view name : kLegacyLaunchers) {
    Error e = removeFile(joinPath({a.root, name}));
    if (e && !e.is(systemErrorKind::notFound)) return errorf("删除旧 Windows 管理入口 %s 失败: %w", name, e);
  }
  return {};
}

Error installBinDirectory(const app& a, const std::string& packageBin, const std::string& installedBin) {
  if (Error e = makeDirs(installedBin, 0755)) return e;
  auto entries = readDir(packageBin);
  if (!entries) return entries.error();
  for (const auto& entry : sortedEntries(std::move(*entries))) {
    std::string source = joinPath({packageBin, entry.name});
    if (entry.name == installedManagerName()) {
      if (!shouldInstallManager(a, joinPath({installedBin, installedManagerName()}), source)) continue;
      if (Error e = replaceFile(source, joinPath({installedBin, stagedManagerName()}))) return e;
      continue;
    }
    if (Error e = copyTree(source, joinPath({installedBin, entry.name}))) return e;
  }
  return {};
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

std::optional<std::string> managerDateFromOutput(std::string_view output) {
  constexpr std::string_view kPrefix = "menu-";
  std::string_view text = trimSpace(output);
  if (text.size() < kPrefix.size() + 8 || !text.starts_with(kPrefix)) return std::nullopt;
  std::string_view date = text.substr(kPrefix.size(), 8);
  if (!std::all_of(date.begin(), date.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return std::string(date);
}

std::optional<std::string> managerBuildDate(const app& a, const std::string& executable) {
  childSpec launch;
  launch.program = executable;
  launch.args = {"manager-version"};
  launch.input = childInput::null;
  launch.output = childOutput::capture;
  launch.errorOutput = childOutput::null;
  // A candidate that never answers must not hold the update while the main program is stopped.
  launch.timeLimit = a.limits.versionProbe;
  auto result = runChild(launch);
  if (!result || result->timedOut || result->exitCode != 0) return std::nullopt;
  return managerDateFromOutput(result->output);
}

Error replaceFile(const std::string& source, const std::string& target) {
  auto info = statPath(source);
  if (!info) return info.error();
  std::string temp = target + ".update-" + std::to_string(currentProcessID());
  (void)removeFile(temp);
  auto fail = [&](Error e) {
    (void)removeFile(temp);
    return e;
  };
  if (Error e = copyDurably(source, temp)) return fail(e);
  if (Error e = setMode(temp, info->mode & 0777)) return fail(e);
  if (Error renamed = renameReplace(temp, target); !renamed) return {};
  if (Error removed = removeFile(target); removed && !removed.is(systemErrorKind::notFound)) return fail(removed);
  if (Error renamed = renameReplace(temp, target)) return fail(renamed);
  return {};
}

Error restoreInstall(const std::string& root, const std::string& backup) {
  for (std::string_view entry : kManagedEntries) {
    std::string source = joinPath({backup, entry});
    std::string target = joinPath({root, entry});
    if (entry == "bin") {
      (void)removeFile(joinPath({target, stagedManagerName()}));
      std::string manager = joinPath({source, installedManagerName()});
      auto info = lstatPath(manager);
      if (info && info->kind == fileKind::regular)
        if (Error e = copyDurably(manager, joinPath({target, stagedManagerName()}))) return e;
      continue;
    }
    (void)removeAll(target);
    if (!present(source)) continue;
    if (Error e = copyTree(source, target)) return e;
    if (entry == "korvo") faultPoint("restore-midway");
  }
  std::string configuration = joinPath({backup, kConfigurationName});
  auto info = lstatPath(configuration);
  if (info && info->kind == fileKind::regular)
    if (Error e = replaceFile(configuration, joinPath({root, kConfigurationName}))) return e;
  if (Error e = restoreDatabase(root, backup)) return errorf("恢复数据库失败: %w", e);
  return {};
}

}  // namespace korvo
