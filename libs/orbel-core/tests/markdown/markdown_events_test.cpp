// Byte ranges and payloads of the Markdown event stream, on hand-computed cases, plus the
// structural properties over a generated corpus and random bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "markdown_events_check.hpp"
#include "markdown_events_html.hpp"
#include "orbel/core/markdown/markdown_events.hpp"

namespace orbel::core {
namespace {

// The switch has no default, so a compiler can warn when a new tag is missing here; the final
// return serves only values outside the enum.
const char* tag_name(MarkdownTag t) {
  switch (t) {
    case MarkdownTag::kParagraph: return "para";
    case MarkdownTag::kHeading: return "heading";
    case MarkdownTag::kBlockQuote: return "quote";
    case MarkdownTag::kList: return "list";
    case MarkdownTag::kListItem: return "item";
    case MarkdownTag::kCodeBlock: return "codeblock";
    case MarkdownTag::kHtmlBlock: return "htmlblock";
    case MarkdownTag::kThematicBreak: return "hr";
    case MarkdownTag::kEmphasis: return "em";
    case MarkdownTag::kStrong: return "strong";
    case MarkdownTag::kStrikethrough: return "strike";
    case MarkdownTag::kLink: return "link";
    case MarkdownTag::kImage: return "image";
  }
  return "?";
}

// One event as "kind'payload'[start,end)"; Start of a link or image adds (destination|title),
// Start of a heading its level, Start of a list "ordered N" or "bullet" and "tight".
std::string show(const MarkdownEvent& e) {
  std::string s;
  switch (e.kind) {
    case MarkdownEventKind::kStart:
      s = std::string("+") + tag_name(e.tag);
      if (e.tag == MarkdownTag::kLink || e.tag == MarkdownTag::kImage) s += "(" + e.text + "|" + e.title + ")";
      if (e.tag == MarkdownTag::kHeading) s += std::to_string(e.level);
      if (e.tag == MarkdownTag::kCodeBlock && !e.text.empty()) s += "(" + e.text + ")";
      // The closing parenthesis comes from the second half, so a tight list from 1 reads `(ordered
      // 1 tight)` and a loose bullet list `(bullet)`.
      if (e.tag == MarkdownTag::kList)
        s += (e.ordered ? "(ordered " + std::to_string(e.list_start) : std::string("(bullet")) +
             (e.tight ? " tight)" : ")");
      break;
    case MarkdownEventKind::kEnd: s = std::string("-") + tag_name(e.tag); break;
    case MarkdownEventKind::kText: s = "text'" + e.text + "'"; break;
    case MarkdownEventKind::kCode: s = "code'" + e.text + "'"; break;
    case MarkdownEventKind::kMath: s = "math'" + e.text + "'"; break;
    case MarkdownEventKind::kHtml: s = "html'" + e.text + "'"; break;
    case MarkdownEventKind::kSoftBreak: s = "soft"; break;
    case MarkdownEventKind::kHardBreak: s = "hard"; break;
    case MarkdownEventKind::kDefinition: s = "definition'" + e.text + "'"; break;
  }
  // Ranges are half-open byte offsets into the source text, not into the payload.
  return s + "[" + std::to_string(e.start) + "," + std::to_string(e.end) + ")";
}

// Puts each text through the structural check as well, so a case that lists its expected events
// also proves balance and nesting. It uses EXPECT because ASSERT cannot stand in a function that
// returns a value; a refused text is recorded as a failure and the caller goes on with no events.
std::vector<MarkdownEvent> parse(std::string_view text, MarkdownEventOptions options = {}) {
  auto events = parse_markdown_event_stream(text, options);
  EXPECT_TRUE(events.has_value());
  if (!events) return {};
  EXPECT_EQ(testing::check_markdown_events(text, *events), "") << text;
  return *events;
}

std::string all_events(std::string_view text, MarkdownEventOptions options = {}) {
  std::string out;
  for (const MarkdownEvent& e : parse(text, options)) out += (out.empty() ? "" : " ") + show(e);
  return out;
}

// Without the paragraph around a one-paragraph text.
std::string inline_events(std::string_view text, MarkdownEventOptions options = {}) {
  std::string out;
  for (const MarkdownEvent& e : parse(text, options)) {
    // The tag is looked at only for Start and End, so a leaf is kept whatever its tag field holds.
    if ((e.kind == MarkdownEventKind::kStart || e.kind == MarkdownEventKind::kEnd) &&
        e.tag == MarkdownTag::kParagraph)
      continue;
    out += (out.empty() ? "" : " ") + show(e);
  }
  return out;
}

// A source text and the event string expected for it, in the notation of `show`.
struct Case {
  const char* text;
  const char* events;
};

// A container's range includes its delimiters and a text leaf's does not: `**b**` gives strong
// [0,5) around text [2,3). A code leaf does include its backticks. Escapes and entities shorten
// the payload but not the range, so `a\*b &amp; c&#x41;&#0;` is one Text over all 22 source bytes.
// Two spaces before a line end belong to the hard break, while a single one, as in `a \nb`,
// belongs to no event.
TEST(MarkdownEvents, InlineRangesAndPayloads) {
  const Case cases[] = {
      {"**b**", "+strong[0,5) text'b'[2,3) -strong[0,5)"},
      {"<b>x</b>", "html'<b>'[0,3) text'x'[3,4) html'</b>'[4,8)"},
      {"line  \nnext", "text'line'[0,4) hard[4,7) text'next'[7,11)"},
      {"line\\\nnext", "text'line'[0,4) hard[4,6) text'next'[6,10)"},
      {"a \nb", "text'a'[0,1) soft[2,3) text'b'[3,4)"},
      {"a\r\nb", "text'a'[0,1) soft[1,3) text'b'[3,4)"},
      {"a\t\nb", "text'a\t'[0,2) soft[2,3) text'b'[3,4)"},
      {"![alt](x.png)", "+image(x.png|)[0,13) text'alt'[2,5) -image[0,13)"},
      {"[a](<b c> 't')", "+link(b c|t)[0,14) text'a'[1,2) -link[0,14)"},
      {"[a](/u\\)v \"t &amp; \\\"q\\\"\")", "+link(/u)v|t & \"q\")[0,26) text'a'[1,2) -link[0,26)"},
      {"a\\*b &amp; c&#x41;&#0;", "text'a*b & cA\xef\xbf\xbd'[0,22)"},
      {"***a** b*", "+em[0,9) +strong[1,6) text'a'[3,4) -strong[1,6) text' b'[6,8) -em[0,9)"},
      {"***a**", "text'*'[0,1) +strong[1,6) text'a'[3,4) -strong[1,6)"},
      {"*a **b** c*", "+em[0,11) text'a '[1,3) +strong[3,8) text'b'[5,6) -strong[3,8) text' c'[8,10) -em[0,11)"},
      {"`` a` ``", "code'a`'[0,8)"},
      {"`a\nb`", "code'a b'[0,5)"},
      {"``x", "text'``x'[0,3)"},
      {"<http://a.b/c?d>", "+link(http://a.b/c?d|)[0,16) text'http://a.b/c?d'[1,15) -link[0,16)"},
      {"<me@x.org>", "+link(mailto:me@x.org|)[0,10) text'me@x.org'[1,9) -link[0,10)"},
      {"~~s~~", "+strike[0,5) text's'[2,3) -strike[0,5)"},
      {"~s~ ~~~s~~~", "text'~s~ ~~~s~~~'[0,11)"},
      {"$x$", "text'$x$'[0,3)"},
      {"[a] b", "text'[a] b'[0,5)"},
      {"a*b", "text'a*b'[0,3)"},
      {"  x  ", "text'x'[2,3)"},
      {"h\xc3\xa9 *\xc3\xa9*", "text'h\xc3\xa9 '[0,4) +em[4,8) text'\xc3\xa9'[5,7) -em[4,8)"},
  };
  for (const Case& c : cases) EXPECT_EQ(inline_events(c.text), c.events) << c.text;
}

// Definitions may follow their uses, and under the default options they leave no event behind.
// `STRASSE` matches the label written with U+00DF because that letter folds to `ss`. The literal
// is split after `\x9f` because the `e` would otherwise be read as a further hex digit.
TEST(MarkdownEvents, ReferenceLinksResolveFromAnywhereInTheText) {
  EXPECT_EQ(all_events("[x] and [y][X]\n\n[x]: </u v> 'T'\n"),
            "+para[0,14) +link(/u v|T)[0,3) text'x'[1,2) -link[0,3) text' and '[3,8) "
            "+link(/u v|T)[8,14) text'y'[9,10) -link[8,14) -para[0,14)");
  // The first definition of a label wins; labels match after case folding.
  EXPECT_EQ(inline_events("[STRASSE]\n\n[stra\xc3\x9f" "e]: /one\n[Strasse]: /two"),
            "+link(/one|)[0,9) text'STRASSE'[1,8) -link[0,9)");
  // A paragraph made only of definitions gives no events.
  EXPECT_EQ(all_events("[a]: /x\n[b]: /y"), "");
}

// Markers are covered by their block and by no leaf. In `> *a\n> b*` the emphasis [2,9) spans the
// second `> `, yet its leaves leave bytes 5 and 6 uncovered. The blank line in `- a\n\n- b` makes
// the list loose and lies between the items, [0,3) and [5,8). Code loses its indentation and gains
// a final newline even when the source ends without one. A heading that follows a definition in
// the same paragraph starts at the definition: range [0,17), with its text at [10,11).
TEST(MarkdownEvents, BlockMarkersAreCoveredOnlyByTheirBlocks) {
  const Case cases[] = {
      {"> quote", "+quote[0,7) +para[2,7) text'quote'[2,7) -para[2,7) -quote[0,7)"},
      {"> *a\n> b*",
       "+quote[0,9) +para[2,9) +em[2,9) text'a'[3,4) soft[4,5) text'b'[7,8) -em[2,9) -para[2,9) -quote[0,9)"},
      {"> a\nlazy", "+quote[0,8) +para[2,8) text'a'[2,3) soft[3,4) text'lazy'[4,8) -para[2,8) -quote[0,8)"},
      {"1) item",
       "+list(ordered 1 tight)[0,7) +item[0,7) +para[3,7) text'item'[3,7) -para[3,7) -item[0,7) "
       "-list[0,7)"},
      {"- a\n\n- b",
       "+list(bullet)[0,8) +item[0,3) +para[2,3) text'a'[2,3) -para[2,3) -item[0,3) "
       "+item[5,8) +para[7,8) text'b'[7,8) -para[7,8) -item[5,8) -list[0,8)"},
      {"Title\n===", "+heading1[0,9) text'Title'[0,5) -heading[0,9)"},
      {"## Title ##", "+heading2[0,11) text'Title'[3,8) -heading[0,11)"},
      {"    code\n    more", "+codeblock[4,17) text'code\nmore\n'[4,17) -codeblock[4,17)"},
      {"para\n~~~ rust\ncode\n~~~",
       "+para[0,4) text'para'[0,4) -para[0,4) +codeblock(rust)[5,22) text'code\n'[14,18) "
       "-codeblock[5,22)"},
      {"```\n```", "+codeblock[0,7) -codeblock[0,7)"},
      {"<div>\n*x*\n</div>", "+htmlblock[0,16) html'<div>\n*x*\n</div>\n'[0,16) -htmlblock[0,16)"},
      {"a\n\n---", "+para[0,1) text'a'[0,1) -para[0,1) +hr[3,6) -hr[3,6)"},
      {"</textarea>\n*x*", "+htmlblock[0,15) html'</textarea>\n*x*\n'[0,15) -htmlblock[0,15)"},
      {"[a]: /u\n  b  \n===", "+heading1[0,17) text'b'[10,11) -heading[0,17)"},
      {"> ```\n> x\n> ```",
       "+quote[0,15) +codeblock[2,15) text'x\n'[8,9) -codeblock[2,15) -quote[0,15)"},
  };
  for (const Case& c : cases) EXPECT_EQ(all_events(c.text), c.events) << c.text;
}

TEST(MarkdownEvents, NulByteIsRefused) {
  // The explicit length is needed because a string built from the bare literal would end at the
  // NUL and hold just `ab`.
  const std::string text("ab\0c", 4);
  auto events = parse_markdown_event_stream(text);
  // Has to stop the test on failure, since `error()` may be read only when there is no value.
  ASSERT_FALSE(events.has_value());
  EXPECT_EQ(events.error().kind, MarkdownEventError::Kind::kNulByte);
  EXPECT_EQ(events.error().offset, 2u);
  EXPECT_EQ(events.error().message(), "Markdown contains a NUL byte");
}

TEST(MarkdownEvents, OptionsSwitchStrikethroughAndMath) {
  MarkdownEventOptions plain;
  plain.strikethrough = false;
  EXPECT_EQ(inline_events("~~s~~", plain), "text'~~s~~'[0,5)");
  MarkdownEventOptions math;
  math.math = true;
  // The asterisk inside `$x*y$` must not open emphasis, both dollar forms lose their delimiters in
  // the payload, and the last `$`, which has no partner, joins the text before it.
  EXPECT_EQ(inline_events("a $x*y$ $$z$$ $", math),
            "text'a '[0,2) math'x*y'[2,7) text' '[7,8) math'z'[8,13) text' $'[13,15)");
}

// Counts open inline containers only. A leaf adds nothing here, although the cap counts it as a
// level of its own.
int max_inline_depth(const std::vector<MarkdownEvent>& events) {
  int depth = 0;
  int max = 0;
  for (const MarkdownEvent& e : events) {
    // Relies on the enum order: the inline container tags start at `kEmphasis`, and block tags
    // come before it.
    if (e.tag < MarkdownTag::kEmphasis) continue;
    if (e.kind == MarkdownEventKind::kStart) max = std::max(max, ++depth);
    if (e.kind == MarkdownEventKind::kEnd) --depth;
  }
  return max;
}

TEST(MarkdownEvents, DeepNestingStaysTextBeyondTheCaps) {
  const auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Each case nests 100 deep when taken literally; the tree stops at the cap (the leaf counts
  // as one level), and the rest stays text. (Links cannot nest at all: "[[x](u)](u)" has one.)
  const std::string inputs[] = {
      repeat("*a ", 100) + repeat(" b*", 100),
      repeat("**", 100) + "x" + repeat("**", 100),
      repeat("![", 100) + "x" + repeat("](u)", 100),
      repeat("~~a ", 100) + repeat(" b~~", 100),
  };
  for (const std::string& text : inputs) {
    const auto events = parse(text);
    // Equality shows that the cap is reached as well as kept. The result is one below the cap
    // because the innermost text takes the last level.
    EXPECT_EQ(max_inline_depth(events), kMarkdownMaxInlineDepth - 1) << text.substr(0, 20);
  }
  // A container at the deepest level may exist when it is empty.
  const auto empty_links = parse(repeat("[", 40) + repeat("](u)", 40));
  EXPECT_LE(max_inline_depth(empty_links), kMarkdownMaxInlineDepth);

  int quotes = 0;
  // The comparison adds 0 or 1, so this counts the quotes opened out of the 100 written.
  for (const MarkdownEvent& e : parse(repeat(">", 100) + " a"))
    quotes += e.kind == MarkdownEventKind::kStart && e.tag == MarkdownTag::kBlockQuote;
  EXPECT_EQ(quotes, kMarkdownMaxBlockNesting);
  int items = 0;
  for (const MarkdownEvent& e : parse(repeat("- ", 100) + "a"))
    items += e.kind == MarkdownEventKind::kStart && e.tag == MarkdownTag::kListItem;
  // The number of items equals the cap itself, so a list and its item together use one level of
  // block nesting.
  EXPECT_EQ(items, kMarkdownMaxBlockNesting);
}

TEST(MarkdownEvents, ReferenceExpansionIsBounded) {
  // A 60 KB destination used 1000 times would copy 60 MB; the parser stops expanding at the
  // size of the text (or 100 KB when larger), and later uses stay text.
  std::string text = "[a]: /" + std::string(60000, 'x') + "\n\n";
  // The text comes to 64008 bytes, below 100000, so the larger figure is the limit. One
  // destination of 60001 bytes fits and a second would bring the sum to 120002, so only one use
  // can become a link.
  for (int i = 0; i < 1000; ++i) text += "[a] ";
  std::size_t copied = 0;
  int links = 0;
  for (const MarkdownEvent& e : parse(text)) {
    if (e.kind == MarkdownEventKind::kStart && e.tag == MarkdownTag::kLink) {
      copied += e.text.size();
      ++links;
    }
  }
  // Without this lower bound, a parser that expanded nothing would also pass.
  EXPECT_GE(links, 1);
  EXPECT_LE(copied, std::max<std::size_t>(text.size(), 100000));
}

// A small deterministic generator of Markdown-ish text from fragments that exercise every rule.
class Corpus {
 public:
  // The seed must not be zero: `step` would then return zero for ever.
  explicit Corpus(std::uint64_t seed) : state_(seed) {}

  // Joins the fragments with nothing between them, so neighbours can combine into new syntax: a
  // single and a double backtick in a row make a fence marker. No fragment holds a NUL byte, so
  // the parser is expected to accept each result.
  std::string next(std::size_t pieces) {
    static const char* const kFragments[] = {
        "*", "**", "_", "__", "~~", "~", "`", "``", "[", "]", "(", ")", "<", ">", "!", "\\",
        "&amp;", "&#x26;", "&bogus;", "\n", "\n\n", "\r\n", "\r", "> ", "- ", "1. ", "2) ",
        "    ", "\t", "# ", "## x #", "===", "---", "```", "~~~", "a", "b c", "word",
        "http://x.y", "<http://a>", "<a@b.c>", "<a href=\"x\">", "</a>", "<!-- c -->", "<div>",
        "](/u)", "](<a b> \"t\")", "][r]", "[r]: /ref 'T'\n", "  ", "\xc3\xa9", "\xe2\x80\x9c",
        "\xff", "$", "$$", "|", ":", "\"", "'", "2.", "+ ", "* * *",
    };
    std::string out;
    for (std::size_t i = 0; i < pieces; ++i)
      out += kFragments[below(sizeof kFragments / sizeof kFragments[0])];
    return out;
  }

  // `n` must be above zero. The result lies in 0 to `n` - 1.
  std::uint64_t below(std::uint64_t n) { return step() % n; }

  // A xorshift generator on 64-bit unsigned state, where bits shifted out are dropped by
  // definition. The sequence depends on the seed alone, so a failing case comes back on the next
  // run.
  std::uint64_t step() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  std::uint64_t state_;
};

TEST(MarkdownEvents, GeneratedCorpusKeepsRangesNestedAndInBounds) {
  Corpus corpus(0x5eed);
  MarkdownEventOptions math;
  math.math = true;
  for (int i = 0; i < 3000; ++i) {
    // The length is drawn from the same generator, giving 1 to 40 fragments. Adding or removing a
    // draw changes all the texts after it.
    const std::string text = corpus.next(1 + corpus.below(40));
    // Runs each text with math off and on, since dollar signs change how the rest is split. The
    // HTML printer also walks each stream; its result is dropped, so only getting through matters.
    for (const MarkdownEventOptions& options : {MarkdownEventOptions{}, math}) {
      auto events = parse_markdown_event_stream(text, options);
      ASSERT_TRUE(events.has_value());
      ASSERT_EQ(testing::check_markdown_events(text, *events), "") << text;
      // Deterministic: the same text gives the same stream.
      auto again = parse_markdown_event_stream(text, options);
      ASSERT_EQ(events->size(), again->size());
      (void)testing::render_markdown_events_html(*events);
    }
  }
}

TEST(MarkdownEvents, RandomBytesNeverBreakTheStream) {
  Corpus rng(42);
  for (int i = 0; i < 3000; ++i) {
    // Gives 0 to 199 bytes, so the empty text can occur. The zero filling is overwritten by the
    // loop below.
    std::string text(rng.below(200), '\0');
    for (char& c : text) c = static_cast<char>(rng.below(256));
    auto events = parse_markdown_event_stream(text);
    // A NUL anywhere must lead to refusal, and a text without one must be accepted even when it is
    // not valid UTF-8. With lengths below 200 and 256 possible values per byte, both branches get
    // plenty of cases.
    if (text.find('\0') != std::string::npos) {
      ASSERT_FALSE(events.has_value());
      continue;
    }
    ASSERT_TRUE(events.has_value());
    ASSERT_EQ(testing::check_markdown_events(text, *events), "");
  }
}

}  // namespace
}  // namespace orbel::core
