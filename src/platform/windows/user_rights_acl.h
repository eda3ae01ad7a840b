#pragma once
// The access-list test behind writableByOrdinaryUsers, apart from reading the list, so that lists
// the file system will not store (Wine keeps none but what the file mode says) can be tested.
#include <windows.h>

namespace korvo {

// Whether an allow entry, not inherit-only, gives Everyone, Authenticated Users, BUILTIN\Users or
// INTERACTIVE a right that changes or takes over the object. A missing list allows everything.
bool aclLetsOrdinaryUsersChange(const ACL* dacl);

}  // namespace korvo
