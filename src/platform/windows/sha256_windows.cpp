/*
 * Computes SHA-256 over data that arrives in pieces, using the Windows CNG functions. A stream is
 * obtained from start(), fed by any number of update() calls and closed by one finish(), which
 * gives up the CNG objects. The provider and hash handles live in a heap state owned by the
 * stream, so moving a stream moves both together. CNG failures come back as errors naming the step
 * and the NTSTATUS.
 */
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "base/format.h"
#include "platform/sha256.h"
#include "platform/unique_owner.h"

namespace korvo {

namespace {
struct algorithmTraits {
  using type = BCRYPT_ALG_HANDLE;
  static BCRYPT_ALG_HANDLE invalid() noexcept { return nullptr; }
  // The traits give uniqueOwner the empty value and the matching close call; a hash handle needs a
  // different one, hence the second set.
  static bool close(BCRYPT_ALG_HANDLE h) noexcept { return BCRYPT_SUCCESS(BCryptCloseAlgorithmProvider(h, 0)); }
};
struct hashTraits {
  using type = BCRYPT_HASH_HANDLE;
  static BCRYPT_HASH_HANDLE invalid() noexcept { return nullptr; }
  static bool close(BCRYPT_HASH_HANDLE h) noexcept { return BCRYPT_SUCCESS(BCryptDestroyHash(h)); }
};
}  // namespace

// The hash goes before the provider it was made from: members are destroyed in reverse order.
struct sha256Stream::state {
  uniqueOwner<algorithmTraits> algorithm;
  uniqueOwner<hashTraits> hash;
};

namespace {
Error cngError(const char* what, NTSTATUS status) {
  return Error::make(sformat("sha256 %s: NTSTATUS 0x%x", what, static_cast<uint32_t>(status)));
}
}  // namespace

sha256Stream::sha256Stream(std::unique_ptr<state> s) : state_(std::move(s)) {}
sha256Stream::sha256Stream(sha256Stream&&) noexcept = default;
sha256Stream& sha256Stream::operator=(sha256Stream&&) noexcept = default;
// The destructor and moves are defined here, where state is a complete type, as unique_ptr needs
// that to delete it.
sha256Stream::~sha256Stream() = default;

Result<sha256Stream> sha256Stream::start() {
  auto s = std::make_unique<state>();
  NTSTATUS st = BCryptOpenAlgorithmProvider(s->algorithm.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  // On this and the next failure the local state releases whatever was already opened.
  if (!BCRYPT_SUCCESS(st)) return fail(cngError("open", st));
  // A null object buffer lets CNG manage the hash object's memory itself.
  st = BCryptCreateHash(s->algorithm.get(), s->hash.put(), nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(st)) return fail(cngError("create", st));
  return sha256Stream(std::move(s));
}

Error sha256Stream::update(std::string_view bytes) {
  while (!bytes.empty()) {
    // CNG takes a 32-bit length, so long input is cut: 2.5 GiB goes in as 1, 1 and 0.5 GiB. Empty
    // input makes no call and succeeds.
    ULONG n = static_cast<ULONG>(std::min<size_t>(bytes.size(), 1u << 30));
    NTSTATUS st = BCryptHashData(state_->hash.get(), reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), n, 0);
    if (!BCRYPT_SUCCESS(st)) return cngError("update", st);
    bytes.remove_prefix(n);
  }
  return {};
}

Result<sha256Digest> sha256Stream::finish() {
  sha256Digest digest{};
  NTSTATUS st = BCryptFinishHash(state_->hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0);
  // Released on success and failure alike. Afterwards state_ is null, so neither update() nor
  // finish() may be called on this stream again.
  state_.reset();
  if (!BCRYPT_SUCCESS(st)) return fail(cngError("finish", st));
  return digest;
}

}  // namespace korvo
