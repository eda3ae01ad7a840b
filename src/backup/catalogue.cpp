#include "backup/catalogue.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "backup/database.h"
#include "backup/install.h"
#include "backup/swap.h"
#include "base/paths.h"
#include "base/target.h"
#include "console/ui.h"
#include "control/main_process.h"
#include "control/operation_marker.h"
#include "control/version.h"
#include "frame/app.h"
#include "frame/layout.h"
#include "frame/properties.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace korvo {
namespace {

// Enough to hide most of the wait for hung probes without flooding a small machine.
constexpr size_t kProbesAtOnce = 4;

std::string mainProgramIn(const std::string& dir) {
  return joinPath({dir, "korvo", std::string("korvo-pro") + kExeSuffix});
}

// A failed lookup counts as no match, so a path that cannot be examined makes a backup unusable
// without raising an error.
bool isKind(const std::string& path, fileKind kind) {
  auto info = lstatPath(path);
  return info && info->kind == kind;
}

// Runs probe(i) for every i below count, at most kProbesAtOnce at a time.
template <typename F>
void runSideBySide(size_t count, F probe) {
  // Each next++ hands an index to exactly one thread, so no probe runs twice; a worker stops when
  // its number reaches count.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < count; i = next++) probe(i);
  };
  // The calling thread works too, so one thread fewer is started: 10 probes get 3 threads besides
  // this one, and 1 or 0 get none.
  std::vector<std::thread> workers;
  try {
    for (size_t n = std::min(count, kProbesAtOnce); n > 1; --n) workers.emplace_back(worker);
  } catch (const std::system_error&) {
    // No more threads to be had: the workers that did start, and this thread, share the rest.
  }
  // The workers refer to next and probe on this stack, so they are joined before returning. probe
  // must not throw: an exception leaving a thread ends the process.
  worker();
  for (auto& w : workers) w.join();
}

// A descriptor cut short or emptied by hand cannot say whether the database is in the backup:
// restoring from it would leave the newer database in place.
bool hasDescriptor(const std::string& dir) {
  const std::string path = joinPath({dir, kBackupDescriptorName});
  if (!isKind(path, fileKind::regular)) return false;
  propertyTable descriptor = readProperties(path);
  return !descriptor.get("databaseType").empty() && !descriptor.get("databaseIncluded").empty();
}

void printRow(app& a, const std::string& name, const std::string& version, const std::string& label, int64_t modified) {
  a.out.write("  " + padDisplay(name, 36) + "  " + padDisplay(version, 18) + "  " + padDisplay(label, 24) + "  " +
              formatLocalTimestamp(modified) + "\n");
}

}  // namespace

bool validBackup(const std::string& dir) {
  for (const char* name : {"bin", "korvo", "static"})
    if (!isKind(joinPath({dir, name}), fileKind::directory)) return false;
  return isKind(mainProgramIn(dir), fileKind::regular);
}

std::string binaryVersion(const std::string& executable, std::chrono::milliseconds limit) {
  auto answer = probeAnswer(executable, {"--version"}, limit);
  return answer ? parseProgramVersion(*answer) : std::string();
}

Result<std::vector<backupInfo>> listBackups(const app& a) {
  const std::string dir = backupDirOf(a.root);
  auto entries = readDir(dir);
  if (!entries) {
    // "Not found" also covers a file standing where the directory should be; that one is an error.
    auto info = lstatPath(dir);
    if (entries.error().is(systemErrorKind::notFound) && info && !info->exists()) return std::vector<backupInfo>{};
    return fail(entries.error());
  }

  std::vector<backupInfo> candidates;
  for (const auto& entry : *entries) {
    if (entry.kind != fileKind::directory || entry.name.starts_with(kChangeAreaPrefix)) continue;
    const std::string path = joinPath({dir, entry.name});
    if (!validBackup(path) || !hasDescriptor(path)) continue;
    auto info = lstatPath(path);
    if (!info || info->kind != fileKind::directory) continue;
    candidates.push_back({entry.name, path, {}, {}, false, info->modifiedNs});
  }

  runSideBySide(candidates.size(), [&](size_t i) {
    candidates[i].version = binaryVersion(mainProgramIn(candidates[i].path), a.limits.backupProbe);
  });

  std::vector<backupInfo> listed;
  for (auto& backup : candidates) {
    if (backup.version.empty()) continue;
    propertyTable descriptor = readProperties(joinPath({backup.path, kBackupDescriptorName}));
    backup.database = backupDatabaseType(a.root, backup.path);
    backup.databaseIncluded = descriptor.get("databaseIncluded") == "true";
    listed.push_back(std::move(backup));
  }
  std::stable_sort(listed.begin(), listed.end(),
                   [](const backupInfo& x, const backupInfo& y) { return x.modified > y.modified; });
  return listed;
}

// databaseIncluded matters for SQLite alone; other types get the external-restore label whatever
// it says.
std::string databaseLabel(const backupInfo& backup) {
  if (backup.database == kDatabaseSQLite) return backup.databaseIncluded ? "sqlite（含数据）" : "sqlite（不含数据）";
  return backup.database + "（需外部恢复）";
}

std::vector<backupInfo> incompleteBackups(const app& a) {
  const std::string dir = backupDirOf(a.root);
  auto entries = readDir(dir);
  if (!entries) return {};
  std::vector<backupInfo> found;
  for (const auto& entry : *entries) {
    if (entry.kind != fileKind::directory || entry.name.starts_with(kChangeAreaPrefix)) continue;
    const std::string path = joinPath({dir, entry.name});
    auto info = lstatPath(path);
    if (!info || info->kind != fileKind::directory || hasDescriptor(path)) continue;
    found.push_back({entry.name, path, {}, {}, false, info->modifiedNs});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const backupInfo& x, const backupInfo& y) { return x.modified > y.modified; });
  return found;
}

void warnIncompleteBackup(app& a) {
  if (readOperationMarker(a)) return;
  auto partial = incompleteBackups(a);
  if (partial.empty()) return;
  a.ui.warn("备份 %s 不完整：上次更新或回滚可能在备份时中断，主程序可能因此停止；需要时请执行 korvo-manager start，"
            "确认不再需要后可删除该目录",
            partial.front().path);
}

// The incomplete rows come from a fresh look at the disk, not from the list passed in, so they can
// follow the line saying that no backup is available.
void printBackups(app& a, const std::vector<backupInfo>& backups) {
  a.ui.title("可用更新备份");
  if (backups.empty()) a.ui.info("没有可用备份");
  for (const auto& backup : backups)
    printRow(a, backup.name, backup.version, databaseLabel(backup), backup.modified);
  for (const auto& partial : incompleteBackups(a)) printRow(a, partial.name, "未知", "不完整", partial.modified);
}

}  // namespace korvo
