#pragma once
// The main program's version output, read as the manager relies on it.
#include <map>
#include <string>
#include <string_view>

namespace korvo {

// The "--version" answer: everything before the first line feed, white space trimmed.
std::string parseProgramVersion(std::string_view output);
// The "--version --details" answer: every line whose first "=" is not its first character gives
// a key and a value, neither trimmed (a carriage return stays on the value); the last of a
// repeated key wins; other lines are skipped.
std::map<std::string, std::string> parseVersionDetails(std::string_view output);

}  // namespace korvo
