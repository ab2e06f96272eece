// The one-release manifest the updater reads, and the one-shot server on the loopback address
// that hands it out.
//
//   auto listener = LoopbackListener::open();           // 127.0.0.1, port chosen by the system
//   auto port = listener->port();
//   auto server = ManifestServer::start(std::move(*listener), write_manifest(manifest));
//   ... the updater fetches http://127.0.0.1:<port>/updater.json ...
//   server.reset();                                      // ends the wait; nothing outlives it
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/json/record.h"

namespace signalyard::app_updates {

namespace json = common::json;

struct LocalUpdateManifest {
  std::string version;
  std::string notes;
  std::optional<std::string> pub_date;  // left out when none
  std::string url;
  std::string signature;
};
inline auto json_record(json::Tag<LocalUpdateManifest>) {
  using R = LocalUpdateManifest;
  return json::record<R>("LocalUpdateManifest", json::field("version", &R::version),
                         json::field("notes", &R::notes),
                         json::field("pub_date", &R::pub_date).omit_if_none(),
                         json::field("url", &R::url), json::field("signature", &R::signature));
}

std::string write_manifest(const LocalUpdateManifest& manifest);

// The HTTP answer the server sends, byte for byte.
std::string manifest_http_answer(std::string_view manifest);

// A listening TCP socket on 127.0.0.1 (backlog 128). Move-only; closes the socket.
class LoopbackListener {
 public:
  static common::Result<LoopbackListener> open();
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  ~LoopbackListener();

  common::Result<std::uint16_t> port() const;
  int release();  // hands the socket over

 private:
  explicit LoopbackListener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// serve_update_manifest_once on a thread of its own: accepts one connection, reads once (at
// most 2048 bytes, ignored), sends the answer and closes the connection and the listener, so
// a second connection gets nothing. It waits at most `accept_wait` for its connection and for
// the request bytes. Destruction ends any wait and joins the thread.
class ManifestServer {
 public:
  static common::Result<std::unique_ptr<ManifestServer>> start(
      LoopbackListener listener, std::string manifest,
      std::chrono::milliseconds accept_wait = std::chrono::seconds(60));
  ~ManifestServer();
  ManifestServer(const ManifestServer&) = delete;
  ManifestServer& operator=(const ManifestServer&) = delete;

 private:
  ManifestServer() = default;
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace signalyard::app_updates
