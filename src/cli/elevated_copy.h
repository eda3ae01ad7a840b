#pragma once
// The command line of the copy the service menu's elevation starts: "service" with the caller's
// runtime directory and database, which the copy uses in place of its own account's.
#include <optional>

#include "cli/command_line.h"
#include "frame/layout.h"

namespace korvo {

// nullopt for every other command line. The copy's paths were resolved by its caller, so a
// relative one means the line did not come from the elevation: "提权参数无效: %s".
std::optional<Result<runtimePaths>> elevatedCopyPaths(const argList& args);

// What the copy's window shows after a failure before it closes, so the message can be read.
inline constexpr const char* kCloseWindowPrompt = "按 Enter 关闭此窗口...";

}  // namespace korvo
