#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/paths.h"
#include "platform/fs.h"
#include "platform/fs_internal.h"
#include "platform/syserror.h"
#include "platform/windows/wide.h"

namespace korvo {

Result<std::wstring> win32Path(std::string_view path) {
  // Win32 takes NUL-terminated strings, so a NUL inside would cut the path short and another entry
  // would be acted on.
  if (path.find('\0') != std::string_view::npos)
    return fail(Error::system(sformat("路径包含 NUL 字符: %q", path), {ERROR_INVALID_NAME, systemErrorKind::invalidName}));
  std::string full;
  if (winpath::isAbs(path)) {
    full = winpath::clean(path);
  } else {
    // An empty path stands for the current directory.
    auto w = widen(path.empty() ? "." : path);
    if (!w) return fail(w.error());
    // Without a buffer the call returns the length including the terminating NUL; when it fills
    // one, the length without it. So `got` is below `need` on success, and `got >= need` means the
    // result grew in between, as when another thread changes the current directory.
    DWORD need = GetFullPathNameW(w->c_str(), 0, nullptr, nullptr);
    if (need == 0) return fail(pathError("abs", path, static_cast<long>(GetLastError())));
    std::wstring buf(need, L'\0');
    DWORD got = GetFullPathNameW(w->c_str(), need, buf.data(), nullptr);
    if (got == 0 || got >= need) return fail(pathError("abs", path, static_cast<long>(GetLastError())));
    buf.resize(got);
    full = winpath::clean(narrow(buf));
  }
  // \\server\share\f becomes \\?\UNC\server\share\f, its two leading backslashes dropped;
  // C:\data\f becomes \\?\C:\data\f.
  if (full.size() >= 2 && full[0] == '\\' && full[1] == '\\') return widen("\\\\?\\UNC\\" + full.substr(2));
  return widen("\\\\?\\" + full);
}

namespace {

// 116444736000000000 ticks are the Unix epoch and give 0; 10000000 ticks more are one second and
// give 1000000000. The halves are copied one by one because a FILETIME need not be aligned for a
// 64-bit read.
int64_t unixNanos(FILETIME ft) {
  ULARGE_INTEGER v;
  v.LowPart = ft.dwLowDateTime;
  v.HighPart = ft.dwHighDateTime;
  // 100 ns ticks since 1601-01-01.
  return (static_cast<int64_t>(v.QuadPart) - 116444736000000000LL) * 100;
}

fileInfo infoFromAttributes(DWORD attributes, DWORD reparseTag, DWORD sizeHigh, DWORD sizeLow, FILETIME modified) {
  fileInfo info;
  info.kind = windowsEntryKind(attributes, reparseTag);
  // The high half counts units of 4 GiB: high 1 and low 5 give 4294967301 bytes.
  info.size = (static_cast<uint64_t>(sizeHigh) << 32) | sizeLow;
  // The mode is derived from two attributes: a file gets 0666 or, read-only, 0444; a directory
  // adds 0111 and gets 0777 or 0555.
  info.mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) info.mode |= 0111;
  info.modifiedNs = unixNanos(modified);
  return info;
}

// The reparse tag of the entry at `path` itself (the directory listing carries it), 0 when it
// cannot be read.
DWORD reparseTagOf(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  uniqueFindHandle find(FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
  // dwReserved0 holds a tag only when the reparse attribute is set, so the attribute is tested
  // first.
  if (!find || !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return 0;
  return data.dwReserved0;
}

// Where lstatPath and removeAll take "not there" as an answer and not as a failure, both ask here.
bool missingCode(DWORD code) { return classifySystemError(static_cast<long>(code)).kind == systemErrorKind::notFound; }

Result<file> openWith(const std::string& path, DWORD access, DWORD disposition, uint32_t mode) {
  // Of `mode` only the owner's write bit counts: 0644 asks for a normal file, 0444 for a read-only
  // one. A file that OPEN_EXISTING or OPEN_ALWAYS finds in place keeps its attributes.
  DWORD attributes = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // Sharing delete access lets others rename or delete the file while it is open here.
  auto h = openFileHandle(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition, attributes);
  if (!h) return fail(h.error());
  // release() passes ownership to the returned file; otherwise `h` would close the handle on
  // return.
  return file(reinterpret_cast<intptr_t>(h->release()), path);
}

HANDLE handleOf(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Error file::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile counts in a DWORD, so large data goes out in pieces of at most 1 GiB: 2.5 GiB take
    // three calls.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1 << 30));
    DWORD written = 0;
    if (!WriteFile(handleOf(handle_.get()), bytes.data(), chunk, &written, nullptr))
      return pathError("write", path_, static_cast<long>(GetLastError()));
    // Moves on by what was really written, so a partial write continues where it stopped. After an
    // error, the earlier pieces stay in the file.
    bytes.remove_prefix(written);
  }
  return {};
}

Result<std::string> file::read(size_t max) {
  // One ReadFile call is made, so the result may be shorter than `max` before the end of the file;
  // only an empty result for a nonzero `max` tells of the end.
  std::string buf(std::min<size_t>(max, 1 << 30), '\0');
  DWORD got = 0;
  if (!ReadFile(handleOf(handle_.get()), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
    DWORD code = GetLastError();
    // A pipe whose writer has closed it reports an error; it is turned into the empty string that
    // a file gives at its end.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::string();
    return fail(pathError("read", path_, static_cast<long>(code)));
  }
  buf.resize(got);
  return buf;
}

Error file::sync() {
  // Windows wants write access for this, so a file from openRead is refused.
  if (!FlushFileBuffers(handleOf(handle_.get()))) return pathError("sync", path_, static_cast<long>(GetLastError()));
  return {};
}

bool fileTraits::close(intptr_t handle) noexcept { return fileHandleTraits::close(handleOf(handle)); }

Result<uint64_t> file::size() const {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handleOf(handle_.get()), &size)) return fail(pathError("stat", path_, static_cast<long>(GetLastError())));
  return static_cast<uint64_t>(size.QuadPart);
}

Error file::seek(uint64_t offset) {
  LARGE_INTEGER to;
  // An offset of 2^63 or more turns negative here, and Win32 refuses it. On a file from openAppend
  // the position does not matter to writes, which go to the end.
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(handleOf(handle_.get()), to, nullptr, FILE_BEGIN)) return pathError("seek", path_, static_cast<long>(GetLastError()));
  return {};
}

Result<fileInfo> lstatPath(const std::string& path) {
  auto w = win32Path(path);
  if (!w) return fail(w.error());
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(w->c_str(), GetFileExInfoStandard, &data)) {
    DWORD code = GetLastError();
    // A missing entry is a success with a default fileInfo; callers such as removeAll must ask
    // exists().
    if (missingCode(code)) return fileInfo{};
    return fail(pathError("lstat", path, static_cast<long>(code)));
  }
  // The attribute data has no tag, so a reparse point costs a second lookup.
  DWORD tag = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? reparseTagOf(*w) : 0;
  return infoFromAttributes(data.dwFileAttributes, tag, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
}

Result<fileInfo> statPath(const std::string& path) {
  // Opened without FILE_FLAG_OPEN_REPARSE_POINT, so links are followed. FILE_FLAG_BACKUP_SEMANTICS
  // is what allows a directory to be opened, and asking only for attributes works even while
  // another process holds the file unshared.
  auto h = openFileHandle(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, "stat");
  if (!h) {
    if (h.error().is(systemErrorKind::notFound)) return fileInfo{};
    return fail(h.error());
  }
  BY_HANDLE_FILE_INFORMATION data;
  if (!GetFileInformationByHandle(h->get(), &data)) return fail(pathError("stat", path, static_cast<long>(GetLastError())));
  // The link has been followed by now; a reparse bit left over belongs to the target and must not
  // make it look like a link.
  DWORD attributes = data.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT);
  // The attributes do not tell a pipe or character device from a file; the handle's type does.
  if (GetFileType(h->get()) != FILE_TYPE_DISK) attributes |= FILE_ATTRIBUTE_DEVICE;
  return infoFromAttributes(attributes, 0, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
}

// Opens a regular file for reading and refuses anything else. The checks are made on the open
// handle and not on the path, so what was checked is what the caller reads.
Result<file> openRegular(const std::string& path) {
  // The reparse point itself is opened, so a link is seen as one and never followed.
  auto h = openFileHandle(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT);
  if (!h) return fail(h.error());
  BY_HANDLE_FILE_INFORMATION data;
  if (!GetFileInformationByHandle(h->get(), &data)) return fail(pathError("stat", path, static_cast<long>(GetLastError())));
  auto notRegular = [&] { return fail(Error::make(sformat("open %s: not a regular file", path))); };
  DWORD tag = 0;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tagInfo{};
    if (GetFileInformationByHandleEx(h->get(), FileAttributeTagInfo, &tagInfo, sizeof tagInfo)) tag = tagInfo.ReparseTag;
  }
  if (GetFileType(h->get()) != FILE_TYPE_DISK ||
      windowsEntryKind(data.dwFileAttributes, tag) != fileKind::regular)
    return notRegular();
  // Without a reparse point the checked handle already reads the content, and it is handed on.
  if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return file(reinterpret_cast<intptr_t>(h->release()), path);
  // A deduplicated file or a cloud placeholder shows its content only when opened through its
  // reparse point; the second handle must still be the same file, not something swapped in.
  auto content = openFileHandle(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
  if (!content) return fail(content.error());
  BY_HANDLE_FILE_INFORMATION same;
  // Volume serial number and both halves of the file index must agree. `h` is still open at this
  // point, which keeps its file's index from passing to a new file.
  if (!GetFileInformationByHandle(content->get(), &same) || same.dwVolumeSerialNumber != data.dwVolumeSerialNumber ||
      same.nFileIndexHigh != data.nFileIndexHigh || same.nFileIndexLow != data.nFileIndexLow)
    return notRegular();
  return file(reinterpret_cast<intptr_t>(content->release()), path);
}

Result<std::vector<dirEntry>> readDir(const std::string& path) {
  auto w = win32Path(path);
  if (!w) return fail(w.error());
  std::wstring pattern = *w + L"\\*";
  WIN32_FIND_DATAW data;
  uniqueFindHandle find(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
  if (!find) {
    DWORD code = GetLastError();
    // An ordinary directory lists at least "." and "..", but a drive's root does not, so an empty
    // root ends up here. A missing directory gives a different code and is an error.
    if (code == ERROR_FILE_NOT_FOUND) return std::vector<dirEntry>{};
    return fail(pathError("open", path, static_cast<long>(code)));
  }
  std::vector<dirEntry> entries;
  do {
    std::wstring_view name = data.cFileName;
    // In a do-while, `continue` goes to the condition, so FindNextFileW still moves on.
    if (name == L"." || name == L"..") continue;
    // For a reparse point the listing's dwReserved0 holds its tag.
    fileInfo info = infoFromAttributes(data.dwFileAttributes, data.dwReserved0, 0, 0, data.ftLastWriteTime);
    // Only the kind is kept, which is why the sizes above are passed as 0.
    entries.push_back({narrow(name), info.kind});
  } while (FindNextFileW(find.get(), &data));
  // The loop ends in the same way at the last entry and on a failure; only the code tells a full
  // listing from a broken one.
  DWORD code = GetLastError();
  if (code != ERROR_NO_MORE_FILES) return fail(pathError("readdir", path, static_cast<long>(code)));
  return entries;
}

Result<file> openRead(const std::string& path) { return openWith(path, GENERIC_READ, OPEN_EXISTING, 0666); }
// CREATE_NEW fails when the path exists, so of several callers racing for a name just one gets the
// file.
Result<file> createExclusive(const std::string& path, uint32_t mode) {
  return openWith(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, mode);
}
// CREATE_ALWAYS empties an existing file, but Windows refuses it for a read-only one.
Result<file> createTruncate(const std::string& path, uint32_t mode) {
  return openWith(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, mode);
}
// With FILE_APPEND_DATA and no general write access, Windows places each write at the current end
// of the file, so several writers do not overwrite each other. The handle cannot be read from.
Result<file> openAppend(const std::string& path, uint32_t mode) {
  return openWith(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, mode);
}

// The mode is ignored: the directory inherits its access list from the parent. The parent must
// exist, and a directory that is already there is an error.
Error makeDir(const std::string& path, uint32_t) {
  auto w = win32Path(path);
  if (!w) return w.error();
  if (!CreateDirectoryW(w->c_str(), nullptr)) return pathError("mkdir", path, static_cast<long>(GetLastError()));
  return {};
}

namespace {

bool readOnlyNow(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  // Unreadable attributes count as not read-only, so access denied on such a path is still waited
  // out.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

// Whether a failure may pass by waiting: another process holds the file (a scanner, the indexer,
// a JVM still exiting), a deleted file is still open, or a directory still lists deleted files
// that are open. Access denied only counts where the attribute does not explain it.
// A directory only counts as still full of such files where its entries were all deleted.
bool momentary(DWORD code, const std::wstring& path, bool emptied) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || (code == ERROR_DIR_NOT_EMPTY && emptied) ||
         (code == ERROR_ACCESS_DENIED && !readOnlyNow(path));
}

// Runs `attempt` (a Win32 call's result as an error code) until it succeeds, fails for good or
// `busyWait` has passed.
template <typename F>
DWORD untilNotBusy(std::chrono::milliseconds busyWait, const std::wstring& path, bool emptied, F attempt) {
  const auto deadline = std::chrono::steady_clock::now() + busyWait;
  for (;;) {
    // Runs at least once, even when `busyWait` is zero.
    DWORD code = attempt();
    if (code == ERROR_SUCCESS || !momentary(code, path, emptied)) return code;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return code;
    // With 120 ms allowed and instant attempts, the sleeps are 50, 50 and about 20 ms, followed by
    // a last attempt at the deadline.
    Sleep(static_cast<DWORD>(std::min<int64_t>(left.count(), 50)));
  }
}

// A read-only file or directory loses the attribute for the change; `restore` puts it back.
struct writableForChange {
  // `attributes_` keeps the values as found, read-only bit included. If the attribute cannot be
  // cleared nothing is reported here; the change itself then fails with its own code.
  explicit writableForChange(const std::wstring& path) : path_(path), attributes_(GetFileAttributesW(path.c_str())) {
    if (attributes_ != INVALID_FILE_ATTRIBUTES && (attributes_ & FILE_ATTRIBUTE_READONLY))
      cleared_ = SetFileAttributesW(path.c_str(), attributes_ & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  // Called by hand on failure and not from a destructor: after a successful delete or rename the
  // path names nothing or a different file, which must not get the old attributes.
  void restore() {
    if (cleared_) SetFileAttributesW(path_.c_str(), attributes_);
  }
  DWORD attributes() const { return attributes_; }

 private:
  // A reference, so the string passed in must outlive this object.
  const std::wstring& path_;
  DWORD attributes_;
  bool cleared_ = false;
};

// Deletes a file, a link or an empty directory; `emptied`: its entries were just deleted.
DWORD removeOne(const std::wstring& w, std::chrono::milliseconds busyWait, bool emptied) {
  writableForChange target(w);
  // The constructor makes no further call when the attributes cannot be read, so the last error is
  // still that of GetFileAttributesW.
  if (target.attributes() == INVALID_FILE_ATTRIBUTES) return GetLastError();
  // A junction or a directory link has the directory attribute too; RemoveDirectoryW takes away
  // the link and leaves its target's contents alone.
  bool directory = target.attributes() & FILE_ATTRIBUTE_DIRECTORY;
  DWORD code = untilNotBusy(busyWait, w, emptied, [&]() -> DWORD {
    BOOL ok = directory ? RemoveDirectoryW(w.c_str()) : DeleteFileW(w.c_str());
    return ok ? ERROR_SUCCESS : GetLastError();
  });
  if (code != ERROR_SUCCESS) target.restore();
  return code;
}

}  // namespace

namespace {

struct fileIdentity {
  ULONGLONG volume = 0;
  FILE_ID_128 id{};
};

// FileIdInfo carries ReFS's 128-bit IDs; where it is not known the classic 64-bit index serves.
std::optional<fileIdentity> identityOf(const std::string& path) {
  // Follows links and also opens directories, so a link and its target have the same identity.
  auto h = openFileHandle(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!h) return std::nullopt;
  fileIdentity out;
  FILE_ID_INFO info{};
  if (GetFileInformationByHandleEx(h->get(), FileIdInfo, &info, sizeof info)) {
    out.volume = info.VolumeSerialNumber;
    out.id = info.FileId;
    return out;
  }
  BY_HANDLE_FILE_INFORMATION data;
  if (!GetFileInformationByHandle(h->get(), &data)) return std::nullopt;
  out.volume = data.dwVolumeSerialNumber;
  uint64_t index = (static_cast<uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
  // The index fills the first 8 of the 16 bytes and the rest stay zero from the initializer, so
  // comparing all 16 works for this form as well.
  std::memcpy(out.id.Identifier, &index, sizeof index);
  return out;
}

}  // namespace

// An empty result means that one of the two could not be examined, which is not the same as
// `false`. Two hard links to one file compare as the same.
std::optional<bool> sameFile(const std::string& a, const std::string& b) {
  auto first = identityOf(a);
  auto second = identityOf(b);
  if (!first || !second) return std::nullopt;
  return first->volume == second->volume && std::memcmp(first->id.Identifier, second->id.Identifier, 16) == 0;
}

Error removeFile(const std::string& path, std::chrono::milliseconds busyWait) {
  auto w = win32Path(path);
  if (!w) return w.error();
  // An empty directory is removed as well; one with entries fails without waiting. Unlike
  // removeAll, a missing path is an error.
  DWORD code = removeOne(*w, busyWait, false);
  if (code != ERROR_SUCCESS) return pathError("remove", path, static_cast<long>(code));
  return {};
}

Error removeEntry(const std::string& path, fileKind kind, std::chrono::milliseconds busyWait) {
  auto w = win32Path(path);
  if (!w) return w.error();
  DWORD code = removeOne(*w, busyWait, kind == fileKind::directory);
  if (code != ERROR_SUCCESS && !missingCode(code)) return pathError("remove", path, static_cast<long>(code));
  return {};
}

Error renameReplace(const std::string& from, const std::string& to, std::chrono::milliseconds busyWait) {
  auto wf = win32Path(from);
  if (!wf) return wf.error();
  auto wt = win32Path(to);
  if (!wt) return wt.error();
  // MoveFileEx refuses to replace a read-only file.
  writableForChange target(*wt);
  // A target that does not exist has no attributes to test, and the rename simply goes ahead.
  if (target.attributes() != INVALID_FILE_ATTRIBUTES && (target.attributes() & FILE_ATTRIBUTE_DIRECTORY)) {
    // Replacing a directory is refused for good; there is nothing to wait for.
    busyWait = std::chrono::milliseconds(0);
  }
  DWORD code = untilNotBusy(busyWait, *wt, false, [&]() -> DWORD {
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy,
    // which could leave a half-written target.
    return MoveFileExW(wf->c_str(), wt->c_str(), MOVEFILE_REPLACE_EXISTING) ? ERROR_SUCCESS : GetLastError();
  });
  if (code == ERROR_SUCCESS) return {};
  target.restore();
  return Error::system(sformat("rename %s %s: %s", from, to, systemMessage(static_cast<long>(code))),
                       classifySystemError(static_cast<long>(code)));
}

Error linkFile(const std::string& existing, const std::string& link) {
  auto we = win32Path(existing);
  if (!we) return we.error();
  auto wl = win32Path(link);
  if (!wl) return wl.error();
  // A file held against writers (a running program's image) could not be flushed through the new
  // name, nor that name removed while the program runs: such a file is refused, so it gets copied.
  auto writable = openFileHandle(existing, FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 OPEN_EXISTING, 0);
  if (!writable) return writable.error();
  if (CreateHardLinkW(wl->c_str(), we->c_str(), nullptr)) return {};
  const auto code = static_cast<long>(GetLastError());
  return Error::system(sformat("link %s %s: %s", existing, link, systemMessage(code)), classifySystemError(code));
}

bool renameNeedsCopy(const Error& e) {
  auto sys = e.systemCause();
  return sys && (sys->code == ERROR_NOT_SAME_DEVICE || sys->code == ERROR_NOT_SUPPORTED);
}

std::optional<std::string> heldFileBelow(const std::string& path) {
  auto info = lstatPath(path);
  if (!info) return std::nullopt;
  if (info->kind == fileKind::directory) {
    auto entries = readDir(path);
    if (!entries) return std::nullopt;
    for (const auto& entry : *entries)
      if (auto held = heldFileBelow(joinPath({path, entry.name}))) return held;
    return std::nullopt;
  }
  if (info->kind != fileKind::regular) return std::nullopt;
  // Opening for delete while sharing everything fails only where another handle shares no delete.
  auto h = openFileHandle(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
  if (!h && h.error().is(systemErrorKind::sharingViolation)) return path;
  return std::nullopt;
}

Error syncPath(const std::string& path) {
  auto w = win32Path(path);
  if (!w) return w.error();
  // FlushFileBuffers needs a handle with write access, which a read-only file refuses: the
  // attribute is lifted for the open and put back at once.
  DWORD attributes = GetFileAttributesW(w->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return pathError("sync", path, static_cast<long>(GetLastError()));
  bool readOnly = attributes & FILE_ATTRIBUTE_READONLY;
  if (readOnly && !SetFileAttributesW(w->c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)))
    return pathError("sync", path, static_cast<long>(GetLastError()));
  uniqueFileHandle h(CreateFileW(w->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  // Read before the attribute is put back, since that call can change the last error.
  DWORD code = h ? ERROR_SUCCESS : GetLastError();
  // Access was settled when the handle was opened, so the flush below still works on a file that
  // is read-only again.
  if (readOnly) SetFileAttributesW(w->c_str(), attributes);
  if (!h) return pathError("sync", path, static_cast<long>(code));
  if (!FlushFileBuffers(h.get())) return pathError("sync", path, static_cast<long>(GetLastError()));
  return {};
}

// Nothing is flushed: success here does not show that a directory entry has reached the disk.
Error syncDirectory(const std::string&) { return {}; }

Error setMode(const std::string& path, uint32_t mode) {
  auto w = win32Path(path);
  if (!w) return w.error();
  DWORD attributes = GetFileAttributesW(w->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return pathError("chmod", path, static_cast<long>(GetLastError()));
  // SetFileAttributesW replaces the whole set, so the other attributes are carried over. 0600
  // clears read-only and 0444 sets it; bits other than 0200 have no effect.
  DWORD wanted = (mode & 0200) ? (attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) : (attributes | FILE_ATTRIBUTE_READONLY);
  if (wanted != attributes && !SetFileAttributesW(w->c_str(), wanted))
    return pathError("chmod", path, static_cast<long>(GetLastError()));
  return {};
}

Result<std::string> currentDir() {
  DWORD need = GetCurrentDirectoryW(0, nullptr);
  std::wstring buf(need, L'\0');
  DWORD got = GetCurrentDirectoryW(need, buf.data());
  // `need` counts the NUL and `got` does not, so equality already means the directory grew in
  // between. A failed first call leaves `need` at 0 and is caught here too.
  if (got == 0 || got >= need) return fail(systemErrorFrom(static_cast<long>(GetLastError())));
  buf.resize(got);
  return narrow(buf);
}

Result<std::string> absPath(const std::string& path) {
  if (winpath::isAbs(path)) return winpath::clean(path);
  auto w = win32Path(path);
  if (!w) return fail(w.error());
  std::string full = narrow(*w).substr(4);  // drop "\\?\"
  // "UNC\server\share" keeps "\server\share" from its fourth character on, and the added backslash
  // restores "\\server\share".
  if (full.rfind("UNC\\", 0) == 0) full = "\\" + full.substr(3);
  return full;
}

// The handle is synchronous: an OVERLAPPED with an offset makes the read positional, and the
// system keeps concurrent reads on one handle apart (it moves the handle's pointer, which no
// positional reader relies on).
Result<size_t> readFileAt(const file& f, uint64_t offset, std::span<char> out) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(out.size(), 1 << 30));
  if (!ReadFile(handleOf(f.handle()), out.data(), want, &got, &at)) {
    DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) return size_t{0};
    return fail(pathError("read", f.path(), static_cast<long>(code)));
  }
  return static_cast<size_t>(got);
}

}  // namespace korvo
