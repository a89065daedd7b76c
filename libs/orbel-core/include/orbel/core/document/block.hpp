#pragma once
// Block construction: every block of the system is made here, validated and hashed.

#include <expected>
#include <string>

#include "orbel/core/document/domain_error.hpp"
#include "orbel/core/document/model.hpp"

namespace orbel::core {

// Makes a block of `content`: validates it (`validate_block_content`), hashes it
// (`block_hash`), draws a fresh id with `new_uuid_v7_string` and starts at version 1; the six
// content fields are moved in unchanged. On a failed check returns its `InvalidBlock` error
// and draws no id.
std::expected<Block, DomainError> new_block(BlockContent content);

// As `new_block`, but the block's id is `id` (any text, also empty; not checked).
std::expected<Block, DomainError> new_block_with_id(std::string id, BlockContent content);

// The block content hash of a content's (or a block's) kind, content, properties and body:
// exactly what `new_block` would store as `contentHash`. Cannot fail.
std::string block_hash(const BlockContent& content);
std::string block_hash(const Block& block);

// Recomputes `block.content_hash` from the block's own fields; `version` is not touched.
void refresh_block_hash(Block& block);

}  // namespace orbel::core
