#include "sharing/share_check_markdown.hpp"

#include <cmark-gfm-core-extensions.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "orbel/core/base/text.hpp"
#include "sharing/share_characters.hpp"
#include "sharing/share_check_page.hpp"
#include "sharing/share_check_references_internal.hpp"
#include "sharing/share_links.hpp"
#include "sharing/share_markdown.hpp"

namespace orbel::desktop::sharing::check {
namespace {

struct ParserDeleter {
  void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
struct NodeDeleter {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};

std::size_t line_of(const Lines& lines, std::size_t offset) {
  return static_cast<std::size_t>(
             std::upper_bound(lines.starts.begin(), lines.starts.end(), offset) -
             lines.starts.begin()) -
         1;
}

// A label that may begin a reference definition: a "[" at the start of a line's content, then
// up to 999 characters without an unescaped bracket, then "]:".
struct Candidate {
  std::size_t open = 0;
  std::size_t line = 0;  // 0-based
  // Line breaks as blanks, so that it reads on one line; over lines, also without the quote
  // markers and indentation that begin its later lines, which a container's label stands behind.
  std::vector<std::string> labels;
};

std::vector<Candidate> definition_candidates(std::string_view text, const Lines& lines) {
  std::vector<Candidate> out;
  for (std::size_t colon = text.find("]:"); colon != std::string_view::npos;
       colon = text.find("]:", colon + 2)) {
    if (is_escaped(text, colon)) continue;
    std::size_t open = colon;
    bool found = false;
    while (open > 0 && colon - open <= 1000) {
      --open;
      const char c = text[open];
      if ((c == '[' || c == ']') && !is_escaped(text, open)) {
        found = c == '[';
        break;
      }
    }
    if (!found || colon - open - 1 > 999) continue;
    const std::size_t line = line_of(lines, open);
    if (!is_container_prefix(text.substr(lines.starts[line], open - lines.starts[line]))) continue;
    const std::string_view written = text.substr(open + 1, colon - open - 1);
    if (written.find_first_not_of(" \t\r\n") == std::string_view::npos) continue;
    std::string label, behind_markers;
    for (std::size_t k = 0; k < written.size(); ++k) {
      const char c = written[k];
      const bool line_break = c == '\r' || c == '\n';
      label.push_back(line_break ? ' ' : c);
      behind_markers.push_back(line_break ? ' ' : c);
      if (!line_break) continue;
      while (k + 1 < written.size() &&
             (written[k + 1] == '>' || written[k + 1] == ' ' || written[k + 1] == '\t' ||
              written[k + 1] == '\r' || written[k + 1] == '\n')) {
        ++k;
      }
    }
    Candidate candidate{open, line, {std::move(label)}};
    if (behind_markers != candidate.labels.front()) {
      candidate.labels.push_back(std::move(behind_markers));
    }
    out.push_back(std::move(candidate));
  }
  return out;
}

// Container markers and blanks before a line of inline HTML that its restoring looks behind.
constexpr std::size_t kMostMarkersLookedBehind = 64;
// Bytes one reading reads looking for the places of inline HTML it gives the written bytes back,
// beyond a number per byte of the text: past them, a leaf with respelled inline HTML is
// withheld.
constexpr std::size_t kMostBytesSearched = std::size_t{16} << 20;
constexpr std::size_t kMostBytesSearchedPerByte = 32;

std::string_view title_of(cmark_node* node) {
  const char* title = cmark_node_get_title(node);
  return title == nullptr ? std::string_view() : std::string_view(title);
}

class MarkdownReader {
 public:
  // A definition's label ends in "]:": without one, no line positions are needed.
  MarkdownReader(std::string_view text, const CpuDeadline* deadline, Dialect dialect,
                 const Spelling* spelling = nullptr, std::string_view written = {})
      : dialect_(dialect),
        deadline_(deadline),
        text_(text),
        lines_(text.find("]:") == std::string_view::npos ? "" : text),
        spelling_(spelling),
        written_(written) {}

  Reading read() {
    cmark_gfm_core_extensions_ensure_registered();
    std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(
        dialect_.footnotes ? CMARK_OPT_DEFAULT | CMARK_OPT_FOOTNOTES : CMARK_OPT_DEFAULT));
    cmark_syntax_extension* table = cmark_find_syntax_extension("table");
    cmark_syntax_extension* strikethrough = cmark_find_syntax_extension("strikethrough");
    if (!parser || table == nullptr || strikethrough == nullptr) {
      reading_.whole = true;
      return std::move(reading_);
    }
    if (dialect_.tables) cmark_parser_attach_syntax_extension(parser.get(), table);
    cmark_parser_attach_syntax_extension(parser.get(), strikethrough);
    // The reader tells which labels it defined, and as what, through the links it makes of
    // them: each candidate label, as a paragraph of one shortcut reference, before the text.
    candidates_ = definition_candidates(text_, lines_);
    std::string prefix;
    for (std::size_t k = 0; k < candidates_.size(); ++k) {
      for (const std::string& label : candidates_[k].labels) {
        prefix += '[';
        prefix += label;
        prefix += "]\n\n";
        paragraph_candidate_.push_back(k);
      }
    }
    offset_ = static_cast<int>(2 * paragraph_candidate_.size());
    cmark_parser_feed(parser.get(), prefix.data(), prefix.size());
    cmark_parser_feed(parser.get(), text_.data(), text_.size());
    std::unique_ptr<cmark_node, NodeDeleter> document(cmark_parser_finish(parser.get()));
    if (!document) {
      reading_.whole = true;
      return std::move(reading_);
    }
    take_resolved_labels(document.get());
    if (reading_.whole) return std::move(reading_);
    walk(document.get());
    if (reading_.whole) return std::move(reading_);
    judge_definitions();
    if (spelling_ != nullptr && !spelling_->respelled.empty()) restore_written_html();
    if (has_html_) {
      read_page_html(document.get(), cmark_parser_get_syntax_extensions(parser.get()), reading_,
                     deadline_);
    }
    return std::move(reading_);
  }

 private:
  // The destinations of the labels' paragraphs, which are then taken out of the tree.
  void take_resolved_labels(cmark_node* document) {
    resolved_.assign(candidates_.size(), std::nullopt);
    titled_.assign(candidates_.size(), false);
    cmark_node* node = cmark_node_first_child(document);
    while (node != nullptr && cmark_node_get_start_line(node) <= offset_) {
      if (cmark_node_get_end_line(node) > offset_) {
        reading_.whole = true;
        return;
      }
      const auto paragraph = static_cast<std::size_t>((cmark_node_get_start_line(node) - 1) / 2);
      const std::size_t k = paragraph < paragraph_candidate_.size()
                                ? paragraph_candidate_[paragraph]
                                : resolved_.size();
      cmark_iter* iter = cmark_iter_new(node);
      cmark_event_type event;
      while ((event = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
        cmark_node* inner = cmark_iter_get_node(iter);
        if (event == CMARK_EVENT_ENTER && cmark_node_get_type(inner) == CMARK_NODE_LINK) {
          const char* url = cmark_node_get_url(inner);
          if (k < resolved_.size() && !resolved_[k]) {
            resolved_[k] = url == nullptr ? "" : url;
            titled_[k] = shows_internal_reference(title_of(inner));
          }
        }
      }
      cmark_iter_free(iter);
      cmark_node* next = cmark_node_next(node);
      cmark_node_free(node);  // unlinks it
      node = next;
    }
  }

  // Every leaf, its links and images judged and its shown text searched for internal
  // references. Code is no link and shows no reference: it is passed over.
  void walk(cmark_node* document) {
    cmark_iter* iter = cmark_iter_new(document);
    ReferenceSearch shown;
    int leaf = -1;
    cmark_event_type event;
    while ((event = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
      cmark_node* node = cmark_iter_get_node(iter);
      const auto kind = leaf_kind(node);
      if (kind) {
        if (event == CMARK_EVENT_ENTER) {
          Leaf entry;
          entry.node = node;
          entry.kind = *kind;
          entry.start_line = cmark_node_get_start_line(node) - offset_;
          entry.start_column = cmark_node_get_start_column(node);
          entry.end_line = cmark_node_get_end_line(node) - offset_;
          // A block that the reader closed at a blank line ends at column 0 of that line.
          if (cmark_node_get_end_column(node) == 0 && entry.end_line > entry.start_line) {
            --entry.end_line;
          }
          // The reader ends an HTML block closed by its end tag on the line before that tag's
          // (before its start when it closes on its first line): its lines are counted from
          // its text instead.
          entry.end_line = std::max(entry.end_line, entry.start_line);
          if (cmark_node_get_type(node) == CMARK_NODE_HTML_BLOCK) {
            const char* literal = cmark_node_get_literal(node);
            const std::string_view html = literal == nullptr ? "" : literal;
            const auto breaks = static_cast<int>(std::count(html.begin(), html.end(), '\n'));
            entry.end_line =
                entry.start_line + std::max(breaks - (html.ends_with('\n') ? 1 : 0), 0);
          }
          if (entry.start_line < 1) reading_.whole = true;
          if (*kind == LeafKind::Row) {
            for (cmark_node* cell = cmark_node_first_child(node); cell != nullptr;
                 cell = cmark_node_next(cell)) {
              ++entry.cells;
            }
          }
          reading_.leaves.push_back(entry);
          leaf = static_cast<int>(reading_.leaves.size()) - 1;
          shown = ReferenceSearch{};
          if (cmark_node_get_type(node) == CMARK_NODE_HTML_BLOCK) {
            has_html_ = true;
            reading_.leaves.back().html = true;
          }
        } else {
          // A leaf with raw HTML is searched in the page, where its HTML may make text code.
          if (leaf >= 0 && !reading_.leaves[leaf].html && shown.found()) {
            reading_.leaves[leaf].local = true;
          }
          leaf = -1;
        }
        continue;
      }
      if (event != CMARK_EVENT_ENTER) continue;
      switch (cmark_node_get_type(node)) {
        case CMARK_NODE_TEXT:
          skim(shown, cmark_node_get_literal(node));
          break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
          shown.separate();
          break;
        case CMARK_NODE_CODE:
          shown.separate();  // code separates text, and is not read
          break;
        case CMARK_NODE_HTML_INLINE:
          has_html_ = true;
          if (leaf >= 0) reading_.leaves[leaf].html = true;
          break;
        case CMARK_NODE_LINK:
        case CMARK_NODE_IMAGE: {
          // A title is shown (a tooltip) wherever the reader took it from.
          const char* url = cmark_node_get_url(node);
          if (is_local(url == nullptr ? "" : url) || shows_internal_reference(title_of(node))) {
            if (leaf >= 0) {
              reading_.leaves[leaf].local = true;
            } else {
              reading_.whole = true;
            }
          }
          break;
        }
        default:
          if (std::string_view(cmark_node_get_type_string(node)) == "table_cell") shown.separate();
          break;
      }
    }
    cmark_iter_free(iter);
  }

  // The raw HTML of the respelled text's tree given back the bytes as written, so that a browser
  // reads what the page holds. Only the leaves on whose lines a respelled run stands are looked
  // at: elsewhere the two texts are the same. A leaf whose raw HTML cannot be mapped back with
  // certainty is withheld.
  void restore_written_html() {
    const Lines lines(text_);
    const std::size_t count = lines.starts.size();
    std::vector<int> respelled(count + 1, 0);  // running count of respelled lines
    for (const auto& [begin, end] : spelling_->respelled) {
      const std::size_t last = line_of(lines, end - 1);
      for (std::size_t line = line_of(lines, begin); line <= last; ++line) respelled[line + 1] = 1;
    }
    for (std::size_t line = 0; line < count; ++line) respelled[line + 1] += respelled[line];
    for (Leaf& leaf : reading_.leaves) {
      const int first = std::clamp(leaf.start_line, 1, int(count));
      const int last = std::clamp(leaf.end_line, first, int(count));
      if (respelled[static_cast<std::size_t>(last)] ==
          respelled[static_cast<std::size_t>(first - 1)]) {
        continue;
      }
      if (cmark_node_get_type(leaf.node) == CMARK_NODE_HTML_BLOCK) {
        if (!restore_block(leaf.node, lines)) leaf.local = true;
        continue;
      }
      // The leaf's inline HTML by literal, in text order.
      std::map<std::string, std::vector<cmark_node*>, std::less<>> by_literal;
      cmark_iter* iter = cmark_iter_new(leaf.node);
      cmark_event_type event;
      while ((event = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
        cmark_node* node = cmark_iter_get_node(iter);
        if (event == CMARK_EVENT_ENTER && cmark_node_get_type(node) == CMARK_NODE_HTML_INLINE) {
          const char* value = cmark_node_get_literal(node);
          by_literal[value == nullptr ? "" : value].push_back(node);
        }
      }
      cmark_iter_free(iter);
      for (const auto& [literal, nodes] : by_literal) {
        if (leaf.local) break;
        const auto places =
            inline_places(literal, lines, lines.starts[static_cast<std::size_t>(first - 1)],
                          lines.ends[static_cast<std::size_t>(last - 1)]);
        // The nodes stand on some of the places, in text order: on all of them when there are as
        // many, and on any when all give the same bytes.
        const bool alike = places && !places->empty() &&
                           std::all_of(places->begin(), places->end(),
                                       [&](const std::string& p) { return p == places->front(); });
        if (!places || (!alike && places->size() != nodes.size())) {
          leaf.local = true;
          break;
        }
        for (std::size_t k = 0; k < nodes.size() && !leaf.local; ++k) {
          const std::string& bytes = alike ? places->front() : (*places)[k];
          if (cmark_node_set_literal(nodes[k], bytes.c_str()) == 0) leaf.local = true;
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
      const std::size_t newline = literal.find('\n', at);
      const std::size_t end = newline == std::string_view::npos ? literal.size() : newline;
      segments.push_back(literal.substr(at, end - at));
      at = end + 1;
    }
    return segments;
  }

  // The written bytes of the pieces a node's lines stand on, with a respelled run that begins in
  // the node and ends on its last line taken whole (a tag respelled longer than the reader's
  // tag); none when a run is cut otherwise by the node's bounds.
  std::optional<std::string> written_pieces(std::vector<Piece> pieces, const Lines& lines,
                                            bool final_newline) const {
    const std::size_t first = pieces.front().from;
    std::size_t& last = pieces.back().to;
    const std::size_t last_line_end = lines.ends[line_of(lines, pieces.back().from)];
    const Ranges& runs = spelling_->respelled;
    auto run = std::partition_point(runs.begin(), runs.end(),
                                    [&](const auto& r) { return r.second <= first; });
    for (; run != runs.end() && run->first < last; ++run) {
      if (run->first < first || (run->second > last && run->second > last_line_end)) {
        return std::nullopt;
      }
      last = std::max(last, run->second);
    }
    std::string restored;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      restored.append(pieces[i].blanks, ' ');
      restored.append(written_.substr(pieces[i].from, pieces[i].to - pieces[i].from));
      if (i + 1 < pieces.size() || final_newline) restored.push_back('\n');
    }
    return restored;
  }

  // An HTML block's literal replaced by the written bytes it stands on: each of its lines is the
  // end of a text line from the block's first, behind markers whose tab the reader gave back in
  // part as blanks. False when a line is not found there.
  bool restore_block(cmark_node* node, const Lines& lines) {
    const char* value = cmark_node_get_literal(node);
    const std::string_view literal = value == nullptr ? std::string_view() : value;
    const std::vector<std::string_view> segments = literal_lines(literal);
    const int start = cmark_node_get_start_line(node) - offset_;
    if (segments.empty() || start < 1) return segments.empty();
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const std::size_t line = static_cast<std::size_t>(start) - 1 + i;
      if (line >= lines.starts.size()) return false;
      const std::size_t line_end = lines.ends[line];
      const std::string_view content =
          std::string_view(text_).substr(lines.starts[line], line_end - lines.starts[line]);
      const std::string_view segment = segments[i];
      std::optional<Piece> piece;
      for (std::size_t blanks = 0; blanks <= 3 && blanks <= segment.size() && !piece; ++blanks) {
        if (blanks > 0 && segment[blanks - 1] != ' ') break;
        const std::string_view tail = segment.substr(blanks);
        if (content.ends_with(tail)) piece = Piece{line_end - tail.size(), line_end, blanks};
      }
      if (!piece) return false;
      pieces.push_back(*piece);
    }
    const auto restored = written_pieces(std::move(pieces), lines, literal.ends_with('\n'));
    return restored && cmark_node_set_literal(node, restored->c_str()) != 0;
  }

  // The written bytes of inline HTML whose first line starts at `from`: its later lines each
  // behind markers and blanks at the start of the next text line, the last one's end not told.
  std::optional<std::string> inline_written_from(std::size_t from,
                                                 const std::vector<std::string_view>& segments,
                                                 const Lines& lines) const {
    std::size_t line = line_of(lines, from);
    if (from + segments[0].size() > lines.ends[line]) return std::nullopt;
    if (segments.size() > 1 && from + segments[0].size() != lines.ends[line]) return std::nullopt;
    std::vector<Piece> pieces{{from, from + segments[0].size(), 0}};
    for (std::size_t i = 1; i < segments.size(); ++i) {
      if (++line >= lines.starts.size()) return std::nullopt;
      const std::size_t line_start = lines.starts[line];
      const std::size_t line_end = lines.ends[line];
      const std::string_view content =
          std::string_view(text_).substr(line_start, line_end - line_start);
      const std::string_view segment = segments[i];
      std::optional<Piece> piece;
      if (i + 1 < segments.size()) {
        if (content.ends_with(segment) &&
            is_container_prefix(content.substr(0, content.size() - segment.size()))) {
          piece = Piece{line_end - segment.size(), line_end, 0};
        }
      } else {
        std::size_t lead = 0;
        while (lead < content.size() && is_container_marker(content[lead])) ++lead;
        if (lead > kMostMarkersLookedBehind) return std::nullopt;
        for (std::size_t q = 0; q <= lead; ++q) {
          if (!content.substr(q).starts_with(segment)) continue;
          if (piece) return std::nullopt;  // found twice: which cannot be told
          piece = Piece{line_start + q, line_start + q + segment.size(), 0};
        }
      }
      if (!piece) return std::nullopt;
      pieces.push_back(*piece);
    }
    return written_pieces(std::move(pieces), lines, false);
  }

  // The written bytes of each place of the leaf's text [begin, end) where inline HTML with this
  // literal may stand, in text order. The reader's positions of inline nodes drift (after a line
  // break written as a backslash, behind a continuation line's indentation, after inline HTML
  // over lines), so every place where the literal's first line stands unescaped is a candidate.
  // None when one of them cannot be read as the literal's place, when two overlap, or past the
  // bytes the search may read for one reading.
  std::optional<std::vector<std::string>> inline_places(std::string_view literal,
                                                        const Lines& lines, std::size_t begin,
                                                        std::size_t end) {
    const std::vector<std::string_view> segments = literal_lines(literal);
    if (segments.empty() || segments[0].empty()) return std::nullopt;
    const std::string_view text = text_;
    std::vector<std::string> places;
    std::size_t free_from = begin;  // where a place may begin that overlaps none before it
    for (std::size_t at = text.find(segments[0], begin); at != std::string_view::npos && at < end;
         at = text.find(segments[0], at + 1)) {
      searched_ += at + 1 - begin;
      begin = at + 1;
      if (searched_ > most_searched_) return std::nullopt;
      if (is_escaped(text, at)) continue;  // an escaped "<" begins no raw HTML
      if (at < free_from) return std::nullopt;
      auto restored = inline_written_from(at, segments, lines);
      if (!restored) return std::nullopt;
      places.push_back(std::move(*restored));
      free_from = at + segments[0].size();
    }
    searched_ += end > begin ? end - begin : 0;
    if (searched_ > most_searched_) return std::nullopt;
    return places;
  }

  // A label the reader defined is judged by what it defined it as. One it did not may still be a
  // definition to a reader that reads otherwise (without footnotes, say): where CommonMark's
  // grammar reads one there, its destination and title are judged as written and as a reader
  // takes them. Where it reads none, no reader does: the line is the text it shows, judged with
  // its paragraph.
  bool definition_is_local(std::size_t k) const {
    if (resolved_[k]) return is_local(*resolved_[k]) || titled_[k];
    const auto definition = reference_definition_at(text_, candidates_[k].open);
    if (!definition) return false;
    std::string_view destination = text_.substr(
        definition->destination_begin, definition->destination_end - definition->destination_begin);
    if (definition->angle_brackets) destination = destination.substr(1, destination.size() - 2);
    const std::string read = unescape_punctuation(destination);
    if (is_local(read) || is_local(decode_character_references(read))) {
      return true;
    }
    if (definition->title_begin == std::string_view::npos) return false;
    const std::string title = unescape_punctuation(text_.substr(
        definition->title_begin + 1, definition->title_end - definition->title_begin - 2));
    return shows_internal_reference(title) ||
           shows_internal_reference(decode_character_references(title));
  }

  // A definition is no leaf of the tree: one that stands alone stands on lines that no leaf
  // covers; the reader keeps the source position of a paragraph (or a heading's text) that
  // opens with definitions at its first line, so such a leaf, when its first line's content is a
  // label the reader defined, is withheld whole when any of its labels is local.
  void judge_definitions() {
    if (candidates_.empty()) return;
    const std::size_t count = lines_.starts.size();
    std::vector<int> covered(count + 2, 0);  // by a leaf, as a running sum of marks
    for (const Leaf& leaf : reading_.leaves) {
      const auto from = static_cast<std::size_t>(std::clamp(leaf.start_line, 1, int(count) + 1));
      const auto to = static_cast<std::size_t>(std::clamp(leaf.end_line, 0, int(count)));
      if (from > to) continue;
      ++covered[from];
      --covered[to + 1];
    }
    for (std::size_t line = 1; line <= count + 1; ++line) covered[line] += covered[line - 1];
    auto is_blank = [&](std::size_t line) {  // 1-based
      const std::string_view content =
          text_.substr(lines_.starts[line - 1], lines_.ends[line - 1] - lines_.starts[line - 1]);
      return content.find_first_not_of(" \t") == std::string_view::npos;
    };
    auto candidate_lines = [&](std::size_t first, std::size_t last) {  // 1-based, inclusive
      auto begin =
          std::lower_bound(candidates_.begin(), candidates_.end(), first - 1,
                           [](const Candidate& c, std::size_t line) { return c.line < line; });
      auto end =
          std::lower_bound(begin, candidates_.end(), last,
                           [](const Candidate& c, std::size_t line) { return c.line < line; });
      return std::pair(static_cast<std::size_t>(begin - candidates_.begin()),
                       static_cast<std::size_t>(end - candidates_.begin()));
    };
    for (std::size_t k = 0; k < candidates_.size(); ++k) {
      const std::size_t line = candidates_[k].line + 1;
      if (covered[line] != 0) continue;
      // Through the line before the next label's, or before a blank or covered line.
      std::size_t last = line;
      while (last < count && covered[last + 1] == 0 && !is_blank(last + 1) &&
             !(k + 1 < candidates_.size() && candidates_[k + 1].line + 1 == last + 1)) {
        ++last;
      }
      if (!definition_is_local(k)) continue;
      Leaf held;
      held.kind = LeafKind::Paragraph;
      held.start_line = static_cast<int>(line);
      held.start_column = static_cast<int>(candidates_[k].open - lines_.starts[line - 1]) + 1;
      held.end_line = static_cast<int>(last);
      held.local = true;
      reading_.definitions.push_back(held);
    }
    for (Leaf& leaf : reading_.leaves) {
      if (leaf.kind != LeafKind::Paragraph && leaf.kind != LeafKind::SetextHeading) continue;
      if (leaf.start_line < 1 || leaf.end_line < leaf.start_line) continue;
      const auto [begin, end] = candidate_lines(static_cast<std::size_t>(leaf.start_line),
                                                static_cast<std::size_t>(leaf.end_line));
      if (begin == end) continue;
      const Candidate& first = candidates_[begin];
      const std::size_t content = lines_.starts[static_cast<std::size_t>(leaf.start_line) - 1] +
                                  static_cast<std::size_t>(std::max(leaf.start_column, 1) - 1);
      if (first.line + 1 != static_cast<std::size_t>(leaf.start_line) || first.open != content) {
        continue;  // it does not open with a label: none of its lines is a definition
      }
      for (std::size_t k = begin; k < end; ++k) {
        if (definition_is_local(k)) leaf.local = true;
      }
    }
  }

  Dialect dialect_;
  const CpuDeadline* deadline_;
  std::string_view text_;
  Lines lines_;
  std::vector<Candidate> candidates_;
  std::vector<std::size_t> paragraph_candidate_;  // the candidate of each label's paragraph
  std::vector<std::optional<std::string>> resolved_;
  std::vector<bool> titled_;  // whose title shows an internal reference
  int offset_ = 0;            // the lines of the labels' paragraphs before the text
  Reading reading_;
  bool has_html_ = false;
  const Spelling* spelling_;
  std::string_view written_;
  std::size_t searched_ = 0;  // bytes read looking for inline HTML's places
  std::size_t most_searched_ = kMostBytesSearchedPerByte * text_.size() + kMostBytesSearched;
};

}  // namespace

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
      break;
  }
  const std::string_view type = cmark_node_get_type_string(node);
  if (type == "table_row" || type == "table_header") return LeafKind::Row;
  return std::nullopt;
}

Reading read_markdown(std::string_view text, const CpuDeadline* deadline, Dialect dialect) {
  return MarkdownReader(text, deadline, dialect).read();
}

Reading read_markdown(const Spelling& spelling, std::string_view written,
                      const CpuDeadline* deadline, Dialect dialect) {
  if (spelling.text.size() != written.size()) {
    Reading reading;
    reading.whole = true;
    return reading;
  }
  return MarkdownReader(spelling.text, deadline, dialect, &spelling, written).read();
}

bool is_container_marker(char c) {
  return c == ' ' || c == '\t' || c == '>' || c == '-' || c == '+' || c == '*' || c == '.' ||
         c == ')' || (c >= '0' && c <= '9');
}

bool is_container_prefix(std::string_view prefix) {
  return std::all_of(prefix.begin(), prefix.end(), is_container_marker);
}

namespace {

// The blanks of the reader's scanners.
bool is_scanner_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

void respell(Spelling& out, std::size_t at, std::string_view as) {
  out.text.replace(at, as.size(), as);
  out.respelled.emplace_back(at, at + as.size());
}

// CommonMark 0.31: a comment is "<!-->", "<!--->", or "<!--" and the text up to the first
// "-->"; a declaration is "<!", an ASCII letter, anything but ">", then ">"; an HTML block
// starts at a line's "<!" and a letter. cmark-gfm: a comment's text holds no "--", does not
// begin with ">" or "->" and does not end in "-"; a declaration's letters are upper case and
// followed by a blank; an HTML block starts at "<!" and an upper-case letter. Each construct is
// respelled where it differs: "<!-->" and "<!--->" as processing instructions of their length
// (both read as raw HTML, as a browser reads a bogus comment of the same extent), the dashes of
// the comment's text as "=", the declaration's letters in upper case and a blank after them.
// A dash that could be a line's list marker or underline (only markers and blanks before it on
// its line) stays: that line's reading is not the comment's to change.
void respell_comments_and_declarations(std::string_view text, Spelling& out) {
  std::string& spelled = out.text;
  bool no_comment_end = false;  // no "-->" after here
  bool no_declaration_end = false;
  std::size_t i = 0;
  std::optional<Lines> lines;
  auto line_number = [&](std::size_t at) {
    if (!lines) lines.emplace(text);
    return static_cast<int>(line_of(*lines, at)) + 1;
  };
  while ((i = text.find("<!", i)) != std::string_view::npos) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("<!-->")) {
      respell(out, i, "<?-?>");
      i += 5;
      continue;
    }
    if (rest.starts_with("<!--->")) {
      respell(out, i, "<?--?>");
      i += 6;
      continue;
    }
    if (rest.starts_with("<!--")) {
      const std::size_t close = no_comment_end ? std::string_view::npos : text.find("-->", i + 4);
      if (close == std::string_view::npos) {
        no_comment_end = true;
        i += 4;
        continue;
      }
      const std::string_view body = text.substr(i + 4, close - i - 4);
      const bool read_alike = body.find("--") == std::string_view::npos && !body.ends_with('-');
      if (!read_alike) {
        bool line_lead = false;  // the comment's first line has its "<" before the text
        for (std::size_t j = i + 4; j < close; ++j) {
          const char c = text[j];
          if (c == '\n' || c == '\r') {
            line_lead = true;
            continue;
          }
          if (!is_container_marker(c)) line_lead = false;
          if (c == '-' && !line_lead) spelled[j] = '=';
        }
        out.respelled.emplace_back(i, close + 3);
        if (body.find("--!>") != std::string_view::npos) {
          out.unread_lines.push_back(line_number(i));
        }
      }
      i = close + 3;
      continue;
    }
    if (i + 2 < text.size() && is_ascii_letter(text[i + 2])) {
      const std::size_t close = no_declaration_end ? std::string_view::npos : text.find('>', i + 2);
      if (close == std::string_view::npos) {
        no_declaration_end = true;
        i += 2;
        continue;
      }
      const std::string before = spelled.substr(i, close + 1 - i);
      std::size_t j = i + 2;
      for (; j < close && is_ascii_letter(text[j]); ++j) {
        if (spelled[j] >= 'a' && spelled[j] <= 'z') spelled[j] = static_cast<char>(spelled[j] - 32);
      }
      if (j == close) {
        if (j - (i + 2) >= 2) {
          spelled[j - 1] = ' ';
        } else {
          spelled.replace(i, 4, "<?\?>");  // "<!x>"
        }
      } else if (!is_scanner_space(text[j])) {
        const auto decoded = core::decode_utf8_at(text, j);
        const std::size_t length = std::min(decoded ? decoded->length : 1, close - j);
        for (std::size_t k = 0; k < length; ++k) spelled[j + k] = ' ';
      }
      if (spelled.compare(i, close + 1 - i, before) != 0) out.respelled.emplace_back(i, close + 1);
      i = close + 1;
      continue;
    }
    i += 2;
  }
}

// What ends an HTML block's tag name: a space or a tab (before 0.30 any blank), the line's end,
// ">" or "/>" (conditions 1 and 6; condition 1 takes no "/>").
bool ends_block_tag_name(std::string_view text, std::size_t at, bool slash,
                         bool any_blank = false) {
  if (at >= text.size()) return true;
  const char c = text[at];
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '>') return true;
  if (any_blank && (c == '\v' || c == '\f')) return true;
  return slash && c == '/' && at + 1 < text.size() && text[at + 1] == '>';
}

// Whether only blanks follow `at` on its line.
bool rest_of_line_blank(std::string_view text, std::size_t at) {
  for (; at < text.size() && text[at] != '\n' && text[at] != '\r'; ++at) {
    if (text[at] != ' ' && text[at] != '\t') return false;
  }
  return true;
}

// A tag's name respelled, keeping its "<" or "</" and what follows it.
void respell_name(Spelling& out, std::size_t lt, std::string_view as) {
  const std::size_t name = lt + (out.text[lt + 1] == '/' ? 2 : 1);
  respell(out, name, as);
}

// The HTML block starts and ends that a version reads otherwise than cmark-gfm, respelled as a
// start or end that cmark-gfm reads alike. A start is only looked for where a line's content
// may begin, behind containers' markers; an end of condition 1 anywhere on a line.
// - "source" (0.29, 0.30) and "search" (0.31) as "legend", and "meta" (the 0.29 reader's own) as
//   "base", of condition 6 for cmark-gfm;
// - "<textarea" (0.30, 0.31) as "<pre" and blanks, of condition 1;
// - a tag name followed by a line tabulation or a form feed (0.30, 0.31), which starts no block
//   there, with that byte as one that is no blank;
// - "</textarea>" (0.30, 0.31) as "</pre>" and letters: it ends a block of condition 1, and
//   alone on its line it starts no block, as a textarea tag no longer does; a start tag
//   "<textarea/>" and an end tag with blanks before its ">", alone on their line, as "<a>" or
//   "</a>" and letters, for the same reason.
void respell_block_starts(std::string_view text, CommonMarkVersion version, Spelling& out) {
  const bool source = version != CommonMarkVersion::V0_31;
  const bool current = version != CommonMarkVersion::V0_29;
  const bool search = version == CommonMarkVersion::V0_31;
  if (current) {
    for (std::size_t at = text.find("</"); at != std::string_view::npos;
         at = text.find("</", at + 2)) {
      if (starts_with_ignoring_case(text, at, "</textarea>")) {
        respell(out, at, "</pre>aaaaa");
        at += 9;
      }
    }
  }
  // Each "<" that a line's content begins with, behind nothing but containers' markers.
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    std::size_t begin = at;
    while (begin > 0 && is_container_marker(text[begin - 1])) --begin;
    if (begin > 0 && text[begin - 1] != '\n' && text[begin - 1] != '\r') continue;
    const bool closing = at + 1 < text.size() && text[at + 1] == '/';
    const std::size_t name = at + (closing ? 2 : 1);
    if (current) {
      // A tag name followed by a line tabulation or a form feed starts no block from 0.30 on,
      // where only spaces and tabs are blanks in a tag: that byte as one that ends no name and
      // is no blank, so that the line is text.
      std::size_t end = name;
      while (end < text.size() &&
             (is_ascii_letter(text[end]) ||
              (end > name && (is_ascii_digit(text[end]) || text[end] == '-')))) {
        ++end;
      }
      if (end > name && end < text.size() && (text[end] == '\v' || text[end] == '\f')) {
        respell(out, end, "\x01");
      }
    }
    if (!current && starts_with_ignoring_case(text, name, "meta") &&
        ends_block_tag_name(text, name + 4, true, true)) {
      respell_name(out, at, "base");
    } else if ((source && starts_with_ignoring_case(text, name, "source") &&
                ends_block_tag_name(text, name + 6, true, !current)) ||
        (search && starts_with_ignoring_case(text, name, "search") &&
         ends_block_tag_name(text, name + 6, true))) {
      respell_name(out, at, "legend");
    } else if (current && starts_with_ignoring_case(text, name, "textarea")) {
      const std::size_t after = name + 8;
      if (!closing && ends_block_tag_name(text, after, false)) {
        respell_name(out, at, "pre     ");
      } else if (!closing && starts_with_ignoring_case(text, after, "/>") &&
                 rest_of_line_blank(text, after + 2)) {
        respell(out, at, "<a>aaaaaaaa");
      } else if (closing) {
        std::size_t close = after;
        while (close < text.size() && (text[close] == ' ' || text[close] == '\t')) ++close;
        if (close > after && close < text.size() && text[close] == '>' &&
            rest_of_line_blank(text, close + 1)) {
          respell(out, at, "</a>" + std::string(close + 1 - at - 4, 'a'));
        }
      }
    }
  }
}

// The length of the white space other than ASCII's that JavaScript's "\s" matches at `at` (no-break
// and other Unicode spaces, line and paragraph separators, the byte order mark), or 0.
std::size_t unicode_space_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) {
    return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0u;
  };
  if (byte(0) == 0xC2 && byte(1) == 0xA0) return 2;
  if (byte(0) == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;
  if (byte(0) == 0xE2 && byte(1) == 0x80 &&
      ((byte(2) >= 0x80 && byte(2) <= 0x8A) || byte(2) == 0xA8 || byte(2) == 0xA9 ||
       byte(2) == 0xAF)) {
    return 3;
  }
  if (byte(0) == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;
  if (byte(0) == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;
  if (byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) return 3;
  return 0;
}

// The markdown-it readers (0.29, 0.31) take JavaScript's "\s" for a blank in a tag, after a
// block's tag name and after a tag alone on its line: each such space from a "<" and a letter
// (or "</" and a letter) up to the tag's ">" and the blanks after it (or a blank line), as ASCII
// spaces of its length.
void respell_unicode_spaces(std::string_view text, Spelling& out) {
  std::size_t read = 0;  // read up to here already
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    const std::size_t name = at + (at + 1 < text.size() && text[at + 1] == '/' ? 2 : 1);
    if (name >= text.size() || !is_ascii_letter(text[name]) || at < read) continue;
    std::size_t i = name;
    bool after_tag = false;
    while (i < text.size()) {
      if (const std::size_t space = unicode_space_at(text, i)) {
        respell(out, i, std::string(space, ' '));
        i += space;
        continue;
      }
      const char c = text[i];
      if (after_tag && c != ' ' && c != '\t') break;
      // No tag spans a blank line.
      if (c == '\n' && rest_of_line_blank(text, i + 1)) break;
      if (c == '>') after_tag = true;
      ++i;
    }
    read = i;
  }
}

}  // namespace

Spelling commonmark_spelling(std::string_view text, CommonMarkVersion version) {
  Spelling out{std::string(text), {}, {}};
  if (version == CommonMarkVersion::V0_31) respell_comments_and_declarations(text, out);
  respell_block_starts(text, version, out);
  if (version != CommonMarkVersion::V0_30) respell_unicode_spaces(text, out);
  // One run for respellings that meet (a tag's name inside a comment).
  std::sort(out.respelled.begin(), out.respelled.end());
  Ranges merged;
  for (const auto& run : out.respelled) {
    if (!merged.empty() && run.first < merged.back().second) {
      merged.back().second = std::max(merged.back().second, run.second);
    } else {
      merged.push_back(run);
    }
  }
  out.respelled = std::move(merged);
  return out;
}

namespace {

// Cells of one line: a table row (or a delimiter row) of more costs the reader the square of
// its cells.
constexpr std::size_t kMostCellsOfALine = 256;
// Image openers times closing brackets in one block of lines: each link the reader makes walks
// past every image opener still open.
constexpr std::size_t kMostOpenersTimesClosers = 1'000'000;

// The line's quote markers and indentation, and a heading's "#" run, which a withheld line
// keeps.
std::size_t kept_prefix(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '>')) ++at;
  std::size_t hashes = at;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  if (hashes > at && hashes - at <= 6 && hashes < line.size() &&
      (line[hashes] == ' ' || line[hashes] == '\t')) {
    return hashes + 1;
  }
  return at;
}

}  // namespace

std::string within_reader_cost(std::string_view text) {
  // No line and no block can pass a bound that the whole text stays within.
  const auto bars = static_cast<std::size_t>(std::count(text.begin(), text.end(), '|'));
  std::size_t all_openers = 0;
  for (std::size_t at = text.find("!["); at != std::string_view::npos;
       at = text.find("![", at + 2)) {
    ++all_openers;
  }
  const auto all_closers = static_cast<std::size_t>(std::count(text.begin(), text.end(), ']'));
  if (bars <= kMostCellsOfALine &&
      (all_openers == 0 || all_closers <= kMostOpenersTimesClosers / all_openers)) {
    return std::string(text);
  }
  const Lines lines(text);
  const std::size_t count = lines.starts.size();
  auto content = [&](std::size_t k) {
    return text.substr(lines.starts[k], lines.ends[k] - lines.starts[k]);
  };
  // 0: kept, 1: withheld (placeholder), 2: emptied (the rest of a withheld block).
  std::vector<std::uint8_t> withheld(count, 0);
  bool any = false;
  for (std::size_t k = 0; k < count;) {
    if (content(k).find_first_not_of(" \t") == std::string_view::npos) {
      ++k;
      continue;
    }
    std::size_t end = k;
    std::size_t openers = 0, closers = 0;
    for (; end < count; ++end) {
      const std::string_view line = content(end);
      if (line.find_first_not_of(" \t") == std::string_view::npos) break;
      if (static_cast<std::size_t>(std::count(line.begin(), line.end(), '|')) > kMostCellsOfALine) {
        withheld[end] = 1;
        any = true;
      }
      for (std::size_t at = line.find("!["); at != std::string_view::npos;
           at = line.find("![", at + 2)) {
        ++openers;
      }
      closers += static_cast<std::size_t>(std::count(line.begin(), line.end(), ']'));
    }
    if (openers > 0 && closers > kMostOpenersTimesClosers / openers) {
      withheld[k] = 1;
      for (std::size_t line = k + 1; line < end; ++line) withheld[line] = 2;
      any = true;
    }
    k = end;
  }
  if (!any) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t next = k + 1 < count ? lines.starts[k + 1] : text.size();
    if (withheld[k] == 0) {
      out.append(text.substr(lines.starts[k], next - lines.starts[k]));
      continue;
    }
    const std::string_view line = content(k);
    out.append(line.substr(0, kept_prefix(line)));
    if (withheld[k] == 1) out.append(kLocalLinkPlaceholder);
    out.append(text.substr(lines.ends[k], next - lines.ends[k]));  // its line ending
  }
  return out;
}

}  // namespace orbel::desktop::sharing::check
