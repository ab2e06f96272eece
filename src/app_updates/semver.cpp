/*
 * Parses semantic versions strictly and orders them by precedence. Parsing peels the text from the
 * right, first build metadata, then the pre-release, and leaves the three numbers. Comparison
 * relies on what parsing has ensured, above all that numeric identifiers have no leading zeros.
 */
#include "app_updates/semver.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace signalyard::app_updates {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Accepts "0" but not "01" or an empty string. A number too large for 64 bits fails through the
// error code from from_chars.
bool read_number(std::string_view s, std::uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Empty pieces are kept so that callers can reject them: "1..2" gives "1", "" and "2", and an
// empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

common::Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  const auto invalid = [&] { return common::failf("invalid semantic version \"{}\"", text); };
  std::string_view rest = text;
  // The build part goes first because it may contain a hyphen: in "1.0.0+a-b" the dash does not
  // start a pre-release.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto id : split(rest.substr(plus + 1), '.')) {
      if (!is_identifier(id)) return invalid();
    }
    rest = rest.substr(0, plus);
  }
  SemanticVersion v;
  // Only the first hyphen separates; later ones belong to an identifier, so "1.0.0-a-b" has the
  // single identifier "a-b".
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split(rest.substr(dash + 1), '.')) {
      if (!is_identifier(id) || (all_digits(id) && id.size() > 1 && id.front() == '0')) {
        return invalid();
      }
      v.pre_release.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  const auto core = split(rest, '.');
  if (core.size() != 3 || !read_number(core[0], v.major) || !read_number(core[1], v.minor) ||
      !read_number(core[2], v.patch)) {
    return invalid();
  }
  return v;
}

std::strong_ordering compare(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
      c != 0) {
    return c;
  }
  // At most one side is a release beyond the equal case, and that side wins: 1.0.0 is above
  // 1.0.0-rc.1.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return b.pre_release.size() == a.pre_release.size() ? std::strong_ordering::equal
           : a.pre_release.empty()                      ? std::strong_ordering::greater
                                                        : std::strong_ordering::less;
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    const bool xn = all_digits(x);
    const bool yn = all_digits(y);
    if (xn && yn) {
      // Without leading zeros the longer number is the larger, so "10" beats "9" with no
      // conversion that could overflow.
      if (auto c = x.size() <=> y.size(); c != 0) return c;  // no leading zeros
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // With all shared identifiers equal, the longer list wins: alpha.1 is above alpha.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace signalyard::app_updates
