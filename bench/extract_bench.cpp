// Unpacks one package with extractPackage and prints the time and the peak resident memory.
// Usage: extract_bench <archive> <destination> <fileCount> <uncompressedSize>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "update/extract.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: extract_bench <archive> <destination> <fileCount> <uncompressedSize>\n");
    return 2;
  }
  korvo::updateManifest m;
  m.fileCount = std::strtoll(argv[3], nullptr, 10);
  m.uncompressedSize = std::strtoll(argv[4], nullptr, 10);
  auto start = std::chrono::steady_clock::now();
  korvo::Error e = korvo::extractPackage(argv[1], argv[2], m);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (e) {
    std::fprintf(stderr, "extract failed: %s\n", e.message().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.3f %ld\n", seconds, usage.ru_maxrss);
  return 0;
}
