/*
 * Checks the exact bytes the JSON writers append to a string. Floats are tested for layout and
 * then sent back through parse_json, strings are compared with literal escapes and with a plain
 * byte-by-byte reference, and whole trees go through json_value_to_string. The write_json
 * functions append to their output argument, so a case either starts with an empty string or
 * relies on what is already there.
 */
#include "orbel/core/json/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_value.hpp"

namespace orbel::core {
namespace {

std::string f64(double value) {
  std::string out;
  write_json_f64(out, value);
  return out;
}

TEST(JsonWriter, FloatLayouts) {
  struct Case {
    double value;
    const char* text;
  };
  // Layout changes at two magnitudes: 0.00001 is still written out while 0.000001 becomes 1e-6,
  // and 1e15 is still written out while 1e16 takes an exponent. 9007199254740993 is 2^53 + 1,
  // which a double cannot hold, so the literal itself already rounds to the even neighbour ending
  // in 992.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1000000000000000.0, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345e20, "1.2345e20"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {9007199254740993.0, "9007199254740992.0"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(f64(c.value), c.text) << c.value;
}

TEST(JsonWriter, FloatsReadBackExactly) {
  for (double value :
       {0.1, 1.0 / 3.0, 6.02214076e23, 1e-300, 2.2250738585072014e-308, 1e16, -123.456e-7}) {
    auto read = parse_json(f64(value));
    ASSERT_TRUE(read) << f64(value);
    // Exact equality is intended, with no tolerance: the text must carry enough digits to give
    // back the same double, even for 1.0 / 3.0 or the smallest normal value.
    EXPECT_EQ(read->as_number().float_value(), value) << f64(value);
  }
}

TEST(JsonWriter, StringEscapes) {
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) all_controls.push_back(static_cast<char>(c));
  std::string out;
  write_json_string(out, all_controls);
  EXPECT_EQ(out,
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
            "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019"
            "\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\"");

  out.clear();
  // Only the quote and the backslash change here. The slash, 0x7f and the multi-byte UTF-8
  // characters pass through as they stand.
  write_json_string(out, "q\" b\\ / \x7f é 中");
  EXPECT_EQ(out, "\"q\\\" b\\\\ / \x7f é 中\"");
}

// Long clean runs are skipped a word at a time: every byte value, placed at every offset of a
// 24-byte run of clean text, is escaped exactly as a byte-by-byte writer escapes it.
TEST(JsonWriter, EscapesEveryByteAtEveryOffsetOfALongRun) {
  const auto reference = [](std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
      // The unsigned copy matters for the range test below: where char is signed, a byte such as
      // 0xc3 would be negative, pass as less than 0x20 and be escaped.
      const auto c = static_cast<unsigned char>(ch);
      switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20) {
            constexpr char kHexDigits[] = "0123456789abcdef";
            out += "\\u00";
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 0xF];
          } else {
            out += ch;
          }
      }
    }
    return out + "\"";
  };
  for (int byte = 0; byte < 256; ++byte) {
    // Twenty-four bytes span three eight-byte words, so the odd byte visits each position within a
    // word and also both ends of the text. Bytes from 0x80 up are lone, invalid UTF-8 here and are
    // still expected unchanged.
    for (std::size_t at = 0; at < 24; ++at) {
      std::string text(24, 'x');
      text[at] = static_cast<char>(byte);
      std::string out;
      write_json_string(out, text);
      ASSERT_EQ(out, reference(text)) << "byte " << byte << " at " << at;
    }
  }
}

TEST(JsonWriter, ValueTreeListsMembersInKeyOrder) {
  JsonObject inner{{"z", JsonValue(nullptr)}, {"y", JsonValue(false)}};
  JsonObject outer{{"b", JsonValue(1)},
                   {"a", JsonValue(JsonArray{JsonValue(true), JsonValue(-2), JsonValue(2.5)})},
                   {"\xc3\xa9", JsonValue("x")},
                   {"B", JsonValue(std::move(inner))}};
  EXPECT_EQ(json_value_to_string(JsonValue(std::move(outer))),
            "{\"B\":{\"y\":false,\"z\":null},\"a\":[true,-2,2.5],\"b\":1,\"\xc3\xa9\":\"x\"}");
}

TEST(JsonWriter, IntegersAtTheirLimits) {
  std::string out;
  write_json_u64(out, std::numeric_limits<std::uint64_t>::max());
  out.push_back(' ');
  // The minimum has no positive counterpart in int64, so a writer that simply negates the value
  // before printing digits would overflow on it.
  write_json_i64(out, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(out, "18446744073709551615 -9223372036854775808");
}

}  // namespace
}  // namespace orbel::core
