// A scripted HTTP server on 127.0.0.1 with a random port, for tests.
//
//   FakeHttpServer server;
//   server.route("GET", "/users/self", FakeAnswer::json(R"({"id":"U1"})"));
//   server.enqueue("POST", "/simulations", FakeAnswer::with_status(429));
//   ... client calls server.url("/users/self") ...
//   EXPECT_EQ(server.requests().at(0).header("Authorization"), "Basic ...");
//
// Which answer a request gets: the handler, when one is set and returns an answer; else the
// next queued answer of its method and path; else the route's standing answer; else 404.
// Paths are compared as sent (percent-escapes not decoded), without the query.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace signalyard::fakes {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct FakeAnswer {
  int status = 200;
  // Sent as given: repeated names and any letter case are kept.
  FakeHeaders headers;
  // Raw bytes, sent unchanged (never compressed by the server).
  std::string body;
  // Wait this long before answering.
  std::chrono::milliseconds delay{0};
  // Never answer; the request is released (without an answer) when the server stops.
  bool hang = false;
  // Announce the whole body but close the connection after this many bytes of it.
  std::optional<std::size_t> close_after_bytes;

  FakeAnswer& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  FakeAnswer& after(std::chrono::milliseconds wait) {
    delay = wait;
    return *this;
  }

  static FakeAnswer with_status(int status);
  static FakeAnswer text(std::string body, int status = 200);  // text/plain; charset=utf-8
  static FakeAnswer json(std::string body, int status = 200);  // application/json
  static FakeAnswer bytes(std::string body, std::string content_type, int status = 200);
  static FakeAnswer redirect(int status, std::string location);
  static FakeAnswer hanging();
};

// One request as the server received it.
struct FakeRequest {
  std::string method;
  std::string target;  // the request target exactly as sent, query included
  std::string path;    // the target before "?"
  std::string query;   // the target after "?", or ""
  FakeHeaders headers;
  std::string body;

  // The first value of that header (name in any case), or none.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

class FakeHttpServer {
 public:
  // Consulted first; none means "no opinion" and the scripted answers apply. Runs on the
  // server's worker threads, possibly several at once.
  using Handler = std::function<std::optional<FakeAnswer>(const FakeRequest&)>;

  FakeHttpServer();  // listening when the constructor returns
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;                    // "http://127.0.0.1:<port>"
  std::string url(std::string_view target) const;  // base_url() + target

  // The standing answer of a method and path, given to every request once the queue is empty.
  void route(std::string method, std::string path, FakeAnswer answer);
  // One answer for the next request of that method and path (first in, first out).
  void enqueue(std::string method, std::string path, FakeAnswer answer);
  void set_handler(Handler handler);

  std::vector<FakeRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `count` requests have arrived; false when `timeout` passed first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  void clear_requests();

  // Stops listening, releases hanging requests and waits for the workers; idempotent.
  void stop();

 private:
  struct Server;
  using RouteKey = std::pair<std::string, std::string>;

  FakeAnswer answer_for(const FakeRequest& request);
  bool wait_unless_stopping(const FakeAnswer& answer);

  std::unique_ptr<Server> server_;
  std::thread listener_;
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  Handler handler_;
  std::map<RouteKey, std::deque<FakeAnswer>> queued_;
  std::map<RouteKey, FakeAnswer> routes_;
  std::vector<FakeRequest> requests_;
};

}  // namespace signalyard::fakes
