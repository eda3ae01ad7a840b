#pragma once
// The main program's version output, read as the manager relies on it.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/app.h"
#include "platform/process.h"

namespace korvo {

// The main program's version (empty when it cannot be read) and its "--version --details" table.
struct programVersionInfo {
  std::string version;
  std::map<std::string, std::string> details;
};

// Asks the main program, each call bounded by the context's version-probe limit.
programVersionInfo programVersion(const app& a);
// Only the "--version" answer, for callers that need no details (one child run instead of two).
std::string programVersionText(const app& a);
// version: the installed versions as a table ("version --check" is the update's check).
Error showVersion(app& a);

// The one way the manager asks a program about itself: no input, standard error dropped, ended at
// `limit`. probeAnswer hands over standard output only from a run that exited 0 in time.
Result<childResult> probeProgram(const std::string& executable, std::vector<std::string> args,
                                 std::chrono::milliseconds limit, const std::string& workDir = {});
std::optional<std::string> probeAnswer(const std::string& executable, std::vector<std::string> args,
                                       std::chrono::milliseconds limit, const std::string& workDir = {});

// The eight-digit build date that a manager prints for "manager-version"; nothing when it cannot
// be run, fails, prints something else or does not answer within `limit`.
std::optional<std::string> managerBuildDate(const std::string& executable, std::chrono::milliseconds limit);
// The date of a "manager-version" answer: after trimming it, the eight ASCII digits that follow
// its leading "menu-".
std::optional<std::string> managerDateFromOutput(std::string_view output);

// The "--version" answer: everything before the first line feed, white space trimmed.
std::string parseProgramVersion(std::string_view output);
// The "--version --details" answer: every line whose first "=" is not its first character gives
// a key and a value, neither trimmed (a carriage return stays on the value); the last of a
// repeated key wins; other lines are skipped.
std::map<std::string, std::string> parseVersionDetails(std::string_view output);

}  // namespace korvo
