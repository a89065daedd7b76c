#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sharing/share_documents.hpp"
#include "sharing/share_markdown.hpp"
#include "sharing/share_reader_check.hpp"

namespace orbel::desktop::sharing {
namespace {

// The respelled readings read only the blocks that a respelling can change: the copy must be
// the one that reading each respelled text whole gives.
std::string read_whole(const std::string& text) {
  read_respelled_texts_whole_for_tests(true);
  std::string copy = withhold_what_a_reader_finds_local(text);
  read_respelled_texts_whole_for_tests(false);
  return copy;
}

std::size_t placeholders_in(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = text.find(kLocalLinkPlaceholder); at != std::string_view::npos;
       at = text.find(kLocalLinkPlaceholder, at + 1)) {
    ++count;
  }
  return count;
}

// The shapes that some CommonMark version parts otherwise, and the blocks beside them.
const std::vector<std::string> kRespelled = {
    "<!-- generated -- do not edit -->\n",
    "<!-- a comment -- that runs\n\nover a paragraph\n\n> and a quote\n-->\n",
    "<!x>\n",
    "<!doctype html>\n",
    "<!-->\n",
    "a <!--> b <!---> c\n",
    "<textarea>\n\n# not a heading\n\n[draft](http://192.168.0.10/t)\n</textarea>\n",
    "</textarea>\n",
    "A paragraph\n<search>\nit may end\n",
    "A paragraph\n<source src=\"a.mp4\">\nit may end\n",
    "<span\u00a0class=\"x\">a tag or text</span>\n",
    "<a\fhref=\"https://example.com\">a tag or text</a>\n",
    "<div\f>\n",
    "<pre\n\ntext in it\n\n</pre>\n",
    "<pre>\n\n[draft](http://192.168.0.10/p)\n</pre>\n",
    "<script>\nlet a = 1;\n\n</script>\n",
    "<div>\n===\n",
    "<!x>\n[label]: http://192.168.0.10/l\n",
    "<!-- -- -->\n[label]: https://example.com/l\n",
};
const std::vector<std::string> kPlain = {
    "A paragraph with [a link](https://example.com) and `code`.\n",
    "See [the draft](http://192.168.0.10/d).\n",
    "Shown [[secret]] here.\n",
    "> A quote\n> <!-- held -- here -->\n",
    "- an item\n- <textarea>\n  in it\n",
    "1. one\n\n   <!x> in an item\n",
    "| a | b |\n|---|---|\n| <!x> | c |\n| d | <span\u00a0x> |\n",
    "```\n<!-- -- -->\n```\n",
    "    indented <!x>\n",
    "# A heading\n",
    "Text\n---\n",
    "[label]\n",
    "[label]: https://example.com/\n",
    "<div>\nplain block\n</div>\n",
    "Long\nparagraph\nof\nlines\n",
};

TEST(ShareCheckRegionsTest, EachShapeReadsAsTheWholeRespelledTextReads) {
  for (const std::string& shape : kRespelled) {
    for (const std::string& before : kPlain) {
      for (const std::string& join : {std::string(), std::string("\n")}) {
        const std::string text = before + join + shape + join + kPlain.front();
        EXPECT_EQ(withhold_what_a_reader_finds_local(text), read_whole(text)) << text;
        const std::string after = shape + join + before;
        EXPECT_EQ(withhold_what_a_reader_finds_local(after), read_whole(after)) << after;
      }
    }
  }
}

// A respelled construct that runs on past many blocks: the region grows until it ends, or the
// whole text is read.
TEST(ShareCheckRegionsTest, AConstructThatRunsOnIsReadToItsEnd) {
  for (const std::string& opening : {std::string("<!-- a -- b\n"), std::string("<pre\n"),
                                     std::string("<textarea>\n"), std::string("<!x\n")}) {
    for (const int blocks : {1, 3, 12, 40}) {
      std::string text = "# Notes\n\n" + opening + "\n";
      for (int k = 0; k < blocks; ++k) {
        text += k % 5 == 2 ? "See [the draft](http://192.168.0.10/" + std::to_string(k) + ").\n\n"
                           : "Paragraph " + std::to_string(k) + ".\n\n";
      }
      text += "--> </pre> </textarea> >\n\nAfter [it](http://192.168.0.10/after).\n";
      EXPECT_EQ(withhold_what_a_reader_finds_local(text), read_whole(text)) << text;
    }
  }
}

TEST(ShareCheckRegionsTest, RandomMixesReadAsTheWholeRespelledTextReads) {
  std::mt19937 random(29);
  std::size_t withheld = 0;
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int parts = 3 + static_cast<int>(random() % 10);
    for (int k = 0; k < parts; ++k) {
      const std::vector<std::string>& from = random() % 3 == 0 ? kRespelled : kPlain;
      text += from[random() % from.size()];
      if (random() % 3 != 0) text += '\n';
    }
    const std::string copy = withhold_what_a_reader_finds_local(text);
    ASSERT_EQ(copy, read_whole(text)) << text;
    withheld += placeholders_in(copy) > 0 ? 1 : 0;
  }
  // The mixes withhold blocks often enough to judge the withholding too.
  EXPECT_GT(withheld, 100u);
}

}  // namespace
}  // namespace orbel::desktop::sharing
