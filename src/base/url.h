#pragma once
// A URL-reference parser after RFC 3986 with the usual lenience, for redaction and HTTPS checks.
#include <optional>
#include <string>
#include <string_view>

namespace korvo {

struct urlReference {
  std::string scheme;        // as written (callers lower-case it where they compare)
  bool hasAuthority = false; // "//" was present
  bool hasUserInfo = false;  // an "@" in the authority, even with empty user information
  std::string userInfo;      // raw, still escaped
  std::string host;          // with the port, as written ("example.com:8443", "[::1]:443")
  std::string hostname;      // without the port or brackets
  std::string port;
  std::string path;          // decoded
  std::string rawPath;       // as written (escaped form)
  std::string rawQuery;
  bool hasQuery = false;
  std::string fragment;
  bool hasFragment = false;

  // The path in its escaped form: rawPath when it is a valid encoding of path, else path escaped.
  std::string escapedPath() const;
};

// Fails (nullopt) on invalid percent escapes, control characters, or a malformed host or port.
std::optional<urlReference> parseURL(std::string_view text);

// A proxy URL ("http://user:pass@host:port", or "host:port") in the pieces a proxy client takes:
// the user and password percent-decoded as curl decodes them, the server as "host:port". Fails on
// an invalid percent escape in the user information.
struct proxyParts {
  std::string server;
  std::string user;
  std::string password;
};
std::optional<proxyParts> splitProxyURL(std::string_view proxy);

}  // namespace korvo
