#pragma once
// The raw HTML of the reader's tree read as a browser reads the page the reader renders.

#include <cmark-gfm.h>

#include <string_view>

#include "sharing/share_check_html.hpp"
#include "sharing/share_check_markdown.hpp"

namespace orbel::desktop::sharing::check {

// The page as the reader's HTML renderer writes it (each leaf's HTML, and the tags of the lists,
// quotes and tables around them), and again as it writes it with GFM's tag filter attached,
// each read whole in every reading a browser may take (sharing/share_check_html.hpp); both are
// shown to the pages' watcher as `reader`'s (sharing/share_check_markdown.hpp). Marks the leaves
// of `reading` that hold something local as either page holds them; a leaf that is local only
// as an earlier leaf left the page is not marked, that earlier leaf is, so that the next round
// reads it again without it. Past the deadline or the bound of readings at once, every leaf
// with raw HTML is marked unread.
void read_page_html(cmark_node* document, cmark_llist* extensions, std::string_view reader,
                    Reading& reading, const CpuDeadline* deadline);

}  // namespace orbel::desktop::sharing::check
