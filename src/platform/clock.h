#pragma once
// Wall-clock time in the machine's own time zone.
#include <cstdint>

namespace korvo {

struct localTime {
  int year = 0, month = 0, day = 0;      // month and day from 1
  int hour = 0, minute = 0, second = 0;  // 24-hour clock
  int offsetSeconds = 0;                 // local time minus UTC at that moment
};

// The local calendar time of a moment given in seconds since 1970-01-01 UTC, with the zone's
// daylight-saving rules of that date.
localTime toLocalTime(int64_t unixSeconds);

}  // namespace korvo
