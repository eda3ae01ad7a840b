#pragma once
// logs: the end of the main program's log (or of the operation log), then the file followed live.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>

#include "frame/app.h"

namespace korvo {

// Which log, how many of its last lines, and whether to go on following it.
struct logRequest {
  bool manager = false;  // the operation log instead of the main program's
  bool follow = true;
  int64_t lines = 100;
};

// Prints the last lines; when following, then copies what the file gains every
// `limits.logFollowPoll` until `stop` is requested. The command's token never is: Ctrl+C ends it.
Error showLogs(app& a, const logRequest& request, std::stop_token stop = {});

// A line count as logs takes it and the log menu asks for it: a decimal integer (an optional
// sign, digits, within 64 bits) of at least 1.
std::optional<int64_t> parseLineCount(std::string_view text);

}  // namespace korvo
