#include "frame/properties.h"

#include <vector>

#include "base/paths.h"
#include "base/utf8.h"
#include "platform/fs.h"

namespace korvo {
namespace {

void parseLine(std::string_view line, propertyTable& table) {
  line = trimSpace(line);
  if (line.empty() || line[0] == '#' || line[0] == '!') return;
  // Only the first '=' splits: a=b=c stores b=c under a. A repeated key keeps its last value,
  // because set overwrites.
  size_t eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return;
  table.set(std::string(trimSpace(line.substr(0, eq))), std::string(trimSpace(line.substr(eq + 1))));
}

bool lineMatchesKey(std::string_view line, std::string_view key) {
  line = trimSpace(line);
  size_t eq = line.find('=');
  return eq != std::string_view::npos && eq != 0 && trimSpace(line.substr(0, eq)) == key;
}

}  // namespace

std::string propertyTable::get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

propertyTable readProperties(const std::string& path) {
  propertyTable table;
  auto text = readFile(path);
  if (!text) return table;
  std::string_view rest = *text;
  for (;;) {
    size_t nl = rest.find('\n');
    parseLine(rest.substr(0, nl), table);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return table;
}

propertyTable parsePropertyBytes(std::string_view bytes) {
  constexpr size_t kMaxLine = 65535;
  propertyTable table;
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    std::string_view line = bytes.substr(0, nl);
    // The carriage return still counts towards the limit; only the line feed does not.
    if (line.size() > kMaxLine) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    parseLine(line, table);
    if (nl == std::string_view::npos) break;
    bytes.remove_prefix(nl + 1);
  }
  return table;
}

Error updateProperty(const std::string& path, std::string_view key, std::string_view value) {
  // Only a missing file counts as empty: rewriting a file that could not be read would replace
  // everything in it with the one key.
  auto read = readFile(path);
  if (!read && !read.error().is(systemErrorKind::notFound)) return read.error();
  std::string text = read ? std::move(*read) : std::string();
  std::string normalized;
  normalized.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // CRLF becomes LF, so the whole file is written back with LF endings; a lone carriage return
    // stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized.push_back(text[i]);
  }
  std::vector<std::string_view> lines;
  std::string_view rest = normalized;
  for (;;) {
    size_t nl = rest.find('\n');
    // At npos substr takes the remainder, so "x=1\n" gives "x=1" and an empty last line, which
    // puts the final line feed back when the lines are joined.
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string entry = std::string(key) + "=" + std::string(value);
  std::string out;
  bool replaced = false;
  bool first = true;
  auto append = [&](std::string_view line) {
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
  };
  for (std::string_view line : lines) {
    if (lineMatchesKey(line, key)) {
      // The first match takes the new entry and later duplicates are dropped, leaving one line for
      // the key.
      if (!replaced) append(entry);
      replaced = true;
      continue;
    }
    append(line);
  }
  if (!replaced) append(entry);

  replaceOptions options;
  auto info = statPath(path);
  // The replacement is a new file, so the old one's permissions have to be carried over
  // explicitly.
  options.mode = (info && info->exists()) ? info->mode : 0644;
  return replaceFile(path, out, ".application.properties.*", options);
}

Error writePID(const std::string& path, int64_t pid) {
  replaceOptions options;
  options.mode = 0600;
  options.ignoreModeFailure = true;
  options.sync = false;
  return replaceFile(path, std::to_string(pid) + "\n", ".korvo-pro.pid.*", options);
}

Error replaceFile(const std::string& path, std::string_view bytes, std::string_view tempPattern,
                  const replaceOptions& options) {
  auto temp = createTemp(dirName(path), tempPattern);
  if (!temp) return temp.error();
  std::string tempPath = temp->path();
  struct removeTemp {
    std::string path;
    ~removeTemp() {
      auto info = lstatPath(path);
      if (info && info->exists()) (void)removeFile(path);
    }
  } cleanup{tempPath};

  Error e = temp->write(bytes);
  if (!e && options.sync && !options.durable) e = temp->sync();
  Error closed = temp->close();
  if (!e) e = closed;
  if (!e && options.sync && options.durable) e = options.durable->syncFile(tempPath);
  if (e) return e;
  if (Error m = setMode(tempPath, options.mode); m && !options.ignoreModeFailure) return m;
  Error renamed = renameReplace(tempPath, path);
  if (renamed && options.retryRenameAfterDelete) {
    Error removed = removeFile(path);
    if (removed && !removed.is(systemErrorKind::notFound)) return removed;
    renamed = renameReplace(tempPath, path);
  }
  if (renamed) return renamed;
  // The new name itself must survive a power cut, not only the bytes behind it (ext4 keeps a
  // rename in the directory, not in the file).
  if (!options.sync) return {};
  return options.durable ? options.durable->syncDir(dirName(path)) : syncDirectory(dirName(path));
}

}  // namespace korvo
