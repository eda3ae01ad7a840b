#include "update/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/fs.h"

namespace korvo {
namespace {

// Signatures are compared as little-endian numbers: the bytes 50 4B 05 06 ("PK", 5, 6) read
// through u32 give 0x06054b50.
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kDescriptorSignature = 0x08074b50;
// The sizes below cover the fixed part of each record; names, extra fields and comments follow it
// and are measured by length fields inside it.
constexpr size_t kEndSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr size_t kChunk = 256 * 1024;

Error invalid(std::string_view why) { return Error::make("zip: " + std::string(why)); }

// The caller must have made sure that two bytes exist at `at`. Going through uint8_t keeps a char
// above 0x7F from being sign-extended: the bytes 34 12 give 0x1234.
uint16_t u16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
// The upper half is widened before the shift, because a uint16_t would be promoted to int and
// could be shifted into its sign bit.
uint32_t u32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(u16(b, at)) | static_cast<uint32_t>(u16(b, at + 2)) << 16;
}
uint64_t u64(std::string_view b, size_t at) {
  return static_cast<uint64_t>(u32(b, at)) | static_cast<uint64_t>(u32(b, at + 4)) << 32;
}

// The range is checked before the buffer is allocated, so a length taken from the archive cannot
// ask for more memory than the source has bytes. Comparing with size - offset avoids offset +
// length, which could wrap around.
Result<std::string> readAt(zipSource& source, uint64_t offset, uint64_t length) {
  if (offset > source.size() || length > source.size() - offset) return fail(invalid("offset outside the file"));
  std::string out(static_cast<size_t>(length), '\0');
  if (Error e = source.readAt(offset, out)) return fail(e);
  return out;
}

// Owns the bytes it serves. A read of zero bytes exactly at the end passes the check; one byte
// more fails.
class memorySource final : public zipSource {
 public:
  explicit memorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_.size(); }
  Error readAt(uint64_t offset, std::span<char> out) override {
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return invalid("unexpected EOF");
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return {};
  }

 private:
  std::string bytes_;
};

// Positional reads only, so the workers that unpack entries share one handle.
class fileSource final : public zipSource {
 public:
  fileSource(file f, uint64_t size) : file_(std::move(f)), size_(size) {}
  uint64_t size() const override { return size_; }
  Error readAt(uint64_t offset, std::span<char> out) override {
    if (offset > size_ || out.size() > size_ - offset) return invalid("unexpected EOF");
    while (!out.empty()) {
      auto n = readFileAt(file_, offset, out);
      if (!n) return n.error();
      if (*n == 0) return invalid("unexpected EOF");
      offset += *n;
      out = out.subspan(*n);
    }
    return {};
  }

 private:
  const file file_;
  const uint64_t size_;
};

struct directoryEnd {
  uint64_t entries = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
  uint64_t end = 0;  // where the central directory must end: the next record's start
};

// A field of the 32-bit end record either says "see the ZIP64 record" or repeats its value.
bool agrees(uint64_t narrow, uint64_t escape, uint64_t wide) { return narrow == escape || narrow == wide; }

// The end record whose comment reaches exactly to the end of the file. Its comment must not hold
// another end signature: readers that take the first signature from the end would stop there.
Result<directoryEnd> readDirectoryEnd(zipSource& source) {
  uint64_t fileSize = source.size();
  if (fileSize < kEndSize) return fail(invalid("not a valid zip file"));
  // The comment's length is a 16-bit field, so the end record starts at most 22 + 65535 = 65557
  // bytes before the end of the file.
  uint64_t tailSize = std::min<uint64_t>(fileSize, kEndSize + 0xFFFF);
  auto tail = readAt(source, fileSize - tailSize, tailSize);
  if (!tail) return fail(tail.error());
  size_t at = tail->size() - kEndSize;
  // Searches backwards for a signature whose comment length fits exactly. In a 100-byte file
  // without a comment, at is 78 and the length field must be 100 - 78 - 22 = 0. Zero is tested
  // before the decrement because at is unsigned.
  for (;; --at) {
    if (u32(*tail, at) == kEndSignature && u16(*tail, at + 20) == tail->size() - at - kEndSize) break;
    if (at == 0) return fail(invalid("not a valid zip file"));
  }
  if (std::string_view(*tail).substr(at + kEndSize).find("PK\x05\x06") != std::string_view::npos)
    return fail(invalid("more than one end record"));
  std::string_view end = std::string_view(*tail).substr(at, kEndSize);
  // Turns the position within the tail into a position in the file.
  uint64_t endOffset = fileSize - tailSize + at;

  directoryEnd d;
  uint32_t disk = u16(end, 4), directoryDisk = u16(end, 6);
  uint64_t onDisk = u16(end, 8);
  d.entries = u16(end, 10);
  d.size = u32(end, 12);
  d.offset = u32(end, 16);
  // Without ZIP64 the directory must stop where this record begins; the ZIP64 branch moves the
  // limit back to its own record.
  d.end = endOffset;

  // The locator has a fixed place, the 20 bytes right before the end record. It is looked for even
  // when no 32-bit field holds an escape value, so a ZIP64 record cannot go unnoticed.
  if (endOffset >= kZip64LocatorSize) {
    auto locator = readAt(source, endOffset - kZip64LocatorSize, kZip64LocatorSize);
    if (!locator) return fail(locator.error());
    if (u32(*locator, 0) == kZip64LocatorSignature) {
      uint64_t recordOffset = u64(*locator, 8);
      // Accepts a total disk count of 0 as well as 1.
      if (u32(*locator, 4) != 0 || u32(*locator, 16) > 1) return fail(invalid("multi-disk archives are not supported"));
      uint64_t locatorOffset = endOffset - kZip64LocatorSize;
      // The first comparison keeps the subtraction in the second from wrapping; together they
      // leave room for the fixed 56 bytes before the locator.
      if (recordOffset > locatorOffset || locatorOffset - recordOffset < kZip64EndSize)
        return fail(invalid("ZIP64 end record outside the file"));
      // The record's own size field leaves out the signature and itself, 12 bytes in all. A record
      // without extensible data therefore declares 56 - 12 = 44.
      auto record = readAt(source, recordOffset, kZip64EndSize);
      if (!record) return fail(record.error());
      // The record (with any extensible data) must end where the locator begins.
      if (u32(*record, 0) != kZip64EndSignature || u64(*record, 4) != locatorOffset - recordOffset - 12)
        return fail(invalid("bad ZIP64 end record"));
      std::string_view r = *record;
      // Readers that look at the ZIP64 record only when a field says so would otherwise see another archive.
      if (!agrees(disk, 0xFFFF, u32(r, 16)) || !agrees(directoryDisk, 0xFFFF, u32(r, 20)) ||
          !agrees(onDisk, 0xFFFF, u64(r, 24)) || !agrees(d.entries, 0xFFFF, u64(r, 32)) ||
          !agrees(d.size, 0xFFFFFFFF, u64(r, 40)) || !agrees(d.offset, 0xFFFFFFFF, u64(r, 48)))
        return fail(invalid("end record differs from the ZIP64 end record"));
      // The ZIP64 values replace the narrow ones from here on, so the checks below apply to both
      // formats alike.
      disk = u32(r, 16);
      directoryDisk = u32(r, 20);
      onDisk = u64(r, 24);
      d.entries = u64(r, 32);
      d.size = u64(r, 40);
      d.offset = u64(r, 48);
      d.end = recordOffset;
    }
  }
  if (disk != 0 || directoryDisk != 0 || onDisk != d.entries) return fail(invalid("multi-disk archives are not supported"));
  // Bytes before or inside the archive shift every offset; refuse instead of guessing.
  if (d.offset > d.end || d.size != d.end - d.offset) return fail(invalid("central directory does not end at its end record"));
  // An entry takes at least 46 bytes, so a directory of 460 bytes can hold 10 at most. This bounds
  // the later reserve, and dividing avoids a product that could overflow.
  if (d.entries > d.size / kCentralSize) return fail(invalid("more entries than the central directory can hold"));
  return d;
}

// Fills the ZIP64 values of an entry from its extra field, for each field that says 0xFFFFFFFF.
Error readZip64Extra(std::string_view extra, zipEntry& e, bool needUncompressed, bool needCompressed,
                     bool needOffset) {
  // The ZIP64 field stores its values in a fixed order and only for the header fields that hold
  // the escape value, so the need flags decide what the bytes mean. With only needOffset set, the
  // first 8 bytes are the offset; with needUncompressed set too, they are the uncompressed size
  // and the offset comes next.
  bool found = false;
  while (!extra.empty()) {
    if (extra.size() < 4) return invalid("bad extra field");
    uint16_t tag = u16(extra, 0);
    uint16_t size = u16(extra, 2);
    if (size > extra.size() - 4) return invalid("bad extra field");
    std::string_view body = extra.substr(4, size);
    extra.remove_prefix(4 + size);
    // Only the first ZIP64 field supplies values. Later fields still pass through the length
    // checks above, so a malformed one is refused even after the values were found.
    if (tag != 0x0001 || found) continue;
    found = true;
    size_t at = 0;
    // Takes the next 8 bytes, or reports false when too few remain. The position moves only after
    // a successful take and so stays within body, which keeps the subtraction from wrapping.
    auto take = [&](uint64_t& field) {
      if (body.size() - at < 8) return false;
      field = u64(body, at);
      at += 8;
      return true;
    };
    if (needUncompressed && !take(e.uncompressedSize)) return invalid("bad ZIP64 extra field");
    if (needCompressed && !take(e.compressedSize)) return invalid("bad ZIP64 extra field");
    if (needOffset && !take(e.headerOffset)) return invalid("bad ZIP64 extra field");
  }
  // A field that is present but not needed is fine. One that is needed but absent is an error, as
  // 0xFFFFFFFF would otherwise pass for a real size or offset.
  if ((needUncompressed || needCompressed || needOffset) && !found) return invalid("missing ZIP64 extra field");
  return {};
}

// Loads the whole directory into memory, which is why open applies its limits first. The entries
// come back with dataOffset still 0; readLocalHeaders sets it.
Result<std::vector<zipEntry>> readCentralDirectory(zipSource& source, const directoryEnd& d) {
  auto directory = readAt(source, d.offset, d.size);
  if (!directory) return fail(directory.error());
  std::string_view rest = *directory;
  std::vector<zipEntry> entries;
  entries.reserve(static_cast<size_t>(d.entries));  // checked against the directory's size
  for (uint64_t i = 0; i < d.entries; ++i) {
    if (rest.size() < kCentralSize || u32(rest, 0) != kCentralSignature) return fail(invalid("bad central directory entry"));
    size_t nameLength = u16(rest, 28), extraLength = u16(rest, 30), commentLength = u16(rest, 32);
    // The signature check has already established that rest holds the fixed part, so the
    // subtraction cannot wrap. The three lengths are 16-bit values and their sum fits easily.
    if (rest.size() - kCentralSize < nameLength + extraLength + commentLength)
      return fail(invalid("bad central directory entry"));
    zipEntry e;
    e.creator = u16(rest, 4);
    e.flags = u16(rest, 8);
    e.method = u16(rest, 10);
    e.crc32 = u32(rest, 16);
    e.compressedSize = u32(rest, 20);
    e.uncompressedSize = u32(rest, 24);
    uint16_t diskStart = u16(rest, 34);
    e.externalAttributes = u32(rest, 38);
    e.headerOffset = u32(rest, 42);
    e.name = std::string(rest.substr(kCentralSize, nameLength));
    // The three conditions are evaluated before the call starts, so they see the raw 32-bit values
    // even though the function overwrites the same fields of e.
    if (Error err = readZip64Extra(rest.substr(kCentralSize + nameLength, extraLength), e,
                                   e.uncompressedSize == 0xFFFFFFFF, e.compressedSize == 0xFFFFFFFF,
                                   e.headerOffset == 0xFFFFFFFF))
      return fail(err);
    rest.remove_prefix(kCentralSize + nameLength + extraLength + commentLength);

    if (diskStart != 0) return fail(invalid("multi-disk archives are not supported"));
    // Bit 0 marks an encrypted entry and bit 6 strong encryption.
    if (e.flags & 0x0041) return fail(invalid("encrypted entries are not supported"));
    // 0 is stored and 8 is deflate, the two methods entryReader can deliver.
    if (e.method != 0 && e.method != 8) return fail(invalid("unsupported compression method"));
    // A stored entry is copied byte for byte by compressedSize, so differing sizes could never
    // pass the final length check.
    if (e.method == 0 && e.compressedSize != e.uncompressedSize) return fail(invalid("stored entry sizes differ"));
    entries.push_back(std::move(e));
  }
  // The declared count and the declared size must describe the same directory; leftover bytes
  // could be entries that another reader would list.
  if (!rest.empty()) return fail(invalid("central directory holds more than its entries"));
  return entries;
}

// The data descriptor after an entry's data, checked against the central entry; returns its length.
Result<uint64_t> checkDescriptor(zipSource& source, const zipEntry& e, uint64_t at, uint64_t limit, bool zip64) {
  // 24 bytes is the longest form: signature 4, CRC 4 and two 8-byte sizes. The caller guarantees
  // that at does not lie beyond limit.
  uint64_t available = std::min<uint64_t>(limit - at, 24);
  auto bytes = readAt(source, at, available);
  if (!bytes) return fail(bytes.error());
  std::string_view b = *bytes;
  // The signature is optional, so the layout with it is tried first and then the one without. The
  // second attempt also covers an unsigned descriptor whose CRC happens to equal the signature.
  for (size_t start : {size_t{4}, size_t{0}}) {
    if (start == 4 && (b.size() < 4 || u32(b, 0) != kDescriptorSignature)) continue;
    // Gives 16 or 12 bytes with 32-bit sizes and 24 or 20 with 64-bit ones, with and without the
    // signature.
    size_t length = start + (zip64 ? 20 : 12);
    if (b.size() < length || u32(b, start) != e.crc32) continue;
    uint64_t compressed = zip64 ? u64(b, start + 4) : u32(b, start + 4);
    uint64_t uncompressed = zip64 ? u64(b, start + 12) : u32(b, start + 8);
    if (compressed == e.compressedSize && uncompressed == e.uncompressedSize) return length;
  }
  return fail(invalid("data descriptor differs from the central directory"));
}

// What a local header declares for its entry, with ZIP64 values resolved.
struct localValues {
  uint32_t crc32;
  uint64_t compressedSize;
  uint64_t uncompressedSize;
  bool zip64;  // it carries a ZIP64 field, so a data descriptor has 64-bit sizes
};

// Borrows a zipEntry just to let readZip64Extra resolve the two sizes. A local header has no
// offset field, hence the final false.
Result<localValues> readLocalValues(std::string_view header, std::string_view extra) {
  zipEntry sizes;
  sizes.compressedSize = u32(header, 18);
  sizes.uncompressedSize = u32(header, 22);
  if (Error e = readZip64Extra(extra, sizes, sizes.uncompressedSize == 0xFFFFFFFF, sizes.compressedSize == 0xFFFFFFFF,
                               false))
    return fail(e);
  // A second pass over the extra field is needed because readZip64Extra does not report a ZIP64
  // field that neither size required. Its mere presence still widens the sizes in a data
  // descriptor.
  bool zip64 = false;
  for (std::string_view rest = extra; rest.size() >= 4; rest.remove_prefix(std::min<size_t>(rest.size(), 4 + u16(rest, 2))))
    zip64 = zip64 || u16(rest, 0) == 0x0001;
  return localValues{u32(header, 14), sizes.compressedSize, sizes.uncompressedSize, zip64};
}

// A local header must say what its central entry says, or, with the values deferred to a data
// descriptor, nothing: ZIP tools that read local headers would otherwise see other contents.
bool localAgrees(const localValues& local, const zipEntry& e, bool deferred) {
  // Each value is judged by itself: with deferral a local CRC of 0 passes, but any other value
  // must match. Without deferral 0 passes only if the central entry says 0 too.
  auto same = [&](uint64_t value, uint64_t central) { return value == central || (deferred && value == 0); };
  return same(local.crc32, e.crc32) && same(local.compressedSize, e.compressedSize) &&
         same(local.uncompressedSize, e.uncompressedSize);
}

// Reads each local header, checks it against its central entry and records where the data lies;
// then makes sure the entries and the central directory tile the file from its first byte, with
// no gap (room for a hidden archive or a stub) and no byte shared.
Error readLocalHeaders(zipSource& source, const directoryEnd& d, std::vector<zipEntry>& entries) {
  // A half-open range covering header, name, extra field, data and descriptor of one entry.
  struct span {
    uint64_t begin, end;
  };
  std::vector<span> spans;
  spans.reserve(entries.size());
  for (zipEntry& e : entries) {
    // Local headers must lie wholly before the central directory. This also keeps the later
    // subtraction from d.offset from wrapping.
    if (e.headerOffset > d.offset || d.offset - e.headerOffset < kLocalSize) return invalid("local header outside the file");
    auto header = readAt(source, e.headerOffset, kLocalSize);
    if (!header) return header.error();
    if (u32(*header, 0) != kLocalSignature) return invalid("bad local header");
    uint16_t flags = u16(*header, 6);
    size_t nameLength = u16(*header, 26), extraLength = u16(*header, 28);
    uint64_t afterHeader = e.headerOffset + kLocalSize;
    if (d.offset - afterHeader < nameLength + extraLength) return invalid("local header outside the file");
    auto nameAndExtra = readAt(source, afterHeader, nameLength + extraLength);
    if (!nameAndExtra) return nameAndExtra.error();
    std::string_view localName = std::string_view(*nameAndExtra).substr(0, nameLength);
    if (localName != e.name) return invalid("local header name differs from the central directory");
    // Encryption, a data descriptor and UTF-8 names: each changes how the entry is read.
    if (u16(*header, 8) != e.method || (flags & 0x0809) != (e.flags & 0x0809))
      return invalid("local header differs from the central directory");
    // Bit 3 says that CRC and sizes follow the data in a descriptor.
    bool deferred = (flags & 0x0008) != 0;
    auto local = readLocalValues(*header, std::string_view(*nameAndExtra).substr(nameLength));
    if (!local) return local.error();
    if (!localAgrees(*local, e, deferred)) return invalid("local header differs from the central directory");

    // Uses the local header's own extra length, which may differ from the central one; an offset
    // computed from the central lengths could miss the data.
    e.dataOffset = afterHeader + nameLength + extraLength;
    if (e.dataOffset > d.offset || d.offset - e.dataOffset < e.compressedSize) return invalid("entry data outside the file");
    uint64_t end = e.dataOffset + e.compressedSize;
    if (deferred) {
      // The descriptor does not state its own width, so it is inferred: 64-bit when a size reaches
      // the escape value or the local header carries a ZIP64 field.
      bool zip64 = e.compressedSize >= 0xFFFFFFFF || e.uncompressedSize >= 0xFFFFFFFF || local->zip64;
      auto length = checkDescriptor(source, e, end, d.offset, zip64);
      if (!length) return length.error();
      end += *length;
    }
    spans.push_back({e.headerOffset, end});
  }
  // The central directory may list entries in another order than they have in the file, so they
  // are sorted before being compared with their neighbours.
  std::sort(spans.begin(), spans.end(), [](const span& a, const span& b) { return a.begin < b.begin; });
  // Entries at [0,100) and [100,250) need the directory at 250. A second entry starting at 90
  // overlaps and one starting at 110 leaves a gap. Two central entries naming the same local
  // header also count as an overlap.
  uint64_t next = 0;
  for (const span& s : spans) {
    if (s.begin < next) return invalid("entries overlap");
    if (s.begin > next) return invalid("bytes between entries");
    next = s.end;
  }
  // With no entries next is still 0, so an empty archive must begin with its end records.
  if (next != d.offset) return invalid("bytes between the entries and the central directory");
  return {};
}

// Streams one entry; start must succeed before the first read. Bytes are handed out before the CRC
// can be known, so a caller must treat them as provisional until read returns 0 for a non-empty
// buffer. The entry is copied and the source shared, so the reader may outlive its zipReader.
class entryReader final : public byteReader {
 public:
  entryReader(std::shared_ptr<zipSource> source, const zipEntry& entry) : source_(std::move(source)), entry_(entry) {}
  ~entryReader() override {
    if (inflating_) inflateEnd(&stream_);
  }

  Error start() {
    if (entry_.method != 8) return {};
    std::memset(&stream_, 0, sizeof stream_);
    // Negative window bits select raw deflate, without zlib's header and checksum; that is why the
    // CRC is computed in read.
    if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) return invalid("cannot start inflate");
    inflating_ = true;
    // Small entries get a small buffer, and the extra byte keeps it from being empty when the
    // compressed size is 0.
    input_.resize(static_cast<size_t>(std::min<uint64_t>(kChunk, entry_.compressedSize)) + 1);
    return {};
  }

  Result<size_t> read(std::span<char> buffer) override {
    // An error is permanent: later calls repeat it instead of resuming in the middle of a broken
    // stream.
    if (failed_) return fail(*failed_);
    if (done_) return size_t{0};
    // This 0 does not mean the end of the entry; no check has run and no state changes.
    if (buffer.empty()) return size_t{0};
    auto got = entry_.method == 8 ? inflateSome(buffer) : copySome(buffer);
    if (!got) {
      failed_ = got.error();
      return got;
    }
    if (*got > 0) {
      // Covers exactly the bytes returned to the caller, in order, starting from zlib's initial
      // value 0.
      crc_ = static_cast<uint32_t>(crc32_z(crc_, reinterpret_cast<const Bytef*>(buffer.data()), *got));
      return got;
    }
    // The end: only now is the entry known to be complete and intact.
    if (produced_ != entry_.uncompressedSize) return failWith(invalid("entry shorter than its declared size"));
    if (crc_ != entry_.crc32) return failWith(invalid("checksum error"));
    done_ = true;
    return size_t{0};
  }

 private:
  Result<size_t> failWith(Error e) {
    failed_ = e;
    return fail(e);
  }

  // Returns 0 once compressedSize bytes are delivered, which sends read into its final checks.
  Result<size_t> copySome(std::span<char> buffer) {
    uint64_t left = entry_.compressedSize - consumed_;
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    if (n == 0) return size_t{0};
    if (Error e = source_->readAt(entry_.dataOffset + consumed_, buffer.first(n))) return fail(e);
    consumed_ += n;
    produced_ += n;
    return n;
  }

  Result<size_t> inflateSome(std::span<char> buffer) {
    // One byte beyond the declared size is enough to know the entry runs long. The sum is kept
    // from wrapping: a declared size of 2^64-1 would otherwise leave no room and never progress.
    uint64_t left = entry_.uncompressedSize - produced_;
    // zlib counts output space in 32 bits, so a larger buffer is filled over several calls.
    size_t want = std::min<size_t>(buffer.size(), UINT32_MAX);
    // With 10 bytes declared and 10 produced, left is 0 and want is 1: a further byte raises
    // produced_ to 11 and is refused below. As left is smaller than want here, the extra byte
    // still fits the buffer.
    if (left < want) want = static_cast<size_t>(left) + 1;
    stream_.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream_.avail_out = static_cast<uInt>(want);
    // inflate may use up input without giving output, for example while reading code tables.
    // Returning 0 then would look like the end, so the loop runs until a byte appears, the stream
    // ends or an error occurs.
    while (stream_.avail_out == want && !ended_) {
      if (stream_.avail_in == 0 && consumed_ < entry_.compressedSize) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(entry_.compressedSize - consumed_, input_.size()));
        if (Error e = source_->readAt(entry_.dataOffset + consumed_, std::span<char>(input_.data(), n))) return fail(e);
        consumed_ += n;
        stream_.next_in = reinterpret_cast<Bytef*>(input_.data());
        stream_.avail_in = static_cast<uInt>(n);
      }
      int rc = inflate(&stream_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        // The deflate stream must end exactly with the compressed size; input left in the buffer
        // or still unread is extra data.
        if (stream_.avail_in != 0 || consumed_ != entry_.compressedSize) return fail(invalid("data after the compressed stream"));
      } else if (rc == Z_BUF_ERROR && stream_.avail_in == 0 && consumed_ == entry_.compressedSize) {
        // Z_BUF_ERROR means no progress was possible. It is fatal only when no input is left to
        // fetch; otherwise the next round refills the buffer.
        return fail(invalid("compressed data ends early"));
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return fail(invalid("corrupt compressed data"));
      }
    }
    size_t got = want - stream_.avail_out;
    produced_ += got;
    if (produced_ > entry_.uncompressedSize) return fail(invalid("entry longer than its declared size"));
    return got;
  }

  std::shared_ptr<zipSource> source_;
  zipEntry entry_;
  // zlib's inflate state points back to this struct, so the reader must keep its address after
  // start. openEntry therefore creates it on the heap first.
  z_stream stream_{};
  bool inflating_ = false;
  // Set when deflate's end marker was seen; done_ is set later, once length and CRC have matched
  // as well.
  bool ended_ = false;
  bool done_ = false;
  std::optional<Error> failed_;
  std::vector<char> input_;
  // Compressed bytes fetched from the source, including those still waiting in input_ for inflate.
  uint64_t consumed_ = 0;
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
};

}  // namespace

// The high byte of creator names the system whose attribute layout applies. For Unix, attributes
// of 0x81A40000 hold mode 0x81A4: the type bits 0x8000 mean a regular file, and the rest is 0644.
zipFileType zipEntry::type() const {
  uint8_t os = static_cast<uint8_t>(creator >> 8);
  zipFileType t = zipFileType::regular;
  if (os == 3 || os == 19) {  // Unix, OS X
    switch ((externalAttributes >> 16) & 0xF000) {
      // Type bits of 0 mean that the creator stored none, which counts as a regular file.
      case 0x0000: case 0x8000: t = zipFileType::regular; break;
      case 0x4000: t = zipFileType::directory; break;
      case 0xA000: t = zipFileType::symlink; break;
      case 0x6000: t = zipFileType::device; break;
      case 0x2000: t = zipFileType::charDevice; break;
      case 0x1000: t = zipFileType::namedPipe; break;
      case 0xC000: t = zipFileType::socket; break;
      default: t = zipFileType::irregular; break;
    }
  } else if ((os == 0 || os == 11 || os == 14) && (externalAttributes & 0x10)) {  // MS-DOS, NTFS, VFAT
    t = zipFileType::directory;
  }
  // The trailing slash only turns a regular file into a directory; a symlink or device with such a
  // name keeps its type.
  if (t == zipFileType::regular && name.ends_with('/')) t = zipFileType::directory;
  return t;
}

// For MS-DOS style attributes the mode is made up: a read-only directory gets 0777 without the
// write bits, 0555. Other creators give 0, which looks the same as a stored mode of 0.
uint32_t zipEntry::permissions() const {
  uint8_t os = static_cast<uint8_t>(creator >> 8);
  if (os == 3 || os == 19) return (externalAttributes >> 16) & 07777;
  if (os == 0 || os == 11 || os == 14) {
    uint32_t perm = (externalAttributes & 0x10) ? 0777 : 0666;
    if (externalAttributes & 0x01) perm &= ~0222u;  // read-only
    return perm;
  }
  return 0;
}

Result<std::unique_ptr<zipSource>> openZipFile(const std::string& path) {
  auto f = openRead(path);
  if (!f) return fail(f.error());
  auto size = f->size();
  if (!size) return fail(size.error());
  return std::unique_ptr<zipSource>(std::make_unique<fileSource>(std::move(*f), *size));
}

std::unique_ptr<zipSource> zipBytes(std::string bytes) { return std::make_unique<memorySource>(std::move(bytes)); }

Result<zipReader> zipReader::open(std::unique_ptr<zipSource> source, const zipDirectoryCheck& check) {
  auto end = readDirectoryEnd(*source);
  if (!end) return fail(end.error());
  // The caller's check runs before the built-in limits, so its error is the one reported when both
  // would refuse. An empty function is skipped.
  if (check) {
    if (Error e = check(end->entries, end->size)) return fail(e);
  }
  if (end->entries > kMaxZipEntries) return fail(invalid("too many entries"));
  if (end->size > kMaxZipDirectorySize) return fail(invalid("central directory too large"));
  auto entries = readCentralDirectory(*source, *end);
  if (!entries) return fail(entries.error());
  // Must come after the central directory was read, since it compares against those entries and
  // completes them with dataOffset. Only then does a zipReader exist, so its entries have passed
  // both stages.
  if (Error e = readLocalHeaders(*source, *end, *entries)) return fail(e);
  return zipReader(std::shared_ptr<zipSource>(std::move(source)), std::move(*entries));
}

// The index follows the order of entries(). Each call starts a new reader with its own progress,
// so an entry can be read more than once.
Result<std::unique_ptr<byteReader>> zipReader::openEntry(size_t index) const {
  if (index >= entries_.size()) return fail(invalid("no such entry"));
  auto reader = std::make_unique<entryReader>(source_, entries_[index]);
  if (Error e = reader->start()) return fail(e);
  return std::unique_ptr<byteReader>(std::move(reader));
}

}  // namespace korvo
