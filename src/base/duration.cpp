/*
 * Turns a nanosecond count into a short text rounded to the millisecond, leaving out leading zero
 * units.
 */
#include "base/duration.h"

#include <cstdint>

namespace korvo {

std::string logDuration(std::chrono::nanoseconds elapsed) {
  int64_t ns = elapsed.count();
  bool negative = ns < 0;
  // Negated as unsigned, because the smallest int64_t has no positive counterpart.
  uint64_t abs = negative ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  uint64_t ms = (abs + 500000) / 1000000;  // rounded to the millisecond
  std::string sign = negative ? "-" : "";
  if (ms == 0) return "0s";
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  uint64_t hours = ms / 3600000;
  uint64_t minutes = ms / 60000 % 60;
  uint64_t seconds = ms / 1000 % 60;
  uint64_t fraction = ms % 1000;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(seconds);
  if (fraction != 0) {
    // Adding 1000 keeps leading zeros: 50 becomes 1050, then "050", and the loop leaves "05".
    std::string digits = std::to_string(fraction + 1000).substr(1);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

}  // namespace korvo
