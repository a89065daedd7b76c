/*
 * Checks how person names are taken from a goal, located in a text and written into the JSON value
 * for a fragment. Names need a cue such as 叫 or 姓名为 before them, matches carry byte offsets, and
 * the JSON builder embeds those matches beside the fragment's ids, text and hash. Limits on
 * counts, sizes and goals are tested at their edges.
 */
#include "agent/tools/person_names_internal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::agent {
namespace {

using Names = std::vector<std::string>;

// Results come back in byte order, not in order of appearance: 孙八 sorts before 赵六. An unquoted
// name runs on to punctuation or the end, hence 张三的人.
TEST(PersonNames, NamesOfTheGoal) {
  struct Case {
    const char* goal;
    Names names;
  } cases[] = {
      {"找出报告中叫张三的人", {"张三的人"}},
      {"姓名为张三，请核对", {"张三"}},
      {"请检查“李四”的发言", {}},  // a quoted name but no cue
      {"名字为：“王五”", {"王五"}},
      {"人名：「赵六」和『钱七』，还有\"孙八\"", {"孙八", "赵六", "钱七"}},
      {"名字：“甲”", {}},  // one character
      {"人名“一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三”", {}},  // 33
      {"叫 \"周九\" 的人名为吴十！", {"吴十", "周九"}},
      {"叫", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(goal_person_names(c.goal), c.names) << c.goal;
}

TEST(PersonNames, MatchesInTheText) {
  auto one = match_person_names("姓名为张三，请核对", "张三同意");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (std::vector<PersonNameMatch>{{"张三", 0, 6}}));
  EXPECT_TRUE(match_person_names("找出报告中叫张三的人", "张三说，张三同意。")->empty());

  // Overlap is barred within one name, not between names, so both match at byte 0.
  auto nested = match_person_names("人名“张三”和“张三丰”", "张三丰");
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, (std::vector<PersonNameMatch>{{"张三", 0, 6}, {"张三丰", 0, 9}}));

  // Non-overlapping, case-sensitive, ordered by position.
  auto ordered = match_person_names("人名“Ab”和“aa”", "aaa Ab ab aa");
  ASSERT_TRUE(ordered);
  // In "aaa" the first hit takes bytes 0 to 2 and the search goes on from 2, so no second hit
  // starts at 1.
  EXPECT_EQ(*ordered, (std::vector<PersonNameMatch>{{"aa", 0, 2}, {"Ab", 4, 6}, {"aa", 10, 12}}));

  std::string sixty_four;
  for (int i = 0; i < 64; ++i) sixty_four += "Li ";
  EXPECT_EQ(match_person_names("人名“Li”", sixty_four)->size(), 64u);
  EXPECT_EQ(match_person_names("人名“Li”", sixty_four + "Li").error().kind,
            ResourceReadError::Kind::LimitExceeded);
  // 64 matches of a long name write more than 4096 bytes of JSON.
  const std::string long_name(32, 'n');
  std::string long_text;
  for (int i = 0; i < 64; ++i) long_text += long_name + " ";
  // Keys and punctuation take 35 bytes a match and the name 32, so 64 * 67 = 4,288 before the
  // offsets' digits.
  EXPECT_EQ(match_person_names("人名“" + long_name + "”", long_text).error().kind,
            ResourceReadError::Kind::LimitExceeded);
}

TEST(PersonNames, FragmentInputAndItsSize) {
  const std::string hash = "sha256:" + std::string(64, 'c');
  auto value = build_resource_context_value("姓名为张三，请核对", "r:000", "u:000:000",
                                            "f:000:000:000", "张三同意", hash);
  ASSERT_TRUE(value);
  // Keys are expected in alphabetical order, inside the match too.
  const std::string expected =
      R"({"deterministicNameMatches":[{"byteEnd":6,"byteStart":0,"term":"张三"}],)"
      R"("expectedFragmentHash":")" +
      hash +
      R"(","fragmentId":"f:000:000:000",)"
      R"("resourceId":"r:000","text":"张三同意","unitId":"u:000:000"})";
  EXPECT_EQ(core::json_value_to_string(*value), expected);
  // The reported size is one byte more than the JSON text.
  EXPECT_EQ(*resource_context_size("姓名为张三，请核对", "r:000", "u:000:000", "f:000:000:000",
                                   "张三同意", hash),
            expected.size() + 1);
  // The explicit length 3 keeps the NUL, where a plain literal would end at "a".
  for (const std::string& goal : {std::string(), std::string(2049, 'g'), std::string("a\0b", 3)}) {
    EXPECT_EQ(build_resource_context_value(goal, "r", "u", "f", "t", hash).error().kind,
              ResourceReadError::Kind::LimitExceeded);
  }
  EXPECT_TRUE(build_resource_context_value(std::string(2048, 'g'), "r", "u", "f", "t", hash));
}

}  // namespace
}  // namespace orbel::desktop::agent
