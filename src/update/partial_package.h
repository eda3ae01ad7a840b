#pragma once
// The package download kept below the installation's backup directory, named by the manifest's
// digest, so that an update cut short (a dropped line, a killed manager) resumes where it stopped.
#include <string>
#include <string_view>

#include "base/error.h"
#include "update/download.h"
#include "update/manifest.h"

namespace korvo {

// <root>/backup/.korvo-download-<sha256>.part and its validator beside it.
partialDownload partialPackage(const std::string& root, std::string_view sha256);

// Downloads the manifest's package into its part file, resuming one left by an earlier run; the
// parts of other packages go first. Where the backup directory cannot be made, the package goes to
// `workDir` and lasts only this run (the backup step reports that directory's trouble). Returns
// the package's path.
Result<std::string> downloadPackage(const std::string& root, const std::string& workDir, const httpsClient& client,
                                    const updateManifest& manifest, progressCallback callback);

// Removes the part file and its validator: once the package is unpacked, or found corrupt.
void discardPartialPackage(const std::string& root, std::string_view sha256);

}  // namespace korvo
