#pragma once
// The console itself: whether an open file is one, the console input device that hidden input
// reads from, and standard input read as text (UTF-16 on a Windows console, handed on as UTF-8).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/fs.h"

namespace korvo {

// Echo input: the only console-mode flag the tool changes; all others are left as they are.
inline constexpr uint32_t kConsoleEchoInput = 0x0004;

// Whether the platform reports a console mode for the file; an absent or closed file is no console.
bool terminalAttached(const file* f);

// The console input device, open for reading and writing; closed with the value.
class consoleDevice {
 public:
  virtual ~consoleDevice() = default;
  // The console-mode flag word; failing means the device is no console. On POSIX only the echo
  // flag is represented (the terminal's ECHO).
  virtual Result<uint32_t> mode() = 0;
  // While echo is off, an interrupt (Ctrl+C, a termination signal) puts the echo back before the
  // process ends, so the user's console is never left silent.
  virtual Error setMode(uint32_t mode) = 0;
  // The next text the console delivers, as UTF-8, of at most `max` bytes; empty at end of input.
  virtual Result<std::string> read(size_t max) = 0;
};

// "CONIN$" on Windows and the controlling terminal (/dev/tty) on POSIX, whatever standard input
// points to.
Result<std::unique_ptr<consoleDevice>> openConsoleDevice();

// The output code page of the console this process is attached to (GetConsoleOutputCP): what a
// shell that reads our redirected output decodes it with. 0 without a console, and elsewhere than
// Windows, where terminals take UTF-8 by their locale.
uint32_t consoleOutputCodePage();

// At most `max` bytes of standard input; empty at end of input. A Windows console is read as
// UTF-16 and converted, so typed Chinese arrives as UTF-8 whatever the code page.
Result<std::string> readStandardInput(size_t max);

}  // namespace korvo
