/*
 * Checks an RSA signature with PKCS #1 padding over the SHA-256 digest of a message. The DER
 * public key is decoded, imported into CNG and then used on the digest that sha256Stream computes.
 * Errors are for a key or hash step that fails; the outcome of the check itself is the bool.
 */
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include "base/format.h"
#include "platform/sha256.h"
#include "platform/signature.h"
#include "platform/syserror.h"
#include "platform/windows/handles.h"

namespace korvo {
namespace {

struct keyTraits {
  using type = BCRYPT_KEY_HANDLE;
  static BCRYPT_KEY_HANDLE invalid() noexcept { return nullptr; }
  static bool close(BCRYPT_KEY_HANDLE k) noexcept { return BCRYPT_SUCCESS(BCryptDestroyKey(k)); }
};

}  // namespace

Result<bool> verifyRsaSha256(std::string_view publicKeyDer, std::string_view message, std::string_view signature) {
  // CRYPT_DECODE_ALLOC_FLAG makes the decoder allocate the record, which has to be freed with
  // LocalFree; the owner also covers the early returns.
  uniqueLocalMemory<CERT_PUBLIC_KEY_INFO> info;
  DWORD decodedSize = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO,
                           reinterpret_cast<const BYTE*>(publicKeyDer.data()), static_cast<DWORD>(publicKeyDer.size()),
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, info.put(), &decodedSize)) {
    return fail(systemErrorFrom(lastSystemErrorCode()));
  }

  uniqueOwner<keyTraits> key;
  if (!CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, info.get(), 0, nullptr, key.put())) {
    return fail(systemErrorFrom(lastSystemErrorCode()));
  }

  auto hasher = sha256Stream::start();
  if (!hasher) return fail(hasher.error());
  if (Error e = hasher->update(message)) return fail(e);
  auto digest = hasher->finish();
  if (!digest) return fail(digest.error());

  // The padding names the hash because PKCS #1 encodes the algorithm beside the digest; it must
  // match the one used above.
  BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
  NTSTATUS st = BCryptVerifySignature(key.get(), &padding, digest->data(), static_cast<ULONG>(digest->size()),
                                      reinterpret_cast<PUCHAR>(const_cast<char*>(signature.data())),
                                      static_cast<ULONG>(signature.size()), BCRYPT_PAD_PKCS1);
  // Any failing status gives false, whether the signature does not match or has the wrong length.
  return BCRYPT_SUCCESS(st);
}

}  // namespace korvo
