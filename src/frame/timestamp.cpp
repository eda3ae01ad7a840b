#include "frame/timestamp.h"

#include <chrono>
#include <cstdlib>

#include "base/format.h"

namespace korvo {

std::string formatRFC3339(const localTime& t) {
  std::string text = sformat("%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  if (t.offsetSeconds == 0) return text + "Z";
  // The sign is printed separately, so the division works on the absolute value: -12600 seconds is
  // 210 minutes, giving -03:30.
  int minutes = std::abs(t.offsetSeconds) / 60;
  return text + sformat("%c%02d:%02d", t.offsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string nowRFC3339() { return formatRFC3339(toLocalTime(nowUnixSeconds())); }

int64_t nowUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int64_t nowUnixNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string backupTimeStamp(int64_t unixSeconds) {
  const localTime t = toLocalTime(unixSeconds);
  return sformat("%04d%02d%02d_%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

}  // namespace korvo
