#pragma once
// The raw HTML of the reader's tree read as a browser reads the page the reader renders.

#include <cmark-gfm.h>

#include "sharing/share_check_markdown.hpp"

namespace orbel::desktop::sharing::check {

// Raw HTML as a browser reads the page the reader renders: each leaf with raw HTML is rendered
// as the reader's HTML renderer writes it and read on its own (a table's row inside its table),
// with a start tag after it (after the next row's start, in a table) that must come back as an
// element of its own, inside nothing the leaf opened that changes how the parser reads what
// follows (a table's parts, a select, a template): then the leaf leaves the parser as it found
// it, and the other leaves' HTML, the renderer's own, changes nothing. From a leaf that does
// not, the page is read as one, in the leaf's containers, through the leaves after it, until the
// same test finds the parser as it began; what it finds is mapped back to leaves, and the leaf
// that opened the run is withheld with them.
// Marks the leaves of `reading` in which the page holds something local.
void read_page_html(cmark_node* document, cmark_llist* extensions, Reading& reading);

}  // namespace orbel::desktop::sharing::check
