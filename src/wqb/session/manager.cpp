/*
 * Performs the password login and keeps the holder's state consistent around it. A login posts the
 * credentials on a new client, then either records a pending face check or reads the
 * authentication and profile facts into a new session. That session is returned, not installed, so
 * the caller must install it before others can use it. State changes are made under state_mutex in
 * short blocks, with the network traffic outside them.
 */
#include "wqb/session/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/ascii.h"
#include "common/http_status.h"
#include "common/log.h"
#include "common/url.h"

namespace signalyard::wqb::session {
namespace {

constexpr const char* kLoginNetworkText = "Brain 登录网络请求失败，请检查网络后重试";
constexpr const char* kWrongPasswordText = "账号或密码错误";
constexpr const char* kLockedText = "账号已被锁定";
constexpr const char* kMissingLocationText = "人脸认证链接缺失，请稍后重试";
constexpr const char* kUnresolvableLocationText = "failed to resolve biometric authentication url";

const std::shared_ptr<spdlog::logger>& manager_log() {
  static const auto logger = common::logger("signalyard_lib::wqb::session::manager");
  return logger;
}

// An error whose outermost message is `text`, keeping `cause` for the log.
common::Error error_with_cause(std::string text, const common::Error& cause) {
  return cause.context(std::move(text));
}

// The whole body as raw bytes; empty when it could not be read.
std::string body_or_empty(const common::HttpResponse& response) {
  // The bytes are taken as they came, which is enough for the plain ASCII search made on them.
  auto bytes = response.bytes();
  return bytes ? std::string(*bytes) : std::string();
}

}  // namespace

std::shared_ptr<const BrainSession> current_brain_session(const BrainSessionManager& manager) {
  // Read before the lock is taken, so a session built in between can carry a later login time; the
  // clamp of the elapsed time to zero covers that.
  const auto now = manager.clock->now_monotonic();
  std::lock_guard lock(manager.state_mutex);
  const auto& session = manager.state.session;
  if (!session) return nullptr;
  // A session gained through the face check is offered whatever its age; a rejected call is then
  // what shows that it has ended.
  if (manager.state.via_face_check) return session;
  const double life = std::max(session->token_expiry_secs, 0.0);
  const auto elapsed_ns = std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - session->logged_in_at).count(), 0);
  const double remaining = life - static_cast<double>(elapsed_ns) / 1'000'000'000.0;
  // With a token life of 14400 s and the default margin of 300 s, the session is offered while its
  // age is below 14100 s. At exactly 14100 s the remaining 300 is not above the margin, so the
  // result is null. A life of 300 s or less is never offered under that margin.
  if (static_cast<double>(manager.expiry_margin_secs) < remaining) return session;
  return nullptr;
}

std::optional<std::string> pending_biometric_url(const BrainSessionManager& manager) {
  std::lock_guard lock(manager.state_mutex);
  if (!manager.state.pending_biometric) return std::nullopt;
  // Returns a copy, because the pending login may be dropped as soon as the lock is released.
  return manager.state.pending_biometric->biometric_url;
}

void clear_pending_biometric(BrainSessionManager& manager) {
  std::optional<PendingBiometricLogin> dropped;
  {
    std::lock_guard lock(manager.state_mutex);
    dropped = std::exchange(manager.state.pending_biometric, std::nullopt);
  }
  // The pending login's client (if this was its last reference) goes away outside the lock.
}

void install_brain_session(BrainSessionManager& manager,
                           std::shared_ptr<const BrainSession> session) {
  std::lock_guard lock(manager.state_mutex);
  // After the swap the parameter holds the previous session. It is destroyed after the lock guard,
  // so releasing an old client does not happen under state_mutex.
  manager.state.session.swap(session);
}

common::Result<common::HttpClient> build_brain_http_client(const BrainApiConfig& config) {
  // The table points into the caller's config, and the values are added to the options before this
  // function returns.
  const std::pair<const char*, const std::string*> defaults[] = {
      {"Accept", &config.accept},
      {"Accept-Language", &config.accept_language},
      {"Cache-Control", &config.cache_control},
      {"Pragma", &config.pragma},
      {"Origin", &config.origin},
      {"Referer", &config.referer},
      {"User-Agent", &config.user_agent},
  };
  common::HttpClientOptions options;
  for (const auto& [name, value] : defaults) {
    // Checked here so that a bad configured value fails with the header's name before any request
    // is sent.
    if (!common::is_sendable_header_value(*value)) {
      return common::failf("invalid {} header in brain api config", name);
    }
    options.default_headers.add(name, *value);
  }
  // The BRAIN time-outs: a stalled connection must not hold the refresh lock for long.
  options.connect_timeout = std::chrono::seconds(15);
  options.low_speed_limit = 1;
  options.low_speed_time = std::chrono::seconds(60);
  // A re-login sends up to three requests in turn while refresh_lock is held, so waiting tasks can
  // be held up for about 3 * 120 s = 360 s.
  options.timeout = std::chrono::seconds(120);
  return common::HttpClient::create(std::move(options));
}

common::Result<BrainLoginOutcome> login_brain(BrainSessionManager& manager,
                                              const BrainApiConfig& config,
                                              const BrainCredentials& credentials) {
  auto built = build_brain_http_client(config);
  if (!built) {
    return common::fail(error_with_cause(
        "failed to create Brain http client: " + built.error().message(), built.error()));
  }
  // Shared because the client outlives this call: it goes into either the pending login or the
  // finished session, along with the cookies gained here.
  auto client = std::make_shared<const common::HttpClient>(std::move(*built));

  auto response = client->send(authentication_login_request(
      config.api_base_url, credentials.username, credentials.password));
  if (!response) {
    manager_log()->warn("[auth] password login got no response: {}", response.error().full_text());
    // The user sees the general network text, while the original error stays attached as the cause
    // and keeps its kind.
    return common::fail(error_with_cause(kLoginNetworkText, response.error()));
  }
  const std::uint16_t status = response->status();
  manager_log()->info("[auth] password login answered HTTP {}", status);

  if (status == 403) {
    const std::string body = body_or_empty(*response);
    // The search is case-sensitive, and any 403 without this word is reported as a wrong password.
    if (body.find("LOCKED") != std::string::npos) {
      return common::fail(common::ErrorKind::kRejected, kLockedText);
    }
    return common::fail(common::ErrorKind::kRejected, kWrongPasswordText);
  }
  if (status == 401) {
    const auto challenge = response->header("WWW-Authenticate");
    // The whole header value has to match, ignoring case. A 401 with another challenge, or with
    // none, means that the password was refused.
    if (!challenge || !common::ascii_iequals(*challenge, "persona")) {
      return common::fail(common::ErrorKind::kRejected, kWrongPasswordText);
    }
    const auto location = response->header("Location");
    if (!location || location->empty()) return common::fail(kMissingLocationText);
    // A relative Location is resolved against the URL that answered. If that fails, the text is
    // tried as a complete URL by itself.
    auto url = common::resolve_url(response->url(), *location);
    if (!url) url = common::normalize_url(*location);
    if (!url) return common::fail(error_with_cause(kUnresolvableLocationText, url.error()));
    {
      // The three fields change under one lock, so no other task sees a pending face check beside
      // the old session. The credentials go into the pending login only; the holder's own
      // credentials are replaced once a session is established.
      std::lock_guard lock(manager.state_mutex);
      manager.state.session.reset();
      manager.state.via_face_check = true;
      manager.state.pending_biometric =
          PendingBiometricLogin{credentials.username, credentials.password, *url, client};
    }
    manager_log()->info("[auth] BRAIN demands a face check at {}", common::url_for_log(*url));
    return BrainLoginOutcome(BiometricRequired{*url});
  }
  if (status >= 200 && status <= 299) {
    auto body = response->bytes();
    if (!body) {
      return common::fail(
          error_with_cause("failed to parse POST /authentication response", body.error()));
    }
    // Parsed only to confirm that the login answer is well formed. The values are not used,
    // because establish_brain_session reads them again with a GET.
    auto record = parse_authentication_response(*body);
    if (!record) {
      return common::fail(
          error_with_cause("failed to parse POST /authentication response", record.error()));
    }
    auto session = establish_brain_session(manager, config, client, credentials, false);
    if (!session) return tl::unexpected(session.error());
    return BrainLoginOutcome(std::move(*session));
  }
  // These statuses say nothing about the password, so the error takes its kind from the status and
  // not kRejected. Statuses matched by no branch, such as 404, end as a wrong password below.
  if (status >= 500 || status == 429) {
    return common::fail(common::http_status_error(
        status, fmt::format("Brain 服务暂时不可用（HTTP {}），请稍后重试", status)));
  }
  return common::fail(common::ErrorKind::kRejected, kWrongPasswordText);
}

common::Result<std::shared_ptr<const BrainSession>> establish_brain_session(
    BrainSessionManager& manager, const BrainApiConfig& config,
    std::shared_ptr<const common::HttpClient> client, const BrainCredentials& credentials,
    bool via_face_check) {
  // Step one: GET /authentication.
  // Without a cause, the error takes the kind of the failing status.
  const auto fail_authentication = [](const std::string& inner,
                                      std::optional<common::Error> cause = std::nullopt,
                                      std::uint16_t status = 0) {
    // Callers pass either a cause or a status. The inner text is wrapped once more, so a 503 reads
    // "failed to call GET /authentication: GET /authentication returned error status" and keeps
    // the kind of 503.
    common::Error error = cause ? cause->context(inner) : common::http_status_error(status, inner);
    return common::fail(std::move(error).context("failed to call GET /authentication: " + inner));
  };
  auto auth_response = client->send(authentication_request(config.api_base_url));
  if (!auth_response) {
    return fail_authentication("failed to call GET /authentication", auth_response.error());
  }
  if (auth_response->status() >= 400) {
    return fail_authentication("GET /authentication returned error status", std::nullopt,
                               auth_response->status());
  }
  auto auth_body = auth_response->bytes();
  if (!auth_body) {
    return fail_authentication("failed to parse GET /authentication response", auth_body.error());
  }
  auto authentication = parse_authentication_response(*auth_body);
  if (!authentication) {
    return fail_authentication("failed to parse GET /authentication response",
                               authentication.error());
  }

  // Step two: GET /users/{id}.
  const std::string& user_id = authentication->user.id;
  const auto fail_profile = [](const std::string& inner,
                               std::optional<common::Error> cause = std::nullopt,
                               std::uint16_t status = 0) {
    common::Error error = cause ? cause->context(inner) : common::http_status_error(status, inner);
    return common::fail(std::move(error).context("failed to call GET /users/{user_id}: " + inner));
  };
  // Building the request can itself fail for the given id, so the error is reported before
  // anything is sent.
  auto profile_request = user_profile_request(config.api_base_url, user_id);
  if (!profile_request) {
    return fail_profile(fmt::format("failed to call GET /users/{}", user_id),
                        profile_request.error());
  }
  auto profile_response = client->send(std::move(*profile_request));
  if (!profile_response) {
    return fail_profile(fmt::format("failed to call GET /users/{}", user_id),
                        profile_response.error());
  }
  if (profile_response->status() >= 400) {
    return fail_profile(fmt::format("GET /users/{} returned error status", user_id), std::nullopt,
                        profile_response->status());
  }
  auto profile_body = profile_response->bytes();
  if (!profile_body) {
    return fail_profile(fmt::format("failed to parse GET /users/{} response", user_id),
                        profile_body.error());
  }
  auto profile = parse_user_profile(*profile_body);
  if (!profile) {
    return fail_profile(fmt::format("failed to parse GET /users/{} response", user_id),
                        profile.error());
  }

  // Step three: the holder takes the credentials; the session is installed by the caller.
  {
    // Reached only after both answers were read and parsed. A failure before this point leaves the
    // earlier credentials, pending login and flag untouched.
    std::lock_guard lock(manager.state_mutex);
    manager.state.credentials = credentials;
    manager.state.pending_biometric.reset();
    manager.state.via_face_check = via_face_check;
  }
  auto session = std::make_shared<BrainSession>();
  session->client = std::move(client);
  session->user_id = user_id;
  // Only the permissions are moved out; user_id refers to another field of the same record and
  // stays valid.
  session->permissions = std::move(authentication->permissions);
  session->token_expiry_secs = authentication->token.expiry;
  session->profile = std::move(*profile);
  // The age counts from here, after both requests, and is later compared with the token life taken
  // from the first answer.
  session->logged_in_at = manager.clock->now_monotonic();
  manager_log()->info("[auth] BRAIN session established for user {}{}", session->user_id,
                      via_face_check ? " (face check)" : "");
  // Handed out as const, so tasks can share the session without a lock; a change means building
  // and installing a new one.
  return std::shared_ptr<const BrainSession>(std::move(session));
}

}  // namespace signalyard::wqb::session
