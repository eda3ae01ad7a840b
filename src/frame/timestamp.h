#pragma once
// Local timestamps as the log and the backup descriptors write them.
#include <cstdint>
#include <string>

#include "platform/clock.h"

namespace korvo {

// RFC 3339 with whole seconds and the zone offset: "2026-08-22T20:48:25+08:00", "Z" for UTC.
std::string formatRFC3339(const localTime& t);
// The current local time in that form.
std::string nowRFC3339();

// The system clock as Unix time.
int64_t nowUnixSeconds();
int64_t nowUnixNanoseconds();
// "<yyyymmdd>_<hhmmss>" in local time, as backup names carry it.
std::string backupTimeStamp(int64_t unixSeconds);

}  // namespace korvo
