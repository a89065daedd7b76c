#pragma once
// Test-only: checks the structural promises of a Markdown event stream (shared by the tests and
// the fuzz target).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/markdown/markdown_events.hpp"

namespace orbel::core::testing {

// Returns "" when `events` is well formed for `text`: Start and End balanced with equal tags and
// ranges, every range within the text and within its open container, leaves in increasing
// non-overlapping order, no two Text events in a row, the inline tree (containers and leaves) no
// deeper than kMarkdownMaxInlineDepth. Otherwise a description of the first fault.
inline std::string check_markdown_events(std::string_view text,
                                         const std::vector<MarkdownEvent>& events) {
  std::vector<const MarkdownEvent*> open;
  std::size_t last_leaf_end = 0;
  int inline_depth = 0;
  bool previous_was_text = false;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const MarkdownEvent& e = events[i];
    const std::string at = "event " + std::to_string(i) + ": ";
    if (e.start > e.end || e.end > text.size()) return at + "range outside the text";
    if (!open.empty() && (e.start < open.back()->start || e.end > open.back()->end))
      return at + "range outside its container";
    const bool is_inline_container = e.tag >= MarkdownTag::kEmphasis;
    switch (e.kind) {
      case MarkdownEventKind::kStart:
        open.push_back(&e);
        if (is_inline_container && ++inline_depth > kMarkdownMaxInlineDepth)
          return at + "inline nesting deeper than the cap";
        previous_was_text = false;
        break;
      case MarkdownEventKind::kEnd:
        if (open.empty() || open.back()->tag != e.tag || open.back()->start != e.start ||
            open.back()->end != e.end)
          return at + "End does not match its Start";
        open.pop_back();
        if (is_inline_container) --inline_depth;
        previous_was_text = false;
        break;
      default:
        if (e.start < last_leaf_end) return at + "leaf overlaps the previous leaf";
        if (e.kind == MarkdownEventKind::kText && previous_was_text)
          return at + "two Text events in a row";
        // A leaf sits one level below its innermost container.
        if (inline_depth + 1 > kMarkdownMaxInlineDepth) return at + "leaf deeper than the cap";
        previous_was_text = e.kind == MarkdownEventKind::kText;
        last_leaf_end = e.end;
    }
  }
  if (!open.empty()) return "unclosed container";
  return "";
}

}  // namespace orbel::core::testing
