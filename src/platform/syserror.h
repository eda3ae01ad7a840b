#pragma once
// Operating-system error codes (Win32 codes on Windows, errno elsewhere) as Error values.
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo {

// The system's own text for a code, without a trailing line break or period.
std::string systemMessage(long code);
systemError classifySystemError(long code);
// "op path: message", keeping the code and its kind.
Error pathError(std::string_view op, std::string_view path, long code);
// "message" alone, keeping the code and its kind.
Error systemErrorFrom(long code);
// The calling thread's last error code (GetLastError or errno).
long lastSystemErrorCode();

}  // namespace korvo
