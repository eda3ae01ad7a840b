#pragma once
// The one logged run: every command line and every menu action goes through it, so each is locked
// and written to the operation log the same way.
#include <functional>
#include <string>

#include "base/error.h"
#include "frame/app.h"

namespace korvo {

// Takes the operation lock when asked (one attempt), writes the start line with `startMessage`,
// runs `body`, writes the outcome with its duration, then releases the lock. `loggedCommand` is the
// command as the log shows it.
Error runLogged(app& a, const std::string& loggedCommand, const std::string& startMessage, bool takeLock,
                const std::function<Error()>& body);

}  // namespace korvo
