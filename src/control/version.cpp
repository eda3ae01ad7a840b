/*
 * Runs a program with version arguments and turns its printed answer into text, a date or a
 * key-value table. Child runs go through probeProgram, and probeAnswer adds the test for a timely,
 * successful exit. programVersion asks for the plain version first and for the details only after
 * that succeeded, so one call may start two children, each with its own time limit.
 */
#include "control/version.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "frame/app.h"
#include "base/format.h"
#include "base/utf8.h"
#include "platform/process.h"

namespace korvo {

std::optional<std::string> managerDateFromOutput(std::string_view output) {
  constexpr std::string_view kPrefix = "menu-";
  std::string_view text = trimSpace(output);
  // The size test comes first so that the eight characters exist: "menu-20250301" has exactly the
  // required 5 + 8. Text after the date is ignored, and only digits are checked, not whether they
  // form a real date.
  if (text.size() < kPrefix.size() + 8 || !text.starts_with(kPrefix)) return std::nullopt;
  std::string_view date = text.substr(kPrefix.size(), 8);
  if (!std::all_of(date.begin(), date.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return std::string(date);
}

Result<childResult> probeProgram(const std::string& executable, std::vector<std::string> args,
                                 std::chrono::milliseconds limit, const std::string& workDir) {
  childSpec launch;
  launch.program = executable;
  launch.args = std::move(args);
  launch.workDir = workDir;
  // With no input to wait for, a program that prompts cannot take the console from the manager.
  launch.input = childInput::null;
  launch.output = childOutput::capture;
  launch.errorOutput = childOutput::null;
  // A program that never answers must not hang status, the menu, a backup list or an update.
  launch.timeLimit = limit;
  return runChild(launch);
}

std::optional<std::string> probeAnswer(const std::string& executable, std::vector<std::string> args,
                                       std::chrono::milliseconds limit, const std::string& workDir) {
  auto result = probeProgram(executable, std::move(args), limit, workDir);
  // The order matters: the result may be read only once the run is known to have produced one.
  if (!result || result->timedOut || result->exitCode != 0) return std::nullopt;
  return std::move(result->output);
}

std::optional<std::string> managerBuildDate(const std::string& executable, std::chrono::milliseconds limit) {
  auto answer = probeAnswer(executable, {"manager-version"}, limit);
  if (!answer) return std::nullopt;
  return managerDateFromOutput(*answer);
}

std::string parseProgramVersion(std::string_view output) {
  // Without a line feed find gives npos, and substr then takes the whole output.
  return std::string(trimSpace(output.substr(0, output.find('\n'))));
}

std::map<std::string, std::string> parseVersionDetails(std::string_view output) {
  std::map<std::string, std::string> details;
  size_t start = 0;
  // start may equal the size after a final line feed; that last empty line has no "=" and is
  // skipped.
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t eq = line.find('=');
    // Only the first "=" separates, so "a=b=c" stores "b=c" under "a".
    if (eq != std::string_view::npos && eq != 0) details[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return details;
}

namespace {

// A key that is present with an empty value gets the fallback too.
std::string valueOr(const std::map<std::string, std::string>& details, const std::string& key, const char* fallback) {
  auto it = details.find(key);
  return it == details.end() || it->second.empty() ? std::string(fallback) : it->second;
}

// Nothing when the main program did not answer "--version" successfully.
std::optional<std::string> askVersion(const app& a) {
  auto answer = probeAnswer(a.binary, {"--version"}, a.limits.versionProbe, a.root);
  if (!answer) return std::nullopt;
  return parseProgramVersion(*answer);
}

}  // namespace

std::string programVersionText(const app& a) { return askVersion(a).value_or(""); }

programVersionInfo programVersion(const app& a) {
  auto version = askVersion(a);
  // Without a version the details run is skipped, which spares a second wait of up to the limit.
  if (!version) return {};
  programVersionInfo info;
  info.version = *version;
  // The details' exit status is not looked at: what was printed counts.
  auto details = probeProgram(a.binary, {"--version", "--details"}, a.limits.versionProbe, a.root);
  if (details) info.details = parseVersionDetails(details->output);
  return info;
}

Error showVersion(app& a) {
  programVersionInfo info = programVersion(a);
  if (info.version.empty()) return errorf("无法读取程序版本: %s", a.binary);
  a.ui.title("Korvo Pro 版本信息");
  a.ui.row("程序版本", info.version);
  a.ui.row("Git 提交", valueOr(info.details, "gitCommitId", "未知"));
  a.ui.row("构建时间", valueOr(info.details, "buildTime", "未知"));
  a.ui.row("管理器版本", managerVersion);
  return {};
}

}  // namespace korvo
