// Any bytes as a package: the reader either refuses them or yields entries whose content matches
// its declared size, and every accepted entry name maps to a path that stays below staging.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "update/extract.h"
#include "update/zip_reader.h"

namespace {

void checkPath(const std::string& relative) {
  if (relative.empty()) return;
  if (korvo::isAbsPath(relative) || relative.find(':') != std::string::npos || relative.find('\\') != std::string::npos)
    abort();
  if (korvo::cleanPath(relative) != relative) abort();
  if (relative == ".." || relative.starts_with("../")) abort();
  std::string target = korvo::joinPath({"/staging", relative});
  if (!target.starts_with("/staging/")) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto zip = korvo::zipReader::open(korvo::zipBytes(std::string(reinterpret_cast<const char*>(data), size)));
  if (!zip) return 0;
  std::vector<char> buffer(4096);
  for (size_t i = 0; i < zip->entries().size(); ++i) {
    const korvo::zipEntry& e = zip->entries()[i];
    (void)e.type();
    (void)e.permissions();
    if (auto relative = korvo::safeArchivePath(e.name)) checkPath(*relative);

    auto content = zip->openEntry(i);
    if (!content) continue;
    uint64_t total = 0;
    for (;;) {
      auto n = (*content)->read(buffer);
      if (!n) break;
      if (*n == 0) {
        if (total != e.uncompressedSize) abort();
        break;
      }
      total += *n;
      if (total > e.uncompressedSize) abort();
    }
  }
  return 0;
}
