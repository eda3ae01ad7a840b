#include "control/main_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <future>
#include <iostream>
#include <regex>
#include <thread>

#include "base/casefold.h"
#include "base/paths.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/process.h"
#ifdef _WIN32
#include "platform/windows/wide.h"
#endif
#include "base/target.h"
#include "standin_env.h"
#include "support/test_support.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;

constexpr tcpTableLayout kIPv4 = kTCPTableLayouts[0];
constexpr tcpTableLayout kIPv6 = kTCPTableLayouts[1];

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// --- The listener table ---


// Children and theirs, each created no earlier than its parent: a child whose parent's PID now
// belongs to a later process is not that process's, and neither are the root's siblings.
TEST(DescendantsIn, FollowParentsCheckedAgainstCreationTimes) {
  const std::vector<processParent> table = {
      {10, 1},  {11, 10}, {12, 11}, {13, 10},  // the root 10, its children 11 and 13, grandchild 12
      {20, 1},  {21, 20},                      // another tree
      {30, 31}, {31, 30},                      // a cycle of reused PIDs
      {40, 10},                                // created before the root: its parent was an earlier 10
      {41, 40}, {50, 0},
  };
  const std::map<int64_t, int64_t> created = {{10, 100}, {11, 110}, {12, 120}, {13, 130}, {20, 50}, {21, 60},
                                              {30, 200}, {31, 210}, {40, 90},  {41, 95},  {50, 1}};
  auto createdOf = [&](int64_t pid) {
    auto it = created.find(pid);
    return it == created.end() ? int64_t{0} : it->second;
  };
  std::vector<int64_t> found;
  for (const processStamp& p : descendantsIn(table, {10, 100}, createdOf)) found.push_back(p.pid);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<int64_t>{11, 12, 13}));
  EXPECT_TRUE(descendantsIn(table, {12, 120}, createdOf).empty());
  EXPECT_EQ(descendantsIn(table, {30, 200}, createdOf).size(), 1u) << "31 only; 30 is the root itself";
}

TEST(FindTCPListenerPID, LayoutAndDataErrors) {
  std::string twoRows = encodeTCPListenerTable(kIPv4, {{80, 1}, {8080, 2}});
  struct row {
    const char* name;
    std::string table;
    int64_t rowSize, portOffset, pidOffset;
    const char* error;
  };
  const row rows[] = {
      {"three bytes", std::string(3, '\0'), 24, 8, 20, "Windows TCP 监听表结构无效"},
      {"row size 0", le32(0), 0, 0, 0, "Windows TCP 监听表结构无效"},
      {"negative port offset", le32(0), 24, -1, 20, "Windows TCP 监听表结构无效"},
      {"PID beyond the row", le32(0), 24, 8, 21, "Windows TCP 监听表结构无效"},
      {"port beyond the row", le32(0), 24, 21, 0, "Windows TCP 监听表结构无效"},
      {"count 3, two rows", le32(3) + twoRows.substr(4), 24, 8, 20, "Windows TCP 监听表数据不完整"},
      {"count 2, one and a half rows", twoRows.substr(0, 4 + 24 + 12), 24, 8, 20, "Windows TCP 监听表数据不完整"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto pid = findTCPListenerPID(r.table, r.rowSize, r.portOffset, r.pidOffset, 8080);
    ASSERT_FALSE(pid.has_value());
    EXPECT_EQ(pid.error().message(), r.error);
  }
}

TEST(FindTCPListenerPID, FindsTheFirstRowWithThePort) {
  auto find = [](const std::string& table, const tcpTableLayout& l, int port) {
    auto pid = findTCPListenerPID(table, l.rowSize, l.portOffset, l.pidOffset, port);
    EXPECT_TRUE(pid.has_value()) << pid.error().message();
    return pid ? *pid : -1;
  };
  EXPECT_EQ(find(le32(0), kIPv4, 8080), 0);
  EXPECT_EQ(find(le32(0) + std::string(24, '\0'), kIPv4, 8080), 0);  // extra bytes past the count are ignored

  std::string table = encodeTCPListenerTable(kIPv4, {{443, 7}, {8080, 4000000000u}, {8080, 9}});
  EXPECT_EQ(find(table, kIPv4, 8080), 4000000000LL);
  EXPECT_EQ(find(table, kIPv4, 443), 7);
  EXPECT_EQ(find(table, kIPv4, 22), 0);
  EXPECT_EQ(find(encodeTCPListenerTable(kIPv6, {{18080, 321}}), kIPv6, 18080), 321);

  // The port is the first two bytes of its field, high byte first; the other two are ignored.
  std::string row(24, '\0');
  row[8] = '\x1F';
  row[9] = '\x90';
  row[10] = '\x12';
  row[11] = '\x34';
  row.replace(20, 4, le32(55));
  EXPECT_EQ(find(le32(1) + row, kIPv4, 8080), 55);
  std::swap(row[8], row[9]);
  EXPECT_EQ(find(le32(1) + row, kIPv4, 8080), 0);
}

TEST(PortOwner, SearchOrderAndErrors) {
  std::vector<int> asked;
  auto tables = [&](Result<std::string> v4, Result<std::string> v6) {
    return [&asked, v4, v6](int family) -> Result<std::string> {
      asked.push_back(family);
      return family == kAddressFamilyIPv4 ? v4 : v6;
    };
  };
  auto image = [](int64_t pid) -> Result<std::string> {
    if (pid == 13) return fail(Error::make("拒绝访问"));
    return "C:\\程序\\server.exe";
  };

  // An unreadable IPv4 table and an IPv6 table without the port: PID 0 and the IPv4 error.
  auto owner = portOwnerWith(8080, tables(fail(Error::make("v4 失败")), encodeTCPListenerTable(kIPv6, {{80, 5}})), image);
  EXPECT_EQ(owner.pid, 0);
  EXPECT_EQ(owner.error.message(), "v4 失败");

  // Found in IPv4: the IPv6 table is never read.
  asked.clear();
  owner = portOwnerWith(8080, tables(encodeTCPListenerTable(kIPv4, {{8080, 42}}), fail(Error::make("v6"))), image);
  EXPECT_EQ(owner.pid, 42);
  EXPECT_EQ(owner.path, "C:\\程序\\server.exe");
  EXPECT_TRUE(owner.error.ok());
  EXPECT_EQ(asked, std::vector<int>{kAddressFamilyIPv4});

  // Only in IPv6; the path cannot be read.
  owner = portOwnerWith(8080, tables(le32(0), encodeTCPListenerTable(kIPv6, {{8080, 13}})), image);
  EXPECT_EQ(owner.pid, 13);
  EXPECT_EQ(owner.path, "");
  EXPECT_EQ(owner.error.message(), "拒绝访问");

  // A broken table ends the search at once.
  asked.clear();
  owner = portOwnerWith(8080, tables(std::string(3, '\0'), encodeTCPListenerTable(kIPv6, {{8080, 1}})), image);
  EXPECT_EQ(owner.pid, 0);
  EXPECT_EQ(owner.error.message(), "Windows TCP 监听表结构无效");
  EXPECT_EQ(asked.size(), 1u);

  // Both read, nobody listens; an IPv6 failure is remembered when IPv4 was empty.
  EXPECT_TRUE(portOwnerWith(8080, tables(le32(0), le32(0)), image).error.ok());
  owner = portOwnerWith(8080, tables(le32(0), fail(Error::make("v6 失败"))), image);
  EXPECT_EQ(owner.pid, 0);
  EXPECT_EQ(owner.error.message(), "v6 失败");
}

// --- Small pieces ---

TEST(ProbeText, PIDFileContentAndMemory) {
  EXPECT_EQ(parsePIDText("  1234\n"), 1234);
  EXPECT_EQ(parsePIDText("\xC2\xA0" "1234\xE3\x80\x80"), 1234);  // Unicode spaces are trimmed too
  EXPECT_EQ(parsePIDText("+42"), 42);
  for (const char* bad : {"", "  \n", "abc", "12 34", "12a", "0x10", "--5", "１２", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parsePIDText(bad).has_value());
  }
  EXPECT_EQ(formatMemoryMB(157286400), "150.0 MB");
  EXPECT_EQ(formatMemoryMB(0), "0.0 MB");
  EXPECT_EQ(formatMemoryMB(1572864), "1.5 MB");
  // 2025-03-01 12:05:09 UTC is 1 March or 2 March in every time zone.
  EXPECT_TRUE(std::regex_match(formatLocalTimestamp(1740830709LL * 1000000000LL + 999999999),
                               std::regex(R"(2025-03-0[12] \d\d:\d\d:09)")));
}

// Joins without cleaning, as a process path may be reported.
std::string rawJoin(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : std::string(1, pathSeparator())) + p;
  return out;
}

TEST(ProbeText, IdentityIsTextualAndComparesAsThePlatformsFileNames) {
  test::tempDir dir("Korvo 安装 ÄÖ");
  const std::string name = std::string("korvo-pro") + kExeSuffix;
  std::string exe = rawJoin({dir.path(), "korvo", name});
  EXPECT_TRUE(sameExecutable(exe, exe));
  EXPECT_TRUE(sameExecutable(exe, rawJoin({dir.path(), "korvo", "..", "korvo", name})));
  // Letter case counts only where file names ignore it: "/srv/a" and "/srv/A" are two places on Linux.
  EXPECT_EQ(sameExecutable(foldCase(exe), exe), kWindows);
  EXPECT_EQ(sameExecutable(exe, rawJoin({dir.path(), "korvo", std::string("KORVO-PRO") + kExeSuffix})), kWindows);
  if (kWindows) {
    std::string lowerDrive = exe;
    lowerDrive[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lowerDrive[0])));
    EXPECT_TRUE(sameExecutable(lowerDrive, exe));
  }
  // The reported path is not cleaned: another spelling of the same file is another path.
  EXPECT_FALSE(sameExecutable(rawJoin({dir.path(), "korvo", "..", "korvo", name}), exe));
  EXPECT_FALSE(sameExecutable(exe + ".bak", exe));
  EXPECT_FALSE(processMatches(0, exe));
}

// --- Real processes: the stand-in main program in an install root with a space and Chinese ---

using test::freePort;

class StandIn : public test::standInTest {
 protected:
  void SetUp() override {
    test::standInTest::SetUp();
    port = configureFreePort();
    ASSERT_NE(port, 0);
    pidFile = context->pidFile;
  }
  void TearDown() override {
    for (int64_t pid : started) (void)stopProcess(pid, binary, 5s);
    for (int64_t pid : foreign) (void)terminateProcess(pid);
    test::standInTest::TearDown();
  }

  // The main program's arguments as start gives them.
  std::vector<std::string> serverArgs() const { return programArgs(*context); }

  // Starts `exe` in the background and waits until the new process runs it (not the copy of
  // ourselves it is before the program is loaded). Processes of other executables are ended by
  // TearDown as well.
  int64_t startRun(const std::vector<std::string>& args, const std::string& exe = {}) {
    const std::string program = exe.empty() ? binary : exe;
    auto pid = startProcess(program, args, root.root(), false);
    EXPECT_TRUE(pid.has_value()) << pid.error().message();
    if (!pid) return 0;
    (program == binary ? started : foreign).push_back(*pid);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      // Linux sets a new program's executable link a moment before its arguments.
      auto image = processImage(*pid);
      auto commandLine = processCommandLine(*pid);
      if (image && sameExecutable(*image, program) && commandLine && !commandLine->empty()) return *pid;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << program << " never ran";
        return *pid;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // Starts the stand-in in the background and waits until it accepts connections.
  int64_t startServer(const std::string& exe = {}) {
    int64_t pid = startRun(serverArgs(), exe);
    if (pid == 0) return 0;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!tcpConnects("127.0.0.1", port, 300ms)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the stand-in never listened; log: " << test::readText(joinPath({logDir, "korvo.log"}));
        return pid;
      }
      std::this_thread::sleep_for(100ms);
    }
    return pid;
  }

  int64_t startOtherProgram() {
    auto pid = startBackground(test::fixtureExe("child-helper"), {"sleep", "120"}, root.root());
    EXPECT_TRUE(pid.has_value()) << pid.error().message();
    return pid ? *pid : 0;
  }

  std::string pidFile;
  int port = 0;
  std::vector<int64_t> started, foreign;
};

// A second spelling of the install root that leads to the same files: a symbolic link elsewhere;
// under Wine the Z: drive (the host's root, so C: files are also on it), standing in for a subst
// or mapped drive. Empty where neither is at hand.
std::string otherSpelling(const std::string& dir) {
#ifdef _WIN32
  using unixNameFn = char*(__cdecl*)(const wchar_t*);
  auto unixName = reinterpret_cast<unixNameFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unixName == nullptr) return "";
  char* unix = unixName(widen(dir)->c_str());
  if (unix == nullptr) return "";
  std::string path = unix;
  HeapFree(GetProcessHeap(), 0, unix);
  // Wine's drive letters are links in dosdevices; the path through drive_c has no colon in it.
  if (size_t at = path.find("/dosdevices/c:/"); at != std::string::npos) path.replace(at, 15, "/drive_c/");
  for (char& c : path)
    if (c == '/') c = '\\';
  return "Z:" + path;
#else
  std::string alias = joinPath({dir, "别名"});
  if (test::makeLink(dir, alias, test::linkType::directory)) return "";
  return alias;
#endif
}

TEST_F(StandIn, AnotherSpellingOfTheSameFileIsTheSameProgramAndACopyIsNot) {
  std::string alias = otherSpelling(root.root());
  if (alias.empty()) GTEST_SKIP() << "no second spelling of a directory can be made here";
  std::string aliasBinary = joinPath({alias, "korvo", std::string("korvo-pro") + kExeSuffix});
  std::string copy = root.path(joinPath({"korvo", std::string("korvo-pro-copy") + kExeSuffix}));
  test::copyFileForTest(binary, copy);

  int64_t pid = startServer();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(processMatches(pid, aliasBinary));
  auto found = findProcess(aliasBinary, "");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, pid);
  EXPECT_FALSE(processMatches(pid, copy)) << "a copy is another file";
  EXPECT_EQ(sameFile(binary, aliasBinary), std::optional<bool>(true));
  EXPECT_EQ(sameFile(binary, copy), std::optional<bool>(false));
  EXPECT_EQ(sameFile(binary, binary + ".missing"), std::nullopt);
}

TEST_F(StandIn, FoundByPIDFileAndByWalk) {
  auto none = findProcess(binary, pidFile);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(*none, 0);

  int64_t pid = startServer();
  ASSERT_GT(pid, 0);
  std::string log = test::readText(joinPath({logDir, "korvo.log"}));
  EXPECT_NE(log.find("arg=--korvo.log.path=" + toSlash(logDir) + "\n"), std::string::npos) << log;
  EXPECT_TRUE(equalFold(log.substr(log.find("cwd=") + 4, root.root().size()), root.root())) << log;

  const std::string contents[] = {"  " + std::to_string(pid) + "\n", "not a pid\n", ""};
  for (const auto& content : contents) {
    SCOPED_TRACE(content);
    test::writeText(pidFile, content);
    auto found = findProcess(binary, pidFile);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(*found, pid);
  }
  ASSERT_FALSE(removeFile(pidFile));
  EXPECT_EQ(findProcess(binary, pidFile).value_or(-1), pid);

  // A differently cased path names the same program on Windows only.
  std::string upper = rawJoin({dirName(binary), std::string("KORVO-PRO") + (kWindows ? ".EXE" : "")});
  EXPECT_EQ(processMatches(pid, upper), kWindows);
  if (kWindows) {
    EXPECT_TRUE(processMatches(pid, foldCase(binary)));
  }
  EXPECT_FALSE(processMatches(pid, root.path("korvo-pro") + kExeSuffix));
}

TEST_F(StandIn, PIDFileOfAnotherProgramIsIgnoredAndNeverStopped) {
  int64_t other = startOtherProgram();
  ASSERT_GT(other, 0);
  test::writeText(pidFile, std::to_string(other) + "\n");
  EXPECT_FALSE(processMatches(other, binary));
  EXPECT_EQ(findProcess(binary, pidFile).value_or(-1), 0);

  int64_t pid = startServer();
  EXPECT_EQ(findProcess(binary, pidFile).value_or(-1), pid);

  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::isOk(stopProcess(other, binary, 30s)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(processImage(other).has_value()) << "the other program was stopped";
  EXPECT_TRUE(terminateProcess(other).ok());
}

TEST_F(StandIn, StopTerminatesAndReturnsAtOnceForAGoneProcess) {
  int64_t pid = startServer();
  ASSERT_GT(pid, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::isOk(stopProcess(pid, binary, 30s)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(processMatches(pid, binary));

  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::isOk(stopProcess(pid, binary, 30s)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(findProcess(binary, pidFile).value_or(-1), 0);
}

TEST_F(StandIn, InfoAndPortOwner) {
  int64_t pid = startServer();
  ASSERT_GT(pid, 0);
  processDetails info = processInfo(pid);
  EXPECT_TRUE(std::regex_match(info.memory, std::regex(R"([0-9]+\.[0-9] MB)"))) << info.memory;
  EXPECT_NE(info.memory, "0.0 MB");
  EXPECT_TRUE(std::regex_match(info.startTime, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << info.startTime;
  // Started moments ago: today (or just before midnight) and "0分钟" (or 1 on a slow machine).
  std::string now = formatLocalTimestamp(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_LE(info.startTime, now);
  EXPECT_TRUE(info.runningTime == "0分钟" || info.runningTime == "1分钟") << info.runningTime;

  portOwner owner = portOwnerProcess(port);
  EXPECT_TRUE(test::isOk(owner.error));
  EXPECT_EQ(owner.pid, pid);
  EXPECT_TRUE(sameExecutable(owner.path, binary)) << owner.path;
  auto table = queryWindowsTCPListeners(kAddressFamilyIPv4);
  ASSERT_TRUE(table.has_value()) << table.error().message();
  EXPECT_EQ(findTCPListenerPID(*table, kIPv4.rowSize, kIPv4.portOffset, kIPv4.pidOffset, port).value_or(-1), pid);

  ASSERT_TRUE(test::isOk(stopProcess(pid, binary, 30s)));
  info = processInfo(pid);
  EXPECT_EQ(info.memory + info.startTime + info.runningTime, "");
  EXPECT_EQ(portOwnerProcess(port).pid, 0);
}

TEST_F(StandIn, OneShotRunsOfTheMainProgramAreNoServer) {
  sidecar("versionDelayMs=60000\nresetDelayMs=60000\n");
  const std::vector<std::string> runs[] = {{"--version"}, {"reset-admin", "--username", "管理 员"}};
  std::vector<int64_t> oneShots;
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0]);
    int64_t pid = startRun(args);
    ASSERT_GT(pid, 0);
    oneShots.push_back(pid);
    auto commandLine = processCommandLine(pid);
    ASSERT_TRUE(commandLine.has_value()) << commandLine.error().message();
    std::vector<std::string> want = {binary};
    want.insert(want.end(), args.begin(), args.end());
    EXPECT_EQ(*commandLine, want);

    EXPECT_EQ(findProcess(binary, pidFile).value_or(-1), 0);
    test::writeText(pidFile, std::to_string(pid) + "\n");
    EXPECT_EQ(findProcess(binary, pidFile).value_or(-1), 0);
  }
  // The server is found past them, from the walk and with the PID file still naming a one-shot run.
  int64_t server = startServer();
  ASSERT_GT(server, 0);
  EXPECT_EQ(findProcess(binary, pidFile).value_or(-1), server);
  ASSERT_FALSE(removeFile(pidFile));
  EXPECT_EQ(findProcess(binary, pidFile).value_or(-1), server);
  // They are still the installation's program, only not its server.
  for (int64_t pid : oneShots) EXPECT_TRUE(processMatches(pid, binary));
}

TEST_F(StandIn, PIDFileIsTriedFirstAndOnlyAsARegularFile) {
  sidecar("listen=false\n");
  int64_t first = startRun(serverArgs());
  int64_t second = startRun(serverArgs());
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  (void)removeFile(pidFile);
  auto walked = findProcess(binary, pidFile);
  ASSERT_TRUE(walked.has_value()) << walked.error().message();
  ASSERT_TRUE(*walked == first || *walked == second) << *walked;
  const int64_t named = *walked == first ? second : first;

  test::writeText(pidFile, "  " + std::to_string(named) + "\n");
  EXPECT_EQ(findProcess(binary, pidFile).value_or(-1), named);
  ASSERT_FALSE(removeFile(pidFile));

  // Something other than a regular file in its place is passed over.
  const std::string elsewhere = joinPath({logDir, "elsewhere.pid"});
  test::writeText(elsewhere, std::to_string(named) + "\n");
  if (Error e = test::makeLink(elsewhere, pidFile, test::linkType::file)) {
    std::cout << "link row left out: " << e.message() << "\n";
  } else {
    EXPECT_EQ(findProcess(binary, pidFile).value_or(-1), *walked) << "the PID file was read through a link";
    ASSERT_FALSE(removeFile(pidFile));
  }
  ASSERT_FALSE(makeDir(pidFile, 0755));
  EXPECT_EQ(findProcess(binary, pidFile).value_or(-1), *walked);
  ASSERT_FALSE(removeFile(pidFile));
#ifndef _WIN32
  // A FIFO would keep the reader waiting for a writer.
  ASSERT_EQ(::mkfifo(pidFile.c_str(), 0600), 0);
  auto lookup = std::async(std::launch::async, [&] { return findProcess(binary, pidFile); });
  if (lookup.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "findProcess waits on a FIFO";
    int fd = ::open(pidFile.c_str(), O_WRONLY | O_NONBLOCK);  // lets the waiting reader go on
    if (fd >= 0) ::close(fd);
  }
  EXPECT_EQ(lookup.get().value_or(-1), *walked);
#endif
}

TEST_F(StandIn, MainProgramWhoseFileWasReplacedIsStillFoundAndStopped) {
  if (kWindows) GTEST_SKIP() << "Windows refuses to replace the file of a running program";
  int64_t pid = startServer();
  ASSERT_GT(pid, 0);
  // What an update does: a new file renamed over the running program's.
  test::copyFileForTest(test::fixtureExe("korvo-pro"), binary + ".new");
  ASSERT_FALSE(renameReplace(binary + ".new", binary));
  EXPECT_TRUE(processMatches(pid, binary));
  EXPECT_EQ(findProcess(binary, pidFile).value_or(-1), pid);
  EXPECT_TRUE(test::isOk(stopProcess(pid, binary, 30s)));
  EXPECT_FALSE(processMatches(pid, binary));
  EXPECT_FALSE(tcpConnects("127.0.0.1", port, 300ms));

  // A program whose own file is named so is another program.
  const std::string lookalike = binary + " (deleted)";
  test::copyFileForTest(test::fixtureExe("korvo-pro"), lookalike);
  int64_t other = startRun(serverArgs(), lookalike);
  ASSERT_GT(other, 0);
  EXPECT_EQ(processImage(other).value_or(""), lookalike);
  EXPECT_FALSE(processMatches(other, binary));
  EXPECT_EQ(findProcess(binary, pidFile).value_or(-1), 0);
}

TEST_F(StandIn, RootsThatDifferOnlyInLetterCaseAreTwoInstallationsOnLinux) {
  if (kWindows) GTEST_SKIP() << "Windows file names ignore letter case: both spellings name one installation";
  test::tempDir parent("大小写 安装");
  const std::string lower = joinPath({parent.path(), "caseroot", "korvo", "korvo-pro"});
  const std::string upper = joinPath({parent.path(), "CaseRoot", "korvo", "korvo-pro"});
  const std::string upperPIDFile = joinPath({parent.path(), "CaseRoot", "logs", "korvo-pro.pid"});
  test::copyFileForTest(test::fixtureExe("korvo-pro"), lower);
  test::copyFileForTest(test::fixtureExe("korvo-pro"), upper);
  int64_t pid = startServer(lower);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(processMatches(pid, upper));
  EXPECT_EQ(findProcess(upper, upperPIDFile).value_or(-1), 0);
  test::writeText(upperPIDFile, std::to_string(pid) + "\n");
  EXPECT_EQ(findProcess(upper, upperPIDFile).value_or(-1), 0);
  EXPECT_TRUE(test::isOk(stopProcess(pid, upper, 30s)));
  EXPECT_TRUE(processMatches(pid, lower)) << "stopping one installation ended the other's main program";
}

TEST_F(StandIn, ContractCalls) {
  auto call = [&](std::vector<std::string> args, std::string input = {}) {
    childSpec launch;
    launch.program = binary;
    launch.args = std::move(args);
    launch.input = input.empty() ? childInput::null : childInput::bytes;
    launch.inputBytes = input;
    launch.output = childOutput::capture;
    launch.errorOutput = childOutput::capture;
    launch.timeLimit = 60s;
    auto r = runChild(launch);
    EXPECT_TRUE(r.has_value());
    return r ? *r : childResult{};
  };
  EXPECT_EQ(call({"--version"}).output, "  1.0.0  \nKorvo Pro stand-in\n");
  EXPECT_EQ(call({"--version", "--details"}).output,
            "version=1.0.0\ngitCommitId=0c1d2e3\nbuildTime=2026-01-01T08:00:00+08:00\n");

  auto reset = call({"reset-admin", "--username", "管理员", "--password-stdin"}, "密码 1\nrest");
  EXPECT_EQ(reset.exitCode, 0);
  EXPECT_EQ(reset.output, "管理员账户已重置: 管理员\n");
  EXPECT_EQ(test::readText(root.path("korvo/reset-admin.args")), "--username\n管理员\n--password-stdin\n");
  EXPECT_EQ(test::readText(root.path("korvo/reset-admin.stdin")), "密码 1\nrest");  // all of its input

  test::writeText(root.path("korvo/korvo-pro.fixture.properties"),
                  "version=2.1.0\nbuildTime=\nversionExit=0\nresetExit=4\nserverExit=3\n");
  EXPECT_EQ(call({"--version"}).output, "  2.1.0  \nKorvo Pro stand-in\n");
  EXPECT_EQ(call({"--version", "--details"}).output, "version=2.1.0\ngitCommitId=0c1d2e3\nbuildTime=\n");
  EXPECT_EQ(call({"reset-admin"}).exitCode, 4);

  // The foreground start runs attached and reports a failed status.
  auto foreground = startProcess(binary, serverArgs(), root.root(), true);
  ASSERT_FALSE(foreground.has_value());
  EXPECT_EQ(foreground.error().message(), "exit status 3");
  EXPECT_NE(test::readText(joinPath({logDir, "korvo.log"})).find("exit status=3\n"), std::string::npos);
  auto ok = startProcess(binary, {"--version"}, root.root(), true);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, 0);
}

}  // namespace
}  // namespace korvo
