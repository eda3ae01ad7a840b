#pragma once
// UTF-16 exists only at the Win32 boundary: convert at the call, back right after.
#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/utf8.h"

namespace korvo {

// Invalid UTF-8 is an error, never replaced: a replaced name would reach a different file or
// object than the one named.
inline Result<std::wstring> widen(std::string_view text) {
  utf16Result w = utf8ToUtf16(text);
  if (!w.ok)
    return fail(Error::system(sformat("文本不是有效的 UTF-8: %q", text),
                              {ERROR_NO_UNICODE_TRANSLATION, systemErrorKind::invalidName}));
  return std::wstring(w.text.begin(), w.text.end());
}

inline std::string narrow(std::wstring_view text) {
  return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

// An absolute, cleaned path in the "\\?\" form (or "\\?\UNC\" for shares), so Win32 takes paths
// longer than 260 characters and does no further parsing. A NUL in the path is refused.
Result<std::wstring> win32Path(std::string_view path);

// Typed owners for the two invalid-handle conventions of Win32.
struct kernelHandleTraits {
  static HANDLE invalid() { return nullptr; }
};
struct fileHandleTraits {
  static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
};

template <typename Traits>
class basicHandle {
 public:
  basicHandle() = default;
  explicit basicHandle(HANDLE h) : h_(h) {}
  basicHandle(basicHandle&& o) noexcept : h_(o.release()) {}
  basicHandle& operator=(basicHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  basicHandle(const basicHandle&) = delete;
  basicHandle& operator=(const basicHandle&) = delete;
  ~basicHandle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != Traits::invalid() && h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = Traits::invalid();
    return h;
  }
  void reset(HANDLE h = Traits::invalid()) {
    if (h_ != Traits::invalid() && h_ != nullptr) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = Traits::invalid();
};

using uniqueHandle = basicHandle<kernelHandleTraits>;                 // kernel objects: NULL when invalid
using uniqueFileHandle = basicHandle<fileHandleTraits>;  // files: INVALID_HANDLE_VALUE when invalid

}  // namespace korvo
