/*
 * Checks how version texts are parsed and ordered. Parsing is tested through the number list, the
 * prerelease list and the error text; ordering goes through a small wrapper that turns the result
 * into -1, 0 or 1. The order tables compare each pair in both directions, so a rule that holds
 * only one way round is caught.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/semver.h"

namespace korvo {
namespace {

// Uses EXPECT because ASSERT needs a function that returns void. After a parse error it returns
// 99, which matches no expected order, so the caller's check fails as well.
int compare(const std::string& l, const std::string& r) {
  auto c = compareVersions(l, r);
  EXPECT_TRUE(c.has_value()) << l << " vs " << r << ": " << (c ? "" : c.error().message());
  return c ? *c : 99;
}

// One "v" and then one "V" may be dropped, in that order, so "vV1.2.3" parses. The build part is
// cut at "+" before the prerelease is looked for: the hyphen in "exp.sha-5114f85" starts nothing.
// The first hyphen left splits off the prerelease, so "rc-1" stays whole. Missing fields are not
// filled in: "3" gives one number.
TEST(Semver, ParsesLenientForms) {
  struct row {
    const char* text;
    std::vector<int64_t> numbers;
    std::vector<std::string> pre;
  } rows[] = {
      {"1.2.3", {1, 2, 3}, {}},
      {"v1.2.3", {1, 2, 3}, {}},
      {"V1.2.3", {1, 2, 3}, {}},
      {"vV1.2.3", {1, 2, 3}, {}},
      {"3", {3}, {}},
      {"1.2.3.4", {1, 2, 3, 4}, {}},
      {"1.02.3", {1, 2, 3}, {}},
      {"1.0.0+build.5", {1, 0, 0}, {}},
      {"1.0.0+", {1, 0, 0}, {}},
      {"1.0.0-rc-1", {1, 0, 0}, {"rc-1"}},
      {"1.0.0-a..b", {1, 0, 0}, {"a", "", "b"}},
      {"1.0.0-rc.1+exp.sha-5114f85", {1, 0, 0}, {"rc", "1"}},
      {"9223372036854775807", {INT64_MAX}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto v = parseSemver(r.text);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(v->numbers, r.numbers);
    EXPECT_EQ(v->prerelease, r.pre);
  }
}

// The message quotes what remains after the prefix and build are cut: "v1.x+7" is reported as
// "1.x", and "1.+2" as "1.". Spaces are kept and make the text invalid.
TEST(Semver, ParseErrorsNameTheTextWithoutPrefixAndBuild) {
  struct row {
    const char* text;
    const char* message;
  } rows[] = {
      {"v1.x+7", "无效版本号: 1.x"},
      {"+1.2.3", "无效版本号: "},
      {"", "无效版本号: "},
      {"v", "无效版本号: "},
      {"Vv1.2.3", "无效版本号: v1.2.3"},
      {" 1.2.3", "无效版本号:  1.2.3"},
      {"1.2.3 ", "无效版本号: 1.2.3 "},
      {"9223372036854775808", "无效版本号: 9223372036854775808"},
      {"1.99999999999999999999", "无效版本号: 1.99999999999999999999"},
      {"1.0.0-", "无效版本号: 1.0.0-"},
      {"-rc.1", "无效版本号: -rc.1"},
      {"1..2", "无效版本号: 1..2"},
      {"1.", "无效版本号: 1."},
      {".1", "无效版本号: .1"},
      {"1.-2", "无效版本号: 1.-2"},
      {"1.+2", "无效版本号: 1."},
  };
  for (const auto& r : rows) {
    auto v = parseSemver(r.text);
    ASSERT_FALSE(v.has_value()) << r.text;
    EXPECT_EQ(v.error().message(), r.message) << r.text;
  }
}

TEST(Semver, NumericFieldOrder) {
  struct row {
    const char* l;
    const char* r;
    int want;
  } rows[] = {
      {"v1.2.3", "1.2.3", 0},     {"V1.2.3", "v1.2.3", 0},   {"1.2", "1.2.0", 0},
      {"1.2", "1.2.0.0", 0},      {"1.10.0", "1.9.9", 1},    {"2", "1.99.99", 1},
      {"1.0.0+build.5", "1.0.0", 0}, {"1.0.0+", "1.0.0", 0}, {"1.02.3", "1.2.3", 0},
      {"1.2.0.1", "1.2", 1},      {"0.9", "1", -1},          {"9223372036854775807", "9223372036854775806", 1},
      {"1.0.0-rc.1+a", "1.0.0-rc.1+b", 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(compare(r.l, r.r), r.want) << r.l << " vs " << r.r;
    EXPECT_EQ(compare(r.r, r.l), -r.want) << r.r << " vs " << r.l;
  }
}

// The list is in ascending order, so the expected result follows from the positions alone, and
// each version must also equal itself. "beta.2" before "beta.11" fails if identifiers compare as
// text.
TEST(Semver, PrereleaseChainHoldsBothWaysForEveryPair) {
  const std::vector<std::string> chain = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                          "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
  for (size_t i = 0; i < chain.size(); ++i) {
    for (size_t j = 0; j < chain.size(); ++j) {
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(compare(chain[i], chain[j]), want) << chain[i] << " vs " << chain[j];
    }
  }
}

// In "1.0.0--1" the first hyphen is the separator, which leaves "-1", below 0. In the "é" row the
// first UTF-8 byte is 0xC3; read as a signed char it would be negative and sort before "z".
TEST(Semver, PrereleaseIdentifierRules) {
  struct row {
    const char* l;
    const char* r;
    int want;
  } rows[] = {
      {"1.0.0-2", "1.0.0-10", -1},          // numeric by value, not text
      {"1.0.0-999", "1.0.0-a", -1},         // numeric below alphanumeric
      {"1.0.0--1", "1.0.0-0", -1},          // a leading minus reads as negative
      {"1.0.0-a", "1.0.0-a.", -1},          // an empty identifier still extends the list
      {"1.0.0-B", "1.0.0-a", -1},           // byte order: upper case first
      {"1.0.0-z", "1.0.0-é", -1},           // UTF-8 bytes compare unsigned
      {"1.0.0-99999999999999999999", "1.0.0-5", 1},  // too big for 64 bits: alphanumeric
      // Equal values written differently tie, and the next identifiers decide.
      {"1.0.0-01", "1.0.0-1", 0},
      {"1.0.0-01.a", "1.0.0-1.b", -1},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(compare(r.l, r.r), r.want) << r.l << " vs " << r.r;
    EXPECT_EQ(compare(r.r, r.l), -r.want) << r.r << " vs " << r.l;
  }
}

// With two bad versions the error is the left one's. The right one is reported only once the left
// has parsed, again without its prefix and build: "v2.y+9" becomes "2.y".
TEST(Semver, CompareReportsTheLeftErrorFirst) {
  auto both = compareVersions("1.x", "2.y");
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message(), "无效版本号: 1.x");
  auto right = compareVersions("1.0", "v2.y+9");
  ASSERT_FALSE(right.has_value());
  EXPECT_EQ(right.error().message(), "无效版本号: 2.y");
}

}  // namespace
}  // namespace korvo
