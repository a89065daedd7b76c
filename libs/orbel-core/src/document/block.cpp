// Block construction.

#include "orbel/core/document/block.hpp"

#include <utility>

#include "orbel/core/document/block_validation.hpp"
#include "orbel/core/document/hash.hpp"
#include "orbel/core/base/ids.hpp"

namespace orbel::core {

namespace {

// The block of `content` under `id`, once the content is known to be valid.
Block make_block(std::string id, BlockContent&& content) {
  // The hash has to be taken before the return statement, whose moves empty the fields it reads.
  std::string hash = block_hash(content);
  return Block{std::move(id),
               content.kind,
               std::move(content.content),
               std::move(content.properties),
               1,
               std::move(hash),
               std::move(content.original_markdown),
               std::move(content.markdown_source),
               std::move(content.body)};
}

}  // namespace

std::expected<Block, DomainError> new_block(BlockContent content) {
  // Invalid content returns its error here, before an id is generated.
  ORBEL_TRY(validate_block_content(content));
  return make_block(new_uuid_v7_string(), std::move(content));
}

// Takes the id as given: only the content is validated, so the caller answers for the id's form
// and uniqueness.
std::expected<Block, DomainError> new_block_with_id(std::string id, BlockContent content) {
  ORBEL_TRY(validate_block_content(content));
  return make_block(std::move(id), std::move(content));
}

// Covers kind, content, properties and body. The original Markdown and the Markdown source are
// left out, so blocks that differ only in those hash alike.
std::string block_hash(const BlockContent& content) {
  return structured_block_hash(content.kind, content.content, content.properties, content.body);
}

std::string block_hash(const Block& block) {
  return structured_block_hash(block.kind, block.content, block.properties, block.body);
}

// Nothing updates content_hash by itself, so this must follow any change to a hashed field. It
// does not validate the block again.
void refresh_block_hash(Block& block) { block.content_hash = block_hash(block); }

}  // namespace orbel::core
