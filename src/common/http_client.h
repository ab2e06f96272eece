// The HTTP client: libcurl under a small type with its own cookie jar, default headers,
// redirects, content decoding, proxies from the environment and time-outs.
//
//   auto client = HttpClient::create({.default_headers = defaults});
//   auto response = client->send(HttpRequest(HttpMethod::kPost, base + "/authentication")
//                                    .set_basic_auth(user, password));
//   if (!response) return fail(response.error().context("failed to call POST /authentication"));
//   auto body = response->text();
//
// Secrets: neither the Authorization header nor cookies ever appear in an error or a log
// line, and the Authorization header is dropped when a redirect leads to another origin.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/error.h"

namespace signalyard::common {

enum class HttpMethod { kGet, kHead, kPost, kPut, kPatch, kDelete, kOptions };

std::string_view http_method_name(HttpMethod method);

struct HttpHeader {
  std::string name;
  std::string value;
};

// Header fields in order; a name may repeat; names compare without regard to ASCII case.
class HttpHeaders {
 public:
  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<HttpHeader> headers);

  // Appends a field, keeping earlier fields of the same name.
  void add(std::string name, std::string value);
  // Replaces every field of that name by one field, at the place of the first one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  bool contains(std::string_view name) const;
  // The value of the first field of that name, when it consists of visible ASCII and tabs;
  // none when the field is absent or that first value holds any other byte.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of that name as received, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;

  const std::vector<HttpHeader>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<HttpHeader> entries_;
};

// Receives the body of the final response piece by piece as it arrives, with that response's
// status and headers. Returning false ends the transfer ("response body refused by the
// receiver").
using HttpBodySink =
    std::function<bool(std::uint16_t status, const HttpHeaders& headers, std::string_view piece)>;

struct HttpRequest {
  HttpMethod method = HttpMethod::kGet;
  std::string url;
  // Sent after the client's defaults; a name set here replaces the default of that name.
  HttpHeaders headers;
  std::optional<std::string> body;
  // The total time limit of this call (all redirects included) instead of the client's;
  // zero means none.
  std::optional<std::chrono::milliseconds> timeout;
  // A stop request ends the transfer at once with the error "request aborted".
  std::stop_token stop_token;
  // When set, the body goes here instead of into the response (whose bytes() is then empty,
  // or the error that cut the transfer short), and content encoding is neither asked for nor
  // undone: the pieces are the bytes as sent. Bodies of followed redirects are skipped.
  HttpBodySink body_sink;
  // Failure log lines name the scheme, host and port only, for addresses whose path is a
  // secret (a webhook's access token).
  bool log_host_only = false;

  HttpRequest() = default;
  HttpRequest(HttpMethod m, std::string u) : method(m), url(std::move(u)) {}

  HttpRequest& set_header(std::string name, std::string value);
  // The body and its Content-Type (none when `content_type` is empty).
  HttpRequest& set_body(std::string bytes, std::string_view content_type);
  HttpRequest& set_json_body(std::string json_text);
  // Authorization: "Basic " and the Base64 of "username:password" (UTF-8, as given).
  HttpRequest& set_basic_auth(std::string_view username, std::string_view password);
  HttpRequest& set_timeout(std::chrono::milliseconds limit);
  HttpRequest& set_stop_token(std::stop_token token);
  HttpRequest& set_body_sink(HttpBodySink sink);
};

class HttpResponse {
 public:
  HttpResponse(std::uint16_t status, HttpHeaders headers, std::string url, std::string body,
               std::optional<Error> body_error = std::nullopt);

  std::uint16_t status() const { return status_; }
  const HttpHeaders& headers() const { return headers_; }
  std::optional<std::string_view> header(std::string_view name) const { return headers_.get(name); }
  // The URL of this response: the request's URL after every redirect.
  const std::string& url() const { return url_; }

  // The whole body (content encoding undone), or the error that cut it short.
  Result<std::string_view> bytes() const;
  // The whole body as UTF-8 with every invalid sequence replaced by U+FFFD.
  Result<std::string> text() const;

 private:
  std::uint16_t status_;
  HttpHeaders headers_;
  std::string url_;
  std::string body_;
  std::optional<Error> body_error_;
};

struct HttpClientOptions {
  // Added to every request unless the request sets the same name.
  HttpHeaders default_headers;
  std::chrono::milliseconds connect_timeout{15'000};
  // A transfer slower than `low_speed_limit` bytes per second for `low_speed_time` ends.
  std::chrono::seconds low_speed_time{60};
  long low_speed_limit = 1;
  // The total time limit of one call, redirects included; zero means none.
  std::chrono::milliseconds timeout{120'000};
  int max_redirects = 10;
  // http_proxy / https_proxy / all_proxy / no_proxy (either case) from the environment;
  // off means direct connections only.
  bool proxies_from_environment = true;
  // A PEM file of certificates trusted in addition to the system's (a private CA); read when
  // the client is created.
  std::optional<std::filesystem::path> extra_ca_file;
  // Only https: a request URL or a redirect to any other scheme fails before it is sent.
  bool https_only = false;
};

// Safe to use from several threads at once. Cookies set by answers to one client's requests
// go with that client's later requests; two clients never share cookies.
class HttpClient {
 public:
  static Result<HttpClient> create(HttpClientOptions options = {});

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends the request and follows redirects. Fails when no response arrives (invalid URL or
  // header, connection, TLS, time-out, abort, too many redirects); a response whose body
  // broke off after its headers is returned and reports the error from bytes() and text().
  Result<HttpResponse> send(HttpRequest request) const;

  const HttpClientOptions& options() const;

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace signalyard::common
