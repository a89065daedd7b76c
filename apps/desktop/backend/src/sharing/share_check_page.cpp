#include "sharing/share_check_page.hpp"

#include <cmark-gfm-extension_api.h>

#include <cstddef>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "sharing/share_check_html.hpp"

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

// The length of the section tag ("<thead>", "<tbody>") a table's row begins with, as the
// renderer writes its first row of a section: the table's, not the row's.
std::size_t section_tag_length(std::string_view row) {
  if (!row.starts_with("<thead>") && !row.starts_with("<tbody>")) return 0;
  return row.size() > 7 && row[7] == '\n' ? 8 : 7;
}

// Whether `html` holds a "<" or "</" followed by one of the names GFM's tag filter takes, in
// any case: only there can the filter change a byte, so that a leaf without one is written alike
// with the filter and without it (and rendered once).
bool names_a_filtered_tag(std::string_view html) {
  static constexpr std::string_view kNames[] = {"title",   "textarea", "style",  "xmp",
                                                "iframe",  "noembed",  "noframes", "script",
                                                "plaintext"};
  for (std::size_t lt = html.find('<'); lt != std::string_view::npos; lt = html.find('<', lt + 1)) {
    std::size_t at = lt + 1;
    if (at < html.size() && html[at] == '/') ++at;
    for (const std::string_view name : kNames) {
      if (html.size() - at < name.size()) continue;
      bool same = true;
      for (std::size_t k = 0; k < name.size() && same; ++k) {
        same = (html[at + k] | 0x20) == name[k];
      }
      if (same) return true;
    }
  }
  return false;
}

// None when the renderer gives nothing: what it would write cannot be judged.
std::optional<std::string> rendered(cmark_node* node, cmark_llist* extensions) {
  char* html = cmark_render_html(node, CMARK_OPT_UNSAFE, extensions);
  if (html == nullptr) return std::nullopt;
  std::string out = html;
  cmark_get_default_mem_allocator()->free(html);
  return out;
}

// The renderer's extensions with GFM's tag filter added: the renderer itself then writes the
// page of a reader with the filter (which escapes the "<" of some tags of raw HTML, otherwise in
// an HTML block than in inline HTML). Null when the filter is missing.
class WithTagFilter {
 public:
  explicit WithTagFilter(cmark_llist* extensions) {
    cmark_syntax_extension* filter = cmark_find_syntax_extension("tagfilter");
    if (filter == nullptr) return;
    for (cmark_llist* at = extensions; at != nullptr; at = at->next) {
      list_ = cmark_llist_append(mem_, list_, at->data);
    }
    list_ = cmark_llist_append(mem_, list_, filter);
    found_ = true;
  }
  ~WithTagFilter() { cmark_llist_free(mem_, list_); }
  WithTagFilter(const WithTagFilter&) = delete;
  WithTagFilter& operator=(const WithTagFilter&) = delete;
  cmark_llist* list() const { return found_ ? list_ : nullptr; }

 private:
  cmark_mem* mem_ = cmark_get_default_mem_allocator();
  cmark_llist* list_ = nullptr;
  bool found_ = false;
};

// A page as the renderer writes it: the containers' tags and each leaf's HTML, in order.
struct Page {
  std::string text;
  std::vector<PageSegment> segments;

  void put(std::string_view html, int leaf) {
    if (html.empty()) return;
    if (!segments.empty() && segments.back().leaf == leaf && leaf < 0) {
      text.append(html);
      return;
    }
    segments.push_back({text.size(), leaf});
    text.append(html);
  }

  // A leaf's HTML; a table's first row of a section begins with the section's tag, the table's.
  void put_leaf(std::string_view html, int leaf, bool in_table) {
    const std::size_t section = in_table ? section_tag_length(html) : 0;
    put(html.substr(0, section), -1);
    put(html.substr(section), leaf);
  }
};

}  // namespace

void read_page_html(cmark_node* document, cmark_llist* extensions, std::string_view reader,
                    Reading& reading, const CpuDeadline* deadline) {
  // The page without the tag filter and the page with it, both written by the renderer.
  Page page;
  Page filtered;
  const WithTagFilter with_filter(extensions);
  if (with_filter.list() == nullptr) {
    reading.whole = true;
    return;
  }
  bool unread = deadline != nullptr && deadline->passed();
  cmark_iter* iter = cmark_iter_new(document);
  std::size_t next_leaf = 0;
  cmark_node* inside = nullptr;
  cmark_event_type event;
  while (!unread && (event = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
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
      const int leaf = static_cast<int>(next_leaf++);
      const std::optional<std::string> html = rendered(node, extensions);
      const std::optional<std::string> html_filtered =
          reading.leaves[static_cast<std::size_t>(leaf)].html && html && names_a_filtered_tag(*html)
              ? rendered(node, with_filter.list())
              : html;
      if (!html || !html_filtered) {
        reading.whole = true;
        break;
      }
      cmark_node* parent = cmark_node_parent(node);
      const bool in_table = parent != nullptr && is_table(parent);
      page.put_leaf(*html, leaf, in_table);
      filtered.put_leaf(*html_filtered, leaf, in_table);
      continue;
    }
    const std::string_view tag = container_tag(node, event == CMARK_EVENT_ENTER);
    page.put(tag, -1);
    filtered.put(tag, -1);
  }
  cmark_iter_free(iter);
  if (reading.whole) return;
  if (!unread) {
    // The first segment begins the page; an empty page is one of the renderer's own.
    if (page.segments.empty()) page.segments.push_back({0, -1});
    if (filtered.segments.empty()) filtered.segments.push_back({0, -1});
    const std::string filtered_name = std::string(reader) + " tagfilter";
    show_page({reader, document, page.text, &page.segments});
    show_page({filtered_name, document, filtered.text, &filtered.segments});
    // A reader with GFM's tag filter writes other bytes where a filtered tag stands: that page
    // is read as it is written, from where it first differs.
    std::vector<PageVerdict> verdicts;
    if (filtered.text == page.text) {
      verdicts.push_back(read_page(page.text, page.segments, true, deadline));
    } else {
      auto [as_written, as_filtered] = read_page_and_other(
          page.text, page.segments, filtered.text, filtered.segments, true, deadline);
      verdicts.push_back(std::move(as_written));
      verdicts.push_back(std::move(as_filtered));
    }
    for (const PageVerdict& verdict : verdicts) unread = unread || verdict.unread;
    for (const PageVerdict& verdict : verdicts) {
      if (unread) break;
      for (const int leaf : verdict.local) {
        if (leaf >= 0 && static_cast<std::size_t>(leaf) < reading.leaves.size()) {
          reading.leaves[static_cast<std::size_t>(leaf)].local = true;
        }
      }
    }
  }
  // Past the bounds: every leaf that holds raw HTML is withheld unread.
  if (unread) {
    for (Leaf& leaf : reading.leaves) leaf.local = leaf.local || leaf.html;
  }
}

}  // namespace orbel::desktop::sharing::check
