#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "platform/elevation.h"
#include "platform/syserror.h"
#include "platform/windows/wide.h"

namespace korvo {

Result<bool> processElevated() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return fail(systemErrorFrom(GetLastError()));
  uniqueHandle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size))
    return fail(systemErrorFrom(GetLastError()));
  return elevation.TokenIsElevated != 0;
}

Error shellExecute(const shellRequest& request) {
  auto verb = widen(request.verb);
  if (!verb) return verb.error();
  auto file = widen(request.file);
  if (!file) return file.error();
  auto parameters = widen(request.parameters);
  if (!parameters) return parameters.error();
  auto directory = widen(request.directory);
  if (!directory) return directory.error();
  // The shell may hand the verb to extensions that expect COM on the calling thread.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SetLastError(0);
  // Owned by the console window, the consent prompt comes up in front of it rather than behind.
  auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(GetConsoleWindow(), verb->c_str(), file->c_str(), parameters->c_str(),
                                                        directory->c_str(), request.show));
  DWORD code = GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (result > 32) return {};
  if (code != 0) return systemErrorFrom(static_cast<long>(code));
  // The small SE_ERR codes share their numbers with the Win32 codes (file or path not found,
  // access denied, out of memory, bad format); 0 is the shell's own "out of memory".
  return systemErrorFrom(result != 0 ? static_cast<long>(result) : static_cast<long>(ERROR_NOT_ENOUGH_MEMORY));
}

}  // namespace korvo
