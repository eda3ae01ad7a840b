#pragma once
// Version texts in the style of Semantic Versioning, with a lenient grammar: any number of numeric
// fields, an optional leading "v"/"V", pre-release and build parts not validated.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvo {

struct semver {
  std::vector<int64_t> numbers;         // at least one
  std::vector<std::string> prerelease;  // empty for a release
};

// Fails with "无效版本号: %s" naming the text without its "v"/"V" and build metadata.
Result<semver> parseSemver(std::string_view text);
// -1 when left is older, 0 for equal precedence, 1 when left is newer. The left text's parse
// error comes first.
Result<int> compareVersions(std::string_view left, std::string_view right);
int compareSemver(const semver& left, const semver& right);

}  // namespace korvo
