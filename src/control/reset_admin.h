#pragma once
// The administrator reset's password handling, shared by the command and the menu.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "console/prompt.h"
#include "frame/app.h"

namespace korvo {

// Asks twice through `read` until both entries match, calling `mismatch` after each pair that
// differs. An empty first entry is the request for a random password chosen by the main program
// and is returned as it is; a failed read ends it with that read's error.
Result<std::string> promptNewPassword(const passwordReader& read, const std::function<void()>& mismatch);

// What reset-admin was asked: the arguments the main program gets after "reset-admin", in order,
// and whether the new password is to be typed on the console.
struct resetRequest {
  std::vector<std::string> mainProgramArgs;
  bool promptPassword = false;
};

// A password among the arguments is refused once the main program is known to exist, before
// anything runs.
Error resetAdmin(app& a, const resetRequest& request);
// Runs the main program's reset-admin with these arguments; a password goes to its standard
// input only, announced by a final "--password-stdin".
Error executeResetAdmin(app& a, const std::vector<std::string>& mainProgramArgs,
                        const std::optional<std::string>& password);
// The menu's entry: the same run under the operation lock and in the operation log, with the
// user name shown and the password never.
Error runResetAdminWithPassword(app& a, const std::string& username, const std::string& password);

}  // namespace korvo
