#include <windows.h>

#include "platform/lockfile.h"
#include "platform/windows/handles.h"

namespace korvo {

Result<exclusiveFile> platformOpenExclusive(const std::string& path) {
  auto h = openFileHandle(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (!h) return fail(h.error());
  return exclusiveFile(reinterpret_cast<intptr_t>(h->release()));
}

bool exclusiveFileTraits::close(intptr_t handle) noexcept {
  return fileHandleTraits::close(reinterpret_cast<HANDLE>(handle));
}

}  // namespace korvo
