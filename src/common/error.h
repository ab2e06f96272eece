// Error values with a chain of context messages.
//
// Internal operations return Result<T>; a caller that adds meaning wraps the cause:
//   return read_file(path).map_error(ctx("failed to open database at " + path));
// The outermost message is what a command shows; the whole chain is for the log.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace signalyard::common {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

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
  std::vector<std::string> chain_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

template <class... Args>
tl::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return fail(fmt::format(format, std::forward<Args>(args)...));
}

// For map_error: wraps the error in an outer message.
inline auto ctx(std::string outer) {
  return [outer = std::move(outer)](Error e) { return std::move(e).context(outer); };
}

}  // namespace signalyard::common
