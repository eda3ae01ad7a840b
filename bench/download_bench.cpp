// Downloads a package from the local test server with downloadFile and checks it with verifyFile,
// printing the time of each step, the throughput and the process's peak resident memory.
//   download_bench URL DESTINATION SIZE SHA256   (SHA256 "-": the download alone, no verify)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/fs.h"
#include "update/download.h"

using namespace korvo;
using clockType = std::chrono::steady_clock;

namespace {

// VmHWM from /proc (Linux); empty elsewhere.
std::string peakResident() {
  auto status = readFile("/proc/self/status");
  if (!status) return "n/a";
  size_t at = status->find("VmHWM:");
  if (at == std::string::npos) return "n/a";
  size_t end = status->find('\n', at);
  std::string line = status->substr(at + 6, end - at - 6);
  size_t first = line.find_first_not_of(" \t");
  return first == std::string::npos ? line : line.substr(first);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: download_bench URL DESTINATION SIZE SHA256\n");
    return 2;
  }
  updateManifest m;
  m.url = argv[1];
  m.size = std::strtoll(argv[3], nullptr, 10);
  m.sha256 = argv[4];
  auto start = clockType::now();
  Error e = downloadFile(m.url, argv[2], m.size, nullptr);
  auto downloaded = clockType::now();
  if (!e && m.sha256 != "-") e = verifyFile(argv[2], m);
  auto verified = clockType::now();
  if (e) {
    std::fprintf(stderr, "failed: %s\n", e.message().c_str());
    return 1;
  }
  double dl = std::chrono::duration<double>(downloaded - start).count();
  double total = std::chrono::duration<double>(verified - start).count();
  std::printf("download %.3f s, verify %.3f s, total %.3f s, %.1f MiB/s, peak RSS %s\n", dl, total - dl, total,
              static_cast<double>(m.size) / (1 << 20) / total, peakResident().c_str());
  return 0;
}
