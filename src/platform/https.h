#pragma once
// A thin HTTPS transport: one GET, never following redirects, server certificates checked against
// the system's trusted roots. Redirects, limits, content decoding and progress are the caller's.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/reader.h"

namespace korvo {

struct httpsRequest {
  std::string url;  // absolute https URL, already checked by the caller
  std::vector<std::pair<std::string, std::string>> headers;
  // "http://host:port" (user information allowed) or empty for a direct connection; the transport
  // never reads proxy settings from the environment itself.
  std::string proxy;
  // With no proxy given: the system's proxy settings in place of a direct connection. On Windows
  // that is WinHTTP's automatic proxy (WPAD, PAC, the machine's and `netsh winhttp` settings);
  // elsewhere the environment is the system's setting, which the caller has read already.
  bool systemProxy = false;
  // Everything (connecting, the response head, each body read) must finish before this.
  std::chrono::steady_clock::time_point deadline;
};

struct httpsResponse {
  int status = 0;
  std::string reason;            // the reason phrase as sent; may be empty (HTTP/2)
  int64_t contentLength = -1;    // -1 when not announced
  std::string location;          // the Location header, as sent
  std::string contentEncoding;   // the Content-Encoding header, as sent
  std::string etag;              // ETag, Last-Modified and Content-Range, as sent (empty when absent)
  std::string lastModified;
  std::string contentRange;
  std::unique_ptr<byteReader> body;  // destroying it drops the connection
};

// Sends the request and returns once the response head has arrived. A transport failure (name
// resolution, connection, certificate, deadline) is the error. A proxy that asks for credentials
// (407) is answered once: with those of the proxy URL, or, for the system's proxy on Windows,
// with the logged-on user's; a second 407, or one that cannot be answered, is the response.
Result<httpsResponse> httpsGet(const httpsRequest& request);

}  // namespace korvo
