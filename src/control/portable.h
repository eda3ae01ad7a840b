#pragma once
// Portable mode: the main program as a hidden child of the manager, remembered in the PID file.
// The start, stop and restart commands, which choose between this and the registered service,
// are in service/main_program.h.
#include <string>
#include <vector>

#include "frame/app.h"

namespace korvo {

Error startPortable(app& a, bool foreground);
Error stopPortable(app& a);
// The main program's executable must be a regular file; a link counts as missing.
Error ensureBinary(const app& a);
// The arguments the main program gets: its configuration, static files, log and database paths.
std::vector<std::string> programArgs(const app& a);

}  // namespace korvo
