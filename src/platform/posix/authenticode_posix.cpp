#include <cerrno>

#include "platform/authenticode.h"
#include "platform/fs.h"
#include "platform/syserror.h"

namespace korvo {

Result<authenticodeSignature> readAuthenticode(const std::string& path) {
  auto info = statPath(path);
  if (!info) return fail(info.error());
  if (!info->exists()) return fail(systemErrorFrom(ENOENT));
  return authenticodeSignature{};
}

}  // namespace korvo
