/*
 * Writes text to the standard streams without buffering and tells whether a stream is a terminal.
 * Each writer is created at its first use and shared by all callers.
 */
#include <errno.h>
#include <unistd.h>

#include "platform/stdio.h"

namespace korvo {
namespace {

class fdWriter : public writer {
 public:
  explicit fdWriter(int fd) : fd_(fd) {}
  // Repeats after partial writes and interruptions; on other errors the rest of the text is
  // dropped silently.
  void write(std::string_view text) override {
    while (!text.empty()) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }
  bool isConsole() const override { return ::isatty(fd_) == 1; }

 private:
  int fd_;
};

}  // namespace

writer& standardOutput() {
  static fdWriter w(STDOUT_FILENO);
  return w;
}

writer& standardError() {
  static fdWriter w(STDERR_FILENO);
  return w;
}

bool terminalAttached(standardStream stream) {
  int fd = stream == standardStream::input ? STDIN_FILENO : stream == standardStream::output ? STDOUT_FILENO : STDERR_FILENO;
  return ::isatty(fd) == 1;
}

}  // namespace korvo
