#include "sharing/share_check_page.hpp"

#include <cstddef>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "sharing/share_check_html.hpp"
#include "sharing/share_characters.hpp"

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

// The names whose "<" GFM's tag filter writes as "&lt;", in a start or an end tag.
constexpr std::string_view kFilteredTagNames[] = {"title",   "textarea", "style",
                                                  "xmp",     "iframe",   "noembed",
                                                  "noframes", "script",  "plaintext"};

// Whether the tag filter escapes the "<" at `at`: "<" or "</", a filtered name in any case, then
// a blank, ">" or "/>", all before `end` (the end of the leaf's HTML, which holds the raw HTML
// the filter reads).
bool filtered_by_tag_filter(std::string_view page, std::size_t at, std::size_t end) {
  std::size_t i = at + 1;
  if (i < end && page[i] == '/') ++i;
  for (const std::string_view name : kFilteredTagNames) {
    const std::size_t after = i + name.size();
    if (after >= end) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) {
      same = lower_ascii(page[i + k]) == name[k];
    }
    if (!same) continue;
    const char c = page[after];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '>') {
      return true;
    }
    if (c == '/' && after + 1 < end && page[after + 1] == '>') return true;
  }
  return false;
}

// The page as a reader with GFM's tag filter writes it: the same bytes, but each filtered tag's
// "<" written as "&lt;", so that the rest of that tag is text of the page, in which a "<" opens
// a tag of its own. The renderer's own tags, text and attributes never hold such a "<" (it
// escapes them), so only raw HTML changes. Empty when the filter changes nothing.
std::string tag_filtered_page(std::string_view page, const std::vector<PageSegment>& segments,
                              std::vector<PageSegment>& filtered_segments) {
  std::string out;
  filtered_segments.clear();
  bool changed = false;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const std::size_t begin = segments[k].begin;
    const std::size_t end = k + 1 < segments.size() ? segments[k + 1].begin : page.size();
    filtered_segments.push_back({out.size(), segments[k].leaf});
    std::size_t copied = begin;
    for (std::size_t lt = page.find('<', begin); lt < end; lt = page.find('<', lt + 1)) {
      if (segments[k].leaf < 0 || !filtered_by_tag_filter(page, lt, end)) continue;
      out.append(page.substr(copied, lt - copied));
      out.append("&lt;");
      copied = lt + 1;
      changed = true;
    }
    out.append(page.substr(copied, end - copied));
  }
  if (!changed) out.clear();
  return out;
}

// None when the renderer gives nothing: what it would write cannot be judged.
std::optional<std::string> rendered(cmark_node* node, cmark_llist* extensions) {
  char* html = cmark_render_html(node, CMARK_OPT_UNSAFE, extensions);
  if (html == nullptr) return std::nullopt;
  std::string out = html;
  cmark_get_default_mem_allocator()->free(html);
  return out;
}

}  // namespace

void read_page_html(cmark_node* document, cmark_llist* extensions, Reading& reading,
                    const CpuDeadline* deadline) {
  // The page as the renderer writes it: the containers' tags and each leaf's HTML, in order.
  std::string page;
  std::vector<PageSegment> segments;
  auto put = [&](std::string_view html, int leaf) {
    if (html.empty()) return;
    if (!segments.empty() && segments.back().leaf == leaf && leaf < 0) {
      page.append(html);
      return;
    }
    segments.push_back({page.size(), leaf});
    page.append(html);
  };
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
      if (!html) {
        reading.whole = true;
        break;
      }
      cmark_node* parent = cmark_node_parent(node);
      // A table's first row of a section begins with the section's tag, the table's.
      const std::size_t section =
          parent != nullptr && is_table(parent) ? section_tag_length(*html) : 0;
      put(std::string_view(*html).substr(0, section), -1);
      put(std::string_view(*html).substr(section), leaf);
      continue;
    }
    put(container_tag(node, event == CMARK_EVENT_ENTER), -1);
  }
  cmark_iter_free(iter);
  if (reading.whole) return;
  if (!unread) {
    // The first segment begins the page; an empty page is one of the renderer's own.
    if (segments.empty()) segments.push_back({0, -1});
    // A reader with GFM's tag filter writes other bytes where a filtered tag stands: that page
    // is read as it is written, from where it first differs.
    std::vector<PageSegment> filtered_segments;
    const std::string filtered = tag_filtered_page(page, segments, filtered_segments);
    std::vector<PageVerdict> verdicts;
    if (filtered.empty()) {
      verdicts.push_back(read_page(page, segments, true, deadline));
    } else {
      auto [as_written, as_filtered] =
          read_page_and_other(page, segments, filtered, filtered_segments, true, deadline);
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
