// The file layer's part for tree copies on Windows.
#include <windows.h>

#include <vector>

#include "platform/fs.h"
#include "platform/syserror.h"

namespace korvo {
namespace {

constexpr DWORD kCopyBuffer = 256 << 10;

HANDLE handleOf(const file& f) { return reinterpret_cast<HANDLE>(f.handle()); }

}  // namespace

Error copyFileContent(file& in, file& out) {
  static thread_local std::vector<char> buffer(kCopyBuffer);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(handleOf(in), buffer.data(), kCopyBuffer, &got, nullptr)) {
      DWORD code = GetLastError();
      if (code == ERROR_HANDLE_EOF) return {};
      return pathError("read", in.path(), static_cast<long>(code));
    }
    if (got == 0) return {};
    if (Error e = out.write(std::string_view(buffer.data(), got))) return e;
  }
}

Result<bool> flushWritten(file& f) {
  if (!FlushFileBuffers(handleOf(f))) return fail(pathError("sync", f.path(), static_cast<long>(GetLastError())));
  return true;
}

}  // namespace korvo
