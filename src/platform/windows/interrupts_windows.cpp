#include <windows.h>

#include <atomic>

#include "platform/interrupts.h"
#include "platform/windows/interrupts_windows.h"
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

void reinstallInterruptHandler() {
  if (shields.load() > 0) SetConsoleCtrlHandler(swallow, TRUE);
}

}  // namespace korvo
