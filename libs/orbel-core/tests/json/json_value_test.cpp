#include "orbel/core/json/json_value.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "orbel/core/base/panic.hpp"

namespace orbel::core {
namespace {

TEST(JsonValue, NonNegativeIntegersAreAlwaysUnsigned) {
  EXPECT_EQ(JsonValue(5).as_number().kind(), JsonNumber::Kind::Unsigned);
  EXPECT_EQ(JsonValue(std::int64_t{0}).as_number().kind(), JsonNumber::Kind::Unsigned);
  EXPECT_EQ(JsonValue(-5).as_number().kind(), JsonNumber::Kind::Negative);
  EXPECT_EQ(JsonValue(std::int64_t{7}), JsonValue(std::uint64_t{7}));
  EXPECT_EQ(JsonNumber::from_i64(7), JsonNumber::from_u64(7));
}

TEST(JsonValue, IntegerNeverEqualsFloat) {
  EXPECT_NE(JsonValue(1), JsonValue(1.0));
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
}

TEST(JsonValue, WrongKindAccessPanics) {
  EXPECT_THROW((void)JsonValue("x").as_object(), Panic);
  EXPECT_EQ(JsonValue("x").if_object(), nullptr);
}

}  // namespace
}  // namespace orbel::core
