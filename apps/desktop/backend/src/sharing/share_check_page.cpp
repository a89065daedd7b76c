#include "sharing/share_check_page.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sharing/share_check_html.hpp"
#include "sharing/share_html_cost.hpp"
#include "sharing/share_html_syntax.hpp"

namespace orbel::desktop::sharing::check {
namespace {

bool is_table(cmark_node* node) {
  return std::string_view(cmark_node_get_type_string(node)) == "table";
}

// The tag a container of leaves opens or closes the page with, as the renderer writes it.
std::string_view container_tag(cmark_node* node, bool enter) {
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_BLOCK_QUOTE:
      return enter ? "<blockquote>\n" : "</blockquote>\n";
    case CMARK_NODE_LIST: {
      const bool ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
      return enter ? (ordered ? "<ol>\n" : "<ul>\n") : (ordered ? "</ol>\n" : "</ul>\n");
    }
    case CMARK_NODE_ITEM:
      return enter ? "<li>" : "</li>\n";
    default:
      if (is_table(node)) {
        return enter ? "<table>\n" : "</table>\n";
      }
      return "";
  }
}

// A table's row is read where it stands, inside the table; what follows it in the page is the
// next row.
constexpr std::string_view kTableOpen = "<table>\n";
constexpr std::string_view kNextRow = "<tr><td>";

// The length of the section tag ("<thead>", "<tbody>") a table's row begins with, as the
// renderer writes its first row of a section: the table's, not the row's.
std::size_t section_tag_length(std::string_view row) {
  if (!row.starts_with("<thead>") && !row.starts_with("<tbody>")) return 0;
  return row.size() > 7 && row[7] == '\n' ? 8 : 7;
}

// A leaf or a container's tag, in the order the renderer writes the page.
struct Event {
  cmark_node* node;
  int leaf;  // -1 for a container's tag
  bool enter;
};

// None when the renderer gives nothing: what it would write cannot be judged.
std::optional<std::string> rendered(cmark_node* node, cmark_llist* extensions) {
  char* html = cmark_render_html(node, CMARK_OPT_UNSAFE, extensions);
  if (html == nullptr) return std::nullopt;
  std::string out = html;
  cmark_get_default_mem_allocator()->free(html);
  return out;
}

bool holds_something_local(const HtmlReading& reader) {
  return !reader.findings.empty() || reader.shows_internal_reference_anywhere();
}

// A run of the page from a leaf whose HTML leaves the parser otherwise than it found it, through
// the leaves it takes in: read as one, as the page holds it.
class Group {
 public:
  explicit Group(Reading& reading) : reading_(reading) {}

  void put(std::string_view html, int leaf) {
    segments_.push_back({page_.size(), leaf});
    page_.append(html);
  }
  // A leaf whose first `container` bytes are the renderer's own tags.
  void put_leaf(std::string_view html, int leaf, std::size_t container) {
    if (container > 0) put(html.substr(0, container), -1);
    put(html.substr(container), leaf);
  }
  const std::string& page() const { return page_; }
  std::size_t segment_count() const { return segments_.size(); }

  // The group as it stood when it held `segments` segments.
  Group prefix(std::size_t segments) const {
    Group out(reading_);
    out.segments_.assign(segments_.begin(),
                         segments_.begin() + static_cast<std::ptrdiff_t>(segments));
    out.page_ =
        page_.substr(0, segments < segments_.size() ? segments_[segments].begin : page_.size());
    return out;
  }

  // The renderer's own tags around the leaves.
  std::vector<Range> containers() const {
    std::vector<Range> out;
    for (auto it = segments_.begin(); it != segments_.end(); ++it) {
      if (it->leaf >= 0) continue;
      const std::size_t end =
          std::next(it) == segments_.end() ? page_.size() : std::next(it)->begin;
      out.push_back({it->begin, end});
    }
    return out;
  }

  // Marks the leaves in which the page holds something local that `local_alone` finds in them
  // read alone too, and the leaf that opened the group where the page holds something local
  // elsewhere in it; the leaves whose attributes show an internal reference once CSS shows
  // attributes go to `shown_attributes`.
  template <typename LocalAlone>
  void judge(const HtmlReading& reader, std::vector<std::size_t>& shown_attributes,
             LocalAlone&& local_alone) {
    std::vector<std::size_t> marked;
    auto mark = [&](std::size_t leaf) { marked.push_back(leaf); };
    for (const Range& range : reader.findings) {
      if (!leaves_of(range, mark)) reading_.whole = true;
    }
    // A run of shown text that holds an internal reference withholds every leaf it came from.
    for (const ShownRun& run : reader.runs) {
      if (!run.search.found()) continue;
      bool any = false;
      for (const Range& piece : run.pieces) any = leaves_of(piece, mark) || any;
      if (!any) reading_.whole = true;
    }
    for (const Range& range : reader.attribute_references) {
      leaves_of(range, [&](std::size_t leaf) { shown_attributes.push_back(leaf); });
    }
    // A leaf that holds something local read alone is withheld. One that holds it only as the
    // group reads it may owe it to the opener: the opener is withheld instead, and the next round
    // reads that leaf again without it.
    const int opener = opener_leaf();
    std::sort(marked.begin(), marked.end());
    marked.erase(std::unique(marked.begin(), marked.end()), marked.end());
    bool opener_withheld = false;
    for (const std::size_t leaf : marked) {
      if (static_cast<int>(leaf) == opener) {
        opener_withheld = true;
      } else if (local_alone(leaf)) {
        reading_.leaves[leaf].local = true;
      } else {
        opener_withheld = true;
      }
    }
    if (opener_withheld) opener_local();
  }

  // Too costly to parse: what holds raw HTML is withheld unread.
  void withhold_html() {
    for (const Segment& segment : segments_) {
      if (segment.leaf < 0) continue;
      Leaf& leaf = reading_.leaves[static_cast<std::size_t>(segment.leaf)];
      leaf.local = leaf.local || leaf.html;
    }
    opener_local();
  }

 private:
  struct Segment {
    std::size_t begin;
    int leaf;  // -1 for the containers' own tags
  };

  int opener_leaf() const {
    for (const Segment& segment : segments_) {
      if (segment.leaf >= 0) return segment.leaf;
    }
    return -1;
  }

  void opener_local() {
    const int opener = opener_leaf();
    if (opener >= 0) reading_.leaves[static_cast<std::size_t>(opener)].local = true;
  }

  std::vector<Segment>::const_iterator segment_at(std::size_t at) const {
    auto after = std::upper_bound(segments_.begin(), segments_.end(), at,
                                  [](std::size_t k, const Segment& s) { return k < s.begin; });
    return after == segments_.begin() ? segments_.end() : std::prev(after);
  }

  // The leaves a range of the page came from; a run of blanks between two leaves' HTML (the
  // line break after a heading, which one text node of the page may begin with) is no one's.
  template <typename Each>
  bool leaves_of(const Range& range, Each&& each) const {
    bool any = false;
    for (auto it = segment_at(range.begin); it != segments_.end() && it->begin < range.end; ++it) {
      const std::size_t end =
          std::next(it) == segments_.end() ? page_.size() : std::next(it)->begin;
      const std::size_t from = std::max(range.begin, it->begin);
      const std::size_t to = std::min(range.end, end);
      if (it->leaf < 0 || from >= to) continue;
      const std::string_view piece = std::string_view(page_).substr(from, to - from);
      if (std::all_of(piece.begin(), piece.end(), is_html_space)) continue;
      each(static_cast<std::size_t>(it->leaf));
      any = true;
    }
    return any;
  }

  Reading& reading_;
  std::string page_;
  std::vector<Segment> segments_;
};

}  // namespace

void read_page_html(cmark_node* document, cmark_llist* extensions, Reading& reading) {
  std::vector<Event> events;
  cmark_iter* iter = cmark_iter_new(document);
  std::size_t next_leaf = 0;
  cmark_node* inside = nullptr;
  cmark_event_type event;
  while ((event = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
    cmark_node* node = cmark_iter_get_node(iter);
    if (inside != nullptr) {
      if (node == inside && event == CMARK_EVENT_EXIT) inside = nullptr;
      continue;
    }
    if (leaf_kind(node)) {
      if (event != CMARK_EVENT_ENTER) continue;
      if (next_leaf >= reading.leaves.size() || reading.leaves[next_leaf].node != node) {
        reading.whole = true;
        break;
      }
      // A leaf with children is passed over to its exit; one without has no exit event.
      if (cmark_node_first_child(node) != nullptr) inside = node;
      events.push_back({node, static_cast<int>(next_leaf++), true});
      continue;
    }
    if (!container_tag(node, true).empty()) {
      events.push_back({node, -1, event == CMARK_EVENT_ENTER});
    }
  }
  cmark_iter_free(iter);
  if (reading.whole) return;

  // Whether a leaf holds something local read alone, without the group it stands in: by the
  // Markdown reading, or its own HTML.
  std::vector<bool> local_by_markdown(reading.leaves.size());
  for (std::size_t leaf = 0; leaf < reading.leaves.size(); ++leaf) {
    local_by_markdown[leaf] = reading.leaves[leaf].local;
  }
  std::vector<cmark_node*> leaf_nodes(reading.leaves.size(), nullptr);
  for (const Event& at : events) {
    if (at.leaf >= 0) leaf_nodes[static_cast<std::size_t>(at.leaf)] = at.node;
  }
  auto local_alone = [&](std::size_t leaf) {
    if (local_by_markdown[leaf]) return true;
    if (!reading.leaves[leaf].html || leaf_nodes[leaf] == nullptr) return false;
    const std::optional<std::string> html = rendered(leaf_nodes[leaf], extensions);
    if (!html) return true;
    cmark_node* parent = cmark_node_parent(leaf_nodes[leaf]);
    if (parent != nullptr && is_table(parent)) {
      HtmlContext row;
      row.containers.push_back({0, kTableOpen.size() + section_tag_length(*html)});
      return holds_something_local(read_html(std::string(kTableOpen) + *html, HtmlEnd::Alone, row));
    }
    return holds_something_local(read_html(*html, HtmlEnd::Alone));
  };

  std::vector<std::size_t> shown_attributes;  // leaves whose attributes CSS may show
  bool page_shows_attributes = false;
  std::size_t k = 0;
  while (k < events.size()) {
    const Event& first = events[k];
    if (first.leaf < 0 || !reading.leaves[static_cast<std::size_t>(first.leaf)].html) {
      ++k;
      continue;
    }
    const std::optional<std::string> first_html = rendered(first.node, extensions);
    if (!first_html) {
      reading.whole = true;
      return;
    }
    const std::string& html = *first_html;
    // A leaf whose HTML leaves the parser as it found it is read alone: what follows it is read
    // as if it were not there.
    cmark_node* parent = cmark_node_parent(first.node);
    const bool in_table = parent != nullptr && is_table(parent);
    HtmlContext row;
    if (in_table) {
      row.containers.push_back({0, kTableOpen.size() + section_tag_length(html)});
      row.reopen = kNextRow;
    }
    const HtmlReading alone =
        read_html(in_table ? std::string(kTableOpen) + html : html, HtmlEnd::Test, row);
    page_shows_attributes = page_shows_attributes || alone.shows_attributes;
    if (alone.ends_as_begun) {
      Leaf& leaf = reading.leaves[static_cast<std::size_t>(first.leaf)];
      leaf.local = leaf.local || holds_something_local(alone);
      if (!alone.attribute_references.empty()) {
        shown_attributes.push_back(static_cast<std::size_t>(first.leaf));
      }
      ++k;
      continue;
    }
    // Otherwise the page is read from it, inside its containers, through the leaves that
    // follow, until a test finds the parser as it began: the page grows to twice its size
    // between tests, so the reading stays linear in the page's length.
    Group group(reading);
    std::vector<cmark_node*> containers;
    for (cmark_node* up = cmark_node_parent(first.node); up != nullptr;
         up = cmark_node_parent(up)) {
      containers.push_back(up);
    }
    int open_tables = 0;  // a table open where the group's page ends: the next row follows
    for (auto it = containers.rbegin(); it != containers.rend(); ++it) {
      group.put(container_tag(*it, true), -1);
      if (is_table(*it)) ++open_tables;
    }
    group.put_leaf(html, first.leaf, in_table ? section_tag_length(html) : 0);
    // The group after each event put into it: where a test may end it.
    struct Mark {
      std::size_t next_event;
      std::size_t segments;
      int open_tables;
    };
    std::vector<Mark> marks{{k + 1, group.segment_count(), open_tables}};
    auto test = [&](const Group& page, int tables, HtmlEnd end) {
      HtmlContext context;
      context.containers = page.containers();
      if (tables > 0) context.reopen = kNextRow;
      return read_html(page.page(), end, context);
    };
    std::size_t j = k + 1;
    std::size_t tested = group.page().size();
    std::size_t failed = 0;  // the last mark whose test found the parser otherwise than it began
    while (true) {
      while (j < events.size() && group.page().size() < 2 * tested) {
        const Event& next = events[j++];
        if (next.leaf < 0) {
          group.put(container_tag(next.node, next.enter), -1);
          if (is_table(next.node)) open_tables += next.enter ? 1 : -1;
        } else {
          const std::optional<std::string> next_html = rendered(next.node, extensions);
          if (!next_html) {
            reading.whole = true;
            return;
          }
          cmark_node* up = cmark_node_parent(next.node);
          group.put_leaf(*next_html, next.leaf,
                         up != nullptr && is_table(up) ? section_tag_length(*next_html) : 0);
        }
        marks.push_back({j, group.segment_count(), open_tables});
      }
      if (!html_parse_within_bounds(group.page())) {
        group.withhold_html();
        break;
      }
      const bool last = j >= events.size();
      HtmlReading reader = test(group, open_tables, HtmlEnd::Test);
      tested = group.page().size();
      if (reader.ends_as_begun) {
        // The page grew past the point where the parser came back as it began: the group ends
        // at the first mark since the last failed test where it does (the leaves after it are
        // read as if the group were not there), found by halving.
        std::size_t passed = marks.size() - 1;
        while (passed - failed > 1) {
          const std::size_t mid = failed + (passed - failed) / 2;
          const Group shorter = group.prefix(marks[mid].segments);
          HtmlReading at_mid = test(shorter, marks[mid].open_tables, HtmlEnd::Test);
          if (at_mid.ends_as_begun) {
            passed = mid;
            reader = std::move(at_mid);
          } else {
            failed = mid;
          }
        }
        Group ended = group.prefix(marks[passed].segments);
        page_shows_attributes = page_shows_attributes || reader.shows_attributes;
        ended.judge(reader, shown_attributes, local_alone);
        j = marks[passed].next_event;
        break;
      }
      if (last) {
        // The public text's end: the reader's own page goes on after it.
        reader = test(group, open_tables, HtmlEnd::PageGoesOn);
        page_shows_attributes = page_shows_attributes || reader.shows_attributes;
        group.judge(reader, shown_attributes, local_alone);
        break;
      }
      failed = marks.size() - 1;
    }
    k = j;
  }
  // CSS that shows attributes' values shows them anywhere on the page.
  if (page_shows_attributes) {
    for (const std::size_t leaf : shown_attributes) reading.leaves[leaf].local = true;
  }
}

}  // namespace orbel::desktop::sharing::check
