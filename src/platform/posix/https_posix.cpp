#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "platform/https.h"
#include "platform/system.h"

namespace korvo {
namespace {

using clock = std::chrono::steady_clock;

// Bytes held between the network and the reader; beyond this the transfer is paused, so a fast
// server cannot make us buffer the whole body.
constexpr size_t kMaxBuffered = 256 * 1024;

// Folds ASCII letters only, so header names compare the same in every locale.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Turns libcurl's push callbacks into a pull reader. libcurl keeps pointers to this object and to
// errorText_, so it must stay at one address; httpsGet holds it in a unique_ptr for that.
class curlTransfer final : public byteReader {
 public:
  ~curlTransfer() override {
    // The easy handle has to leave the multi handle before either is cleaned up, and the header
    // list must outlive the transfer using it. The null checks cover a start() that failed early.
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
  }

  Error start(const httpsRequest& request);
  Result<size_t> read(std::span<char> buffer) override;

  httpsResponse head;  // filled by the header callback; body left empty

 private:
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onWrite(char* data, size_t size, size_t count, void* self);
  Error pump();
  Error failure() const;

  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errorText_[CURL_ERROR_SIZE] = {};
  clock::time_point deadline_;
  // Bytes from offset_ on are still unread; those before it have been handed out.
  std::string buffer_;
  size_t offset_ = 0;
  // Set by onWrite when the buffer is full, cleared by pump before it resumes the transfer.
  bool paused_ = false;
  bool headComplete_ = false;
  bool done_ = false;
  // Meaningful once done_ is set.
  CURLcode result_ = CURLE_OK;
  int64_t received_ = 0;
};

size_t curlTransfer::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<curlTransfer*>(self);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response head (after an interim 1xx one): start over.
    t->head = httpsResponse{};
    std::string_view rest = trimLine(line);
    size_t sp = rest.find(' ');
    if (sp != std::string_view::npos) {
      rest.remove_prefix(sp + 1);
      size_t sp2 = rest.find(' ');
      std::string_view code = rest.substr(0, sp2);
      int status = 0;
      for (char c : code) status = (c >= '0' && c <= '9' && status < 1000) ? status * 10 + (c - '0') : 1000;
      t->head.status = status;
      if (sp2 != std::string_view::npos) t->head.reason = std::string(trimLine(rest.substr(sp2 + 1)));
    }
    return line.size();
  }
  std::string_view trimmed = trimLine(line);
  if (trimmed.empty()) {
    if (t->head.status >= 200) t->headComplete_ = true;
    return line.size();
  }
  size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return line.size();
  std::string_view name = trimLine(trimmed.substr(0, colon));
  std::string_view value = trimLine(trimmed.substr(colon + 1));
  if (equalsIgnoreCase(name, "location")) {
    t->head.location = std::string(value);
  } else if (equalsIgnoreCase(name, "content-encoding")) {
    t->head.contentEncoding = std::string(value);
  } else if (equalsIgnoreCase(name, "etag")) {
    t->head.etag = std::string(value);
  } else if (equalsIgnoreCase(name, "last-modified")) {
    t->head.lastModified = std::string(value);
  } else if (equalsIgnoreCase(name, "content-range")) {
    t->head.contentRange = std::string(value);
  } else if (equalsIgnoreCase(name, "content-length")) {
    int64_t n = 0;
    bool valid = !value.empty();
    for (char c : value) {
      if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) {
        valid = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    t->head.contentLength = valid ? n : -1;
  }
  return line.size();
}

size_t curlTransfer::onWrite(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<curlTransfer*>(self);
  size_t n = size * count;
  // The limit is tested before appending, so the buffer may pass it by one delivery. On a pause
  // libcurl keeps this data and delivers it again after resuming, so nothing may be stored here.
  if (t->buffer_.size() - t->offset_ >= kMaxBuffered) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->buffer_.append(data, n);
  t->received_ += static_cast<int64_t>(n);
  return n;
}

Error curlTransfer::failure() const {
  // The usual client text for a body cut short, whichever transport noticed it.
  if (result_ == CURLE_PARTIAL_FILE) return Error::make("unexpected EOF");
  // The error buffer is more specific but may be empty; the generic text for the code then stands
  // in.
  std::string text = errorText_[0] != '\0' ? std::string(errorText_) : std::string(curl_easy_strerror(result_));
  return Error::make(text);
}

// Advances the transfer one step and returns on progress or after a wait of at most about a
// second, so callers loop on their own condition. The returned error is for the deadline or the
// multi handle; a failed transfer is recorded in done_ and result_ instead.
Error curlTransfer::pump() {
  auto now = clock::now();
  if (now >= deadline_) return Error::make("HTTPS request timed out");
  if (paused_) {
    // Cleared before resuming, because onWrite may run inside curl_easy_pause and set it again.
    paused_ = false;
    // May deliver the held data at once and pause again.
    CURLcode rc = curl_easy_pause(easy_, CURLPAUSE_CONT);
    if (rc != CURLE_OK) {
      result_ = rc;
      done_ = true;
      return {};
    }
  }
  size_t before = buffer_.size();
  int running = 0;
  CURLMcode mc = curl_multi_perform(multi_, &running);
  if (mc != CURLM_OK) return Error::make(curl_multi_strerror(mc));
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
  // Waiting is skipped when there is something to act on. The last test catches bytes delivered by
  // curl_easy_pause, which are already counted in `before`.
  if (done_ || buffer_.size() != before || paused_ || (headComplete_ && buffer_.size() > offset_)) return {};
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - clock::now()).count();
  // With 2500 ms left this waits up to 1000, with 300 left up to 300, and past the deadline 0; the
  // next pump then reports the timeout.
  int timeout = static_cast<int>(std::clamp<int64_t>(wait, 0, 1000));
  mc = curl_multi_poll(multi_, nullptr, 0, timeout, nullptr);
  if (mc != CURLM_OK) return Error::make(curl_multi_strerror(mc));
  return {};
}

Error curlTransfer::start(const httpsRequest& request) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  deadline_ = request.deadline;
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - clock::now()).count();
  // A zero must not reach CURLOPT_TIMEOUT_MS below, where it means no limit.
  if (remaining <= 0) return Error::make("HTTPS request timed out");

  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (easy_ == nullptr || multi_ == nullptr) return Error::make("curl: out of memory");
  for (const auto& [name, value] : request.headers) {
    // A failed append returns null and leaves the old list intact, so headers_ is replaced only on
    // success and the destructor can still free it.
    curl_slist* next = curl_slist_append(headers_, (name + ": " + value).c_str());
    if (next == nullptr) return Error::make("curl: out of memory");
    headers_ = next;
  }
  curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which would affect the whole process.
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(easy_, CURLOPT_USERAGENT, "korvo-manager");
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorText_);
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining));
  curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, 128L * 1024);
  // An empty proxy disables libcurl's own reading of the proxy variables: the caller decides.
  curl_easy_setopt(easy_, CURLOPT_PROXY, request.proxy.c_str());
  // The proxy's 407 names the scheme it wants; the URL's credentials answer it once.
  curl_easy_setopt(easy_, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
  // Otherwise the proxy's own "200" to CONNECT would reach onHeader and be taken for the server's
  // response head.
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 requires the certificate to match the host name in the URL.
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl pins its compiled-in bundle, so the usual OpenSSL overrides are passed on by hand.
  std::string certFile = environmentValue("SSL_CERT_FILE");
  std::string certDir = environmentValue("SSL_CERT_DIR");
  if (!certFile.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, certFile.c_str());
  if (!certDir.empty()) curl_easy_setopt(easy_, CURLOPT_CAPATH, certDir.c_str());
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &curlTransfer::onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &curlTransfer::onWrite);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  CURLMcode mc = curl_multi_add_handle(multi_, easy_);
  if (mc != CURLM_OK) return Error::make(curl_multi_strerror(mc));

  while (!headComplete_) {
    if (done_) {
      // A proxy that refuses the tunnel (407 after the one answer) gives its status as the
      // response, as WinHTTP does; its headers were never handed to us.
      long connectCode = 0;
      curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connectCode);
      // For example, a tunnel refused with 407 ends the transfer with an error, yet becomes a
      // response with status 407.
      if (result_ != CURLE_OK && connectCode >= 300) {
        head = httpsResponse{};
        head.status = static_cast<int>(connectCode);
        // With done_ set and the error cleared, reading the body gives an immediate end instead of
        // a failure.
        result_ = CURLE_OK;
        return {};
      }
      return result_ != CURLE_OK ? failure() : Error::make("HTTPS response without a head");
    }
    Error e = pump();
    if (e) return e;
  }
  return {};
}

// Returns 0 for an empty buffer or at the end of the body. Bytes already received are handed out
// before a transfer failure is reported.
Result<size_t> curlTransfer::read(std::span<char> buffer) {
  if (buffer.empty()) return 0;
  while (offset_ == buffer_.size()) {
    // Everything has been consumed, so the buffer restarts at zero; this also frees room for a
    // paused transfer to resume.
    buffer_.clear();
    offset_ = 0;
    if (done_) {
      if (result_ != CURLE_OK) return fail(failure());
      return 0;
    }
    Error e = pump();
    if (e) return fail(e);
  }
  size_t n = std::min(buffer.size(), buffer_.size() - offset_);
  std::memcpy(buffer.data(), buffer_.data() + offset_, n);
  offset_ += n;
  return n;
}

}  // namespace

Result<httpsResponse> httpsGet(const httpsRequest& request) {
  auto transfer = std::make_unique<curlTransfer>();
  Error e = transfer->start(request);
  if (e) return fail(e);
  // The head is moved out first, since `transfer` is null once it has become the body.
  httpsResponse response = std::move(transfer->head);
  response.body = std::move(transfer);
  return response;
}

}  // namespace korvo
