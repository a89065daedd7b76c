// cmark-gfm as a structure oracle: on inputs where CommonMark 0.29 (which cmark-gfm implements)
// and 0.31.2 agree, the node kinds, texts, destinations and titles must be the same. Test-only;
// the product never links cmark-gfm.

#include <gtest/gtest.h>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <string>

#include "orbel/core/markdown/markdown_events.hpp"

namespace orbel::core {
namespace {

// A null pointer reads as an empty string, so a missing title and an empty one compare equal.
std::string quoted(const char* s) { return std::string(" '") + (s ? s : "") + "'"; }

// One node as "(kind payload children...)", adjacent text nodes merged into one.
void describe(cmark_node* node, std::string& out) {
  // Kinds are told apart by name, which also covers the strikethrough node that the extension
  // adds. A name not listed below comes out with a leading `?`, so it shows up as a mismatch
  // instead of being dropped.
  const std::string type = cmark_node_get_type_string(node);
  if (type == "text") {
    std::string text = cmark_node_get_literal(node);
    // cmark may split one run of text into several sibling nodes, while the event stream never has
    // two Text events in a row. Joining the siblings here makes both sides comparable.
    for (cmark_node* n = cmark_node_next(node);
         n && std::string(cmark_node_get_type_string(n)) == "text"; n = cmark_node_next(n))
      text += cmark_node_get_literal(n);
    out += "(text '" + text + "')";
    return;
  }
  out += "(";
  if (type == "block_quote") out += "quote";
  else if (type == "list")
    out += cmark_node_get_list_type(node) == CMARK_ORDERED_LIST
               ? "list ordered " + std::to_string(cmark_node_get_list_start(node))
               : std::string("list bullet");
  else if (type == "item") out += "item";
  else if (type == "code_block") out += "codeblock" + quoted(cmark_node_get_fence_info(node)) + quoted(cmark_node_get_literal(node));
  else if (type == "html_block") out += "htmlblock" + quoted(cmark_node_get_literal(node));
  else if (type == "paragraph") out += "para";
  else if (type == "heading") out += "heading " + std::to_string(cmark_node_get_heading_level(node));
  else if (type == "thematic_break") out += "hr";
  else if (type == "softbreak") out += "soft";
  else if (type == "linebreak") out += "hard";
  else if (type == "code") out += "code" + quoted(cmark_node_get_literal(node));
  else if (type == "html_inline") out += "html" + quoted(cmark_node_get_literal(node));
  else if (type == "emph") out += "em";
  else if (type == "strong") out += "strong";
  else if (type == "strikethrough") out += "strike";
  else if (type == "link" || type == "image")
    out += type + quoted(cmark_node_get_url(node)) + quoted(cmark_node_get_title(node));
  else out += "?" + type;
  // When a child is text, the call has already taken in the text siblings after it, so the loop
  // skips them. Children `a`, `b`, emphasis give one `(text 'ab')` and then the emphasis; without
  // the skip, `b` would appear twice.
  for (cmark_node* c = cmark_node_first_child(node); c;) {
    describe(c, out);
    const bool text = std::string(cmark_node_get_type_string(c)) == "text";
    c = cmark_node_next(c);
    while (text && c && std::string(cmark_node_get_type_string(c)) == "text") c = cmark_node_next(c);
  }
  out += ")";
}

std::string cmark_structure(const std::string& text) {
  // Registration has to come before the lookup by name below, which finds only registered
  // extensions.
  cmark_gfm_core_extensions_ensure_registered();
  // With this option only a double tilde strikes, so `~s~` stays text as it does in the event
  // parser. Strikethrough is the one extension attached: tables, task lists and bare web addresses
  // must come out as ordinary text, and the corpus has a case for each.
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT | CMARK_OPT_STRIKETHROUGH_DOUBLE_TILDE);
  cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension("strikethrough"));
  cmark_parser_feed(parser, text.data(), text.size());
  cmark_node* doc = cmark_parser_finish(parser);
  std::string out;
  // The document node itself is not written, because the event stream has no event for it. Its
  // children are blocks, so no text needs merging at this level.
  for (cmark_node* c = cmark_node_first_child(doc); c; c = cmark_node_next(c)) describe(c, out);
  // The finished tree belongs to the caller and is freed apart from the parser.
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return out;
}

// Builds the same notation from the flat stream: Start opens a parenthesis and End closes it, so
// the nesting comes out right without a stack. A refused text yields a string that no cmark tree
// can produce, so the comparison fails visibly.
std::string our_structure(const std::string& text) {
  auto events = parse_markdown_event_stream(text);
  if (!events) return "<refused>";
  std::string out;
  for (const MarkdownEvent& e : *events) {
    const char* t = e.text.c_str();
    switch (e.kind) {
      case MarkdownEventKind::kText: out += "(text '" + e.text + "')"; break;
      case MarkdownEventKind::kCode: out += "(code" + quoted(t) + ")"; break;
      case MarkdownEventKind::kMath: out += "(math" + quoted(t) + ")"; break;
      case MarkdownEventKind::kHtml: out += "(html" + quoted(t) + ")"; break;
      case MarkdownEventKind::kSoftBreak: out += "(soft)"; break;
      case MarkdownEventKind::kHardBreak: out += "(hard)"; break;
      case MarkdownEventKind::kDefinition: out += "(definition" + quoted(t) + ")"; break;
      case MarkdownEventKind::kEnd: out += ")"; break;
      case MarkdownEventKind::kStart:
        out += "(";
        switch (e.tag) {
          case MarkdownTag::kParagraph: out += "para"; break;
          case MarkdownTag::kHeading: out += "heading " + std::to_string(e.level); break;
          case MarkdownTag::kBlockQuote: out += "quote"; break;
          case MarkdownTag::kList:
            out += e.ordered ? "list ordered " + std::to_string(e.list_start) : std::string("list bullet");
            break;
          case MarkdownTag::kListItem: out += "item"; break;
          case MarkdownTag::kCodeBlock: out += "codeblock" + quoted(t); break;
          // Has no payload at this point; the Html event that follows supplies it, and the folding
          // step below moves it into the block.
          case MarkdownTag::kHtmlBlock: out += "htmlblock"; break;
          case MarkdownTag::kThematicBreak: out += "hr"; break;
          case MarkdownTag::kEmphasis: out += "em"; break;
          case MarkdownTag::kStrong: out += "strong"; break;
          case MarkdownTag::kStrikethrough: out += "strike"; break;
          case MarkdownTag::kLink: out += "link" + quoted(t) + quoted(e.title.c_str()); break;
          case MarkdownTag::kImage: out += "image" + quoted(t) + quoted(e.title.c_str()); break;
        }
        break;
    }
  }
  // Fold the content event of code and HTML blocks into the block, as cmark's tree has it.
  for (const char* block : {"(codeblock '", "(htmlblock"}) {
    // Stepping `p` on by one after each block keeps the search from finding the same block again.
    for (std::size_t p = 0; (p = out.find(block, p)) != std::string::npos; ++p) {
      // Finds where the block's head ends. `(codeblock '` is 12 characters, so the search starts
      // at the info string and stops after its closing quote; `(htmlblock` is 10 characters and
      // has no info string. The first quote counts as the end, so corpus cases need info strings
      // without a single quote.
      const std::size_t head_end = block[1] == 'c' ? out.find("'", p + 12) + 1 : p + 10;
      // This view points into `out`, so it may be read only before the replace or insert below
      // changes the string.
      const std::string_view rest(out.c_str() + head_end);
      const std::string leaf = block[1] == 'c' ? "(text '" : "(html '";
      if (rest.starts_with(leaf)) {
        // `(codeblock 'rust'(text 'code\n'))` becomes `(codeblock 'rust' 'code\n')`: the leaf's
        // own parentheses go and the block's closing one stays. The leaf ends at the first `')`,
        // so block content in the corpus must not contain that pair.
        const std::size_t close = out.find("')", head_end);
        out.replace(head_end, close + 2 - head_end,
                    " '" + out.substr(head_end + leaf.size(), close - head_end - leaf.size()) + "'");
      } else if (block[1] == 'c') {
        // An empty fenced block has no Text event, while cmark reports an empty literal.
        // `(codeblock '')` therefore becomes `(codeblock '' '')`.
        out.insert(head_end, " ''");
      }
    }
  }
  return out;
}

// Compares structure and payloads only; byte ranges do not appear in the notation. A new case must
// mean the same in both CommonMark versions and must not rely on math, which the default options
// leave off.
TEST(MarkdownEventsOracle, StructureMatchesCmarkGfm) {
  const char* const corpus[] = {
      "**b**", "<b>x</b>", "line  \nnext", "![alt](x.png)", "[a](<b c> 't')",
      "a\\*b &amp; c&#x41; &copy; &bogus;", "***a** b*", "*a **b** c*", "_a_b_ __a__b__",
      "*foo*bar* **foo**bar** *(*a*)*", "~~s~~ ~s~ ~~~s~~~ ~~a ~~b~~ c~~", "a ~~b\nc~~ d",
      "`` a` `` `b\nc` ``` x", "<http://a.b/c?d> <me@x.org> <not a link>",
      "[x] [y][X] [z][]\n\n[x]: </u v> 'T'\n[y]: /y \"Y\"\n[z]: /z (Z)",
      "[a [b](c) d](e)", "![a [b](c) d](e)", "[link](/u(a(b)c)d) [l2](</a b>)",
      "[foo]: /url\n===\n[foo]", "> quote\nlazy\n> > deeper", "1) item\n2) two\n\n3) three",
      "- a\n  - b\n    - c\n- d", "- a\n\n  b\n- c", "Title\n===\n\nSub\n---",
      "## Title ##\n#not\n####### seven", "    code\n      more\n\n    end",
      "para\n~~~ rust\ncode\n~~~", "```\n```\n", "<div>\n*x*\n</div>\n\n*after*",
      "<!-- comment -->\ntext", "a\n\n---\n\n* * *", "> ```\n> x\n> ```\nafter",
      "foo\\\nbar", "a <span title=\"x\">b</span> c", "\\[not a link](x)", "[a](b 'c' d)",
      "*a `*` b*", "[*a*](u) **[b](v)**", "h\xc3\xa9 *\xc3\xa9*", "- [ ] todo\n- [x] done",
      "| a | b |\n|---|---|\n| 1 | 2 |", "www.example.com http://x.y",
      "1. a\n1. b\n\n   c", "\tcode\n> \tquoted", "&#0; &#xD800; &#1234567;",
  };
  for (const char* text : corpus) EXPECT_EQ(our_structure(text), cmark_structure(text)) << text;
}

}  // namespace
}  // namespace orbel::core
