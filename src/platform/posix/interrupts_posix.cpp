#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "platform/interrupts.h"

namespace korvo {
namespace {

std::atomic<int> shields{0};
// Written before the handler is installed and only read inside it.
std::string noticeText;
struct sigaction savedInterrupt {};
struct sigaction savedQuit {};

void swallow(int) {
  // Only async-signal-safe calls here.
  ssize_t ignored = ::write(STDERR_FILENO, noticeText.data(), noticeText.size());
  (void)ignored;
}

}  // namespace

interruptShield::interruptShield(std::string notice) {
  // A nested shield only adds to the count, so its notice is dropped and the first one's stays in
  // use.
  if (shields.fetch_add(1) != 0) return;
  noticeText = std::move(notice);
  struct sigaction action {};
  action.sa_handler = swallow;
  sigemptyset(&action.sa_mask);
  // System calls that support it resume after the handler instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &savedInterrupt);
  ::sigaction(SIGQUIT, &action, &savedQuit);
}

interruptShield::~interruptShield() {
  if (shields.fetch_sub(1) != 1) return;
  ::sigaction(SIGINT, &savedInterrupt, nullptr);
  ::sigaction(SIGQUIT, &savedQuit, nullptr);
}

bool interruptsShielded() { return shields.load() > 0; }

namespace {

std::atomic<int> deferrals{0};
volatile sig_atomic_t deferredSignal = 0;
struct sigaction savedHangUp {};
struct sigaction savedTerminate {};

void noteDeferred(int signal) { deferredSignal = signal; }

}  // namespace

closeDeferral::closeDeferral() {
  if (deferrals.fetch_add(1) != 0) return;
  deferredSignal = 0;
  struct sigaction action {};
  action.sa_handler = noteDeferred;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGHUP, &action, &savedHangUp);
  ::sigaction(SIGTERM, &action, &savedTerminate);
}

closeDeferral::~closeDeferral() {
  if (deferrals.fetch_sub(1) != 1) return;
  ::sigaction(SIGHUP, &savedHangUp, nullptr);
  ::sigaction(SIGTERM, &savedTerminate, nullptr);
  // The signal that came meanwhile takes its course now.
  if (deferredSignal != 0) ::raise(deferredSignal);
}

}  // namespace korvo
