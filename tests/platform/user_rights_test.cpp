// Whether ordinary users may change a file: the service account runs what the host files name, so
// anyone who may replace them can run code as the service.
#include "platform/user_rights.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>

#include "platform/windows/user_rights_acl.h"
#include "platform/windows/wide.h"
#else
#include <sys/stat.h>
#endif

namespace korvo {
namespace {

#ifdef _WIN32
struct aceRow {
  WELL_KNOWN_SID_TYPE who;
  DWORD rights;
  DWORD flags;
};

// An access list of SYSTEM and the administrators with full control, and the given entries.
// The caller frees it with LocalFree.
PACL makeAcl(const std::vector<aceRow>& extra) {
  std::vector<aceRow> rows = {{WinLocalSystemSid, GENERIC_ALL, 0}, {WinBuiltinAdministratorsSid, GENERIC_ALL, 0}};
  rows.insert(rows.end(), extra.begin(), extra.end());
  // The entries built below point into these buffers, so they must stay alive and unchanged until
  // SetEntriesInAclW has copied the SIDs into the new list. Filling all of them before taking the
  // first pointer keeps that simple.
  std::vector<std::vector<BYTE>> sids;
  std::vector<EXPLICIT_ACCESS_W> entries;
  for (const aceRow& r : rows) {
    sids.emplace_back(SECURITY_MAX_SID_SIZE);
    // CreateWellKnownSid overwrites the size with the length it used, so it starts afresh for each
    // SID.
    DWORD size = SECURITY_MAX_SID_SIZE;
    if (!CreateWellKnownSid(r.who, nullptr, sids.back().data(), &size)) return nullptr;
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPLICIT_ACCESS_W e{};
    e.grfAccessPermissions = rows[i].rights;
    e.grfAccessMode = SET_ACCESS;
    e.grfInheritance = rows[i].flags;
    e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    e.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sids[i].data());
    entries.push_back(e);
  }
  PACL acl = nullptr;
  if (SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &acl) != ERROR_SUCCESS) return nullptr;
  return acl;
}

// One entry is added to the base list per row. Any right to change the file counts, be it writing,
// appending, deleting or rewriting the access list. An inherit-only entry does not apply to the
// object that carries it, so even full control there gives false.
TEST(WritableByOrdinaryUsers, AccessListEntriesThatCount) {
  struct row {
    const char* name;
    std::vector<aceRow> extra;
    bool writable;
  } rows[] = {
      {"administrators only", {}, false},
      {"users may read and run", {{WinBuiltinUsersSid, GENERIC_READ | GENERIC_EXECUTE, 0}}, false},
      {"users may modify", {{WinBuiltinUsersSid, FILE_GENERIC_WRITE, 0}}, true},
      {"authenticated users may delete", {{WinAuthenticatedUserSid, DELETE, 0}}, true},
      {"everyone may change the access list", {{WinWorldSid, WRITE_DAC, 0}}, true},
      {"interactive users may append", {{WinInteractiveSid, FILE_APPEND_DATA, 0}}, true},
      {"only for what is created below", {{WinBuiltinUsersSid, GENERIC_ALL, INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE}}, false},
      {"the owner's rights are not ordinary users'", {{WinCreatorOwnerRightsSid, GENERIC_ALL, 0}}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    PACL acl = makeAcl(r.extra);
    // Null must stop the test here: makeAcl returns it on failure, but the function under test
    // reads it as a list that lets everyone in, so a failed setup would pass for a writable file.
    ASSERT_NE(acl, nullptr);
    EXPECT_EQ(aclLetsOrdinaryUsersChange(acl), r.writable);
    LocalFree(acl);
  }
  EXPECT_TRUE(aclLetsOrdinaryUsersChange(nullptr)) << "no access list lets everyone do everything";
}

// Sets the file's access list; Wine keeps only what maps to the file mode (Everyone's rights).
void setAccess(const std::string& path, const std::vector<aceRow>& extra) {
  PACL acl = makeAcl(extra);
  ASSERT_NE(acl, nullptr);
  std::wstring wide = *widen(path);
  // The protected flag keeps entries of the parent directory from being inherited, so the file
  // ends up with the given list alone.
  DWORD rc = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   acl, nullptr);
  // Freed before the result is checked, because a failing ASSERT returns from the function at
  // once.
  LocalFree(acl);
  ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
}
#endif

TEST(WritableByOrdinaryUsers, ReadsTheFilesOwnRights) {
  test::tempDir dir;
  const std::string file = dir / "korvo 服务.exe";
  test::writeText(file, "host");
#ifdef _WIN32
  struct row {
    const char* name;
    DWORD everyone;
    bool writable;
  } rows[] = {{"everyone may write", FILE_GENERIC_WRITE | FILE_GENERIC_READ, true},
              {"everyone may read and run", FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    setAccess(file, {{WinWorldSid, r.everyone, 0}});
    auto got = writableByOrdinaryUsers(file);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, r.writable);
  }
#else
  // What decides is the write bit for others, the 2 in the last digit: 0757 and 0602 have it. 0775
  // lets the group write, and that is expected not to count.
  struct row {
    mode_t mode;
    bool writable;
  } rows[] = {{0755, false}, {0775, false}, {0757, true}, {0602, true}};
  for (const row& r : rows) {
    // The mode is traced in decimal, so a failure for 0755 shows as 493.
    SCOPED_TRACE(r.mode);
    ASSERT_EQ(::chmod(file.c_str(), r.mode), 0);
    auto got = writableByOrdinaryUsers(file);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, r.writable);
  }
#endif
  // A file that cannot be examined must give an error; a plain false would read as "ordinary users
  // may not change it".
  auto missing = writableByOrdinaryUsers(dir / "缺少.exe");
  EXPECT_FALSE(missing.has_value());
}

}  // namespace
}  // namespace korvo
