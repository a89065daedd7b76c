// Search terms and page references of a task's instruction, as tables.

#include "task_runtime/retrieval/search_terms_internal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbel::desktop::task_runtime {
namespace {

struct TermsCase {
  std::string text;
  std::vector<std::string> terms;
};

TEST(SearchTermsTest, ExtractsLatinRunsAndSingleHanCharacters) {
  const std::vector<TermsCase> cases = {
      {"Hello World 2024 a b 1", {"1", "2024", "hello", "world"}},
      {"的文档分析", {"分", "析"}},
      {"GPT4模型", {"gpt4", "型", "模"}},
      // Both characters of the stopped words are stopped on their own as well.
      {"根进容资档", {}},
      {"", {}},
      {"  ,.;  ", {}},
      // Repeats collapse; the sort is by bytes, so digits before letters before Han.
      {"beta Beta BETA alpha 7 阿 阿", {"7", "alpha", "beta", "阿"}},
      // A prefix sorts before the longer term.
      {"abc ab", {"ab", "abc"}},
      // Outside U+3400..U+9FFF: a supplementary ideograph, a compatibility ideograph, full-width
      // Latin letters; and U+3400 / U+9FFF themselves count.
      {"\xF0\xA0\x80\x80 \xEF\xA4\x80 \xEF\xBC\xA1\xEF\xBC\xA2 \xE3\x90\x80\xE9\xBF\xBF",
       {"\xE3\x90\x80", "\xE9\xBF\xBF"}},
      // Full lower-casing first: the Kelvin sign becomes an ASCII k and joins the run.
      {"\xE2\x84\xAAm", {"km"}},
      // Letters and digits are split by anything else, Han included.
      {"x1模y2", {"x1", "y2", "模"}},
  };
  for (const TermsCase& c : cases) {
    EXPECT_EQ(extract_search_terms(c.text), c.terms) << c.text;
  }
}

struct PagesCase {
  std::string query;
  std::vector<std::int64_t> pages;
};

TEST(SearchTermsTest, PageReferences) {
  const std::vector<PagesCase> cases = {
      {"第3页", {3}},
      {"第3、5页", {3, 5}},
      {"第 3 至 第 5 页", {3, 4, 5}},
      {"第3页到第5页", {3, 4, 5}},
      {"第3-5页", {3, 4, 5}},
      {"页码12", {12}},
      {"page 4, 6", {4, 6}},
      {"p.7", {7}},
      {"P12-14", {12, 13, 14}},
      {"请总结第3章", {}},
      {"第0页", {}},
      {"第3-80页", {}},
      // A list after a range, a repeated page, and a second range.
      {"第2-3、3、9~10页", {2, 3, 9, 10}},
      // «p» must start a word; «p3a» names nothing.
      {"help 3", {}},
      {"p3a", {}},
      {"see p3 then", {3}},
      // A list mark must be followed by a number.
      {"see p3, then", {}},
      // A failed reference skips its clause, later clauses still count.
      {"第5-1页；第8页", {8}},
      // Overflowing numbers name no page.
      {"page 99999999999999999999", {}},
  };
  for (const PagesCase& c : cases) {
    const PageSet pages = extract_page_references(c.query);
    EXPECT_EQ(std::vector<std::int64_t>(pages.begin(), pages.end()), c.pages) << c.query;
  }

  std::vector<std::int64_t> first64;
  for (std::int64_t i = 1; i <= 64; ++i) first64.push_back(i);
  // The first reference fills the set; the second is refused and ends the scan, so the third
  // is never read.
  const PageSet full = extract_page_references("第1-64页，第70页，第1页");
  EXPECT_EQ(std::vector<std::int64_t>(full.begin(), full.end()), first64);
  // A span of 63 is the widest range; 64 is refused.
  EXPECT_EQ(extract_page_references("第1-64页").size(), 64U);
  EXPECT_TRUE(extract_page_references("第1-65页").empty());
}

TEST(SearchTermsTest, PageListLimitsAndSuffix) {
  const std::u32string with_suffix = U"3、5页";
  EXPECT_EQ(parse_page_list(with_suffix, 0, true), (std::vector<std::int64_t>{3, 5}));
  // The suffix is required where asked for.
  EXPECT_EQ(parse_page_list(U"3、5", 0, true), std::nullopt);
  EXPECT_EQ(parse_page_list(U"3、5", 0, false), (std::vector<std::int64_t>{3, 5}));
  // 64 entries pass, a 65th fails the whole list.
  std::u32string sixty_four;
  for (int i = 1; i <= 64; ++i) {
    std::string n = std::to_string(i);
    if (i > 1) sixty_four += U',';
    sixty_four += std::u32string(n.begin(), n.end());
  }
  const std::u32string sixty_five = sixty_four + U",65";
  ASSERT_TRUE(parse_page_list(sixty_four, 0, false).has_value());
  EXPECT_EQ(parse_page_list(sixty_four, 0, false)->size(), 64U);
  EXPECT_EQ(parse_page_list(sixty_five, 0, false), std::nullopt);
  // A range that would take the list past 64 fails too.
  EXPECT_EQ(parse_page_list(U"1,2-64", 0, false)->size(), 64U);
  EXPECT_EQ(parse_page_list(U"1,2,4-66", 0, false), std::nullopt);
  // A descending range fails.
  EXPECT_EQ(parse_page_list(U"5-3", 0, false), std::nullopt);
}

TEST(SearchTermsTest, MergeRefusesPastSixtyFourPages) {
  PageSet pages;
  std::vector<std::int64_t> many;
  for (std::int64_t i = 1; i <= 60; ++i) many.push_back(i);
  ASSERT_TRUE(merge_page_numbers(pages, many));
  // Pages already held do not count against the limit.
  EXPECT_TRUE(merge_page_numbers(pages, {1, 2, 61, 62, 63, 64}));
  EXPECT_FALSE(merge_page_numbers(pages, {65}));
  EXPECT_EQ(pages.size(), 64U);
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
