#pragma once
// Unpacking an update package into staging. The archive is treated as hostile even though its
// digest was signed: only regular files and directories below the known top-level names, no
// special permission bits, entry count and unpacked size held to the manifest.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/parallel.h"
#include "base/reader.h"
#include "update/manifest.h"

namespace korvo {

// The path below staging for an entry name as stored, with the platform's separator; an empty
// path means the entry is skipped (the archive root, the package's own root folder).
Result<std::string> safeArchivePath(std::string_view name);

// The file an entry's bytes are written to.
class entryFile {
 public:
  virtual ~entryFile() = default;
  virtual Error write(std::string_view bytes) = 0;
  // The last word on the bytes written: a full disk or a network share may report their loss here.
  virtual Error close() = 0;
};
// Creates the file for an entry; the default creates it exclusively on disk, tests hand in files
// that fail.
using entryFileOpener = std::function<Result<std::unique_ptr<entryFile>>(const std::string& path, uint32_t mode)>;
Result<std::unique_ptr<entryFile>> createEntryFile(const std::string& path, uint32_t mode);

// Writes one entry below `destination`; a file is created exclusively, so a duplicated entry fails.
Error writeArchiveEntry(const std::string& destination, const std::string& relative, uint32_t mode, bool directory,
                        byteReader& content, int64_t expectedSize, const entryFileOpener& open = createEntryFile);

// Checks every entry (types, permission bits, the manifest's size, names, paths taken twice)
// before anything is written, makes the directories, then writes the files with `workers` threads
// (so `open` is called from several at once).
Error extractZip(const std::string& archive, const std::string& destination, const updateManifest& manifest,
                 unsigned workers = defaultFileWorkers(), const entryFileOpener& open = createEntryFile);
// Creates the destination (0700) and unpacks into it.
Error extractPackage(const std::string& archive, const std::string& destination, const updateManifest& manifest,
                     unsigned workers = defaultFileWorkers());
// The staging directory, once it holds the main program as a file.
Result<std::string> findPackageRoot(const std::string& staging);

}  // namespace korvo
