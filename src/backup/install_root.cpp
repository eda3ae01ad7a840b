#include "backup/install_root.h"

#include <string>
#include <vector>

#include "backup/database.h"
#include "backup/install.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/target.h"
#include "control/operation_marker.h"
#include "control/portable.h"
#include "frame/app.h"
#include "platform/fs.h"
#include "platform/system_probes.h"

namespace korvo {
namespace {

// The roots of the volume that `root` lies on. A share or drive named without its separator is
// listed as well: "\\server\share" is the share's root just like "\\server\share\".
std::vector<std::string> volumeRoots(const std::string& root) {
  // For "C:\korvo" the list is "\", "C:\" and "C:"; elsewhere "/" is the only root.
  if constexpr (!kWindows) return {"/"};
  std::vector<std::string> roots = {"\\"};
  std::string volume = winpath::volumeName(root);
  if (!volume.empty()) {
    roots.push_back(winpath::clean(volume + "\\"));
    roots.push_back(volume);
  }
  return roots;
}

// The program directories that a change replaces whole.
constexpr const char* kReplacedDirectories[] = {"korvo", "static", "bin"};

bool insideProgramFiles(const std::string& root, const std::string& path) {
  for (const char* dir : kReplacedDirectories)
    if (pathWithin(path, joinPath({root, dir}))) return true;
  return false;
}

}  // namespace

Result<fileLock> lockInstallation(const app& a) { return acquireFileLock(joinPath({a.root, kOperationLockName})); }

Error refuseDataInsideProgramFiles(const app& a) {
  const databaseInfo database = detectDatabase(a.root, a.properties);
  if (database.type == kDatabaseSQLite && !database.path.empty() && insideProgramFiles(a.root, database.path))
    return errorf("数据库位于程序目录内，更新会删除它: %s；请先把 korvo.db.path 移到安装目录的程序文件之外", database.path);
  if (insideProgramFiles(a.root, a.logDir))
    return errorf("运行目录位于程序目录内，更新会删除它: %s；请先把 korvo.log.path 移到安装目录的程序文件之外", a.logDir);
  return {};
}

namespace {

Error validateLayout(const app& a) {
  const std::string root = cleanPath(a.root);
  for (const auto& dangerous : volumeRoots(root))
    if (root == dangerous) return errorf("拒绝在危险目录执行更新: %s", root);
  if (dirName(dirName(cleanPath(a.binary))) != root) return Error::make("安装目录结构无效");
  return {};
}

}  // namespace

Error validateInstallRoot(const app& a) {
  if (Error e = validateLayout(a)) return e;
  return ensureBinary(a);
}

Error validateRepairableInstallRoot(const app& a) {
  if (Error e = validateLayout(a)) return e;
  if (interruptedOperation(a)) return {};
  return ensureBinary(a);
}

// Whatever cannot be looked up or listed counts as 0, so the sum is an estimate that may be too
// low, never an error.
uint64_t treeBytes(const std::string& path) {
  auto info = lstatPath(path);
  if (!info) return 0;
  if (info->kind == fileKind::regular) return info->size;
  if (info->kind != fileKind::directory) return 0;
  auto entries = readDir(path);
  if (!entries) return 0;
  uint64_t total = 0;
  for (const auto& entry : *entries) total += treeBytes(joinPath({path, entry.name}));
  return total;
}

spaceTaken treeSpace(const std::string& path, uint64_t unit) {
  if (unit == 0) unit = 1;
  auto rounded = [unit](uint64_t size) { return (size + unit - 1) / unit * unit; };
  spaceTaken taken;
  auto info = lstatPath(path);
  if (!info) return taken;
  if (info->kind == fileKind::regular) return {rounded(info->size), 1};
  if (info->kind != fileKind::directory) return taken;
  taken.bytes = unit > 1 ? unit : 0;
  auto entries = readDir(path);
  if (!entries) return taken;
  for (const auto& entry : *entries) taken += treeSpace(joinPath({path, entry.name}), unit);
  return taken;
}

uint64_t installAllocationUnit(const app& a) {
  auto unit = allocationUnit(a.root);
  return unit && *unit > 0 ? *unit : 4096;
}

namespace {

spaceTaken backupSpace(const app& a, uint64_t unit) {
  spaceTaken total;
  for (std::string_view entry : kManagedEntries) total += treeSpace(joinPath({a.root, entry}), unit);
  total += treeSpace(joinPath({a.root, "application.properties"}), unit);
  const databaseInfo database = detectDatabase(a.root, a.properties);
  if (database.type == kDatabaseSQLite && !database.path.empty()) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) total += treeSpace(database.path + suffix, unit);
  }
  return total;
}

}  // namespace

spaceTaken installationBackupSpace(const app& a) { return backupSpace(a, installAllocationUnit(a)); }

uint64_t installationBackupBytes(const app& a) { return backupSpace(a, 1).bytes; }

}  // namespace korvo
