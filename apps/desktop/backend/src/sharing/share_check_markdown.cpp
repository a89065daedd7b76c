#include "sharing/share_check_markdown.hpp"

#include <cmark-gfm-core-extensions.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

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

bool is_escaped(std::string_view text, std::size_t at) {
  std::size_t backslashes = 0;
  while (at > backslashes && text[at - backslashes - 1] == '\\') ++backslashes;
  return backslashes % 2 == 1;
}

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

class MarkdownReader {
 public:
  // A definition's label ends in "]:": without one, no line positions are needed.
  explicit MarkdownReader(std::string_view text)
      : text_(text), lines_(text.find("]:") == std::string_view::npos ? "" : text) {}

  Reading read() {
    cmark_gfm_core_extensions_ensure_registered();
    std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
    cmark_syntax_extension* table = cmark_find_syntax_extension("table");
    cmark_syntax_extension* strikethrough = cmark_find_syntax_extension("strikethrough");
    if (!parser || table == nullptr || strikethrough == nullptr) {
      reading_.whole = true;
      return std::move(reading_);
    }
    cmark_parser_attach_syntax_extension(parser.get(), table);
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
    if (has_html_) {
      read_page_html(document.get(), cmark_parser_get_syntax_extensions(parser.get()), reading_);
    }
    return std::move(reading_);
  }

 private:
  // The destinations of the labels' paragraphs, which are then taken out of the tree.
  void take_resolved_labels(cmark_node* document) {
    resolved_.assign(candidates_.size(), std::nullopt);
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
          if (k < resolved_.size() && !resolved_[k]) resolved_[k] = url == nullptr ? "" : url;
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
          // An HTML block that ends on the line it starts on (a "<script>" closed there) is
          // given the line before as its end.
          entry.end_line = std::max(entry.end_line, entry.start_line);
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
          shown.add(cmark_node_get_literal(node));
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
          const char* url = cmark_node_get_url(node);
          if (is_local(url == nullptr ? "" : url)) {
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

  bool definition_is_local(std::size_t k) const { return !resolved_[k] || is_local(*resolved_[k]); }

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

  std::string_view text_;
  Lines lines_;
  std::vector<Candidate> candidates_;
  std::vector<std::size_t> paragraph_candidate_;  // the candidate of each label's paragraph
  std::vector<std::optional<std::string>> resolved_;
  int offset_ = 0;  // the lines of the labels' paragraphs before the text
  Reading reading_;
  bool has_html_ = false;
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

Reading read_markdown(std::string_view text) { return MarkdownReader(text).read(); }

bool is_container_prefix(std::string_view prefix) {
  return std::all_of(prefix.begin(), prefix.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '>' || c == '-' || c == '+' || c == '*' || c == '.' ||
           c == ')' || (c >= '0' && c <= '9');
  });
}

namespace {

// The blanks of the reader's scanners.
bool is_scanner_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

// CommonMark 0.31: a comment is "<!-->", "<!--->", or "<!--" and the text up to the first
// "-->"; a declaration is "<!", an ASCII letter, anything but ">", then ">"; an HTML block
// starts at a line's "<!" and a letter. cmark-gfm: a comment's text holds no "--", does not
// begin with ">" or "->" and does not end in "-"; a declaration's letters are upper case and
// followed by a blank; an HTML block starts at "<!" and an upper-case letter. Each construct is
// respelled where it differs: "<!-->" and "<!--->" as processing instructions of their length
// (both read as raw HTML, which a browser reads as a bogus comment of the same extent), the dashes
// of the comment's text as "=", the declaration's letters in upper case and a blank after them.
// A dash that could be a line's list marker or underline (only markers and blanks before it on
// its line) stays: that line's reading is not the comment's to change.
CurrentSpelling current_commonmark_spelling(std::string_view text) {
  CurrentSpelling out{std::string(text), {}};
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
      spelled.replace(i, 5, "<?-?>");
      i += 5;
      continue;
    }
    if (rest.starts_with("<!--->")) {
      spelled.replace(i, 6, "<?--?>");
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
          const bool marker = c == ' ' || c == '\t' || c == '>' || c == '-' || c == '+' ||
                              c == '*' || c == '.' || c == ')' || (c >= '0' && c <= '9');
          if (!marker) line_lead = false;
          if (c == '-' && !line_lead) spelled[j] = '=';
        }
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
        const std::size_t length =
            std::min(utf8_length(static_cast<unsigned char>(text[j])), close - j);
        for (std::size_t k = 0; k < length; ++k) spelled[j + k] = ' ';
      }
      i = close + 1;
      continue;
    }
    i += 2;
  }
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
