#pragma once
// Administrator rights for the service menu: whether this process already has them, and otherwise
// a copy of the manager started through the shell's "runas" verb (the system asks the user for
// consent) in a console window of its own.
#include <functional>
#include <string>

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

// Already elevated: (false, no error). Otherwise starts `managerPath` with "runas", the argument
// "service" and `workingDir` as working directory: (true, no error) once it has been started,
// the shell's error (the user declining included) when not.
Result<bool> platformElevateServiceMenu(const std::string& managerPath, const std::string& workingDir,
                                        const elevationHooks& hooks);

}  // namespace korvo
