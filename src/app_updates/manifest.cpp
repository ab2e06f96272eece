/*
 * Hands an update manifest to one HTTP client over the loopback address. LoopbackListener owns the
 * listening socket until ManifestServer::start takes it over and gives it to a thread, which
 * answers one connection and ends. The server object and its thread share an eventfd, through
 * which the destructor cuts the thread's waits short. The port has to be read before the listener
 * is moved into start.
 */
#include "app_updates/manifest.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/json/writer.h"

namespace signalyard::app_updates {
namespace {

// Waits until `fd` is readable; false on time-out, a wake-up or an error.
bool wait_readable(int fd, int wake_fd, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    // The time left is worked out anew on each round, so a signal that interrupts poll cannot push
    // the deadline back.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{wake_fd, POLLIN, 0}};
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // The wake-up is looked at first, so it wins even when `fd` became readable at the same
    // moment.
    if (ready <= 0 || fds[1].revents != 0) return false;
    return fds[0].revents != 0;
  }
}

// Closes `listen_fd` in every case.
void serve_update_manifest_once(int listen_fd, int wake_fd, const std::string& answer,
                                std::chrono::milliseconds wait) {
  // One deadline covers both waits: with 60 seconds, a client that connects after 50 has 10 left
  // to send its request.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const bool ready = wait_readable(listen_fd, wake_fd, deadline);
  const int conn = ready ? ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  ::close(listen_fd);  // later connections are refused
  if (conn < 0) return;
  // The request is read because closing a socket with unread bytes can make TCP send a reset,
  // which may cost the client the answer. The answer is sent even if this wait fails.
  if (wait_readable(conn, wake_fd, deadline)) {
    std::array<char, 2048> request{};
    [[maybe_unused]] const ssize_t ignored = ::recv(conn, request.data(), request.size(), 0);
  }
  std::size_t sent = 0;
  while (sent < answer.size()) {
    // send may take only part of the text, hence the offset. MSG_NOSIGNAL turns a client that has
    // gone away into an error here; otherwise SIGPIPE could end the process.
    const ssize_t n = ::send(conn, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(conn, SHUT_WR);
  ::close(conn);
}

}  // namespace

std::string write_manifest(const LocalUpdateManifest& manifest) { return json::write(manifest); }

std::string manifest_http_answer(std::string_view manifest) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: "
      "{}\r\nConnection: close\r\n\r\n{}",
      manifest.size(), manifest);
}

common::Result<LoopbackListener> LoopbackListener::open() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::fail(std::strerror(errno));
  // The listener owns the socket from here on, so the error return below closes it as well.
  LoopbackListener listener(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the system pick a free port, which port() reads back.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 128) != 0) {
    return common::fail(std::strerror(errno));
  }
  return listener;
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept : fd_(other.release()) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  // Without this check a self-move would close the socket it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

int LoopbackListener::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

common::Result<std::uint16_t> LoopbackListener::port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // After release() or a move `fd_` is -1 and this call fails.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return common::fail(std::strerror(errno));
  }
  return ntohs(address.sin_port);
}

common::Result<std::unique_ptr<ManifestServer>> ManifestServer::start(
    LoopbackListener listener, std::string manifest, std::chrono::milliseconds accept_wait) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<ManifestServer> server(new ManifestServer());
  server->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (server->wake_fd_ < 0) return common::fail(std::strerror(errno));
  // No object owns the socket after this: the thread closes it, or the handler below if the thread
  // cannot start.
  const int listen_fd = listener.release();
  try {
    server->thread_ = std::thread(
        [listen_fd, wake_fd = server->wake_fd_, answer = manifest_http_answer(manifest),
         accept_wait] { serve_update_manifest_once(listen_fd, wake_fd, answer, accept_wait); });
  } catch (const std::system_error& e) {
    ::close(listen_fd);
    return common::fail(e.what());
  }
  return server;
}

ManifestServer::~ManifestServer() {
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    // Nothing reads the counter back, so the eventfd stays readable and this one write also ends a
    // wait that begins later.
    [[maybe_unused]] const ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
  }
  // The join comes before the close; the thread could otherwise poll a descriptor that is closed
  // or already reused.
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

}  // namespace signalyard::app_updates
