// Block structure of the Markdown event parser: CommonMark's line-by-line container algorithm
// (block quotes, lists, code blocks, HTML blocks, headings, paragraphs, reference definitions),
// then the walk that turns the block tree into events and hands paragraph and heading content to
// the inline parser.

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>

#include "markdown/markdown_events_internal.hpp"

namespace orbel::core {

// Splits the text into lines and grows a tree of blocks, linked by index, in which tip_ is the
// deepest open block. Each line first runs down the open blocks to see which of them continue,
// then tries to start new ones, and what is left is added as text. Closing a block settles what
// depends on its whole content: definitions come off a paragraph, a list turns out tight or loose.
// Events are written after the last line, so a link can use a definition that stands further down.
// Pieces of one text can share definitions, budget and buffers through
// MarkdownReferenceDefinitions, and text with a NUL byte is turned away before any parsing.
std::string MarkdownEventError::message() const { return "Markdown contains a NUL byte"; }

// Handed to each BlockParser that works on a piece of the same text, so a definition found in one
// piece is known in the others and one budget serves them all instead of a new one per piece.
struct MarkdownReferenceDefinitions::State {
  md::ReferenceMap refs;
  std::size_t budget = 0;
  // The inline parser's buffers, reused by every piece of the text.
  std::unique_ptr<md::InlineScratch, md::InlineScratchDeleter> scratch = md::make_inline_scratch();
};

namespace md {
namespace {

constexpr int kCodeIndent = 4;
// Placeholder for a content start that is not known yet; has_content tells whether content_start
// holds a real offset.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

enum class BlockType : std::uint8_t {
  kDocument, kBlockQuote, kList, kItem, kParagraph, kHeading, kThematicBreak, kCodeBlock, kHtmlBlock,
};

// Kept on the list and on each of its items. A later line belongs to an item when it is indented
// by at least marker_offset + padding columns: for "  - a" that is 2 + 2, so its second line needs
// 4.
struct ListData {
  bool ordered = false;
  char marker = 0;  // bullet character, or "." / ")" of an ordered list
  std::uint32_t start = 0;
  int marker_offset = 0;
  int padding = 0;
};

// One node type for all kinds of block; which fields count depends on type. Blocks refer to each
// other by index into blocks_, and start and end are byte offsets into the whole text, end
// excluded.
struct Block {
  BlockType type = BlockType::kDocument;
  int parent = -1;
  std::vector<int> children;
  // Only the last child of a block can still be open, so the open blocks form a single chain from
  // the document down to tip_.
  bool open = true;
  // Set when a blank line ended at this block. finalize_list reads it to tell a loose list from a
  // tight one.
  bool last_line_blank = false;
  bool removed = false;      // a paragraph made only of reference definitions
  bool had_references = false;
  // Inline-only paragraphs: the virtual range [start, end) of each definition taken off the
  // start, its line ending excluded.
  std::vector<std::pair<std::size_t, std::size_t>> definitions;
  int depth = 0;         // block quotes and list items enclosing it, itself included
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t start_line = 0;
  // Lists and items.
  ListData list;
  // Worked out when a list is closed; for other types emit reports false whatever this holds.
  bool tight = true;
  // Paragraphs and headings.
  InlineSource inlines;
  // Offset into inlines.text(), not into the source: where the content begins once leading
  // definitions are skipped.
  std::size_t inline_from = 0;
  int level = 0;
  // Code and HTML blocks.
  std::string literal;
  std::size_t literal_keep = 0;  // indented code: literal length up to its last non-blank line
  std::size_t content_start = kNone;
  std::size_t content_end = 0;
  bool has_content = false;
  std::string info;
  bool fenced = false;
  char fence_char = 0;
  int fence_length = 0;
  // Indentation of the opening fence. Up to this many columns are taken off each content line, so
  // code inside an indented fence keeps only its own indentation.
  int fence_offset = 0;
  // 1 to 5 end on a line that holds their closing text, 6 and 7 on a blank line.
  int html_type = 0;
};

// add_child closes blocks until this returns true. A list holds nothing but items, so a paragraph
// that follows a list closes the list, and leaf blocks hold no children at all.
bool can_contain(BlockType parent, BlockType child) {
  switch (parent) {
    case BlockType::kDocument:
    case BlockType::kBlockQuote:
    case BlockType::kItem: return child != BlockType::kItem;
    case BlockType::kList: return child == BlockType::kItem;
    default: return false;
  }
}

// Headings are left out because they take their content at once, in the line that creates them or
// turns a paragraph into one.
bool accepts_lines(BlockType t) {
  return t == BlockType::kParagraph || t == BlockType::kCodeBlock || t == BlockType::kHtmlBlock;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `s` is folded to lower case, so `prefix` must already be lower case. The same goes for
// `needle` in contains_ci.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(s[i]) != prefix[i]) return false;
  return true;
}

bool contains_ci(std::string_view s, std::string_view needle) {
  std::string low(s);
  for (char& c : low) c = lower(c);
  return low.find(needle) != std::string::npos;
}

// True as well when `p` is at or past the end, so an empty remainder counts as blank.
bool is_blank_from(std::string_view s, std::size_t p) {
  for (; p < s.size(); ++p)
    if (!is_space_or_tab(s[p])) return false;
  return true;
}

constexpr std::array<std::string_view, 4> kRawTextTags = {"script", "pre", "textarea", "style"};

constexpr std::array<std::string_view, 62> kBlockTags = {
    "address", "article", "aside", "base", "basefont", "blockquote", "body", "caption", "center",
    "col", "colgroup", "dd", "details", "dialog", "dir", "div", "dl", "dt", "fieldset",
    "figcaption", "figure", "footer", "form", "frame", "frameset", "h1", "h2", "h3", "h4", "h5",
    "h6", "head", "header", "hr", "html", "iframe", "legend", "li", "link", "main", "menu",
    "menuitem", "nav", "noframes", "ol", "optgroup", "option", "p", "param", "search",
    "section", "summary", "table", "tbody", "td", "tfoot", "th", "thead", "title", "tr",
    "track", "ul"};

// The kind (1 to 7) of HTML block that `rest` (a line from its first non-blank byte) starts, or 0.
// Kind 7 cannot interrupt a paragraph.
int html_block_start(std::string_view rest, bool interrupts_paragraph) {
  if (rest.empty() || rest[0] != '<') return 0;
  // A tag name must be followed by a space, a tab, ">" or the end of the line, otherwise it is
  // just the beginning of a longer name: "<pre>" passes, "<prefix>" does not. "/>" is accepted
  // where allow_slash is set.
  auto tag_end_ok = [&](std::size_t p, bool allow_slash) {
    if (p >= rest.size()) return true;
    const char c = rest[p];
    if (c == ' ' || c == '\t' || c == '>') return true;
    return allow_slash && c == '/' && p + 1 < rest.size() && rest[p + 1] == '>';
  };
  for (std::string_view tag : kRawTextTags)
    if (starts_with_ci(rest.substr(1), tag) && tag_end_ok(1 + tag.size(), false)) return 1;
  if (rest.starts_with("<!--")) return 2;
  if (rest.starts_with("<?")) return 3;
  if (rest.size() > 2 && rest[1] == '!' && is_ascii_alpha(rest[2])) return 4;
  if (rest.starts_with("<![CDATA[")) return 5;
  // Steps over the slash of a closing tag, so "</div" and "<div" are both looked up as "div".
  const std::size_t name_at = rest.size() > 1 && rest[1] == '/' ? 2 : 1;
  std::size_t name_end = name_at;
  while (name_end < rest.size() && is_ascii_alnum(rest[name_end])) ++name_end;
  if (name_end > name_at) {
    std::string name(rest.substr(name_at, name_end - name_at));
    for (char& c : name) c = lower(c);
    // Kind 6 needs the name and a proper end of the name, not a complete tag: a line with just
    // "<div" opens a block.
    if (std::find(kBlockTags.begin(), kBlockTags.end(), name) != kBlockTags.end() &&
        tag_end_ok(name_end, true))
      return 6;
  }
  // The checks above also hold inside a paragraph. Past this point a tag such as "<span>" on its
  // own line would start a block, which in the middle of a paragraph must stay inline HTML.
  if (interrupts_paragraph) return 0;
  // Kind 7 demands a complete tag with nothing but blanks after it; "</span> text" is paragraph
  // text.
  if (const std::size_t n = scan_html_close_tag(rest, 0)) return is_blank_from(rest, n) ? 7 : 0;
  const std::size_t n = scan_html_open_tag(rest, 0);
  if (n == 0 || !is_blank_from(rest, n)) return 0;
  // An open tag named pre, script, style or textarea starts kind 1 or nothing.
  std::size_t tn = name_at;
  while (tn < rest.size() && (is_ascii_alnum(rest[tn]) || rest[tn] == '-')) ++tn;
  std::string name(rest.substr(name_at, tn - name_at));
  for (char& c : name) c = lower(c);
  // "<script/>" gets this far because the kind 1 test does not accept a slash after the name. It
  // is refused here instead of becoming kind 7.
  if (std::find(kRawTextTags.begin(), kRawTextTags.end(), name) != kRawTextTags.end()) return 0;
  return 7;
}

// Kinds 6 and 7 fall to the default, since a blank line ends them, which continue_block checks.
// For kind 1 any of the four closing tags will do, not just the one that matches the opening tag.
bool html_block_ends(int type, std::string_view line) {
  switch (type) {
    case 1:
      return contains_ci(line, "</script>") || contains_ci(line, "</pre>") ||
             contains_ci(line, "</textarea>") || contains_ci(line, "</style>");
    case 2: return line.find("-->") != std::string_view::npos;
    case 3: return line.find("?>") != std::string_view::npos;
    case 4: return line.find('>') != std::string_view::npos;
    case 5: return line.find("]]>") != std::string_view::npos;
    default: return false;
  }
}

// Expects `rest` to begin at the first non-blank byte. "- - -" has three equal marks with blanks
// between and passes; "-*-" mixes marks and "--" has too few.
bool is_thematic_break(std::string_view rest) {
  if (rest.empty()) return false;
  const char c = rest[0];
  if (c != '*' && c != '-' && c != '_') return false;
  int count = 0;
  for (char x : rest) {
    if (x == c) ++count;
    else if (!is_space_or_tab(x)) return false;
  }
  return count >= 3;
}

// Works through one text, once: call either run or collect on a new object. It keeps a view of the
// text and a reference to the options, so both must outlive it.
class BlockParser {
 public:
  BlockParser(std::string_view text, const MarkdownEventOptions& options,
              MarkdownReferenceDefinitions::State* shared)
      : text_(text), options_(options) {
    // The document is block 0 and the only one with parent -1. Walks up the tree stop there, and
    // finalize falls back to it.
    blocks_.push_back(Block{});
    blocks_[0].type = BlockType::kDocument;
    // Short texts get a floor: 2,000 bytes still give a budget of 100,000, while 300,000 bytes
    // give 300,000. With shared state this value goes unused, as budget_ptr_ points elsewhere.
    budget_ = std::max<std::size_t>(text.size(), 100000);
    if (shared != nullptr) {
      refs_ptr_ = &shared->refs;
      budget_ptr_ = &shared->budget;
      scratch_ = shared->scratch.get();
    } else {
      own_scratch_ = make_inline_scratch();
      scratch_ = own_scratch_.get();
    }
  }

  // The order matters. Reading all lines first completes the reference map that emit passes to the
  // inline parser, and the ranges must be settled before emit copies them into events.
  void run(std::vector<MarkdownEvent>& out) {
    read_lines();
    fix_ranges(0);
    out.reserve(text_.size() / 6 + 4);  // about what ordinary Markdown gives
    emit(0, out);
  }

  // Only the definitions: they land in the reference map.
  void collect() { read_lines(); }

 private:
  void read_lines() {
    std::size_t p = 0;
    while (p < text_.size()) {
      std::size_t e = p;
      while (e < text_.size() && text_[e] != '\n' && text_[e] != '\r') ++e;
      std::size_t eol = 0;
      // "\r\n" counts as one line ending of two bytes, a lone "\r" or "\n" as one of one byte. The
      // last line may have none, and then eol is 0.
      if (e < text_.size()) eol = (text_[e] == '\r' && e + 1 < text_.size() && text_[e + 1] == '\n') ? 2 : 1;
      if (options_.inline_only) {
        incorporate_inline_line(p, e - p, eol);
      } else {
        incorporate_line(p, e - p, eol);
      }
      p = e + eol;
    }
    while (tip_ != 0) finalize(tip_);
    // The loop above has closed everything below the document, innermost first, so that each list
    // is judged after its items are complete.
    finalize(0);
  }

  // ---- line state ----

  void find_next_nonspace() {
    // Looks ahead from offset_ without consuming anything. Its results describe the current
    // position, so after an advance they are out of date until it runs again.
    std::size_t i = offset_;
    int cols = column_;
    while (i < line_.size()) {
      if (line_[i] == ' ') {
        ++i, ++cols;
      } else if (line_[i] == '\t') {
        // A tab reaches to the next multiple of 4: from column 1 it covers 3 columns, from column
        // 4 it covers 4.
        ++i, cols += 4 - cols % 4;
      } else {
        break;
      }
    }
    blank_ = i >= line_.size();
    next_nonspace_ = i;
    next_nonspace_column_ = cols;
    // Measured from the current column, not from the start of the line, so the prefixes of
    // enclosing quotes and items do not count as indentation.
    indent_ = cols - column_;
    indented_ = indent_ >= kCodeIndent;
  }

  // Consumes `count` columns when `columns` is set, otherwise `count` characters, where a tab
  // counts as one. Stops quietly at the end of the line.
  void advance_offset(int count, bool columns) {
    while (count > 0 && offset_ < line_.size()) {
      if (line_[offset_] == '\t') {
        const int to_tab = 4 - column_ % 4;
        if (columns) {
          // A tab can be wider than what is asked for. Taking 1 column of a tab at column 2, which
          // covers 2, moves column_ to 3 but leaves offset_ on the tab; the flag tells add_line to
          // write the rest as spaces.
          partially_consumed_tab_ = to_tab > count;
          const int step = to_tab > count ? count : to_tab;
          column_ += step;
          offset_ += partially_consumed_tab_ ? 0 : 1;
          count -= step;
        } else {
          partially_consumed_tab_ = false;
          column_ += to_tab;
          offset_ += 1;
          count -= 1;
        }
      } else {
        partially_consumed_tab_ = false;
        offset_ += 1;
        column_ += 1;
        count -= 1;
      }
    }
  }

  // Relies on find_next_nonspace having run for the current position.
  void advance_next_nonspace() {
    offset_ = next_nonspace_;
    column_ = next_nonspace_column_;
    partially_consumed_tab_ = false;
  }

  // '\0' stands for the end of the line. It cannot be mistaken for content, because each entry
  // point turns away text with a NUL byte before a parser is made.
  char peek(std::size_t i) const { return i < line_.size() ? line_[i] : '\0'; }

  std::size_t abs(std::size_t i) const { return line_start_ + i; }

  // Offset in the whole text of the end of this line without trailing blanks. For a blank line
  // this is line_start_, which line_done uses to recognise one.
  std::size_t trimmed_line_end() const {
    std::size_t e = line_.size();
    while (e > 0 && is_space_or_tab(line_[e - 1])) --e;
    return abs(e);
  }

  // ---- the tree ----

  int add_child(BlockType type, std::size_t at) {
    while (!can_contain(blocks_[tip_].type, type)) finalize(tip_);
    // At this point tip_ can hold the new type; the loop above has closed what could not. It comes
    // to an end because the document takes everything but items, and an item is added only while a
    // list is the tip.
    Block b;
    b.type = type;
    b.parent = tip_;
    b.start = abs(at);
    b.end = b.start;
    b.start_line = line_number_;
    // Lists are not counted, as each level of list brings an item that is. The nesting limit is
    // compared with this number.
    b.depth = blocks_[tip_].depth +
              (type == BlockType::kBlockQuote || type == BlockType::kItem ? 1 : 0);
    blocks_.push_back(std::move(b));
    const int id = static_cast<int>(blocks_.size()) - 1;
    blocks_[tip_].children.push_back(id);
    tip_ = id;
    return id;
  }

  // Closes the blocks this line did not continue, from the old tip up to the last one that
  // matched. It is put off until a new block is certain or the line proves not to be a lazy
  // continuation, since closing earlier would end the very paragraph such a line continues.
  // Further calls for the same line do nothing.
  void close_unmatched() {
    if (all_closed_) return;
    while (old_tip_ != last_matched_) {
      const int parent = blocks_[old_tip_].parent;
      finalize(old_tip_);
      old_tip_ = parent;
    }
    all_closed_ = true;
  }

  // Leaves tip_ at the parent of the closed block, so callers that go on to use tip_ see the
  // enclosing block.
  void finalize(int id) {
    Block& b = blocks_[id];
    b.open = false;
    switch (b.type) {
      case BlockType::kParagraph: finalize_paragraph(id); break;
      case BlockType::kCodeBlock:
        // Blank lines inside indented code are added as they come, because more code may follow.
        // Those after the last non-blank line are cut off here.
        if (!b.fenced) b.literal.resize(b.literal_keep);
        break;
      case BlockType::kList: finalize_list(id); break;
      default: break;
    }
    tip_ = blocks_[id].parent >= 0 ? blocks_[id].parent : 0;
  }

  // Takes reference definitions off the start of the paragraph; true when some were found.
  bool take_reference_definitions(Block& b) {
    const std::string& s = b.inlines.text();
    std::size_t p = b.inline_from;
    bool any = false;
    while (p < s.size() && s[p] == '[') {
      // Gives the number of bytes the definition takes, or 0 when the text at `p` is not one,
      // which ends the run: later definitions in the paragraph are ordinary text.
      const std::size_t n = parse_reference_definition(s, p, *refs_ptr_);
      if (n == 0) break;
      if (options_.inline_only) {
        // For "[a]: /x" with a line ending after it, n is 8 and the recorded range is 0 to 7,
        // without that line ending.
        const std::size_t e = s[p + n - 1] == '\n' ? p + n - 1 : p + n;
        b.definitions.emplace_back(p, e);
      }
      p += n;
      any = true;
    }
    b.inline_from = p;
    if (any) b.had_references = true;
    return any;
  }

  // Trailing whitespace goes first, so that the definitions and the blank test below see the final
  // text. With definitions switched off in inline-only mode, inline_from stays at 0 and everything
  // is left to the inline parser.
  void finalize_paragraph(int id) {
    Block& b = blocks_[id];
    b.inlines.trim_end();
    if (options_.inline_only && !options_.definitions) return;
    take_reference_definitions(b);
    // Nothing is left to show, so the block gives no events. In inline-only mode it is kept,
    // because its definitions are themselves sent out as events.
    if (b.had_references && is_blank_from(b.inlines.text(), b.inline_from) &&
        !options_.inline_only)
      b.removed = true;
  }

  // Follows the last child through nested lists and items, since a blank line after "- a" within
  // an outer item is recorded on the inner blocks. Other block types are not entered.
  static bool ends_with_blank_line(const std::deque<Block>& blocks, int id) {
    for (int cur = id; cur >= 0;) {
      const Block& b = blocks[cur];
      if (b.last_line_blank) return true;
      if ((b.type == BlockType::kList || b.type == BlockType::kItem) && !b.children.empty())
        cur = b.children.back();
      else
        cur = -1;
    }
    return false;
  }

  // A list is loose when a blank line separates two of its items or two direct children of one
  // item. In "- a", blank, "- b" the first item carries last_line_blank and has a successor, so
  // the list is loose; a blank line after the last item changes nothing.
  void finalize_list(int id) {
    Block& list = blocks_[id];
    list.tight = true;
    for (std::size_t i = 0; i < list.children.size() && list.tight; ++i) {
      const bool item_has_next = i + 1 < list.children.size();
      const Block& item = blocks_[list.children[i]];
      if (item.last_line_blank && item_has_next) {
        list.tight = false;
        break;
      }
      for (std::size_t j = 0; j < item.children.size(); ++j) {
        if ((item_has_next || j + 1 < item.children.size()) &&
            ends_with_blank_line(blocks_, item.children[j])) {
          list.tight = false;
          // Leaves the inner loop only; the outer one stops through its own test of list.tight.
          break;
        }
      }
    }
  }

  // ---- continuation of open blocks: 0 matched, 1 not matched, 2 matched and line done ----

  int continue_block(int id) {
    Block& b = blocks_[id];
    switch (b.type) {
      // The document always continues, and a list leaves the decision to its open item.
      case BlockType::kDocument:
      case BlockType::kList: return 0;
      case BlockType::kBlockQuote:
        if (!indented_ && peek(next_nonspace_) == '>') {
          advance_next_nonspace();
          advance_offset(1, false);
          // One column after ">" belongs to the marker. If a tab stands there, its remaining
          // columns still count as indentation of the content.
          if (is_space_or_tab(peek(offset_))) advance_offset(1, true);
          return 0;
        }
        return 1;
      case BlockType::kItem:
        if (blank_) {
          // An item may begin with an empty line, but a second blank line while it still has no
          // content ends it.
          if (b.children.empty()) return 1;
          advance_next_nonspace();
          return 0;
        }
        if (indent_ >= b.list.marker_offset + b.list.padding) {
          advance_offset(b.list.marker_offset + b.list.padding, true);
          return 0;
        }
        return 1;
      case BlockType::kCodeBlock:
        if (b.fenced) {
          // A closing fence uses the same character, is at least as long as the opening one and
          // has only blanks after it: "````" closes "```", but "``` x" is content.
          if (indent_ <= 3 && peek(next_nonspace_) == b.fence_char) {
            std::size_t q = next_nonspace_;
            while (q < line_.size() && line_[q] == b.fence_char) ++q;
            if (static_cast<int>(q - next_nonspace_) >= b.fence_length && is_blank_from(line_, q)) {
              // finalize moves tip_ to the parent, so line_done will not reach this block any
              // more; its end has to take in the closing fence now.
              b.end = std::max(b.end, trimmed_line_end());
              finalize(id);
              return 2;
            }
          }
          for (int i = b.fence_offset; i > 0 && is_space_or_tab(peek(offset_)); --i)
            advance_offset(1, true);
          return 0;
        }
        if (indent_ >= kCodeIndent) {
          advance_offset(kCodeIndent, true);
          return 0;
        }
        // A blank line with fewer than 4 columns does not end indented code. It adds an empty
        // line, which is dropped later if no more code follows.
        if (blank_) {
          advance_next_nonspace();
          return 0;
        }
        return 1;
      case BlockType::kHtmlBlock:
        return blank_ && (b.html_type == 6 || b.html_type == 7) ? 1 : 0;
      // Every non-blank line matches here, even one that starts a new block: incorporate_line
      // still looks for block starts when the matched block is a paragraph.
      case BlockType::kParagraph: return blank_ ? 1 : 0;
      default: return 1;
    }
  }

  // ---- block starts: 0 none, 1 container opened, 2 leaf opened ----

  int try_block_quote(int container) {
    if (indented_ || peek(next_nonspace_) != '>') return 0;
    // At the limit the ">" is left as text. This bounds the depth of the tree and with it the
    // recursion in fix_ranges and emit.
    if (blocks_[container].depth >= kMarkdownMaxBlockNesting) return 0;
    advance_next_nonspace();
    advance_offset(1, false);
    if (is_space_or_tab(peek(offset_))) advance_offset(1, true);
    close_unmatched();
    // next_nonspace_ still points at the ">", because advancing moves offset_ alone, so the block
    // begins at its marker.
    add_child(BlockType::kBlockQuote, next_nonspace_);
    return 1;
  }

  int try_atx_heading() {
    if (indented_ || peek(next_nonspace_) != '#') return 0;
    std::size_t q = next_nonspace_;
    while (q < line_.size() && line_[q] == '#') ++q;
    const int level = static_cast<int>(q - next_nonspace_);
    // "#tag" has no blank after the marks and seven marks are too many; both stay text. A bare "#"
    // is an empty heading.
    if (level > 6 || (q < line_.size() && !is_space_or_tab(line_[q]))) return 0;
    close_unmatched();
    const int id = add_child(BlockType::kHeading, next_nonspace_);
    // Content: after the marker, without a closing sequence of "#" (preceded by whitespace, or
    // the whole content), trimmed.
    std::size_t a = q;
    while (a < line_.size() && is_space_or_tab(line_[a])) ++a;
    std::size_t e = line_.size();
    while (e > a && is_space_or_tab(line_[e - 1])) --e;
    std::size_t h = e;
    while (h > a && line_[h - 1] == '#') --h;
    // "# foo ##" becomes "foo", "# foo#" keeps its mark because no blank comes before it, and "##
    // ##" becomes empty because the marks are the whole content.
    if (h < e && (h == a || is_space_or_tab(line_[h - 1]))) {
      e = h;
      while (e > a && is_space_or_tab(line_[e - 1])) --e;
    }
    Block& b = blocks_[id];
    b.level = level;
    if (e > a) b.inlines.add_line(text_, abs(a), e - a, 0);
    // The line is used up. Without this the rest of it would go on to open a paragraph.
    offset_ = line_.size();
    return 2;
  }

  int try_fenced_code() {
    if (indented_) return 0;
    const char c = peek(next_nonspace_);
    if (c != '`' && c != '~') return 0;
    std::size_t q = next_nonspace_;
    while (q < line_.size() && line_[q] == c) ++q;
    const int length = static_cast<int>(q - next_nonspace_);
    if (length < 3) return 0;
    std::string_view info = line_.substr(q);
    // A backtick in the rest of the line means inline code such as "``` a ```", not a fence. Tilde
    // fences have no such limit.
    if (c == '`' && info.find('`') != std::string_view::npos) return 0;
    close_unmatched();
    const int id = add_child(BlockType::kCodeBlock, next_nonspace_);
    Block& b = blocks_[id];
    b.fenced = true;
    b.fence_char = c;
    b.fence_length = length;
    b.fence_offset = indent_;
    while (!info.empty() && is_space_or_tab(info.front())) info.remove_prefix(1);
    while (!info.empty() && is_space_or_tab(info.back())) info.remove_suffix(1);
    b.info = unescape_string(info);
    offset_ = line_.size();
    // Keeps incorporate_line from adding the fence line itself to the code.
    fence_opened_ = true;
    return 2;
  }

  int try_html_block(int container) {
    if (indented_ || peek(next_nonspace_) != '<') return 0;
    // The line may continue a paragraph that lies deeper than the container: after "> text", the
    // line "<span>" matches only the document, yet the paragraph is still open and kind 7 must not
    // cut it off.
    const bool lazy_paragraph = !all_closed_ && !blank_ && blocks_[tip_].type == BlockType::kParagraph;
    const bool interrupts = blocks_[container].type == BlockType::kParagraph || lazy_paragraph;
    const int type = html_block_start(line_.substr(next_nonspace_), interrupts);
    if (type == 0) return 0;
    close_unmatched();
    // Nothing is consumed, so the block starts at offset_ and the indentation before "<" stays
    // part of the HTML.
    const int id = add_child(BlockType::kHtmlBlock, offset_);
    blocks_[id].html_type = type;
    return 2;
  }

  int try_setext_heading(int container) {
    // The paragraph itself must have matched. In "> a" followed by "===" the container is the
    // document, so the second line is no underline but lazily continued text.
    if (indented_ || blocks_[container].type != BlockType::kParagraph) return 0;
    const char c = peek(next_nonspace_);
    if (c != '=' && c != '-') return 0;
    std::size_t q = next_nonspace_;
    while (q < line_.size() && line_[q] == c) ++q;
    if (!is_blank_from(line_, q)) return 0;
    close_unmatched();
    Block& b = blocks_[container];
    b.inlines.trim_end();
    take_reference_definitions(b);
    // A paragraph made only of definitions leaves no text for a heading. The line then goes on to
    // the remaining checks, so "---" becomes a thematic break and "===" is added as text.
    if (is_blank_from(b.inlines.text(), b.inline_from)) return 0;
    // The paragraph is turned into a heading in place and keeps its index, its start and its
    // collected text.
    b.type = BlockType::kHeading;
    b.level = c == '=' ? 1 : 2;
    b.end = std::max(b.end, trimmed_line_end());
    tip_ = container;
    offset_ = line_.size();
    return 2;
  }

  int try_thematic_break() {
    if (indented_ || !is_thematic_break(line_.substr(next_nonspace_))) return 0;
    close_unmatched();
    add_child(BlockType::kThematicBreak, next_nonspace_);
    offset_ = line_.size();
    return 2;
  }

  int try_list_item(int container) {
    if (indent_ >= 4) return 0;
    if (blocks_[container].depth >= kMarkdownMaxBlockNesting) return 0;
    const bool in_paragraph = blocks_[container].type == BlockType::kParagraph;
    ListData data;
    data.marker_offset = indent_;
    std::size_t q = next_nonspace_;
    const char c = peek(q);
    if (c == '*' || c == '+' || c == '-') {
      data.marker = c;
      ++q;
    } else {
      std::uint32_t value = 0;
      // Nine digits at most, so the value fits: 999999999 is well below the 32-bit limit. With a
      // tenth digit the check below finds no "." or ")" and rejects the marker.
      while (q < line_.size() && is_ascii_digit(line_[q]) && q - next_nonspace_ < 9) {
        value = value * 10 + static_cast<std::uint32_t>(line_[q] - '0');
        ++q;
      }
      if (q == next_nonspace_ || q >= line_.size() || (line_[q] != '.' && line_[q] != ')')) return 0;
      // Only a list starting at 1 may interrupt a paragraph, so a wrapped line that happens to
      // begin with "1986. " remains text. For the same reason an empty item cannot interrupt one.
      if (in_paragraph && value != 1) return 0;
      data.ordered = true;
      data.start = value;
      data.marker = line_[q];
      ++q;
    }
    const int marker_len = static_cast<int>(q - next_nonspace_);
    if (q < line_.size() && !is_space_or_tab(line_[q])) return 0;
    if (in_paragraph && is_blank_from(line_, q)) return 0;

    advance_next_nonspace();
    advance_offset(marker_len, true);
    const int spaces_start_col = column_;
    const std::size_t spaces_start_offset = offset_;
    const bool spaces_start_partial = partially_consumed_tab_;
    // Measures the blanks after the marker, up to 5 columns, by consuming them. At the end of the
    // line nothing advances, spaces_after is 0 and the item counts as blank.
    do {
      advance_offset(1, true);
    } while (column_ - spaces_start_col < 5 && is_space_or_tab(peek(offset_)));
    const bool blank_item = offset_ >= line_.size();
    const int spaces_after = column_ - spaces_start_col;
    // With "-   a" there are 3 columns after the marker and padding is 1 + 3 = 4. From 5 columns
    // on, the content is indented code: only one column belongs to the marker, padding is 2, and
    // the position is wound back so that the other columns remain for the code.
    if (spaces_after >= 5 || spaces_after < 1 || blank_item) {
      data.padding = marker_len + 1;
      column_ = spaces_start_col;
      offset_ = spaces_start_offset;
      partially_consumed_tab_ = spaces_start_partial;
      if (is_space_or_tab(peek(offset_))) advance_offset(1, true);
    } else {
      data.padding = marker_len + spaces_after;
    }

    close_unmatched();
    const Block& t = blocks_[tip_];
    // A different marker starts a new list: "+ b" after "- a", or "2)" after "1.". The number
    // itself is not compared.
    if (t.type != BlockType::kList || t.list.ordered != data.ordered || t.list.marker != data.marker) {
      const int list = add_child(BlockType::kList, next_nonspace_);
      // The list takes its data from its first item, so the start number comes from there and the
      // numbers of later items do not affect it.
      blocks_[list].list = data;
    }
    const int item = add_child(BlockType::kItem, next_nonspace_);
    blocks_[item].list = data;
    return 1;
  }

  int try_indented_code() {
    // This looks at tip_, not at the container: an indented line below an open paragraph continues
    // it, even one in a quote or item the line did not match.
    if (!indented_ || blocks_[tip_].type == BlockType::kParagraph || blank_) return 0;
    advance_offset(kCodeIndent, true);
    close_unmatched();
    add_child(BlockType::kCodeBlock, offset_);
    return 2;
  }

  // ---- one line ----

  // A line of inline-only text: an HTML block goes on or opens where a block may start;
  // everything else is a line of the one paragraph, blank lines included (kept back until a
  // line with content follows, so that trailing blank lines add nothing).
  void incorporate_inline_line(std::size_t start, std::size_t len, std::size_t eol) {
    line_start_ = start;
    line_ = text_.substr(start, len);
    eol_len_ = eol;
    offset_ = 0;
    column_ = 0;
    partially_consumed_tab_ = false;
    ++line_number_;
    old_tip_ = tip_;
    // This mode has no containers to match, so the line state is set as if everything had matched.
    all_closed_ = true;
    last_matched_ = tip_;
    find_next_nonspace();
    Block& t = blocks_[tip_];
    if (t.type == BlockType::kHtmlBlock) {
      if (blank_ && (t.html_type == 6 || t.html_type == 7)) {
        finalize(tip_);
        return;
      }
      add_line(tip_);
      Block& b = blocks_[tip_];
      if (b.html_type >= 1 && b.html_type <= 5 && html_block_ends(b.html_type, line_))
        finalize(tip_);
      line_done();
      return;
    }
    if (t.type == BlockType::kParagraph) {
      if (blank_) {
        // The caller's loop goes on without line_done, so the paragraph's range does not grow over
        // blank lines that may turn out to be trailing.
        pending_blank_lines_.emplace_back(start, eol);
        return;
      }
      for (const auto& [blank_start, blank_eol] : pending_blank_lines_)
        t.inlines.add_line(text_, blank_start, 0, blank_eol);
      pending_blank_lines_.clear();
      add_line(tip_);
      line_done();
      return;
    }
    if (blank_) return;
    if (!indented_ && peek(next_nonspace_) == '<') {
      // No paragraph is open at this point, so kind 7 is allowed. Once one is open, the branch
      // above takes every further line and HTML there is left to the inline parser.
      const int type = html_block_start(line_.substr(next_nonspace_), false);
      if (type != 0) {
        const int id = add_child(BlockType::kHtmlBlock, offset_);
        blocks_[id].html_type = type;
        add_line(id);
        // The opening line can also be the last, as in "<!-- x -->".
        if (type <= 5 && html_block_ends(type, line_)) finalize(id);
        line_done();
        return;
      }
    }
    add_child(BlockType::kParagraph, offset_);
    advance_next_nonspace();
    add_line(tip_);
    line_done();
  }

  void incorporate_line(std::size_t start, std::size_t len, std::size_t eol) {
    line_start_ = start;
    line_ = text_.substr(start, len);
    eol_len_ = eol;
    offset_ = 0;
    column_ = 0;
    blank_ = false;
    partially_consumed_tab_ = false;
    fence_opened_ = false;
    ++line_number_;

    int container = 0;
    // Needed to tell later how far the blocks that were open before this line reach below the last
    // matching one.
    old_tip_ = tip_;
    // Match the open blocks, outermost first.
    for (;;) {
      const Block& c = blocks_[container];
      if (c.children.empty()) break;
      const int last = c.children.back();
      if (!blocks_[last].open) break;
      container = last;
      find_next_nonspace();
      const int r = continue_block(container);
      if (r == 1) {
        // The block that failed is not closed yet; it only stops being the container. Whether it
        // closes depends on what the rest of the line is.
        container = blocks_[container].parent;
        break;
      }
      if (r == 2) {
        line_done();
        return;
      }
    }
    all_closed_ = container == old_tip_;
    last_matched_ = container;

    // Code and HTML blocks take their lines as they are, so no block starts are looked for inside
    // them. A paragraph is excluded because a new block can interrupt it.
    bool matched_leaf = blocks_[container].type != BlockType::kParagraph &&
                        accepts_lines(blocks_[container].type);
    // Open new blocks.
    while (!matched_leaf) {
      find_next_nonspace();
      const char c = peek(next_nonspace_);
      // A shortcut: no block start apart from indented code begins with any other character, so
      // ordinary text skips all the attempts below.
      const bool maybe_special = c == '#' || c == '`' || c == '~' || c == '*' || c == '+' ||
                                 c == '-' || c == '_' || c == '=' || c == '<' || c == '>' ||
                                 is_ascii_digit(c);
      if (!indented_ && !maybe_special) {
        advance_next_nonspace();
        break;
      }
      // The order decides ambiguous lines. "---" under a paragraph is a heading underline before
      // it is a thematic break, and "* * *" is a thematic break before it can be a list item.
      int r = try_block_quote(container);
      if (r == 0) r = try_atx_heading();
      if (r == 0) r = try_fenced_code();
      if (r == 0) r = try_html_block(container);
      if (r == 0) r = try_setext_heading(container);
      if (r == 0) r = try_thematic_break();
      if (r == 0) r = try_list_item(container);
      if (r == 0) r = try_indented_code();
      if (r == 0) {
        advance_next_nonspace();
        break;
      }
      // After a container opened, the loop runs again on the rest of the line, so "> - a" opens a
      // quote, a list and an item before the text.
      container = tip_;
      if (r == 2) matched_leaf = true;
    }

    // What remains is text.
    if (blank_ && !blocks_[container].children.empty())
      blocks_[blocks_[container].children.back()].last_line_blank = true;
    const Block& cb = blocks_[container];
    // Some blank lines must not make a list loose: an empty ">" line belongs to the quote, blank
    // lines in fenced code are content, and an item whose own first line is empty has only just
    // begun.
    const bool last_line_blank =
        blank_ && cb.type != BlockType::kBlockQuote && cb.type != BlockType::kHeading &&
        cb.type != BlockType::kThematicBreak && !(cb.type == BlockType::kCodeBlock && cb.fenced) &&
        !(cb.type == BlockType::kItem && cb.children.empty() && cb.start_line == line_number_);
    blocks_[container].last_line_blank = last_line_blank;
    // Keeps the mark on the innermost block the blank line reached; ends_with_blank_line finds it
    // by walking down.
    for (int p = blocks_[container].parent; p >= 0; p = blocks_[p].parent)
      blocks_[p].last_line_blank = false;

    // After "> a", the line "b" matches no quote but still joins its paragraph. Had a new block
    // started, close_unmatched would already have set all_closed_ and this would not apply.
    if (!all_closed_ && !blank_ && blocks_[tip_].type == BlockType::kParagraph) {
      add_line(tip_);  // lazy continuation
    } else {
      close_unmatched();
      const BlockType t = blocks_[container].type;
      if (accepts_lines(t)) {
        if (!fence_opened_) add_line(container);
        Block& b = blocks_[container];
        // Also covers an HTML block opened by this same line, since the test runs after the line
        // has been added.
        if (t == BlockType::kHtmlBlock && b.html_type >= 1 && b.html_type <= 5 &&
            html_block_ends(b.html_type, line_.substr(std::min(offset_, line_.size())))) {
          finalize(container);
        }
      } else if (offset_ < line_.size() && !blank_) {
        add_child(BlockType::kParagraph, offset_);
        advance_next_nonspace();
        add_line(tip_);
      }
    }
    line_done();
  }

  // Paragraph lines lose their leading blanks and go into `inlines` with their source position, so
  // events can be traced back to the text. Code and HTML lines are copied into `literal` instead.
  void add_line(int id) {
    Block& b = blocks_[id];
    if (b.type == BlockType::kParagraph) {
      std::size_t a = std::min(offset_, line_.size());
      while (a < line_.size() && is_space_or_tab(line_[a])) ++a;
      if (b.inlines.empty()) b.start = abs(a);
      b.inlines.add_line(text_, abs(a), line_.size() - a, eol_len_);
      return;
    }
    std::size_t a = std::min(offset_, line_.size());
    if (partially_consumed_tab_ && a < line_.size()) {
      ++a;  // the tab, of which only some columns were taken
      // In ">", tab, tab, "foo", the quote takes 1 column and the code 4, which ends at column 6
      // inside the second tab. 4 - 6 % 4 = 2 spaces are written before "foo".
      b.literal.append(static_cast<std::size_t>(4 - column_ % 4), ' ');
    }
    b.literal.append(line_.substr(a));
    // Each line ends in "\n" here, whatever the source used and even if the last line had no
    // ending. The length of literal therefore need not equal content_end - content_start.
    b.literal.push_back('\n');
    const std::size_t content_abs = abs(std::min(offset_, line_.size()));
    if (!b.has_content) b.content_start = content_abs;
    b.has_content = true;
    const bool line_blank = is_blank_from(line_, a);
    if (b.type == BlockType::kCodeBlock && !b.fenced) {
      if (!line_blank) {
        // Moves forward only on lines with content, so finalize can cut the blank lines behind
        // them, and content_end leaves them out as well.
        b.literal_keep = b.literal.size();
        b.content_end = abs(line_.size());
      }
    } else {
      b.content_end = std::max(content_abs, abs(line_.size()));
    }
  }

  // Extends every open block to the end of this line.
  void line_done() {
    const std::size_t e = trimmed_line_end();
    if (e == line_start_) return;  // a blank line extends nothing
    // Starts at tip_, so a block closed earlier on this line is not extended here. Such an HTML
    // block gets its end from content_end later on.
    for (int id = tip_; id >= 0; id = blocks_[id].parent) {
      Block& b = blocks_[id];
      if (e > b.end && e > b.start) b.end = e;
    }
  }

  // ---- output ----

  // Makes every block cover its children and content.
  void fix_ranges(int id) {
    // Works from the leaves upwards: each child is settled before its parent widens to cover it.
    Block& b = blocks_[id];
    if (b.type == BlockType::kParagraph || b.type == BlockType::kHeading) {
      const std::string& s = b.inlines.text();
      std::size_t from = b.inline_from;
      // A definition taken before later lines were added may leave their line ending first.
      while (from < s.size() && (is_space_or_tab(s[from]) || s[from] == '\n')) ++from;
      b.inline_from = from;
      if (from < s.size()) {
        // Moves a paragraph's start past the definitions taken off it. A heading keeps its start,
        // which for "# a" is the marker rather than the text.
        if (b.type == BlockType::kParagraph) b.start = b.inlines.begin_of(from);
        b.end = std::max(b.end, b.inlines.end_of(s.size()));
      }
    }
    if (b.has_content) {
      b.start = std::min(b.start, b.content_start);
      b.end = std::max(b.end, b.content_end);
    }
    for (int c : b.children) {
      fix_ranges(c);
      const Block& child = blocks_[c];
      // A paragraph that gives no events must not stretch its parent either.
      if (child.removed) continue;
      Block& self = blocks_[id];
      self.start = std::min(self.start, child.start);
      self.end = std::max(self.end, child.end);
    }
    Block& self = blocks_[id];
    self.end = std::max(self.end, self.start);
  }

  // The default stands for HTML blocks alone, since emit returns for the document before asking
  // for a tag.
  static MarkdownTag tag_of(BlockType t) {
    switch (t) {
      case BlockType::kBlockQuote: return MarkdownTag::kBlockQuote;
      case BlockType::kList: return MarkdownTag::kList;
      case BlockType::kItem: return MarkdownTag::kListItem;
      case BlockType::kParagraph: return MarkdownTag::kParagraph;
      case BlockType::kHeading: return MarkdownTag::kHeading;
      case BlockType::kThematicBreak: return MarkdownTag::kThematicBreak;
      case BlockType::kCodeBlock: return MarkdownTag::kCodeBlock;
      default: return MarkdownTag::kHtmlBlock;
    }
  }

  // Writes a start event, then the content or the children, then an end event with the same range
  // and attributes, so events nest properly.
  void emit(int id, std::vector<MarkdownEvent>& out) {
    const Block& b = blocks_[id];
    if (b.type == BlockType::kDocument) {
      for (int c : b.children) emit(c, out);
      return;
    }
    if (b.removed) return;
    MarkdownEvent start;
    start.kind = MarkdownEventKind::kStart;
    start.tag = tag_of(b.type);
    start.start = b.start;
    start.end = b.end;
    start.level = static_cast<std::uint8_t>(b.level);
    start.ordered = b.list.ordered;
    start.tight = b.tight;
    start.fenced = b.fenced;
    start.list_start = b.type == BlockType::kList && b.list.ordered ? b.list.start : 0;
    MarkdownEvent end = start;
    end.kind = MarkdownEventKind::kEnd;
    // Set after `end` was copied, so the info string appears on the start event only.
    if (b.type == BlockType::kCodeBlock) start.text = b.info;
    if (b.type != BlockType::kList) start.tight = end.tight = false;
    out.push_back(std::move(start));
    switch (b.type) {
      case BlockType::kParagraph:
      case BlockType::kHeading:
        emit_definitions(b, out);
        if (!b.inlines.empty())
          parse_inlines(b.inlines, b.inline_from, *refs_ptr_, options_, *budget_ptr_, *scratch_,
                        out);
        break;
      case BlockType::kCodeBlock:
      case BlockType::kHtmlBlock:
        // A fence with no lines inside gives just its start and end events.
        if (b.has_content && !b.literal.empty()) {
          MarkdownEvent e;
          e.kind = b.type == BlockType::kCodeBlock ? MarkdownEventKind::kText : MarkdownEventKind::kHtml;
          e.start = b.content_start;
          e.end = b.content_end;
          e.text = b.literal;
          out.push_back(std::move(e));
        }
        break;
      default:
        for (int c : b.children) emit(c, out);
        break;
    }
    out.push_back(std::move(end));
  }

  // The definitions an inline-only paragraph begins with, each as written, with a soft break
  // for the line ending after each one that more content follows.
  void emit_definitions(const Block& b, std::vector<MarkdownEvent>& out) const {
    const std::size_t size = b.inlines.text().size();
    for (const auto& [from, to] : b.definitions) {
      MarkdownEvent e;
      e.kind = MarkdownEventKind::kDefinition;
      e.start = b.inlines.begin_of(from);
      e.end = b.inlines.end_of(to);
      // Taken from the source by mapped offsets rather than from the joined paragraph text, so the
      // event holds the definition exactly as written.
      e.text = std::string(text_.substr(e.start, e.end - e.start));
      out.push_back(std::move(e));
      // In "[a]: /x", newline, "foo", `to` is 7 and size is 11, so a break is sent for the newline
      // at 7. After a definition that ends the paragraph nothing follows and none is sent.
      if (to + 1 < size && b.inlines.text()[to] == '\n') {
        MarkdownEvent br;
        br.kind = MarkdownEventKind::kSoftBreak;
        br.start = b.inlines.begin_of(to);
        br.end = b.inlines.end_of(to + 1);
        out.push_back(std::move(br));
      }
    }
  }

  std::string_view text_;
  const MarkdownEventOptions& options_;
  std::deque<Block> blocks_;  // never moves its blocks as it grows
  ReferenceMap refs_;
  std::unique_ptr<InlineScratch, InlineScratchDeleter> own_scratch_;
  InlineScratch* scratch_ = nullptr;  // own_scratch_, or the whole text's
  std::size_t budget_ = 0;
  // By default this and budget_ptr_ point at members of the same object, so a copied or moved
  // parser would still point into the old one.
  ReferenceMap* refs_ptr_ = &refs_;      // a whole text's definitions, or this text's own
  std::size_t* budget_ptr_ = &budget_;
  std::vector<std::pair<std::size_t, std::size_t>> pending_blank_lines_;  // start, eol
  // The deepest open block, or 0 when only the document is open. add_child moves it down and
  // finalize moves it up.
  int tip_ = 0;
  int old_tip_ = 0;
  int last_matched_ = 0;
  bool all_closed_ = true;

  std::string_view line_;
  std::size_t line_start_ = 0;
  std::size_t eol_len_ = 0;
  std::size_t line_number_ = 0;
  // Byte position in line_, whereas column_ counts with tabs expanded; the two drift apart after
  // the first tab.
  std::size_t offset_ = 0;
  int column_ = 0;
  std::size_t next_nonspace_ = 0;
  int next_nonspace_column_ = 0;
  int indent_ = 0;
  bool blank_ = false;
  bool indented_ = false;
  bool partially_consumed_tab_ = false;
  bool fence_opened_ = false;
};

}  // namespace
}  // namespace md

std::expected<std::vector<MarkdownEvent>, MarkdownEventError> parse_markdown_event_stream(
    std::string_view text, const MarkdownEventOptions& options) {
  // find, not memchr: an empty view may hold a null pointer, which memchr must not be given.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    // Reports the position of the first NUL byte; no events are returned in that case.
    MarkdownEventError error;
    error.offset = nul;
    return std::unexpected(error);
  }
  md::BlockParser parser(text, options, nullptr);
  std::vector<MarkdownEvent> out;
  parser.run(out);
  return out;
}

MarkdownReferenceDefinitions::MarkdownReferenceDefinitions(std::size_t text_size)
    : state_(std::make_unique<State>()) {
  // Sized by the whole text, not by a piece, because all pieces draw on this one budget.
  state_->budget = std::max<std::size_t>(text_size, 100000);
}

// Defined here because destroying state_ needs the complete State, which is known only in this
// file.
MarkdownReferenceDefinitions::~MarkdownReferenceDefinitions() = default;

std::size_t MarkdownReferenceDefinitions::size() const { return state_->refs.size(); }

// Call this for the pieces before parsing any of them, or a link in an early piece will not find a
// definition from a later one. No events are made.
void MarkdownReferenceDefinitions::collect(std::string_view piece) {
  // Only a paragraph that begins with "[" can begin with a definition.
  const std::size_t first = piece.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || piece[first] != '[') return;
  // Such a piece is skipped without a word; the error is reported when the piece is parsed.
  if (piece.find('\0') != std::string_view::npos) return;
  // Declared before the parser, which keeps a reference to it.
  MarkdownEventOptions options;
  options.inline_only = true;
  md::BlockParser parser(piece, options, state_.get());
  parser.collect();
}

std::expected<std::vector<MarkdownEvent>, MarkdownEventError> parse_markdown_event_stream(
    std::string_view text, const MarkdownEventOptions& options,
    MarkdownReferenceDefinitions* references) {
  std::vector<MarkdownEvent> out;
  ORBEL_TRY(parse_markdown_events_into(text, options, references, out));
  return out;
}

// Clearing `out` keeps its capacity, so a caller can reuse one vector for many pieces. On an error
// it is left empty, and earlier events in it are gone either way.
std::expected<void, MarkdownEventError> parse_markdown_events_into(
    std::string_view text, const MarkdownEventOptions& options,
    MarkdownReferenceDefinitions* references, std::vector<MarkdownEvent>& out) {
  out.clear();
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    MarkdownEventError error;
    error.offset = nul;
    return std::unexpected(error);
  }
  // Without `references` the parser falls back to its own map, budget and buffers, and the text is
  // resolved on its own.
  md::BlockParser parser(text, options, references ? &references->state() : nullptr);
  parser.run(out);
  return {};
}

}  // namespace orbel::core
