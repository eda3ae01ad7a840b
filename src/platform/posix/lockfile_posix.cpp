// POSIX has no share modes: an open file description with a non-blocking flock stands in for
// them, and a per-process table makes a second open by the same process fail as on Windows.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "platform/lockfile.h"
#include "platform/posix/descriptors.h"
#include "platform/syserror.h"

namespace korvo {
namespace {

std::mutex heldMutex;
std::map<std::pair<dev_t, ino_t>, int>& heldFiles() {
  static std::map<std::pair<dev_t, ino_t>, int> held;
  return held;
}

}  // namespace

Result<exclusiveFile> platformOpenExclusive(const std::string& path) {
  // open() would silently stop at the NUL and lock some other file.
  if (path.find('\0') != std::string::npos)
    return fail(Error::system(sformat("路径包含 NUL 字符: %q", path), classifySystemError(EINVAL)));
  auto fd = openDescriptor(path, O_RDWR | O_CREAT, 0644);
  // flock needs no write access: a lock file left by another account still locks when it can be read.
  if (!fd && fd.error().is(systemErrorKind::accessDenied)) fd = openDescriptor(path, O_RDONLY);
  if (!fd) return fail(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return fail(pathError("open", path, errno));
  std::lock_guard<std::mutex> guard(heldMutex);
  auto key = std::make_pair(st.st_dev, st.st_ino);
  if (heldFiles().count(key) != 0) return fail(pathError("open", path, EBUSY));
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    // Another holder: report it as busy, like a sharing violation on Windows.
    return fail(pathError("open", path, e == EWOULDBLOCK ? EBUSY : e));
  }
  heldFiles()[key] = fd->get();
  return exclusiveFile(fd->release());
}

bool exclusiveFileTraits::close(intptr_t handle) noexcept {
  int fd = static_cast<int>(handle);
  {
    std::lock_guard<std::mutex> guard(heldMutex);
    for (auto it = heldFiles().begin(); it != heldFiles().end(); ++it) {
      if (it->second == fd) {
        heldFiles().erase(it);
        break;
      }
    }
  }
  return descriptorTraits::close(fd);
}

}  // namespace korvo
