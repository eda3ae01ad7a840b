#pragma once
// Facts about the running process and its environment.
#include <string>
#include <string_view>
#include <vector>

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

// Folders that belong to the system or to every user as a whole; a field is empty where the
// system does not name it (always, elsewhere than Windows).
struct systemFolderSet {
  std::string windows;                    // C:\Windows
  std::string profiles;                   // C:\Users, the parent of every user's profile
  std::string programData;                // C:\ProgramData
  std::vector<std::string> programFiles;  // C:\Program Files, C:\Program Files (x86)
};
systemFolderSet systemFolders();

// Sets (or, with an empty value, removes) a variable of this process's environment. On Windows a
// name or value that is not valid UTF-8 is left unset.
void setEnvironmentValue(std::string_view name, std::string_view value);

}  // namespace korvo
