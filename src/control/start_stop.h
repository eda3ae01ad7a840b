#pragma once
// Starting and stopping the main program: the start and stop commands and portable mode, the main
// program as a hidden child of the manager remembered in the PID file.
#include <string>
#include <vector>

#include "frame/app.h"

namespace korvo {

Error start(app& a, const argList& args);
Error stop(app& a, const argList& args);
// stop, then start with the arguments, so restart accepts exactly what start accepts.
Error restart(app& a, const argList& args);

Error startPortable(app& a, bool foreground);
Error stopPortable(app& a);
// The main program's executable must be a regular file; a link counts as missing.
Error ensureBinary(const app& a);
// The arguments the main program gets: its configuration, static files, log and database paths.
std::vector<std::string> programArgs(const app& a);

}  // namespace korvo
