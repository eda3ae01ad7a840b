#include "platform/windows/handles.h"

#include "platform/syserror.h"
#include "platform/windows/wide.h"

namespace korvo {

Result<uniqueFileHandle> openFileHandle(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                                        DWORD flagsAndAttributes, const char* op) {
  auto w = win32Path(path);
  if (!w) return fail(w.error());
  uniqueFileHandle h(CreateFileW(w->c_str(), access, share, nullptr, disposition, flagsAndAttributes, nullptr));
  if (!h) return fail(pathError(op, path, static_cast<long>(GetLastError())));
  return h;
}

Result<uniqueFileHandle> openDeviceHandle(std::wstring_view name, DWORD access, DWORD share, bool inheritable) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, inheritable ? TRUE : FALSE};
  std::wstring terminated(name);
  uniqueFileHandle h(CreateFileW(terminated.c_str(), access, share, &sa, OPEN_EXISTING, 0, nullptr));
  if (!h) return fail(systemErrorFrom(static_cast<long>(GetLastError())));
  return h;
}

}  // namespace korvo
