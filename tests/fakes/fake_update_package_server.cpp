/*
 * Serves stored packages over TLS in timed pieces, so that a client's download handling can be
 * tested. A GET looks its path up under the mutex and ends in a 404, a redirect or a body sent by
 * a content provider. The constructor checks the certificate, sets the route, binds, and then
 * starts the listener thread, which the destructor stops and joins.
 */
#include "fakes/fake_update_package_server.h"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

namespace signalyard::fakes {

struct FakeUpdatePackageServer::Server {
  Server(const std::string& cert, const std::string& key) : https(cert.c_str(), key.c_str()) {}
  httplib::SSLServer https;
};

FakeUpdatePackageServer::FakeUpdatePackageServer(const std::string& cert_file,
                                                 const std::string& key_file)
    : server_(std::make_unique<Server>(cert_file, key_file)) {
  auto& https = server_->https;
  // Bad files do not make the httplib constructor throw, so this is where they show.
  if (!https.is_valid()) throw std::runtime_error("fake package server: bad certificate or key");
  https.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<FakePackage> package;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the lookup, so paths that end in a 404 are listed too.
      requested_.push_back(req.path);
      // Copied under the lock, so serve() can replace the package while an earlier transfer still
      // runs.
      if (auto it = packages_.find(req.path); it != packages_.end()) package = it->second;
    }
    if (!package) {
      res.status = 404;
      return;
    }
    if (package->redirect_to) {
      res.status = 302;
      res.set_header("Location", *package->redirect_to);
      return;
    }
    res.status = package->status;
    // httplib calls the provider after this handler has returned, so the package is moved to
    // shared ownership that the lambdas keep alive.
    auto data = std::make_shared<const FakePackage>(std::move(*package));
    if (data->body.empty()) {
      // No provider for an empty body: httplib would otherwise wait for content.
      if (data->content_length) res.set_header("Content-Length", "0");
      return;
    }
    const auto piece = [data](std::size_t offset, httplib::DataSink& sink) {
      // There is no wait before the first piece. A 250-byte body with piece_size 100 goes out as
      // 100, 100 and 50 bytes, with two delays.
      if (offset > 0) std::this_thread::sleep_for(data->piece_delay);
      const std::size_t n = std::min(data->piece_size, data->body.size() - offset);
      sink.write(data->body.data() + offset, n);
      return true;
    };
    if (data->content_length) {
      res.set_content_provider(data->body.size(), "application/vnd.debian.binary-package",
                               [piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // The length httplib passes is ignored, since piece never goes
                                 // past the end of the body.
                                 return piece(offset, sink);
                               });
    } else {
      res.set_chunked_content_provider("application/vnd.debian.binary-package",
                                       [data, piece](std::size_t offset, httplib::DataSink& sink) {
                                         // Without a Content-Length, httplib cannot tell where the
                                         // body ends, so done() has to finish the transfer.
                                         if (offset >= data->body.size()) {
                                           sink.done();
                                           return true;
                                         }
                                         return piece(offset, sink);
                                       });
    }
  });
  port_ = https.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake package server: cannot bind to 127.0.0.1");
  listener_ = std::thread([this] { server_->https.listen_after_bind(); });
  // Waits for the server to run, because a stop() before that has no effect and the destructor's
  // join would not return.
  for (int i = 0; i < 5000 && !https.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeUpdatePackageServer::~FakeUpdatePackageServer() {
  server_->https.stop();
  if (listener_.joinable()) listener_.join();
}

std::string FakeUpdatePackageServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FakeUpdatePackageServer::serve(std::string path, FakePackage package) {
  std::lock_guard lock(mutex_);
  packages_[std::move(path)] = std::move(package);
}

std::vector<std::string> FakeUpdatePackageServer::requested_paths() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

}  // namespace signalyard::fakes
