#pragma once
// UTF-16 exists only at the Win32 boundary: convert at the call, back right after.
#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/utf8.h"
#include "platform/windows/handles.h"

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

}  // namespace korvo
