#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/redact.h"

namespace korvo {
namespace {

struct argsCase {
  const char* name;
  std::vector<std::string> args;
  std::string want;
};

class SanitizeArgs : public ::testing::TestWithParam<argsCase> {};

TEST_P(SanitizeArgs, Redacts) { EXPECT_EQ(sanitizeArgs(GetParam().args), GetParam().want); }

const argsCase kArgsCases[] = {
    {"empty", {}, ""},
    {"plainJoinedBySpaces", {"--check", "a b", "中文"}, "--check a b 中文"},
    {"passwordStdinKept", {"--username", "admin", "--password-stdin"}, "--username admin --password-stdin"},
    {"passwordOptionHidesNext", {"--password", "hunter2", "--yes"}, "--password [REDACTED] --yes"},
    {"passwordOptionAnyCase", {"--PassWord", "hunter2"}, "--PassWord [REDACTED]"},
    {"shortP", {"-p", "hunter2", "x"}, "-p [REDACTED] x"},
    {"shortCapitalP", {"-P", "hunter2", "x"}, "-P [REDACTED] x"},
    {"shortPAttached", {"-phunter2", "x"}, "-p[REDACTED] x"},
    {"shortCapitalPAttachedWithKeyword", {"-PSecret=1", "x"}, "-P[REDACTED] x"},
    {"tokenOptionHidesNextEvenAnOption", {"--api-token", "--yes", "--check"}, "--api-token [REDACTED] --check"},
    {"secretWordAlone", {"secret", "value"}, "secret [REDACTED]"},
    {"authorizationHeaderOption", {"--Authorization", "Bearer abc"}, "--Authorization [REDACTED]"},
    {"hiddenArgumentIsNotExamined", {"--token", "--password", "kept"}, "--token [REDACTED] kept"},
    {"flagAtTheEndHasNoEffect", {"x", "--token"}, "x --token"},
    {"kelvinSignFoldsToK", {"--to\xe2\x84\xaa" "en", "v"}, "--to\xe2\x84\xaa" "en [REDACTED]"},
    {"dottedCapitalILowersToI", {"--authorİzation", "v", "AUTHORİZATION=v"}, "--authorİzation [REDACTED] AUTHORİZATION=[REDACTED]"},
    {"nameValuePassword", {"--password=hunter2"}, "--password=[REDACTED]"},
    {"nameValueMixedCaseKeptToFirstEquals", {"DB_PassWord=a=b"}, "DB_PassWord=[REDACTED]"},
    {"nameValueKeywordInValue", {"x=my-secret"}, "x=[REDACTED]"},
    {"nameValueTokenDoesNotHideNext", {"TOKEN=abc", "next"}, "TOKEN=[REDACTED] next"},
    {"nameValueWithoutKeyword", {"server.port=8080"}, "server.port=8080"},
    {"urlUserQueryFragment", {"https://user:pw@example.com:8443/a/b?token=x#frag"}, "https://example.com:8443/a/b"},
    {"urlOtherScheme", {"ftp://host/x"}, "ftp://host/x"},
    {"urlAfterOptionName", {"--url=https://user:pw@example.com/x"}, "[REDACTED_URL]"},
    {"urlWithoutScheme", {"-x://example.com"}, "[REDACTED_URL]"},
    {"urlBeatsKeyword", {"https://h/p?password=x"}, "https://h/p"},
    {"urlAfterTokenOptionIsHidden", {"--token", "https://h/p"}, "--token [REDACTED]"},
};

INSTANTIATE_TEST_SUITE_P(Table, SanitizeArgs, ::testing::ValuesIn(kArgsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Redact, SanitizeURL) {
  struct row {
    std::string in, want;
  } rows[] = {
      {"https://example.com", "https://example.com"},
      {"HTTP://Example.COM:80/Path", "HTTP://Example.COM:80/Path"},
      {"https://user@h.example/p/q?x=1#f", "https://h.example/p/q"},
      {"https://u:p@[::1]:8443/x", "https://[::1]:8443/x"},
      {"https://h/a%20b", "https://h/a%20b"},
      {"https://h/a b", "https://h/a%20b"},
      {"https://h/%zz", "[REDACTED_URL]"},
      {"https:///no-host", "[REDACTED_URL]"},
      {"mailto:someone@example.com", "[REDACTED_URL]"},
      {"-x://example.com/", "[REDACTED_URL]"},
      {"https://h/\x01", "[REDACTED_URL]"},
  };
  for (const auto& r : rows) EXPECT_EQ(sanitizeURL(r.in), r.want) << r.in;
}

TEST(Redact, RedactText) {
  struct row {
    std::string in, want;
  } rows[] = {
      {"下载 https://u:p@h.example/x?token=abc 失败", "下载 https://h.example/x 失败"},
      {"'https://u:p@h/x','https://u2:p2@h2/y'", "'https://h/x','https://h2/y'"},
      {"bare http:// and httpx://h stay", "bare http:// and httpx://h stay"},
      {"password=abc,next", "password=[REDACTED],next"},
      {"Token: abc def", "Token: [REDACTED] def"},
      {"TOKEN:   abc;x", "TOKEN:   [REDACTED];x"},
      {"mypassword=abc", "mypassword=[REDACTED]"},
      {"token=a token=b", "token=[REDACTED] token=[REDACTED]"},
      {"secret:\tabc", "secret:\t[REDACTED]"},
      {"pa\xc5\xbfsword=abc", "pa\xc5\xbfsword=[REDACTED]"},
      // Nothing to hide: an empty value, a plural, a separator followed by a stop character.
      {"token= x", "token= x"},
      {"token:", "token:"},
      {"passwords=abc", "passwords=abc"},
      {"password:  ,x", "password:  ,x"},
      // White space gives back its last character when that is all the value there is.
      {"password:\t\t,x", "password:\t[REDACTED],x"},
      // The credentials after an authorization scheme are hidden with it.
      {"Authorization: Bearer abc.def", "Authorization: [REDACTED]"},
      {"authorization=Basic dXNlcjpwdw==, next", "authorization=[REDACTED], next"},
      {"authorization: xyz next, more", "authorization: [REDACTED], more"},
      {"authorization: x.y next", "authorization: [REDACTED] next"},
  };
  for (const auto& r : rows) EXPECT_EQ(redactText(r.in), r.want) << r.in;
}

TEST(Redact, MegabyteInputsAreScannedLinearly) {
  const size_t mib = 1 << 20;
  std::string value(mib, 'a');
  EXPECT_EQ(redactText("password=" + value + " tail"), "password=[REDACTED] tail");
  EXPECT_EQ(redactText("token:" + std::string(mib, ' ') + "x"), "token:" + std::string(mib, ' ') + "[REDACTED]");
  EXPECT_EQ(redactText("see https://h/" + value), "see https://h/" + value);

  std::string many;
  while (many.size() < mib) many += "token=x https://u@h/p ";
  std::string redacted = redactText(many);
  EXPECT_EQ(redacted.find("token=x"), std::string::npos);
  EXPECT_EQ(redacted.find("u@h"), std::string::npos);

  std::string noise;
  while (noise.size() < mib) noise += "http https:/ password passwor token: ,";
  EXPECT_EQ(redactText(noise), noise);

  EXPECT_EQ(sanitizeArgs({"https://u:p@h/" + value}), "https://h/" + value);
  EXPECT_EQ(sanitizeArgs({"--token", value}), "--token [REDACTED]");
  EXPECT_EQ(sanitizeArgs({"x" + value + "=" + value + "Secret"}), "x" + value + "=[REDACTED]");
  EXPECT_EQ(sanitizeArgs({value}), value);
}

TEST(Redact, SafeLogValue) {
  struct row {
    std::string in, want;
  } rows[] = {
      {"status", "status"},
      {"my command", "my_command"},
      {"say \"hi\"", "say_hi"},
      {"DOMAIN\\张 三", "DOMAIN\\张_三"},
      {"a\nb\r\tc", "a_b__c"},
      {"a\xe3\x80\x80" "b", "a_b"},
      {"\x1b[31mred", "_[31mred"},
      // C1 controls, U+0080 to U+009F: a terminal takes U+009B for the escape that starts a colour.
      {"\xc2\x9b" "31mred", "_31mred"},
      {"a\xc2\x80" "b\xc2\x9f" "c\xc2\x85", "a_b_c_"},
      {"\xc2\xa1" "x", "\xc2\xa1" "x"},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(safeLogValue(r.in), r.want) << r.in;
}

}  // namespace
}  // namespace korvo
