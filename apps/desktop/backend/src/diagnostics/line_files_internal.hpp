#pragma once
// What the appenders of the diagnostics line files ("diagnostics.jsonl", "model-debug.jsonl")
// share: each line is one record and its "\n", and a new record never continues a line that an
// earlier append left unfinished.
//
// A write can stop half way (a full disk, the process ending under it) and leave the start of a
// record without its "\n". Gluing the next record to that rest would spoil both, so an append
// that finds such a tail first ends it with "\n", in the same write as its own line: only the
// cut record is lost, and the readers pass over the one line they cannot read. The tail is kept
// rather than cut off: the files are only ever appended to (rotation aside), all through the
// file seam, and no bytes another writer may have just added are ever taken away.

#include <cstdint>
#include <string>

namespace orbel::desktop::diagnostics {

// Whether the regular file at `path`, `size` bytes long by a check just made, ends in a line
// that lacks its "\n". Reads only the last byte. An empty file has no such line. When that byte
// cannot be read the answer is yes: a needless "\n" costs an empty line, which readers pass
// over, while a missing one costs two records. Does not follow a final symbolic link.
bool ends_in_unfinished_line(const std::string& path, std::uint64_t size);

}  // namespace orbel::desktop::diagnostics
