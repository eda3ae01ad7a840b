#include "platform/system_probes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "platform/net.h"
#include "support/test_support.h"

namespace korvo {
namespace {

TEST(TCPTableSize, Limits) {
  EXPECT_EQ(checkTCPTableSize(3).message(), "Windows TCP 监听表大小异常: 3");
  EXPECT_EQ(checkTCPTableSize(67108865).message(), "Windows TCP 监听表大小异常: 67108865");
  EXPECT_TRUE(checkTCPTableSize(4).ok());
  EXPECT_TRUE(checkTCPTableSize(67108864).ok());
}

// Listeners come and go while the table is read: a table that grew between asking for its size
// and reading it is read again, not reported as a failure.
TEST(TCPListeners, ReadWhileListenersComeAndGo) {
  std::atomic<bool> done{false};
  std::thread churn([&] {
    std::vector<tcpListener> open;
    while (!done) {
      for (int i = 0; i < 32; ++i) {
        auto l = tcpListener::listen("127.0.0.1", 0);
        if (l) open.push_back(std::move(*l));
      }
      open.clear();
    }
  });
  int failures = 0;
  std::string first;
  // Linux walks every process's descriptors per read: a time budget keeps it short there.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  for (int i = 0; i < 300 && std::chrono::steady_clock::now() < until; ++i) {
    auto table = queryWindowsTCPListeners(kAddressFamilyIPv4);
    if (table) continue;
    if (failures++ == 0) first = table.error().message();
  }
  done = true;
  churn.join();
  EXPECT_EQ(failures, 0) << first;
}

TEST(ProcNet, ParsesListenersAndProcessFiles) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0 100 0 0 10 0\n"
      "   1: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 4343 1 0 20 4 30 10 -1\n"
      "   2: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 17 1 0 100 0 0 10 0\n"
      "garbage\n";
  auto listeners = parseProcNetTCPListeners(tcp);
  ASSERT_EQ(listeners.size(), 2u);
  EXPECT_EQ(listeners[0].port, 8080);
  EXPECT_EQ(listeners[0].inode, 4242u);
  EXPECT_EQ(listeners[1].port, 22);
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:4E20 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 999 1 0 100 0 0 10 0\n";
  listeners = parseProcNetTCPListeners(tcp6);
  ASSERT_EQ(listeners.size(), 1u);
  EXPECT_EQ(listeners[0].port, 20000);
  EXPECT_EQ(listeners[0].inode, 999u);

  // The command name may hold spaces and parentheses; the start time is field 22.
  EXPECT_EQ(parseProcStatStartTicks("77 (korvo (pro) x) S 1 77 77 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 "
                                    "123456 1000 200 18446744073709551615\n"),
            123456u);
  EXPECT_FALSE(parseProcStatStartTicks("77 (short) S 1 2").has_value());
  EXPECT_EQ(parseProcStatState("77 (a) b) Z 1 2"), 'Z');
  EXPECT_FALSE(parseProcStatState("77 no name").has_value());
  EXPECT_EQ(parseProcStatusRSS("Name:\tkorvo\nVmHWM:\t  9 kB\nVmRSS:\t   153600 kB\n"), 157286400u);
  EXPECT_FALSE(parseProcStatusRSS("Name:\tkthreadd\n").has_value());
  EXPECT_EQ(parseProcStatBootTime("cpu  1 2 3\nbtime 1700000000\nprocesses 5\n"), 1700000000);
}

TEST(AvailableDisk, ReportsFreeBytesAndRefusesBadPaths) {
  test::tempDir dir("磁盘 空间");
  auto free = availableDisk(dir.path());
  ASSERT_TRUE(free.has_value()) << free.error().message();
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(availableDisk(joinPath({dir.path(), "missing", "deeper"})).has_value());
  EXPECT_FALSE(availableDisk(dir.path() + std::string(1, '\0') + "x").has_value());
}

}  // namespace
}  // namespace korvo
