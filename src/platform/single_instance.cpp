#include "platform/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace signalyard::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using common::errno_text;
using common::UniqueFd;

// The exchange is one line each way: "show" or "show <startup id>", answered by "ok".
constexpr std::string_view kShowVerb = "show";
constexpr std::string_view kAnswer = "ok\n";
constexpr std::size_t kMaxRequestBytes = 512;
constexpr std::size_t kMaxStartupIdBytes = 200;
// A launch that connected has this long to send its request before it is dropped.
constexpr auto kRequestReadLimit = std::chrono::seconds(2);
// Between two tries of the lock while its holder does not answer.
constexpr auto kRetryPause = std::chrono::milliseconds(100);
constexpr int kListenBacklog = 16;

std::string sanitized_startup_id(std::string_view id) {
  if (id.size() > kMaxStartupIdBytes) return {};
  const bool printable = std::all_of(id.begin(), id.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
  return printable ? std::string(id) : std::string();
}

std::string request_line(const ShowRequest& request) {
  const std::string id = sanitized_startup_id(request.startup_id);
  return id.empty() ? fmt::format("{}\n", kShowVerb) : fmt::format("{} {}\n", kShowVerb, id);
}

// The request in `line` (without its newline), or nullopt when it is not one.
std::optional<ShowRequest> parse_request(std::string_view line) {
  if (line == kShowVerb) return ShowRequest{};
  if (line.size() > kShowVerb.size() + 1 && line.substr(0, kShowVerb.size()) == kShowVerb &&
      line[kShowVerb.size()] == ' ') {
    const std::string_view id = line.substr(kShowVerb.size() + 1);
    std::string clean = sanitized_startup_id(id);
    if (clean.size() == id.size()) return ShowRequest{std::move(clean)};
  }
  return std::nullopt;
}

struct SocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// The socket's address. A path longer than an address holds (107 bytes) is reached through the
// open folder `dir_fd` instead: "/proc/self/fd/<n>/instance.sock" names the same file.
SocketAddress socket_address(const fs::path& data_dir, int dir_fd) {
  SocketAddress out;
  out.address.sun_family = AF_UNIX;
  std::string path = (data_dir / kInstanceSocketName).string();
  if (path.size() >= sizeof(out.address.sun_path)) {
    path = fmt::format("/proc/self/fd/{}/{}", dir_fd, kInstanceSocketName);
  }
  std::memcpy(out.address.sun_path, path.data(), path.size());
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return out;
}

// The other end runs as this user (the folder's mode already keeps others out).
bool peer_is_this_user(int fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
         credentials.uid == ::geteuid();
}

UniqueFd open_folder(const fs::path& dir) {
  return UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

int poll_timeout_ms(Clock::duration remaining) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
}

// Asks the program listening in `data_dir` to show its windows; true once it answered that it
// did. Gives up at `end`, or as soon as there is nobody to ask or the connection ends.
bool ask_to_show(const fs::path& data_dir, const ShowRequest& request, Clock::time_point end) {
  const UniqueFd dir = open_folder(data_dir);
  if (!dir) return false;
  const SocketAddress target = socket_address(data_dir, dir.get());
  const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return false;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&target.address), target.length) !=
      0) {
    return false;  // no socket yet or any more, or its queue is full
  }
  if (!peer_is_this_user(socket.get())) return false;
  const std::string line = request_line(request);
  if (::send(socket.get(), line.data(), line.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(line.size())) {
    return false;
  }
  std::string answer;
  char buffer[64];
  for (;;) {
    const auto now = Clock::now();
    if (now >= end) return false;
    pollfd waiting{socket.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, poll_timeout_ms(end - now));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::recv(socket.get(), buffer, sizeof(buffer), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;  // the program ended, or dropped the request while ending
    answer.append(buffer, static_cast<std::size_t>(n));
    if (answer.size() >= kAnswer.size()) return answer.substr(0, kAnswer.size()) == kAnswer;
  }
}

// One launch connected to the running program.
struct Connection {
  int fd = -1;  // closed on the serving thread only, under `mutex`
  std::mutex mutex;
  bool closed = false;  // guarded by mutex
  std::string received;
  Clock::time_point read_limit;
  bool handed = false;  // the request went to the handler

  void close() {
    std::lock_guard lock(mutex);
    if (closed) return;
    closed = true;
    ::close(fd);
  }
  void acknowledge() {
    std::lock_guard lock(mutex);
    if (closed) return;
    // A few bytes into an empty socket buffer: never blocks. A launch that went away meanwhile
    // has nothing left to tell.
    if (::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) return;
  }
};

}  // namespace

struct InstanceClaim::State {
  fs::path data_dir;
  UniqueFd dir;
  UniqueFd lock_file;
  UniqueFd listener;
  bool bound = false;  // the socket's path is ours to remove
  std::string listen_error;
  UniqueFd wake;
  std::jthread thread;
  bool stopped = false;

  void listen() {
    if (::unlinkat(dir.get(), kInstanceSocketName, 0) != 0 && errno != ENOENT) {
      listen_error = "failed to remove the socket a program before left: " + errno_text(errno);
      return;
    }
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!socket || !wake) {
      listen_error = "failed to make a socket: " + errno_text(errno);
      return;
    }
    const SocketAddress own = socket_address(data_dir, dir.get());
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&own.address), own.length) != 0) {
      listen_error = "failed to bind the socket: " + errno_text(errno);
      return;
    }
    bound = true;
    if (::fchmodat(dir.get(), kInstanceSocketName, 0600, 0) != 0 ||
        ::listen(socket.get(), kListenBacklog) != 0) {
      listen_error = "failed to listen on the socket: " + errno_text(errno);
      return;
    }
    listener = std::move(socket);
  }

  void serve_loop(const std::stop_token& stop, const RequestHandler& handler);
};

void InstanceClaim::State::serve_loop(const std::stop_token& stop, const RequestHandler& handler) {
  std::vector<std::shared_ptr<Connection>> connections;
  std::vector<pollfd> fds;
  char buffer[256];
  while (!stop.stop_requested()) {
    fds.assign({pollfd{wake.get(), POLLIN, 0}, pollfd{listener.get(), POLLIN, 0}});
    std::optional<Clock::time_point> next_limit;
    for (const auto& c : connections) {
      fds.push_back(pollfd{c->fd, POLLIN, 0});
      if (!c->handed) next_limit = std::min(next_limit.value_or(c->read_limit), c->read_limit);
    }
    const int timeout = next_limit ? poll_timeout_ms(*next_limit - Clock::now()) : -1;
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (stop.stop_requested()) break;

    for (std::size_t i = 0; i < connections.size(); ++i) {
      Connection& c = *connections[i];
      if (fds[i + 2].revents == 0) continue;
      const ssize_t n = ::recv(c.fd, buffer, sizeof(buffer), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0 || c.received.size() + static_cast<std::size_t>(n) > kMaxRequestBytes) {
        c.close();  // the launch went away, or this is no request of ours
        continue;
      }
      if (c.handed) continue;
      c.received.append(buffer, static_cast<std::size_t>(n));
      const std::size_t end = c.received.find('\n');
      if (end == std::string::npos) continue;
      auto request = parse_request(std::string_view(c.received).substr(0, end));
      if (!request) {
        c.close();
        continue;
      }
      c.handed = true;
      handler(*request, [connection = connections[i]] { connection->acknowledge(); });
    }
    const auto now = Clock::now();
    for (const auto& c : connections) {
      if (!c->handed && now >= c->read_limit) c->close();
    }
    std::erase_if(connections, [](const std::shared_ptr<Connection>& c) {
      std::lock_guard lock(c->mutex);
      return c->closed;
    });

    if (fds[1].revents != 0) {
      for (;;) {
        const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        connection->read_limit = Clock::now() + kRequestReadLimit;
        if (!peer_is_this_user(fd)) {
          connection->close();
          continue;
        }
        connections.push_back(std::move(connection));
      }
    }
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      if (::read(wake.get(), &count, sizeof(count)) < 0) continue;  // nothing to drain
    }
  }
  for (const auto& c : connections) c->close();
}

InstanceClaim::InstanceClaim(std::unique_ptr<State> state) : state_(std::move(state)) {}

InstanceClaim::~InstanceClaim() { release(); }

void InstanceClaim::serve(RequestHandler handler) {
  State& s = *state_;
  if (s.stopped || !s.listener || s.thread.joinable()) return;
  s.thread = std::jthread([&s, handler = std::move(handler)](const std::stop_token& stop) {
    s.serve_loop(stop, handler);
  });
}

void InstanceClaim::stop_serving() {
  State& s = *state_;
  s.stopped = true;
  if (s.thread.joinable()) {
    s.thread.request_stop();
    const std::uint64_t one = 1;
    // Fails only when the counter is full, and then the thread is awake anyway.
    [[maybe_unused]] const ssize_t woken = ::write(s.wake.get(), &one, sizeof(one));
    s.thread.join();
  }
  s.listener.reset();
}

void InstanceClaim::release() {
  State& s = *state_;
  stop_serving();
  if (!s.lock_file) return;
  // The path goes while the lock is still ours: the next holder binds it anew.
  if (s.bound) ::unlinkat(s.dir.get(), kInstanceSocketName, 0);
  s.bound = false;
  s.lock_file.reset();
}

const fs::path& InstanceClaim::data_dir() const { return state_->data_dir; }

const std::string& InstanceClaim::listen_error() const { return state_->listen_error; }

common::Result<std::unique_ptr<InstanceClaim>> try_claim(const fs::path& data_dir) {
  UniqueFd dir = open_folder(data_dir);
  if (!dir)
    return common::failf("failed to open the data folder {}: {}", data_dir.string(),
                         errno_text(errno));
  const fs::path lock_path = data_dir / kInstanceLockFileName;
  UniqueFd lock(
      ::openat(dir.get(), kInstanceLockFileName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) {
    return common::failf("failed to make the lock file {}: {}", lock_path.string(),
                         errno_text(errno));
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return nullptr;
    return common::failf("failed to lock {}: {}", lock_path.string(), errno_text(errno));
  }
  // A lock file made by hand, or under another mask, is the user's alone from now on.
  if (::fchmod(lock.get(), 0600) != 0) {
    return common::failf("failed to restrict {}: {}", lock_path.string(), errno_text(errno));
  }
  auto state = std::make_unique<InstanceClaim::State>();
  state->data_dir = data_dir;
  state->dir = std::move(dir);
  state->lock_file = std::move(lock);
  state->listen();
  return std::make_unique<InstanceClaim>(std::move(state));
}

common::Result<Launch> claim_or_hand_over(const fs::path& data_dir, const ShowRequest& request,
                                          std::chrono::milliseconds wait) {
  const auto end = Clock::now() + wait;
  for (;;) {
    auto claim = try_claim(data_dir);
    if (!claim) return tl::unexpected(std::move(claim.error()));
    if (*claim) return Launch{LaunchRole::kRunning, std::move(*claim)};
    if (Clock::now() >= end) return Launch{LaunchRole::kNoAnswer, nullptr};
    if (ask_to_show(data_dir, request, end)) return Launch{LaunchRole::kHandedOver, nullptr};
    const auto now = Clock::now();
    if (now < end) std::this_thread::sleep_for(std::min<Clock::duration>(kRetryPause, end - now));
  }
}

}  // namespace signalyard::platform
