// One program per data folder, as desktop programs on Linux behave. The program that holds an
// exclusive lock on `instance.lock` in its data folder is the running program; it listens on
// `instance.sock` beside it (0600, in the 0700 data folder), where a later launch asks it to show
// its windows instead of starting a second program on the same databases.
//
//   auto launch = claim_or_hand_over(data_dir, {startup_id}, std::chrono::seconds(15));
//   if (!launch) ...;                                // the lock file could not be made
//   switch (launch->role) {
//     case LaunchRole::kRunning:    launch->claim->serve(handler); ...   // start as usual
//     case LaunchRole::kHandedOver: return 0;        // the running program showed its windows
//     case LaunchRole::kNoAnswer:   ...              // held, silent, for the whole wait
//   }
//
// The kernel drops the lock on any end of the process, kill -9 included: there is nothing to
// clean up and no process id to trust. The socket a killed program left is replaced by the next
// program that takes the lock; only the holder of the lock touches the socket's path.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace signalyard::platform {

inline constexpr char kInstanceLockFileName[] = "instance.lock";
inline constexpr char kInstanceSocketName[] = "instance.sock";

// What a later launch asks of the running program: to show its windows.
struct ShowRequest {
  // The launch's startup-notification id (DESKTOP_STARTUP_ID); "" when it had none. Only
  // printable ASCII without blanks, at most 200 bytes, is passed on; anything else is dropped.
  std::string startup_id;
};

// The running program's claim on its data folder: the held lock and the listening socket.
// Destroying it releases both, as the end of the process does.
class InstanceClaim {
 public:
  // Called on the claim's own thread for each request, in arrival order. `acknowledge` may be
  // called from any thread, at most once, once the request was carried out; the launch that
  // asked then ends. A request never acknowledged leaves that launch waiting for the lock.
  using RequestHandler =
      std::function<void(const ShowRequest& request, std::function<void()> acknowledge)>;

  ~InstanceClaim();
  InstanceClaim(const InstanceClaim&) = delete;
  InstanceClaim& operator=(const InstanceClaim&) = delete;

  // Starts answering requests on a thread of the claim's own; launches that connected before
  // are answered now. Once only.
  void serve(RequestHandler handler);
  // Stops answering and closes every connection: the launches still waiting stop waiting for
  // an answer and wait for the lock instead. The handler is not called after this returns.
  void stop_serving();
  // stop_serving(), removes the socket and releases the lock: the next launch becomes the
  // running program (the restart after an update starts the installed program right after).
  void release();

  // The data folder claimed.
  const std::filesystem::path& data_dir() const;

  // Why the claim does not listen ("" when it does): the lock is held all the same, so no
  // second program starts, but later launches get no answer.
  const std::string& listen_error() const;

  struct State;
  explicit InstanceClaim(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// Takes the lock of `data_dir` (an existing folder) without waiting. The claim when the lock was
// free, a null pointer when another process holds it; an error when the lock file cannot be
// made or locked.
common::Result<std::unique_ptr<InstanceClaim>> try_claim(const std::filesystem::path& data_dir);

enum class LaunchRole {
  kRunning,     // this launch holds the lock: it is the running program
  kHandedOver,  // the running program showed its windows at this launch's request
  kNoAnswer,    // the lock stayed held and nobody answered for the whole wait
};

struct Launch {
  LaunchRole role = LaunchRole::kNoAnswer;
  std::unique_ptr<InstanceClaim> claim;  // set for kRunning
};

// The first step of a launch: takes the lock, or asks its holder to show its windows. While the
// holder does not answer (it is starting, ending, or hung) the lock is tried again until `wait`
// has passed: a program that ends releases it.
common::Result<Launch> claim_or_hand_over(const std::filesystem::path& data_dir,
                                          const ShowRequest& request,
                                          std::chrono::milliseconds wait);

}  // namespace signalyard::platform
