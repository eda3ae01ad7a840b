// Parts of the file layer that are the same on both targets.
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "base/paths.h"
#include "base/target.h"
#include "platform/fs.h"
#include "platform/fs_internal.h"
#include "platform/syserror.h"

namespace korvo {

fileKind windowsEntryKind(uint32_t attributes, uint32_t reparseTag) {
  constexpr uint32_t kDirectory = 0x10, kDevice = 0x40, kReparsePoint = 0x400;
  constexpr uint32_t kNameSurrogate = 0x20000000;  // IsReparseTagNameSurrogate
  if ((attributes & kReparsePoint) && (reparseTag == 0 || (reparseTag & kNameSurrogate))) return fileKind::symlink;
  if (attributes & kDirectory) return fileKind::directory;
  if (attributes & kDevice) return fileKind::other;
  return fileKind::regular;
}

Error file::close() {
  if (handle_.close()) return {};
  return pathError("close", path_, lastSystemErrorCode());
}

namespace {

Result<std::string> readPrefix(Result<file> f, size_t limit) {
  if (!f) return fail(f.error());
  std::string all;
  while (all.size() < limit) {
    auto chunk = f->read(std::min<size_t>(limit - all.size(), 1 << 16));
    if (!chunk) return fail(chunk.error());
    if (chunk->empty()) break;
    all += *chunk;
  }
  return all;
}

}  // namespace

Result<std::string> readFilePrefix(const std::string& path, size_t limit) { return readPrefix(openRead(path), limit); }
Result<std::string> readFile(const std::string& path) { return readFilePrefix(path, SIZE_MAX); }
Result<std::string> readRegularFilePrefix(const std::string& path, size_t limit) {
  return readPrefix(openRegular(path), limit);
}

namespace {

// Random decimal names for temporary files; collisions are retried by the callers.
std::string randomDecimal() {
  static thread_local std::mt19937_64 engine{std::random_device{}() ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&engine))};
  return std::to_string(engine() % 10000000000ULL);
}

std::string expandPattern(std::string_view pattern) {
  std::string name(pattern);
  size_t star = name.rfind('*');
  std::string number = randomDecimal();
  if (star == std::string::npos) return name + number;
  return name.replace(star, 1, number);
}

}  // namespace

Result<file> createTemp(const std::string& dir, std::string_view pattern) {
  for (int attempt = 0;; ++attempt) {
    std::string path = joinPath({dir, expandPattern(pattern)});
    auto f = createExclusive(path, 0600);
    if (f || attempt >= 100 || !f.error().is(systemErrorKind::alreadyExists)) return f;
  }
}

Result<std::string> makeTempDir(const std::string& dir, std::string_view pattern) {
  for (int attempt = 0;; ++attempt) {
    std::string path = joinPath({dir, expandPattern(pattern)});
    Error e = makeDir(path, 0700);
    if (!e) return path;
    if (attempt >= 100 || !e.is(systemErrorKind::alreadyExists)) return fail(e);
  }
}

namespace {

bool isDirectory(const std::string& path) {
  auto info = statPath(path);
  return info && info->kind == fileKind::directory;
}

// Length of the part that is never created: "/", "C:\\", "\\\\server\\share\\", or nothing.
size_t rootLength(const std::string& path) {
  size_t n = kWindows ? winpath::volumeName(path).size() : 0;
  if (n < path.size() && path[n] == pathSeparator()) ++n;
  return n;
}

}  // namespace

Error removeAll(const std::string& path, std::chrono::milliseconds busyWait) {
  auto info = lstatPath(path);
  if (!info) return info.error();
  if (!info->exists()) return {};
  if (info->kind == fileKind::directory) {
    auto entries = readDir(path);
    if (!entries) return entries.error();
    Error first;
    for (const auto& entry : *entries)
      if (Error e = removeAll(joinPath({path, entry.name}), busyWait); e && !first) first = e;
    // The directory cannot go while an entry stays, so it is not waited for.
    if (first) return first;
  }
  return removeEntry(path, info->kind, busyWait);
}

// No recursion and no copy of the path per level, so a deep path costs neither stack (2 MiB on
// Windows) nor memory. The deepest existing level is found by halving, since a stat of a long
// path can itself take time in proportion to its depth (Wine looks each element up).
Error makeDirs(const std::string& path, uint32_t mode) {
  std::string target = cleanPath(path);
  if (isDirectory(target)) return {};  // the usual case: one stat
  std::vector<size_t> ends;  // the length of each level's path, shallowest first
  for (size_t i = rootLength(target); i < target.size(); ++i)
    if (target[i] == pathSeparator()) ends.push_back(i);
  ends.push_back(target.size());
  size_t missing = 0, last = ends.size() - 1;  // levels before `missing` exist; level `last` does not
  while (missing < last) {
    size_t mid = missing + (last - missing) / 2;
    if (isDirectory(target.substr(0, ends[mid]))) missing = mid + 1;
    else last = mid;
  }
  for (size_t level = missing; level < ends.size(); ++level) {
    std::string dir = target.substr(0, ends[level]);
    Error e = makeDir(dir, mode);
    if (e && !isDirectory(dir)) return e;  // a directory made by someone else meanwhile is fine
  }
  return {};
}

}  // namespace korvo
