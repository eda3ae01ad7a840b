#pragma once
// The install-root check that every command changing the installation runs first.
#include <cstdint>
#include <string>

#include "base/error.h"
#include "frame/lock.h"

namespace korvo {

class app;

// Refuses a root that is a volume's root ("拒绝在危险目录执行更新: %s"), a main program that is not
// at <root>/korvo/<name> ("安装目录结构无效") and a missing main program ("主程序不存在: %s").
Error validateInstallRoot(const app& a);
// The same without the main program's check while an interrupted change's marker stands: the
// change may have left the main program missing, and the repair that the marker names must run.
Error validateRepairableInstallRoot(const app& a);

// The lock that a change of the installation holds in the install root, besides the runtime
// directory's: that one is each account's own, so two administrators would not exclude each other.
Result<fileLock> lockInstallation(const app& a);

// Refuses a change while the SQLite database or the runtime directory lies inside "korvo", "static"
// or "bin": an update or a restore replaces those directories whole, and the data with them.
Error refuseDataInsideProgramFiles(const app& a);

// The bytes of the regular files at or below `path`, links not followed: what a copy of it takes.
uint64_t treeBytes(const std::string& path);
// What a copy of `path` takes on a volume that hands out space in `unit`: each file's size rounded
// up to it, and a unit for each directory.
struct spaceTaken {
  uint64_t bytes = 0;
  uint64_t files = 0;
  spaceTaken& operator+=(const spaceTaken& other) {
    bytes += other.bytes;
    files += other.files;
    return *this;
  }
};
spaceTaken treeSpace(const std::string& path, uint64_t unit);
// The allocation unit of the install root's volume (4096 when it cannot be read).
uint64_t installAllocationUnit(const app& a);
// What a backup of the installation takes: the managed entries, the configuration and the SQLite
// file set, every member of it.
spaceTaken installationBackupSpace(const app& a);
uint64_t installationBackupBytes(const app& a);

}  // namespace korvo
