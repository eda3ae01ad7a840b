#pragma once
// logs: the end of the main program's log (or of the operation log), then the file followed live.
#include <cstdint>
#include <optional>
#include <string_view>

#include "frame/app.h"

namespace korvo {

Error logs(app& a, const argList& args);

// A line count as logs takes it and the log menu asks for it: a decimal integer (an optional
// sign, digits, within 64 bits) of at least 1.
std::optional<int64_t> parseLineCount(std::string_view text);

}  // namespace korvo
