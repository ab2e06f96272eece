/*
 * Plays the platform's server side: accounts, logins with Basic credentials, cookie sessions with
 * an optional face check, and routes that tests and other fakes add. Each request reaches
 * dispatch, which tries scripted answers first, then polls of a pending face check, then the
 * routes. A login stores a token under its cookie value, and session_of looks that value up to
 * give handlers their session. One mutex guards accounts, routes, scripts and tokens; dispatch
 * releases it before calling a handler, because handlers lock it again.
 */
#include "fakes/fake_brain_server.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>

namespace signalyard::fakes {
namespace {

constexpr std::string_view kFaceCheckPath = "/authentication/persona";

// Returns -1 for a character that is no hex digit, which lets percent_decode keep a malformed
// escape as plain text.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "%2F" into "/" and leaves broken escapes such as "%zz" or a trailing "%4" as they stand.
// The flag is set for query strings, where "+" means a space; in a path it is an ordinary
// character.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Empty parts are kept, so "/a/" gives "", "a" and "", and match_path can tell it from "/a". The
// parts are views into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Stops at the first "=" and gives nothing when it meets a character outside the alphabet. For
// example "QTpi" decodes to "A:b", which basic_credentials splits into user and password.
std::optional<std::string> base64_decode(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const std::size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    // Old bits run off the top of the unsigned buffer without harm, since at most 12 of the low
    // bits are still unread.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// The JSON text of a token life: whole numbers without a fraction, as the platform sends them.
std::string expiry_text(double expiry) {
  // The library would write 14400 as 14400.0, so whole values go through an integer. The finite
  // and size checks come with that cast, which is undefined for values the integer cannot hold;
  // infinities and NaN fall through and are dumped as null.
  if (std::isfinite(expiry) && std::floor(expiry) == expiry && std::fabs(expiry) < 1e15) {
    return std::to_string(static_cast<long long>(expiry));
  }
  return nlohmann::json(expiry).dump();
}

FakeAnswer with_cookie(FakeAnswer answer, const std::string& token) {
  answer.header("Set-Cookie",
                std::string(FakeBrainServer::kSessionCookie) + "=" + token + "; Path=/; HttpOnly");
  return answer;
}

}  // namespace

std::string BrainCall::param(const std::string& name) const {
  const auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

// The first matching key wins: "a=1&a=2" gives "1". A key without "=" gives an empty text, which
// differs from the empty optional for a missing key.
std::optional<std::string> BrainCall::query(std::string_view name) const {
  if (request.query.empty()) return std::nullopt;
  for (std::string_view pair : split(request.query, '&')) {
    const std::size_t eq = pair.find('=');
    const std::string key = percent_decode(pair.substr(0, eq), true);
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

FakeBrainServer::FakeBrainServer() {
  install_builtin_routes();
  http_.set_handler([this](const FakeRequest& request) { return dispatch(request); });
}

// Stops the HTTP side while the other members still exist, as its handler reaches them through the
// captured this pointer.
FakeBrainServer::~FakeBrainServer() { http_.stop(); }

// ---- accounts ----

void FakeBrainServer::add_account(FakeBrainAccount account) {
  std::lock_guard lock(mutex_);
  const std::string name = account.username;
  accounts_[name] = std::move(account);
}

bool FakeBrainServer::update_account(const std::string& username,
                                     const std::function<void(FakeBrainAccount&)>& change) {
  std::lock_guard lock(mutex_);
  const auto it = accounts_.find(username);
  if (it == accounts_.end()) return false;
  // Runs with the mutex held, so the callback must not call server methods that lock it, such as
  // account().
  change(it->second);
  return true;
}

std::optional<FakeBrainAccount> FakeBrainServer::account(const std::string& username) const {
  std::lock_guard lock(mutex_);
  const auto it = accounts_.find(username);
  if (it == accounts_.end()) return std::nullopt;
  return it->second;
}

// ---- routes ----

void FakeBrainServer::route(std::string method, std::string pattern, RouteHandler handler) {
  std::lock_guard lock(mutex_);
  // Replaces a route with the same method and pattern text. "/a/{x}" and "/a/{y}" count as
  // different and both stay, with the later one winning in dispatch. The erase has to come before
  // the moves below, since its predicate reads both strings.
  std::erase_if(routes_,
                [&](const Route& r) { return r.method == method && r.pattern == pattern; });
  routes_.push_back({std::move(method), std::move(pattern), std::move(handler)});
}

void FakeBrainServer::script(std::string method, std::string pattern, FakeAnswer answer,
                             int times) {
  // A count of zero or less must not be stored: dispatch removes a script when its counter reaches
  // exactly 0, so one that starts at 0 would drop to -1 and go on answering.
  if (times <= 0) return;
  std::lock_guard lock(mutex_);
  scripts_.push_back({std::move(method), std::move(pattern), std::move(answer), times});
}

std::size_t FakeBrainServer::pending_scripts() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // Counts answers still to be given, not entries: one script with 3 uses left adds 3.
  for (const auto& s : scripts_) n += static_cast<std::size_t>(s.remaining);
  return n;
}

// Matches segment by segment, so "/alphas/{id}" fits "/alphas/A1" but neither "/alphas/" nor
// "/alphas/A1/x". The path is split before decoding, which keeps an encoded slash inside its
// parameter. The output map is written only on a full match and may be null.
bool FakeBrainServer::match_path(std::string_view pattern, std::string_view path,
                                 std::map<std::string, std::string>* params) {
  const auto want = split(pattern, '/');
  const auto have = split(path, '/');
  if (want.size() != have.size()) return false;
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const std::string_view w = want[i];
    if (w.size() >= 2 && w.front() == '{' && w.back() == '}') {
      if (have[i].empty()) return false;
      found[std::string(w.substr(1, w.size() - 2))] = percent_decode(have[i], false);
    } else if (w != have[i]) {
      return false;
    }
  }
  if (params) *params = std::move(found);
  return true;
}

FakeAnswer FakeBrainServer::dispatch(const FakeRequest& request) {
  RouteHandler handler;
  std::map<std::string, std::string> params;
  bool face_check_poll = false;
  {
    std::lock_guard lock(mutex_);
    // Scripts come before any session check and are used in the order they were added. Each match
    // takes one use from the first fitting entry.
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
      if (it->method != request.method || !match_path(it->pattern, request.path)) continue;
      // Copied out first, because the erase below destroys the entry.
      FakeAnswer answer = it->answer;
      if (--it->remaining == 0) scripts_.erase(it);
      return answer;
    }
    // An account can set its own face check location, so polls are recognised by the paths of
    // pending tokens, not by a fixed route. Login itself is left out, so a pending check on that
    // path cannot swallow new logins.
    if (request.method == "POST" && request.path != "/authentication") {
      for (const auto& [value, token] : tokens_) {
        if (!token.live && !token.revoked && token.face_check_path == request.path) {
          face_check_poll = true;
          break;
        }
      }
    }
    if (!face_check_poll) {
      // Searching from the newest route lets a later "/users/self" win over the built-in
      // "/users/{user_id}".
      for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
        if (it->method == request.method && match_path(it->pattern, request.path, &params)) {
          handler = it->handler;
          break;
        }
      }
    }
  }
  // The lock must be gone by now, since session_of and the handlers take it themselves. The
  // handler was copied out, so replacing its route meanwhile does not affect this call.
  const BrainCall call{request, std::move(params), session_of(request)};
  if (face_check_poll) return poll_face_check(call);
  if (!handler) return not_found();
  return handler(*this, call);
}

void FakeBrainServer::install_builtin_routes() {
  route("POST", "/authentication", [](FakeBrainServer& brain, const BrainCall& call) {
    return brain.post_authentication(call);
  });
  route("GET", "/authentication", [](FakeBrainServer& brain, const BrainCall& call) {
    if (!call.session) return unauthorized();
    const auto account = brain.account(call.session->username);
    if (!account) return unauthorized();
    return FakeAnswer::json(authentication_body(*account));
  });
  route("GET", "/users/{user_id}", [](FakeBrainServer& brain, const BrainCall& call) {
    if (!call.session) return unauthorized();
    const std::string id = call.param("user_id");
    // Only the caller's own profile is served, under "self" or the session's user id; another id
    // gets a 404 even if such an account exists.
    if (id != "self" && id != call.session->user_id) return not_found();
    const auto account = brain.account(call.session->username);
    if (!account) return not_found();
    return FakeAnswer::json(account->profile_body.empty() ? profile_body(*account)
                                                          : account->profile_body);
  });
  route("POST", std::string(kFaceCheckPath),
        [](FakeBrainServer& brain, const BrainCall& call) { return brain.poll_face_check(call); });
}

FakeAnswer FakeBrainServer::post_authentication(const BrainCall& call) {
  const auto credentials = basic_credentials(call.request);
  if (!credentials) {
    return FakeAnswer::json(R"({"detail":"Authentication credentials were not provided."})", 401)
        .header("WWW-Authenticate", "Basic realm=\"api\"");
  }
  std::lock_guard lock(mutex_);
  const auto it = accounts_.find(credentials->first);
  if (it == accounts_.end() || it->second.password != credentials->second) {
    return FakeAnswer::json(R"({"detail":"Invalid username/password."})", 401)
        .header("WWW-Authenticate", "Basic realm=\"api\"");
  }
  const FakeBrainAccount& account = it->second;
  // Tested after the password, so a locked account answers 403 only to the right password and 401
  // to a wrong one.
  if (account.locked) {
    return FakeAnswer::json(R"({"detail":"ACCOUNT_LOCKED"})", 403);
  }
  const std::string value = new_token();
  Token& token = tokens_[value];
  token.user_id = account.user_id;
  token.username = account.username;
  token.created = std::chrono::steady_clock::now();
  if (account.face_check) {
    // new_token has just raised the counter, so each pending login gets its own inquiry number.
    const std::string inquiry = std::to_string(token_counter_);
    std::string location = account.face_check_location;
    if (location.empty()) location = std::string(kFaceCheckPath) + "?inquiry=inq" + inquiry;
    // The path that polls of this pending login go to, when the Location points here.
    std::string target = location;
    const std::string base = http_.base_url();
    // Reduces the location to the path a poll will arrive on. This server's own base is cut off
    // first, so that the next check empties only addresses elsewhere, whose polls do not come
    // here. A relative "persona?inquiry=inq7" gains a slash and loses its query, leaving
    // "/persona".
    if (target.rfind(base, 0) == 0) target = target.substr(base.size());
    if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) target.clear();
    if (!target.empty() && target.front() != '/') target = "/" + target;
    token.face_check_path = target.substr(0, target.find('?'));
    token.polls_left = account.face_check_pending_polls;
    // Unlike the stored path, this address keeps the query. A location that is already absolute is
    // taken as it is.
    last_face_check_url_ = location.rfind("http", 0) == 0 ? location : base + target;
    // The cookie goes out with the 401 as well, because poll_face_check finds the pending login by
    // it.
    return with_cookie(FakeAnswer::json(R"({"detail":"Face check required."})", 401)
                           .header("WWW-Authenticate", "persona")
                           .header("Location", location),
                       value);
  }
  token.live = true;
  return with_cookie(FakeAnswer::json(authentication_body(account), account.login_status), value);
}

// The login is found by cookie as well as path, so two logins waiting on the same path do not use
// up each other's polls. With 2 pending polls the answers are PENDING, PENDING, then COMPLETED;
// after that the token is live and no longer counts as pending.
FakeAnswer FakeBrainServer::poll_face_check(const BrainCall& call) {
  std::lock_guard lock(mutex_);
  Token* pending = nullptr;
  std::string pending_value;
  if (const auto value = cookie_token(call.request)) {
    const auto it = tokens_.find(*value);
    if (it != tokens_.end() && !it->second.live && !it->second.revoked &&
        it->second.face_check_path == call.request.path) {
      pending = &it->second;
      pending_value = *value;
    }
  }
  if (!pending) return unauthorized();
  if (pending->polls_left > 0) {
    --pending->polls_left;
    return FakeAnswer::json(R"({"status":"PENDING"})", 401);
  }
  pending->live = true;
  // Restarts the clock, so the session lifetime runs from the completed check and not from the
  // login.
  pending->created = std::chrono::steady_clock::now();
  return with_cookie(FakeAnswer::json(R"({"status":"COMPLETED"})", 201), pending_value);
}

// ---- sessions ----

std::optional<std::string> FakeBrainServer::cookie_token(const FakeRequest& request) const {
  const auto cookie = request.header("Cookie");
  if (!cookie) return std::nullopt;
  std::optional<std::string> found;
  for (std::string_view part : split(*cookie, ';')) {
    part = trim_spaces(part);
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    // There is no early exit, so the last cookie of this name wins when a request carries several.
    if (part.substr(0, eq) == kSessionCookie) found = std::string(part.substr(eq + 1));
  }
  return found;
}

// Needs the mutex held by the caller. Age is worked out at each check, so a new lifetime also
// applies to sessions already issued. A lifetime of zero or less means no expiry, and a session
// exactly as old as the lifetime is over.
bool FakeBrainServer::token_live(const Token& token) const {
  if (!token.live || token.revoked) return false;
  if (session_lifetime_.count() > 0 &&
      std::chrono::steady_clock::now() - token.created >= session_lifetime_) {
    return false;
  }
  return true;
}

// The caller must hold the mutex, as the counter and the issued list change here. The text is 16
// random hex digits plus 4 from the low 16 bits of the counter, 20 characters that fit the buffer
// with room to spare.
std::string FakeBrainServer::new_token() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  ++token_counter_;
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%016llx%04llx", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(token_counter_ & 0xFFFF));
  issued_.emplace_back(buffer);
  return buffer;
}

std::optional<FakeBrainSession> FakeBrainServer::session_of(const FakeRequest& request) const {
  // Reads only the request, so it can run before the lock is taken.
  const auto value = cookie_token(request);
  if (!value) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto it = tokens_.find(*value);
  if (it == tokens_.end() || !token_live(it->second)) return std::nullopt;
  return FakeBrainSession{*value, it->second.user_id, it->second.username};
}

void FakeBrainServer::expire_all_sessions() {
  std::lock_guard lock(mutex_);
  for (auto& [value, token] : tokens_) {
    // Logins still waiting for a face check are not live, so they are skipped and can still be
    // completed afterwards.
    if (token.live) token.revoked = true;
  }
}

void FakeBrainServer::revoke_sessions_of(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  for (auto& [value, token] : tokens_) {
    if (token.user_id == user_id && token.live) token.revoked = true;
  }
}

void FakeBrainServer::set_session_lifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard lock(mutex_);
  session_lifetime_ = lifetime;
}

std::size_t FakeBrainServer::live_session_count() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      tokens_.begin(), tokens_.end(), [&](const auto& entry) { return token_live(entry.second); }));
}

std::vector<std::string> FakeBrainServer::issued_tokens() const {
  std::lock_guard lock(mutex_);
  // Holds a value for each token created, including those of pending, expired and revoked logins.
  return issued_;
}

std::string FakeBrainServer::last_face_check_url() const {
  std::lock_guard lock(mutex_);
  return last_face_check_url_;
}

// ---- request log ----

std::size_t FakeBrainServer::count(std::string_view method, std::string_view pattern) const {
  return requests_to(method, pattern).size();
}

// Patterns work as they do for routes, so "/alphas/{id}" collects the requests for any one-segment
// id. An encoded id is compared in its raw form.
std::vector<FakeRequest> FakeBrainServer::requests_to(std::string_view method,
                                                      std::string_view pattern) const {
  std::vector<FakeRequest> out;
  for (auto& request : http_.requests()) {
    if (request.method == method && match_path(pattern, request.path)) {
      out.push_back(std::move(request));
    }
  }
  return out;
}

// ---- answers ----

FakeAnswer FakeBrainServer::detail(int status, const std::string& text) {
  return FakeAnswer::json(nlohmann::ordered_json({{"detail", text}}).dump(), status);
}

FakeAnswer FakeBrainServer::unauthorized() {
  return FakeAnswer::json(R"({"detail":"Incorrect authentication credentials."})", 401);
}

FakeAnswer FakeBrainServer::not_found() {
  return FakeAnswer::json(R"({"detail":"Not found."})", 404);
}

// Joined by hand so that the expiry keeps the form expiry_text gives it. The id and permissions
// are dumped by the library, which quotes and escapes them.
std::string FakeBrainServer::authentication_body(const FakeBrainAccount& account) {
  std::string body = R"({"user":{"id":)" + nlohmann::json(account.user_id).dump() +
                     R"(},"token":{"expiry":)" + expiry_text(account.token_expiry) +
                     R"(},"permissions":)" + nlohmann::json(account.permissions).dump() + "}";
  return body;
}

// Only the id and the email, which is the username, come from the account. A test that needs other
// values sets the account's profile_body, which the route prefers when it is not empty.
std::string FakeBrainServer::profile_body(const FakeBrainAccount& account) {
  nlohmann::ordered_json profile = {
      {"id", account.user_id},
      {"email", account.username},
      {"telephone", nullptr},
      {"firstName", "Ana"},
      {"lastName", "Tester"},
      {"fullName", "Ana Tester"},
      {"gender", nullptr},
      {"dateCreated", "2024-01-02T03:04:05-05:00"},
      {"dateVerified", "2024-01-03T03:04:05-05:00"},
      {"dateApproved", nullptr},
      {"verified", true},
      {"approved", true},
      {"address", {{"country", "CN"}}},
      {"education", {{"university", nullptr}}},
      {"auxiliary",
       {{"campaign",
         {{"campaign", nullptr},
          {"source", "web"},
          {"medium", nullptr},
          {"term", nullptr},
          {"content", nullptr}}}}},
      {"geniusLevel", "GOLD"},
      {"onboarding", {{"step", 3}, {"done", false}}},
  };
  return profile.dump();
}

// Splits at the first colon, so a password may contain colons but a username cannot: "A:b:c" gives
// "A" and "b:c". Another scheme, bad base64 or a missing colon gives nothing, which the login
// answers like an absent header.
std::optional<std::pair<std::string, std::string>> FakeBrainServer::basic_credentials(
    const FakeRequest& request) {
  const auto header = request.header("Authorization");
  if (!header || header->rfind("Basic ", 0) != 0) return std::nullopt;
  const auto decoded = base64_decode(std::string_view(*header).substr(6));
  if (!decoded) return std::nullopt;
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

}  // namespace signalyard::fakes
