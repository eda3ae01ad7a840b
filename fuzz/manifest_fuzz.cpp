// Signs each input with the test key, so every input reaches the field checks behind the
// signature; whatever verifies must hold the limits the update relies on.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "frame/properties.h"
#include "base/utf8.h"
#include "platform/fs.h"
#include "update/https_url.h"
#include "update/manifest.h"

namespace {

// Loaded on first use and kept until the process ends, so callers must not free it. A missing or
// unreadable fixture aborts at once instead of letting a run pass without testing anything.
EVP_PKEY* privateKey() {
  static EVP_PKEY* key = [] {
    FILE* f = fopen(KORVO_TEST_FIXTURES "/update-keys/test-private.pem", "r");
    if (f == nullptr) abort();
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (k == nullptr) abort();
    return k;
  }();
  return key;
}

const std::string& publicKey() {
  static const std::string key = [] {
    auto text = korvo::readFile(KORVO_TEST_FIXTURES "/update-keys/test-public.b64");
    if (!text) abort();
    return std::string(korvo::trimSpace(*text));
  }();
  return key;
}

std::string sign(std::string_view body) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t length = 0;
  // The first EVP_DigestSign has no output buffer and only reports the largest size a signature
  // may have. The second one writes it and sets length to the bytes really used, so sig is shrunk
  // to that afterwards.
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, privateKey()) != 1 ||
      EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(body.data()), body.size()) != 1)
    abort();
  std::string sig(length, '\0');
  if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &length,
                     reinterpret_cast<const unsigned char*>(body.data()), body.size()) != 1)
    abort();
  EVP_MD_CTX_free(ctx);
  sig.resize(length);
  return sig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  // The same bytes are parsed separately here, so that the accepted manifest can be held against
  // its raw properties below.
  korvo::propertyTable props = korvo::parsePropertyBytes(body);
  std::string sig = sign(body);

  auto m = korvo::verifyManifestWithKey(body, sig, "windows_amd64", publicKey());
  if (!m) {
    // The signature was made over exactly this body, so a mismatch is the one refusal that cannot
    // be right; other messages just mean the fields were rejected.
    if (m.error().message() == "更新清单数字签名不匹配") abort();
  } else {
    if (m->sha256.size() != 64 || m->sha256.find_first_not_of("0123456789abcdef") != std::string::npos) abort();
    if (m->size <= 0 || m->size > korvo::kMaxPackageSize) abort();
    if (m->uncompressedSize <= 0 || m->uncompressedSize > korvo::kMaxUncompressedSize) abort();
    if (m->fileCount <= 0 || m->fileCount > korvo::kMaxPackageFileCount) abort();
    // requireHTTPS returns an error, so a true value here means the URL was refused.
    if (korvo::requireHTTPS(m->url) || m->latestVersion.empty()) abort();
    if (props.get("schemaVersion") != "1" || m->url != props.get("artifact.windows_amd64.url")) abort();
  }

  // Nothing is read from a manifest whose signature does not match.
  sig[sig.size() / 2] = static_cast<char>(sig[sig.size() / 2] ^ 0x20);
  // The flipped bit keeps the length but always changes the signature. The mismatch message is
  // demanded even for a body whose fields were refused above, which proves that the signature is
  // judged first.
  auto bad = korvo::verifyManifestWithKey(body, sig, "windows_amd64", publicKey());
  if (bad || bad.error().message() != "更新清单数字签名不匹配") abort();
  return 0;
}
