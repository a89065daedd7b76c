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
    "A paragraph\n<source src=\"a.mp4\">\n# on\n```\n<a "
    "href=\"http://192.168.0.10/c\">c</a>\n```\n",
    "<span\u00a0class=\"x\">a tag or text</span>\n",
    "<a\fhref=\"https://example.com\">a tag or text</a>\n",
    "<div\f>\n",
    "<pre\n\ntext in it\n\n</pre>\n",
    "<pre>\n\n[draft](http://192.168.0.10/p)\n</pre>\n",
    "<script>\nlet a = 1;\n\n</script>\n",
    "<div>\n===\n",
    "<!x>\n[label]: http://192.168.0.10/l\n",
    "<!-- -- -->\n[label]: https://example.com/l\n",
    "<!x>\n[\u1e9e]: http://192.168.0.10/s\n",
    "<!x> see [1]\n",
    "<!x>\n\n    [1]: http://192.168.0.10/c\n",
    "<!x>\n[\u00c9t\u00c9]: http://192.168.0.10/e\n",
    // A label that a respelling changes, defined as respelled blocks away.
    "[a\n<b>]\n---\n\n# gap\n\n# gap\n\n[a xb>]: http://192.168.0.10/l\n",
    "[a\n<div\v>]\n\n# gap\n\n# gap\n\n[a <div\x01>]: http://192.168.0.10/l\n",
    // A link's tail that is none: its label is looked up.
    "<div>\n===\nsee [x](a b)\n\n# gap\n\n# gap\n\n[x]: http://192.168.0.10/x\n",
    // Labels of a respelled block defined blocks away: twice (the first counts), in a quote or a
    // list, over lines, after it, in a title's lines, in a paragraph's lines (no definition).
    "[d]: http://192.168.0.10/first\n\n# gap\n\n<!x> see [d]\n\n# gap\n\n[d]: https://e.com/d\n",
    "[d]: https://e.com/first\n\n# gap\n\n<!x> see [D]\n\n# gap\n\n[d]: http://192.168.0.10/d\n",
    "> [q]: http://192.168.0.10/q\n\n# gap\n\n<!x> see [q]\n",
    "- item\n- [l]: http://192.168.0.10/l\n\n# gap\n\n- <!x> see [l]\n",
    "[m]:\n  http://192.168.0.10/m\n  'title'\n# gap\n\n<!x> see [m]\n",
    "[m\nn]: http://192.168.0.10/m\n\n# gap\n\n<!x> see [m n]\n",
    "<!x> see [after]\n\n# gap\n\n# gap\n\n[after]: http://192.168.0.10/a\n",
    "[t]: https://e.com 'a\n[u]: http://192.168.0.10/u'\n\n<!x> see [u]\n\n# gap\n\n[u]: "
    "https://e.com/u\n",
    "Text\n[p]: http://192.168.0.10/p\n\n# gap\n\n<!x> see [p]\n\n[p]: https://e.com/p\n",
    // A respelled region that holds the definition that others use, or runs into it.
    "<!x> a\n\n[k]: http://192.168.0.10/k\n\n<!x> b\n\n# gap\n\n# gap\n\nsee [k] and <!x> [k]\n",
    "<!-- x --->\n[c]: http://192.168.0.10/c\n\n# gap\n\n<!x> see [c]\n",
    "<!x>\n# h\n[h]: http://192.168.0.10/h\n\n# gap\n\n<!x> see [h]\n",
};
const std::vector<std::string> kPlain = {
    "A paragraph with [a link](https://example.com) and `code`.\n",
    "See [the draft](http://192.168.0.10/d).\n",
    "Shown [[secret]] here.\n",
    "> A quote\n> <!-- held -- here -->\n",
    "- an item\n- <textarea>\n  in it\n",
    "1. one\n\n   <!x> in an item\n",
    "| a | b |\n|---|---|\n| <!x> | c |\n| d | <span\u00a0x> |\n",
    "| a | b |\n|---|---|\n| [x](http://192.168.0.10/t) | c |\n| d | e |\n",
    "```\n<!-- -- -->\n```\n",
    "    indented <!x>\n",
    "# A heading\n",
    "Text\n---\n",
    "[label]\n",
    "[SS]\n",
    "[1]: http://192.168.0.10/one\n",
    "Code `a[1]` and ``b`[1]`` here, `a<b` [1] `c`.\n",
    "| a | b | c |\n|---|---|---|\n| `x[1]` | `y | [1] `z` |\n",
    "[\u00e9t\u00e9]\n",
    "[label]: https://example.com/\n",
    // Code that a reference ends sooner where its label is defined, blocks away.
    "| h |\n|---|\n| [a][b`] `x` |\n\n# gap\n\n# gap\n\n[b`]: http://192.168.0.10/b\n",
    "> [q]: http://192.168.0.10/q\n```\ncode\n```\n",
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

// A respelled construct that runs on past the blocks beside it: its region grows until the
// construct ends, or the whole text is read. The blocks it takes in hold local addresses in code,
// which only its raw HTML shows.
TEST(ShareCheckRegionsTest, AConstructThatRunsOnIsReadToItsEnd) {
  struct RunOn {
    std::string opening;
    std::string between;  // the blocks
    std::string end;
  };
  const RunOn kRunsOn[] = {
      // markdown-it 10's "source" block interrupts the paragraph and ends at a blank line only.
      {"Text\n<source src=\"a.mp4\">\n", "", "\n"},
      // commonmark.js's declaration ends at a ">" only.
      {"<!x\n", "\n", ">\n\n"},
      {"<!-- a -- b\n", "\n", "-->\n\n"},
  };
  for (const RunOn& run_on : kRunsOn) {
    for (const int blocks : {1, 2, 3, 6, 12, 40}) {
      std::string text = "# Notes\n\n" + run_on.opening;
      for (int k = 0; k < blocks; ++k) {
        const std::string n = std::to_string(k);
        text += k % 3 == 0   ? "# Heading " + n + "\n"
                : k % 3 == 1 ? "```\n<a href=\"http://192.168.0.10/" + n + "\">code</a>\n```\n"
                             : "> See [the draft](http://192.168.0.10/" + n + ").\n";
        text += run_on.between;
      }
      text += run_on.end + "After [it](http://192.168.0.10/after).\n";
      EXPECT_EQ(withhold_what_a_reader_finds_local(text), read_whole(text)) << text;
    }
  }
}

// A withheld leaf's replacement changes how the block after it reads: the table row withheld,
// the indented line under the table is no longer the table's row but a readers' lazy line or
// code. The round reads that block again, and withholds what it now shows.
TEST(ShareCheckRegionsTest, TheBlockAfterAWithheldLeafIsReadAgain) {
  for (const std::string_view after :
       {"    <img src=x onerror=alert(1)>\n", "    <a href=\"http://192.168.0.10/z\">z</a>\n",
        "    [z](http://192.168.0.10/z)\n"}) {
    const std::string text = "# T\n\n| a | b |\n|---|---|\n| <!x> | c |\n" + std::string(after);
    const std::string copy = withhold_what_a_reader_finds_local(text);
    EXPECT_EQ(copy.find("onerror"), std::string::npos) << copy;
    EXPECT_EQ(copy.find("192.168"), std::string::npos) << copy;
    EXPECT_NE(copy.find(kLocalLinkPlaceholder), std::string::npos) << copy;
  }
}

// Writings that change how the copy parts (a tag gone from a line's middle, a comment block gone,
// a definition over lines written on one, a definition made text) beside the labels and
// definitions that the rest of the text uses or holds: the copy written again where it parts
// otherwise must be the one that writing it again whole gives.
const std::vector<std::string> kReparted = {
    "Returns Promise<T> for [d] and [e].\n",
    "See `a`<T>`b` and *x<T>*.\n",
    "<!-- a comment\nover lines -->\n",
    "<!-- gone -->\n",
    "[d]:\n  http://192.168.0.10/d\n",
    "[e]:\n  https://e.com/e 'a title'\n",
    "[d]: https://e.com/d\n",
    "- item <T> with [d]\n  <!-- in it -->\n",
    "> quoted <T> [e]\n",
    "[e]: http://192.168.0.10/e\n| a | b |\n|---|---|\n| c | d |\n",
    "<div align=\"center\"><img src=\"https://e.com/i.png\">\n<!-- x -->\n</div>\n",
    // A definition that the writing makes a list item's lazy line.
    "- an item\n- <textarea>\n  in it\n[d]: http://192.168.0.10/first\n",
    "See [d] here.\n",
};

// Random mixes of `shapes` and `others` (one in three) read as the whole text reads; they withhold
// blocks often enough to judge the withholding too.
void expect_mixes_read_as_the_whole(unsigned seed, int rounds,
                                    const std::vector<std::string>& shapes,
                                    const std::vector<std::string>& others) {
  std::mt19937 random(seed);
  std::size_t withheld = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string text;
    const int parts = 3 + static_cast<int>(random() % 10);
    for (int k = 0; k < parts; ++k) {
      const std::vector<std::string>& from = random() % 3 == 0 ? others : shapes;
      text += from[random() % from.size()];
      if (random() % 3 != 0) text += '\n';
    }
    const std::string copy = withhold_what_a_reader_finds_local(text);
    ASSERT_EQ(copy, read_whole(text)) << text;
    withheld += placeholders_in(copy) > 0 ? 1 : 0;
  }
  EXPECT_GT(withheld, 100u);
}

TEST(ShareCheckRegionsTest, RepartedMixesWriteAsTheWholeCopyWritesAgain) {
  expect_mixes_read_as_the_whole(31, 400, kReparted, kPlain);
}

// A README followed by its translations repeats its blocks: a region of the same text as one
// before is read once, and each keeps its own lines.
TEST(ShareCheckRegionsTest, RepeatedRegionsReadAsEachReadsAlone) {
  for (const std::string& block :
       {std::string("<!x> see [the draft](http://192.168.0.10/d) and [d]\n"),
        std::string("<div>\n===\n<a href=\"http://192.168.0.10/a\">a</a> [d]\n"),
        std::string("Returns Promise<T> and <!-- gone --> [d]\n\n<!-- x\ny -->\n")}) {
    std::string text;
    for (int k = 0; k < 4; ++k) {
      text += "Part " + std::to_string(k) + ".\n\n# Translation\n\n" + block + "\n# End\n\n";
    }
    text += "[d]: https://e.com/d\n";
    const std::string copy = withhold_what_a_reader_finds_local(text);
    EXPECT_EQ(copy, read_whole(text)) << text;
    EXPECT_EQ(copy.find("192.168"), std::string::npos) << copy;
  }
}

// A comment alone between blank lines goes from the copy: where the text after it is indented,
// a list item before it takes that text in as its paragraph, no longer code.
TEST(ShareCheckRegionsTest, AGoneCommentLeavesTheIndentedTextAfterItWritten) {
  for (const std::string_view comment : {"<!-- x -->\n", "<!-- x\ny -->\n"}) {
    for (const std::string_view after :
         {"    <img src=x onerror=alert(1)>\n", "    [l](http://192.168.0.10/x)\n",
          "\t<a href=\"http://192.168.0.10/a\">a</a>\n"}) {
      const std::string text = "- a\n\n" + std::string(comment) + "\n" + std::string(after);
      const std::string copy = withhold_what_a_reader_finds_local(text);
      EXPECT_EQ(copy.find("onerror"), std::string::npos) << copy;
      EXPECT_EQ(copy.find("192.168"), std::string::npos) << copy;
    }
  }
}

TEST(ShareCheckRegionsTest, RandomMixesReadAsTheWholeRespelledTextReads) {
  expect_mixes_read_as_the_whole(29, 300, kPlain, kRespelled);
}

}  // namespace
}  // namespace orbel::desktop::sharing
