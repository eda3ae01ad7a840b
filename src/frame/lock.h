#pragma once
// The operation lock: whoever holds an exclusive open of the lock file holds the lock, so it
// disappears with the holding process however that process ends.
#include <chrono>
#include <string>

#include "base/error.h"

namespace korvo {

// A held lock; the handle is closed by release() or when the value goes out of scope.
class fileLock {
 public:
  fileLock() = default;
  explicit fileLock(intptr_t handle) : handle_(handle) {}
  fileLock(fileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  fileLock& operator=(fileLock&& other) noexcept;
  fileLock(const fileLock&) = delete;
  fileLock& operator=(const fileLock&) = delete;
  ~fileLock() { release(); }
  bool held() const { return handle_ != -1; }
  void release();

 private:
  intptr_t handle_ = -1;
};

Result<fileLock> acquireFileLock(const std::string& path);
Result<fileLock> acquireFileLockWithin(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace korvo
