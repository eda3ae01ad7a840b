/*
 * Converts Unix seconds to local calendar fields, shifting the C library's 1900-based year and
 * zero-based month to ordinary numbers.
 */
#include <time.h>

#include "platform/clock.h"

namespace korvo {

localTime toLocalTime(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm parts {};
  localtime_r(&t, &parts);
  return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
          static_cast<int>(parts.tm_gmtoff)};
}

}  // namespace korvo
