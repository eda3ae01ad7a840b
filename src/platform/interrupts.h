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

}  // namespace korvo
