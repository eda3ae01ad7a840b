#include "update/extract.h"

#include <array>
#include <unordered_map>
#include <vector>

#include "base/casefold.h"
#include "base/format.h"
#include "base/parallel.h"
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

// Staged files are renamed into the installation, which must find them durable: each one's
// write-back starts as soon as it is written (Windows flushes it from the worker), so the flush
// of the whole staged tree before the swap mostly waits for writes already under way.
class diskEntryFile final : public entryFile {
 public:
  explicit diskEntryFile(file f) : f_(std::move(f)) {}
  Error write(std::string_view bytes) override { return f_.write(bytes); }
  Error close() override {
    auto flushed = flushWritten(f_);
    Error closed = f_.close();
    if (!flushed) return flushed.error();
    return closed;
  }

 private:
  file f_;
};

// The target below `base` (already clean) for a relative path, which must stay below it.
Result<std::string> entryTarget(const std::string& base, const std::string& relative) {
  std::string target = joinPath({base, relative});
  if (!target.starts_with(base + pathSeparator())) return fail(Error::make("更新包路径越界"));
  return target;
}

// Creates the file of an entry (its directory exists) and copies the content into it.
Error writeEntryFile(const std::string& target, std::string_view relative, uint32_t mode, byteReader& content,
                     int64_t expectedSize, const entryFileOpener& open) {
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

// The paths the entries so far take, each as a file or a directory (a file's parents are
// directories), compared the platform's way.
class takenPaths {
 public:
  // False when `relative` is taken already, unless both are directories, or lies below a file.
  bool take(std::string_view relative, bool directory) {
    std::string key = kWindows ? foldCase(relative) : std::string(relative);
    for (size_t at = key.find(pathSeparator()); at != std::string::npos; at = key.find(pathSeparator(), at + 1)) {
      auto parent = kinds_.try_emplace(key.substr(0, at), true).first;
      if (!parent->second) return false;
    }
    auto [it, fresh] = kinds_.try_emplace(std::move(key), directory);
    return fresh || (directory && it->second);
  }

 private:
  std::unordered_map<std::string, bool> kinds_;  // true for a directory
};

struct plannedEntry {
  size_t index;  // in the archive
  std::string target;
  uint32_t permissions;
  bool directory;
};

// Every check of the archive's entries, in their order, before anything is written: the first
// bad entry gives the error the writing loop would have met first.
Result<std::vector<plannedEntry>> planEntries(const std::vector<zipEntry>& entries, const std::string& base,
                                              const updateManifest& manifest) {
  std::vector<plannedEntry> plan;
  plan.reserve(entries.size());
  takenPaths taken;
  uint64_t total = 0;
  const uint64_t limit = manifest.uncompressedSize > 0 ? static_cast<uint64_t>(manifest.uncompressedSize) : 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const zipEntry& entry = entries[i];
    zipFileType type = entry.type();
    if (type != zipFileType::regular && type != zipFileType::directory)
      return fail(errorf("更新包包含链接或特殊文件: %s", entry.name));
    uint32_t permissions = entry.permissions();
    if (permissions & 07000) return fail(errorf("更新包包含危险权限: %s", entry.name));
    if (entry.uncompressedSize > limit - total) return fail(Error::make("更新包解压大小超过清单值"));
    total += entry.uncompressedSize;

    auto relative = safeArchivePath(entry.name);
    if (!relative) return fail(relative.error());
    if (relative->empty()) continue;
    auto target = entryTarget(base, *relative);
    if (!target) return fail(target.error());
    bool directory = type == zipFileType::directory;
    if (!taken.take(*relative, directory))
      return fail(Error::system(sformat("更新包包含重复路径: %s", entry.name), {0, systemErrorKind::alreadyExists}));
    plan.push_back({i, std::move(*target), permissions, directory});
  }
  if (total != limit)
    return fail(errorf("更新包解压大小不符，期望 %d，实际 %d", manifest.uncompressedSize, static_cast<int64_t>(total)));
  return plan;
}

// Directory entries and the parents of files, in entry order, so the workers only create files.
Error makeEntryDirectories(const std::vector<plannedEntry>& plan) {
  std::string lastParent;
  for (const plannedEntry& p : plan) {
    if (p.directory) {
      if (Error e = makeDirs(p.target, 0755)) return e;
      continue;
    }
    std::string parent = dirName(p.target);
    if (parent == lastParent) continue;
    if (Error e = makeDirs(parent, 0755)) return e;
    lastParent = std::move(parent);
  }
  return {};
}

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
  auto target = entryTarget(cleanPath(destination), relative);
  if (!target) return target.error();
  if (directory) return makeDirs(*target, 0755);
  if (Error e = makeDirs(dirName(*target), 0755)) return e;
  return writeEntryFile(*target, relative, mode, content, expectedSize, open);
}

Error extractZip(const std::string& archive, const std::string& destination, const updateManifest& manifest,
                 unsigned workers, const entryFileOpener& open) {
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

  const std::string base = cleanPath(destination);
  auto plan = planEntries(zip->entries(), base, manifest);
  if (!plan) return plan.error();
  if (Error e = makeEntryDirectories(*plan)) return e;

  std::vector<const plannedEntry*> files;
  for (const plannedEntry& p : *plan)
    if (!p.directory) files.push_back(&p);
  // Each worker reads its entry through its own reader; a CRC or size mismatch found here still
  // fails the whole extraction, with the error of the first failing entry in archive order.
  return runParallel(files.size(), workers, [&](size_t i) -> Error {
    const plannedEntry& p = *files[i];
    auto content = zip->openEntry(p.index);
    if (!content) return content.error();
    std::string_view relative = std::string_view(p.target).substr(base.size() + 1);
    return writeEntryFile(p.target, relative, p.permissions, **content,
                          static_cast<int64_t>(zip->entries()[p.index].uncompressedSize), open);
  });
}

Error extractPackage(const std::string& archive, const std::string& destination, const updateManifest& manifest,
                     unsigned workers) {
  if (Error e = makeDirs(destination, 0700)) return e;
  return extractZip(archive, destination, manifest, workers);
}
Result<std::string> findPackageRoot(const std::string& staging) {
  std::string program = std::string("korvo-pro") + kExeSuffix;
  auto info = lstatPath(joinPath({staging, "korvo", program}));
  if (!info || info->kind != fileKind::regular) return fail(errorf("更新包缺少 korvo/%s", program));
  return staging;
}

}  // namespace korvo
