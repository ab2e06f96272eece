/*
 * Serves scripted answers from an httplib server that runs on its own listener thread. Each
 * request is recorded, then answer_for picks its answer, wait_unless_stopping holds it for any
 * delay, and the response is built from it. One mutex guards the script, the request log and the
 * stop flag. One condition variable serves both tests waiting for requests and workers waiting out
 * a delay or hang, so each waiter checks its own condition.
 */
#include "fakes/fake_http_server.h"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

#include "common/ascii.h"

namespace signalyard::fakes {

FakeAnswer FakeAnswer::with_status(int status) {
  FakeAnswer a;
  a.status = status;
  return a;
}

FakeAnswer FakeAnswer::text(std::string body, int status) {
  return bytes(std::move(body), "text/plain; charset=utf-8", status);
}

FakeAnswer FakeAnswer::json(std::string body, int status) {
  return bytes(std::move(body), "application/json", status);
}

FakeAnswer FakeAnswer::bytes(std::string body, std::string content_type, int status) {
  FakeAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.header("Content-Type", std::move(content_type));
  return a;
}

FakeAnswer FakeAnswer::redirect(int status, std::string location) {
  FakeAnswer a;
  a.status = status;
  a.header("Location", std::move(location));
  return a;
}

FakeAnswer FakeAnswer::hanging() {
  FakeAnswer a;
  a.hang = true;
  return a;
}

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (common::ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t FakeRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return common::ascii_iequals(h.first, name);
  }));
}

// Defined here so that the header needs no httplib include.
struct FakeHttpServer::Server {
  httplib::Server http;
};

FakeHttpServer::FakeHttpServer() : server_(std::make_unique<Server>()) {
  auto& http = server_->http;
  http.set_keep_alive_timeout(2);
  // Headers and body go out in separate writes: without this, Nagle's algorithm holds the
  // body until the client's delayed ACK (about 40 ms per answer on loopback).
  http.set_tcp_nodelay(true);

  const auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    FakeRequest request;
    request.method = req.method;
    request.target = req.target;
    // Splits at the first question mark: "/a?b?c" gives path "/a" and query "b?c". Without one,
    // substr(0, npos) takes the whole target as the path.
    const std::size_t question = req.target.find('?');
    request.path = req.target.substr(0, question);
    if (question != std::string::npos) request.query = req.target.substr(question + 1);
    for (const auto& [name, value] : req.headers) request.headers.emplace_back(name, value);
    request.body = req.body;
    {
      // Recorded before the answer is chosen or waited for, so wait_for_requests also sees
      // requests that hang or are delayed.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    changed_.notify_all();

    // Takes a queued answer off its queue before the delay starts, so a second request during that
    // delay gets the next one.
    FakeAnswer answer = answer_for(request);
    if (!wait_unless_stopping(answer)) {
      res.status = 503;
      return;
    }

    res.status = answer.status;
    if (!answer.body.empty()) {
      auto data = std::make_shared<const std::string>(std::move(answer.body));
      // Clamped to the body size. For a 10-byte body with close_after_bytes 4, the response
      // announces 10 bytes, sends 4, and the next provider call, at offset 4, returns false.
      const std::size_t limit =
          std::min(answer.close_after_bytes.value_or(data->size()), data->size());
      // A sized content provider keeps the bytes exactly as scripted (no compression).
      res.set_content_provider(
          data->size(), "",
          [data, limit](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (offset >= limit) return false;  // cuts the connection
            sink.write(data->data() + offset, std::min(length, limit - offset));
            return true;
          });
      // Setting the provider also sets a Content-Type; removing it leaves just the headers the
      // answer lists.
      res.headers.erase("Content-Type");
    }
    for (auto& [name, value] : answer.headers) res.headers.emplace(name, value);
  };
  http.Get(".*", serve);
  http.Post(".*", serve);
  http.Put(".*", serve);
  http.Patch(".*", serve);
  http.Delete(".*", serve);
  http.Options(".*", serve);

  // Binding before the thread starts makes the port known, and a bind failure can be thrown from
  // the constructor.
  port_ = http.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake HTTP server: cannot bind to 127.0.0.1");
  listener_ = std::thread([this] { server_->http.listen_after_bind(); });
  // stop() only takes effect once the server runs, so wait for that.
  for (int i = 0; i < 5000 && !http.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!http.is_running()) {
    listener_.join();  // listening failed and the thread has ended
    throw std::runtime_error("fake HTTP server: did not start");
  }
}

FakeHttpServer::~FakeHttpServer() { stop(); }

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeHttpServer::url(std::string_view target) const {
  return base_url() + std::string(target);
}

void FakeHttpServer::route(std::string method, std::string path, FakeAnswer answer) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier standing answer for the same key and leaves its queue alone.
  routes_[{std::move(method), std::move(path)}] = std::move(answer);
}

void FakeHttpServer::enqueue(std::string method, std::string path, FakeAnswer answer) {
  std::lock_guard lock(mutex_);
  queued_[{std::move(method), std::move(path)}].push_back(std::move(answer));
}

void FakeHttpServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before waiting, so requests that have already arrived count and a
  // count of 0 returns at once. clear_requests lowers the number it compares.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void FakeHttpServer::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a worker about to wait cannot miss the wake-up. Hanging workers
    // have to be released before the join below, or it would wait for them forever.
    stopping_ = true;
  }
  changed_.notify_all();
  server_->http.stop();
  if (listener_.joinable()) listener_.join();
}

FakeAnswer FakeHttpServer::answer_for(const FakeRequest& request) {
  // Copied out and called without the lock, so a handler may call this server's own methods and
  // several workers can run it at once.
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (handler) {
    if (auto answer = handler(request)) return std::move(*answer);
  }
  std::lock_guard lock(mutex_);
  const RouteKey key{request.method, request.path};
  // A used-up queue stays in the map, so it is also checked for being empty before falling through
  // to the route.
  if (auto it = queued_.find(key); it != queued_.end() && !it->second.empty()) {
    FakeAnswer answer = std::move(it->second.front());
    it->second.pop_front();
    return answer;
  }
  if (auto it = routes_.find(key); it != routes_.end()) return it->second;
  return FakeAnswer::text("no scripted answer for " + request.method + " " + request.path, 404);
}

bool FakeHttpServer::wait_unless_stopping(const FakeAnswer& answer) {
  std::unique_lock lock(mutex_);
  // A hang is checked first, so it ignores any delay and ends with false once stop() runs.
  if (answer.hang) {
    changed_.wait(lock, [&] { return stopping_; });
    return false;
  }
  if (answer.delay.count() > 0) {
    // wait_for returns the value of the condition, so true means the server is stopping and the
    // result is negated. A delay that runs out gives true, and the answer is sent.
    return !changed_.wait_for(lock, answer.delay, [&] { return stopping_; });
  }
  return !stopping_;
}

}  // namespace signalyard::fakes
