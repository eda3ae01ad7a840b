#pragma once
// The signed update manifest: its RSA signature is checked against the publisher's key built in
// at compile time, then every field the update relies on is held to fixed safety limits.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo {

inline constexpr int64_t kMaxPackageSize = 2147483648;         // 2 GiB
inline constexpr int64_t kMaxUncompressedSize = 8589934592;    // 8 GiB
inline constexpr int64_t kMaxPackageFileCount = 200000;

struct updateManifest {
  std::string latestVersion;
  std::string url;
  std::string sha256;  // 64 lower-case hexadecimal digits
  int64_t size = 0;
  int64_t uncompressedSize = 0;
  int64_t fileCount = 0;
  std::string expiresAt;      // as written; empty when the manifest does not expire
  int64_t expiresAtUnix = 0;  // seconds since 1970 UTC, when expiresAt is set
  std::string signedBy;       // which trusted key verified it: "current" or "next"
};

// The keys a manifest may be signed with, as Base64 DER SubjectPublicKeyInfo: the current one and,
// while the publisher moves to a new key, the next one (empty when there is none).
struct updateKeys {
  std::string current;
  std::string next;
};

// The publisher's key as Base64 DER SubjectPublicKeyInfo, fixed when the tool is built.
std::string_view builtInUpdatePublicKey();
// The key the publisher moves to, or empty; fixed when the tool is built.
std::string_view builtInUpdateNextPublicKey();
// The default update base location, an https URL ending in "KORVO-PRO/", fixed when the tool is built.
std::string_view builtInUpdateBaseURL();

// Verifies the signature over the bytes exactly as downloaded with the built-in key; nothing of
// the manifest is read before it verifies.
Result<updateManifest> verifyManifest(std::string_view manifest, std::string_view signature,
                                      std::string_view platformKey);
// The same with one key given as Base64 DER SubjectPublicKeyInfo.
Result<updateManifest> verifyManifestWithKey(std::string_view manifest, std::string_view signature,
                                             std::string_view platformKey, std::string_view publicKeyBase64);
// The same with either of two keys; signedBy tells which one verified it. A manifest past its
// expiresAt at `nowUnix` is refused with "更新清单已过期: %s".
Result<updateManifest> verifyManifestWithKeys(std::string_view manifest, std::string_view signature,
                                              std::string_view platformKey, const updateKeys& keys, int64_t nowUnix);

// "更新清单已过期: %s" once `nowUnix` is past the manifest's expiresAt.
Error checkManifestExpiry(const updateManifest& manifest, int64_t nowUnix);

// The first 16 hexadecimal digits of the SHA-256 of a key's DER: what the log and --check show.
Result<std::string> publicKeyFingerprint(std::string_view publicKeyBase64);

// A decimal integer with an optional sign, above 0; else "更新清单包含无效整数: %s".
Result<int64_t> positiveInt(std::string_view text);

// Standard alphabet with "=" padding; line breaks are skipped.
Result<std::string> decodeBase64(std::string_view text);

}  // namespace korvo
