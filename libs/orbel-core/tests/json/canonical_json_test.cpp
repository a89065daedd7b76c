/*
 * Checks the canonical JSON writer, which gives a value one fixed text: keys sorted, no spaces,
 * signed 64-bit integers and no NUL. Most cases go from JSON text through the parser to the
 * writer, and expect either exact text or an error code. Others call the string, integer and byte
 * helpers directly, and the last test covers the textual form of content hashes.
 */
#include "orbel/core/json/canonical_json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "orbel/core/json/json_reader.hpp"

namespace orbel::core {
namespace {

std::expected<std::string, CanonicalJsonError> canonical(const JsonValue& value) {
  std::string out;
  ORBEL_TRY(write_canonical_json(value, out));
  return out;
}

// Number kinds are settled by the parser before the writer runs, so "1e2" arrives here as a float,
// not as the integer 100.
std::expected<std::string, CanonicalJsonError> canonical_of_text(std::string_view json) {
  auto value = parse_json(json);
  EXPECT_TRUE(value) << json;
  return canonical(*value);
}

TEST(CanonicalJson, WritesSortedCompactText) {
  EXPECT_EQ(canonical_of_text(R"({ "b": 1, "a": [true, null, "x"] })"),
            R"({"a":[true,null,"x"],"b":1})");
  // Keys sort by their UTF-8 bytes: B is 0x42, a is 0x61, a prefix precedes the longer key, and é
  // starts with 0xC3.
  EXPECT_EQ(canonical_of_text(R"({"é":0,"ab":1,"a":2,"B":3})"), R"({"B":3,"a":2,"ab":1,"é":0})");
  EXPECT_EQ(canonical_of_text("{}"), "{}");
  EXPECT_EQ(canonical_of_text("[]"), "[]");
  EXPECT_EQ(canonical_of_text(R"("")"), R"("")");
  EXPECT_EQ(canonical_of_text(R"({"n":{"y":[],"x":{}}})"), R"({"n":{"x":{},"y":[]}})");
}

TEST(CanonicalJson, EscapesEveryControlAsHex) {
  std::string out;
  // Newline and tab take the hex form too, while DEL, the slash and é pass through raw.
  ASSERT_TRUE(write_canonical_json_string("\n\t\"\\/\x7f\xc3\xa9\x01\x1f\r\b\f", out));
  EXPECT_EQ(out, "\"\\u000a\\u0009\\\"\\\\/\x7f\xc3\xa9\\u0001\\u001f\\u000d\\u0008\\u000c\"");
}

TEST(CanonicalJson, RefusesNulAnywhereAndWritesNothingForAString) {
  std::string out = "keep";
  // The explicit length keeps the NUL, at which a plain literal would end.
  EXPECT_EQ(write_canonical_json_string(std::string("a\0b", 3), out),
            std::unexpected(CanonicalJsonError::NulInString));
  EXPECT_EQ(out, "keep");

  JsonValue nul_string(std::string("x\0", 2));
  JsonObject nul_key;
  nul_key.insert_or_assign(std::string("k\0", 2), JsonValue(1));
  JsonValue nested(JsonArray{JsonValue(JsonObject{{"a", JsonValue(JsonArray{nul_string})}})});
  for (const JsonValue& value : {nul_string, JsonValue(nul_key), nested}) {
    EXPECT_EQ(canonical(value), std::unexpected(CanonicalJsonError::NulInString));
  }
}

TEST(CanonicalJson, IntegersOnlyWithinTheSignedRange) {
  EXPECT_EQ(canonical_of_text("9223372036854775807"), "9223372036854775807");
  EXPECT_EQ(canonical_of_text("-9223372036854775808"), "-9223372036854775808");
  EXPECT_EQ(canonical_of_text("0"), "0");
  // One above the signed maximum still parses as unsigned, so the refusal comes from the writer.
  EXPECT_EQ(canonical_of_text("9223372036854775808"),
            std::unexpected(CanonicalJsonError::UnsupportedNumber));
  for (const char* text : {"1.0", "1.5", "-0", "1e2", "[1,{\"a\":0.5}]"}) {
    EXPECT_EQ(canonical_of_text(text), std::unexpected(CanonicalJsonError::UnsupportedNumber))
        << text;
  }
  // The minimum has no positive counterpart in 64 bits, so negating it first would overflow.
  EXPECT_EQ(write_canonical_json_integer(std::numeric_limits<std::int64_t>::min()),
            "-9223372036854775808");
  EXPECT_EQ(write_canonical_json_integer(std::numeric_limits<std::int64_t>::max()),
            "9223372036854775807");
  EXPECT_EQ(write_canonical_json_integer(0), "0");
  EXPECT_EQ(write_canonical_json_integer(-42), "-42");
}

TEST(CanonicalJson, BytesOfARecordGoThroughItsValueForm) {
  JsonValue record(JsonObject{{"b", JsonValue(1)}, {"a", JsonValue("x")}});
  EXPECT_EQ(canonical_json_bytes(record), R"({"a":"x","b":1})");
  EXPECT_EQ(canonical_json_bytes(JsonValue(0.5)),
            std::unexpected(CanonicalJsonError::UnsupportedNumber));
  EXPECT_EQ(canonical_json_bytes_from(std::unexpected(JsonError::custom("no"))),
            std::unexpected(CanonicalJsonError::ValueConversion));
}

TEST(CanonicalJson, RecognisesContentHashes) {
  const std::string zeros(64, '0');
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(is_content_hash("sha256:" + zeros));
  EXPECT_TRUE(is_content_hash("sha256:" + hex));
  // Both cases with a space total 71 characters, like a valid hash, so a length check alone would
  // accept them.
  for (const std::string& text :
       {"sha256:" + zeros.substr(1), "sha256:" + zeros + "0", "sha256:" + std::string(64, 'A'),
        "SHA256:" + zeros, " sha256:" + zeros.substr(1), "sha256:" + zeros.substr(1) + " ", zeros,
        "sha256:" + zeros.substr(1) + "g", std::string()}) {
    EXPECT_FALSE(is_content_hash(text)) << text;
  }
}

}  // namespace
}  // namespace orbel::core
