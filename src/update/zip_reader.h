#pragma once
// A strict ZIP reader over zlib's raw inflate. Everything taken from the archive is checked against
// the file before it is used: the central directory must end where its end record begins, every
// local header must repeat its central entry's name, entries' data must not overlap, and each
// entry's content is checked for its declared size and CRC-32 while it is read.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/reader.h"
#include "update/manifest.h"

namespace korvo {

// Where the archive's bytes come from: a file or, for tests and fuzzing, memory.
class zipSource {
 public:
  virtual ~zipSource() = default;
  virtual uint64_t size() const = 0;
  // Exactly `out.size()` bytes from `offset`, or an error; called from several threads at once.
  virtual Error readAt(uint64_t offset, std::span<char> out) = 0;
};

Result<std::unique_ptr<zipSource>> openZipFile(const std::string& path);
std::unique_ptr<zipSource> zipBytes(std::string bytes);

enum class zipFileType { regular, directory, symlink, device, charDevice, namedPipe, socket, irregular };

struct zipEntry {
  std::string name;  // as stored
  uint16_t method = 0;
  uint16_t flags = 0;
  uint16_t creator = 0;  // "version made by"
  uint32_t externalAttributes = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t headerOffset = 0;  // of the local header
  uint64_t dataOffset = 0;    // of the data, after the local header

  // Unix mode bits when the creator stored them, else from the MS-DOS attributes (read-only
  // gives 0444); a name ending in "/" is a directory.
  zipFileType type() const;
  uint32_t permissions() const;  // 0777 plus set-user-ID, set-group-ID and sticky (07000)
  bool isDirectory() const { return type() == zipFileType::directory; }
};

// Called with the entry count and the central directory's size as the end records declare them,
// before the directory is read or room is kept for its entries; an error it returns ends `open`.
using zipDirectoryCheck = std::function<Error(uint64_t entries, uint64_t directorySize)>;

// Bounds that hold whatever the check allows, so memory never follows what an archive declares.
inline constexpr uint64_t kMaxZipEntries = kMaxPackageFileCount;
inline constexpr uint64_t kMaxZipDirectorySize = 64ull << 20;

class zipReader {
 public:
  // Reads and checks the central directory and every local header.
  static Result<zipReader> open(std::unique_ptr<zipSource> source, const zipDirectoryCheck& check = {});

  const std::vector<zipEntry>& entries() const { return entries_; }
  // The entry's content; reading fails once it runs longer or shorter than declared or its
  // CRC-32 differs, and the end is reported only after those checks passed. Readers of different
  // entries may be opened and read on different threads.
  Result<std::unique_ptr<byteReader>> openEntry(size_t index) const;

 private:
  zipReader(std::shared_ptr<zipSource> source, std::vector<zipEntry> entries)
      : source_(std::move(source)), entries_(std::move(entries)) {}
  std::shared_ptr<zipSource> source_;
  std::vector<zipEntry> entries_;
};

}  // namespace korvo
