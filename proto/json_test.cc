/*
 * Checks the JSON reader and writer against exact texts, so the wording of an error, and its line
 * and column where it has them, are part of what is fixed here. Three small records describe their
 * members through json_fields(), and the reader tests pass an input to error_of() and compare the
 * text it returns with the expected one. Other tests go through parse_value(), whose held value
 * can be written again or read as a record by from_value(). The last test edits seed texts at
 * random and runs the same readers over them. The tests share the records and helpers but no
 * state.
 */
#include "proto/json.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace korvane::json {
namespace {

// Both members are required, so leaving one out is an error. The order in json_fields() also sets
// the array form: ["n",1] reads as nonce "n" and expires_in 1.
struct Pair {
  std::string nonce;
  int64_t expires_in = 0;
  bool operator==(const Pair&) const = default;
  // The reader's messages use this name, not that of the C++ type: a bare 5 gives "expected struct
  // Challenge".
  static constexpr std::string_view json_name = "Challenge";
  static constexpr auto json_fields() {
    return std::tuple{field("nonce", &Pair::nonce), field("expires_in", &Pair::expires_in)};
  }
};

// Each member is marked Absent::defaulted, so one that is left out keeps its initializer. That is
// why flag starts as true: a result of false must have come from the input.
struct Defaults {
  std::optional<std::string> name;
  bool flag = true;
  std::vector<std::string> items;
  static constexpr std::string_view json_name = "Defaults";
  static constexpr auto json_fields() {
    return std::tuple{field("name", &Defaults::name, Absent::defaulted),
                      field("flag", &Defaults::flag, Absent::defaulted),
                      field("items", &Defaults::items, Absent::defaulted)};
  }
};

// Puts a 32-bit and a 64-bit unsigned member side by side, because the same number can be accepted
// for one and refused for the other.
struct Widths {
  uint32_t w = 0;
  uint64_t u = 0;
  bool b = false;
  static constexpr std::string_view json_name = "Widths";
  static constexpr auto json_fields() {
    return std::tuple{field("w", &Widths::w), field("u", &Widths::u), field("b", &Widths::b)};
  }
};

// Reduces a read to one string, so that success and failure fit in the same table column: "OK" for
// any value that was read, otherwise the error's full text. The value itself is dropped, so "OK"
// says nothing about what was read.
template <typename T>
std::string error_of(std::string_view text) {
  const auto result = from_json<T>(text);
  if (result) return "OK";
  return result.error().text();
}

struct Case {
  std::string_view input;
  std::string_view error;
};

TEST(JsonReader, RecordErrorsCarryTheirPositions) {
  const Case cases[] = {
      {R"({"nonce":"a","nonce":"a"})", "duplicate field `nonce` at line 1 column 20"},
      {"{\"nonce\":\"a\"  ,\n \"nonce\" : 1}", "duplicate field `nonce` at line 2 column 9"},
      {R"({"nonce":"a"})", "missing field `expires_in` at line 1 column 13"},
      {"{}", "missing field `nonce` at line 1 column 2"},
      {R"(["a"])", "invalid length 1, expected struct Challenge with 2 elements at line 1 column 5"},
      {R"(["a",1,2])", "trailing characters at line 1 column 8"},
      {R"(["a",1])", "OK"},
      {R"({"nonce":null,"expires_in":1})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"nonce":"a","expires_in":1.0})",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 29"},
      {R"({"nonce":"a","expires_in":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 45"},
      {R"({"nonce":"a","expires_in":9223372036854775807})", "OK"},
      {R"({"nonce":"a","expires_in":-9223372036854775808})", "OK"},
      {R"({"nonce":"a","expires_in":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 46"},
      {R"({"nonce":"a","expires_in":"5"})",
       "invalid type: string \"5\", expected i64 at line 1 column 29"},
      {"5", "invalid type: integer `5`, expected struct Challenge at line 1 column 1"},
      {"{\"nonce\":\"a\",\n  \"expires_in\":true}",
       "invalid type: boolean `true`, expected i64 at line 2 column 19"},
      {R"({"n\u006fnce":"a","expires_in":-5})", "OK"},
      {R"({"x":{"deep":[1,{"y":null}]},"nonce":"","expires_in":0})", "OK"},
      {R"({"nonce":"\ud800","expires_in":0})", "unexpected end of hex escape at line 1 column 17"},
      {"{\"nonce\":\"a\x01\",\"expires_in\":0}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {"{\"nonce\":\"a\xc3\",\"expires_in\":0}", "invalid unicode code point at line 1 column 13"},
      {"{\"x\xc3\":1,\"nonce\":\"a\",\"expires_in\":0}", "invalid unicode code point at line 1 column 5"},
      {R"({"nonce":"a","expires_in":0} x)", "trailing characters at line 1 column 30"},
      {R"({"nonce":"a","expires_in":0,})", "trailing comma at line 1 column 29"},
      {R"({"x":[1,,2],"nonce":"a","expires_in":0})", "expected value at line 1 column 9"},
      {R"(["a",1,])", "trailing comma at line 1 column 8"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {R"({"nonce" "a"})", "expected `:` at line 1 column 10"},
      {R"({"nonce":"a" "expires_in":1})", "expected `,` or `}` at line 1 column 14"},
      {R"({"nonce":"a","expires_in":01})", "invalid number at line 1 column 28"},
      {R"({"nonce":"a","expires_in":nul})", "expected ident at line 1 column 30"},
      {R"({"nonce":"\q","expires_in":0})", "invalid escape at line 1 column 12"},
      {R"({"nonce":"a","expires_in":1e400})",
       "invalid type: floating point `inf`, expected i64 at line 1 column 31"},
      {R"({"nonce":"a","expires_in":-1e400})",
       "invalid type: floating point `-inf`, expected i64 at line 1 column 32"},
      {R"({"nonce":"a","expires_in":-0})", "OK"},
      {R"({"nonce":"a","expires_in":-0.0})",
       "invalid type: floating point `-0.0`, expected i64 at line 1 column 30"},
      {R"({"nonce":"a","expires_in":-0e0})",
       "invalid type: floating point `-0.0`, expected i64 at line 1 column 30"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Pair>(c.input), c.error) << c.input;
}

TEST(JsonReader, IntegerWidthsAndBooleans) {
  // Each limit is tested on both sides: 4294967295 fits w and 4294967296 does not. One past the
  // 64-bit limit, 18446744073709551616 is reported as a floating point number. The rows also fix
  // that -0 is accepted for w but refused for u. A wrong scalar is reported at its last byte, but
  // a wrong sequence or map at the byte before its bracket: [ stands at column 18 and the error
  // says 17.
  const Case cases[] = {
      {R"({"w":4294967295,"u":18446744073709551615,"b":false})", "OK"},
      {R"({"w":4294967296,"u":0,"b":true})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"({"w":-1,"u":0,"b":true})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {R"({"w":0,"u":-1,"b":true})", "invalid value: integer `-1`, expected u64 at line 1 column 13"},
      {R"({"w":0,"u":18446744073709551616,"b":true})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 31"},
      {R"({"w":0,"u":-0,"b":true})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 13"},
      {R"({"w":-0,"u":0,"b":true})", "OK"},
      {R"({"w":1e400,"u":0,"b":true})", "invalid type: floating point `inf`, expected u32 at line 1 column 10"},
      {R"({"w":0,"u":1e3,"b":true})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 14"},
      {R"({"w":0,"u":0,"b":1})", "invalid type: integer `1`, expected a boolean at line 1 column 18"},
      {R"({"w":0,"u":0,"b":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 23"},
      {R"({"w":0,"u":0,"b":[]})", "invalid type: sequence, expected a boolean at line 1 column 17"},
      {R"({"w":0,"u":0,"b":{}})", "invalid type: map, expected a boolean at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Widths>(c.input), c.error) << c.input;
  // An integer of 400 digits is beyond the double range too.
  const std::string long_integer = R"({"w":0,"u":1)" + std::string(399, '0') + R"(,"b":true})";
  // Eleven bytes come before the number, so its 400 digits run from column 12 to column 411, where
  // the error is placed.
  EXPECT_EQ(error_of<Widths>(long_integer),
            "invalid type: floating point `inf`, expected u64 at line 1 column 411");
}

TEST(JsonReader, DefaultsFillAbsentFieldsInBothForms) {
  // An empty object and an empty array both leave every member at its default, and null for the
  // optional name counts as no name.
  for (const std::string_view text : {"{}", "[]", R"({"name":null})", "[null]"}) {
    const auto d = from_json<Defaults>(text);
    ASSERT_TRUE(d) << text;
    EXPECT_FALSE(d->name);
    EXPECT_TRUE(d->flag);
    EXPECT_TRUE(d->items.empty());
  }
  // A short array fills members from the front: "x" goes to name and false to flag, while items,
  // having no element, is left at its default.
  const auto d = from_json<Defaults>(R"(["x", false])");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "x");
  EXPECT_FALSE(d->flag);
  // A default covers an absent member, not a null one: only the optional name takes null, and flag
  // and items refuse it.
  EXPECT_EQ(error_of<Defaults>(R"({"flag":null})"),
            "invalid type: null, expected a boolean at line 1 column 12");
  EXPECT_EQ(error_of<Defaults>(R"({"items":null})"),
            "invalid type: null, expected a sequence at line 1 column 13");
}

TEST(JsonReader, StringsDecodeEscapesAndKeepUtf8) {
  const auto s = from_json<std::string>(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00é")");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\xc3\xa9");
  EXPECT_EQ(error_of<std::string>(R"("\ude00")"), "lone leading surrogate in hex escape at line 1 column 7");
  EXPECT_EQ(error_of<std::string>(R"("\ud83dx")"), "unexpected end of hex escape at line 1 column 8");
  // The second escape is read to its last digit, column 13, before the pair is refused, since 0041
  // is not a low surrogate. In the case before it no escape follows at all, so the error falls on
  // the x at column 8.
  EXPECT_EQ(error_of<std::string>(R"("\ud83d\u0041")"),
            "lone leading surrogate in hex escape at line 1 column 13");
  // These three bytes would encode the surrogate U+D800, which UTF-8 does not allow. The error is
  // placed at the closing quote, column 5, not at the bad bytes in columns 2 to 4.
  EXPECT_EQ(error_of<std::string>("\"\xed\xa0\x80\""), "invalid unicode code point at line 1 column 5");
  EXPECT_EQ(error_of<std::string>("\"abc"), "EOF while parsing a string at line 1 column 4");
}

TEST(JsonReader, NestingDeeperThan128IsRefused) {
  const std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse_value(ok));
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  // Column 129 is the first bracket past the limit, so the refusal comes on the way in, before any
  // closing bracket is read.
  EXPECT_EQ(parse_value(deep).error().text(), "recursion limit exceeded at line 1 column 129");
  // Skipped members are only checked for their syntax, at any depth.
  const std::string skipped = R"({"x":)" + std::string(5000, '[') + std::string(5000, ']') +
                              R"(,"nonce":"a","expires_in":1})";
  EXPECT_EQ(error_of<Pair>(skipped), "OK");
}

TEST(JsonValueTest, HeldValueKeepsLaterMemberAndReadsRecordsWithoutPosition) {
  const auto v = parse_value(R"({"b":1,"a":[true,null,"x"],"b":{"nonce":"n","expires_in":-2.5}})");
  ASSERT_TRUE(v);
  // Members come out in key order, not input order: a before b, and expires_in before nonce. Of
  // the two members named b the later one stays.
  EXPECT_EQ(value_text(*v), R"({"a":[true,null,"x"],"b":{"expires_in":-2.5,"nonce":"n"}})");
  const JsonValue* b = v->find("b");
  ASSERT_NE(b, nullptr);
  // A held value has no source text to point into, so the message ends without a line and column.
  EXPECT_EQ(from_value<Pair>(*b).error().text(),
            "invalid type: floating point `-2.5`, expected i64");
  const auto list = parse_value(R"(["n",1,2,3])");
  // Too many elements are worded differently here: from_json() on an array with one element too
  // many reports "trailing characters" instead.
  EXPECT_EQ(from_value<Pair>(*list).error().text(),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(from_value<Pair>(*parse_value(R"(["n",1])")).value(), (Pair{"n", 1}));
  EXPECT_EQ(from_value<Pair>(*parse_value(R"({"nonce":"n"})")).error().text(),
            "missing field `expires_in`");
}

TEST(JsonWriter, EscapesAndBothForms) {
  std::map<std::string, std::vector<std::string>> m{
      {"b", {}}, {"a", {"q\"\\/\x7f\x01\x1f\b\t\n\f\r\xc3\xa9"}}};
  EXPECT_EQ(*write(m, false), R"({"a":["q\"\\/)" "\x7f" R"(\u0001\u001f\b\t\n\f\r)" "\xc3\xa9" R"("],"b":[]})");
  // Empty containers stay closed up as [] and {} in the pretty form too, with no line break
  // inside.
  EXPECT_EQ(*write(m, true), "{\n  \"a\": [\n    \"q\\\"\\\\/\x7f\\u0001\\u001f\\b\\t\\n\\f\\r\xc3\xa9\"\n  ],\n  \"b\": []\n}");
  EXPECT_EQ(*write(std::map<std::string, int64_t>{}, true), "{}");
  // The lowest int64_t is built by subtraction because 9223372036854775808 does not fit the type,
  // so it cannot be written as a negated literal.
  EXPECT_EQ(to_json(Pair{"n", -9223372036854775807 - 1}), R"({"nonce":"n","expires_in":-9223372036854775808})");
  const std::filesystem::path bad(std::string("lib\xff"));
  // Writing can fail for a path, whose bytes need not be UTF-8, and the failure comes through the
  // optional around it.
  EXPECT_EQ(write(std::optional<std::filesystem::path>(bad), false).error().text(),
            "path contains invalid UTF-8 characters");
}

TEST(JsonWriter, FloatsInErrorsUseTheShortestForm) {
  // Whole numbers keep a ".0", so an error text shows them as floating point. The pairs mark where
  // the form changes: 1e15 is written out and 1e16 takes an exponent, as does 1e-7 but not
  // 0.001234.
  EXPECT_EQ(format_double(1.0), "1.0");
  EXPECT_EQ(format_double(1e15), "1000000000000000.0");
  EXPECT_EQ(format_double(1e16), "1e16");
  EXPECT_EQ(format_double(1.5e300), "1.5e300");
  EXPECT_EQ(format_double(0.001234), "0.001234");
  EXPECT_EQ(format_double(1e-7), "1e-7");
  EXPECT_EQ(format_double(-0.0), "-0.0");
  EXPECT_EQ(format_double(123.456), "123.456");
}

// Random and truncated texts: the reader answers every one with a value or
// an error, never reads outside its input, and a text it accepts reads the
// same after being written again.
TEST(JsonReader, RandomAndTruncatedInputsNeverCrash) {
  const std::string seeds[] = {
      R"({"nonce":"a\u00e9\ud83d\ude00","expires_in":-12,"x":[1.5e3,{"y":null,"z":[true,false]}]})",
      R"(["a",9223372036854775807])",
      R"({"name":"x","flag":false,"items":["a","b\n"]})",
  };
  // The fixed seed gives the same sequence of texts in each run, so a failing round can be
  // repeated.
  std::mt19937 random(12345);
  // Mixes JSON's own punctuation and letters of its keywords with a control character and bytes
  // that are broken UTF-8 on their own, so edits land near valid syntax.
  const std::string alphabet = "{}[]\",:\\u0123456789eE+-.truefalsn \n\t\x01\x80\xc3\xa9\xff";
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[round % 3];
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      // The position may equal the length, which lets an insertion append. Erasing and replacing
      // therefore check it first, and case 2 may cut the text to nothing, which ends the edits.
      const size_t at = random() % (text.size() + 1);
      switch (random() % 4) {
        case 0: text.insert(at, 1, alphabet[random() % alphabet.size()]); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        case 2: text.resize(at); break;
        default: if (at < text.size()) text[at] = alphabet[random() % alphabet.size()]; break;
      }
    }
    (void)from_json<Pair>(text);
    (void)from_json<Defaults>(text);
    (void)from_json<Widths>(text);
    const auto held = parse_value(text);
    if (held) {
      // The comparison is between values, not texts, because writing sorts members and drops
      // repeated ones and white space.
      const auto again = parse_value(value_text(*held));
      ASSERT_TRUE(again) << text;
      EXPECT_EQ(*again, *held) << text;
      (void)from_value<Pair>(*held);
    }
    // Reads the members as HeldText first and as records afterwards, so text accepted in the first
    // step goes through a second read. Those results are ignored: an error is as good an answer as
    // a value.
    const auto members = from_json<std::map<std::string, HeldText>>(text);
    if (members) {
      for (const auto& [name, member] : *members) (void)from_held<Pair>(member);
    }
  }
}

}  // namespace
}  // namespace korvane::json
