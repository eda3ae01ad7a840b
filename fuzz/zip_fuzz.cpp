// Any bytes as a package, through every part of the reader: opened from memory and from a file,
// with and without a directory check; every entry read twice with different piece sizes, an empty
// read in between and reads after the end. Either the archive is refused, or every entry yields the
// same content both times, never longer than declared and exactly as long when it ends; a stored
// entry's content is its bytes in the file; every accepted name maps to a path below staging.
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "base/utf8.h"
#include "platform/fs.h"
#include "update/extract.h"
#include "update/zip_reader.h"

namespace {

// Inflate may expand a few hundred KiB into hundreds of MiB when the declared size allows it;
// reading that is no fault, only slow, so an input's reading stops here.
constexpr uint64_t kReadBudget = 16 << 20;

void checkPath(std::string_view name, const std::string& relative) {
  if (relative.empty()) return;
  if (korvo::isAbsPath(relative) || relative.find(':') != std::string::npos || relative.find('\\') != std::string::npos)
    abort();
  if (korvo::cleanPath(relative) != relative) abort();
  if (relative == ".." || relative.starts_with("../")) abort();
  std::string target = korvo::joinPath({"/staging", relative});
  if (!target.starts_with("/staging/")) abort();
  // Nothing that the file layer could cut short or store under another name.
  if (!korvo::validUtf8(name) || name.find('\0') != std::string_view::npos) abort();
  for (unsigned char c : relative)
    if (c < 0x20 || c == 0x7F) abort();
  if (korvo::utf16Length(name) > 32767) abort();
}

struct content {
  bool ok = false;
  bool cut = false;  // stopped by the read budget
  uint64_t length = 0;
  uint32_t crc = 0;
  std::string prefix;  // the first bytes, for stored entries
};

content readEntry(const korvo::zipReader& zip, size_t index, size_t piece, uint64_t& budget) {
  content out;
  auto reader = zip.openEntry(index);
  if (!reader) return out;
  const korvo::zipEntry& e = zip.entries()[index];
  std::vector<char> buffer(piece);
  for (int reads = 0;; ++reads) {
    if (reads == 1) {
      // An empty read is no end and no error.
      auto none = (*reader)->read(std::span<char>());
      if (!none || *none != 0) abort();
    }
    auto n = (*reader)->read(buffer);
    if (!n) {
      // A failed entry stays failed.
      auto again = (*reader)->read(buffer);
      if (again || again.error().message() != n.error().message()) abort();
      return out;
    }
    if (*n == 0) {
      if (out.length != e.uncompressedSize) abort();
      auto after = (*reader)->read(buffer);
      if (!after || *after != 0) abort();
      out.ok = true;
      return out;
    }
    if (*n > buffer.size()) abort();
    out.length += *n;
    if (out.length > e.uncompressedSize) abort();
    out.crc = static_cast<uint32_t>(crc32_z(out.crc, reinterpret_cast<const Bytef*>(buffer.data()), *n));
    if (out.prefix.size() < 64) out.prefix.append(buffer.data(), std::min<size_t>(*n, 64 - out.prefix.size()));
    if (*n > budget) {
      out.cut = true;
      return out;
    }
    budget -= *n;
  }
}

void checkArchive(const korvo::zipReader& zip, std::string_view bytes, uint64_t declared) {
  const auto& entries = zip.entries();
  if (entries.size() != declared) abort();
  if (zip.openEntry(entries.size())) abort();
  uint64_t budget = kReadBudget;
  size_t piece = 1 + bytes.size() % 61;
  for (size_t i = 0; i < entries.size(); ++i) {
    const korvo::zipEntry& e = entries[i];
    if (e.headerOffset >= bytes.size() || e.dataOffset > bytes.size() || bytes.size() - e.dataOffset < e.compressedSize)
      abort();
    (void)e.type();
    if (e.permissions() > 07777) abort();
    if (auto relative = korvo::safeArchivePath(e.name)) checkPath(e.name, *relative);

    content small = readEntry(zip, i, piece, budget);
    content large = readEntry(zip, i, 65536, budget);
    if (small.cut || large.cut) return;
    // How much comes before a failure depends on the pieces; a complete content does not.
    if (small.ok != large.ok) abort();
    if (small.ok && (small.length != large.length || small.crc != large.crc || small.prefix != large.prefix)) abort();
    if (small.ok && e.method == 0 && small.prefix != bytes.substr(e.dataOffset, small.prefix.size())) abort();
  }
}

// The file-backed source must read exactly what the memory one does.
void checkFileSource(std::string_view bytes, const korvo::zipReader& fromMemory) {
  static const std::string path = "/tmp/korvo-zip-fuzz-" + std::to_string(getpid()) + ".zip";
  {
    auto out = korvo::createTruncate(path, 0600);
    if (!out || out->write(bytes) || out->close()) abort();
  }
  auto source = korvo::openZipFile(path);
  if (!source) abort();
  auto zip = korvo::zipReader::open(std::move(*source));
  if (!zip || zip->entries().size() != fromMemory.entries().size()) abort();
  uint64_t budget = kReadBudget;
  for (size_t i = 0; i < zip->entries().size(); ++i) {
    if (zip->entries()[i].name != fromMemory.entries()[i].name) abort();
    content a = readEntry(*zip, i, 4096, budget);
    content b = readEntry(fromMemory, i, 4096, budget);
    if (a.cut || b.cut) return;
    if (a.ok != b.ok || (a.ok && (a.length != b.length || a.crc != b.crc))) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::optional<uint64_t> declared;
  auto zip = korvo::zipReader::open(korvo::zipBytes(bytes), [&](uint64_t entries, uint64_t directorySize) {
    if (directorySize > size) abort();  // the end records were checked against the file first
    declared = entries;
    return korvo::Error();
  });
  // A check's refusal is passed on unchanged, before anything else is read.
  auto refused = korvo::zipReader::open(korvo::zipBytes(bytes), [](uint64_t, uint64_t) {
    return korvo::Error::make("refused by the check");
  });
  if (refused) abort();
  if (declared && refused.error().message() != "refused by the check") abort();
  if (!zip) return 0;
  if (!declared) abort();
  checkArchive(*zip, bytes, *declared);
  checkFileSource(bytes, *zip);
  return 0;
}
