// Times the process walk of findProcess (no PID file, no match: every process is opened once)
// and portOwnerProcess for a port this process listens on. With an argument N it first starts
// sleeping copies of itself until about N processes run, so the walk has a realistic length.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "control/main_process.h"
#include "base/paths.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/system.h"

using namespace korvo;
using clockType = std::chrono::steady_clock;

namespace {

// Wall time per round, and the process's processor time per round (std::clock: user and system
// time on Linux, which a loaded machine does not inflate; mingw's clock() is wall time).
void report(const char* name, int rounds, const std::function<void()>& body) {
  std::vector<double> ms;
  std::clock_t cpuStart = std::clock();
  for (int i = 0; i < rounds; ++i) {
    auto start = clockType::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(clockType::now() - start).count());
  }
  double cpu = 1000.0 * static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC / rounds;
  std::sort(ms.begin(), ms.end());
  std::printf("%-28s rounds %3d  min %7.3f ms  median %7.3f ms  max %7.3f ms  cpu/round %7.3f ms\n", name, rounds,
              ms.front(), ms[ms.size() / 2], ms.back(), cpu);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = processArguments(argc, argv);
  if (!args.empty() && args[0] == "--sleep") {
    std::this_thread::sleep_for(std::chrono::minutes(5));
    return 0;
  }
  auto self = executablePath();
  if (!self) return 1;
  size_t target = args.empty() ? 0 : static_cast<size_t>(std::atoi(args[0].c_str()));
  std::vector<int64_t> helpers;
  auto running = listProcesses();
  size_t count = running ? running->size() : 0;
  while (count + helpers.size() < target) {
    auto pid = startBackground(*self, {"--sleep"}, "");
    if (!pid) break;
    helpers.push_back(*pid);
  }
  running = listProcesses();
  std::printf("processes: %zu (%zu helpers started)\n", running ? running->size() : 0, helpers.size());

  const std::string absent = joinPath({dirName(*self), "no-such-dir", "korvo-pro.exe"});
  report("findProcess (full walk)", 20, [&] {
    auto pid = findProcess(absent, joinPath({dirName(*self), "no-such.pid"}));
    if (!pid || *pid != 0) std::printf("unexpected result\n");
  });

  auto listener = tcpListener::listen("127.0.0.1", 0);
  if (listener) {
    int port = listener->port();
    report("portOwnerProcess (IPv4 hit)", 50, [&] {
      portOwner owner = portOwnerProcess(port);
      if (owner.pid != currentProcessID()) std::printf("unexpected owner %lld\n", static_cast<long long>(owner.pid));
    });
    report("portOwnerProcess (no owner)", 50, [&] { (void)portOwnerProcess(1); });
  }
  for (int64_t pid : helpers) (void)terminateProcess(pid);
  return 0;
}
