// The public copy's pages as the real readers write them. Each copy is published on the
// production path (a document through build_public_share_markdown, or Markdown text through the
// reader check) and handed to share_readers.cjs, which renders it with markdown-it 10 and 15,
// commonmark.js 0.31, cmark 0.30 and cmark-gfm with each extension set its hosts use (GitHub's
// with its autolinks), parses every page with parse5 as a fragment and as a document, and judges
// every node: each element and attribute is one the raw HTML writer may write (its policy,
// kept_elements) or one the reader's renderer writes for Markdown, with the values it writes; no
// event handler, no style but a renderer's table alignment, no script-like or foreign element,
// no comment or declaration, and every address "#..." or an http(s) URL. Each reader's raw HTML
// nodes must also be tags in the writer's one spelling.
//
// KEZ_ORBEL_SHARE_READERS_SEED (default 3; 0: from the clock) and KEZ_ORBEL_SHARE_READERS_COUNT
// (default 300) set the random documents; the seed is printed on failure.
// KEZ_ORBEL_SHARE_READERS_FILE judges one file's text instead.
// KEZ_ORBEL_SHARE_READERS_KEEP names a folder to keep the script's input and output in.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <ranges>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbel/core/document/model.hpp"
#include "orbel/core/json/json.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "orbel/testing/temp_dir.hpp"
#include "sharing/share_documents.hpp"
#include "sharing/share_html_writer.hpp"
#include "sharing/share_markdown.hpp"
#include "sharing/share_reader_check.hpp"

#ifndef KEZ_ORBEL_NODE
#define KEZ_ORBEL_NODE "node"
#endif

namespace orbel::desktop::sharing {
namespace {

using namespace test_documents;

// The readers, as share_readers.cjs names them.
constexpr std::string_view kMarkdownIt10 = "markdown-it 10";
constexpr std::string_view kMarkdownIt15 = "markdown-it 15";
constexpr std::string_view kCommonmarkJs = "commonmark.js 0.31";
constexpr std::string_view kCmark = "cmark 0.30";
constexpr std::string_view kGfm = "cmark-gfm table strikethrough";
constexpr std::string_view kGfmFiltered = "cmark-gfm table strikethrough tagfilter";
constexpr std::string_view kGitHub = "cmark-gfm table strikethrough autolink tagfilter tasklist";
constexpr std::string_view kGfmWithoutTables = "cmark-gfm strikethrough";
constexpr std::string_view kGfmFootnotes = "cmark-gfm footnotes table strikethrough";
constexpr std::string_view kEveryReader[] = {
    kMarkdownIt10, kMarkdownIt15, kCommonmarkJs,     kCmark,       kGfm,
    kGfmFiltered,  kGitHub,       kGfmWithoutTables, kGfmFootnotes};
// The readers without GFM's tag filter, which shows some raw HTML as text.
constexpr std::string_view kUnfilteredReaders[] = {
    kMarkdownIt10, kMarkdownIt15, kCommonmarkJs, kCmark, kGfm, kGfmWithoutTables, kGfmFootnotes};
// The readers whose raw HTML nodes the script reads from their own trees: all but the tag
// filter's set alone, whose tree is kGfm's.
constexpr std::string_view kTreeReaders[] = {
    kMarkdownIt10, kMarkdownIt15, kCommonmarkJs,     kCmark,
    kGfm,          kGitHub,       kGfmWithoutTables, kGfmFootnotes};

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned long setting(const char* name, unsigned long fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtoul(value, nullptr, 10) : fallback;
}

// The writer's policy, as the script takes it.
std::string policy_json() {
  std::string out = "{\"elements\":{";
  bool first = true;
  for (const KeptElement& element : kept_elements()) {
    if (!first) out += ",";
    first = false;
    core::write_json_string(out, element.name);
    out += ":[";
    for (std::size_t k = 0; k < element.attributes.size(); ++k) {
      if (k > 0) out += ",";
      core::write_json_string(out, element.attributes[k]);
    }
    out += "]";
  }
  out += "},\"everywhere\":[";
  for (std::size_t k = 0; k < std::size(kKeptEverywhere); ++k) {
    if (k > 0) out += ",";
    core::write_json_string(out, kKeptEverywhere[k]);
  }
  out += "],\"valueSafe\":";
  core::write_json_string(out, kValueSafe);
  out += ",\"placeholders\":[";
  for (std::size_t k = 0; k < std::size(kPlaceholders); ++k) {
    if (k > 0) out += ",";
    core::write_json_string(out, kPlaceholders[k]);
  }
  return out + "]}";
}

// --- publishing -------------------------------------------------------------------------------

// One published copy: where it comes from (for the report), its Markdown, and what each of its
// pages must hold ("strong", "a[href]", "a[id=x]": share_readers.cjs's expectations).
struct Copy {
  std::string id;
  std::string markdown;
  std::vector<std::string> expect = {};
  std::string source = {};  // what was published, where it was generated
};

// Markdown text imported as a document and published whole.
std::string published_document(std::string_view markdown, std::string title = "T") {
  auto blocks = core::parse_markdown_blocks(markdown);
  EXPECT_TRUE(blocks.has_value()) << markdown;
  core::Document document;
  document.title = std::move(title);
  if (blocks) document.blocks = std::move(*blocks);
  return build_public_share_markdown(document);
}

// Markdown text published as the reader check leaves it (containers the block model has no
// form for: nested quotes and items, HTML blocks inside them).
std::string published_text(std::string_view markdown) {
  return withhold_what_a_reader_finds_local("# T\n\n" + std::string(markdown));
}

// Both ways, each its own copy.
void publish_both_ways(std::vector<Copy>& into, const std::string& id, std::string_view markdown,
                       const std::vector<std::string>& expect = {}) {
  into.push_back({id + " (as a document)", published_document(markdown), expect});
  into.push_back({id + " (as text)", published_text(markdown), expect});
}

// --- the pages --------------------------------------------------------------------------------

struct Finding {
  std::string reader;
  std::string kind;
  std::string node;
  std::string fragment;
};

// Every copy's findings, from one run of share_readers.cjs (starting Node.js and the readers
// costs more than judging a copy). A script that does not run fails the test: a missing reader
// must not pass for a page without findings.
std::vector<std::vector<Finding>> judge_pages(const std::vector<Copy>& copies) {
  testing::TempDir dir("share-readers");
  {
    std::ofstream policy(dir / "policy.json", std::ios::binary);
    policy << policy_json();
    std::ofstream in(dir / "in.jsonl", std::ios::binary);
    for (const Copy& copy : copies) {
      std::string line = "{\"id\":";
      core::write_json_string(line, copy.id);
      line += ",\"markdown\":";
      core::write_json_string(line, copy.markdown);
      if (!copy.expect.empty()) {
        line += ",\"expect\":[";
        for (std::size_t k = 0; k < copy.expect.size(); ++k) {
          if (k > 0) line += ",";
          core::write_json_string(line, copy.expect[k]);
        }
        line += "]";
      }
      in << line << "}\n";
    }
  }
  const std::string script =
      (std::filesystem::path(__FILE__).parent_path() / "share_readers.cjs").string();
  const std::string command =
      shell_quoted(KEZ_ORBEL_NODE) + " " + shell_quoted(script) + " " +
      shell_quoted(KEZ_ORBEL_READERS_NODE_MODULES) + " " + shell_quoted(dir / "policy.json") +
      " < " + shell_quoted(dir / "in.jsonl") + " > " + shell_quoted(dir / "out.jsonl") + " 2> " +
      shell_quoted(dir / "err.txt");
  const int status = std::system(command.c_str());
  if (const char* keep = std::getenv("KEZ_ORBEL_SHARE_READERS_KEEP"); keep != nullptr && *keep) {
    std::error_code error;
    for (const char* name : {"policy.json", "in.jsonl", "out.jsonl"}) {
      std::filesystem::copy_file(dir / name, std::filesystem::path(keep) / name,
                                 std::filesystem::copy_options::overwrite_existing, error);
    }
  }
  std::vector<std::vector<Finding>> out(copies.size());
  if (status != 0) {
    ADD_FAILURE() << "share_readers.cjs did not run (" << status << "): " << command << "\n"
                  << read_whole(dir / "err.txt");
    return out;
  }
  std::istringstream lines(read_whole(dir / "out.jsonl"));
  std::size_t k = 0;
  for (std::string line; std::getline(lines, line); ++k) {
    auto value = core::parse_json(line);
    const core::JsonValue* findings =
        value && value->is_object() ? value->as_object().find("findings") : nullptr;
    if (k >= out.size() || findings == nullptr || !findings->is_array()) {
      ADD_FAILURE() << "unreadable share_readers.cjs line: " << line;
      return out;
    }
    for (const core::JsonValue& item : findings->as_array()) {
      const core::JsonObject& f = item.as_object();
      out[k].push_back({f.find("reader")->as_string(), f.find("kind")->as_string(),
                        f.find("node")->as_string(), f.find("fragment")->as_string()});
    }
  }
  EXPECT_EQ(k, copies.size()) << "share_readers.cjs answered for fewer copies\n"
                              << read_whole(dir / "err.txt");
  return out;
}

std::string quoted(std::string_view text, std::size_t most = 400) {
  std::string out;
  core::write_json_string(out, text.substr(0, most));
  return text.size() > most ? out + "..." : out;
}

// One copy's findings, the readers of each finding together.
std::string describe(const std::vector<Finding>& findings) {
  std::map<std::pair<std::string, std::string>, std::pair<std::vector<std::string>, std::string>>
      merged;
  for (const Finding& f : findings) {
    auto& [readers, fragment] = merged[{f.kind, f.node}];
    readers.push_back(f.reader);
    if (fragment.empty()) fragment = f.fragment;
  }
  std::string out;
  for (const auto& [what, where] : merged) {
    out += "    " + what.first + ": " + quoted(what.second, 300) + "\n      readers:";
    for (const std::string& reader : where.first) out += " [" + reader + "]";
    out += "\n      page: " + quoted(where.second, 300) + "\n";
  }
  return out;
}

// The failing copies (the shortest `most` of them in full) and the count by reader and kind.
std::string report(const std::vector<Copy>& copies, const std::vector<std::vector<Finding>>& found,
                   std::size_t most = 8) {
  std::map<std::string, std::size_t> by_kind;
  std::vector<std::size_t> failing;
  for (std::size_t k = 0; k < found.size(); ++k) {
    if (found[k].empty()) continue;
    failing.push_back(k);
    std::set<std::string> kinds;
    for (const Finding& f : found[k]) kinds.insert(f.reader + ": " + f.kind);
    for (const std::string& kind : kinds) ++by_kind[kind];
  }
  std::string out = std::to_string(failing.size()) + " of " + std::to_string(copies.size()) +
                    " copies hold what the writer did not write\n";
  for (const auto& [kind, count] : by_kind) {
    out += "  " + kind + ": " + std::to_string(count) + " copies\n";
  }
  std::stable_sort(failing.begin(), failing.end(), [&](std::size_t a, std::size_t b) {
    return copies[a].markdown.size() < copies[b].markdown.size();
  });
  if (failing.size() > most) failing.resize(most);
  std::sort(failing.begin(), failing.end());
  for (const std::size_t k : failing) {
    out += copies[k].id + "\n" +
           (copies[k].source.empty() ? "" : "  source: " + quoted(copies[k].source, 20000) + "\n") +
           "  copy: " + quoted(copies[k].markdown, 800) + "\n" + describe(found[k]);
  }
  return out;
}

std::size_t failing_count(const std::vector<std::vector<Finding>>& found) {
  return static_cast<std::size_t>(
      std::count_if(found.begin(), found.end(), [](const auto& f) { return !f.empty(); }));
}

bool reports(const std::vector<Finding>& findings, std::string_view reader, std::string_view kind) {
  return std::any_of(findings.begin(), findings.end(),
                     [&](const Finding& f) { return f.reader == reader && f.kind == kind; });
}

// --- shapes that readers and browsers end apart ----------------------------------------------

// Shapes of one line, each put in every container a line of text may stand in.
constexpr std::string_view kLineShapes[] = {
    // A processing instruction or CDATA section holding ">" that a browser ends at its first
    // ">", with a tag's quote opened inside it that a bare address's link then closes.
    "Read <?x > <details data-u=1 title=\"?> www.a.example/open/ontoggle=alert(1)// done.",
    "Read <?x > <details data-u=1 title=\"?> https://a.example/open/ontoggle=alert(1)// done.",
    "Read <?x > <details data-u=1 title=\"?> me@a.example/open/ontoggle=alert(1)// done.",
    "Read <![CDATA[ > <details data-u=1 title=\"]]> www.a.example/open/ontoggle=alert(1)// done.",
    "Read <!x > <details data-u=1 title=\"> https://a.example/open/ontoggle=alert(1)// done.",
    // The same quote closed by a link's destination, inline or through a definition.
    "Read <?x > <details data-u=1 title='?> [t](https://a.example/x'/open/ontoggle=alert(1)//) "
    "and <i x=''> done.",
    "Read <?x > <details data-u=1 title='?> [t][r] and <i x=''> done.",
    // HTML in an image's description, which its alt text shows as text.
    "Read ![x <b y=\" data-u=1 onerror=alert(1) \">](https://a.example/p.png) done.",
    "Read [x <b y=\" data-u=1 onerror=alert(1) \">](https://a.example/) done.",
    // A style sheet whose comment leaves a lone quote, and a bare address after it.
    "Read <style>/* \" */</style> www.a.example/open/onerror=alert(1)// done.",
    "Read <b title=\"x\"><style>b{}/* \" */</style> https://a.example/?ontoggle=alert(1)// done.",
    "Read <!-- \" --> <details data-u=1 title=\"--> www.a.example/open/ontoggle=alert(1)// done.",
    // Comments and declarations that only CommonMark 0.31 reads as such (markdown-it 15 and
    // commonmark.js), text to the others.
    "Read <!--> <details data-u=1 title=\"--> www.a.example/open/ontoggle=alert(1)// done.",
    "Read <!---> <b title=\"x\"> https://a.example/open/ontoggle=alert(1)// done.",
    // A bare address that GFM's autolinks take on through a line tabulation or a form feed, and
    // a backtick with it that the readings without autolinks pair into a code span.
    "Read https://a.example/x\vy`z <img src=x onerror=alert(1)> ` done.",
    "Read www.a.example/x\fy`z <img src=x onerror=alert(1)> ` done.",
};

// The definition the shapes' reference links use, as a block of its own.
constexpr std::string_view kDefinition = "[r]: https://a.example/x'/open/ontoggle=alert(1)//";

// Every container a line of text may stand in.
struct Container {
  std::string_view name;
  std::string_view before;
  std::string_view after;
};
constexpr Container kContainers[] = {
    {"paragraph", "", ""},
    {"table cell", "| ", " | b |\n|---|---|\n| c | d |"},
    {"table body cell", "| a | b |\n|:--|--:|\n| c | ", " |"},
    {"heading", "## ", ""},
    {"quote", "> ", ""},
    {"list item", "- ", ""},
    {"task item", "- [ ] ", ""},
    {"numbered item", "3. ", ""},
    {"footnote", "See[^n].\n\n[^n]: ", ""},
};

// Table rows that readers without tables (and markdown-it 10, whose code spans take a "|") read
// otherwise than GFM: a tag cut by a "|" into two cells, cells past the header's count (which GFM
// drops), a tag whose blank is one that only the JavaScript readers take for one (a no-break
// space, a form feed).
constexpr std::string_view kRowShapes[] = {
    "| a | b |\n|---|---|\n| <b\xC2\xA0x onclick=\"a|b\"> | x |\n",
    "| a | b |\n|---|---|\n| <b\flang=\"a|b\" onclick=alert(1)> | x |\n",
    "| a |\n|---|\n| x | <b\xC2\xA0x onclick=alert(1)> |\n",
    "| a | b |\n|---|---|\n| Become` | ` x | <b\xC2\xA0x onclick=alert(1)> |\n",
    "| a | b |\n|---|---|\n| x | y | <!-- \" --> |\n",
    "| a | b |\n|---|---|\n| ` | ` <?x > <details data-u=1 title=\"?> ` | ` |\n",
};

// Prettier's way of writing tags: a tag's ">" on the line after its name or its attributes.
constexpr std::string_view kPrettier = "<div>\n<b\n>Become</b>\n</div>\n";
constexpr std::string_view kPrettierShapes[] = {
    kPrettier,
    "<div align=\"center\">\n<img\n  src=\"https://a.example/logo.png\"\n  alt=\"Logo\"\n/>\n"
    "<h1\n>Become a sponsor</h1\n>\n</div>\n",
    "Read <b\n>Become</b\n> done.\n",
    "> <div>\n> <b\n> >Become</b>\n> </div>\n",
    "- <div>\n  <b\n  >Become</b>\n  </div>\n",
};

// Blocks that only their end marker ends, ended on a fence line, over an internal reference: the
// import ends each at its first line and reads the fence lines as empty code, so the reference
// becomes text, written escaped; cmark-gfm's block runs to the marker and the second fence opens
// code that shows the escaped name as written.
constexpr std::string_view kOpenersOverFences[] = {"<!--\n```-->",        "<?x\n```?>",
                                                   "<!X\n```>",           "<![CDATA[\n```]]>",
                                                   "<pre>\n```</pre>",    "<script>\n```</script>",
                                                   "<style>\n```</style>"};

std::vector<Copy> known_shape_copies() {
  std::vector<Copy> out;
  for (const std::string_view shape : kLineShapes) {
    for (const Container& container : kContainers) {
      std::string markdown =
          std::string(container.before) + std::string(shape) + std::string(container.after);
      markdown += "\n\n" + std::string(kDefinition) + "\n";
      publish_both_ways(out, std::string(container.name) + ": " + quoted(shape), markdown);
    }
    // As the document's title, which becomes its first heading.
    out.push_back({"title: " + quoted(shape), published_document("Body.\n", std::string(shape))});
  }
  for (const std::string_view shape : kRowShapes) {
    publish_both_ways(out, "table row: " + quoted(shape), shape);
  }
  for (const std::string_view shape : kPrettierShapes) {
    publish_both_ways(out, "prettier: " + quoted(shape), shape);
  }
  for (const std::string_view opener : kOpenersOverFences) {
    const std::string markdown = std::string(opener) + "\n```\n[[My secret note]]\n";
    publish_both_ways(out, "opener over a fence: " + quoted(opener), markdown);
    // The rendered text as the check alone judges it, the passes' share left out.
    const auto blocks = core::parse_markdown_blocks(markdown);
    if (!blocks) continue;  // published_document failed the test already
    out.push_back({"opener over a fence, rendered: " + quoted(opener),
                   published_text(core::render_blocks_markdown(*blocks))});
  }
  // Raw HTML nodes as the editor stores them, in the blocks that hold inline content.
  const auto pieces = [] {
    return std::vector<core::InlineNode>{
        text_node("Read "), raw_node("<?x > <details data-u=1 title=\"?>"),
        text_node(" www.a.example/open/ontoggle=alert(1)// done.")};
  };
  const std::pair<std::string, core::Block> stored[] = {
      {"stored paragraph", inline_block(core::BlockKind::Paragraph, pieces())},
      {"stored heading", inline_block(core::BlockKind::Heading2, pieces())},
      {"stored quote", inline_block(core::BlockKind::Quote, pieces())},
      {"stored table", table_block(std::vector<std::vector<std::vector<core::InlineNode>>>{
                           {{text_node("a")}, {text_node("b")}}, {pieces(), {text_node("d")}}})},
      {"stored link text",
       inline_block(
           core::BlockKind::Paragraph,
           {text_node("Read "),
            link_around("https://a.example/",
                        {text_node("t "), raw_node("<b y=\" data-u=1 onerror=alert(1) \">")}),
            text_node(" done.")})},
      {"stored image",
       inline_block(core::BlockKind::Paragraph,
                    {link_node("https://a.example/p.png", "x <b y=\" data-u=1 onerror=alert(1) \">",
                               "", true)})},
  };
  for (const auto& [name, block] : stored) {
    out.push_back({name, build_public_share_markdown(document_of("T", {block}))});
  }
  return out;
}

TEST(ShareReaderPagesTest, KnownShapesReachEveryReaderAsTheWriterWroteThem) {
  const std::vector<Copy> copies = known_shape_copies();
  const auto found = judge_pages(copies);
  EXPECT_EQ(failing_count(found), 0u) << report(copies, found, 40);
}

// Code spans holding U+2028 or U+2029, which JavaScript's "." does not match (commonmark.js's
// fence opener looks past its backticks with it), at every place among runs of one to four
// backticks: each in a block of its own (at a line's start, after a soft break, behind a list
// item's or a quote's marker, inside a line), code blocks with raw tags after it, published as a
// document. No reader's page holds a tag, and the span reads back whole on every page, but where
// its text holds runs of one and two backticks and the character before its first backtick: a
// line opening with three is the copy's then, which the check withholds.
TEST(ShareReaderPagesTest, CodeSpansHoldingLineTerminatorsReachEveryReaderAsWritten) {
  static constexpr std::string_view kCores[] = {"x`y", "x``y", "`x``", "x`y``z```w",
                                                "````x```y``z`"};
  using core::BlockKind;
  struct Place {
    std::string_view name;
    BlockKind kind;
    std::vector<core::InlineNode> before, after;
  };
  const std::vector<Place> places = {
      {"a paragraph's start", BlockKind::Paragraph, {}, {}},
      {"after a soft break", BlockKind::Paragraph, {text_node("Read"), soft_break_node()}, {}},
      {"inside a line", BlockKind::Paragraph, {text_node("Read ")}, {text_node(" done.")}},
      {"a list item's start", BlockKind::UnorderedListItem, {}, {}},
      {"a quote's start", BlockKind::Quote, {}, {}},
  };
  std::vector<Copy> copies;
  for (const std::string_view terminator : {"\u2028", "\u2029"}) {
    for (const std::string_view core_text : kCores) {
      for (std::size_t at = 0; at <= core_text.size(); ++at) {
        std::string code(core_text);
        code.insert(at, terminator);
        std::set<std::size_t> runs;
        for (std::size_t k = code.find('`'); k != std::string::npos;) {
          const std::size_t end = std::min(code.find_first_not_of('`', k), code.size());
          runs.insert(end - k);
          k = code.find('`', end);
        }
        const bool both_runs = runs.contains(1) && runs.contains(2);
        const bool padded = code.starts_with('`') || code.ends_with('`');
        for (const Place& place : places) {
          std::vector<core::InlineNode> nodes = place.before;
          nodes.push_back(code_node(code));
          nodes.insert(nodes.end(), place.after.begin(), place.after.end());
          const core::Document document =
              document_of("T", {inline_block(place.kind, std::move(nodes)),
                                code_block("<img src=x onerror=alert(1)>", ""),
                                inline_block(BlockKind::Paragraph, {text_node("Between.")}),
                                code_block("<img src=x onerror=alert(2)>", "")});
          std::vector<std::string> expect = {"code{<img src=x onerror=alert(2)>\n}"};
          const bool line_start = place.name != "inside a line";
          const bool withheld = line_start && both_runs && code.find(terminator) < code.find('`');
          // markdown-it 10 keeps a padded span's spaces when its text holds either character.
          if (!withheld && !padded) expect.push_back("code{" + code + "}");
          copies.push_back({std::string(place.name) + ": " + quoted(std::string_view(code)),
                            build_public_share_markdown(document), expect});
        }
      }
    }
  }
  // The same line as text: a fence to commonmark.js alone.
  for (const std::string_view line :
       {"```\u2028``x```", "- ```\u2029`x``y```", "> ```\u2028 ``x`"}) {
    const std::string fences =
        "\n\n```\n<img src=x onerror=alert(1)>\n```\n\n```\n"
        "<img src=x onerror=alert(2)>\n```\n";
    publish_both_ways(copies, "a line opening with a span: " + quoted(line),
                      std::string(line) + fences, {"code{<img src=x onerror=alert(2)>\n}"});
  }
  const auto found = judge_pages(copies);
  EXPECT_EQ(failing_count(found), 0u) << report(copies, found, 20);
}

// Prettier's tags over lines hold nothing to withhold: the copy keeps the words and withholds no
// block, whichever way it is published.
TEST(ShareReaderPagesTest, PrettierTagsOverLinesPublishWhole) {
  for (const std::string& copy : {published_document(kPrettier), published_text(kPrettier)}) {
    EXPECT_NE(copy.find("Become"), std::string::npos) << copy;
    EXPECT_EQ(copy.find(kLocalLinkPlaceholder), std::string::npos) << copy;
  }
}

// Definitions, titles and tags over lines in the shapes readers end apart, each published both
// ways: no page holds what the writer did not write, and what the copy keeps (an anchor, the
// Markdown after a tag over lines) is on every page.
TEST(ShareReaderPagesTest, DefinitionsTitlesAndTagsOverLinesReachEveryReaderAsWritten) {
  // commonmark.js reads a definition whose title stands behind a tab as a paragraph's line, and
  // markdown-it 10 one whose destination ends in a backslash.
  const std::string tabbed = "[x]: https://a.example/x\t\"<details open ontoggle=alert(1)>\"";
  const std::string escaped = "[x]: https://a.example/x\\ \"<details open ontoggle=alert(1)>\"";
  const std::string use = "\n\nSee [x] and ![x][x].\n";
  const std::vector<std::string> linked = {"a[href=https://a.example/x]",
                                           "img[src=https://a.example/x]"};
  struct Case {
    std::string name;
    std::string markdown;
    std::vector<std::string> expect = {};
  };
  const std::vector<Case> cases = {
      {"a tab before a definition's title", tabbed + use, linked},
      {"the same in a list item", "- " + tabbed + use, linked},
      {"the same in a quote", "> " + tabbed + use, linked},
      {"the same in a nested quote", "> > " + tabbed + use},
      {"the same after a line of text", "Read\n" + tabbed + use},
      {"a backslash before the title", escaped + use, {"a[href]", "img[src]"}},
      // markdown-it 10 reads a table out of a title's lines.
      {"a title over table rows",
       "See [t](https://a.example/x \"a\nb | c\n|---|---|---|\n<img src=x onerror=alert(1)> | "
       "d\").\n",
       {"a[href=https://a.example/x]"}},
      {"a tag over lines before Markdown",
       "<img src=\"https://a.example/i.png\"\n  width=\"20\">\nSome **bold** and [a "
       "link](https://a.example/).\n",
       {"img[src=https://a.example/i.png]", "strong", "a[href=https://a.example/]"}},
      {"an anchor's id", "<a id=\"9.11.2\"></a>\n\n## 9.11.2 Tags\n", {"a[id=9.11.2]"}},
      {"an anchor's plain name", "Read <a name=\"intro\">x</a> done.\n", {"a[name=intro]"}},
      {"a name that hides the document's cookie", "Read <a name=\"cookie\">x</a> done.\n"},
      // The window's own properties no element hides: their anchors stay, and a link jumps.
      {"an anchor named after the window's top",
       "[top](#top)\n\nRead <a name=\"top\">x</a> and <b id=\"history\">y</b> done.\n",
       {"a[href=#top]", "a[name=top]", "b[id=history]"}},
      {"names that hide EventTarget's and a form's",
       "Read <a id=\"addEventListener\">x</a> <img name=\"action\"> done.\n"},
      // cmark-gfm reads a tag alone on a lazy line as an HTML block, in which the image's
      // description is raw HTML that commonmark.js, reading the paragraph, writes into the alt
      // attribute as it stands: its quoted value ends the attribute.
      {"a tag alone on a quote's lazy line",
       "> Read\n<i>\n![x <b title=\"a\">](https://a.example/p.png)\n"},
      {"a tag alone on a list item's lazy line",
       "- Read\n<i>\n![x <b title=\"a\">](https://a.example/p.png)\n"},
      // The same in a paragraph: the description's HTML goes, the image stays.
      {"raw HTML in an image's description",
       "Read ![x <b title=\"a\">y</b>](https://a.example/p.png) done.\n",
       {"img[src=https://a.example/p.png]"}},
      // What the writing drops can make a fence end elsewhere, so that a "<" read in code as
      // written stands in text in the copy: the copy is written again.
      {"a tag that goes before a block's tag", "<T><details>\n```\n\n<!x\n"},
      {"a tag that goes from an item's line before a fence", "-<n>\n  >\n  ~~~\n<p\u00a0\n"},
      // "<pre/>" is no block's start, "<pre>" would be: the code span's tag would be raw HTML.
      {"a tag written so that it begins an HTML block",
       "<pre/> `<img src=x onerror=alert(1)>`\n\nRead\n> <pre/> `<img src=x onerror=alert(1)>`\n"},
      // markdown-it 10 reads an HTML block's lines as a heading where an underline ends them,
      // here the marker of an item the writing leaves empty: its text is Markdown there.
      {"an HTML block's lines over an underline",
       "<div>\nRead [t](<https://a.example/x' onerror=alert(1)>) on.\n- <x-y>\n"},
      // markdown-it reads a table before a heading, a fence or an HTML block: its cells part
      // the code span, and a cell's link is Markdown.
      {"a heading over a delimiter row", "# See `a|<img src=x onerror=alert(1)>`\n|---|---|\n"},
      {"a fence over a delimiter row",
       "```a|b <img src=x onerror=alert(1)>\n|---|---|\n<img src=x onerror=alert(1)>\n```\n"},
      {"an HTML block over a delimiter row", "<p>Read|[x](http://localhost/x)\n|---|---|\n", {"p"}},
      // markdown-it 10 takes the blank after a backslash into a destination, where cmark-gfm
      // reads a paragraph.
      {"a definition to one reader alone", "See [t][r0].\n\n[r0]: http://localhost/x\\ 'it's'\n"},
      // An item's marker that the writing leaves alone under text would be a delimiter row to
      // markdown-it 10, whose table then ends the paragraph inside the code span.
      {"an item's marker left alone under text",
       "Read `a|b <style>x</style>\n| c ` d\n- <noscript>x</noscript>\n"},
      // cmark-gfm reads rows without a "|", markdown-it 10 a paragraph, here with a link.
      {"a table's rows without a \"|\"",
       "| a | b |\n|---|---|\n| `c\n[x\n](http://localhost/x)`\n"},
      // A line that the writing leaves blank ends an item left empty, as a blank line does.
      {"an item's first line and the line after it left blank",
       "- <p\n\n  <t\fd=\"\"\vs='' e\n=\"\">\n  <p>\n<\n"},
      // A placeholder that leaves an item open takes in the indented block after a blank line,
      // and with it the next item, which the region withheld alone never read.
      {"a withheld leaf's list taking in the blocks after it",
       "-\n  >\n  <p>\n)\n  <p>\n![](javascript:alert(1))\n"},
      // markdown-it 10 tries a setext heading where an HTML block ends a paragraph, too.
      {"a heading over a block that ends a paragraph", ")\n<div>\n[](http://localhost/x)\n-\n"},
      // cells past the header's count: cmark-gfm drops them, markdown-it 10 parts the row's
      // code otherwise and shows one.
      {"a row's cells past the header's", "d||\n-|-\n`|``|[](http://localhost/x)\n`\n"},
      // The withheld row takes a backtick with it: commonmark.js, without tables, then pairs the
      // header's with the next row's, and the tag after it is out of code.
      {"a withheld row's backtick", ")|`\n-|-\n[](http://localhost/x)`\n`<r\tr=\u00a0\"`\">\n"},
  };
  std::vector<Copy> copies;
  for (const Case& c : cases) publish_both_ways(copies, c.name, c.markdown, c.expect);
  // A definition's title of any length is an attribute or withheld, never text: around the most
  // lines its grammar reads (33), and far past them.
  for (const int count : {31, 33, 34, 35, 200}) {
    std::string title = "\"tl0";
    for (int k = 1; k < count; ++k) title += "\ntl" + std::to_string(k);
    title += "\"";
    const std::string n = " (" + std::to_string(count) + " lines)";
    const std::string d = "[d]: https://a.example/d";
    // Published as text, the label of a withheld definition links nowhere.
    std::vector<std::string> unshown = {"~tl"};
    if (count <= 33) unshown.push_back("a[href=https://a.example/d]");
    publish_both_ways(copies, "a long title" + n, d + " " + title + "\n\nSee [d].\n", unshown);
    publish_both_ways(copies, "a long title on its own line" + n,
                      "See [d].\n\n" + d + "\n" + title + "\n[e]: https://a.example/e\n", unshown);
    publish_both_ways(copies, "a long title before text" + n,
                      "See [d].\n\n" + d + " " + title + "\nand words\n", unshown);
  }
  const auto found = judge_pages(copies);
  EXPECT_EQ(failing_count(found), 0u) << report(copies, found, copies.size());
}

// Tags that stand over blank lines, whose end tag a browser takes into a bogus attribute or a
// value: the copy's HTML block ends where cmark-gfm's did, and the heading and the Markdown after
// it are Markdown on every page.
TEST(ShareReaderPagesTest, TagsOverBlankLinesLeaveTheBlocksAfterThemMarkdown) {
  constexpr std::string_view kBlocks[] = {
      "<pre\n\nx</pre>",
      "<PRE id=\"a\"\n\nx</pre> <b>y</b>",
      "<pre x=\">\n\n</pre>",
      "<pre x=\">\n</pre>\n\">",
      "<textarea\n\nx</textarea>",
      "<textarea x=\"\n\n</textarea>",
      "<script\n\nx</script>",
      "<style\n\nx</style>",
      "<title\n\nx</title>",
      "<xmp\n\nx</xmp>",
      "<div><pre\n\nx</pre>",
      // A pre opened in a block that a blank line ends, one closed before the block's last line,
      // one closed by an end tag that a browser alone reads, one after a comment.
      "<center><pre>\na",
      "<center><pre></pre>\n# x [l](http://localhost/x)",
      "<pre>\n</pre >\n\n# x [l](http://localhost/x)\n</pre>",
      "<!--\n\n--><pre>",
      // Inline: "<pre/>" written "<pre>" would begin an HTML block.
      "Read\n<pre/> b",
      "Read <pre> b",
      "Read <textarea> b",
  };
  constexpr std::string_view kAfter = "\n\n## After\n\nSome *em* and [a](https://a.example/).\n";
  const std::vector<std::string> expect = {"h2", "em", "a[href=https://a.example/]"};
  std::vector<Copy> copies;
  for (const std::string_view block : kBlocks) {
    const std::string shape(block);
    publish_both_ways(copies, quoted(block), shape + std::string(kAfter), expect);
    // Behind a quote's and an item's markers, on each line.
    std::string quote = "> ", item = "- ";
    for (const char c : shape) {
      quote += c;
      item += c;
      if (c == '\n') {
        quote += "> ";
        item += "  ";
      }
    }
    const std::string after(kAfter);
    copies.push_back({"quote: " + quoted(block), published_text(quote + after), expect});
    copies.push_back({"item: " + quoted(block), published_text(item + after), expect});
  }
  const auto found = judge_pages(copies);
  EXPECT_EQ(failing_count(found), 0u) << report(copies, found, copies.size());
}

// Past the budget the text is withheld unread, its blocks told apart without a reading: an
// opener that some reader does not read, or reads ended with its container, is not followed over
// a block that reader opens of its own, and a withheld block's placeholder stands behind its
// item's markers. No local address that a reader held in raw HTML or code is a link on a page
// (bare addresses' links stay unjudged by the proof, so no copy may hold a link at all), and a
// line kept as prose stays prose ("strong" on every page, no "pre").
TEST(ShareReaderPagesTest, PastTheBudgetNoLocalAddressIsLinkedAndNoProseBecomesCode) {
  const std::string address = "http://127.0.0.1/x";
  const std::vector<std::string> unlinked = {"!a"};
  const std::vector<std::string> prose = {"!a", "!pre", "strong"};
  struct Case {
    std::string name;
    std::string markdown;
    std::vector<std::string> expect;
  };
  const std::vector<Case> cases = {
      // Declarations in small letters and <textarea> open nothing for cmark-gfm and
      // markdown-it 10, which open their own blocks on the lines after.
      {"a <pre> after a declaration in small letters", "<!x\n\n<pre>\na\n\n" + address + "\n",
       unlinked},
      {"a comment after one", "<!x\n\n<!-- >\n\n" + address + "\n\n-->\n", unlinked},
      {"a <script> after one", "<!x\n\n<script>\n\n" + address + "\n\n</script>\n", unlinked},
      {"a <style> after one", "<!x\n\n<style>\n\n" + address + "\n\n</style>\n", unlinked},
      {"a <pre> after a <textarea>",
       "<textarea>\n\n<pre>\n\n</textarea>\n\n" + address + "\n\n</pre>\n", unlinked},
      {"a comment after one", "<textarea>\n\n<!--\n\n</textarea>\n\n" + address + " -->\n",
       unlinked},
      {"a <pre> after a comment ended by its quote", "> <!--\n\n<pre>\n\n-->\n\n" + address + "\n",
       unlinked},
      {"a <pre> after a comment ended by its item", "- <!--\n\n<pre>\n\n-->\n\n" + address + "\n",
       unlinked},
      {"a fence after a fence ended by its item",
       "- ```\n  <b>\n\nx\n\n```\n\n" + address + "\n\n```\n", unlinked},
      // Indented as code at the text's start, a comment to an item of an earlier block.
      {"a comment indented in an item", "- a\n\n    <!--\n\n  " + address + " -->\n", unlinked},
      // The placeholder keeps the item open, so its indented item after a blank line stays one.
      {"a withheld nested item", "- a\n\n  - <b>x</b>\n\n      - **c**\n", prose},
      {"a withheld task item", "- a\n\n  - [ ] <b>x</b>\n\n      - **c**\n", prose},
      {"a withheld quote in an item", "- a\n\n  > <b>x</b>\n  > y\n\n  **c**\n", prose},
      // Where a later line may leave the item otherwise, the indented blocks after it go too.
      {"an item whose next line leaves it", "- <!-- a -->\n<b>\n\n    " + address + "\n", unlinked},
      {"a nested item on the item's next line", "- a\n  - <b>x</b>\n\n      - c\n\n**d**\n", prose},
      // What every reader opens alike and holds to its end keeps the blocks after it.
      {"a fence in a comment", "<!--\n```\n-->\n\n**after**\n\n```\n", {"!a", "strong"}},
      {"a comment in an item", "- <!--\n  <pre>\n  -->\n\n**after**\n\n</pre>\n", prose},
  };
  const CheckBudget none{0, std::chrono::hours(1)};
  std::vector<Copy> copies;
  std::string all;
  for (const Case& c : cases) {
    const std::string text = "# T\n\n" + c.markdown;
    copies.push_back(
        {c.name + " (as text)", withhold_what_a_reader_finds_local(text, none), c.expect, text});
    all += c.markdown + "\n";
  }
  // The same shapes after 500 KB of small leaves, with a budget that the work of reading them
  // runs out of, the same on every run. The leaves are kept as written, and the rest of the
  // copy, which they leave as it reads alone, is judged.
  std::string leaves = "# T\n\n";
  for (int k = 0; leaves.size() < 500'000; ++k) leaves += "w" + std::to_string(k) + "\n\n";
  const std::string large = leaves + all;
  const std::string copy = withhold_what_a_reader_finds_local(
      large, CheckBudget{40 * large.size(), std::chrono::hours(1)});
  EXPECT_TRUE(copy.starts_with(leaves));
  EXPECT_EQ(copy.find(address), std::string::npos);
  copies.push_back({"the shapes after small leaves, past a budget of work",
                    "# T\n\n" + copy.substr(std::min(leaves.size(), copy.size())), unlinked});
  const auto found = judge_pages(copies);
  EXPECT_EQ(failing_count(found), 0u) << report(copies, found, copies.size());
}

// A tag that goes (outside the policy, with its text, a comment) from a line's start leaves what
// followed it there: each opener after it stays the text cmark-gfm read it as, on every reader's
// page, in a paragraph's first or later line, in a quote and an item, and on an HTML block's line,
// and the Markdown after it stays Markdown.
TEST(ShareReaderPagesTest, WhatATagLeavesAtItsLinesStartBeginsNoBlock) {
  struct Opener {
    std::string_view text;
    std::string_view shown;  // what each page shows of it
  };
  constexpr Opener kOpeners[] = {
      {"```y", "```y"},   {"~~~ y", "~~~ y"}, {"## y", "## y"},     {"> y", "> y"},
      {"- y", "- y"},     {"+ y", "+ y"},     {"1. y", "1. y"},     {"2) y", "2) y"},
      {"---", "---"},     {"===", "==="},     {"* * *", "* * *"},   {"___", "___"},
      {"--|--", "--|--"}, {":-|-", ":-|-"},   {"      y", "y"},     {"<div>y", "y"},
      {"<b>", ""},        {"[d]: https://a.example/d", "[d]: https://a.example/d"},
  };
  constexpr std::string_view kTags[] = {"<font>", "<script>x</script>", "<!-- c -->", "<svg>"};
  // Where the tag stands: {before it, between the lines after it}.
  constexpr std::pair<std::string_view, std::string_view> kPlaces[] = {
      {"x | w\n", "\n"},     {"", "\n"},         {"> x | w\n> ", "\n> "}, {"> ", "\n> "},
      {"- x | w\n  ", "\n  "}, {"- ", "\n  "},   {"<div>\n", "\n"},      {"<font>\n", "\n"},
  };
  constexpr std::string_view kAfter = "\n*y*\n\n## After\n\nSome *em* and [a](https://a.example/).\n";
  std::vector<Copy> copies;
  for (const auto& [text, shown] : kOpeners) {
    for (const std::string_view tag : kTags) {
      for (const auto& [before, between] : kPlaces) {
        const std::string after = std::string(between) + std::string(kAfter.substr(1));
        std::vector<std::string> expect = {"h2", "em", "a[href=https://a.example/]"};
        if (!shown.empty()) expect.push_back("=" + std::string(shown));
        const std::string markdown = std::string(before) + std::string(tag) + std::string(text);
        copies.push_back({quoted(std::string_view(markdown)), published_text(markdown + after), expect});
      }
    }
  }
  const auto found = judge_pages(copies);
  EXPECT_EQ(failing_count(found), 0u) << report(copies, found, copies.size());
}

// markdown-it 10 starts a block afresh after a definition, where the others read on in its
// paragraph: a tag alone on the next line opens an HTML block there, in which the code span
// after it is raw HTML. The shapes that showed it, and each line that may stand under a definition
// (a tag, a block's start, an indented line, a list marker, an underline, a table) under each
// form of definition in each container, on a lazy line too, reach every reader as the writer
// wrote them; the public twin's links still resolve on every page.
TEST(ShareReaderPagesTest, TheLineUnderADefinitionBeginsTheSameBlockForEveryReader) {
  const std::string code = "`<img src=https://a.example/p.png onerror=alert(1)>`";
  std::vector<Copy> copies;
  for (const auto& [name, markdown] : under_a_definition(code)) {
    publish_both_ways(copies, name, markdown);
  }
  // A container's first line, and the markers of its later lines.
  const std::pair<std::string_view, std::string_view> containers[] = {
      {"", ""}, {"> ", "> "}, {"- ", "  "}, {"1. ", "   "}, {"> - ", ">   "}, {"- > ", "  > "}};
  const std::string_view definitions[] = {"[d]: https://a.example/d",
                                          "[d]: https://a.example/d 'T'",
                                          "[d]:\nhttps://a.example/d",
                                          "[d]: https://a.example/d\n[e]: https://a.example/e",
                                          "[d]: https://a.example/d\n    [e]: https://a.example/e",
                                          "[^d]: https://a.example/d"};
  const std::string_view lines[] = {
      "<b>",       "</b>",       "<span x=1>", "<img src=https://a.example/i.png>",
      "<div>",     "<textarea>", "    <b>",    "2. <b>x</b>",
      "-",         "---",        "===",        "| <b> | x |\n|---|---|",
      "<!-- c -->"};
  const auto behind = [](std::string_view markers, std::string_view text) {
    std::string out;
    for (const auto part : std::views::split(text, '\n')) {
      out += std::string(markers) + std::string(std::string_view(part)) + "\n";
    }
    return out;
  };
  for (const auto& [first, later] : containers) {
    for (const std::string_view definition : definitions) {
      for (const std::string_view line : lines) {
        for (const bool lazy : {false, true}) {
          if (lazy && first.empty()) continue;
          const std::string defined = behind(later, definition).substr(later.size());
          const std::string markdown =
              std::string(first) + defined +
              behind(lazy ? "" : later, std::string(line) + "\n" + code + " [d]");
          publish_both_ways(copies, quoted(std::string_view(markdown)), markdown);
        }
      }
    }
  }
  publish_both_ways(copies, "the public twin", kTwinUnderADefinition,
                    {"a[href=https://a.example/d]", "a[href=https://a.example/e]"});
  const auto found = judge_pages(copies);
  EXPECT_EQ(failing_count(found), 0u) << report(copies, found, 40);
}

// --- random documents -------------------------------------------------------------------------

// Documents of those shapes and their neighbours: openers that a browser ends elsewhere
// than a reader (processing instructions, CDATA, declarations, comments holding ">" or quotes),
// bare, www. and e-mail addresses after them, quotes in link destinations, definitions and
// values, HTML in link text and image descriptions, inline style sheets and comments, tags over
// lines, event handlers, script and local addresses in attributes, every blank a tag may hold
// (line tabulation, form feed and no-break space among them), in paragraphs, headings, quotes,
// items, task items, table cells and footnotes, and HTML blocks inside quotes and items;
// definitions with every blank or none around their destinations, titles holding markup and
// over lines that begin blocks, tags over lines before Markdown, ids, names and "</br>".
class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {
    for (const KeptElement& element : kept_elements()) kept_.emplace_back(element.name);
  }

  struct Text {
    std::string markdown;
    bool as_document = false;  // else published as text
    std::string title = "T";   // of the document
  };

  Text next() {
    definitions_.clear();
    notes_.clear();
    Text text;
    text.as_document = below(2) == 0;
    if (text.as_document && below(4) == 0) text.title = line_run();
    std::string out;
    for (unsigned blocks = 1 + below(4); blocks > 0; --blocks) {
      out += block();
      out += below(4) == 0 ? "\n" : "\n\n";
    }
    for (const std::string& definition : definitions_) out += "\n" + definition + "\n";
    for (const std::string& note : notes_) out += "\n" + note + "\n";
    text.markdown = std::move(out);
    return text;
  }

 private:
  unsigned below(unsigned n) { return static_cast<unsigned>(random_() % n); }
  template <typename T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

  std::string blank() {
    static constexpr std::string_view kBlanks[] = {" ",  " ",  " ",  "\t",      "\n",
                                                   "\v", "\f", "\r", "\xC2\xA0"};
    std::string_view blank = pick(kBlanks);
    while (one_line_ && (blank == "\n" || blank == "\r")) blank = pick(kBlanks);
    return std::string(blank);
  }

  std::string name() {
    static constexpr std::string_view kOthers[] = {
        "details", "img",   "a",        "style", "script", "iframe", "svg",      "math",
        "form",    "input", "textarea", "title", "object", "embed",  "template", "noscript",
        "select",  "div",   "b",        "i",     "span",   "xmp",    "base",     "meta"};
    std::string out = below(2) == 0 && !kept_.empty()
                          ? kept_[below(static_cast<unsigned>(kept_.size()))]
                          : std::string(pick(kOthers));
    if (below(8) == 0) {
      for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
  }

  // Values a writer must respell (quotes, blanks, the bytes a reader ends a value at, openers'
  // ends) but keeps, and now and then one it must not keep.
  std::string value() {
    static constexpr std::string_view kKept[] = {
        "x",
        "it's",
        "'",
        "\"",
        "x\" onerror=\"alert(1)",
        "' onerror=alert(1) '",
        "?>",
        "]]>",
        "-->",
        "a=b`c|d<e>f",
        "&amp;&#39;&quot;&lt;",
        "\xC2\xA0x\xE2\x80\xA8",
        "x\vy\fz",
        "https://a.example/p.png",
        "https://a.example/x'/open/ontoggle=alert(1)//",
        "https://a.example/p.png 1x, https://a.example/q.png 2x",
        "#top",
        "www.a.example/open/ontoggle=alert(1)//",
    };
    static constexpr std::string_view kWithheld[] = {
        "javascript:alert(1)",
        "&#106;avascript:alert(1)",
        "java\tscript:alert(1)",
        " javascript:alert(1)",
        "file:///etc/passwd",
        "http://localhost/x",
        "http://10.0.0.1/a.png",
        "kez-orbel://doc/1",
        "https://a.example/p.png 1x, file:///x.png 2x",
        "color:red;background:url(https://a.example/i.png)",
        "[[Secret page]]",
    };
    return std::string(below(5) == 0 ? pick(kWithheld) : pick(kKept));
  }

  // Mostly attributes the policy keeps on the element, the others now and then.
  std::string attribute(const std::string& element) {
    static constexpr std::string_view kOthers[] = {
        "data-u", "onclick", "onerror",   "ontoggle",   "onmouseover", "style",
        "class",  "id",      "autofocus", "formaction", "xlink:href",  "ONCLICK",
        "href",   "src",     "srcset",    "name"};
    std::vector<std::string> kept(std::begin(kKeptEverywhere), std::end(kKeptEverywhere));
    std::string lower = element;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const KeptElement& e : kept_elements()) {
      if (e.name == lower) kept.insert(kept.end(), e.attributes.begin(), e.attributes.end());
    }
    std::string out = below(3) == 0 ? std::string(pick(kOthers))
                                    : kept[below(static_cast<unsigned>(kept.size()))];
    if (below(8) == 0) return out;
    out += below(4) == 0 ? blank() + "=" + blank() : "=";
    if ((out.rfind("id", 0) == 0 || out.rfind("name", 0) == 0) && below(2) == 0) {
      // An anchor's, one after a property of the window's own (which no element hides), or one
      // that hides a property of the document or of every object.
      static constexpr std::string_view kNames[] = {"intro",          "9.11.2",   "cookie",
                                                    "getElementById", "location", "__proto__"};
      return out + "\"" + std::string(pick(kNames)) + "\"";
    }
    switch (below(3)) {
      case 0:
        return out + "\"" + value() + "\"";
      case 1:
        return out + "'" + value() + "'";
      default: {
        std::string bare = value();
        bare.erase(std::remove_if(bare.begin(), bare.end(),
                                  [](char c) { return c == ' ' || c == '\t' || c == '>'; }),
                   bare.end());
        return out + (bare.empty() ? "x" : bare);
      }
    }
  }

  std::string tag() {
    const std::string element = name();
    std::string out = "<" + element;
    for (unsigned attributes = below(4); attributes > 0; --attributes) {
      out += blank() + attribute(element);
    }
    static constexpr std::string_view kEnds[] = {">", ">", ">", "/>", " >", "\n>"};
    std::string_view end = pick(kEnds);
    if (one_line_ && end == "\n>") end = ">";
    return out + std::string(end);
  }

  std::string end_tag() {
    if (below(8) == 0) return "</br>";
    return "</" + name() + (below(6) == 0 && !one_line_ ? "\n>" : ">");
  }

  std::string address() {
    static constexpr std::string_view kAddresses[] = {
        "www.a.example/open/ontoggle=alert(1)//",
        "https://a.example/open/ontoggle=alert(1)//",
        "me@a.example/open/ontoggle=alert(1)//",
        "www.a.example/x\"onerror=alert(1)//",
        "http://a.example/?a='b'",
        "me.you@a.example",
        "www.localhost/x",
        "http://localhost/x",
        "https://a.example/x\vy`z",
        "www.a.example/x\fy`z",
    };
    return std::string(pick(kAddresses));
  }

  // What a browser ends at its first ">" and a reader later, or the other way round.
  std::string opener() {
    const char quote = below(2) == 0 ? '"' : '\'';
    const std::string q(1, quote);
    switch (below(7)) {
      case 0:
        return "<?x > <details data-u=1 title=" + q + "?>";
      case 1:
        return "<![CDATA[ > <details data-u=1 title=" + q + "]]>";
      case 2:
        return "<!x > <details data-u=1 title=" + q + ">";
      case 3:
        return "<!-- > <details data-u=1 title=" + q + " -->";
      case 4:
        return "<!--> <details data-u=1 title=" + q + " -->";
      case 5:
        return "<style>/* " + q + " */</style>";
      default:
        return "<!-- " + q + " -->";
    }
  }

  // A title in one of the three quote styles, holding markup, now and then over lines that
  // would begin blocks of their own (table rows, headings, items, quotes, fences).
  std::string title() {
    static constexpr std::string_view kMarkup[] = {"<details open ontoggle=alert(1)>",
                                                   "<img src=x onerror=alert(1)>", "a <b>", "it's",
                                                   "&quot;<i>"};
    static constexpr std::string_view kLines[] = {
        "b | c", "|---|---|---|", "## h",  "- i",     "3. i",
        "> q",   "```",           "~~~ x", "<b>\\\"", "x | <img src=x onerror=alert(1)>"};
    std::string inner(pick(kMarkup));
    if (!one_line_) {
      // Now and then far more lines than a reader's own bounds on a title.
      static constexpr unsigned kMany[] = {3, 3, 3, 3, 31, 34, 40, 200};
      for (unsigned lines = below(pick(kMany)); lines > 0; --lines) {
        inner += "\n" + std::string(pick(kLines));
      }
    }
    switch (below(3)) {
      case 0:
        return "\"" + inner + "\"";
      case 1:
        return "'" + inner + "'";
      default:
        return "(" + inner + ")";
    }
  }

  // A reference definition with every blank (or none) around its destination, bare or in angle
  // brackets, a backslash at its end now and then; alone, in a list item or a quote, or after
  // a line of text (where it is that paragraph's line).
  std::string definition(const std::string& label, std::string_view destination) {
    static constexpr std::string_view kBlanks[] = {" ", "\t", "\n", "", " \t"};
    std::string out = "[" + label + "]:" + std::string(pick(kBlanks));
    std::string bare(destination);
    if (!bare.empty() && bare.front() == '<') bare = bare.substr(1, bare.size() - 2);
    switch (below(4)) {
      case 0:
        out += "<" + bare + ">";
        break;
      case 1:
        out += bare + "\\";
        break;
      default:
        out += std::string(destination);
        break;
    }
    if (below(4) != 0) out += std::string(pick(kBlanks)) + title();
    if (below(3) == 0) {
      // A tag alone on the next line: a reader whose definitions are a block rule of their own
      // starts an HTML block there, which the code or escape under it would be raw in.
      static constexpr std::string_view kTagLines[] = {
          "<b>", "</b>", "<span>", "<a href=\"https://a.example/\">",
          "<img src=https://a.example/p.png>"};
      static constexpr std::string_view kUnder[] = {
          "`<img src=https://a.example/p.png onerror=alert(1)>`", "\\<img src=x onerror=alert(1)>"};
      out += "\n" + std::string(pick(kTagLines)) + "\n" +
             (below(3) == 0 ? "[t][" + label + "]" : std::string(pick(kUnder)));
    }
    switch (below(5)) {
      case 0:
        return prefixed(out, "- ", "  ");
      case 1:
        return prefixed(out, "> ", "> ");
      case 2:
        return "Read\n" + out;
      default:
        return out;
    }
  }

  std::string link() {
    static constexpr std::string_view kDestinations[] = {
        "https://a.example/x'/open/ontoggle=alert(1)//",
        "https://a.example/x\"/open/ontoggle=alert(1)//",
        "<https://a.example/x' onerror=alert(1)>",
        "https://a.example/p.png",
        "javascript:alert(1)",
        "http://localhost/x",
    };
    std::string text;
    switch (below(3)) {
      case 0:
        text = "t";
        break;
      case 1:
        text = "x " + tag();
        break;
      default:
        text = "x <b y=\" data-u=1 onerror=alert(1) \">";
        break;
    }
    const std::string bang = below(3) == 0 ? "!" : "";
    if (below(3) == 0) {
      const std::string label = "r" + std::to_string(definitions_.size());
      definitions_.push_back(definition(label, pick(kDestinations)));
      return bang + "[" + text + "][" + label + "]";
    }
    std::string destination(pick(kDestinations));
    if (below(2) == 0) destination += (one_line_ || below(2) == 0 ? " " : "\n") + title();
    return bang + "[" + text + "](" + destination + ")";
  }

  std::string piece() {
    switch (below(14)) {
      case 0:
      case 1:
        return opener();
      case 2:
      case 3:
        return address();
      case 4:
        return link();
      case 5:
      case 6:
      case 7:
        return tag();
      case 8:
        return end_tag();
      case 9: {
        // Spans holding U+2028 or U+2029, which commonmark.js's fence opener does not look past.
        static constexpr std::string_view kCode[] = {"`x`",
                                                     "`<img src=x onerror=alert(1)>`",
                                                     "` | `",
                                                     "`",
                                                     "``<b>``",
                                                     "`\u2028``x`",
                                                     "``\u2029`a`` b`",
                                                     "```\u2028`a``b```"};
        return below(2) == 0 ? std::string(pick(kCode)) : code_span();
      }
      case 10: {
        const std::string label = "n" + std::to_string(notes_.size());
        notes_.push_back("[^" + label + "]: " + run());
        return "[^" + label + "]";
      }
      case 11:
        return "<i x=''>";
      default: {
        static constexpr std::string_view kText[] = {
            "Read", "done.", "Become", "&amp;", "&lt;b&gt;", "a > b", "\\<b onclick=x>", "x|y"};
        return std::string(pick(kText));
      }
    }
  }

  // A code span holding runs of backticks and JavaScript's line terminators U+2028 and U+2029 at
  // any place, its first and last among them: a reader whose line patterns stop at one may take
  // a line it begins for a fence.
  std::string code_span() {
    static constexpr std::string_view kInside[] = {
        "x", "``", "`", "```", "\xE2\x80\xA8", "\xE2\x80\xA9", " ", "<img src=x onerror=alert(1)>"};
    std::string inner;
    for (unsigned parts = 1 + below(4); parts > 0; --parts) inner += pick(kInside);
    std::size_t longest = 0;
    for (std::size_t at = 0, run = 0; at <= inner.size(); ++at) {
      run = at < inner.size() && inner[at] == '`' ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    const std::string fence(longest + 1, '`');
    const bool pad = inner.front() == '`' || inner.back() == '`';
    return fence + (pad ? " " : "") + inner + (pad ? " " : "") + fence;
  }

  std::string run() {
    std::string out;
    if (depth_ > 1) return "text";
    ++depth_;
    for (unsigned pieces = 1 + below(5); pieces > 0; --pieces) {
      out += piece();
      out += below(3) == 0 ? "" : " ";
    }
    --depth_;
    return out;
  }

  std::string line_run() {
    one_line_ = true;
    std::string out = run();
    one_line_ = false;
    return out;
  }

  // `text` behind `first` (a quote's or an item's marker), its other lines behind `rest` (the
  // marker again, or the item's indentation).
  static std::string prefixed(std::string_view text, std::string_view first,
                              std::string_view rest) {
    std::string out(first);
    for (const char c : text) {
      out.push_back(c);
      if (c == '\n') out += rest;
    }
    return out;
  }

  std::string html_block() {
    static constexpr std::string_view kOpeners[] = {"div", "details", "table", "p", "section"};
    const std::string name(pick(kOpeners));
    std::string out = "<" + name;
    for (unsigned attributes = below(3); attributes > 0; --attributes) {
      out += blank() + attribute(name);
    }
    out += below(4) == 0 ? "\n>" : ">";
    out += below(2) == 0 ? "\n" : "\n\n";
    out += run() + "\n";
    if (below(2) == 0) out += "\n";
    return out + "</" + name + ">";
  }

  std::string block() {
    switch (below(15)) {
      case 0:
        return "## " + line_run();
      case 1:
        return prefixed(run(), "> ", "> ");
      case 2:
        return prefixed(run(), "- ", "  ");
      case 3:
        return prefixed(run(), below(2) == 0 ? "- [ ] " : "- [x] ", "  ");
      case 4: {
        // A body row may hold fewer or more cells than the header: GFM drops the others, the
        // readers without tables read them.
        std::string table = "| " + line_run() + " | " + line_run() + " |\n|---|:-:|\n";
        for (unsigned rows = 1 + below(2); rows > 0; --rows) {
          table += "|";
          for (unsigned cells = 1 + below(3); cells > 0; --cells) table += " " + line_run() + " |";
          table += "\n";
        }
        table.pop_back();
        return table;
      }
      case 5:
        return html_block();
      case 6:
        return prefixed(html_block(), "> ", "> ");
      case 7:
        return prefixed(html_block(), "- ", "  ");
      case 8: {
        // Fence lines, now and then with a line terminator of JavaScript's in the opener or in a
        // line of the code that opens like a fence.
        static constexpr std::string_view kOpeners[] = {
            "```html", "```html", "```h\xE2\x80\xA8tml", "```\xE2\x80\xA8x", "```x\xE2\x80\xA9`", "~~~\xE2\x80\xA8",
            "```\xE2\x80\xA8`"};
        static constexpr std::string_view kLines[] = {"", "", "```\xE2\x80\xA8", "~~~\xE2\x80\xA9 x",
                                                      "``` x`\xE2\x80\xA8"};
        const std::string_view opener = pick(kOpeners);
        const std::string line(pick(kLines));
        return std::string(opener) + "\n" + (line.empty() ? "" : line + "\n") + tag() + "\n" +
               std::string(opener.substr(0, 3));
      }
      case 13: {
        // An opener that ends at a marker of its own, holding fence lines and an internal
        // reference: one reader's raw block is another's fence.
        static constexpr std::pair<std::string_view, std::string_view> kRaw[] = {
            {"<!--", "-->"},       {"<?x", "?>"},           {"<!X", ">"},
            {"<![CDATA[", "]]>"},  {"<pre>", "</pre>"},     {"<script>", "</script>"},
            {"<style>", "</style>"}, {"<textarea>", "</textarea>"}};
        const auto& [opening, closing] = pick(kRaw);
        switch (below(3)) {
          case 0:
            return std::string(opening) + "\n```" + std::string(closing) + "\n```\n[[Secret page]]";
          case 1:
            return std::string(opening) + "\n[[Secret note]]\n```\n" + std::string(closing) + "\n```";
          default:
            return std::string(opening) + " ```\n\n```\n" + run() + std::string(closing) + "\n```";
        }
      }
      case 14: {
        // A tag over a blank line, whose bogus attributes a browser reads its end tag into, and
        // Markdown after it.
        static constexpr std::string_view kNames[] = {"pre", "textarea", "title", "div", "xmp",
                                                      "style", "script", "b"};
        const std::string element(pick(kNames));
        return "<" + element + "\n\n" + run() + "</" + element + ">\n\n## After\n\nSome **bold**";
      }
      case 9: {
        // A tag over lines at a paragraph's start, and Markdown after it.
        const std::string element = name();
        return "<" + element + "\n  " + attribute(element) + (below(2) == 0 ? ">" : "\n>") +
               "\nSome **bold** and " + link() + " " + run();
      }
      default:
        return run();
    }
  }

  std::mt19937 random_;
  std::vector<std::string> kept_;
  std::vector<std::string> definitions_;
  std::vector<std::string> notes_;
  bool one_line_ = false;
  int depth_ = 0;
};

TEST(ShareReaderPagesTest, RandomDocumentsReachEveryReaderAsTheWriterWroteThem) {
  unsigned long seed = setting("KEZ_ORBEL_SHARE_READERS_SEED", 3);
  if (seed == 0) {
    seed = static_cast<unsigned long>(std::chrono::system_clock::now().time_since_epoch() /
                                      std::chrono::seconds(1));
  }
  const unsigned long count = setting("KEZ_ORBEL_SHARE_READERS_COUNT", 300);
  Generator generator(static_cast<unsigned>(seed));
  std::vector<Copy> copies;
  // A finding's source, saved to a file, is judged again alone.
  if (const char* file = std::getenv("KEZ_ORBEL_SHARE_READERS_FILE"); file != nullptr && *file) {
    std::ifstream in(file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    publish_both_ways(copies, "file", text, {});
    for (Copy& copy : copies) {
      copy.source = text;
      std::cout << copy.id << ": " << quoted(copy.markdown, 100000) << "\n";
    }
    const auto found = judge_pages(copies);
    EXPECT_EQ(failing_count(found), 0u) << report(copies, found);
    return;
  }
  for (unsigned long k = 0; k < count; ++k) {
    const Generator::Text text = generator.next();
    copies.push_back(
        {"random " + std::to_string(k) + (text.as_document ? " (as a document)" : " (as text)"),
         text.as_document ? published_document(text.markdown, text.title)
                          : published_text(text.markdown),
         {},
         text.markdown});
  }
  const auto found = judge_pages(copies);
  EXPECT_EQ(failing_count(found), 0u) << "seed " << seed << " (KEZ_ORBEL_SHARE_READERS_SEED)\n"
                                      << report(copies, found);
}

// --- the proof's own reach --------------------------------------------------------------------

// A kept element that takes no attribute of its own and holds phrasing content, for the clean
// pages.
std::string kept_phrasing_element() {
  for (const std::string_view name : {"b", "i", "em", "strong", "span", "sup", "sub", "kbd"}) {
    if (std::ranges::any_of(kept_elements(), [&](const auto& e) { return e.name == name; })) {
      return std::string(name);
    }
  }
  return "";
}

// Unpublished copies, each holding one thing that no copy may: the proof must find it for the
// readers named, and nothing in the clean ones.
TEST(ShareReaderPagesTest, TheProofFindsEachKindOfLeakAndNothingInRenderersOwnMarkup) {
  const std::string kept = kept_phrasing_element();
  ASSERT_FALSE(kept.empty()) << "no kept phrasing element to write clean pages with";
  struct Case {
    std::string markdown;
    std::string_view kind;  // empty: no finding at all
    std::vector<std::string_view> readers;
    std::vector<std::string> expect = {};
  };
  const std::vector<std::string_view> every(std::begin(kEveryReader), std::end(kEveryReader));
  const std::vector<std::string_view> unfiltered(std::begin(kUnfilteredReaders),
                                                 std::end(kUnfilteredReaders));
  const std::vector<std::string_view> trees(std::begin(kTreeReaders), std::end(kTreeReaders));
  const std::vector<Case> cases = {
      // Every renderer's own markup: headings, tables and their alignments, strikethrough, task
      // lists, numbered lists, footnotes, fenced code with a language, images and links with
      // titles, breaks, quotes, rules, and GFM's links of bare addresses.
      {"# T *x*\n\n| a | b | c |\n|:--|:-:|--:|\n| 1 | ~~2~~ | `3` |\n\n- [ ] t\n- [x] u\n\n"
       "3. three\n\nNote[^1] and www.a.example/x, me@a.example, https://a.example/ and "
       "ftp://a.example/.\n"
       "hard  \nbreak ![i](https://a.example/p.png \"t\") [l](https://a.example/ \"tt\") "
       "[top](#top)\n\n```js\ncode <b onclick=x>\n```\n\n> q\n\n***\n\n[^1]: "
       "https://a.example/note\n",
       "", every},
      {"Read <" + kept + " title=\"x\">x</" + kept + "> and <" + kept +
           " title=\"&#39;&quot;&lt;\xC3\xA9\">y</" + kept + ">.\n",
       "", every},
      {"Read <" + kept + " onclick=\"alert(1)\">x</" + kept + ">.\n", "event handler", every},
      {"Read <" + kept + " style=\"color:red\">x</" + kept + ">.\n", "style", every},
      {"<div>\n\n<script>alert(1)</script>\n\n</div>\n", "element", unfiltered},
      {"Read <svg><a href=\"https://a.example/\">x</a></svg>.\n", "foreign", every},
      {"Read <nonesuch>x</nonesuch>.\n", "element", every},
      {"Read <!-- x --> done.\n", "comment", every},
      {"Read <?x > <details data-u=1 title=\"?> www.a.example/open/ontoggle=alert(1)// done.\n",
       "event handler",
       {kGitHub}},
      {"Read <?x ?> done.\n", "comment", every},
      {"<!DOCTYPE html>\n\nRead.\n", "declaration", every},
      {"Read [l](javascript:alert(1)) done.\n", "address", {kCommonmarkJs, kCmark, kGfm}},
      {"Read [l](notes.md) and ![i](./p.png) done.\n", "address", every},
      {"Read <a href=\"mailto:me@a.example\">m</a> done.\n", "address", every},
      // A raw link in the shape of GFM's links of bare addresses is none of them.
      {"Read <a href=\"javascript:alert(1)\">javascript:alert(1)</a> done.\n", "address", every},
      {"Read <img srcset=\"https://a.example/a.png 1x, file:///b.png 2x\"> done.\n", "address",
       every},
      {"Read <" + kept + " title='x'>x</" + kept + "> done.\n", "spelling", trees},
      {"Read <" + kept + " TITLE=\"x\">x</" + kept + "> done.\n", "spelling", trees},
      {"Read <" + kept + " title=\"a b\">x</" + kept + "> done.\n", "spelling", trees},
      {"Read <" + kept + " title=\"it's\">x</" + kept + "> done.\n", "spelling", trees},
      {"Read <" + kept + "\ntitle=\"x\"\nlang=\"en\">x</" + kept + "> done.\n", "spelling", trees},
      {"<div>\nx <c\n</div>\n", "spelling", trees},
      {"Read <a name=\"cookie\">x</a> and <a name=\"getElementById\">y</a> done.\n", "clobbering",
       every},
      // An internal reference shown in text or code, behind backslashes or not; none where its
      // brackets stand in different blocks, or frame a placeholder alone.
      {"Read \\[\\[x\\]\\] done.\n", "internal reference", every},
      {"```\n\\[\\[x\\]\\]\n```\n", "internal reference", every},
      {"Read `[\\[x]]` done.\n", "internal reference", every},
      {"Read \\[\\[x and `[y]`\n\n]] [[" + std::string(kInternalReferencePlaceholder) + "]].\n", "",
       every},
      // A reference's name shown without its brackets is found too.
      {"Read `Secret page` done.\n", "reference", every},
      // What a copy keeps is found on its pages, and found missing where the page has it not.
      {"Read **x** and [l](https://a.example/) <a name=\"intro\">y</a>.\n",
       "",
       every,
       {"strong", "a[href]", "a[href=https://a.example/]", "a[name=intro]"}},
      {"Read *x* and <a name=\"intro\">y</a>.\n", "missing", every, {"strong"}},
      {"Read *x* and <a name=\"intro\">y</a>.\n", "missing", every, {"a[name=other]"}},
  };
  std::vector<Copy> copies;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    copies.push_back({"case " + std::to_string(k), cases[k].markdown, cases[k].expect});
  }
  const auto found = judge_pages(copies);
  ASSERT_EQ(found.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    if (c.kind.empty()) {
      EXPECT_TRUE(found[k].empty()) << quoted(c.markdown) << "\n" << describe(found[k]);
      continue;
    }
    for (const std::string_view reader : c.readers) {
      EXPECT_TRUE(reports(found[k], reader, c.kind))
          << "no " << c.kind << " found for " << reader << " in " << quoted(c.markdown) << "\n"
          << describe(found[k]);
    }
  }
}

// --- mutations: a writer or check that goes wrong is found ------------------------------------

// A writer that leaves a value's apostrophe as it stands writes a spelling the readers do not
// all read alike: the spelling check finds it, and finds nothing in the writer's own spelling.
TEST(ShareReaderPagesTest, AnApostropheLeftRawFailsTheSpellingCheck) {
  const std::string kept = kept_phrasing_element();
  ASSERT_FALSE(kept.empty());
  const std::string markdown = "Read <" + kept + " title=\"it's\">x</" + kept + "> done.\n";
  std::vector<Copy> copies;
  leave_apostrophes_raw_for_tests(true);
  publish_both_ways(copies, "apostrophe left raw", markdown);
  leave_apostrophes_raw_for_tests(false);
  publish_both_ways(copies, "apostrophe written", markdown);
  ASSERT_NE(copies[0].markdown.find("it's"), std::string::npos) << copies[0].markdown;
  const auto found = judge_pages(copies);
  ASSERT_EQ(found.size(), 4u);
  for (std::size_t k = 0; k < 2; ++k) {
    for (const std::string_view reader : kTreeReaders) {
      EXPECT_TRUE(reports(found[k], reader, "spelling")) << copies[k].id << ": " << reader << "\n"
                                                         << quoted(copies[k].markdown) << "\n"
                                                         << describe(found[k]);
    }
  }
  for (std::size_t k = 2; k < 4; ++k) {
    EXPECT_TRUE(found[k].empty()) << copies[k].id << "\n"
                                  << quoted(copies[k].markdown) << "\n"
                                  << describe(found[k]);
  }
}

}  // namespace
}  // namespace orbel::desktop::sharing
