/*
 * Sends HTTP requests over libcurl and follows redirects itself. `HttpClient::send` passes the
 * request to `Impl::send`, which merges headers, normalizes the URL and then loops: take a slot,
 * let `perform` run one exchange into a `Hop`, give the slot back, and return a response or move
 * on to the redirect target. During `perform` the callbacks `on_header` and `on_body` fill the
 * `Hop`, and `transfer_error` words its failure. Concurrent calls work in separate slots, which
 * share cookies, DNS results and TLS sessions. One deadline spans the whole redirect chain.
 */
#include "common/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/base64.h"
#include "common/log.h"
#include "common/unicode.h"
#include "common/url.h"

namespace signalyard::common {
namespace {

const std::shared_ptr<spdlog::logger>& http_log() {
  static const auto log = logger(log_targets::kHttp);
  return log;
}

// The line end is cut as well, because libcurl passes header lines with their CR LF: " gzip\r\n"
// becomes "gzip". The result points into the caller's buffer.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// 1500 ms reads "1.5 s" and 30000 ms reads "30 s".
std::string format_seconds(std::chrono::milliseconds ms) {
  return fmt::format("{:g} s", static_cast<double>(ms.count()) / 1000.0);
}

// libcurl's global setup has to finish before the first handle is made. With `call_once`,
// concurrent callers wait until the one running it is done.
void ensure_curl_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Runs on whichever thread requests the stop. `curl_multi_wakeup` may be called from another
// thread while the handle is in use, so this only ends the poll; the loop in `perform` does the
// aborting itself.
struct Waker {
  CURLM* multi;
  void operator()() const noexcept { curl_multi_wakeup(multi); }
};

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// What one request/response exchange (one hop of a redirect chain) produced.
struct Hop {
  // Stays `CURLE_OK` when the transfer was aborted or failed internally, so success also needs the
  // two flags below to be false.
  CURLcode code = CURLE_OK;
  bool aborted = false;
  // The multi interface failed or gave no result. `send` then destroys the slot instead of pooling
  // it.
  bool internal_failure = false;
  int status = 0;                 // from the last status line seen
  bool headers_complete = false;  // the blank line after the headers of `status` arrived
  std::vector<HttpHeader> fields;
  std::string body;
  std::string effective_url;
  long os_errno = 0;
  // libcurl writes its error text here during the transfer. Zeroed at the start, so it reads as an
  // empty string when nothing was written.
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  // With a body sink: where the body goes, whether a followed redirect's body is skipped, and
  // the headers handed to the sink (built at the first piece of each response).
  const HttpBodySink* sink = nullptr;
  bool follows_redirects = true;
  std::optional<HttpHeaders> sink_headers;
  bool skip_body = false;
  // Tells a refusal by the sink from other write errors, since libcurl reports the same code for
  // both.
  bool sink_refused = false;

  // A 1xx answer also ends in a blank line, so `headers_complete` alone would take a 103 for the
  // real response.
  bool has_final_headers() const { return headers_complete && status >= 200; }
};

// libcurl calls this once per complete header line. Each path returns `n`, because any other count
// would end the transfer with an error.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 1xx, or the server's answer after a proxy's).
    hop->fields.clear();
    hop->headers_complete = false;
    hop->status = 0;
    hop->sink_headers.reset();
    const std::size_t space = line.find(' ');
    // In "HTTP/1.1 200 OK" the space is at index 8, so at least 12 characters are needed and the
    // digits are at 9 to 11. A short line or a non-digit leaves the status 0, which
    // `has_final_headers` does not accept.
    if (space != std::string_view::npos && line.size() >= space + 4) {
      int status = 0;
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        const char c = line[i];
        if (c < '0' || c > '9') {
          status = 0;
          break;
        }
        status = status * 10 + (c - '0');
      }
      hop->status = status;
    }
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    hop->headers_complete = true;
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !hop->fields.empty()) {
    // An obsolete folded continuation line: joined to the previous value with one space.
    std::string& value = hop->fields.back().value;
    const std::string_view more = trim_ows(line);
    if (!more.empty()) {
      if (!value.empty()) value += ' ';
      value += more;
    }
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;  // not a field; ignored
  hop->fields.push_back(
      {std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  return n;
}

// Other 3xx answers, such as 300 and 304, go back to the caller as they are. `on_body` and `send`
// both ask here, so they agree on which answers are redirects.
bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Without a sink the bytes collect in `hop->body`. With one they go straight to the receiver and
// `body` stays empty.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t n = size * count;
  if (hop->sink == nullptr) {
    hop->body.append(data, n);
    return n;
  }
  // Runs at the first piece of each response; `on_header` resets `sink_headers` at every status
  // line, so headers of an earlier response are not reused.
  if (!hop->sink_headers) {
    HttpHeaders headers;
    for (const auto& f : hop->fields) headers.add(f.name, f.value);
    const auto location = headers.get("Location");
    // Has to match the `follow` condition in `send`. If they differed, the sink would get the page
    // of a redirect that is followed, or miss the body of an answer that is final, such as a 302
    // without Location.
    hop->skip_body = hop->follows_redirects && is_followed_redirect(hop->status) && location &&
                     !location->empty();
    hop->sink_headers = std::move(headers);
  }
  // Reports the bytes as consumed, so the redirect's transfer still ends normally instead of as a
  // write error.
  if (hop->skip_body) return n;
  if (!(*hop->sink)(static_cast<std::uint16_t>(hop->status), *hop->sink_headers,
                    std::string_view(data, n))) {
    hop->sink_refused = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  return n;
}

// Adds the client's extra trusted certificates to the store of each new TLS context.
CURLcode add_extra_cas(CURL*, void* ssl_ctx, void* user) {
  // The vector is `Impl::extra_cas`. The store takes its own reference to each certificate, so the
  // ones held here stay valid for the next context.
  const auto* certs = static_cast<const std::vector<X509*>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* cert : *certs) {
    // A certificate the store holds already is no error; its complaint is dropped so that it
    // never shows up in a later TLS error.
    X509_STORE_add_cert(store, cert);
  }
  ERR_clear_error();
  return CURLE_OK;
}

// Reads a file with one or more PEM certificates. The caller owns the returned pointers; `create`
// moves them into `Impl::extra_cas`, whose owner frees them.
Result<std::vector<X509*>> read_pem_certificates(const std::filesystem::path& file) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"), &BIO_free);
  if (!bio) return failf("cannot read the certificate file {}", file.string());
  std::vector<X509*> certs;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certs.push_back(cert);
  }
  if (certs.empty()) return failf("no certificate in {}", file.string());
  return certs;
}

// The explicit proxy for an http:// target when only the upper-case HTTP_PROXY is set
// (libcurl reads the lower-case name alone for plain HTTP).
std::optional<std::string> upper_case_http_proxy(std::string_view url) {
  // An empty variable counts as unset. When `http_proxy` has a value the result is none, which
  // leaves the choice to libcurl's own lookup.
  if (!ascii_istarts_with(url, "http://")) return std::nullopt;
  const char* lower = std::getenv("http_proxy");
  if (lower != nullptr && *lower != '\0') return std::nullopt;
  const char* upper = std::getenv("HTTP_PROXY");
  if (upper == nullptr || *upper == '\0') return std::nullopt;
  return std::string(upper);
}

// Used for error messages only, so a URL that does not parse gives a placeholder instead of a
// second error. The text is copied before libcurl's string is freed.
std::string host_of(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
  char* host = nullptr;
  if (!h || curl_url_set(h.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK ||
      curl_url_get(h.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) {
    return "(unknown)";
  }
  std::string out(host);
  curl_free(host);
  return out;
}

// `at` means something only while `has_limit()` is true. It uses the steady clock, so changes of
// the system time neither stretch nor shorten a request.
struct Deadline {
  std::chrono::milliseconds limit{0};  // zero: none
  std::chrono::steady_clock::time_point at{};

  bool has_limit() const { return limit.count() > 0; }
  // Negative once the deadline has passed. The cast cuts fractions, so 0.9 ms left counts as 0,
  // which `send` treats as expired.
  std::chrono::milliseconds remaining() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at -
                                                                 std::chrono::steady_clock::now());
  }
};

// The flags are tested before the code, because an abort or internal failure leaves `hop.code` at
// OK and a refusal shows up there only as a general write error.
Error transfer_error(const Hop& hop, const HttpClientOptions& options, const Deadline& deadline,
                     std::string_view url) {
  if (hop.aborted || hop.code == CURLE_ABORTED_BY_CALLBACK)
    return Error(ErrorKind::kAborted, "request aborted");
  if (hop.internal_failure) return Error("internal error in the HTTP client");
  if (hop.sink_refused) return Error("response body refused by the receiver");
  const std::string_view detail(hop.errbuf.data());
  switch (hop.code) {
    // libcurl has one code for a stalled transfer, an expired request limit and a connect timeout.
    // The error text singles out the first, and the time left separates the other two.
    case CURLE_OPERATION_TIMEDOUT:
      if (detail.starts_with("Operation too slow")) {
        return Error(ErrorKind::kTimeout,
                     fmt::format("transfer stalled: less than {} byte/s for {} s",
                                 options.low_speed_limit, options.low_speed_time.count()));
      }
      // libcurl's timer and this clock need not agree to the millisecond, hence the 50 ms of
      // slack. With 30 ms left the request limit is blamed, with 5 s left the connect timeout.
      if (deadline.has_limit() && deadline.remaining().count() <= 50) {
        return Error(ErrorKind::kTimeout,
                     "request timed out after " + format_seconds(deadline.limit));
      }
      return Error(ErrorKind::kTimeout,
                   "connection timed out after " + format_seconds(options.connect_timeout));
    case CURLE_COULDNT_CONNECT:
      if (hop.os_errno == ECONNREFUSED) return Error(ErrorKind::kTransport, "connection refused");
      return Error(ErrorKind::kTransport, "could not connect to the server");
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error(ErrorKind::kTransport, "could not resolve host " + host_of(url));
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error(ErrorKind::kTransport, "could not resolve proxy");
    case CURLE_URL_MALFORMAT:
      return Error(ErrorKind::kInvalidInput, "invalid URL");
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Error(ErrorKind::kInvalidInput, "unsupported URL scheme");
    case CURLE_BAD_CONTENT_ENCODING:
      return Error(ErrorKind::kTransport, "could not decode the response body");
    case CURLE_GOT_NOTHING:
      return Error(ErrorKind::kTransport, "empty reply from server");
    case CURLE_PEER_FAILED_VERIFICATION:
      return Error(ErrorKind::kTransport, "TLS certificate verification failed");
    case CURLE_SSL_CONNECT_ERROR:
      return Error(ErrorKind::kTransport, "TLS handshake failed");
    default:
      return Error(ErrorKind::kTransport,
                   fmt::format("transfer failed: {}", curl_easy_strerror(hop.code)));
  }
}

}  // namespace

// ---- headers, request, response ----

std::string_view http_method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::kGet:
      return "GET";
    case HttpMethod::kHead:
      return "HEAD";
    case HttpMethod::kPost:
      return "POST";
    case HttpMethod::kPut:
      return "PUT";
    case HttpMethod::kPatch:
      return "PATCH";
    case HttpMethod::kDelete:
      return "DELETE";
    case HttpMethod::kOptions:
      return "OPTIONS";
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return "GET";
}

HttpHeaders::HttpHeaders(std::initializer_list<HttpHeader> headers) : entries_(headers) {}

void HttpHeaders::add(std::string name, std::string value) {
  entries_.push_back({std::move(name), std::move(value)});
}

// The first match is overwritten in place and later ones are erased, so the order of the other
// fields is kept. With A: 1, B: 2, a: 3, setting "a" to 9 leaves a: 9, B: 2.
void HttpHeaders::set(std::string name, std::string value) {
  auto it = entries_.begin();
  while (it != entries_.end() && !ascii_iequals(it->name, name)) ++it;
  if (it == entries_.end()) {
    add(std::move(name), std::move(value));
    return;
  }
  it->name = std::move(name);
  it->value = std::move(value);
  // `name` was moved from, so the comparison uses the stored copy. It stays put during
  // `remove_if`, which only shifts elements behind it.
  const std::string_view kept = it->name;
  const auto first_after = it + 1;
  auto end = std::remove_if(first_after, entries_.end(),
                            [&](const HttpHeader& h) { return ascii_iequals(h.name, kept); });
  entries_.erase(end, entries_.end());
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(entries_, [&](const HttpHeader& h) { return ascii_iequals(h.name, name); });
}

// Looks at names alone, so it can be true where `get` returns none because of the value.
bool HttpHeaders::contains(std::string_view name) const {
  for (const auto& h : entries_) {
    if (ascii_iequals(h.name, name)) return true;
  }
  return false;
}

// The first field of that name decides: if its value is not visible text, the result is none and
// later fields are not tried. The view points into this object and ends with the entry.
std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& h : entries_) {
    if (ascii_iequals(h.name, name)) {
      if (!is_visible_header_value(h.value)) return std::nullopt;
      return std::string_view(h.value);
    }
  }
  return std::nullopt;
}

// Returns the values in the order they were added, including those `get` withholds. The views last
// as long as the entries do.
std::vector<std::string_view> HttpHeaders::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : entries_) {
    if (ascii_iequals(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

HttpRequest& HttpRequest::set_header(std::string name, std::string value) {
  headers.set(std::move(name), std::move(value));
  return *this;
}

// An empty `content_type` drops the request's own field. A Content-Type among the client's default
// headers then applies, and without one `perform` sends none.
HttpRequest& HttpRequest::set_body(std::string bytes, std::string_view content_type) {
  body = std::move(bytes);
  if (content_type.empty()) {
    headers.remove("Content-Type");
  } else {
    headers.set("Content-Type", std::string(content_type));
  }
  return *this;
}

HttpRequest& HttpRequest::set_json_body(std::string json_text) {
  return set_body(std::move(json_text), "application/json");
}

// Replaces an Authorization set earlier. The username must not contain a colon, because the
// receiver splits the pair at the first one.
HttpRequest& HttpRequest::set_basic_auth(std::string_view username, std::string_view password) {
  std::string pair;
  pair.reserve(username.size() + 1 + password.size());
  pair.append(username).append(":").append(password);
  headers.set("Authorization", "Basic " + base64_encode(pair));
  return *this;
}

// Overrides the client's timeout for this request. Zero or a negative value means no limit at all,
// not an immediate timeout.
HttpRequest& HttpRequest::set_timeout(std::chrono::milliseconds limit) {
  timeout = limit;
  return *this;
}

HttpRequest& HttpRequest::set_stop_token(std::stop_token token) {
  stop_token = std::move(token);
  return *this;
}

// The response's own body stays empty when a sink is set. The sink runs on the thread that called
// `send`, while the transfer is in progress.
HttpRequest& HttpRequest::set_body_sink(HttpBodySink sink) {
  body_sink = std::move(sink);
  return *this;
}

HttpResponse::HttpResponse(std::uint16_t status, HttpHeaders headers, std::string url,
                           std::string body, std::optional<Error> body_error)
    : status_(status),
      headers_(std::move(headers)),
      url_(std::move(url)),
      body_(std::move(body)),
      body_error_(std::move(body_error)) {}

// Once reading the body has failed this returns the error, even if part of the body arrived. The
// view is valid only while the response lives and is not moved.
Result<std::string_view> HttpResponse::bytes() const {
  if (body_error_) return fail(*body_error_);
  return std::string_view(body_);
}

Result<std::string> HttpResponse::text() const {
  if (body_error_) return fail(*body_error_);
  return to_lossy_utf8(body_);
}

// ---- the client ----

struct HttpClient::Impl {
  // One easy handle with the multi handle it runs in. The multi handle keeps the slot's
  // connections alive between calls and lets a stop request wake a waiting transfer.
  struct Slot {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    Slot() : easy(curl_easy_init()), multi(curl_multi_init()) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    // The easy handle goes first; `perform` has already detached it from the multi handle, which
    // closes the kept connections when it is cleaned up.
    ~Slot() {
      if (easy) curl_easy_cleanup(easy);
      if (multi) curl_multi_cleanup(multi);
    }
  };

  HttpClientOptions options;
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by `curl_lock_data`, so a cookie update does not
  // hold up a DNS lookup.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Guards `idle` alone. A slot taken out of the pool belongs to one call and needs no lock.
  std::mutex pool_mutex;
  std::vector<std::unique_ptr<Slot>> idle;
  std::vector<X509*> extra_cas;  // owned

  // Limits how many slots are kept, not how many run at once: if ten calls overlap, ten slots
  // exist, and at most eight stay once they are done.
  static constexpr std::size_t kMaxIdleSlots = 8;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    idle.clear();  // every easy handle must be gone before the share goes
    if (share) curl_share_cleanup(share);
    for (X509* cert : extra_cas) X509_free(cert);
  }

  // libcurl calls this around each access to shared data, from whichever thread runs the transfer.
  // `user` is the `Impl` registered in `create`.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    const auto i = static_cast<std::size_t>(data);
    auto& locks = static_cast<Impl*>(user)->locks;
    if (i < locks.size()) locks[i].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    const auto i = static_cast<std::size_t>(data);
    auto& locks = static_cast<Impl*>(user)->locks;
    if (i < locks.size()) locks[i].unlock();
  }

  // Hands out the slot released last, as its connections are the likeliest to be still open. The
  // mutex is free again before `new_slot` runs, so making a handle does not block other calls.
  // Null when no handle can be made.
  std::unique_ptr<Slot> acquire() {
    {
      std::lock_guard guard(pool_mutex);
      if (!idle.empty()) {
        auto slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    return new_slot();
  }

  // A handle with the options every transfer of this client shares. They are set once: the
  // handle is never reset, since curl_easy_reset would drop the pending cookie file list that
  // switches the cookie engine on (leaking it); each hop sets every per-request option anew.
  std::unique_ptr<Slot> new_slot() {
    auto slot = std::make_unique<Slot>();
    if (!slot->easy || !slot->multi) return nullptr;
    CURL* easy = slot->easy;
    // The chain stops at the first option that fails. Redirects are off because `send` follows
    // them itself, and a proxy's CONNECT headers are suppressed so that `on_header` does not see
    // them. NOSIGNAL is needed with several threads. The connect timeout is at least 1 ms, since 0
    // would select libcurl's default.
    const bool ok =
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR,
                         options.https_only ? "https" : "http,https") == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_SHARE, share) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "") == CURLE_OK &&  // in-memory cookie engine
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "") == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(std::max<std::int64_t>(
                             1, options.connect_timeout.count()))) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_limit) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(options.low_speed_time.count())) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
        (extra_cas.empty() ||
         (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &add_extra_cas) == CURLE_OK &&
          curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &extra_cas) == CURLE_OK));
    // A partly configured handle is not used: without its protocol limit or share it would behave
    // differently from the other slots.
    if (!ok) return nullptr;
    return slot;
  }

  // With the pool full, the slot is destroyed on return and its connections close.
  void release(std::unique_ptr<Slot> slot) {
    std::lock_guard guard(pool_mutex);
    if (idle.size() < kMaxIdleSlots) idle.push_back(std::move(slot));
  }

  Result<HttpResponse> send(HttpRequest request);
  void perform(Slot& slot, Hop& hop, HttpMethod method, const std::string& url,
               const HttpHeaders& headers, const std::optional<std::string>& body,
               const Deadline& deadline, const std::stop_token& stop);
};

// Runs one exchange on the calling thread and leaves the outcome in `hop`. The slot must belong to
// this call alone, and `url`, `headers` and `body` must stay unchanged until it returns, since
// libcurl reads the body from the caller's memory.
void HttpClient::Impl::perform(Slot& slot, Hop& hop, HttpMethod method, const std::string& url,
                               const HttpHeaders& headers, const std::optional<std::string>& body,
                               const Deadline& deadline, const std::stop_token& stop) {
  CURL* easy = slot.easy;

  curl_slist* raw_list = nullptr;
  bool list_ok = true;
  // After a failed append the remaining lines are skipped, while `raw_list` still points to what
  // was built, so `HeaderList` can free it.
  const auto append = [&](const std::string& line) {
    if (!list_ok) return;
    curl_slist* next = curl_slist_append(raw_list, line.c_str());  // keeps the list on failure
    if (next == nullptr) {
      list_ok = false;
    } else {
      raw_list = next;
    }
  };
  for (const auto& h : headers.entries()) {
    // libcurl drops "Name:" (no value); "Name;" sends the field with an empty value.
    append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // No headers of libcurl's own choosing beyond Host, Accept, Accept-Encoding, Cookie and
  // Content-Length: no form Content-Type for bodies and no "Expect: 100-continue".
  if (!headers.contains("Content-Type")) append("Content-Type:");
  // For libcurl a name with a colon and no value means leaving out the header it would add by
  // itself.
  if (!headers.contains("Expect")) append("Expect:");
  const HeaderList list(raw_list);
  if (!list_ok) {
    hop.internal_failure = true;
    return;
  }

  // Every option that differs between requests is set here, each time.
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.get());
  // Each hop gets only what is left: with a 10 s limit and 4 s spent on a redirect, the next one
  // has 6000 ms. A remainder of 0 or less becomes 1, because 0 would switch the limit off.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   deadline.has_limit()
                       ? static_cast<long>(std::max<std::int64_t>(1, deadline.remaining().count()))
                       : 0L);
  if (!options.proxies_from_environment) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // "" switches proxies off
  } else if (auto proxy = upper_case_http_proxy(url)) {
    // libcurl copies the string, so `proxy` may go out of scope right after.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy->c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_PROXY, nullptr);  // libcurl's own environment lookup
  }
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, hop.errbuf.data());
  // A sink takes the bytes as sent: no Accept-Encoding, nothing decoded.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, hop.sink != nullptr ? nullptr : "");

  // POST, PUT and PATCH without a body still take the body path, which announces a length of 0.
  const bool sends_body = body.has_value() || method == HttpMethod::kPost ||
                          method == HttpMethod::kPut || method == HttpMethod::kPatch;
  const std::string method_text(http_method_name(method));
  // The handle may have served another request before. Without these resets a DELETE verb or the
  // no-body mode of a HEAD would carry over.
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
  // NOBODY also tells libcurl not to wait for a body. With HEAD as a custom verb it would expect
  // the bytes that Content-Length announces. A body set on the request is not sent.
  if (method == HttpMethod::kHead) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    static const char kEmpty[] = "";
    // The explicit size lets bodies contain zero bytes. `POSTFIELDS` is not copied, and a null
    // pointer there would make libcurl ask its read callback, hence `kEmpty` for a missing body.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body ? body->size() : 0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body ? body->data() : kEmpty);
    // Setting the fields has already selected POST. For PUT, PATCH or any other method with a
    // body, only the verb on the request line is replaced.
    if (method != HttpMethod::kPost) {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    }
  } else {
    // Leaves the POST mode an earlier request may have set. DELETE and OPTIONS without a body run
    // as a GET with another verb.
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (method != HttpMethod::kGet)
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }

  if (curl_multi_add_handle(slot.multi, easy) != CURLM_OK) {
    hop.internal_failure = true;
    return;
  }
  {
    // The inner block ends the callback's life before the handle is detached. Its destructor waits
    // for a call running on another thread, so the waker cannot touch the multi handle after the
    // slot has moved on or is gone.
    std::optional<std::stop_callback<Waker>> waker;
    if (stop.stop_possible()) waker.emplace(stop, Waker{slot.multi});
    int running = 1;
    while (true) {
      if (curl_multi_perform(slot.multi, &running) != CURLM_OK) {
        hop.internal_failure = true;
        break;
      }
      // Tested before the stop token, so a transfer that has just finished counts as finished even
      // if a stop arrives at the same moment.
      if (running == 0) break;
      if (stop.stop_requested()) {
        hop.aborted = true;
        break;
      }
      // Returns on socket activity, on a wakeup or after 1 s. A wakeup sent between the stop check
      // and this call is not lost: it makes the next poll return at once.
      if (curl_multi_poll(slot.multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        hop.internal_failure = true;
        break;
      }
    }
    // An abort leaves `running` above 0, so no result is looked for and `hop.code` stays OK.
    if (running == 0 && !hop.internal_failure) {
      int queued = 0;
      bool done = false;
      // The queue is read to its end so that no message is left for the slot's next transfer. The
      // result is copied here because messages do not survive the removal of the handle.
      while (CURLMsg* msg = curl_multi_info_read(slot.multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          hop.code = msg->data.result;
          done = true;
        }
      }
      if (!done) hop.internal_failure = true;
    }
  }
  // Needed after success and abort alike: it cuts off a transfer still running and lets the handle
  // be added again for the next request.
  curl_multi_remove_handle(slot.multi, easy);

  char* effective = nullptr;
  // The string belongs to the handle, so it is copied. `send` resolves a relative Location against
  // it.
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    hop.effective_url = effective;
  } else {
    hop.effective_url = url;
  }
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &hop.os_errno);
  // The header list, the body and `hop` die with this call.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
}

// Fails when no usable response arrived. Once final headers are in, a later failure is stored in
// the response as its body error. After `acquire`, each path out has either released the slot or
// destroyed it.
Result<HttpResponse> HttpClient::Impl::send(HttpRequest request) {
  // Headers: the defaults, minus every name the request sets, then the request's own.
  HttpHeaders headers;
  // A name set by the request replaces all defaults of that name: two default Accept fields and
  // one in the request leave just the request's.
  for (const auto& h : options.default_headers.entries()) {
    if (!request.headers.contains(h.name)) headers.add(h.name, h.value);
  }
  for (const auto& h : request.headers.entries()) headers.add(h.name, h.value);
  // `HttpHeaders` accepts any text, so the merged list is checked here, before a slot is taken or
  // anything is sent.
  for (const auto& h : headers.entries()) {
    if (!is_http_token(h.name)) return fail(ErrorKind::kInvalidInput, "invalid header name");
    if (!is_sendable_header_value(h.value))
      return failf(ErrorKind::kInvalidInput, "invalid value for header {}", h.name);
  }

  // Parsed and written back in normal form (spaces and non-ASCII bytes percent-encoded, as a
  // browser would send them); only http and https are spoken.
  auto normalized = normalize_url(request.url);
  if (!normalized) return fail(std::move(normalized).error());
  if (!normalized->starts_with("http://") && !normalized->starts_with("https://")) {
    return fail(ErrorKind::kInvalidInput, "unsupported URL scheme");
  }
  if (options.https_only && !normalized->starts_with("https://")) {
    return fail("refused a URL that is not https");
  }

  // Fixed once, before the loop, so redirects use up the same limit instead of starting a new one.
  // A negative limit becomes 0, which means none.
  Deadline deadline;
  deadline.limit = request.timeout.value_or(options.timeout);
  if (deadline.limit.count() < 0) deadline.limit = std::chrono::milliseconds(0);
  deadline.at = std::chrono::steady_clock::now() + deadline.limit;

  auto slot = acquire();
  if (!slot) return fail("could not create an HTTP transfer");

  HttpMethod method = request.method;
  // Kept outside the loop because a 307 or 308 sends the same bytes again.
  std::optional<std::string> body = std::move(request.body);
  std::string url = std::move(*normalized);
  for (int redirects = 0;; ++redirects) {
    // Checked before each hop, the first included, so a request that is already stopped does not
    // reach the network.
    if (request.stop_token.stop_requested()) {
      release(std::move(slot));
      return fail(ErrorKind::kAborted, "request aborted");
    }
    if (deadline.has_limit() && deadline.remaining().count() <= 0) {
      release(std::move(slot));
      return fail(ErrorKind::kTimeout, "request timed out after " + format_seconds(deadline.limit));
    }

    // Fresh for every hop, so status, fields and body of a redirect answer do not mix with those
    // of the next response.
    Hop hop;
    if (request.body_sink) hop.sink = &request.body_sink;
    // With `max_redirects` at 0 a redirect is the final answer, so its body goes to the sink.
    hop.follows_redirects = options.max_redirects > 0;
    perform(*slot, hop, method, url, headers, body, deadline, request.stop_token);
    const bool failed = hop.aborted || hop.internal_failure || hop.code != CURLE_OK;
    if (hop.internal_failure) {
      slot.reset();  // a handle in an unknown state is not reused
    } else {
      // The slot can go back now, because `hop` holds copies of all that is still needed. Another
      // thread may take it at once.
      release(std::move(slot));
    }

    HttpHeaders response_headers;
    for (auto& f : hop.fields) response_headers.add(std::move(f.name), std::move(f.value));
    // This view points into `response_headers`, which must not change until the redirect target
    // has been resolved.
    const auto location = response_headers.get("Location");
    const bool follow = hop.has_final_headers() && is_followed_redirect(hop.status) && location &&
                        !location->empty() && options.max_redirects > 0;
    // A connection lost before the headers is an error, and so is one lost during a redirect that
    // would be followed. If it breaks in the middle of a 200 body, the caller gets the response
    // with its status and headers, and `bytes()` reports the failure.
    if (failed && (!hop.has_final_headers() || follow)) {
      return fail(transfer_error(hop, options, deadline, url));
    }
    if (!follow) {
      std::optional<Error> body_error;
      if (failed) body_error = transfer_error(hop, options, deadline, url);
      return HttpResponse(static_cast<std::uint16_t>(hop.status), std::move(response_headers),
                          std::move(hop.effective_url), std::move(hop.body), std::move(body_error));
    }

    // `redirects` counts those already followed. With a maximum of 2, hops run at 0, 1 and 2, and
    // a redirect answered at 2 ends in this error.
    if (redirects >= options.max_redirects) {
      return fail(ErrorKind::kTransport,
                  fmt::format("too many redirects (more than {})", options.max_redirects));
    }
    // Location may be relative: "/login" keeps the scheme and host of the URL just fetched.
    auto next = resolve_url(hop.effective_url, std::string(*location));
    if (!next) {
      return fail(std::move(next.error())
                      .with_kind(ErrorKind::kTransport)
                      .context("invalid redirect location"));
    }
    if (!next->starts_with("http://") && !next->starts_with("https://")) {
      return fail(ErrorKind::kTransport, "redirect to an unsupported URL scheme");
    }
    // The first URL was checked before the loop; each redirect target needs its own check, or a
    // redirect could lead from https to http.
    if (options.https_only && !next->starts_with("https://")) {
      return fail("refused a redirect to a URL that is not https");
    }
    // Credentials never travel to another origin (scheme, host and port).
    const auto from = url_origin(hop.effective_url);
    const auto to = url_origin(*next);
    // An origin that cannot be determined counts as different. The fields are removed from the
    // list used for the rest of the chain, so a later redirect back to the first host does not
    // restore them.
    if (!from || !to || *from != *to) {
      headers.remove("Authorization");
      headers.remove("Proxy-Authorization");
      headers.remove("Cookie");
    }
    // 301, 302 and 303 turn into a GET without body (HEAD stays HEAD); 307 and 308 repeat the
    // request as it was.
    if (hop.status != 307 && hop.status != 308 && method != HttpMethod::kGet &&
        method != HttpMethod::kHead) {
      // Method and body change together, since a leftover body would make `perform` send one with
      // the GET. The fields removed below describe that body. If a 307 follows, it repeats the
      // GET, not the original POST.
      method = HttpMethod::kGet;
      body.reset();
      for (const char* name :
           {"Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding"}) {
        headers.remove(name);
      }
    }
    url = std::move(*next);
    // This may be a different slot from the last one. Cookies set by the redirect still apply,
    // because they are in the share and not in the slot.
    slot = acquire();
    if (!slot) return fail("could not create an HTTP transfer");
  }
}

// Checks the default headers first, so a bad one fails here and not on each request.
Result<HttpClient> HttpClient::create(HttpClientOptions options) {
  for (const auto& h : options.default_headers.entries()) {
    if (!is_http_token(h.name)) return fail("invalid default header name");
    if (!is_sendable_header_value(h.value))
      return failf("invalid value for default header {}", h.name);
  }
  ensure_curl_initialized();
  // `Impl` stays at one heap address, which libcurl keeps for the locks and the certificate
  // callback. Moving an `HttpClient` moves only the pointer. On an early return its destructor
  // frees the certificates and the share.
  auto impl = std::make_unique<Impl>();
  if (options.extra_ca_file) {
    auto certs = read_pem_certificates(*options.extra_ca_file);
    if (!certs) return fail(std::move(certs.error()));
    impl->extra_cas = std::move(*certs);
  }
  impl->options = std::move(options);
  // Must be ready before the first slot is made, as `new_slot` attaches it to each handle.
  impl->share = curl_share_init();
  if (impl->share == nullptr) return fail("could not create the HTTP cookie store");
  // The lock functions come first, before any data is shared. Connections are not in the list;
  // each slot's multi handle keeps its own.
  bool ok =
      curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock) == CURLSHE_OK &&
      curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock) == CURLSHE_OK &&
      curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get()) == CURLSHE_OK &&
      curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) == CURLSHE_OK &&
      curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
      curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!ok) return fail("could not create the HTTP cookie store");
  return HttpClient(std::move(impl));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because `unique_ptr` needs the complete `Impl` to
// delete it. A client that was moved from holds null.
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

// REQUIRES: a client that was not moved from. Unlike `send`, this does not test `impl_`.
const HttpClientOptions& HttpClient::options() const { return impl_->options; }

// Adds logging around `Impl::send`: one warning for a failed request or a failed body, nothing on
// success. An answer such as 404 is a success here. The result is passed on unchanged.
Result<HttpResponse> HttpClient::send(HttpRequest request) const {
  if (!impl_) return fail("HTTP client is not usable (moved from)");
  // Copied before the request is moved away, since the log lines below still need them.
  const HttpMethod method = request.method;
  const std::string url = request.url;
  const bool host_only = request.log_host_only;
  const auto shown_url = [&] {
    std::string shown = url_for_log(url);
    const auto authority = shown.find("://");
    if (host_only && authority != std::string::npos) {
      // Starting 3 past the "://" skips the slashes of the scheme, so the search finds the one
      // that begins the path. Without such a slash `find` gives `npos`, and `min` keeps the text
      // at its full length.
      shown.resize(std::min(shown.size(), shown.find('/', authority + 3)));
    }
    return shown;
  };
  auto response = impl_->send(std::move(request));
  if (!response) {
    http_log()->warn("{} {} failed: {}", http_method_name(method), shown_url(),
                     response.error().message());
  } else if (auto body = response->bytes(); !body) {
    http_log()->warn("{} {} failed while reading the body: {}", http_method_name(method),
                     shown_url(), body.error().message());
  }
  return response;
}

}  // namespace signalyard::common
