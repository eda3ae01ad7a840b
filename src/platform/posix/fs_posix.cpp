#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "base/paths.h"
#include "platform/fs.h"
#include "platform/fs_internal.h"
#include "platform/posix/descriptors.h"
#include "platform/syserror.h"

namespace korvo {
namespace {

fileKind kindOf(mode_t m) {
  if (S_ISREG(m)) return fileKind::regular;
  if (S_ISDIR(m)) return fileKind::directory;
  if (S_ISLNK(m)) return fileKind::symlink;
  return fileKind::other;
}

fileInfo infoOf(const struct stat& st) {
  fileInfo info;
  info.kind = kindOf(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  // Keeps the permission, setuid, setgid and sticky bits; the file type bits are already in
  // `kind`.
  info.mode = st.st_mode & 07777;
  info.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return info;
}

Result<fileInfo> statWith(const std::string& path, bool follow) {
  struct stat st;
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    int e = errno;
    // A missing path yields a default fileInfo, which callers tell apart with exists(). The errno
    // copy is taken first because later calls may change errno.
    if (classifySystemError(e).kind == systemErrorKind::notFound) return fileInfo{};
    return fail(pathError(follow ? "stat" : "lstat", path, e));
  }
  return infoOf(st);
}

Result<file> openWith(const std::string& path, int flags, uint32_t mode) {
  auto fd = openDescriptor(path, flags, static_cast<mode_t>(mode));
  if (!fd) return fail(fd.error());
  // release() stops the local owner from closing the descriptor that the file now holds.
  return file(fd->release(), path);
}

}  // namespace

Error file::write(std::string_view bytes) {
  // write(2) may take fewer bytes than offered, so the rest is sent again: 10 bytes with 4 taken
  // leaves 6. After an error, the earlier part stays written.
  while (!bytes.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_.get()), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path_, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Does a single successful read, so the result may be shorter than `max` before the end of the
// file. An empty string for a nonzero `max` means the end.
Result<std::string> file::read(size_t max) {
  std::string buf(max, '\0');
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_.get()), buf.data(), max);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(pathError("read", path_, errno));
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
}

Error file::sync() {
  if (::fsync(static_cast<int>(handle_.get())) != 0) return pathError("sync", path_, errno);
  return {};
}

bool fileTraits::close(intptr_t handle) noexcept { return descriptorTraits::close(static_cast<int>(handle)); }

Result<uint64_t> file::size() const {
  struct stat st;
  if (::fstat(static_cast<int>(handle_.get()), &st) != 0) return fail(pathError("stat", path_, errno));
  return static_cast<uint64_t>(st.st_size);
}

Error file::seek(uint64_t offset) {
  if (::lseek(static_cast<int>(handle_.get()), static_cast<off_t>(offset), SEEK_SET) < 0) return pathError("seek", path_, errno);
  return {};
}

Result<fileInfo> lstatPath(const std::string& path) { return statWith(path, false); }
Result<fileInfo> statPath(const std::string& path) { return statWith(path, true); }

// O_NOFOLLOW refuses a symlink as the last path component. The type is checked on the open
// descriptor, not the path, so the file checked is the file returned even if the path is replaced
// meanwhile.
Result<file> openRegular(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  auto f = openWith(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (!f) return fail(f.error());
  struct stat st;
  if (::fstat(static_cast<int>(f->handle()), &st) != 0) return fail(pathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error::make(sformat("open %s: not a regular file", path)));
  return f;
}

Result<std::vector<dirEntry>> readDir(const std::string& path) {
  auto d = openDirectory(path);
  if (!d) return fail(d.error());
  std::vector<dirEntry> entries;
  while (struct dirent* e = ::readdir(d->get())) {
    std::string name = e->d_name;
    // Without this skip removeAll would descend into the directory itself and its parent.
    if (name == "." || name == "..") continue;
    auto info = lstatPath(joinPath({path, name}));
    // An entry that cannot be examined is still listed, as `other`, so one bad entry does not fail
    // the whole listing.
    entries.push_back({name, info ? info->kind : fileKind::other});
  }
  return entries;
}

Result<file> openRead(const std::string& path) { return openWith(path, O_RDONLY, 0); }
// O_EXCL makes this fail when the path exists, even as a dangling symlink. Here and in the openers
// below, `mode` matters only when the file is created, and the umask reduces it.
Result<file> createExclusive(const std::string& path, uint32_t mode) {
  return openWith(path, O_RDWR | O_CREAT | O_EXCL, mode);
}
Result<file> createTruncate(const std::string& path, uint32_t mode) {
  return openWith(path, O_RDWR | O_CREAT | O_TRUNC, mode);
}
Result<file> openAppend(const std::string& path, uint32_t mode) {
  return openWith(path, O_WRONLY | O_CREAT | O_APPEND, mode);
}

Error makeDir(const std::string& path, uint32_t mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return pathError("mkdir", path, errno);
  return {};
}

// Nothing on POSIX holds a file against deletion or renaming, so `busyWait` has no use here.
Error removeFile(const std::string& path, std::chrono::milliseconds) {
  if (::unlink(path.c_str()) == 0) return {};
  int e = errno;
  // unlink refuses a directory with EISDIR on Linux and EPERM by POSIX, so both lead to rmdir.
  // EPERM can also concern a plain file; rmdir then says ENOTDIR and unlink's error is kept.
  if (e == EISDIR || e == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
    // A directory's own reason (not empty, say) is the answer; unlink's only stands for a file.
    if (errno != ENOTDIR) e = errno;
  }
  return pathError("remove", path, e);
}

Error removeEntry(const std::string& path, fileKind kind, std::chrono::milliseconds) {
  int rc = kind == fileKind::directory ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (rc != 0 && errno != ENOENT) return pathError("remove", path, errno);
  return {};
}

// rename(2) replaces an existing target atomically, but fails when the two paths are on different
// file systems.
Error renameReplace(const std::string& from, const std::string& to, std::chrono::milliseconds) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int e = errno;
    return Error::system(sformat("rename %s %s: %s", from, to, systemMessage(e)), classifySystemError(e));
  }
  return {};
}

Error linkFile(const std::string& existing, const std::string& link) {
  if (::link(existing.c_str(), link.c_str()) != 0) {
    int e = errno;
    return Error::system(sformat("link %s %s: %s", existing, link, systemMessage(e)), classifySystemError(e));
  }
  return {};
}

bool renameNeedsCopy(const Error& e) {
  auto sys = e.systemCause();
  return sys && (sys->code == EXDEV || sys->code == ENOTSUP || sys->code == EOPNOTSUPP);
}

// An immutable file refuses its own move, which already names it; nothing else holds a name here.
std::optional<std::string> heldFileBelow(const std::string&) { return std::nullopt; }

Error syncPath(const std::string& path) {
  uniqueDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return pathError("sync", path, errno);
  if (::fsync(fd.get()) != 0) return pathError("sync", path, errno);
  return {};
}

// Flushes the directory's entries: syncing a file alone does not guarantee that its new name
// survives a crash.
Error syncDirectory(const std::string& path) {
  uniqueDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return pathError("sync", path, errno);
  if (::fsync(fd.get()) != 0) return pathError("sync", path, errno);
  return {};
}

Error setMode(const std::string& path, uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return pathError("chmod", path, errno);
  return {};
}

Result<std::string> currentDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return fail(Error::system(sformat("getwd: %s", systemMessage(errno)), classifySystemError(errno)));
  return std::string(buf);
}

// Compares device and inode after following symlinks, so hard links and symlinks to one file
// match. No value means that at least one path could not be examined.
std::optional<bool> sameFile(const std::string& a, const std::string& b) {
  struct stat first, second;
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return std::nullopt;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

Result<std::string> absPath(const std::string& path) {
  if (isAbsPath(path)) return cleanPath(path);
  auto cwd = currentDir();
  if (!cwd) return fail(cwd.error());
  return joinPath({*cwd, path});
}

Result<size_t> readFileAt(const file& f, uint64_t offset, std::span<char> out) {
  for (;;) {
    ssize_t n = ::pread(static_cast<int>(f.handle()), out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(pathError("read", f.path(), errno));
    return static_cast<size_t>(n);
  }
}

}  // namespace korvo
