/*
 * Checks the operation log: how a line is built and escaped, when the file rotates, what happens
 * if a line cannot be written, and what the manager records around a command. A write needs the
 * lock file beside the log, moves a full log aside and appends one line; if the lock or the
 * directory is out of reach, the line is dropped and the caller learns nothing. The tests climb
 * from formatters with fixed input, through a logger on a temporary file, to child processes that
 * share one log.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "frame/app.h"
#include "base/format.h"
#include "frame/lock.h"
#include "frame/oplog.h"
#include "base/paths.h"
#include "base/redact.h"
#include "frame/timestamp.h"
#include "platform/fs.h"
#include "platform/identity.h"
#include "platform/process.h"
#include "base/target.h"
#include "support/test_support.h"

namespace korvo {
namespace {

using namespace std::chrono;
using test::readText;
using test::tempDir;
using test::writeText;

// getline removes the line feed, and a final one adds no empty entry, so the size equals the
// number of log lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Everything of a line but its message, which the caller matches.
std::string linePattern(const std::string& level, const std::string& command) {
  // Group 1 is the time zone and group 2 the pid, so groups in the caller's message start at 3. A
  // group inside command comes before the pid and shifts it and all later ones by one.
  return "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(Z|[+-]\\d{2}:\\d{2}) level=" + level + " command=" + command +
         " manager=" + managerVersion + " os=" + kTargetOS + " user=\\S+ host=\\S* pid=(\\d+) message=";
}

TEST(OperationLog, LineFormat) {
  tempDir dir;
  // The directory does not exist yet; the logger has to create it.
  operationLogger logger(joinPath({dir.path(), "运行 日志", "manager.log"}));
  // The clock may move on to the next second during the write, so the line's time may equal the
  // reading before or the one after.
  std::string before = nowRFC3339();
  // In the command, quotes vanish and the space becomes an underscore: my "cmd" turns into my_cmd.
  // In the message, CR and LF become one space each, which is why two spaces are expected; the
  // escape character, the tab and the invalid UTF-8 byte are written out as visible escapes.
  logger.write("INFO", "my \"cmd\"", "第一行\r\n第二行 password=abc \"q\" \\ \x1b[2J\t\xff");
  std::string after = nowRFC3339();

  std::string text = readText(logger.path());
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  ASSERT_EQ(text.back(), '\n');
  std::string time = text.substr(0, text.find(' '));
  EXPECT_TRUE(time == before || time == after) << time;
  std::string want = sformat(
      " level=INFO command=my_cmd manager=%s os=%s user=%s host=%s pid=%d "
      "message=\"第一行  第二行 password=[REDACTED] \\\"q\\\" \\\\ \\x1b[2J\\t\\xff\"\n",
      managerVersion, kTargetOS, safeLogValue(currentUser()), safeLogValue(hostName()), currentProcessID());
  EXPECT_EQ(text.substr(time.size()), want);
  // The user field is the process's own account, not a fallback.
  auto account = accountName();
  ASSERT_TRUE(account.has_value()) << account.error().message();
  EXPECT_NE(text.find(" user=" + safeLogValue(*account) + " "), std::string::npos) << text;
}

TEST(OperationLog, NoMessageCanSplitOrForgeALine) {
  // The text imitates a second log entry. Line breaks become spaces in the message and underscores
  // in the plain fields, quotes are escaped, and the Unicode line separator U+2028 is spelled out,
  // so the entry stays on one line inside its quotes.
  std::string forged = "ok\n2026-01-01T00:00:00Z level=INFO command=stop message=\"fake\"\r\u2028x";
  std::string line = operationLogLine("T", "ERROR", "a\nb", "u\r\nv", "h h", 7, forged);
  EXPECT_EQ(line,
            "T level=ERROR command=a_b manager=" + std::string(managerVersion) + " os=" + kTargetOS +
                " user=u__v host=h_h pid=7 message=\"ok 2026-01-01T00:00:00Z level=INFO command=stop "
                "message=\\\"fake\\\" \\u2028x\"\n");
}

TEST(OperationLog, Timestamps) {
  struct row {
    // The last number is the offset from UTC in seconds: 8 * 3600 gives +08:00 and 0 gives Z. For
    // -19800 the sign applies to hours and minutes together, which gives -05:30; 45 minutes still
    // needs the hour, +00:45.
    localTime t;
    const char* want;
  } rows[] = {
      {{2026, 8, 22, 20, 48, 25, 8 * 3600}, "2026-08-22T20:48:25+08:00"},
      {{2026, 1, 2, 3, 4, 5, 0}, "2026-01-02T03:04:05Z"},
      {{1999, 12, 31, 23, 59, 59, -(5 * 3600 + 30 * 60)}, "1999-12-31T23:59:59-05:30"},
      {{2026, 3, 1, 0, 0, 0, 45 * 60}, "2026-03-01T00:00:00+00:45"},
  };
  for (const auto& r : rows) EXPECT_EQ(formatRFC3339(r.t), r.want);
}

TEST(OperationLog, CurrentUserFallbacks) {
  // The first non-empty argument wins, and the backslash of a domain account is kept as it is.
  EXPECT_EQ(currentUserFrom("CORP\\zhang", "u1", "u2"), "CORP\\zhang");
  EXPECT_EQ(currentUserFrom("", "u1", "u2"), "u1");
  EXPECT_EQ(currentUserFrom("", "", "u2"), "u2");
  EXPECT_EQ(currentUserFrom("", "", ""), "unknown");
  auto account = accountName();
  ASSERT_TRUE(account.has_value()) << account.error().message();
  EXPECT_EQ(currentUser(), *account);
  if (kWindows) {
    EXPECT_NE(account->find('\\'), std::string::npos) << *account;
  }
}

TEST(OperationLog, RotatesAtTheExactSizeKeepingFive) {
  tempDir dir;
  std::string path = dir / "manager.log";
  operationLogger logger(path);
  // One byte short of the limit: the size is compared before the line is appended, so this write
  // must not rotate although it carries the file past the limit.
  std::string nearlyFull(kOperationLogLimit - 1, 'x');
  writeText(path, nearlyFull);
  // All five slots are filled, so the next rotation has to discard one.
  for (int n = 1; n <= 5; ++n) writeText(sformat("%s.%d", path, n), sformat("old %d", n));

  logger.write("INFO", "a", "below the limit");
  EXPECT_EQ(readText(path + ".1"), "old 1");
  std::string grown = readText(path);
  ASSERT_GT(grown.size(), kOperationLogLimit);  // a file may pass the limit by one line
  EXPECT_NE(grown.find("message=\"below the limit\"\n"), std::string::npos);

  // Exactly the limit is enough to rotate.
  writeText(path, std::string(kOperationLogLimit, 'y'));
  logger.write("INFO", "b", "after rotation");
  EXPECT_EQ(readText(path + ".1"), std::string(kOperationLogLimit, 'y'));
  // Each old file moves up by one: "old 1" is now in .2 and "old 4" in .5, while "old 5" is gone.
  for (int n = 2; n <= 5; ++n) EXPECT_EQ(readText(sformat("%s.%d", path, n)), sformat("old %d", n - 1));
  EXPECT_FALSE(test::exists(path + ".6"));
  auto lines = linesOf(readText(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(linePattern("INFO", "b") + "\"after rotation\"")));
}

TEST(OperationLog, DropsTheLineWhenTheWriteLockStaysHeld) {
  tempDir dir;
  std::string path = dir / "manager.log";
  operationLogger logger(path);
  {
    // The test can play the other holder itself, because a second open in the same process is
    // refused as well.
    auto held = acquireFileLock(path + ".lock");
    ASSERT_TRUE(held.has_value()) << held.error().message();
    auto start = steady_clock::now();
    logger.write("INFO", "x", "dropped");
    auto took = steady_clock::now() - start;
    // The lower bound shows that the write waited for the lock, the upper one that it gave up
    // instead of blocking its caller.
    EXPECT_GE(took, milliseconds(500));
    EXPECT_LT(took, milliseconds(1500));
    EXPECT_FALSE(test::exists(path));
  }
  logger.write("INFO", "x", "kept");
  // One line, not two: the dropped line is not kept for a later write.
  EXPECT_EQ(linesOf(readText(path)).size(), 1u);

  // A directory that cannot be made (a file stands in its place) drops the line as quietly.
  writeText(dir / "blocker", "");
  operationLogger blocked(joinPath({dir.path(), "blocker", "logs", "manager.log"}));
  blocked.write("INFO", "x", "dropped");
  EXPECT_FALSE(test::exists(joinPath({dir.path(), "blocker", "logs"})));
}

TEST(OperationLog, MegabyteMessageStaysOneLine) {
  tempDir dir;
  operationLogger logger(dir / "manager.log");
  std::string message(1 << 20, 'm');
  // Placed after a million characters, the secret shows that redaction reaches the end of a long
  // message. It stops at the line break, so "next" remains.
  message += " token=abc\nnext";
  logger.write("INFO", "big", message);
  auto lines = linesOf(readText(logger.path()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(std::string(1 << 20, 'm') + " token=[REDACTED] next\""), std::string::npos);
}

// Several processes write at once while the log crosses the rotation size: every line whole,
// none lost, none twice, each writer's lines in order.
TEST(OperationLog, ConcurrentWritersAcrossRotation) {
  tempDir dir;
  std::string path = dir / "manager.log";
  // The filler ends at most 60,000 bytes below the limit, so 2,000 lines cross it once they
  // average 30 bytes, and every line is longer than that.
  const int writers = 4, perWriter = 500;
  std::string filler;
  while (filler.size() < kOperationLogLimit - 60000) filler += std::string(99, 'f') + "\n";
  writeText(path, filler);

  std::vector<std::thread> threads;
  // Sized before the threads start and never resized; each thread writes only its own element, so
  // no mutex is needed.
  std::vector<childResult> results(writers);
  for (int w = 0; w < writers; ++w) {
    // w is copied because the loop changes it; everything else is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, w] {
      childSpec launch;
      launch.program = test::fixtureExe("log-writer");
      // Writers that leave the lock no room are dropped by design after 500 ms; a short pause
      // between lines keeps the contention real but fair (Wine's file calls are slow).
      launch.args = {path, sformat("w%d", w), std::to_string(perWriter), kWindows ? "20" : "5"};
      launch.input = childInput::null;
      launch.output = childOutput::capture;
      launch.errorOutput = childOutput::capture;
      launch.timeLimit = seconds(240);
      auto r = runChild(launch);
      if (r) results[w] = *r;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) ASSERT_EQ(r.exitCode, 0) << r.errorOutput;

  std::string rotated = readText(path + ".1");
  ASSERT_EQ(rotated.substr(0, filler.size()), filler);
  // Only the line that reached the limit may go past it, and 400 bytes leaves room for one such
  // line.
  EXPECT_LT(rotated.size(), kOperationLogLimit + 400);
  EXPECT_GE(rotated.size(), kOperationLogLimit);
  EXPECT_FALSE(test::exists(path + ".2"));

  // The group in the command shifts the numbering: 2 is the writer in the command, 3 the pid, 4
  // the writer in the message, 5 the line number and 6 the padding.
  std::regex line(linePattern("INFO", "writer_(w\\d)") + "\"(w\\d) (\\d+) (x*)\"");
  std::map<std::string, int> next;
  std::set<std::string> pids;
  // The rotated file holds the older lines and goes first, or the order check below would fail.
  auto all = linesOf(rotated.substr(filler.size()));
  for (const auto& l : linesOf(readText(path))) all.push_back(l);
  for (const auto& l : all) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    std::string tag = m[4];
    int n = std::stoi(m[5]);
    EXPECT_EQ(m[2], tag);
    // A new tag starts at 0, so each writer must count 0, 1, 2 and so on. A lost line leaves a
    // gap, a doubled one repeats a number, and both fail here.
    EXPECT_EQ(n, next[tag]) << tag;
    // The padding length follows from the line number, so a torn line shows: number 100 carries 3
    // characters.
    EXPECT_EQ(m[6].length(), static_cast<size_t>(n % 97));
    next[tag] = n + 1;
    pids.insert(m[3]);
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(writers * perWriter));
  for (int w = 0; w < writers; ++w) EXPECT_EQ(next[sformat("w%d", w)], perWriter);
  EXPECT_EQ(pids.size(), static_cast<size_t>(writers));
}

// The whole manager: a command line is logged before and after, with secrets redacted.
TEST(OperationLog, ManagerLogsStartAndFailureOfACommand) {
  test::installRoot root;
  test::writeText(root.path("application.properties"), "server.port=18080\nkorvo.log.path=运行 日志\n");
  // The arguments cover a secret in the following argument, a URL with credentials, query and
  // fragment, and a key=value pair. In the log the URL keeps only scheme, host, port and path.
  auto r = root.run({"fo o\"", "--token", "xyz", "https://u:p@h.example:8443/p?q=1#f", "password=x"});
  EXPECT_EQ(r.exitCode, 1);
  // The user sees the command as typed; only the log's command field changes it, to fo_o.
  EXPECT_EQ(r.errorOutput, "[ER] 未知命令: fo o\"\n");
  auto lines = linesOf(readText(joinPath({root.path("运行 日志"), "manager.log"})));
  ASSERT_EQ(lines.size(), 2u);
  std::smatch first, second;
  ASSERT_TRUE(std::regex_match(
      lines[0], first,
      std::regex(linePattern("INFO", "fo_o") +
                 "\"开始 args=--token \\[REDACTED\\] https://h\\.example:8443/p password=\\[REDACTED\\]\"")))
      << lines[0];
  ASSERT_TRUE(std::regex_match(
      lines[1], second,
      std::regex(linePattern("ERROR", "fo_o") +
                 "\"失败 duration=(0s|\\d+ms|(\\d+h)?(\\d+m)?\\d+(\\.\\d+)?s) error=未知命令: fo o\\\\\"\"")))
      << lines[1];
  // Equal pids tie both lines to one run, and the pid is the child's, not the test's.
  EXPECT_EQ(first[2], second[2]);
  EXPECT_NE(first[2], std::to_string(currentProcessID()));

  // A secret option typed in place of the command word: neither it nor its value reach the log.
  auto secret = root.run({"-p", "hunter2", "token=xyz"});
  EXPECT_EQ(secret.exitCode, 1);
  std::string afterSecret = readText(joinPath({root.path("运行 日志"), "manager.log"}));
  EXPECT_EQ(afterSecret.find("hunter2"), std::string::npos) << afterSecret;
  EXPECT_EQ(afterSecret.find("xyz"), std::string::npos) << afterSecret;
  EXPECT_NE(afterSecret.find("\"开始 args=[REDACTED] token=[REDACTED]\""), std::string::npos) << afterSecret;

  // A command without a failure ends with "完成".
  auto ok = root.run({"manager-version"});
  EXPECT_EQ(ok.exitCode, 0);
  lines = linesOf(readText(joinPath({root.path("运行 日志"), "manager.log"})));
  ASSERT_EQ(lines.size(), 6u);
  // Three runs made two lines each. Removing the middle pair moves the last run from positions 4
  // and 5 to 2 and 3.
  lines.erase(lines.begin() + 2, lines.begin() + 4);
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(linePattern("INFO", "manager-version") + "\"开始 args=\"")));
  EXPECT_TRUE(std::regex_match(
      lines[3], std::regex(linePattern("INFO", "manager-version") + "\"完成 duration=(0s|\\d+ms|\\d+(\\.\\d+)?s)\"")))
      << lines[3];
}

}  // namespace
}  // namespace korvo
