#pragma once
// Administrator rights for the service menu: whether this process already has them, and otherwise
// a copy of the manager started through the shell's "runas" verb (the system asks the user for
// consent) in a console window of its own.
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo {

// One ShellExecuteW request: verb, program, its one argument string, working directory and
// window state (1: show normally).
struct shellRequest {
  std::string verb;
  std::string file;
  std::string parameters;
  std::string directory;
  int show = 1;
};

// Whether the current process's own access token is elevated. Where the system knows no
// elevation (POSIX), every process counts as elevated, so the service menu runs in place.
Result<bool> processElevated();
// Hands the request to the shell; does not wait for the program it starts.
Error shellExecute(const shellRequest& request);

// The token check and the shell call, which tests replace.
struct elevationHooks {
  std::function<Result<bool>()> elevated = processElevated;
  std::function<Error(const shellRequest&)> launch = shellExecute;
};

// The options only the elevation passes to its copy: the caller's resolved runtime directory and
// database. An administrator who consents with another account runs the copy in that account's
// profile, which would otherwise move the service's logs and database there.
inline constexpr std::string_view kElevatedRuntimeDirOption = "--elevated-runtime-dir=";
inline constexpr std::string_view kElevatedDatabaseOption = "--elevated-database=";

struct serviceMenuRelaunch {
  std::string managerPath;
  std::string workingDir;
  std::string runtimeDir;
  std::string databasePath;
  bool fromElevation = false;  // this process is itself the copy an elevation started
};

// The refusal of a copy started by the elevation that still has no administrator rights: another
// window would only ask again.
inline constexpr const char* kStillNotElevatedMessage = "管理员窗口仍未获得管理员权限，请右键“Korvo 管理器.bat”选择“以管理员身份运行”后重试";

// Already elevated: (false, no error). A copy started by the elevation and still not elevated:
// kStillNotElevatedMessage. Otherwise starts `managerPath` with "runas", the arguments "service"
// and the two options above (quoted by the Windows rules) and `workingDir` as working directory:
// (true, no error) once it has been started, the shell's error (the user declining included) when not.
Result<bool> platformElevateServiceMenu(const serviceMenuRelaunch& request, const elevationHooks& hooks);

}  // namespace korvo
