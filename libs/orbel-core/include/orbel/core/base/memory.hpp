#pragma once
// How the process allocator treats large buffers.

namespace orbel::core {

// Takes large buffers (the JSON answer of a document of tens of thousands of blocks, its copies)
// from the heap and keeps the pages of freed ones mapped for the next use, up to 256 MiB.
// Otherwise every allocation above glibc's threshold (at most 32 MiB) is mapped afresh and
// unmapped on free, so a growing answer touches about twice its size in fresh pages, each a
// page fault, on every edit. Call once, first thing in the process. Answers whether the
// allocator took the settings (false where there is no such allocator).
bool keep_large_buffers_mapped();

}  // namespace orbel::core
