#ifdef _WIN32
#include <windows.h>
#include <winhttp.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "frame/properties.h"
#include "base/url.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "base/target.h"
#include "platform/system.h"
#include "support/test_support.h"
#include "update/download.h"

namespace korvo {
namespace {

using test::isOk;

// The server's test pattern (tests/fixtures/https_server.py).
std::string pattern(size_t n) {
  // The sequence starts 3, 10, 17 and begins again at each 1048576-byte block: byte 1048576 is 3
  // again, not the 42 that the formula would give for that index. The server must restart at the
  // same place, or bodies over 1 MiB would not compare equal.
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 7 + 3) % 251);
  // substr stops at the end of the block, so a large n appends whole blocks and then a cut one; n
  // = 0 skips the loop and gives an empty string.
  std::string out;
  while (out.size() < n) out += block.substr(0, n - out.size());
  return out;
}

// A port of 0 means that no usable number was read. SetUp tests this for the HTTPS port alone, so
// the other three are used as they come.
struct serverInfo {
  int port = 0;
  int httpPort = 0;
  int proxyPort = 0;
  int authProxyPort = 0;
};

// The server is started by ctest around this suite; its ports are in a file in the build tree.
const serverInfo& server() {
  // Initialised on the first call and kept for the whole process, so the ports must already be
  // written when the first test starts; a server restarted on other ports is not noticed.
  static serverInfo info = [] {
    propertyTable t = readProperties(joinPath({test::buildDir(), "tests", "update", "https-server", "server.txt"}));
    serverInfo s;
    // atoi gives 0 for text that does not start with a number, which is the value SetUp looks for.
    s.port = std::atoi(t.get("port").c_str());
    s.httpPort = std::atoi(t.get("http_port").c_str());
    s.proxyPort = std::atoi(t.get("proxy_port").c_str());
    s.authProxyPort = std::atoi(t.get("auth_proxy_port").c_str());
    return s;
  }();
  return info;
}

class downloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body, so a missing server shows
    // as this one message instead of a row of connection errors.
    ASSERT_NE(server().port, 0) << "the test HTTPS server is not running (ctest starts it: update.https_server.start)";
  }
  static std::string url(const std::string& path) {
    return "https://localhost:" + std::to_string(server().port) + path;
  }
  static std::string httpLog() {
    // The log comes through downloadBytes itself, with a 1 MiB limit. If that fetch fails the
    // caller gets an empty string, in which a check for an absent path would pass; the EXPECT
    // below still marks the test as failed.
    auto log = downloadBytes(url("/http-log"), 1 << 20);
    EXPECT_TRUE(log.has_value()) << (log ? "" : log.error().message());
    return log ? *log : std::string();
  }
  // gtest builds a new fixture object for each test, so names such as pkg.zip can be reused
  // between tests without meeting an earlier file.
  test::tempDir dir_;
};

// An Error converts to true when there is a failure, while a Result converts to true on success.
// The two overloads hide that difference, and the fixed text makes an unexpected success show up
// in a comparison.
std::string messageOf(const Error& e) { return e ? e.message() : std::string("<no error>"); }

template <typename T>
std::string messageOf(const Result<T>& r) {
  return r ? std::string("<no error>") : r.error().message();
}

TEST_F(downloadTest, RefusesAnythingButHttpsBeforeConnecting) {
  std::string plain = "http://localhost:" + std::to_string(server().httpPort) + "/direct";
  const std::vector<std::string> refused = {
      plain, "relative/path", "/update/manifest", "https:///x", "https://user@localhost/x", "https://@localhost/x",
      "ftp://localhost/x",
  };
  for (const auto& u : refused) {
    SCOPED_TRACE(u);
    EXPECT_EQ(messageOf(downloadBytes(u, 100)), "仅允许 HTTPS 地址: " + u);
    EXPECT_EQ(messageOf(downloadFile(u, dir_ / "pkg.zip", 10, nullptr)), "仅允许 HTTPS 地址: " + u);
  }
  EXPECT_FALSE(test::exists(dir_ / "pkg.zip"));
  // The path /direct is used by no other request here, so its absence from the log shows that the
  // plain HTTP listener was never asked.
  EXPECT_EQ(httpLog().find("/direct"), std::string::npos);

  // The scheme's letter case does not matter.
  auto upper = downloadBytes("HTTPS://localhost:" + std::to_string(server().port) + "/file/16", 100);
  ASSERT_TRUE(upper.has_value()) << upper.error().message();
  EXPECT_EQ(*upper, pattern(16));
}

// Pins the redirect limit from both sides: a chain of nine still ends in the 16-byte body, a chain
// of ten is an error. The refused file download must not leave a destination behind.
TEST_F(downloadTest, FollowsNineRedirectsAndRefusesTheTenth) {
  auto nine = downloadBytes(url("/redirect/9"), 100);
  ASSERT_TRUE(nine.has_value()) << nine.error().message();
  EXPECT_EQ(*nine, pattern(16));

  EXPECT_EQ(messageOf(downloadBytes(url("/redirect/10"), 100)), "HTTPS 重定向次数过多");
  EXPECT_EQ(messageOf(downloadFile(url("/redirect/10"), dir_ / "pkg.zip", 16, nullptr)), "HTTPS 重定向次数过多");
  EXPECT_FALSE(test::exists(dir_ / "pkg.zip"));
}

// The https check applies to every hop and not just to the first URL. The message names the
// redirect's target rather than the address asked for, and the log shows that the target got no
// request.
TEST_F(downloadTest, RedirectToPlainHttpIsRefusedBeforeItIsSent) {
  std::string target = "http://localhost:" + std::to_string(server().httpPort) + "/plain";
  EXPECT_EQ(messageOf(downloadBytes(url("/to-http"), 100)), "仅允许 HTTPS 地址: " + target);
  EXPECT_EQ(httpLog().find("/plain"), std::string::npos);
}

// The message is built from the status code and the reason the server sent, so a custom reason
// comes through as well. 304 counts as a failure like 404, although it lies in the 3xx range,
// while 204 is a success with an empty body.
TEST_F(downloadTest, StatusOutside2xxFailsWithCodeAndReason) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/status/404", "HTTP 404 Not Found"},
      {"/status/500", "HTTP 500 Internal Server Error"},
      {"/status/418/Custom%20Reason", "HTTP 418 Custom Reason"},
      {"/status/304", "HTTP 304 Not Modified"},
      {"/no-such-route", "HTTP 404 Not Found"},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(messageOf(downloadBytes(url(path), 100)), message);
    EXPECT_EQ(messageOf(downloadFile(url(path), dir_ / "pkg.zip", 11, nullptr)), message);
    // The status is judged before the destination is created. The same name is used in each round,
    // so a file left by one case would also disturb the next.
    EXPECT_FALSE(test::exists(dir_ / "pkg.zip"));
  }
  auto empty = downloadBytes(url("/status/204"), 100);
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(*empty, "");
}

// The limit is inclusive: 1048576 bytes pass and 1048577 fail. The failure must be the same
// whether the length is known from the headers or only found while reading.
TEST_F(downloadTest, DownloadBytesHoldsTheLimitExactly) {
  constexpr int64_t kMiB = 1048576;
  auto exact = downloadBytes(url("/file/1048576"), kMiB);
  ASSERT_TRUE(exact.has_value()) << exact.error().message();
  EXPECT_EQ(*exact, pattern(kMiB));
  EXPECT_EQ(messageOf(downloadBytes(url("/file/1048577"), kMiB)), "响应超过大小限制");
  EXPECT_EQ(messageOf(downloadBytes(url("/unannounced/1048577"), kMiB)), "响应超过大小限制");
  // The limit counts decoded bytes.
  EXPECT_EQ(messageOf(downloadBytes(url("/gzip/1048577"), kMiB)), "响应超过大小限制");
}

// The size given to downloadFile is that of the decoded content, so 1000 matches a gzip body that
// unpacks to 1000 bytes. With 5000 decoded bytes reading stops one past the size, hence 1001 in
// the message.
TEST_F(downloadTest, GzipBodiesAreDecoded) {
  auto bytes = downloadBytes(url("/gzip/300000"), 1 << 20);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_EQ(*bytes, pattern(300000));

  EXPECT_TRUE(isOk(downloadFile(url("/gzip/1000"), dir_ / "ok.zip", 1000, nullptr)));
  EXPECT_EQ(test::readText(dir_ / "ok.zip"), pattern(1000));
  // The compressed length is announced, but a decoded body counts as unannounced: the size limit
  // stops it instead.
  EXPECT_EQ(messageOf(downloadFile(url("/gzip/5000"), dir_ / "big.zip", 1000, nullptr)),
            "更新包大小不符，期望 1000，实际 1001");

  auto bad = downloadBytes(url("/gzip-bad"), 100);
  ASSERT_FALSE(bad.has_value());
  // Only the prefix is checked, which tells a decoding error from a transport or status error
  // without fixing the decoder's own wording.
  EXPECT_TRUE(bad.error().message().starts_with("gzip: ")) << bad.error().message();
}

// Empty gzip members decode to nothing, so only a count of the bytes received stops them; a body
// within the limit plus room for headers passes.
TEST_F(downloadTest, GzipBodiesAreBoundedInBytesReceivedToo) {
  // Both calls would go on reading if only decoded bytes were counted, since that count stays at
  // 0. The file variant reports this with the text used for an announced length that is too large,
  // not with the expected-and-actual message.
  EXPECT_EQ(messageOf(downloadBytes(url("/gzip-empty-members"), 1 << 20)), "响应超过大小限制");
  EXPECT_EQ(messageOf(downloadFile(url("/gzip-empty-members"), dir_ / "endless.zip", 1000, nullptr)),
            "更新包大小超过清单值");

  // The two padded paths bracket the allowance for a limit of 1000: the 4000 variant must pass and
  // the 100000 variant must fail, though the decoded content is within the limit. A change to the
  // allowance has to stay between them.
  auto padded = downloadBytes(url("/gzip-padded/1000/4000"), 1000);
  ASSERT_TRUE(padded.has_value()) << padded.error().message();
  EXPECT_EQ(*padded, pattern(1000));
  EXPECT_TRUE(isOk(downloadFile(url("/gzip-padded/1000/4000"), dir_ / "padded.zip", 1000, nullptr)));
  EXPECT_EQ(test::readText(dir_ / "padded.zip"), pattern(1000));

  EXPECT_EQ(messageOf(downloadBytes(url("/gzip-padded/1000/100000"), 1000)), "响应超过大小限制");
  EXPECT_EQ(messageOf(downloadFile(url("/gzip-padded/1000/100000"), dir_ / "too-padded.zip", 1000, nullptr)),
            "更新包大小超过清单值");
}

// Walks through the ways a length can disagree with the expected 1000: announced too long, too
// long without notice, and too short. Only the first is known before any data is written, so it is
// the one that must leave no file.
TEST_F(downloadTest, DownloadFileChecksTheSize) {
  std::vector<std::pair<int64_t, int64_t>> calls;
  auto record = [&](int64_t current, int64_t total) { calls.emplace_back(current, total); };

  std::string ok = dir_ / "下载 ok.zip";
  ASSERT_TRUE(isOk(downloadFile(url("/file/1000"), ok, 1000, record)));
  EXPECT_EQ(test::readText(ok), pattern(1000));
  ASSERT_FALSE(calls.empty());
  // Progress has to finish on the full size, so a display driven by it ends at 100 percent. Only
  // the last call is fixed, because how many come before depends on how the network splits the
  // body.
  EXPECT_EQ(calls.back(), std::make_pair(int64_t{1000}, int64_t{1000}));
  if (!kWindows) {
    auto info = lstatPath(ok);
    ASSERT_TRUE(info.has_value());
    // A finished download is readable and writable by its owner alone; the check is left out on
    // Windows, where these permission bits do not apply.
    EXPECT_EQ(info->mode & 0777, 0600u);
  }

  // An announced length above the size: refused before the file exists.
  std::string announced = dir_ / "announced.zip";
  EXPECT_EQ(messageOf(downloadFile(url("/announce/1001/1001"), announced, 1000, nullptr)), "更新包大小超过清单值");
  EXPECT_FALSE(test::exists(announced));

  // More than the size without an announced length: size + 1 bytes stay on disk.
  std::string unannounced = dir_ / "unannounced.zip";
  EXPECT_EQ(messageOf(downloadFile(url("/unannounced/5000"), unannounced, 1000, nullptr)),
            "更新包大小不符，期望 1000，实际 1001");
  EXPECT_EQ(test::readText(unannounced), pattern(1001));

  std::string shorter = dir_ / "short.zip";
  EXPECT_EQ(messageOf(downloadFile(url("/file/999"), shorter, 1000, nullptr)), "更新包大小不符，期望 1000，实际 999");
}

// The destination must be created as a new file. An existing one gives alreadyExists and keeps its
// content, so a caller has to pick a free name or remove the old file first.
TEST_F(downloadTest, ExistingDestinationIsLeftAlone) {
  std::string existing = dir_ / "已有.zip";
  test::writeText(existing, "keep me");
  Error e = downloadFile(url("/file/1000"), existing, 1000, nullptr);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.is(systemErrorKind::alreadyExists)) << e.message();
  EXPECT_EQ(test::readText(existing), "keep me");
}

// The server announces 1000 bytes and ends after 500. That must be reported as a broken read, not
// as a size mismatch, and the 500 bytes received stay on disk. The limit of 2000 in the second
// call rules out the size limit as the cause.
TEST_F(downloadTest, BodyCutShortIsAReadError) {
  std::string cut = dir_ / "cut.zip";
  EXPECT_EQ(messageOf(downloadFile(url("/announce/1000/500"), cut, 1000, nullptr)), "unexpected EOF");
  EXPECT_EQ(test::readText(cut), pattern(500));
  EXPECT_EQ(messageOf(downloadBytes(url("/announce/1000/500"), 2000)), "unexpected EOF");
}

TEST_F(downloadTest, TimeLimitCoversTheWholeBody) {
  httpsClient client = httpClient();
  // Data keeps arriving every 100 ms, so a limit on idle time would never trigger; only one that
  // spans the whole transfer can end this download after 1.5 seconds.
  client.timeout = std::chrono::milliseconds(1500);
  auto start = std::chrono::steady_clock::now();
  // 100 bytes, one every 100 ms: ten seconds in all.
  Error e = downloadFile(client, url("/slow/100/100"), dir_ / "slow.zip", 100, nullptr);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(e);
  // A timeout must not pass for a short file, whose message begins with these characters.
  EXPECT_FALSE(messageOf(e).starts_with("更新包")) << messageOf(e);
  // Six seconds lies well above the 1.5-second limit, to allow for a slow machine, and well below
  // the ten seconds of the full body.
  EXPECT_LT(elapsed, std::chrono::seconds(6));
}

TEST_F(downloadTest, TransportFailuresAreReported) {
  // TLS against the plain HTTP listener: no response at all.
  auto tls = downloadBytes("https://localhost:" + std::to_string(server().httpPort) + "/x", 100);
  ASSERT_FALSE(tls.has_value());
  EXPECT_FALSE(tls.error().message().empty());
  // Messages starting with "HTTP " carry a status from a server, and no status was received here.
  EXPECT_FALSE(tls.error().message().starts_with("HTTP ")) << tls.error().message();
}

TEST_F(downloadTest, ProxyTunnelsTheRequest) {
  httpsClient client = httpClient();
  std::string proxy = "http://127.0.0.1:" + std::to_string(server().proxyPort);
  // The callback holds the proxy string by reference, so the string has to outlive each download
  // made with this client.
  client.proxy = [&](const urlReference&) { return proxyRoute{proxy}; };
  // Names under .test are reserved and do not resolve publicly, so the request can only succeed if
  // the name is handed to the proxy instead of being looked up here.
  std::string hostPort = "update.korvo.test:" + std::to_string(server().port);
  auto bytes = downloadBytes(client, "https://" + hostPort + "/redirect/2", 100);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_EQ(*bytes, pattern(16));
  EXPECT_NE(httpLog().find("proxy " + hostPort), std::string::npos);
}

// A proxy that wants credentials gets those of the proxy URL, once: wrong ones end with the proxy's
// answer rather than a loop. Each row has a port of its own in the URL (the proxy tunnels every
// target to the test server), so the log lines can be counted per row.
struct proxyAuthCase {
  // Also becomes the last part of the gtest name, so it must be unique among the rows and hold
  // only letters and digits.
  const char* name;
  // Placed directly in front of the proxy host, so a value that is not empty has to end in "@".
  const char* userInfo;
  int port;
  const char* error;  // empty: the download succeeds
};
// gtest finds this by argument lookup, which needs it in the same namespace as the type. Without
// it a failing row would be printed as raw bytes.
void PrintTo(const proxyAuthCase& c, std::ostream* os) { *os << c.name; }
class proxyAuth : public downloadTest, public ::testing::WithParamInterface<proxyAuthCase> {};

// Counts whole lines only. In a log of "x proxy a:1", "proxy a:1" the line "proxy a:1" counts
// once: the first match follows a space and is passed over. A last line without its newline is not
// counted.
size_t countLines(const std::string& log, const std::string& line) {
  size_t n = 0;
  for (size_t at = log.find(line + "\n"); at != std::string::npos; at = log.find(line + "\n", at + 1))
    if (at == 0 || log[at - 1] == '\n') ++n;
  return n;
}

TEST_P(proxyAuth, AnsweredOnceWithTheProxyURLCredentials) {
  if (kWindows)
    GTEST_SKIP() << "Wine's WinHTTP does not hand back a proxy's 407 to an HTTPS tunnel: it starts TLS on the "
                    "refused connection and fails with WinHTTP error 12157 (Windows hands the 407 back)";
  const proxyAuthCase& c = GetParam();
  httpsClient client = httpClient();
  std::string proxy = "http://" + std::string(c.userInfo) + "127.0.0.1:" + std::to_string(server().authProxyPort);
  client.proxy = [&](const urlReference&) { return proxyRoute{proxy}; };
  std::string hostPort = "update.korvo.test:" + std::to_string(c.port);
  auto bytes = downloadBytes(client, "https://" + hostPort + "/file/16", 100);
  std::string log = httpLog();
  // The log is shared by the whole run, and only the row's own port in this text keeps the counts
  // of the rows apart.
  size_t challenges = countLines(log, "proxy-407 " + hostPort);
  if (std::string(c.error).empty()) {
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    EXPECT_EQ(*bytes, pattern(16));
    EXPECT_EQ(countLines(log, "proxy " + hostPort), 1u);
    // Zero or one is accepted, so the client may send its credentials at once or wait for the
    // proxy's first 407.
    EXPECT_LE(challenges, 1u);
  } else {
    EXPECT_EQ(messageOf(bytes), c.error);
    EXPECT_EQ(countLines(log, "proxy " + hostPort), 0u);
    EXPECT_GE(challenges, 1u);
    EXPECT_LE(challenges, 2u) << "a proxy that refuses the credentials is asked once more at most";
  }
}

INSTANTIATE_TEST_SUITE_P(credentials, proxyAuth,
                         ::testing::Values(proxyAuthCase{"right", "korvo:proxy-secret@", 1001, ""},
                                           proxyAuthCase{"wrong", "korvo:guessed@", 1002,
                                                         "HTTP 407 Proxy Authentication Required"},
                                           proxyAuthCase{"none", "", 1003, "HTTP 407 Proxy Authentication Required"},
                                           // "%2D" is "-": the password is decoded before it is sent.
                                           proxyAuthCase{"escaped", "korvo:proxy%2Dsecret@", 1004, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that asks for a log-on gets none, by any route: not the logged-on user's credentials (a
// domain account's answer to Negotiate or NTLM), not a second request.
TEST_F(downloadTest, AServersLogOnChallengeIsNeverAnswered) {
  struct route {
    const char* name;
    proxyRoute via;
  };
  const std::string proxy = "http://127.0.0.1:" + std::to_string(server().proxyPort);
  const route routes[] = {{"direct", {}}, {"system", {"", true}}, {"proxy", {proxy}}};
  for (const auto& r : routes) {
    SCOPED_TRACE(r.name);
    httpsClient client = httpClient();
    client.proxy = [&](const urlReference&) { return r.via; };
    const std::string id = std::string(r.name) + "-" + std::to_string(currentProcessID());
    auto bytes = downloadBytes(client, url("/negotiate/" + id), 100);
    EXPECT_EQ(messageOf(bytes), "更新服务器要求身份验证: HTTP 401 Unauthorized");
    EXPECT_EQ(messageOf(downloadFile(client, url("/negotiate/" + id), dir_ / "pkg.zip", 11, nullptr)),
              "更新服务器要求身份验证: HTTP 401 Unauthorized");
    const std::string log = httpLog();
    EXPECT_EQ(countLines(log, "negotiate " + id), 2u) << log;
    EXPECT_EQ(countLines(log, "negotiate-answered " + id), 0u) << log;
  }
}

// Where no proxy is set up, the system's settings lead straight to the server.
TEST_F(downloadTest, TheSystemProxySettingReachesTheServerWhenNoProxyIsConfigured) {
  httpsClient client = httpClient();
  client.proxy = [](const urlReference&) { return proxyRoute{"", true}; };
  auto bytes = downloadBytes(client, url("/file/16"), 100);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_EQ(*bytes, pattern(16));
}

#ifdef _WIN32
// The machine's WinHTTP proxy (what `netsh winhttp set proxy` writes) serves where no variable
// names one: the host name below resolves nowhere, only that proxy reaches the server.
TEST_F(downloadTest, TheMachinesProxySettingIsUsedWithoutTheVariables) {
  const char* names[] = {"HTTPS_PROXY", "NO_PROXY"};
  std::vector<std::pair<std::string, std::string>> savedVariables;
  for (const char* name : names) savedVariables.emplace_back(name, environmentValue(name));
  for (const char* name : names) setEnvironmentValue(name, "");
  WINHTTP_PROXY_INFO saved{};
  ASSERT_TRUE(WinHttpGetDefaultProxyConfiguration(&saved)) << GetLastError();
  std::wstring proxy = L"127.0.0.1:" + std::to_wstring(server().proxyPort);
  WINHTTP_PROXY_INFO machine{WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.data(), nullptr};
  ASSERT_TRUE(WinHttpSetDefaultProxyConfiguration(&machine)) << GetLastError();

  // A port of its own: the proxy tunnels any to the test server, and the log is the whole run's.
  const std::string hostPort = "update.korvo.test:1005";
  const size_t tunnelledBefore = countLines(httpLog(), "proxy " + hostPort);
  auto bytes = downloadBytes(httpClient(), "https://" + hostPort + "/file/16", 100);
  // Put back before anything can fail: the setting is the whole prefix's.
  WINHTTP_PROXY_INFO none{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
  EXPECT_TRUE(WinHttpSetDefaultProxyConfiguration(saved.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? &saved : &none));
  if (saved.lpszProxy) GlobalFree(saved.lpszProxy);
  if (saved.lpszProxyBypass) GlobalFree(saved.lpszProxyBypass);
  for (const auto& [name, value] : savedVariables) setEnvironmentValue(name, value);

  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_EQ(*bytes, pattern(16));
  EXPECT_EQ(countLines(httpLog(), "proxy " + hostPort), tunnelledBefore + 1);
}
#endif

// "direct", "system" or the proxy URL.
std::string routeText(const proxyRoute& r) { return !r.url.empty() ? r.url : r.system ? "system" : "direct"; }

TEST(proxyForURLTest, EnvironmentRulesOverTheSystemProxy) {
  struct row {
    const char* url;
    const char* httpsProxy;
    const char* noProxy;
    const char* want;
  };
  const row rows[] = {
      {"https://update.example.com/m", "", "", "system"},
      {"https://update.example.com/m", "  ", "other.org", "system"},
      {"https://update.example.com/m", "", "example.com", "direct"},
      {"https://localhost:8443/m", "", "", "direct"},
      {"https://update.example.com/m", "proxy.corp:3128", "", "http://proxy.corp:3128"},
      {"https://update.example.com/m", "http://u:p@proxy.corp:3128", "", "http://u:p@proxy.corp:3128"},
      {"https://localhost:8443/m", "proxy.corp:3128", "", "direct"},
      {"https://127.0.0.1/m", "proxy.corp:3128", "", "direct"},
      {"https://[::1]/m", "proxy.corp:3128", "", "direct"},
      {"https://update.example.com/m", "proxy.corp:3128", "*", "direct"},
      {"https://update.example.com/m", "proxy.corp:3128", "other.org, example.com", "direct"},
      {"https://update.example.com/m", "proxy.corp:3128", ".example.com", "direct"},
      {"https://example.com/m", "proxy.corp:3128", ".example.com", "http://proxy.corp:3128"},
      {"https://example.com/m", "proxy.corp:3128", "EXAMPLE.com", "direct"},
      {"https://notexample.com/m", "proxy.corp:3128", "example.com", "http://proxy.corp:3128"},
      {"https://update.example.com/m", "proxy.corp:3128", "update.example.com:8443", "http://proxy.corp:3128"},
      {"https://update.example.com:8443/m", "proxy.corp:3128", "update.example.com:8443", "direct"},
      {"https://update.example.com/m", "proxy.corp:3128", "update.example.com:443", "direct"},
      {"https://update.example.com/m", "proxy.corp:3128", "*.example.com", "direct"},
      {"https://example.com/m", "proxy.corp:3128", "*.example.com", "http://proxy.corp:3128"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.url) + " proxy=" + r.httpsProxy + " no_proxy=" + r.noProxy);
    auto u = parseURL(r.url);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(routeText(proxyForURL(*u, r.httpsProxy, r.noProxy)), r.want);
  }
}

// The client reads the variables in either spelling; the lower-case ones alone are enough.
TEST(proxyForURLTest, LowerCaseVariablesAloneAreRead) {
  const char* names[] = {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* name : names) saved.emplace_back(name, environmentValue(name));
  for (const char* name : names) setEnvironmentValue(name, "");
  setEnvironmentValue("https_proxy", "proxy.corp:3128");
  setEnvironmentValue("no_proxy", "intranet.example.com");
  httpsClient client = httpClient();
  auto update = parseURL("https://update.example.com/m");
  auto intranet = parseURL("https://intranet.example.com/m");
  ASSERT_TRUE(update && intranet);
  EXPECT_EQ(routeText(client.proxy(*update)), "http://proxy.corp:3128");
  EXPECT_EQ(routeText(client.proxy(*intranet)), "direct");
  for (const auto& [name, value] : saved) setEnvironmentValue(name, value);
}

TEST(resolveURLTest, ReferencesAgainstTheCurrentURL) {
  // References start from the directory /a/b/: "../d?z" goes up to /a/ and gives /a/d?z, and
  // climbing past the root stops at the root. "?k=v" replaces only the query, and an empty
  // reference keeps the base whole.
  const std::string base = "https://h.example/a/b/c?q=1";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/x/y", "https://h.example/x/y"},
      {"d", "https://h.example/a/b/d"},
      {"../d?z", "https://h.example/a/d?z"},
      {"../../../d", "https://h.example/d"},
      {"./", "https://h.example/a/b/"},
      {"?k=v", "https://h.example/a/b/c?k=v"},
      {"", "https://h.example/a/b/c?q=1"},
      {"//other.example:8443/p", "https://other.example:8443/p"},
      {"HTTP://plain.example/p", "http://plain.example/p"},
      {"https://user@h.example/p", "https://user@h.example/p"},
      {"https://@h.example/p", "https://@h.example/p"},
  };
  // resolveURL does not judge its result. Plain http and user information, even an empty one, must
  // come through so that the download's own check can see and refuse them.
  for (const auto& [ref, want] : rows) {
    SCOPED_TRACE(ref);
    auto got = resolveURL(base, ref);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
  }
}

// A source that hands out the given read sizes, then the end.
class chunkSource final : public byteReader {
 public:
  explicit chunkSource(std::vector<size_t> sizes) : sizes_(std::move(sizes)) {}
  Result<size_t> read(std::span<char> buffer) override {
    if (next_ >= sizes_.size()) return 0;
    // Only the count matters, so the buffer is left unwritten. A size above the buffer's would be
    // cut and its rest lost, which drain's 4096 bytes prevent for the sizes used here.
    return std::min(buffer.size(), sizes_[next_++]);
  }

 private:
  std::vector<size_t> sizes_;
  size_t next_ = 0;
};

// Reads on until an error or a read of 0. That last empty read passes through the progressReader
// too, which explains the extra callback expected at the end.
void drain(progressReader& r) {
  std::vector<char> buffer(4096);
  while (true) {
    auto n = r.read(buffer);
    if (!n || *n == 0) break;
  }
}

TEST(progressReaderTest, CallsOnEachNewPercentAndEveryReadAtTheEnd) {
  std::vector<int64_t> seen;
  chunkSource source({300, 300, 300, 100});
  progressReader r(&source, 1000, [&](int64_t current, int64_t total) {
    EXPECT_EQ(total, 1000);
    seen.push_back(current);
  });
  drain(r);
  // The reads reach 30, 60, 90 and 100 percent, each a new value. The empty read that follows is
  // still at 100 and reports 1000 a second time.
  EXPECT_EQ(seen, (std::vector<int64_t>{300, 600, 900, 1000, 1000}));
  EXPECT_EQ(r.current, 1000);
}

TEST(progressReaderTest, FirstCallbackAtOnePercent) {
  std::vector<int64_t> seen;
  chunkSource source(std::vector<size_t>(200, 5));
  progressReader r(&source, 1000, [&](int64_t current, int64_t) { seen.push_back(current); });
  drain(r);
  ASSERT_FALSE(seen.empty());
  // One percent of 1000 is 10 bytes, so the first read of 5 stays at 0 percent and is silent; from
  // there every second read brings a new percent.
  EXPECT_EQ(seen.front(), 10);
  EXPECT_EQ(seen.size(), 101u);  // 1 % … 100 %, and the final empty read
}

// With a total of 0 there is no percentage to report, and a null receiver is allowed. The byte
// count must go on in both cases, as callers can read it afterwards.
TEST(progressReaderTest, NoCallbackWithoutTotalOrReceiver) {
  int calls = 0;
  chunkSource zeroTotal({10});
  progressReader r(&zeroTotal, 0, [&](int64_t, int64_t) { ++calls; });
  drain(r);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(r.current, 10);
  chunkSource noReceiver({10});
  progressReader quiet(&noReceiver, 10, nullptr);
  drain(quiet);
  EXPECT_EQ(quiet.current, 10);
}

// A package behind the server's /cut/ route, which cuts requests where it is told to and logs what
// it was asked and how many bytes it sent.
class resumeTest : public downloadTest {
 protected:
  static constexpr int64_t kSize = 2 * 1024 * 1024 + 123;

  void SetUp() override {
    downloadTest::SetUp();
    fresh();
  }
  void TearDown() override { (void)removeAll(serverDir_); }
  // A new tag and package on the server, and no part file.
  void fresh() {
    if (!serverDir_.empty()) (void)removeAll(serverDir_);
    (void)removeFile(part_.partPath);
    (void)removeFile(part_.validatorPath);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    tag_ = std::string(info->name()) + "-" + std::to_string(currentProcessID()) + "-" + std::to_string(++runs_);
    serverDir_ = joinPath({test::buildDir(), "tests", "update", "https-server", "www", "scratch", "resume-" + tag_});
    ASSERT_TRUE(isOk(makeDirs(serverDir_, 0755)));
    test::writeText(joinPath({serverDir_, "pkg.bin"}), pattern(kSize));
  }

  std::string cutURL(const std::string& plan) const {
    return url("/cut/" + tag_ + "/" + plan + "/scratch/resume-" + tag_ + "/pkg.bin");
  }
  Error download(const std::string& plan, std::vector<int64_t>* progress = nullptr) {
    auto record = [progress](int64_t current, int64_t) {
      if (progress) progress->push_back(current);
    };
    return downloadFileResuming(httpClient(), cutURL(plan), part_, kSize, record);
  }

  struct request {
    int status;
    std::string range, ifRange;
    int64_t sent;
  };
  std::vector<request> requests() const {
    std::vector<request> out;
    auto log = downloadBytes(url("/cut-log/" + tag_), 1 << 20);
    EXPECT_TRUE(log.has_value());
    if (!log) return out;
    size_t start = 0;
    while (start < log->size()) {
      size_t end = log->find('\n', start);
      std::string line = log->substr(start, end - start);
      start = end + 1;
      if (line.starts_with("sent ")) break;
      // "STATUS RANGE IF-RANGE SENT"; the range and validator hold no spaces here.
      size_t a = line.find(' '), b = line.find(' ', a + 1), c = line.rfind(' ');
      out.push_back({std::atoi(line.substr(0, a).c_str()), line.substr(a + 1, b - a - 1),
                     line.substr(b + 1, c - b - 1), std::atoll(line.substr(c + 1).c_str())});
    }
    return out;
  }
  std::string downloaded() const { return test::readText(part_.partPath); }

  static inline int runs_ = 0;
  std::string tag_;
  std::string serverDir_;
  partialDownload part_{dir_ / "包 下载.part", dir_ / "包 下载.validator"};
};

TEST_F(resumeTest, CutsAreResumedFromTheBytesWritten) {
  struct row {
    const char* plan;
    std::vector<int> statuses;
  } rows[] = {
      {"50", {200, 206}},
      {"50,90", {200, 206, 206}},
      {"10,30,60", {200, 206, 206, 206}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.plan);
    fresh();
    std::vector<int64_t> progress;
    ASSERT_TRUE(isOk(download(r.plan, &progress)));
    EXPECT_TRUE(downloaded() == pattern(kSize)) << "the resumed file differs from the package";
    auto log = requests();
    ASSERT_EQ(log.size(), r.statuses.size());
    int64_t offset = 0;
    for (size_t i = 0; i < log.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(log[i].status, r.statuses[i]);
      EXPECT_EQ(log[i].range, i == 0 ? "-" : "bytes=" + std::to_string(offset) + "-");
      if (i > 0) EXPECT_TRUE(log[i].ifRange.starts_with("\"")) << log[i].ifRange;  // the ETag
      offset += log[i].sent;
    }
    EXPECT_EQ(offset, kSize) << "no byte is fetched twice";
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << "the bar never goes back";
    EXPECT_EQ(progress.back(), kSize);
  }
  // After a cut at 50 % at most 55 % of the package comes again.
  fresh();
  ASSERT_TRUE(isOk(download("50")));
  auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_LE(log[1].sent * 100, kSize * 55);
}

TEST_F(resumeTest, ThreeResumesPerCallThenTheNextCallCarriesOn) {
  Error first = download("20,40,60,80");
  EXPECT_EQ(messageOf(first), "unexpected EOF");
  EXPECT_EQ(requests().size(), 4u) << "the first request and three resumes";
  EXPECT_TRUE(downloaded() == pattern(kSize * 80 / 100));

  // A later run (the second update) starts where the first stopped, from its first request on.
  std::vector<int64_t> progress;
  ASSERT_TRUE(isOk(download("20,40,60,80", &progress)));
  EXPECT_TRUE(downloaded() == pattern(kSize));
  auto log = requests();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[4].status, 206);
  EXPECT_EQ(log[4].range, "bytes=" + std::to_string(kSize * 80 / 100) + "-");
  EXPECT_EQ(log[4].ifRange, log[3].ifRange);
  ASSERT_FALSE(progress.empty());
  EXPECT_GE(progress.front(), kSize * 80 / 100) << "the bar starts from the bytes already there";
}

TEST_F(resumeTest, WholeFileWhenTheServerIgnoresRangeOrTheFileChanged) {
  // A server without ranges answers 200 with everything: the part starts over.
  ASSERT_TRUE(isOk(download("50,norange")));
  EXPECT_TRUE(downloaded() == pattern(kSize));
  auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].status, 200);
  EXPECT_EQ(log[1].sent, kSize);

  // A 206 for other bytes than those asked for is not appended: the whole file is asked for next.
  fresh();
  ASSERT_TRUE(isOk(download("50,badrange")));
  EXPECT_TRUE(downloaded() == pattern(kSize));
  log = requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].status, 206);
  EXPECT_EQ(log[2].status, 200);
  EXPECT_EQ(log[2].range, "-");

  // The file behind the URL replaced between two runs: If-Range no longer matches.
  fresh();
  ASSERT_TRUE(download("20,40,60,80"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  test::writeText(joinPath({serverDir_, "pkg.bin"}), pattern(kSize));
  ASSERT_TRUE(isOk(download("-")));
  EXPECT_TRUE(downloaded() == pattern(kSize));
  log = requests();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_NE(log[4].range, "-");
  EXPECT_EQ(log[4].ifRange, log[3].ifRange);
  EXPECT_EQ(log[4].status, 200);
  EXPECT_EQ(log[4].sent, kSize);
}

TEST(verifyFileTest, SizeFirstThenDigest) {
  test::tempDir dir;
  std::string path = dir / "更新 包.zip";
  // Large enough to be hashed in several pieces.
  test::writeText(path, std::string(1000000, 'a'));
  updateManifest m;
  m.size = 1000000;
  m.sha256 = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  EXPECT_TRUE(isOk(verifyFile(path, m)));

  updateManifest longer = m;
  longer.size = 1000001;
  // Size and digest are both wrong here, so getting the size message shows that the size is
  // compared first.
  longer.sha256 = std::string(64, '0');
  EXPECT_EQ(messageOf(verifyFile(path, longer)), "更新包大小校验失败");

  updateManifest wrongDigest = m;
  // Changes just the last digit from 0 to 1, so a comparison that stopped early would be noticed.
  wrongDigest.sha256[63] = '1';
  EXPECT_EQ(messageOf(verifyFile(path, wrongDigest)), "更新包 SHA-256 校验失败");
  // The record holds lower case; upper-case digits are a different digest.
  updateManifest upper = m;
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(messageOf(verifyFile(path, upper)), "更新包 SHA-256 校验失败");

  Error missing = verifyFile(dir / "missing.zip", m);
  // A missing file keeps its system error kind and is not turned into a failed size check.
  EXPECT_TRUE(missing.is(systemErrorKind::notFound)) << messageOf(missing);
}

TEST(verifyFileTest, EmptyFile) {
  test::tempDir dir;
  std::string path = dir / "empty.zip";
  test::writeText(path, "");
  updateManifest m;
  // Zero is taken as a real size and not as a missing value, so an empty file with the right
  // digest passes.
  m.size = 0;
  m.sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_TRUE(isOk(verifyFile(path, m)));
}

}  // namespace
}  // namespace korvo
