/*
 * Reads JSON text in one forward pass, either building a nlohmann::json tree or checking and
 * discarding values. All the cursor methods share pos_ and scratch_: each looks at the next
 * non-blank byte, picks a branch from it, and leaves pos_ just past what it consumed. Containers
 * are driven by a loop that asks next_element or next_key whether another item follows and then
 * recurses into the value. Failures travel up as ReadError values, and to_error turns them into
 * the final message with path, line and column. The functions after the cursor code describe
 * numbers and parsed values in the same wording the cursor uses in its type errors.
 */
#include "common/json/reader.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

#include "common/json/writer.h"
#include "common/unicode.h"

namespace signalyard::common::json {
namespace detail {
namespace {

// Takes an int so that the -1 used for end of input can be passed directly; it simply fails the
// range test.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Accepts both letter cases and returns -1 for any other character, which callers must test before
// using the result as a digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A string as the reader quotes it in messages: in double quotes, with \" \\ \n \r \t \0
// and \u{..} for other control characters.
std::string quote_for_message(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    // Without the unsigned cast, bytes of 0x80 and above could be negative and pass the c < 0x20
    // test below. With it, multi-byte UTF-8 sequences are copied through unescaped.
    const auto c = static_cast<unsigned char>(ch);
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
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// When a decimal literal is out of the double range: does it overflow (rather than
// underflow to zero)? The literal is well-formed JSON.
bool literal_overflows(std::string_view literal) {
  // Estimates the decimal magnitude m such that the value lies between 10^(m-1) and 10^m, then
  // looks at its sign. For 1e400 there is one integer digit, so 1 + 400 = 401 and the answer is
  // overflow. For 0.001e-400 there are two zeros after the point, so -2 - 400 = -402 and the
  // answer is underflow. The sign test is enough because the caller asks only about literals
  // already known to be out of range.
  std::size_t i = 0;
  if (i < literal.size() && literal[i] == '-') ++i;
  // Decimal exponent of the first significant digit, plus the written exponent.
  long long magnitude = 0;
  bool found = false;
  long long integer_digits = 0;
  for (; i < literal.size() && is_digit(literal[i]); ++i) {
    // Leading zeros do not count towards the magnitude; every digit after the first significant
    // one does, zeros included.
    if (found || literal[i] != '0') {
      found = true;
      ++integer_digits;
    }
  }
  magnitude = integer_digits;
  if (i < literal.size() && literal[i] == '.') {
    ++i;
    long long zeros = 0;
    for (; i < literal.size() && is_digit(literal[i]); ++i) {
      if (!found) {
        if (literal[i] == '0') {
          ++zeros;
        } else {
          found = true;
          // Only zeros between the point and the first significant digit matter: 0.05 has one,
          // giving -1. If the integer part was already significant, found is set and the fraction
          // changes nothing.
          magnitude = -zeros;
        }
      }
    }
  }
  long long exponent = 0;
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) {
      negative = literal[i] == '-';
      ++i;
    }
    for (; i < literal.size() && is_digit(literal[i]); ++i) {
      // Digits stop accumulating once the exponent reaches a billion, so an arbitrarily long
      // exponent cannot overflow the long long, while its sign still decides the result.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (literal[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return found && magnitude + exponent > 0;
}

}  // namespace

// ---------------------------------------------------------------- strings

ReadResult<std::string_view> TextCursor::parse_string() {
  // Expects pos_ on the opening quote. A string without escapes is returned as a view straight
  // into text_, with no copy. The first backslash switches to building the decoded text in
  // scratch_, and the returned view then points there, so it holds only until another string with
  // an escape is parsed. Callers that need the text longer must copy it first.
  ++pos_;  // opening quote
  const std::size_t start = pos_;
  bool copying = false;
  while (true) {
    if (pos_ >= text_.size()) return Failure(error("EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      if (!copying) return text_.substr(start, pos_ - 1 - start);
      return std::string_view(scratch_);
    }
    if (c < 0x20) {
      // The offending byte is consumed before error() is called. Throughout the cursor, error()
      // follows consumed input or end of input, while peek_error() is used when the offending byte
      // is still unread.
      ++pos_;
      return Failure(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c >= 0x80) {
      // Non-ASCII sequences are decoded only to validate them and learn their length; the original
      // bytes are what gets kept.
      const Utf8Step seq = decode_utf8_at(text_, pos_);
      if (!seq.valid) {
        // The clamp keeps pos_ within the text when the reported length would run past its end.
        pos_ = std::min(text_.size(), pos_ + seq.length);
        return Failure(error("invalid unicode code point"));
      }
      if (copying) scratch_.append(text_.substr(pos_, seq.length));
      pos_ += seq.length;
      continue;
    }
    if (c != '\\') {
      if (copying) scratch_ += static_cast<char>(c);
      ++pos_;
      continue;
    }
    if (!copying) {
      copying = true;
      // Assigning, rather than appending, drops whatever an earlier string left in scratch_ and
      // brings over the plain bytes read before this first escape.
      scratch_.assign(text_.substr(start, pos_ - start));
    }
    ++pos_;  // backslash
    if (pos_ >= text_.size()) return Failure(error("EOF while parsing a string"));
    const char e = text_[pos_++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        scratch_ += e;
        break;
      case 'b':
        scratch_ += '\b';
        break;
      case 'f':
        scratch_ += '\f';
        break;
      case 'n':
        scratch_ += '\n';
        break;
      case 'r':
        scratch_ += '\r';
        break;
      case 't':
        scratch_ += '\t';
        break;
      case 'u': {
        // Reads exactly four hex digits at pos_ and advances past them. It is used for both halves
        // of a surrogate pair, and four digits cannot exceed 0xFFFF.
        const auto hex4 = [&]() -> ReadResult<std::uint32_t> {
          std::uint32_t value = 0;
          for (int k = 0; k < 4; ++k) {
            if (pos_ >= text_.size()) return Failure(error("EOF while parsing a string"));
            const int h = hex_value(text_[pos_++]);
            if (h < 0) return Failure(error("invalid escape"));
            value = value * 16 + static_cast<std::uint32_t>(h);
          }
          return value;
        };
        auto first = hex4();
        if (!first) return Failure(std::move(first.error()));
        std::uint32_t cp = *first;
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return Failure(error("lone leading surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            if (pos_ >= text_.size()) return Failure(error("EOF while parsing a string"));
            return Failure(peek_error("unexpected end of hex escape"));
          }
          pos_ += 2;
          auto second = hex4();
          if (!second) return Failure(std::move(second.error()));
          if (*second < 0xDC00 || *second > 0xDFFF) {
            return Failure(error("lone leading surrogate in hex escape"));
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        append_utf8(scratch_, static_cast<char32_t>(cp));
        break;
      }
      default:
        return Failure(error("invalid escape"));
    }
  }
}

// ---------------------------------------------------------------- numbers

ReadResult<Number> TextCursor::parse_number() {
  // First walks the JSON number grammar by hand, because from_chars alone would accept forms JSON
  // forbids, such as leading zeros. Only then is the literal converted: to uint64 if it has no
  // sign, to int64 if negative, and to double if it has a fraction or exponent or does not fit 64
  // bits.
  const std::size_t start = pos_;
  const auto peek = [&]() -> int {
    // The cast keeps a 0xFF byte from looking like the -1 that marks end of input.
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
  };
  const auto number_error = [&]() {
    // Input that stops short, such as "1.", is reported as end of input, while "1.x" is an invalid
    // number.
    return Failure(peek() < 0 ? error("EOF while parsing a value") : peek_error("invalid number"));
  };
  const bool negative = peek() == '-';
  if (negative) ++pos_;
  if (peek() == '0') {
    ++pos_;
    // A leading zero must stand alone before the fraction or exponent, so 01 is rejected here.
    if (is_digit(peek())) return number_error();
  } else if (is_digit(peek())) {
    while (is_digit(peek())) ++pos_;
  } else {
    return number_error();
  }
  const std::size_t integer_end = pos_;
  bool is_float = false;
  if (peek() == '.') {
    is_float = true;
    ++pos_;
    if (!is_digit(peek())) return number_error();
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (!is_digit(peek())) return number_error();
    while (is_digit(peek())) ++pos_;
  }
  const std::string_view literal = text_.substr(start, pos_ - start);
  Number n;
  if (!is_float) {
    const std::string_view digits =
        text_.substr(start + (negative ? 1 : 0), integer_end - start - (negative ? 1 : 0));
    std::uint64_t magnitude = 0;
    const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (res.ec == std::errc()) {
      if (!negative) {
        n.kind = Number::Kind::kUnsigned;
        n.u = magnitude;
        return n;
      }
      // Negative integers may reach 2^63 in magnitude, one more than INT64_MAX. That single value
      // is mapped to INT64_MIN directly, since 2^63 cannot be held as a positive int64 and then
      // negated. Anything larger, such as -9223372036854775809, falls through to the double
      // conversion.
      if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        n.kind = Number::Kind::kSigned;
        n.i = magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1
                  ? INT64_MIN
                  : -static_cast<std::int64_t>(magnitude);
        return n;
      }
    }
    // Beyond 64 bits: read as a float, like any other number that does not fit.
  }
  double value = 0;
  const auto res = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  // from_chars gives the same code for too large and too small and leaves value untouched, so the
  // literal itself is examined. Overflow is an error; underflow becomes zero with the sign kept,
  // so -1e-400 reads as -0.0.
  if (res.ec == std::errc::result_out_of_range) {
    if (literal_overflows(literal)) return Failure(error("number out of range"));
    value = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || res.ptr != literal.data() + literal.size()) {
    return Failure(error("invalid number"));
  }
  n.kind = Number::Kind::kFloat;
  n.f = value;
  return n;
}

// ---------------------------------------------------------------- literals and values

ReadStatus TextCursor::parse_literal(std::string_view word) {
  // Compares the remaining letters one by one and stops right after the word. It does not look at
  // what follows, so for "nullx" the x is left for the next step, which rejects it as a missing
  // separator or as trailing characters.
  ++pos_;  // first letter, already checked by the caller
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (pos_ >= text_.size()) return Failure(error("EOF while parsing a value"));
    if (text_[pos_++] != word[k]) return Failure(error("expected ident"));
  }
  return {};
}

// Builds one complete value, recursing for nested containers. A failure at any depth returns at
// once and the partly built tree is discarded.
ReadResult<nlohmann::json> TextCursor::parse_value() {
  const int c = peek_nonws();
  switch (c) {
    case -1:
      return Failure(error("EOF while parsing a value"));
    case 'n':
      if (auto st = parse_literal("null"); !st) return Failure(std::move(st.error()));
      return nlohmann::json(nullptr);
    case 't':
    case 'f':
      if (auto st = parse_literal(c == 't' ? "true" : "false"); !st) {
        return Failure(std::move(st.error()));
      }
      return nlohmann::json(c == 't');
    case '"': {
      auto s = parse_string();
      if (!s) return Failure(std::move(s.error()));
      // The copy is needed because the view may point into scratch_, which a later string
      // overwrites.
      return nlohmann::json(std::string(*s));
    }
    case '[': {
      // enter() can refuse the container, and it is checked before the bracket is consumed.
      // leave() is its counterpart once the closing bracket has been read.
      if (auto st = enter(); !st) return Failure(std::move(st.error()));
      ++pos_;
      nlohmann::json array = nlohmann::json::array();
      // Appending through the underlying array avoids going through the json wrapper for each
      // element.
      auto& elements = array.get_ref<nlohmann::json::array_t&>();
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return Failure(std::move(more.error()));
        if (!*more) break;
        auto element = parse_value();
        if (!element) return Failure(std::move(element.error()));
        elements.push_back(std::move(*element));
      }
      leave();
      return array;
    }
    case '{': {
      if (auto st = enter(); !st) return Failure(std::move(st.error()));
      ++pos_;
      nlohmann::json object = nlohmann::json::object();
      auto& members = object.get_ref<nlohmann::json::object_t&>();
      bool first = true;
      std::string_view key_view;
      for (;;) {
        auto more = next_key(first, key_view);
        if (!more) return Failure(std::move(more.error()));
        if (!*more) break;
        // The key must be copied before the member is parsed, because a string inside that member
        // may overwrite scratch_.
        std::string key(key_view);
        if (auto st = object_colon(); !st) return Failure(std::move(st.error()));
        auto member = parse_value();
        if (!member) return Failure(std::move(member.error()));
        // On duplicate keys the last one wins: {"a":1,"a":2} yields a = 2.
        members.insert_or_assign(std::move(key), std::move(*member));
      }
      leave();
      return object;
    }
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    auto n = parse_number();
    if (!n) return Failure(std::move(n.error()));
    switch (n->kind) {
      case Number::Kind::kUnsigned:
        // Non-negative integers are stored as unsigned, so values above INT64_MAX keep their exact
        // value.
        return nlohmann::json(n->u);
      case Number::Kind::kSigned:
        return nlohmann::json(n->i);
      case Number::Kind::kFloat:
        break;
    }
    return nlohmann::json(n->f);
  }
  return Failure(peek_error("expected value"));
}

ReadStatus TextCursor::skip_value() { return skip_value_at(peek_nonws()); }

// Takes the byte already returned by peek_nonws(), with pos_ still on it. Skipping is not lenient:
// it follows the same parsing steps as parse_value without building a tree, so bad UTF-8 or a
// number like 1e400 still fails.
ReadStatus TextCursor::skip_value_at(int c) {
  switch (c) {
    case -1:
      return Failure(error("EOF while parsing a value"));
    case 'n':
      return parse_literal("null");
    case 't':
      return parse_literal("true");
    case 'f':
      return parse_literal("false");
    case '"': {
      auto s = parse_string();
      if (!s) return Failure(std::move(s.error()));
      return {};
    }
    case '[': {
      if (auto st = enter(); !st) return st;
      ++pos_;
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return Failure(std::move(more.error()));
        if (!*more) break;
        if (auto st = skip_value(); !st) return st;
      }
      leave();
      return {};
    }
    case '{': {
      if (auto st = enter(); !st) return st;
      ++pos_;
      bool first = true;
      // next_key needs a place to put the key; its content is not used here.
      std::string_view key;
      for (;;) {
        auto more = next_key(first, key);
        if (!more) return Failure(std::move(more.error()));
        if (!*more) break;
        if (auto st = object_colon(); !st) return st;
        if (auto st = skip_value(); !st) return st;
      }
      leave();
      return {};
    }
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    auto n = parse_number();
    if (!n) return Failure(std::move(n.error()));
    return {};
  }
  return Failure(peek_error("expected value"));
}

// ---------------------------------------------------------------- containers

ReadResult<bool> TextCursor::next_key(bool& first, std::string_view& key) {
  // Advances to the next member. The caller starts with first set to true, and this call clears
  // it, so a comma is demanded only from the second member on. True means a key was read and
  // object_colon() must come next; false means the closing brace was consumed. The key view has
  // the same limited lifetime as any parse_string result.
  int c = peek_nonws();
  if (first) {
    first = false;
    if (c == '}') {
      ++pos_;
      return false;
    }
  } else if (c == ',') {
    ++pos_;
    c = peek_nonws();
    if (c == '}') return Failure(peek_error("trailing comma"));
  } else if (c == '}') {
    ++pos_;
    return false;
  } else if (c >= 0) {
    return Failure(peek_error("expected `,` or `}`"));
  }
  // Reached at end of input from every branch above: before the first key, after a member, or
  // after a comma.
  if (c < 0) return Failure(error("EOF while parsing an object"));
  if (c != '"') return Failure(peek_error("key must be a string"));
  auto s = parse_string();
  if (!s) return Failure(std::move(s.error()));
  key = *s;
  return true;
}

ReadStatus TextCursor::object_colon() {
  const int c = peek_nonws();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c < 0) return Failure(error("EOF while parsing an object"));
  return Failure(peek_error("expected `:`"));
}

ReadResult<bool> TextCursor::next_element(bool& first) {
  // The array counterpart of next_key, with the same use of first. True leaves pos_ at the element
  // for the caller to read; false means the closing bracket was consumed. After a comma it returns
  // true even at end of input, and the element's own parse then reports the missing value.
  int c = peek_nonws();
  if (first) {
    first = false;
    if (c == ']') {
      ++pos_;
      return false;
    }
    if (c < 0) return Failure(error("EOF while parsing a list"));
    return true;
  }
  if (c == ',') {
    ++pos_;
    c = peek_nonws();
    if (c == ']') return Failure(peek_error("trailing comma"));
    return true;
  }
  if (c == ']') {
    ++pos_;
    return false;
  }
  if (c < 0) return Failure(error("EOF while parsing a list"));
  return Failure(peek_error("expected `,` or `]`"));
}

// Closes an array whose expected elements the caller has already read. With two expected, [1,2,3]
// fails with trailing characters at the 3, while [1,2,] fails as a trailing comma.
ReadStatus TextCursor::end_fixed_array() {
  int c = peek_nonws();
  if (c == ']') {
    ++pos_;
    return {};
  }
  if (c == ',') {
    ++pos_;
    c = peek_nonws();
    if (c == ']') return Failure(peek_error("trailing comma"));
    return Failure(peek_error("trailing characters"));
  }
  if (c < 0) return Failure(error("EOF while parsing a list"));
  return Failure(peek_error("expected `,` or `]`"));
}

// Builds the error for a value of the wrong kind. Scalars are parsed so that the message can show
// them, as in: invalid type: string "abc", expected followed by the caller's text. If the scalar
// is itself malformed, that syntax error is returned instead. Arrays and objects are named from
// their opening bracket alone and stay unread.
ReadError TextCursor::invalid_type(std::string_view expected) {
  const int c = peek_nonws();
  std::string found;
  switch (c) {
    case -1:
      return error("EOF while parsing a value");
    case 'n':
      if (auto st = parse_literal("null"); !st) return std::move(st.error());
      found = "null";
      break;
    case 't':
    case 'f':
      if (auto st = parse_literal(c == 't' ? "true" : "false"); !st) return std::move(st.error());
      found = c == 't' ? "boolean `true`" : "boolean `false`";
      break;
    case '"': {
      auto s = parse_string();
      if (!s) return std::move(s.error());
      found = "string " + quote_for_message(*s);
      break;
    }
    case '[':
      return peek_error(fmt::format("invalid type: sequence, expected {}", expected));
    case '{':
      return peek_error(fmt::format("invalid type: map, expected {}", expected));
    default:
      if (c == '-' || is_digit(c)) {
        auto n = parse_number();
        if (!n) return std::move(n.error());
        found = describe_number(*n);
        break;
      }
      return peek_error("expected value");
  }
  return error(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Called after the top-level value; only whitespace may remain.
ReadStatus TextCursor::finish() {
  if (peek_nonws() >= 0) return Failure(peek_error("trailing characters"));
  return {};
}

// ---------------------------------------------------------------- messages

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::kUnsigned:
      return fmt::format("integer `{}`", n.u);
    case Number::Kind::kSigned:
      return fmt::format("integer `{}`", n.i);
    case Number::Kind::kFloat:
      break;
  }
  return fmt::format("floating point `{}`", format_float(n.f));
}

std::optional<Number> number_of(const nlohmann::json& value) {
  Number n;
  // The unsigned test must come first, because is_number_integer() is also true for unsigned
  // values, and reading those as int64 would turn values above INT64_MAX negative.
  if (value.is_number_unsigned()) {
    n.kind = Number::Kind::kUnsigned;
    n.u = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    n.kind = Number::Kind::kSigned;
    n.i = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    n.kind = Number::Kind::kFloat;
    n.f = value.get<double>();
  } else {
    return std::nullopt;
  }
  return n;
}

Error to_error(const ReadError& error, const std::string_view* text) {
  std::string message;
  // The path is stored innermost first, so it is walked backwards. Parts that start with a bracket
  // attach without a dot: the stored parts name, [2], items become items[2].name.
  for (auto it = error.path.rbegin(); it != error.path.rend(); ++it) {
    if (!message.empty() && (*it)[0] != '[') message += '.';
    message += *it;
  }
  if (!message.empty()) message += ": ";
  message += error.message;
  // The location is added only when the text is supplied and the error carries a position.
  if (text != nullptr && error.position != kNoPosition) {
    const std::size_t position = std::min(error.position, text->size());
    const std::string_view before = text->substr(0, position);
    std::size_t line = 1;
    for (const char c : before) line += c == '\n' ? 1 : 0;
    const std::size_t line_start = before.rfind('\n');
    const std::size_t column =
        line_start == std::string_view::npos ? position : position - line_start - 1;
    message += fmt::format(" at line {} column {}", line, column);
  }
  return Error(std::move(message));
}

}  // namespace detail

Result<nlohmann::json> parse_value(std::string_view text) {
  return read_text<nlohmann::json>(text);
}

std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // These three types are the ones number_of() accepts, so the optional holds a value here.
      return detail::describe_number(*detail::number_of(value));
    case nlohmann::json::value_t::string:
      return "string " + detail::quote_for_message(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::binary:
      return "byte array";
  }
  return "null";
}

// Works on an already parsed value, so unlike the cursor's version the message carries no line or
// column.
Error invalid_type(const nlohmann::json& value, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

}  // namespace signalyard::common::json
