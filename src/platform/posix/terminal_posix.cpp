/*
 * Reads from the terminal and switches its echo, making sure that echo comes back. setMode saves
 * the current mode and installs signal handlers before it turns echo off; turning it on again,
 * destroying the device or one of the handled signals restores the terminal. The saved mode lives
 * in globals because a signal handler can reach nothing else, so only one device may have echo off
 * at a time.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "platform/posix/descriptors.h"
#include "platform/syserror.h"
#include "platform/terminal.h"

namespace korvo {
namespace {

// While echo is off these signals put the saved terminal mode back and then take their previous
// course; tcsetattr and sigaction are async-signal-safe.
constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kSignalCount = sizeof kRestoreSignals / sizeof kRestoreSignals[0];

// -1 means that no terminal is guarded.
int gGuardedFd = -1;
struct termios gSavedMode;
struct sigaction gPreviousActions[kSignalCount];

// Puts back the previous action before raising the signal again, so that it ends the program or
// reaches the earlier handler, as it would have without the guard.
void restoreAndRaise(int sig) {
  int savedErrno = errno;
  if (gGuardedFd >= 0) tcsetattr(gGuardedFd, TCSANOW, &gSavedMode);
  for (size_t i = 0; i < kSignalCount; ++i)
    if (kRestoreSignals[i] == sig) sigaction(sig, &gPreviousActions[i], nullptr);
  errno = savedErrno;
  // Blocked while this handler runs; delivered with the previous disposition once it returns.
  raise(sig);
}

void guardEcho(int fd, const struct termios& saved) {
  // The mode is stored before the descriptor, and both before the handlers go in, since a signal
  // may arrive right after that.
  gSavedMode = saved;
  gGuardedFd = fd;
  struct sigaction action {};
  action.sa_handler = restoreAndRaise;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kSignalCount; ++i) sigaction(kRestoreSignals[i], &action, &gPreviousActions[i]);
}

void unguardEcho() {
  if (gGuardedFd < 0) return;
  for (size_t i = 0; i < kSignalCount; ++i) sigaction(kRestoreSignals[i], &gPreviousActions[i], nullptr);
  gGuardedFd = -1;
}

class ttyDevice : public consoleDevice {
 public:
  explicit ttyDevice(uniqueDescriptor fd) : tty_(std::move(fd)) {}
  ~ttyDevice() override {
    if (guarded_) {
      tcsetattr(tty_.get(), TCSANOW, &saved_);
      unguardEcho();
    }
  }

  Result<uint32_t> mode() override {
    struct termios t {};
    if (tcgetattr(tty_.get(), &t) != 0) return fail(systemErrorFrom(errno));
    return (t.c_lflag & ECHO) ? kConsoleEchoInput : 0u;
  }

  // Only the echo bit is changed; the other terminal settings stay as they were read.
  Error setMode(uint32_t mode) override {
    struct termios t {};
    if (tcgetattr(tty_.get(), &t) != 0) return systemErrorFrom(errno);
    struct termios before = t;
    if (mode & kConsoleEchoInput) t.c_lflag |= ECHO;
    else t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    bool echoOff = !(mode & kConsoleEchoInput);
    // The guard goes up before echo goes off, and below comes down only after echo is back on, so
    // no signal finds echo off without a handler. A repeated request for echo off keeps the first
    // saved mode.
    if (echoOff && !guarded_) {
      saved_ = before;
      guardEcho(tty_.get(), before);
      guarded_ = true;
    }
    if (tcsetattr(tty_.get(), TCSANOW, &t) != 0) return systemErrorFrom(errno);
    if (!echoOff && guarded_) {
      unguardEcho();
      guarded_ = false;
    }
    return {};
  }

  // Returns what one read delivers, at most max bytes; an empty string means the end of input.
  Result<std::string> read(size_t max) override {
    std::string buf(max, '\0');
    for (;;) {
      ssize_t n = ::read(tty_.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(systemErrorFrom(errno));
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
  }

 private:
  uniqueDescriptor tty_;
  bool guarded_ = false;
  struct termios saved_ {};
};

}  // namespace

bool terminalAttached(const file* f) { return f != nullptr && f->isOpen() && ::isatty(static_cast<int>(f->handle())) == 1; }

Result<std::unique_ptr<consoleDevice>> openConsoleDevice() {
  // /dev/tty reaches the controlling terminal even when the standard streams are redirected.
  auto fd = openDescriptor("/dev/tty", O_RDWR | O_NOCTTY);
  if (!fd) return fail(fd.error());
  return std::unique_ptr<consoleDevice>(std::make_unique<ttyDevice>(std::move(*fd)));
}

uint32_t consoleOutputCodePage() { return 0; }

Result<std::string> readStandardInput(size_t max) {
  std::string buf(max, '\0');
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemErrorFrom(errno));
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
}

}  // namespace korvo
