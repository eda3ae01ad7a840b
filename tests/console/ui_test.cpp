/*
 * Pins the exact text of the console output helpers: column padding, byte and duration formats,
 * tagged lines and the download progress. The formatters are checked through tables of inputs and
 * results. The consoleUI tests write into two string writers, which shows both the wording and
 * which stream a line takes. Progress depends on state kept between calls: beginDownload starts a
 * download afresh, and downloadFinished silences further calls once the total is reached.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "console/ui.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;

TEST(PadDisplay, CountsWideCodePointsAsTwoColumns) {
  struct row {
    std::string text;
    // Width in columns, not bytes or characters: "状态" fills four, so a width of 6 adds two spaces.
    size_t width;
    std::string want;
  } rows[] = {
      {"状态", 6, "状态  "},
      {"PID", 14, "PID           "},
      {"运行时长", 4, "运行时长"},          // wider than asked: never cut
      {"", 3, "   "},
      {"ｱ", 3, "ｱ  "},                     // U+FF71 halfwidth katakana lies outside the wide ranges
      {"（", 3, "（ "},                    // U+FF08 full-width punctuation is wide
      {"\xE1\x84\x80", 3, "\xE1\x84\x80 "},  // U+1100, first wide code point
      {"\xE1\x83\xBF", 3, "\xE1\x83\xBF  "},  // U+10FF, just below the range
      {"\xF0\x9F\x98\x80", 3, "\xF0\x9F\x98\x80  "},  // above U+FFFF counts one
      {"a\xFF", 4, "a\xFF  "},             // an invalid byte is one replacement character
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(padDisplay(r.text, r.width), r.want);
  }
}

TEST(FormatBytes, UnitsOf1024) {
  struct row {
    uint64_t n;
    // The unit is chosen before rounding, so 1048575 is still below 1 MiB and prints as "1024.0
    // KiB". PiB is the largest unit, which lets the number grow past 1024 there.
    const char* want;
  } rows[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {5ULL << 30, "5.0 GiB"},
      {1ULL << 40, "1.0 TiB"},
      {1ULL << 50, "1.0 PiB"},
      {1ULL << 60, "1024.0 PiB"},
      {UINT64_MAX, "16384.0 PiB"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.n);
    EXPECT_EQ(formatBytes(r.n), r.want);
  }
}

TEST(FormatDuration, ChineseDaysHoursMinutes) {
  struct row {
    std::chrono::nanoseconds d;
    // Seconds are cut off, not rounded. Once there are days, zero hours are printed too, and a
    // negative duration gives an empty string.
    const char* want;
  } rows[] = {
      {0s, "0分钟"},
      {59s, "0分钟"},
      {61min, "1小时 1分钟"},
      {23h + 59min + 59s, "23小时 59分钟"},
      {24h, "1天 0小时 0分钟"},
      {50h + 7min, "2天 2小时 7分钟"},
      {-1ns, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(formatDuration(r.d), r.want);
  }
}

class ConsoleUITest : public ::testing::Test {
 protected:
  // Must stay ahead of ui, whose initializer uses them: members are built in declaration order.
  stringWriter out, err;
  consoleUI ui{out, err};
};

TEST_F(ConsoleUITest, LinesGoToTheirWritersWithTheirTags) {
  EXPECT_FALSE(ui.interactive);  // a string writer is no open file
  ui.info("端口 %d", 8080);
  ui.success("完成");
  ui.warn("注意：%s", "磁盘");
  ui.error("%v", Error::make("启动失败: 端口被占用"));
  ui.title("Korvo Pro 管理器");
  ui.row("状态", "运行中");
  ui.row("PID", 4242);
  ui.step(3, 7, "下载 %s", "包");
  // Both row values start in the same column, since "状态" is padded by its display width and gets
  // one space fewer than "PID".
  EXPECT_EQ(out.text(),
            "[..] 端口 8080\n[OK] 完成\n"
            "\nKorvo Pro 管理器\n----------------------------------------\n"
            "  状态           运行中\n"
            "  PID            4242\n"
            "[3/7] 下载 包\n");
  EXPECT_EQ(err.text(), "[!!] 注意：磁盘\n[ER] 启动失败: 端口被占用\n");
}

TEST_F(ConsoleUITest, CheckByLevel) {
  ui.check(0, "版本", "1.2.3");
  ui.check(1, "端口", "8080 被占用");
  ui.check(2, "Java", "未找到");
  // Levels outside 0 to 2 write nothing to either stream.
  ui.check(3, "忽略", "不写");
  ui.check(-1, "忽略", "不写");
  EXPECT_EQ(out.text(), "[OK] 版本             1.2.3\n");
  EXPECT_EQ(err.text(), "[!!] 端口             8080 被占用\n[ER] Java             未找到\n");
}

TEST_F(ConsoleUITest, InteractiveProgressRedrawsAndEndsTheLineOnce) {
  ui.interactive = true;
  ui.beginDownload();
  ui.downloadProgress(0, 1000);
  ui.downloadProgress(500, 1000);
  ui.downloadProgress(1000, 1000);
  ui.downloadProgress(1000, 1000);
  // Each drawing starts with "\r" to overwrite the last one. The bar has 24 cells, so 500 of 1000
  // fills 12. The line break comes at the total, and the repeated last call adds nothing.
  EXPECT_EQ(out.text(),
            "\r    ------------------------   0%  0 B/1000 B"
            "\r    ############------------  50%  500 B/1000 B"
            "\r    ######################## 100%  1000 B/1000 B\n");
  EXPECT_TRUE(ui.downloadFinished);

  // A new download draws again.
  out.clear();
  ui.beginDownload();
  ui.downloadProgress(1024, 4096);
  EXPECT_EQ(out.text(), "\r    ######------------------  25%  1.0 KiB/4.0 KiB");
  EXPECT_TRUE(err.text().empty());
}

TEST_F(ConsoleUITest, InteractiveOvershootDrawsAFullBar) {
  ui.interactive = true;
  // The bar stops at 24 cells while the percentage does not: 101 of 100 shows 101%, and 1001 of
  // 1000 is cut down to 100%.
  ui.downloadProgress(101, 100);
  EXPECT_EQ(out.text(), "\r    ######################## 101%  101 B/100 B\n");
  out.clear();
  ui.beginDownload();
  ui.downloadProgress(1001, 1000);
  EXPECT_EQ(out.text(), "\r    ######################## 100%  1001 B/1000 B\n");
}

TEST_F(ConsoleUITest, NonInteractiveProgressPrintsOneCompletionLine) {
  ui.beginDownload();
  ui.downloadProgress(0, 1048576);
  ui.downloadProgress(524288, 1048576);
  EXPECT_EQ(out.text(), "");
  ui.downloadProgress(1048576, 1048576);
  // Already finished, so going past the total must not print a second line.
  ui.downloadProgress(1048577, 1048576);
  EXPECT_EQ(out.text(), "[OK] 下载完成（1.0 MiB）\n");
}

TEST_F(ConsoleUITest, UnknownTotalDrawsNothing) {
  for (bool interactive : {true, false}) {
    ui.interactive = interactive;
    ui.beginDownload();
    ui.downloadProgress(0, 0);
    ui.downloadProgress(5000, 0);
    // A zero or negative total means the size is unknown: no percentage can be worked out, and the
    // download never counts as finished.
    ui.downloadProgress(5000, -1);
    EXPECT_FALSE(ui.downloadFinished);
  }
  EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace korvo
