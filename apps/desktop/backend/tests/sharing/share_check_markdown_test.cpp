#include "sharing/share_check_markdown.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sharing/share_markdown.hpp"
#include "sharing/share_reader_check.hpp"

namespace orbel::desktop::sharing {
namespace {

const std::string kPh(kLocalLinkPlaceholder);

struct Case {
  const char* name;
  std::string text;
  std::string expected;  // the text itself when nothing in it is local
};

void expect_published(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(withhold_what_a_reader_finds_local(c.text), c.expected) << c.name << ":\n"
                                                                      << c.text.substr(0, 300);
  }
}

// Comments and declarations that a reader of CommonMark 0.31 reads as raw HTML
// where cmark-gfm reads text or a code span: a tag after one is live for that reader, and
// brackets around one show an internal reference. In the body and in the title.
TEST(ShareCheckMarkdownTest, WhatTheCurrentSpecReadsAsRawHtmlIsJudgedAsItReadsIt) {
  const std::string img = "<img src=\"http://10.0.0.1/p.png\">";
  expect_published({
      {"comment holding --, then a tag", "# T\n\na <!-- x -- ` --> " + img + " ` b\n",
       "# T\n\n" + kPh + "\n"},
      {"comment ending in -, then a tag", "# T\n\na <!-- x -` ---> " + img + " ` b\n",
       "# T\n\n" + kPh + "\n"},
      {"lower-case declaration, then a tag", "# T\n\na <!x ` > " + img + " ` b\n",
       "# T\n\n" + kPh + "\n"},
      {"declaration without a blank", "# T\n\na <!x` > " + img + " ` b\n", "# T\n\n" + kPh + "\n"},
      {"<!--> between brackets", "# T\n\nsee [<!-->[Secret page]]\n", "# T\n\n" + kPh + "\n"},
      {"<!---> between brackets", "# T\n\nsee [<!--->[Secret page]]\n", "# T\n\n" + kPh + "\n"},
      {"comment with -- between brackets", "# T\n\nsee [<!-- a -- b -->[Secret page]]\n",
       "# T\n\n" + kPh + "\n"},
      {"<!x> between brackets", "# T\n\nsee [<!x>[Secret page]]\n", "# T\n\n" + kPh + "\n"},
      {"lower-case declaration starts an HTML block", "# T\n\n<!x `\na> " + img + " `\n\nkept\n",
       "# T\n\n" + kPh + "\n\nkept\n"},
      {"in the title, a tag", "# a <!-- x -- ` --> " + img + " ` b\n\nkept\n",
       "# " + kPh + "\n\nkept\n"},
      {"in the title, brackets", "# [<!-->[Secret page]]\n\nkept\n", "# " + kPh + "\n\nkept\n"},
      {"a browser ends the comment at --!>", "# T\n\na <!-- x ` --!> " + img + " ` -->\n\nkept\n",
       "# T\n\n" + kPh + "\n\nkept\n"},
  });
  // Their public counterparts, published as written.
  const std::vector<std::string> kept = {
      "# T\n\na <!-- x -- y --> `code` and <!x y> and <!--> and <!---> b\n",
      "# T\n\n<!doctype html>\n\n[a](https://example.com/) <!-- note -- to self -->\n",
      "# A <!x> title [<!-->[x]\n\ntext [<!-- a -- b -->]\n",
      "# T\n\n```\n<!-- x -- ` --> " + img + " `\n```\n",
  };
  for (const std::string& text : kept) EXPECT_EQ(withhold_what_a_reader_finds_local(text), text);
}

TEST(ShareCheckMarkdownTest, CurrentSpellingKeepsEveryPosition) {
  const std::string text =
      "a <!--> <!---> <!-- x -- y --> <!-- z ---> <!doctype html> <!x> <!ab> <!x\xC3\xA9 y>\n"
      "<!-- a\n- b -- c -->\n";
  const check::CurrentSpelling spelled = check::current_commonmark_spelling(text);
  EXPECT_EQ(spelled.text,
            "a <?-?> <?--?> <!-- x == y --> <!-- z =--> <!DOCTYPE html> <?\?> <!A > <!X   y>\n"
            "<!-- a\n- b == c -->\n");
  EXPECT_TRUE(spelled.unread_lines.empty());
  const std::string plain = "a <!-- x --> <!DOCTYPE html> `<!x` and <!-- never closed -- x\n";
  // Only what the two versions read otherwise changes: "<!x`" has no ">" after it.
  EXPECT_EQ(check::current_commonmark_spelling(plain).text,
            "a <!-- x --> <!DOCTYPE html> `<!x` and <!-- never closed -- x\n");
}

// Reference definitions, found by the links the reader makes of their labels: a local one is
// withheld on its own lines, or with the paragraph it opens; public ones, and public IPv6
// literals, are published as written.
TEST(ShareCheckMarkdownTest, DefinitionsAreJudgedAsTheReaderResolvesTheirLabels) {
  expect_published({
      {"alone, over lines", "# T\n\n[a]:\n  http://10.0.0.1/\n  \"t\"\n\nkept\n",
       "# T\n\n" + kPh + "\n\nkept\n"},
      {"one of two, the public one kept",
       "# T\n\n[p]: https://example.com/\n[a]: http://10.0.0.1/\n\nkept\n",
       "# T\n\n[p]: https://example.com/\n" + kPh + "\n\nkept\n"},
      {"a label over two lines", "# T\n\n[two\nlines]: http://10.0.0.1/\n\nkept\n",
       "# T\n\n" + kPh + "\n\nkept\n"},
      {"escaped bracket in the label", "# T\n\n[a\\]b]: http://192.168.1.1/\n\nkept\n",
       "# T\n\n" + kPh + "\n\nkept\n"},
      {"in a quote", "# T\n\n> [a]: <http://localhost/>\n\nkept\n",
       "# T\n\n> " + kPh + "\n\nkept\n"},
      {"in a list item, opening its paragraph", "# T\n\n- [a]: /relative\n  words\n- kept\n",
       "# T\n\n- " + kPh + "\n- kept\n"},
      {"opening a paragraph", "# T\n\n[a]: mailto:me@example.com\nwords\n\nkept\n",
       "# T\n\n" + kPh + "\n\nkept\n"},
      {"second of a paragraph's definitions",
       "# T\n\n[p]: https://example.com/\n[a]: http://10.0.0.1/\nwords\n\nkept\n",
       "# T\n\n" + kPh + "\n\nkept\n"},
      {"a quoted label over lines", "# T\n\n> [a\n> b]: http://10.0.0.1/\n\nkept\n",
       "# T\n\n> " + kPh + "\n\nkept\n"},
      {"the title's label, the body's definition", "# A [plan]\n\n[plan]: http://10.9.8.7/\n",
       "# " + kPh + "\n\n" + kPh + "\n"},
  });
  const std::vector<std::string> kept = {
      "# T\n\n[p]: https://example.com/ \"T\"\n[q]: <https://example.org/a b>\n\n[p] [q]\n",
      "# T\n\n[dns](http://[2001:4860:4860::8888]/) and ![i](https://[2001:db8:1::1]:8443/i.png)\n",
      "# T\n\n[v6]: http://[2001:4860:4860::8888]/\n\n[v6]\n",
      "# T\n\n> [a\n> b]: https://example.com/\n\n[a b]\n",
      "# T\n\ntext [a]: not a definition, [b]: nor this\n\n| [c]: x |\n|---|\n",
      "# T\n\n```\n[a]: http://10.0.0.1/\n```\n",
  };
  for (const std::string& text : kept) EXPECT_EQ(withhold_what_a_reader_finds_local(text), text);
}

TEST(ShareCheckMarkdownTest, TextWithoutAFinalLineFeedKeepsItsLastLine) {
  expect_published({
      {"last line local", "# T\n\nkept\n\n[a](http://10.0.0.1/)", "# T\n\nkept\n\n" + kPh},
      {"last line a definition", "# T\n\nkept\n\n[a]: http://10.0.0.1/", "# T\n\nkept\n\n" + kPh},
      {"last line public", "# T\n\n[a]: https://example.com/\nlast",
       "# T\n\n[a]: https://example.com/\nlast"},
      {"title only", "# [a](http://10.0.0.1/)", "# " + kPh},
      {"CR line ends", "# T\r\rkept\r\r[a](http://10.0.0.1/)\rmore", "# T\r\rkept\r\r" + kPh},
  });
}

// An HTML block that ends on its own line ("<script>" or "<style>" closed there) goes alone:
// the reader gives it an end before its start, which must not withhold the whole text.
TEST(ShareCheckMarkdownTest, AOneLineHtmlBlockIsWithheldAlone) {
  expect_published({
      {"script", "# T\n\n<script>fetch(\"http://10.0.0.1/\")</script>\n\nkeep this\n",
       "# T\n\n" + kPh + "\n\nkeep this\n"},
      {"style", "# T\n\n<style>a{background:url(http://10.0.0.1/x.png)}</style>\n\nkeep\n",
       "# T\n\n" + kPh + "\n\nkeep\n"},
      {"public", "# T\n\n<style>a{color:red}</style>\n\nkeep\n",
       "# T\n\n<style>a{color:red}</style>\n\nkeep\n"},
  });
}

// Shapes whose reading costs the reader the square of their length are withheld unread: a table
// line of too many cells, a block of many image openers and closing brackets. Below the bounds
// they are read and judged.
TEST(ShareCheckMarkdownTest, ShapesPastTheReadersCostAreWithheldUnread) {
  std::string wide = "|";
  for (int k = 0; k < 300; ++k) wide += " c |";
  std::string delimiter = "|";
  for (int k = 0; k < 300; ++k) delimiter += "---|";
  std::string narrow = "|";
  std::string narrow_delimiter = "|";
  std::string withheld_row = "| " + kPh + " |";  // the row keeps the header's cells
  for (int k = 0; k < 200; ++k) {
    narrow += " c |";
    narrow_delimiter += "---|";
    if (k > 0) withheld_row += " |";
  }
  std::string images;
  for (int k = 0; k < 2000; ++k) images += "![[](#)";
  expect_published({
      {"a wide table", "# T\n\n" + wide + "\n" + delimiter + "\n" + wide + "\n\nkept\n",
       "# T\n\n" + kPh + "\n" + kPh + "\n" + kPh + "\n\nkept\n"},
      {"a quoted wide row", "# T\n\n> | a |\n> |---|\n> " + wide + "\n",
       "# T\n\n> | a |\n> |---|\n> " + kPh + "\n"},
      {"image openers in the title", "# " + images + "\n\nkept\n", "# " + kPh + "\n\nkept\n"},
      {"image openers over lines", "# T\n\n- " + images + "\n  " + images + "\n\nkept\n",
       "# T\n\n" + kPh + "\n  \n\nkept\n"},
      {"a narrow table, read",
       "# T\n\n" + narrow + "\n" + narrow_delimiter + "\n| [x](http://10.0.0.1/) | y |\n",
       "# T\n\n" + narrow + "\n" + narrow_delimiter + "\n" + withheld_row + "\n"},
  });
  const std::string few = "# T\n\n" + images.substr(0, 7 * 500) + "\n";
  EXPECT_EQ(withhold_what_a_reader_finds_local(few), few);
}

}  // namespace
}  // namespace orbel::desktop::sharing
