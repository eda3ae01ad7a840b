#include "base/url.h"

namespace korvo {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes percent escapes byte by byte and fails when "%" lacks two hex digits: "a%4" is refused.
// "+" stays a plus sign.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%4A" this is 4 * 16 + 10 = 74, the letter "J".
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool unreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Characters a path may carry unescaped.
bool pathSafe(char c) {
  if (unreserved(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
    case '=': case ':': case '@': case '/': case '[': case ']':
      return true;
  }
  return false;
}

// Keeps fewer characters than pathSafe accepts: "!", "(" or "[" are escaped here but may stand in
// a raw path. A "%" is escaped too, so "a b%" becomes "a%20b%25".
std::string escapePath(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    bool keep = unreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == '/' || c == ':' || c == ';' ||
                c == '=' || c == '@';
    if (keep) {
      out.push_back(c);
    } else {
      // Unsigned first: a negative char shifted right would index before the start of hex.
      unsigned char b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    }
  }
  return out;
}

// An empty port passes, so "example.com:" parses with port left empty.
bool validPort(std::string_view port) {
  for (char c : port)
    if (!isDigit(c)) return false;
  return true;
}

bool parseAuthority(std::string_view authority, urlReference& url) {
  // The last "@" divides, so "u:p@ss@host" has the user information "u:p@ss" and the host "host".
  size_t at = authority.rfind('@');
  std::string_view hostPart = authority;
  if (at != std::string_view::npos) {
    url.hasUserInfo = true;
    url.userInfo = std::string(authority.substr(0, at));
    if (!unescape(url.userInfo)) return false;
    hostPart = authority.substr(at + 1);
  }
  url.host = std::string(hostPart);
  // Brackets come before the search for a port, because the colons inside them belong to the
  // address: "[::1]:443" gives hostname "::1" and port "443".
  if (!hostPart.empty() && hostPart[0] == '[') {
    size_t close = hostPart.find(']');
    if (close == std::string_view::npos) return false;
    url.hostname = std::string(hostPart.substr(1, close - 1));
    std::string_view after = hostPart.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':' || !validPort(after.substr(1))) return false;
      url.port = std::string(after.substr(1));
    }
    return true;
  }
  size_t colon = hostPart.rfind(':');
  std::string_view name = hostPart;
  if (colon != std::string_view::npos) {
    if (!validPort(hostPart.substr(colon + 1))) return false;
    url.port = std::string(hostPart.substr(colon + 1));
    name = hostPart.substr(0, colon);
  }
  auto decoded = unescape(name);
  if (!decoded) return false;
  for (char c : name)
    if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' || c == '^' || c == '`')
      return false;
  url.hostname = *decoded;
  return true;
}

}  // namespace

std::optional<urlReference> parseURL(std::string_view text) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
  // control characters.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  urlReference url;
  std::string_view rest = text;

  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto fragment = unescape(rest.substr(hash + 1));
    if (!fragment) return std::nullopt;
    url.fragment = *fragment;
    url.hasFragment = true;
    rest = rest.substr(0, hash);
  }

  // A scheme is a letter followed by letters, digits, "+", "-" or "."; anything else before the
  // first ":" (or a first character that cannot start a scheme) means there is no scheme.
  if (!rest.empty() && rest[0] == ':') return std::nullopt;
  if (!rest.empty() && isAlpha(rest[0])) {
    for (size_t i = 1; i < rest.size(); ++i) {
      char c = rest[i];
      if (c == ':') {
        url.scheme = std::string(rest.substr(0, i));
        rest = rest.substr(i + 1);
        break;
      }
      if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) break;
    }
  }

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    url.hasQuery = true;
    rest = rest.substr(0, q);
  }

  if (rest.substr(0, 2) == "//") {
    url.hasAuthority = true;
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (!parseAuthority(authority, url)) return std::nullopt;
  } else if (url.scheme.empty()) {
    // Without a scheme a colon in the first segment would be read as one.
    size_t colon = rest.find(':');
    // "a/b:c" passes because the slash comes first; "1a:b" fails.
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) return std::nullopt;
  }

  auto path = unescape(rest);
  if (!path) return std::nullopt;
  url.path = *path;
  url.rawPath = std::string(rest);
  return url;
}

std::string urlReference::escapedPath() const {
  bool valid = true;
  for (char c : rawPath)
    if (!(pathSafe(c) || c == '%')) valid = false;
  if (valid) {
    // The comparison proves that rawPath still describes path, since both fields are public.
    // Returning it keeps "/a%2Fb" intact, where escaping the decoded "/a/b" would lose the
    // difference. A raw "/a b" is not valid and comes back as "/a%20b".
    auto decoded = unescape(rawPath);
    if (decoded && *decoded == path) return rawPath;
  }
  return escapePath(path);
}

std::optional<proxyParts> splitProxyURL(std::string_view proxy) {
  proxyParts p;
  if (size_t scheme = proxy.find("://"); scheme != std::string_view::npos) proxy.remove_prefix(scheme + 3);
  if (size_t slash = proxy.find('/'); slash != std::string_view::npos) proxy = proxy.substr(0, slash);
  // The last "@" ends the user information: an unescaped one in a password stays in it.
  if (size_t at = proxy.rfind('@'); at != std::string_view::npos) {
    std::string_view info = proxy.substr(0, at);
    proxy.remove_prefix(at + 1);
    size_t colon = info.find(':');
    auto user = unescape(info.substr(0, colon));
    auto password = unescape(colon == std::string_view::npos ? std::string_view() : info.substr(colon + 1));
    if (!user || !password) return std::nullopt;
    p.user = std::move(*user);
    p.password = std::move(*password);
  }
  p.server = std::string(proxy);
  return p;
}

}  // namespace korvo
