// The parts of the service adapter that need no Service Control Manager: file names, the host
// switch and the error wording.
#include "base/casefold.h"
#include "frame/copytree.h"
#include "base/format.h"
#include "base/paths.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/service.h"
#include "base/target.h"

namespace korvo {
namespace {

constexpr int64_t kWindowsAccessDenied = 5;  // ERROR_ACCESS_DENIED

bool isFile(const std::string& path) {
  auto info = lstatPath(path);
  return info && info->kind == fileKind::regular;
}

}  // namespace

std::string serviceHostPath(const std::string& root) {
  return joinPath({root, "bin", std::string("korvo-service") + kExeSuffix});
}

std::string stagedManagerPath(const std::string& root) {
  return joinPath({root, "bin", std::string("korvo-manager.new") + kExeSuffix});
}

std::string serviceCommandLine(const std::string& root) {
  return windowsCommandLine(serviceHostPath(root), {"service", "run"});
}

Error elevatedWindowsError(std::string_view context, const Error& err) {
  // errno 5 (EIO) is no lack of rights: only a Windows build carries Windows codes.
  auto sys = err.systemCause();
  if (kWindows && sys && sys->code == kWindowsAccessDenied)
    return errorf("%s: 权限不足，请以管理员身份运行（%w）", context, err);
  return errorf("%s: %w", context, err);
}

Error syncServiceHostFrom(const std::string& root, const std::string& managerPath) {
  std::string host = serviceHostPath(root);
  std::string staged = stagedManagerPath(root);
  std::string source = isFile(staged) ? staged : managerPath;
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

}  // namespace korvo
