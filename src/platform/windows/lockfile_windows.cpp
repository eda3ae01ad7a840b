#include <windows.h>

#include "platform/lockfile.h"
#include "platform/syserror.h"
#include "platform/windows/wide.h"

namespace korvo {

Result<intptr_t> platformOpenExclusive(const std::string& path) {
  auto w = win32Path(path);
  if (!w) return fail(w.error());
  HANDLE h = CreateFileW(w->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(pathError("open", path, static_cast<long>(GetLastError())));
  return reinterpret_cast<intptr_t>(h);
}

void platformCloseExclusive(intptr_t handle) { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

}  // namespace korvo
