#pragma once
// The raw HTML of the reader's tree read as a browser reads the page the reader renders.

#include <cmark-gfm.h>

#include "sharing/share_check_markdown.hpp"

namespace orbel::desktop::sharing::check {

// Raw HTML as a browser reads the page the reader renders: each leaf with raw HTML is rendered
// as the reader's HTML renderer writes it and parsed on its own, which is how the page reads it
// as long as each such leaf leaves the tokenizer as it found it (no tag, comment or raw text
// element still open: the other leaves' HTML is the renderer's own, which changes nothing
// then). From the first leaf that does not, the rest of the page is parsed as one, every leaf
// and container in it, and what it finds is mapped back to leaves.
// Marks the leaves of `reading` in which the page holds something local.
void read_page_html(cmark_node* document, cmark_llist* extensions, Reading& reading);

}  // namespace orbel::desktop::sharing::check
