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

namespace korvo {
namespace {

bool isFile(const std::string& path) {
  auto info = lstatPath(path);
  return info && info->kind == fileKind::regular;
}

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

bool refusedGrantDirectory(std::string_view dir, std::string_view windowsDir) {
  std::string cleaned = winpath::clean(dir);
  std::string volume = winpath::volumeName(cleaned);
  if (!volume.empty() && (cleaned == volume || cleaned == volume + "\\")) return true;
  if (!windowsDir.empty() && equalFold(cleaned, winpath::clean(windowsDir))) return true;
  return false;
}

Error grantWindowsServiceAccess(const servicePaths& paths, const serviceIdentity& id, const directoryGrantTool& runTool) {
  struct grant {
    std::string dir;
    const char* rights;
  };
  const grant grants[] = {
      {paths.root, "(OI)(CI)RX"},
      {paths.runtimeDir, "(OI)(CI)M"},
      {dirName(paths.databasePath), "(OI)(CI)M"},
  };
  // Inherited modify rights on a drive root or the Windows directory would give the service
  // account the whole volume or the system, so such a path is refused before any grant.
  std::string windowsDir = windowsDirectory();
  for (const grant& g : grants) {
    if (refusedGrantDirectory(g.dir, windowsDir))
      return errorf("授予服务账户目录权限失败 (%s): 不能对磁盘或共享的根目录、Windows 目录授权，请把数据库路径和运行目录设到其下的文件夹中",
                    g.dir);
  }
  for (const grant& g : grants) {
    if (Error e = makeDirs(g.dir, 0755)) return errorf("创建服务目录 %s 失败: %w", g.dir, e);
    auto ran = runTool(g.dir, id.account(), g.rights);
    // Without output to show, the reason it could not start is what explains the failure.
    if (!ran) return errorf("授予服务账户目录权限失败 (%s): %s", g.dir, ran.error().message());
    if (ran->exitCode != 0) return errorf("授予服务账户目录权限失败 (%s): %s", g.dir, trimSpace(ran->output));
  }
  return {};
}

Error registerWindowsService(const servicePaths& paths, bool autostart, const serviceIdentity& id) {
  serviceSetup setup;
  setup.commandLine = serviceCommandLine(paths.root);
  setup.prepareHost = [&] { return syncWindowsServiceHost(paths); };
  setup.grantAccess = [&] { return grantWindowsServiceAccess(paths, id); };
  setup.discardHost = [&] { (void)removeFile(serviceHostPath(paths.root)); };
  return platformInstallService(autostart, setup, id);
}

Error unregisterWindowsService(const servicePaths& paths, const serviceState& state, const serviceStopWait& wait,
                               const serviceIdentity& id) {
  if (Error e = platformUninstallService(state, wait, id)) return e;
  Error removed = removeFile(serviceHostPath(paths.root));
  if (removed && !removed.is(systemErrorKind::notFound)) return errorf("删除 Windows 服务宿主失败: %w", removed);
  return {};
}

Error startWindowsService(const servicePaths& paths, const serviceIdentity& id) {
  return platformStartService([&] { return syncWindowsServiceHost(paths); }, id);
}

}  // namespace korvo
