#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "support/test_support.h"
#include "update/manifest.h"

namespace korvo {
namespace {

// Wrong length, changed bytes and a foreign key all end in this one text, so the tests can tell a
// signature failure from a key that could not be used.
const std::string kMismatch = "更新清单数字签名不匹配";

std::string fixture(const std::string& name) {
  return test::hostPath(std::string(KORVO_TEST_FIXTURES) + "/update-keys/" + name);
}

std::string keyFile(const std::string& path) { return std::string(trimSpace(test::readText(path))); }
std::string testKey() { return keyFile(fixture("test-public.b64")); }
std::string nextKey() { return keyFile(fixture("next-public.b64")); }

struct signedManifest {
  std::string body;
  std::string signature;
};

// The manifests signed by tests/fixtures/update-keys/sign-manifests.py, by case name.
const std::map<std::string, signedManifest>& manifests() {
  // Built on first use and not changed afterwards, so the references that manifest() hands out
  // stay valid for the whole run.
  static const std::map<std::string, signedManifest> all = [] {
    std::map<std::string, signedManifest> m;
    std::string text = test::readText(fixture("manifests.signed"));
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      // On a last line without a newline, end is npos and the count is larger than what is left;
      // substr then stops at the end of the text, and the next step sets start to text.size(),
      // which ends the loop.
      std::string line = text.substr(start, end - start);
      start = end == std::string::npos ? text.size() : end + 1;
      size_t t1 = line.find('\t');
      size_t t2 = line.find('\t', t1 + 1);
      // The decoding runs before the tabs are checked, which cannot throw: npos + 1 wraps to 0, so
      // with no tab at all both substr calls start at 0 and take the whole line. The test below
      // then reports the line and skips it.
      auto body = decodeBase64(line.substr(t1 + 1, t2 - t1 - 1));
      auto sig = decodeBase64(line.substr(t2 + 1));
      if (t1 == std::string::npos || t2 == std::string::npos || !body || !sig) {
        ADD_FAILURE() << "bad line in manifests.signed: " << line;
        continue;
      }
      // A name that occurs twice keeps the body and signature of its later line.
      m[line.substr(0, t1)] = {*body, *sig};
    }
    return m;
  }();
  return all;
}

// An unknown name marks the test as failed but still returns an empty record, because the callers
// need a reference. The static object keeps that reference valid after the return.
const signedManifest& manifest(const std::string& name) {
  auto it = manifests().find(name);
  if (it == manifests().end()) {
    ADD_FAILURE() << "no signed manifest " << name;
    static const signedManifest none;
    return none;
  }
  return it->second;
}

// Fixes the platform for nearly all cases. The default key is evaluated at each call, so the key
// file is read again every time.
Result<updateManifest> verify(const std::string& body, const std::string& signature,
                              const std::string& key = testKey()) {
  return verifyManifestWithKey(body, signature, "windows_amd64", key);
}

// Turns success into a text of its own, so one string comparison covers both outcomes and an
// unexpected success shows up as "<ok>".
std::string errorOf(const Result<updateManifest>& r) { return r ? "<ok>" : r.error().message(); }

TEST(Manifest, ValidManifestGivesTheRecord) {
  const auto& m = manifest("valid");
  // The next test cuts the signature to 383 bytes and flips a bit in byte 100; both depend on this
  // length.
  EXPECT_EQ(m.signature.size(), 384u);
  auto r = verify(m.body, m.signature);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->latestVersion, "4.2.0-rc.1");
  EXPECT_EQ(r->url, "https://updates.example.com/korvo/korvo-pro-4.2.0.zip");
  EXPECT_EQ(r->sha256, "0123456789abcdefabcdef0123456789abcdef0123456789abcdef0123456789");
  EXPECT_EQ(r->size, 104857600);
  EXPECT_EQ(r->uncompressedSize, 314572800);
  EXPECT_EQ(r->fileCount, 1234);

  // The other platform's artifact is the one read when its key is asked for.
  auto other = verifyManifestWithKey(m.body, m.signature, "linux_amd64", testKey());
  // The same body and signature passed for windows_amd64 just above, so this failure can only come
  // from the fields read for linux_amd64.
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "更新包 SHA-256 格式无效");
}

// Each row must fail with the mismatch text even where the change looks harmless, such as a final
// space or CR LF in place of LF. A verifier that tidied the text before checking it would accept
// some of these rows.
TEST(Manifest, AnyChangeToBytesOrSignatureFailsTheSignature) {
  const auto& m = manifest("valid");
  std::string crlf;
  for (char c : m.body) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  std::string flipped = m.signature;
  // XOR with 1 changes the lowest bit and keeps the length, so this row cannot be refused for its
  // size alone.
  flipped[100] = static_cast<char>(flipped[100] ^ 0x01);
  struct row {
    const char* what;
    std::string body;
    std::string signature;
  } rows[] = {
      {"signature with a trailing newline", m.body, m.signature + "\n"},
      {"truncated signature", m.body, m.signature.substr(0, 383)},
      {"empty signature", m.body, ""},
      {"one bit flipped", m.body, flipped},
      {"line endings converted", crlf, m.signature},
      {"one byte appended to the manifest", m.body + " ", m.signature},
      {"Base64 text instead of raw bytes", m.body, test::readText(fixture("test-public.b64"))},
      {"signed by another key", manifest("other-key").body, manifest("other-key").signature},
  };
  for (const auto& r : rows) EXPECT_EQ(errorOf(verify(r.body, r.signature)), kMismatch) << r.what;
}

TEST(Manifest, KeyMustDecodeAndBeRSA) {
  const auto& m = manifest("valid");
  // This key is refused for its type, with a message that differs from both the decoder errors and
  // the mismatch.
  EXPECT_EQ(errorOf(verify(m.body, m.signature, keyFile(fixture("ec-public.b64")))), "更新公钥类型无效");

  // Decoder failures come back as the decoder's own errors.
  for (const std::string& key : std::vector<std::string>{"not base64!", "QUJD", "MAMCAQE=", testKey().substr(0, 100) + "=="}) {
    std::string e = errorOf(verify(m.body, m.signature, key));
    // The wording is left open in this loop; the checks rule out success, a mismatch and the
    // wrong-type message. Only the first key has its full text compared, below.
    EXPECT_NE(e, "<ok>") << key;
    EXPECT_NE(e, kMismatch) << key;
    EXPECT_NE(e, "更新公钥类型无效") << key;
  }
  // The offset counts from 0: in "not base64!" the letters n, o and t are bytes 0 to 2, and the
  // space is byte 3.
  EXPECT_EQ(errorOf(verify(m.body, m.signature, "not base64!")), "illegal base64 data at input byte 3");
}

TEST(Manifest, BuiltInKeyIsThePublisherKeyNotTheTestKey) {
  std::string publisher = keyFile(test::hostPath(std::string(KORVO_TEST_FIXTURES) + "/../../keys/update-public-key.b64"));
  EXPECT_EQ(builtInUpdatePublicKey(), publisher);
  EXPECT_EQ(builtInUpdatePublicKey().size(), 564u);
  EXPECT_NE(builtInUpdatePublicKey(), testKey());
  const auto& m = manifest("valid");
  // verifyManifest takes no key and uses the built-in one, so a manifest that passes with the test
  // key must fail here.
  auto r = verifyManifest(m.body, m.signature, "windows_amd64");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kMismatch);
}

// Every row is verified with the test key, so the expected text shows which field rule stopped it.
// The order shows in the last row: with a bad SHA-256 and a size over the limit, the SHA-256
// message comes back. Integer errors quote the value as written, and a missing one leaves nothing
// after the colon.
TEST(Manifest, FieldRulesInOrder) {
  struct row {
    const char* name;
    const char* message;  // empty: accepted
  } rows[] = {
      {"at-limits", ""},
      {"spaced-and-plus", ""},
      {"later-wins", ""},
      {"url-upper-scheme", ""},
      {"schema-2", "不支持的更新清单协议"},
      {"schema-1.0", "不支持的更新清单协议"},
      {"schema-missing", "不支持的更新清单协议"},
      {"other-platform-only", "更新清单缺少平台信息: windows_amd64"},
      {"latest-empty", "更新清单缺少平台信息: windows_amd64"},
      {"url-http", "仅允许 HTTPS 地址: http://updates.example.com/p.zip"},
      {"url-relative", "仅允许 HTTPS 地址: korvo/p.zip"},
      {"url-userinfo", "仅允许 HTTPS 地址: https://user@updates.example.com/p.zip"},
      {"url-empty-userinfo", "仅允许 HTTPS 地址: https://@updates.example.com/p.zip"},
      {"url-no-host", "仅允许 HTTPS 地址: https:///p.zip"},
      {"sha-63", "更新包 SHA-256 格式无效"},
      {"sha-65", "更新包 SHA-256 格式无效"},
      {"sha-nonhex", "更新包 SHA-256 格式无效"},
      {"size-0", "更新清单包含无效整数: 0"},
      {"size-minus-1", "更新清单包含无效整数: -1"},
      {"size-1.5", "更新清单包含无效整数: 1.5"},
      {"size-missing", "更新清单包含无效整数: "},
      {"size-over", "更新包超过安全限制"},
      {"uncompressed-over", "更新包超过安全限制"},
      {"uncompressed-bad", "更新清单包含无效整数: 12x"},
      {"count-over", "更新包超过安全限制"},
      {"count-bad", "更新清单包含无效整数: 9223372036854775808"},
      {"sha-bad-and-size-over", "更新包 SHA-256 格式无效"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto& m = manifest(r.name);
    auto got = verify(m.body, m.signature);
    if (*r.message == '\0') {
      EXPECT_TRUE(got.has_value()) << errorOf(got);
    } else {
      EXPECT_EQ(errorOf(got), r.message);
    }
  }

  // These values are still accepted, so the limits lie no lower. The size is 2^31, one more than a
  // signed 32-bit integer holds, and the unpacked size is 2^33; both need 64 bits.
  auto limits = verify(manifest("at-limits").body, manifest("at-limits").signature);
  ASSERT_TRUE(limits.has_value());
  EXPECT_EQ(limits->size, 2147483648);
  EXPECT_EQ(limits->uncompressedSize, 8589934592);
  EXPECT_EQ(limits->fileCount, 200000);
  auto spaced = verify(manifest("spaced-and-plus").body, manifest("spaced-and-plus").signature);
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->size, 42);
  auto later = verify(manifest("later-wins").body, manifest("later-wins").signature);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->latestVersion, "4.3.0");
  EXPECT_EQ(later->fileCount, 7);
}

// Zero can mark a refusal in the table because zero itself is not a valid result. A plus sign and
// leading zeros are accepted, so "007" gives 7, while spaces, exponents and hex are not. INT64_MAX
// passes, and one more is refused instead of wrapping round.
TEST(Manifest, PositiveInt) {
  struct row {
    const char* text;
    int64_t want;  // 0: refused
  } rows[] = {
      {"1", 1}, {"+8080", 8080}, {"007", 7}, {"9223372036854775807", INT64_MAX},
      {"0", 0}, {"-0", 0}, {"-1", 0}, {"", 0}, {"+", 0}, {" 1", 0}, {"1e3", 0}, {"0x10", 0},
      {"9223372036854775808", 0}, {"99999999999999999999", 0},
  };
  for (const auto& r : rows) {
    auto v = positiveInt(r.text);
    if (r.want == 0) {
      ASSERT_FALSE(v.has_value()) << r.text;
      EXPECT_EQ(v.error().message(), std::string("更新清单包含无效整数: ") + r.text);
    } else {
      ASSERT_TRUE(v.has_value()) << r.text;
      EXPECT_EQ(*v, r.want) << r.text;
    }
  }
}

// Line breaks between groups are skipped, but padding is required: "TQ==" gives M, while "TQ" and
// "TQ=" fail. Data after the padding and the "-" of the URL alphabet are refused too.
TEST(Manifest, Base64) {
  EXPECT_EQ(decodeBase64("").value(), "");
  EXPECT_EQ(decodeBase64("TQ==").value(), "M");
  EXPECT_EQ(decodeBase64("TWE=").value(), "Ma");
  EXPECT_EQ(decodeBase64("TWFu").value(), "Man");
  EXPECT_EQ(decodeBase64("TWFu\r\nTWE=").value(), "ManMa");
  for (const char* bad : {"TQ", "TQ=", "T===", "TWE=TWFu", "TW-u", "=TWF"}) EXPECT_FALSE(decodeBase64(bad).has_value()) << bad;
}

TEST(Manifest, EitherTrustedKeyVerifiesAndTheOneThatDidIsNamed) {
  struct row {
    const char* name;
    updateKeys keys;
    const char* expected;  // signedBy, or the error
  } rows[] = {
      {"valid", {testKey(), ""}, "current"},
      {"valid", {testKey(), nextKey()}, "current"},
      {"next-key", {testKey(), nextKey()}, "next"},
      {"next-key", {testKey(), ""}, "更新清单数字签名不匹配"},
      {"next-key", {nextKey(), ""}, "current"},
      {"other-key", {testKey(), nextKey()}, "更新清单数字签名不匹配"},
      {"valid", {testKey(), keyFile(fixture("ec-public.b64"))}, "current"},
      {"next-key", {testKey(), keyFile(fixture("ec-public.b64"))}, "更新公钥类型无效"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " / next key " + (r.keys.next.empty() ? "none" : r.keys.next.substr(0, 40)));
    const auto& m = manifest(r.name);
    auto got = verifyManifestWithKeys(m.body, m.signature, "windows_amd64", r.keys, 0);
    EXPECT_EQ(got ? got->signedBy : got.error().message(), r.expected);
  }
}

TEST(Manifest, ExpiryIsReadAndEnforced) {
  constexpr int64_t kExpiry = 1906502400;  // 2030-06-01T00:00:00Z
  struct row {
    const char* name;
    int64_t now;
    const char* expected;  // expiresAt as read, or the error
  } rows[] = {
      {"valid", kExpiry * 10, ""},
      {"expires-empty", kExpiry * 10, ""},
      {"expires-utc", kExpiry - 86400, "2030-06-01T00:00:00Z"},
      {"expires-utc", kExpiry, "2030-06-01T00:00:00Z"},
      {"expires-utc", kExpiry + 1, "更新清单已过期: 2030-06-01T00:00:00Z"},
      // 08:00 at +08:00 is midnight UTC; the half second is dropped.
      {"expires-offset", kExpiry, "2030-06-01T08:00:00.5+08:00"},
      {"expires-offset", kExpiry + 1, "更新清单已过期: 2030-06-01T08:00:00.5+08:00"},
      {"expires-bad", 0, "更新清单过期时间无效: 2030-06-01 00:00:00"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " at " + std::to_string(r.now));
    const auto& m = manifest(r.name);
    auto got = verifyManifestWithKeys(m.body, m.signature, "windows_amd64", {testKey(), ""}, r.now);
    EXPECT_EQ(got ? got->expiresAt : got.error().message(), r.expected);
    if (got && !got->expiresAt.empty()) EXPECT_EQ(got->expiresAtUnix, kExpiry);
  }
}

TEST(Manifest, FingerprintIsTheKeyDigestPrefix) {
  auto current = publicKeyFingerprint(testKey());
  auto next = publicKeyFingerprint(nextKey());
  ASSERT_TRUE(current && next);
  // openssl pkey -pubin -inform DER -outform DER | sha256sum over the test key
  EXPECT_EQ(*current, "96dc189a74baf1a1");
  EXPECT_NE(*next, *current);
  EXPECT_FALSE(publicKeyFingerprint("not base64!").has_value());
}

}  // namespace
}  // namespace korvo
