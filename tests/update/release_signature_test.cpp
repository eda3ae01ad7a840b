// The Authenticode rule of an update: a signed installation takes only programs validly signed by
// the same subject. The rule over a table of signature answers on every target; the Windows
// signature reader over programs that osslsigncode signed at set-up (update.packages.publish).
#include <gtest/gtest.h>

#include <map>

#include "base/target.h"
#include "update/release_signature.h"
#include "update_env.h"

namespace korvo {
namespace {

using state = authenticodeState;

const std::string kProgram = joinPath({"korvo", std::string("korvo-pro") + kExeSuffix});
const std::string kManager = joinPath({"bin", std::string("korvo-manager") + kExeSuffix});

authenticodeSignature signature(state s, const std::string& subject = "") {
  authenticodeSignature out{s, subject, {}};
  if (s == state::invalid) out.problem = Error::make("digest mismatch");
  return out;
}

TEST(ReleaseSignatures, SignedInstallationsTakeOnlyTheSameSigner) {
  const auto signedA = signature(state::valid, "CN=Korvo 发布者 A, O=Korvo");
  const auto signedB = signature(state::valid, "CN=Korvo 发布者 B, O=Korvo");
  const auto none = signature(state::notSigned);
  struct row {
    const char* name;
    authenticodeSignature installed;
    authenticodeSignature program;
    std::optional<authenticodeSignature> manager;  // nullopt: the package has no manager
    std::string expected;
  } rows[] = {
      {"unsigned installation, unsigned release", none, none, none, ""},
      {"unsigned installation, any release", none, signedB, signedA, ""},
      {"platform without signatures", signature(state::unsupported), none, none, ""},
      {"same signer", signedA, signedA, signedA, ""},
      {"same signer, no manager in the package", signedA, signedA, std::nullopt, ""},
      {"installed signature no longer holds: the signer still counts", signature(state::invalid, signedA.subject),
       signedA, signedA, ""},
      {"unsigned program", signedA, none, signedA, "当前程序已签名，但新版本程序未签名，已拒绝更新: " + kProgram},
      {"unsigned manager", signedA, signedA, none, "当前程序已签名，但新版本程序未签名，已拒绝更新: " + kManager},
      {"other signer", signedA, signedB, signedB,
       "新版本程序的签名者与当前程序不同，已拒绝更新: " + kProgram +
           "（当前 CN=Korvo 发布者 A, O=Korvo，新版本 CN=Korvo 发布者 B, O=Korvo）"},
      {"altered program", signedA, signature(state::invalid, signedA.subject), signedA,
       "新版本程序的数字签名无效，已拒绝更新: " + kProgram + ": digest mismatch"},
  };
  test::tempDir dir("签名 检查");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string installed = dir / "installed";
    const std::string package = dir / "package";
    (void)removeAll(package);
    test::writeText(joinPath({package, kProgram}), "program");
    if (r.manager) test::writeText(joinPath({package, kManager}), "manager");
    std::map<std::string, authenticodeSignature> answers{{installed, r.installed},
                                                         {joinPath({package, kProgram}), r.program}};
    if (r.manager) answers[joinPath({package, kManager})] = *r.manager;
    std::vector<std::string> asked;
    auto read = [&](const std::string& path) -> Result<authenticodeSignature> {
      asked.push_back(path);
      auto it = answers.find(path);
      if (it == answers.end()) return fail(Error::make("unexpected path " + path));
      return it->second;
    };
    Error e = checkReleaseSignatures(installed, package, read);
    EXPECT_EQ(e ? e.message() : "", r.expected);
  }

  // A signature that cannot be read stops the update too.
  auto unreadable = [](const std::string&) -> Result<authenticodeSignature> { return fail(Error::make("denied")); };
  EXPECT_EQ(checkReleaseSignatures("x", "y", unreadable).message(), "无法检查当前程序的数字签名: denied");
}

// Programs signed at set-up below the test server's state directory.
std::string signedFile(const std::string& name) { return joinPath({test::serverState(), "authenticode", name}); }

TEST(AuthenticodeReader, TellsUnsignedValidAndAlteredApart) {
  if (!kWindows) {
    auto r = readAuthenticode(test::fixtureExe("korvo-pro"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->state, state::unsupported);
    EXPECT_TRUE(readAuthenticode("/nonexistent/korvo-pro").error().is(systemErrorKind::notFound));
    return;
  }
  ASSERT_TRUE(test::exists(signedFile("a.exe"))) << "the signed programs are made by update.packages.publish";
  struct row {
    const char* file;
    state expected;
    const char* subject;
  } rows[] = {
      {"unsigned.exe", state::notSigned, ""},
      // The X.500 form quotes a value that holds a space.
      {"a.exe", state::valid, R"(CN="Korvo 发布者 A", O=Korvo)"},
      {"a-again.exe", state::valid, R"(CN="Korvo 发布者 A", O=Korvo)"},
      {"b.exe", state::valid, R"(CN="Korvo 发布者 B", O=Korvo)"},
      {"altered.exe", state::invalid, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    auto got = readAuthenticode(signedFile(r.file));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(static_cast<int>(got->state), static_cast<int>(r.expected));
    if (r.subject) EXPECT_EQ(got->subject, r.subject);
    EXPECT_EQ(static_cast<bool>(got->problem), r.expected == state::invalid);
  }
  EXPECT_TRUE(readAuthenticode(signedFile("missing.exe")).error().is(systemErrorKind::notFound));

  // The rule over the real reader, in a folder with a space and Chinese characters.
  test::tempDir dir("签名 检查");
  const std::string installed = dir / "korvo-pro.exe";
  test::copyFileForTest(signedFile("a.exe"), installed);
  for (const auto& [file, expected] : std::vector<std::pair<std::string, bool>>{
           {"a-again.exe", true}, {"b.exe", false}, {"unsigned.exe", false}, {"altered.exe", false}}) {
    SCOPED_TRACE(file);
    const std::string package = dir / ("package " + file);
    test::copyFileForTest(signedFile(file), joinPath({package, kProgram}));
    EXPECT_EQ(!checkReleaseSignatures(installed, package), expected);
  }
}

}  // namespace
}  // namespace korvo
