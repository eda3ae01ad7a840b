/*
 * Decides whether broad groups of users can alter a file or directory. The path's access list is
 * read from the file system and scanned entry by entry, and the first allow entry that pairs a
 * changing right with one of four broad SIDs settles the answer.
 */
#include <windows.h>
#include <aclapi.h>

#include "platform/syserror.h"
#include "platform/user_rights.h"
#include "platform/windows/user_rights_acl.h"
#include "platform/windows/handles.h"
#include "platform/windows/wide.h"

namespace korvo {
namespace {

// Rights that let a user replace what is there or take the object over.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                      WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

bool isOrdinaryUsers(PSID sid) {
  static const WELL_KNOWN_SID_TYPE kinds[] = {WinWorldSid, WinAuthenticatedUserSid, WinBuiltinUsersSid,
                                              WinInteractiveSid};
  for (WELL_KNOWN_SID_TYPE kind : kinds) {
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    // CreateWellKnownSid overwrites this with the length it used, so it starts again at the full
    // buffer for each kind.
    DWORD size = sizeof buffer;
    if (CreateWellKnownSid(kind, nullptr, buffer, &size) && EqualSid(sid, buffer)) return true;
  }
  return false;
}

}  // namespace

bool aclLetsOrdinaryUsersChange(const ACL* dacl) {
  if (dacl == nullptr) return true;
  // A list with no entries grants nothing and falls through to false, unlike the missing list
  // above.
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // One shared bit is enough. The SID is stored inline from SidStart on, so that field's address
    // is the SID.
    if ((allowed->Mask & kChangeRights) != 0 && isOrdinaryUsers(&allowed->SidStart)) return true;
  }
  return false;
}

Result<bool> writableByOrdinaryUsers(const std::string& path) {
  auto wide = win32Path(path);
  if (!wide) return fail(wide.error());
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD rc = GetNamedSecurityInfoW(wide->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                   nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return fail(pathError("stat", path, static_cast<long>(rc)));
  // `dacl` points into the descriptor's memory, which must stay allocated until the scan is done.
  uniqueLocalMemory<void> owned(descriptor);
  return aclLetsOrdinaryUsersChange(dacl);
}

}  // namespace korvo
