#pragma once
// The product's side of the service adapter: the service host file (a copy of the manager in
// bin\), the directories the service account may use, and the registration, removal and start
// that wrap the Service Control Manager calls of platform/service.h with them.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/service.h"
#include "platform/system.h"

namespace korvo {

class app;

// What the Services console shows beside the service's name.
inline constexpr const char* kServiceDescription = "Korvo 文件管理服务";

// The paths registration and the host need.
struct servicePaths {
  std::string root;          // the install root
  std::string runtimeDir;    // logDir of the app
  std::string databasePath;  // databasePath of the app
  std::string managerPath;   // the running manager's executable
  // How long a staged manager may take to answer "manager-version" before it is passed over.
  std::chrono::milliseconds managerProbe{30000};
};
servicePaths servicePathsOf(const app& a);

// <root>\bin\korvo-service.exe (no suffix on platforms without one).
std::string serviceHostPath(const std::string& root);
// <root>\bin\korvo-manager.new.exe, the manager an update or restore has staged.
std::string stagedManagerPath(const std::string& root);
// The command line the SCM runs: the host path quoted by the Windows rules, then "service run".
std::string serviceCommandLine(const std::string& root);

// Makes the host a copy of the staged manager when there is one that answers "manager-version",
// otherwise of the running manager; nothing is done when the running manager is the host itself.
// The old host is renamed to ".old" rather than overwritten, because a running host's file can
// be renamed but not replaced; it is removed now if possible, else by the next synchronisation.
Error syncWindowsServiceHost(const servicePaths& paths);

// Whether granting the service account rights on `dir` would hand it a whole volume, the system
// or every user's files: a drive or share root, the Windows directory or anything below it, or
// exactly the profiles directory, one user's profile root, ProgramData or a Program Files
// directory (from `folders`; an empty field refuses nothing). Windows path rules, letter case ignored.
bool refusedGrantDirectory(std::string_view dir, const systemFolderSet& folders);

// Creates the install root, the runtime directory and the database's directory if needed and
// grants the service account, with icacls.exe, read/execute on the first and modify on the
// others (inherited). Stops at the first failure: "创建服务目录 %s 失败: %w",
// "授予服务账户目录权限失败 (%s): %s" with icacls's output, or the same context with the refusal
// of a directory refusedGrantDirectory names (checked for all three before anything is granted).
// `runTool` runs icacls for one directory.
Error grantWindowsServiceAccess(const servicePaths& paths, const serviceIdentity& id,
                                const directoryGrantTool& runTool = systemGrantTool);

// The refusal of the first directory refusedGrantDirectory names among those the service account
// would be granted, in grantWindowsServiceAccess's words; none when all may be granted.
Error refusedServiceDirectory(const servicePaths& paths);

// How the service is registered: start type and failure actions.
struct serviceOptions {
  bool autostart = true;
  bool restartOnFailure = false;
};

// platformInstallService with this installation's host and directory rights (granted by `runTool`).
// A directory that may not be granted is refused before anything is copied or registered.
Error registerWindowsService(const servicePaths& paths, const serviceOptions& options, const serviceIdentity& id,
                             const directoryGrantTool& runTool = systemGrantTool);
// platformUninstallService, then the host file is deleted (a missing one is fine; another failure
// is "删除 Windows 服务宿主失败: %w", the service being gone already).
Error unregisterWindowsService(const servicePaths& paths, const serviceState& state, const serviceStopWait& wait,
                               const serviceIdentity& id);
// The start of `control` (platformStartService) with the host refreshed first.
Error startWindowsService(const servicePaths& paths, const serviceIdentity& id, const serviceControlHooks& control = {});

}  // namespace korvo
