// Three version texts separated by line feeds: parsing never fails badly, and the order is
// reflexive, antisymmetric and transitive over whatever parses.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view text[3];
  for (int i = 0; i < 3; ++i) {
    // Missing line feeds leave the later texts empty: "1.0\n2.0" gives "1.0", "2.0" and "".
    // Anything after a third line feed is ignored.
    size_t nl = in.find('\n');
    text[i] = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  korvo::Result<korvo::semver> v[3] = {korvo::parseSemver(text[0]), korvo::parseSemver(text[1]),
                                       korvo::parseSemver(text[2])};
  for (int i = 0; i < 3; ++i) {
    if (!v[i]) {
      // One unparsable side must make the whole comparison fail. The partner is the next text,
      // wrapping round, so text 2 is paired with text 0.
      if (korvo::compareVersions(text[i], text[(i + 1) % 3])) abort();
      continue;
    }
    if (v[i]->numbers.empty() || korvo::compareSemver(*v[i], *v[i]) != 0) abort();
  }
  if (!v[0] || !v[1] || !v[2]) return 0;
  int ab = korvo::compareSemver(*v[0], *v[1]);
  int bc = korvo::compareSemver(*v[1], *v[2]);
  int ac = korvo::compareSemver(*v[0], *v[2]);
  if (ab != -korvo::compareSemver(*v[1], *v[0])) abort();
  if (ab != *korvo::compareVersions(text[0], text[1])) abort();
  // Equal neighbours count in both directions: with ab = -1 and bc = 0, ac must not be positive.
  if (ab <= 0 && bc <= 0 && ac > 0) abort();
  if (ab >= 0 && bc >= 0 && ac < 0) abort();
  return 0;
}
