#pragma once
// Who and where this process runs: its user account and the computer's name.
#include <string>

#include "base/error.h"

namespace korvo {

// The account name of the process's user as the system reports it (Windows: "DOMAIN\user").
Result<std::string> accountName();
// The security identifier of the process's user in its text form ("S-1-5-21-…"); Windows only,
// elsewhere there is none and this fails.
Result<std::string> accountSid();
// The computer's host name; empty when it cannot be determined.
std::string hostName();

}  // namespace korvo
