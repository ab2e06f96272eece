#include "common/float_literal.h"

#include <charconv>
#include <cstddef>
#include <limits>
#include <system_error>

namespace signalyard::common {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// For a literal that from_chars reports out of range: whether its magnitude is above the
// largest double (otherwise it is below the smallest). Decides by the decimal exponent of
// the first significant digit, which is far from both limits whenever a literal is out of
// range.
bool literal_is_huge(std::string_view mantissa, std::string_view exponent) {
  long long first = 0;  // decimal exponent of the first significant digit
  bool found = false;
  long long position = 0;  // digits before the point, counted down after it
  const std::size_t point = mantissa.find('.');
  const std::size_t integer_digits = point == std::string_view::npos ? mantissa.size() : point;
  for (std::size_t i = 0; i < mantissa.size(); ++i) {
    if (mantissa[i] == '.') continue;
    position = i < integer_digits ? static_cast<long long>(integer_digits - i) - 1
                                  : -static_cast<long long>(i - integer_digits);
    if (mantissa[i] != '0') {
      first = position;
      found = true;
      break;
    }
  }
  if (!found) return false;
  long long e = 0;
  bool negative = false;
  std::size_t i = 0;
  if (i < exponent.size() && (exponent[i] == '+' || exponent[i] == '-')) {
    negative = exponent[i] == '-';
    ++i;
  }
  for (; i < exponent.size(); ++i) {
    if (e < 1'000'000'000) e = e * 10 + (exponent[i] - '0');
  }
  return first + (negative ? -e : e) > 0;
}

}  // namespace

std::optional<double> parse_float_literal(std::string_view text) {
  bool negative = false;
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (equals_ignoring_ascii_case(rest, "inf") || equals_ignoring_ascii_case(rest, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_ascii_case(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < rest.size() && is_digit(rest[i])) ++i, ++digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && is_digit(rest[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  const std::size_t mantissa_end = i;
  std::string_view exponent;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    const std::size_t exponent_start = i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    const std::size_t exponent_digits = i;
    while (i < rest.size() && is_digit(rest[i])) ++i;
    if (i == exponent_digits) return std::nullopt;
    exponent = rest.substr(exponent_start, i - exponent_start);
  }
  if (i != rest.size()) return std::nullopt;

  double magnitude = 0;
  const auto res = std::from_chars(rest.data(), rest.data() + rest.size(), magnitude,
                                   std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    magnitude = literal_is_huge(rest.substr(0, mantissa_end), exponent)
                    ? std::numeric_limits<double>::infinity()
                    : 0.0;
  } else if (res.ec != std::errc() || res.ptr != rest.data() + rest.size()) {
    return std::nullopt;  // not reached: the grammar above is what from_chars accepts
  }
  return negative ? -magnitude : magnitude;
}

}  // namespace signalyard::common
