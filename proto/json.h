// The JSON codec of every record the program reads or writes: a pull reader
// over the bytes of one JSON text, a writer with a compact and a pretty form,
// and a generic held value (`JsonValue`). The reader's error texts and their
// " at line L column C" positions are part of what the program shows and
// stores, so they are produced here exactly, by the rules of the common Rust
// JSON reader whose messages the service and the page already know; no
// packaged C++ JSON library gives those texts, which is why the codec is our
// own.
//
// A record is declared once, as a struct with
//   static constexpr std::string_view json_name = "Challenge";
//   static constexpr auto json_fields() {
//     return std::tuple{json::field("nonce", &Challenge::nonce), ...};
//   }
// and both reading (object form and list form) and writing come from that
// declaration. Tagged unions declare `json_tag_field` and a `Value` variant
// whose alternatives are records with a `json_tag`.
//
// Everything here is a pure function of its input or a value owned by one
// caller; readers and writers are not shared between threads.
#pragma once

#include <functional>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace korvane::json {

// A refusal of the reader or the writer. `line` 0 means the error has no
// position (a writer's error, or one found in a held value).
struct Error {
  std::string message;
  uint64_t line = 0;
  uint64_t column = 0;

  // "{message} at line {line} column {column}", or the bare message.
  std::string text() const;
  bool operator==(const Error&) const = default;
};

template <typename T>
using Parsed = std::expected<T, Error>;

// The reader's own texts for malformed JSON.
enum class Code : uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};
std::string_view code_text(Code code);

// A JSON number as the reader classifies it: an integer that fits 64 bits
// (unsigned when not negative), else a double. `-0` is the double -0.0 with
// `minus_zero` set, so that integer fields can tell it from "-0.0" and "-0e0".
struct Number {
  enum Kind : uint8_t { U64, I64, F64 };
  Kind kind = U64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  bool minus_zero = false;
};

// The shortest text that reads back as `value`, in the reader's error form
// ("1.0", "1e300", "0.001").
std::string format_double(double value);

// Pull reader over one JSON text. Every operation returns false after
// storing the first error; the caller then stops and passes it on.
class Reader {
 public:
  // `value_mode`: the text is the compact form of a held value, so errors
  // carry no position and an overlong list is refused by its length.
  explicit Reader(std::string_view text, bool value_mode = false)
      : data_(reinterpret_cast<const uint8_t*>(text.data())), size_(text.size()),
        value_mode_(value_mode) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips white space and answers the next byte, -1 at the end.
  int peek_ws() {
    while (pos_ < size_) {
      const uint8_t c = data_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++pos_;
    }
    return -1;
  }
  void eat() { ++pos_; }

  // Failures. `fail` places the error at the reading position, `fail_peek`
  // at the byte after it; `fail_message` leaves the position to the
  // enclosing value (`fix_position`).
  bool fail(Code code);
  bool fail_peek(Code code);
  bool fail_message(std::string message);
  void fix_position();
  // Reads the value at the reading position to describe it, then refuses it
  // as "invalid type: {found}, expected {expected}{expected_tail}".
  bool invalid_type(std::string_view expected, std::string_view expected_tail = {});
  bool invalid_number(bool as_value, const Number& n, std::string_view expected);

  // The rest of a literal after its first byte ("ull" of null).
  bool parse_ident(const char* rest);
  // A string after its opening quote, escapes decoded. The view lives until
  // the next string is read.
  bool parse_str(std::string_view& out);
  // Stores a text that parse_str just answered in `out`: the unescaped
  // copy is handed over instead of copied again (a manifest kept as an
  // escaped string in a larger record is megabytes).
  void store_str(std::string_view text, std::string& out) {
    if (!text.empty() && text.data() == scratch_.data()) {
      out.swap(scratch_);
    } else {
      out.assign(text);
    }
  }
  // A number after its sign (the "-" already eaten when not positive).
  // `saturate`: a number beyond the double range reads as an infinity
  // instead of being refused as out of range.
  bool parse_number(bool positive, Number& out, bool saturate = false);
  // Checks and skips one value of any kind.
  bool ignore_value();

  // Nesting guard around every list and object read as a value: 128
  // levels read, the 129th is refused.
  bool enter() {
    if (remaining_depth_ == 0) return fail_peek(Code::RecursionLimitExceeded);
    --remaining_depth_;
    return true;
  }
  void leave() { ++remaining_depth_; }

  // Inside a list: the next element's start (`has`), or its end.
  bool next_element(bool& first, bool& has);
  // Inside an object: the next member's name (`has`), or its end.
  bool next_key(bool& first, std::string_view& key, bool& has);
  bool object_colon();
  // After the inside of a list or object was read (`ok`) or refused: steps
  // over the closing bracket and, when `ok`, refuses what stands there.
  bool end_seq(bool ok);
  bool end_map(bool ok);
  // After the last value: only white space may follow.
  bool end();
  // Value mode: counts and skips the elements left in a list.
  bool count_rest(bool& first, size_t& count);

  bool value_mode() const { return value_mode_; }
  size_t position() const { return pos_; }
  std::string_view slice(size_t from, size_t to) const {
    return {reinterpret_cast<const char*>(data_) + from, to - from};
  }
  // The text from the reading position to its end.
  std::string_view rest() const { return slice(pos_, size_); }
  Error take_error() { return std::move(error_); }
  const Error& error() const { return error_; }

 private:
  // Where the string whose first escape is at the reading position ends
  // (its closing quote), or the end of the input.
  size_t token_end() const;
  bool parse_escape();
  bool parse_unicode_escape();
  bool decode_hex(uint16_t& out);
  bool ignore_str();
  bool ignore_integer();
  bool parse_decimal(bool positive, uint64_t significand, int32_t exponent, double& out);
  bool parse_exponent(bool positive, uint64_t significand, int32_t exponent, double& out);
  bool parse_long_integer(bool positive, uint64_t significand, double& out);
  bool f64_from_parts(bool positive, uint64_t significand, int32_t exponent, double& out);
  int peek() const { return pos_ < size_ ? data_[pos_] : -1; }
  void set_position(size_t index);

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  int remaining_depth_ = 128;
  bool value_mode_;
  bool saturate_ = false;
  bool positioned_ = false;
  Error error_;
  std::string scratch_;
};

// Writer of one JSON text into memory. Only the writer's own checks fail
// (a path that is not valid UTF-8); the codecs stop and report that.
class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}

  void open(char bracket) {
    out_ += bracket;
    ++depth_;
  }
  void close(char bracket, bool had_values) {
    --depth_;
    if (pretty_ && had_values) newline();
    out_ += bracket;
  }
  void member(std::string_view name, bool first) {
    if (!first) out_ += ',';
    if (pretty_) newline();
    string(name);
    if (pretty_) {
      out_ += ": ";
    } else {
      out_ += ':';
    }
  }
  void element(bool first) {
    if (!first) out_ += ',';
    if (pretty_) newline();
  }
  void string(std::string_view text);
  void raw(std::string_view text) { out_ += text; }
  void integer(int64_t value);
  void integer(uint64_t value);
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  std::string& out() { return out_; }
  const std::string& error() const { return error_; }

  // From now on the text goes to `sink` in pieces of about kPiece bytes
  // instead of growing in memory: a record holding a long text (a build's
  // manifest) is written without a copy of its whole encoding. `finish`
  // hands over the rest; false when the sink failed.
  void stream_to(std::function<bool(std::string_view)> sink) { sink_ = std::move(sink); }
  bool finish() {
    spill(0);
    return !sink_failed_;
  }

 private:
  static constexpr size_t kPiece = 65536;
  void newline();
  void spill(size_t above) {
    if (!sink_ || out_.size() <= above) return;
    if (!sink_failed_ && !sink_(out_)) sink_failed_ = true;
    out_.clear();
  }

  std::string out_;
  std::string error_;
  int depth_ = 0;
  bool pretty_;
  std::function<bool(std::string_view)> sink_;
  bool sink_failed_ = false;
};

// A JSON value held without being interpreted: object members sorted by the
// bytes of their names (of a repeated name the later value stays), numbers
// kept as their text so that a record read from the value later sees them
// exactly as written.
class JsonValue {
 public:
  struct NumberText {
    std::string text;
    bool operator==(const NumberText&) const = default;
  };
  using Array = std::vector<JsonValue>;
  using Object = std::vector<std::pair<std::string, JsonValue>>;
  using Data = std::variant<std::nullptr_t, bool, NumberText, std::string, Array, Object>;

  JsonValue() : data(nullptr) {}
  JsonValue(Data d) : data(std::move(d)) {}  // NOLINT: implicit by design

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
  const Object* as_object() const { return std::get_if<Object>(&data); }
  const Array* as_array() const { return std::get_if<Array>(&data); }
  const std::string* as_string() const { return std::get_if<std::string>(&data); }
  // The member named `key` of an object, or null.
  const JsonValue* find(std::string_view key) const;

  bool operator==(const JsonValue&) const = default;

  Data data;
};

// A JSON value kept as the text it was written in, checked for its syntax
// only, as a skipped member is: nothing in it is decoded, range-checked or
// limited in depth until a record is read from it (`from_held`). What is
// never read can therefore never refuse the text that holds it.
struct HeldText {
  std::string text;
  bool operator==(const HeldText&) const = default;
};

// ---- declarations of records ----

// What a reader takes for a field the input leaves out.
enum class Absent : uint8_t {
  required,   // refused ("missing field"), except that an optional reads as none
  defaulted,  // the member's initial value, also when a list ends early
};

template <typename C, typename M>
struct Field {
  std::string_view name;
  M C::*member;
  Absent absent;
  using Type = M;
};

template <typename C, typename M>
constexpr Field<C, M> field(std::string_view name, M C::*member, Absent absent = Absent::required) {
  return Field<C, M>{name, member, absent};
}

template <typename T>
concept Record = requires {
  T::json_fields();
  T::json_name;
};

template <typename T>
concept TaggedUnion = requires {
  T::json_tag_field;
  typename T::Value;
};

template <typename T>
struct Codec;

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// ---- field types ----

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out) {
    const int c = r.peek_ws();
    if (c < 0) return r.fail_peek(Code::EofWhileParsingValue);
    if (c != '"') return r.invalid_type("a string");
    r.eat();
    std::string_view text;
    if (!r.parse_str(text)) return false;
    r.store_str(text, out);
    return true;
  }
  static bool write(Writer& w, const std::string& value) {
    w.string(value);
    return true;
  }
};

// A member that a record requires to be there but whose value is not kept:
// checked to be JSON and skipped. Written as null.
struct Skipped {
  bool operator==(const Skipped&) const = default;
};

template <>
struct Codec<Skipped> {
  static bool read(Reader& r, Skipped&) { return r.ignore_value(); }
  static bool write(Writer& w, const Skipped&) {
    w.raw("null");
    return true;
  }
};

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out);
  static bool write(Writer& w, bool value) {
    w.raw(value ? "true" : "false");
    return true;
  }
};

template <typename T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else static_assert(sizeof(T) == 0, "no JSON name for this integer type");
}

// Reads a number for an integer field; `n` holds it on success.
bool read_number(Reader& r, Number& n, std::string_view expected);

template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static bool read(Reader& r, T& out) {
    constexpr std::string_view expected = integer_name<T>();
    Number n;
    if (!read_number(r, n, expected)) return false;
    switch (n.kind) {
      case Number::U64:
        if (n.u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
          return r.invalid_number(true, n, expected);
        }
        out = static_cast<T>(n.u);
        return true;
      case Number::I64:
        if (std::is_unsigned_v<T> || n.i < static_cast<int64_t>(std::numeric_limits<T>::min())) {
          return r.invalid_number(true, n, expected);
        }
        out = static_cast<T>(n.i);
        return true;
      case Number::F64:
        // `-0` is the integer 0, except where unsigned values are written
        // without a minus sign at all.
        if (n.minus_zero && !std::is_same_v<T, uint64_t>) {
          out = 0;
          return true;
        }
        break;
    }
    return r.invalid_number(false, n, expected);
  }
  static bool write(Writer& w, T value) {
    if constexpr (std::is_signed_v<T>) {
      w.integer(static_cast<int64_t>(value));
    } else {
      w.integer(static_cast<uint64_t>(value));
    }
    return true;
  }
};

// A folder path: its text. Not valid UTF-8 cannot be written.
template <>
struct Codec<std::filesystem::path> {
  static bool read(Reader& r, std::filesystem::path& out);
  static bool write(Writer& w, const std::filesystem::path& value);
};

template <typename T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& out) {
    if (r.peek_ws() == 'n') {
      r.eat();
      if (!r.parse_ident("ull")) return false;
      out.reset();
      return true;
    }
    out.emplace();
    return Codec<T>::read(r, *out);
  }
  static bool write(Writer& w, const std::optional<T>& value) {
    if (!value) {
      w.raw("null");
      return true;
    }
    return Codec<T>::write(w, *value);
  }
};

// Reads a list: `begin()` once its opening bracket has been found, then
// `element(reader)` for each element, which reads it (false: refused).
template <typename Begin, typename Element>
bool read_elements(Reader& r, Begin&& begin, Element&& element) {
  const int c = r.peek_ws();
  if (c < 0) return r.fail_peek(Code::EofWhileParsingValue);
  if (c != '[') return r.invalid_type("a sequence");
  if (!r.enter()) return false;
  begin();
  r.eat();
  bool ok = true;
  bool first = true;
  for (;;) {
    bool has = false;
    if (!r.next_element(first, has)) {
      ok = false;
      break;
    }
    if (!has) break;
    if (!element(r)) {
      ok = false;
      break;
    }
  }
  r.leave();
  ok = r.end_seq(ok);
  if (!ok) r.fix_position();
  return ok;
}

// A list of values; a record may specialize Codec for its own lists and
// take this one's writing.
template <typename T>
struct ListCodec {
  static bool read(Reader& r, std::vector<T>& out) {
    return read_elements(r, [] {}, [&](Reader& reader) {
      out.emplace_back();
      return Codec<T>::read(reader, out.back());
    });
  }
  static bool write(Writer& w, const std::vector<T>& value) {
    w.open('[');
    bool first = true;
    for (const T& item : value) {
      w.element(first);
      first = false;
      if (!Codec<T>::write(w, item)) return false;
    }
    w.close(']', !value.empty());
    return true;
  }
};

template <typename T>
struct Codec<std::vector<T>> : ListCodec<T> {};

// A pair is written as a list of its two values.
template <typename A, typename B>
struct Codec<std::pair<A, B>> {
  static bool write(Writer& w, const std::pair<A, B>& value) {
    w.open('[');
    w.element(true);
    if (!Codec<A>::write(w, value.first)) return false;
    w.element(false);
    if (!Codec<B>::write(w, value.second)) return false;
    w.close(']', true);
    return true;
  }
};

// The members of an object read as a map ("a map" when it is no object):
// `on_member(name, reader)` reads each value.
template <typename F>
bool read_members(Reader& r, std::string_view expected, F&& on_member) {
  const int c = r.peek_ws();
  if (c < 0) return r.fail_peek(Code::EofWhileParsingValue);
  if (c != '{') return r.invalid_type(expected);
  if (!r.enter()) return false;
  r.eat();
  bool ok = true;
  bool first = true;
  std::string name;
  for (;;) {
    bool has = false;
    std::string_view key;
    if (!r.next_key(first, key, has)) {
      ok = false;
      break;
    }
    if (!has) break;
    name.assign(key);
    if (!r.object_colon() || !on_member(std::move(name), r)) {
      ok = false;
      break;
    }
  }
  r.leave();
  ok = r.end_map(ok);
  if (!ok) r.fix_position();
  return ok;
}

// A map keyed by text: members in ascending byte order of the keys; of a key
// given twice the later value wins.
template <typename V>
struct Codec<std::map<std::string, V>> {
  static bool read(Reader& r, std::map<std::string, V>& out) {
    return read_members(r, "a map", [&](std::string name, Reader& reader) {
      V value{};
      if (!Codec<V>::read(reader, value)) return false;
      out.insert_or_assign(std::move(name), std::move(value));
      return true;
    });
  }
  static bool write(Writer& w, const std::map<std::string, V>& value) {
    w.open('{');
    bool first = true;
    for (const auto& [key, item] : value) {
      w.member(key, first);
      first = false;
      if (!Codec<V>::write(w, item)) return false;
    }
    w.close('}', !value.empty());
    return true;
  }
};

template <>
struct Codec<JsonValue> {
  static bool read(Reader& r, JsonValue& out);
  static bool write(Writer& w, const JsonValue& value);
};

template <>
struct Codec<HeldText> {
  static bool read(Reader& r, HeldText& out);
  static bool write(Writer& w, const HeldText& value) {
    w.raw(value.text);
    return true;
  }
};

// ---- records ----

template <typename T>
constexpr size_t field_count() {
  return std::tuple_size_v<decltype(T::json_fields())>;
}

template <Record T>
struct Codec<T> {
  static constexpr auto fields = T::json_fields();
  static constexpr size_t count = std::tuple_size_v<decltype(fields)>;
  static_assert(count <= 64, "a record has at most 64 fields");

  static bool read(Reader& r, T& out) {
    const int c = r.peek_ws();
    if (c < 0) return r.fail_peek(Code::EofWhileParsingValue);
    bool ok;
    if (c == '{') {
      if (!r.enter()) return false;
      r.eat();
      ok = read_object(r, out, std::make_index_sequence<count>{});
      r.leave();
      ok = r.end_map(ok);
    } else if (c == '[') {
      if (!r.enter()) return false;
      r.eat();
      ok = read_list(r, out, std::make_index_sequence<count>{});
      r.leave();
      ok = r.end_seq(ok);
    } else {
      return r.invalid_type("struct ", T::json_name);
    }
    if (!ok) r.fix_position();
    return ok;
  }

  static bool write(Writer& w, const T& value) {
    w.open('{');
    const bool ok = write_fields(w, value, std::make_index_sequence<count>{});
    w.close('}', count > 0);
    return ok;
  }

  // The members after the opening brace (also for tagged unions).
  template <size_t... I>
  static bool write_fields(Writer& w, const T& value, std::index_sequence<I...>,
                           bool first = true) {
    bool ok = true;
    ((ok = ok && (w.member(std::get<I>(fields).name, first && I == 0),
                  Codec<typename std::tuple_element_t<I, decltype(fields)>::Type>::write(
                      w, value.*(std::get<I>(fields).member)))),
     ...);
    return ok;
  }

 private:
  template <size_t I>
  static bool read_field(Reader& r, T& out) {
    using M = typename std::tuple_element_t<I, decltype(fields)>::Type;
    return Codec<M>::read(r, out.*(std::get<I>(fields).member));
  }

  template <size_t... I>
  static bool read_object(Reader& r, T& out, std::index_sequence<I...>) {
    uint64_t seen = 0;
    bool first = true;
    for (;;) {
      bool has = false;
      std::string_view key;
      if (!r.next_key(first, key, has)) return false;
      if (!has) break;
      int index = -1;
      ((index < 0 && key == std::get<I>(fields).name ? (index = static_cast<int>(I)) : 0), ...);
      if (index < 0) {
        if (!r.object_colon() || !r.ignore_value()) return false;
        continue;
      }
      const uint64_t bit = uint64_t{1} << index;
      if (seen & bit) return duplicate(r, static_cast<size_t>(index));
      seen |= bit;
      if (!r.object_colon()) return false;
      bool ok = true;
      ((I == static_cast<size_t>(index) ? (ok = read_field<I>(r, out)) : false), ...);
      if (!ok) return false;
    }
    bool ok = true;
    ((ok = ok && ((seen & (uint64_t{1} << I)) || !is_required<I>() ||
                  missing(r, std::get<I>(fields).name))),
     ...);
    return ok;
  }

  template <size_t I>
  static constexpr bool is_required() {
    using M = typename std::tuple_element_t<I, decltype(fields)>::Type;
    return std::get<I>(fields).absent == Absent::required && !IsOptional<M>::value;
  }

  template <size_t... I>
  static bool read_list(Reader& r, T& out, std::index_sequence<I...>) {
    bool first = true;
    bool ended = false;
    bool ok = true;
    ((ok = ok && read_element<I>(r, out, first, ended)), ...);
    if (!ok) return false;
    if (r.value_mode() && !ended) {
      size_t rest = 0;
      if (!r.count_rest(first, rest)) return false;
      if (rest > 0) return too_long(r, count + rest);
    }
    return true;
  }

  template <size_t I>
  static bool read_element(Reader& r, T& out, bool& first, bool& ended) {
    if (!ended) {
      bool has = false;
      if (!r.next_element(first, has)) return false;
      if (has) return read_field<I>(r, out);
      ended = true;
    }
    if (std::get<I>(fields).absent == Absent::defaulted) return true;
    return short_list(r, I);
  }

  static bool duplicate(Reader& r, size_t index);
  static bool missing(Reader& r, std::string_view name);
  static bool short_list(Reader& r, size_t found);
  static bool too_long(Reader& r, size_t length);
};

bool fail_duplicate(Reader& r, std::string_view name);
bool fail_missing(Reader& r, std::string_view name);
bool fail_short_list(Reader& r, size_t found, std::string_view record, size_t fields);
bool fail_too_long(Reader& r, size_t length);

template <Record T>
bool Codec<T>::duplicate(Reader& r, size_t index) {
  std::string_view name;
  size_t i = 0;
  std::apply([&](const auto&... f) { ((i++ == index ? (name = f.name, 0) : 0), ...); }, fields);
  return fail_duplicate(r, name);
}
template <Record T>
bool Codec<T>::missing(Reader& r, std::string_view name) {
  return fail_missing(r, name);
}
template <Record T>
bool Codec<T>::short_list(Reader& r, size_t found) {
  return fail_short_list(r, found, T::json_name, count);
}
template <Record T>
bool Codec<T>::too_long(Reader& r, size_t length) {
  return fail_too_long(r, length);
}

// A tagged union is written as one object: the tag first, then the chosen
// alternative's fields in its own order.
template <TaggedUnion T>
  requires(!Record<T>)
struct Codec<T> {
  static bool write(Writer& w, const T& value) {
    return std::visit(
        [&](const auto& alternative) {
          using A = std::decay_t<decltype(alternative)>;
          w.open('{');
          w.member(T::json_tag_field, true);
          w.string(A::json_tag);
          constexpr size_t n = std::tuple_size_v<decltype(A::json_fields())>;
          const bool ok =
              Codec<A>::write_fields(w, alternative, std::make_index_sequence<n>{}, false);
          w.close('}', true);
          return ok;
        },
        value.value);
  }
};

// ---- whether writing can fail (only through a path) ----

template <typename T>
struct MayFail : std::false_type {};
template <>
struct MayFail<std::filesystem::path> : std::true_type {};
template <typename T>
struct MayFail<std::optional<T>> : MayFail<T> {};
template <typename T>
struct MayFail<std::vector<T>> : MayFail<T> {};
template <typename K, typename V>
struct MayFail<std::map<K, V>> : std::bool_constant<MayFail<K>::value || MayFail<V>::value> {};
template <typename A, typename B>
struct MayFail<std::pair<A, B>> : std::bool_constant<MayFail<A>::value || MayFail<B>::value> {};

template <typename T>
constexpr bool may_fail_write();

template <typename T, size_t... I>
constexpr bool any_field_may_fail(std::index_sequence<I...>) {
  using Fields = decltype(T::json_fields());
  return (may_fail_write<typename std::tuple_element_t<I, Fields>::Type>() || ...);
}
template <typename V, size_t... I>
constexpr bool any_alternative_may_fail(std::index_sequence<I...>) {
  return (may_fail_write<std::variant_alternative_t<I, V>>() || ...);
}

template <typename T>
constexpr bool may_fail_write() {
  if constexpr (Record<T>) {
    return any_field_may_fail<T>(std::make_index_sequence<field_count<T>()>{});
  } else if constexpr (TaggedUnion<T>) {
    using V = typename T::Value;
    return any_alternative_may_fail<V>(std::make_index_sequence<std::variant_size_v<V>>{});
  } else if constexpr (IsOptional<T>::value) {
    return may_fail_write<typename T::value_type>();
  } else {
    return MayFail<T>::value;
  }
}

// ---- entry points ----

// Reads one JSON text as a `T`: the value, then only white space.
template <typename T>
Parsed<T> from_json(std::string_view text) {
  Reader r(text);
  T value{};
  if (!Codec<T>::read(r, value) || !r.end()) return std::unexpected(r.take_error());
  return value;
}

// Reads a held value as a `T` (errors carry no position).
Parsed<JsonValue> parse_value(std::string_view text);
std::string value_text(const JsonValue& value);
Error without_position(Error error);

template <typename T>
Parsed<T> from_value(const JsonValue& held) {
  const std::string text = value_text(held);
  Reader r(text, true);
  T value{};
  if (!Codec<T>::read(r, value)) return std::unexpected(without_position(r.take_error()));
  return value;
}

// A held text in the form a record is read from: an object reduced to its
// members in byte order of their names (of a repeated name the later one),
// each member's value still as written; any other value unchanged.
Parsed<std::string> held_members_text(const HeldText& held);

// Reads a held text as a `T`, by the rules of `from_value`: an object's
// members in byte order of their names, a repeated name not refused (the
// later value counts), an overlong list refused by its length, and errors
// without position. Only the members `T` declares are interpreted.
template <typename T>
Parsed<T> from_held(const HeldText& held) {
  const auto text = held_members_text(held);
  if (!text) return std::unexpected(text.error());
  Reader r(*text, true);
  T value{};
  if (!Codec<T>::read(r, value)) return std::unexpected(without_position(r.take_error()));
  return value;
}

// Writes `value` compactly (`pretty` false) or in the pretty form (no final
// line feed; files add it). Fails only for a path that is not valid UTF-8,
// with "path contains invalid UTF-8 characters".
template <typename T>
Parsed<std::string> write(const T& value, bool pretty) {
  Writer w(pretty);
  if (!Codec<T>::write(w, value)) return std::unexpected(Error{w.error()});
  return std::move(w.out());
}

// The compact text of a record whose writing cannot fail.
template <typename T>
std::string to_json(const T& value) {
  static_assert(!may_fail_write<T>(), "this record holds a path: use json::write");
  return *write(value, false);
}
template <typename T>
std::string to_pretty_json(const T& value) {
  static_assert(!may_fail_write<T>(), "this record holds a path: use json::write");
  return *write(value, true);
}

}  // namespace korvane::json
