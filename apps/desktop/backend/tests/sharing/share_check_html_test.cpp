// The reader's check on raw HTML: every attribute judged unless it carries no address, every
// address written below the markup, the parser's state tested after each block, scripting on and
// off, foreign content ended as the current standard ends it, and invisible characters inside an
// internal reference's brackets.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "orbel/core/document/block.hpp"
#include "orbel/core/document/block_validation.hpp"
#include "orbel/core/document/model.hpp"
#include "sharing/share_documents.hpp"
#include "sharing/share_html_attributes.hpp"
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
};

// The text of a document of `blocks`, then a public paragraph that must stay.
std::string text_of(const Case& c) {
  std::string text = "# T\n\n";
  for (const std::string& block : c.blocks) text += block + "\n\n";
  return text + "kept words\n";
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
      // The parser's state, tested after each block.
      {"title in one paragraph, its end in the next",
       {"see <title>", R"(and <a title="</title><a href=notes.html>">x</a>)"},
       "notes.html"},
      {"title block, which goes to the head",
       {"<title>", R"(and <a title="</title><a href=notes.html>">x</a>)"},
       "notes.html"},
      {"title, then a local address",
       {"see <title>", R"(and <a title="</title><a href=http://10.0.0.1/>">x</a>)"},
       "10.0.0.1"},
      {"textarea moved out of a table",
       {"<table><textarea>", R"(and <b title="</textarea><img src=pic.png>">x</b>)"},
       "pic.png"},
      {"xmp moved out of a table",
       {"<table><xmp>", R"(and <b title="</xmp><img src=pic.png>">x</b>)"},
       "pic.png"},
      {"iframe moved out of a table",
       {"<table><iframe>", R"(and <b title="</iframe><img src=pic.png>">x</b>)"},
       "pic.png"},
      {"noembed moved out of a table",
       {"<table><noembed>", R"(and <b title="</noembed><img src=pic.png>">x</b>)"},
       "pic.png"},
      {"noframes",
       {"<noframes>", R"(and <b title="</noframes><img src=pic.png>">x</b>)"},
       "pic.png"},
      {"foreign content left open",
       {"<svg><foreignObject>", "</foreignObject>\n<style><img src=pic.png></style>"},
       "pic.png"},
      // Scripting on, and foreign content ended at "</br>".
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
  };
  for (const Case& c : cases) {
    const std::string text = text_of(c);
    const std::string out = withhold_what_a_reader_finds_local(text);
    EXPECT_EQ(out.find(c.reached), std::string::npos) << c.name << ":\n" << out;
    EXPECT_NE(out.find("\n\nkept words\n"), std::string::npos) << c.name << ":\n" << out;
    EXPECT_NE(out.find(kPlaceholder), std::string::npos) << c.name << ":\n" << out;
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
      "<script>\n// a comment, //TODO later\nload('https://example.com/a.js');\n</script>",
      "<table><tr><td><textarea>notes</textarea></td></tr></table>",
      // Closed inside an HTML integration point: nothing of the SVG stays open after it.
      R"(<svg><foreignObject><p><img src="https://example.com/a.png"></p></foreignObject></svg>)",
      "see <title>",
      "and <b>bold</b> words",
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
  // The paragraph that opened the title goes with the one whose address it made live; the
  // public blocks around them stay.
  const std::string text =
      "# T\n\nbefore\n\nsee <title>\n\nand <a title=\"</title><a href=notes.html>\">x</a>\n\n"
      "after\n";
  EXPECT_EQ(withhold_what_a_reader_finds_local(text),
            "# T\n\nbefore\n\n" + kPlaceholder + "\n\n" + kPlaceholder + "\n\nafter\n");
  // A title that nothing local follows is kept, whatever it takes in.
  const std::string kept = "# T\n\nsee <title>\n\nand <b title=\"</title><i>\">x</b>\n\nafter\n";
  EXPECT_EQ(withhold_what_a_reader_finds_local(kept), kept);
  // SVG closed after HTML inside its foreignObject opens nothing: the next block's own local
  // link goes alone.
  const std::string svg = "<svg><foreignObject><p>a</p></foreignObject></svg>";
  EXPECT_EQ(withhold_what_a_reader_finds_local("# T\n\n" + svg +
                                               "\n\nsee [x](http://10.0.0.1/)\n\nafter\n"),
            "# T\n\n" + svg + "\n\n" + kPlaceholder + "\n\nafter\n");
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
