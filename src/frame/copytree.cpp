#include "frame/copytree.h"

#include <algorithm>

#include "base/format.h"
#include "base/paths.h"
#include "platform/fs.h"

namespace korvo {
namespace {

Error copyContent(file& in, file& out) {
  for (;;) {
    auto chunk = in.read(1 << 20);
    if (!chunk) return chunk.error();
    if (chunk->empty()) return {};
    if (Error e = out.write(*chunk)) return e;
  }
}

// A read-only file cannot be opened for writing, but its directory may still take a new file:
// the copy goes to a temporary name that then replaces the target, with the target's own bits.
Error replaceThroughTemporary(file& in, const std::string& target, uint32_t targetMode) {
  auto out = createTemp(dirName(target), "." + baseName(target) + ".*");
  if (!out) return out.error();
  const std::string temp = out->path();
  Error e = copyContent(in, *out);
  if (Error closed = out->close(); !e) e = closed;
  if (!e) e = setMode(temp, targetMode & 0777);
  if (!e) e = renameReplace(temp, target);
  if (e) (void)removeFile(temp);
  return e;
}

Error copyFile(const std::string& source, const std::string& target, uint32_t mode) {
  auto in = openRead(source);
  if (!in) return in.error();
  // An existing file keeps its own bits: the mode only matters when the file is new, and asking
  // Windows for a read-only overwrite would change the existing file's attributes.
  auto existing = lstatPath(target);
  bool fresh = existing && !existing->exists();
  auto out = createTruncate(target, fresh ? mode : 0666);
  if (!out && !fresh && existing && existing->kind == fileKind::regular && out.error().is(systemErrorKind::accessDenied))
    return replaceThroughTemporary(*in, target, existing->mode);
  if (!out) return out.error();
  Error copyFailure = copyContent(*in, *out);
  Error closeFailure = out->close();
  (void)in->close();
  if (copyFailure) return copyFailure;
  return closeFailure;
}

Error copyDirectory(const std::string& source, const std::string& target, uint32_t mode) {
  auto before = lstatPath(target);
  bool created = before && !before->exists();
  // The owner keeps write access while filling the copy; the source's bits follow at the end.
  if (Error e = makeDirs(target, mode | 0700)) return e;
  auto entries = readDir(source);
  if (!entries) return entries.error();
  std::sort(entries->begin(), entries->end(), [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  for (const auto& entry : *entries)
    if (Error e = copyTree(joinPath({source, entry.name}), joinPath({target, entry.name}))) return e;
  if (created && (mode & 0700) != 0700) return setMode(target, mode);
  return {};
}

}  // namespace

Error copyTree(const std::string& source, const std::string& target) {
  auto info = lstatPath(source);
  if (!info) return info.error();
  uint32_t mode = info->mode & 0777;
  switch (info->kind) {
    case fileKind::directory: return copyDirectory(source, target, mode);
    case fileKind::regular: return copyFile(source, target, mode);
    case fileKind::missing: {
      // The look-up answers "missing" without an error; the open gives the system's own.
      auto open = openRead(source);
      if (!open) return open.error();
      return errorf("拒绝复制特殊文件: %s", source);
    }
    default: return errorf("拒绝复制特殊文件: %s", source);
  }
}

}  // namespace korvo
