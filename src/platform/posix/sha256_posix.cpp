/*
 * Computes SHA-256 digests piece by piece with OpenSSL. start() prepares the context, update() may
 * follow any number of times, and finish() yields the digest and ends the stream. The context
 * belongs to the stream's state and is freed with it.
 */
#include <openssl/err.h>
#include <openssl/evp.h>

#include "platform/sha256.h"

namespace korvo {

struct sha256Stream::state {
  EVP_MD_CTX* ctx = nullptr;
  ~state() { EVP_MD_CTX_free(ctx); }
};

namespace {
// Takes the oldest error from OpenSSL's queue for this thread, or "unknown error" if the queue is
// empty.
Error cryptoError(const char* what) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return Error::make(std::string("sha256 ") + what + ": " + text);
}
}  // namespace

sha256Stream::sha256Stream(std::unique_ptr<state> s) : state_(std::move(s)) {}
sha256Stream::sha256Stream(sha256Stream&&) noexcept = default;
sha256Stream& sha256Stream::operator=(sha256Stream&&) noexcept = default;
sha256Stream::~sha256Stream() = default;

Result<sha256Stream> sha256Stream::start() {
  auto s = std::make_unique<state>();
  s->ctx = EVP_MD_CTX_new();
  if (s->ctx == nullptr) return fail(cryptoError("init"));
  if (EVP_DigestInit_ex(s->ctx, EVP_sha256(), nullptr) != 1) return fail(cryptoError("init"));
  return sha256Stream(std::move(s));
}

Error sha256Stream::update(std::string_view bytes) {
  if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) return cryptoError("update");
  return {};
}

// Releases the state on success, so neither update() nor finish() may be called afterwards.
Result<sha256Digest> sha256Stream::finish() {
  sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, digest.data(), &length) != 1 || length != digest.size())
    return fail(cryptoError("final"));
  state_.reset();
  return digest;
}

}  // namespace korvo
