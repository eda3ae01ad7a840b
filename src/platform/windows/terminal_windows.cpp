#include <windows.h>

#include <atomic>

#include "base/format.h"
#include "base/secret.h"
#include "platform/syserror.h"
#include "platform/terminal.h"
#include "platform/windows/wide.h"

namespace korvo {
namespace {

bool consoleMode(HANDLE h, DWORD* mode) { return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, mode) != 0; }

// Reads console text as UTF-16. A surrogate pair split between two reads is joined through
// `pendingHigh`. A line starting with Ctrl+Z is the console's end of input.
Result<std::string> readConsoleText(HANDLE h, size_t max, char16_t& pendingHigh) {
  size_t units = max / 3 > 0 ? max / 3 : 1;  // a UTF-16 unit takes at most three UTF-8 bytes
  std::u16string buf(units + 1, u'\0');
  // The text may be a password: the UTF-16 copy goes when we return, the caller owns the rest.
  struct wipeOnReturn {
    std::u16string& text;
    ~wipeOnReturn() { wipeSecret(text); }
  } wipe{buf};
  for (;;) {
    size_t start = 0;
    if (pendingHigh != 0) {
      buf[0] = pendingHigh;
      pendingHigh = 0;
      start = 1;
    }
    DWORD got = 0;
    if (!ReadConsoleW(h, buf.data() + start, static_cast<DWORD>(units), &got, nullptr)) {
      DWORD code = GetLastError();
      // Ctrl+C aborts the read; the process is ending through its control handler.
      if (code == ERROR_OPERATION_ABORTED) return std::string();
      return fail(systemErrorFrom(static_cast<long>(code)));
    }
    if (got == 0 && start == 0) return std::string();
    size_t length = start + got;
    if (start == 0 && buf[0] == u'\x1a') return std::string();
    if (got > 0 && buf[length - 1] >= 0xD800 && buf[length - 1] <= 0xDBFF) {
      pendingHigh = buf[length - 1];
      --length;
      if (length == 0) continue;
    }
    return utf16ToUtf8(std::u16string_view(buf.data(), length));
  }
}

// While echo is off a console control event (Ctrl+C, Ctrl+Break, closing the window) puts the
// mode back before the default handler ends the process. The handler runs on its own thread.
std::atomic<HANDLE> gGuardedConsole{nullptr};
std::atomic<DWORD> gSavedMode{0};

BOOL WINAPI restoreOnControl(DWORD) {
  HANDLE h = gGuardedConsole.load();
  if (h != nullptr) SetConsoleMode(h, gSavedMode.load());
  return FALSE;
}

class conin : public consoleDevice {
 public:
  explicit conin(uniqueFileHandle h) : h_(std::move(h)) {}
  ~conin() override {
    if (guarded_) {
      SetConsoleMode(h_.get(), saved_);
      unguard();
    }
  }

  Result<uint32_t> mode() override {
    DWORD m = 0;
    if (!GetConsoleMode(h_.get(), &m)) return fail(systemErrorFrom(static_cast<long>(GetLastError())));
    return static_cast<uint32_t>(m);
  }

  Error setMode(uint32_t mode) override {
    bool echoOff = !(mode & kConsoleEchoInput);
    if (echoOff && !guarded_) {
      DWORD before = 0;
      if (GetConsoleMode(h_.get(), &before)) {
        saved_ = before;
        gSavedMode.store(before);
        gGuardedConsole.store(h_.get());
        SetConsoleCtrlHandler(restoreOnControl, TRUE);
        guarded_ = true;
      }
    }
    if (!SetConsoleMode(h_.get(), static_cast<DWORD>(mode))) return systemErrorFrom(static_cast<long>(GetLastError()));
    if (!echoOff && guarded_) unguard();
    return {};
  }

  Result<std::string> read(size_t max) override { return readConsoleText(h_.get(), max, pendingHigh_); }

 private:
  void unguard() {
    SetConsoleCtrlHandler(restoreOnControl, FALSE);
    gGuardedConsole.store(nullptr);
    guarded_ = false;
  }

  uniqueFileHandle h_;
  bool guarded_ = false;
  DWORD saved_ = 0;
  char16_t pendingHigh_ = 0;
};

}  // namespace

bool terminalAttached(const file* f) {
  DWORD mode = 0;
  return f != nullptr && f->isOpen() && consoleMode(reinterpret_cast<HANDLE>(f->handle()), &mode);
}

Result<std::unique_ptr<consoleDevice>> openConsoleDevice() {
  auto h = openDeviceHandle(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, false);
  if (!h) return fail(errorf("open %s: %w", "CONIN$", h.error()));
  return std::unique_ptr<consoleDevice>(std::make_unique<conin>(std::move(*h)));
}

uint32_t consoleOutputCodePage() { return GetConsoleOutputCP(); }

Result<std::string> readStandardInput(size_t max) {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::string();
  DWORD mode = 0;
  if (consoleMode(h, &mode)) {
    static char16_t pendingHigh = 0;
    return readConsoleText(h, max, pendingHigh);
  }
  std::string buf(max, '\0');
  DWORD got = 0;
  if (!ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
    DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::string();
    return fail(systemErrorFrom(static_cast<long>(code)));
  }
  buf.resize(got);
  return buf;
}

}  // namespace korvo
