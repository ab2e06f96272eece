// Error values with a chain of context messages and a kind.
//
// Internal operations return Result<T>; a caller that adds meaning wraps the cause:
//   return read_file(path).map_error(ctx("failed to open database at " + path));
// The outermost message is what a command shows; the whole chain is for the log.
//
// A caller that must branch asks the kind, never the text:
//   if (response.error().is(ErrorKind::kRateLimited)) back_off();
// The kind is set where the error is born (the HTTP client, the BRAIN session and calling
// pattern, the database engine) and survives every context() layer.
#pragma once

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace signalyard::common {

// What went wrong, for callers that treat failures differently (retry, back off, ask the user
// to log in again). Most errors are kOther.
enum class ErrorKind {
  kOther,
  kTransport,     // no answer: connection refused or reset, host not found, TLS, broken transfer
  kTimeout,       // a time limit ran out (connect, total, stalled transfer; HTTP 408)
  kRateLimited,   // HTTP 429
  kServerError,   // HTTP 5xx
  kRejected,      // the server refused the credentials or the call (401, 403, a wrong password)
  kFaceCheck,     // the account waits for the user's face check
  kOtherUser,     // the BRAIN session belongs to another user than the task's workspace
  kInvalidInput,  // a malformed argument, URL, header or record
  kNotFound,      // HTTP 404, or a record that does not exist
  kAborted,       // the work was stopped (program exit)
  kBusy,          // the database stayed locked by another connection past the busy time-out
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  Error(ErrorKind kind, std::string message) : kind_(kind) { chain_.push_back(std::move(message)); }

  [[nodiscard]] ErrorKind kind() const { return kind_; }
  [[nodiscard]] bool is(ErrorKind kind) const { return kind_ == kind; }
  // The same error under another kind (for a layer that learns more than the one below, e.g.
  // that an HTTP status means a refusal).
  [[nodiscard]] Error with_kind(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }

  // A new error whose outermost message is `outer`, with this error as its cause.
  [[nodiscard]] Error context(std::string outer) const& {
    Error e = *this;
    e.chain_.insert(e.chain_.begin(), std::move(outer));
    return e;
  }
  [[nodiscard]] Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  // The outermost message (empty only for a default-constructed error).
  [[nodiscard]] const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  // Outermost first, root cause last.
  [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }
  // "outer: cause: root", for logs.
  [[nodiscard]] std::string full_text() const {
    std::string out;
    for (const auto& m : chain_) {
      if (!out.empty()) out += ": ";
      out += m;
    }
    return out;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_ = ErrorKind::kOther;
  std::vector<std::string> chain_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return tl::unexpected<Error>(Error(kind, std::move(message)));
}
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

template <class... Args>
tl::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return fail(fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
tl::unexpected<Error> failf(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
  return fail(kind, fmt::format(format, std::forward<Args>(args)...));
}

// For map_error: wraps the error in an outer message.
inline auto ctx(std::string outer) {
  return [outer = std::move(outer)](Error e) { return std::move(e).context(outer); };
}

// The system's text for an errno value ("No such file or directory").
inline std::string errno_text(int err) { return std::generic_category().message(err); }

}  // namespace signalyard::common
