/*
 * Checks the hashing of blocks and of domain-tagged payloads against fixed digests, so that a
 * change in the JSON text that gets hashed is noticed. Block hashes run over a compact JSON text
 * with a fixed member order, while the domain hashes wrap a payload together with a domain name in
 * canonical JSON and can fail. A small record type with its own codec feeds the typed entry point,
 * and its result is compared with that of the generic value entry point.
 */
#include "orbel/core/document/hash.hpp"

#include <gtest/gtest.h>

#include "orbel/core/json/json_record.hpp"

namespace orbel::core {
namespace {

// A payload record of the kind the agent run model hashes: one member, the question.
struct QuestionPayload {
  // The only hashed member. Its JSON name comes from the record description below, so renaming it
  // there would change the golden envelope digest.
  std::string question;
};
// The description is a function-local static, built on the first call and then shared, so it
// doesn't depend on the order in which globals are initialised.
const JsonRecord<QuestionPayload>& question_payload_record() {
  static const JsonRecord<QuestionPayload> record{
      "QuestionPayload", json::required("question", &QuestionPayload::question)};
  return record;
}

}  // namespace

// A specialisation has to sit in a namespace that encloses the primary template, so the unnamed
// namespace is closed above and opened again below. It must also come before the first use that
// needs the codec.
template <>
struct JsonCodec<QuestionPayload> : JsonRecordCodec<QuestionPayload, &question_payload_record> {};

namespace {

TEST(Hash, BlockHashGoldenBytes) {
  // SHA-256 of {"kind":"paragraph","content":"Hi","properties":{}}
  EXPECT_EQ(legacy_block_payload_hash(BlockKind::Paragraph, "Hi", {}),
            "9e5b1fdf1b7080ad36ff44fb1065943726aa905caf04dc0b5fcf8ced3c429f04");
  // With a null body the structured hash equals the legacy one, so blocks without a body keep the
  // same hash under both functions.
  EXPECT_EQ(structured_block_hash(BlockKind::Paragraph, "Hi", {}, nullptr),
            "9e5b1fdf1b7080ad36ff44fb1065943726aa905caf04dc0b5fcf8ced3c429f04");
  // Hashing the literal text ties the digest to exact bytes: member order kind, content,
  // properties, with no spaces, and empty properties still written.
  EXPECT_EQ(sha256_hex("{\"kind\":\"paragraph\",\"content\":\"Hi\",\"properties\":{}}"),
            "9e5b1fdf1b7080ad36ff44fb1065943726aa905caf04dc0b5fcf8ced3c429f04");

  // The same text gains ,"body":<body> before the closing brace.
  BlockBody body = InlineContent{{InlineNode{InlineText{"Hi"}, {0, 2}, {}}}};
  EXPECT_EQ(structured_block_hash(BlockKind::Paragraph, "Hi", {}, &body),
            "3d36995360e9eab0b31ccee435587f2c9071d95345080018d6662c12eb468712");

  // Escapes of the compact writer, properties sorted and not normalised, content normalised:
  // {"kind":"codeBlock","content":"a\nb\t\u0001é","properties":{"a":1,"b":"x\r"}}
  JsonObject properties = JsonObject::from_members({{"b", "x\r"}, {"a", 1}});
  // The CR LF in the content is hashed as a single LF, whereas the lone CR in property b stays.
  // The members are given as b, a and hashed as a, b.
  EXPECT_EQ(legacy_block_payload_hash(BlockKind::CodeBlock, "a\r\nb\t\x01\xC3\xA9", properties),
            "8f91ff1506398c4b0d317f9ba78d75f0addc2ef817b3d3ca411bd8cfb109ccfd");
}

// Only the content string is normalised. A carriage return in a property or inside a body still
// changes the hash.
TEST(Hash, ContentLineEndingsAreNormalisedAndNothingElse) {
  auto hash = [](std::string_view content, std::string_view property) {
    return legacy_block_payload_hash(BlockKind::Paragraph, content, JsonObject{{"p", property}});
  };
  EXPECT_EQ(hash("a\r\nb", "x"), hash("a\nb", "x"));
  EXPECT_EQ(hash("a\rb", "x"), hash("a\nb", "x"));
  EXPECT_NE(hash("a\nb", "x\r"), hash("a\nb", "x\n"));
  BlockBody with_cr = CodeContent{"a\r\nb", ""};
  BlockBody with_lf = CodeContent{"a\nb", ""};
  // Content is empty on both sides, so the difference can come only from the line ending in the
  // body text.
  EXPECT_NE(structured_block_hash(BlockKind::CodeBlock, "", {}, &with_cr),
            structured_block_hash(BlockKind::CodeBlock, "", {}, &with_lf));

  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // A CR LF pair becomes one LF and a lone CR becomes one LF. In "\r\r\n" the first CR stands
  // alone and the second belongs to a pair, giving two breaks; "\n\r" isn't a pair, so it gives
  // two as well.
  const Case cases[] = {
      {"", ""},           {"a", "a"},       {"\r\n", "\n"},     {"\r", "\n"},
      {"\r\r\n", "\n\n"}, {"\n\r", "\n\n"}, {"a\r\r", "a\n\n"}, {"\r\n\r\n", "\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_line_endings(c.in), c.out) << c.in;
}

TEST(Hash, HashFormsAndDigest) {
  std::string block = legacy_block_payload_hash(BlockKind::Heading1, "", {});
  EXPECT_EQ(block.size(), 64u);
  EXPECT_EQ(block.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto domain = domain_separated_hash("kez-unit-v1", QuestionPayload{"q"});
  ASSERT_TRUE(domain);
  // 71 is the seven characters of "sha256:" plus 64 hex digits. Block hashes above have no such
  // prefix and are 64 long.
  EXPECT_EQ(domain->size(), 71u);
  EXPECT_TRUE(is_content_hash(*domain));

  Sha256Digest digest = sha256_digest(std::string_view("abc"));
  EXPECT_EQ(hex_lower(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hash, DomainSeparatedHashGoldenEnvelope) {
  // SHA-256 of {"domain":"kez-document-question-v1","payload":{"question":"Why?"}}
  const std::string expected =
      "sha256:876e28e99792b7995c3eb9a28acb3a79b25a63886887adf7983bb7857514d8f1";
  // The typed and the generic route must yield the same envelope, so callers can switch between
  // them without changing stored hashes.
  auto from_record = domain_separated_hash("kez-document-question-v1", QuestionPayload{"Why?"});
  ASSERT_TRUE(from_record);
  EXPECT_EQ(*from_record, expected);
  auto from_value = domain_separated_hash_of_value("kez-document-question-v1",
                                                   JsonValue(JsonObject{{"question", "Why?"}}));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, expected);
  // Different domains never share a hash for the same payload.
  EXPECT_NE(*domain_separated_hash("kez-coverage-ledger-v1", QuestionPayload{"Why?"}),
            *domain_separated_hash("kez-coverage-ledger-v2", QuestionPayload{"Why?"}));
}

TEST(Hash, DomainSeparatedHashRefusesWhatCanonicalJsonCannotWrite) {
  struct Case {
    std::string_view domain;
    JsonValue payload;
    CanonicalJsonError error;
  };
  // The number 1.0 is refused although it is whole, because it is held as floating point.
  // 9223372036854775808 is 2^63, one above the largest signed 64-bit integer. Strings with a NUL
  // are built with an explicit length, since a plain literal would end at the NUL. The check
  // reaches into nested arrays and covers the domain name too.
  const Case cases[] = {
      {"d", JsonValue(JsonObject{{"x", 1.0}}), CanonicalJsonError::UnsupportedNumber},
      {"d", JsonValue(JsonObject{{"x", JsonArray{std::string("a\0b", 3)}}}),
       CanonicalJsonError::NulInString},
      {"d", JsonValue(JsonObject{{"x", std::uint64_t{9223372036854775808u}}}),
       CanonicalJsonError::UnsupportedNumber},
      {std::string_view("d\0", 2), JsonValue(JsonObject{}), CanonicalJsonError::NulInString},
  };
  for (const auto& c : cases) {
    auto hash = domain_separated_hash_of_value(c.domain, c.payload);
    ASSERT_FALSE(hash);
    EXPECT_EQ(hash.error(), c.error);
  }
  // The typed route reports the same error as the generic one when a record field holds a NUL.
  EXPECT_EQ(domain_separated_hash("d", QuestionPayload{std::string("\0", 1)}).error(),
            CanonicalJsonError::NulInString);
}

TEST(Hash, DocumentQaDigestIds) {
  const std::string digits(64, 'c');
  // The "sha256:" prefix is replaced by the given one and the digits are kept: 3 + 64 gives the 67
  // characters checked next.
  EXPECT_EQ(document_qa_digest_id("ud_", "sha256:" + digits), "ud_" + digits);
  EXPECT_EQ(document_qa_digest_id("fd_", "sha256:" + digits).size(), 67u);
}

}  // namespace
}  // namespace orbel::core
