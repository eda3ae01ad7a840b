#pragma once
// Console interrupts held off while the installation is being changed: Ctrl+C and Ctrl+Break on a
// Windows console, SIGINT and SIGQUIT from a terminal. A closed console window cannot be refused
// (Windows ends the process a few seconds later); the interrupted-operation marker covers that.
#include <string>

namespace korvo {

class interruptShield {
 public:
  // `notice` (a whole line, UTF-8) goes to standard error for each interrupt swallowed.
  explicit interruptShield(std::string notice);
  ~interruptShield();
  interruptShield(const interruptShield&) = delete;
  interruptShield& operator=(const interruptShield&) = delete;
};

// While a shield is up, children start in a process group of their own, so the console's
// interrupt does not reach them either.
bool interruptsShielded();

// While one exists, a closed console window (which Windows lets a handler hold for about five
// seconds), a log-off or shutdown, or a hang-up or termination signal, waits for it to end before
// the process goes: a short step that must not be cut in the middle.
class closeDeferral {
 public:
  closeDeferral();
  ~closeDeferral();
  closeDeferral(const closeDeferral&) = delete;
  closeDeferral& operator=(const closeDeferral&) = delete;
};

}  // namespace korvo
