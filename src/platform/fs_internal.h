#pragma once
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace korvo {
// The regular file at `path`, opened for reading without following a final link or waiting on a
// pipe; anything else there is refused.
Result<file> openRegular(const std::string& path);
}  // namespace korvo
