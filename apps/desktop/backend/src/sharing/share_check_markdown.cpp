#include "sharing/share_check_markdown.hpp"

#include <cmark-gfm-core-extensions.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ranges>
#include <unordered_map>
#include <utility>

#include "sharing/share_characters.hpp"
#include "sharing/share_check_references_internal.hpp"
#include "sharing/share_check_titles_internal.hpp"
#include "sharing/share_html_syntax.hpp"
#include "sharing/share_html_writer.hpp"
#include "sharing/share_links.hpp"
#include "sharing/share_markdown.hpp"

namespace orbel::desktop::sharing::check {
namespace {

// The end of a tag name at `at`: a letter, then letters, digits and "-"; `at` where none begins.
std::size_t tag_name_end(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && (is_ascii_letter(text[end]) ||
                               (end > at && (is_ascii_digit(text[end]) || text[end] == '-')))) {
    ++end;
  }
  return end;
}

// Whether a line's content at `at` may start an HTML block of conditions 1 to 6 ("meta" too, as
// CommonMark 0.29 reads it).
bool may_start_html_block(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size() || text[at] != '<') return false;
  if (text[at + 1] == '!' || text[at + 1] == '?') return true;
  const bool closing = text[at + 1] == '/';
  const std::size_t name = at + (closing ? 2 : 1);
  const std::string lower = lowered_ascii(text.substr(name, tag_name_end(text, name) - name));
  return (!closing && is_word_of("script pre style textarea", lower)) ||
         is_word_of(kHtmlBlockNames, lower) || lower == "meta";
}

// Whether the line at `line` is a setext heading's underline behind its quote markers and blanks.
bool is_underline(std::string_view text, std::size_t line) {
  const std::size_t at = text.find_first_not_of("> \t", line);
  if (at == npos || (text[at] != '=' && text[at] != '-')) return false;
  const std::size_t end = text.find_first_not_of(" \t", text.find_first_not_of(text[at], at));
  return end >= text.size() || is_line_ending(text[end]);
}

// A byte of a container's marker or of indentation.
bool is_container_marker(char c) {
  return std::string_view(" \t>-+*.)").contains(c) || is_ascii_digit(c);
}

// The end of a list item's marker at `at`, before a blank or the line's end; npos for none.
std::size_t list_marker_end(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && end - at < 9 && is_ascii_digit(text[end])) ++end;
  const std::string_view marks = end > at ? ".)" : "-+*";
  if (end >= text.size() || !marks.contains(text[end])) return npos;
  ++end;
  return end == text.size() || std::string_view(" \t\n\r").contains(text[end]) ? end : npos;
}

std::size_t line_of(const Lines& lines, std::size_t offset) {
  return std::size_t(std::ranges::upper_bound(lines.starts, offset) - lines.starts.begin()) - 1;
}

// A label that may begin a reference definition: "[" at a line's content, up to 999 characters
// without an unescaped bracket, "]:".
struct Candidate {
  std::size_t open = 0;
  std::size_t line = 0;  // 0-based
  std::string label;     // on one line, without a container's markers
};

std::vector<Candidate> definition_candidates(std::string_view text, const Lines& lines) {
  std::vector<Candidate> out;
  for (std::size_t colon = text.find("]:"); colon != npos; colon = text.find("]:", colon + 2)) {
    if (is_escaped(text, colon)) continue;
    std::size_t open = colon;
    while (open > 0 && colon - open <= 1000) {
      --open;
      if ((text[open] == '[' || text[open] == ']') && !is_escaped(text, open)) break;
    }
    if (text[open] != '[' || colon - open - 1 > 999) continue;
    const std::size_t line = line_of(lines, open);
    if (!is_container_prefix(text.substr(lines.starts[line], open - lines.starts[line]))) continue;
    const std::string_view written = text.substr(open + 1, colon - open - 1);
    if (written.find_first_not_of(" \t\r\n") == npos) continue;
    std::string label;
    for (std::size_t k = 0; k < written.size(); ++k) {
      const bool line_break = is_line_ending(written[k]);
      label.push_back(line_break ? ' ' : written[k]);
      while (line_break && k + 1 < written.size() &&
             std::string_view("> \t\r\n").contains(written[k + 1])) {
        ++k;
      }
    }
    out.push_back({open, line, std::move(label)});
  }
  return out;
}

// Container markers and blanks that restoring looks behind before a line of inline HTML.
constexpr std::size_t kMostMarkersLookedBehind = 64;
// Bytes one reading reads placing inline HTML to restore, beyond a number per byte of the text:
// past them, the leaf is withheld.
constexpr std::size_t kMostBytesSearched = std::size_t{16} << 20;
constexpr std::size_t kMostBytesSearchedPerByte = 32;

std::string_view or_empty(const char* text) { return text == nullptr ? "" : text; }

std::string_view title_of(cmark_node* node) { return or_empty(cmark_node_get_title(node)); }

// The nodes of a type in a tree, in text order.
std::vector<cmark_node*> nodes_of(cmark_node* root, cmark_node_type type) {
  std::vector<cmark_node*> out;
  cmark_iter* iter = cmark_iter_new(root);
  for (cmark_event_type event; (event = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter);
    if (event == CMARK_EVENT_ENTER && cmark_node_get_type(node) == type) out.push_back(node);
  }
  cmark_iter_free(iter);
  return out;
}

bool is_fence(cmark_node* node) {
  int length = 0, offset = 0;
  char mark = 0;
  return cmark_node_get_type(node) == CMARK_NODE_CODE_BLOCK &&
         cmark_node_get_fenced(node, &length, &offset, &mark) != 0;
}

// The HTML blocks the check's readings judged, by their text: the readings of one text meet the
// same blocks again.
thread_local std::unordered_map<std::string, bool> judged_blocks;

// Whether an HTML block's text shows an internal reference; none without a bracket on each side
// or a character reference that could spell one.
bool block_shows_reference(std::string_view html) {
  return (html.contains('&') || (html.contains('[') && html.contains(']'))) &&
         shows_internal_reference(html_block_shown_text(html));
}

std::string_view literal_of(cmark_node* node) { return or_empty(cmark_node_get_literal(node)); }

std::string_view url_of(cmark_node* node) { return or_empty(cmark_node_get_url(node)); }

bool is_type(cmark_node* node, std::string_view type) {
  return cmark_node_get_type_string(node) == type;
}

std::optional<LeafKind> leaf_kind(cmark_node* node) {
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_PARAGRAPH:
      return LeafKind::Paragraph;
    case CMARK_NODE_HEADING:
      // An ATX heading is one line; a setext heading has its underline below its text.
      return cmark_node_get_start_line(node) == cmark_node_get_end_line(node)
                 ? LeafKind::AtxHeading
                 : LeafKind::SetextHeading;
    case CMARK_NODE_HTML_BLOCK:
    case CMARK_NODE_CODE_BLOCK:
    case CMARK_NODE_THEMATIC_BREAK:
    case CMARK_NODE_CUSTOM_BLOCK:
      return LeafKind::Other;
    default:
      if (is_type(node, "table_row") || is_type(node, "table_header")) return LeafKind::Row;
      return std::nullopt;
  }
}

// Whether GFM's autolinks made a link of a bare address: its one text is its address, maybe
// without the "http://" or "mailto:" put before it. Any other link with such a text the reader
// without autolinks makes too, and judges there.
bool is_bare_autolink(cmark_node* link) {
  if (cmark_node_get_type(link) != CMARK_NODE_LINK) return false;
  cmark_node* text = cmark_node_first_child(link);
  if (text == nullptr || cmark_node_next(text) != nullptr ||
      cmark_node_get_type(text) != CMARK_NODE_TEXT) {
    return false;
  }
  const std::string_view url = url_of(link);
  const std::string literal(literal_of(text));
  return url == literal || url == "http://" + literal || url == "mailto:" + literal;
}

// A header row after a paragraph's lines ends it: the reader puts those lines in a paragraph of
// their own, with no position, before the table, which it gives the paragraph's first line. Their
// 1-based lines are told by the delimiter row: before the first body row, or the table's last.
std::optional<std::pair<int, int>> lines_beside_a_table(cmark_node* node) {
  cmark_node* table = nullptr;
  if (cmark_node_get_type(node) == CMARK_NODE_PARAGRAPH && cmark_node_get_start_line(node) == 0) {
    table = cmark_node_next(node);
  } else if (is_type(node, "table_header")) {
    table = cmark_node_parent(node);
    cmark_node* before = cmark_node_previous(table);
    if (before == nullptr || cmark_node_get_type(before) != CMARK_NODE_PARAGRAPH ||
        cmark_node_get_start_line(before) != 0) {
      return std::nullopt;
    }
  }
  if (table == nullptr || !is_type(table, "table")) return std::nullopt;
  cmark_node* header = cmark_node_first_child(table);
  if (header == nullptr) return std::nullopt;
  cmark_node* body = cmark_node_next(header);
  const int delimiter =
      body != nullptr ? cmark_node_get_start_line(body) - 1 : cmark_node_get_end_line(table);
  const int header_line = delimiter - 1;
  const int first = cmark_node_get_start_line(table);
  if (node == header) return std::pair(header_line, header_line);
  if (header_line - 1 < first) return std::nullopt;
  return std::pair(first, header_line - 1);
}

class MarkdownReader {
  struct InlineHtml {
    cmark_node* node;
    bool in_image;  // in an image's description
  };

 public:
  MarkdownReader(std::string_view text, Dialect dialect, const Spelling* spelling = nullptr,
                 std::string_view written = {})
      : dialect_(dialect), text_(text), lines_(text), spelling_(spelling), written_(written) {}

  Reading read() {
    std::unique_ptr<cmark_node, decltype(&cmark_node_free)> document(parse(), cmark_node_free);
    reading_.whole = !document;
    if (document) take_resolved_labels(document.get());
    if (!reading_.whole) walk(document.get());
    if (reading_.whole) return std::move(reading_);
    judge_definitions();
    if (spelling_ != nullptr && !spelling_->respelled.empty()) restore_written_html();
    if (copy_ != nullptr) write_copy(*copy_);
    if (copy_ == nullptr || copy_->rewrites.empty()) {
      judge_raw_html();
    } else {
      // The copy's reading: raw HTML all written, an HTML block's text judged as written.
      for (std::size_t k = 0; k < reading_.leaves.size(); ++k) {
        if (block_shows_reference_[k]) reading_.leaves[k].local = true;
      }
    }
    return std::move(reading_);
  }

  WrittenCopy write() {
    WrittenCopy copy;
    copy_ = &copy;
    copy.reading = read();
    copy.whole = copy.reading.whole;
    return copy;
  }

 private:
  cmark_node* parse() {
    cmark_gfm_core_extensions_ensure_registered();
    std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(
        cmark_parser_new(CMARK_OPT_DEFAULT | (dialect_.footnotes ? CMARK_OPT_FOOTNOTES : 0)),
        cmark_parser_free);
    const bool autolinks = dialect_.autolinks_and_tasks;
    for (const auto& [name, wanted] :
         {std::pair("table", dialect_.tables), std::pair("strikethrough", true),
          std::pair("autolink", autolinks), std::pair("tasklist", autolinks)}) {
      cmark_syntax_extension* extension = cmark_find_syntax_extension(name);
      if (extension == nullptr) return nullptr;
      if (wanted) cmark_parser_attach_syntax_extension(parser.get(), extension);
    }
    // The reader tells which labels it defined, and as what, by the links it makes of each
    // candidate as a shortcut reference before the text.
    candidates_ = definition_candidates(text_, lines_);
    std::string prefix;
    for (const Candidate& candidate : candidates_) prefix += '[' + candidate.label + "]\n\n";
    offset_ = int(2 * candidates_.size());
    cmark_parser_feed(parser.get(), prefix.data(), prefix.size());
    cmark_parser_feed(parser.get(), text_.data(), text_.size());
    return cmark_parser_finish(parser.get());
  }

  void write_copy(WrittenCopy& copy) {
    block_shows_reference_.assign(reading_.leaves.size(), false);
    placed_html_.resize(reading_.leaves.size());
    std::vector<bool> unplaced(reading_.leaves.size());
    for (std::size_t k = 0; k < reading_.leaves.size(); ++k) {
      const Leaf& leaf = reading_.leaves[k];
      if (!leaf.html) continue;
      const std::size_t before = copy.rewrites.size();
      const bool block = cmark_node_get_type(leaf.node) == CMARK_NODE_HTML_BLOCK;
      const bool placed = block ? write_block(k, leaf, copy) : write_inline(k, leaf, copy.rewrites);
      if (!placed) {
        copy.rewrites.resize(before);
        copy.unplaced.push_back(leaf);
        unplaced[k] = true;
        continue;
      }
      if (block) continue;
      // A tag respelled on one line stays one node where it stood; one that goes, or stood over
      // lines, changes what is beside it, and one beginning its line's text may now begin an
      // HTML block, or uncover what follows it.
      for (std::size_t r = before; r < copy.rewrites.size(); ++r) {
        const Rewrite& rewrite = copy.rewrites[r];
        const std::size_t own_line = lines_.starts[line_of(lines_, rewrite.begin)];
        const bool first = is_container_prefix(text_.substr(own_line, rewrite.begin - own_line));
        if (rewrite.text.empty() ||
            range_text(text_, {rewrite.begin, rewrite.end}).find_first_of("\n\r") != npos ||
            (first && may_start_html_block(rewrite.text, 0))) {
          copy.reparts(rewrite.begin, rewrite.end);
        }
        if (first && rewrite.text.empty()) uncover(k, r, copy.rewrites);
      }
    }
    write_text(copy, unplaced);
    // The leaves' lines follow one another, but a table's rows may be told in another order.
    std::ranges::sort(copy.rewrites, {}, &Rewrite::begin);
    if (join_emptied_items(copy)) std::ranges::sort(copy.rewrites, {}, &Rewrite::begin);
  }

  // What follows the tags gone from a line's start begins the line's text, where no reader may
  // begin a block: blanks go with them, a line left blank joins the one before, and a mark or tag
  // that begins a block is escaped (a digit by reference).
  void uncover(std::size_t k, std::size_t r, std::vector<Rewrite>& rewrites) const {
    std::size_t at;
    while (at = std::min(text_.find_first_not_of(" \t", rewrites[r].end), text_.size()),
           r + 1 < rewrites.size() && rewrites[r + 1].begin == at && rewrites[r + 1].text.empty()) {
      rewrites[r].end = rewrites[r + 1].end;
      rewrites.erase(rewrites.begin() + r + 1);
    }
    rewrites[r].end = at;
    const std::size_t line = line_of(lines_, rewrites[r].begin);
    const std::size_t line_end = lines_.ends[line_of(lines_, at)];
    const std::string_view own = text_.substr(at, line_end - at);
    if (own.empty()) {
      if (lines_.starts[line] > lines_.start_of(reading_.leaves[k].start_line) &&
          (r == 0 || rewrites[r - 1].end <= lines_.ends[line - 1])) {
        rewrites[r].begin = lines_.ends[line - 1];
      }
      return;
    }
    const char c = own[0];
    const auto tag = std::ranges::find(placed_html_[k], at, &Range::begin);
    const bool opens =
        std::string_view("#>+-=:|").contains(c) || own.starts_with("```") ||
        own.starts_with("~~~") ||
        ((c == '*' || c == '_') && own.find_first_not_of(std::string{c, ' ', '\t'}) == npos) ||
        list_marker_end(text_, at) != npos || is_definition_line(text_, at, line_end) ||
        (tag != placed_html_[k].end() &&
         (may_start_html_block(text_, at) || text_.find_first_not_of(" \t", tag->end) >= line_end));
    if (!opens) return;
    const std::string escaped =
        is_ascii_digit(c) ? "&#" + std::to_string(c) + ';' : std::string{'\\', c};
    if (r + 1 < rewrites.size() && rewrites[r + 1].begin == at) {
      rewrites[r + 1].text.replace(0, 1, escaped);  // a tag written anew
    } else {
      rewrites.push_back({at, at + 1, escaped});
    }
  }

  // A fence's info string ends at its first line tabulation or form feed, where HTML would part
  // the class a reader writes of its first word; and at a "|", as markdown-it reads a table's
  // header before a fence.
  void write_info_string(const Leaf& leaf, WrittenCopy& copy) {
    if (!is_fence(leaf.node)) return;
    const std::size_t end = lines_.end_of(leaf.start_line);
    const std::size_t fence = after_container_markers(text_, lines_.start_of(leaf.start_line), end);
    if (fence >= end || (text_[fence] != '`' && text_[fence] != '~')) return;
    const std::size_t cut = text_.substr(fence, end - fence).find_first_of("\v\f|");
    if (cut != npos) copy.rewrites.push_back({fence + cut, end, ""});
  }

  // A list item whose first line is left with its marker alone and a blank line after it:
  // cmark-gfm keeps the item open past the blank line, the others end it there. The blank line
  // goes, so that all read the lines after it in the item.
  bool join_emptied_items(WrittenCopy& copy) {
    const std::string_view text = text_;
    const std::size_t count = copy.rewrites.size();
    bool joined = false;
    std::size_t r = 0;
    for (std::size_t line = 0; line < lines_.size(); ++line) {
      const std::size_t marker = list_marker_end(
          text, std::min(text.find_first_not_of(" \t>", lines_.starts[line]), lines_.ends[line]));
      if (marker == npos) continue;
      std::size_t i = marker;
      while (r < count && copy.rewrites[r].begin < i) ++r;
      // The markup the writing drops may run over lines: the item's line is where it ends.
      std::size_t q = r;
      std::size_t last = line;
      while (true) {
        if (i < lines_.ends[last] && is_space_or_tab(text[i])) {
          ++i;
        } else if (q < count && copy.rewrites[q].begin == i && copy.rewrites[q].text.empty()) {
          i = copy.rewrites[q++].end;
          last = line_of(lines_, i);
        } else {
          break;
        }
      }
      if (q == r || i != lines_.ends[last]) continue;
      // Every blank line after it, or line that the writing leaves blank: one ends the item for
      // those readers. What the writing drops there goes with the lines.
      const std::size_t next = last + 1 < lines_.size() ? lines_.starts[last + 1] : text.size();
      std::size_t after = next;
      for (std::size_t k = next; k < text.size();) {
        if (is_space_or_tab(text[k]) || text[k] == '>') {
          ++k;
        } else if (is_line_ending(text[k])) {
          const std::size_t n = line_of(lines_, k) + 1;
          if (n >= lines_.size()) break;
          k = after = lines_.starts[n];
        } else if (q < count && copy.rewrites[q].begin == k && copy.rewrites[q].text.empty()) {
          k = copy.rewrites[q++].end;
        } else {
          break;
        }
      }
      // Under a line of text the marker alone would be a heading's underline, the text's, or a
      // delimiter row to markdown-it 10: the item's next line that stands in it is joined onto
      // the marker, and without one the marker's line goes.
      std::size_t from = next;
      if (line > 0 && lines_.line(text, line - 1).find_first_not_of(" \t>") != npos) {
        const std::size_t content = text.find_first_not_of(" \t>", after);
        if (content != npos && !is_line_ending(text[content]) &&
            content - after > marker - lines_.starts[line]) {
          from = lines_.ends[last];
          after = content;
        } else {
          from = lines_.starts[line];
          after = next;
        }
      }
      if (after == from) continue;
      const bool overlaps =
          std::ranges::any_of(copy.rewrites | std::views::take(count), [&](const Rewrite& x) {
            return x.begin < after && from < x.end && (x.begin < from || after < x.end);
          });
      if (overlaps) continue;
      for (Rewrite& x : copy.rewrites) {
        if (x.begin >= from && x.end <= after) x.begin = x.end = npos;
      }
      copy.rewrites.push_back({from, after, ""});
      copy.reparts(from, after);
      joined = true;
    }
    std::erase_if(copy.rewrites, [](const Rewrite& x) { return x.begin == npos; });
    return joined;
  }

  // The labels' paragraphs' destinations; the paragraphs then leave the tree.
  void take_resolved_labels(cmark_node* document) {
    resolved_.assign(candidates_.size(), std::nullopt);
    titled_.assign(candidates_.size(), false);
    cmark_node* node = cmark_node_first_child(document);
    // The paragraph above a table's header row (line 0) is the text's, not a label's.
    while (node != nullptr) {
      const int line = cmark_node_get_start_line(node);
      if (line > offset_ || line < 1) break;
      if (cmark_node_get_end_line(node) > offset_) {
        reading_.whole = true;
        return;
      }
      const auto k = std::size_t((line - 1) / 2);
      if (const auto links = nodes_of(node, CMARK_NODE_LINK); !links.empty()) {
        resolved_[k] = std::string(url_of(links[0]));
        titled_[k] = shows_internal_reference(title_of(links[0]));
      }
      cmark_node* next = cmark_node_next(node);
      cmark_node_free(node);  // unlinks it
      node = next;
    }
  }

  // A block's last line, not before its first (one a blank line closed ends at its column 0).
  int last_line_of(cmark_node* node) const {
    const int first = cmark_node_get_start_line(node), last = cmark_node_get_end_line(node);
    return std::max(first, cmark_node_get_end_column(node) == 0 ? last - 1 : last) - offset_;
  }

  // Every leaf, its links and images judged and its shown text, code too, searched for "[[".
  void walk(cmark_node* document) {
    for (cmark_node* block = cmark_node_first_child(document); block != nullptr;
         block = cmark_node_next(block)) {
      const int first = cmark_node_get_start_line(block) - offset_;
      // The paragraph above a table (line 0) lies within the table's block.
      if (first >= 1) reading_.top_level.emplace_back(first, last_line_of(block));
    }
    cmark_iter* iter = cmark_iter_new(document);
    ReferenceSearch shown;
    int leaf = -1;
    int image_depth = 0;
    std::vector<cmark_node*> bare_autolinks;
    cmark_event_type event;
    while ((event = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
      cmark_node* node = cmark_iter_get_node(iter);
      const cmark_node_type type = cmark_node_get_type(node);
      ++reading_.nodes;
      if (const auto kind = leaf_kind(node)) {
        if (event == CMARK_EVENT_ENTER) {
          Leaf entry{.node = node,
                     .kind = *kind,
                     .start_line = cmark_node_get_start_line(node) - offset_,
                     .start_column = cmark_node_get_start_column(node),
                     .end_line = last_line_of(node),
                     .html = type == CMARK_NODE_HTML_BLOCK};
          // The reader ends an HTML block closed by its end tag before that tag's line: its lines
          // are counted from its text.
          if (entry.html) {
            const std::string_view html = literal_of(node);
            entry.end_line = entry.start_line + int(std::ranges::count(html, '\n')) -
                             (html.ends_with('\n') ? 1 : 0);
          }
          if (const auto lines = lines_beside_a_table(node)) {
            entry.start_line = lines->first - offset_;
            entry.end_line = lines->second - offset_;
          }
          if (entry.start_line < 1) reading_.whole = true;
          // A code block shows its text as written.
          entry.local = type == CMARK_NODE_CODE_BLOCK && shows_internal_reference(literal_of(node));
          reading_.leaves.push_back(entry);
          leaf = int(reading_.leaves.size()) - 1;
          shown = ReferenceSearch{};
        } else {
          // Text shows across the inline tags between its runs.
          if (leaf >= 0 && shown.found()) reading_.leaves[leaf].local = true;
          leaf = -1;
        }
        continue;
      }
      if (type == CMARK_NODE_IMAGE) image_depth += event == CMARK_EVENT_ENTER ? 1 : -1;
      if (event != CMARK_EVENT_ENTER) continue;
      switch (type) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE:  // shown as written, beside the text
          skim(shown, literal_of(node));
          break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
          shown.separate();
          break;
        case CMARK_NODE_HTML_INLINE:
          if (leaf >= 0) {
            reading_.leaves[leaf].html = true;
            inline_html_.resize(reading_.leaves.size());
            inline_html_[leaf].push_back({node, image_depth > 0});
          } else {
            reading_.whole = true;
          }
          break;
        case CMARK_NODE_LINK:
        case CMARK_NODE_IMAGE:
          // A bare address GFM's autolinks linked leaves the tree before the page is written.
          if (dialect_.autolinks_and_tasks && is_bare_autolink(node)) {
            bare_autolinks.push_back(node);
            break;
          }
          // A title is shown (a tooltip) wherever the reader took it from.
          if (is_local(url_of(node)) || shows_internal_reference(title_of(node))) {
            (leaf >= 0 ? reading_.leaves[leaf].local : reading_.whole) = true;
          }
          break;
        default:
          if (is_type(node, "table_cell")) {
            shown.separate();
            ++reading_.leaves[leaf].cells;  // its row's
          }
          break;
      }
    }
    cmark_iter_free(iter);
    for (cmark_node* link : bare_autolinks) {
      cmark_node_insert_before(link, cmark_node_first_child(link));  // its one text
      cmark_node_free(link);
    }
  }

  // The respelled tree's raw HTML given back the written bytes, for leaves with a respelled run
  // on their lines: a browser reads what the page holds.
  void restore_written_html() {
    const std::size_t count = lines_.size();
    const Ranges& runs = spelling_->respelled;
    for (Leaf& leaf : reading_.leaves) {
      const int first = std::clamp(leaf.start_line, 1, int(count));
      const int last = std::clamp(leaf.end_line, first, int(count));
      const std::size_t after =
          std::size_t(last) < count ? lines_.start_of(last + 1) : text_.size();
      const auto run =
          std::ranges::upper_bound(runs, lines_.start_of(first), {}, &Ranges::value_type::second);
      if (run == runs.end() || run->first >= after) continue;
      if (cmark_node_get_type(leaf.node) == CMARK_NODE_HTML_BLOCK) {
        if (!restore_block(leaf.node)) leaf.local = true;
        continue;
      }
      std::map<std::string, std::vector<cmark_node*>> by_literal;
      for (cmark_node* node : nodes_of(leaf.node, CMARK_NODE_HTML_INLINE)) {
        by_literal[std::string(literal_of(node))].push_back(node);
      }
      for (const auto& [literal, nodes] : by_literal) {
        if (leaf.local) break;
        const auto places = inline_places(literal, lines_.start_of(first), lines_.end_of(last));
        // The nodes stand on the places in text order, or on any when all give the same bytes.
        const bool alike =
            places && !places->empty() &&
            std::ranges::adjacent_find(*places, std::not_equal_to{}) == places->end();
        if (!places || (!alike && places->size() != nodes.size())) leaf.local = true;
        for (std::size_t k = 0; k < nodes.size() && !leaf.local; ++k) {
          cmark_node_set_literal(nodes[k], (alike ? places->front() : (*places)[k]).c_str());
        }
      }
    }
  }

  struct Piece {
    std::size_t from, to, blanks;
  };

  // A literal's lines, without their line feeds.
  static std::vector<std::string_view> literal_lines(std::string_view literal) {
    std::vector<std::string_view> segments;
    for (std::size_t at = 0; at < literal.size();) {
      const std::size_t end = std::min(literal.find('\n', at), literal.size());
      segments.push_back(literal.substr(at, end - at));
      at = end + 1;
    }
    return segments;
  }

  // The written bytes of the pieces a node's lines stand on, a respelled run that ends on its last
  // line taken whole (a tag respelled longer); none when the node's bounds cut a run otherwise.
  std::optional<std::string> written_pieces(std::vector<Piece> pieces, bool final_newline) const {
    const std::size_t first = pieces.front().from;
    std::size_t& last = pieces.back().to;
    const std::size_t last_line_end = lines_.ends[line_of(lines_, pieces.back().from)];
    const Ranges& runs = spelling_->respelled;
    auto run = std::ranges::upper_bound(runs, first, {}, &Ranges::value_type::second);
    for (; run != runs.end() && run->first < last; ++run) {
      if (run->first < first || run->second > last_line_end) return std::nullopt;
      last = std::max(last, run->second);
    }
    std::string restored;
    for (const Piece& piece : pieces) {
      restored.append(piece.blanks, ' ');
      restored.append(written_.substr(piece.from, piece.to - piece.from));
      restored.push_back('\n');
    }
    if (!final_newline) restored.pop_back();
    return restored;
  }

  // An HTML block's literal replaced by the written bytes it stands on; false when a line is not
  // found there.
  bool restore_block(cmark_node* node) {
    const std::string_view literal = literal_of(node);
    if (literal.empty()) return true;
    auto pieces = block_pieces(node, false);
    if (!pieces) return false;
    const auto restored = written_pieces(std::move(*pieces), literal.ends_with('\n'));
    return restored && cmark_node_set_literal(node, restored->c_str()) != 0;
  }

  // The pieces of inline HTML whose first line starts at `from`, each later one behind the next
  // line's markers and blanks.
  std::optional<std::vector<Piece>> inline_pieces_from(
      std::size_t from, const std::vector<std::string_view>& segments) const {
    std::size_t line = line_of(lines_, from);
    const std::size_t first_end = from + segments[0].size();
    if (first_end > lines_.ends[line] || (segments.size() > 1 && first_end != lines_.ends[line])) {
      return std::nullopt;
    }
    std::vector<Piece> pieces{{from, first_end, 0}};
    for (std::size_t i = 1; i < segments.size(); ++i) {
      if (++line >= lines_.size()) return std::nullopt;
      const std::string_view content = lines_.line(text_, line);
      const std::string_view segment = segments[i];
      std::size_t at = npos;  // in the line
      if (i + 1 < segments.size()) {
        if (content.ends_with(segment) &&
            is_container_prefix(content.substr(0, content.size() - segment.size()))) {
          at = content.size() - segment.size();
        }
      } else {
        std::size_t lead = 0;
        while (lead < content.size() && is_container_marker(content[lead])) ++lead;
        if (lead > kMostMarkersLookedBehind) return std::nullopt;
        for (std::size_t q = 0; q <= lead; ++q) {
          if (!content.substr(q).starts_with(segment)) continue;
          if (at != npos) return std::nullopt;  // found twice: which cannot be told
          at = q;
        }
      }
      if (at == npos) return std::nullopt;
      at += lines_.starts[line];
      pieces.push_back({at, at + segment.size(), 0});
    }
    return pieces;
  }

  // The written bytes of each place in [begin, end) where inline HTML with this literal may
  // stand, in text order: the reader's positions of inline nodes drift (after a backslash line
  // break, inline HTML over lines), so each unescaped start of its first line is one. None where
  // one cannot be its place, two overlap, or past the bytes a reading may search.
  std::optional<std::vector<std::string>> inline_places(std::string_view literal, std::size_t begin,
                                                        std::size_t end) {
    const std::vector<std::string_view> segments = literal_lines(literal);
    if (segments.empty() || segments[0].empty()) return std::nullopt;
    std::vector<std::string> places;
    std::size_t free_from = begin;  // where a place may begin that overlaps none before it
    for (std::size_t at = text_.find(segments[0], begin); at < end;
         at = text_.find(segments[0], at + 1)) {
      searched_ += at + 1 - begin;
      begin = at + 1;
      if (searched_ > most_searched_) return std::nullopt;
      if (is_escaped(text_, at)) continue;  // an escaped "<" begins no raw HTML
      if (at < free_from) return std::nullopt;
      auto pieces = inline_pieces_from(at, segments);
      auto restored = pieces ? written_pieces(std::move(*pieces), false) : std::nullopt;
      if (!restored) return std::nullopt;
      places.push_back(std::move(*restored));
      free_from = at + segments[0].size();
    }
    searched_ += end > begin ? end - begin : 0;
    if (searched_ > most_searched_) return std::nullopt;
    return places;
  }

  // A leaf is local whose raw HTML the writer writes otherwise or drops, or whose HTML block
  // shows "[[" across its tags.
  void judge_raw_html() {
    for (std::size_t k = 0; k < reading_.leaves.size(); ++k) {
      Leaf& leaf = reading_.leaves[k];
      if (!leaf.html || leaf.local) continue;
      if (cmark_node_get_type(leaf.node) == CMARK_NODE_HTML_BLOCK) {
        const std::string_view literal = literal_of(leaf.node);
        const auto [at, added] = judged_blocks.try_emplace(std::string(literal));
        if (added) {
          at->second = written_html_block(literal) != literal || block_shows_reference(literal);
        }
        leaf.local = at->second;
        continue;
      }
      leaf.local = std::ranges::any_of(inline_html_[k], [&](const InlineHtml& html) {
        const std::string_view literal = literal_of(html.node);
        return html.in_image || !inline_text_element(literal).empty() ||
               written_inline(literal) != literal;
      });
    }
  }

  // An HTML block's lines on the text: each literal line the end of a text line, behind up to
  // three blanks the reader gave back for part of a tab (`after_tab`: only after a tab). None
  // where a line is not found there.
  std::optional<std::vector<Piece>> block_pieces(cmark_node* node, bool after_tab = true) const {
    const std::vector<std::string_view> segments = literal_lines(literal_of(node));
    const int start = cmark_node_get_start_line(node) - offset_;
    if (segments.empty()) return std::nullopt;
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const std::size_t line = std::size_t(start) - 1 + i;
      if (line >= lines_.size()) return std::nullopt;
      const std::size_t line_end = lines_.ends[line];
      const std::string_view content = lines_.line(text_, line);
      std::size_t blanks = 0;
      std::string_view tail = segments[i];
      while (!content.ends_with(tail) ||
             (blanks > 0 && after_tab &&
              !content.substr(0, content.size() - tail.size()).ends_with('\t'))) {
        if (blanks == 3 || !tail.starts_with(' ')) return std::nullopt;
        tail.remove_prefix(1);
        ++blanks;
      }
      pieces.push_back({line_end - tail.size(), line_end, blanks});
    }
    return pieces;
  }

  // A line behind the up to three spaces a block's start may be indented by.
  static std::string_view unindented(std::string_view line) {
    return line.substr(std::min({line.find_first_not_of(' '), std::size_t{3}, line.size()}));
  }

  // Whether a written line still starts an HTML block: a block's tag (or <pre>), or a tag alone.
  static bool starts_html_block(std::string_view line) {
    const std::string_view start = unindented(line);
    if (!start.starts_with('<')) return false;
    if (may_start_html_block(start, 0)) return true;
    const std::size_t close = start.find('>');
    return close != npos && start.find('<', 1) == npos &&
           start.find_first_not_of(" \t", close + 1) == npos;
  }

  // Whether a block's literal begins a block that a blank line ends, not one with its own end.
  static bool ends_at_a_blank_line(std::string_view literal) {
    const std::string_view start = unindented(literal);
    for (const std::string_view name : {"<!", "<?", "<pre", "<script", "<style", "<textarea"}) {
      if (starts_with_ignoring_case(start, 0, name)) return false;
    }
    return start.starts_with('<');
  }

  bool write_block(std::size_t k, const Leaf& leaf, WrittenCopy& copy) {
    const auto pieces = block_pieces(leaf.node);
    if (!pieces) return false;
    const std::string_view literal = literal_of(leaf.node);
    std::vector<WrittenLine> written = write_html_block(literal);
    // A block whose first tag went is Markdown from there: its text written to stay that text.
    bool same = ends_at_a_blank_line(literal);
    if (!written.empty() && !starts_html_block(written.front().text)) {
      written = write_html_block(literal, HtmlText::Markdown);
      same = false;
    }
    // markdown-it reads a table before an HTML block, and markdown-it 10 a setext heading: a
    // delimiter row under a line with a "|", and an underline (a tag that went may leave one),
    // have their first mark written as a reference, which shows the same.
    for (std::size_t j = 1; j < written.size(); ++j) {
      std::string& line = written[j].text;
      if (!is_underline(line, 0) &&
          (!is_delimiter_row(line, 0) || !written[j - 1].text.contains('|'))) {
        continue;
      }
      const std::size_t at = line.find_first_not_of(" \t");
      line.replace(at, 1, "&#" + std::to_string(line[at]) + ';');
    }
    // Line for line, beginning and ending as it did, the copy parts as the text did; so it does
    // where a block of its own between blank lines goes, written as blank lines, as blank lines
    // run together.
    same = same && written.size() == pieces->size();
    const std::size_t start = line_of(lines_, pieces->front().from);
    std::string out;
    if (written.empty()) {
      const auto blank = [&](std::size_t at) {
        return at >= lines_.size() || lines_.blank(text_, at);
      };
      // Unless the next text is indented: blank lines do not end a list item, which would take
      // it in where the block stood between them.
      std::size_t next = start + pieces->size();
      while (next < lines_.size() && blank(next)) ++next;
      same = std::ranges::all_of(*pieces,
                                 [&](const Piece& p) {
                                   return p.from == lines_.starts[line_of(lines_, p.from)];
                                 }) &&
             (start == 0 || blank(start - 1)) && blank(start + pieces->size()) &&
             (next == lines_.size() || !is_space_or_tab(text_[lines_.starts[next]]));
      if (same) out.assign(pieces->size() - 1, '\n');
    }
    std::string shown;
    for (std::size_t j = 0; j < written.size(); ++j) {
      const std::size_t origin = written[j].from_line;
      same = same && origin == j;
      const std::string& line = written[j].text;
      (shown += line) += '\n';
      if (origin >= pieces->size()) return false;
      // The tab stays before the blanks the reader gave back for it.
      const std::size_t blanks = (*pieces)[origin].blanks;
      if (!line.starts_with(std::string(blanks, ' '))) return false;
      if (j > 0) {
        const std::size_t line_start = lines_.starts[start + origin];
        out += '\n';
        out.append(text_.substr(line_start, (*pieces)[origin].from - line_start));
      }
      out.append(line, blanks);
    }
    block_shows_reference_[k] = block_shows_reference(shown);
    const std::size_t begin = pieces->front().from;
    const std::size_t end = pieces->back().to;
    if (text_.substr(begin, end - begin) != out) {
      copy.rewrites.push_back({begin, end, std::move(out)});
      if (!same) copy.reparts(begin, end);
    }
    return true;
  }

  // The definitions read, and each leaf of inline text not withheld: its titles and each "<" that
  // could begin markup, written anew.
  void write_text(WrittenCopy& copy, const std::vector<bool>& unplaced) {
    std::vector<std::size_t> text_from(reading_.leaves.size());
    write_definitions(copy, text_from);
    for (std::size_t k = 0; k < reading_.leaves.size(); ++k) {
      const Leaf& leaf = reading_.leaves[k];
      if (unplaced[k]) continue;
      write_info_string(leaf, copy);
      if (leaf.kind == LeafKind::Other) continue;
      const int last = leaf.kind == LeafKind::SetextHeading ? leaf.end_line - 1 : leaf.end_line;
      if (last > int(lines_.size())) continue;
      const std::size_t begin = std::max(lines_.start_of(leaf.start_line), text_from[k]);
      const std::size_t end = lines_.end_of(last);
      const std::size_t before = copy.rewrites.size();
      if (begin < end && !write_leaf_text(k, begin, end, copy)) {
        copy.rewrites.resize(before);
        copy.unplaced.push_back(leaf);
        continue;
      }
      // markdown-it 10 ends a table at a line without a "|", which cmark-gfm takes for a row.
      if (leaf.kind == LeafKind::Row && !text_.substr(begin, end - begin).contains('|')) {
        copy.rewrites.push_back({end, end, " |"});
      }
      // cmark-gfm drops a row's cells past the header's count, unread; markdown-it 10, which
      // parts code spans across cells otherwise, may show them: they go.
      if (cmark_node* cell = cmark_node_last_child(leaf.node);
          leaf.kind == LeafKind::Row && cell != nullptr && cmark_node_get_end_column(cell) > 0) {
        const std::size_t bar =
            lines_.start_of(leaf.start_line) + std::size_t(cmark_node_get_end_column(cell));
        const auto past = [&](const Rewrite& r) { return r.end > bar; };
        if (bar < end && text_[bar] == '|' && text_.find_first_not_of(" \t", bar + 1) < end &&
            std::ranges::none_of(copy.rewrites | std::views::drop(before), past)) {
          copy.rewrites.push_back({bar + 1, end, ""});
        }
      }
      // A paragraph that begins as a definition and is none: its ":" is escaped where what was
      // written anew in it (a shorter tag, a reference) or a backslash (markdown-it 10 takes
      // "x\ " into a destination) may make it one for another reader, which the copy's reading
      // judges no longer.
      if (leaf.kind != LeafKind::Paragraph) continue;
      std::size_t at = after_container_markers(text_, begin, end);
      const bool written = copy.rewrites.size() > before || !placed_html_[k].empty() ||
                           text_.substr(at, end - at).contains('\\');
      if (at >= end || text_[at] != '[' || !written) continue;
      for (++at; at < end && text_[at] != ']' && text_[at] != '[';) at += text_[at] == '\\' ? 2 : 1;
      const auto colon = [&](const Rewrite& r) { return r.begin == at + 1; };
      if (at + 1 < end && text_.compare(at, 2, "]:") == 0 &&
          std::ranges::none_of(copy.rewrites | std::views::drop(before), colon)) {
        copy.rewrites.push_back({at + 1, at + 2, "\\:"});
        copy.reparts(at + 1, at + 2);
      }
    }
  }

  // The "(" of a link's tail or ":" of a definition a destination at `at` would follow, or npos.
  std::size_t destination_opener_before(std::size_t begin, std::size_t at) const {
    const std::string_view before = text_.substr(begin, at - begin);
    std::size_t i = before.find_last_not_of(" \t>") + 1;
    if (i > 0 && before[i - 1] == '\n') --i;
    if (i > 0 && before[i - 1] == '\r') --i;
    i = before.substr(0, i).find_last_not_of(" \t>") + 1;
    if (i < 2 || before[i - 2] != ']' || (before[i - 1] != '(' && before[i - 1] != ':')) {
      return npos;
    }
    return begin + i - 1;
  }

  // The code spans of the lines around leaf `k` up to a blank line, a heading or a fence, as one
  // paragraph; kept for the next row.
  Ranges paragraph_spans_around(std::size_t k) {
    const auto joins = [&](int line) {
      const std::size_t end = lines_.end_of(line);
      const std::size_t at = after_container_markers(text_, lines_.start_of(line), end);
      const std::string_view rest = text_.substr(at, end - at);
      return !rest.empty() && !rest.starts_with('#') && !rest.starts_with("```") &&
             !rest.starts_with("~~~");
    };
    const Leaf& leaf = reading_.leaves[k];
    if (leaf.start_line >= run_.first && leaf.end_line <= run_.last) return run_.spans;
    int first = leaf.start_line;
    int last = leaf.end_line;
    while (first > 1 && joins(first - 1)) --first;
    while (last < int(lines_.size()) && joins(last + 1)) ++last;
    const std::size_t begin = lines_.start_of(first);
    const std::size_t end = lines_.end_of(last);
    std::vector<Range> html;
    std::size_t j = k;
    while (j > 0 && reading_.leaves[j - 1].end_line >= first) --j;
    for (; j < reading_.leaves.size() && (j < k || reading_.leaves[j].start_line <= last); ++j) {
      for (const Range& r : placed_html_[j]) {
        if (r.begin >= begin && r.end <= end) html.push_back(r);
      }
    }
    std::ranges::sort(html, {}, &Range::begin);
    run_ = {first, last, code_spans(begin, end, &html)};
    return run_.spans;
  }

  // The code spans, "<"s and link tails of a leaf that holds any.
  bool write_markup_of_leaf(std::size_t k, std::size_t begin, std::size_t end, WrittenCopy& copy) {
    const std::string_view text = text_;
    const std::vector<Range>& html = placed_html_[k];
    auto spans = code_spans(begin, end, &html);
    // cmark-gfm pairs a row's backticks in each cell, markdown-it 10 across the row, a reader
    // without tables across the paragraph around it: code is what all of them read as code.
    if (reading_.leaves[k].kind == LeafKind::Row) {
      const auto both_of = [](const Ranges& x, const Ranges& y) {
        Ranges both;
        for (std::size_t a = 0, b = 0; a < x.size() && b < y.size();) {
          const std::size_t from = std::max(x[a].first, y[b].first);
          const std::size_t to = std::min(x[a].second, y[b].second);
          if (from < to) both.emplace_back(from, to);
          (x[a].second < y[b].second ? a : b) += 1;
        }
        return both;
      };
      Ranges cells;
      for (std::size_t from = begin, at = begin; at <= end; ++at) {
        if (at < end && text[at] == '\\') {
          ++at;
        } else if (at == end || text[at] == '|') {
          const auto found = code_spans(from, at, &html);
          cells.insert(cells.end(), found.begin(), found.end());
          from = at + 1;
        }
      }
      spans = both_of(both_of(spans, cells), paragraph_spans_around(k));
    }
    // A line code runs onto that may start some reader's HTML block (one interrupting a
    // paragraph, a declaration of any case for CommonMark 0.31) is that block's there, not code.
    for (const auto& [from, to] : spans) {
      for (std::size_t at = from + 1; at < to; ++at) {
        if (!is_line_ending(text[at - 1]) || text[at] == '\n') continue;
        const std::size_t line_end = std::min(text.find_first_of("\r\n", at), to);
        if (may_start_html_block(text, after_container_markers(text, at, line_end))) return false;
      }
    }
    std::size_t span = 0;
    std::size_t node = 0;
    for (std::size_t at = begin; at < end;) {
      while (span < spans.size() && spans[span].second <= at) ++span;
      if (span < spans.size() && spans[span].first <= at) {
        at = spans[span].second;
        continue;
      }
      while (node < html.size() && html[node].end <= at) ++node;
      if (node < html.size() && html[node].begin <= at) {
        at = html[node].end;
        continue;
      }
      const char c = text[at];
      if (c == '\\') {
        at += 2;
        continue;
      }
      if (c == '<') {
        if (const std::size_t autolink = strict_autolink_end(text, at, end); autolink != npos) {
          at = autolink;
          continue;
        }
        if (may_begin_markup(text, at)) {
          // A "<" no ">" closes is no destination, but its reference is: the "(" or ":" before
          // it is escaped too.
          if (const std::size_t opener = destination_opener_before(begin, at); opener != npos) {
            copy.rewrites.push_back({opener, opener + 1, std::string{'\\', text[opener]}});
            copy.reparts(opener, opener + 1);
          }
          copy.rewrites.push_back({at, at + 1, "&lt;"});
        }
        ++at;
        continue;
      }
      if (c == ']' && at + 1 < end && text[at + 1] == '(') {
        // A title's tail is read as cmark-gfm reads it, behind containers' markers.
        if (const auto tail = link_tail(text, at + 1, end, " \t>");
            tail && tail->title_begin != npos) {
          if (node < html.size() && html[node].begin < tail->end - 1) return false;
          std::string written = " ";
          written += respelled_title(range_text(text, {tail->title_begin, tail->title_end}));
          rewrite_run(copy, tail->after_destination, tail->end - 1, std::move(written));
          at = tail->end;
          continue;
        }
        // A tail without a title is skipped whole: a "<" of its destination is its own.
        if (const auto tail = link_tail(text, at + 1, end)) {
          if (node < html.size() && html[node].begin < tail->end) return false;
          at = tail->end;
          continue;
        }
        // No tail: inline HTML after it, written shorter, may make one (a "(" of a value gone
        // from a title): the copy is read again.
        if (node < html.size()) copy.reparts(begin, end);
      }
      ++at;
    }
    return true;
  }

  // One leaf's titles and "<"s outside its code spans, inline HTML, autolinks and escapes. False
  // (withheld) where it cannot be written so that the readers agree.
  bool write_leaf_text(std::size_t k, std::size_t begin, std::size_t end, WrittenCopy& copy) {
    const std::size_t first_rewrite = copy.rewrites.size();
    const std::string_view inside = text_.substr(begin, end - begin);
    // commonmark.js looks past a fence's run for a backtick with JavaScript's ".", which stops at
    // U+2028 and U+2029: a line opening with three backticks and one only past either is a fence
    // to it alone.
    for (std::size_t at = inside.find("\xE2\x80"); at < inside.size();
         at = inside.find("\xE2\x80", at + 1)) {
      const std::size_t line = line_of(lines_, begin + at), eol = lines_.ends[line];
      const std::size_t fence = after_container_markers(text_, lines_.starts[line], eol);
      const std::string_view own = text_.substr(fence, eol - fence);
      if (own.starts_with("```") && at + 2 < inside.size() &&
          std::string_view("\xA8\xA9").contains(inside[at + 2]) &&
          begin + at - fence < own.find('`', own.find_first_not_of('`'))) {
        return false;
      }
    }
    if ((inside.contains('<') || inside.contains("](")) &&
        !write_markup_of_leaf(k, begin, end, copy)) {
      return false;
    }
    // A paragraph over a delimiter row, or beginning with one under a heading, is a table that
    // cmark-gfm did not take and markdown-it may (it reads a table before any other block): the
    // row's first mark is escaped.
    if (reading_.leaves[k].kind != LeafKind::Paragraph) return true;
    // Its first line only under another block's line.
    const std::size_t above = begin < 2 ? 0 : text_.rfind('\n', begin - 2) + 1;
    const bool under = begin >= 2 && text_.find_first_not_of(" \t\r>", above) < begin - 1;
    for (std::size_t line = under ? begin : text_.find('\n', begin) + 1; line < end && line != 0;) {
      if (is_delimiter_row(text_, line)) {
        const std::size_t at = text_.find_first_not_of(" \t>", line);
        // One inside a title written on one line is no line.
        const auto covers = [&](const Rewrite& r) { return r.begin <= at && at < r.end; };
        if (std::ranges::none_of(copy.rewrites | std::views::drop(first_rewrite), covers)) {
          copy.rewrites.push_back({at, at + 1, std::string{'\\', text_[at]}});
        }
      }
      line = text_.find('\n', line) + 1;  // 0 past the last line
    }
    return true;
  }

  // Lines (1-based) covered by a leaf, as a running count: a definition stands on none.
  std::vector<int> covered_lines() const {
    const std::size_t count = lines_.size();
    std::vector<int> covered(count + 2);
    for (const Leaf& leaf : reading_.leaves) {
      const auto from = std::size_t(std::clamp(leaf.start_line, 1, int(count) + 1));
      auto to = std::size_t(std::clamp(leaf.end_line, 0, int(count)));
      // A fence its container's end closes is told to end on the line after, outside it.
      if (to > from && is_fence(leaf.node)) {
        const auto prefix = [&](std::size_t line) {
          const std::string_view t = lines_.line(text_, line - 1);
          const std::size_t n = std::min(t.find_first_not_of(" \t>"), t.size());
          const auto quotes = std::ranges::count(t.substr(0, n), '>');
          return std::tuple(quotes, long(n) - quotes, n < t.size());
        };
        const auto [quotes, blanks, text_there] = prefix(to);
        const auto [fence_quotes, fence_blanks, fence_text] = prefix(from);
        if (text_there && (quotes != fence_quotes || blanks < fence_blanks)) --to;
      }
      if (from > to) continue;
      ++covered[from];
      --covered[to + 1];
    }
    for (std::size_t line = 1; line <= count + 1; ++line) covered[line] += covered[line - 1];
    return covered;
  }

  // The definitions read, each written on one line: those alone and those opening a paragraph or
  // a heading's text (`text_from`: where it begins, after a blank line), their later lines behind
  // the first's markers, as markdown-it 10 reads each afresh. One of untold extent is withheld.
  void write_definitions(WrittenCopy& copy, std::vector<std::size_t>& text_from) {
    if (candidates_.empty()) return;
    std::size_t written_until = 0;  // a later label inside a definition's title is the title's
    for (std::size_t k = 0; k < candidates_.size(); ++k) {
      const std::size_t line = candidates_[k].line + 1;
      if (covered_[line] != 0 || candidates_[k].open < written_until) continue;
      const auto end = write_definition(k, copy, 0);
      written_until = end ? *end : lines_.end_of(copy.unplaced.back().end_line);
    }
    for (std::size_t leaf = 0; leaf < reading_.leaves.size(); ++leaf) {
      const Leaf& held = reading_.leaves[leaf];
      std::size_t k = opening_candidate(held);
      if (k == npos) continue;
      const std::size_t line = lines_.starts[candidates_[k].line];
      std::string markers(text_.substr(line, candidates_[k].open - line));
      for (char& c : markers) c = c == '>' || c == '\t' ? c : ' ';
      std::size_t next = candidates_[k].line;
      std::size_t last = npos;
      while (k < candidates_.size() && candidates_[k].line == next && resolved_[k]) {
        const auto end = write_definition(k++, copy, held.end_line);
        if (!end) break;
        next = line_of(lines_, *end) + 1;
        if (next >= std::size_t(held.end_line)) break;
        const std::size_t at = text_from[leaf] = lines_.starts[next];
        last = copy.rewrites.size();
        copy.rewrites.push_back({at, text_.find_first_not_of(" \t>", at), markers});
      }
      if (last == npos) continue;
      Rewrite& blank = copy.rewrites[last];
      blank.text = "\n" + markers.substr(0, markers.find_last_not_of(" \t") + 1) + "\n" + markers;
      blank.begin = lines_.ends[line_of(lines_, blank.begin) - 1];
      copy.reparts(blank.begin, blank.end);
    }
  }

  // One definition written on one line; where it ends (before its line ending), or none when
  // withheld through line `last` (0: the lines no leaf covers) as its title runs past the lines
  // the grammar reads. A footnote's stays as written.
  std::optional<std::size_t> write_definition(std::size_t k, WrittenCopy& copy, std::size_t last) {
    const std::size_t open = candidates_[k].open;
    const auto definition = reference_definition_at(text_, open);
    auto withhold = [&](std::size_t through) -> std::optional<std::size_t> {
      copy.unplaced.push_back(definition_leaf(k, int(through)));
      return std::nullopt;
    };
    if (!definition) return withhold(line_of(lines_, open) + 1);
    const std::string_view label = text_.substr(open + 1, definition->label_end - open - 3);
    if (label.starts_with('^')) return definition->end;
    std::string written = "[" + respelled_label(label) + "]: ";
    written += respelled_destination(
        range_text(text_, {definition->destination_begin, definition->destination_end}));
    if (definition->title_begin != npos) {
      if (definition->title_end == npos) {
        return withhold(last != 0 ? last : uncovered_through(candidates_[k].line + 1, npos));
      }
      written += ' ';
      written +=
          respelled_title(range_text(text_, {definition->title_begin, definition->title_end}));
    }
    rewrite_run(copy, open, definition->end, std::move(written));
    return definition->end;
  }

  // A run written anew where it changes; one that stood over lines changes the reader's parse.
  void rewrite_run(WrittenCopy& copy, std::size_t begin, std::size_t end, std::string written) {
    const std::string_view was = text_.substr(begin, end - begin);
    if (was == written) return;
    if (was.find_first_of("\r\n") != npos) copy.reparts(begin, end);
    copy.rewrites.push_back({begin, end, std::move(written)});
  }

  // The code spans of [begin, end) as a CommonMark reader pairs backtick runs, roughly; with
  // `html` (its inline HTML's places), past those, autolinks and link tails.
  Ranges code_spans(std::size_t begin, std::size_t end,
                    const std::vector<Range>* html = nullptr) const {
    Ranges spans;
    std::size_t node = 0;
    for (std::size_t at = begin; at < end;) {
      if (text_[at] == '\\') {
        at += 2;
        continue;
      }
      // A backtick inside inline HTML, an autolink or a link's tail opens nothing.
      if (html != nullptr && text_[at] == ']' && at + 1 < end && text_[at + 1] == '(') {
        const auto tail = link_tail(text_, at + 1, end);
        at = tail ? tail->end : at + 1;
        continue;
      }
      if (html != nullptr && text_[at] == '<') {
        while (node < html->size() && (*html)[node].end <= at) ++node;
        std::size_t skip = node < html->size() && (*html)[node].begin == at
                               ? (*html)[node].end
                               : strict_autolink_end(text_, at, end);
        at = skip != npos ? skip : at + 1;
        continue;
      }
      if (text_[at] != '`') {
        ++at;
        continue;
      }
      const auto run_end = [&](std::size_t from) {
        return std::min(text_.find_first_not_of('`', from), end);
      };
      const std::size_t run = run_end(at);
      std::size_t close = text_.find('`', run);
      while (close < end && run_end(close) - close != run - at) {
        close = text_.find('`', run_end(close));
      }
      if (close < end) spans.emplace_back(at, run_end(close));
      at = close < end ? run_end(close) : run;
    }
    return spans;
  }

  // A leaf's inline nodes placed in turn after one another, and written anew.
  bool write_inline(std::size_t k, const Leaf& leaf, std::vector<Rewrite>& rewrites) {
    if (leaf.end_line > int(lines_.size())) return false;
    const std::vector<InlineHtml>& nodes = inline_html_[k];
    const std::size_t begin = lines_.start_of(leaf.start_line);
    const std::size_t end = lines_.end_of(leaf.end_line);
    // Outside the code spans a scan pairs, or anywhere where it pairs backticks the reader does
    // not: a node placed wrong stays as written, which the copy's reading withholds.
    auto found = inline_places_from(nodes, begin, end, code_spans(begin, end));
    if (!found) found = inline_places_from(nodes, begin, end, {});
    if (!found) return false;
    const std::vector<Range>& places = placed_html_[k] = std::move(*found);
    for (std::size_t n = 0; n < nodes.size(); ++n) {
      const std::string_view literal = literal_of(nodes[n].node);
      const Range place = places[n];
      if (nodes[n].in_image) {
        rewrites.push_back({place.begin, place.end, ""});
        continue;
      }
      if (const std::string element = inline_text_element(literal); !element.empty()) {
        // Its text goes with it, up to its end tag in the leaf (all without one: a browser reads
        // on to the page's end).
        std::size_t m = n + 1;
        while (m < nodes.size() && !is_end_tag_of(literal_of(nodes[m].node), element)) ++m;
        const std::size_t last = m < nodes.size() ? places[m].end : end;
        rewrites.push_back({place.begin, last, ""});
        n = m;
        continue;
      }
      std::string out = written_inline(literal);
      // A tag written over lines: its later line goes behind the next line's markers, to stay in
      // its containers; one not beginning its line's text is written on one line.
      const std::size_t newline = out.find('\n');
      const std::size_t next = line_of(lines_, place.begin) + 1;
      const std::size_t own_line = lines_.starts[next - 1];
      if (newline != npos && !is_container_prefix(text_.substr(own_line, place.begin - own_line))) {
        if (out.compare(newline, 3, "\n/>") == 0) {
          out.erase(newline, 2);
        } else {
          out[newline] = ' ';
        }
      } else if (newline != npos) {
        if (next >= lines_.size() || place.end <= lines_.starts[next]) return false;
        std::size_t markers = lines_.starts[next];
        while (markers < place.end && is_container_marker(text_[markers])) ++markers;
        out.insert(newline + 1, text_.substr(lines_.starts[next], markers - lines_.starts[next]));
      }
      if (range_text(text_, place) != out) {
        rewrites.push_back({place.begin, place.end, std::move(out)});
      }
    }
    return true;
  }

  std::optional<std::vector<Range>> inline_places_from(const std::vector<InlineHtml>& nodes,
                                                       std::size_t begin, std::size_t end,
                                                       const Ranges& spans) const {
    std::size_t cursor = begin;
    std::size_t span = 0;
    std::vector<Range> places;
    for (const InlineHtml& html : nodes) {
      const std::vector<std::string_view> segments = literal_lines(literal_of(html.node));
      if (segments.empty() || segments[0].empty()) return std::nullopt;
      std::size_t at = text_.find(segments[0], cursor);
      for (; at < end; at = text_.find(segments[0], at + 1)) {
        while (span < spans.size() && spans[span].second <= at) ++span;
        if (span < spans.size() && spans[span].first <= at) {
          at = spans[span].second - 1;
        } else if (!is_escaped(text_, at)) {
          break;
        }
      }
      const auto pieces = at < end ? inline_pieces_from(at, segments) : std::nullopt;
      if (!pieces || pieces->back().to > end) return std::nullopt;
      cursor = pieces->back().to;
      places.push_back({at, cursor});
    }
    return places;
  }

  // An inline node written anew, once for each literal: a page repeats its few tags.
  const std::string& written_inline(std::string_view literal) {
    const auto found = written_inline_.find(literal);
    if (found != written_inline_.end()) return found->second;
    return written_inline_.emplace(std::string(literal), write_inline_html(literal)).first->second;
  }

  // A label the reader defined is judged by what it defined it as. One it did not may still be a
  // definition to a reader without footnotes: where CommonMark's grammar reads one, its
  // destination and title are judged as written and as read; else the line is text.
  bool definition_is_local(std::size_t k) const {
    if (resolved_[k]) return is_local(*resolved_[k]) || titled_[k];
    const auto definition = reference_definition_at(text_, candidates_[k].open);
    if (!definition) return false;
    std::string_view destination =
        range_text(text_, {definition->destination_begin, definition->destination_end});
    if (definition->angle_brackets) destination = destination.substr(1, destination.size() - 2);
    const std::string read = unescape_punctuation(destination);
    if (is_local(read) || is_local(decode_character_references(read))) return true;
    if (definition->title_begin == npos) return false;
    if (definition->title_end == npos) return true;  // unread
    const std::string title = unescape_punctuation(
        range_text(text_, {definition->title_begin + 1, definition->title_end - 1}));
    return shows_internal_reference(title) ||
           shows_internal_reference(decode_character_references(title));
  }

  // The first candidate on or after a line (0-based).
  std::size_t candidate_from(std::size_t line) const {
    return std::size_t(std::ranges::lower_bound(candidates_, line, {}, &Candidate::line) -
                       candidates_.begin());
  }

  // The candidate whose label a paragraph's or a setext heading's content opens with, or npos.
  std::size_t opening_candidate(const Leaf& leaf) const {
    if (leaf.kind != LeafKind::Paragraph && leaf.kind != LeafKind::SetextHeading) return npos;
    const std::size_t k = candidate_from(std::size_t(leaf.start_line) - 1);
    const std::size_t content =
        lines_.start_of(leaf.start_line) + std::size_t(std::max(leaf.start_column, 1) - 1);
    return k < candidates_.size() && candidates_[k].open == content ? k : npos;
  }

  // The last line from `line` (from 1) before a blank or covered line or candidate `k + 1`'s.
  std::size_t uncovered_through(std::size_t line, std::size_t k) const {
    while (line < lines_.size() && covered_[line + 1] == 0 && !lines_.blank(text_, line) &&
           !(k < candidates_.size() - 1 && candidates_[k + 1].line == line)) {
      ++line;
    }
    return line;
  }

  // Candidate k's lines through `last` (1-based), withheld.
  Leaf definition_leaf(std::size_t k, int last) const {
    const std::size_t line = candidates_[k].line;
    return {.kind = LeafKind::Paragraph,
            .start_line = int(line + 1),
            .start_column = int(candidates_[k].open - lines_.starts[line]) + 1,
            .end_line = last,
            .local = true};
  }

  // A definition is no leaf: one alone stands on lines no leaf covers, and a paragraph (or a
  // heading's text) opening with a label is withheld whole when any of its labels is local.
  void judge_definitions() {
    if (candidates_.empty()) return;
    covered_ = covered_lines();
    for (std::size_t k = 0; k < candidates_.size(); ++k) {
      const std::size_t line = candidates_[k].line + 1;
      if (covered_[line] == 0 && definition_is_local(k)) {
        reading_.definitions.push_back(definition_leaf(k, int(uncovered_through(line, k))));
      }
    }
    for (Leaf& leaf : reading_.leaves) {
      const std::size_t end = candidate_from(std::size_t(leaf.end_line));
      for (std::size_t k = opening_candidate(leaf); k < end; ++k) {  // npos: it opens with none
        if (definition_is_local(k)) leaf.local = true;
      }
    }
  }

  Dialect dialect_;
  WrittenCopy* copy_ = nullptr;
  std::vector<std::vector<InlineHtml>> inline_html_;  // by leaf, in text order
  std::vector<std::vector<Range>> placed_html_;       // by leaf: where its inline HTML stands
  struct Run {
    int first = 0;
    int last = -1;
    Ranges spans;
  } run_;  // paragraph_spans_around's last run
  std::map<std::string, std::string, std::less<>> written_inline_;
  std::vector<bool> block_shows_reference_;  // by leaf: a written block shows an internal reference
  std::string_view text_;
  Lines lines_;
  std::vector<Candidate> candidates_;
  std::vector<std::optional<std::string>> resolved_;
  std::vector<int> covered_;  // covered_lines(), where a label may begin a definition
  std::vector<bool> titled_;  // whose title shows an internal reference
  int offset_ = 0;            // the lines of the labels' paragraphs before the text
  Reading reading_;
  const Spelling* spelling_;
  std::string_view written_;
  std::size_t searched_ = 0;  // bytes read looking for inline HTML's places
  std::size_t most_searched_ = kMostBytesSearchedPerByte * text_.size() + kMostBytesSearched;
};

void respell(Spelling& out, std::size_t at, std::string_view as) {
  out.text.replace(at, as.size(), as);
  out.respelled.emplace_back(at, at + as.size());
}

// Where a line's content begins, behind its quote markers, list markers and indentation.
std::size_t content_start(std::string_view text, std::size_t line_start) {
  for (std::size_t at = line_start;;) {
    if (at < text.size() && std::string_view(" \t>").contains(text[at])) {
      ++at;
    } else if (const std::size_t marker = list_marker_end(text, at); marker != npos) {
      at = marker;
    } else {
      return at;
    }
  }
}

// The quote markers before a line's content.
std::size_t quote_depth(std::string_view text, std::size_t line_start) {
  const std::size_t content = content_start(text, line_start);
  return std::size_t(std::ranges::count(text.substr(line_start, content - line_start), '>'));
}

// The length of the non-ASCII white space JavaScript's "\s" matches at `at` (White_Space but
// U+0085, and U+FEFF), or 0.
std::size_t unicode_space_at(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(std::min(at, text.size()));
  if (rest.empty() || static_cast<unsigned char>(rest[0]) < 0x80 || rest.starts_with("\xC2\x85")) {
    return 0;
  }
  return rest.starts_with("\xEF\xBB\xBF") ? 3 : white_space_at(rest, 0);
}

// The HTML block starts (behind containers' markers) and ends (of condition 1, anywhere) a
// version reads otherwise than cmark-gfm, respelled as ones cmark-gfm reads alike.
// - "source" (0.29, 0.30) and "search" (0.31) as "legend", "meta" (0.29's own) as "base";
// - "<textarea" (0.30, 0.31) as "<pre" and blanks;
// - a line tabulation or form feed after a tag name (markdown-it 15) as a byte that ends no
//   name and is no blank, so that the line is text;
// - "</textarea>" (0.30, 0.31) as "</pre>" and spaces: it ends a block of condition 1, and alone
//   on its line starts one of condition 7, for every one of these readers (as "<textarea/>" or
//   "</textarea >" alone on a line does for cmark-gfm).
void respell_block_starts(std::string_view text, CommonMarkVersion version, bool unicode,
                          Spelling& out) {
  const bool markdown_it = version == CommonMarkVersion::V0_31_MarkdownIt;
  const bool current = version != CommonMarkVersion::V0_29;
  // The name that starts a block for the version and not for cmark-gfm.
  const std::string_view legend = version < CommonMarkVersion::V0_31 ? "source" : "search";
  // What ends a block's tag name: the line's end, ">", "/>" (but for condition 1) or a blank of
  // the reader's (JavaScript's "\s" for commonmark.js, only space or tab for markdown-it 15).
  const auto ends_name = [&](std::size_t at, bool slash) {
    if (at >= text.size()) return true;
    const char c = text[at];
    return c == '>' || (slash && text.substr(at).starts_with("/>")) ||
           std::string_view(markdown_it ? " \t\n\r" : " \t\n\r\v\f").contains(c) ||
           (unicode && unicode_space_at(text, at) > 0);
  };
  for (std::size_t at = text.find("</"); current && at != npos; at = text.find("</", at + 2)) {
    if (starts_with_ignoring_case(text, at, "</textarea>")) respell(out, at, "</pre>     ");
  }
  for (std::size_t at = text.find('<'); at != npos; at = text.find('<', at + 1)) {
    std::size_t begin = at;
    while (begin > 0 && is_container_marker(text[begin - 1])) --begin;
    if (begin > 0 && !is_line_ending(text[begin - 1])) continue;
    const bool closing = at + 1 < text.size() && text[at + 1] == '/';
    const std::size_t name = at + (closing ? 2 : 1);
    if (markdown_it) {
      const std::size_t end = tag_name_end(text, name);
      if (end > name && end < text.size() && (text[end] == '\v' || text[end] == '\f')) {
        respell(out, end, "\x01");
      }
    }
    if (!current && starts_with_ignoring_case(text, name, "meta") && ends_name(name + 4, true)) {
      respell(out, name, "base");
    } else if (starts_with_ignoring_case(text, name, legend) && ends_name(name + 6, true)) {
      respell(out, name, "legend");
    } else if (current && !closing && starts_with_ignoring_case(text, name, "textarea") &&
               ends_name(name + 8, false)) {
      respell(out, name, "pre     ");
    }
  }
}

// Bytes a search for tags may read, beyond a number per byte of the text: past them, the lines
// of tags not read are withheld where they hold raw HTML.
constexpr std::size_t kMostTagBytesRead = std::size_t{1} << 20;
constexpr std::size_t kMostTagBytesReadPerByte = 32;

// The length of a tag's blank at `at` (cmark-gfm's, and JavaScript's other spaces too when
// `unicode`), or 0.
std::size_t tag_blank_at(std::string_view text, std::size_t at, bool unicode) {
  if (at < text.size() && is_markdown_whitespace(text[at])) return 1;
  return unicode ? unicode_space_at(text, at) : 0;
}

// The end of the start or end tag at `lt` on the line at `tag_line`, or npos.
std::size_t cmark_tag_end(std::string_view text, std::size_t lt, std::size_t tag_line, bool unicode,
                          std::size_t& read) {
  std::size_t i = lt + 1;
  // A later line of a tag stands in the tag's paragraph: not blank, and in no quote the tag's
  // line is not in.
  const std::size_t depth = quote_depth(text, tag_line);
  // A line that starts an HTML block takes no lazy line; a heading ends with its line.
  const bool strict = may_start_html_block(text, content_start(text, tag_line));
  std::size_t own = tag_line;
  while (own < text.size() && is_container_marker(text[own])) ++own;
  const bool heading = heading_marks(text.substr(own, text.find_first_of("\r\n", own) - own)) > 0;
  const auto continues = [&](std::size_t line_start) {
    if (line_start < text.size() && text[line_start] == '\n' && text[line_start - 1] == '\r') {
      ++line_start;
    }
    const std::size_t line_depth = quote_depth(text, line_start);
    const std::size_t lead = text.find_first_not_of(" \t>", line_start);
    return !heading && lead != npos && !is_line_ending(text[lead]) &&
           (strict ? line_depth == depth : line_depth <= depth);
  };
  bool broken = false;
  const auto blanks = [&] {
    const std::size_t from = i;
    for (std::size_t blank; (blank = tag_blank_at(text, i, unicode)) > 0;) {
      const bool line_break = is_line_ending(text[i]);
      i += blank;
      if (line_break && !continues(i)) {
        broken = true;
        return false;
      }
    }
    return i > from;
  };
  const auto attribute_name = [&] {
    const std::size_t from = i;
    while (i < text.size() && (is_ascii_alnum(text[i]) || text[i] == '_' || text[i] == ':' ||
                               (i > from && (text[i] == '.' || text[i] == '-')))) {
      ++i;
    }
    return i > from && !is_ascii_digit(text[from]);
  };
  const bool closing = i < text.size() && text[i] == '/';
  if (closing) ++i;
  const std::size_t name_end = tag_name_end(text, i);
  if (name_end == i) return npos;
  i = name_end;
  while (!closing) {
    const std::size_t before = i;
    if (!blanks() || !attribute_name()) {
      i = before;
      break;
    }
    const std::size_t after_name = i;
    blanks();
    if (i < text.size() && text[i] == '=') {
      ++i;
      blanks();
      if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
        const std::size_t close = text.find(text[i], i + 1);
        if (close == npos) {
          read += text.size() - lt;
          return npos;
        }
        for (std::size_t k = i; k < close; ++k) {
          if (is_line_ending(text[k]) && !continues(k + 1)) broken = true;
        }
        i = close + 1;
      } else {
        const std::size_t from = i;
        while (i < text.size() && tag_blank_at(text, i, unicode) == 0 &&
               !std::string_view("\"'=<>`").contains(text[i]) && text[i] != '\0') {
          ++i;
        }
        if (i == from) {
          read += i - lt;
          return npos;
        }
      }
    } else {
      i = after_name;
    }
  }
  blanks();
  if (!closing && i < text.size() && text[i] == '/') ++i;
  read += i - lt;
  return !broken && i < text.size() && text[i] == '>' ? i + 1 : npos;
}

// cmark-gfm starts an HTML block of condition 7 (a tag alone on its line) at a lazy line of a
// quote's or a list item's paragraph, where the others read a paragraph line and no respelling of
// the same length makes cmark-gfm do so: such a line (its tag read with JavaScript's blanks too,
// when `unicode`) is withheld where it holds raw HTML. The paragraph is looked for at most this
// many lines back; a longer run with no marker (an HTML table's lines) is taken for no container's,
// letting through at worst lines cmark-gfm reads as raw HTML, whose links the passes judged.
constexpr std::size_t kMostLinesLookedBack = 64;

void withhold_lazy_tag_lines(std::string_view text, bool unicode, Spelling& out) {
  if (!text.contains('<')) return;
  const Lines lines(text);
  std::size_t read = 0;
  // Whether the "<" that begins a line starts an HTML block, by its place: asked again from each
  // tag line after it.
  std::unordered_map<std::size_t, bool> starts_block;
  std::size_t tag_line = 0;  // the line of `at`, which only grows
  for (std::size_t at = text.find('<'); at != npos; at = text.find('<', at + 1)) {
    while (tag_line + 1 < lines.size() && lines.starts[tag_line + 1] <= at) ++tag_line;
    const std::size_t line_start = lines.starts[tag_line];
    if (at - line_start > 3 ||
        text.substr(line_start, at - line_start).find_first_not_of(' ') != npos || tag_line == 0) {
      continue;
    }
    // The lines before, up to a blank one: one of them in a quote or a list item.
    bool in_container = false;
    bool container_seen = false;
    for (std::size_t k = tag_line; k > 0 && tag_line - k < kMostLinesLookedBack;) {
      --k;
      const std::size_t line = lines.starts[k];
      const std::size_t before = lines.ends[k];
      const std::size_t lead = text.find_first_not_of(" \t", line);
      if (lead >= before) break;  // a blank line
      const char c = text[lead];
      if (c == '<' && lead - line <= 3) {
        const auto [known, added] = starts_block.try_emplace(lead, false);
        if (added) known->second = may_start_html_block(text, lead);
        // Outside every container: the lines after are the block's, and a quote or item before
        // it ends there.
        if (known->second) {
          in_container = false;
          break;
        }
      }
      if (container_seen) continue;
      if (c == '>') {
        in_container = container_seen = true;
        continue;
      }
      // A list item's marker: the tag's line is lazy only left of the item's content, or when
      // the item holds a quote.
      std::size_t marker = lead;
      if (c == '-' || c == '*' || c == '+') {
        ++marker;
      } else {
        while (marker < before && is_ascii_digit(text[marker])) ++marker;
        if (marker == lead || marker >= before || (text[marker] != '.' && text[marker] != ')')) {
          continue;
        }
        ++marker;
      }
      if (marker >= before || !is_space_or_tab(text[marker])) continue;
      std::size_t content = text.find_first_not_of(' ', marker);
      if (content >= before || content - marker > 4) content = marker + 1;
      in_container = text[content] == '>' || at - line_start < content - line;
      container_seen = true;
    }
    if (!in_container || read > kMostTagBytesRead + kMostTagBytesReadPerByte * text.size()) {
      continue;
    }
    const std::size_t end = cmark_tag_end(text, at, line_start, unicode, read);
    if (end == npos) continue;
    std::size_t after = end;
    for (std::size_t blank; after < text.size() && !is_line_ending(text[after]) &&
                            (blank = tag_blank_at(text, after, unicode)) > 0;) {
      after += blank;
    }
    if (after < text.size() && !is_line_ending(text[after])) continue;
    out.unread_lines.push_back(int(tag_line) + 1);
  }
}

// markdown-it 10 tries a setext heading before an HTML block: a line starting an HTML block over
// an underline, or beginning lines an underline ends, is a heading there, the lines after it
// Markdown again. Its "<" is respelled as a letter, so that cmark-gfm reads the heading too.
void respell_headings_over_html(std::string_view text, Spelling& out) {
  std::size_t run = npos;  // the "<" that begins these lines
  bool first = true;       // after a blank line
  const Lines lines(text);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::size_t end = lines.ends[k];
    const std::size_t content = content_start(text, lines.starts[k]);
    if (content >= end) {
      run = npos;  // a blank line ends the lines a heading may take
    } else if (k + 1 < lines.size() && is_underline(text, lines.starts[k + 1])) {
      if (const std::size_t lt = text[content] == '<' ? content : run; lt != npos) {
        respell(out, lt, "x");
      }
      run = npos;
    } else if (text[content] == '<' && (first || may_start_html_block(text, content))) {
      // After a paragraph's line too where its block ends the paragraph.
      run = content;
    }
    first = content >= end;
  }
}

// Cells of one table or delimiter row.
constexpr std::size_t kMostCellsOfALine = 256;
// Image openers times closing brackets in one block: each link the reader makes walks past
// every open image opener.
constexpr std::size_t kMostOpenersTimesClosers = 1'000'000;

// What a withheld line keeps: its quote markers and indentation, and a heading's "#" run.
std::size_t kept_prefix(std::string_view line) {
  const std::size_t at = std::min(line.find_first_not_of(" \t>"), line.size());
  const std::size_t hashes = at + heading_marks(line.substr(at));
  return hashes > at && hashes < line.size() ? hashes + 1 : at;
}

}  // namespace

Reading read_markdown(std::string_view text, Dialect dialect) {
  return MarkdownReader(text, dialect).read();
}

void forget_judged_blocks() { judged_blocks.clear(); }

WrittenCopy write_raw_html(std::string_view text) { return MarkdownReader(text, {}).write(); }

Reading read_markdown(const Spelling& spelling, std::string_view written, Dialect dialect) {
  return MarkdownReader(spelling.text, dialect, &spelling, written).read();
}

bool is_container_prefix(std::string_view prefix) {
  return std::ranges::all_of(prefix, is_container_marker);
}

Spelling commonmark_spelling(std::string_view text, CommonMarkVersion version) {
  Spelling out{std::string(text), version, {}, {}};
  const bool unicode = version == CommonMarkVersion::V0_29 || version == CommonMarkVersion::V0_31;
  respell_block_starts(text, version, unicode, out);
  if (version == CommonMarkVersion::V0_29) respell_headings_over_html(text, out);
  withhold_lazy_tag_lines(text, unicode, out);
  // No two passes respell the same bytes.
  std::ranges::sort(out.respelled);
  return out;
}

std::string within_reader_cost(std::string_view text) {
  const auto count_of = [](std::string_view in, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t k = in.find(what); k != npos; k = in.find(what, k + what.size())) ++n;
    return n;
  };
  // By memchr: most texts stay within every bound as a whole.
  const std::size_t image_openers = count_of(text, "![");
  if (count_of(text, "|") <= kMostCellsOfALine &&
      (image_openers == 0 || count_of(text, "]") <= kMostOpenersTimesClosers / image_openers)) {
    return std::string(text);
  }
  const Lines lines(text);
  const std::size_t count = lines.size();
  // 0: kept, 1: withheld (placeholder), 2: the rest of a withheld block.
  std::vector<std::uint8_t> withheld(count, 0);
  for (std::size_t k = 0; k < count; ++k) {
    std::size_t end = k;
    std::size_t openers = 0, closers = 0;
    for (; end < count && !lines.blank(text, end); ++end) {
      const std::string_view line = lines.line(text, end);
      if (count_of(line, "|") > kMostCellsOfALine) withheld[end] = 1;
      openers += count_of(line, "![");
      closers += count_of(line, "]");
    }
    if (openers > 0 && closers > kMostOpenersTimesClosers / openers) {
      withheld[k] = 1;
      for (std::size_t line = k + 1; line < end; ++line) withheld[line] = 2;
    }
    k = end;  // then past the blank line after the block
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t next = k + 1 < count ? lines.starts[k + 1] : text.size();
    const std::string_view line = lines.line(text, k);
    out.append(line.substr(0, withheld[k] == 0 ? line.size() : kept_prefix(line)));
    if (withheld[k] == 1) out.append(kLocalLinkPlaceholder);
    out.append(text.substr(lines.ends[k], next - lines.ends[k]));  // its line ending
  }
  return out;
}

}  // namespace orbel::desktop::sharing::check
