#pragma once
// The lock primitive: an open of the file that refuses every other open, by this process too.
#include <cstdint>
#include <string>

#include "base/error.h"

namespace korvo {

Result<intptr_t> platformOpenExclusive(const std::string& path);
void platformCloseExclusive(intptr_t handle);

}  // namespace korvo
