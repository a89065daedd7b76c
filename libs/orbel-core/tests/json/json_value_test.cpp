/*
 * Pins down how JsonValue, JsonNumber and JsonObject store, compare and share data. Number cases
 * come first, since the later equality checks on objects and trees rest on integer and float kinds
 * staying apart. Object cases then fix the key order that the writer's output depends on. The
 * sharing cases build the same tree twice through sample_tree, wrap one in JsonValue::shared, and
 * hold both to equal reads and equal bytes before changing copies.
 */
#include "orbel/core/json/json_value.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "orbel/core/base/panic.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::core {
namespace {

TEST(JsonValue, NonNegativeIntegersAreAlwaysUnsigned) {
  EXPECT_EQ(JsonValue(5).as_number().kind(), JsonNumber::Kind::Unsigned);
  EXPECT_EQ(JsonValue(std::int64_t{0}).as_number().kind(), JsonNumber::Kind::Unsigned);
  EXPECT_EQ(JsonValue(-5).as_number().kind(), JsonNumber::Kind::Negative);
  // Signedness of the argument type must not leak into equality: a non-negative int64 is stored as
  // Unsigned, so 7 from either type has one representation.
  EXPECT_EQ(JsonValue(std::int64_t{7}), JsonValue(std::uint64_t{7}));
  EXPECT_EQ(JsonNumber::from_i64(7), JsonNumber::from_u64(7));
}

TEST(JsonValue, IntegerNeverEqualsFloat) {
  EXPECT_NE(JsonValue(1), JsonValue(1.0));
  // Zero gets no exception from the kind rule, although both sides are numerically zero. The next
  // line stays within floats, where 0.0 and -0.0 compare equal.
  EXPECT_NE(JsonValue(0), JsonValue(-0.0));
  EXPECT_EQ(JsonValue(0.0), JsonValue(-0.0));
}

TEST(JsonValue, NumberConversions) {
  auto max_u = JsonNumber::from_u64(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(max_u.as_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(max_u.as_i64(), std::nullopt);
  auto min_i = JsonNumber::from_i64(std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(min_i.as_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(min_i.as_u64(), std::nullopt);
  // Whole floats are not converted: 1.0 holds an integral value, yet as_i64 gives nothing. The
  // conversion to f64 does cross kinds, as the next line shows.
  EXPECT_EQ(JsonNumber::from_f64(1.0).as_i64(), std::nullopt);
  EXPECT_EQ(JsonNumber::from_i64(-3).as_f64(), -3.0);
}

TEST(JsonObject, KeepsKeysSortedByBytesAndUnique) {
  JsonObject object;
  object.insert_or_assign("b", JsonValue(1));
  object.insert_or_assign("\xc3\xa9", JsonValue(2));
  object.insert_or_assign("B", JsonValue(3));
  object.insert_or_assign("ab", JsonValue(4));
  object.insert_or_assign("a", JsonValue(5));
  object.insert_or_assign("b", JsonValue(6));
  std::vector<std::string> keys;
  for (const auto& member : object) keys.push_back(member.key);
  // Bytes compare as unsigned: "B" is 0x42, "a" is 0x61 and the last key starts with 0xc3. A
  // signed char comparison would put that key first. A prefix such as "a" stands before "ab".
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "b", "\xc3\xa9"}));
  EXPECT_EQ(*object.find("b"), JsonValue(6));
  EXPECT_EQ(object.find("c"), nullptr);
  EXPECT_TRUE(object.erase("ab"));
  EXPECT_FALSE(object.erase("ab"));
  EXPECT_EQ(object.size(), 4u);
}

TEST(JsonObject, FromMembersLetsTheLaterRepeatWin) {
  auto object = JsonObject::from_members(
      {{"b", JsonValue(1)}, {"a", JsonValue(2)}, {"b", JsonValue(3)}, {"a", JsonValue(4)}});
  EXPECT_EQ(object, (JsonObject{{"a", JsonValue(4)}, {"b", JsonValue(3)}}));

  // Past the few members sorted in place: keys k19..k00 given twice, the second time counting on.
  std::vector<JsonMember> many;
  for (int round = 0; round < 2; ++round) {
    for (int i = 19; i >= 0; --i) {
      // The value tells the rounds apart: k07 is pushed with 7 in round 0 and with 107 in round 1.
      // The padding zero makes byte order agree with numeric order, so index i must hold 100 + i.
      many.push_back({(i < 10 ? "k0" : "k") + std::to_string(i), JsonValue(round * 100 + i)});
    }
  }
  const JsonObject sorted = JsonObject::from_members(std::move(many));
  ASSERT_EQ(sorted.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    const JsonMember& member = sorted.members()[static_cast<std::size_t>(i)];
    EXPECT_EQ(member.key, (i < 10 ? "k0" : "k") + std::to_string(i));
    EXPECT_EQ(member.value, JsonValue(100 + i));
  }
}

TEST(JsonValue, WrongKindAccessPanics) {
  EXPECT_THROW((void)JsonValue("x").as_object(), Panic);
  EXPECT_EQ(JsonValue("x").if_object(), nullptr);
}

JsonValue sample_tree() {
  return JsonValue(JsonObject{
      {"blocks", JsonValue(JsonArray{JsonValue("a\"b"), JsonValue(-3), JsonValue(1.5)})},
      {"nested", JsonValue(JsonObject{{"flag", JsonValue(true)}, {"none", JsonValue()}})},
  });
}

TEST(JsonValue, SharedReadsComparesAndWritesAsTheValueItHolds) {
  const JsonValue plain = sample_tree();
  const JsonValue shared = JsonValue::shared(sample_tree());
  ASSERT_TRUE(shared.is_shared());
  EXPECT_FALSE(plain.is_shared());
  EXPECT_EQ(shared.kind(), JsonValue::Kind::Object);
  EXPECT_EQ(shared.as_object().find("blocks")->as_array().size(), 3u);
  ASSERT_NE(shared.if_object(), nullptr);
  EXPECT_EQ(shared.if_array(), nullptr);
  EXPECT_EQ(shared, plain);
  EXPECT_EQ(plain, shared);
  EXPECT_NE(shared, JsonValue::shared(JsonValue(JsonObject{})));
  // Sharing a shared value keeps its node; scalars share too.
  EXPECT_EQ(JsonValue::shared(shared).shared_text(), shared.shared_text());
  EXPECT_EQ(JsonValue::shared(JsonValue("x")).as_string(), "x");
  EXPECT_EQ(plain.shared_text(), nullptr);

  // Written alone or inside another value, it gives the bytes of the plain tree.
  EXPECT_EQ(*shared.shared_text(), json_value_to_string(plain));
  const JsonValue outer(JsonArray{shared, JsonValue(JsonObject{{"s", shared}})});
  const JsonValue outer_plain(JsonArray{plain, JsonValue(JsonObject{{"s", plain}})});
  EXPECT_EQ(json_value_to_string(outer), json_value_to_string(outer_plain));
  EXPECT_EQ(outer, outer_plain);
}

TEST(JsonValue, ChangingACopyOfASharedValueLeavesTheOthersAsTheyWere) {
  const JsonValue shared = JsonValue::shared(sample_tree());
  JsonValue copy = shared;
  EXPECT_TRUE(copy.is_shared());
  // Mutable access through the copy is what detaches it. The copy then holds its own tree with
  // three members, while the original keeps its two and its stored text.
  copy.as_object().insert_or_assign("added", JsonValue(1));
  EXPECT_FALSE(copy.is_shared());
  EXPECT_EQ(copy.as_object().size(), 3u);
  EXPECT_EQ(shared.as_object().size(), 2u);
  EXPECT_EQ(json_value_to_string(shared), json_value_to_string(sample_tree()));

  JsonValue text = JsonValue::shared(JsonValue("abc"));
  JsonValue other = text;
  other.as_string() += "d";
  EXPECT_EQ(text.as_string(), "abc");
  EXPECT_EQ(other.as_string(), "abcd");

  // A moved-from shared value reads as null and writes as null.
  JsonValue moved = JsonValue::shared(sample_tree());
  JsonValue taken = std::move(moved);
  EXPECT_EQ(taken, sample_tree());
  EXPECT_TRUE(moved.is_null());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(json_value_to_string(moved), "null");
}

}  // namespace
}  // namespace orbel::core
