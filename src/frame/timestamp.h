#pragma once
// Local timestamps as the log and the backup descriptors write them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace korvo {

// RFC 3339 with whole seconds and the zone offset: "2026-08-22T20:48:25+08:00", "Z" for UTC.
std::string formatRFC3339(const localTime& t);
// The current local time in that form.
std::string nowRFC3339();
// RFC 3339 as seconds since 1970 UTC: "2026-08-22T20:48:25+08:00", "...Z"; a fraction of a second
// is accepted and dropped, "t" and "z" stand for "T" and "Z".
std::optional<int64_t> parseRFC3339(std::string_view text);

// The system clock as Unix time.
int64_t nowUnixSeconds();
int64_t nowUnixNanoseconds();
// "<yyyymmdd>_<hhmmss>" in local time, as backup names carry it.
std::string backupTimeStamp(int64_t unixSeconds);

}  // namespace korvo
