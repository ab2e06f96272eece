// A fake BRAIN platform on 127.0.0.1 (random port), built on FakeHttpServer.
//
//   FakeBrainServer brain;
//   brain.add_account({.username = "ana@example.com", .password = "pw", .user_id = "AB123"});
//   BrainApiConfig config = ...; config.api_base_url = brain.base_url();
//   ... log in, call endpoints ...
//   EXPECT_EQ(brain.count("POST", "/authentication"), 1u);
//
// Built in (see the .cpp for the exact answers):
//   POST /authentication      Basic credentials of a known account: 201 (or `login_status`)
//                             with a session cookie ("t") and the authentication body; a LOCKED
//                             account: 403 with "LOCKED" in the body; a wrong password: 401 with a
//                             Basic challenge; an account with `face_check`: 401 "WWW-Authenticate:
//                             persona" with a Location (relative by default, or the account's own
//                             text) and a pending-login cookie.
//   GET /authentication       with a live session cookie: 200 and the authentication body; else
//                             401 with "Incorrect authentication credentials." in the body.
//   GET /users/{user_id}      with a live session: the account's profile ("self" or the session's
//                             own id), 404 for another id; else 401.
//   POST <face-check path>    the Location path of a pending face-check login: 401 for the
//                             account's `face_check_pending_polls` first polls, then 201 and the
//                             pending login becomes a live session.
//   anything else             404 {"detail":"Not found."}
//
// Sessions: a random cookie value per login; a session dies when revoked, when all sessions
// are expired, or when older than the session lifetime (none by default).
//
// Order of answering one request:
//   1. a scripted answer (script(): "answer the next N calls of METHOD PATTERN with this"),
//   2. a POST to the face-check path of a pending face-check login,
//   3. the route whose method and pattern match (the latest registration wins),
//   4. 404.
// Every request lands in the request log whatever answers it (requests(), count()).
//
// Extension point (more endpoints in their own files, e.g. fake_brain_alphas.cpp):
//
//   // fake_brain_alphas.h
//   struct FakeBrainAlphas { std::mutex mutex; std::map<std::string, std::string> bodies; };
//   void install_fake_brain_alphas(FakeBrainServer& brain);
//
//   // fake_brain_alphas.cpp
//   void install_fake_brain_alphas(FakeBrainServer& brain) {
//     brain.route("GET", "/alphas/{id}", [](FakeBrainServer& b, const BrainCall& call) {
//       if (!call.session) return FakeBrainServer::unauthorized();   // routes check sessions
//       auto alphas = b.extension<FakeBrainAlphas>();                 // state shared per fake
//       std::lock_guard lock(alphas->mutex);
//       auto it = alphas->bodies.find(call.param("id"));              // decoded path segment
//       return it == alphas->bodies.end() ? FakeBrainServer::not_found()
//                                         : FakeAnswer::json(it->second);
//     });
//   }
//
// Handlers run on the server's worker threads, several at once, without any lock of the fake
// held: they may call every method of FakeBrainServer, and guard their own state themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "fakes/fake_http_server.h"

namespace signalyard::fakes {

struct FakeBrainAccount {
  std::string username{};  // the sign-in name (an e-mail address)
  std::string password{};
  std::string user_id = "UA00001";
  std::vector<std::string> permissions{"BRAIN_LABS", "CONSULTANT"};
  // The token life reported by /authentication, in seconds (written as an integer when whole).
  double token_expiry = 14400;
  // The status of a successful POST /authentication (201 or 200).
  int login_status = 201;
  // POST /authentication answers 403 with a body holding "LOCKED".
  bool locked = false;
  // POST /authentication demands the face check.
  bool face_check = false;
  // The Location of the face-check demand, sent as is (a path or an absolute URL). Empty means
  // the relative "/authentication/persona?inquiry=<n>"; script() sends an empty Location.
  std::string face_check_location{};
  // How many polls of the face-check URL answer 401 before one answers 201.
  int face_check_pending_polls = 0;
  // The body of GET /users/{id}; empty: a full profile built from the fields above.
  std::string profile_body{};
};

// The session a request carried, when it was live.
struct FakeBrainSession {
  std::string token;  // the cookie value
  std::string user_id;
  std::string username;
};

// One request as a route handler sees it.
struct BrainCall {
  const FakeRequest& request;
  // Path parameters of the pattern ("{id}" -> "id"), percent-decoded.
  std::map<std::string, std::string> params;
  // The live session of the request's cookie, or none.
  std::optional<FakeBrainSession> session;

  // The parameter, or "" when the pattern has none of that name.
  std::string param(const std::string& name) const;
  // The first value of a query parameter (form-decoded), or none.
  std::optional<std::string> query(std::string_view name) const;
};

class FakeBrainServer {
 public:
  using RouteHandler = std::function<FakeAnswer(FakeBrainServer&, const BrainCall&)>;

  static constexpr const char* kSessionCookie = "t";

  FakeBrainServer();  // built-in routes installed, listening when the constructor returns
  ~FakeBrainServer();
  FakeBrainServer(const FakeBrainServer&) = delete;
  FakeBrainServer& operator=(const FakeBrainServer&) = delete;

  // "http://127.0.0.1:<port>": the API base URL to give the client.
  std::string base_url() const { return http_.base_url(); }
  std::string url(std::string_view target) const { return http_.url(target); }
  FakeHttpServer& http() { return http_; }

  // ---- accounts ----
  void add_account(FakeBrainAccount account);  // replaces an account of the same username
  // Changes a known account in place (by username); false when there is none.
  bool update_account(const std::string& username,
                      const std::function<void(FakeBrainAccount&)>& change);
  std::optional<FakeBrainAccount> account(const std::string& username) const;

  // ---- routes (extension point) ----
  // `pattern` is a path whose segments are literal or "{name}" (one whole, non-empty segment).
  // A later route of the same method and pattern replaces the earlier one.
  void route(std::string method, std::string pattern, RouteHandler handler);
  // Answer the next `times` requests of that method and pattern with `answer`, before any
  // route and before any session check. Scripts of one method and pattern are used in order.
  void script(std::string method, std::string pattern, FakeAnswer answer, int times = 1);
  // Scripts not yet used up.
  std::size_t pending_scripts() const;

  // ---- sessions ----
  // The session of the request's cookie when it is live (not revoked, not expired).
  std::optional<FakeBrainSession> session_of(const FakeRequest& request) const;
  bool authorized(const FakeRequest& request) const { return session_of(request).has_value(); }
  // Every live session dies (the platform forgot them all).
  void expire_all_sessions();
  // The sessions of one user die.
  void revoke_sessions_of(const std::string& user_id);
  // Sessions older than this die; zero (the default) means no limit.
  void set_session_lifetime(std::chrono::milliseconds lifetime);
  std::size_t live_session_count() const;
  // Every cookie value ever given out (sessions and pending face-check logins).
  std::vector<std::string> issued_tokens() const;
  // The absolute URL of the latest face-check demand, or "".
  std::string last_face_check_url() const;

  // ---- request log ----
  std::vector<FakeRequest> requests() const { return http_.requests(); }
  // Requests of that method whose path matches `pattern` (same syntax as route()).
  std::size_t count(std::string_view method, std::string_view pattern) const;
  std::vector<FakeRequest> requests_to(std::string_view method, std::string_view pattern) const;
  void clear_requests() { http_.clear_requests(); }

  // ---- extension state ----
  // One object of type T per fake, default-constructed on first use; T guards itself.
  template <class T>
  std::shared_ptr<T> extension() {
    std::lock_guard lock(mutex_);
    auto& slot = extensions_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return std::static_pointer_cast<T>(slot);
  }

  // ---- answers ----
  // `status` with the platform's error body {"detail": text}.
  static FakeAnswer detail(int status, const std::string& text);
  // 401 {"detail":"Incorrect authentication credentials."}
  static FakeAnswer unauthorized();
  // 404 {"detail":"Not found."}
  static FakeAnswer not_found();
  // The GET /authentication body of an account.
  static std::string authentication_body(const FakeBrainAccount& account);
  // The full GET /users/{id} body of an account (used when `profile_body` is empty).
  static std::string profile_body(const FakeBrainAccount& account);
  // "Basic" credentials of a request, decoded into (username, password), or none.
  static std::optional<std::pair<std::string, std::string>> basic_credentials(
      const FakeRequest& request);
  // Whether a path matches a pattern; fills `params` (percent-decoded) when it does.
  static bool match_path(std::string_view pattern, std::string_view path,
                         std::map<std::string, std::string>* params = nullptr);

 private:
  struct Route {
    std::string method;
    std::string pattern;
    RouteHandler handler;
  };
  struct Script {
    std::string method;
    std::string pattern;
    FakeAnswer answer;
    int remaining;
  };
  struct Token {
    std::string user_id;
    std::string username;
    std::chrono::steady_clock::time_point created;
    bool live = false;  // a session (false: a pending face-check login)
    bool revoked = false;
    std::string face_check_path;  // pending login: the path its polls go to
    int polls_left = 0;           // pending login: 401 answers still to give
  };

  FakeAnswer dispatch(const FakeRequest& request);
  void install_builtin_routes();
  std::optional<std::string> cookie_token(const FakeRequest& request) const;
  bool token_live(const Token& token) const;  // mutex_ held
  std::string new_token();                    // mutex_ held

  FakeAnswer post_authentication(const BrainCall& call);
  FakeAnswer poll_face_check(const BrainCall& call);

  mutable std::mutex mutex_;
  std::map<std::string, FakeBrainAccount> accounts_;  // by username
  std::vector<Route> routes_;
  std::vector<Script> scripts_;
  std::map<std::string, Token> tokens_;  // by cookie value
  std::vector<std::string> issued_;
  std::chrono::milliseconds session_lifetime_{0};
  std::string last_face_check_url_;
  std::uint64_t token_counter_ = 0;
  std::map<std::type_index, std::shared_ptr<void>> extensions_;

  // Last: stops (and joins its workers) before the members above go away.
  FakeHttpServer http_;
};

}  // namespace signalyard::fakes
