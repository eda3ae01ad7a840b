#include "update/partial_package.h"

#include "base/paths.h"
#include "frame/layout.h"
#include "platform/fs.h"

namespace korvo {
namespace {

constexpr std::string_view kPartPrefix = ".korvo-download-";

}  // namespace

partialDownload partialPackage(const std::string& root, std::string_view sha256) {
  std::string stem = joinPath({backupDirOf(root), std::string(kPartPrefix) + std::string(sha256)});
  return {stem + ".part", stem + ".validator"};
}

Result<std::string> downloadPackage(const std::string& root, const std::string& workDir, const httpsClient& client,
                                    const updateManifest& manifest, progressCallback callback) {
  const std::string dir = backupDirOf(root);
  partialDownload part = partialPackage(root, manifest.sha256);
  if (makeDirs(dir, 0755)) part = {joinPath({workDir, "update.package"}), joinPath({workDir, "update.validator"})};
  auto entries = readDir(dir);  // fails, and passes, when the backup directory could not be made
  if (entries) {
    for (const auto& e : *entries) {
      if (e.kind != fileKind::regular || !e.name.starts_with(kPartPrefix)) continue;
      std::string path = joinPath({dir, e.name});
      if (path != part.partPath && path != part.validatorPath) (void)removeFile(path);
    }
  }
  if (Error e = downloadFileResuming(client, manifest.url, part, manifest.size, std::move(callback))) return fail(e);
  return part.partPath;
}

void discardPartialPackage(const std::string& root, std::string_view sha256) {
  const partialDownload part = partialPackage(root, sha256);
  (void)removeFile(part.partPath);
  (void)removeFile(part.validatorPath);
}

}  // namespace korvo
