#pragma once
// Builds ZIP archives in memory for the tests, honest or crafted: every header field the reader
// checks can be made to lie.
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/paths.h"
#include "platform/system.h"
#include "support/test_support.h"

namespace korvo::test {

constexpr uint16_t kUnixCreator = 0x031E;   // Unix, version 3.0
constexpr uint16_t kDosCreator = 0x0014;    // MS-DOS/FAT, version 2.0

struct zipItem {
  std::string name;
  std::string data;  // the content before compression
  uint16_t method = 8;
  uint16_t creator = kUnixCreator;
  uint32_t external = 0100644u << 16;
  uint16_t flags = 0;
  bool descriptor = false;                    // sizes and CRC after the data (flag bit 3)
  std::optional<uint32_t> crc;                // a lying CRC-32
  std::optional<uint64_t> declaredSize;       // a lying unpacked size
  std::optional<std::string> localName;       // a local header that names something else
  std::optional<size_t> sameLocalAs;          // central entry pointing at an earlier item's local header
  std::optional<uint32_t> localCrc;           // the local header's CRC-32 (a lie, or stated despite a descriptor)
  std::optional<uint64_t> localCompressedSize;  // likewise its compressed size
  std::string after;                          // bytes between this entry and the next
};

inline zipItem zipFile(std::string name, std::string data, uint32_t mode = 0644) {
  zipItem i;
  i.name = std::move(name);
  i.data = std::move(data);
  i.external = (0100000u | mode) << 16;
  return i;
}
inline zipItem zipDir(std::string name) {
  zipItem i;
  i.name = std::move(name);
  i.method = 0;
  i.external = (040755u << 16) | 0x10;
  return i;
}

struct zipOptions {
  bool zip64 = false;
  std::optional<uint64_t> count;  // a lying entry count in the end record
  std::string prefix;             // bytes before the archive
  bool prefixInOffsets = false;   // offsets count the prefix, as a self-extracting stub's do
  std::optional<uint16_t> narrowCount;  // ZIP64: the end record's own count instead of 0xFFFF
  std::string comment;
  std::string afterDirectory;         // bytes between the central directory and the end record(s)
  bool afterDirectoryInSize = false;  // the directory size the end records give counts them
};

inline void put16(std::string& out, uint64_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& out, uint64_t v) {
  put16(out, v & 0xFFFF);
  put16(out, (v >> 16) & 0xFFFF);
}
inline void put64(std::string& out, uint64_t v) {
  put32(out, v & 0xFFFFFFFF);
  put32(out, v >> 32);
}

inline std::string rawDeflate(const std::string& data) {
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, data.size()) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

inline std::string makeZip(const std::vector<zipItem>& items, const zipOptions& o = {}) {
  std::string out = o.prefix;
  std::string central;
  std::vector<uint64_t> offsets;
  for (const zipItem& item : items) {
    std::string payload = item.method == 8 ? rawDeflate(item.data) : item.data;
    uint32_t crc = item.crc.value_or(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(item.data.data()),
                                                                 static_cast<uInt>(item.data.size()))));
    uint64_t usize = item.declaredSize.value_or(item.data.size());
    uint64_t csize = item.method == 0 ? usize : payload.size();
    uint16_t flags = static_cast<uint16_t>(item.flags | (item.descriptor ? 0x0008 : 0));

    uint64_t base = o.prefixInOffsets ? 0 : o.prefix.size();
    uint64_t offset = out.size() - base;
    if (item.sameLocalAs) {
      offset = offsets[*item.sameLocalAs];
    } else {
      std::string localName = item.localName.value_or(item.name);
      uint32_t localCrc = item.localCrc.value_or(item.descriptor ? 0 : crc);
      uint64_t localCsize = item.localCompressedSize.value_or(item.descriptor ? 0 : csize);
      uint64_t localUsize = item.descriptor ? 0 : usize;
      std::string localExtra;
      if (o.zip64) {
        put16(localExtra, 1);
        put16(localExtra, 16);
        put64(localExtra, localUsize);
        put64(localExtra, localCsize);
      }
      put32(out, 0x04034b50);
      put16(out, o.zip64 ? 45 : 20);
      put16(out, flags);
      put16(out, item.method);
      put32(out, 0);  // time, date
      put32(out, localCrc);
      put32(out, o.zip64 ? 0xFFFFFFFF : localCsize);
      put32(out, o.zip64 ? 0xFFFFFFFF : localUsize);
      put16(out, localName.size());
      put16(out, localExtra.size());
      out += localName + localExtra + payload;
      if (item.descriptor) {
        put32(out, 0x08074b50);
        put32(out, crc);
        if (o.zip64) {
          put64(out, csize);
          put64(out, usize);
        } else {
          put32(out, csize);
          put32(out, usize);
        }
      }
      out += item.after;
    }
    offsets.push_back(offset);

    std::string extra;
    if (o.zip64) {
      put16(extra, 1);
      put16(extra, 24);
      put64(extra, usize);
      put64(extra, csize);
      put64(extra, offset);
    }
    put32(central, 0x02014b50);
    put16(central, item.creator);
    put16(central, o.zip64 ? 45 : 20);
    put16(central, flags);
    put16(central, item.method);
    put32(central, 0);
    put32(central, crc);
    put32(central, o.zip64 ? 0xFFFFFFFF : csize);
    put32(central, o.zip64 ? 0xFFFFFFFF : usize);
    put16(central, item.name.size());
    put16(central, extra.size());
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, item.external);
    put32(central, o.zip64 ? 0xFFFFFFFF : offset);
    central += item.name + extra;
  }
  uint64_t base = o.prefixInOffsets ? 0 : o.prefix.size();
  uint64_t centralOffset = out.size() - base;
  out += central + o.afterDirectory;
  const uint64_t directorySize = central.size() + (o.afterDirectoryInSize ? o.afterDirectory.size() : 0);
  uint64_t count = o.count.value_or(items.size());
  if (o.zip64) {
    uint64_t recordOffset = out.size() - base;
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, directorySize);
    put64(out, centralOffset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, recordOffset);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, o.zip64 ? o.narrowCount.value_or(0xFFFF) : count);
  put16(out, o.zip64 ? o.narrowCount.value_or(0xFFFF) : count);
  put32(out, o.zip64 ? 0xFFFFFFFF : directorySize);
  put32(out, o.zip64 ? 0xFFFFFFFF : centralOffset);
  put16(out, o.comment.size());
  out += o.comment;
  return out;
}

// Keeps a crafted archive as a fuzzing seed when KORVO_ZIP_SEED_DIR names a directory.
inline void saveSeed(const std::string& name, const std::string& bytes) {
  std::string dir = environmentValue("KORVO_ZIP_SEED_DIR");
  if (!dir.empty()) writeText(joinPath({dir, name + ".zip"}), bytes);
}

}  // namespace korvo::test
