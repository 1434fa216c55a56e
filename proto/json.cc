/*
 * Parses JSON text into typed values and writes them back, with errors that carry a line and a
 * column. Reader moves one position, pos_, through the text; its steps return false once error_ is
 * filled, and callers pass that false straight up. The codecs look at the next byte with peek_ws,
 * then call the matching parse step or invalid_type. Strings with escapes are decoded into the
 * shared scratch_, so a parsed view must be used or copied before the next string is read. Writer
 * collects its output in out_, escaping strings on the way.
 */
#include "proto/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "proto/error.h"
#include "proto/utf8.h"

namespace korvane::json {
namespace {

// Multiplying kOnes by a byte repeats that byte in the eight lanes of a word; kHighs picks the top
// bit of each lane, where the tests below leave their answer.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Of the eight bytes in `w`, the high bit set for each that equals `c` (and
// maybe for a byte just above one that does): nonzero under kHighs when any
// of them is `c`.
constexpr uint64_t bytes_equal(uint64_t w, uint8_t c) {
  // A lane equal to `c` becomes 0 here. For the quote, 0x22 gives 0, and (0 - 1) & ~0 has its high
  // bit set; the letter 0x41 gives 0x63, and 0x62 & 0x9C is 0.
  const uint64_t x = w ^ (kOnes * c);
  return (x - kOnes) & ~x;
}

// Bytes that end the plain run of a string: the quote, the backslash and
// the control characters.
constexpr std::array<bool, 256> kStringStop = [] {
  // Bytes from 0x80 up are not stops, so UTF-8 sequences stay inside a plain run and are validated
  // separately.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// Takes both letter cases; -1 tells the caller that the byte is no hex digit.
int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1e0 .. 1e308, each the correctly rounded double of its literal.
const std::array<double, 309>& powers_of_ten() {
  // The index is the exponent, and 1e308 is the largest power of ten a double can hold.
  // f64_from_parts uses the table's size as its limit for a one-step conversion.
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (int i = 0; i < 309; ++i) {
      const std::string text = "1e" + std::to_string(i);
      t[i] = std::strtod(text.c_str(), nullptr);
    }
    return t;
  }();
  return table;
}

// True when value * 10 + digit would not fit 64 bits, tested without computing it. The limit is
// 18446744073709551615, so 1844674407370955161 still takes a 5 but not a 6.
bool would_overflow(uint64_t value, uint64_t digit) {
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  return value >= max / 10 && (value > max / 10 || digit > max % 10);
}

// Names a number the way type errors show it: 7 as integer `7`, while a bare -0, which the parser
// keeps as a float, reads as floating point `-0.0`.
std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::U64: return fmt::format("integer `{}`", n.u);
    case Number::I64: return fmt::format("integer `{}`", n.i);
    case Number::F64: break;
  }
  return fmt::format("floating point `{}`", format_double(n.f));
}

}  // namespace

std::string Error::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string_view code_text(Code code) {
  // There is no default case, so compilers that check switches over enums can point at a new code
  // without a text.
  switch (code) {
    case Code::EofWhileParsingList: return "EOF while parsing a list";
    case Code::EofWhileParsingObject: return "EOF while parsing an object";
    case Code::EofWhileParsingString: return "EOF while parsing a string";
    case Code::EofWhileParsingValue: return "EOF while parsing a value";
    case Code::ExpectedColon: return "expected `:`";
    case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Code::ExpectedSomeIdent: return "expected ident";
    case Code::ExpectedSomeValue: return "expected value";
    case Code::InvalidEscape: return "invalid escape";
    case Code::InvalidNumber: return "invalid number";
    case Code::NumberOutOfRange: return "number out of range";
    case Code::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Code::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeAString: return "key must be a string";
    case Code::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Code::TrailingComma: return "trailing comma";
    case Code::TrailingCharacters: return "trailing characters";
    case Code::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Code::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "unknown error";
}

std::string format_double(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
  std::string out;
  // signbit also catches -0.0, which a comparison with zero would miss; from here on the value is
  // not negative.
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  if (value == 0) return out + "0.0";
  // The shortest digits that read back as the value, laid out the way the
  // reader's error texts show floats: plain up to 16 integer digits, a
  // leading "0." down to 1e-5, otherwise an exponent.
  char buffer[64];
  // Without a precision argument to_chars gives the shortest digits that read back as the same
  // double, at most 17, so the buffer cannot run out.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<size_t>(result.ptr - buffer));
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // For 1234.5 the scientific form is 1.2345e+03: digits "12345", exp10 3, length 5, k -1 and kk
  // 4. kk is thus where the decimal point falls, counted from the first digit.
  const int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;
  // A whole number, with the missing zeros filled in. 1e15 has k 15 and kk 16 and is written out
  // in full; 1e16 has kk 17 and becomes "1e16" further down.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: with kk 4, "12345" splits into "1234" and "5".
    out.append(digits, 0, static_cast<size_t>(kk));
    out += '.';
    out.append(digits, static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // For 0.00012 the digits are "12" and kk is -3, so three zeros follow the point. 1e-5 has kk
    // -4 and is the smallest power of ten still written this way.
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    // With more than one digit the point goes after the first: digits "15" with kk 301 give
    // "1.5e300".
    out += digits[0];
    out += '.';
    out.append(digits, 1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// ---- Reader: errors ----

void Reader::set_position(size_t index) {
  const std::string_view before(reinterpret_cast<const char*>(data_), index);
  const size_t last_newline = before.rfind('\n');
  const size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  error_.line = 1 + static_cast<uint64_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  error_.column = index - line_start;
  positioned_ = true;
}

// For errors found after the offending byte was consumed: pos_ already stands behind it. The false
// result lets callers write `return fail(...)`.
bool Reader::fail(Code code) {
  error_.message = code_text(code);
  set_position(pos_);
  return false;
}

// For errors found by peeking: the offending byte is still unread, so the position is one further
// on. At the end of the text there is no such byte, and the cap keeps the index within the text.
bool Reader::fail_peek(Code code) {
  error_.message = code_text(code);
  set_position(std::min(size_, pos_ + 1));
  return false;
}

// Stores a message whose place is not settled yet. Clearing positioned_ lets a later fix_position
// fill it in from wherever the reader then stands.
bool Reader::fail_message(std::string message) {
  error_.message = std::move(message);
  error_.line = 0;
  error_.column = 0;
  positioned_ = false;
  return false;
}

void Reader::fix_position() {
  // A position set by fail or fail_peek is kept, as it is more exact than the current one.
  if (!positioned_) set_position(pos_);
}

// Reports a value of the wrong type and, to name it, reads it first. If that value is itself
// malformed, its syntax error is reported instead. It uses peek, so white space must have been
// skipped before the call.
bool Reader::invalid_type(std::string_view expected, std::string_view expected_tail) {
  std::string found;
  const int c = peek();
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      const bool positive = c != '-';
      // parse_number starts at the first digit and learns the sign from its argument.
      if (!positive) eat();
      Number n;
      if (!parse_number(positive, n)) return false;
      found = describe(n);
      break;
    }
    case '"': {
      eat();
      std::string_view text;
      if (!parse_str(text)) return false;
      // The text goes through quoted_form, so quotes and control characters inside it show up
      // escaped in the message.
      found = "string " + quoted_form(text);
      break;
    }
    // Lists and maps are named by their bracket alone. They are not read, so the position stays in
    // front of the bracket.
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: return fail_peek(Code::ExpectedSomeValue);
  }
  fail_message(fmt::format("invalid type: {}, expected {}{}", found, expected, expected_tail));
  fix_position();
  return false;
}

// `as_value` picks the opening word: 300 with an expected text of "u8" reads "invalid value:
// integer `300`, expected u8" when it is set, and "invalid type" otherwise.
bool Reader::invalid_number(bool as_value, const Number& n, std::string_view expected) {
  fail_message(fmt::format("invalid {}: {}, expected {}", as_value ? "value" : "type", describe(n),
                           expected));
  fix_position();
  return false;
}

// ---- Reader: literals, strings, numbers ----

bool Reader::parse_ident(const char* rest) {
  // The caller has eaten the first letter and passes the rest, such as "rue". A wrong letter is
  // consumed before the failure so that the position names it; text that stops early is an EOF
  // error instead.
  for (const char* p = rest; *p != 0; ++p) {
    if (pos_ >= size_) return fail(Code::EofWhileParsingValue);
    const uint8_t c = data_[pos_++];
    if (c != static_cast<uint8_t>(*p)) return fail(Code::ExpectedSomeIdent);
  }
  return true;
}

// Expects the opening quote to be consumed and stops behind the closing one. Without escapes `out`
// points into the input and nothing is copied; with escapes it points into scratch_, which the
// next call clears.
bool Reader::parse_str(std::string_view& out) {
  size_t start = pos_;
  bool copied = false;
  bool bad_utf8 = false;
  scratch_.clear();
  for (;;) {
    size_t i = pos_;
    uint64_t high = 0;
    // Eight bytes at a time while none of them is a quote, a backslash or a
    // control character.
    while (i + 8 <= size_) {
      uint64_t w;
      std::memcpy(&w, data_ + i, 8);
      // The last term marks control characters: 0x0A - 0x20 sets the high bit, 0x41 - 0x20 does
      // not, and `& ~w` drops bytes that had it set already, such as UTF-8 ones. A borrow can mark
      // a lane wrongly, but only beside a true stop, which the byte loop below then finds.
      const uint64_t stop = bytes_equal(w, '"') | bytes_equal(w, '\\') | ((w - kOnes * 0x20) & ~w);
      if (stop & kHighs) break;
      // Collects the high bits of the run, so that a pure ASCII segment skips the UTF-8 check.
      high |= w;
      i += 8;
    }
    while (i < size_ && !kStringStop[data_[i]]) {
      high |= data_[i];
      ++i;
    }
    pos_ = i;
    if (pos_ == size_) return fail(Code::EofWhileParsingString);
    const std::string_view segment(reinterpret_cast<const char*>(data_ + start), pos_ - start);
    // Bad UTF-8 is remembered rather than reported at once. A broken escape, a control character
    // or a missing end later in the string therefore takes precedence, and the UTF-8 error is
    // placed behind the closing quote.
    if ((high & kHighs) != 0 && !is_valid_utf8(segment)) bad_utf8 = true;
    const uint8_t c = data_[pos_];
    if (c == '"') {
      ++pos_;
      if (bad_utf8) return fail(Code::InvalidUnicodeCodePoint);
      if (copied) {
        scratch_.append(segment);
        out = scratch_;
      } else {
        out = segment;
      }
      return true;
    }
    if (c == '\\') {
      if (!copied) {
        // The unescaped text is at most as long as the rest of the token:
        // room for it at once, instead of doubling through copies.
        scratch_.reserve(token_end() - start);
      }
      // The plain run before the backslash is saved first, because parse_escape appends the
      // decoded character right behind it. The next run then starts after the escape.
      scratch_.append(segment);
      copied = true;
      ++pos_;
      if (!parse_escape()) return false;
      start = pos_;
      continue;
    }
    ++pos_;
    return fail(Code::ControlCharacterWhileParsingString);
  }
}

size_t Reader::token_end() const {
  // The first quote not escaped. From the reading position (an escape)
  // every backslash takes the byte after it along, so the first quote met
  // otherwise is the end. Eight bytes at a time while none is a quote or a
  // backslash: in an escaped document (the manifest kept in state.json)
  // nearly every quote is escaped, and looking for quotes one by one with
  // memchr stopped at each of them.
  size_t i = pos_;
  while (i < size_) {
    while (i + 8 <= size_) {
      uint64_t w;
      std::memcpy(&w, data_ + i, 8);
      if ((bytes_equal(w, '"') | bytes_equal(w, '\\')) & kHighs) break;
      i += 8;
    }
    while (i < size_ && data_[i] != '"' && data_[i] != '\\') ++i;
    if (i >= size_) return size_;
    if (data_[i] == '"') return i;
    // If the backslash is the last byte, this steps past size_; the loop condition then ends the
    // search and size_ is returned.
    i += 2;
  }
  return size_;
}

// The backslash is already consumed. The decoded character is appended to scratch_, so this serves
// parse_str and not the skipping functions.
bool Reader::parse_escape() {
  if (pos_ >= size_) return fail(Code::EofWhileParsingString);
  const uint8_t c = data_[pos_++];
  switch (c) {
    case '"': scratch_ += '"'; return true;
    case '\\': scratch_ += '\\'; return true;
    case '/': scratch_ += '/'; return true;
    case 'b': scratch_ += '\b'; return true;
    case 'f': scratch_ += '\f'; return true;
    case 'n': scratch_ += '\n'; return true;
    case 'r': scratch_ += '\r'; return true;
    case 't': scratch_ += '\t'; return true;
    case 'u': return parse_unicode_escape();
    default: return fail(Code::InvalidEscape);
  }
}

bool Reader::decode_hex(uint16_t& out) {
  if (size_ - pos_ < 4) {
    // With fewer than four bytes left the rest is consumed, so the error is placed at the end of
    // the text.
    pos_ = size_;
    return fail(Code::EofWhileParsingString);
  }
  uint32_t n = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(data_[pos_ + static_cast<size_t>(k)]);
    if (v < 0) ok = false;
    n = (n << 4) | static_cast<uint32_t>(v < 0 ? 0 : v);
  }
  // All four bytes are consumed before a bad digit is reported, which puts the error behind the
  // whole group rather than at the digit.
  pos_ += 4;
  if (!ok) return fail(Code::InvalidEscape);
  out = static_cast<uint16_t>(n);
  return true;
}

bool Reader::parse_unicode_escape() {
  uint16_t n1 = 0;
  if (!decode_hex(n1)) return false;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail(Code::LoneLeadingSurrogateInHexEscape);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(scratch_, n1);
    return true;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  if (pos_ >= size_) return fail(Code::EofWhileParsingString);
  if (data_[pos_++] != '\\') return fail(Code::UnexpectedEndOfHexEscape);
  if (pos_ >= size_) return fail(Code::EofWhileParsingString);
  if (data_[pos_++] != 'u') return fail(Code::UnexpectedEndOfHexEscape);
  uint16_t n2 = 0;
  if (!decode_hex(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(Code::LoneLeadingSurrogateInHexEscape);
  const char32_t cp = ((static_cast<char32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  append_utf8(scratch_, cp);
  return true;
}

// Expects the sign to be consumed and passed as `positive`. `saturate` is stored in saturate_ for
// the helpers below: with it a number beyond the double range becomes infinity, without it
// NumberOutOfRange.
bool Reader::parse_number(bool positive, Number& out, bool saturate) {
  saturate_ = saturate;
  if (pos_ >= size_) return fail(Code::EofWhileParsingValue);
  const uint8_t first = data_[pos_++];
  uint64_t significand = 0;
  if (first == '0') {
    const int next = peek();
    // JSON allows no leading zeros: "0" and "0.5" go on, "01" fails.
    if (next >= '0' && next <= '9') return fail_peek(Code::InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = first - '0';
    for (;;) {
      const int c = peek();
      if (c < '0' || c > '9') break;
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // The integer no longer fits 64 bits and carries on as a float. The digit that did not fit
      // is left unread for parse_long_integer to count.
      if (would_overflow(significand, digit)) {
        out.kind = Number::F64;
        return parse_long_integer(positive, significand, out.f);
      }
      eat();
      significand = significand * 10 + digit;
    }
  } else {
    return fail(Code::InvalidNumber);
  }
  const int c = peek();
  if (c == '.') {
    out.kind = Number::F64;
    return parse_decimal(positive, significand, 0, out.f);
  }
  if (c == 'e' || c == 'E') {
    out.kind = Number::F64;
    return parse_exponent(positive, significand, 0, out.f);
  }
  if (positive) {
    out.kind = Number::U64;
    out.u = significand;
    return true;
  }
  // Negated in unsigned arithmetic, where wrapping is defined. 5 becomes -5 and 2^63 becomes the
  // smallest int64. 0 and anything above 2^63 come out non-negative, which is how the next test
  // recognises them.
  const int64_t negated = static_cast<int64_t>(0 - significand);
  if (negated >= 0) {
    // -0, and negative numbers below the signed range, become floats.
    out.kind = Number::F64;
    out.f = -static_cast<double>(significand);
    // Tells a bare "-0" from other floats. "-0.0" goes through parse_decimal and does not reach
    // this line.
    out.minus_zero = significand == 0;
  } else {
    out.kind = Number::I64;
    out.i = negated;
  }
  return true;
}

// Integer digits that no longer fit are dropped, and each raises the exponent by one.
// 184467440737095516160 keeps its first 19 digits and continues as 1844674407370955161 with
// exponent 2.
bool Reader::parse_long_integer(bool positive, uint64_t significand, double& out) {
  int32_t exponent = 0;
  for (;;) {
    const int c = peek();
    if (c >= '0' && c <= '9') {
      eat();
      ++exponent;
    } else if (c == '.') {
      return parse_decimal(positive, significand, exponent, out);
    } else if (c == 'e' || c == 'E') {
      return parse_exponent(positive, significand, exponent, out);
    } else {
      return f64_from_parts(positive, significand, exponent, out);
    }
  }
}

// Fraction digits join the significand while after_point counts them downwards: 12.34 becomes 1234
// with exponent -2. `exponent` brings in what parse_long_integer dropped.
bool Reader::parse_decimal(bool positive, uint64_t significand, int32_t exponent, double& out) {
  eat();  // the "."
  int32_t after_point = 0;
  for (;;) {
    const int c = peek();
    if (c < '0' || c > '9') break;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (would_overflow(significand, digit)) {
      // Further digits cannot change the value any more.
      while (peek() >= '0' && peek() <= '9') eat();
      const int e = peek();
      if (e == 'e' || e == 'E') return parse_exponent(positive, significand, exponent + after_point, out);
      return f64_from_parts(positive, significand, exponent + after_point, out);
    }
    eat();
    significand = significand * 10 + digit;
    --after_point;
  }
  // Digits that did not fit have returned above, so zero here means that no digit followed the
  // point, as in "1." or "1.e5".
  if (after_point == 0) {
    return fail_peek(peek() < 0 ? Code::EofWhileParsingValue : Code::InvalidNumber);
  }
  const int e = peek();
  if (e == 'e' || e == 'E') return parse_exponent(positive, significand, exponent + after_point, out);
  return f64_from_parts(positive, significand, exponent + after_point, out);
}

// `starting` is the exponent left by dropped or fractional digits, and the written one is added to
// it: 12.5e3 arrives as 125 with -1 and leaves with exponent 2.
bool Reader::parse_exponent(bool positive, uint64_t significand, int32_t starting, double& out) {
  eat();  // the "e"
  bool positive_exp = true;
  if (peek() == '+') {
    eat();
  } else if (peek() == '-') {
    eat();
    positive_exp = false;
  }
  if (pos_ >= size_) return fail(Code::EofWhileParsingValue);
  const uint8_t next = data_[pos_++];
  if (next < '0' || next > '9') return fail(Code::InvalidNumber);
  int32_t exp = next - '0';
  for (;;) {
    const int c = peek();
    if (c < '0' || c > '9') break;
    eat();
    const int32_t digit = c - '0';
    constexpr int32_t max = std::numeric_limits<int32_t>::max();
    if (exp >= max / 10 && (exp > max / 10 || digit > max % 10)) {
      // An exponent beyond any double: zero, or out of range.
      const bool infinite = significand != 0 && positive_exp;
      // A zero significand stays zero whatever the exponent, and a huge negative exponent also
      // gives zero, so neither is out of range.
      if (infinite && !saturate_) return fail(Code::NumberOutOfRange);
      while (peek() >= '0' && peek() <= '9') eat();
      const double magnitude = infinite ? std::numeric_limits<double>::infinity() : 0.0;
      out = positive ? magnitude : -magnitude;
      return true;
    }
    exp = exp * 10 + digit;
  }
  // Summed in 64 bits because two 32-bit exponents can overflow 32. Clamping loses nothing, as
  // values that far out already end as zero or out of range.
  int64_t final_exp = positive_exp ? int64_t{starting} + exp : int64_t{starting} - exp;
  final_exp = std::clamp<int64_t>(final_exp, std::numeric_limits<int32_t>::min(),
                                  std::numeric_limits<int32_t>::max());
  return f64_from_parts(positive, significand, static_cast<int32_t>(final_exp), out);
}

bool Reader::f64_from_parts(bool positive, uint64_t significand, int32_t exponent, double& out) {
  // The reader's own (not correctly rounded) conversion, kept so that the
  // floats named in error texts are the ones the reader would name.
  const auto& pow10 = powers_of_ten();
  double f = static_cast<double>(significand);
  for (;;) {
    // The negation is done unsigned because the smallest int32, which the clamp can produce, has
    // no positive counterpart.
    const uint32_t magnitude = exponent < 0 ? 0u - static_cast<uint32_t>(exponent) : static_cast<uint32_t>(exponent);
    if (magnitude < pow10.size()) {
      if (exponent >= 0) {
        f *= pow10[magnitude];
        if (std::isinf(f) && !saturate_) return fail(Code::NumberOutOfRange);
      } else {
        f /= pow10[magnitude];
      }
      break;
    }
    // Zero cannot be scaled any more: 0e999 is simply 0, not out of range. The test also ends the
    // loop for very small numbers once they have reached zero.
    if (f == 0) break;
    if (exponent >= 0) {
      if (!saturate_) return fail(Code::NumberOutOfRange);
      f = std::numeric_limits<double>::infinity();
      break;
    }
    // Exponents below the table are worked off in steps: 1e-320 is first divided by 1e308, leaving
    // -12, and then by 1e12.
    f /= 1e308;
    exponent += 308;
  }
  out = positive ? f : -f;
  return true;
}

// ---- Reader: skipping ----

bool Reader::ignore_str() {
  // Follows parse_str for a string nobody needs: stops and escapes are checked, but nothing is
  // copied, and neither UTF-8 nor the pairing of surrogates is looked at.
  for (;;) {
    while (pos_ < size_ && !kStringStop[data_[pos_]]) ++pos_;
    if (pos_ == size_) return fail(Code::EofWhileParsingString);
    const uint8_t c = data_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c != '\\') return fail(Code::ControlCharacterWhileParsingString);
    ++pos_;
    if (pos_ >= size_) return fail(Code::EofWhileParsingString);
    const uint8_t e = data_[pos_++];
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u': {
        // Whether the code unit is valid does not matter for a skipped value.
        uint16_t ignored;
        if (!decode_hex(ignored)) return false;
        break;
      }
      default: return fail(Code::InvalidEscape);
    }
  }
}

bool Reader::ignore_integer() {
  // A minus sign must be consumed already. At the end of the text the 0 stands in for a byte that
  // is no digit, so a lone "-" fails as an invalid number.
  const int first = pos_ < size_ ? data_[pos_++] : 0;
  if (first == '0') {
    const int c = peek();
    if (c >= '0' && c <= '9') return fail_peek(Code::InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    while (peek() >= '0' && peek() <= '9') eat();
  } else {
    return fail(Code::InvalidNumber);
  }
  int c = peek();
  if (c == '.') {
    eat();
    bool digit = false;
    while (peek() >= '0' && peek() <= '9') {
      eat();
      digit = true;
    }
    if (!digit) return fail_peek(Code::InvalidNumber);
    c = peek();
  }
  if (c == 'e' || c == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    const int d = pos_ < size_ ? data_[pos_++] : 0;
    // An exponent needs at least one digit. Its size is not checked, so 1e999 is skipped without
    // an error.
    if (d < '0' || d > '9') return fail(Code::InvalidNumber);
    while (peek() >= '0' && peek() <= '9') eat();
  }
  return true;
}

bool Reader::ignore_value() {
  // Iterative, so that a skipped value may nest to any depth.
  std::string frames;
  // The innermost open bracket is kept here and the outer ones in `frames`, so a flat list or
  // object pushes nothing. Zero means that no container is open.
  char enclosing = 0;
  for (;;) {
    const int peeked = peek_ws();
    if (peeked < 0) return fail_peek(Code::EofWhileParsingValue);
    char frame = 0;
    switch (peeked) {
      case 'n': eat(); if (!parse_ident("ull")) return false; break;
      case 't': eat(); if (!parse_ident("rue")) return false; break;
      case 'f': eat(); if (!parse_ident("alse")) return false; break;
      case '-': eat(); if (!ignore_integer()) return false; break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (!ignore_integer()) return false;
        break;
      case '"': eat(); if (!ignore_str()) return false; break;
      case '[':
      case '{':
        // Going one level deeper: the container around this bracket moves to the stack, and the
        // new one becomes the current frame.
        if (enclosing != 0) frames += enclosing;
        enclosing = 0;
        eat();
        frame = static_cast<char>(peeked);
        break;
      default: return fail_peek(Code::ExpectedSomeValue);
    }
    bool accept_comma;
    if (frame != 0) {
      // Directly after an opening bracket a comma is wrong, but a closing bracket is fine.
      accept_comma = false;
    } else if (enclosing != 0) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!frames.empty()) {
      frame = frames.back();
      frames.pop_back();
      accept_comma = true;
    } else {
      return true;
    }
    // Runs after a value or an opening bracket and closes as many containers as end here. For the
    // "]]" in "[[1]]" it goes round twice, taking the outer bracket from `frames` after the first.
    for (;;) {
      const int c = peek_ws();
      // After the comma the outer loop expects another value, or a key for an object. "[1,]"
      // therefore fails there with ExpectedSomeValue.
      if (c == ',' && accept_comma) {
        eat();
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        eat();
        if (frames.empty()) return true;
        frame = frames.back();
        frames.pop_back();
        accept_comma = true;
        continue;
      }
      if (c < 0) {
        return fail_peek(frame == '[' ? Code::EofWhileParsingList : Code::EofWhileParsingObject);
      }
      if (accept_comma) {
        return fail_peek(frame == '[' ? Code::ExpectedListCommaOrEnd : Code::ExpectedObjectCommaOrEnd);
      }
      // Reached only right after an opening bracket, when the container is not empty and its first
      // entry follows.
      break;
    }
    // In an object the key and colon are skipped here, so that the next round of the outer loop
    // starts at the value, just as in a list.
    if (frame == '{') {
      const int c = peek_ws();
      if (c == '"') {
        eat();
      } else if (c < 0) {
        return fail_peek(Code::EofWhileParsingObject);
      } else {
        return fail_peek(Code::KeyMustBeAString);
      }
      if (!ignore_str()) return false;
      const int colon = peek_ws();
      if (colon == ':') {
        eat();
      } else if (colon < 0) {
        return fail_peek(Code::EofWhileParsingObject);
      } else {
        return fail_peek(Code::ExpectedColon);
      }
    }
    enclosing = frame;
  }
}

// ---- Reader: lists and objects ----

bool Reader::next_element(bool& first, bool& has) {
  // The opening bracket must be consumed, and `first` must start as true and be kept between
  // calls. The closing bracket is seen but left unread for end_seq. On success `has` tells whether
  // the reader now stands at an element.
  int c = peek_ws();
  if (c == ']') {
    has = false;
    return true;
  }
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return fail_peek(Code::ExpectedListCommaOrEnd);
    first = false;
  } else {
    return fail_peek(Code::EofWhileParsingList);
  }
  // Reached after a comma, since a "]" in first place has returned above.
  if (c == ']') return fail_peek(Code::TrailingComma);
  if (c < 0) return fail_peek(Code::EofWhileParsingValue);
  has = true;
  return true;
}

bool Reader::next_key(bool& first, std::string_view& key, bool& has) {
  // The counterpart of next_element for objects, leaving the "}" for end_map. `key` is a view from
  // parse_str and can be overwritten as soon as the member's value is read.
  int c = peek_ws();
  if (c == '}') {
    has = false;
    return true;
  }
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return fail_peek(Code::ExpectedObjectCommaOrEnd);
    first = false;
  } else {
    return fail_peek(Code::EofWhileParsingObject);
  }
  if (c == '"') {
    eat();
    has = true;
    return parse_str(key);
  }
  if (c == '}') return fail_peek(Code::TrailingComma);
  if (c < 0) return fail_peek(Code::EofWhileParsingValue);
  return fail_peek(Code::KeyMustBeAString);
}

bool Reader::object_colon() {
  const int c = peek_ws();
  if (c == ':') {
    eat();
    return true;
  }
  return fail_peek(c < 0 ? Code::EofWhileParsingObject : Code::ExpectedColon);
}

bool Reader::end_seq(bool ok) {
  // `ok` says whether the elements were read without error. If not, the first error is kept and
  // nothing is reported over it. The bracket or comma is consumed all the same, which moves the
  // place a later fix_position would use.
  const int c = peek_ws();
  if (c == ']') {
    eat();
    return ok;
  }
  if (c == ',') {
    eat();
    const int d = peek_ws();
    if (!ok) return false;
    return fail_peek(d == ']' ? Code::TrailingComma : Code::TrailingCharacters);
  }
  if (!ok) return false;
  return fail_peek(c < 0 ? Code::EofWhileParsingList : Code::TrailingCharacters);
}

bool Reader::end_map(bool ok) {
  // As in end_seq, an earlier failure keeps its own error. A comma is reported without being
  // consumed, whatever follows it.
  const int c = peek_ws();
  if (c == '}') {
    eat();
    return ok;
  }
  if (!ok) return false;
  if (c == ',') return fail_peek(Code::TrailingComma);
  return fail_peek(c < 0 ? Code::EofWhileParsingObject : Code::TrailingCharacters);
}

bool Reader::end() {
  // White space may follow the value, but nothing else.
  if (peek_ws() >= 0) return fail_peek(Code::TrailingCharacters);
  return true;
}

bool Reader::count_rest(bool& first, size_t& count) {
  for (;;) {
    // Skips what is left of a list and adds it to `count`, which is not reset here, so the caller
    // can start from the elements already read. The "]" stays unread.
    bool has = false;
    if (!next_element(first, has)) return false;
    if (!has) return true;
    if (!ignore_value()) return false;
    ++count;
  }
}

// ---- record errors ----

bool fail_duplicate(Reader& r, std::string_view name) {
  // Like the other record errors below, this leaves the position open until fix_position is
  // called.
  return r.fail_message(fmt::format("duplicate field `{}`", name));
}

bool fail_missing(Reader& r, std::string_view name) {
  return r.fail_message(fmt::format("missing field `{}`", name));
}

// Two found of three reads "invalid length 2, expected struct P with 3 elements" for a record
// called P; the plural ending is dropped for one field.
bool fail_short_list(Reader& r, size_t found, std::string_view record, size_t fields) {
  return r.fail_message(fmt::format("invalid length {}, expected struct {} with {} element{}", found,
                                    record, fields, fields == 1 ? "" : "s"));
}

bool fail_too_long(Reader& r, size_t length) {
  return r.fail_message(fmt::format("invalid length {}, expected fewer elements in array", length));
}

// `expected` is used when something other than a number is found. The kind and range of the number
// in `n` are left for the caller to judge.
bool read_number(Reader& r, Number& n, std::string_view expected) {
  const int c = r.peek_ws();
  if (c < 0) return r.fail_peek(Code::EofWhileParsingValue);
  // Beyond the double range is still just out of the field's range, so it
  // is refused by the field, with the other out-of-range numbers.
  if (c == '-') {
    r.eat();
    return r.parse_number(false, n, true);
  }
  if (c >= '0' && c <= '9') return r.parse_number(true, n, true);
  return r.invalid_type(expected);
}

// ---- field types ----

bool Codec<bool>::read(Reader& r, bool& out) {
  const int c = r.peek_ws();
  if (c < 0) return r.fail_peek(Code::EofWhileParsingValue);
  if (c == 't') {
    r.eat();
    if (!r.parse_ident("rue")) return false;
    out = true;
    return true;
  }
  if (c == 'f') {
    r.eat();
    if (!r.parse_ident("alse")) return false;
    out = false;
    return true;
  }
  return r.invalid_type("a boolean");
}

bool Codec<std::filesystem::path>::read(Reader& r, std::filesystem::path& out) {
  const int c = r.peek_ws();
  if (c < 0) return r.fail_peek(Code::EofWhileParsingValue);
  if (c != '"') return r.invalid_type("path string");
  r.eat();
  std::string_view text;
  if (!r.parse_str(text)) return false;
  // Copied into a string of its own, because the view may point into scratch_.
  out = std::filesystem::path(std::string(text));
  return true;
}

bool Codec<std::filesystem::path>::write(Writer& w, const std::filesystem::path& value) {
  // JSON text has to be UTF-8, so a path that is not cannot be represented. The check comes before
  // the path is written.
  if (!is_valid_utf8(value.native())) return w.fail("path contains invalid UTF-8 characters");
  w.string(value.native());
  return true;
}

// ---- held values ----

bool Codec<JsonValue>::read(Reader& r, JsonValue& out) {
  const int c = r.peek_ws();
  if (c < 0) return r.fail_peek(Code::EofWhileParsingValue);
  switch (c) {
    case 'n':
      r.eat();
      if (!r.parse_ident("ull")) return false;
      out.data = nullptr;
      return true;
    case 't':
      r.eat();
      if (!r.parse_ident("rue")) return false;
      out.data = true;
      return true;
    case 'f':
      r.eat();
      if (!r.parse_ident("alse")) return false;
      out.data = false;
      return true;
    case '"': {
      r.eat();
      std::string_view text;
      if (!r.parse_str(text)) return false;
      // The view may point into scratch_, so the held value takes its own copy.
      out.data = std::string(text);
      return true;
    }
    case '[': {
      JsonValue::Array items;
      if (!Codec<std::vector<JsonValue>>::read(r, items)) return false;
      out.data = std::move(items);
      return true;
    }
    case '{': {
      JsonValue::Object members;
      const bool ok = read_members(r, "a map", [&](std::string name, Reader& reader) {
        JsonValue value;
        // Calls itself for the member's value. Members are gathered in the order they are read,
        // repeats included, and put in order afterwards.
        if (!read(reader, value)) return false;
        members.emplace_back(std::move(name), std::move(value));
        return true;
      });
      if (!ok) return false;
      // Sorted by name; of a repeated name the later value stays.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      JsonValue::Object unique;
      unique.reserve(members.size());
      for (auto& member : members) {
        // The sort is stable, so repeats stand side by side in document order. {"b":1,"a":2,"b":3}
        // is sorted to a:2, b:1, b:3; the last then replaces the value before it, leaving a:2,
        // b:3.
        if (!unique.empty() && unique.back().first == member.first) {
          unique.back().second = std::move(member.second);
        } else {
          unique.push_back(std::move(member));
        }
      }
      out.data = std::move(unique);
      return true;
    }
    default:
      break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    // The number is checked as the reader would read it, then kept as the
    // text it was written as.
    const size_t start = r.position();
    Number n;
    if (!read_number(r, n, "any valid JSON value")) return false;
    std::string text(r.slice(start, r.position()));
    // Keeping the text means that writing the value back loses no digits: 1.10 stays 1.10, and a
    // number beyond the double range survives too.
    out.data = JsonValue::NumberText{std::move(text)};
    return true;
  }
  return r.fail_peek(Code::ExpectedSomeValue);
}

bool Codec<JsonValue>::write(Writer& w, const JsonValue& value) {
  // One overload per kind of value. Lists and objects call the codecs again for their items, and a
  // false from an item is passed up at once.
  struct Visitor {
    Writer& w;
    bool operator()(std::nullptr_t) const {
      w.raw("null");
      return true;
    }
    bool operator()(bool b) const { return Codec<bool>::write(w, b); }
    bool operator()(const JsonValue::NumberText& n) const {
      w.raw(n.text);
      return true;
    }
    bool operator()(const std::string& s) const {
      w.string(s);
      return true;
    }
    bool operator()(const JsonValue::Array& a) const { return Codec<std::vector<JsonValue>>::write(w, a); }
    bool operator()(const JsonValue::Object& o) const {
      w.open('{');
      bool first = true;
      for (const auto& [name, item] : o) {
        w.member(name, first);
        first = false;
        if (!Codec<JsonValue>::write(w, item)) return false;
      }
      w.close('}', !o.empty());
      return true;
    }
  };
  return std::visit(Visitor{w}, value.data);
}

bool Codec<HeldText>::read(Reader& r, HeldText& out) {
  // Moves past white space first, so that the slice begins at the value itself.
  r.peek_ws();
  const size_t start = r.position();
  // The value is checked for syntax but not built. Its text is kept byte for byte, including white
  // space inside it.
  if (!r.ignore_value()) return false;
  out.text.assign(r.slice(start, r.position()));
  return true;
}

Parsed<std::string> held_members_text(const HeldText& held) {
  Reader r(held.text, true);
  // Anything but an object is handed back unchanged and is not parsed here.
  if (r.peek_ws() != '{') return held.text;
  // The map orders the members by name. Their values are read as held texts, so nested objects
  // keep their own order and spacing.
  std::map<std::string, HeldText> members;
  if (!Codec<std::map<std::string, HeldText>>::read(r, members)) {
    // A position would count from the start of the held text, not of the document it was taken
    // from, so it is removed.
    return std::unexpected(without_position(r.take_error()));
  }
  Writer w(false);
  Codec<std::map<std::string, HeldText>>::write(w, members);
  return std::move(w.out());
}

// Null for a value that is not an object as well as for an unknown key. The binary search relies
// on members sorted by name, as Codec<JsonValue>::read leaves them; an object built by hand must
// keep that order. The pointer refers into this value and lasts no longer than the member does.
const JsonValue* JsonValue::find(std::string_view key) const {
  const Object* object = as_object();
  if (object == nullptr) return nullptr;
  const auto it = std::lower_bound(object->begin(), object->end(), key,
                                   [](const auto& member, std::string_view k) { return member.first < k; });
  if (it == object->end() || it->first != key) return nullptr;
  return &it->second;
}

Parsed<JsonValue> parse_value(std::string_view text) { return from_json<JsonValue>(text); }

std::string value_text(const JsonValue& value) {
  // Numbers appear as the text they were read from, and object members in their stored order.
  Writer w(false);
  Codec<JsonValue>::write(w, value);
  return std::move(w.out());
}

Error without_position(Error error) {
  error.line = 0;
  error.column = 0;
  return error;
}

// ---- Writer ----

void Writer::newline() {
  // Two spaces for each level of depth_.
  out_ += '\n';
  out_.append(static_cast<size_t>(depth_) * 2, ' ');
}

void Writer::string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  spill(kPiece);
  out_ += '"';
  // `start` is the first byte not yet copied. Runs without escapes are appended in one go rather
  // than byte by byte, and bytes from 0x80 up pass through as they are.
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      if (i - start < kPiece) continue;
      // A long run without escapes: handed over in pieces.
      out_.append(text, start, i - start);
      // The byte at i has not been copied yet, so it opens the next run.
      start = i;
      spill(kPiece);
      continue;
    }
    out_.append(text, start, i - start);
    // Skips the byte being escaped, which the switch writes in its escaped form.
    start = i + 1;
    spill(kPiece);
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\t': out_ += "\\t"; break;
      case '\n': out_ += "\\n"; break;
      case '\f': out_ += "\\f"; break;
      case '\r': out_ += "\\r"; break;
      default:
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 0xF];
        break;
    }
  }
  out_.append(text, start, text.size() - start);
  out_ += '"';
}

void Writer::integer(int64_t value) {
  // The longest values take 20 characters, sign included, so to_chars cannot run out of room.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void Writer::integer(uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

}  // namespace korvane::json
