#pragma once
// The installation's backup, the install of an unpacked package over it, and the restore of a
// backup. The running manager is never overwritten: a newer one is staged beside it.
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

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
inline constexpr std::string_view kCurrentLauncher = "Korvo 管理器.bat";
inline constexpr const char* kBackupDescriptorName = "manager-backup.properties";
// "korvo-manager.exe" and the staged "korvo-manager.new.exe" in bin (no suffix on Linux).
inline std::string installedManagerName() { return std::string("korvo-manager") + kExeSuffix; }
inline std::string stagedManagerName() { return std::string("korvo-manager.new") + kExeSuffix; }

// Copies every managed entry that exists, application.properties and the SQLite file set into
// `backup` (created 0700), then writes the descriptor last (0600, four lines, flushed), so a
// complete descriptor means a complete backup: every copied file and directory (each directory
// after its entries) is made durable through `durably` before it. A failure removes the directory it created.
Error backupInstall(const std::string& root, const std::string& backup, const copyOptions& durably = durableCopy());

// How a change copies: made durable through `a.durability`, on `a.fileWorkers` threads.
inline copyOptions durableCopy(const app& a) { return {a.fileWorkers, &a.durability}; }

// Installs the unpacked package at `package` over `a.root`: `bin` is merged, every other managed
// entry the package holds replaces the installed one whole (the launcher only when it changed);
// the new launcher retires the legacy ones. Everything it wrote is durable when it returns
// (`a.durability`, on `a.fileWorkers` threads).
Error installPackage(const app& a, const std::string& package);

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

// Returns a backup into the installation: managed entries replaced (an entry the backup lacks
// is removed), application.properties and the SQLite file set put back, and last the backup's
// manager staged as korvo-manager.new.exe. A backup that lacks the database its descriptor
// promises is refused before anything changes; an entry that cannot be removed fails the
// restore ("恢复 %s 失败: 无法删除 %s: %w"). An unchanged launcher is left as it is. What it
// copied is durable when it returns.
Error restoreInstall(const std::string& root, const std::string& backup,
                     std::chrono::milliseconds busyWait = kFileBusyWait, const copyOptions& durably = durableCopy());

}  // namespace korvo
