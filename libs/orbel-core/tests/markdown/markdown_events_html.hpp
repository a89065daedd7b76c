#pragma once
// Test-only: renders a Markdown event stream as CommonMark's reference HTML, so the parser can be
// checked against the CommonMark examples. Not part of the product.

#include <string>
#include <vector>

#include "orbel/core/markdown/markdown_events.hpp"

namespace orbel::core::testing {

// Needs a well-formed stream (every kStart closed by its kEnd, in order), as
// `parse_markdown_event_stream` gives. Strikethrough renders as <del>, math as <span class="math">.
std::string render_markdown_events_html(const std::vector<MarkdownEvent>& events);

}  // namespace orbel::core::testing
