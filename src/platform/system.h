#pragma once
// Facts about the running process and its environment.
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo {

// The absolute path of the running executable.
Result<std::string> executablePath();
// An environment variable's value; unset and empty are the same.
std::string environmentValue(std::string_view name);

// The system's directory for temporary files, without a trailing separator: GetTempPathW (TMP,
// TEMP, USERPROFILE, the Windows directory); TMPDIR or /tmp elsewhere.
std::string systemTempDir();

// The Windows directory (GetSystemWindowsDirectoryW, "C:\Windows"); empty elsewhere.
std::string windowsDirectory();

// Sets (or, with an empty value, removes) a variable of this process's environment. On Windows a
// name or value that is not valid UTF-8 is left unset.
void setEnvironmentValue(std::string_view name, std::string_view value);

}  // namespace korvo
