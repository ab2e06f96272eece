/*
 * Turns values into compact JSON text by appending to a string the caller supplies, so nested
 * values share one buffer. A recursive walk over either nlohmann value type sends scalars to the
 * number and string appenders and adds the brackets and commas itself. Both float styles start
 * from the same shortest digits and differ only in how they place the point, zeros and exponent.
 * The templates in writer.h call the same appenders, which keeps text written straight from a
 * record equal to text dumped from a JSON value.
 */
#include "common/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>

#include "common/unicode.h"

namespace signalyard::common::json {
namespace {

// A finite double as its shortest round-trip digits: value = 0.<digits> * 10^point.
struct ShortestDigits {
  // Kept apart from the digits so that -0.0 still comes out with its sign.
  bool negative = false;
  // Not read as a terminated string: count gives the length. A double needs at most 17 shortest
  // digits, so they fit.
  char digits[24] = {};
  int count = 0;
  // 12.34 arrives as "1.234e+01", giving digits 1234 and point 2, since 0.1234 * 10^2 = 12.34.
  // Zero arrives as "0e+00", giving the single digit 0 and point 1.
  int point = 0;
};

// Needs a finite x: to_chars spells NaN and infinity as letters, which the loop below would store
// as digits.
ShortestDigits shortest_digits(double x) {
  // std::to_chars without a precision gives the shortest digits that read back exactly,
  // here as "-d.ddde-XX".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  ShortestDigits d;
  const char* p = buf;
  const char* end = res.ptr;
  if (p < end && *p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  int exponent = 0;
  if (p < end) {
    ++p;  // 'e'
    const bool negative_exponent = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
    if (negative_exponent) exponent = -exponent;
  }
  d.point = exponent + 1;
  return d;
}

// Returns true when it has written x, in which case the caller must stop. The sign of a NaN is
// dropped.
bool append_non_finite(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

void append_float(std::string& out, double x) {
  if (append_non_finite(out, x)) return;
  const ShortestDigits d = shortest_digits(x);
  const std::string_view digits(d.digits, static_cast<std::size_t>(d.count));
  const int n = d.count;
  const int point = d.point;
  if (d.negative) out += '-';
  // point is one more than the scientific exponent: 1e15 has point 16 and is written out, 1e16 has
  // point 17 and goes to the last branch. At the small end 0.00001 has point -4 and stays decimal,
  // while 0.000001 has point -5 and becomes 1e-6. Because this test comes first, the next branch
  // has point < n and so at least one digit after its decimal point.
  if (point >= n && point <= 16) {
    // 1234e7 -> 12340000000.0
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    // 1234e-2 -> 12.34
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // 1234e-6 -> 0.001234
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // 1e30, 1.234e33, 1.5e-7
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // Undoes the + 1 of shortest_digits: 1e30 has point 31.
    out += std::to_string(point - 1);
  }
}

// Without an exponent form the length follows the magnitude: 1e20 has one digit and point 21, so
// 20 zeros are added, and 1e-7 has point -6, so six zeros precede the 1.
void append_query_float(std::string& out, double x) {
  if (append_non_finite(out, x)) return;
  const ShortestDigits d = shortest_digits(x);
  const std::string_view digits(d.digits, static_cast<std::size_t>(d.count));
  const int n = d.count;
  const int point = d.point;
  if (d.negative) out += '-';
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
}

template <class Int>
void append_decimal(std::string& out, Int value) {
  // The longest 64-bit values, the int64 minimum with its sign and the uint64 maximum, take 20
  // characters, so the conversion cannot run out of room.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

// One body for json and ordered_json; the object type's own iteration order decides the key order.
// Recursion goes as deep as the value is nested.
template <class BasicJson>
void dump_value(std::string& out, const BasicJson& value) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::null:
    case value_t::discarded:
      out += "null";
      return;
    case value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      detail::append_integer(out, value.template get<std::int64_t>());
      return;
    // Kept apart from the signed case because values above the int64 maximum would turn negative
    // there.
    case value_t::number_unsigned:
      detail::append_integer(out, value.template get<std::uint64_t>());
      return;
    case value_t::number_float:
      detail::append_double(out, value.template get<double>());
      return;
    case value_t::string:
      append_quoted(out, value.template get_ref<const typename BasicJson::string_t&>());
      return;
    // JSON has no binary type, so the bytes become an array of numbers: 0x01 0xFF gives [1,255].
    case value_t::binary: {
      out += '[';
      bool first = true;
      for (const auto byte : value.get_binary()) {
        if (!first) out += ',';
        first = false;
        append_decimal(out, static_cast<unsigned>(byte));
      }
      out += ']';
      return;
    }
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        dump_value(out, element);
      }
      out += ']';
      return;
    }
    case value_t::object: {
      out += '{';
      bool first = true;
      // Iterates the underlying object_t because a range-for over the JSON value itself yields
      // elements without their keys.
      for (const auto& [key, element] :
           value.template get_ref<const typename BasicJson::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_quoted(out, key);
        out += ':';
        dump_value(out, element);
      }
      out += '}';
      return;
    }
  }
  // Reached only if type() holds none of the enumerators, as each case above returns.
  out += "null";
}

}  // namespace

namespace detail {

void append_integer(std::string& out, std::int64_t value) { append_decimal(out, value); }
void append_integer(std::string& out, std::uint64_t value) { append_decimal(out, value); }

// Catches non-finite values before append_float, which would write the bare words NaN or inf, and
// those are not JSON.
void append_double(std::string& out, double value) {
  if (std::isfinite(value)) {
    append_float(out, value);
  } else {
    out += "null";
  }
}

}  // namespace detail

std::string format_float(double x) {
  std::string out;
  append_float(out, x);
  return out;
}

std::string format_query_float(double x) {
  std::string out;
  append_query_float(out, x);
  return out;
}

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // A lower bound, the text plus two quotes; escapes can make the string grow further.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Printable ASCII other than the quote and the backslash goes over as one run.
    std::size_t run = i;
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      // 0x7F passes this test and is copied as it is.
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      // The run may have ended the text, and text[i] below must not be read past it.
      if (i == text.size()) break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    // Has to come before the switch, whose default would escape the bytes of a multi-byte
    // character one by one.
    if (c >= 0x80) {
      const Utf8Step seq = decode_utf8_at(text, i);
      if (seq.valid) {
        out.append(text.substr(i, seq.length));
      } else {
        out += "\xEF\xBF\xBD";  // U+FFFD
      }
      // Progress depends on length being at least 1 for invalid sequences too; a zero would repeat
      // this step forever.
      i += seq.length;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
  }
  out += '"';
}

// Adds to what out already holds, without clearing it.
void dump_to(std::string& out, const nlohmann::json& value) { dump_value(out, value); }
void dump_to(std::string& out, const nlohmann::ordered_json& value) { dump_value(out, value); }

std::string dump(const nlohmann::json& value) {
  std::string out;
  dump_value(out, value);
  return out;
}

std::string dump(const nlohmann::ordered_json& value) {
  std::string out;
  dump_value(out, value);
  return out;
}

}  // namespace signalyard::common::json
