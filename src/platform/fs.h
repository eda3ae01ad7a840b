#pragma once
// File-system operations on UTF-8 paths. Windows converts to UTF-16 at the call and hands Win32
// an absolute, cleaned "\\?\" path, so long paths and Chinese names work everywhere.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/unique_owner.h"

namespace korvo {

enum class fileKind { missing, regular, directory, symlink, other };

struct fileInfo {
  fileKind kind = fileKind::missing;
  uint64_t size = 0;
  uint32_t mode = 0;        // permission bits; on Windows 0444 or 0666 (plus 0111 for directories)
  int64_t modifiedNs = 0;   // Unix epoch nanoseconds
  bool exists() const { return kind != fileKind::missing; }
};

struct dirEntry {
  std::string name;
  fileKind kind = fileKind::other;  // as seen without following links
};

// A file handle (Windows) or descriptor (POSIX) as an integer, so this header needs no system one.
struct fileTraits {
  using type = intptr_t;
  static intptr_t invalid() noexcept { return -1; }
  static bool close(intptr_t handle) noexcept;
};

// An open file, closed when it goes out of scope. Move-only.
class file {
 public:
  file() = default;

  bool isOpen() const { return static_cast<bool>(handle_); }
  const std::string& path() const { return path_; }
  Error write(std::string_view bytes);
  // Reads up to `max` bytes; an empty result means end of file.
  Result<std::string> read(size_t max);
  Error sync();
  // Closes now and reports a failed close, which can be the first sign of a failed write.
  Error close();
  Result<uint64_t> size() const;
  Error seek(uint64_t offset);

  // Platform use only.
  file(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  intptr_t handle() const { return handle_.get(); }

 private:
  uniqueOwner<fileTraits> handle_;
  std::string path_;
};

// Looks at a path without following a final link: a symbolic link or (on Windows) any reparse
// point is fileKind::symlink. A missing path is not an error: kind is fileKind::missing.
Result<fileInfo> lstatPath(const std::string& path);
// The same, following links.
Result<fileInfo> statPath(const std::string& path);

Result<std::string> readFile(const std::string& path);
// Reads at most `limit` bytes; more is not an error, the rest is just not read.
Result<std::string> readFilePrefix(const std::string& path, size_t limit);
// At most `limit` bytes of the regular file at `path`, looked up without following a final link.
// A link, directory, pipe or device there is refused with an error of kind other, without
// waiting on it; a missing file is a notFound error.
Result<std::string> readRegularFilePrefix(const std::string& path, size_t limit);
Result<std::vector<dirEntry>> readDir(const std::string& path);

Result<file> openRead(const std::string& path);
Result<file> createExclusive(const std::string& path, uint32_t mode);
Result<file> createTruncate(const std::string& path, uint32_t mode);
Result<file> openAppend(const std::string& path, uint32_t mode);
// A new file in `dir` whose name is `pattern` with its "*" replaced by a random decimal number.
Result<file> createTemp(const std::string& dir, std::string_view pattern);
// A new directory, named the same way, with mode 0700.
Result<std::string> makeTempDir(const std::string& dir, std::string_view pattern);

Error makeDir(const std::string& path, uint32_t mode);
Error makeDirs(const std::string& path, uint32_t mode);
// On Windows, deletes and renames that meet a file held for a moment (a virus scanner, the indexer,
// a program still exiting: a sharing violation, access denied to a file that is not read-only, a
// directory whose deleted files are still open) are tried again until `busyWait` has passed.
// A read-only file loses the attribute first, so the tool can delete and replace what it owns.
inline constexpr std::chrono::milliseconds kFileBusyWait{5000};
Error removeFile(const std::string& path, std::chrono::milliseconds busyWait = kFileBusyWait);  // a file, a link or an empty directory
// Missing is success; links are removed, not followed. Goes on past an entry it cannot remove and
// returns the first failure.
Error removeAll(const std::string& path, std::chrono::milliseconds busyWait = kFileBusyWait);
Error renameReplace(const std::string& from, const std::string& to, std::chrono::milliseconds busyWait = kFileBusyWait);
// Whether a rename failed only because it would cross volumes (or the file system cannot move the
// entry by rename), so that a copy has to do instead.
bool renameNeedsCopy(const Error& e);
// The first file at or below `path` that another process holds without delete sharing, so that a
// refused move can name it; nullopt where none is found or the platform cannot tell.
std::optional<std::string> heldFileBelow(const std::string& path);
// Flushes a file's content, already written and closed, to stable storage.
Error syncPath(const std::string& path);
// Makes the names created in a directory durable: an fsync of the directory on POSIX; nothing on
// Windows, where NTFS journals directory changes and a directory cannot be flushed without backup rights.
Error syncDirectory(const std::string& path);

// How a finished copy reaches stable storage, file by file and directory by directory. Empty: the
// platform's own way, from several workers at once. A hook set here (tests record the order) is
// called for every file and directory, one call at a time.
struct durableWrites {
  std::function<Error(const std::string&)> file;
  std::function<Error(const std::string&)> directory;

  Error syncFile(const std::string& path) const { return file ? file(path) : syncPath(path); }
  Error syncDir(const std::string& path) const { return directory ? directory(path) : syncDirectory(path); }
  bool hooked() const { return file || directory; }
};
Error setMode(const std::string& path, uint32_t mode);

// Whether two paths lead to the same file, following links: by volume serial number and file ID
// on Windows (so a subst drive, a junction or a mapped drive is seen through), by device and inode
// elsewhere. nullopt when either cannot be opened.
std::optional<bool> sameFile(const std::string& a, const std::string& b);

Result<std::string> currentDir();
Result<std::string> absPath(const std::string& path);

// Reads up to `out.size()` bytes at `offset` without moving any shared position, so several
// threads can read one open file at once; 0 means `offset` is at or past the end.
Result<size_t> readFileAt(const file& f, uint64_t offset, std::span<char> out);

// Tree copies: many files written by several workers at once.

// A second name for an existing regular file, on the same volume: both names then lead to one
// content, so a write through either is seen through both. Windows refuses a file that another
// process holds against writers (a running program's image).
Error linkFile(const std::string& existing, const std::string& link);

// Copies the rest of `in` to `out`: inside the kernel where it can (copy_file_range), else through
// a buffer that each thread keeps from file to file.
Error copyFileContent(file& in, file& out);
// Called on a copied file once its bytes are written, before it closes. Windows flushes it here,
// from the worker (parallel flushes let NTFS batch its log), and answers true. POSIX only starts
// its write-back and answers false: a syncPath once the whole tree is written waits for it, and
// the file system commits many files' metadata at once.
Result<bool> flushWritten(file& f);

}  // namespace korvo
