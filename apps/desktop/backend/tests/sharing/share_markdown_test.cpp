#include "sharing/share_markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orbel/core/base/text.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/block_validation.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "sharing/share_reader_check.hpp"

namespace orbel::desktop::sharing {
namespace {

TEST(ShareMarkdownTest, LinkTargetsAreJudgedByTheirHost) {
  struct Case {
    std::string target;
    ShareLinkClass expected;
  };
  constexpr auto P = ShareLinkClass::Public;
  constexpr auto L = ShareLinkClass::Local;
  const Case cases[] = {
      {"https://example.com/a?b#c", P},
      {"http://93.184.216.34:8080/", P},
      {"HTTPS://Example.COM/", P},
      {"http://[2001:db8::1]/", P},  // documentation prefix, not one of the local ranges
      {"http://240.0.0.1/", P},
      {"#section-2", P},
      {"", L},
      {"#", P},
      {"relative/path.md", L},
      {"/absolute/path", L},
      {"mailto:someone@example.com", L},
      {"ftp://example.com/", L},
      {"http://localhost/", L},
      {"http://localhost:3000/x", L},
      {"http://localhost./", L},
      {"http://printer.local/", L},
      {"http://app.localhost/", L},
      {"http://intranet/", L},
      {"http://127.1/", L},
      {"http://0x7f.1/", L},
      {"http://2130706433/", L},
      {"http://10.1.2.3/", L},
      {"http://100.64.0.1/", L},
      {"http://169.254.1.1/", L},
      {"http://172.16.5.4/", L},
      {"http://192.168.0.1/", L},
      {"http://203.0.113.5/", L},
      {"http://224.0.0.1/", L},
      {"http://0.0.0.0/", L},
      {"http://[::1]/", L},
      {"http://[::]/", L},
      {"http://[fe80::1]/", L},
      {"http://[fd00::1]/", L},
      {"http://[ff02::1]/", L},
      {"http://[::ffff:192.168.0.1]/", L},
      {"http://[::ffff:8.8.8.8]/", P},
      {"https://user:secret@example.com/", L},
      {"https://user@example.com/", L},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_share_link(c.target), c.expected) << c.target;
  }
}

// The plainest targets are judged without the URL parser: the answer must be the parser's, which
// an upper-case scheme (lower-cased by the parser) still gets.
TEST(ShareMarkdownTest, PlainTargetsAreJudgedAsTheParserJudgesThem) {
  static constexpr std::string_view kLabels[] = {
      "0",   "00",   "1",   "01",      "010", "10",    "127",        "192",   "255",  "256",
      "999", "0x7f", "0x",  "a",       "b1",  "local", "localhost",  "xn--a", "xn--", "-a",
      "a-",  "a--b", "com", "example", "168", "10",    "4294967295", "",      "x"};
  static constexpr std::string_view kPorts[] = {"",       ":",      ":80",     ":0080", ":65535",
                                                ":65536", ":99999", ":123456", ":8x"};
  static constexpr std::string_view kRests[] = {"",        "/",   "/p?q#f", "?q", "#f",
                                                "@h.com/", "\\p", "x",      ".",  "./"};
  std::mt19937 random(17);
  auto pick = [&](auto& list) { return list[random() % std::size(list)]; };
  for (int round = 0; round < 20000; ++round) {
    std::string host(pick(kLabels));
    for (unsigned labels = random() % 4; labels > 0; --labels) {
      host += "." + std::string(pick(kLabels));
    }
    const std::string rest = host + std::string(pick(kPorts)) + std::string(pick(kRests));
    for (const std::string_view scheme : {"http://", "https://"}) {
      std::string upper(scheme);
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(classify_share_link(std::string(scheme) + rest), classify_share_link(upper + rest))
          << scheme << rest;
    }
  }
}

std::string clean(std::string_view text) {
  return sanitize_share_markdown_links(
      redact_local_paths_for_share(redact_internal_references_for_share(text)));
}

// The whole cleaning of a text, one case per form it must catch or leave alone.
TEST(ShareMarkdownTest, CleaningWithholdsEveryFormOfALocalTarget) {
  struct Case {
    std::string name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"two internal references", "see [[Doc A]] and [[Doc B]].",
       "see [内部引用不可公开读取] and [内部引用不可公开读取]."},
      {"empty reference pair", "[[]]x", "[内部引用不可公开读取]x"},
      {"unmatched reference", "a [[open and more", "a [[open and more"},
      {"file path in text", "open file:///home/u/a.txt now", "open [本地路径不可公开读取] now"},
      {"prefix inside a word", "profile://x", "pro[本地路径不可公开读取]"},
      // file:// goes first, and a span ends at "]": the later prefix's span stops at the
      // placeholder.
      {"paths beside other addresses", "file://a\tATTACHMENT://b/file://c ://d kez-orbel:/e",
       "[本地路径不可公开读取]\t[本地路径不可公开读取]] ://d kez-orbel:/e"},
      {"a prefix alone", "(kez-orbel://)", "([本地路径不可公开读取])"},
      {"upper-case scheme", "FILE:///home/u/a.txt and Kez-Orbel://x",
       "[本地路径不可公开读取] and [本地路径不可公开读取]"},
      {"attachment image", "![pic](kez-orbel://attachment://att-1)", "[本地附件不可公开读取]"},
      {"file link", "[doc](file:///tmp/a.pdf)", "[不可公开读取的本地链接]"},
      {"public link kept", "[site](https://example.com/x \"t\")",
       "[site](https://example.com/x \"t\")"},
      {"angle brackets and title", "[a](<https://example.com/p> \"T\")",
       "[a](<https://example.com/p> \"T\")"},
      {"local host link", "x [a](http://192.168.0.1/) y", "x [不可公开读取的本地链接] y"},
      {"relative link", "[a](notes/b.md)", "[不可公开读取的本地链接]"},
      {"empty target", "[a]()", "[不可公开读取的本地链接]"},
      {"anchor kept", "[top](#top)", "[top](#top)"},
      {"cut at the first paren", "[w](https://en.example.org/A_(b))",
       "[w](https://en.example.org/A_(b))"},
      {"no closing paren", "[a](http://localhost", "[a](http://localhost"},
      {"bare address not judged", "call http://192.168.0.1/ later",
       "call http://192.168.0.1/ later"},
      {"image inside a public link", "[![i](http://localhost/i.png)](https://example.com)",
       "[[本地附件不可公开读取]](https://example.com)"},
      {"nested brackets", "[a [b] c](http://localhost/)", "[不可公开读取的本地链接]"},
      // A "](" without a "[" of its own goes from its own "]": no text before it goes with it.
      {"no opening bracket", "[keep](https://example.com) then f](x) here",
       "[keep](https://example.com) then f[不可公开读取的本地链接] here"},
      {"no bracket in the block", "[earlier]\n\ncode f](x) end",
       "[earlier]\n\ncode f[不可公开读取的本地链接] end"},
      {"no bracket at all", "a] b](http://localhost/x) c", "a] b[不可公开读取的本地链接] c"},
      // A placeholder followed by "(" reads as a link of its own.
      {"placeholder then a local paren", "[a](http://localhost/1)(http://localhost/2)",
       "[不可公开读取的本地链接]"},
      {"placeholder then a public paren", "[a](http://localhost/1)(https://example.com/)",
       "[不可公开读取的本地链接](https://example.com/)"},
      {"placeholder then a paren holding a link",
       "[a](http://localhost/1)(https://example.com/ [b](http://localhost/2)",
       "[不可公开读取的本地链接](https://example.com/ [不可公开读取的本地链接]"},
      // Escapes as the renderer writes them: a reader takes "\[" for "[".
      {"escaped reference", "a \\[\\[Doc\\]\\] b", "a [内部引用不可公开读取] b"},
      {"half-escaped reference", "[\\[Doc\\]] and \\[[Doc]\\]",
       "[内部引用不可公开读取] and [内部引用不可公开读取]"},
      {"escaped backslash before a reference", "\\\\[[Doc]]", "\\\\[内部引用不可公开读取]"},
      {"escaped brackets that are no reference", "\\[a\\] \\[b\\]", "\\[a\\] \\[b\\]"},
      // "]\]" outside code may be a raw text's own, no close: a later close wins, else it closes.
      {"raw bracket pair", "[[a $]\\]$ b]] c", "[内部引用不可公开读取] c"},
      {"raw bracket pair alone", "[[a $]\\]$ b", "[内部引用不可公开读取]$ b"},
      // Code shows its backslashes, and a name between escaped brackets with them: brackets
      // count there as in text.
      {"code's own bracket pair", "[[a `]\\]` b]] c", "[内部引用不可公开读取] c"},
      {"escaped close in code", "[[a `]\\]` b", "[内部引用不可公开读取]` b"},
      {"escapes in a code span", "`[\\[\\]]` and [\\[x\\]]",
       "`[内部引用不可公开读取]` and [内部引用不可公开读取]"},
      {"escapes in a code block", "```re\n\\[\\[a\\]\\]\n```\n\n\\[\\[b\\]\\]",
       "```re\n[内部引用不可公开读取]\n```\n\n[内部引用不可公开读取]"},
      {"tilde fence, longer closer", "~~~\n[\\[a\\]]\n~~~~\n",
       "~~~\n[内部引用不可公开读取]\n~~~~\n"},
      {"open fence runs to the end", "````\n[\\[a\\]]\n```", "````\n[内部引用不可公开读取]\n```"},
      {"escaped brackets in code that are no reference",
       "`\\[a\\] [b]` `\\[\\[c`\n\n```\n\\]\\]\n```",
       "`\\[a\\] [b]` `\\[\\[c`\n\n```\n\\]\\]\n```"},
      {"reference from text into code", "\\[\\[a `b]]`", "[内部引用不可公开读取]`"},
      {"reference inside code", "``[[a ` b]]``", "``[内部引用不可公开读取]``"},
      {"escaped backtick opens no code", "\\`[\\[a\\]]\\`", "\\`[内部引用不可公开读取]\\`"},
      {"backslash before a closer", "`a\\`[\\[b\\]]`", "`a\\`[内部引用不可公开读取]`"},
      {"unmatched backtick runs", "`` [\\[a\\]] `", "`` [内部引用不可公开读取] `"},
      {"no code span across blocks", "`[\\[a\\]]\n\nb`", "`[内部引用不可公开读取]\n\nb`"},
      {"escaped link", "x \\[a b\\](http://10.0.0.1/) y", "x [不可公开读取的本地链接] y"},
      {"escaped closed bracket", "x \\[a\\] b\\](http://10.0.0.1/) y",
       "x \\[a\\] b[不可公开读取的本地链接] y"},
      {"escaped image", "!\\[a\\](http://localhost/i.png)", "[本地附件不可公开读取]"},
      {"escaped target", "\\[a\\](https://example.com\\_.local/)", "[不可公开读取的本地链接]"},
      {"escaped public link kept", "\\[a\\](https://example.com/\\*x)",
       "\\[a\\](https://example.com/\\*x)"},
      {"reference definition", "[x]: http://192.168.0.1/a \"t\"\nuse [x]", "[x]: # \"t\"\nuse [x]"},
      {"public reference definition", "  [x]: <https://example.com/>",
       "  [x]: <https://example.com/>"},
      {"autolink", "see <http://localhost:8080/> and <https://example.com/>",
       "see [不可公开读取的本地链接] and <https://example.com/>"},
      {"mixed-case autolink", "<HtTp://10.0.0.1/>", "[不可公开读取的本地链接]"},
      {"e-mail autolink", "<me@example.com>", "[不可公开读取的本地链接]"},
      {"html attributes", "<a href=\"http://127.0.0.1/x\" title=k>t</a><img SRC='/tmp/a.png'>",
       "<a href=\"#\" title=k>t</a><img>"},
      {"public html attribute", "<a href=https://example.com/>t</a>",
       "<a href=https://example.com/>t</a>"},
      {"srcset", "<img srcset=\"https://example.com/a.png 1x, http://[::1]/b.png 2x\">",
       "<img srcset=\"https://example.com/a.png 1x\">"},
      {"comparison is not a tag", "a < b and a<b>", "a < b and a<b>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean(c.input), c.expected) << c.name;
  }
}

// The passes withhold what is local and take no public text with it: an internal reference
// stays within its block, a local path within its quotes and code span, and a public address
// is judged as its reader reads it (raw HTML as written, Markdown as the reader writes it into
// the page, where that parses).
TEST(ShareMarkdownTest, ThePassesTakeNoPublicTextBesideWhatTheyWithhold) {
  struct Case {
    std::string name;
    std::string input;
    std::string expected;  // "" when the input stays as it is
  };
  const std::string ref(kInternalReferencePlaceholder);
  const std::string path(kLocalPathPlaceholder);
  const std::string link(kLocalLinkPlaceholder);
  const Case cases[] = {
      // A "[[" whose block holds no "]]" opens nothing, however far on one stands.
      {"release note bracket",
       "- \\[[`v1.2`](https://example.com/v1.2)\\] faster start\n"
       "- kept words\n\n```\nx = m[i[0]]\n```",
       ""},
      {"heading, then a later block", "## [[draft\n\ntext ]] kept", ""},
      {"list items", "- [[a\n- b]] kept", ""},
      {"table cells", "| [[a | b]] |\n| --- | --- |\n| [[c]] | d |",
       "| [[a | b]] |\n| --- | --- |\n| " + ref + " | d |"},
      {"a reference after unclosed ones", "[[a [[b\n\nsee [[Doc]] and [[x",
       "[[a [[b\n\nsee " + ref + " and [[x"},
      {"lines of one paragraph", "[[a\nb]] c", ref + " c"},
      {"a code block across a blank line", "```\n[[a\n\nb]]\n```", "```\n" + ref + "\n```"},
      {"a list item's next line", "- x [[a\n  b]] c", "- x " + ref + " c"},
      // A local path ends before the quote or backtick that closes what it stands in.
      {"quoted path in code", "`\"file:///C:/app/bin/\"` then `x` and `y`",
       "`\"" + path + "\"` then `x` and `y`"},
      {"path ending a code span", "`file:///tmp/a`b `c`", "`" + path + "`b `c`"},
      {"quoted path in text", "see \"kez-orbel://doc/1\", then", "see \"" + path + "\", then"},
      {"apostrophe inside a quoted path", "'file:///home/o'brien/x' kept", "'" + path + "' kept"},
      {"quote and slash inside a quoted path", "'file:///srv/a'/b' kept", "'" + path + "' kept"},
      {"quote inside a double-quoted path", "\"file:///a\"b\" c", "\"" + path + "\" c"},
      {"an attribute's value ends at its quote", "<span title = 'file:///a'b> c",
       "<span title = '" + path + "'b> c"},
      {"path in code up to its blank", "`file:///a/b c`", "`" + path + " c`"},
      {"path in a fence", "```\nopen(\"file:///etc/x\")\n```", "```\nopen(\"" + path + "\")\n```"},
      // IPv6 literals are judged by their address: a reader's encoded brackets parse as none.
      {"public IPv6 link", "[dns](http://[2001:4860:4860::8888]/) kept", ""},
      {"public IPv6 image", "![i](https://[2606:4700:4700::1111]/a.png)", ""},
      {"public IPv6 autolink", "<http://[2001:db8::53]:8053/>", ""},
      {"local IPv6 link", "[a](http://[fe80::1]/) b", link + " b"},
      {"mapped local IPv6 link", "[a](http://[::ffff:10.0.0.1]/)", link},
      // Raw HTML goes to the browser as written: "\\" ends the host there.
      {"backslash in an attribute", "<a href=\"https://example.com\\@localhost/\">t</a>", ""},
      {"backslash in a srcset", "<img srcset=\"https://cdn.example.com\\@localhost/a.png 2x\">",
       ""},
      {"backslash by reference", "<a href=\"https://example.com&#x5C;@localhost/\">t</a>", ""},
      {"local host before a backslash", "<a href=\"http://localhost\\@example.com/\">t</a>",
       "<a href=\"#\">t</a>"},
      {"user info in an attribute", "<a href='http://me@example.com/'>t</a>", "<a href='#'>t</a>"},
      {"blank before user info", "<a href=\"http://a.example.com x@10.1.1.1/\">t</a>",
       "<a href=\"#\">t</a>"},
      // ... but a Markdown reader encodes it, and then what follows the "@" is the host.
      {"backslash in a destination", "[t](<https://example.com\\\\@localhost/>)", link},
      {"escaped at sign in a destination", "[t](https://example.com\\@localhost/)", link},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean(c.input), c.expected.empty() ? c.input : c.expected) << c.name;
  }
}

core::Block paragraph(std::string text) {
  core::BlockContent content;
  content.content = std::move(text);
  return *core::new_block(std::move(content));
}

TEST(ShareMarkdownTest, TheDocumentBecomesAHeadingAndItsCleanedBody) {
  core::Document document;
  document.id = "doc-1";
  document.title = "  Plan\r\nB  ";
  document.blocks.push_back(paragraph("See [[Other]] and ![p](kez-orbel://attachment://a1)"));
  document.blocks.push_back(paragraph("[site](https://example.com)"));
  EXPECT_EQ(build_public_share_markdown(document),
            "# Plan  B\n\nSee [内部引用不可公开读取] and [本地附件不可公开读取]\n\n"
            "[site](https://example.com)\n");

  struct Case {
    std::string title;
    std::string heading;
  };
  const Case titles[] = {
      {" \t\u3000", "# 未命名文稿"},
      {"", "# 未命名文稿"},
      {"[[Linked]]", "# [内部引用不可公开读取]"},
      {"a\nb", "# a b"},
  };
  for (const Case& c : titles) {
    core::Document blank;
    blank.title = c.title;
    EXPECT_EQ(build_public_share_markdown(blank), c.heading + "\n\n\n") << c.title;
  }
}

// A srcset loses only its local candidates, each with its descriptors; the public ones stay as
// written, and a srcset left with none, or one whose candidates a browser reads otherwise than
// they are written, goes.
TEST(ShareMarkdownTest, ASrcsetKeepsItsPublicCandidates) {
  struct Case {
    std::string_view name;
    std::string_view srcset;    // the value, in double quotes unless it holds them
    std::string_view expected;  // the value kept, "" when it stays as it is, "-" when it goes
  };
  const Case cases[] = {
      {"a local one between public ones",
       "https://example.com/a.png 1x, http://10.0.0.1/b.png 2x, https://example.com/c.png 3x",
       "https://example.com/a.png 1x, https://example.com/c.png 3x"},
      {"a local one first", "http://localhost/a.png 480w,https://example.com/b.png 800w",
       "https://example.com/b.png 800w"},
      {"a relative one", "a.png, https://example.com/b.png 2x", "https://example.com/b.png 2x"},
      {"an address that ends in commas", "http://10.0.0.1/a.png,, https://example.com/b.png",
       "https://example.com/b.png"},
      {"a comma inside a public address", "https://example.com/a,b.png 1x, http://[::1]/c.png 2x",
       "https://example.com/a,b.png 1x"},
      {"descriptors with a comma in parentheses",
       "https://example.com/a.png 1x (w, h), http://192.168.0.2/b.png 2x",
       "https://example.com/a.png 1x (w, h)"},
      {"a local one spelled with a reference",
       "https://example.com/a.png 1x, http://10.0.0.1&#x2F;b.png 2x",
       "https://example.com/a.png 1x"},
      {"every one local", "http://10.0.0.1/a.png 1x, file:///tmp/b.png 2x", "-"},
      // Decoded, "&comma;" splits the one written candidate in two, one of them local.
      {"a reference that hides a candidate",
       "https://example.com/a.png 1x&comma; http://[::1]/b.png 2x", "-"},
      {"all public", "https://example.com/a.png 1x, https://example.com/b.png 2x", ""},
  };
  for (const Case& c : cases) {
    const std::string tag = "<img srcset=\"" + std::string(c.srcset) + "\">";
    const std::string expected = c.expected.empty() ? tag
                                 : c.expected == "-"
                                     ? "<img>"
                                     : "<img srcset=\"" + std::string(c.expected) + "\">";
    EXPECT_EQ(clean(tag), expected) << c.name;
  }
  // The same for imagesrcset, in single quotes and without quotes.
  EXPECT_EQ(clean("<link rel=preload as=image imagesrcset='http://10.0.0.1/a.png 1x, "
                  "https://example.com/b.png 2x'>"),
            "<link rel=preload as=image imagesrcset='https://example.com/b.png 2x'>");
  EXPECT_EQ(clean("<img srcset=http://10.0.0.1/a.png,https://example.com/b.png alt=x>"),
            "<img alt=x>");
}

// A document as the user writes it: Markdown read into blocks by the importer, so that what the
// passes meet is the renderer's own text, brackets escaped and all.
core::Document imported(std::string title, std::string_view markdown) {
  core::Document document;
  document.title = std::move(title);
  auto blocks = core::parse_markdown_blocks(markdown);
  EXPECT_TRUE(blocks.has_value()) << markdown;
  if (blocks) document.blocks = std::move(*blocks);
  return document;
}

// Addresses spelled with character references, which a browser (in an attribute) and a Markdown
// reader (in a destination) decode before they follow them: judged both as written and decoded.
TEST(ShareMarkdownTest, CharacterReferencesAreDecodedBeforeTheAddressIsJudged) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string kept = "";  // the input stays as it is
  const Case cases[] = {
      {"<a href=\"http://192.168.1.1&#x2F;admin\">t</a>", "<a href=\"#\">t</a>"},
      {"<img src=\"http://10.0.0.1&#47;x.png\">", "<img>"},
      {"<a href='http://192.168.1.1&sol;admin'>t</a>", "<a href='#'>t</a>"},
      {"<a href=http://10.0.0.1&#X2f>t</a>", "<a href=#>t</a>"},  // no ";", upper-case X
      {"<a href=\"https://example.com&commat;localhost/\">", "<a href=\"#\">"},
      {"<a href=\"http://example.com&period;local/\">", "<a href=\"#\">"},
      {"<a href=\"http://app.local&Tab;host/\">", "<a href=\"#\">"},  // the parser drops tabs
      {"<a href=\"http://printer.&lopf;ocal/\">", "<a href=\"#\">"},  // UTS #46 maps it to l
      {"<a href=\"http://printer.lo&shy;cal/\">", "<a href=\"#\">"},  // and drops this one
      {"<a href=\"http://printer.loc&afr;l/\">", "<a href=\"#\">"},   // a mathematical letter
      {"<a href=\"http://printer.lo&Cfr;al/\">", "<a href=\"#\">"},   // one outside their block
      {"<a href=\"http://app.local&shy/\">", "<a href=\"#\">"},       // a legacy name, no ";"
      {"<a href=\"http://printer.lo&shycal/\">", kept},               // ... but not before a letter
      {"<img srcset=\"https://example.com/a.png 1x&comma; http://[::1]/b.png 2x\">", "<img>"},
      // A browser reads 0, a surrogate and a number past U+10FFFF as U+FFFD, which no host holds.
      {"<a href=\"https://example.com&#0;/\">", "<a href=\"#\">"},
      {"<a href=\"https://example.com&#xD800;/\">", "<a href=\"#\">"},
      {"<a href=\"https://example.com&#x110000;/\">", "<a href=\"#\">"},
      {"<a href=\"https://example.com&#99999999999999999999;/\">", "<a href=\"#\">"},
      {"<a href=\"https://example.com/?a=1&amp;b=2&#x2F;&#x;&#;&nosuchname;\">", kept},
      {"<a href=\"https://example.com&notin;x/\">", kept},
      // In Markdown: a definition, an inline link from a block's own source, an autolink.
      {"[r]: http://127.0.0.1&#x2F;x", "[r]: #"},
      {"[a](http://192.168.0.1&sol;x) b", "[不可公开读取的本地链接] b"},
      {"<http://10.0.0.1&#x2F;x>", "[不可公开读取的本地链接]"},
      {"[a](https://example.com/?a&amp;b) <https://example.com/&amp;>", kept},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean(c.input), c.expected.empty() ? c.input : c.expected) << c.input;
  }

  // As the user writes them: imported, then published.
  const Case documents[] = {
      {"<a href=\"http://192.168.1.1&#x2F;admin\">t</a>", "<a href=\"#\">t</a>"},
      {"<img src=\"http://10.0.0.1&#47;x.png\">", "<img>"},
      {"x <a href=\"http://172.16.0.1&sol;a\">t</a> y", "x <a href=\"#\">t</a> y"},
      {"<div>\n<a href=\"http://192.168.1.1&#x2F;admin\">t</a>\n</div>",
       "<div>\n<a href=\"#\">t</a>\n</div>"},
      {"[r]: http://127.0.0.1&#x2F;x\n\n[y][r]", "[r]: #\n\n[不可公开读取的本地链接]"},
  };
  for (const Case& c : documents) {
    const std::string published = build_public_share_markdown(imported("T", c.input));
    EXPECT_EQ(published, "# T\n\n" + c.expected + "\n") << c.input;
    for (const char* address : {"192.168", "10.0.0.1", "172.16", "127.0.0.1"}) {
      EXPECT_EQ(published.find(address), std::string::npos) << c.input;
    }
  }
}

// A definition's address stands in the public text even when the link that uses it is
// withheld: wherever the renderer writes one, behind quote and list markers too, it becomes "#"
// and the label stays, so that the definition still shows nothing.
TEST(ShareMarkdownTest, ReferenceDefinitionsAreWithheldBehindTheirMarkers) {
  struct Case {
    std::string markdown;
    std::string body;
  };
  const std::string link(kLocalLinkPlaceholder);
  const Case cases[] = {
      // The importer makes inline links of the references, which go as links do.
      {"> [r]: http://127.0.0.1/leak\n\n[x][r]", "> [r]: #\n\n" + link},
      {"- [r]: http://localhost/leak\n\n[x][r]", "- [r]: #\n\n" + link},
      {"3. [r]: http://10.0.0.1/leak", "3. [r]: #"},
      {"- [ ] [r]: http://localhost/leak", "- [ ] [r]: #"},
      {"- a\n  - [r]: http://localhost/leak", "- a\n\n  - [r]: #"},
      {"> [a]: http://localhost/leak1\n> [b]: https://example.com/keep",
       "> [a]: #\n\n> [b]: https://example.com/keep"},
      {"[a]: http://localhost/leak1\n[b]: http://localhost/leak2\n\n[a] [b]",
       "[a]: #\n[b]: #\n\n" + link + " " + link},
      // An escaped bracket in the label; the destination on the line after the label, which
      // moves up to it.
      {"[a\\]b]: http://localhost/leak\n\n[x][a\\]b]", "[a\\]b]: #\n\n" + link},
      {"[r]:\n  http://localhost/leak \"t\"\n\n[y][r]", "[r]: # \"t\"\n\n" + link},
      {"> [r]: https://example.com/keep", "> [r]: https://example.com/keep"},
  };
  for (const Case& c : cases) {
    const std::string published = build_public_share_markdown(imported("T", c.markdown));
    EXPECT_EQ(published, "# T\n\n" + c.body + "\n") << c.markdown;
    EXPECT_EQ(published.find("leak"), std::string::npos) << c.markdown;
  }

  // Text that is no definition stays, local address and all: no label, more than a title after
  // the destination, a title left open, or a destination on a line that is no longer the
  // paragraph's.
  const std::string texts[] = {
      "1.5 [r]: http://localhost/x",
      "a [r]: http://localhost/x",
      "-[r]: http://localhost/x",
      "[ ]: http://localhost/x",
      "\\[r]: http://localhost/x",
      "[r]: ./x and words",
      "[r]: ./x \"t\" and words",
      "[r]: ./x \"open title",
      "[r]: ./x (t (nested))",
      "[r]: <./x>\"t\"",
      "[r]:\n\n./x",
      "[r]:\n# ./x",
      "> [r]:\n> > ./x",
      "[r]:\n```\n./x\n```",
      "[r]:\n<div>./x</div>",
      "- " + link + ": The App Bar displays the page's title",
      "- " + link + ":\n  the words of the item",
  };
  for (const std::string& text : texts) EXPECT_EQ(clean(text), text) << text;
}

// The page a reader makes of a public text: CommonMark with GFM's tables and strikethrough.
std::string reader_html(const std::string& markdown) {
  cmark_gfm_core_extensions_ensure_registered();
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_UNSAFE);
  for (const char* name : {"table", "strikethrough"}) {
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
  }
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* document = cmark_parser_finish(parser);
  char* html =
      cmark_render_html(document, CMARK_OPT_UNSAFE, cmark_parser_get_syntax_extensions(parser));
  std::string out(html);
  cmark_get_default_mem_allocator()->free(html);
  cmark_node_free(document);
  cmark_parser_free(parser);
  return out;
}

// Every address the page links or loads (href and src of its tags, as the reader wrote them),
// with "&amp;" read.
std::vector<std::string> page_addresses(const std::string& html) {
  std::vector<std::string> addresses;
  for (const std::string_view attribute : {" href=\"", " src=\""}) {
    for (std::size_t at = html.find(attribute); at != std::string::npos;
         at = html.find(attribute, at + 1)) {
      const std::size_t begin = at + attribute.size();
      std::string value = html.substr(begin, html.find('"', begin) - begin);
      for (std::size_t amp = value.find("&amp;"); amp != std::string::npos;
           amp = value.find("&amp;", amp + 1)) {
        value.erase(amp + 1, 4);
      }
      addresses.push_back(value);
    }
  }
  return addresses;
}

// The text a reader shows of a page: its tags taken out.
std::string shown_text(const std::string& html) {
  std::string out;
  bool in_tag = false;
  for (const char c : html) {
    if (c == '<' || c == '>') {
      in_tag = c == '<';
    } else if (!in_tag && c != '\n') {
      out.push_back(c);
    }
  }
  return out;
}

// The words after a withheld link's placeholder ("[...]: The App Bar displays ...") are no
// definition to a reader, whose destination ("The") would have to end its line or stand before a
// title: they are the text of their item or paragraph, and published. A single word would be a
// definition's destination to every reader: the colon is escaped there, and the word shows.
TEST(ShareMarkdownTest, WordsAfterALinkAreNoDefinition) {
  struct Case {
    std::string markdown;
    std::string body;
    std::string shown;  // on the page
  };
  const std::string link(kLocalLinkPlaceholder);
  const Case cases[] = {
      {"- [App Bar](./app-bar.md): The App Bar displays the title.\n"
       "- [Buttons](./buttons.md): Buttons take actions.",
       "- " + link + ": The App Bar displays the title.\n\n- " + link + ": Buttons take actions.",
       "T" + link + ": The App Bar displays the title." + link + ": Buttons take actions."},
      {"1. [Setup](docs/setup.md): how to install", "1. " + link + ": how to install",
       "T" + link + ": how to install"},
      {"> [Guide](guide.md): read it first", "> " + link + ": read it first",
       "T" + link + ": read it first"},
      {"[Guide](guide.md): 'Guide' and more", link + ": 'Guide' and more",
       "T" + link + ": 'Guide' and more"},
      {"- [Guide](guide.md): overview", "- " + link + "\\: overview", "T" + link + ": overview"},
      {"- [Setup](setup.md): <https://example.com/setup>",
       "- " + link + "\\: [https://example.com/setup](https://example.com/setup)",
       "T" + link + ": https://example.com/setup"},
      {"- [Guide](guide.md): 'Guide'", "- " + link + "\\: 'Guide'", "T" + link + ": 'Guide'"},
      {"> ![Logo](logo.png): logo", "> " + std::string(kLocalAttachmentPlaceholder) + "\\: logo",
       "T" + std::string(kLocalAttachmentPlaceholder) + ": logo"},
      {"[[Roadmap]]: 2027", std::string(kInternalReferencePlaceholder) + "\\: 2027",
       "T" + std::string(kInternalReferencePlaceholder) + ": 2027"},
  };
  for (const Case& c : cases) {
    const std::string published = build_public_share_markdown(imported("T", c.markdown));
    EXPECT_EQ(published, "# T\n\n" + c.body + "\n") << c.markdown;
    EXPECT_EQ(shown_text(reader_html(published)), c.shown) << c.markdown;
  }
}

// A placeholder where a line's own text begins, its ":" and one word, a quoted word or an
// address after it read as a reference definition: the line would show nothing. The ":" is
// escaped where a reader reads one, and only there; the check then keeps the line (a blank line
// between it and a definition above it).
TEST(ShareMarkdownTest, ADescriptionAfterALocalLinkShows) {
  struct Case {
    std::string name;
    std::string input;
    std::string cleaned;
    std::string shown;
    std::string checked = {};  // when not `cleaned`
  };
  const std::string link(kLocalLinkPlaceholder);
  const std::string image(kLocalAttachmentPlaceholder);
  const std::string reference(kInternalReferencePlaceholder);
  const Case cases[] = {
      {"a word in a list item", "- [Button](./button.md): Button", "- " + link + "\\: Button",
       link + ": Button"},
      {"an address", "* [Setup](setup.md): https://example.com/setup",
       "* " + link + "\\: https://example.com/setup", link + ": https://example.com/setup"},
      {"an autolink", "1. [Setup](setup.md): <https://example.com/setup>",
       "1. " + link + "\\: <https://example.com/setup>", link + ": https://example.com/setup"},
      {"a title after the word", "- [Button](./button.md): Button \"A button\"",
       "- " + link + "\\: Button \"A button\"", link + ": Button &quot;A button&quot;"},
      {"in a quote", "> [Guide](guide.md): overview", "> " + link + "\\: overview",
       link + ": overview"},
      {"in a nested list", "- Docs\n  - [Button](./button.md): Button",
       "- Docs\n  - " + link + "\\: Button", "Docs" + link + ": Button"},
      {"a task in a quoted list", "> - [ ] [Button](./button.md): Button",
       "> - [ ] " + link + "\\: Button", "[ ] " + link + ": Button"},
      {"at the text's start", "[Button](./button.md): Button", link + "\\: Button",
       link + ": Button"},
      {"after a definition", "[a]: https://example.com/a\n[Button](./button.md): Button",
       "[a]: https://example.com/a\n" + link + "\\: Button", link + ": Button",
       "[a]: https://example.com/a\n\n" + link + "\\: Button"},
      {"its word on the next line", "- [Button](./button.md):\n  Button",
       "- " + link + "\\:\n  Button", link + ":Button"},
      {"its word on the next line of a quote", "> [Button](./button.md):\n> Button",
       "> " + link + "\\:\n> Button", link + ":Button"},
      {"an image", "- ![Logo](logo.png): logo", "- " + image + "\\: logo", image + ": logo"},
      {"an internal reference", "- [[Roadmap]]: 2027", "- " + reference + "\\: 2027",
       reference + ": 2027"},
      // No definition is read there: the text stays as the passes write it.
      {"a paragraph's later line", "Intro\n[Button](./button.md): Button",
       "Intro\n" + link + ": Button", "Intro" + link + ": Button"},
      {"a lazy line of a quote", "> Intro\n[Button](./button.md): Button",
       "> Intro\n" + link + ": Button", "Intro" + link + ": Button"},
      {"nothing after the colon", "- [Button](./button.md):", "- " + link + ":", link + ":"},
      {"words after the colon", "- [Button](./button.md): a button", "- " + link + ": a button",
       link + ": a button"},
      {"text before the link", "See [Button](./button.md): Button", "See " + link + ": Button",
       "See " + link + ": Button"},
      {"a heading", "## [Button](./button.md): Button", "## " + link + ": Button",
       link + ": Button"},
      {"code", "```\n[Button](./button.md): Button\n```", "```\n[Button](./button.md): Button\n```",
       "[Button](./button.md): Button"},
  };
  for (const Case& c : cases) {
    const std::string cleaned = clean(c.input);
    EXPECT_EQ(cleaned, c.cleaned) << c.name;
    EXPECT_EQ(shown_text(reader_html(cleaned)), c.shown) << c.name;
    EXPECT_EQ(withhold_what_a_reader_finds_local(cleaned), c.checked.empty() ? cleaned : c.checked)
        << c.name;
  }
}

// A local definition keeps its label, to "#": like the source it shows nothing, the definitions
// around it stay definitions, and a link that uses it goes to the page itself.
TEST(ShareMarkdownTest, AWithheldDefinitionStaysADefinition) {
  struct Case {
    std::string name;
    std::string markdown;
    std::string body;
  };
  const Case cases[] = {
      {"between public ones",
       "[build]: https://ci.example.com/p\n[license-url]: LICENSE\n[docs]: https://example.com/d",
       "[build]: https://ci.example.com/p\n[license-url]: #\n[docs]: https://example.com/d"},
      {"first, its title on the next line", "[a]: ./a.md\n\"A title\"\n[b]: https://example.com/b",
       "[a]: # \"A title\"\n[b]: https://example.com/b"},
      {"its destination on the next line", "[a]:\n./a.md\n[b]: https://example.com/b",
       "[a]: #\n[b]: https://example.com/b"},
      {"in a quote",
       "> [a]: https://example.com/a\n> [b]: <docs/b c.md>\n> [c]: https://example.com/c",
       "> [a]: https://example.com/a\n\n> [b]: #\n\n> [c]: https://example.com/c"},
      {"in a list item", "- [a]: docs/a.md \"A\"\n  [b]: https://example.com/b",
       "- [a]: # \"A\"\n\n[b]: https://example.com/b"},
  };
  for (const Case& c : cases) {
    const std::string published = build_public_share_markdown(imported("T", c.markdown));
    EXPECT_EQ(published, "# T\n\n" + c.body + "\n") << c.name;
    EXPECT_EQ(shown_text(reader_html(published)), "T") << c.name << ":\n" << published;
  }

  // The references to it, in text read as written (a block's own source, say), link to the
  // page, and those to the definitions after it still to theirs.
  const std::pair<std::string, std::string> references[] = {
      {"[Docs][docs], [License][license-url] and [Chat][chat]\n\n"
       "[docs]: https://example.com/d\n[license-url]: LICENSE\n[chat]: https://example.com/c",
       "<p><a href=\"https://example.com/d\">Docs</a>, <a href=\"#\">License</a> and "
       "<a href=\"https://example.com/c\">Chat</a></p>\n"},
      {"> [a]: https://example.com/a\n> [b]:\n>   docs/b.md\n> [c]: https://example.com/c\n\n"
       "[A][a] [B][b] [C][c]",
       "<blockquote>\n</blockquote>\n<p><a href=\"https://example.com/a\">A</a> "
       "<a href=\"#\">B</a> <a href=\"https://example.com/c\">C</a></p>\n"},
  };
  for (const auto& [markdown, html] : references) {
    EXPECT_EQ(reader_html(clean(markdown)), html) << markdown;
  }
}

// An address a browser loads (an image, a frame, a poster, an object, a source of a picture)
// goes with its attribute when it is local: an image shows its alt text, a frame stays blank, a
// picture passes over a source without srcset to its fallback. One it follows (a link, a form's
// action, a quote's source) gets "#". The tag stays a tag to a reader and a browser.
TEST(ShareMarkdownTest, ALocalAddressThatLoadsGoesWithItsAttribute) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"<p align=\"center\"><img src=\"docs/logo.png\" alt=\"Logo\" width=\"200\"></p>",
       "<p align=\"center\"><img alt=\"Logo\" width=\"200\"></p>"},
      {"<iframe src=\"./demo.html\" width=\"600\"></iframe>", "<iframe width=\"600\"></iframe>"},
      {"<video poster=\"./poster.png\" src=\"https://example.com/v.mp4\" controls></video>",
       "<video src=\"https://example.com/v.mp4\" controls></video>"},
      {"<object data=\"./doc.pdf\" type=\"application/pdf\"></object>",
       "<object type=\"application/pdf\"></object>"},
      {"<picture><source media=\"(prefers-color-scheme: dark)\" srcset=\"./logo-dark.png\">"
       "<img src=\"https://example.com/logo.png\" alt=\"Logo\"></picture>",
       "<picture><source media=\"(prefers-color-scheme: dark)\">"
       "<img src=\"https://example.com/logo.png\" alt=\"Logo\"></picture>"},
      {"<table background=\"bg.png\"><tr><td>x</td></tr></table>",
       "<table><tr><td>x</td></tr></table>"},
      {"<a href=\"./x\" ping=\"/p\">x</a>", "<a href=\"#\">x</a>"},
      {"<form action=\"./submit\"><button formaction=\"/go\">x</button></form>",
       "<form action=\"#\"><button formaction=\"#\">x</button></form>"},
      {"<blockquote cite=\"notes.html\">q</blockquote>", "<blockquote cite=\"#\">q</blockquote>"},
      {"<svg><a xlink:href=\"./x\"><text>x</text></a></svg>",
       "<svg><a xlink:href=\"#\"><text>x</text></a></svg>"},
      // Unquoted, spelled with a reference, in upper case, last, alone, before "/>".
      {"<img src=./a.png alt=Logo>", "<img alt=Logo>"},
      {"<img alt=\"x\" src=\"http://10.0.0.1&#47;x.png\">", "<img alt=\"x\">"},
      {"<IMG SRC='/tmp/a.png'>", "<IMG>"},
      {"<img\n  src=\"a.png\"\n  alt=\"x\">", "<img\n  alt=\"x\">"},
      {"<img src=\"a.png\"/>", "<img/>"},
      // In an HTML block a browser reads attributes that touch: the one after stays apart.
      {"<div>\n<img alt=\"a\"src=\"./a.png\"title=\"t\">\n</div>",
       "<div>\n<img alt=\"a\"title=\"t\">\n</div>"},
      {"<div>\n<img src=\"./a.png\"alt=\"a\">\n</div>", "<div>\n<img alt=\"a\">\n</div>"},
      // A value left open goes with its line; the tag reads on in the lines after it.
      {"<div>\n<img src=\"./logo.png\nalt=\"Logo\">\n</div>", "<div>\n<img\nalt=\"Logo\">\n</div>"},
      {"<div>\n<a href=\"./x\ntitle=\"t\">y</a>\n</div>",
       "<div>\n<a href=\"#\"\ntitle=\"t\">y</a>\n</div>"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean(c.input), c.expected) << c.input;
}

// An href that the browser loads as the page is shown (a <link> that fetches, SVG's image, use,
// feImage and script) goes with its attribute when it is local, as a local src does: "#" would
// fetch the share page itself. A <link> whose link types only name a related page, a link and
// an area keep their "#". The reader's check then writes the raw HTML anew, and keeps of these
// only a link (an <a>, in a drawing too) and its text: no <link>, drawing, map or form.
TEST(ShareMarkdownTest, AnHrefThatLoadsGoesWithItsAttribute) {
  struct Case {
    std::string input;
    std::string expected;
    std::string published;  // what the reader's check makes of the cleaned text
  };
  const Case cases[] = {
      {"<link rel=\"stylesheet\" href=\"assets/site.css\">", "<link rel=\"stylesheet\">", ""},
      {"<link href=\"assets/site.css\" rel=\"stylesheet\">", "<link rel=\"stylesheet\">", ""},
      {"<LINK REL=Icon HREF=favicon.ico>", "<LINK REL=Icon>", ""},
      {"<link rel=\"apple-touch-icon\" href=\"/icon.png\" sizes=\"180x180\">",
       "<link rel=\"apple-touch-icon\" sizes=\"180x180\">", ""},
      {"<link rel=\"preload\" href=\"font.woff2\" as=\"font\">",
       "<link rel=\"preload\" as=\"font\">", ""},
      {"<link rel=\"modulepreload\" href=\"./app.js\">", "<link rel=\"modulepreload\">", ""},
      {"<link rel=\"manifest\" href=\"site.webmanifest\">", "<link rel=\"manifest\">", ""},
      {"<link rel=\"dns-prefetch\" href=\"//wiki.local\">", "<link rel=\"dns-prefetch\">", ""},
      {"<link rel=\"alternate stylesheet\" href=\"dark.css\">",
       "<link rel=\"alternate stylesheet\">", ""},
      {"<link rel=\"style&#115;heet\" href=\"a.css\">", "<link rel=\"style&#115;heet\">", ""},
      {"<link rel=\"license\" rel=\"x-unknown\" href=\"./LICENSE\">",
       "<link rel=\"license\" rel=\"x-unknown\">", ""},
      {"Styled <link rel=\"prefetch\" href=\"next.html\"> here.",
       "Styled <link rel=\"prefetch\"> here.", "Styled  here."},
      {"<svg><image href=\"logo.png\" width=\"10\"/></svg>", "<svg><image width=\"10\"/></svg>",
       ""},
      {"<svg><use xlink:href=\"icons.svg#a\"></use></svg>", "<svg><use></use></svg>", ""},
      {"<svg><filter><FEIMAGE href=\"./t.png\"/></filter></svg>",
       "<svg><filter><FEIMAGE/></filter></svg>", ""},
      {"<svg><script href=\"./app.js\"></script></svg>", "<svg><script></script></svg>", ""},
      // A value left open in an HTML block goes with its line; the lines of a tag that goes go.
      {"<div>\n<link rel=\"stylesheet\" href=\"./a.css\nmedia=\"all\">\n</div>",
       "<div>\n<link rel=\"stylesheet\"\nmedia=\"all\">\n</div>", "<div>\n</div>"},
      {"<div>\n<svg><image href=\"./a.png\nwidth=\"10\"/></svg>\n</div>",
       "<div>\n<svg><image\nwidth=\"10\"/></svg>\n</div>", "<div>\n</div>"},
      // Followed, not loaded: "#".
      {"<link rel=\"canonical\" href=\"./index.html\">", "<link rel=\"canonical\" href=\"#\">", ""},
      {"<link rel=\"author License\" href=\"./LICENSE\">",
       "<link rel=\"author License\" href=\"#\">", ""},
      {"<link href=\"./notes.html\">", "<link href=\"#\">", ""},
      {"<a href=\"./x\">x</a> <map><area href=\"./m\"></map>",
       "<a href=\"#\">x</a> <map><area href=\"#\"></map>", "<a href=\"#\">x</a> "},
      {"<svg><a href=\"./x\"><text>x</text></a></svg>",
       "<svg><a href=\"#\"><text>x</text></a></svg>", "<a href=\"#\">x</a>"},
      {"<form action=\"./submit\"></form>", "<form action=\"#\"></form>", ""},
      // What is no local address stays.
      {"<svg><use href=\"#icon\"/></svg>", "<svg><use href=\"#icon\"/></svg>", ""},
      {"<link rel=\"stylesheet\" href=\"https://example.com/site.css\">",
       "<link rel=\"stylesheet\" href=\"https://example.com/site.css\">", ""},
  };
  for (const Case& c : cases) {
    const std::string cleaned = clean(c.input);
    EXPECT_EQ(cleaned, c.expected) << c.input;
    EXPECT_EQ(withhold_what_a_reader_finds_local(cleaned), c.published) << c.input;
  }
}

// Spellings that a reader reads otherwise than the text looks: each published as the user
// writes it and read back as a reader reads it. No address of the page is local, no private
// word reaches it, and the public text and code around it reach it as written.
TEST(ShareMarkdownTest, TheReaderMeetsNothingLocalAndAllThePublicText) {
  struct Case {
    std::string name;
    std::string title;
    std::string markdown;
    std::vector<std::string> absent;   // from the page
    std::vector<std::string> present;  // on the page
    bool unchanged = false;            // the rendering published as it is
  };
  const Case cases[] = {
      // A blank, a pair of parentheses or a backslash in the user info: the reader encodes it
      // and the host is what follows the "@".
      {"space in angle brackets",
       "T",
       "[d](<http://docs.example.org tmp@10.20.30.40/a>) end",
       {"10.20.30.40"},
       {"end"}},
      {"tab in angle brackets",
       "T",
       "[d](<http://docs.example.org\ttmp@10.20.30.40/a>) end",
       {"10.20.30.40"},
       {"end"}},
      {"no-break space",
       "T",
       "[d](http://docs.example.org\u00A0tmp@10.20.30.40/a) end",
       {"10.20.30.40"},
       {"end"}},
      {"ideographic space",
       "T",
       "[d](http://docs.example.org\u3000tmp@10.20.30.40/a) end",
       {"10.20.30.40"},
       {"end"}},
      {"parentheses",
       "T",
       "[d](http://docs.example.org(x)@10.20.30.40/a) end",
       {"10.20.30.40"},
       {"end"}},
      {"backslash",
       "T",
       "[d](http://docs.example.org\\q@10.20.30.40/a) end",
       {"10.20.30.40"},
       {"end"}},
      {"image, parentheses in brackets",
       "T",
       "![i](<http://cdn.example.org(x)@10.20.30.40/i.png>)",
       {"10.20.30.40"},
       {}},
      {"definition, space in brackets",
       "T",
       "[d][r] end\n\n[r]: <http://docs.example.org tmp@10.20.30.40/>",
       {"10.20.30.40"},
       {"end"}},
      // A backtick in a link's title pairs with nothing after the link.
      {"backtick in a link title",
       "T",
       "[a](https://example.com/ \"it`s\") and [[Secret plan]] then `code`",
       {"Secret"},
       {"title=\"it`s\"", "<code>code</code>"}},
      // Nothing after an unclosed value is lost.
      {"tag in a code span",
       "T",
       "Write `<a href=\"` first.\n\nThe next paragraph stays.",
       {},
       {"<code>&lt;a href=&quot;</code>", "<p>The next paragraph stays.</p>"},
       true},
      {"file address in an html block",
       "T",
       "<div>\n<a href=\"file:///home/u/doc.pdf\">doc</a>\n</div>\n\nLater text stays.",
       {"file:", "/home/u"},
       {"href=\"#\"", "<p>Later text stays.</p>"}},
      {"file address inline",
       "T",
       "See <a href='file:///home/u/doc.pdf'>doc</a>.\n\nLater text.",
       {"file:", "/home/u"},
       {"<p>Later text.</p>"}},
      // Code is published as written.
      {"html in a fence",
       "T",
       "```html\n<a href=\"http://192.168.1.10/admin\">router</a>\n<img src=\"/tmp/x.png\">\n```",
       {},
       {"&lt;a href=&quot;http://192.168.1.10/admin&quot;&gt;"},
       true},
      {"definition line in a fence",
       "T",
       "```\n[INFO]: ready\n[x]: http://localhost/\n```",
       {},
       {"[INFO]: ready"},
       true},
      {"e-mail in code",
       "T",
       "Mail `<noreply@example.com>` now.",
       {},
       {"<code>&lt;noreply@example.com&gt;</code>"},
       true},
      {"lambda in code",
       "T",
       "Call `sort(v, [](int a, int b) { return a < b; })` here.",
       {},
       {"<code>sort(v, [](int a, int b) { return a &lt; b; })</code>"},
       true},
      {"lambda in a fence",
       "T",
       "```cpp\nauto f = [](int x) { return g(x); };\n```",
       {},
       {"auto f = [](int x) { return g(x); };"},
       true},
      {"link text in code",
       "T",
       "Type `[a](http://localhost:3000/)` to link.",
       {},
       {"<code>[a](http://localhost:3000/)</code>"},
       true},
      // Public text is published as written, raw HTML as the writer writes it: a srcset's
      // candidates whole, commas in their addresses and all.
      {"comma inside a srcset address",
       "T",
       "<img srcset=\"https://img.example.com/a.png?w=1,2 1x, "
       "https://img.example.com/b,c.png 2x\">",
       {},
       {"<img srcset=\"https://img.example.com/a.png?w&#x3D;1,2&#x20;1x,&#x20;"
        "https://img.example.com/b,c.png&#x20;2x\">"}},
      {"public link and a parenthesis",
       "T",
       "[site](https://example.com/)(see the notes)",
       {},
       {"<a href=\"https://example.com/\">site</a>(see the notes)"},
       true},
      {"local link and a parenthesis",
       "T",
       "[local](http://localhost/)(see the notes)",
       {"localhost"},
       {"(see the notes)"}},
      {"a less-than sign and a later name=value",
       "T",
       "if a <b and then src=x.png or c",
       {},
       {"if a &lt;b and then src=x.png or c"},
       true},
      // A local image or source goes: the image shows its alt text, the picture its public image.
      {"a centered logo",
       "T",
       "<p align=\"center\"><img src=\"docs/logo.png\" alt=\"Logo\"></p>\n\nMore text.",
       {"docs/logo.png", "src=\"#\""},
       {"<img alt=\"Logo\">", "<p>More text.</p>"}},
      {"a picture's local dark source",
       "T",
       "<picture><source media=\"(prefers-color-scheme: dark)\" srcset=\"./logo-dark.png\">"
       "<img src=\"https://example.com/logo.png\" alt=\"Logo\"></picture>",
       {"logo-dark", "srcset"},
       {"<img src=\"https://example.com/logo.png\" alt=\"Logo\">"}},
      // The title is the heading it becomes.
      {"title read as a definition", "[Draft]: plan", "Body.", {}, {"<h1>[Draft]: plan</h1>"}},
      {"title label and a local definition in the body",
       "Notes [r]",
       "[x][r]\n\n[r]: http://10.0.0.1/r",
       {"10.0.0.1"},
       {"<h1>Notes <a href=\"#\">r</a></h1>"}},
      {"title autolink then a parenthesis",
       "<http://localhost:8080/>(https://example.com/)",
       "Body.",
       {"localhost", "href=\"https://example.com/\""},
       {"(https://example.com/)"}},
      {"title autolink then a local parenthesis",
       "<http://localhost/>(http://10.9.9.9/x)",
       "Body.",
       {"localhost", "href=\"http://10.9.9.9/x\""},
       {}},
  };
  for (const Case& c : cases) {
    const core::Document document = imported(c.title, c.markdown);
    const std::string published = build_public_share_markdown(document);
    const std::string html = reader_html(published);
    for (const std::string& address : page_addresses(html)) {
      EXPECT_EQ(classify_share_link(address), ShareLinkClass::Public)
          << c.name << ": " << address << " in\n"
          << html;
    }
    for (const std::string& word : c.absent) {
      EXPECT_EQ(html.find(word), std::string::npos) << c.name << ": " << word << " in\n" << html;
    }
    for (const std::string& text : c.present) {
      EXPECT_NE(html.find(text), std::string::npos) << c.name << ": " << text << " not in\n"
                                                    << html << "\nfrom\n"
                                                    << published;
    }
    if (c.unchanged) {
      const std::string rendered = core::render_blocks_markdown(document.blocks);
      EXPECT_EQ(published,
                "# " + c.title + "\n\n" + std::string(core::trim_white_space(rendered)) + "\n")
          << c.name;
    }
  }
}

// The same, for text the passes meet as written (a block's own source, raw HTML, code): where
// a reader finds code, HTML blocks and link tails decides what is judged.
TEST(ShareMarkdownTest, TheReaderMeetsNothingLocalInTextAsWritten) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> present;  // on the page
  };
  const Case cases[] = {
      {"fence in a quote", "> ```\n)<http://10.1.1.1/>```", {}},
      {"a quote's blank line", "> a `b\n>\n<http://10.1.1.1/> c`", {}},
      {"a quote outside the item", "- x ```\n> <http://10.1.1.1/>\ny ```", {}},
      {"an indented quote outside the item", "- x ```\n > <http://10.1.1.1/>\ny ```", {}},
      {"a table's header without a bar",
       "p ```\n<img src=\"http://10.1.1.1/x.png\"> ```\n| --- |",
       {}},
      {"an HTML block after a lazy line", "- a ``\n<img src=\"http://10.1.1.1/x.png\">\n`` b", {}},
      {"a definition's line", "[x]: a`b\n<http://10.1.1.1/> c`", {}},
      {"a definition's destination on the next line",
       "[x]:\nhttps://example.com/```\n<http://10.1.1.1/>```",
       {}},
      {"an empty item inside a paragraph", "a `b\n*\nc ```\n<http://10.1.1.1/> `", {}},
      {"a heading's underline", "a ``\n- \n<http://10.1.1.1/> ``", {}},
      {"a browser's tag name", "<div>\n<title=\"x\" srcset=\"http://10.1.1.1/a.png\">", {}},
      {"a destination a blank ends", "[s](http://10.1.1.1/(x`y ) `z`", {"<code>z</code>"}},
      // cmark-gfm misses a span after one whose search ran to the end: so must the passes.
      {"a span the reader misses", "q ```\n`a` `b <http://10.1.1.1/> c`", {"<code>a</code>"}},
      {"a tag in a comment",
       "a <!-- ``<img src= -->``<http://10.1.1.1/>`` b",
       {"<!-- ``<img src= -->", "<code>&lt;http://10.1.1.1/&gt;</code>"}},
      {"no comment with -- inside", "a <!-- `b -- <http://10.1.1.1/> --> `c", {}},
      {"an instruction a browser ends at >", "<? x > <img src=\"http://10.1.1.1/\"> ?>", {}},
      {"an autolink through a placeholder", "<http://10.9.9.9/a<http://10.1.1.1/>b>", {}},
      {"a link after a target that is no tail",
       "[a](https://example.com/ x [b](http://10.1.1.1/)",
       {}},
      {"a value open to the end of an HTML block",
       "<div>\n<a href=\"http://10.1.1.1/x\n\nnext\">",
       {"<p>next&quot;&gt;</p>"}},
      {"the tag read on after an open value",
       "<div>\n<a href=\"\nx srcset=\"http://10.1.1.1/a.png\">",
       {}},
      // Code stays as written.
      {"a definition that is none", "[x]: ``a\"[x]: ](- y`` z", {"<code>a&quot;[x]: ](- y</code>"}},
      {"code before a link's first paren", "](t `c)` d", {"<code>c)</code>"}},
      {"a definition in an HTML comment", "<!-- c\n\n[x]: /u -->\n\n`k`", {"[x]: /u -->"}},
  };
  for (const Case& c : cases) {
    const std::string published = clean(c.text);
    const std::string html = reader_html(published);
    for (const std::string& address : page_addresses(html)) {
      EXPECT_EQ(classify_share_link(address), ShareLinkClass::Public)
          << c.name << ": " << address << " in\n"
          << html;
    }
    // Outside code, where it is text.
    std::string outside_code = html;
    for (std::size_t at = outside_code.find("<code>"); at != std::string::npos;
         at = outside_code.find("<code>", at)) {
      outside_code.erase(at, outside_code.find("</code>", at) + 7 - at);
    }
    EXPECT_EQ(outside_code.find("10.1.1.1"), std::string::npos) << c.name << ":\n" << html;
    for (const std::string& text : c.present) {
      EXPECT_NE(html.find(text), std::string::npos) << c.name << ": " << text << " not in\n"
                                                    << html << "\nfrom\n"
                                                    << published;
    }
  }
}

// Targets that a reader resolves to another host than the text seems to name.
TEST(ShareMarkdownTest, TargetsAreJudgedAsTheReaderResolvesThem) {
  const std::string local[] = {
      "http://a.example.com x@10.1.1.1/",      "http://a.example.com\tx@10.1.1.1/",
      "http://a.example.com\\x@10.1.1.1/",     "http://a.example.com\u00A0x@10.1.1.1/",
      "http://a.example.com\u3000x@10.1.1.1/", "http://a.example.com(x)@10.1.1.1/",
      "https://a.example.com\\@localhost/",
  };
  for (const std::string& target : local) {
    EXPECT_EQ(classify_share_link(target), ShareLinkClass::Local) << target;
  }
  const std::string kept[] = {
      "https://example.com/a b",
      "https://example.com/\\x@10.1.1.1/",
      "https://example.com/\u00A0@10.1.1.1",
      "http://[2001:db8::1]/",
      "https://例え.jp/",
  };
  for (const std::string& target : kept) {
    EXPECT_EQ(classify_share_link(target), ShareLinkClass::Public) << target;
  }
}

std::string with_target(std::string_view shape, std::string_view target) {
  std::string out;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape.substr(i, 3) == "{T}") {
      out.append(target);
      i += 2;
    } else {
      out.push_back(shape[i]);
    }
  }
  return out;
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// Every private text here holds "leak"; nothing of it may reach the public text.
TEST(ShareMarkdownTest, InternalReferencesAreWithheldWhereverTheRendererEscapesThem) {
  struct Case {
    std::string markdown;
    std::string body;
  };
  const Case cases[] = {
      {"see [[leak para]] here", "see [内部引用不可公开读取] here"},
      {"## [[leak heading]]", "## [内部引用不可公开读取]"},
      {"- [[leak item]]", "- [内部引用不可公开读取]"},
      {"3. [[leak ordered]]", "3. [内部引用不可公开读取]"},
      {"- [ ] [[leak todo]]", "- [ ] [内部引用不可公开读取]"},
      {"> [[leak quote]]", "> [内部引用不可公开读取]"},
      {"| [[leak head]] | b |\n| --- | --- |\n| a | x [[leak cell]] |",
       "| [内部引用不可公开读取] | b |\n| --- | --- |\n| a | x [内部引用不可公开读取] |"},
      {"*[[leak emphasis]]*", "*[内部引用不可公开读取]*"},
      {"[[leak across\nlines]]", "[内部引用不可公开读取]"},
      {"\\[\\[leak escaped in the source\\]\\]", "[内部引用不可公开读取]"},
      {"`[[leak code]]`", "`[内部引用不可公开读取]`"},
      {"```\n[[leak code block]]\n```", "```\n[内部引用不可公开读取]\n```"},
      // The renderer escapes nothing in code, whose backslashes show: brackets behind them
      // frame a name as well.
      {"`\\[\\[leak\\]\\]` and ``[[leak`code]]``",
       "`[内部引用不可公开读取]` and ``[内部引用不可公开读取]``"},
      {"```py\nr\"[\\[leak\\]]\"\n```", "```py\nr\"[内部引用不可公开读取]\"\n```"},
      {"- `a]\\]` [[leak item]]", "- `a]\\]` [内部引用不可公开读取]"},
      // A link whose label is a bracketed text: the reference takes the label's brackets.
      {"[[leak label]](https://example.com/keep)",
       "[内部引用不可公开读取](https://example.com/keep)"},
      {"[[leak label]](http://localhost/leak)", "[不可公开读取的本地链接]"},
  };
  for (const Case& c : cases) {
    const std::string published = build_public_share_markdown(imported("T", c.markdown));
    EXPECT_EQ(published, "# T\n\n" + c.body + "\n") << c.markdown;
    EXPECT_EQ(published.find("leak"), std::string::npos) << c.markdown;
  }

  // A "[[" and a "]]" of different blocks are no reference: the text between them is public.
  for (const char* markdown :
       {"## [[draft across\n\nblocks]] after", "- [[a\n- b]] c", "[[open\n\n```\nm[i[0]]\n```"}) {
    const core::Document document = imported("T", markdown);
    const std::string rendered = core::render_blocks_markdown(document.blocks);
    EXPECT_EQ(build_public_share_markdown(document),
              "# T\n\n" + std::string(core::trim_white_space(rendered)) + "\n")
        << markdown;
  }

  const std::string titles[] = {
      "[[leak]]", "\\[\\[leak\\]\\]", "[\\[leak\\]]", "\\[[leak]\\]", "\\[\\[leak]]",
  };
  for (const std::string& title : titles) {
    EXPECT_EQ(build_public_share_markdown(imported(title, "")), "# [内部引用不可公开读取]\n\n\n")
        << title;
  }
}

// A block that only its end marker ends, ended on a fence line: the import ends it at its first
// line and reads the fence lines as empty code, so the reference under them becomes text, written
// escaped; cmark-gfm ends the block at the marker, and the second fence opens code to the end,
// where the escaped reference shows as written. The name shows on no page, whether the passes
// take it or the check alone judges the rendered text; with no "]]" the code stays as it is.
TEST(ShareMarkdownTest, InternalReferencesInCodeAReaderOpensAreWithheld) {
  const std::string_view openers[] = {"<!--\n```-->",        "<?x\n```?>",
                                      "<!X\n```>",           "<![CDATA[\n```]]>",
                                      "<pre>\n```</pre>",    "<script>\n```</script>",
                                      "<style>\n```</style>"};
  for (const std::string_view opener : openers) {
    const core::Document document =
        imported("T", std::string(opener) + "\n```\n[[My secret note]]\n");
    const std::string rendered = core::render_blocks_markdown(document.blocks);
    ASSERT_NE(rendered.find("\\[\\[My secret note\\]\\]"), std::string::npos) << rendered;
    EXPECT_EQ(build_public_share_markdown(document).find("secret"), std::string::npos) << opener;
    EXPECT_EQ(withhold_what_a_reader_finds_local("# T\n\n" + rendered).find("secret"),
              std::string::npos)
        << opener;

    const std::string twin = "```\n\n\\[\\[My public note\n\n\\[x\\] and \\[y\\]\n";
    const std::string published = build_public_share_markdown(
        imported("T", std::string(opener) + "\n```\n[[My public note\n\n[x] and \\[y\\]\n"));
    EXPECT_TRUE(published.ends_with(twin)) << opener << "\n" << published;
  }
}

// Link shapes from the document's text, each with a local target, a local one whose escaped
// form, as written ("example.com\_.local"), names a public host, and a public one.
// A local target never reaches the public text; a public link stays as the rendering has it.
TEST(ShareMarkdownTest, LocalTargetsAreWithheldInEveryShapeTheRendererWrites) {
  struct Case {
    std::string shape;  // "{T}" stands for the target
    std::string local_body;
  };
  const Case cases[] = {
      {"[a]({T})", "[不可公开读取的本地链接]"},
      {"[a] b]({T})", "\\[a\\] b[不可公开读取的本地链接]"},
      {"[[a] b]({T})", "[不可公开读取的本地链接]"},
      {"a] b]({T})", "a\\] b[不可公开读取的本地链接]"},
      {"[a [b] c]({T})", "[不可公开读取的本地链接]"},
      {"x [a]({T}) y", "x [不可公开读取的本地链接] y"},
      // A "](" without its own "[" takes nothing of the blocks above it.
      {"[p](https://example.org/p)\n\n## h\n\ntext\n\nfoo]({T})",
       "[p](https://example.org/p)\n\n## h\n\ntext\n\nfoo[不可公开读取的本地链接]"},
      {"[a\n\nb]({T})", "\\[a\n\nb[不可公开读取的本地链接]"},
      {"![a]({T})", "[本地附件不可公开读取]"},
      {"!\\[a]({T})", "[本地附件不可公开读取]"},
      {"[a]({T})({T})", "[不可公开读取的本地链接]"},
      {"## [a] b]({T})", "## \\[a\\] b[不可公开读取的本地链接]"},
      {"- a] b]({T})", "- a\\] b[不可公开读取的本地链接]"},
      {"- [ ] a] b]({T})", "- [ ] a\\] b[不可公开读取的本地链接]"},
      {"> [a] b]({T}) z", "> \\[a\\] b[不可公开读取的本地链接] z"},
      {"| x | y |\n| --- | --- |\n| 1 | a] b]({T}) |",
       "| x | y |\n| --- | --- |\n| 1 | a\\] b[不可公开读取的本地链接] |"},
  };
  const std::string local_targets[] = {"http://localhost/leak", "https://example.com_.local/leak"};
  const std::string public_target = "https://example.com/keep";
  for (const Case& c : cases) {
    for (const std::string& target : local_targets) {
      const std::string markdown = with_target(c.shape, target);
      const std::string published = build_public_share_markdown(imported("T", markdown));
      EXPECT_EQ(published, "# T\n\n" + c.local_body + "\n") << markdown;
      EXPECT_EQ(published.find("leak"), std::string::npos) << markdown;
    }
    const std::string markdown = with_target(c.shape, public_target);
    const core::Document document = imported("T", markdown);
    const std::string rendered = core::render_blocks_markdown(document.blocks);
    const std::string published = build_public_share_markdown(document);
    EXPECT_EQ(published, "# T\n\n" + std::string(core::trim_white_space(rendered)) + "\n")
        << markdown;
    EXPECT_EQ(count_of(published, public_target), count_of(c.shape, "{T}")) << markdown;
  }
}

// Code in the text written without escapes stands between these two marks, inside its
// backticks.
constexpr char kCodeBegin = '\x01';
constexpr char kCodeEnd = '\x02';

// Whether every code of the text still has both its marks: a reference that pass 1 withholds
// from text into code takes the code's opening backtick with it, and a reader then pairs the
// backticks left otherwise than the marks say.
bool code_marks_whole(const std::string& text) {
  bool inside = false;
  for (const char c : text) {
    if (c == kCodeBegin || c == kCodeEnd) {
      if (inside != (c == kCodeEnd)) return false;
      inside = !inside;
    }
  }
  return !inside;
}

bool in_model_code(const std::string& text, std::size_t at) {
  const std::size_t begin = text.rfind(kCodeBegin, at);
  const std::size_t end = text.rfind(kCodeEnd, at);
  return begin != std::string::npos && (end == std::string::npos || end < begin);
}

// The "[" that opens the "]" at `close`, by bracket matching back to the start of its block (the
// model's blocks are parted by "\n\n"); none when there is none.
std::size_t opener_in_block(const std::string& text, std::size_t close) {
  int depth = 0;
  for (std::size_t i = close; i-- > 0;) {
    if (text.compare(i, 2, "\n\n") == 0) break;
    if (in_model_code(text, i)) continue;
    if (text[i] == ']') ++depth;
    if (text[i] == '[' && depth-- == 0) return i;
  }
  return std::string::npos;
}

// The target of a Markdown link: the first run of non-blank characters, "<" and ">" stripped
// from its ends.
std::string target_of(const std::string& between) {
  const std::size_t first = std::min(between.find_first_not_of(" \n"), between.size());
  std::string target = between.substr(first, between.find_first_of(" \n", first) - first);
  while (!target.empty() && (target.front() == '<' || target.front() == '>')) target.erase(0, 1);
  while (!target.empty() && (target.back() == '<' || target.back() == '>')) target.pop_back();
  return target;
}

// The first and third passes in their plainest form, on the text written without escapes:
// "[[" to the next "]]" in its block (the model's blocks are parted by "\n\n"); each "](" to the
// first ")" after it, a local target replaced from the
// "[" that opens it, else from its own "]"; a "(" right after a placeholder read as a "](" of
// its own. Code is no link: a "](" in code makes none, nor does one with code before its first
// ")", and a bracket in code opens none. In code a bracket behind an odd run of backslashes
// stands with the last of them, as "[" or "]" (escaped); a "]" and an escaped "]" there close
// only where no later "]]" of the block closes.
std::string references_withheld_from_unescaped(const std::string& written) {
  std::string text;
  std::vector<char> kind;  // each byte of `text`: 't' in text, 'c' in code, 'e' escaped in code
  bool code = false;
  bool escaped = false;
  std::size_t backslashes = 0;
  for (std::size_t i = 0; i < written.size(); ++i) {
    const char c = written[i];
    if (c == kCodeBegin || c == kCodeEnd) code = c == kCodeBegin;
    backslashes = c == '\\' ? backslashes + 1 : 0;
    const bool before_bracket =
        i + 1 < written.size() && (written[i + 1] == '[' || written[i + 1] == ']');
    if (code && before_bracket && backslashes % 2 == 1) {
      escaped = true;
      continue;
    }
    text += c;
    kind.push_back(!code ? 't' : std::exchange(escaped, false) ? 'e' : 'c');
  }
  std::string out;
  for (std::size_t i = 0;;) {
    const std::size_t open = text.find("[[", i);
    if (open == std::string::npos) {
      out += text.substr(i);
      break;
    }
    const std::size_t end = std::min(text.find("\n\n", open), text.size());
    std::size_t close = std::string::npos;
    for (std::size_t at = text.find("]]", open + 2); at != std::string::npos && at < end;
         at = text.find("]]", at + 1)) {
      close = at;
      if (kind[at] != 'c' || kind[at + 1] != 'e') break;  // sure
    }
    if (close == std::string::npos) {
      out += text.substr(i, open + 2 - i);
      i = open + 2;
      continue;
    }
    out += text.substr(i, open - i);
    out += kInternalReferencePlaceholder;
    i = close + 2;
  }
  return out;
}

// A "(" after a placeholder (of pass 1, or of this pass in this round or an earlier one) makes
// a link with it only when a reader reads a link's tail there: here a target alone up to the
// first ")"; and after a public target a "](" before that ")" is judged unless a reader reads a
// tail. A "(" or "<" before that ")" may make a tail of
// another length, which the model does not follow: it says so in `modelled`.
std::string links_withheld_from_unescaped(std::string text, bool& modelled) {
  std::size_t placeholder_at = std::string::npos;  // the placeholder `position` follows
  for (std::size_t position = 0;;) {
    const std::size_t after = std::exchange(placeholder_at, std::string::npos);
    // Whether a reader reads a link's tail from the "(" at `paren`.
    auto reads_tail = [&](std::size_t paren) {
      const std::size_t end = text.find(')', paren);
      const std::string between =
          text.substr(paren + 1, end == std::string::npos ? end : end - paren - 1);
      if (between.find_first_of("(<") != std::string::npos) modelled = false;
      const std::size_t first = between.find_first_not_of(" \n");
      const std::size_t last = between.find_last_not_of(" \n");
      return end != std::string::npos &&
             (first == std::string::npos ||
              between.substr(first, last - first + 1).find_first_of(" \n") == std::string::npos);
    };
    const bool chained = after != std::string::npos && position < text.size() &&
                         text[position] == '(' && reads_tail(position);
    if (!modelled) return text;
    const std::size_t open = chained ? position - 1 : text.find("](", position);
    const std::size_t close = open == std::string::npos ? open : text.find(')', open + 2);
    if (close == std::string::npos) break;
    // So after a placeholder of pass 1, or of an earlier round.
    if (!chained && (text.substr(0, open + 1).ends_with(kInternalReferencePlaceholder) ||
                     text.substr(0, open + 1).ends_with(kLocalLinkPlaceholder) ||
                     text.substr(0, open + 1).ends_with(kLocalAttachmentPlaceholder))) {
      const bool tail = reads_tail(open + 1);
      if (!modelled) return text;
      if (!tail) {
        position = open + 1;
        continue;
      }
    }
    if ((!chained && in_model_code(text, open)) || in_model_code(text, close) ||
        text.find(kCodeBegin, open) < close) {
      if (!chained) position = open + 1;
      continue;
    }
    if (classify_share_link(target_of(text.substr(open + 2, close - open - 2))) ==
        ShareLinkClass::Public) {
      if (!chained) {
        const bool tail = reads_tail(open + 1);
        if (!modelled) return text;
        position = tail ? close + 1 : open + 1;
      }
      continue;
    }
    const std::size_t opener = chained ? after : opener_in_block(text, open);
    std::size_t start = opener == std::string::npos ? open : opener;
    const bool image = opener != std::string::npos && start > 0 && text[start - 1] == '!';
    if (image) --start;
    const std::string_view placeholder =
        image ? kLocalAttachmentPlaceholder : kLocalLinkPlaceholder;
    text = text.substr(0, start) + std::string(placeholder) + text.substr(close + 1);
    position = start + placeholder.size();
    placeholder_at = start;
  }
  return text;
}

// Random documents of text, links, images, code, emphasis and raw HTML, nested, in paragraphs,
// quotes and list items, some led by a reference definition; each word of them numbered. What
// the passes take from the text written without escapes, they take from the rendering, whatever
// the renderer escaped: every private word withheld there must not reach the public text, and
// every word kept there must (the title, cleaned on its own, only for the first). Addresses of
// raw HTML and definitions are spelled with character references, so that only their decoded
// form is local. Seeded, so every run sees the same documents.
TEST(ShareMarkdownTest, TheRenderingLosesWhatTheUnescapedTextLosesAndNothingElse) {
  std::mt19937 random(66);
  auto below = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
  int next_mark = 0;
  auto mark = [&] { return std::to_string(next_mark++) + "x"; };
  auto text = [&](unsigned pieces) {
    static constexpr std::string_view kPieces[] = {"[",   "]", "](", ")",  "(",  "!", "\\", "\\[",
                                                   "\\]", " ", "a",  "[[", "]]", "`", "*",  "_"};
    std::string out;
    for (unsigned k = 0; k < pieces; ++k) {
      const unsigned piece = below(std::size(kPieces) + 5);
      if (piece < std::size(kPieces)) {
        out += kPieces[piece];
      } else if (piece == std::size(kPieces)) {
        out += "leak" + mark();
      } else if (piece == std::size(kPieces) + 1) {
        out += "http://localhost/leak" + mark();
      } else if (piece == std::size(kPieces) + 2) {
        out += "(https://example.com/p" + mark() + " ";
      } else if (piece == std::size(kPieces) + 3) {
        out += "https://example.com/p" + mark();
      } else {
        out += "kept" + mark();
      }
    }
    return out;
  };
  // An address for raw HTML or a definition, local or not, its "/" after the host spelled with a
  // character reference now and then: as written, such a local address reads as a public host
  // ("10.0.0.1&").
  auto address = [&](std::string& written) {
    static constexpr std::string_view kSlashes[] = {"/", "&#x2F;", "&#47;", "&sol;", "&#X2f"};
    const bool local = below(2) == 0;
    const std::string host = local ? "http://10.0.0.1" : "https://example.com";
    const std::string word = (local ? "leak" : "p") + mark();
    written = host + std::string(kSlashes[below(std::size(kSlashes))]) + word;
    return host + "/" + word;
  };
  auto text_node = [](std::string value) {
    core::InlineNode node;
    node.node = core::InlineText{std::move(value)};
    return node;
  };
  // Appends nodes to `nodes` and returns them written without escapes.
  std::function<std::string(std::vector<core::InlineNode>&, int)> inlines =
      [&](std::vector<core::InlineNode>& nodes, int depth) {
        std::string unescaped;
        for (unsigned count = below(4); count > 0; --count) {
          const unsigned kind = below(depth > 1 ? 3 : 7);
          if (kind <= 1) {
            std::string value = text(1 + below(6));
            unescaped += value;
            nodes.push_back(text_node(std::move(value)));
          } else if (kind == 2) {
            // Code beside code would read as other spans than the nodes hold: a space between.
            if (!nodes.empty() && std::holds_alternative<core::InlineCode>(nodes.back().node)) {
              unescaped += " ";
              nodes.push_back(text_node(" "));
            }
            std::string code = text(1 + below(6));
            unescaped += "`" + std::string(1, kCodeBegin) + code + kCodeEnd + "`";
            core::InlineNode node;
            node.node = core::InlineCode{std::move(code)};
            nodes.push_back(std::move(node));
          } else if (kind == 3 || kind == 4) {
            const std::string target =
                below(2) == 0 ? "http://localhost/leak" + mark() : "https://example.com/p" + mark();
            core::InlineNode node;
            const bool image = below(4) == 0;
            if (image) {
              node.node = core::InlineImage{target, ""};
            } else {
              node.node = core::InlineLink{target, ""};
            }
            const std::string label = inlines(node.children, depth + 1);
            unescaped += (image ? "![" : "[") + label + "](" + target + ")";
            nodes.push_back(std::move(node));
          } else if (kind == 5) {
            core::InlineNode node;
            node.node = core::InlineEmphasis{};
            const std::string inside = inlines(node.children, depth + 1);
            if (node.children.empty()) continue;
            unescaped += "*" + inside + "*";
            nodes.push_back(std::move(node));
          } else {
            std::string written;
            const std::string decoded = address(written);
            const bool local = classify_share_link(decoded) == ShareLinkClass::Local ||
                               classify_share_link(written) == ShareLinkClass::Local;
            unescaped += local ? std::string("<img>") : "<img src=\"" + written + "\">";
            core::InlineNode node;
            node.node = core::InlineRawExtension{"<img src=\"" + written + "\">"};
            nodes.push_back(std::move(node));
          }
        }
        return unescaped;
      };
  constexpr core::BlockKind kKinds[] = {core::BlockKind::Paragraph, core::BlockKind::Quote,
                                        core::BlockKind::UnorderedListItem,
                                        core::BlockKind::OrderedListItem, core::BlockKind::Todo};

  int unmodelled = 0;
  for (int round = 0; round < 1000; ++round) {
    next_mark = 0;
    core::Document document;
    const std::string title = text(below(4));
    document.title = title;
    std::string unescaped;
    for (unsigned blocks = 1 + below(3); blocks > 0; --blocks) {
      core::BlockContent content;
      content.kind = kKinds[below(std::size(kKinds))];
      std::vector<core::InlineNode> nodes;
      std::string written;
      if (below(3) == 0) {
        // A reference definition first, on a line of its own.
        std::string target;
        const std::string decoded = address(target);
        const bool local = classify_share_link(decoded) == ShareLinkClass::Local ||
                           classify_share_link(target) == ShareLinkClass::Local;
        const std::string label = "[r" + mark() + "]: ";
        const std::string definition = label + target;
        written = (local ? label + "#" : definition) + "\n";
        core::InlineNode node;
        node.node = core::InlineRawExtension{definition};
        nodes.push_back(std::move(node));
        core::InlineNode soft_break;
        soft_break.node = core::InlineSoftBreak{};
        nodes.push_back(std::move(soft_break));
      }
      written += inlines(nodes, 0);
      if (nodes.empty()) continue;
      content.body = core::InlineContent{std::move(nodes)};
      content.content = core::block_plain_text(*content.body);
      auto block = core::new_block(std::move(content));
      ASSERT_TRUE(block.has_value()) << written;
      document.blocks.push_back(std::move(*block));
      unescaped += written + "\n\n";
    }
    const std::string published = public_share_markdown_of_the_passes(document);
    const std::string body = published.substr(published.find('\n'));
    const std::string rendered = core::render_blocks_markdown(document.blocks);
    bool modelled = true;
    const std::string title_kept =
        links_withheld_from_unescaped(references_withheld_from_unescaped(title), modelled);
    const std::string references_kept = references_withheld_from_unescaped(unescaped);
    // The link pass runs again over its own text while that changes and holds a backtick or
    // a "<".
    std::string body_kept = references_kept;
    for (int pass = 0; pass < 4 && modelled && code_marks_whole(body_kept); ++pass) {
      std::string next = links_withheld_from_unescaped(body_kept, modelled);
      const bool same = next == body_kept;
      body_kept = std::move(next);
      if (same || body_kept.find_first_of("`<") == std::string::npos) break;
    }
    if (!modelled || !code_marks_whole(references_kept) || !code_marks_whole(body_kept)) {
      ++unmodelled;
      continue;
    }
    for (int k = 0; k < next_mark; ++k) {
      for (const char* kind : {"leak", "kept", "p", "r"}) {
        const std::string word = kind + std::to_string(k) + "x";
        const bool in_title = title.find(word) != std::string::npos;
        if (!in_title && rendered.find(word) == std::string::npos) continue;
        const bool kept = (in_title ? title_kept : body_kept).find(word) != std::string::npos;
        if (in_title && kept) continue;
        ASSERT_EQ((in_title ? published : body).find(word) != std::string::npos, kept)
            << word << (kept ? " lost" : " published") << " from\n"
            << unescaped << "\nrendered as\n"
            << rendered << "\npublished as\n"
            << published;
      }
    }
  }
  // Most documents are modelled, or the test says little.
  EXPECT_LT(unmodelled, 150);
}

}  // namespace
}  // namespace orbel::desktop::sharing
