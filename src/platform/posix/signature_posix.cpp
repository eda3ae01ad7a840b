/*
 * Checks an RSA signature over a message's SHA-256 digest with OpenSSL. An unusable key or a
 * failed setup is an error, while a signature that does not match is an ordinary false. The
 * deleters free the OpenSSL objects on every return path.
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/signature.h"

namespace korvo {
namespace {

struct pkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct mdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Reports the oldest queued error and clears the rest, so they cannot appear in a later message.
std::string opensslError() {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

}  // namespace

Result<bool> verifyRsaSha256(std::string_view publicKeyDer, std::string_view message, std::string_view signature) {
  const auto* p = reinterpret_cast<const unsigned char*>(publicKeyDer.data());
  // d2i_PUBKEY moves the pointer it is given, hence the separate p.
  std::unique_ptr<EVP_PKEY, pkeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(publicKeyDer.size())));
  if (!key) return fail(Error::make("x509: " + opensslError()));
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return fail(Error::make("x509: not an RSA public key"));

  std::unique_ptr<EVP_MD_CTX, mdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return fail(Error::make("crypto: " + opensslError()));
  // RSA keys verify with PKCS#1 v1.5 padding unless told otherwise.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
    return fail(Error::make("crypto: " + opensslError()));
  int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  ERR_clear_error();
  // Only 1 means a match; 0 and negative results both become false.
  return rc == 1;
}

}  // namespace korvo
