// The BRAIN session holder and the password login.
//
// The holder keeps the one signed-in BRAIN session of the program, the credentials for
// automatic re-login and a pending face-check login. Lock order: `refresh_lock` before
// `state_mutex`; `state_mutex` is held only to copy or replace a few values, never across
// network traffic.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/http_client.h"
#include "common/time.h"
#include "wqb/session/auth.h"
#include "wqb/session/config.h"

namespace signalyard::wqb::session {

// Shown whenever BRAIN wants the face check before the account can be used again; the error
// carries common::ErrorKind::kFaceCheck, which is what callers test.
inline constexpr const char* kFaceCheckRequiredText =
    "Brain 当前账号需要重新完成人脸认证，请回到登录页面完成认证后再继续";
// Kind kRejected: the user has to log in again.
inline constexpr const char* kMissingCredentialsText =
    "missing Brain credentials for automatic refresh";

struct BrainCredentials {
  std::string username;
  std::string password;

  friend bool operator==(const BrainCredentials&, const BrainCredentials&) = default;
};

// A password login that waits for the user's face check in the browser.
struct PendingBiometricLogin {
  std::string username;
  std::string password;
  std::string biometric_url;  // absolute
  // The client of that login: its cookie jar carries the half-finished login.
  std::shared_ptr<const common::HttpClient> client;
};

// One signed-in session; never changed after it is built, replaced as a whole.
struct BrainSession {
  std::shared_ptr<const common::HttpClient> client;
  std::string user_id;
  std::vector<std::string> permissions;
  double token_expiry_secs = 0;
  UserProfileDto profile;
  std::chrono::steady_clock::time_point logged_in_at;
};

struct BrainSessionState {
  std::optional<BrainCredentials> credentials;
  std::optional<PendingBiometricLogin> pending_biometric;
  std::shared_ptr<const BrainSession> session;
  // Set while a face check is pending and for a session established through it; while set
  // the expiry test is skipped.
  bool via_face_check = false;
};

inline constexpr std::uint64_t kDefaultExpiryMarginSecs = 300;

struct BrainSessionManager {
  explicit BrainSessionManager(std::uint64_t margin_secs = kDefaultExpiryMarginSecs,
                               const common::Clock* clock_source = &common::system_clock())
      : expiry_margin_secs(margin_secs), clock(clock_source) {}
  BrainSessionManager(const BrainSessionManager&) = delete;
  BrainSessionManager& operator=(const BrainSessionManager&) = delete;

  // Guards `state`; held only for short copies and replacements.
  mutable std::mutex state_mutex;
  BrainSessionState state;
  // Held for the whole of one re-login, so that re-logins run one at a time. Taken before
  // `state_mutex`, never while holding it.
  std::mutex refresh_lock;
  // A session whose remaining token life is not above this is not offered.
  const std::uint64_t expiry_margin_secs;
  // Monotonic readings (session age, face-check poll) and wall-clock stamps; outlives the holder.
  const common::Clock* const clock;
};

// The result of a login that did not fail.
struct BiometricRequired {
  std::string biometric_url;
};
using BrainLoginOutcome = std::variant<std::shared_ptr<const BrainSession>, BiometricRequired>;

// The current session when it may be used (the validity rule), else null.
std::shared_ptr<const BrainSession> current_brain_session(const BrainSessionManager& manager);

// The URL of the pending face-check login, if any.
std::optional<std::string> pending_biometric_url(const BrainSessionManager& manager);

// Abandons the pending face-check login; nothing else of the state changes.
void clear_pending_biometric(BrainSessionManager& manager);

// Installs a session (dropping the holder's reference to the previous one).
void install_brain_session(BrainSessionManager& manager,
                           std::shared_ptr<const BrainSession> session);

// A new client with an empty cookie jar, the default headers of `config` and the BRAIN
// time-outs. Error: "invalid {name} header in brain api config", or the client's own.
common::Result<common::HttpClient> build_brain_http_client(const BrainApiConfig& config);

// One password login on a new client: POST /authentication, then (unless the platform wants
// the face check) the session facts. Writes nothing to disk and installs no session. The
// error's message is the text for the user.
common::Result<BrainLoginOutcome> login_brain(BrainSessionManager& manager,
                                              const BrainApiConfig& config,
                                              const BrainCredentials& credentials);

// Reads GET /authentication and GET /users/{id} on `client` and builds the session; on
// success the holder takes `credentials` for re-login, drops any pending face-check login and
// takes `via_face_check`. The session itself is not installed.
common::Result<std::shared_ptr<const BrainSession>> establish_brain_session(
    BrainSessionManager& manager, const BrainApiConfig& config,
    std::shared_ptr<const common::HttpClient> client, const BrainCredentials& credentials,
    bool via_face_check);

}  // namespace signalyard::wqb::session
