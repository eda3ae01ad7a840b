#pragma once
// The tool's only network code: HTTPS downloads with every hop checked, every body bounded in size
// and time, gzip decoded transparently, and the stored package verified against its manifest.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/reader.h"
#include "base/url.h"
#include "update/manifest.h"

namespace korvo {

using progressCallback = std::function<void(int64_t current, int64_t total)>;

// Counts what passes through and reports each new whole percentage, and every read once the
// total has been reached.
class progressReader final : public byteReader {
 public:
  progressReader(byteReader* reader, int64_t total, progressCallback callback)
      : reader(reader), total(total), callback(std::move(callback)) {}
  Result<size_t> read(std::span<char> buffer) override;

  byteReader* reader;
  int64_t total;
  int64_t current = 0;
  int lastPercent = 0;
  progressCallback callback;
};

// How one request reaches its server: through the proxy `url` when set, otherwise through the
// system's proxy settings when `system` is set, otherwise directly.
struct proxyRoute {
  std::string url;
  bool system = false;
  bool operator==(const proxyRoute&) const = default;
};

struct httpsClient {
  std::chrono::milliseconds timeout{0};  // for the whole request: every hop and the whole body
  // Called before each redirect hop with the new URL and the URLs requested so far.
  std::function<Error(const std::string& next, const std::vector<std::string>& via)> checkRedirect;
  // The route of each request; without one, every request goes directly.
  std::function<proxyRoute(const urlReference& url)> proxy;
};

// The client every download uses: 30 minutes per request, HTTPS-only redirects (at most 9),
// proxies from HTTPS_PROXY/https_proxy and NO_PROXY/no_proxy, else the system's.
httpsClient httpClient();

// The route for an https URL, given the variables' values: loopback hosts and hosts matched by
// noProxy go direct, others through httpsProxy when it is set and the system's proxy otherwise.
proxyRoute proxyForURL(const urlReference& url, std::string_view httpsProxy, std::string_view noProxy);

// `ref` resolved against `base` (both URL text); nullopt when either does not parse.
std::optional<std::string> resolveURL(std::string_view base, std::string_view ref);

Result<std::string> downloadBytes(std::string_view url, int64_t limit);
Result<std::string> downloadBytes(const httpsClient& client, std::string_view url, int64_t limit);

Error downloadFile(std::string_view url, const std::string& destination, int64_t size, progressCallback callback);
Error downloadFile(const httpsClient& client, std::string_view url, const std::string& destination, int64_t size,
                   progressCallback callback);

// Where a download that may be cut keeps what it has: the bytes so far, and the server's validator
// (a strong ETag, else Last-Modified) that tells whether a later request still sees the same file.
struct partialDownload {
  std::string partPath;
  std::string validatorPath;
  int maxResumes = 3;  // Range requests after a break, in one call
};

// downloadFile that carries on where a break (reset, time-out, short body) left it: the next
// request asks for the rest with Range and If-Range, and a server that sends the whole file instead
// is read from the start. Bytes already in partPath from an earlier call count as written, and the
// progress starts from them. On success partPath holds `size` bytes; on failure it keeps what came.
Error downloadFileResuming(const httpsClient& client, std::string_view url, const partialDownload& part, int64_t size,
                           progressCallback callback);

// Size first, then the SHA-256 digest, of the stored package.
Error verifyFile(const std::string& path, const updateManifest& manifest);

}  // namespace korvo
