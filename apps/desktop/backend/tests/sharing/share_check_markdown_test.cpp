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

// What readers other than cmark-gfm with tables build of the same text: markdown-it's own HTML
// block name (meta) and its Unicode blanks in tags, a reader without tables (a table's rows one
// paragraph, cells past the header's and backticks paired across a pipe), and footnotes, whose
// definitions hold the indented blocks after them. Each block goes; the paragraph after stays.
// The raw HTML that cmark-gfm reads is written anew before any of them reads the copy: a meta
// tag it reads inline goes, and leaves nothing for markdown-it to start a block with; a "<" that
// cmark-gfm reads as text is written "&lt;", which begins no tag for any of them.
TEST(ShareCheckMarkdownTest, WhatOtherReadersBuildOfTheTextIsJudgedToo) {
  const std::string img = "<img src=\"http://10.0.0.1/p.png\">";
  const std::string kept = "\n\nkept words\n";
  expect_published({
      {"a meta tag interrupting a paragraph, written",
       "# T\n\na\n<meta name=\"x\">\n`" + img + "`" + kept, "# T\n\na\n`" + img + "`" + kept},
      // "<meta" with no ">" is text to cmark-gfm.
      {"a meta block interrupting a paragraph", "# T\n\na\n<meta\n`" + img + "`" + kept,
       std::string("# T\n\na\n&lt;meta\n`<img src=\"http://10.0.0.1/p.png\">`\n\nkept words\n")},
      {"a no-break space between a tag's name and its attributes",
       "# T\n\na <b\u00a0x onclick=\"go()\">b</b>" + kept,
       std::string("# T\n\na &lt;b\u00a0x onclick=\"go()\">b</b>\n\nkept words\n")},
      {"a no-break space after a block's tag name", "# T\n\n<div\u00a0x>\n`" + img + "`" + kept,
       std::string(
           "# T\n\n&lt;div\u00a0x>\n`<img src=\"http://10.0.0.1/p.png\">`\n\nkept words\n")},
      {"a cell past the header's", "# T\n\n| a |\n|---|\n| b | " + img + " |" + kept,
       std::string(
           "# T\n\n| a |\n|---|\n| b | &lt;img src=\"http://10.0.0.1/p.png\"> |\n\nkept words\n")},
      {"a tag across a pipe",
       "# T\n\n| a | b |\n|---|---|\n| <img alt=\"a | b\" src=\"http://10.0.0.1/a.png\"> |" + kept,
       std::string("# T\n\n| a | b |\n|---|---|\n| &lt;img alt=\"a | b\" "
                   "src=\"http://10.0.0.1/a.png\"> |\n\nkept words\n")},
      {"backticks paired across a pipe", "# T\n\n| a |\n|---|\n| ` | `" + img + "` |" + kept,
       std::string("# T\n\n| a |\n|---|\n| ` | `&lt;img src=\"http://10.0.0.1/p.png\">` |\n\nkept "
                   "words\n")},
      // CommonMark 0.31 starts an HTML block at a declaration of any case: the line is no code
      // there.
      {"a declaration on a line code runs onto", "# T\n\na `b\n<!x > c` d" + kept,
       "# T\n\n" + kPh + kept},
      {"a footnote's indented paragraph",
       "# T\n\nText[^1].\n\n[^1]: https://example.com/\n\n    " + img + kept,
       "# T\n\nText[^1].\n\n[^1]: https://example.com/\n\n    " + kPh + kept},
      // An attribute outside the policy goes, whatever address it names.
      // markdown-it 10 tries a setext heading before an HTML block: the underline's first mark
      // is written as a reference, and every reader reads the link as the block's text.
      {"a block's tag over an underline", "# T\n\n<div>\n---\n[x](http://10.0.0.1/)" + kept,
       "# T\n\n<div>\n&#45;--\n[x](http://10.0.0.1/)" + kept},
      {"a microdata item's relative address",
       "# T\n\n<div itemid=\"notes.html\" itemscope>x</div>" + kept, "# T\n\n<div>x</div>" + kept},
  });
  // What those readers read alike stays.
  const std::string table =
      "# T\n\n| a | b |\n|---|---|\n| `x` | <b>y</b> [1] |\n\nnote[^1]\n\n[^1]: "
      "https://example.com/\n\n    more words\n";
  EXPECT_EQ(withhold_what_a_reader_finds_local(table), table);
}

// Comments and declarations that a reader of CommonMark 0.31 reads as raw HTML where cmark-gfm
// reads text: their "<" is written "&lt;", so that no reader takes a backtick or a bracket into
// one, and the tag after it is the writer's. In the body and in the title.
TEST(ShareCheckMarkdownTest, WhatTheCurrentSpecReadsAsRawHtmlIsJudgedAsItReadsIt) {
  const std::string img = "<img src=\"http://10.0.0.1/p.png\">";
  expect_published({
      {"comment holding --, then a tag", "# T\n\na <!-- x -- ` --> " + img + " ` b\n",
       std::string("# T\n\na &lt;!-- x -- ` --> <img src=\"http://10.0.0.1/p.png\"> ` b\n")},
      {"comment ending in -, then a tag", "# T\n\na <!-- x -` ---> " + img + " ` b\n",
       std::string("# T\n\na &lt;!-- x -` ---> <img src=\"http://10.0.0.1/p.png\"> ` b\n")},
      {"lower-case declaration, then a tag", "# T\n\na <!x ` > " + img + " ` b\n",
       std::string("# T\n\na &lt;!x ` > <img src=\"http://10.0.0.1/p.png\"> ` b\n")},
      {"declaration without a blank", "# T\n\na <!x` > " + img + " ` b\n",
       std::string("# T\n\na &lt;!x` > <img src=\"http://10.0.0.1/p.png\"> ` b\n")},
      {"<!--> between brackets", "# T\n\nsee [<!-->[Secret page]]\n",
       std::string("# T\n\nsee [&lt;!-->[Secret page]]\n")},
      {"<!---> between brackets", "# T\n\nsee [<!--->[Secret page]]\n",
       std::string("# T\n\nsee [&lt;!--->[Secret page]]\n")},
      {"comment with -- between brackets", "# T\n\nsee [<!-- a -- b -->[Secret page]]\n",
       std::string("# T\n\nsee [&lt;!-- a -- b -->[Secret page]]\n")},
      {"<!x> between brackets", "# T\n\nsee [<!x>[Secret page]]\n",
       std::string("# T\n\nsee [&lt;!x>[Secret page]]\n")},
      {"lower-case declaration starts an HTML block", "# T\n\n<!x `\na> " + img + " `\n\nkept\n",
       std::string("# T\n\n&lt;!x `\na> <img src=\"http://10.0.0.1/p.png\"> `\n\nkept\n")},
      {"in the title, a tag", "# a <!-- x -- ` --> " + img + " ` b\n\nkept\n",
       std::string("# a &lt;!-- x -- ` --> <img src=\"http://10.0.0.1/p.png\"> ` b\n\nkept\n")},
      {"in the title, brackets", "# [<!-->[Secret page]]\n\nkept\n",
       std::string("# [&lt;!-->[Secret page]]\n\nkept\n")},
      {"a browser ends the comment at --!>", "# T\n\na <!-- x ` --!> " + img + " ` -->\n\nkept\n",
       std::string(
           "# T\n\na &lt;!-- x ` --!> <img src=\"http://10.0.0.1/p.png\"> ` -->\n\nkept\n")},
  });
  // Their public counterparts, raw HTML for a reader of 0.31 and text for cmark-gfm, are written
  // so too; in code they stay.
  expect_published({
      {"comments and declarations of 0.31 in a paragraph",
       "# T\n\na <!-- x -- y --> `code` and <!x y> and <!--> and <!---> b\n",
       std::string(
           "# T\n\na &lt;!-- x -- y --> `code` and &lt;!x y> and &lt;!--> and &lt;!---> b\n")},
      {"a lower-case declaration's block, a comment beside a link",
       "# T\n\n<!doctype html>\n\n[a](https://example.com/) <!-- note -- to self -->\n",
       std::string(
           "# T\n\n&lt;!doctype html>\n\n[a](https://example.com/) &lt;!-- note -- to self -->\n")},
      {"in the title and text", "# A <!x> title [<!-->[x]\n\ntext [<!-- a -- b -->]\n",
       std::string("# A &lt;!x> title [&lt;!-->[x]\n\ntext [&lt;!-- a -- b -->]\n")},
  });
  const std::string code = "# T\n\n```\n<!-- x -- ` --> " + img + " `\n```\n";
  EXPECT_EQ(withhold_what_a_reader_finds_local(code), code);
}

// HTML block starts and ends that the readers of CommonMark 0.29, 0.30 and 0.31 part
// otherwise. What cmark-gfm reads as raw HTML is written anew first: a textarea goes with its
// text, a search's tags and a textarea's end tag go, and what is left every reader parts alike.
// A start that cmark-gfm reads as text ("<textarea" or "<search" with no ">" after the name) is
// written "&lt;" and begins no block for any reader. The public twins publish as the writer
// writes them.
TEST(ShareCheckMarkdownTest, EveryVersionsHtmlBlocksAreReadAsItPartsThem) {
  const std::string img = "<img src=\"http://192.168.0.9/a.png\">";
  const std::string link = "[x](http://192.168.0.9/)";
  expect_published({
      // 0.30 and later: a textarea block ends only at "</textarea>", past blank lines.
      {"textarea block past a blank line, written",
       "# T\n\n<textarea>\n\n`</textarea>` " + img + "\n", "# T\n\n\n\n`</textarea>` <img>\n"},
      {"textarea block past a blank line", "# T\n\n<textarea\n\n`</textarea>` `" + img + "`\n",
       std::string(
           "# T\n\n&lt;textarea\n\n`</textarea>` `<img src=\"http://192.168.0.9/a.png\">`\n")},
      // As one paragraph (cmark-gfm), the textarea takes the rest of it as its text, as a browser
      // would: the code and the image go with it.
      {"textarea interrupts a paragraph, written",
       "# T\n\npara\n<textarea>\n`</textarea>` " + img + "\n", "# T\n\npara\n"},
      {"textarea interrupts a paragraph", "# T\n\npara\n<textarea\n`</textarea>` `" + img + "`\n",
       std::string(
           "# T\n\npara\n&lt;textarea\n`</textarea>` `<img src=\"http://192.168.0.9/a.png\">`\n")},
      {"textarea block, its comment text a browser ends, written",
       "# T\n\n<textarea>\n\n`<!--</textarea>" + img + "-->`\n\nkept\n",
       "# T\n\n\n\n`<!--</textarea>" + img + "-->`\n\nkept\n"},
      {"textarea block, its comment text a browser ends",
       "# T\n\n<textarea\n\n`<!--</textarea>" + img + "-->`\n\nkept\n",
       std::string("# T\n\n&lt;textarea\n\n`<!--</textarea><img "
                   "src=\"http://192.168.0.9/a.png\">-->`\n\nkept\n")},
      // The end tag that would end the pre's block for 0.30 goes: the block holds its link as
      // text for every reader.
      {"a pre block ended by </textarea>", "# T\n\n<pre>\n</textarea>\n" + link + "\n</pre>\n",
       "# T\n\n<pre>\n" + link + "\n</pre>\n"},
      {"a textarea's end tag after code", "# T\n\n`</pre>` and </textarea>\n",
       "# T\n\n`</pre>` and \n"},
      {"self-closed start tag alone", "# T\n\n<textarea/>\n" + link + "\n", "# T\n\n\n\n"},
      // 0.30 and later: a form feed after a tag's name is no blank, and the line is text; the
      // tag is written with none.
      {"form feed after a block's tag name", "# T\n\npara\n<div\f>\n" + link + "\n",
       "# T\n\npara\n<div>\n" + link + "\n"},
      // 0.31: "search" interrupts a paragraph.
      {"search interrupts a paragraph, written", "# T\n\npara\n<search>\n`x` `" + img + "`\n",
       "# T\n\npara\n`x` `" + img + "`\n"},
      {"search interrupts a paragraph", "# T\n\npara\n<search\n`x` `" + img + "`\n",
       std::string("# T\n\npara\n&lt;search\n`x` `<img src=\"http://192.168.0.9/a.png\">`\n")},
      {"search end tag in a quote, written", "# T\n\n> para\n> </search>\n> `" + img + "`\n",
       "# T\n\n> para\n> `" + img + "`\n"},
      {"search end tag in a quote", "# T\n\n> para\n> </search\n> `" + img + "`\n",
       std::string("# T\n\n> para\n> &lt;/search\n> `<img src=\"http://192.168.0.9/a.png\">`\n")},
      // 0.29 and 0.30 (not cmark-gfm, not 0.31): "source" interrupts a paragraph.
      {"source interrupts a paragraph",
       "# T\n\npara\n<source srcset=\"https://example.com/a.webp\">\n`" + img + "`\n",
       "# T\n\npara\n" + kPh + "\n"},
      {"source in a list item", "# T\n\n- para\n  <SOURCE/>\n  `" + img + "`\n",
       "# T\n\n- para\n  " + kPh + "\n"},
  });
  expect_published({
      {"a textarea's text over a blank line",
       "# T\n\n<textarea rows=\"3\">\nnotes [[not a reference]\n\nmore\n</textarea>\n\n"
       "kept [a](https://example.com/)\n",
       "# T\n\n\n\n\nmore\n\nkept [a](https://example.com/)\n"},
      {"a textarea in a paragraph, and its end tag after code",
       "# T\n\npara\n<textarea>\nx\n</textarea>\n\n`</textarea>` and <b>bold</b></textarea>\n",
       "# T\n\npara\n\n`</textarea>` and <b>bold</b>\n"},
      {"a textarea inline over lines", "# T\n\nText <textarea>\nnotes\n</textarea>\nmore text\n",
       "# T\n\nText \nmore text\n"},
      // Every reader starts a block at a textarea's end tag alone on its line; once the tag goes,
      // the line after it is Markdown. A textarea's start tag, "/" and all, takes the line after
      // it as its text.
      {"a textarea's end tag alone, a public link after it",
       "# T\n\n</textarea>\n[x](https://example.com/)\n\n<textarea/>\nwords\n",
       "# T\n\n\\[x\\]\\(https\\:\\/\\/example\\.com\\/\\)\n\n\n\n"},
      {"a pre block ended by </textarea>, a public link in it",
       "# T\n\n<pre>\n</textarea>\n[x](https://example.com/)\n</pre>\n",
       "# T\n\n<pre>\n[x](https://example.com/)\n</pre>\n"},
      // A line tabulation is no blank to a browser: "<source\v>" is an element of another name,
      // which goes.
      {"a form feed and a line tabulation after tag names",
       "# T\n\npara\n<div\f>\n[x](https://example.com/)\n\n<source\v>\n",
       "# T\n\npara\n<div>\n[x](https://example.com/)\n\n\n"},
      {"a search in a paragraph",
       "# T\n\npara\n<search>\n<a href=\"https://example.com/\">find</a>\n</search>\n",
       "# T\n\npara\n<a href=\"https://example.com/\">find</a>\n"},
      {"a search's form",
       "# T\n\n<search><form action=\"https://example.com/find\"><input name=\"q\">"
       "</form></search>\n",
       "# T\n\n\n"},
      {"a picture's sources",
       "# T\n\n<picture>\n  <source srcset=\"https://example.com/a.webp 1x, "
       "https://example.com/a2.webp 2x\" type=\"image/webp\">\n"
       "  <img src=\"https://example.com/a.png\" alt=\"a\">\n</picture>\n",
       "# T\n\n<picture>\n  <source srcset=\"https://example.com/a.webp&#x20;1x,&#x20;"
       "https://example.com/a2.webp&#x20;2x\" type=\"image/webp\">\n"
       "  <img src=\"https://example.com/a.png\" alt=\"a\">\n</picture>\n"},
      {"a source in a paragraph",
       "# T\n\nA picture:\n<source srcset=\"https://example.com/a.webp\">\n`code`\n",
       "# T\n\nA picture:\n<source srcset=\"https://example.com/a.webp\">\n`code`\n"},
      // A comment that holds "--" is text to cmark-gfm, and to 0.31 a comment that a browser
      // ends where it does: it stays.
      // The comment, raw HTML for a reader of 0.31 alone, is written as text.
      {"a textarea in a quote",
       "# T\n\n> <textarea>\n>\n> `</textarea>` <i>x</i> <!-- a -- b -->\n",
       std::string("# T\n\n> \n>\n> `</textarea>` <i>x</i> &lt;!-- a -- b -->\n")},
      {"a textarea in a fence", "# T\n\n```html\n<textarea>\n\n`</textarea>` " + img + "\n```\n",
       "# T\n\n```html\n<textarea>\n\n`</textarea>` " + img + "\n```\n"},
      // Inline HTML written in place wherever the reader's positions of it drift.
      {"in table cells",
       "# T\n\n| a | b |\n|---|---|\n| x <textarea>y</textarea> | \t<b>z</b></textarea> |\n",
       "# T\n\n| a | b |\n|---|---|\n| x  | \t<b>z</b> |\n"},
      {"after characters of several bytes and an escape",
       "# T\n\n\xF0\x9F\x98\x80 &amp; \\* <textarea>x</textarea> \xC3\xA9</textarea>\n",
       "# T\n\n\xF0\x9F\x98\x80 &amp; \\*  \xC3\xA9\n"},
      {"after line breaks", "# T\n\nhard  \nbreak <textarea>x</textarea>\\\nnext </textarea>\n",
       "# T\n\nhard  \nbreak \\\nnext \n"},
      // A value over lines is written on the tag's first line, its line feeds as references.
      {"a title over quoted lines",
       "# T\n\n> Text <a title=\"x\n> </textarea>\n> \">y</a> </textarea>\n",
       "# T\n\n> Text <a title=\"x&#xA;&lt;/textarea&gt;&#xA;\">y</a> \n"},
      {"an end tag behind a tab", "# T\n\npara\n\t</textarea>\n", "# T\n\npara\n"},
      {"end tags among escaped ones",
       "# T\n\nx </pre> and </textarea> and </pre>, \\</pre> escaped\n",
       "# T\n\nx </pre> and  and </pre>, \\</pre> escaped\n"},
      {"blocks in list items",
       "# T\n\n1. <textarea>\n   notes\n   </textarea>\n2. <search>\n   x\n", "# T\n\n1. \n2. x\n"},
      // Its pre closed before the blank line, which ends no item there.
      {"a pre left open in an item before the next", "# T\n\n- <pre>\n  a\n\n- b\n",
       "# T\n\n- <pre>\n  a</pre>\n\n- b\n"},
      // Behind a quote marker and a tab the reader gives back part of the tab as blanks: the tab
      // stays before what the writer writes.
      {"a textarea behind a quote marker and a tab",
       "# T\n\n>\t<textarea>\n>\tnotes\n>\t</textarea>\n", "# T\n\n>\t\n"},
      // One the writer leaves as it is needs no place: it stays.
      {"a div behind a quote marker and a tab", "# T\n\n>\t<div>\n>\tnotes\n>\t</div>\n",
       "# T\n\n>\t<div>\n>\tnotes\n>\t</div>\n"},
  });
  // A line that every reader reads as an HTML block's text stays text once the tag that began
  // the block goes: a local link in it is no link, and shows, its punctuation escaped.
  for (const std::string text : {"# T\n\n</textarea>\n[x](http://192.168.0.9/)\n",
                                 "# T\n\n</TEXTAREA >\n[x](http://192.168.0.9/)\n",
                                 "# T\n\n<center>\n[x](http://192.168.0.9/)\n</center>\n"}) {
    const std::string out = withhold_what_a_reader_finds_local(text);
    EXPECT_EQ(out.find(kPh), std::string::npos) << text << "\n" << out;
    EXPECT_NE(out.find("\\[x\\]\\(http\\:\\/\\/192\\.168\\.0\\.9\\/\\)"), std::string::npos)
        << text << "\n"
        << out;
  }
}

TEST(ShareCheckMarkdownTest, EachVersionsSpellingKeepsEveryPosition) {
  const std::string text =
      "p\n<textarea a>\n</textarea> <textarea/>\n<SOURCE>\n> </search >\n<textarea/>\n"
      "</textarea  >\n";
  using check::CommonMarkVersion;
  EXPECT_EQ(check::commonmark_spelling(text, CommonMarkVersion::V0_29).text,
            "p\n<textarea a>\n</textarea> <textarea/>\n<legend>\n> </search >\n<textarea/>\n"
            "</textarea  >\n");
  // Every reader starts a block at a textarea tag alone on its line: only the end of a pre's
  // block at "</textarea>" is respelled.
  EXPECT_EQ(check::commonmark_spelling(text, CommonMarkVersion::V0_30).text,
            "p\n<pre      a>\n</pre>      <textarea/>\n<legend>\n> </search >\n<textarea/>\n"
            "</textarea  >\n");
  const check::Spelling current = check::commonmark_spelling(text, CommonMarkVersion::V0_31);
  EXPECT_EQ(current.text,
            "p\n<pre      a>\n</pre>      <textarea/>\n<SOURCE>\n> </legend >\n<textarea/>\n"
            "</textarea  >\n");
  EXPECT_EQ(current.respelled.size(), 3u);
  const std::string blanks = "<div\f>\n<source\v>\n";
  EXPECT_EQ(check::commonmark_spelling(blanks, CommonMarkVersion::V0_29).text,
            "<div\f>\n<legend\v>\n");
  // cmark 0.30 takes a line tabulation or a form feed after a name for a blank there; only
  // markdown-it 15 does not.
  EXPECT_EQ(check::commonmark_spelling(blanks, CommonMarkVersion::V0_30).text,
            "<div\f>\n<legend\v>\n");
}

// A text that comes in the buffer of the last one, of its size, is spelled as it would be alone.
TEST(ShareCheckMarkdownTest, EachTextsSpellingIsItsOwn) {
  const std::string before = ">\n<bb>> >   a \n\n\na a>";
  const std::string text = "> <a ab-a\na   x b\n x>";
  const check::Spelling alone = check::commonmark_spelling(text, check::CommonMarkVersion::V0_31);
  std::string buffer = before;
  check::commonmark_spelling(buffer, check::CommonMarkVersion::V0_31);
  buffer = text;
  const check::Spelling after = check::commonmark_spelling(buffer, check::CommonMarkVersion::V0_31);
  EXPECT_EQ(after.text, alone.text);
  EXPECT_EQ(after.unread_lines, alone.unread_lines);
}

// Definitions and titles are written in one spelling that every reader parts alike: a definition
// on one line with single spaces, its destination percent-encoded; every title in double quotes
// on one line, its "<", ">", "&", quotes and line breaks as references. A "<" of the text that
// could begin a tag is a reference too; an autolink and code stay.
TEST(ShareCheckMarkdownTest, DefinitionsAndTitlesAreWrittenInOneSpelling) {
  const std::string use = "\n\nSee [x].\n";
  expect_published({
      {"a tab before a definition's title",
       "# T\n\n[x]: https://a.example/x\t\"<details open ontoggle=alert(1)>\"" + use,
       "# T\n\n[x]: https://a.example/x \"&lt;details open ontoggle=alert(1)&gt;\"" + use},
      {"a backslash before the blank", "# T\n\n[x]: https://a.example/x\\ \"<b>\"" + use,
       "# T\n\n[x]: https://a.example/x%5C \"&lt;b&gt;\"" + use},
      {"over lines in a quote", "# T\n\n> [x]:\n>   <https://a.example/a b(c>\n> 'a <b> & c'" + use,
       "# T\n\n> [x]: https://a.example/a%20b%28c \"a &lt;b&gt; &amp; c\"" + use},
      {"a title over lines that would be a table",
       "# T\n\nSee [t](https://a.example/x \"a\nb | c\n|---|---|---|\n<img src=x onerror=alert(1)> "
       "| d\").\n",
       "# T\n\nSee [t](https://a.example/x \"a&#10;b | c&#10;|---|---|---|&#10;&lt;img src=x "
       "onerror=alert(1)&gt; | d\").\n"},
      {"an image's title and a link's in other quotes",
       "# T\n\n![i](https://a.example/i.png 'a \"b\" <c>') [l](https://a.example/ (x &amp; y & "
       "z))\n",
       "# T\n\n![i](https://a.example/i.png \"a &quot;b&quot; &lt;c&gt;\") [l](https://a.example/ "
       "\"x &amp; y &amp; z\")\n"},
      {"a \"<\" of the text", "# T\n\nA 1 <y and <https://a.example/> and `<i>`.\n",
       "# T\n\nA 1 &lt;y and <https://a.example/> and `<i>`.\n"},
      // A "<" that no ">" closes begins no destination; its reference would.
      {"a \"<\" after a link's \"(\" or a definition's \":\"",
       "# T\n\n[a] and [b](<c)\n\n[a]: <d\n\n[e](\n<f)\n",
       "# T\n\n[a] and [b]\\(&lt;c)\n\n[a]\\: &lt;d\n\n[e]\\(\n&lt;f)\n"},
      // The tag written anew is shorter: the line would become a definition.
      {"a line that begins as a definition and is none",
       "# T\n\nSee [n0].\n\n[n0]: `x`<i lang=en x=y>\n",
       "# T\n\nSee [n0].\n\n[n0]\\: `x`<i lang=\"en\">\n"},
      // The tag written shorter takes the "(" of its value out of the title: a link then.
      {"a tail that a tag written anew completes",
       "# T\n\nSee ![x](javascript:alert(1) (<img src=x onerror=alert(1)>)) done.\n",
       "# T\n\n" + kPh + "\n"},
      // cmark-gfm keeps an item open past a blank line after its empty first line, the others
      // do not: the blank line goes with the markup.
      {"an item's first line left empty", "# T\n\n- <center>\n\n  words\n", "# T\n\n- \n  words\n"},
      // A reader writes the info string's first word as a class: HTML parts it at a form feed.
      {"a form feed in a fence's info string", "# T\n\n~~~ js\fx=y\nz\n~~~\n",
       "# T\n\n~~~ js\nz\n~~~\n"},
      // markdown-it reads a table's header before a fence. Indented code has no info string.
      {"a \"|\" in a fence's info string", "# T\n\n```js|x\n|---|---|\n```\n",
       "# T\n\n```js\n|---|---|\n```\n"},
      // commonmark.js looks past a fence's backticks with JavaScript's ".", which stops at a
      // U+2028 or U+2029: the span's line is a fence to it; with one after a backtick, to none.
      {"a span opening its line, a U+2028 before its backticks",
       "# T\n\nRead\n```\u2028``x``` in a quote:\n\n> ```\u2029`a``\n\n```\n<b>\n```\n",
       "# T\n\n" + kPh + "\n\n> " + kPh + "\n\n```\n<b>\n```\n"},
      {"a span opening its line, a U+2028 after a backtick", "# T\n\n```a`\u2028``x```\n",
       "# T\n\n```a`\u2028``x```\n"},
      {"indented code that begins with a backtick", "# T\n\n- a\n\n        - `x` {A|B\f}\n",
       "# T\n\n- a\n\n        - `x` {A|B\f}\n"},
      // cmark-gfm tells a fence that the item's end closes to end on the line after it.
      {"a definition after a fence left open in an item",
       "# T\n\n- a\n  ```\n  b\n\n[r1]:\t<https://a.example/x' y> \t'<b>'\n\n![x][r1]\n",
       "# T\n\n- a\n  ```\n  b\n\n[r1]: https://a.example/x'%20y \"&lt;b&gt;\"\n\n![x][r1]\n"},
      {"a quoted definition after a fence left open in an item",
       "# T\n\n- a\n  ```\n> [r1]:<https://a.example/x>\t\"<i>\n> x\"\n",
       "# T\n\n- a\n  ```\n> [r1]: https://a.example/x \"&lt;i&gt;&#10;x\"\n"},
      // The backtick in a link's destination opens no code span: the "<" after it is text.
      {"a backtick in a link's tail", "# T\n\nRead [a](https://a.example/?b`) <!x > and `c`.\n",
       "# T\n\nRead [a](https://a.example/?b`) &lt;!x > and `c`.\n"},
      // cmark-gfm ends a title at an escaped quote where no later one ends it; the others read
      // a paragraph there.
      {"a title ended by an escaped quote",
       "# T\n\n[r0]: https://a.example/x\n\"<i x=y>\n<b>\\\"\n## h\"\n",
       "# T\n\n[r0]: https://a.example/x \"&lt;i x=y&gt;&#10;&lt;b&gt;&#92;\"\n## h\"\n"},
      // Tables that cmark-gfm does not take (a header of more cells, or fewer) and markdown-it
      // 10 may: its cells would pair backticks and end a fence otherwise.
      {"code in a paragraph over a delimiter row",
       "# T\n\n| a`b | <i x=''> `c | d |\n|---|\n| e |\n\nkept\n",
       "# T\n\n| a`b | <i x=''> `c | d |\n\\|---|\n| e |\n\nkept\n"},
      {"a header of fewer cells", "# T\n\nx|y\n|---|---|---|\n~~~ a <b>\n",
       "# T\n\nx|y\n\\|---|---|---|\n~~~ a <b>\n"},
  });
}

// A definition's title is written on one line however many lines it stands over; one longer than
// the definition's grammar reads (33 lines) is withheld with its definition, and with the rest of
// a paragraph that holds it. No line of it is left to be read as text.
TEST(ShareCheckMarkdownTest, ADefinitionsTitleOfAnyLengthIsWrittenOnOneLineOrWithheld) {
  for (const int count : {2, 30, 31, 32, 33, 34, 35, 200}) {
    std::string lines, quoted, one_line;
    for (int k = 0; k < count; ++k) {
      const std::string word = "t" + std::to_string(k);
      lines += (k == 0 ? "" : "\n") + word;
      quoted += (k == 0 ? "" : "\n> ") + word;
      one_line += (k == 0 ? "" : "&#10;") + word;
    }
    const std::string use = "\n\nSee [d].\n";
    const std::string d = "[d]: https://a.example/d";
    const std::string written = count <= 33 ? d + " \"" + one_line + "\"" : kPh;
    const std::string n = " (" + std::to_string(count) + " lines)";
    expect_published({
        {("after the destination" + n).c_str(), "# T\n\n" + d + " \"" + lines + "\"" + use,
         "# T\n\n" + written + use},
        {("on the next line" + n).c_str(), "# T\n\n" + d + "\n\"" + lines + "\"" + use,
         "# T\n\n" + written + use},
        {("in a quote" + n).c_str(), "# T\n\n> " + d + " \"" + quoted + "\"" + use,
         "# T\n\n> " + written + use},
        {("before a definition" + n).c_str(),
         "# T\n\n" + d + " \"" + lines + "\"\n[e]: https://a.example/e" + use,
         "# T\n\n" + written + (count <= 33 ? "\n[e]: https://a.example/e" : "") + use},
        {("before text" + n).c_str(), "# T\n\n" + d + " \"" + lines + "\"\nand words" + use,
         "# T\n\n" + (count <= 33 ? written + "\n\nand words" : kPh) + use},
    });
  }
}

// A title is shown: an internal reference in a link's, an image's or a definition's title is
// withheld with the block or the definition that holds it, invisible characters between its
// brackets passed over.
TEST(ShareCheckMarkdownTest, TitlesAreReadForInternalReferences) {
  expect_published({
      {"a link's title", "# T\n\n[a](https://example.com \"see [[Secret]]\")\n\nkept\n",
       "# T\n\n" + kPh + "\n\nkept\n"},
      {"an image's title, a zero-width space between",
       "# T\n\n![x](https://e.com/a.png '[\xE2\x80\x8B[x]]')\n\nkept\n",
       "# T\n\n" + kPh + "\n\nkept\n"},
      {"a definition's title", "# T\n\n[l]: https://e.com \"[[x]]\"\n\nkept\n",
       "# T\n\n" + kPh + "\n\nkept\n"},
      {"a definition's title, used", "# T\n\n[l]\n\n[l]: https://e.com\n  ([[x]\xE2\x81\xA0])\n",
       "# T\n\n" + kPh + "\n\n" + kPh + "\n"},
      {"in the heading", "# [a](https://e.com \"[[x]]\")\n\nkept\n", "# " + kPh + "\n\nkept\n"},
      {"in a table cell", "# T\n\n| a |\n|---|\n| [a](https://e.com \"[[x]]\") |\n",
       "# T\n\n| a |\n|---|\n| " + kPh + " |\n"},
  });
  const std::vector<std::string> kept = {
      "# T\n\n[a](https://example.com \"Example [1]\") ![x](https://e.com/a.png \"a [b] c\")\n",
      "# T\n\n[l]: https://e.com \"[x] ]]\"\n\n[l]\n",
  };
  for (const std::string& text : kept) {
    EXPECT_EQ(withhold_what_a_reader_finds_local(text), text) << text;
  }
}

// Reference definitions, found by the links the reader makes of their labels: a local one is
// withheld on its own lines, or with the paragraph it opens; public ones, and public IPv6
// literals, are published as written. A label the reader makes no link of is judged by what the
// definition's grammar reads there: a local destination is withheld, and a line that is no
// definition ("[...]: words", a destination followed by more than a title) is the text it shows.
TEST(ShareCheckMarkdownTest, DefinitionsAreJudgedAsTheReaderResolvesTheirLabels) {
  expect_published({
      {"alone, over lines", "# T\n\n[a]:\n  http://10.0.0.1/\n  \"t\"\n\nkept\n",
       "# T\n\n" + kPh + "\n\nkept\n"},
      {"one of two, the public one kept",
       "# T\n\n[p]: https://example.com/\n[a]: http://10.0.0.1/\n\nkept\n",
       "# T\n\n[p]: https://example.com/\n\n" + kPh + "\n\nkept\n"},
      {"a label over two lines", "# T\n\n[two\nlines]: http://10.0.0.1/\n\nkept\n",
       "# T\n\n" + kPh + "\n\nkept\n"},
      {"escaped bracket in the label", "# T\n\n[a\\]b]: http://192.168.1.1/\n\nkept\n",
       "# T\n\n" + kPh + "\n\nkept\n"},
      {"in a quote", "# T\n\n> [a]: <http://localhost/>\n\nkept\n",
       "# T\n\n> " + kPh + "\n\nkept\n"},
      // The text after them is a block of its own, which stays.
      {"in a list item, opening its paragraph", "# T\n\n- [a]: /relative\n  words\n- kept\n",
       "# T\n\n- " + kPh + "\n\n  words\n- kept\n"},
      {"opening a paragraph", "# T\n\n[a]: mailto:me@example.com\nwords\n\nkept\n",
       "# T\n\n" + kPh + "\n\nwords\n\nkept\n"},
      {"second of a paragraph's definitions",
       "# T\n\n[p]: https://example.com/\n[a]: http://10.0.0.1/\nwords\n\nkept\n",
       "# T\n\n[p]: https://example.com/\n\n" + kPh + "\n\nwords\n\nkept\n"},
      {"a quoted label over lines", "# T\n\n> [a\n> b]: http://10.0.0.1/\n\nkept\n",
       "# T\n\n> " + kPh + "\n\nkept\n"},
      {"the title's label, the body's definition", "# A [plan]\n\n[plan]: http://10.9.8.7/\n",
       "# " + kPh + "\n\n" + kPh + "\n"},
      // A link inside the label: the label's own paragraph is no link.
      {"a label holding an autolink", "# T\n\n[<https://a.example>]: http://10.0.0.1/\n\nkept\n",
       "# T\n\n" + kPh + "\n\nkept\n"},
  });
  const std::vector<std::string> kept = {
      "# T\n\n[dns](http://[2001:4860:4860::8888]/) and ![i](https://[2001:db8:1::1]:8443/i.png)\n",
      "# T\n\n[v6]: http://[2001:4860:4860::8888]/\n\n[v6]\n",
      "# T\n\ntext [a]: not a definition, [b]: nor this\n\n| [c]: x |\n|---|\n",
      "# T\n\n```\n[a]: http://10.0.0.1/\n```\n",
      "# T\n\n- " + kPh + ": The App Bar displays the title\n- " + kPh + ": and more words\n",
      "# T\n\n[p]: https://example.com/\n\n[q]: words after a label\n\n[p]\n",
      "# T\n\n[a]: ./x \"t\" and words\n\n> [b]:\n> > ./y\n",
  };
  for (const std::string& text : kept) EXPECT_EQ(withhold_what_a_reader_finds_local(text), text);
  // Public ones written on one line, as every reader reads them alike.
  expect_published({
      {"a destination between angle brackets",
       "# T\n\n[p]: https://example.com/ \"T\"\n[q]: <https://example.org/a b>\n\n[p] [q]\n",
       "# T\n\n[p]: https://example.com/ \"T\"\n[q]: https://example.org/a%20b\n\n[p] [q]\n"},
      {"a quoted label over lines", "# T\n\n> [a\n> b]: https://example.com/\n\n[a b]\n",
       "# T\n\n> [a b]: https://example.com/\n\n[a b]\n"},
      {"a label holding an autolink", "# T\n\n[<https://a.example>]: #\n\nkept\n",
       "# T\n\n[&lt;https://a.example>]: #\n\nkept\n"},
  });
}

TEST(ShareCheckMarkdownTest, TextWithoutAFinalLineFeedKeepsItsLastLine) {
  expect_published({
      {"last line local", "# T\n\nkept\n\n[a](http://10.0.0.1/)", "# T\n\nkept\n\n" + kPh},
      {"last line a definition", "# T\n\nkept\n\n[a]: http://10.0.0.1/", "# T\n\nkept\n\n" + kPh},
      {"last line public", "# T\n\n[a]: https://example.com/\nlast",
       "# T\n\n[a]: https://example.com/\n\nlast"},
      {"title only", "# [a](http://10.0.0.1/)", "# " + kPh},
      {"CR line ends", "# T\r\rkept\r\r[a](http://10.0.0.1/)\rmore", "# T\r\rkept\r\r" + kPh},
  });
}

// An HTML block that ends on its own line ("<script>", "<style>" or "<pre>" closed there, a
// comment) is written on that line alone: the reader gives it an end before its start, which
// must neither take the text after it nor withhold the whole text. A script or a style goes
// with its text, public or not, and a comment goes.
TEST(ShareCheckMarkdownTest, AOneLineHtmlBlockIsWrittenAlone) {
  expect_published({
      {"script", "# T\n\n<script>fetch(\"http://10.0.0.1/\")</script>\n\nkeep this\n",
       "# T\n\n\n\nkeep this\n"},
      {"style", "# T\n\n<style>a{background:url(http://10.0.0.1/x.png)}</style>\n\nkeep\n",
       "# T\n\n\n\nkeep\n"},
      {"public style", "# T\n\n<style>a{color:red}</style>\n\nkeep\n", "# T\n\n\n\nkeep\n"},
      {"comment", "# T\n\n<!-- a note -->\n\nkeep\n", "# T\n\n\n\nkeep\n"},
      {"pre", "# T\n\n<pre>x <b>y</b></pre>\n\nkeep\n", "# T\n\n<pre>x <b>y</b></pre>\n\nkeep\n"},
  });
}

// A tag that goes from its line's start leaves what followed it there: blanks go with it, a
// mark that would begin a block is escaped (a digit, which has none, by reference), a tag that
// would begin an HTML block is text, and a line left blank joins the line before. Only what
// begins a block is: emphasis, a link and a code span stay.
TEST(ShareCheckMarkdownTest, WhatATagLeavesAtItsLinesStartBeginsNoBlock) {
  const std::string end = "\n\nafter\n";
  const auto c = [&](const char* name, const std::string& text, const std::string& expected) {
    return Case{name, "# T\n\nx\n" + text + end, "# T\n\nx\n" + expected + end};
  };
  expect_published({
      c("a fence", "<font>```\n<b>y</b>", "\\```\n<b>y</b>"),
      c("a tilde fence", "<svg>~~~ z", "\\~~~ z"),
      c("a heading behind blanks", "<!-- c -->   # z", "\\# z"),
      // A script interrupts the paragraph: an HTML block, whose text is written as text.
      c("a quote after a script", "<script>x</script>> z", "&gt; z"),
      c("a quote after an image's tag", "![a\n<font>> z](https://a.example/i.png)",
        "![a\n\\> z](https://a.example/i.png)"),
      c("a list item", "<font>- z", "\\- z"),
      c("an ordered item", "<font>1. z", "&#49;. z"),
      c("a setext underline", "<font>===", "\\==="),
      c("a thematic break", "<font>* * *", "\\* * *"),
      c("indentation", "<font>      z", "z"),
      c("a block's tag", "<font><div>z", "\\<div>z"),
      c("a tag alone", "<font><font><b>", "\\<b>"),
      c("a line left blank", "<font>\nz", "z"),
      c("in a quote", "> <font>## z", "> \\## z"),
      {"a delimiter row", "# T\n\na | b\n<font>--|--" + end, "# T\n\na | b\n\\--|--" + end},
      {"a definition at a paragraph's start", "# T\n\n<font>[d]: https://a.example/" + end,
       "# T\n\n\\[d]: https://a.example/" + end},
      {"an item's first line", "# T\n\n- <font>2) z" + end, "# T\n\n- &#50;) z" + end},
      c("emphasis", "<font>*z* **w**", "*z* **w**"),
      c("a link", "<font>[z](https://a.example/)", "[z](https://a.example/)"),
      c("a code span", "<font>`z`", "`z`"),
      c("a tag after text", "w <font>- z", "w - z"),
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
       "# T\n\n> | a |\n> |---|\n> " + kPh + " |\n"},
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
