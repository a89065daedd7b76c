/*
 * Pins down the JSON reader: which texts it accepts, which number kind it picks, and the exact
 * message, line and column of each listed refusal. Table-driven cases pass through error_of, which
 * turns either outcome into one string. Later tests cover the nesting limit, the byte order mark,
 * and skipping a value without building it, where a recursive and an iterative mode must agree.
 * Columns count bytes, so a change in how far the reader consumes before it refuses shows up here.
 */
#include "orbel/core/json/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "orbel/core/json/json_writer.hpp"

namespace orbel::core {
namespace {

// The "ok: " prefix makes an unexpected acceptance fail the comparison with the parsed value on
// show, and lets one helper serve accepted texts too.
std::string error_of(std::string_view text, const JsonReadOptions& options = {}) {
  auto result = parse_json(text, options);
  if (result) return "ok: " + json_value_to_string(*result);
  return result.error().to_string();
}

struct FaultCase {
  std::string text;
  std::string expected;
};

class ReaderFault : public testing::TestWithParam<FaultCase> {};

TEST_P(ReaderFault, GivesMessageAndPosition) {
  EXPECT_EQ(error_of(GetParam().text), GetParam().expected) << "text: " << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, ReaderFault,
    testing::Values(FaultCase{"", "EOF while parsing a value at line 1 column 0"},
                    FaultCase{"  ", "EOF while parsing a value at line 1 column 2"},
                    FaultCase{"[", "EOF while parsing a list at line 1 column 1"},
                    FaultCase{"[1,", "EOF while parsing a value at line 1 column 3"},
                    FaultCase{"{", "EOF while parsing an object at line 1 column 1"},
                    FaultCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
                    FaultCase{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
                    FaultCase{"[1,]", "trailing comma at line 1 column 4"},
                    FaultCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
                    FaultCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
                    FaultCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
                    FaultCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
                    FaultCase{"{1:2}", "key must be a string at line 1 column 2"},
                    FaultCase{"{,}", "key must be a string at line 1 column 2"},
                    FaultCase{"nul", "EOF while parsing a value at line 1 column 3"},
                    FaultCase{"nulx", "expected ident at line 1 column 4"},
                    FaultCase{"x", "expected value at line 1 column 1"},
                    FaultCase{"[1] x", "trailing characters at line 1 column 5"},
                    FaultCase{"{\"a\":1}}", "trailing characters at line 1 column 8"},
                    FaultCase{"[\n1,\n]", "trailing comma at line 3 column 1"},
                    FaultCase{"[\n", "EOF while parsing a list at line 2 column 0"}));

// A number that is too large is refused at its last digit: in "[-1.5e309]" that is byte 9, before
// the bracket. Text that stops where a digit is still due counts as end of input, while a wrong
// byte there is an invalid number.
INSTANTIATE_TEST_SUITE_P(
    Numbers, ReaderFault,
    testing::Values(FaultCase{"01", "invalid number at line 1 column 2"},
                    FaultCase{"-", "EOF while parsing a value at line 1 column 1"},
                    FaultCase{"-a", "invalid number at line 1 column 2"},
                    FaultCase{"1.", "EOF while parsing a value at line 1 column 2"},
                    FaultCase{"1.e5", "invalid number at line 1 column 3"},
                    FaultCase{"1e", "EOF while parsing a value at line 1 column 2"},
                    FaultCase{"1e+", "EOF while parsing a value at line 1 column 3"},
                    FaultCase{"1ex", "invalid number at line 1 column 3"},
                    FaultCase{"1e400", "number out of range at line 1 column 5"},
                    FaultCase{"[-1.5e309]", "number out of range at line 1 column 9"},
                    FaultCase{"1e99999999999", "number out of range at line 1 column 12"},
                    FaultCase{"+1", "expected value at line 1 column 1"}));

INSTANTIATE_TEST_SUITE_P(
    Strings, ReaderFault,
    testing::Values(
        FaultCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        FaultCase{"\"\\x\"", "invalid escape at line 1 column 3"},
        FaultCase{"\"\\", "EOF while parsing a string at line 1 column 2"},
        FaultCase{"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        FaultCase{"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        FaultCase{"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        FaultCase{"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        FaultCase{"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        FaultCase{"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        FaultCase{"\"a\x01\"",
                  "control character (\\u0000-\\u001F) found while parsing a string "
                  "at line 1 column 3"},
        FaultCase{"\"a\nb\"",
                  "control character (\\u0000-\\u001F) found while parsing a string "
                  "at line 2 column 0"},
        // Malformed UTF-8 is reported at the closing quote, also in keys and after escapes.
        FaultCase{"\"a\xff\"", "invalid unicode code point at line 1 column 4"},
        FaultCase{"{\"k\xc3\":1}", "invalid unicode code point at line 1 column 5"},
        FaultCase{"\"\xc3\\n\"", "invalid unicode code point at line 1 column 5"},
        FaultCase{"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        FaultCase{"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
        FaultCase{"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
        // Outside strings a stray byte is just not JSON.
        FaultCase{"\xff", "expected value at line 1 column 1"}));

TEST(JsonReader, KeepsIntegerKindsAndFullRanges) {
  struct Case {
    const char* text;
    JsonNumber expected;
  };
  // Integers without a sign are held as u64 and negative ones as i64; 2^64 and the value just
  // below the i64 minimum fall back to floats. A magnitude too small for a double becomes zero
  // instead of an error, and a zero mantissa stays zero however large the exponent is.
  const Case cases[] = {
      {"0", JsonNumber::from_u64(0)},
      {"18446744073709551615", JsonNumber::from_u64(std::numeric_limits<std::uint64_t>::max())},
      {"-1", JsonNumber::from_i64(-1)},
      {"-9223372036854775808", JsonNumber::from_i64(std::numeric_limits<std::int64_t>::min())},
      // Outside both integer ranges: a float.
      {"18446744073709551616", JsonNumber::from_f64(18446744073709551616.0)},
      {"-9223372036854775809", JsonNumber::from_f64(-9223372036854775809.0)},
      {"1.0", JsonNumber::from_f64(1.0)},
      {"1E2", JsonNumber::from_f64(100.0)},
      {"2.5e-3", JsonNumber::from_f64(0.0025)},
      {"0.1", JsonNumber::from_f64(0.1)},
      {"2.2250738585072014e-308", JsonNumber::from_f64(2.2250738585072014e-308)},
      {"4.9406564584124654e-324", JsonNumber::from_f64(4.9406564584124654e-324)},
      {"1e-400", JsonNumber::from_f64(0.0)},
      {"0e999999999999", JsonNumber::from_f64(0.0)},
  };
  for (const Case& c : cases) {
    auto value = parse_json(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error().to_string();
    EXPECT_EQ(value->as_number(), c.expected) << c.text;
  }
  // Equality includes the kind, so an integer 1 and a float 1.0 are different values.
  EXPECT_NE(*parse_json("1"), *parse_json("1.0"));
}

// An integer cannot hold the sign of zero, so even "-0" without a fraction must become a float.
// The sign bit is tested because -0.0 == 0.0 would hide its loss.
TEST(JsonReader, MinusZeroIsTheNegativeFloat) {
  for (const char* text : {"-0", "-0.0", "-0e5", "-1e-400"}) {
    auto value = parse_json(text);
    ASSERT_TRUE(value) << text;
    ASSERT_EQ(value->as_number().kind(), JsonNumber::Kind::Float) << text;
    EXPECT_TRUE(std::signbit(value->as_number().float_value())) << text;
  }
}

TEST(JsonReader, ReadsEscapesAndRawUtf8) {
  auto value =
      parse_json(R"("q\" b\\ s\/ \b\f\n\r\t \u0041\u00e9\u4e2d \uD83D\uDE00 é中😀 \u0000")");
  ASSERT_TRUE(value) << value.error().to_string();
  EXPECT_EQ(value->as_string(),
            std::string("q\" b\\ s/ \b\f\n\r\t Aé中 😀 é中😀 ") + std::string(1, '\0'));
}

// The repeat replaces the first value of "b" without an error. Records treat repeated keys
// differently and refuse them.
TEST(JsonReader, LaterMemberWinsInGenericObjects) {
  auto value = parse_json(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(value);
  EXPECT_EQ(json_value_to_string(*value), R"({"a":2,"b":3})");
}

TEST(JsonReader, AcceptsWhitespaceAroundTokens) {
  auto value = parse_json(" \t\r\n{ \"a\" : [ 1 , true , null ] } \n");
  ASSERT_TRUE(value) << value.error().to_string();
  EXPECT_EQ(json_value_to_string(*value), R"({"a":[1,true,null]})");
}

// Builds balanced nesting with nothing inside: depth 2 with brackets gives "[[]]".
std::string nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonReader, AcceptsDepth127AndRefusesTheNextLevel) {
  EXPECT_TRUE(parse_json(nested(127, '[', ']')));
  // The opening bracket of level 128 is itself refused, before anything inside it is read, so the
  // column equals the depth.
  EXPECT_EQ(error_of(nested(128, '[', ']')), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  EXPECT_TRUE(parse_json(objects + "1" + std::string(127, '}')));
  // Objects and arrays share one depth count. Each of the 127 prefixes is 5 bytes, 635 together,
  // so the array that goes one level too deep opens at byte 636.
  EXPECT_EQ(error_of(objects + "[1]" + std::string(127, '}')),
            "recursion limit exceeded at line 1 column 636");

  JsonReadOptions shallow;
  // The limit counts open containers: two are allowed and the third bracket is refused, at column
  // 3.
  shallow.max_depth = 2;
  EXPECT_TRUE(parse_json("[[1]]", shallow));
  EXPECT_EQ(error_of("[[[1]]]", shallow), "recursion limit exceeded at line 1 column 3");
}

// Copying, comparing, writing and destroying must all cope with the deepest value that the default
// limit lets through.
TEST(JsonReader, DeepValuesCopyAndDestroy) {
  auto value = parse_json(nested(127, '[', ']'));
  ASSERT_TRUE(value);
  JsonValue copy = *value;
  EXPECT_EQ(copy, *value);
  EXPECT_EQ(json_value_to_string(copy), nested(127, '[', ']'));
}

// The answer of skipping the whole of `text`: "ok" or the refusal with its position.
std::string skip_of(std::string_view text, bool iterative) {
  JsonReadOptions options;
  options.skip_without_depth_limit = iterative;
  JsonReader reader(text, options);
  auto status = reader.skip_value();
  // Skipping stops after one value, so finish has to reject what follows it, as in "{}{". It runs
  // only after a successful skip, which keeps the first error.
  if (status) status = reader.finish();
  return status ? "ok" : status.error().to_string();
}

// The two modes are compared with each other instead of with fixed messages, so a syntax rule or
// position changed in one of them alone fails here.
TEST(JsonReader, IterativeSkipChecksWhatTheRecursiveSkipChecks) {
  for (std::string_view text :
       {"[]", "{}", R"([1,"a",{"b":[null,true,false,-0.5e3]},{}])", R"({"a":{"b":{"c":[]}}})",
        "[1,]", "[1 2]", R"({"a" 1})", R"({"a":1,})", R"({1:2})", "[tru]", R"(["\x"])", "[01]",
        "[-]", "[", R"({"a":)", "[]]", "{}{", R"(["a)", R"([1,[2,{"x":[3]}],4])", "nul"}) {
    EXPECT_EQ(skip_of(text, true), skip_of(text, false)) << "text: " << text;
  }
}

TEST(JsonReader, IterativeSkipHasNoDepthLimitAndFlatStack) {
  JsonReadOptions options;
  options.skip_without_depth_limit = true;
  // A skip that used a call frame for each level would be likely to exhaust the stack at a million
  // levels, so this depth shows that nesting is tracked without recursion.
  const std::string deep = nested(1'000'000, '[', ']');
  JsonReader reader(deep, options);
  EXPECT_TRUE(reader.skip_value());
  EXPECT_TRUE(reader.finish());
  // Unbalanced: refused where the text ends, without recursing.
  EXPECT_EQ(skip_of(std::string(1'000'000, '['), true),
            "EOF while parsing a list at line 1 column 1000000");
  // Objects need their own run, because after each nested value the skip must know whether a brace
  // or a bracket closes the level.
  std::string objects;
  for (int i = 0; i < 200'000; ++i) objects += R"({"a":)";
  EXPECT_EQ(skip_of(objects + "1" + std::string(200'000, '}'), true), "ok");
  // Values read rather than skipped keep the limit.
  EXPECT_FALSE(parse_json(nested(128, '[', ']'), options));
}

TEST(JsonReader, ByteOrderMarkIsRefusedUnlessAllowed) {
  const std::string text = "\xEF\xBB\xBF{\"a\":1}";
  EXPECT_EQ(error_of(text), "expected value at line 1 column 1");
  JsonReadOptions allow;
  // The mark is refused by default as an ordinary stray byte; with this option it is passed over
  // before the first value.
  allow.allow_byte_order_mark = true;
  EXPECT_EQ(error_of(text, allow), R"(ok: {"a":1})");
  // Positions still count the mark's bytes.
  EXPECT_EQ(error_of("\xEF\xBB\xBFx", allow), "expected value at line 1 column 4");
}

}  // namespace
}  // namespace orbel::core
