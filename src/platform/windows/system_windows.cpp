#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <userenv.h>

#include <iterator>

#include "platform/syserror.h"
#include "platform/system.h"
#include "platform/unique_owner.h"
#include "platform/windows/wide.h"

namespace korvo {

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(systemErrorFrom(static_cast<long>(GetLastError())));
    // A result equal to the buffer size means the path was cut, so the buffer doubles, 260 to 520
    // and so on, until there is room to spare.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  std::string path = narrow(buf);
  // GetModuleFileNameW may answer in the "\\?\" form when started that way.
  if (path.rfind("\\\\?\\UNC\\", 0) == 0) path = "\\\\" + path.substr(8);
  else if (path.rfind("\\\\?\\", 0) == 0) path = path.substr(4);
  return path;
}

std::string environmentValue(std::string_view name) {
  auto w = widen(name);
  if (!w) return "";  // no variable can have that name
  DWORD need = GetEnvironmentVariableW(w->c_str(), nullptr, 0);
  if (need == 0) return "";
  std::wstring buf(need, L'\0');
  DWORD got = GetEnvironmentVariableW(w->c_str(), buf.data(), need);
  // The first call counts the terminator and the second does not: "abc" gives need = 4 and got =
  // 3. A larger got means the value grew between the calls.
  if (got == 0 || got >= need) return "";
  buf.resize(got);
  return narrow(buf);
}

std::string systemTempDir() {
  wchar_t buf[MAX_PATH + 2] = {};
  DWORD n = GetTempPathW(static_cast<DWORD>(std::size(buf)), buf);
  if (n == 0 || n >= std::size(buf)) return "C:\\Windows\\Temp";
  std::string path = narrow(std::wstring(buf, n));
  // "C:\" keeps its separator; any other directory loses the trailing one.
  if (path.size() > 3 && path.back() == '\\') path.pop_back();
  return path;
}

std::string windowsDirectory() {
  wchar_t buffer[MAX_PATH];
  UINT n = GetSystemWindowsDirectoryW(buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "";
  return narrow(std::wstring_view(buffer, n));
}

namespace {

// Memory the shell allocated with the COM task allocator.
struct taskMemoryTraits {
  using type = wchar_t*;
  static wchar_t* invalid() noexcept { return nullptr; }
  static bool close(wchar_t* p) noexcept {
    CoTaskMemFree(p);
    return true;
  }
};

std::string knownFolder(REFKNOWNFOLDERID id) {
  uniqueOwner<taskMemoryTraits> path;
  // The shell may hand back memory even with a failure, and it is freed either way.
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, path.put())) && path) return narrow(path.get());
  return "";
}

}  // namespace

systemFolderSet systemFolders() {
  systemFolderSet folders;
  folders.windows = windowsDirectory();
  wchar_t buffer[MAX_PATH];
  DWORD size = MAX_PATH;
  if (GetProfilesDirectoryW(buffer, &size)) folders.profiles = narrow(std::wstring_view(buffer));
  folders.programData = knownFolder(FOLDERID_ProgramData);
  for (const KNOWNFOLDERID* id : {&FOLDERID_ProgramFiles, &FOLDERID_ProgramFilesX86}) {
    std::string dir = knownFolder(*id);
    // A folder the system does not have is left out, so the list may be empty.
    if (!dir.empty()) folders.programFiles.push_back(dir);
  }
  return folders;
}

void setEnvironmentValue(std::string_view name, std::string_view value) {
  auto wname = widen(name);
  auto wvalue = widen(value);
  if (!wname || !wvalue) return;  // text that cannot be converted is not set, rather than set altered
  // An empty value removes the variable, which environmentValue reports the same way as an empty
  // one.
  SetEnvironmentVariableW(wname->c_str(), value.empty() ? nullptr : wvalue->c_str());
}

}  // namespace korvo
