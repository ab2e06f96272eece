// One program per data folder, with two launches in one test process (the lock is taken per
// open file, so two claims conflict here as two processes do): the hand-over, the wait for a
// program that does not answer, a socket left behind, long folder paths and unusable folders.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace signalyard::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::must;
using testing::TempDir;

// What the running side received; it answers unless told not to. It must outlive the claim
// that serves its handler.
struct Receiver {
  std::mutex mutex;
  std::vector<std::string> startup_ids;
  bool answer = true;

  InstanceClaim::RequestHandler handler() {
    return [this](const ShowRequest& request, std::function<void()> acknowledge) {
      bool answering = false;
      {
        std::lock_guard lock(mutex);
        startup_ids.push_back(request.startup_id);
        answering = answer;
      }
      if (answering) acknowledge();
    };
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex);
    return startup_ids;
  }
};

fs::path make_data_dir(const fs::path& parent) {
  const fs::path dir = parent / "com.norvath.signalyard";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  return dir;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool is_unix_socket(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A socket of this process with `path` as its address, bound or connected; -1 on failure.
int unix_socket(const std::string& path, bool bind) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  if ((bind ? ::bind(fd, raw, sizeof(address)) : ::connect(fd, raw, sizeof(address))) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What a program killed with SIGKILL leaves: its lock file, unlocked, and its socket, where
// nobody listens.
void leave_behind(const fs::path& data_dir) {
  std::ofstream(data_dir / kInstanceLockFileName).flush();
  const int dir = ::open(data_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int fd = unix_socket("/proc/self/fd/" + std::to_string(dir) + "/instance.sock", true);
  EXPECT_GE(fd, 0);
  ::close(fd);
  ::close(dir);
}

// A client of the socket that is not a launch: connects, sends `text`, and reports whether the
// program closed the connection within a second.
bool closed_after_sending(const fs::path& data_dir, const std::string& text) {
  const int fd = unix_socket(data_dir / kInstanceSocketName, false);
  bool closed = false;
  if (fd >= 0 &&
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    char byte = 0;
    closed = ::recv(fd, &byte, 1, 0) == 0;
  }
  ::close(fd);
  return closed;
}

TEST(SingleInstance, ALaterLaunchIsHandedOverToTheRunningProgramWithItsStartupId) {
  TempDir home;
  const fs::path data = make_data_dir(home.path());
  Receiver receiver;
  auto first = must(claim_or_hand_over(data, {}, 1s));
  ASSERT_EQ(first.role, LaunchRole::kRunning);
  ASSERT_TRUE(first.claim);
  EXPECT_EQ(first.claim->listen_error(), "");
  EXPECT_EQ(mode_of(data / kInstanceLockFileName), 0600u);
  EXPECT_TRUE(is_unix_socket(data / kInstanceSocketName));
  EXPECT_EQ(mode_of(data / kInstanceSocketName), 0600u);

  // A launch that connects before the program serves waits in the queue and is answered then.
  std::thread early([&] {
    auto launch = must(claim_or_hand_over(data, {"early_TIME7"}, 10s));
    EXPECT_EQ(launch.role, LaunchRole::kHandedOver);
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(receiver.received().empty());
  first.claim->serve(receiver.handler());
  early.join();

  // Clients that are not launches are dropped without reaching the handler, and one that says
  // nothing does not hold up the launches after it.
  EXPECT_TRUE(closed_after_sending(data, "open /etc/passwd\n"));
  EXPECT_TRUE(closed_after_sending(data, std::string(600, 'x')));
  const int silent = unix_socket(data / kInstanceSocketName, false);
  ASSERT_GE(silent, 0);

  const struct {
    std::string sent;
    std::string received;
  } cases[] = {
      {"", ""},
      {"gtk-launch-4711-host-signalyard_TIME123456", "gtk-launch-4711-host-signalyard_TIME123456"},
      {"two words", ""},  // not a startup id: the request still counts, without it
      {std::string(201, 'a'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    auto launch = must(claim_or_hand_over(data, {c.sent}, 5s));
    EXPECT_EQ(launch.role, LaunchRole::kHandedOver);
    EXPECT_FALSE(launch.claim);
    EXPECT_EQ(receiver.received().back(), c.received);
  }
  ::close(silent);
  EXPECT_EQ(receiver.received().size(), 5u);
  EXPECT_EQ(receiver.received().front(), "early_TIME7");

  // Once released, the next launch is the running program, on a socket of its own.
  first.claim->release();
  EXPECT_FALSE(fs::exists(data / kInstanceSocketName));
  auto next = must(claim_or_hand_over(data, {}, 1s));
  EXPECT_EQ(next.role, LaunchRole::kRunning);
  EXPECT_TRUE(is_unix_socket(data / kInstanceSocketName));
}

// The running program does not answer: it is hung, or ending. The launch keeps trying the lock
// for the whole wait and becomes the running program as soon as the holder lets go.
TEST(SingleInstance, ALaunchWaitsForTheLockWhileTheRunningProgramDoesNotAnswer) {
  struct Case {
    const char* name;
    bool serve;  // the holder takes requests (and never acknowledges them)
    std::function<void(InstanceClaim&)> after_300ms;
    LaunchRole expected;
  };
  const Case cases[] = {
      {"hung: takes the request, never answers", true, nullptr, LaunchRole::kNoAnswer},
      {"hung before it serves", false, nullptr, LaunchRole::kNoAnswer},
      {"ends while the request waits", true, [](InstanceClaim& c) { c.release(); },
       LaunchRole::kRunning},
      {"ending: stops serving, releases later", true,
       [](InstanceClaim& c) {
         c.stop_serving();
         std::this_thread::sleep_for(300ms);
         c.release();
       },
       LaunchRole::kRunning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const fs::path data = make_data_dir(home.path());
    Receiver receiver;
    receiver.answer = false;
    auto held = must(try_claim(data));
    ASSERT_TRUE(held);
    if (c.serve) held->serve(receiver.handler());
    std::thread holder([&] {
      std::this_thread::sleep_for(300ms);
      if (c.after_300ms) c.after_300ms(*held);
    });
    const auto start = std::chrono::steady_clock::now();
    auto launch = must(claim_or_hand_over(data, {}, 2s));
    const auto waited = std::chrono::steady_clock::now() - start;
    holder.join();
    EXPECT_EQ(launch.role, c.expected);
    EXPECT_EQ(launch.claim != nullptr, c.expected == LaunchRole::kRunning);
    if (c.expected == LaunchRole::kNoAnswer) {
      EXPECT_GE(waited, 2s);
    }
    if (c.serve) {
      EXPECT_EQ(receiver.received().size(), 1u);
    }
  }
}

// The socket a killed program left is replaced; a data folder path longer than a socket
// address holds works all the same.
TEST(SingleInstance, TheSocketAKilledProgramLeftIsReplacedAndLongPathsWork) {
  for (const std::size_t extra : {std::size_t{0}, std::size_t{200}}) {
    SCOPED_TRACE(extra);
    TempDir home;
    fs::path parent = home.path();
    if (extra > 0) parent /= std::string(extra, 'h');
    const fs::path data = make_data_dir(parent);
    leave_behind(data);
    ASSERT_TRUE(is_unix_socket(data / kInstanceSocketName));
    Receiver receiver;
    auto running = must(claim_or_hand_over(data, {}, 1s));
    ASSERT_EQ(running.role, LaunchRole::kRunning);
    EXPECT_EQ(running.claim->listen_error(), "");
    EXPECT_TRUE(is_unix_socket(data / kInstanceSocketName));
    running.claim->serve(receiver.handler());
    auto later = must(claim_or_hand_over(data, {"id"}, 5s));
    EXPECT_EQ(later.role, LaunchRole::kHandedOver);
    EXPECT_EQ(receiver.received(), std::vector<std::string>{"id"});
  }
}

TEST(SingleInstance, AFolderWhereTheLockFileCannotBeMadeFailsTheLaunch) {
  TempDir home;
  std::ofstream(home.path() / "a-file") << "x";
  const fs::path with_folder_as_lock = make_data_dir(home.path() / "lock-is-folder");
  fs::create_directory(with_folder_as_lock / kInstanceLockFileName);
  const struct {
    fs::path data;
    const char* message;
  } cases[] = {
      {home.path() / "missing", "failed to open the data folder"},
      {home.path() / "a-file", "failed to open the data folder"},
      {with_folder_as_lock, "failed to make the lock file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto launch = claim_or_hand_over(c.data, {}, 1s);
    ASSERT_FALSE(launch);
    EXPECT_EQ(launch.error().message().rfind(c.message, 0), 0u) << launch.error().message();
  }
}

}  // namespace
}  // namespace signalyard::platform
