// A fake package server over TLS on 127.0.0.1 (cpp-httplib's SSLServer), with a certificate
// from the test CA that the build makes (update_fixtures.h). It sends each package in several
// pieces, with or without Content-Length, and records the paths asked for.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace signalyard::fakes {

struct FakePackage {
  std::string body;
  bool content_length = true;  // false: chunked transfer, no Content-Length
  std::size_t piece_size = 256;
  // Between pieces, so that the client receives them one by one.
  std::chrono::milliseconds piece_delay{15};
  int status = 200;
  // Answer with a 302 to this location instead.
  std::optional<std::string> redirect_to;

  // With Content-Length, in pieces of `piece` bytes.
  static FakePackage sized(std::string body, std::size_t piece = 200) {
    FakePackage p;
    p.body = std::move(body);
    p.piece_size = piece;
    return p;
  }
  // Chunked, without Content-Length.
  static FakePackage chunked(std::string body, std::size_t piece = 100) {
    FakePackage p = sized(std::move(body), piece);
    p.content_length = false;
    return p;
  }
  static FakePackage with_status(int status, std::string body) {
    FakePackage p = sized(std::move(body));
    p.status = status;
    return p;
  }
  static FakePackage redirect(std::string location) {
    FakePackage p;
    p.redirect_to = std::move(location);
    return p;
  }
};

class FakeUpdatePackageServer {
 public:
  FakeUpdatePackageServer(const std::string& cert_file, const std::string& key_file);
  ~FakeUpdatePackageServer();
  FakeUpdatePackageServer(const FakeUpdatePackageServer&) = delete;
  FakeUpdatePackageServer& operator=(const FakeUpdatePackageServer&) = delete;

  // "https://127.0.0.1:<port>" + path
  std::string url(std::string_view path) const;
  void serve(std::string path, FakePackage package);
  std::vector<std::string> requested_paths() const;

 private:
  struct Server;
  std::unique_ptr<Server> server_;
  std::thread listener_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, FakePackage> packages_;
  std::vector<std::string> requested_;
};

}  // namespace signalyard::fakes
