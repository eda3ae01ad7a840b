#include <windows.h>
// wintrust.h and softpub.h need windows.h first.
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include "platform/authenticode.h"
#include "platform/fs.h"
#include "platform/syserror.h"
#include "platform/windows/wide.h"

namespace korvo {
namespace {

// One WinVerifyTrust verification; its state (which holds the signer's certificates) is released
// by the closing call, on every way out.
class trustVerification {
 public:
  explicit trustVerification(const std::wstring& path) {
    file_.cbStruct = sizeof file_;
    file_.pcwszFilePath = path.c_str();
    data_.cbStruct = sizeof data_;
    data_.dwUIChoice = WTD_UI_NONE;
    // Revocation lists need the network; the update must not hang on a publisher's CRL server.
    data_.fdwRevocationChecks = WTD_REVOKE_NONE;
    data_.dwUnionChoice = WTD_CHOICE_FILE;
    data_.pFile = &file_;
    data_.dwStateAction = WTD_STATEACTION_VERIFY;
    result_ = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
  }
  ~trustVerification() {
    if (data_.hWVTStateData == nullptr) return;
    data_.dwStateAction = WTD_STATEACTION_CLOSE;
    (void)WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
  }
  trustVerification(const trustVerification&) = delete;
  trustVerification& operator=(const trustVerification&) = delete;

  LONG result() const { return result_; }

  // The leaf certificate's subject, as far as the verification got to read it.
  std::string signerSubject() const {
    if (data_.hWVTStateData == nullptr) return {};
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data_.hWVTStateData);
    if (provider == nullptr) return {};
    CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
    if (signer == nullptr || signer->csCertChain == 0 || signer->pasCertChain[0].pCert == nullptr) return {};
    CERT_NAME_BLOB* name = &signer->pasCertChain[0].pCert->pCertInfo->Subject;
    DWORD size = CertNameToStrW(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, nullptr, 0);
    if (size <= 1) return {};
    std::wstring text(size, L'\0');
    size = CertNameToStrW(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, text.data(), size);
    text.resize(size > 0 ? size - 1 : 0);
    return narrow(text);
  }

 private:
  GUID action_ = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  WINTRUST_FILE_INFO file_{};
  WINTRUST_DATA data_{};
  LONG result_ = 0;
};

}  // namespace

Result<authenticodeSignature> readAuthenticode(const std::string& path) {
  // Opening it first tells a missing or unreadable file from one without a signature.
  auto opened = openRead(path);
  if (!opened) return fail(opened.error());
  (void)opened->close();
  auto wide = win32Path(path);
  if (!wide) return fail(wide.error());

  trustVerification check(*wide);
  authenticodeSignature out;
  const LONG rc = check.result();
  out.subject = check.signerSubject();
  if (rc == ERROR_SUCCESS) {
    out.state = authenticodeState::valid;
  } else if (rc == TRUST_E_NOSIGNATURE || rc == TRUST_E_SUBJECT_FORM_UNKNOWN || rc == TRUST_E_PROVIDER_UNKNOWN) {
    out.state = authenticodeState::notSigned;
  } else {
    out.state = authenticodeState::invalid;
    out.problem = systemErrorFrom(rc);
  }
  return out;
}

}  // namespace korvo
