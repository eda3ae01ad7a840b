// The file layer's part for tree copies on POSIX.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "platform/fs.h"
#include "platform/syserror.h"

namespace korvo {
namespace {

constexpr size_t kCopyBuffer = 256 << 10;

int fdOf(const file& f) { return static_cast<int>(f.handle()); }

Error copyThroughBuffer(file& in, file& out) {
  static thread_local std::vector<char> buffer(kCopyBuffer);
  for (;;) {
    ssize_t n = ::read(fdOf(in), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("read", in.path(), errno);
    if (n == 0) return {};
    if (Error e = out.write(std::string_view(buffer.data(), static_cast<size_t>(n)))) return e;
  }
}

}  // namespace

Error copyFileContent(file& in, file& out) {
  for (bool first = true;; first = false) {
    ssize_t n = ::copy_file_range(fdOf(in), nullptr, fdOf(out), nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // Some file systems answer 0 at once for a file they cannot copy in the kernel (and an empty
    // file gives 0 too): the buffer finds out which. Refusals of the call itself also fall back.
    if (n == 0 && !first) return {};
    if (n == 0 || errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM ||
        errno == ETXTBSY)
      return copyThroughBuffer(in, out);
    // Which side failed is not said; the read of the source tells its own error if it has one.
    int e = errno;
    char probe;
    if (::pread(fdOf(in), &probe, 1, 0) < 0) return pathError("read", in.path(), errno);
    return pathError("write", out.path(), e);
  }
}

Result<bool> flushWritten(file& f) {
  // Only a hint: the write-back starts now, while the other files are still being written.
  (void)::sync_file_range(fdOf(f), 0, 0, SYNC_FILE_RANGE_WRITE);
  return false;
}

}  // namespace korvo
