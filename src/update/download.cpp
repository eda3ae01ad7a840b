#include "update/download.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/format.h"
#include "base/utf8.h"
#include "frame/fault_point.h"
#include "frame/properties.h"
#include "platform/fs.h"
#include "platform/https.h"
#include "platform/sha256.h"
#include "platform/system.h"
#include "update/https_url.h"

namespace korvo {
namespace {

using clock = std::chrono::steady_clock;

// Compared with the list of URLs requested so far, which includes the first one, so ten requests
// mean nine redirects.
constexpr int kMaxRequests = 10;
constexpr size_t kCopyChunk = 64 * 1024;
// The package is written in pieces of this size: a body arrives in pieces of a TLS record (16 KiB),
// and a file write for each costs more than the read (WinHTTP under Wine: most of the download).
constexpr size_t kFileChunk = 1024 * 1024;

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ---- URL text ------------------------------------------------------------------------------

// RFC 3986 5.2.4.
std::string removeDotSegments(std::string_view in) {
  // For "/a/b/../c", "/a" and "/b" move to out, "/../c" becomes "/c" and cuts out back to "/a",
  // and the result is "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Two characters go, not three: the second slash stays to start the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last segment together with its slash. With out already empty nothing is cut, so
      // a ".." above the root disappears.
      size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // A leading slash travels with its segment, so the search starts behind it. This also makes
      // next at least 1, and every pass shortens the input.
      size_t next = in.find('/', in.front() == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

// The result carries its own "//", which compose relies on; an empty string means the URL has no
// authority.
std::string authorityOf(const urlReference& u) {
  if (!u.hasAuthority) return {};
  return "//" + (u.hasUserInfo ? u.userInfo + "@" : std::string()) + u.host;
}

std::string compose(std::string_view scheme, std::string_view authority, std::string_view path, bool hasQuery,
                    std::string_view query) {
  std::string out = lowerASCII(scheme) + ":";
  out += authority;
  // Keeps host and path apart: "//h" and "a" give "//h/a".
  if (!authority.empty() && !path.empty() && path.front() != '/') out += "/";
  out += path;
  // hasQuery decides, not the text, so a URL ending in a bare "?" keeps it.
  if (hasQuery) out += "?" + std::string(query);
  return out;
}

// What the transport is asked for: the host, the escaped path and the query, no fragment.
std::string requestTarget(const urlReference& u) {
  std::string path = u.escapedPath();
  if (path.empty()) path = "/";
  return compose(u.scheme, "//" + u.host, path, u.hasQuery, u.rawQuery);
}

// ---- readers -------------------------------------------------------------------------------

// Fails with `tooLarge` once more than `limit` bytes have come: what a gzip body sends is bounded
// as well as what it decodes to.
class receivedLimitReader final : public byteReader {
 public:
  // One more than the limit is kept in left_, so a body of exactly `limit` bytes passes. With
  // limit 10, left_ is 1 after ten bytes; an end of input then leaves it at 1, while an eleventh
  // byte brings it to 0 and fails the read.
  receivedLimitReader(std::unique_ptr<byteReader> source, int64_t limit, std::string tooLarge)
      : source_(std::move(source)), left_(limit + 1), tooLarge_(std::move(tooLarge)) {}
  Result<size_t> read(std::span<char> buffer) override {
    if (static_cast<int64_t>(buffer.size()) > left_) buffer = buffer.first(static_cast<size_t>(left_));
    auto n = source_->read(buffer);
    if (!n) return n;
    left_ -= static_cast<int64_t>(*n);
    if (left_ == 0) return fail(Error::make(tooLarge_));
    return n;
  }

 private:
  std::unique_ptr<byteReader> source_;
  int64_t left_;
  std::string tooLarge_;
};

// The most a gzip body that decodes to `decoded` bytes needs: deflate's stored blocks add 5 bytes
// per 64 KiB, and each member brings a header and a trailer.
int64_t receivedLimit(int64_t decoded) { return decoded + decoded / 1024 + 64 * 1024; }

// Unlike receivedLimitReader, this one reports a plain end of input at the limit, so the caller
// has to judge by the byte count. It does not own the source, which must outlive it.
class limitReader final : public byteReader {
 public:
  limitReader(byteReader* source, int64_t limit) : source_(source), left_(limit) {}
  Result<size_t> read(std::span<char> buffer) override {
    if (left_ <= 0) return 0;
    if (static_cast<int64_t>(buffer.size()) > left_) buffer = buffer.first(static_cast<size_t>(left_));
    auto n = source_->read(buffer);
    if (n) left_ -= static_cast<int64_t>(*n);
    return n;
  }

 private:
  byteReader* source_;
  int64_t left_;
};

// Decodes a gzip body (several members in a row included) as it is read.
class gzipReader final : public byteReader {
 public:
  explicit gzipReader(std::unique_ptr<byteReader> source) : source_(std::move(source)) {}
  // inflateEnd may run only on a stream that inflateInit2 has set up, which started_ records.
  ~gzipReader() override {
    if (started_) inflateEnd(&z_);
  }

  Result<size_t> read(std::span<char> buffer) override {
    // finished_ is also set by a cut or invalid body, so such an error is reported once and later
    // reads look like a normal end. Callers must stop at the first error.
    if (buffer.empty() || finished_) return 0;
    if (!started_) {
      std::memset(&z_, 0, sizeof z_);
      // Adding 16 to the window bits makes zlib accept the gzip wrapper only, not zlib or raw
      // deflate data.
      if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return fail(Error::make("gzip: cannot start the decoder"));
      started_ = true;
    }
    z_.next_out = reinterpret_cast<Bytef*>(buffer.data());
    // avail_out is a uInt, so a larger buffer is filled only up to 1 GiB per call. The loop
    // condition and the return value use the same capped size.
    z_.avail_out = static_cast<uInt>(std::min<size_t>(buffer.size(), 1u << 30));
    // Runs until at least one byte has been decoded. Input such as a gzip header yields no output,
    // and returning 0 for it would tell the caller that the body has ended.
    while (z_.avail_out == std::min<size_t>(buffer.size(), 1u << 30)) {
      // Input left over from an earlier call is used up before the source is read again.
      if (z_.avail_in == 0) {
        auto n = source_->read(input_);
        if (!n) return fail(n.error());
        if (*n == 0) {
          finished_ = true;
          // An empty body is an empty body; one cut inside a member is not.
          if (!seenInput_ || memberEnded_) return 0;
          return fail(Error::make("unexpected EOF"));
        }
        seenInput_ = true;
        z_.next_in = reinterpret_cast<Bytef*>(input_.data());
        z_.avail_in = static_cast<uInt>(*n);
      }
      if (memberEnded_) {
        // More bytes after a complete member: the next member begins.
        if (inflateReset(&z_) != Z_OK) return fail(Error::make("gzip: cannot restart the decoder"));
        memberEnded_ = false;
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // The flag may outlive this call. The next input, left over or newly read, then starts
        // another member, so trailing bytes that are not gzip fail as an invalid header; an end of
        // input here is a proper end.
        memberEnded_ = true;
      } else if (rc == Z_BUF_ERROR && z_.avail_in == 0) {
        // No progress was possible for lack of input, which is not a decoding error; the next pass
        // refills the buffer.
        continue;
      } else if (rc != Z_OK) {
        finished_ = true;
        return fail(Error::make(std::string("gzip: ") + (z_.msg != nullptr ? z_.msg : "invalid data")));
      }
    }
    return std::min<size_t>(buffer.size(), 1u << 30) - z_.avail_out;
  }

 private:
  std::unique_ptr<byteReader> source_;
  z_stream z_{};
  // A member rather than a local, because z_.next_in keeps pointing into it between reads.
  std::array<char, 64 * 1024> input_{};
  bool started_ = false;
  bool seenInput_ = false;
  bool memberEnded_ = false;
  bool finished_ = false;
};

// ---- requests ------------------------------------------------------------------------------

std::string standardReason(int status) {
  // Codes not listed give an empty string, and statusText then shows the number alone.
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
  }
  return "";
}

std::string statusText(const httpsResponse& r) {
  // HTTP/2 sends no reason phrase: the standard one stands in.
  std::string reason = r.reason.empty() ? standardReason(r.status) : r.reason;
  return reason.empty() ? std::to_string(r.status) : std::to_string(r.status) + " " + reason;
}

// 300 and 304 are not followed; fetch reports them as failed statuses.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct fetched {
  int status = 0;
  int64_t contentLength = -1;  // -1 when not announced (always for a decoded body)
  bool decoded = false;        // the body was gzip-encoded on the wire
  std::string etag;
  std::string lastModified;
  std::string contentRange;
  std::unique_ptr<byteReader> body;
};

using headerList = std::vector<std::pair<std::string, std::string>>;

// Steps shared by both downloads: the HTTPS rule, one GET per hop with each redirect checked, the
// time limit over everything, gzip decoding and the status check. `limit` bounds the decoded body
// for the caller; a gzip body that sends more than it could need for that fails with `tooLarge`.
// A request with a Range header also takes 416 (the range lies beyond the file) as an answer.
Result<fetched> fetch(const httpsClient& client, std::string_view url, int64_t limit, std::string_view tooLarge,
                      const headerList& headers = {{"Accept-Encoding", "gzip"}}) {
  const bool ranged = std::any_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "Range"; });
  if (Error e = requireHTTPS(url)) return fail(e);
  auto deadline = clock::now() + client.timeout;
  std::vector<std::string> via;
  std::string current(url);
  while (true) {
    auto parsed = parseURL(current);
    if (!parsed) return fail(errorf("仅允许 HTTPS 地址: %s", current));
    httpsRequest request;
    request.url = requestTarget(*parsed);
    request.headers = headers;
    if (client.proxy) {
      proxyRoute route = client.proxy(*parsed);
      request.proxy = route.url;
      request.systemProxy = route.system;
    }
    request.deadline = deadline;
    via.push_back(current);
    auto response = httpsGet(request);
    if (!response) return fail(response.error());
    if (isRedirect(response->status) && !response->location.empty()) {
      auto next = resolveURL(current, response->location);
      if (!next) return fail(errorf("仅允许 HTTPS 地址: %s", response->location));
      if (client.checkRedirect) {
        if (Error e = client.checkRedirect(*next, via)) return fail(e);
      }
      current = *next;
      continue;  // the previous body is closed with the response
    }
    // Credentials are never offered to a server (only a proxy's 407 is answered): say why it failed.
    if (response->status == 401) return fail(errorf("更新服务器要求身份验证: HTTP %s", statusText(*response)));
    const bool rangeRefused = ranged && response->status == 416;
    if ((response->status < 200 || response->status > 299) && !rangeRefused)
      return fail(errorf("HTTP %s", statusText(*response)));
    fetched out;
    out.status = response->status;
    out.etag = response->etag;
    out.lastModified = response->lastModified;
    out.contentRange = response->contentRange;
    if (lowerASCII(trimSpace(response->contentEncoding)) == "gzip") {
      out.decoded = true;
      out.body = std::make_unique<gzipReader>(std::make_unique<receivedLimitReader>(
          std::move(response->body), receivedLimit(limit), std::string(tooLarge)));
    } else {
      out.contentLength = response->contentLength;
      out.body = std::move(response->body);
    }
    return out;
  }
}

// Copies `body` into `out` in pieces of `chunk`; what was read before an error or the end is still
// written, as it would be unbuffered. The count is of the bytes written.
std::pair<int64_t, Error> copyBody(byteReader& body, file& out, std::vector<char>& chunk) {
  int64_t written = 0;
  Error copyError;
  for (bool end = false; !end && !copyError;) {
    size_t filled = 0;
    while (filled < chunk.size()) {
      auto n = body.read(std::span<char>(chunk).subspan(filled));
      if (!n) copyError = n.error();
      end = !n || *n == 0;
      if (end) break;
      filled += *n;
    }
    if (filled == 0) continue;
    if (Error e = out.write(std::string_view(chunk.data(), filled))) return {written, e};
    written += static_cast<int64_t>(filled);
    faultPoint("download-midway");
  }
  return {written, copyError};
}

// Expects a lower-case host without brackets. The digit check keeps a name such as
// "127.example.com" from counting as loopback.
bool isLoopback(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost") || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  return std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

// The more the reference brings, the less is taken from the base: scheme, then authority, then
// path, then query. Fragments are dropped in every case.
std::optional<std::string> resolveURL(std::string_view baseText, std::string_view refText) {
  auto base = parseURL(baseText);
  auto ref = parseURL(refText);
  if (!base || !ref) return std::nullopt;
  if (!ref->scheme.empty()) {
    return compose(ref->scheme, authorityOf(*ref), removeDotSegments(ref->escapedPath()), ref->hasQuery, ref->rawQuery);
  }
  if (ref->hasAuthority) {
    return compose(base->scheme, authorityOf(*ref), removeDotSegments(ref->escapedPath()), ref->hasQuery, ref->rawQuery);
  }
  std::string refPath = ref->escapedPath();
  std::string path;
  bool hasQuery = ref->hasQuery;
  std::string query = ref->rawQuery;
  // A reference with only a query, such as "?y", keeps the base path and replaces the query; an
  // empty one keeps both.
  if (refPath.empty()) {
    path = base->escapedPath();
    if (!hasQuery) {
      hasQuery = base->hasQuery;
      query = base->rawQuery;
    }
  } else if (refPath.front() == '/') {
    path = removeDotSegments(refPath);
  } else {
    std::string basePath = base->escapedPath();
    std::string merged;
    if (base->hasAuthority && basePath.empty()) {
      merged = "/" + refPath;
    } else {
      // What follows the base path's last slash is replaced: "/a/b" with "../c" merges to
      // "/a/../c", which becomes "/c".
      size_t slash = basePath.rfind('/');
      merged = (slash == std::string::npos ? std::string() : basePath.substr(0, slash + 1)) + refPath;
    }
    path = removeDotSegments(merged);
  }
  return compose(base->scheme, authorityOf(*base), path, hasQuery, query);
}

// An empty route means a direct connection. The noProxy entries are tried in order, and the first
// match ends the search.
proxyRoute proxyForURL(const urlReference& url, std::string_view httpsProxy, std::string_view noProxy) {
  httpsProxy = trimSpace(httpsProxy);
  std::string host = lowerASCII(url.hostname);
  if (isLoopback(host)) return {};
  std::string port = url.port.empty() ? "443" : url.port;
  std::string_view list = noProxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = lowerASCII(trimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return {};
    // "host:port" applies to that port only; "[v6]:port" likewise.
    std::string entryPort;
    // "[::1]:443" gives port "443" and entry "::1". An IPv6 address without brackets has more than
    // one colon, so the branch below leaves it whole.
    if (entry.front() == '[') {
      size_t close = entry.find(']');
      if (close != std::string::npos) {
        if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
        entry = entry.substr(1, close - 1);
      }
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      size_t colon = entry.find(':');
      entryPort = entry.substr(colon + 1);
      entry.resize(colon);
    }
    if (!entryPort.empty() && entryPort != port) continue;
    // "*.example.com" turns into ".example.com", which matches subdomains only. A plain
    // "example.com" matches itself and "a.example.com", but not "badexample.com", because the dot
    // is part of the comparison.
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.front() == '.') {
      if (host.ends_with(entry)) return {};
    } else if (host == entry || host.ends_with("." + entry)) {
      return {};
    }
  }
  if (httpsProxy.empty()) return proxyRoute{"", true};
  std::string proxy(httpsProxy);
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxyRoute{proxy};
}

httpsClient httpClient() {
  httpsClient client;
  client.timeout = std::chrono::minutes(30);
  client.checkRedirect = [](const std::string& next, const std::vector<std::string>& via) -> Error {
    if (static_cast<int>(via.size()) >= kMaxRequests) return Error::make("HTTPS 重定向次数过多");
    return requireHTTPS(next);
  };
  client.proxy = [](const urlReference& url) {
    // Read at each request, not when the client is built. The upper-case name wins, and an empty
    // value counts as unset.
    std::string httpsProxy = environmentValue("HTTPS_PROXY");
    if (httpsProxy.empty()) httpsProxy = environmentValue("https_proxy");
    std::string noProxy = environmentValue("NO_PROXY");
    if (noProxy.empty()) noProxy = environmentValue("no_proxy");
    return proxyForURL(url, httpsProxy, noProxy);
  };
  return client;
}

Result<size_t> progressReader::read(std::span<char> buffer) {
  auto n = reader->read(buffer);
  if (n) current += static_cast<int64_t>(*n);
  // A total of 0 or less turns reporting off and keeps the division below valid. As lastPercent
  // starts at 0, the first report comes at 1 percent: with a total of 200, after two bytes.
  if (callback && total > 0) {
    int percent = static_cast<int>(current * 100 / total);
    if (percent != lastPercent || current >= total) {
      lastPercent = percent;
      callback(current, total);
    }
  }
  return n;
}

Result<std::string> downloadBytes(std::string_view url, int64_t limit) {
  return downloadBytes(httpClient(), url, limit);
}

Result<std::string> downloadBytes(const httpsClient& client, std::string_view url, int64_t limit) {
  auto response = fetch(client, url, limit, "响应超过大小限制");
  if (!response) return fail(response.error());
  // The buffer can never grow past limit + 1 bytes, whatever length the server announces.
  limitReader limited(response->body.get(), limit + 1);
  std::string bytes;
  std::array<char, kCopyChunk> chunk;
  Error readError;
  while (true) {
    auto n = limited.read(chunk);
    if (!n) {
      readError = n.error();
      break;
    }
    if (*n == 0) break;
    bytes.append(chunk.data(), *n);
  }
  if (static_cast<int64_t>(bytes.size()) > limit) return fail(Error::make("响应超过大小限制"));
  if (readError) return fail(readError);
  return bytes;
}

Error downloadFile(std::string_view url, const std::string& destination, int64_t size, progressCallback callback) {
  return downloadFile(httpClient(), url, destination, size, std::move(callback));
}

Error downloadFile(const httpsClient& client, std::string_view url, const std::string& destination, int64_t size,
                   progressCallback callback) {
  const char* tooLarge = "更新包大小超过清单值";
  auto response = fetch(client, url, size, tooLarge);
  if (!response) return response.error();
  if (response->contentLength > size) return Error::make(tooLarge);
  auto out = createExclusive(destination, 0600);
  if (!out) return out.error();
  limitReader limited(response->body.get(), size + 1);
  progressReader progress(&limited, size, std::move(callback));
  std::vector<char> chunk(kFileChunk);
  auto [written, copyError] = copyBody(progress, *out, chunk);
  Error closeError = out->close();
  if (copyError) return copyError;
  if (closeError) return closeError;
  if (written != size) return errorf("更新包大小不符，期望 %d，实际 %d", size, written);
  return {};
}

namespace {

// "bytes FIRST-LAST/TOTAL" must start where the part ends and describe a file of `size` bytes.
bool rangeFits(std::string_view contentRange, int64_t have, int64_t size) {
  std::string_view text = trimSpace(contentRange);
  if (!text.starts_with("bytes ")) return false;
  text.remove_prefix(6);
  size_t dash = text.find('-');
  size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  auto number = [](std::string_view digits) -> int64_t {
    if (digits.empty() || digits.size() > 18) return -1;
    int64_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return -1;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  std::string_view total = text.substr(slash + 1);
  return number(text.substr(0, dash)) == have && number(text.substr(dash + 1, slash - dash - 1)) == size - 1 &&
         (total == "*" || number(total) == size);
}

// A weak ETag cannot stand in If-Range; Last-Modified then does.
std::string validatorOf(const fetched& response) {
  std::string etag(trimSpace(response.etag));
  if (!etag.empty() && !etag.starts_with("W/")) return etag;
  return std::string(trimSpace(response.lastModified));
}

int64_t partSize(const std::string& path) {
  auto info = statPath(path);
  return info && info->kind == fileKind::regular ? static_cast<int64_t>(info->size) : 0;
}

}  // namespace

Error downloadFileResuming(const httpsClient& client, std::string_view url, const partialDownload& part, int64_t size,
                           progressCallback callback) {
  const char* tooLarge = "更新包大小超过清单值";
  int64_t have = partSize(part.partPath);
  std::string validator;
  if (have > 0) {
    auto saved = readFilePrefix(part.validatorPath, 4096);
    if (saved) validator = std::string(trimSpace(*saved));
  }
  // A complete part is used or removed before another download; one as long or longer is stale.
  if (have >= size) have = 0;
  progressReader progress(nullptr, size, std::move(callback));
  std::vector<char> chunk(kFileChunk);
  Error lastBreak;
  for (int attempt = 0; attempt <= part.maxResumes; ++attempt) {
    headerList headers;
    if (have > 0) {
      // Offsets count the file's own bytes, never those of an encoding of it.
      headers = {{"Accept-Encoding", "identity"}, {"Range", sformat("bytes=%d-", have)}};
      if (!validator.empty()) headers.emplace_back("If-Range", validator);
    } else {
      headers = {{"Accept-Encoding", "gzip"}};
    }
    auto response = fetch(client, url, size, tooLarge, headers);
    if (!response) {
      // The first request decides whether there is a package at all; a later one that fails to
      // connect is one more break of the same download.
      if (attempt == 0) return response.error();
      lastBreak = response.error();
      continue;
    }
    const bool resumed = have > 0 && response->status == 206 && !response->decoded &&
                         rangeFits(response->contentRange, have, size);
    if (!resumed) have = 0;
    // A range that cannot continue the part (416, or 206 for other bytes): the next request asks
    // for the whole file.
    if (response->status == 416 || (response->status == 206 && !resumed)) {
      lastBreak = errorf("HTTP %d: 续传范围不符", static_cast<int64_t>(response->status));
      continue;
    }
    if (!resumed && response->contentLength > size) return Error::make(tooLarge);
    // Without the validator a later run still resumes, only without If-Range: the digest decides.
    validator = validatorOf(*response);
    if (validator.empty()) {
      (void)removeFile(part.validatorPath);
    } else {
      (void)replaceFile(part.validatorPath, validator + "\n", ".korvo-download-*.tmp", {});
    }
    auto out = resumed ? openAppend(part.partPath, 0600) : createTruncate(part.partPath, 0600);
    if (!out) return out.error();
    limitReader limited(response->body.get(), size - have + 1);
    progress.reader = &limited;
    progress.current = have;
    progress.lastPercent = static_cast<int>(have * 100 / size);
    auto [written, copyError] = copyBody(progress, *out, chunk);
    Error closeError = out->close();
    have += written;
    if (have > size) return Error::make(tooLarge);
    if (closeError) return closeError;
    if (!copyError && have == size) return {};
    lastBreak = copyError ? copyError : errorf("更新包大小不符，期望 %d，实际 %d", size, have);
  }
  return lastBreak;
}

Error verifyFile(const std::string& path, const updateManifest& manifest) {
  auto in = openRead(path);
  if (!in) return in.error();
  auto hash = sha256Stream::start();
  if (!hash) return hash.error();
  int64_t count = 0;
  while (true) {
    auto chunk = in->read(256 * 1024);
    // Hashing piece by piece keeps memory use independent of the package size; an empty piece
    // marks the end of the file.
    if (!chunk) return chunk.error();
    if (chunk->empty()) break;
    count += static_cast<int64_t>(chunk->size());
    if (Error e = hash->update(*chunk)) return e;
  }
  (void)in->close();
  if (count != manifest.size) return Error::make("更新包大小校验失败");
  auto digest = hash->finish();
  if (!digest) return digest.error();
  // An exact text comparison, so the manifest's digest has to be in lower-case hex.
  if (hexLower(*digest) != manifest.sha256) return Error::make("更新包 SHA-256 校验失败");
  return {};
}

}  // namespace korvo
