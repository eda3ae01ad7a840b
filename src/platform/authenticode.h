#pragma once
// Authenticode signatures of executables: whether a program is signed, whether the signature holds
// (WinVerifyTrust on Windows) and who signed it. Other systems have no such signatures.
#include <string>

#include "base/error.h"

namespace korvo {

enum class authenticodeState {
  unsupported,  // the platform cannot tell (no Authenticode outside Windows)
  notSigned,    // the file carries no signature
  valid,        // the signature verifies and its chain is trusted
  invalid,      // a signature that does not hold (altered file, untrusted or expired certificate)
};

struct authenticodeSignature {
  authenticodeState state = authenticodeState::unsupported;
  std::string subject;  // the signing certificate's subject ("CN=..., O=..."), when one could be read
  Error problem;        // why an invalid signature does not hold
};

// A file that cannot be opened or read is the error; what its signature says is the answer.
Result<authenticodeSignature> readAuthenticode(const std::string& path);

}  // namespace korvo
