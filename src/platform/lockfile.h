#pragma once
// The lock primitive: an open of the file that refuses every other open, by this process too.
#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/unique_owner.h"

namespace korvo {

// A file handle (Windows) or descriptor (POSIX) as an integer, so this header needs no system one.
struct exclusiveFileTraits {
  using type = intptr_t;
  static intptr_t invalid() noexcept { return -1; }
  static bool close(intptr_t handle) noexcept;
};
using exclusiveFile = uniqueOwner<exclusiveFileTraits>;

Result<exclusiveFile> platformOpenExclusive(const std::string& path);

}  // namespace korvo
