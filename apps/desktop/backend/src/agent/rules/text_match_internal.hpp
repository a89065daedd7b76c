#pragma once
// Text matching shared by the document and source searches of the document agent: full Unicode
// lower-casing, the text of a block, the two excerpt forms and the search hit of one block.
//
// Offsets count UTF-8 bytes; character limits count Unicode scalar values.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "orbel/core/document/model.hpp"
#include "orbel/core/json/json_value.hpp"

namespace orbel::desktop::agent {

// Excerpt lengths of source chunk and block search hits, and of citation candidates.
inline constexpr std::size_t kMatchExcerptChars = 240;
inline constexpr std::size_t kCitationExcerptChars = 240;

// The full Unicode lower-case mapping of `text` (language-neutral, with the final-sigma rule),
// so that "ΟΔΟΣ" becomes "οδος" and not "οδοσ". ASCII-only text takes a byte loop. Text that
// is not valid UTF-8 is lowered byte by byte in its ASCII letters only, so the result never
// gains replacement characters and offsets into it stay meaningful.
std::string lowercase_unicode(std::string_view text);

// The block's markdownSource when it has one, otherwise its content.
std::string_view block_text(const core::Block& block);

// `text` split at every run of White_Space, empty pieces dropped, joined by one space; over
// `max_chars` characters it keeps the first max_chars - 1 and appends "…" (U+2026), so it never
// exceeds `max_chars` (0 gives an empty excerpt).
std::string search_excerpt(std::string_view text, std::size_t max_chars);

// `text` trimmed of White_Space at both ends, then its first 240 characters, trimmed again when
// the cut ends on white space; inner white space kept, no ellipsis. A citation candidate's
// excerpt is this of its chunk's text.
std::string citation_excerpt(std::string_view text);

// One search hit of a block: the byte offset of the first occurrence of the query in the
// lowered block text, and the object {blockId, contentHash, excerpt, kind} (excerpt: the search
// excerpt of the block text as stored, at most 240 characters; kind: the kind's name).
struct BlockSearchHit {
  std::size_t offset = 0;
  core::JsonValue value;
};

// The hit of `block` for `lowered_query` (already lowered with `lowercase_unicode` by the
// caller), or nothing when the lowered block text does not contain it. An empty query matches
// at offset 0.
std::optional<BlockSearchHit> match_search_block(const core::Block& block,
                                                 std::string_view lowered_query);

}  // namespace orbel::desktop::agent
