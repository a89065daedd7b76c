#include "sharing/share_check_page.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "sharing/share_check_html.hpp"
#include "sharing/share_html_internal.hpp"

namespace orbel::desktop::sharing::check {
namespace {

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
      if (std::string_view(cmark_node_get_type_string(node)) == "table") {
        return enter ? "<table>\n" : "</table>\n";
      }
      return "";
  }
}

}  // namespace

void read_page_html(cmark_node* document, cmark_llist* extensions, Reading& reading) {
  std::string page;
  struct Segment {
    std::size_t begin;
    int leaf;  // -1 for the containers' own tags
  };
  std::vector<Segment> segments;
  cmark_iter* iter = cmark_iter_new(document);
  std::size_t next_leaf = 0;
  cmark_node* inside = nullptr;
  bool whole_page = false;  // from here on, every leaf goes into one page
  cmark_event_type event;
  auto put = [&](std::string_view html, int leaf) {
    segments.push_back({page.size(), leaf});
    page.append(html);
  };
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
      Leaf& leaf = reading.leaves[next_leaf];
      // A leaf with children is passed over to its exit; one without has no exit event.
      if (cmark_node_first_child(node) != nullptr) inside = node;
      if (whole_page || leaf.html) {
        char* rendered = cmark_render_html(node, CMARK_OPT_UNSAFE, extensions);
        if (rendered == nullptr) {  // nothing to judge: withheld
          reading.whole = true;
          break;
        }
        const std::string html = rendered;
        cmark_get_default_mem_allocator()->free(rendered);
        if (!whole_page) {
          const HtmlReading reader = read_html(html);
          if (!reader.findings.empty() || reader.shows_internal_reference_anywhere()) {
            leaf.local = true;
          }
          whole_page = !reader.leaves_tokenizer_as_found;
          // The page begins inside the leaf's containers: their tags open it.
          if (whole_page) {
            std::vector<cmark_node*> containers;
            for (cmark_node* up = cmark_node_parent(node); up != nullptr;
                 up = cmark_node_parent(up)) {
              containers.push_back(up);
            }
            for (auto it = containers.rbegin(); it != containers.rend(); ++it) {
              put(container_tag(*it, true), -1);
            }
          }
        }
        if (whole_page) put(html, static_cast<int>(next_leaf));
      }
      ++next_leaf;
      continue;
    }
    if (!whole_page) continue;
    put(container_tag(node, event == CMARK_EVENT_ENTER), -1);
  }
  cmark_iter_free(iter);
  if (page.empty()) return;
  if (reading.whole) return;
  if (!html_within_cost(page)) {
    // Too costly to parse: what holds raw HTML is withheld unread, and the rest holds none.
    for (Leaf& leaf : reading.leaves) leaf.local = leaf.local || leaf.html;
    return;
  }

  const HtmlReading reader = read_html(page, true);
  auto segment_at = [&](std::size_t at) {
    auto after = std::upper_bound(segments.begin(), segments.end(), at,
                                  [](std::size_t k, const Segment& s) { return k < s.begin; });
    return after == segments.begin() ? segments.end() : std::prev(after);
  };
  // The leaves a range of the page came from; a run of blanks between two leaves' HTML (the
  // line break after a heading, which one text node of the page may begin with) is no one's.
  auto leaves_of = [&](const Range& range, auto&& each) {
    bool any = false;
    for (auto it = segment_at(range.begin); it != segments.end() && it->begin < range.end; ++it) {
      const std::size_t end = std::next(it) == segments.end() ? page.size() : std::next(it)->begin;
      const std::size_t from = std::max(range.begin, it->begin);
      const std::size_t to = std::min(range.end, end);
      if (it->leaf < 0 || from >= to) continue;
      const std::string_view piece = std::string_view(page).substr(from, to - from);
      if (std::all_of(piece.begin(), piece.end(), is_html_space)) continue;
      each(static_cast<std::size_t>(it->leaf));
      any = true;
    }
    return any;
  };
  for (const Range& range : reader.findings) {
    const bool marked =
        leaves_of(range, [&](std::size_t leaf) { reading.leaves[leaf].local = true; });
    if (!marked) reading.whole = true;
  }
  // A run of shown text that holds an internal reference withholds every leaf it came from.
  for (const ShownRun& run : reader.runs) {
    if (!run.search.found()) continue;
    bool marked = false;
    for (const Range& piece : run.pieces) {
      marked =
          leaves_of(piece, [&](std::size_t leaf) { reading.leaves[leaf].local = true; }) || marked;
    }
    if (!marked) reading.whole = true;
  }
}

}  // namespace orbel::desktop::sharing::check
