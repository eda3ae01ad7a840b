#include "service/adapter.h"

#include "base/casefold.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/target.h"
#include "base/utf8.h"
#include "control/version.h"
#include "frame/app.h"
#include "frame/copytree.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "service/host.h"

namespace korvo {
namespace {

bool isFile(const std::string& path) {
  auto info = lstatPath(path);
  return info && info->kind == fileKind::regular;
}

constexpr const char* kRefusedGrantReason =
    "不能对磁盘或共享的根目录、Windows 目录及其下的目录，或 Users、用户主目录、ProgramData、Program Files 目录本身授权，"
    "请把数据库路径和运行目录设到专用的文件夹中";

}  // namespace

servicePaths servicePathsOf(const app& a) {
  return {a.root, a.logDir, a.databasePath, a.binaryManagerPath(), a.limits.versionProbe};
}

std::string serviceHostPath(const std::string& root) {
  return joinPath({root, "bin", std::string("korvo-service") + kExeSuffix});
}

std::string stagedManagerPath(const std::string& root) {
  return joinPath({root, "bin", std::string("korvo-manager.new") + kExeSuffix});
}

std::string serviceCommandLine(const std::string& root) {
  return windowsCommandLine(serviceHostPath(root), {"service", "run"});
}

Error syncWindowsServiceHost(const servicePaths& paths) {
  std::string host = serviceHostPath(paths.root);
  std::string staged = stagedManagerPath(paths.root);
  // A staged file that does not run as a manager (cut short, damaged) would give a host that
  // never starts; the running manager is the safer source then.
  std::string source = isFile(staged) && managerBuildDate(staged, paths.managerProbe) ? staged : paths.managerPath;
  if (equalFold(cleanPath(source), cleanPath(host))) return {};

  std::string fresh = host + ".new";
  std::string old = host + ".old";
  (void)removeFile(fresh);
  (void)removeFile(old);
  if (Error e = copyTree(source, fresh)) return errorf("同步 Windows 服务宿主失败: %w", e);

  auto present = lstatPath(host);
  bool hadHost = !present || present->exists();  // when unsure, let the rename tell
  if (hadHost) {
    if (Error e = renameReplace(host, old)) {
      (void)removeFile(fresh);
      return errorf("替换 Windows 服务宿主失败: %w", e);
    }
  }
  if (Error e = renameReplace(fresh, host)) {
    if (hadHost) (void)renameReplace(old, host);
    return errorf("激活 Windows 服务宿主失败: %w", e);
  }
  // A host that is still running keeps its file busy; the next synchronisation removes it.
  (void)removeFile(old);
  return {};
}

bool refusedGrantDirectory(std::string_view dir, const systemFolderSet& folders) {
  std::string cleaned = winpath::clean(dir);
  std::string volume = winpath::volumeName(cleaned);
  if (!volume.empty() && (cleaned == volume || cleaned == volume + "\\")) return true;
  auto same = [](std::string_view a, std::string_view folder) {
    return !folder.empty() && equalFold(a, winpath::clean(folder));
  };
  if (!folders.windows.empty()) {
    std::string below = winpath::clean(folders.windows) + "\\";
    if (same(cleaned, folders.windows) || equalFold(std::string_view(cleaned).substr(0, below.size()), below)) return true;
  }
  // The profiles directory and every profile root in it, but not what a user keeps below a profile.
  if (same(cleaned, folders.profiles) || same(winpath::dir(cleaned), folders.profiles)) return true;
  if (same(cleaned, folders.programData)) return true;
  for (const std::string& programFiles : folders.programFiles)
    if (same(cleaned, programFiles)) return true;
  return false;
}

namespace {

struct grant {
  std::string dir;
  const char* rights;
};

std::vector<grant> serviceGrants(const servicePaths& paths) {
  return {
      {paths.root, "(OI)(CI)RX"},
      {paths.runtimeDir, "(OI)(CI)M"},
      {dirName(paths.databasePath), "(OI)(CI)M"},
  };
}

}  // namespace

Error refusedServiceDirectory(const servicePaths& paths) {
  // Inherited modify rights there would give the service account a whole volume, the system or
  // every user's files, so such a path is refused before any grant.
  systemFolderSet folders = systemFolders();
  for (const grant& g : serviceGrants(paths)) {
    if (refusedGrantDirectory(g.dir, folders))
      return errorf("授予服务账户目录权限失败 (%s): %s", g.dir, kRefusedGrantReason);
  }
  return {};
}

Error grantWindowsServiceAccess(const servicePaths& paths, const serviceIdentity& id, const directoryGrantTool& runTool) {
  if (Error e = refusedServiceDirectory(paths)) return e;
  for (const grant& g : serviceGrants(paths)) {
    if (Error e = makeDirs(g.dir, 0755)) return errorf("创建服务目录 %s 失败: %w", g.dir, e);
    auto ran = runTool(g.dir, id.account(), g.rights);
    // Without output to show, the reason it could not start is what explains the failure.
    if (!ran) return errorf("授予服务账户目录权限失败 (%s): %s", g.dir, ran.error().message());
    if (ran->exitCode != 0) return errorf("授予服务账户目录权限失败 (%s): %s", g.dir, trimSpace(ran->output));
  }
  return {};
}

Error registerWindowsService(const servicePaths& paths, const serviceOptions& options, const serviceIdentity& id,
                             const directoryGrantTool& runTool) {
  if (Error e = refusedServiceDirectory(paths)) return e;
  serviceSetup setup;
  setup.restartOnFailure = options.restartOnFailure;
  setup.preshutdownTimeoutMs = static_cast<uint32_t>(kPreshutdownTimeout.count());
  setup.commandLine = serviceCommandLine(paths.root);
  setup.description = kServiceDescription;
  setup.prepareHost = [&] { return syncWindowsServiceHost(paths); };
  setup.grantAccess = [&] { return grantWindowsServiceAccess(paths, id, runTool); };
  setup.discardHost = [&] { (void)removeFile(serviceHostPath(paths.root)); };
  return platformInstallService(options.autostart, setup, id);
}

Error unregisterWindowsService(const servicePaths& paths, const serviceState& state, const serviceStopWait& wait,
                               const serviceIdentity& id) {
  if (Error e = platformUninstallService(state, wait, id)) return e;
  Error removed = removeFile(serviceHostPath(paths.root));
  if (removed && !removed.is(systemErrorKind::notFound)) return errorf("删除 Windows 服务宿主失败: %w", removed);
  return {};
}

Error startWindowsService(const servicePaths& paths, const serviceIdentity& id, const serviceControlHooks& control) {
  return control.start([&] { return syncWindowsServiceHost(paths); }, id);
}

}  // namespace korvo
