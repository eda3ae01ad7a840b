#include "update/manifest.h"

#include <array>
#include <optional>

#include "base/format.h"
#include "frame/properties.h"
#include "frame/timestamp.h"
#include "platform/sha256.h"
#include "platform/signature.h"
#include "update/https_url.h"

namespace korvo {
namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A minimal DER walk: one tag-length-value at a time, definite lengths only.
struct derReader {
  // The part not yet read; next() shortens it from the front, so an empty view after a walk means
  // nothing trails.
  std::string_view data;
  // Sticky: once a read fails, later reads fail too, so a caller can chain several and test the
  // flag once.
  bool ok = true;

  std::string_view next(uint8_t tag) {
    if (!ok || data.size() < 2 || static_cast<uint8_t>(data[0]) != tag) return bad();
    size_t length = static_cast<uint8_t>(data[1]);
    size_t header = 2;
    // Long form: the low seven bits count the length bytes that follow, big-endian. 82 01 22 gives
    // 0x0122 = 290 with a header of 4. A count of 0 is the indefinite form and is refused.
    if (length & 0x80) {
      size_t bytes = length & 0x7F;
      if (bytes == 0 || bytes > 4 || data.size() < 2 + bytes) return bad();
      length = 0;
      for (size_t i = 0; i < bytes; ++i) length = (length << 8) | static_cast<uint8_t>(data[2 + i]);
      header += bytes;
    }
    if (length > data.size() - header) return bad();
    std::string_view content = data.substr(header, length);
    data.remove_prefix(header + length);
    return content;
  }
  std::string_view bad() {
    ok = false;
    return {};
  }
};

// rsaEncryption, 1.2.840.113549.1.1.1
constexpr std::string_view kRsaEncryptionOid("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01", 9);

// Decodes the Base64 key and checks that it is an RSA SubjectPublicKeyInfo; returns the DER.
Result<std::string> decodePublicKey(std::string_view publicKeyBase64) {
  auto der = decodeBase64(publicKeyBase64);
  if (!der) return fail(der.error());
  derReader outer{*der};
  derReader spki{outer.next(0x30)};
  if (!outer.ok) return fail(Error::make("x509: malformed public key"));
  if (!outer.data.empty()) return fail(Error::make("x509: trailing data after ASN.1 of public-key"));
  derReader algorithm{spki.next(0x30)};
  std::string_view oid = algorithm.next(0x06);
  spki.next(0x03);
  if (!spki.ok || !algorithm.ok || !spki.data.empty()) return fail(Error::make("x509: malformed public key"));
  if (oid != kRsaEncryptionOid) return fail(Error::make("更新公钥类型无效"));
  return *der;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// True for empty text, so the caller checks the length as well.
bool isLowerHex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<updateManifest> readManifestFields(std::string_view manifest, std::string_view platformKey) {
  propertyTable props = parsePropertyBytes(manifest);
  if (props.get("schemaVersion") != "1") return fail(Error::make("不支持的更新清单协议"));

  const std::string prefix = "artifact." + std::string(platformKey) + ".";
  updateManifest m;
  m.sha256 = asciiLower(props.get(prefix + "sha256"));
  m.latestVersion = props.get("latestVersion");
  m.url = props.get(prefix + "url");
  if (m.latestVersion.empty() || m.url.empty()) return fail(errorf("更新清单缺少平台信息: %s", platformKey));
  if (Error e = requireHTTPS(m.url)) return fail(e);
  if (m.sha256.size() != 64 || !isLowerHex(m.sha256)) return fail(Error::make("更新包 SHA-256 格式无效"));

  auto size = positiveInt(props.get(prefix + "size"));
  if (!size) return fail(size.error());
  auto uncompressed = positiveInt(props.get(prefix + "uncompressedSize"));
  if (!uncompressed) return fail(uncompressed.error());
  auto count = positiveInt(props.get(prefix + "fileCount"));
  if (!count) return fail(count.error());
  if (*size > kMaxPackageSize || *uncompressed > kMaxUncompressedSize || *count > kMaxPackageFileCount)
    return fail(Error::make("更新包超过安全限制"));
  m.size = *size;
  m.uncompressedSize = *uncompressed;
  m.fileCount = *count;
  m.expiresAt = props.get("expiresAt");
  if (!m.expiresAt.empty()) {
    auto when = parseRFC3339(m.expiresAt);
    if (!when) return fail(errorf("更新清单过期时间无效: %s", m.expiresAt));
    m.expiresAtUnix = *when;
  }
  return m;
}

}  // namespace

Result<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Collects six bits per character; inGroup counts the characters held. The padding count is not
  // reset after a group, so data or another '=' behind a finished padded group is refused.
  uint32_t group = 0;
  int inGroup = 0;
  int padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    auto illegal = [&] { return fail(errorf("illegal base64 data at input byte %d", static_cast<int64_t>(i))); };
    if (c == '=') {
      // Padding only completes a group of two or three characters.
      if (inGroup < 2 || padding + inGroup >= 4) return illegal();
      ++padding;
      if (padding + inGroup == 4) {
        // Two characters hold 12 bits, of which the last 4 are dropped; three hold 18, of which
        // the last 2 are dropped. For QQ== the group is 16 * 64 + 16 = 1040, and 1040 >> 4 = 65,
        // the letter A.
        out.push_back(static_cast<char>(group >> (inGroup == 2 ? 4 : 10)));
        if (inGroup == 3) out.push_back(static_cast<char>((group >> 2) & 0xFF));
        group = 0;
        inGroup = 0;
      }
      continue;
    }
    int v = base64Value(c);
    if (v < 0 || padding > 0) return illegal();
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++inGroup == 4) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>((group >> 8) & 0xFF));
      out.push_back(static_cast<char>(group & 0xFF));
      group = 0;
      inGroup = 0;
    }
  }
  // A group still open at the end, such as QQ or QQ=, is an error reported at the text's length.
  if (inGroup != 0) {
    return fail(errorf("illegal base64 data at input byte %d", static_cast<int64_t>(text.size())));
  }
  return out;
}

Result<int64_t> positiveInt(std::string_view text) {
  auto invalid = [&] { return fail(errorf("更新清单包含无效整数: %s", text)); };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || negative) return invalid();
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return invalid();
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so value * 10 + digit cannot pass INT64_MAX. With value
    // 922337203685477580 a last digit 7 is accepted and 8 is refused.
    if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return invalid();
    value = value * 10 + digit;
  }
  if (value == 0) return invalid();
  return static_cast<int64_t>(value);
}

Result<updateManifest> verifyManifestWithKey(std::string_view manifest, std::string_view signature,
                                             std::string_view platformKey, std::string_view publicKeyBase64) {
  return verifyManifestWithKeys(manifest, signature, platformKey, {std::string(publicKeyBase64), ""}, nowUnixSeconds());
}

Result<updateManifest> verifyManifestWithKeys(std::string_view manifest, std::string_view signature,
                                              std::string_view platformKey, const updateKeys& keys, int64_t nowUnix) {
  auto der = decodePublicKey(keys.current);
  if (!der) return fail(der.error());
  auto verified = verifyRsaSha256(*der, manifest, signature);
  if (!verified) return fail(verified.error());
  std::string signedBy = "current";
  if (!*verified && !keys.next.empty()) {
    auto nextDer = decodePublicKey(keys.next);
    if (!nextDer) return fail(nextDer.error());
    verified = verifyRsaSha256(*nextDer, manifest, signature);
    if (!verified) return fail(verified.error());
    signedBy = "next";
  }
  if (!*verified) return fail(Error::make("更新清单数字签名不匹配"));
  auto fields = readManifestFields(manifest, platformKey);
  if (!fields) return fail(fields.error());
  fields->signedBy = signedBy;
  if (Error e = checkManifestExpiry(*fields, nowUnix)) return fail(e);
  return fields;
}

Result<updateManifest> verifyManifest(std::string_view manifest, std::string_view signature,
                                      std::string_view platformKey) {
  return verifyManifestWithKeys(manifest, signature, platformKey,
                                {std::string(builtInUpdatePublicKey()), std::string(builtInUpdateNextPublicKey())},
                                nowUnixSeconds());
}

Error checkManifestExpiry(const updateManifest& manifest, int64_t nowUnix) {
  if (manifest.expiresAt.empty() || nowUnix <= manifest.expiresAtUnix) return {};
  return errorf("更新清单已过期: %s", manifest.expiresAt);
}

Result<std::string> publicKeyFingerprint(std::string_view publicKeyBase64) {
  auto der = decodeBase64(publicKeyBase64);
  if (!der) return fail(der.error());
  auto hash = sha256Stream::start();
  if (!hash) return fail(hash.error());
  if (Error e = hash->update(*der)) return fail(e);
  auto digest = hash->finish();
  if (!digest) return fail(digest.error());
  return hexLower(*digest).substr(0, 16);
}

}  // namespace korvo
