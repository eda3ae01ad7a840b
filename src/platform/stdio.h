#pragma once
// The process's standard streams. On a Windows console text is written as UTF-16 through the
// console API, so Chinese shows whatever the code page; otherwise the UTF-8 bytes go out as they are.
#include "base/writer.h"

namespace korvo {

enum class standardStream { input, output, error };

writer& standardOutput();
writer& standardError();
// Whether the stream is an interactive console (Windows: GetConsoleMode succeeds; POSIX: a terminal).
bool terminalAttached(standardStream stream);

}  // namespace korvo
