#include <gtest/gtest.h>

#include "base/url.h"

namespace korvo {
namespace {

TEST(Url, Parts) {
  auto u = parseURL("https://user:pa%20ss@Example.com:8443/a%20b/c?x=1#frag");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->hasUserInfo);
  EXPECT_EQ(u->host, "Example.com:8443");
  EXPECT_EQ(u->hostname, "Example.com");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a b/c");
  EXPECT_EQ(u->escapedPath(), "/a%20b/c");
  EXPECT_EQ(u->rawQuery, "x=1");
  EXPECT_EQ(u->fragment, "frag");

  auto v6 = parseURL("https://[::1]:443/x");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->hostname, "::1");
  EXPECT_EQ(v6->host, "[::1]:443");

  auto emptyUser = parseURL("https://@host/");
  ASSERT_TRUE(emptyUser.has_value());
  EXPECT_TRUE(emptyUser->hasUserInfo);
  EXPECT_EQ(emptyUser->host, "host");

  auto lastAt = parseURL("https://a@b@host/p");
  ASSERT_TRUE(lastAt.has_value());
  EXPECT_EQ(lastAt->host, "host");

  auto chinese = parseURL("https://h/中文");
  ASSERT_TRUE(chinese.has_value());
  EXPECT_EQ(chinese->escapedPath(), "/%E4%B8%AD%E6%96%87");
}

TEST(Url, NoSchemeOrHost) {
  // Whether these parse or fail, none of them yields a scheme and a host.
  for (const char* text : {"-o=https://x/y", "1http://x", "relative/path", "/abs/path", "--url=https://h/"}) {
    auto u = parseURL(text);
    EXPECT_TRUE(!u || (u->scheme.empty() && u->host.empty())) << text;
  }
  EXPECT_TRUE(parseURL("relative/path").has_value());
}

TEST(Url, Failures) {
  for (const char* text : {"https://h/%zz", "https://h/%4", "https://h/a\nb", "https://h:port/", ":nothing",
                           "https://[::1/x", "https://h/#%g1", "1seg:ment/x"}) {
    EXPECT_FALSE(parseURL(text).has_value()) << text;
  }
  EXPECT_TRUE(parseURL("mailto:someone").has_value());
}

// What a proxy client is handed: the password without the colon before it, escapes decoded as
// curl decodes them, so "@", ":" and "%" in a password work alike on both targets.
TEST(Url, SplitsAProxyURL) {
  struct row {
    const char* proxy;
    const char* server;
    const char* user;
    const char* password;
  };
  const row rows[] = {
      {"http://korvo:proxy-secret@127.0.0.1:3128", "127.0.0.1:3128", "korvo", "proxy-secret"},
      {"http://korvo:p%40ss%3Aw%25rd@proxy.corp:3128/", "proxy.corp:3128", "korvo", "p@ss:w%rd"},
      {"http://do%6Dain%5Cuser:pa:ss@h:1", "h:1", "domain\\user", "pa:ss"},
      {"http://a@b:c@h:1", "h:1", "a@b", "c"},
      {"http://user@h:1", "h:1", "user", ""},
      {"http://user:@h:1", "h:1", "user", ""},
      {"proxy.corp:3128", "proxy.corp:3128", "", ""},
      {"http://[::1]:3128", "[::1]:3128", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.proxy);
    auto parts = splitProxyURL(r.proxy);
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->server, r.server);
    EXPECT_EQ(parts->user, r.user);
    EXPECT_EQ(parts->password, r.password);
  }
  EXPECT_FALSE(splitProxyURL("http://korvo:%zz@h:1").has_value());
  EXPECT_FALSE(splitProxyURL("http://k%4:x@h:1").has_value());
}

}  // namespace
}  // namespace korvo
