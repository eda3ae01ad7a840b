#pragma once
// A signed installation stays signed by the same publisher: when the installed main program
// carries an Authenticode signature, the new main program and manager must be validly signed by
// the same subject before anything is stopped.
#include <functional>
#include <string>

#include "base/error.h"
#include "platform/authenticode.h"

namespace korvo {

using authenticodeReader = std::function<Result<authenticodeSignature>(const std::string& path)>;

// `installedProgram` is the main program in use; `packageRoot` the unpacked release. A package
// without a manager of its own is checked for its main program only.
Error checkReleaseSignatures(const std::string& installedProgram, const std::string& packageRoot,
                             const authenticodeReader& read = readAuthenticode);

}  // namespace korvo
