// The update's file work phase by phase, with the same functions the update command calls:
// download, digest, unpacking, backup of the installation, install of the unpacked package.
// Usage: update_bench <manifest URL> <install root> <work dir>
// Prints one line per phase: "<phase> <seconds>", then "peak-kib <peak resident memory>".
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "backup/install.h"
#include "base/paths.h"
#include "base/target.h"
#include "base/writer.h"
#include "frame/app.h"
#include "platform/fs.h"
#include "update/download.h"
#include "update/extract.h"
#include "update/manifest.h"

using namespace korvo;

namespace {

// Gives main its exit status of 1 for a phase that went wrong; a wrong number of arguments ends
// with 2 instead.
int failed(const char* what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.message().c_str());
  return 1;
}

// Calls work once and hands its error back for main to report under the phase's name. A failed
// phase prints no time, so each line on standard output stands for finished work. The clock is
// read before printing, so the output costs the phase nothing.
template <typename F>
Error timed(const char* phase, F&& work) {
  auto start = std::chrono::steady_clock::now();
  Error e = work();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!e) std::printf("%s %.3f\n", phase, took.count());
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: update_bench <manifest URL> <install root> <work dir>\n");
    return 2;
  }
  std::string url = argv[1], root = argv[2], work = argv[3];
  auto key = readFile(joinPath({KORVO_SOURCE_DIR, "tests", "fixtures", "update-keys", "test-public.b64"}));
  auto manifestBytes = downloadBytes(url, 1048576);
  auto signature = downloadBytes(url + ".sig", 1048576);
  if (!key || !manifestBytes || !signature) return failed("manifest", Error::make("cannot fetch"));
  std::string trimmed = *key;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  auto manifest = verifyManifestWithKey(*manifestBytes, *signature, kPlatformKey, trimmed);
  if (!manifest) return failed("manifest", manifest.error());

  stringWriter out;
  auto context = newAppAt(root, out, out);
  if (!context) return failed("context", context.error());
  std::string package = joinPath({work, "update.package"});
  std::string staging = joinPath({work, "staging"});
  std::string backup = joinPath({root, "backup", "bench"});
  if (Error e = timed("download", [&] { return downloadFile(manifest->url, package, manifest->size, nullptr); }))
    return failed("download", e);
  if (Error e = timed("sha256", [&] { return verifyFile(package, *manifest); })) return failed("sha256", e);
  if (Error e = timed("extract", [&] { return extractPackage(package, staging, *manifest); })) return failed("extract", e);
  // As the update backs up: the entries the package replaces are linked, the rest copied.
  if (Error e = timed("backup", [&] {
        auto copy = copyProgramFiles(root, backup, durableCopy(), bulkEntry);
        if (!copy) return copy.error();
        return completeBackup(*copy);
      }))
    return failed("backup", e);
  if (Error e = timed("install", [&] { return installPackage(**context, staging); })) return failed("install", e);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak-kib %ld\n", usage.ru_maxrss);
  return 0;
}
