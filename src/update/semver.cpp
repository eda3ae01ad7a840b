/*
 * Parses version texts into number fields and pre-release identifiers and ranks two of them.
 * compareVersions parses left, then right, and hands both to compareSemver, which decides on the
 * numbers first and turns to the pre-release lists only when those tie. The functions share no
 * state, and a text that does not parse ends as an error, not as a rank.
 */
#include "update/semver.h"

#include <algorithm>
#include <optional>

#include "base/format.h"

namespace korvo {
namespace {

// Keeps empty pieces, so 1..2 yields an empty middle field that readField refuses, and the result
// has at least one piece even for empty text.
std::vector<std::string_view> splitAt(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Digits only, any leading zeros, at most 2^63-1.
std::optional<int64_t> readField(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return static_cast<int64_t>(value);
}

// A pre-release identifier counts as numeric when the whole of it reads as a signed 64-bit
// decimal, a leading minus sign included.
std::optional<int64_t> numericIdentifier(std::string_view id) {
  bool negative = !id.empty() && id[0] == '-';
  std::string_view digits = negative ? id.substr(1) : id;
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  // A negative value may reach 2^63, one more than a positive one; that case returns INT64_MIN
  // directly because negating it as int64_t would overflow.
  const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (negative) return value == limit ? INT64_MIN : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

// An empty list means a release, which outranks a pre-release of the same numbers. Otherwise the
// first differing identifier decides, and a list that is a prefix of the other ranks lower: rc is
// older than rc.1.
int comparePrerelease(const std::vector<std::string>& l, const std::vector<std::string>& r) {
  if (l.empty() && r.empty()) return 0;
  if (l.empty()) return 1;
  if (r.empty()) return -1;
  for (size_t i = 0;; ++i) {
    if (i >= l.size() && i >= r.size()) return 0;
    if (i >= l.size()) return -1;
    if (i >= r.size()) return 1;
    if (l[i] == r[i]) continue;
    auto ln = numericIdentifier(l[i]);
    auto rn = numericIdentifier(r[i]);
    if (ln && rn) {
      // Equal values written differently (01 and 1) rank as equal and the following identifiers
      // decide, so the order stays antisymmetric.
      if (*ln == *rn) continue;
      return *ln < *rn ? -1 : 1;
    }
    // A number ranks below text, so 1.0-2 is older than 1.0-beta.
    if (ln) return -1;
    if (rn) return 1;
    // std::string compares as unsigned bytes (char_traits<char>::lt is unsigned).
    return l[i] < r[i] ? -1 : 1;
  }
}

}  // namespace

Result<semver> parseSemver(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (text.starts_with('V')) text.remove_prefix(1);
  // Cut before the hyphen is looked for, so 1.2.0+a-b is the release 1.2.0 and not a pre-release.
  text = text.substr(0, text.find('+'));
  auto invalid = [&] { return fail(errorf("无效版本号: %s", text)); };

  size_t hyphen = text.find('-');
  std::string_view core = text.substr(0, hyphen);
  if (core.empty()) return invalid();
  semver v;
  for (std::string_view piece : splitAt(core, '.')) {
    auto n = readField(piece);
    if (!n) return invalid();
    v.numbers.push_back(*n);
  }
  if (hyphen != std::string_view::npos) {
    std::string_view pre = text.substr(hyphen + 1);
    if (pre.empty()) return invalid();
    for (std::string_view id : splitAt(pre, '.')) v.prerelease.emplace_back(id);
  }
  return v;
}

int compareSemver(const semver& left, const semver& right) {
  size_t n = std::max(left.numbers.size(), right.numbers.size());
  for (size_t i = 0; i < n; ++i) {
    // A missing field counts as 0, so 1.2 and 1.2.0 have equal precedence.
    int64_t l = i < left.numbers.size() ? left.numbers[i] : 0;
    int64_t r = i < right.numbers.size() ? right.numbers[i] : 0;
    if (l != r) return l < r ? -1 : 1;
  }
  return comparePrerelease(left.prerelease, right.prerelease);
}

Result<int> compareVersions(std::string_view left, std::string_view right) {
  auto l = parseSemver(left);
  if (!l) return fail(l.error());
  auto r = parseSemver(right);
  if (!r) return fail(r.error());
  return compareSemver(*l, *r);
}

}  // namespace korvo
