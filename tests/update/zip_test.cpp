/*
 * Checks the zip reader against archives that makeZip builds in memory. An archive goes through
 * openBytes, and readAll then drains its entries so that the result can be compared with what was
 * put in. Crafted items and options make one header field disagree with another or with the data.
 * Lies about the archive's layout must make the open fail, while content that breaks its declared
 * size or checksum is found only on reading. One test swaps the in-memory bytes for a counting
 * source, to see how little is read before the limits apply.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "update/zip_reader.h"
#include "update/zip_writer.h"

namespace korvo {
namespace {

using test::makeZip;
using test::zipFile;
using test::zipItem;
using test::zipOptions;

Result<zipReader> openBytes(const std::string& bytes) { return zipReader::open(zipBytes(bytes)); }

// Reads an entry to its end, or returns the reader's error.
Result<std::string> readAll(const zipReader& zip, size_t index, size_t chunk = 7) {
  auto r = zip.openEntry(index);
  if (!r) return fail(r.error());
  // The buffer's size is what each read asks for, so chunk decides how often the reader has to
  // stop and resume in the middle of an entry.
  std::string out, buf(chunk, '\0');
  for (;;) {
    auto n = (*r)->read(buf);
    // An error after good chunks drops the text gathered so far: a caller gets the whole content
    // or an error, never a part.
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// Gives the same text on every run, and a shorter sample is a prefix of a longer one. The i / 13
// term shifts the pattern: letter 13 is (91 + 1) % 26 = 14, 'o', where i * 7 alone would give 'n'.
// The text repeats after 338 letters instead of 26, so it still deflates well.
std::string sample(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

TEST(ZipReader, ReadsStoredDeflatedDescriptorAndZip64) {
  std::string big = sample(300000);
  zipItem stored = zipFile("bin/stored.txt", "plain text");
  stored.method = 0;
  zipItem described = zipFile("bin/described.txt", big);
  described.descriptor = true;
  // The order matters: the checks below address these entries by index.
  std::vector<zipItem> items = {stored, zipFile("bin/deflated.txt", big), described, zipFile("bin/empty", "")};
  for (bool zip64 : {false, true}) {
    SCOPED_TRACE(zip64 ? "zip64" : "zip32");
    zipOptions o;
    o.zip64 = zip64;
    o.comment = "an archive comment";
    std::string bytes = makeZip(items, o);
    test::saveSeed(zip64 ? "zip64" : "zip32", bytes);
    auto zip = openBytes(bytes);
    ASSERT_TRUE(zip.has_value()) << zip.error().message();
    ASSERT_EQ(zip->entries().size(), 4u);
    EXPECT_EQ(zip->entries()[1].name, "bin/deflated.txt");
    EXPECT_EQ(zip->entries()[1].uncompressedSize, big.size());
    EXPECT_EQ(readAll(*zip, 0).value_or("<error>"), "plain text");
    // One read size is large and the next a single byte, so the output has to come out the same
    // however the reads cut it.
    EXPECT_EQ(readAll(*zip, 1, 65536).value_or("<error>"), big);
    EXPECT_EQ(readAll(*zip, 2, 1).value_or("<error>"), big);
    // The "<error>" fallback keeps a failed read apart from an entry that really is empty.
    EXPECT_EQ(readAll(*zip, 3).value_or("<error>"), "");
  }
}

TEST(ZipReader, ModesFromUnixOrDosAttributes) {
  struct row {
    const char* name;
    uint16_t creator;
    uint32_t external;
    zipFileType type;
    uint32_t permissions;
  } rows[] = {
      {"f", test::kUnixCreator, 0100755u << 16, zipFileType::regular, 0755},
      {"f", test::kUnixCreator, 0104755u << 16, zipFileType::regular, 04755},
      {"d/", test::kUnixCreator, 040700u << 16, zipFileType::directory, 0700},
      {"d/", test::kUnixCreator, 0, zipFileType::directory, 0},
      {"l", test::kUnixCreator, 0120777u << 16, zipFileType::symlink, 0777},
      {"l/", test::kUnixCreator, 0120777u << 16, zipFileType::symlink, 0777},
      {"c", test::kUnixCreator, 020644u << 16, zipFileType::charDevice, 0644},
      {"b", test::kUnixCreator, 060644u << 16, zipFileType::device, 0644},
      {"p", test::kUnixCreator, 010644u << 16, zipFileType::namedPipe, 0644},
      {"s", test::kUnixCreator, 0140644u << 16, zipFileType::socket, 0644},
      {"x", test::kUnixCreator, 0170644u << 16, zipFileType::irregular, 0644},
      {"f", test::kDosCreator, 0x20, zipFileType::regular, 0666},
      {"f", test::kDosCreator, 0x21, zipFileType::regular, 0444},
      {"d", test::kDosCreator, 0x10, zipFileType::directory, 0777},
      {"f", 0x0B14, 0x01, zipFileType::regular, 0444},   // NTFS
      {"f", 0x0714, 0xFFFFFFFF, zipFileType::regular, 0}, // Macintosh: nothing usable
  };
  for (const auto& r : rows) {
    zipEntry e;
    e.name = r.name;
    e.creator = r.creator;
    e.externalAttributes = r.external;
    EXPECT_EQ(e.type(), r.type) << r.name << " " << std::hex << r.external;
    EXPECT_EQ(e.permissions(), r.permissions) << r.name << " " << std::hex << r.external;
  }
}

TEST(ZipReader, ContentMustMatchDeclaredSizeAndChecksum) {
  std::string data = sample(5000);
  zipItem badCrc = zipFile("a", data);
  // makeZip copies this value into the local header as well as the central one. The two headers
  // agree, so only a checksum taken over the unpacked data can expose it.
  badCrc.crc = 0x12345678;
  zipItem storedBadCrc = badCrc;
  storedBadCrc.method = 0;
  zipItem shorter = zipFile("a", data);
  // The item is deflated, so its compressed size stays true and only the unpacked size is off by
  // one: 4999 declared against 5000 produced.
  shorter.declaredSize = data.size() - 1;
  zipItem longer = zipFile("a", data);
  longer.declaredSize = data.size() + 1;
  zipItem largest = zipFile("a", data);  // the room left for output must not wrap to nothing
  largest.declaredSize = UINT64_MAX;
  // A size of 2^64-1 needs the 64-bit fields; the 32-bit ones would cut it to 0xFFFFFFFF.
  zipOptions zip64;
  zip64.zip64 = true;
  struct row {
    const char* what;
    zipItem item;
    const char* message;
    zipOptions options = {};
  } rows[] = {
      {"crc", badCrc, "zip: checksum error"},
      {"stored crc", storedBadCrc, "zip: checksum error"},
      {"declared smaller", shorter, "zip: entry longer than its declared size"},
      {"declared larger", longer, "zip: entry shorter than its declared size"},
      {"declared 2^64-1", largest, "zip: entry shorter than its declared size", zip64},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::string bytes = makeZip({r.item}, r.options);
    test::saveSeed(std::string("content-") + r.what, bytes);
    auto zip = openBytes(bytes);
    // The open has to succeed here, since these lies can be seen only by unpacking the data.
    ASSERT_TRUE(zip.has_value()) << zip.error().message();
    auto got = readAll(*zip, 0, 1000);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), r.message);
  }
}

TEST(ZipReader, RefusesMalformedAndHostileArchives) {
  std::string data = sample(4000);
  auto item = [&](const char* name) { return zipFile(name, data); };
  std::string honest = makeZip({item("a"), item("b")});

  zipItem sameHeader = item("a");
  // The index refers to the item list given to makeZip, which then writes just a central record
  // pointing at item 0's local header, with no header or data of its own.
  sameHeader.sameLocalAs = 0;
  zipItem otherName = item("b");
  otherName.sameLocalAs = 0;
  zipItem lyingLocal = item("a");
  lyingLocal.localName = "b";
  zipItem encrypted = item("a");
  encrypted.flags = 0x0001;
  zipItem bzip2 = item("a");
  // makeZip deflates for method 8 only, so this entry holds the plain bytes under another method
  // number.
  bzip2.method = 12;
  zipItem storedLonger = item("a");  // its data runs over the next entry's header
  storedLonger.method = 0;
  // For a stored item the declared size also becomes the compressed size. The 4040 bytes run over
  // the 31-byte local header of "b" (30 fixed bytes and a one-letter name) and 9 bytes into its
  // data.
  storedLonger.declaredSize = data.size() + 40;
  zipItem badDescriptor = item("a");
  badDescriptor.descriptor = true;
  std::string describedBytes = makeZip({badDescriptor});
  // Skips the 4 signature bytes to flip one bit in the descriptor's CRC, which then no longer
  // matches the central directory's.
  describedBytes[describedBytes.find(std::string("PK\x07\x08", 4)) + 4] ^= 0x01;

  zipOptions zip64Lie;
  zip64Lie.zip64 = true;
  zip64Lie.count = 1ull << 40;
  zipOptions prepended;
  // Offsets leave these 17 bytes out, so the first local header is declared at 0 but lies at 17.
  prepended.prefix = "#!/bin/sh\nexit 0\n";
  zipOptions countLie;
  countLie.count = 3;
  std::string trailing = honest + "junk";
  // With no comment, the end record closes the file, so this leaves 21 of its 22 bytes.
  std::string truncated = honest.substr(0, honest.size() - 1);

  // Archives that ZIP tools read differently: a scanner could see other contents than we install.
  zipItem localCrc = item("a");
  localCrc.localCrc = 0x12345678;
  zipItem localSize = item("a");  // stored: a tool going by the local header reads 100 bytes less
  localSize.method = 0;
  localSize.localCompressedSize = data.size() - 100;
  zipItem deferredLie = item("a");
  deferredLie.descriptor = true;
  // A local header that defers to a descriptor normally has 0 here; 5 is neither that nor the real
  // size.
  deferredLie.localCompressedSize = 5;
  zipItem gapAfter = item("a");
  // The same item serves two rows: followed by "b" the gap lies between entries, and as the last
  // item it lies before the directory.
  gapAfter.after = "hidden bytes";
  zipOptions stub;
  stub.prefix = "MZ a stub whose offsets were adjusted";
  // Unlike the prepended script, every offset is right here; the only thing wrong is that bytes
  // come before the first entry.
  stub.prefixInOffsets = true;
  zipOptions earlier;
  // Read from the front, the file starts with an entry "evil"; read from the end record, it holds
  // just "a".
  earlier.prefix = makeZip({item("evil")});
  earlier.prefixInOffsets = true;
  zipOptions signatureInComment;
  // A search backwards from the end of the file meets this signature before the real end record.
  signatureInComment.comment = "see PK\x05\x06 here";
  zipOptions narrowDiffers;
  narrowDiffers.zip64 = true;
  // The 64-bit end record says 1 entry while the 32-bit one says 2.
  narrowDiffers.narrowCount = 2;
  // Bytes between the central directory and the end record: a reader that looks for the directory
  // from the end record backwards would find other entries there.
  zipOptions afterDirectory;
  afterDirectory.afterDirectory = "PK\x01\x02 hidden bytes";
  zipOptions afterDirectoryCounted = afterDirectory;
  // Directory offset plus size now lands exactly on the end record, so that sum alone does not
  // reveal the extra bytes.
  afterDirectoryCounted.afterDirectoryInSize = true;
  zipOptions afterDirectory64 = afterDirectory;
  afterDirectory64.zip64 = true;

  struct row {
    const char* what;
    std::string bytes;
  } rows[] = {
      {"overlap-same-header", makeZip({item("a"), sameHeader})},
      {"overlap-other-name", makeZip({item("a"), otherName})},
      {"local-name-differs", makeZip({lyingLocal})},
      {"encrypted", makeZip({encrypted})},
      {"bzip2", makeZip({bzip2})},
      {"stored-overruns-next", makeZip({storedLonger, item("b")})},
      {"descriptor-differs", describedBytes},
      {"zip64-count-lie", makeZip({item("a")}, zip64Lie)},
      {"count-lie", makeZip({item("a")}, countLie)},
      {"prepended", makeZip({item("a")}, prepended)},
      {"trailing-bytes", trailing},
      {"truncated", truncated},
      {"empty", ""},
      {"not-zip", std::string(100, 'x')},
      {"local-crc-differs", makeZip({localCrc})},
      {"local-size-differs", makeZip({localSize})},
      {"deferred-local-size-differs", makeZip({deferredLie})},
      {"gap-between-entries", makeZip({gapAfter, item("b")})},
      {"gap-before-directory", makeZip({item("a"), gapAfter})},
      {"stub-with-adjusted-offsets", makeZip({item("a")}, stub)},
      {"earlier-archive", makeZip({item("a")}, earlier)},
      {"end-signature-in-comment", makeZip({item("a")}, signatureInComment)},
      {"zip64-end-record-differs", makeZip({item("a")}, narrowDiffers)},
      {"gap-after-directory", makeZip({item("a")}, afterDirectory)},
      {"gap-after-directory-counted-in-its-size", makeZip({item("a")}, afterDirectoryCounted)},
      {"zip64-gap-after-directory", makeZip({item("a")}, afterDirectory64)},
  };

  // The strict checks leave what writers really do alone: values repeated beside a data
  // descriptor, a ZIP64 end record that the 32-bit one repeats, an empty archive, a comment.
  zipItem repeated = item("a");
  repeated.descriptor = true;
  repeated.localCrc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  // rawDeflate is what makeZip uses for the payload, so this is the true compressed size. The
  // local unpacked size stays 0, as the descriptor has it.
  repeated.localCompressedSize = test::rawDeflate(data).size();
  zipOptions narrowAgrees;
  narrowAgrees.zip64 = true;
  narrowAgrees.narrowCount = 1;
  zipOptions commented;
  // The space ends the hex escape; without it, "\x05a" would be read as the single character 0x5a.
  commented.comment = "PK\x05 almost";
  for (const std::string& accepted : {honest, makeZip({repeated, item("b")}), makeZip({item("a")}, narrowAgrees),
                                      makeZip({}), makeZip({item("a")}, commented)}) {
    auto zip = openBytes(accepted);
    ASSERT_TRUE(zip.has_value()) << zip.error().message();
    for (size_t i = 0; i < zip->entries().size(); ++i) EXPECT_EQ(readAll(*zip, i).value_or("<error>"), data);
  }
  for (const auto& r : rows) {
    test::saveSeed(std::string("hostile-") + r.what, r.bytes);
    // Opening alone must refuse the archive; no entry is read, so a lie found only while unpacking
    // would fail the row.
    auto zip = openBytes(r.bytes);
    EXPECT_FALSE(zip.has_value()) << r.what << " opened";
  }
}

// A file of `size` bytes, zeros but for an end record at its end; it counts what is read from it.
class declaredOnlySource final : public zipSource {
 public:
  // Builds a 22-byte end record without a comment. The directory offset is chosen so that the
  // directory ends where the record starts: with directorySize = size - 22 it comes to 0. The
  // entry count is cut to 16 bits.
  declaredOnlySource(uint64_t size, uint64_t entries, uint64_t directorySize, uint64_t* bytesRead)
      : size_(size), bytesRead_(bytesRead) {
    test::put32(end_, 0x06054b50);
    test::put32(end_, 0);
    test::put16(end_, entries);
    test::put16(end_, entries);
    test::put32(end_, directorySize);
    test::put32(end_, size - 22 - directorySize);
    test::put16(end_, 0);
  }
  uint64_t size() const override { return size_; }
  Error readAt(uint64_t offset, std::span<char> out) override {
    *bytesRead_ += out.size();
    for (size_t i = 0; i < out.size(); ++i) {
      uint64_t at = offset + i;
      // The last 22 positions come from end_ and the rest are made up as zeros, so a 200 MB file
      // takes no memory.
      out[i] = at >= size_ - end_.size() ? end_[at - (size_ - end_.size())] : '\0';
    }
    return {};
  }

 private:
  uint64_t size_;
  // Points at the caller's counter, because the source itself is handed over to open and the test
  // can't ask it afterwards.
  uint64_t* bytesRead_;
  std::string end_;
};

// What an archive declares is checked before anything is read or reserved for it: a 200 MB
// directory of garbage cost 412 MB of memory before.
TEST(ZipReader, DeclaredCountAndDirectorySizeAreCheckedFirst) {
  constexpr uint64_t kFile = 200ull << 20;
  struct row {
    const char* what;
    uint64_t entries;
    uint64_t directorySize;
    const char* message;
  } rows[] = {
      {"directory", 1000, kFile - 22, "zip: central directory too large"},
      {"count", 0xFFFF, kMaxZipDirectorySize, "count refused"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    uint64_t bytesRead = 0;
    auto zip = zipReader::open(std::make_unique<declaredOnlySource>(kFile, r.entries, r.directorySize, &bytesRead),
                               [&](uint64_t entries, uint64_t directorySize) -> Error {
                                 EXPECT_EQ(entries, r.entries);
                                 EXPECT_EQ(directorySize, r.directorySize);
                                 return entries > 1000 ? Error::make("count refused") : Error();
                               });
    ASSERT_FALSE(zip.has_value());
    EXPECT_EQ(zip.error().message(), r.message);
    // An end record with the longest comment takes 22 + 65535 = 65557 bytes, which fits; reading
    // any real share of the directory would not.
    EXPECT_LE(bytesRead, 70000u);  // the tail that holds the end record
  }
}

TEST(ZipReader, EveryPrefixAndEveryByteFlipFailsCleanly) {
  zipItem described = zipFile("bin/d", sample(300));
  described.descriptor = true;
  std::string bytes = makeZip({zipFile("bin/a", sample(200)), described, test::zipDir("bin/")});
  // Each cut loses at least the last byte of the end record, so no prefix is a whole archive.
  for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(openBytes(bytes.substr(0, n)).has_value()) << n;
  // A flipped byte may still leave a readable archive; it must never read back wrong content.
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::string flipped = bytes;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x40);
    auto zip = openBytes(flipped);
    if (!zip) continue;
    for (size_t e = 0; e < zip->entries().size(); ++e) {
      auto content = readAll(*zip, e, 64);
      // The flip may have hit the name, so content is compared only under a known name. One
      // flipped bit can't turn "bin/a" into "bin/d" or back.
      if (content && zip->entries()[e].name == "bin/a") {
        EXPECT_EQ(*content, sample(200)) << i;
      }
      if (content && zip->entries()[e].name == "bin/d") {
        EXPECT_EQ(*content, sample(300)) << i;
      }
    }
  }
}

}  // namespace
}  // namespace korvo
