#include "agent/rules/text_match_internal.hpp"

#include <gtest/gtest.h>

#include <string>

#include "orbel/core/base/text.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::agent {
namespace {

std::string json_of(const core::JsonValue& value) {
  std::string out;
  core::write_json_value(out, value);
  return out;
}

TEST(LowercaseUnicode, FullMappingWithFinalSigma) {
  struct Case {
    std::string text;
    std::string lowered;
  };
  const Case cases[] = {
      {"Hello WORLD", "hello world"},
      {"", ""},
      // Final sigma: the last sigma of a word lowers to ς, the others to σ.
      {"\u039F\u0394\u039F\u03A3 \u03A3\u039F\u03A6\u039F\u03A3",
       "\u03BF\u03B4\u03BF\u03C2 \u03C3\u03BF\u03C6\u03BF\u03C2"},
      // Full (not simple) mapping: İ becomes i with a combining dot, one byte longer.
      {"\u0130stanbul", "i\u0307stanbul"},
      {"\u00C0\u00C9 \u0416", "\u00E0\u00E9 \u0436"},
      {"\u4E2D\u6587 ABC", "\u4E2D\u6587 abc"},
      // Invalid UTF-8 lowers its ASCII letters only and keeps every other byte.
      {"\xFF"
       "AB\xC3",
       "\xFF"
       "ab\xC3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lowercase_unicode(c.text), c.lowered) << c.text;
  }
}

TEST(SearchExcerpt, CollapsesWhiteSpaceAndBoundsCharacters) {
  const std::string long_word(300, 'x');
  const std::string cjk_run = [] {
    std::string s;
    for (int i = 0; i < 250; ++i) s += "\u4E2D";
    return s;
  }();
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {"alpha\n\n  beta", 240, "alpha beta"},
      {"  \t lead and trail \r\n", 240, "lead and trail"},
      // Ideographic space and no-break space are white space too.
      {"a\u3000b\u00A0c", 240, "a b c"},
      {long_word, 240, std::string(239, 'x') + "\u2026"},
      {std::string(240, 'y'), 240, std::string(240, 'y')},
      {"one two three", 5, "one \u2026"},
      {cjk_run, 160, cjk_run.substr(0, 159 * 3) + "\u2026"},
      {"   ", 240, ""},
  };
  for (const Case& c : cases) {
    const std::string got = search_excerpt(c.text, c.max);
    EXPECT_EQ(got, c.expected) << c.text.substr(0, 40);
    EXPECT_LE(core::utf8_scalar_count(got), c.max);
  }
}

TEST(CitationExcerpt, TrimsEndsKeepsInnerSpaceAndCuts) {
  std::string cjk;
  for (int i = 0; i < 300; ++i) cjk += "\u6587";
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"  first\n\n second  \n", "first\n\n second"},
      {std::string(300, 'z'), std::string(240, 'z')},
      {cjk, cjk.substr(0, 240 * 3)},
      {"\u3000short\u3000", "short"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(citation_excerpt(c.text), c.expected) << c.text.substr(0, 40);
  }
}

core::Block block_of(const std::string& content, std::optional<std::string> markdown) {
  core::BlockContent c;
  c.kind = core::BlockKind::Heading2;
  c.content = content;
  auto block = core::new_block_with_id("b1", c);
  EXPECT_TRUE(block);
  block->markdown_source = std::move(markdown);
  return *block;
}

TEST(MatchSearchBlock, MatchesTheBlockTextCaseInsensitively) {
  const core::Block plain = block_of("Hello WORLD again", std::nullopt);
  auto hit = match_search_block(plain, "world");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->offset, 6u);
  EXPECT_EQ(json_of(hit->value), "{\"blockId\":\"b1\",\"contentHash\":\"" + plain.content_hash +
                                     "\",\"excerpt\":\"Hello WORLD again\",\"kind\":\"heading2\"}");
  EXPECT_FALSE(match_search_block(plain, "absent"));

  // The Markdown source is the block's text when present: matched and excerpted instead of the
  // content, and offsets count bytes of the lowered source.
  const core::Block marked = block_of("plain words", "## **Plain** Words");
  EXPECT_FALSE(match_search_block(marked, "plain words"));
  auto marked_hit = match_search_block(marked, "words");
  ASSERT_TRUE(marked_hit);
  EXPECT_EQ(marked_hit->offset, 13u);
  EXPECT_EQ(marked_hit->value.as_object().find("excerpt")->as_string(), "## **Plain** Words");

  // Offsets count bytes of the lowered text, which may be longer than the stored one.
  const core::Block turkish = block_of("\u0130 x", std::nullopt);
  auto after_dot = match_search_block(turkish, "x");
  ASSERT_TRUE(after_dot);
  EXPECT_EQ(after_dot->offset, 4u);
}

}  // namespace
}  // namespace orbel::desktop::agent
