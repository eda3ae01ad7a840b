#pragma once
// RSASSA-PKCS1-v1_5 signatures over SHA-256 with the platform's own crypto (CNG on Windows,
// libcrypto elsewhere).
#include <string_view>

#include "base/error.h"

namespace korvo {

// `publicKeyDer` is a DER SubjectPublicKeyInfo that the caller has already found to hold an RSA
// key. A key the crypto library cannot import is an error; a signature that does not verify,
// whatever its length, is `false`.
Result<bool> verifyRsaSha256(std::string_view publicKeyDer, std::string_view message, std::string_view signature);

}  // namespace korvo
