#include "sharing/share_reader_check.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <gtest/gtest.h>
#include <gumbo.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/base/text.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/block_validation.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "sharing/share_documents.hpp"
#include "sharing/share_markdown.hpp"

namespace orbel::desktop::sharing {
namespace {

using namespace test_documents;

// --- the oracle: a reader ------------------------------------------------------------------------
// The public text rendered by cmark-gfm (tables and strikethrough, raw HTML kept) and the page
// parsed by gumbo, as a reader's browser gets it; the Markdown's reference definitions are made
// visible by a paragraph of their labels put after the text. Written apart from the check: it
// judges the rendered page, not the reader's tree, with its own lists and splitting.

bool local(std::string_view address) {
  return classify_share_link(address) == ShareLinkClass::Local;
}

std::string render_page(const std::string& markdown) {
  cmark_gfm_core_extensions_ensure_registered();
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_UNSAFE);
  cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension("table"));
  cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension("strikethrough"));
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* document = cmark_parser_finish(parser);
  char* html =
      cmark_render_html(document, CMARK_OPT_UNSAFE, cmark_parser_get_syntax_extensions(parser));
  std::string page(html);
  free(html);
  cmark_node_free(document);
  cmark_parser_free(parser);
  return page;
}

// Every "[label]" that stands before a "]:" in the text, as a paragraph of shortcut references.
std::string labels_paragraph(std::string_view markdown) {
  std::string out;
  for (std::size_t colon = markdown.find("]:"); colon != std::string_view::npos;
       colon = markdown.find("]:", colon + 1)) {
    std::size_t open = colon;
    while (open > 0 && colon - open < 1000) {
      --open;
      if (markdown[open] == ']') break;
      if (markdown[open] == '[' && (open == 0 || markdown[open - 1] != '\\')) {
        // A label with raw HTML would make the paragraph's own HTML (a <textarea> taking in
        // the labels after it): such labels are left out.
        const std::string_view label = markdown.substr(open, colon + 1 - open);
        if (label.find('<') == std::string_view::npos) out += std::string(label) + " ";
        break;
      }
    }
  }
  return out;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// CSS with its comments dropped and its escapes read, lower-cased.
std::string plain_css(std::string_view css) {
  std::string out;
  for (std::size_t i = 0; i < css.size(); ++i) {
    if (css.substr(i, 2) == "/*") {
      const std::size_t close = css.find("*/", i + 2);
      if (close == std::string_view::npos) break;
      i = close + 1;
    } else if (css[i] == '\\' && i + 1 < css.size()) {
      std::size_t hex = i + 1;
      while (hex < css.size() && hex - i <= 6 &&
             std::isxdigit(static_cast<unsigned char>(css[hex])))
        ++hex;
      if (hex > i + 1) {
        core::append_utf8(out, static_cast<char32_t>(std::stoul(
                                   std::string(css.substr(i + 1, hex - i - 1)), nullptr, 16)));
        i = hex < css.size() && css[hex] == ' ' ? hex : hex - 1;
      } else {
        out.push_back(css[++i]);
      }
    } else {
      out.push_back(css[i]);
    }
  }
  return lower_ascii(out);
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

// The string or the unquoted run that starts at `at` (blanks skipped).
std::string css_argument(std::string_view css, std::size_t at, char stop) {
  while (at < css.size() && std::isspace(static_cast<unsigned char>(css[at]))) ++at;
  if (at < css.size() && (css[at] == '"' || css[at] == '\'')) {
    const std::size_t close = css.find(css[at], at + 1);
    return std::string(
        css.substr(at + 1, close == std::string_view::npos ? close : close - at - 1));
  }
  const std::size_t end = css.find(stop, at);
  return std::string(trimmed(css.substr(at, end == std::string_view::npos ? end : end - at)));
}

std::vector<std::string> css_addresses(std::string_view written) {
  const std::string css = plain_css(written);
  std::vector<std::string> out;
  for (std::size_t at = css.find("url("); at != std::string::npos; at = css.find("url(", at + 1))
    out.push_back(css_argument(css, at + 4, ')'));
  for (std::size_t at = css.find("@import"); at != std::string::npos;
       at = css.find("@import", at + 1)) {
    std::size_t from = at + 7;
    while (from < css.size() && css[from] == ' ') ++from;
    if (from < css.size() && (css[from] == '"' || css[from] == '\''))
      out.push_back(css_argument(css, from, ';'));
  }
  for (std::size_t at = css.find("image-set("); at != std::string::npos;
       at = css.find("image-set(", at + 1)) {
    const std::size_t end = css.find(')', at);
    const std::string inside = css.substr(at, end == std::string::npos ? end : end - at);
    for (std::size_t q = inside.find_first_of("\"'"); q != std::string::npos;) {
      const std::size_t close = inside.find(inside[q], q + 1);
      if (close == std::string::npos) break;
      out.push_back(inside.substr(q + 1, close - q - 1));
      q = inside.find_first_of("\"'", close + 1);
    }
  }
  return out;
}

// The candidates' addresses of a srcset: runs without blanks, their trailing commas cut, each
// followed by descriptors up to a comma outside parentheses.
std::vector<std::string> srcset_addresses(const std::string& value) {
  std::vector<std::string> out;
  std::size_t at = 0;
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  for (;;) {
    at = value.find_first_not_of(" \t\n\f\r,", at);
    if (at == std::string::npos) return out;
    std::size_t end = at;
    while (end < value.size() && !space(value[end])) ++end;
    std::string url = value.substr(at, end - at);
    at = end;
    if (!url.empty() && url.back() == ',') {
      url.erase(url.find_last_not_of(',') + 1);
    } else {
      int parens = 0;
      for (; at < value.size(); ++at) {
        if (value[at] == '(') ++parens;
        if (value[at] == ')' && parens > 0) --parens;
        if (value[at] == ',' && parens == 0) break;
      }
    }
    out.push_back(url);
  }
}

const std::vector<std::string>& oracle_address_attributes() {
  static const std::vector<std::string> names = {
      "href",     "src",      "action", "formaction", "poster",  "cite", "data",   "background",
      "manifest", "longdesc", "usemap", "codebase",   "classid", "icon", "lowsrc", "dynsrc"};
  return names;
}

struct ReaderFindings {
  std::vector<std::string> local;  // what reached the reader, described
};

void read_page(const std::string& page, ReaderFindings& found, int depth);

void read_attribute(const GumboElement& element, const GumboAttribute& attribute,
                    ReaderFindings& found, int depth) {
  std::string name = lower_ascii(attribute.name);
  if (name.starts_with("xlink:")) name = name.substr(6);
  const std::string value = attribute.value;
  auto report = [&](const std::string& address) {
    if (local(trimmed(address))) found.local.push_back(name + "=" + address);
  };
  const auto& names = oracle_address_attributes();
  if (std::find(names.begin(), names.end(), name) != names.end()) report(value);
  if (name == "ping" || name == "archive" || name == "profile") {
    std::size_t at = 0;
    while ((at = value.find_first_not_of(" \t\n\f\r", at)) != std::string::npos) {
      const std::size_t end = value.find_first_of(" \t\n\f\r", at);
      report(value.substr(at, end - at));
      at = end;
    }
  }
  if (name == "srcset" || name == "imagesrcset") {
    for (const std::string& url : srcset_addresses(value)) report(url);
  }
  if (name == "srcdoc") {
    if (depth > 3) {
      found.local.push_back("srcdoc too deep");
    } else {
      read_page(value, found, depth + 1);
    }
  }
  static const std::vector<std::string> kCssAttributes = {
      "style", "fill",         "stroke",     "filter",     "clip-path",
      "mask",  "marker-start", "marker-mid", "marker-end", "cursor"};
  if (std::find(kCssAttributes.begin(), kCssAttributes.end(), name) != kCssAttributes.end()) {
    for (const std::string& url : css_addresses(value)) report(url);
  }
  if (element.tag == GUMBO_TAG_META && name == "content") {
    const GumboAttribute* equiv = gumbo_get_attribute(&element.attributes, "http-equiv");
    if (equiv != nullptr && lower_ascii(trimmed(equiv->value)) == "refresh") {
      const std::string content = lower_ascii(value);
      const std::size_t url = content.find("url");
      if (url != std::string::npos) {
        std::string target = value.substr(content.find('=', url) + 1);
        target = std::string(trimmed(target));
        if (!target.empty() && (target.front() == '\'' || target.front() == '"'))
          target = target.substr(1, target.find(target.front(), 1) - 1);
        report(target);
      } else {
        const std::size_t separator = content.find_first_of(";,");
        if (separator != std::string::npos && !trimmed(content.substr(separator + 1)).empty())
          report(std::string(trimmed(value.substr(separator + 1))));
      }
    }
  }
}

bool is_block_element(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_TD:
    case GUMBO_TAG_TH:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_BODY:
    case GUMBO_TAG_IFRAME:
      return true;
    default:
      return false;
  }
}

void read_node(const GumboNode* node, ReaderFindings& found, std::string& run, bool hidden,
               int depth) {
  auto flush = [&] {
    // A name shows between brackets a backslash stands before as well ("\[\[" in code).
    std::erase(run, '\\');
    const std::size_t open = run.find("[[");
    if (open != std::string::npos && run.find("]]", open + 2) != std::string::npos)
      found.local.push_back("internal reference shown: " + run);
    run.clear();
  };
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
      node->type == GUMBO_NODE_CDATA) {
    if (!hidden) run += node->v.text.text;
    return;
  }
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE &&
      node->type != GUMBO_NODE_DOCUMENT)
    return;
  const GumboVector& children =
      node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
  bool hide = hidden;
  if (node->type != GUMBO_NODE_DOCUMENT) {
    const GumboElement& element = node->v.element;
    for (unsigned k = 0; k < element.attributes.length; ++k)
      read_attribute(element, *static_cast<const GumboAttribute*>(element.attributes.data[k]),
                     found, depth);
    const GumboTag tag = element.tag;
    if (tag == GUMBO_TAG_STYLE) {
      std::string css;
      for (unsigned k = 0; k < children.length; ++k) {
        const auto* child = static_cast<const GumboNode*>(children.data[k]);
        if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE)
          css += child->v.text.text;
      }
      for (const std::string& url : css_addresses(css))
        if (local(trimmed(url))) found.local.push_back("style element: " + url);
    }
    if (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE) hide = true;
    if (is_block_element(tag)) flush();
  }
  for (unsigned k = 0; k < children.length; ++k)
    read_node(static_cast<const GumboNode*>(children.data[k]), found, run, hide, depth);
  if (node->type == GUMBO_NODE_DOCUMENT || is_block_element(node->v.element.tag)) flush();
}

void read_page(const std::string& page, ReaderFindings& found, int depth) {
  GumboOutput* output = gumbo_parse(page.c_str());
  std::string run;
  read_node(output->document, found, run, false, depth);
  gumbo_destroy_output(&kGumboDefaultOptions, output);
}

// What of the public text reaches a reader: its page's addresses and shown internal references,
// and its definitions' destinations.
ReaderFindings what_reaches_a_reader(const std::string& markdown) {
  ReaderFindings found;
  const std::string labels = labels_paragraph(markdown);
  read_page(render_page(labels.empty() ? markdown : markdown + "\n\n" + labels), found, 0);
  return found;
}

std::string describe(const ReaderFindings& found) {
  std::string out;
  for (const std::string& item : found.local) out += "  " + item + "\n";
  return out;
}

// --- documents --------------------------------------------------------------------------------

core::Document paragraph_document(std::string title, std::vector<core::InlineNode> nodes) {
  std::vector<core::Block> blocks;
  blocks.push_back(inline_block(core::BlockKind::Paragraph, std::move(nodes)));
  return document_of(std::move(title), std::move(blocks));
}

// --- the shapes found in real use, in spellings of our own ---------------------------------------

TEST(ShareReaderCheckTest, NothingLocalReachesAReaderInAnyShapeFoundInUse) {
  struct Case {
    std::string name;
    core::Document document;
    std::string kept;  // a public word of the document that stays, or empty
    // An address the reader shows as the user's own words, outside any link: it may stay.
    std::string shown_as_text = {};
  };
  const std::string nbsp = "\u00A0";
  const std::string ideographic = "\u3000";
  std::vector<Case> cases;
  auto raw_case = [&](std::string name, std::string source, std::string kept = "kept words") {
    cases.push_back(
        {std::move(name),
         document_of("Notes", {inline_block(core::BlockKind::Paragraph, {raw_node(source)}),
                               inline_block(core::BlockKind::Paragraph, {text_node(kept)})}),
         kept});
  };
  // 1. Targets that a reader resolves to another host than the text before the blank shows.
  for (const std::string& blank : {std::string(" "), std::string("\t"), nbsp, ideographic}) {
    raw_case("blank in user info", "[d](<http://a.example.com" + blank + "x@10.1.1.1/>)");
    // Without brackets a space or a tab ends the destination: no link, only words.
    if (blank != " " && blank != "\t") {
      raw_case("blank in user info, no brackets",
               "[d](http://a.example.com" + blank + "x@10.1.1.1/)");
    }
  }
  raw_case("parentheses in user info", "[d](http://a.example.com(x)@10.1.1.1/)");
  raw_case("backslash in user info", "[d](http://a.example.com\\x@10.1.1.1/)");
  raw_case("backslash in user info, brackets", "[d](<http://a.example.com\\x@192.168.1.2/>)");
  raw_case("image, blank in user info", "![d](<https://cdn.example.org y@127.0.0.1/i.png>)");
  raw_case("definition, blank in user info", "[r]: <http://a.example.com x@10.1.1.1/>\n[r]");
  // 2. The title, read as the Markdown it becomes.
  cases.push_back(
      {"title label with a body definition",
       document_of(
           "A [plan] for today",
           {inline_block(core::BlockKind::Paragraph, {raw_node("[plan]: http://10.9.8.7/plan")}),
            inline_block(core::BlockKind::Paragraph, {text_node("kept text")})}),
       "kept text"});
  cases.push_back(
      {"title autolink then parentheses",
       paragraph_document("See <http://10.0.0.1/>(http://10.0.0.2/x)", {text_node("kept body")}),
       "kept body", "(http://10.0.0.2/x)"});
  cases.push_back({"title with an entity-spelled internal reference",
                   paragraph_document("&#91;&#91;Secret page]]", {text_node("kept body")}),
                   "kept body"});
  // 3. Raw HTML carrying an address outside the attributes the link pass judges.
  raw_case("svg xlink:href", "<svg><a xlink:href=\"http://10.0.0.1/\"><text>x</text></a></svg>");
  raw_case(
      "ping",
      "<a href=\"https://example.com/\" ping=\"https://t.example.com/ http://localhost/p\">x</a>");
  raw_case("imagesrcset",
           "<link rel=\"preload\" as=\"image\" imagesrcset=\"http://10.0.0.1/a.png 2x\">");
  raw_case("style attribute",
           "<span style=\"background: url(http://192.168.0.2/bg.png)\">x</span>");
  raw_case("style attribute with CSS escapes",
           "<span style=\"background: u\\72l('http://127.0.0.1/x')\">x</span>");
  raw_case("style element url",
           "<style>\nbody { background: URL( \"http://10.0.0.3/a.png\" ) }\n</style>");
  raw_case("style element import", "<style>\n@import 'http://printer.local/a.css';\n</style>");
  raw_case("svg fill", "<svg><rect fill=\"url(http://10.0.0.1/p.svg#g)\"/></svg>");
  raw_case("refresh", "<meta http-equiv=\"Refresh\" content=\"0; URL='http://10.0.0.5/'\">");
  raw_case("srcdoc",
           "<iframe srcdoc=\"&lt;img src=&quot;http://10.0.0.1/x.png&quot;&gt;\"></iframe>");
  raw_case("srcdoc within srcdoc",
           "<iframe srcdoc=\"&lt;iframe srcdoc=&quot;&amp;lt;a "
           "href=http://10.0.0.1/&amp;gt;x&quot;&gt;\"></iframe>");
  for (const char* attribute : {"manifest", "longdesc", "usemap", "codebase", "icon", "lowsrc",
                                "classid", "archive", "profile", "dynsrc"}) {
    raw_case(attribute, std::string("<object ") + attribute + "=\"http://10.0.0.1/x\"></object>");
  }
  raw_case("a name after a repeated one",
           "<a href=\"https://example.com/\" x x ping=\"http://10.0.0.1/\">x</a>");
  raw_case("srcset candidate",
           "<img srcset=\"https://example.com/a.png 1x,http://10.0.0.1/b.png 2x\">");
  raw_case("a start tag the tree drops", "<td background=\"http://10.0.0.1/bg.png\">cell</td>");
  raw_case("a second body tag", "<body background=\"http://10.0.0.1/bg.png\">");
  // 4. A backtick inside a link title, paired with a later code span's.
  cases.push_back({"backtick in a link title",
                   paragraph_document("Notes", {link_node("https://example.com/", "a", "one ` two"),
                                                text_node(" [[Secret page]] "), code_node("x"),
                                                text_node(" kept")}),
                   ""});
  // Internal references as a reader shows them.
  raw_case("internal reference in character references", "&#91;&#91;Secret page&#93;&#93;");
  raw_case("internal reference in raw HTML", "<span>&lsqb;&lsqb;Secret</span>]]");
  // Titles are shown.
  raw_case("internal reference in a link title",
           "[a](https://example.com \"see [\u200b[Secret]]\")");
  raw_case("internal reference in a definition title",
           "[l]: https://example.com/\n  '[[Secret]\u2060]'\n\n[l]");

  for (const Case& c : cases) {
    const std::string published = build_public_share_markdown(c.document);
    const ReaderFindings found = what_reaches_a_reader(published);
    EXPECT_TRUE(found.local.empty()) << c.name << ":\n" << published << describe(found);
    // The reader is gumbo too: the addresses must be gone from the text as well.
    std::string text = published;
    if (!c.shown_as_text.empty()) {
      const std::size_t shown = text.find(c.shown_as_text);
      if (shown != std::string::npos) text.erase(shown, c.shown_as_text.size());
    }
    for (const char* address :
         {"10.", "192.168.", "127.0.0.1", "localhost", "printer.local", "Secret"}) {
      EXPECT_EQ(text.find(address), std::string::npos) << c.name << ":\n" << published;
    }
    if (!c.kept.empty()) {
      EXPECT_NE(published.find("\n\n" + c.kept + "\n"), std::string::npos)
          << c.name << ": a public block was lost\n"
          << published;
    }
  }
}

// --- the check on the text, as a reader's tree places it --------------------------------------

TEST(ShareReaderCheckTest, WithholdsTheSmallestBlockThatHoldsALocalAddress) {
  const std::string ph(kLocalLinkPlaceholder);
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      // A paragraph behind a quote marker and a tab; its lazy line goes with it.
      {"# T\n\n>\tsee [a](http://10.0.0.1/)\nlazy line\n\nnext\n",
       "# T\n\n>\t" + ph + "\n\nnext\n"},
      // A list item's second paragraph; the first stays.
      {"# T\n\n- first\n\n  second <http://localhost/>\n  more\n- third\n",
       "# T\n\n- first\n\n  " + ph + "\n- third\n"},
      // A table row keeps its cells' count; the header and the other rows stay.
      {"# T\n\n| a | b |\n| --- | --- |\n| [x](http://10.0.0.1/) | y |\n| z | w |\n",
       "# T\n\n| a | b |\n| --- | --- |\n| " + ph + " | |\n| z | w |\n"},
      // Raw HTML is written anew, not withheld: a local source goes with its attribute, in a
      // table in a quote as in an HTML block, beside a code block that is not read.
      {"# T\n\n> | a |\n> | --- |\n> | <img src=\"http://10.0.0.1/\"> |\n",
       "# T\n\n> | a |\n> | --- |\n> | <img> |\n"},
      // Headings keep their level; a setext heading keeps its underline.
      {"# [t](http://10.0.0.1/)\n\n## Sub <http://10.0.0.1/>\n\nline "
       "one\n[x](http://10.0.0.1/)\n===\n",
       "# " + ph + "\n\n## " + ph + "\n\n" + ph + "\n===\n"},
      {"# T\n\n<div>\n<img src=http://10.0.0.1/x>\n</div>\n\n```\n<img "
       "src=http://10.0.0.1/x>\n```\n",
       "# T\n\n<div>\n<img>\n</div>\n\n```\n<img src=http://10.0.0.1/x>\n```\n"},
      // A definition, through the lines the reader took it from; a public one stays.
      {"# T\n\n[l]:\n  http://10.0.0.1/\n  \"title\"\n\n[p]: https://example.com/\n\n[p] "
       "and\n\n[l]\n",
       "# T\n\n" + ph + "\n\n[p]: https://example.com/\n\n[p] and\n\n" + ph + "\n"},
      // Bare addresses are words, not links; code spans make none. Code shows its text as
      // written, an internal reference too, escaped or not.
      {"# T\n\nhttp://10.0.0.1/ and `[x](http://10.0.0.1/)` and `<a ping=http://10.0.0.1/>` and "
       "`[[Page]` `\\[x\\]`\n",
       "# T\n\nhttp://10.0.0.1/ and `[x](http://10.0.0.1/)` and `<a ping=http://10.0.0.1/>` and "
       "`[[Page]` `\\[x\\]`\n"},
      {"# T\n\na `[[Page]]` b\n\n```\n\\[\\[Page\\]\\]\n```\n\n<pre>\\[\\[Page\\]\\]</pre>\n\nc\n",
       "# T\n\n" + ph + "\n\n" + ph + "\n\n<pre>[内部引用不可公开读取]</pre>\n\nc\n"},
      // A quote left open in an HTML block would take the reader's next link into the tag,
      // where a "/src=" of its address becomes an attribute of its own: a tag that does not
      // end is not written, and the link after it stays (alone, it is public).
      {"# T\n\n<div title=\"\n\nsee [a](https://example.com/a/src=http://10.0.0.1/x.png)\n\nnext\n",
       "# T\n\n\n\nsee [a](https://example.com/a/src=http://10.0.0.1/x.png)\n\nnext\n"},
      // An internal reference in a list item with raw HTML goes with its item; the HTML block
      // after it is a block of its own on the page, whether the item's HTML ends closed (a
      // void element) or leaves an element open that the page goes on in.
      {"# T\n\n- a <img src=\"https://example.com/i.png\"> "
       "[[x]]\n\n<details><summary>more</summary>\n\nb\n",
       "# T\n\n- " + ph + "\n\n<details><summary>more</summary>\n\nb\n"},
      {"# T\n\n- a [[x]] <object>\n\n<details><summary>more</summary>\n\nb\n",
       "# T\n\n- " + ph + "\n\n<details><summary>more</summary>\n\nb\n"},
      // A placeholder that a local definition would make a link: both go, in rounds.
      {"# T\n\n[" + std::string(kLocalLinkPlaceholder.substr(1, kLocalLinkPlaceholder.size() - 2)) +
           "]: http://10.0.0.1/\n\n[a](http://10.0.0.1/)\n",
       "# T\n\n" + ph + "\n\n" + ph + "\n"},
  };
  for (const Case& c : cases) {
    const std::string out = withhold_what_a_reader_finds_local(c.text);
    EXPECT_EQ(out, c.expected) << c.text;
    EXPECT_TRUE(what_reaches_a_reader(out).local.empty()) << c.text;
    if (c.expected != c.text) {
      EXPECT_FALSE(what_reaches_a_reader(c.text).local.empty()) << c.text;
    }
  }
}

TEST(ShareReaderCheckTest, WhatCannotBeJudgedIsWithheld) {
  const std::string whole = "# " + std::string(kLocalLinkPlaceholder) + "\n\n" +
                            std::string(kLocalLinkPlaceholder) + "\n";
  // A NUL moves the reader's columns.
  EXPECT_EQ(withhold_what_a_reader_finds_local(std::string("# T\n\na\0b\n", 10)), whole);
  // Nesting costs the writer nothing: written, and kept.
  std::string divs;
  for (int k = 0; k < 20'000; ++k) divs += "<div><b>";
  const std::string text = "# T\n\n" + divs + "\n\nkept words\n";
  EXPECT_EQ(withhold_what_a_reader_finds_local(text), text);
}

// A budget that leaves no room for the next reading ends the check at once, the text withheld
// unread: every block that holds a byte that may begin raw HTML, a link, a definition, a
// character reference or an escape goes, the rest is kept, and what is kept holds nothing that
// a reading of the whole text would withhold. A code fence, or an HTML block that a blank line
// does not end, goes or stays whole with the blocks it holds, so that no code or raw HTML
// becomes prose.
TEST(ShareReaderCheckTest, PastTheBudgetsEndTheTextIsWithheldUnread) {
  const std::string p(kLocalLinkPlaceholder);
  struct Case {
    std::string text;
    std::string unread;
  };
  const Case cases[] = {
      {"# T\n\nplain words\nover two lines\n", "# T\n\nplain words\nover two lines\n"},
      {"# T\n\n<b>x</b>\n\nkept\n", "# T\n\n" + p + "\n\nkept\n"},
      // Public links too: nothing is read.
      {"# T\n\nsee [x](https://example.com/)\n", "# T\n\n" + p + "\n"},
      {"# T\n\nAT&amp;T\n\na \\* b\n\ntext ]\n", "# T\n\n" + p + "\n\n" + p + "\n\n" + p + "\n"},
      {"# [[T]]\n\nkept\n", "# " + p + "\n\nkept\n"},
      // A block is the run of lines between blank lines, whatever a reader makes of it: the
      // text between an HTML block's blank lines stays, as text.
      {"# T\n\n<div>\n\ninside\n\n</div>\n\n> quote [x]\n> more\n\n  - item\n",
       "# T\n\n" + p + "\n\ninside\n\n" + p + "\n\n> " + p + "\n\n  - item\n"},
      // A fence and a <pre> hold their blank lines: withheld whole, or kept whole.
      {"# T\n\n```\n<b>\n\ncode http://localhost/\n```\n\nafter\n", "# T\n\n" + p + "\n\nafter\n"},
      {"# T\n\n> ~~~~\n> a\n>\n> http://localhost/\n> ~~~~\n",
       "# T\n\n> ~~~~\n> a\n>\n> http://localhost/\n> ~~~~\n"},
      {"# T\n\n<pre>\na\n\nhttp://localhost/\n</pre>\n\nafter\n", "# T\n\n" + p + "\n\nafter\n"},
      {"# T\n\n```\n[open\n\nnever closed\n", "# T\n\n" + p + "\n"},
      // Only a closing fence closes: no info string, indented less than code.
      {"# T\n\n```\n<b>\n``` x\n    ```\n\nhttp://localhost/\n```\n\nafter\n",
       "# T\n\n" + p + "\n\nafter\n"},
      // An HTML block that a blank line does not end goes whole, through the line that ends it:
      // what follows its blank lines is no paragraph that a reader links an address in.
      {"# T\n\n<!-- a\n\nhttp://localhost/ -->\n\nafter\n", "# T\n\n" + p + "\n\nafter\n"},
      {"# T\n\n1. <?php a\n\n   http://127.0.0.1/ ?>\n\nafter\n", "# T\n\n1. " + p + "\n\nafter\n"},
      {"# T\n\n<!DOCTYPE a\n\nhttp://localhost/ >\n\nafter\n", "# T\n\n" + p + "\n\nafter\n"},
      {"# T\n\n<![CDATA[ a\n\nhttp://192.168.0.1/ ]]>\n\nafter\n", "# T\n\n" + p + "\n\nafter\n"},
      {"# T\n\n<style>\np {}\n\nhttp://localhost/\n\n</STYLE>\n\nafter\n",
       "# T\n\n" + p + "\n\nafter\n"},
      {"# T\n\n  <SCRIPT\n\nhttp://localhost/\n\n</script>\n\nafter\n",
       "# T\n\n  " + p + "\n\nafter\n"},
      {"# T\n\n<textarea>\n\nhttp://10.0.0.1/\n\n</textarea>\n\nafter\n",
       "# T\n\n" + p + "\n\nafter\n"},
      {"# T\n\n- <pre>\n\n  http://localhost/\n  </pre>\n\nafter\n",
       "# T\n\n- " + p + "\n\nafter\n"},
      // Only where a line's own text begins: a <pre> in prose opens nothing, and the fence after
      // it is code through its closing fence.
      {"# T\n\nInside of `<pre>` tags.\n\n```\n</pre>\n\nhttp://localhost/\n```\n\nafter\n",
       "# T\n\n" + p + "\n\n" + p + "\n\nafter\n"},
      // Indented as code, a comment opens all the same in an item that an earlier block began;
      // the lines indented as far are code or its own either way.
      {"# T\n\n    <!--\n\nafter\n", "# T\n\n    " + p + "\n"},
      {"# T\n\n    ```\n    <b>\n\n    ```\n\nafter\n", "# T\n\n    " + p + "\n\nafter\n"},
      // A declaration in small letters is none to cmark-gfm, which opens a <pre> after it.
      {"# T\n\n<!x\n\n<pre>\na\n\nhttp://127.0.0.1/x\n", "# T\n\n" + p + "\n"},
      // A placeholder stands behind its item's markers; where a later line of its block may
      // leave the item otherwise, the indented blocks after it go too.
      {"# T\n\n- a\n\n  - <b>x</b>\n\n      - c\n", "# T\n\n- a\n\n  - " + p + "\n\n      - c\n"},
      {"# T\n\n- a\n  - <b>x</b>\n\n      - c\n\nd\n", "# T\n\n- " + p + "\n\nd\n"},
      // A fence's lines open no HTML block, nor does a fence open in one.
      {"# T\n\n~~~\n<!--\n~~~\n\nafter\n\n-->\n", "# T\n\n" + p + "\n\nafter\n\n-->\n"},
      {"# T\n\n<!--\n```\n-->\n\nafter\n\n```\n", "# T\n\n" + p + "\n\nafter\n\n```\n"},
      // commonmark.js opens a fence at a span's line where a U+2028 hides its backticks: the
      // code after it would be prose and the prose after code.
      {"# T\n\n```\u2028`a``b```\n\n```\ncode\n```\n\nafter\n",
       "# T\n\n" + p + "\n\n```\ncode\n```\n\nafter\n"},
      // Line ends as written; a line of blanks is blank; the last line may have no end.
      {"# T\r\n\r\nkept\r\n\r\n<b>\r\n", "# T\r\n\r\nkept\r\n\r\n" + p + "\r\n"},
      {"# T\n \t\n[a]: /x\n \nb <i>", "# T\n \t\n" + p + "\n \n" + p},
      {"# T\r\rx\r[y", "# T\r\r" + p},
  };
  for (const Case& c : cases) {
    const std::string unread =
        withhold_what_a_reader_finds_local(c.text, CheckBudget{0, std::chrono::hours(1)});
    EXPECT_EQ(unread, c.unread) << c.text;
    EXPECT_EQ(withhold_what_a_reader_finds_local(unread), unread) << c.text;
    // What is kept, the whole check keeps too.
    const std::string whole = withhold_what_a_reader_finds_local(c.text);
    std::istringstream kept(unread);
    for (std::string line; std::getline(kept, line);) {
      if (line.find(p) == std::string::npos) {
        EXPECT_NE(whole.find(line), std::string::npos) << line << " of " << c.text;
      }
    }
  }
}

// The copy is a function of the text: the budget counts work the text decides, so a budget that
// ends the check between two readings ends it there on every run, however slow the machine, and
// the product's budget reads real-sized text whole.
TEST(ShareReaderCheckTest, TheBudgetCountsWorkThatTheTextDecides) {
  std::string text = "# T\n\n";
  for (int k = 0; text.size() < 400'000; ++k) {
    text += "para " + std::to_string(k) + " <b>bold</b> and [a](https://example.com/" +
            std::to_string(k) +
            ")\n\n<div align=\"center\">\n<img src=\"https://example.com/p.png\">\n</div>\n\n";
  }
  const std::string whole = withhold_what_a_reader_finds_local(text);
  EXPECT_EQ(whole, text);
  EXPECT_EQ(
      withhold_what_a_reader_finds_local(text, CheckBudget{UINT64_MAX, std::chrono::hours(1)}),
      whole);
  // Somewhere between the readings: the same copy each time.
  for (const std::uint64_t work : {20 * text.size(), 100 * text.size(), 200 * text.size()}) {
    const CheckBudget budget{work, std::chrono::hours(1)};
    const std::string first = withhold_what_a_reader_finds_local(text, budget);
    for (int run = 0; run < 3; ++run) {
      EXPECT_EQ(withhold_what_a_reader_finds_local(text, budget), first) << work;
    }
  }
  // The product's budget grows with the text.
  EXPECT_GT(check_budget(16'000'000).work, 8 * check_budget(1'000'000).work);
  EXPECT_GE(forced_check_budget(std::chrono::milliseconds(100)).work, 3'000'000u);
}

// Text of any shape, as no renderer writes it (tabs, CR line ends, containers, open quotes,
// comments and fences): what the check lets through holds nothing local for a reader.
TEST(ShareReaderCheckTest, AnyTextComesOutWithNothingLocalForAReader) {
  static constexpr std::string_view kPieces[] = {"\n",
                                                 "\n\n",
                                                 "\r\n",
                                                 "\r",
                                                 "\t",
                                                 " ",
                                                 "> ",
                                                 "- ",
                                                 "1. ",
                                                 "    ",
                                                 "| ",
                                                 " |",
                                                 "|---|",
                                                 "[",
                                                 "]",
                                                 "]:",
                                                 "(",
                                                 ")",
                                                 "<",
                                                 ">",
                                                 "\"",
                                                 "'",
                                                 "`",
                                                 "```",
                                                 "~~~",
                                                 "===",
                                                 "---",
                                                 "\\",
                                                 "[[",
                                                 "]]",
                                                 "&#91;",
                                                 "&lsqb;",
                                                 "<!--",
                                                 "-->",
                                                 "<div",
                                                 "<svg>",
                                                 "<textarea>",
                                                 " title=\"",
                                                 " src=",
                                                 " style=\"background:url(",
                                                 "<a href=",
                                                 "![",
                                                 "http://10.0.0.1/",
                                                 "https://example.com/",
                                                 "me@example.com",
                                                 "word",
                                                 "x@10.1.1.1",
                                                 "<http://localhost/>",
                                                 "srcdoc=\"&lt;img src=http://10.0.0.1/&gt;\""};
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text = "# T\n\n";
    for (unsigned k = random() % 40; k > 0; --k) text += kPieces[random() % std::size(kPieces)];
    text += "\n";
    const std::string out = withhold_what_a_reader_finds_local(text);
    ASSERT_TRUE(out.starts_with("# ")) << text;
    const ReaderFindings found = what_reaches_a_reader(out);
    ASSERT_TRUE(found.local.empty()) << "round " << round << ":\n"
                                     << text << "\nbecame\n"
                                     << out << describe(found);
    // Withheld unread, past the budget's end.
    const std::string unread =
        withhold_what_a_reader_finds_local(text, std::chrono::nanoseconds(0));
    const ReaderFindings unread_found = what_reaches_a_reader(unread);
    ASSERT_TRUE(unread_found.local.empty()) << "round " << round << ":\n"
                                            << text << "\nbecame, unread,\n"
                                            << unread << describe(unread_found);
    ASSERT_EQ(withhold_what_a_reader_finds_local(unread, std::chrono::hours(1)), unread) << text;
  }
}

// --- the model test: random documents, a reader as the oracle ---------------------------------

// One piece of a block: its nodes, and whether anything in it is local.
struct Piece {
  std::vector<core::InlineNode> nodes;
  bool local = false;
};

class DocumentGenerator {
 public:
  explicit DocumentGenerator(unsigned seed) : random_(seed) {}

  struct Generated {
    core::Document document;
    std::vector<bool> block_local;
    bool title_local = false;
  };

  Generated next() {
    Generated out;
    std::vector<core::Block> blocks;
    local_labels_.clear();
    for (unsigned count = 1 + below(6); count > 0; --count) {
      bool local = false;
      blocks.push_back(block(local));
      out.block_local.push_back(local);
    }
    // Local definitions that titles or other blocks refer to.
    for (const std::string& label : local_labels_) {
      blocks.push_back(inline_block(core::BlockKind::Paragraph,
                                    {raw_node("[" + label + "]: http://10.0.0.7/" + label)}));
      out.block_local.push_back(true);
    }
    out.document = document_of(title(out.title_local), std::move(blocks));
    return out;
  }

 private:
  unsigned below(unsigned n) { return static_cast<unsigned>(random_() % n); }
  template <typename T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

  std::string local_address() {
    static constexpr std::string_view kAddresses[] = {"http://10.0.0.1/a",
                                                      "http://192.168.1.20:8080/x",
                                                      "http://localhost/d",
                                                      "http://printer.local/",
                                                      "http://[::1]/",
                                                      "relative/notes.md",
                                                      "mailto:me@example.com",
                                                      "http://127.1/",
                                                      "http://intranet/page",
                                                      "http://a.example.com x@10.1.1.1/",
                                                      "http://a.example.com(x)@10.1.1.1/"};
    return std::string(pick(kAddresses));
  }
  std::string public_address() {
    static constexpr std::string_view kAddresses[] = {
        "https://example.com/a", "https://www.example.org/p?q=1#f", "http://93.184.216.34/",
        "https://sub.example.net/path/to", "#section"};
    return std::string(pick(kAddresses));
  }
  std::string local_label() {
    local_labels_.push_back("loc" + std::to_string(next_label_++));
    return local_labels_.back();
  }

  // Raw HTML that carries an address in one of the ways a browser follows or loads one.
  std::string html_with(const std::string& address) {
    const std::string a = address.find(' ') == std::string::npos ? address : "http://10.0.0.9/";
    switch (below(14)) {
      case 0:
        return "<a href=\"" + a + "\">html link</a>";
      case 1:
        return "<img src=\"" + a + "\" alt=\"pic\">";
      case 2:
        return "<a href=\"https://example.com/\" ping=\"" + a + "\">pinged</a>";
      case 3:
        return "<svg><a xlink:href=\"" + a + "\"><text>svg</text></a></svg>";
      case 4:
        return "<img srcset=\"https://example.com/s.png 1x, " + a + " 2x\">";
      case 5:
        return "<span style=\"color: red; background: url(" + a + ")\">styled</span>";
      case 6:
        return "<video poster=\"" + a + "\"></video>";
      case 7:
        return "<blockquote cite=\"" + a + "\">cited</blockquote>";
      case 8:
        return "<object data=\"" + a + "\"></object>";
      case 9:
        return "<link rel=\"preload\" as=\"image\" imagesrcset=\"" + a + " 1x\">";
      case 10:
        return "<form action=\"" + a + "\"><button formaction=\"" + a + "\">go</button></form>";
      case 11:
        return "<img longdesc=\"" + a + "\" usemap=\"#m\">";
      case 12:
        return "<iframe srcdoc=\"&lt;a href=&quot;" + a + "&quot;&gt;in&lt;/a&gt;\"></iframe>";
      default:
        return "<td background=\"" + a + "\">dropped cell</td>";
    }
  }

  Piece piece() {
    Piece p;
    const bool local = below(4) == 0;
    switch (below(13)) {
      case 0:
      case 1: {
        static constexpr std::string_view kWords[] = {"plain words",
                                                      "a [note] in brackets",
                                                      "stars * and _ underscores",
                                                      "a bare http://10.0.0.1/x address",
                                                      "mail me at me@example.com",
                                                      "2 < 3 and 5 > 4",
                                                      "C:\\path and \\n",
                                                      "a & b &amp; c"};
        p.nodes.push_back(text_node(std::string(pick(kWords))));
        if (below(8) == 0) p.nodes.push_back(text_node("if a <b and src=http://10.0.0.1/ then"));
        break;
      }
      case 2:
        p.nodes.push_back(link_node(local ? local_address() : public_address(), "a link",
                                    below(3) == 0 ? "a `title`" : "", below(4) == 0));
        p.local = local;
        if (!local && below(6) == 0) p.nodes.push_back(text_node("(an aside)"));
        break;
      case 3:
        p.nodes.push_back(raw_node(
            local ? "<" + std::string(below(2) ? "http://10.0.0.2/x" : "me@example.com") + ">"
                  : "<https://example.org/auto>"));
        p.local = local;
        break;
      case 4:
      case 5:
        p.nodes.push_back(raw_node(html_with(local ? local_address() : public_address())));
        p.local = local;
        break;
      case 6: {
        // Code is no link: what stands in it is published as written.
        static constexpr std::string_view kCode[] = {
            "<a ping=\"http://10.0.0.1/\">", "<svg><a xlink:href=\"http://10.0.0.1/\"></a></svg>",
            "style=\"background:url(http://10.0.0.1/)\"", "http://10.0.0.1/", "x < y && y > z"};
        static constexpr std::string_view kLinkForms[] = {
            "<a href=\"http://10.0.0.1/\">", "[x](http://10.0.0.1/)", "<noreply@example.com>",
            "sort(v, [](int a, int b) { return a < b; })"};
        if (below(2) == 0) {
          p.nodes.push_back(code_node(std::string(pick(kLinkForms))));
        } else {
          p.nodes.push_back(code_node(std::string(pick(kCode))));
        }
        if (below(6) == 0) {
          p.nodes.push_back(text_node(" "));  // code beside code reads as one run of backticks
          p.nodes.push_back(code_node("<a href=\""));
        }
        break;
      }
      case 7:
        if (local) {
          // Code shows an internal reference as text does, and its backslashes with it.
          static constexpr std::string_view kReferences[] = {
              "&#91;&#91;Secret page&#93;&#93;", "[[Secret page]]", "<b>&lsqb;&lsqb;Secret</b>]]",
              "<code>&#91;&#91;Secret page&#93;&#93;</code>"};
          if (below(4) == 0) {
            p.nodes.push_back(code_node("\\[\\[Secret page\\]\\]"));
          } else {
            p.nodes.push_back(raw_node(std::string(pick(kReferences))));
          }
          p.local = true;
        } else {
          // Not "[[" alone: the first pass withholds from it to any later "]]", across blocks.
          p.nodes.push_back(
              raw_node(below(2) ? "[one] [two]" : "<code>\\[one\\] &#91;two&#93;</code>"));
        }
        break;
      case 8:
        if (local) {
          p.nodes.push_back(link_node("https://example.com/", "titled", "one ` two"));
          p.nodes.push_back(text_node(" [[Secret page]] "));
          p.nodes.push_back(code_node("x"));
          p.local = true;
        } else {
          p.nodes.push_back(link_node("https://example.com/", "titled", "one ` two"));
          p.nodes.push_back(text_node(" words "));
          p.nodes.push_back(code_node("x"));
        }
        break;
      case 9:
        if (local) {
          p.nodes.push_back(raw_node("[" + local_label() + "]"));
          p.local = true;
        } else {
          p.nodes.push_back(raw_node("[pub" + std::to_string(below(3)) + "]"));
        }
        break;
      case 10:
        if (local) {
          p.nodes.push_back(text_node("file:///home/me/notes.txt"));
          p.local = true;
        } else {
          p.nodes.push_back(text_node("profile words"));
        }
        break;
      case 11:
        if (!local) {
          p.nodes.push_back(raw_node(
              "<img srcset=\"https://example.com/a,b.png 1x, https://example.com/c.png 2x\">"));
        } else {
          p.nodes.push_back(raw_node("<img srcset=\"https://example.com/a.png 1x\">"));
        }
        break;
      default:
        p.nodes.push_back(
            raw_node(local ? "<span style=\"background:u\\72l(http://10.0.0.1/)\">x</span>"
                           : "<span style=\"font-family: 'Noto Sans'\">x</span>"));
        p.local = local;
        break;
    }
    return p;
  }

  std::vector<core::InlineNode> pieces(bool& local, bool in_table) {
    // Words first: a line that opens with a block-level tag would make the whole block raw
    // HTML, code spans and all (the HTML blocks come as blocks of their own).
    std::vector<core::InlineNode> nodes{text_node("Text")};
    for (unsigned count = 1 + below(4); count > 0; --count) {
      Piece p = piece();
      if (in_table) {
        // A "|" of raw HTML would split the cell.
        bool bar = false;
        for (const auto& node : p.nodes) {
          if (const auto* raw = std::get_if<core::InlineRawExtension>(&node.node))
            bar = bar || raw->source.find('|') != std::string::npos;
        }
        if (bar) continue;
      }
      local = local || p.local;
      nodes.push_back(text_node(" "));
      for (auto& node : p.nodes) nodes.push_back(std::move(node));
    }
    return nodes;
  }

  core::Block block(bool& local) {
    switch (below(12)) {
      case 0: {
        // An HTML block of its own.
        static constexpr std::string_view kPublic[] = {
            "<div style=\"padding: 1em\">\n<p>boxed <a "
            "href=\"https://example.com/\">link</a></p>\n</div>",
            "<style>\n@import url(\"https://fonts.example.com/a.css\");\np { color: #333 "
            "}\n</style>",
            "<meta http-equiv=\"refresh\" content=\"30\">",
            "<details><summary>more</summary>\n\n<img "
            "src=\"https://example.com/x.png\">\n</details>"};
        static constexpr std::string_view kLocal[] = {
            "<div style=\"background: url('http://10.0.0.1/bg.png')\">\n<p>boxed</p>\n</div>",
            "<style>\n@import \"http://192.168.0.3/a.css\";\n</style>",
            "<meta http-equiv=\"refresh\" content=\"0; url=http://10.0.0.1/\">",
            "<style>\nbody { background-image: image-set(\"http://10.0.0.1/a.png\" 1x) }\n</style>",
            "<iframe srcdoc=\"&lt;style&gt;@import "
            "'http://10.0.0.1/x.css'&lt;/style&gt;\"></iframe>"};
        local = below(3) == 0;
        return inline_block(core::BlockKind::Paragraph,
                            {raw_node(std::string(local ? pick(kLocal) : pick(kPublic)))});
      }
      case 1: {
        static constexpr std::string_view kCode[] = {
            "<a ping=\"http://10.0.0.1/\">x</a>\n<style>@import 'http://10.0.0.1/a.css';</style>",
            "fetch('http://localhost:3000/api')", "[INFO] ready\n\tindented <b>x</b>",
            "<svg><image xlink:href=\"http://10.0.0.1/i.png\"/></svg>"};
        static constexpr std::string_view kLinkForms[] = {
            "<a href=\"http://10.0.0.1/\">x</a>", "[INFO]: ready", "see [x](http://10.0.0.1/)",
            "<noreply@example.com>"};
        const bool link_forms = below(2) == 0;
        return code_block(std::string(link_forms ? pick(kLinkForms) : pick(kCode)),
                          below(2) ? "html" : "");
      }
      case 2: {
        std::vector<std::vector<std::vector<core::InlineNode>>> rows;
        const unsigned columns = 1 + below(3);
        for (unsigned r = 0, count = 2 + below(2); r < count; ++r) {
          rows.emplace_back();
          for (unsigned c = 0; c < columns; ++c) rows.back().push_back(pieces(local, true));
        }
        return table_block(std::move(rows));
      }
      case 3: {
        // A paragraph that opens with a definition.
        const bool def_local = below(3) == 0;
        std::vector<core::InlineNode> nodes;
        nodes.push_back(raw_node(
            def_local ? "[d" + std::to_string(next_label_++) + "]: <http://10.0.0.1/ x>"
                      : "[pub" + std::to_string(below(3)) + "]: https://example.com/d \"T\""));
        core::InlineNode soft;
        soft.node = core::InlineSoftBreak{};
        nodes.push_back(std::move(soft));
        for (auto& node : pieces(local, false)) nodes.push_back(std::move(node));
        local = local || def_local;
        return inline_block(core::BlockKind::Paragraph, std::move(nodes));
      }
      default: {
        static constexpr core::BlockKind kKinds[] = {
            core::BlockKind::Paragraph,       core::BlockKind::Heading2,
            core::BlockKind::Quote,           core::BlockKind::UnorderedListItem,
            core::BlockKind::OrderedListItem, core::BlockKind::Todo,
            core::BlockKind::Paragraph};
        return inline_block(pick(kKinds), pieces(local, false));
      }
    }
  }

  std::string title(bool& local) {
    switch (below(7)) {
      case 0:
        return "A plain title";
      case 1:
        return "[A link](https://example.com/) in a title";
      case 2:
        local = true;
        return "A [" + local_label() + "] in a title";
      case 3:
        local = true;
        return "See <http://10.0.0.1/>(http://10.0.0.2/x)";
      case 4:
        local = true;
        return "&#91;&#91;Secret&#93;&#93; title";
      case 5:
        return "[Draft]: the plan";
      default:
        local = true;
        return "[Local](http://" + std::string(below(2) ? "10.0.0.1" : "a.example.com x@10.1.1.1") +
               "/)";
    }
  }

  std::mt19937 random_;
  std::vector<std::string> local_labels_;
  int next_label_ = 0;
};

std::string_view trim(std::string_view text) { return core::trim_white_space(text); }

TEST(ShareReaderCheckTest, RandomDocumentsReachAReaderWithNothingLocalAndPublicBlocksUnchanged) {
  DocumentGenerator generator(20261219);
  for (int round = 0; round < 3000; ++round) {
    const auto generated = generator.next();
    const core::Document& document = generated.document;
    const std::string published = build_public_share_markdown(document);
    const std::string rendered = core::render_blocks_markdown(document.blocks);
    const ReaderFindings found = what_reaches_a_reader(published);
    ASSERT_TRUE(found.local.empty())
        << "round " << round << ": local reached a reader\n"
        << describe(found) << "title: " << document.title << "\nrendered:\n"
        << rendered << "published:\n"
        << published;
    const std::size_t heading_end = published.find('\n');
    if (!generated.title_local) {
      ASSERT_EQ(published.substr(0, heading_end), "# " + std::string(trim(document.title)))
          << "round " << round << ": a public title changed\n"
          << rendered << "before the check:\n"
          << public_share_markdown_of_the_passes(document) << "published:\n"
          << published;
    }
    std::size_t at = heading_end;
    for (std::size_t k = 0; k < document.blocks.size(); ++k) {
      if (generated.block_local[k]) continue;
      const auto alone = test_documents::as_published_alone(
          trim(core::render_blocks_markdown(std::span(&document.blocks[k], 1))));
      ASSERT_TRUE(alone) << "round " << round << ": block " << k << " withheld alone\n" << rendered;
      const std::size_t found_at = published.find(*alone, at);
      ASSERT_NE(found_at, std::string::npos)
          << "round " << round << ": block " << k << " has nothing local and changed:\n"
          << *alone << "\nrendered:\n"
          << rendered << "published:\n"
          << published;
      at = found_at + alone->size();
    }
  }
}

}  // namespace
}  // namespace orbel::desktop::sharing
