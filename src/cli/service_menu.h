#pragma once
// The service menu: registration, run state and start type of the service, and the service
// commands that fit that state, each run as if typed. It needs administrator rights, so its entry
// first hands over to an elevated copy of the manager in a new window when this one has none.
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "console/linereader.h"
#include "frame/app.h"
#include "platform/service.h"

namespace korvo {

// Elevation first: an elevated copy started elsewhere is announced and the call returns; an
// elevated process runs serviceMenu with `in`. A failed request is "请求管理员权限失败: %w".
Error serviceMenuEntry(app& a, lineReader& in);
// serviceMenuEntry over a fresh reader of standard input: `service` without a sub-command on a
// console.
Error openServiceMenu(app& a);

// Until the user returns: the state read afresh on every pass, the actions that fit it, a pause
// after each. An unreadable state ends it with that error; the end of input ends it quietly.
Error serviceMenu(app& a, lineReader& in);
// The same with the state read by `readState` (tests show states the system cannot give them).
using serviceStateReader = std::function<Result<serviceState>()>;
Error serviceMenu(app& a, lineReader& in, const serviceStateReader& readState);

// "  当前状态: ..." for a registered or unregistered service; a stopped registered service with a
// portable main program (`portablePid` above 0) names that process.
std::string serviceStateLine(const serviceState& state, int64_t portablePid);

}  // namespace korvo
