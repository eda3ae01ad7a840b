#pragma once
// Unpacking an update package into staging. The archive is treated as hostile even though its
// digest was signed: only regular files and directories below the known top-level names, no
// special permission bits, entry count and unpacked size held to the manifest.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/reader.h"
#include "update/manifest.h"

namespace korvo {

// The path below staging for an entry name as stored, with the platform's separator; an empty
// path means the entry is skipped (the archive root, the package's own root folder).
Result<std::string> safeArchivePath(std::string_view name);

// Writes one entry below `destination`; a file is created exclusively, so a duplicated entry fails.
Error writeArchiveEntry(const std::string& destination, const std::string& relative, uint32_t mode, bool directory,
                        byteReader& content, int64_t expectedSize);

Error extractZip(const std::string& archive, const std::string& destination, const updateManifest& manifest);
// Creates the destination (0700) and unpacks into it.
Error extractPackage(const std::string& archive, const std::string& destination, const updateManifest& manifest);
// The staging directory, once it holds the main program as a file.
Result<std::string> findPackageRoot(const std::string& staging);

}  // namespace korvo
