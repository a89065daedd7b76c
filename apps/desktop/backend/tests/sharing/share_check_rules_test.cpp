// The reader's check on the text as GitHub's autolinks part it, on a paragraph that a table ends,
// on the public copy's own placeholders in shown text, on cases that one fail-closed rule alone
// withholds, and on a drawing, which the writer keeps nothing of.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sharing/share_check_references_internal.hpp"
#include "sharing/share_markdown.hpp"
#include "sharing/share_reader_check.hpp"

namespace orbel::desktop::sharing {
namespace {

const std::string kPlaceholder(kLocalLinkPlaceholder);

struct Case {
  std::string name;
  std::string block;    // the Markdown of one block, or of a container holding it
  std::string reached;  // what a reader must not get
};

// A document of `block` between public paragraphs that must stay as written.
std::string text_of(const std::string& block) {
  return "# T\n\nwords before\n\n" + block + "\n\nkept words\n";
}

void expect_each_withheld(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const std::string out = withhold_what_a_reader_finds_local(text_of(c.block));
    EXPECT_EQ(out.find(c.reached), std::string::npos) << c.name << ":\n" << out;
    EXPECT_NE(out.find("\n\nwords before\n\n"), std::string::npos) << c.name << ":\n" << out;
    EXPECT_NE(out.find("\n\nkept words\n"), std::string::npos) << c.name << ":\n" << out;
    EXPECT_NE(out.find(kPlaceholder), std::string::npos) << c.name << ":\n" << out;
  }
}

void expect_each_kept(const std::vector<std::string>& blocks) {
  for (const std::string& block : blocks) {
    const std::string text = text_of(block);
    EXPECT_EQ(withhold_what_a_reader_finds_local(text), text) << block;
  }
}

// GFM's autolinks take a bare address up to the next blank or "<", backticks and backslashes
// with it: what follows may be raw HTML to GitHub's reader where others read code or text.
TEST(ShareCheckRulesTest, ReadsTheTextAsGitHubsAutolinksPartIt) {
  expect_each_withheld({
      {"a backtick in the address", "See https://example.com/`<img src=x onerror=alert(1)>` here.",
       "onerror"},
      {"a backslash in the address", R"(See www.example.com/\<img src=x onerror=alert(1)> here.)",
       "onerror"},
  });
  // The links it makes of bare addresses are the user's words, local or not.
  expect_each_kept({
      "Mail me@example.com or see http://10.0.0.1/ and www.example.com/`x` now.",
      "1. Text mail me at me@example.com",
  });
}

// A table's header row may end a paragraph: the reader gives the lines above it a paragraph of
// their own, with no position, and the header row the paragraph's first line. Each is judged
// and withheld on its own lines.
TEST(ShareCheckRulesTest, AParagraphThatATableEndsIsJudgedOnItsOwnLines) {
  const std::string handler = "<img src=x onerror=alert(1)>";
  struct Shape {
    std::string block;
    std::string reached;
    std::vector<std::string> kept;
  };
  const std::vector<Shape> shapes = {
      {"Read " + handler + "\nmore words\n| a | b |\n|---|---|\n| 1 | 2 |", "onerror",
       {"| a | b |\n|---|---|\n| 1 | 2 |"}},
      {"Public words\nmore words\n| a | b |\n|---|---|\n| " + handler + " | 2 |", "onerror",
       {"Public words\nmore words\n| a | b |\n|---|---|\n"}},
      {"Public words\n| " + handler + " | b |\n|---|---|", "onerror", {"Public words\n", "|---|---|"}},
      {"- Public words\n  | " + handler + " | b |\n  |---|---|\n  | 1 | 2 |", "onerror",
       {"- Public words\n", "  |---|---|\n  | 1 | 2 |"}},
  };
  for (const Shape& shape : shapes) {
    const std::string out = withhold_what_a_reader_finds_local(text_of(shape.block));
    EXPECT_EQ(out.find(shape.reached), std::string::npos) << shape.block << ":\n" << out;
    for (const std::string& kept : shape.kept) {
      EXPECT_NE(out.find(kept), std::string::npos) << shape.block << ":\n" << out;
    }
  }
}

// The public copy's own placeholders show nothing of the workspace, wherever a bracket stands
// beside them: "[[" and "]]" around one are no reference.
TEST(ShareCheckRulesTest, PlaceholdersShowNoInternalReference) {
  const std::string link(kLocalLinkPlaceholder);
  const std::string image(kLocalAttachmentPlaceholder);
  // Raw HTML beside one is written anew: a value's "=" as a reference.
  const std::string badge =
      "\\[" + link + "\\] <a href=\"https://github.com/o/r/graphs/contributors\">";
  EXPECT_EQ(withhold_what_a_reader_finds_local(
                text_of(badge + "<img src=\"https://contrib.rocks/image?repo=o/r\"></a>")),
            text_of(badge + "<img src=\"https://contrib.rocks/image?repo&#x3D;o/r\"></a>"));
  expect_each_kept({
      "\\[\\[" + link + "\\]\\] words",
      "\\[\\[" + std::string(kInternalReferencePlaceholder) + "\\]\\]",
      "\\[" + image + "\\] and \\[" + std::string(kLocalPathPlaceholder) + "\\]",
  });
  // Anything else inside, beside a placeholder, still shows a reference.
  expect_each_withheld({
      {"words beside a placeholder", "\\[\\[a " + link + "\\]\\]", "\\[\\[a"},
      {"two placeholders", "\\[\\[" + link + link + "\\]\\]", "\\[\\[" + link + link},
      {"a placeholder cut short", "\\[\\[[不可公开读取的本地\\]\\]", "\\[\\[[不可"},
  });
  // The search itself, fed as the page's pieces come.
  struct Shown {
    std::vector<std::string> pieces;
    bool reference;
  };
  const std::vector<Shown> shown = {
      {{"[", link, "]"}, false},
      {{"[[", link.substr(0, 5), link.substr(5), "]]"}, false},
      {{"[[", link, "]]]]"}, false},
      {{"[[x]] [", link, "]"}, true},
      {{"[[", link, "]] [[y]]"}, true},
      {{"[[", link, "x]]"}, true},
      {{"[[[", link, "]]"}, true},
  };
  for (const Shown& s : shown) {
    check::ReferenceSearch search;
    std::string joined;
    for (const std::string& piece : s.pieces) {
      search.add(piece);
      joined += piece;
    }
    EXPECT_EQ(search.found(), s.reference) << joined;
  }
}

// Cases that one rule alone withholds: nothing else the check reads finds them. An HTML block's
// text is searched across its tags, as a browser shows it in one run.
TEST(ShareCheckRulesTest, EachFailClosedRuleWithholdsACaseOfItsOwn) {
  expect_each_withheld({
      {"shown run", R"(<div>[<p>[x]]</p></div>)", "[<p>[x]]"},
  });
}

// A drawing is no element the writer keeps: it goes with every tag in it and its style's text,
// however that spells an address (a browser reads a drawing's style with its references
// decoded). A block the writer keeps nothing of leaves an empty line; an element around the
// drawing stays.
TEST(ShareCheckRulesTest, ADrawingGoesWithItsStyle) {
  struct Written {
    std::string block;
    std::string written;
  };
  const std::vector<Written> cases = {
      {"<svg>\n<style>*{background:u&#x72;l(x.png)}</style><rect/>\n</svg>", "\n\n"},
      {"<div>\n<svg><style>*{background:url(x.png)}</style></svg>\n</div>", "<div>\n</div>"},
      {"Text <svg><style>*{background:url(x.png)}</style></svg> more.", "Text  more."},
  };
  for (const Written& c : cases) {
    EXPECT_EQ(withhold_what_a_reader_finds_local(text_of(c.block)), text_of(c.written)) << c.block;
  }
}

}  // namespace
}  // namespace orbel::desktop::sharing
