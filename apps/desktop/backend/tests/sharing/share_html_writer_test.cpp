// The writer of the copy's raw HTML: each of its rules decides a case of its own, and what it
// writes writes to itself.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "sharing/share_html_writer.hpp"
#include "sharing/share_markdown.hpp"

namespace orbel::desktop::sharing {
namespace {

struct Case {
  std::string_view rule;
  std::string raw;
  std::string written;
};

// One case per rule: with that rule alone undone, its case is written otherwise.
const std::vector<Case>& inline_cases() {
  static const std::vector<Case> cases = {
      {"names lower case", "<B>", "<b>"},
      {"an element outside the policy goes", "<font color=red>", ""},
      {"an end tag of one goes too", "</font>", ""},
      {"end tags are bare", "</b class=x>", "</b>"},
      {"void elements have no end tag", "</img>", ""},
      {"but </br> is a line break", "</br class=x>", "<br>"},
      {"no self-closing slash", "<br/>", "<br>"},
      {"attributes outside the policy go", "<img onerror=alert(1) src=\"https://a.example/p.png\">",
       "<img src=\"https://a.example/p.png\">"},
      {"style goes", "<p style=\"color:red\" align=center>", "<p align=\"center\">"},
      {"values double-quoted", "<img alt='x'>", "<img alt=\"x\">"},
      {"unquoted values quoted", "<img width=10>", "<img width=\"10\">"},
      {"the first of repeated names", "<img alt=a alt=b>", "<img alt=\"a\">"},
      {"a quote in a value", "<img alt='say \"hi\"'>", "<img alt=\"say&#x20;&quot;hi&quot;\">"},
      {"an apostrophe in a value", "<img alt=\"it's\">", "<img alt=\"it&#x27;s\">"},
      {"< > and backtick in a value", "<img alt=\"<`>\">", "<img alt=\"&lt;&#x60;&gt;\">"},
      {"= and | in a value", "<img alt=\"a=b|c\">", "<img alt=\"a&#x3D;b&#x7C;c\">"},
      {"& in a value", "<img alt=\"AT&amp;T\">", "<img alt=\"AT&amp;T\">"},
      // The line feed makes it a tag over lines as well (below).
      {"a tab and a line feed in a value", "<img alt=\"a\tb\nc\">",
       "<img alt=\"a&#x9;b&#xA;c\"\n/>"},
      {"a no-break space in a value", "<img alt=\"a\u00a0b\">", "<img alt=\"a&#xA0;b\">"},
      {"letters of other scripts as they stand", "<img alt=\"图片\">", "<img alt=\"图片\">"},
      // A tag over lines keeps one line feed, so that the copy begins no HTML block there.
      {"over lines: the first attribute after the line ending on the next",
       "<img src=\"https://a.example/p.png\"\n  width=\"20\"\n  height=\"10\">",
       "<img src=\"https://a.example/p.png\"\nwidth=\"20\" height=\"10\">"},
      {"over lines: a CR LF, and dropped attributes passed over",
       "<img onerror=x\r\nstyle=y alt=a>", "<img\nalt=\"a\">"},
      {"over lines: none after the line ending", "<b\n>", "<b\n/>"},
      {"an id stays", "<h2 id=\"usage\" align=center>", "<h2 id=\"usage\" align=\"center\">"},
      {"a name stays", "<a name=\"install\">", "<a name=\"install\">"},
      {"a name on an image", "<img name=\"logo\">", "<img name=\"logo\">"},
      {"names are compared exactly", "<span id=\"Cookie\">", "<span id=\"Cookie\">"},
      // Each would make the element stand in for a property a page's script reads.
      {"a name of document's goes", "<img name=\"cookie\" alt=a>", "<img alt=\"a\">"},
      {"one of its methods", "<a id=\"getElementById\">", "<a>"},
      {"document.forms", "<img name=\"forms\">", "<img>"},
      {"a form's", "<p id=\"submit\">", "<p>"},
      {"a form's, as a name", "<img name=\"action\">", "<img>"},
      {"Object's", "<a name=\"__proto__\">", "<a>"},
      {"EventTarget's, which window's named elements may shadow", "<b id=\"addEventListener\">",
       "<b>"},
      {"decoded before it is compared", "<img name=\"&#99;ookie\">", "<img>"},
      {"an id that goes is not looked for again", "<a id=\"cookie\" id=\"x\">", "<a>"},
      // No element stands in for a property of window's own: the anchors stay.
      {"window's top", "<a name=\"top\">", "<a name=\"top\">"},
      {"window's location", "<span id=\"location\">", "<span id=\"location\">"},
      {"window's history, status, prompt and toolbar",
       "<a id=\"history\"><img name=\"status\"><a name=\"prompt\"><b id=\"toolbar\">",
       "<a id=\"history\"><img name=\"status\"><a name=\"prompt\"><b id=\"toolbar\">"},
      // One beginning its line in the copy would begin an HTML block that runs to a "</pre>".
      {"an inline pre goes", "<pre/>", ""},
      {"no comment", "<!-- c -->", ""},
      {"no processing instruction", "<?x > <details title=\"?>", ""},
      {"no CDATA section", "<![CDATA[ > ]]>", ""},
      {"no declaration", "<!DOCTYPE html>", ""},
      {"a local link gets #", "<a href=\"http://localhost:3000/\">", "<a href=\"#\">"},
      {"javascript: is local", "<a href=\"jav&#x61;script:alert(1)\">", "<a href=\"#\">"},
      {"a public link stays", "<a href=\"https://a.example/x?a=1&amp;b=2\">",
       "<a href=\"https://a.example/x?a&#x3D;1&amp;b&#x3D;2\">"},
      {"an anchor stays", "<a href=\"#usage\">", "<a href=\"#usage\">"},
      {"a local source goes", "<img src=\"./logo.png\" alt=\"logo\">", "<img alt=\"logo\">"},
      {"a srcset keeps its public candidates",
       "<source srcset=\"/a.png 1x, https://a.example/b.png 2x\">",
       "<source srcset=\"https://a.example/b.png&#x20;2x\">"},
      {"a srcset with none goes", "<source srcset=\"/a.png\" media=\"(min-width: 1px)\">",
       "<source media=\"(min-width:&#x20;1px)\">"},
      {"shown text decoded and cleaned", "<img alt=\"&#91;&#91;secret]]\">",
       "<img alt=\"[内部引用不可公开读取]\">"},
      {"local paths in shown text", "<img title=\"&#102;ile:///etc/passwd\">",
       "<img title=\"[本地路径不可公开读取]\">"},
  };
  return cases;
}

TEST(ShareHtmlWriterTest, EachRuleDecidesItsCase) {
  for (const Case& c : inline_cases()) {
    EXPECT_EQ(write_inline_html(c.raw), c.written) << c.rule << ": " << c.raw;
    // What the writer wrote, it writes again as it stands.
    EXPECT_EQ(write_inline_html(c.written), c.written) << c.rule;
  }
}

TEST(ShareHtmlWriterTest, ElementsThatGoWithTheirText) {
  for (const std::string_view name : {"script", "style", "textarea", "title", "iframe", "xmp",
                                      "noscript", "noembed", "noframes", "plaintext"}) {
    const std::string open = "<" + std::string(name) + " a=b>";
    EXPECT_EQ(inline_text_element(open), name);
    EXPECT_TRUE(is_end_tag_of("</" + std::string(name) + ">", name));
    EXPECT_EQ(write_inline_html(open), "") << name;
    // Plain text has no end: what follows it is its text.
    EXPECT_EQ(
        written_html_block(open + "<img src=x onerror=alert(1)></" + std::string(name) + ">kept\n"),
        name == "plaintext" ? "" : "kept\n")
        << name;
  }
  EXPECT_EQ(inline_text_element("<b>"), "");
}

TEST(ShareHtmlWriterTest, BlocksKeepTheirLinesAndText) {
  struct BlockCase {
    std::string_view rule;
    std::string literal;
    std::string written;
  };
  const BlockCase cases[] = {
      {"kept as it stands",
       "<div align=\"center\">\n<img src=\"https://a.example/p.png\">\n</div>\n",
       "<div align=\"center\">\n<img src=\"https://a.example/p.png\">\n</div>\n"},
      // Prettier's shape: a tag whose ">" stands on the next line.
      {"a tag over lines", "<div>\n<b\n>Become</b>\n</div>\n", "<div>\n<b>Become</b>\n</div>\n"},
      {"a line of a dropped tag goes", "<div>\n<center>\n<b>x</b>\n</center>\n</div>\n",
       "<div>\n<b>x</b>\n</div>\n"},
      {"a blank line stays", "<pre>\na\n\nb\n</pre>\n", "<pre>\na\n\nb\n</pre>\n"},
      {"comments go", "<!-- a -->\n", ""},
      {"</br> in a block", "<p>a</br>b</p>\n", "<p>a<br>b</p>\n"},
      {"text escaped", "<p>a < b & c > d &copy; &#169;</p>\n",
       "<p>a &lt; b &amp; c &gt; d &copy; &#169;</p>\n"},
      {"shown text cleaned across references", "<p>&#91;&#91;secret]]</p>\n",
       "<p>[内部引用不可公开读取]</p>\n"},
      // Written from what it shows, its line feeds stay references: a blank line would end the
      // block, and the heading after it would be Markdown's.
      {"a reference's line feed in cleaned text", "<div>\na&#10;&#10;# b file&#58;///etc/x\n</div>\n",
       "<div>\na&#xA;&#xA;# b [本地路径不可公开读取]\n</div>\n"},
      {"a tag that does not end goes", "<div>\n<img src=\"https://a.example/p.png\"\n", "<div>\n"},
      // A pre left open would make the copy's block run to a "</pre>" over the blocks after it.
      {"an end tag taken into a bogus attribute", "<pre\n\nx</pre>\n", "<pre></pre>\n"},
      {"the same with an id and a tag after it", "<pre id=\"a\"\n\nx</PRE> <b>y</b>\n",
       "<pre id=\"a\"> <b>y</b></pre>\n"},
      {"an end tag in a text element's text", "<pre><textarea>\n\n</textarea>\n", "<pre></pre>\n"},
      {"a pre opened in a block a blank line ends", "<div><pre>\na\n</div>\n",
       "<div><pre>\na\n</div></pre>\n"},
      {"a value that does not end", "<pre x=\">\n\n</pre>\n", ""},
      // A block that begins "<pre" ends at its first line holding "</pre>": one before its last
      // line is written on the last.
      {"a pre closed before the last line", "<center><pre></pre>\n# x\n", "<pre>\n# x</pre>\n"},
      {"an end tag only a browser reads", "<pre>\n</pre >\n\n# x\n</pre>\n",
       "<pre>\n\n# x\n</pre>\n"},
      // A list item's block holds the blank line before the next item, and it stays blank.
      {"closed on the last line holding something", "<pre>\na\n\n", "<pre>\na</pre>\n\n"},
  };
  for (const BlockCase& c : cases) {
    EXPECT_EQ(written_html_block(c.literal), c.written) << c.rule;
    EXPECT_EQ(written_html_block(c.written), c.written) << c.rule;
  }
  // Each written line tells the line of the literal it begins on.
  const std::vector<WrittenLine> lines =
      write_html_block("<div>\n<b\n>x</b>\n<!-- c -->\n</div>\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].from_line, 0u);
  EXPECT_EQ(lines[1].from_line, 1u);
  EXPECT_EQ(lines[2].from_line, 4u);
  EXPECT_EQ(html_block_shown_text("<p>[</p><b>[x]]</b>\n"), "[[x]]\n");
  // As Markdown's text (its first tag gone): punctuation escaped, references kept, no blanks at
  // a line's start, tags as the writer writes them.
  const std::vector<WrittenLine> text = write_html_block(
      "<center>\n  [x](http://10.0.0.1/) *e* &copy; <b>b</b>\n</center>\n", HtmlText::Markdown);
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0].text, "\\[x\\]\\(http\\:\\/\\/10\\.0\\.0\\.1\\/\\) \\*e\\* &copy; <b>b</b>");
}

// Every kept value byte is one of the safe set or a reference: with the apostrophe left raw, the
// spelling no longer holds.
TEST(ShareHtmlWriterTest, TheSpellingHoldsOnlySafeBytes) {
  leave_apostrophes_raw_for_tests(true);
  EXPECT_EQ(write_inline_html("<img alt=\"it's\">"), "<img alt=\"it's\">");
  leave_apostrophes_raw_for_tests(false);
  std::string all;
  for (int c = 1; c < 128; ++c) all.push_back(static_cast<char>(c));
  std::string raw = "<img alt=\"";
  for (const char c : all) raw += c == '"' ? std::string("&quot;") : std::string(1, c);
  raw += "\">";
  const std::string written = write_inline_html(raw);
  const std::string_view value =
      std::string_view(written).substr(10, written.rfind('"') - 10);  // between alt=" and "
  for (std::size_t k = 0; k < value.size(); ++k) {
    const char c = value[k];
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      kValueSafe.find(c) != std::string_view::npos || c == '&';
    EXPECT_TRUE(safe) << "byte " << int(c) << " in " << written;
  }
}

}  // namespace
}  // namespace orbel::desktop::sharing
