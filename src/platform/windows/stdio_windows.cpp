#include <windows.h>

#include "platform/stdio.h"
#include "platform/windows/wide.h"

namespace korvo {
namespace {

DWORD stdHandleId(standardStream s) {
  return s == standardStream::input ? STD_INPUT_HANDLE : s == standardStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
}

bool isConsoleHandle(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

class handleWriter : public writer {
 public:
  explicit handleWriter(standardStream s) : stream_(s) {}
  void write(std::string_view text) override {
    HANDLE h = GetStdHandle(stdHandleId(stream_));
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    if (isConsoleHandle(h)) {
      std::wstring w = widen(text);
      const wchar_t* p = w.data();
      size_t left = w.size();
      while (left > 0) {
        DWORD chunk = static_cast<DWORD>(left > 8192 ? 8192 : left);
        DWORD written = 0;
        if (!WriteConsoleW(h, p, chunk, &written, nullptr) || written == 0) return;
        p += written;
        left -= written;
      }
      return;
    }
    while (!text.empty()) {
      DWORD written = 0;
      if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0) return;
      text.remove_prefix(written);
    }
  }
  bool isConsole() const override { return isConsoleHandle(GetStdHandle(stdHandleId(stream_))); }

 private:
  standardStream stream_;
};

}  // namespace

writer& standardOutput() {
  static handleWriter w(standardStream::output);
  return w;
}

writer& standardError() {
  static handleWriter w(standardStream::error);
  return w;
}

bool terminalAttached(standardStream stream) { return isConsoleHandle(GetStdHandle(stdHandleId(stream))); }

}  // namespace korvo
