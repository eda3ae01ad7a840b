#include <gtest/gtest.h>

#include "base/duration.h"
#include "base/format.h"

namespace korvo {
namespace {

TEST(Format, VerbsAndWidths) {
  Error inner = Error::make("磁盘已满");
  struct row {
    std::string got, want;
  } rows[] = {
      {sformat("端口: %d", 8080), "端口: 8080"},
      {sformat("%3d%%", 5), "  5%"},
      {sformat("%-6s|", "ab"), "ab    |"},
      {sformat("%-4s|", "状态"), "状态  |"},
      {sformat("%.1f", 1.25), "1.2"},
      {sformat("%.1f", 1.35), "1.4"},
      {sformat("%v %v", true, inner), "true 磁盘已满"},
      {sformat("%t", false), "false"},
      {sformat("%s", static_cast<uint64_t>(18446744073709551615ULL)), "18446744073709551615"},
      {sformat("%d", static_cast<int64_t>(-9223372036854775807LL - 1)), "-9223372036854775808"},
      {sformat("%v", Error()), "<nil>"},
      {sformat("%d"), "%!d(MISSING)"},
      {sformat("100%%"), "100%"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want);
}

TEST(Format, WrapKeepsCauseAndKind) {
  Error exitErr = Error::exit(2);
  Error wrapped = errorf("外层: %w", errorf("中层: %w", exitErr));
  EXPECT_EQ(wrapped.message(), "外层: 中层: 命令退出，状态码 2");
  ASSERT_TRUE(wrapped.exitCode().has_value());
  EXPECT_EQ(*wrapped.exitCode(), 2);
  EXPECT_EQ(wrapped.cause().message(), "中层: 命令退出，状态码 2");

  // %v formats the text but keeps no cause.
  Error flat = errorf("外层: %v", exitErr);
  EXPECT_FALSE(flat.exitCode().has_value());

  Error sys = errorf("打开失败: %w", Error::system("denied", {5, systemErrorKind::accessDenied}));
  EXPECT_TRUE(sys.is(systemErrorKind::accessDenied));
  EXPECT_FALSE(sys.is(systemErrorKind::notFound));

  Error db = errorf("启动失败；%w", Error::externalDatabaseRecovery("postgresql"));
  ASSERT_TRUE(db.externalDatabase().has_value());
  EXPECT_EQ(*db.externalDatabase(), "postgresql");
}

TEST(Format, QuoteText) {
  struct row {
    std::string in, want;
  } rows[] = {
      {"plain", "\"plain\""},
      {"中文，全角", "\"中文，全角\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\xe4\xb8", "\"\\xe4\\xb8\""},
      {"\xc2\x85", "\"\\u0085\""},
      // The C1 range from its first to its last code point; the character after it is printable.
      {"\xc2\x80" "a\xc2\x9f", "\"\\u0080a\\u009f\""},
      {"\xc2\x9b" "31m", "\"\\u009b31m\""},
      {"\xc2\xa0\xc2\xa1", "\"\\u00a0\xc2\xa1\""},
      {"a\xe2\x80\x8b" "b", "\"a\\u200bb\""},
      {"\xe3\x80\x80", "\"\\u3000\""},
      {"\xef\xbb\xbf", "\"\\ufeff\""},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& r : rows) EXPECT_EQ(quoteText(r.in), r.want) << r.in;
  EXPECT_EQ(sformat("message=%q", "a b"), "message=\"a b\"");
}

TEST(Format, LogDuration) {
  using namespace std::chrono;
  struct row {
    nanoseconds d;
    const char* want;
  } rows[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(400000), "0s"},
      {nanoseconds(500000), "1ms"},
      {milliseconds(850), "850ms"},
      {milliseconds(1234), "1.234s"},
      {milliseconds(1000), "1s"},
      {milliseconds(123500), "2m3.5s"},
      {hours(1), "1h0m0s"},
      {hours(1) + minutes(2) + milliseconds(1), "1h2m0.001s"},
      {nanoseconds(999999500), "1s"},
  };
  for (const auto& r : rows) EXPECT_EQ(logDuration(r.d), r.want) << r.d.count();
}

}  // namespace
}  // namespace korvo
