// Real-world Markdown: a small sample of the README, changelog and guide files that npm
// packages ship (MIT licensed; tests/data/markdown-corpus lists their sources and licences).
// Every file imports, its rendering reads back as the same blocks and renders to itself,
// cmark-gfm reads each block's rendering as it reads the block's own lines (except where one
// of our line rules explains the difference), and blocks whose text the old whole-document
// reading took as one plain paragraph keep the content hash they were stored with.

#include <gtest/gtest.h>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "orbel/core/base/fs.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "orbel/core/markdown/markdown_events.hpp"

namespace orbel::core {
namespace {

// Checks the Markdown importer against a folder of sample files by parsing each file into blocks
// and comparing the result with a second reading. Three tests share one cached, name-sorted file
// list; each parses the texts itself, so they can run in any order. The cmark-gfm test and the
// hash test work in two stages: an exact comparison first, then, only on a mismatch, a classifier
// that must account for the difference. A mismatch the classifier can't account for fails the
// test, while an accounted one is just counted. Loosening a classifier therefore hides regressions
// without turning any test red.
const std::string kCorpus = std::string(ORBEL_CORE_TEST_DATA) + "/markdown-corpus";

struct CorpusFile {
  std::string name;
  std::string text;
};

// The list is built on the first call and kept for the whole process, so the read check inside it
// reports only in the test that calls first. A file that can't be read is left out of the list
// after that failure is recorded.
const std::vector<CorpusFile>& corpus() {
  static const std::vector<CorpusFile> files = [] {
    std::vector<CorpusFile> out;
    for (const auto& entry : std::filesystem::directory_iterator(kCorpus)) {
      if (entry.path().extension() != ".md") continue;
      auto text = read_file(entry.path().string());
      EXPECT_TRUE(text) << entry.path();
      if (text) out.push_back({entry.path().filename().string(), std::move(*text)});
    }
    // Directory iteration has no specified order; sorting keeps traces and counts in the same
    // sequence on every machine.
    std::sort(out.begin(), out.end(),
              [](const CorpusFile& a, const CorpusFile& b) { return a.name < b.name; });
    return out;
  }();
  return files;
}

// Two block lists count as equal here when kind, properties and content match in order. Content
// hashes and source text are left out, so a difference in those alone does not show.
std::string shape(const std::vector<Block>& blocks) {
  std::string out;
  for (const Block& b : blocks) {
    out += block_kind_name(b.kind);
    out += " ";
    write_json_object(out, b.properties);
    out += " \"" + b.content + "\"\n";
  }
  return out;
}

// cmark-gfm's HTML (tables and strikethrough, raw HTML kept), whitespace runs made one space.
std::string cmark_html(const std::string& text) {
  // Registration must come before the lookups by name, and the extensions must be attached before
  // any text is fed, or tables and strikethrough would be parsed as ordinary text.
  cmark_gfm_core_extensions_ensure_registered();
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_UNSAFE);
  cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension("table"));
  cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension("strikethrough"));
  cmark_parser_feed(parser, text.data(), text.size());
  cmark_node* doc = cmark_parser_finish(parser);
  // The renderer takes the parser's own extension list, so the parser has to stay alive until the
  // HTML exists; it is freed last.
  char* html = cmark_render_html(doc, CMARK_OPT_UNSAFE, cmark_parser_get_syntax_extensions(parser));
  std::string out;
  bool space = false;
  for (const char* p = html; *p; ++p) {
    if (*p == ' ' || *p == '\n' || *p == '\t') {
      space = true;
      continue;
    }
    // A pending space is written only when another character follows, which drops leading and
    // trailing whitespace. Between two tags it is dropped entirely: "<ul>\n<li>a  b" becomes
    // "<ul><li>a b".
    if (space && !out.empty() && !(out.back() == '>' && *p == '<')) out.push_back(' ');
    space = false;
    out.push_back(*p);
  }
  free(html);  // NOLINT: allocated by cmark-gfm with malloc
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return out;
}

TEST(MarkdownCorpus, EveryFileImportsAndItsRenderingReadsBack) {
  // A missing or nearly empty corpus would let the loop pass without testing anything, so a
  // minimum size is required first.
  ASSERT_GE(corpus().size(), 50u);
  for (const CorpusFile& file : corpus()) {
    SCOPED_TRACE(file.name);
    auto blocks = parse_markdown_blocks(file.text);
    ASSERT_TRUE(blocks) << blocks.error().to_string();
    const std::string rendered = render_blocks_markdown(*blocks);
    auto back = parse_markdown_blocks(rendered);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(shape(*back), shape(*blocks));
    // Equal shapes could still render differently, so the text itself is compared too: rendering
    // must reach a fixed point after one pass.
    EXPECT_EQ(render_blocks_markdown(*back), rendered);
  }
}

// The line rules of our block parser that CommonMark does not share, told from the lines of a
// block (its original Markdown).
std::string line_rule_of(const Block& block) {
  const std::string& lines = block.original_markdown.value_or("");
  // These are views into the lines string above, which must outlive them.
  std::vector<std::string_view> texts;
  for (const std::string_view line : split_markdown_lines(lines))
    texts.push_back(markdown_line_text(line));
  auto any_line = [&](auto&& test) {
    for (std::size_t k = 0; k < texts.size(); ++k)
      if (test(texts[k], k)) return true;
    return false;
  };
  if (any_line([](std::string_view t, std::size_t k) {
        return k > 0 && !t.empty() && t.find_first_not_of("= ") == std::string_view::npos;
      }))
    return "\"===\" lines are paragraph text";
  // Matches a block such as "Title" over "---", which CommonMark reads as a heading: the second
  // line splits into one cell and the first has no pipe.
  if (block.kind == BlockKind::Table && texts.size() >= 2 &&
      split_table_cells(texts[1]).size() == 1 && texts[0].find('|') == std::string_view::npos)
    return "a line over \"---\" is a one-column table";
  if (any_line(
          [](std::string_view t, std::size_t) { return t.ends_with("  ") || t.ends_with("\\"); }))
    return "hard breaks are soft";
  // CommonMark takes four leading spaces as indented code.
  if (texts.size() > 0 && texts[0].starts_with("    ")) return "indented lines are paragraphs";
  if (block.kind == BlockKind::Paragraph && texts.size() > 0 && texts[0].starts_with('<'))
    return "HTML blocks end at blank lines";
  // A line of the block's own text (after our marker) that CommonMark opens a block with.
  auto opens_block = [](std::string_view t) {
    const std::size_t lead = t.find_first_not_of(' ');
    if (lead == std::string_view::npos) return false;
    const std::string_view rest = t.substr(lead);
    // For "12. x" digits is 2 and rest[2] is '.', so the line opens a list. For "2024" it is npos,
    // and the check for that keeps the index in range.
    const std::size_t digits = rest.find_first_not_of("0123456789");
    return rest.starts_with('>') || rest.starts_with('<') || rest.starts_with('#') ||
           rest.starts_with("- ") || rest.starts_with("* ") || rest.starts_with("+ ") ||
           rest.starts_with('|') || rest.starts_with("```") || rest.starts_with("~~~") ||
           (digits > 0 && digits != std::string_view::npos &&
            (rest[digits] == '.' || rest[digits] == ')'));
  };
  const std::string& source = block.markdown_source.value_or("");
  // Only blocks with inline content are tested, on the source without the block's own marker;
  // otherwise an ordinary list item would match through its own "- ".
  if (block.body && std::holds_alternative<InlineContent>(*block.body)) {
    for (const std::string_view line : split_markdown_lines(source))
      if (opens_block(markdown_line_text(line))) return "block markers inside a block are text";
  }
  if (any_line([](std::string_view t, std::size_t) {
        return t.starts_with("1)") || t.starts_with("* ") || t.starts_with("- ") ||
               t.starts_with("+ ") || (t.starts_with(">") && !t.starts_with("> ")) ||
               t.starts_with("\t");
      }))
    return "list and quote markers by our rules";
  return {};
}

// The definitions of a file, as the blocks that hold them write them.
std::string definitions_of(const std::vector<Block>& blocks) {
  // Each definition is preceded by a blank line, so the result can be appended to any block's text
  // without joining its last paragraph. It stays empty when the file has none.
  std::string out;
  for (const Block& b : blocks) {
    if (!b.body || !std::holds_alternative<InlineContent>(*b.body)) continue;
    for (const InlineNode& n : std::get<InlineContent>(*b.body).inlines) {
      const auto* raw = std::get_if<InlineRawExtension>(&n.node);
      if (raw != nullptr && raw->source.starts_with('[')) out += "\n\n" + raw->source;
    }
  }
  return out;
}

TEST(MarkdownCorpus, CmarkGfmReadsEachRenderedBlockAsTheBlocksLines) {
  std::map<std::string, int> explained;
  int blocks_seen = 0;
  int agreed = 0;
  for (const CorpusFile& file : corpus()) {
    SCOPED_TRACE(file.name);
    auto blocks = parse_markdown_blocks(file.text);
    ASSERT_TRUE(blocks);
    const std::string definitions = definitions_of(*blocks);
    for (const Block& block : *blocks) {
      ++blocks_seen;
      const std::string lines = block.original_markdown.value_or("");
      const std::string rendered = render_blocks_markdown(std::vector<Block>{block});
      // A block on its own lacks the reference definitions written elsewhere in its file, so both
      // sides get all of them; without that, reference links would be compared as plain text.
      if (cmark_html(lines + "\n\n" + definitions) == cmark_html(rendered + definitions)) {
        ++agreed;
        continue;
      }
      const std::string rule = line_rule_of(block);
      // This is a non-fatal check, so one run lists every unexplained block; those are also
      // counted under an empty rule name.
      EXPECT_FALSE(rule.empty()) << "lines:\n"
                                 << lines << "\nrendered:\n"
                                 << rendered << "\n"
                                 << cmark_html(lines + "\n\n" + definitions) << "\n"
                                 << cmark_html(rendered + definitions);
      ++explained[rule];
    }
  }
  std::string summary = std::to_string(agreed) + " of " + std::to_string(blocks_seen) + " agree";
  for (const auto& [rule, count] : explained) summary += "; " + rule + ": " + std::to_string(count);
  RecordProperty("summary", summary);
  std::printf("%s\n", summary.c_str());
}

// Whether the old reading of the block (its text as a whole CommonMark document, references of
// that text only, any line of three backticks closing a fence) could differ from the present
// one.
bool read_differently_before(const Block& block) {
  const std::string original = block.original_markdown.value_or("");
  // Only a fence opened by exactly three backticks was read the same way before. A longer fence, a
  // tilde fence or indented code may have changed.
  if (block.kind == BlockKind::CodeBlock)
    return !original.starts_with("```") || original.starts_with("````");
  auto whole_document_is_plain = [](std::string_view text) {
    auto events = parse_markdown_event_stream(text);
    if (!events) return false;
    int blocks = 0;
    int depth = 0;
    for (const MarkdownEvent& e : *events) {
      // Relies on the enum order: every tag from kEmphasis on is treated as inline. A block tag
      // added after it would be ignored here and in the depth count.
      const bool inline_tag = e.tag >= MarkdownTag::kEmphasis;
      if (e.kind == MarkdownEventKind::kStart && !inline_tag) {
        if (depth == 0) ++blocks;
        if (e.tag != MarkdownTag::kParagraph && e.tag != MarkdownTag::kHtmlBlock) return false;
        ++depth;
      } else if (e.kind == MarkdownEventKind::kEnd && !inline_tag) {
        --depth;
      }
    }
    // Two top-level blocks mean the text was not one paragraph. Empty text gives zero and counts
    // as plain; text that fails to parse does not.
    return blocks <= 1;
  };
  auto nodes_are_plain = [](std::string_view source, const std::vector<InlineNode>& nodes) {
    std::vector<const InlineNode*> stack;
    for (const InlineNode& n : nodes) stack.push_back(&n);
    while (!stack.empty()) {
      const InlineNode* n = stack.back();
      stack.pop_back();
      if (std::holds_alternative<InlineLink>(n->node) ||
          std::holds_alternative<InlineImage>(n->node)) {
        // A reference link ends in "]"; only an inline link or an autolink resolved before.
        const char last = source[n->source_range.end - 1];
        // "[a](b)" ends in ')' and passes, while "[a][b]" ends in ']' and does not. The range is
        // an offset into source, so the nodes and the source must belong together.
        if (last != ')' && last != '>') return false;
      }
      if (const auto* raw = std::get_if<InlineRawExtension>(&n->node);
          raw != nullptr && raw->source.starts_with('['))
        return false;
      for (const InlineNode& c : n->children) stack.push_back(&c);
    }
    return true;
  };
  // A block without a body gets no allowance: if its hash changed, the test fails.
  if (!block.body) return false;
  if (const auto* inlines = std::get_if<InlineContent>(&*block.body)) {
    const std::string& source = *block.markdown_source;
    return !whole_document_is_plain(source) || !nodes_are_plain(source, inlines->inlines);
  }
  if (const auto* table = std::get_if<TableContent>(&*block.body)) {
    const std::vector<std::string_view> lines = split_markdown_lines(original);
    for (std::size_t r = 0; r < table->rows.size(); ++r) {
      std::string_view text = markdown_line_text(lines[r == 0 ? 0 : r + 1]);
      // For a table inside a quote, one quote marker is removed so that it does not become part of
      // the first cell.
      if (text.starts_with('>')) text.remove_prefix(text.starts_with("> ") ? 2 : 1);
      const std::vector<std::string> cells = split_table_cells(text);
      // A line may hold more or fewer cells than its parsed row, so the loop stops at the shorter
      // of the two.
      for (std::size_t c = 0; c < cells.size() && c < table->rows[r].size(); ++c) {
        if (!whole_document_is_plain(cells[c]) ||
            !nodes_are_plain(cells[c], table->rows[r][c].inlines))
          return true;
      }
    }
  }
  return false;
}

TEST(MarkdownCorpus, HashesOfBlocksReadAsBeforeStay) {
  // file -> (fragment hash -> content hashes stored before)
  std::map<std::string, std::map<std::string, std::set<std::string>>> before;
  auto listing = read_file(kCorpus + "/hashes-before.txt");
  ASSERT_TRUE(listing);
  std::string current;
  for (const std::string_view line : split_markdown_lines(*listing)) {
    const std::string_view text = markdown_line_text(line);
    if (text.empty() || text.starts_with('#')) continue;
    if (text.starts_with("= ")) {
      current = std::string(text.substr(2));
      continue;
    }
    // An entry is 16 characters of fragment hash, one separator, then the content hash, which must
    // also be 16 characters to match the lookup below. A set is used because the same fragment can
    // occur with several content hashes.
    before[current][std::string(text.substr(0, 16))].insert(std::string(text.substr(17)));
  }
  int kept = 0;
  int changed = 0;
  for (const CorpusFile& file : corpus()) {
    SCOPED_TRACE(file.name);
    // A file added to the corpus needs a section with at least one entry in the listing, because a
    // "= name" line alone creates no key.
    ASSERT_TRUE(before.contains(file.name));
    auto blocks = parse_markdown_blocks(file.text);
    ASSERT_TRUE(blocks);
    for (const Block& block : *blocks) {
      if (!block.original_markdown) continue;
      // Blocks are matched by the hash of their original text, not by position, so blocks added or
      // split elsewhere in the file don't disturb the comparison.
      const auto old = before[file.name].find(sha256_hex(*block.original_markdown).substr(0, 16));
      if (old == before[file.name].end()) continue;  // a fragment cut differently now
      if (old->second.contains(block.content_hash.substr(0, 16))) {
        ++kept;
        continue;
      }
      ++changed;
      EXPECT_TRUE(read_differently_before(block)) << *block.original_markdown;
    }
  }
  std::printf("content hashes kept: %d, changed where the old reading differed: %d\n", kept,
              changed);
  // Keeps the allowance for changes from swallowing the test: with 3 changed blocks at least 31
  // must be kept. It also fails when nothing matched, since 0 is not greater than 0.
  EXPECT_GT(kept, 10 * changed);
}

}  // namespace
}  // namespace orbel::core
