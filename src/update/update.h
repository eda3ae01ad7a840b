#pragma once
// The update command: from the signed manifest of a channel to the restarted main program. Nothing
// in the installation changes before the package is downloaded, verified and unpacked; once the
// backup is taken, every failure puts it back.
#include <string>
#include <string_view>

#include "backup/change.h"
#include "base/error.h"
#include "base/writer.h"
#include "console/linereader.h"
#include "frame/app.h"
#include "update/manifest.h"

namespace korvo {

// Where manifests are fetched by default and whose signature they must carry.
struct updateOrigin {
  std::string baseURL;    // an https URL ending in "KORVO-PRO/"
  std::string publicKey;  // Base64 DER SubjectPublicKeyInfo
  std::string nextPublicKey;  // the key the publisher moves to, same form; empty: none
};

// The origin fixed when the tool was built.
updateOrigin builtInUpdateOrigin();

// What one update is asked to do: the options of the command line.
struct updateRequest {
  bool check = false;                     // only report whether a newer version exists (exit 2)
  bool yes = false;                       // no question
  bool externalDatabaseBackedUp = false;  // the administrator backed up the external database
  std::string channel;                    // empty: KORVO_UPDATE_CHANNEL, else "stable"
  updateOrigin origin = builtInUpdateOrigin();
};

// What the signed manifest of the chosen channel says against the installed version.
struct updateFindings {
  std::string channel;
  std::string installed;
  updateManifest manifest;
  bool newer = false;  // the manifest's version is above the installed one
  std::string keyFingerprint;  // of the key that verified the manifest (manifest.signedBy names which)
};

// "当前密钥 <fingerprint>" or "新密钥 <fingerprint>": the row that names the key that verified the manifest.
std::string signingKeyText(const updateFindings& found);

// Settles the channel and the manifest's location, reads the installed version, downloads and
// verifies the manifest and compares. Quiet leaves out the title and the steps.
Result<updateFindings> findUpdate(app& a, const updateRequest& request, bool quiet);

// What an update refuses before anything else: a change cut short, an invalid install root, data
// inside Program Files.
Error updatePreconditions(const app& a);
// update --check without a line of output: the preconditions, then findUpdate.
Result<updateFindings> checkForUpdates(app& a, const updateRequest& request);

// The confirmation, when one is needed, is read from `in`.
Error updateInstallation(app& a, const updateRequest& request, lineReader& in);
// What the update's change of the installation tells the user at each step.
changeWording updateWording();

// Whether to go on with the update: with yes, an external database needs backedUp; otherwise
// the question is asked on `out` when interactive, else refused. A "no" writes "已取消更新".
Result<bool> confirmUpdate(std::string_view databaseType, bool yes, bool backedUp, bool interactive, lineReader& in,
                           writer& out);

}  // namespace korvo
