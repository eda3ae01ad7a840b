#include "platform/process.h"

#include <cstdint>

#include "base/format.h"
#include "base/target.h"

namespace korvo {

std::string quoteWindowsArg(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, and the quote itself is escaped.
      out.append(backslashes * 2 + 1, '\\');
      out.push_back('"');
    } else {
      out.append(backslashes, '\\');
      out.push_back(c);
    }
    backslashes = 0;
  }
  // Backslashes before the closing quote are doubled so they do not escape it.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  // The program name is parsed by different rules: quotes only, no escapes.
  std::string line = program.find_first_of(" \t") != std::string::npos || program.empty() ? "\"" + program + "\"" : program;
  for (const auto& a : args) line += " " + quoteWindowsArg(a);
  return line;
}

Error exitStatusError(const childResult& result) {
  if (result.exitCode == 0) return {};
  // Windows statuses are unsigned (0xC0000005 and the like), not negative numbers.
  int64_t code = kWindows ? static_cast<int64_t>(static_cast<uint32_t>(result.exitCode)) : result.exitCode;
  return Error::make(sformat("exit status %d", code));
}

}  // namespace korvo
