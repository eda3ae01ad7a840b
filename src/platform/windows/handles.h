#pragma once
// Owners of the Win32 handle kinds. Each kind has its own traits: a kernel object is invalid as
// NULL, a file or a search as INVALID_HANDLE_VALUE, and every kind has its own close call.
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/syserror.h"
#include "platform/unique_owner.h"

namespace korvo {

struct kernelHandleTraits {
  using type = HANDLE;
  static HANDLE invalid() noexcept { return nullptr; }
  static bool close(HANDLE h) noexcept { return CloseHandle(h) != 0; }
};
struct fileHandleTraits {
  using type = HANDLE;
  static HANDLE invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static bool close(HANDLE h) noexcept { return CloseHandle(h) != 0; }
};
struct findHandleTraits {
  using type = HANDLE;
  static HANDLE invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static bool close(HANDLE h) noexcept { return FindClose(h) != 0; }
};
struct serviceHandleTraits {
  using type = SC_HANDLE;
  static SC_HANDLE invalid() noexcept { return nullptr; }
  static bool close(SC_HANDLE h) noexcept { return CloseServiceHandle(h) != 0; }
};
// Memory the system allocated for us (FORMAT_MESSAGE_ALLOCATE_BUFFER, CRYPT_DECODE_ALLOC_FLAG,
// CommandLineToArgvW).
template <typename T>
struct localMemoryTraits {
  using type = T*;
  static T* invalid() noexcept { return nullptr; }
  static bool close(T* p) noexcept { return LocalFree(p) == nullptr; }
};

using uniqueHandle = uniqueOwner<kernelHandleTraits>;
using uniqueFileHandle = uniqueOwner<fileHandleTraits>;
using uniqueFindHandle = uniqueOwner<findHandleTraits>;
using uniqueServiceHandle = uniqueOwner<serviceHandleTraits>;
template <typename T>
using uniqueLocalMemory = uniqueOwner<localMemoryTraits<T>>;

// CreateFileW on a UTF-8 path, handed over in the "\\?\" form. Failure: "<op> <path>: <system
// message>", with the code taken at the failing call.
Result<uniqueFileHandle> openFileHandle(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                                        DWORD flagsAndAttributes, const char* op = "open");
// CreateFileW on a name taken as it is: a device ("NUL", "CONIN$") or a pipe, opened as an existing
// object. Failure: the system's message, with the code taken at the failing call.
Result<uniqueFileHandle> openDeviceHandle(std::wstring_view name, DWORD access, DWORD share, bool inheritable);

// Runs `query(buffer, size, &needed)` (false with GetLastError() set on failure), growing the
// buffer to the size the call asks for as long as it answers that the buffer is too small: what
// it lists may grow between two calls.
template <typename Query>
Result<std::vector<unsigned char>> queryGrowing(Query query) {
  std::vector<unsigned char> buffer(1024);  // from operator new: aligned for the records laid out in it
  for (int attempt = 0; attempt < 16; ++attempt) {
    DWORD needed = 0;
    if (query(buffer.data(), static_cast<DWORD>(buffer.size()), &needed)) return buffer;
    DWORD code = GetLastError();
    if (code != ERROR_INSUFFICIENT_BUFFER || needed <= buffer.size())
      return fail(systemErrorFrom(static_cast<long>(code)));
    buffer.resize(needed);
  }
  return fail(systemErrorFrom(static_cast<long>(ERROR_INSUFFICIENT_BUFFER)));
}

}  // namespace korvo
