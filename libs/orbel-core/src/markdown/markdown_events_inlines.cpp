// Inline parsing: code spans, escapes, entities, autolinks, raw HTML, emphasis, strikethrough,
// links and images, line breaks, after CommonMark's delimiter and bracket algorithm. Nodes are
// built as a tree in an arena, then flattened into events with original byte ranges.

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <utility>

#include "markdown/markdown_events_internal.hpp"

namespace orbel::core::md {

// ---- InlineSource ----

void InlineSource::add_line(std::string_view original, std::size_t ostart, std::size_t len,
                            std::size_t eol_len) {
  // The joining newline goes in before the segment is recorded, so that vstart points at the
  // line's first byte. Lines "ab" and "cd" give the text "ab\ncd" with vstart 0 and 3, and the
  // newline at 2 belongs to the first segment as the position just past its len.
  if (!segments_.empty()) text_.push_back('\n');
  segments_.push_back({text_.size(), ostart, len, eol_len});
  text_.append(original.substr(ostart, len));
}

// Trims only the last line, and shortens the text and the segment's len together so that later
// position lookups still agree. The len check stops the loop at the start of that line, so the
// newline before it stays.
void InlineSource::trim_end() {
  if (segments_.empty()) return;
  Segment& last = segments_.back();
  while (last.len > 0 && is_space_or_tab(text_.back())) {
    text_.pop_back();
    --last.len;
  }
}

// Binary search for the last segment whose vstart is not above v. It relies on segments sorted by
// vstart and on at least one segment being there; with none, the subtraction would wrap around.
std::size_t InlineSource::find(std::size_t v) const {
  auto it = std::upper_bound(segments_.begin(), segments_.end(), v,
                             [](std::size_t x, const Segment& s) { return x < s.vstart; });
  return static_cast<std::size_t>(it - segments_.begin()) - 1;
}

std::size_t InlineSource::begin_of(std::size_t v) const {
  const Segment& seg = segments_[find(v)];
  // The clamp matters for the virtual newline, whose offset equals seg.len: it maps to the end of
  // the line's content, where the original line ending starts.
  return seg.ostart + std::min(v - seg.vstart, seg.len);
}

// Maps an exclusive end by looking up the byte before it, so an end that falls on a line boundary
// stays with the earlier line. With "ab" at original offset 10, a two-byte line ending and "cd"
// next, end_of(2) is 12 and end_of(3) is 14.
std::size_t InlineSource::end_of(std::size_t v) const {
  if (v == 0) return begin_of(0);
  const Segment& seg = segments_[find(v - 1)];
  const std::size_t u = v - 1 - seg.vstart;
  if (u < seg.len) return seg.ostart + u + 1;
  return seg.ostart + seg.len + seg.eol_len;  // the virtual "\n": its whole line ending
}

namespace {

constexpr int kMaxDepth = kMarkdownMaxInlineDepth;
constexpr std::size_t kMaxLabel = 999;
constexpr int kMaxDestinationParens = 32;

// ---- scanners over the virtual text ----

std::size_t skip_spaces(std::string_view s, std::size_t p) {
  while (p < s.size() && is_space_or_tab(s[p])) ++p;
  return p;
}

// Spaces and tabs, at most one line ending, spaces and tabs.
std::size_t skip_spnl(std::string_view s, std::size_t p) {
  p = skip_spaces(s, p);
  if (p < s.size() && s[p] == '\n') p = skip_spaces(s, p + 1);
  return p;
}

// Reads s[p] unchecked, so p must be inside s. A backslash as the last byte does not count as an
// escape, which lets the callers step over two bytes without passing the end.
bool is_escapable_at(std::string_view s, std::size_t p) {
  return s[p] == '\\' && p + 1 < s.size() && is_ascii_punct(static_cast<unsigned char>(s[p + 1]));
}

struct Destination {
  std::size_t len = 0;  // bytes taken, brackets included
  std::string_view raw;  // without brackets
  bool pointy = false;
};

// Fills d only on success. A bare destination may come back with len 0 and still succeed, as for
// "[a]()"; a caller that needs a destination has to test for that itself, as
// parse_reference_definition does.
bool scan_destination(std::string_view s, std::size_t p, Destination& d) {
  if (p < s.size() && s[p] == '<') {
    for (std::size_t q = p + 1; q < s.size();) {
      if (is_escapable_at(s, q)) {
        q += 2;
      } else if (s[q] == '>') {
        d = {q + 1 - p, s.substr(p + 1, q - p - 1), true};
        return true;
      } else if (s[q] == '<' || s[q] == '\n') {
        return false;
      } else {
        ++q;
      }
    }
    return false;
  }
  int depth = 0;
  std::size_t q = p;
  while (q < s.size()) {
    const auto c = static_cast<unsigned char>(s[q]);
    if (is_escapable_at(s, q)) {
      q += 2;
    } else if (c == '(') {
      // Nesting of 32 is accepted and the 33rd open parenthesis fails the whole scan, not just the
      // rest of it.
      if (++depth > kMaxDestinationParens) return false;
      ++q;
    } else if (c == ')') {
      // A closing parenthesis with no partner inside the destination belongs to the link around
      // it. In "(a(b)c)", scanned from the "a", the inner pair is balanced and the scan stops at
      // the last ")", giving "a(b)c".
      if (depth == 0) break;
      --depth;
      ++q;
    } else if (c <= 0x20 || c == 0x7F) {
      break;
    } else {
      ++q;
    }
  }
  if (depth != 0) return false;
  d = {q - p, s.substr(p, q - p), false};
  return true;
}

// A link title in quotes or parentheses at s[p]; returns its length with delimiters, or 0.
std::size_t scan_title(std::string_view s, std::size_t p) {
  if (p >= s.size()) return 0;
  const char open = s[p];
  if (open != '"' && open != '\'' && open != '(') return 0;
  const char close = open == '(' ? ')' : open;
  for (std::size_t q = p + 1; q < s.size();) {
    if (is_escapable_at(s, q)) {
      q += 2;
    } else if (s[q] == close) {
      return q + 1 - p;
    } else if (open == '(' && s[q] == '(') {
      return 0;
    } else {
      ++q;
    }
  }
  return 0;
}

// A link label "[...]" at s[p] (at most 999 bytes inside, no unescaped brackets); returns its
// length with brackets, or 0.
std::size_t scan_label(std::string_view s, std::size_t p) {
  // The result counts both brackets, so 0 means no label, 2 means the empty "[]" and anything
  // larger has content. handle_close_bracket uses this to tell the reference forms apart.
  if (p >= s.size() || s[p] != '[') return 0;
  for (std::size_t q = p + 1; q < s.size() && q - p - 1 <= kMaxLabel;) {
    if (is_escapable_at(s, q)) {
      q += 2;
    } else if (s[q] == '[') {
      return 0;
    } else if (s[q] == ']') {
      return q - p - 1 <= kMaxLabel ? q + 1 - p : 0;
    } else {
      ++q;
    }
  }
  return 0;
}

bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::size_t scan_tag_name(std::string_view s, std::size_t p) {
  if (p >= s.size() || !is_ascii_alpha(s[p])) return 0;
  std::size_t q = p + 1;
  while (q < s.size() && (is_ascii_alnum(s[q]) || s[q] == '-')) ++q;
  return q - p;
}

std::size_t skip_tag_space(std::string_view s, std::size_t p) {
  while (p < s.size() && is_tag_space(s[p])) ++p;
  return p;
}

bool is_attr_name_start(char c) { return is_ascii_alpha(c) || c == '_' || c == ':'; }
bool is_attr_name_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '.' || c == ':' || c == '-'; }

// Returns the position just past the needle. 0 can stand for "not found" because a match of a
// non-empty needle ends at 1 or later.
std::size_t find_from(std::string_view s, std::size_t p, std::string_view needle) {
  const std::size_t at = s.find(needle, p);
  return at == std::string_view::npos ? 0 : at + needle.size();
}

}  // namespace

// Returns the length of the tag from "<" through ">", or 0 if the text at p is not a complete open
// tag. Attributes are consumed one at a time, and q stays at the end of the last accepted piece.
std::size_t scan_html_open_tag(std::string_view s, std::size_t p) {
  if (p >= s.size() || s[p] != '<') return 0;
  const std::size_t name = scan_tag_name(s, p + 1);
  if (name == 0) return 0;
  std::size_t q = p + 1 + name;
  for (;;) {
    const std::size_t ws = skip_tag_space(s, q);
    // An attribute needs whitespace in front of it. When none is there, or what follows cannot
    // start a name, the loop ends and the code after it decides whether the tag closes properly.
    if (ws == q || ws >= s.size() || !is_attr_name_start(s[ws])) break;
    q = ws + 1;
    while (q < s.size() && is_attr_name_char(s[q])) ++q;
    // Optional value.
    const std::size_t eq = skip_tag_space(s, q);
    // Whitespace may stand before the "=". If no "=" follows, q is left at the end of the name, so
    // that the same whitespace can still separate the next attribute.
    if (eq < s.size() && s[eq] == '=') {
      std::size_t v = skip_tag_space(s, eq + 1);
      if (v >= s.size()) return 0;
      if (s[v] == '"' || s[v] == '\'') {
        const std::size_t close = s.find(s[v], v + 1);
        if (close == std::string_view::npos) return 0;
        q = close + 1;
      } else {
        const std::size_t start = v;
        while (v < s.size() && !is_tag_space(s[v]) && std::string_view("\"'=<>`").find(s[v]) ==
                                                          std::string_view::npos)
          ++v;
        // An "=" must be followed by a value; an empty unquoted one, as in "b=" directly before
        // ">", rejects the whole tag.
        if (v == start) return 0;
        q = v;
      }
    }
  }
  q = skip_tag_space(s, q);
  if (q < s.size() && s[q] == '/') ++q;
  if (q < s.size() && s[q] == '>') return q + 1 - p;
  return 0;
}

std::size_t scan_html_close_tag(std::string_view s, std::size_t p) {
  if (p + 1 >= s.size() || s[p] != '<' || s[p + 1] != '/') return 0;
  const std::size_t name = scan_tag_name(s, p + 2);
  if (name == 0) return 0;
  const std::size_t q = skip_tag_space(s, p + 2 + name);
  return q < s.size() && s[q] == '>' ? q + 1 - p : 0;
}

// Returns the number of bytes taken from pos, with the final line ending, or 0 when there is no
// definition, in which case refs is unchanged. For [a]: /u "t" plus a newline the label takes 3
// bytes, the destination ends at 7, the title runs from 8 to 11, and the result is 12.
std::size_t parse_reference_definition(std::string_view s, std::size_t pos, ReferenceMap& refs) {
  const std::size_t label_len = scan_label(s, pos);
  if (label_len == 0) return 0;
  std::size_t p = pos + label_len;
  if (p >= s.size() || s[p] != ':') return 0;
  std::string key = normalize_label(s.substr(pos + 1, label_len - 2));
  if (key.empty()) return 0;
  p = skip_spnl(s, p + 1);
  Destination dest;
  // A bare empty destination is refused, but an empty pair of angle brackets is accepted, which is
  // why pointy is checked along with the length.
  if (!scan_destination(s, p, dest) || (!dest.pointy && dest.len == 0)) return 0;
  p += dest.len;
  // Kept as a fallback. If the text after the destination is not a valid title, the definition may
  // still end here, provided that the rest of this line is blank.
  const std::size_t after_dest = p;

  // A title must be separated from the destination by whitespace and must end its line.
  std::string_view title;
  std::size_t end = std::string_view::npos;
  const std::size_t t = skip_spnl(s, p);
  if (t > p && t < s.size()) {
    const std::size_t title_len = scan_title(s, t);
    if (title_len > 0) {
      const std::size_t r = skip_spaces(s, t + title_len);
      if (r == s.size() || s[r] == '\n') {
        title = s.substr(t + 1, title_len - 2);
        end = r;
      }
    }
  }
  if (end == std::string_view::npos) {
    const std::size_t r = skip_spaces(s, after_dest);
    // Something other than a title follows on the destination's own line, so there is no
    // definition. If a malformed title starts on the next line instead, r is at this line's end
    // and only that next line is left for the caller.
    if (r < s.size() && s[r] != '\n') return 0;
    end = r;
  }
  if (end < s.size()) ++end;  // the line ending
  // try_emplace keeps an existing entry, so the first definition of a label wins. A later
  // duplicate is still consumed and its length returned.
  refs.try_emplace(std::move(key), Reference{unescape_string(dest.raw), unescape_string(title)});
  return end - pos;
}

namespace {

enum class NodeKind : std::uint8_t {
  kRoot, kText, kCode, kMath, kHtml, kSoftBreak, kHardBreak,
  kEmphasis, kStrong, kStrikethrough, kLink, kImage,
};

// Kept small: a text may make one node per byte or two.
struct Node {
  NodeKind kind = NodeKind::kText;
  // Levels in the subtree, this node included: 1 for a leaf, 2 for emphasis around plain text.
  // adopt computes it from the children it moves in.
  std::uint8_t height = 1;
  // Index into the payload list: the decoded text or content; a link's destination, then its
  // title at the next index. -1 for literal text, which is the virtual text [vs, ve) itself.
  std::int32_t payload = -1;
  std::size_t vs = 0;  // virtual range [vs, ve)
  std::size_t ve = 0;
  int parent = -1;
  int first = -1;
  int last = -1;
  int prev = -1;
  int next = -1;
};

// The delimiter stack is a linked list laid over a vector. Entries are unlinked but not erased
// while a paragraph is parsed, so an id stays valid, and a larger id means a later run.
// process_emphasis depends on this when it compares ids with bottom.
struct Delimiter {
  int node = -1;
  char ch = 0;
  int count = 0;     // delimiters left in the run
  // Does not shrink as delimiters are used up, because the multiple-of-three test in
  // process_emphasis needs the length of the run as it was found.
  int original = 0;  // length of the run as found
  bool can_open = false;
  bool can_close = false;
  int prev = -1;
  int next = -1;
};

struct Bracket {
  int node = -1;
  std::size_t after = 0;  // virtual position just past "[" or "!["
  // Taken from a counter that does not go back when brackets are popped, so ids follow the order
  // of opening and one number can mark all earlier brackets as inactive.
  std::size_t id = 0;
  int prev_delimiter = -1;  // the top of the delimiter stack when it was pushed
  bool image = false;
  bool active = true;
  // Set when another bracket opens after this one. The text between the brackets then cannot serve
  // as a shortcut or collapsed label, since a label holds no unescaped brackets.
  bool bracket_after = false;
};

}  // namespace

// Buffers kept from one paragraph to the next, so that many small paragraphs do not allocate.
struct InlineScratch {
  std::vector<Node> nodes;
  std::vector<std::string> payloads;
  std::vector<Delimiter> delimiters;
  std::vector<Bracket> brackets;
  std::vector<std::pair<std::size_t, std::size_t>> backtick_runs;
  std::vector<std::pair<std::size_t, std::size_t>> dollar_runs;
};

// Defined below the struct because delete needs the complete type.
void InlineScratchDeleter::operator()(InlineScratch* scratch) const { delete scratch; }

std::unique_ptr<InlineScratch, InlineScratchDeleter> make_inline_scratch() {
  return std::unique_ptr<InlineScratch, InlineScratchDeleter>(new InlineScratch);
}

namespace {

class InlineParser {
 public:
  InlineParser(const InlineSource& src, std::size_t from, const ReferenceMap& refs,
               const MarkdownEventOptions& options, std::size_t& budget, InlineScratch& scratch)
      : src_(src), s_(src.text()), pos_(from), from_(from), refs_(refs), options_(options),
        budget_(budget), nodes_(scratch.nodes), payloads_(scratch.payloads),
        delimiters_(scratch.delimiters), brackets_(scratch.brackets),
        backtick_runs_(scratch.backtick_runs), dollar_runs_(scratch.dollar_runs) {
    // Clearing drops the previous paragraph's contents but keeps the capacity. The parser works
    // directly in these buffers, so one scratch must not serve two parsers at the same time.
    nodes_.clear();
    payloads_.clear();
    delimiters_.clear();
    brackets_.clear();
    backtick_runs_.clear();
    dollar_runs_.clear();
    Node root;
    root.kind = NodeKind::kRoot;
    root.vs = from;
    root.ve = s_.size();
    // The root is node 0. add appends to it and flatten starts from it, so it has to be the first
    // node pushed.
    nodes_.push_back(root);
    // The bytes at which handle_text stops. A byte that gets its own case in step must be listed
    // here too, or a text run would swallow it wherever it is not the run's first byte.
    for (unsigned char c : std::string_view("\n\\`&<*_[]!")) special_[c] = true;
    if (options.strikethrough) special_[static_cast<unsigned char>('~')] = true;
    if (options.math) special_[static_cast<unsigned char>('$')] = true;
  }

  // Works in three stages. step lays nodes out flat under the root, links being nested as their
  // closing brackets are met; process_emphasis then pairs the delimiters still on the stack;
  // flatten turns the finished tree into events. Leading spaces and tabs are skipped first.
  void run(std::vector<MarkdownEvent>& out) {
    pos_ = skip_spaces(s_, pos_);
    while (pos_ < s_.size()) step();
    process_emphasis(-1);
    flatten(0, out);
  }

 private:
  // ---- node list ----

  int new_node(NodeKind kind, std::size_t vs, std::size_t ve) {
    // The new node is not linked into the tree. push_back may move the whole vector, so a Node
    // reference taken before this call must not be used after it; callers hold indices.
    Node n;
    n.kind = kind;
    n.vs = vs;
    n.ve = ve;
    nodes_.push_back(n);
    return static_cast<int>(nodes_.size()) - 1;
  }

  void set_payload(int node, std::string text) {
    nodes_[node].payload = static_cast<std::int32_t>(payloads_.size());
    payloads_.push_back(std::move(text));
  }

  std::string_view text_of(const Node& n) const {
    if (n.payload >= 0) return payloads_[static_cast<std::size_t>(n.payload)];
    return s_.substr(n.vs, n.ve - n.vs);
  }

  // Overwrites the child's links without looking at them, so the child must be new or already
  // unlinked.
  void append_child(int parent, int child) {
    Node& c = nodes_[child];
    c.parent = parent;
    c.next = -1;
    c.prev = nodes_[parent].last;
    if (c.prev >= 0) nodes_[c.prev].next = child;
    else nodes_[parent].first = child;
    nodes_[parent].last = child;
  }

  // Detaches the node together with its subtree and leaves it in the arena. Its sibling links are
  // reset, so a caller that walks the list has to read next beforehand, as adopt does.
  void unlink(int n) {
    Node& x = nodes_[n];
    if (x.prev >= 0) nodes_[x.prev].next = x.next;
    else if (x.parent >= 0) nodes_[x.parent].first = x.next;
    if (x.next >= 0) nodes_[x.next].prev = x.prev;
    else if (x.parent >= 0) nodes_[x.parent].last = x.prev;
    x.prev = x.next = x.parent = -1;
  }

  // The anchor must have a parent, because the parent's last link is updated when the anchor was
  // the final child. The node n must be detached.
  void insert_after(int anchor, int n) {
    Node& a = nodes_[anchor];
    Node& x = nodes_[n];
    x.parent = a.parent;
    x.prev = anchor;
    x.next = a.next;
    if (a.next >= 0) nodes_[a.next].prev = n;
    else nodes_[a.parent].last = n;
    a.next = n;
  }

  int add(NodeKind kind, std::size_t vs, std::size_t ve) {
    const int n = new_node(kind, vs, ve);
    append_child(0, n);
    return n;
  }

  int add(NodeKind kind, std::size_t vs, std::size_t ve, std::string payload) {
    const int n = add(kind, vs, ve);
    set_payload(n, std::move(payload));
    return n;
  }

  void add_text(std::size_t vs, std::size_t ve) { add(NodeKind::kText, vs, ve); }

  // Moves every sibling after `first_after` up to (not including) `stop` into `container` and
  // returns the container's height.
  std::uint8_t adopt(int container, int from_node, int stop) {
    std::uint8_t inner = 0;
    for (int n = from_node; n >= 0 && n != stop;) {
      const int next = nodes_[n].next;
      unlink(n);
      append_child(container, n);
      inner = std::max(inner, nodes_[n].height);
      n = next;
    }
    const std::uint8_t h = static_cast<std::uint8_t>(inner + 1);
    nodes_[container].height = h;
    // Remembers where a container at the cap starts. Callers ask deep_between before wrapping a
    // range, and this keeps the tree's height, and so the recursion in flatten, within the cap.
    if (h >= kMaxDepth) deep_.insert(nodes_[container].vs);
    return h;
  }

  // True when a top-level node that has reached the depth cap starts in [vs, ve).
  bool deep_between(std::size_t vs, std::size_t ve) const {
    auto it = deep_.lower_bound(vs);
    return it != deep_.end() && *it < ve;
  }

  // ---- the main loop ----

  void step() {
    // Each handler moves pos_ forward by at least one byte, and the loop in run depends on that to
    // finish.
    const char c = s_[pos_];
    switch (c) {
      case '\n': handle_newline(); return;
      case '\\': handle_backslash(); return;
      case '`': handle_code_span('`'); return;
      case '&': handle_entity(); return;
      case '<': handle_angle(); return;
      case '*':
      case '_': handle_delimiters(); return;
      case '~':
        if (options_.strikethrough) return handle_delimiters();
        break;
      case '$':
        if (options_.math) return handle_code_span('$');
        break;
      case '[':
        push_bracket(false);
        return;
      case '!':
        if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '[') {
          push_bracket(true);
          return;
        }
        add_text(pos_, pos_ + 1);
        ++pos_;
        return;
      case ']': handle_close_bracket(); return;
      default: break;
    }
    handle_text();
  }

  void handle_text() {
    // The first byte is taken without a look at the table, so a byte that step could not use still
    // becomes text and the parser moves on.
    std::size_t end = pos_ + 1;
    while (end < s_.size() && !special_[static_cast<unsigned char>(s_[end])]) ++end;
    std::size_t text_end = end;
    if (end < s_.size() && s_[end] == '\n') {
      // Spaces before a line ending are dropped (tabs stay, as CommonMark says).
      while (text_end > pos_ && s_[text_end - 1] == ' ') --text_end;
    }
    // The run may have been nothing but spaces before a newline; then no node is made, and
    // handle_newline finds those spaces by looking back in the source.
    if (text_end > pos_) add_text(pos_, text_end);
    pos_ = end;
  }

  void handle_newline() {
    const std::size_t nl = pos_;
    std::size_t ws = nl;
    while (ws > from_ && s_[ws - 1] == ' ') --ws;
    // Two literal spaces make a hard break; a tab does not count. The from_ + 2 bound keeps the
    // look-back inside the parsed range. In "foo  \nbar" nl is 5 and ws is 3, so the break covers
    // [3, 6) and the text before it is just "foo".
    const bool hard = nl >= from_ + 2 && s_[nl - 1] == ' ' && s_[nl - 2] == ' ';
    if (hard) add(NodeKind::kHardBreak, ws, nl + 1);
    else add(NodeKind::kSoftBreak, nl, nl + 1);
    pos_ = skip_spaces(s_, nl + 1);
  }

  void handle_backslash() {
    const std::size_t p = pos_;
    if (p + 1 < s_.size() && s_[p + 1] == '\n') {
      add(NodeKind::kHardBreak, p, p + 2);
      pos_ = skip_spaces(s_, p + 2);
    } else if (p + 1 < s_.size() && is_ascii_punct(static_cast<unsigned char>(s_[p + 1]))) {
      // The range covers both bytes while the payload holds only the second, so "\*" gives the
      // text "*" and still maps to two source bytes. Skipping both keeps the star from being read
      // as a delimiter.
      add(NodeKind::kText, p, p + 2, std::string(1, s_[p + 1]));
      pos_ = p + 2;
    } else {
      add_text(p, p + 1);
      pos_ = p + 1;
    }
  }

  void handle_entity() {
    std::string decoded;
    const std::size_t n = match_entity(s_, pos_, decoded);
    if (n == 0) {
      add_text(pos_, pos_ + 1);
      ++pos_;
      return;
    }
    // The decoded text goes into the payload and is not scanned again, so a star written as an
    // entity cannot open emphasis.
    add(NodeKind::kText, pos_, pos_ + n, std::move(decoded));
    pos_ += n;
  }

  // Maximal runs of `c` in the text, as (length, start) sorted, built on first use: a closing
  // run is found by binary search, so "`" x 50k stays linear.
  const std::vector<std::pair<std::size_t, std::size_t>>& runs_of(char c) {
    auto& runs = c == '`' ? backtick_runs_ : dollar_runs_;
    bool& built = c == '`' ? backtick_runs_built_ : dollar_runs_built_;
    if (!built) {
      built = true;
      // Backslashes are ignored here because they do not escape anything inside a code span: in
      // "`a\`" the second backtick closes the span.
      for (std::size_t i = from_; i < s_.size();) {
        if (s_[i] != c) {
          ++i;
          continue;
        }
        std::size_t j = i;
        while (j < s_.size() && s_[j] == c) ++j;
        runs.emplace_back(j - i, i);
        i = j;
      }
      std::sort(runs.begin(), runs.end());
    }
    return runs;
  }

  // Code spans ("`") and, with math on, math spans ("$" or "$$").
  void handle_code_span(char c) {
    const std::size_t start = pos_;
    std::size_t open_end = start;
    while (open_end < s_.size() && s_[open_end] == c) ++open_end;
    const std::size_t n = open_end - start;
    if (c == '$' && n > 2) {
      add_text(start, open_end);
      pos_ = open_end;
      return;
    }
    const auto& runs = runs_of(c);
    // Sorting by length and then start makes this the first run of exactly n characters at or
    // after open_end. For "``a`b``" the runs are (1,3), (2,0) and (2,5); the search for (2,2)
    // finds (2,5), so the content is "a`b" and parsing resumes at 7.
    auto it = std::lower_bound(runs.begin(), runs.end(), std::make_pair(n, open_end));
    const bool found = it != runs.end() && it->first == n && (c != '$' || it->second > open_end);
    if (!found) {
      // The whole run becomes text at once. Moving on by a single character would let a shorter
      // remainder of the run open a span.
      add_text(start, open_end);
      pos_ = open_end;
      return;
    }
    const std::size_t close = it->second;
    std::string content(s_.substr(open_end, close - open_end));
    if (c == '$') {
      add(NodeKind::kMath, start, close + n, std::move(content));
    } else {
      // Newlines become spaces first, so one at either edge counts for the stripping below. One
      // space is removed from each side, which allows content that begins or ends with a backtick;
      // content made only of spaces is left alone. Math content skips both steps.
      std::replace(content.begin(), content.end(), '\n', ' ');
      if (content.size() >= 2 && content.front() == ' ' && content.back() == ' ' &&
          content.find_first_not_of(' ') != std::string::npos)
        content = content.substr(1, content.size() - 2);
      add(NodeKind::kCode, start, close + n, std::move(content));
    }
    pos_ = close + n;
  }

  // Autolinks and raw HTML.
  void handle_angle() {
    const std::size_t p = pos_;
    if (std::size_t n = scan_uri_autolink(p)) {
      make_autolink(p, n, false);
      return;
    }
    if (std::size_t n = scan_email_autolink(p)) {
      make_autolink(p, n, true);
      return;
    }
    if (std::size_t n = scan_raw_html(p)) {
      add(NodeKind::kHtml, p, p + n);
      pos_ = p + n;
      return;
    }
    add_text(p, p + 1);
    pos_ = p + 1;
  }

  void make_autolink(std::size_t p, std::size_t n, bool email) {
    const std::string_view body = s_.substr(p + 1, n - 2);
    const int link = add(NodeKind::kLink, p, p + n, email ? "mailto:" + std::string(body)
                                                          : std::string(body));
    // flatten reads the title at the index after the destination, so this slot has to be pushed
    // right away even though it is empty.
    payloads_.emplace_back();  // no title
    const int text = new_node(NodeKind::kText, p + 1, p + n - 1);
    append_child(link, text);
    // Set by hand because the child was attached without adopt: the link plus its text leaf.
    nodes_[link].height = 2;
    pos_ = p + n;
  }

  std::size_t scan_uri_autolink(std::size_t p) const {
    std::size_t q = p + 1;
    if (q >= s_.size() || !is_ascii_alpha(s_[q])) return 0;
    const std::size_t scheme = q;
    while (q < s_.size() && (is_ascii_alnum(s_[q]) || s_[q] == '+' || s_[q] == '.' || s_[q] == '-')) ++q;
    const std::size_t scheme_len = q - scheme;
    // A scheme has 2 to 32 characters, so a single letter before the colon is not taken as an
    // autolink.
    if (scheme_len < 2 || scheme_len > 32 || q >= s_.size() || s_[q] != ':') return 0;
    ++q;
    while (q < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[q]);
      if (c == '>') return q + 1 - p;
      if (c <= 0x20 || c == '<' || c == 0x7F) return 0;
      ++q;
    }
    return 0;
  }

  std::size_t scan_email_autolink(std::size_t p) const {
    static constexpr std::string_view kLocal = ".!#$%&'*+/=?^_`{|}~-";
    std::size_t q = p + 1;
    const std::size_t local = q;
    while (q < s_.size() && (is_ascii_alnum(s_[q]) || kLocal.find(s_[q]) != std::string_view::npos)) ++q;
    if (q == local || q >= s_.size() || s_[q] != '@') return 0;
    ++q;
    for (;;) {
      // One label: alphanumeric at both ends, hyphens inside, at most 63 bytes.
      const std::size_t label = q;
      while (q < s_.size() && (is_ascii_alnum(s_[q]) || s_[q] == '-') && q - label < 63) ++q;
      // Rejects an empty label and a hyphen at either end. The scan stops after 63 bytes, so in a
      // longer label the next byte is neither "." nor ">" and the address fails below.
      if (q == label || s_[label] == '-' || s_[q - 1] == '-') return 0;
      if (q < s_.size() && s_[q] == '.') {
        ++q;
        continue;
      }
      if (q < s_.size() && s_[q] == '>') return q + 1 - p;
      return 0;
    }
  }

  std::size_t scan_raw_html(std::size_t p) {
    const std::string_view rest = s_.substr(p);
    // The two short comments are tested first because the general search starts after the four
    // opening bytes and would miss a terminator that shares its dashes with the opener.
    if (rest.starts_with("<!-->")) return 5;
    if (rest.starts_with("<!--->")) return 6;
    if (rest.starts_with("<!--")) return search_close(p, 4, "-->", no_comment_end_);
    if (rest.starts_with("<?")) return search_close(p, 2, "?>", no_pi_end_);
    if (rest.starts_with("<![CDATA[")) return search_close(p, 9, "]]>", no_cdata_end_);
    if (rest.starts_with("<!") && rest.size() > 2 && is_ascii_alpha(rest[2]))
      return search_close(p, 2, ">", no_declaration_end_);
    if (std::size_t n = scan_html_open_tag(s_, p)) return n;
    return scan_html_close_tag(s_, p);
  }

  // Once a terminator was not found after some position, it cannot be found after a later one.
  std::size_t search_close(std::size_t p, std::size_t skip, std::string_view end, bool& missing) {
    // One flag for each kind of terminator. Without it, a text with many unclosed openers would be
    // searched to its end for each of them.
    if (missing) return 0;
    const std::size_t at = find_from(s_, p + skip, end);
    if (at == 0) {
      missing = true;
      return 0;
    }
    return at - p;
  }

  // ---- emphasis and strikethrough ----

  void handle_delimiters() {
    const char c = s_[pos_];
    const std::size_t start = pos_;
    std::size_t end = start;
    while (end < s_.size() && s_[end] == c) ++end;
    const int n = static_cast<int>(end - start);
    pos_ = end;
    // The run is added as plain text before it is classified. If it cannot act as a delimiter, or
    // finds no partner later, this node already is the right output.
    const int node = add(NodeKind::kText, start, end);
    if (c == '~' && n != 2) return;  // only double tildes strike through

    // The start and the end of the parsed text count as whitespace. The comparison is with from_,
    // so bytes before the inline content do not affect the result.
    const char32_t before = start == from_ ? U'\n' : decode_utf8_before(s_, start);
    std::size_t after_pos = end;
    const char32_t after = end == s_.size() ? U'\n' : decode_utf8(s_, after_pos);
    const bool before_space = is_unicode_whitespace(before);
    const bool after_space = is_unicode_whitespace(after);
    const bool before_punct = is_unicode_punctuation(before);
    const bool after_punct = is_unicode_punctuation(after);
    const bool left = !after_space && (!after_punct || before_space || before_punct);
    const bool right = !before_space && (!before_punct || after_space || after_punct);
    bool can_open = left;
    bool can_close = right;
    // Underscores inside a word must stay literal. In "a_b" the run is both left and right and has
    // no punctuation beside it, so it can neither open nor close; a star in the same place could
    // do both.
    if (c == '_') {
      can_open = left && (!right || before_punct);
      can_close = right && (!left || after_punct);
    }
    if (!can_open && !can_close) return;
    Delimiter d;
    d.node = node;
    d.ch = c;
    d.count = d.original = n;
    d.can_open = can_open;
    d.can_close = can_close;
    d.prev = delim_top_;
    delimiters_.push_back(d);
    const int id = static_cast<int>(delimiters_.size()) - 1;
    if (delim_top_ >= 0) delimiters_[delim_top_].next = id;
    delim_top_ = id;
  }

  // The delimiter must still be on the stack. Its links are reset here, so a second call would
  // take it for the top and set delim_top_ to -1, losing the rest.
  void remove_delimiter(int id) {
    Delimiter& d = delimiters_[id];
    if (d.prev >= 0) delimiters_[d.prev].next = d.next;
    if (d.next >= 0) delimiters_[d.next].prev = d.prev;
    else delim_top_ = d.prev;
    d.prev = d.next = -1;
  }

  static int char_slot(char c) { return c == '*' ? 0 : c == '_' ? 1 : 2; }

  // Matches the delimiters above `bottom` (an id, -1 for all) and removes them from the stack.
  void process_emphasis(int bottom) {
    // For each class of closer, the id at or below which no opener needs to be looked at again.
    // The 18 slots are three characters, whether the closer can also open, and the run length
    // modulo 3, which are the closer's properties that the match test uses. An underscore run of 2
    // that can also open has slot 6 + 3 + 2 = 11.
    std::array<int, 3 * 2 * 3> openers_bottom;
    openers_bottom.fill(bottom);
    int closer = delim_top_;
    while (closer >= 0 && delimiters_[closer].prev > bottom) closer = delimiters_[closer].prev;
    // Closers are handled from the lowest delimiter above bottom upwards. If nothing lies above
    // bottom, there is nothing to match.
    if (closer <= bottom) closer = -1;

    while (closer >= 0) {
      Delimiter& c = delimiters_[closer];
      if (!c.can_close) {
        closer = c.next;
        continue;
      }
      const int slot = char_slot(c.ch) * 6 + (c.can_open ? 3 : 0) + c.original % 3;
      int opener = c.prev;
      bool found = false;
      while (opener >= 0 && opener > bottom && opener > openers_bottom[slot]) {
        const Delimiter& o = delimiters_[opener];
        if (o.can_open && o.ch == c.ch) {
          if (c.ch == '~') {
            found = o.count == c.count;
          } else {
            // Keeps runs that could both open and close from pairing wrongly. In "*foo**bar*" the
            // middle run of 2 could close the first star, but 1 + 2 is divisible by 3 and 2 is
            // not, so it is refused; the last star then pairs with the first around "foo**bar".
            const bool odd_match = (c.can_open || o.can_close) && c.original % 3 != 0 &&
                                   (o.original + c.original) % 3 == 0;
            found = !odd_match;
          }
          if (found) {
            // Wrapping a node that is already at the depth cap would exceed it.
            if (deep_between(nodes_[o.node].ve, nodes_[c.node].vs)) found = false;
            // The search ends here even when the depth check has just refused the opener, because
            // an opener further left would enclose the same deep node.
            break;
          }
        }
        opener = o.prev;
      }
      if (found) {
        closer = insert_emphasis(opener, closer);
      } else {
        const int old = closer;
        // next is read before the removal below, which resets the links. Raising the slot's bound
        // spares later closers of the same class the failed search, and a run that can only close
        // is dropped, its node staying as text.
        closer = c.next;
        openers_bottom[slot] = delimiters_[old].prev;
        if (!delimiters_[old].can_open) remove_delimiter(old);
      }
    }
    while (delim_top_ > bottom) remove_delimiter(delim_top_);
  }

  int insert_emphasis(int opener, int closer) {
    const char ch = delimiters_[closer].ch;
    // Two characters are used when both runs still have them. "***a***" first gives strong over
    // [1, 6); one star is left on each side, the same closer is returned, and the next round wraps
    // emphasis over [0, 7).
    const int use = ch == '~' ? 2
                    : (delimiters_[closer].count >= 2 && delimiters_[opener].count >= 2) ? 2 : 1;
    const int on = delimiters_[opener].node;
    const int cn = delimiters_[closer].node;
    delimiters_[opener].count -= use;
    delimiters_[closer].count -= use;
    const auto u = static_cast<std::size_t>(use);
    // Delimiter runs are literal text, so narrowing their ranges narrows their text.
    nodes_[on].ve -= u;
    const std::size_t vs = nodes_[on].ve;
    const std::size_t ve = nodes_[cn].vs + u;
    nodes_[cn].vs += u;

    const NodeKind kind = ch == '~' ? NodeKind::kStrikethrough
                          : use == 2 ? NodeKind::kStrong : NodeKind::kEmphasis;
    const int emph = new_node(kind, vs, ve);
    // Read before the insertion, after which the opener's next is the new node itself.
    const int first_inner = nodes_[on].next;
    insert_after(on, emph);
    adopt(emph, first_inner, cn);

    // Delimiters between the pair now sit inside the new node. Left on the stack, they could match
    // something outside it and make nodes that overlap.
    for (int d = delimiters_[closer].prev; d >= 0 && d != opener;) {
      const int prev = delimiters_[d].prev;
      remove_delimiter(d);
      d = prev;
    }
    // A used-up run has an empty range, so its node leaves the tree. A run with characters left
    // keeps its node and its place on the stack.
    if (delimiters_[opener].count == 0) {
      unlink(on);
      remove_delimiter(opener);
    }
    if (delimiters_[closer].count == 0) {
      const int next = delimiters_[closer].next;
      unlink(cn);
      remove_delimiter(closer);
      return next;
    }
    return closer;
  }

  // ---- links and images ----

  void push_bracket(bool image) {
    const std::size_t len = image ? 2 : 1;
    // The bracket starts out as literal text and remains so if no link is formed; a match unlinks
    // this node.
    const int node = add(NodeKind::kText, pos_, pos_ + len);
    if (!brackets_.empty()) brackets_.back().bracket_after = true;
    Bracket b;
    b.node = node;
    b.after = pos_ + len;
    b.id = next_bracket_id_++;
    // Marks where the bracket's own delimiters begin, so that closing it pairs only the emphasis
    // inside and leaves earlier openers untouched.
    b.prev_delimiter = delim_top_;
    b.image = image;
    brackets_.push_back(b);
    pos_ += len;
  }

  bool bracket_active(const Bracket& b) const {
    // Comparing ids turns off all earlier "[" at once without a walk through the stack; "![" is
    // exempt. links_formed_ is needed because 0 is itself a valid id, so the limit alone cannot
    // say that no link exists yet.
    return b.active && (b.image || !links_formed_ || b.id > inactive_links_up_to_);
  }

  void close_bracket_as_text(std::size_t close) {
    add_text(close, close + 1);
    pos_ = close + 1;
  }

  void handle_close_bracket() {
    const std::size_t close = pos_;
    if (brackets_.empty()) return close_bracket_as_text(close);
    const Bracket opener = brackets_.back();
    // In "[a [b](u) c](v)" the inner link turns off the outer bracket, so the last "]" ends up
    // here: the opener is popped and both brackets stay as text.
    if (!bracket_active(opener)) {
      brackets_.pop_back();
      return close_bracket_as_text(close);
    }

    std::string destination;
    std::string title;
    std::size_t end = 0;
    bool matched = false;
    const std::size_t after = close + 1;

    // Inline link: "(" destination? title? ")".
    if (after < s_.size() && s_[after] == '(') {
      std::size_t p = skip_spnl(s_, after + 1);
      Destination dest;
      // A failure anywhere in this form leaves matched false and falls through to the reference
      // forms. In "[a](x y)" the "y" is not a title, but "[a]" can still be a shortcut reference
      // followed by plain text.
      if (scan_destination(s_, p, dest)) {
        p += dest.len;
        const std::size_t t = skip_spnl(s_, p);
        std::size_t title_len = 0;
        // A title counts only if whitespace separates it from the destination. With no title, q
        // stays at t and the closing parenthesis is expected there.
        if (t > p) title_len = scan_title(s_, t);
        const std::size_t q = title_len > 0 ? skip_spnl(s_, t + title_len) : t;
        if (q < s_.size() && s_[q] == ')') {
          matched = true;
          end = q + 1;
          destination = unescape_string(dest.raw);
          if (title_len > 0) title = unescape_string(s_.substr(t + 1, title_len - 2));
        }
      }
    }

    // Reference link: full "[label]", collapsed "[]" or shortcut.
    if (!matched) {
      const std::size_t label_len = scan_label(s_, after);
      std::string_view label;
      bool have_label = false;
      // A full label decides alone: if it is not defined, the text in the first brackets is not
      // tried instead.
      if (label_len > 2) {
        label = s_.substr(after + 1, label_len - 2);
        end = after + label_len;
        have_label = true;
      } else if (!opener.bracket_after) {
        label = s_.substr(opener.after, close - opener.after);
        // The collapsed form also consumes its "[]", while the shortcut ends right after the "]".
        // This label did not pass through scan_label, so its length is checked on the next line.
        end = label_len > 0 ? after + label_len : after;
        have_label = label.size() <= kMaxLabel;
      }
      if (have_label && !refs_.empty()) {
        auto it = refs_.find(normalize_label(label));
        if (it != refs_.end()) {
          // Each use copies the destination and title, so a short text that refers many times to a
          // long definition could grow enormously. The budget belongs to the caller and stays
          // reduced after this call; a reference that no longer fits is left as text.
          const std::size_t cost = it->second.destination.size() + it->second.title.size();
          if (cost <= budget_) {
            budget_ -= cost;
            destination = it->second.destination;
            title = it->second.title;
            matched = true;
          }
        }
      }
    }

    if (!matched) {
      brackets_.pop_back();
      return close_bracket_as_text(close);
    }

    const int on = opener.node;
    // Runs before the link is built, so delimiters inside the brackets pair among themselves and
    // the leftovers are dropped. In "*[a*](u)" the inner star therefore cannot close the outer
    // one. The depth check has to come after it, since this call can create deep nodes.
    process_emphasis(opener.prev_delimiter);
    if (deep_between(nodes_[on].ve, close)) {
      brackets_.pop_back();
      return close_bracket_as_text(close);
    }
    const int link = new_node(opener.image ? NodeKind::kImage : NodeKind::kLink, nodes_[on].vs, end);
    set_payload(link, std::move(destination));
    payloads_.push_back(std::move(title));
    // The closing bracket has no node, so everything after the opener's node is link content and
    // adopt runs to the end of the list. The opener's node serves as the anchor and can be
    // unlinked only afterwards.
    const int first_inner = nodes_[on].next;
    insert_after(on, link);
    adopt(link, first_inner, -1);
    unlink(on);
    brackets_.pop_back();
    pos_ = end;
    if (!opener.image) {
      // Links may not contain links: every "[" opened so far is now inactive.
      links_formed_ = true;
      inactive_links_up_to_ = next_bracket_id_ - 1;
    }
  }

  // ---- output ----

  static MarkdownTag tag_of(NodeKind k) {
    switch (k) {
      case NodeKind::kEmphasis: return MarkdownTag::kEmphasis;
      case NodeKind::kStrong: return MarkdownTag::kStrong;
      case NodeKind::kStrikethrough: return MarkdownTag::kStrikethrough;
      case NodeKind::kLink: return MarkdownTag::kLink;
      default: return MarkdownTag::kImage;
    }
  }

  void leaf(MarkdownEventKind kind, const Node& n, std::vector<MarkdownEvent>& out) const {
    MarkdownEvent e;
    e.kind = kind;
    e.start = src_.begin_of(n.vs);
    e.end = src_.end_of(n.ve);
    e.text = text_of(n);
    out.push_back(std::move(e));
  }

  // Walks the children depth first and emits no event for the parent itself, so the root does not
  // appear in the output.
  void flatten(int parent, std::vector<MarkdownEvent>& out) const {
    for (int c = nodes_[parent].first; c >= 0;) {
      const Node& n = nodes_[c];
      switch (n.kind) {
        case NodeKind::kText: {
          // Merge the run of adjacent text nodes into one event.
          MarkdownEvent e;
          e.kind = MarkdownEventKind::kText;
          e.start = src_.begin_of(n.vs);
          std::size_t ve = n.ve;
          int k = c;
          // Escapes, entities and unmatched delimiters leave separate neighbouring nodes. "a\*b"
          // is three nodes but becomes one event with the text "a*b", whose range spans all four
          // source bytes.
          for (; k >= 0 && nodes_[k].kind == NodeKind::kText; k = nodes_[k].next) {
            e.text += text_of(nodes_[k]);
            ve = nodes_[k].ve;
          }
          e.end = src_.end_of(ve);
          out.push_back(std::move(e));
          c = k;
          continue;
        }
        case NodeKind::kCode: leaf(MarkdownEventKind::kCode, n, out); break;
        case NodeKind::kMath: leaf(MarkdownEventKind::kMath, n, out); break;
        case NodeKind::kHtml: leaf(MarkdownEventKind::kHtml, n, out); break;
        case NodeKind::kSoftBreak: leaf(MarkdownEventKind::kSoftBreak, n, out); break;
        case NodeKind::kHardBreak: leaf(MarkdownEventKind::kHardBreak, n, out); break;
        default: {
          MarkdownEvent e;
          e.kind = MarkdownEventKind::kStart;
          e.tag = tag_of(n.kind);
          e.start = src_.begin_of(n.vs);
          e.end = src_.end_of(n.ve);
          // Copied before the destination and title are filled in, so the end event carries just
          // the tag and the range.
          MarkdownEvent end_event = e;
          end_event.kind = MarkdownEventKind::kEnd;
          if (n.payload >= 0) {  // links and images
            e.text = payloads_[static_cast<std::size_t>(n.payload)];
            e.title = payloads_[static_cast<std::size_t>(n.payload) + 1];
          }
          out.push_back(std::move(e));
          flatten(c, out);
          out.push_back(std::move(end_event));
          break;
        }
      }
      c = n.next;
    }
  }

  const InlineSource& src_;
  std::string_view s_;
  std::size_t pos_;
  // Where the inline content starts in the virtual text. Looking back for spaces or for the
  // character before a run must stop here.
  std::size_t from_;
  const ReferenceMap& refs_;
  const MarkdownEventOptions& options_;
  std::size_t& budget_;
  std::array<bool, 256> special_{};

  std::vector<Node>& nodes_;
  std::vector<std::string>& payloads_;
  std::vector<Delimiter>& delimiters_;
  int delim_top_ = -1;
  std::vector<Bracket>& brackets_;
  std::size_t next_bracket_id_ = 0;
  bool links_formed_ = false;
  std::size_t inactive_links_up_to_ = 0;
  // Ordered by start position, so that deep_between needs a single lower_bound lookup.
  std::set<std::size_t> deep_;

  std::vector<std::pair<std::size_t, std::size_t>>& backtick_runs_;
  std::vector<std::pair<std::size_t, std::size_t>>& dollar_runs_;
  bool backtick_runs_built_ = false;
  bool dollar_runs_built_ = false;
  bool no_comment_end_ = false;
  bool no_pi_end_ = false;
  bool no_cdata_end_ = false;
  bool no_declaration_end_ = false;
};

}  // namespace

void parse_inlines(const InlineSource& src, std::size_t from, const ReferenceMap& refs,
                   const MarkdownEventOptions& options, std::size_t& reference_budget,
                   InlineScratch& scratch, std::vector<MarkdownEvent>& out) {
  // Nothing is emitted when from is at or past the end. Otherwise events are appended to out, and
  // what it already holds is kept.
  if (from >= src.text().size()) return;
  InlineParser parser(src, from, refs, options, reference_budget, scratch);
  parser.run(out);
}

}  // namespace orbel::core::md
