// The reader's check on raw HTML: every attribute judged unless it carries no address, every
// address written below the markup, both branches wherever a tree builder would choose the
// tokenizer's state (a text element switching it or not, CDATA or a comment), a state one block
// leaves open read into the next, and invisible characters inside an internal reference's
// brackets.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orbel/core/document/block.hpp"
#include "orbel/core/document/block_validation.hpp"
#include "orbel/core/document/model.hpp"
#include "sharing/share_check_html.hpp"
#include "sharing/share_check_references_internal.hpp"
#include "sharing/share_documents.hpp"
#include "sharing/share_html_attributes.hpp"
#include "sharing/share_html_tokens.hpp"
#include "sharing/share_markdown.hpp"
#include "sharing/share_reader_check.hpp"

namespace orbel::desktop::sharing {
namespace {

using namespace test_documents;

const std::string kPlaceholder(kLocalLinkPlaceholder);

core::Block paragraph(std::vector<core::InlineNode> nodes) {
  return inline_block(core::BlockKind::Paragraph, std::move(nodes));
}

core::Document document_of(std::vector<core::Block> blocks) {
  return test_documents::document_of("Notes", std::move(blocks));
}

struct Case {
  std::string name;
  std::vector<std::string> blocks;  // the Markdown of blocks, each its own paragraph or HTML block
  std::string reached;              // what a reader must not get
  // Where a block opened what made `reached` live in a later one: the opener, which goes in the
  // later block's place (without it, what that block holds reaches nothing).
  std::string opener = {};
};

// The text of a document of `blocks`, then a public paragraph that must stay.
std::string text_of(const Case& c) {
  std::string text = "# T\n\n";
  for (const std::string& block : c.blocks) text += block + "\n\n";
  return text + "kept words\n";
}

// Each case's blocks go for a placeholder, what they reach with them; the paragraph after them
// stays.
void expect_each_withheld(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const std::string out = withhold_what_a_reader_finds_local(text_of(c));
    EXPECT_EQ(out.find(c.reached), std::string::npos) << c.name << ":\n" << out;
    EXPECT_NE(out.find("\n\nkept words\n"), std::string::npos) << c.name << ":\n" << out;
    EXPECT_NE(out.find(kPlaceholder), std::string::npos) << c.name << ":\n" << out;
  }
}

TEST(ShareCheckHtmlTest, WithholdsWhatRawHtmlReachesInEveryClass) {
  const std::vector<Case> cases = {
      // Every attribute judged unless it carries no address.
      {"animation sets an href",
       {R"(<svg><a><set attributeName="href" to="http://10.0.0.1/"/><text>x</text></a></svg>)"},
       "10.0.0.1"},
      {"animation of xlink:href to a relative address",
       {R"(<svg><a><animate attributeName="xlink:href" values="https://example.com/;notes.html" dur="2s"/><text>x</text></a></svg>)"},
       "notes.html"},
      {"attributionsrc",
       {R"(<a href="https://example.com/" attributionsrc="http://192.168.1.5/r">x</a>)"},
       "192.168"},
      {"encoded brackets of a local IPv6 literal",
       {R"(<a href="http://%5B::1%5D/">x</a>)", "<b>x</b> [a](http://[fe80::1]/)"},
       "::1"},
      {"handler",
       {R"(<img src="https://example.com/a.png" onerror="this.src='http://127.0.0.1/x'">)"},
       "127.0.0.1"},
      {"list with another separator",
       {R"(<div data-sources="https://example.com/a.png|http://10.0.0.9/b.png">x</div>)"},
       "10.0.0.9"},
      {"value", {R"(<input value="[[Secret plan]]">)"}, "Secret"},
      {"placeholder", {R"(<input placeholder="see [[Secret plan]]">)"}, "Secret"},
      {"option label",
       {R"(<select><option label="[[Secret plan]]">x</option></select>)"},
       "Secret"},
      {"optgroup label",
       {R"(<select><optgroup label="[[Secret plan]]"><option>x</option></optgroup></select>)"},
       "Secret"},
      {"aria-label", {R"(<span aria-label="[[Secret plan]]">x</span>)"}, "Secret"},
      {"CSS content with escapes",
       {"<style>\np::after { content: \"\\5B\\5B Secret plan\\5D\\5D\" }\n</style>"},
       "Secret"},
      {"CSS content in split strings",
       {R"(<p style='--x: 1; content: "[" "[Secret plan]" "]"'>x</p>)"},
       "Secret"},
      {"CSS attr() of another block's attribute",
       {"<style>\nb::after { content: attr(note) }\n</style>",
        R"(<b note="[[Secret plan]]">x</b>)"},
       "Secret"},
      // Below the markup: addresses that no attribute or CSS function names.
      {"script", {"<script>\nfetch(\"http://10.0.0.1/api\")\n</script>"}, "10.0.0.1"},
      {"speculation rules",
       {"<script type=\"speculationrules\">\n"
        R"({"prefetch":[{"urls":["https:\/\/192.168.0.7\/next"]}]})"
        "\n</script>"},
       "192.168"},
      {"import map",
       {"<script type=\"importmap\">\n"
        R"({"imports":{"lib":"//printer.local/lib.js"}})"
        "\n</script>"},
       "printer.local"},
      {"custom property",
       {"<style>\n:root { --hero: \"http://10.1.2.3/h.png\" }\n</style>"},
       "10.1.2.3"},
      {"joined in a script",
       {"<script>\nvar u = \"http:\" + \"//10.0.0.1\";\n</script>"},
       "10.0.0.1"},
      {"template", {R"(<template><p>see http://10.0.0.1/</p></template>)"}, "10.0.0.1"},
      {"character references in a class", {R"(<b class="http&#58;//10.0.0.1/">x</b>)"}, "10.0.0.1"},
      // A state one block leaves open, read into the next: the opener goes.
      {"title in one paragraph, its end in the next",
       {"see <title>", R"(and <a title="</title><a href=notes.html>">x</a>)"},
       "notes.html",
       "<title>"},
      {"title block, which goes to the head",
       {"<title>", R"(and <a title="</title><a href=notes.html>">x</a>)"},
       "notes.html",
       "<title>"},
      {"title, then a local address",
       {"see <title>", R"(and <a title="</title><a href=http://10.0.0.1/>">x</a>)"},
       "10.0.0.1"},
      {"textarea moved out of a table",
       {"<table><textarea>", R"(and <b title="</textarea><img src=pic.png>">x</b>)"},
       "pic.png",
       "<textarea>"},
      {"xmp moved out of a table",
       {"<table><xmp>", R"(and <b title="</xmp><img src=pic.png>">x</b>)"},
       "pic.png",
       "<xmp>"},
      {"iframe moved out of a table",
       {"<table><iframe>", R"(and <b title="</iframe><img src=pic.png>">x</b>)"},
       "pic.png",
       "<iframe>"},
      {"noembed moved out of a table",
       {"<table><noembed>", R"(and <b title="</noembed><img src=pic.png>">x</b>)"},
       "pic.png",
       "<noembed>"},
      {"noframes",
       {"<noframes>", R"(and <b title="</noframes><img src=pic.png>">x</b>)"},
       "pic.png",
       "<noframes>"},
      // The review's shapes of every branch are in the oracle's test, judged by its readers and
      // a browser; here, that a style a select keeps withholds its opener, not the rules it
      // takes in, and that a speculation rule's bare address resolves against the page.
      {"a style a select keeps",
       {"<div><select><style></select></div>", "{}*{background:url(http://10.0.0.1/x.png)}"},
       "10.0.0.1",
       "<select>"},
      {"speculation rules, a relative address",
       {R"(<script type="speculationrules">{"prefetch":[{"source":"list","urls":["notes.html"]}]}</script>)"},
       "notes.html"},
      // A style of foreign content keeps the data state: the block is local on its own too.
      {"foreign content left open",
       {"<svg><foreignObject>", "</foreignObject>\n<style><img src=pic.png></style>"},
       "pic.png"},
      // Scripting on, and foreign content ended at "</br>" and "</p>".
      {"noscript with scripting on",
       {R"(<noscript><p title="</noscript><img src=pic.png>"></noscript>)"},
       "pic.png"},
      {"noscript with scripting on, a local host",
       {R"(<noscript><p title="</noscript><img src=http://127.0.0.1/x.png>"></noscript>)"},
       "127.0.0.1"},
      {"</br> ends foreign content",
       {R"(<svg></br><style><b title="</style><img src=pic.png>"></b></style></svg>)"},
       "pic.png"},
      {"</p> ends foreign content",
       {R"(<div><svg><g></p><style><b title="</style><img src=pic.png>"></b></style></g></svg></div>)"},
       "pic.png"},
      // Invisible characters between an internal reference's brackets.
      {"zero-width space", {"[\u200B[Secret plan]]"}, "Secret"},
      {"soft hyphen as a reference", {"[&shy;[Secret plan]]"}, "Secret"},
      {"word joiner in raw HTML", {"<span>[</span>&#x2060;<span>[Secret plan]</span>]"}, "Secret"},
      // Tags a tree builder ignores stand nowhere between the brackets.
      {"an end tag with nothing to close", {"<span>[</div>[Secret plan]]</span>"}, "Secret"},
      {"a cell's tag outside a table", {"<span>[<td>[Secret plan]]</span>"}, "Secret"},
  };
  for (const Case& c : cases) {
    const std::string text = text_of(c);
    const std::string out = withhold_what_a_reader_finds_local(text);
    if (c.opener.empty()) {
      EXPECT_EQ(out.find(c.reached), std::string::npos) << c.name << ":\n" << out;
    } else {
      EXPECT_EQ(out.find(c.opener), std::string::npos) << c.name << ":\n" << out;
      EXPECT_EQ(withhold_what_a_reader_finds_local(out), out) << c.name << ":\n" << out;
    }
    EXPECT_NE(out.find("\n\nkept words\n"), std::string::npos) << c.name << ":\n" << out;
    EXPECT_NE(out.find(kPlaceholder), std::string::npos) << c.name << ":\n" << out;
  }
}

// Where a verdict would need the tree's namespaces and open elements, the block is withheld:
// foreign content holding more than a plain drawing, a block ending inside a token (each reader
// writes its own bytes after it), and shown text that the tree may move across the tags of its
// block. Each shape reached a browser through some reader when the check stood in for the tree.
TEST(ShareCheckHtmlTest, WithholdsWhatWouldNeedTheOpenElements) {
  const std::string code = "fetch('http://10.0.0.1/')";
  const std::vector<Case> cases = {
      {"an SVG script inside an SVG style",
       {"<div><svg><style><script>" + code + "</script></style></svg></div>"},
       "fetch"},
      {"HTML's script under foreignObject inside a foreign style",
       {"<svg><style><foreignObject><script>" + code + "</script></foreignObject></style></svg>"},
       "fetch"},
      {"CDATA inside an integration point, a comment there",
       {"<svg><desc><![CDATA[><img src=x onerror=\"" + code + "\">]]></desc></svg>"},
       "onerror"},
      {"annotation-xml that takes HTML",
       {"<math><annotation-xml encoding=\"text/html\"><style><![CDATA[><img src=x onerror=\"" +
        code + "\">]]></style></annotation-xml></math>"},
       "onerror"},
      {"a tag filter's style after an earlier icon",
       {"<svg width=\"1\" height=\"1\"></svg> icon",
        "<style><![CDATA[><img src=x onerror=\"" + code + "\">]]></style>"},
       "onerror"},
      {"an element hides a comment's start in an SVG style sheet",
       {"<svg><style><a>/*</a>*/@import url(http://10.0.0.1/x.css);</style></svg>"},
       "10.0.0.1"},
      {"an end tag inside a foreign style",
       {"<svg><style></style><g></g>*{background:url(http://10.0.0.1/x.png)}</style></svg>"},
       "10.0.0.1"},
      {"an end tag that closes no foreign element",
       {"<svg></math><style>*{background:url(http://10.0.0.1/x.png)}</style></svg>"},
       "10.0.0.1"},
      {"a breakout tag", {"<svg><b>x</b></svg>"}, "<b>"},
      {"a tag inside a token element", {"<math><mi><img src=\"https://example.com/a.png\"></mi></math>"}, "<img"},
      {"a drawing left open across blocks",
       {"<svg><g>", "<rect width=\"4\" height=\"4\"/></g></svg>"},
       "<svg>"},
      {"a legacy reference in a style's string",
       {"<style>*{background:url(&quot;x&quotz);background:url(http://10.0.0.1/y.png)}</style>"},
       "10.0.0.1"},
      {"a legacy reference in a title's text",
       {"<title>&ampz http&colon;//10.0.0.1/</title>"},
       "10.0.0.1"},
      {"an attribute left open before a list that starts at 3",
       {"<div title=\"", "3. <img src=x onerror=\"" + code + "\">"},
       "onerror"},
      {"a comment's start left open", {"<div><!x", "<img src=x onerror=\"" + code + "\">"}, "onerror"},
      {"text that foster parenting moves out of a table",
       {"<div>[[<table>Secret plan]]</table></div>"},
       "Secret"},
      {"code that another end tag closes",
       {"<div><object><code>[[</object>Secret plan]]</code></div>"},
       "Secret"},
      {"code inside a cell that the cell's end closes",
       {"<table><tr><td><code>[[</td><td>Secret plan]]</code></td></tr></table>"},
       "Secret"},
      {"an empty code between the brackets", {"<div>[<code></code>[Secret plan]]</div>"}, "Secret"},
      {"brackets that meet across a code element's edge",
       {"<div>a <code>[[Secret plan</code>]] b</div>"},
       "Secret"},
      {"brackets that meet around a code element's own reference",
       {"<div>[[<code>a[[0]]</code>Secret plan]]</div>"},
       "Secret"},
      {"code that an older select drops",
       {"<div><select><option><code>[[Secret plan]]</code></option></select></div>"},
       "Secret"},
      {"a template's text between the brackets",
       {"<div>[<template>-</template>[Secret plan]]</div>"},
       "Secret"},
      {"a declarative shadow root, which hides its host's other children",
       {"<div>[<span>y<template shadowrootmode=\"open\">[Secret plan]]</template></span></div>"},
       "Secret"},
      {"text a table moves before itself",
       {"<div>[<table><td>y</td>[Secret plan]]</table></div>"},
       "Secret"},
      {"a caption between the brackets",
       {"<div>[<table><caption>y</caption>[Secret plan]]</table></div>"},
       "Secret"},
      {"text a table inside a cell moves before itself",
       {"<table><tr><td>[<table><td>y</td>[Secret plan]]</table></td></tr></table>"},
       "Secret"},
      {"the closing bracket moved",
       {"<div>[[Secret plan]<table><td>y</td>]</table></div>"},
       "Secret"},
  };
  expect_each_withheld(cases);
  // The block that ends inside a token goes alone: the blocks its token ran into stay.
  for (const std::string open : {"<div><img alt=\"", "<div><img src=x alt='", "<div><b"}) {
    EXPECT_EQ(withhold_what_a_reader_finds_local("# T\n\n" + open + "\n\nplain words\n\nmore\n"),
              "# T\n\n" + kPlaceholder + "\n\nplain words\n\nmore\n")
        << open;
  }
}

TEST(ShareCheckHtmlTest, PublicHtmlIsPublishedExactly) {
  const std::vector<std::string> blocks = {
      R"(<a href="https://example.com/" class="btn bg-[url(/img/x.png)]" id="top">Example</a>)",
      R"h(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><a href="https://example.com/"><circle cx="5" cy="5" r="4" fill="url(#g)"/></a></svg>)h",
      "<p>The lab mirror is http://10.0.0.1/ and the site https://example.com/</p>",
      R"(<img src="https://example.com/a.png" alt="Diagram [1] of [2]" title="see https://example.com/">)",
      R"(<input value="[1, 2]" placeholder="a [b] c">)",
      R"(<a href="https://example.com\@localhost/">odd but public</a>)",
      R"(<a href="http://[2001:4860:4860::8888]/">dns</a>)",
      R"(<noscript><img src="https://example.com/a.png"></noscript>)",
      "<script src=\"https://example.com/a.js\"></script>",
      "<table><tr><td><textarea>notes</textarea></td></tr></table>",
      // A plain drawing: its tooltip, a gradient, text.
      R"(<svg viewBox="0 0 8 8"><title>Icon</title><defs><linearGradient id="g"><stop offset="0"/></linearGradient></defs><text x="1" y="6">A</text></svg>)",
      R"(<math><mi>x</mi><mo>=</mo><mfrac><mn>1</mn><mn>2</mn></mfrac></math>)",
      "<div><code>[[ -f x ]]</code> and <code>a[[0]]</code></div>",
      "<table><tr><td>see [1]</td><td>and [2]</td></tr></table>",
      "| cites | more |\n| - | - |\n| see [1] | and <b>[2]</b> |",
      "<div class=\"note\">\n\n3. first <b>x</b>\n4. second\n\n- [ ] a <i>task</i>\n- [x] done",
      "<p>AT&amp;T &copy 2024 &notin the set</p>",
      "see <title>",
      "and <b>bold</b> words",
      // Public keys and values of an import map.
      R"(<script type="importmap">{"imports":{"vue":"https://example.com/vue.js"},"scopes":{"https://example.com/app/":{"x":"https://example.com/x.js"}}}</script>)",
      // A Markdown link to a public IPv6 literal beside raw HTML: the renderer writes its
      // brackets percent-encoded into the page.
      "<b>x</b> [dns](https://[2606:4700:4700::1111]:8443/dns) and <https://[2001:db8::8]/>",
  };
  std::string text = "# T\n\n";
  for (const std::string& block : blocks) text += block + "\n\n";
  text += "kept words\n";
  EXPECT_EQ(withhold_what_a_reader_finds_local(text), text);

  // Through the whole publish, with the passes before the check.
  const core::Document document = document_of(
      {paragraph({raw_node(R"(<a href="https://example.com/" class="nav" id="top">Example</a>)")}),
       paragraph({raw_node(R"(<svg viewBox="0 0 4 4"><rect width="4" height="4"/></svg>)")}),
       paragraph({text_node("Our mirror: https://example.com/files")})});
  const std::string published = build_public_share_markdown(document);
  EXPECT_EQ(published, public_share_markdown_of_the_passes(document));
  EXPECT_EQ(published.find(kPlaceholder), std::string::npos) << published;
}

TEST(ShareCheckHtmlTest, StateOpenedInOneBlockWithholdsItWithWhatItTakesIn) {
  // The paragraph that opened the title goes in place of the one whose address it made live,
  // which without it holds a tooltip only; the public blocks around them stay.
  const std::string text =
      "# T\n\nbefore\n\nsee <title>\n\nand <a title=\"</title><a href=notes.html>\">x</a>\n\n"
      "after\n";
  EXPECT_EQ(withhold_what_a_reader_finds_local(text),
            "# T\n\nbefore\n\n" + kPlaceholder +
                "\n\nand <a title=\"</title><a href=notes.html>\">x</a>\n\nafter\n");
  // A later block local on its own goes alone: without it, the title takes in nothing local.
  const std::string alone =
      "# T\n\nsee <title>\n\nand <a title=\"</title><a href=notes.html>\">x</a> "
      "<img src=\"http://10.0.0.1/x.png\">\n\nafter\n";
  EXPECT_EQ(withhold_what_a_reader_finds_local(alone),
            "# T\n\nsee <title>\n\n" + kPlaceholder + "\n\nafter\n");
  // A block local on its own goes first; when the opener then takes in more of the page (its
  // raw text no longer closed), the opener goes too, and what it took in stays.
  const std::string reopened =
      "# T\n\n<table><noembed>\n\nthen <a title=\"</noembed><img src=http://intranet/>\">x</a>"
      "\n\nsee [a link](https://example.com/)\n\n| a | b |\n| - | - |\n"
      "| `<img src=http://localhost/>` | c |\n";
  EXPECT_EQ(withhold_what_a_reader_finds_local(reopened),
            "# T\n\n" + kPlaceholder + "\n\n" + kPlaceholder +
                "\n\nsee [a link](https://example.com/)\n\n| a | b |\n| - | - |\n"
                "| `<img src=http://localhost/>` | c |\n");
  // The title's reading ends where the title does, however far it went on: a local block
  // after that end is no concern of the opener's.
  const std::string opener = "see " + std::string(100, 'w') + " <title>";
  const std::string ended =
      "# T\n\n" + opener +
      "\n\nthen </title>\n\n<span style=\"background:url(http://10.0.0.1/x.png)\">"
      "x</span>\n\nafter\n";
  EXPECT_EQ(withhold_what_a_reader_finds_local(ended),
            "# T\n\n" + opener + "\n\nthen </title>\n\n" + kPlaceholder + "\n\nafter\n");
  // A title that nothing local follows is kept, whatever it takes in.
  const std::string kept = "# T\n\nsee <title>\n\nand <b title=\"</title><i>\">x</b>\n\nafter\n";
  EXPECT_EQ(withhold_what_a_reader_finds_local(kept), kept);
  // A drawing closed in its block opens nothing: the next block's own local link goes alone.
  const std::string svg = "<svg><title>Icon</title><g><rect width=\"4\" height=\"4\"/></g></svg>";
  EXPECT_EQ(withhold_what_a_reader_finds_local("# T\n\n" + svg +
                                               "\n\nsee [x](http://10.0.0.1/)\n\nafter\n"),
            "# T\n\n" + svg + "\n\n" + kPlaceholder + "\n\nafter\n");
}

TEST(ShareCheckHtmlTest, JudgesEveryTagWhereThePageHoldsIt) {
  const std::vector<Case> cases = {
      // Tags that only a table keeps: a GFM cell is read inside its row.
      {"a cell's end and a new cell inside a GFM cell",
       {"| a | b |\n| - | - |\n"
        R"h(| A </td><td style="background-image:url(http://192.168.0.9/a.png)"> B | c |)h"},
       "192.168.0.9"},
      {"a new cell showing an internal reference",
       {"| a | b |\n| - | - |\n"
        R"h(| A </td><td title="[[Secret plan]]"> B | c |)h"},
       "Secret"},
      {"a row inside a header cell",
       {R"h(| a <tr><th background="http://10.0.0.2/h.png"> | b |)h"
        "\n| - | - |\n| c | d |"},
       "10.0.0.2"},
      // An HTML table opened by one block around the Markdown paragraphs after it.
      {"a new cell inside a paragraph inside a table",
       {"<table><tr><td>",
        R"h(left </td><td style="background:url(http://10.0.0.3/b.png)"> right)h",
        "</td></tr></table>"},
       "10.0.0.3"},
      {"a cell's title inside a paragraph inside a table",
       {"<table><tr><td>", R"h(left </td><td title="[[Secret plan]]"> right)h",
        "</td></tr></table>"},
       "Secret"},
      {"a row's attribute inside a paragraph inside a table",
       {"<table>", R"h(<tr data-src="http://10.0.0.13/r.png"><td>x</td></tr>)h", "</table>"},
       "10.0.0.13"},
      // What would reset a document the page after the heading ignores.
      {"frameset, then a style sheet's import",
       {"<frameset>", "<style>\n@import url(http://10.0.0.4/a.css);\n</style>"},
       "10.0.0.4"},
      {"frameset, then an image", {R"h(<frameset><img src="http://10.0.0.5/x.png">)h"}, "10.0.0.5"},
      {"a second body", {R"h(<body style="background:url(http://10.0.0.6/b.png)">)h"}, "10.0.0.6"},
      {"a second html, then an image",
       {R"h(<html><head></head><body><img src="http://10.0.0.7/x.png">)h"},
       "10.0.0.7"},
      // Tags the tokenizer emits where a reading of the tree saw none.
      {"an abrupt comment", {R"h(<!--><img src="http://10.0.0.9/x.png">)h"}, "10.0.0.9"},
      {"a comment ended by --!>",
       {R"h(<!-- a --!><img src="http://10.0.0.10/x.png"> -->)h"},
       "10.0.0.10"},
      {"an end tag's attributes",
       {R"h(<div>x</b style="background:url(http://10.0.0.11/e.png)"></div>)h"},
       "10.0.0.11"},
      // Code a browser runs: withheld, whatever it computes.
      {"script decoding base64",
       {"<script>\nfetch(atob(\"aHR0cDovLzEwLjAuMC4xLw==\"))\n</script>"},
       "atob"},
      {"script with escapes",
       {"<script>\nfetch('\\x68ttp\\u003a//\\u{31}0.0.0.1/')\n</script>"},
       "fetch"},
      {"script with a template literal",
       {"<script type=\"module\">\nconst h = '10.0';\nfetch(`http://${h}.0.1/`)\n</script>"},
       "fetch"},
      {"script by its language",
       {"<script language=\"JavaScript\">\nrun(document.title)\n</script>"},
       "run("},
      {"script with parameters in its type",
       {"<script type=\"text/javascript; charset=utf-8\">\nrun(1)\n</script>"},
       "run("},
      {"SVG script", {"<svg><script>fetch(location.hash.slice(1))</script></svg>"}, "fetch"},
      {"event handler",
       {R"h(<b onmouseover="fetch(this.dataset.u)" data-u="x">x</b>)h"},
       "onmouseover"},
      {"event handler set by SVG animation",
       {R"h(<svg><rect width="4" height="4"><set attributeName="onclick" to="go()"/></rect></svg>)h"},
       "go()"},
      {"event handler on a tag the tree drops", {R"h(see <td onclick="go()">x)h"}, "onclick"},
      {"javascript: address",
       {R"h(<a href="javascript:fetch('//'+'10.0.0.1')">x</a>)h"},
       "javascript"},
      {"javascript: address with a reference",
       {R"h(<iframe src="JaVaScRiPt&colon;go()"></iframe>)h"},
       "go()"},
      // JSON a browser acts on, with its escapes decoded.
      {"import map with \\u escapes",
       {"<script type=\"importmap\">\n"
        R"h({"imports":{"a":"http\u003a\u002f\u002f10.0.0.8/a.js"}})h"
        "\n</script>"},
       "10.0.0.8"},
      {"speculation rules with escaped slashes",
       {"<script type=\"speculationrules\">\n"
        R"h({"prerender":[{"urls":["\u002F\u002Fnas.local\/x"]}]})h"
        "\n</script>"},
       "nas.local"},
      {"import map that this parser refuses (a byte that is no UTF-8)",
       {"<script type=\"importmap\">\n"
        "{\"imports\":{\"a\xff\":\"http\\u003a//printer.local/a.js\"}}"
        "\n</script>"},
       "printer.local"},
      // SVG's tooltips are shown text.
      {"SVG title",
       {R"h(<svg><title>see [[Secret plan]]</title><rect width="4" height="4"/></svg>)h"},
       "Secret"},
      {"a declarative shadow root's text",
       {R"h(<div><template shadowrootmode="open"><p>see [[Secret plan]]</p></template></div>)h"},
       "Secret"},
      {"SVG desc", {R"h(<svg><desc>[&#x200B;[Secret plan]]</desc></svg>)h"}, "Secret"},
  };
  expect_each_withheld(cases);
}

TEST(ShareCheckHtmlTest, PublicEmbedsTablesAndTooltipsArePublishedExactly) {
  const std::vector<std::string> blocks = {
      // Scripts with only a public src.
      R"h(<blockquote class="twitter-tweet"><a href="https://twitter.com/u/status/1">a post</a></blockquote> <script async src="https://platform.twitter.com/widgets.js" charset="utf-8"></script>)h",
      R"h(<script src="https://gist.github.com/someone/0123abcd.js"></script>)h",
      // Data blocks and public JSON.
      "<script type=\"application/ld+json\">\n{\"@context\": \"https://schema.org\"}\n</script>",
      "<script type=\"importmap\">\n"
      R"h({"imports":{"a":"https:\/\/cdn.example.com\/a.js"}})h"
      "\n</script>",
      // Tables with public cells, a GFM one and an HTML one around paragraphs.
      "| a | b |\n| - | - |\n"
      R"h(| <b>x</b> | <img src="https://example.com/a.png" alt="pic"> |)h",
      "<table><tr><td>",
      "left words with [a link](https://example.com/)",
      "</td><td>",
      R"h(right <img src="https://example.com/b.png" title="a picture">)h",
      "</td></tr></table>",
      R"h(<svg viewBox="0 0 4 4"><title>Sales [1] by month</title><desc>A chart</desc><rect width="4" height="4"/></svg>)h",
      R"h(<a href="#top" title="back to the top">top</a>)h",
      "<!-- a note: see [[x]] later -->",
      // Escapes that spell a public address: read decoded, not from inside the escape.
      R"h(<span style="--u: '\68 ttps://example.com/a'; background-image: image-set(var(--u) 1x)">x</span>)h",
      "<style>\n.hero { background: url('\\68 ttps://example.com/h.png') }\n</style>",
      "<script type=\"importmap\">\n"
      R"h({"scopes":{"\u0068ttps://cdn.example.com/":{"a":"https://cdn.example.com/a.js"}}})h"
      "\n</script>",
      // A table and raw text opened by one block, the raw text closed inside the next block.
      "<table><noembed>",
      R"h(then <a title="</noembed><img src=https://example.com/c.png>">x</a>)h",
  };
  std::string text = "# T\n\n";
  for (const std::string& block : blocks) text += block + "\n\n";
  text += "kept words\n";
  EXPECT_EQ(withhold_what_a_reader_finds_local(text), text);
}

TEST(ShareCheckHtmlTest, TokenizesAsTheStandardDoes) {
  // Each text read by one reading that always takes the same branch where the tree builder
  // would choose: a text element switches the tokenizer or not, "<![CDATA[" opens a section or
  // a comment.
  struct TokenCase {
    std::string html;
    bool switches;
    bool cdata;
    std::string read;  // tags as "name[attr=value,...]", "/name"; text as "{state:text}"
  };
  const std::vector<TokenCase> cases = {
      {R"h(<A HREF=x Title='a&amp;b' =e  c d=1/>t</p x=y>)h", true, true,
       "a[href=x,title=a&b,=e,c,d=1/]{d:t}/p[x=y]"},
      {R"h(<b a a src=x>)h", true, true, "b[a,a,src=x]"},
      {"<!--><i><!---><u><!-- x --!><s><!-- <!-- --><q>", true, true, "iusq"},
      {"<!doctype html><?php x ?><!x><p>a < b</>c</", true, true, "p{d:a < b}{d:c</}"},
      // Text elements, switched and not.
      {"<title>&lt;<b></title><i>", true, true, "title{r:&lt;<b>}/titlei"},
      {"<title>&lt;<b></title><i>", false, true, "title{d:&lt;}b/titlei"},
      {"<style></stylex></style ><i>", true, true, "style{w:</stylex>}/stylei"},
      {"<plaintext></plaintext><b>", true, true, "plaintext{p:</plaintext><b>}"},
      {"<plaintext></plaintext><b>", false, true, "plaintext/plaintextb"},
      // Script data, escaped and double escaped.
      {"<script><!--<script></script><b>--></script><i>", true, true,
       "script{s:<!--<script></script><b>-->}/scripti"},
      {"<script><!--</script><b>", true, true, "script{s:<!--}/scriptb"},
      // CDATA: a section's text, or a comment up to the first ">".
      {"<svg><![CDATA[a>]]<b>]]]></svg>", true, true, "svg{c:a>]]<b>]}/svg"},
      {"<svg><![CDATA[a>]]<b>]]]></svg>", true, false, "svg{d:]]}b{d:]]]>}/svg"},
      {R"h(<img src="x)h", true, true, "img[src=x"},
  };
  struct Collect : check::HtmlTokenSink {
    explicit Collect(std::string_view text) : html(text) {}
    std::string_view html;
    std::string read;
    void tag(const check::HtmlTagToken& tag) override {
      read += (tag.end ? "/" : "") + tag.name;
      if (!tag.attributes.empty()) {
        read += "[";
        for (std::size_t k = 0; k < tag.attributes.size(); ++k) {
          const auto& a = tag.attributes[k];
          read += (k > 0 ? "," : "") + a.name;
          if (!a.value.empty()) read += "=" + a.value;
        }
        if (tag.self_closing) read += "/";
        if (tag.complete) read += "]";
      }
    }
    void text(check::HtmlTextState state, Range range,
              std::span<const std::size_t> /*later_starts*/) override {
      static constexpr char kStates[] = {'d', 'r', 'w', 's', 'p', 'c'};
      read += std::string("{") + kStates[static_cast<int>(state)] + ":" +
              std::string(html.substr(range.begin, range.end - range.begin)) + "}";
    }
  };
  for (const TokenCase& c : cases) {
    Collect collect(c.html);
    check::HtmlTokenizer tokenizer(c.html);
    while (!tokenizer.done()) {
      tokenizer.step(collect);
      if (tokenizer.choice() == check::HtmlChoice::TextElement) {
        if (c.switches) {
          tokenizer.switch_to_text_state();
        } else {
          tokenizer.keep_data_state();
        }
      } else if (tokenizer.choice() == check::HtmlChoice::Cdata) {
        tokenizer.read_cdata(c.cdata);
      }
    }
    EXPECT_EQ(collect.read, c.read) << c.html;
  }
}

// Shown text skimmed (runs of ASCII characters other than brackets read as their first) leaves
// the reference search as reading it whole does, added in pieces or at once: brackets,
// placeholders, invisible characters, bytes that are no UTF-8 and the text between them.
TEST(ShareCheckHtmlTest, SkimmedTextFindsWhatTheWholeTextFinds) {
  const std::vector<std::string> pieces = {
      "[",
      "]",
      "[[",
      "]]",
      "a",
      "word ",
      " ",
      "\n",
      "\t",
      "\u200b",
      "\u00e9",
      "\xe2\x80",
      "\xff",
      kPlaceholder,
      kPlaceholder.substr(0, 4),
      "[\u5185",
      std::string(kInternalReferencePlaceholder),
  };
  std::mt19937 random(20261229);
  for (int round = 0; round < 20'000; ++round) {
    std::vector<std::string> parts(1 + random() % 3);
    for (std::string& part : parts) {
      const int count = static_cast<int>(random() % 8);
      for (int k = 0; k < count; ++k) part += pieces[random() % pieces.size()];
    }
    check::ReferenceSearch whole, skimmed;
    std::string text;
    for (const std::string& part : parts) {
      whole.add(part);
      check::skim(skimmed, part);
      text += part;
    }
    EXPECT_EQ(skimmed.found(), whole.found()) << text;
    EXPECT_EQ(skimmed.opened(), whole.opened()) << text;
    EXPECT_EQ(skimmed.after_open(), whole.after_open()) << text;
    EXPECT_EQ(skimmed.fresh(), whole.fresh()) << text;
    // Read on alike from there.
    whole.add("[x]]");
    check::skim(skimmed, "[x]]");
    EXPECT_EQ(skimmed.found(), whole.found()) << text;
  }
  // A run past ASCII longer than a part is added in parts, between characters.
  for (const std::string& tail : {std::string("[x]]"), std::string("]")}) {
    std::string text;
    while (text.size() < 3 * check::kWorkTold) text += "\u00e9\u200b]";
    text += "[\u200b" + tail;
    check::ReferenceSearch whole, skimmed;
    whole.add(text);
    check::skim(skimmed, text);
    EXPECT_EQ(skimmed.found(), whole.found()) << tail;
    EXPECT_EQ(skimmed.opened(), whole.opened()) << tail;
  }
}

// Another writing of a page (as a reader with GFM's tag filter writes it: a filtered tag's "<"
// as "&lt;") read on from where the page's readings stood before the first byte that differs:
// the verdict of reading it from its start, reading again only from about there.
TEST(ShareCheckHtmlTest, AnotherWritingReadsOnFromWhereThePageStood) {
  const std::vector<std::string> pieces = {
      "<i>",
      "</i>",
      "x ",
      "[[",
      "]]",
      "[",
      "]",
      "<style>",
      "</style>",
      "<title>",
      "</title>",
      "<textarea>",
      "</textarea>",
      "<script>",
      "</script>",
      "<svg>",
      "</svg>",
      "<template>",
      "</template>",
      "<!--",
      "-->",
      "<div>",
      "</div>",
      "\n",
      "<a href=\"http://10.0.0.1/\">",
      "<a href=\"https://example.com/\">",
      "</a>",
      "b{c:url(//10.0.0.1/)}",
      "<b title=\"",
      "\">",
  };
  const std::vector<std::string_view> filtered = {"<style",  "<title",  "<textarea", "<script",
                                                  "</style", "</title", "</script"};
  std::mt19937 random(20261230);
  std::string prefix = "<p>";
  while (prefix.size() < 6'000) prefix += "<i>x</i> ";
  prefix += "</p>\n";
  unsigned fewer_looks = 0;
  for (int round = 0; round < 150; ++round) {
    std::vector<std::string> leaves{prefix};
    const int count = 1 + static_cast<int>(random() % 6);
    for (int k = 0; k < count; ++k) {
      std::string leaf;
      const int length = 1 + static_cast<int>(random() % 8);
      for (int j = 0; j < length; ++j) leaf += pieces[random() % pieces.size()];
      leaves.push_back(leaf);
    }
    // The page: each leaf behind the renderer's own tags; the other, a filtered tag's "<" as
    // "&lt;" here and there after the first leaf.
    std::string page, other;
    std::vector<check::PageSegment> segments, other_segments;
    for (std::size_t leaf = 0; leaf < leaves.size(); ++leaf) {
      segments.push_back({page.size(), -1});
      other_segments.push_back({other.size(), -1});
      page += "<li>";
      other += "<li>";
      segments.push_back({page.size(), static_cast<int>(leaf)});
      other_segments.push_back({other.size(), static_cast<int>(leaf)});
      const std::string& html = leaves[leaf];
      for (std::size_t at = 0; at < html.size(); ++at) {
        const bool filter =
            leaf > 0 && random() % 2 == 0 &&
            std::any_of(filtered.begin(), filtered.end(), [&](std::string_view name) {
              return html.compare(at, name.size(), name) == 0;
            });
        other += filter ? std::string("&lt;") : std::string(1, html[at]);
      }
      page += html;
    }
    segments.erase(segments.begin());
    other_segments.erase(other_segments.begin());
    segments.insert(segments.begin(), {0, -1});
    other_segments.insert(other_segments.begin(), {0, -1});
    const check::CpuDeadline together(std::chrono::hours(1));
    const auto [first, second] =
        check::read_page_and_other(page, segments, other, other_segments, true, &together);
    const check::CpuDeadline apart(std::chrono::hours(1));
    const check::PageVerdict alone = check::read_page(page, segments, true, &apart);
    const check::PageVerdict other_alone = check::read_page(other, other_segments, true, &apart);
    EXPECT_EQ(first.local, alone.local) << page;
    EXPECT_EQ(first.unread, alone.unread) << page;
    if (alone.unread) continue;
    EXPECT_EQ(second.local, other_alone.local) << other;
    EXPECT_EQ(second.unread, other_alone.unread) << other;
    if (together.looks() < apart.looks()) ++fewer_looks;
  }
  // The other writing is read again only from about where it differs.
  EXPECT_GT(fewer_looks, 50u);
}

TEST(ShareCheckHtmlTest, OneAttributeTableForTheFolder) {
  EXPECT_EQ(attribute_role("xlink:href"), AttributeRole::Address);
  EXPECT_EQ(attribute_role("XML:BASE"), AttributeRole::Address);
  EXPECT_EQ(attribute_role("attributionsrc"), AttributeRole::AddressList);
  EXPECT_EQ(attribute_role("aria-description"), AttributeRole::Shown);
  EXPECT_EQ(attribute_role("class"), AttributeRole::Inert);
  EXPECT_EQ(attribute_role("onclick"), AttributeRole::Other);
  EXPECT_TRUE(is_address_attribute_name("SRCSET"));
  EXPECT_FALSE(is_address_attribute_name("title"));
  const auto addresses = attribute_addresses("srcset", "a.png 1x, https://example.com/b.png 2x");
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_EQ(addresses[1], "https://example.com/b.png");
  EXPECT_TRUE(is_void_element("WBR"));
  EXPECT_FALSE(is_void_element("p"));
}

}  // namespace
}  // namespace orbel::desktop::sharing
