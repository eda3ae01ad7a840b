#pragma once
// The operation lock: whoever holds an exclusive open of the lock file holds the lock, so it
// disappears with the holding process however that process ends.
#include <chrono>
#include <string>

#include "base/error.h"
#include "platform/lockfile.h"

namespace korvo {

// The lock file's name, in the runtime directory and, for a change of the installation, in the install root.
inline constexpr const char* kOperationLockName = ".korvo-manager.lock";

// A held lock; the handle is closed by release() or when the value goes out of scope. Move-only.
class fileLock {
 public:
  fileLock() = default;
  explicit fileLock(exclusiveFile handle) : handle_(std::move(handle)) {}
  bool held() const { return static_cast<bool>(handle_); }
  void release() { handle_.reset(); }

 private:
  exclusiveFile handle_;
};

Result<fileLock> acquireFileLock(const std::string& path);
Result<fileLock> acquireFileLockWithin(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace korvo
