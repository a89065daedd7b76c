// The reader's check on the page a reader with GFM's tag filter writes, on the public copy's own
// placeholders in shown text, on cases that one rule that withholds what only the tree's open
// elements could tell alone withholds, and on what an open drawing meets between blocks.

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

// The tag filter writes a filtered tag's "<" as "&lt;": the rest of the tag is the page's text,
// and markup in its attribute values is live there.
TEST(ShareCheckRulesTest, ReadsThePageTheTagFilterWrites) {
  const std::string handler = R"(<img src=x onerror=alert(1)>)";
  std::vector<Case> cases;
  for (const std::string name : {"title", "textarea", "style", "xmp", "iframe", "noembed",
                                 "noframes", "script", "plaintext", "TITLE", "ScRiPt"}) {
    cases.push_back({name + " start tag, inline",
                     "Read <" + name + " data-x=\"" + handler + "\">me</" + name + "> now.",
                     "onerror"});
  }
  const std::vector<Case> more = {
      {"end tag", R"(Read <b>me</title data-x="<img src=x onerror=alert(1)>"> now.)", "onerror"},
      {"a public video embed",
       R"(<iframe src="https://www.example.com/embed/x" title="<img src=x onerror=alert(1)>"></iframe>)",
       "onerror"},
      {"a public script's data",
       R"(<script src="https://cdn.example.com/a.js" data-x="<img src=x onerror=alert(1)>"></script>)",
       "onerror"},
      {"a link that runs code",
       R"(Read <title data-x="<a href=javascript:alert(1)>x</a>">me</title> now.)",
       "javascript"},
      {"a local image through CSS",
       R"(Read <style data-x="<b style=background:url(//10.0.0.1/a.png)>x</b>">b{}</style> now.)",
       "10.0.0.1"},
      {"self-closing", R"(<xmp/ data-x="<img src=x onerror=alert(1)>">)", "onerror"},
      {"in a list item", "- a <title x=\"" + handler + "\">b</title>", "onerror"},
      {"in a quote", "> a <title x=\"" + handler + "\">b</title>", "onerror"},
      {"in a table cell",
       "| a | b |\n| - | - |\n| <title x=\"" + handler + "\">c</title> | d |", "onerror"},
      {"in an HTML block", "<div>\n<TEXTAREA x=\"" + handler + "\"></TEXTAREA>\n</div>",
       "onerror"},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  // The filter escapes only the first "<" of an inline tag, but every filtered "<" of an HTML
  // block; it takes only a space, a tab, a line feed, a carriage return, ">" or "/>" after the
  // name.
  const std::vector<Case> nested = {
      {"a filtered tag in a value of an inline filtered tag",
       R"(Read <title x="<style>"> and <b title="</style><img src=x onerror=alert(1)>">.)",
       "onerror"},
      {"a script in a value of an inline filtered tag",
       R"(Read <title data-x="<script>alert(1)</script>">me</title> now.)", "alert"},
      {"an inline script across two values",
       R"(Read <title x='<script>'>';alert(1);//<b title="</script>">)", "alert"},
      {"in a heading", "## Read <textarea x=\"<xmp>\"> and <b title=\"</xmp>" + handler + "\">",
       "onerror"},
      {"in link text",
       "[Read <noembed x=\"<noframes>\"> <b title=\"</noframes>" + handler +
           "\">](https://example.com/)",
       "onerror"},
      {"a comment in a value", "Read <iframe x=\"<!--\"> and <b title=\"-->" + handler + "\">.",
       "onerror"},
      {"form feeds after the names in an HTML block",
       "<div><textarea x=\"<style\f>\"></textarea><b title=\"</style\f" + handler +
           "\"></div>",
       "onerror"},
  };
  cases.insert(cases.end(), nested.begin(), nested.end());
  expect_each_withheld(cases);
  // Names the filter does not take, or that it takes with nothing live after them, stay.
  expect_each_kept({
      R"(<iframe src="https://www.example.com/embed/x" title="A video" allowfullscreen></iframe>)",
      R"(Read <titles data-x="x">me</titles> now.)",
      R"(A <b title="<script>">tooltip</b> here.)",
  });
}

// The page of the tag filter is read again from shortly before its first difference: however
// far into the page that is, what follows it is read.
TEST(ShareCheckRulesTest, ReadsTheTagFiltersPageWhereverItFirstDiffers) {
  std::string many;
  for (int k = 0; k < 1500; ++k) many += "<i></i>";
  std::string after;
  for (int k = 0; k < 800; ++k) after += "<i></i>";
  expect_each_withheld({
      {"an HTML block", "<div>" + many + R"(<title lang="<img src=x onerror=alert(1)>">x</title>)" +
                            after + "</div>",
       "onerror"},
      {"inline",
       "Read " + many +
           R"( <title x="<style>"> and <b title="</style><img src=x onerror=alert(1)>">.)",
       "onerror"},
  });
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
  expect_each_kept({
      "\\[" + link + "\\] <a href=\"https://github.com/o/r/graphs/contributors\"><img "
                     "src=\"https://contrib.rocks/image?repo=o/r\"></a>",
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

// Cases that one rule alone withholds: nothing else the check reads finds them. (A block that
// ends inside a tag and a run shown across a block's tags have theirs in the HTML check's tests.)
TEST(ShareCheckRulesTest, EachFailClosedRuleWithholdsACaseOfItsOwn) {
  expect_each_withheld({
      // A drawing's style is read as text by a browser, with its character references decoded:
      // read as a style sheet it names no address.
      {"plain drawing", "<svg>\n<style>*{background:u&#x72;l(x.png)}</style><rect/>\n</svg>",
       "x.png"},
      {"shown run", R"(<div>[<p>[x]]</p></div>)", "[<p>[x]]"},
  });
}

// Foreign content a block leaves open is owed to that block, also where a reading meets what it
// withholds in the renderer's own tags between blocks (a table's, a list's): the next block is
// public.
TEST(ShareCheckRulesTest, WhatAnOpenDrawingMeetsBetweenBlocksIsOwedToItsOpener) {
  const std::string text =
      "# T\n\n| Text <svg onload=alert(1)> | cell |\n| - | - |\n\nwords\n\n| A | B |\n| - | - "
      "|\n| c | d |\n\n- item\n";
  const std::string out = withhold_what_a_reader_finds_local(text);
  EXPECT_EQ(out.find("onload"), std::string::npos) << out;
  for (const std::string kept : {"\nwords\n", "| A | B |", "| c | d |", "- item"}) {
    EXPECT_NE(out.find(kept), std::string::npos) << kept << ":\n" << out;
  }
}

}  // namespace
}  // namespace orbel::desktop::sharing
