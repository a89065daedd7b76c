// The reference search on the brackets a reader shows of the public copy's own placeholders (a
// "[" before one makes a "[[", a "]" after one a "]]"), and its meter: a long search stops once
// the deadline passed.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "sharing/share_check_references_internal.hpp"
#include "sharing/share_markdown.hpp"
#include "sharing/share_reader_check.hpp"

namespace orbel::desktop::sharing {
namespace {

const std::string kReference(kInternalReferencePlaceholder);
const std::string kLink(kLocalLinkPlaceholder);
const std::string kPath(kLocalPathPlaceholder);
const std::string kAttachment(kLocalAttachmentPlaceholder);
const std::string kZeroWidth = "\u200b";

struct Shown {
  std::vector<std::string> pieces;  // added one at a time; "" stands for separate()
  bool reference;
};

std::string joined(const Shown& s) {
  std::string text;
  for (const std::string& piece : s.pieces) text += piece.empty() ? "|" : piece;
  return text;
}

TEST(ShareCheckReferencesTest, APlaceholdersBracketsCloseWhereAReaderShowsThem) {
  const std::vector<Shown> cases = {
      // A "]" after the placeholder closes a "]]" with its own.
      {{"[[secret ", kReference, "]"}, true},
      {{"[[secret ", kLink, "]"}, true},
      {{"[[secret ", kPath, kZeroWidth, "]"}, true},
      {{"[[", "secret ", kAttachment, "]", " after"}, true},
      {{"[[x [", kLink, "]"}, true},
      {{"[[secret ", kLink, "]]"}, true},
      // A "[" before it opens a "[[" with its own.
      {{"[", kLink, " secret]]"}, true},
      {{"[", kLink, "[x]]"}, true},
      {{"[", kZeroWidth, kLink, "x]]"}, true},
      // A "]" that code or a cell boundary parts from the placeholder closes nothing with it.
      {{"[", kLink, "", "] secret]]"}, true},
      {{"[[", kLink, "", "]] [[y]]"}, true},
      {{"[[", kLink, "]", "", "] x]]"}, true},
      // The "[[" outside a placeholder framed by its own brackets stays open.
      {{"[[", kLink, "] x]]"}, true},
      {{"[[", kLink, "]x", "]]"}, true},
      // Its whole inside one placeholder: none, its brackets and the ones beside it alike.
      {{"[", kLink, "]"}, false},
      {{"[", kReference, "]"}, false},
      {{"[", kZeroWidth, kPath, kZeroWidth, "]"}, false},
      {{"[[", kLink, "]]"}, false},
      {{"[", kLink, "]]"}, false},
      {{"[[", kLink, "]"}, false},
      {{"[", kLink, "] then [", kAttachment, "] and words]]"}, false},
      {{"[", kLink, "]", kLink, "]"}, false},
      {{"[[", kLink, "]] x [", kLink, "]"}, false},
      {{"x [", kLink, "] x]]"}, false},
      {{"[", kLink.substr(0, 4), kLink.substr(4), "]"}, false},
      // A placeholder alone, brackets apart from it.
      {{kLink, "]"}, false},
      {{"[", "", kLink}, false},
  };
  for (const Shown& s : cases) {
    check::ReferenceSearch added, skimmed;
    for (const std::string& piece : s.pieces) {
      if (piece.empty()) {
        added.separate();
        skimmed.separate();
        continue;
      }
      added.add(piece);
      check::skim(skimmed, piece);
    }
    EXPECT_EQ(added.found(), s.reference) << joined(s);
    EXPECT_EQ(skimmed.found(), s.reference) << joined(s);
    EXPECT_EQ(skimmed.opened(), added.opened()) << joined(s);
    // Skimmed, the search reads on as it does added.
    added.add(" x]]");
    check::skim(skimmed, " x]]");
    EXPECT_EQ(skimmed.found(), added.found()) << joined(s);
  }
}

// Code shows its backslashes: a name between brackets that backslashes stand before shows all the
// same, as one between brackets with an invisible character among them does. The search of a
// whole text (whose "]]" it looks for first) finds what the search a character at a time finds.
TEST(ShareCheckReferencesTest, BackslashesAndInvisibleCharactersBetweenBracketsStandNowhere) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"\\[\\[x\\]\\]", true},
      {"[\\[x\\]]", true},
      {"[[x]\\\\]", true},
      {"[[x]" + kZeroWidth + "]", true},
      {"[[x]\\" + kZeroWidth + "\\]", true},
      {"r\"[\\[leak\\]]\"", true},
      {"\\[x\\] [y] \\[\\[z", false},
      {"[[x] ]", false},
      {"[[x]a]", false},
      {"x]]", false},
      {"[[" + kLink + "]]", false},
      {"\\[" + kLink + "\\]", false},
  };
  for (const auto& [shown, reference] : cases) {
    EXPECT_EQ(check::shows_internal_reference(shown), reference) << shown;
  }
  const std::string pieces[] = {"[", "]", "\\", kZeroWidth, "x", " ", kLink, "\xE5"};
  std::mt19937 random(20261231);
  for (int round = 0; round < 20000; ++round) {
    std::string shown;
    for (int k = static_cast<int>(random() % 9); k > 0; --k) shown += pieces[random() % 8];
    check::ReferenceSearch search;
    search.add(shown);
    EXPECT_EQ(check::shows_internal_reference(shown), search.found()) << shown;
  }
}

// A document of `block` between public paragraphs.
std::string text_of(const std::string& block) {
  return "# T\n\nwords before\n\n" + block + "\n\nkept words\n";
}

TEST(ShareCheckReferencesTest, APlaceholdersBracketsWithholdTheBlockTheyCloseARunIn) {
  const std::string p = kReference;
  // The secret must not reach a reader; what stands around the block stays.
  const std::vector<std::string> withheld = {
      // In an HTML block: character references or tags as the outer brackets.
      "<div>&#91;&#91;secret " + p + "&#93;</div>",
      "<div>&#x5b;&lsqb;secret " + p + "&rsqb;</div>",
      "<div><b>[</b>[secret " + p + "]</div>",
      "<div>[<i>[</i>secret " + p + "<i>]</i></div>",
      "<div>&#91;" + kLink + " secret&#93;&#93;</div>",
      "<div>[" + kLink + "<b> secret]]</b></div>",
      // Inline: a paragraph, a table cell, a list item, a heading.
      "Read &#91;&#91;secret " + p + "&#93; now.",
      "Read \\[\\[secret " + p + "\\] now.",
      "Read <b>[</b>[secret " + p + "<b>]</b> now.",
      "Read \\[" + kLink + " secret\\]\\] now.",
      "| a | b |\n| - | - |\n| c | &#91;&#91;secret " + p + "&#93; |",
      "| a | b |\n| - | - |\n| c | <b>[[</b>secret " + p + "] |",
      "- item\n- &#91;&#91;secret " + p + "&#93;",
      "- item\n- <i>[</i>" + kLink + " secret]]",
      "## &#91;&#91;secret " + p + "&#93;",
      // Text shown apart from the run: a text field's, a tooltip.
      "<div><textarea>&#91;&#91;secret " + p + "&#93;</textarea></div>",
      "Read <b title=\"&#91;&#91;secret " + p + "&#93;\">this</b> now.",
      "Read [this](https://example.com/ \"[[secret " + p + "]\") now.",
  };
  for (const std::string& block : withheld) {
    const std::string out = withhold_what_a_reader_finds_local(text_of(block));
    EXPECT_EQ(out.find("secret"), std::string::npos) << block << ":\n" << out;
    EXPECT_NE(out.find("\n\nwords before\n\n"), std::string::npos) << block << ":\n" << out;
    EXPECT_NE(out.find("\n\nkept words\n"), std::string::npos) << block << ":\n" << out;
  }
  // A placeholder between brackets of its own shows nothing of the workspace: kept as written.
  const std::vector<std::string> kept = {
      "\\[" + kLink + "\\] <a href=\"https://github.com/o/r/graphs/contributors\">contributors</a>",
      "See \\[" + kLink + "\\] and \\[\\[" + p + "\\]\\] here.",
      "<div><b>[</b>" + kLink + "<b>]</b></div>",
      "| a | b |\n| - | - |\n| \\[" + kLink + "\\] | &#91;" + kAttachment + "&#93; |",
      "- \\[" + kLink + "\\] one\n- \\[" + kPath + "\\]] two",
      "Read \\[" + kLink + "\\] and more words]] here.",
  };
  for (const std::string& block : kept) {
    const std::string text = text_of(block);
    EXPECT_EQ(withhold_what_a_reader_finds_local(text), text) << block;
  }
  // The writer writes an HTML block's text from what it shows, and the text pass it runs on
  // that takes the decoded "[[" ... "]]" around a placeholder for a reference: its own
  // placeholder stands there instead, and still nothing of the workspace.
  EXPECT_EQ(withhold_what_a_reader_finds_local(
                text_of("<div>&#91;" + kLink + "&#93; and &#91;&#91;" + p + "&#93;&#93;</div>")),
            text_of("<div>" + p + " and " + p + "]</div>"));
}

}  // namespace
}  // namespace orbel::desktop::sharing
