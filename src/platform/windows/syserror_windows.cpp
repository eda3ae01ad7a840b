/*
 * Turns Windows error codes into message text and into a small set of kinds, and builds Error
 * values from both. The raw code is kept beside the kind, so callers can test for either.
 */
#include <windows.h>

#include "base/format.h"
#include "base/utf8.h"
#include "platform/syserror.h"
#include "platform/windows/handles.h"

namespace korvo {

std::string systemMessage(long code) {
  uniqueLocalMemory<wchar_t> buffer;
  // With ALLOCATE_BUFFER the function writes a pointer to its own allocation through the buffer
  // argument, which is why the address is cast to a character pointer.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(buffer.put()), 0, nullptr);
  std::string text;
  if (n != 0 && buffer) {
    text = utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer.get()), n));
  }
  // System messages end in a full stop and a line break, which would disturb text put after them:
  // "Access is denied.\r\n" becomes "Access is denied".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  // Codes without a system message, or with nothing left after trimming, still get a readable text
  // with the number.
  if (text.empty()) text = sformat("Windows error %d", static_cast<int64_t>(code));
  return text;
}

systemError classifySystemError(long code) {
  // Codes not listed below keep this kind.
  systemErrorKind kind = systemErrorKind::other;
  switch (code) {
    case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: case ERROR_INVALID_DRIVE: case ERROR_BAD_NETPATH:
    case ERROR_SERVICE_DOES_NOT_EXIST: case ERROR_MOD_NOT_FOUND:
      kind = systemErrorKind::notFound; break;
    case ERROR_ACCESS_DENIED: case ERROR_WRITE_PROTECT: case ERROR_PRIVILEGE_NOT_HELD:
      kind = systemErrorKind::accessDenied; break;
    case ERROR_ALREADY_EXISTS: case ERROR_FILE_EXISTS: case ERROR_DIR_NOT_EMPTY: case ERROR_SERVICE_EXISTS:
      kind = systemErrorKind::alreadyExists; break;
    case ERROR_SHARING_VIOLATION: case ERROR_LOCK_VIOLATION:
      kind = systemErrorKind::sharingViolation; break;
    case ERROR_INVALID_NAME: case ERROR_FILENAME_EXCED_RANGE: case ERROR_BAD_PATHNAME:
      kind = systemErrorKind::invalidName; break;
  }
  return {code, kind};
}

Error pathError(std::string_view op, std::string_view path, long code) {
  return Error::system(sformat("%s %s: %s", op, path, systemMessage(code)), classifySystemError(code));
}

Error systemErrorFrom(long code) { return Error::system(systemMessage(code), classifySystemError(code)); }

long lastSystemErrorCode() { return static_cast<long>(GetLastError()); }

}  // namespace korvo
