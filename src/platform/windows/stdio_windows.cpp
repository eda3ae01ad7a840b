#include <windows.h>

#include <string>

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
      // A character cut between two writes (a log followed while it is being written) is held
      // back until its remaining bytes come, instead of showing as two replacement characters.
      std::string joined = pending_ + std::string(text);
      size_t keep = incompleteTail(joined);
      pending_ = joined.substr(joined.size() - keep);
      joined.resize(joined.size() - keep);
      // Shown text, not a name: bytes that are not UTF-8 show as U+FFFD instead of failing the write.
      std::u16string shown = utf8ToUtf16(joined).text;
      std::wstring w(shown.begin(), shown.end());
      const wchar_t* p = w.data();
      size_t left = w.size();
      while (left > 0) {
        DWORD chunk = static_cast<DWORD>(left > 8192 ? 8192 : left);
        if (chunk < left && chunk > 1 && IS_HIGH_SURROGATE(p[chunk - 1])) --chunk;  // keep pairs whole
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
  // Bytes at the end that start a UTF-8 sequence the text does not finish.
  static size_t incompleteTail(std::string_view text) {
    for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
      unsigned char c = static_cast<unsigned char>(text[text.size() - back]);
      if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
      return need > back ? back : 0;
    }
    return 0;
  }

  standardStream stream_;
  std::string pending_;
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
