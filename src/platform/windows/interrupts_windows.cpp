#include <windows.h>

#include <atomic>

#include "platform/interrupts.h"
#include "platform/stdio.h"

namespace korvo {
namespace {

std::atomic<int> shields{0};
// Written before the handler is registered and only read by it.
std::string noticeText;

BOOL WINAPI swallow(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  standardError().write(noticeText);
  return TRUE;
}

}  // namespace

interruptShield::interruptShield(std::string notice) {
  if (shields.fetch_add(1) != 0) return;
  noticeText = std::move(notice);
  SetConsoleCtrlHandler(swallow, TRUE);
}

interruptShield::~interruptShield() {
  if (shields.fetch_sub(1) != 1) return;
  SetConsoleCtrlHandler(swallow, FALSE);
}

bool interruptsShielded() { return shields.load() > 0; }

namespace {

std::atomic<int> deferrals{0};

// Windows ends the process once the handler returns, or about five seconds after the event.
BOOL WINAPI holdClose(DWORD event) {
  if (event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) return FALSE;
  for (int waited = 0; deferrals.load() > 0 && waited < 4500; waited += 10) Sleep(10);
  return FALSE;
}

}  // namespace

closeDeferral::closeDeferral() {
  if (deferrals.fetch_add(1) == 0) SetConsoleCtrlHandler(holdClose, TRUE);
}

closeDeferral::~closeDeferral() {
  if (deferrals.fetch_sub(1) == 1) SetConsoleCtrlHandler(holdClose, FALSE);
}

}  // namespace korvo
