#include "update/extract.h"

#include <array>
#include <vector>

#include "base/format.h"
#include "base/paths.h"
#include "platform/fs.h"
#include "base/target.h"
#include "base/utf8.h"
#include "update/zip_reader.h"

namespace korvo {
namespace {

// Windows takes at most 32767 UTF-16 units for a whole path and 255 for one element; 128 elements
// is deeper than any package needs and keeps making the directories cheap.
constexpr size_t kMaxNameUnits = 32767;
constexpr size_t kMaxElementUnits = 255;
constexpr size_t kMaxDepth = 128;

bool isTopLevelName(std::string_view element) {
  static constexpr std::array<std::string_view, 5> names = {"bin", "korvo", "static", "application.properties.example",
                                                            "使用说明.md"};
  for (auto n : names)
    if (element == n) return true;
  return element.ends_with(".bat");
}

char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Windows opens a device for CON, NUL, COM1 ... whatever the extension, and silently drops a
// trailing dot or space, so such an element would be written somewhere other than its name.
bool windowsUnsafeElement(std::string_view element) {
  if (element.ends_with('.') || element.ends_with(' ')) return true;
  std::string_view stem = element.substr(0, element.find('.'));
  while (stem.ends_with(' ')) stem.remove_suffix(1);
  std::string upper;
  for (char c : stem) upper += asciiUpper(c);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (upper == device) return true;
  if (upper.size() < 4 || (!upper.starts_with("COM") && !upper.starts_with("LPT"))) return false;
  std::string_view digit = std::string_view(upper).substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";  // ¹ ² ³
}

// A control character (C0, DEL or C1) or a byte that is not UTF-8. A NUL ends the name for the
// POSIX file layer ("bin\0.bat" would be written as "bin"), and Windows would store invalid bytes
// as U+FFFD: either way the file written is not the one the archive names.
bool hasControlOrInvalidByte(std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    auto [rune, length] = decodeUtf8(name.substr(i));
    if (rune == kInvalidRune || rune < 0x20 || (rune >= 0x7F && rune <= 0x9F)) return true;
    i += length;
  }
  return false;
}

std::vector<std::string_view> splitElements(std::string_view path, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = path.find(sep, start);
    out.push_back(path.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Error copyEntry(entryFile& out, byteReader& content, int64_t expectedSize, int64_t& written) {
  // Sized for the entry (one byte more shows a longer one at once), so small files stay cheap.
  constexpr int64_t kMaxBuffer = 256 * 1024;
  std::vector<char> buffer(static_cast<size_t>(expectedSize >= 0 && expectedSize < kMaxBuffer ? expectedSize + 1 : kMaxBuffer));
  for (;;) {
    auto n = content.read(buffer);
    if (!n) return n.error();
    if (*n == 0) return {};
    if (Error e = out.write(std::string_view(buffer.data(), *n))) return e;
    written += static_cast<int64_t>(*n);
  }
}

class diskEntryFile final : public entryFile {
 public:
  explicit diskEntryFile(file f) : f_(std::move(f)) {}
  Error write(std::string_view bytes) override { return f_.write(bytes); }
  Error close() override { return f_.close(); }

 private:
  file f_;
};

class emptyReader final : public byteReader {
 public:
  Result<size_t> read(std::span<char>) override { return size_t{0}; }
};

}  // namespace

// Windows path rules on both targets: the package is made for Windows, and a name that is
// unsafe there is refused everywhere.
Result<std::string> safeArchivePath(std::string_view name) {
  auto unsafe = [&] { return fail(errorf("更新包包含不安全路径: %s", name)); };
  if (hasControlOrInvalidByte(name) || utf16Length(name) > kMaxNameUnits || name.find('\\') != std::string_view::npos ||
      name.find(':') != std::string_view::npos || name.starts_with("//") || winpath::isAbs(name))
    return unsafe();
  std::string_view rest = name;
  if (rest.starts_with("./")) rest.remove_prefix(2);
  std::string cleaned = winpath::clean(rest);
  if (cleaned == ".") return std::string();
  if (cleaned == ".." || cleaned.starts_with("..\\")) return unsafe();

  std::vector<std::string_view> elements = splitElements(cleaned, '\\');
  if (elements.size() > kMaxDepth) return unsafe();
  for (size_t i = 0; i < elements.size(); ++i) {
    if (!isTopLevelName(elements[i])) continue;
    std::string relative;
    for (size_t j = i; j < elements.size(); ++j) {
      if (windowsUnsafeElement(elements[j]) || utf16Length(elements[j]) > kMaxElementUnits) return unsafe();
      if (j > i) relative += pathSeparator();
      relative += elements[j];
    }
    return relative;
  }
  if (elements.size() == 1 && lowerAscii(elements[0]).starts_with("korvo-pro-")) return std::string();
  return fail(errorf("更新包包含非白名单路径: %s", name));
}

Result<std::unique_ptr<entryFile>> createEntryFile(const std::string& path, uint32_t mode) {
  auto f = createExclusive(path, mode);
  if (!f) return fail(f.error());
  return std::unique_ptr<entryFile>(std::make_unique<diskEntryFile>(std::move(*f)));
}

Error writeArchiveEntry(const std::string& destination, const std::string& relative, uint32_t mode, bool directory,
                        byteReader& content, int64_t expectedSize, const entryFileOpener& open) {
  if (relative.empty()) return {};
  std::string base = cleanPath(destination);
  std::string target = joinPath({base, relative});
  if (!target.starts_with(base + pathSeparator())) return Error::make("更新包路径越界");
  if (directory) return makeDirs(target, 0755);

  if (Error e = makeDirs(dirName(target), 0755)) return e;
  uint32_t permissions = mode & 0777;
  auto out = open(target, permissions != 0 ? permissions : 0644);
  if (!out) return out.error();
  int64_t written = 0;
  Error copyError = copyEntry(**out, content, expectedSize, written);
  Error closeError = (*out)->close();
  if (copyError) return copyError;
  if (closeError) return closeError;
  if (written != expectedSize) return errorf("文件解压大小不符: %s", relative);
  return {};
}

Error extractZip(const std::string& archive, const std::string& destination, const updateManifest& manifest) {
  const char* notZip = "更新包不是有效的 ZIP";
  auto source = openZipFile(archive);
  if (!source) return Error::wrap(notZip, source.error());
  // The count is held to the manifest before the directory is read, so a directory that declares
  // millions of entries costs nothing.
  Error countError;
  auto zip = zipReader::open(std::move(*source), [&](uint64_t entries, uint64_t) {
    if (entries != static_cast<uint64_t>(manifest.fileCount))
      countError = errorf("更新包文件数不符，期望 %d，实际 %d", manifest.fileCount, entries);
    return countError;
  });
  if (countError) return countError;
  if (!zip) return Error::wrap(notZip, zip.error());
  const auto& entries = zip->entries();

  uint64_t total = 0;
  const uint64_t limit = manifest.uncompressedSize > 0 ? static_cast<uint64_t>(manifest.uncompressedSize) : 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const zipEntry& entry = entries[i];
    zipFileType type = entry.type();
    if (type != zipFileType::regular && type != zipFileType::directory)
      return errorf("更新包包含链接或特殊文件: %s", entry.name);
    uint32_t permissions = entry.permissions();
    if (permissions & 07000) return errorf("更新包包含危险权限: %s", entry.name);
    if (entry.uncompressedSize > limit - total) return Error::make("更新包解压大小超过清单值");
    total += entry.uncompressedSize;

    auto relative = safeArchivePath(entry.name);
    if (!relative) return relative.error();
    if (relative->empty()) continue;
    bool directory = type == zipFileType::directory;
    if (directory) {
      emptyReader none;
      if (Error e = writeArchiveEntry(destination, *relative, permissions, true, none, 0)) return e;
      continue;
    }
    auto content = zip->openEntry(i);
    if (!content) return content.error();
    if (Error e = writeArchiveEntry(destination, *relative, permissions, false, **content,
                                    static_cast<int64_t>(entry.uncompressedSize)))
      return e;
  }
  if (total != limit)
    return errorf("更新包解压大小不符，期望 %d，实际 %d", manifest.uncompressedSize, static_cast<int64_t>(total));
  return {};
}

Error extractPackage(const std::string& archive, const std::string& destination, const updateManifest& manifest) {
  if (Error e = makeDirs(destination, 0700)) return e;
  return extractZip(archive, destination, manifest);
}

Result<std::string> findPackageRoot(const std::string& staging) {
  std::string program = std::string("korvo-pro") + kExeSuffix;
  auto info = lstatPath(joinPath({staging, "korvo", program}));
  if (!info || info->kind != fileKind::regular) return fail(errorf("更新包缺少 korvo/%s", program));
  return staging;
}

}  // namespace korvo
