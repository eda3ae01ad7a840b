#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <memory>

#include "base/format.h"
#include "platform/sha256.h"
#include "platform/signature.h"
#include "platform/syserror.h"

namespace korvo {
namespace {

struct localFree {
  void operator()(void* p) const { LocalFree(p); }
};
struct keyDestroy {
  void operator()(void* k) const { BCryptDestroyKey(static_cast<BCRYPT_KEY_HANDLE>(k)); }
};

}  // namespace

Result<bool> verifyRsaSha256(std::string_view publicKeyDer, std::string_view message, std::string_view signature) {
  CERT_PUBLIC_KEY_INFO* decoded = nullptr;
  DWORD decodedSize = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO,
                           reinterpret_cast<const BYTE*>(publicKeyDer.data()), static_cast<DWORD>(publicKeyDer.size()),
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &decodedSize)) {
    return fail(systemErrorFrom(lastSystemErrorCode()));
  }
  std::unique_ptr<CERT_PUBLIC_KEY_INFO, localFree> info(decoded);

  BCRYPT_KEY_HANDLE rawKey = nullptr;
  if (!CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, info.get(), 0, nullptr, &rawKey)) {
    return fail(systemErrorFrom(lastSystemErrorCode()));
  }
  std::unique_ptr<void, keyDestroy> key(rawKey);

  auto hasher = sha256Stream::start();
  if (!hasher) return fail(hasher.error());
  if (Error e = hasher->update(message)) return fail(e);
  auto digest = hasher->finish();
  if (!digest) return fail(digest.error());

  BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
  NTSTATUS st = BCryptVerifySignature(rawKey, &padding, digest->data(), static_cast<ULONG>(digest->size()),
                                      reinterpret_cast<PUCHAR>(const_cast<char*>(signature.data())),
                                      static_cast<ULONG>(signature.size()), BCRYPT_PAD_PKCS1);
  return BCRYPT_SUCCESS(st);
}

}  // namespace korvo
