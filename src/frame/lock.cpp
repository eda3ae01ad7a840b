#include "frame/lock.h"

#include <thread>

#include "base/format.h"
#include "platform/lockfile.h"

namespace korvo {

Result<fileLock> acquireFileLock(const std::string& path) {
  auto handle = platformOpenExclusive(path);
  if (!handle) {
    // A path the system cannot take at all is the caller's mistake, not a busy lock.
    if (path.find('\0') != std::string::npos) return fail(handle.error());
    // No other process holds a file this account may not open: saying "busy" would send the
    // administrator looking for one.
    if (handle.error().is(systemErrorKind::accessDenied))
      return fail(Error::wrap(sformat("无法打开锁文件 %s: 权限不足", path), handle.error()));
    return fail(errorf("另一个管理操作正在执行: %w", handle.error()));
  }
  return fileLock(std::move(*handle));
}

Result<fileLock> acquireFileLockWithin(const std::string& path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto lock = acquireFileLock(path);
    if (lock || std::chrono::steady_clock::now() > deadline) return lock;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace korvo
