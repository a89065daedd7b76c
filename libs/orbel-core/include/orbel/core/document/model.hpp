#pragma once
// The block document model: a Document is an ordered list of typed Blocks; the editable part of
// a block is a BlockContent; a DocumentSummary is a document without its blocks.
//
// All types are plain values that own their text; a copy is a deep copy. Ids are opaque text
// (the model never checks their form); ids the system makes come from `new_uuid_v7_string`.
//
// JSON forms (JsonCodec specialisations below; compact, members in this order, absent optional
// members left out, never null; `properties` always written, keys in byte order):
//   BlockContent     kind, content, properties, [originalMarkdown], [markdownSource], [body]
//   Block            id, kind, content, properties, version, contentHash,
//                    [originalMarkdown], [markdownSource], [body]
//   Document         id, workspaceId, [parentDocumentId], [notebookId], title, revision,
//                    status, isFavorite, blocks, createdAt, updatedAt
//   DocumentSummary  id, workspaceId, [parentDocumentId], [notebookId], title, revision,
//                    status, isFavorite, updatedAt
//   BlockKind, DocumentStatus: the name as a string ("codeBlock", "archived").
//   Timestamps: RFC 3339 in UTC with the fewest of 0/3/6/9 fraction digits, ending in Z.
// Readers: members in any order, unknown members skipped, a repeated member refused
// ("duplicate field `x`"), a missing required one refused ("missing field `x`"); `properties`
// defaults to {} and `isFavorite` to false, but null for either is a wrong type; the optional
// members read null as absent; the positional array form is accepted; kinds and statuses also
// read from {"name":null}. The Block reader does not check `contentHash`. Timestamps are read
// from RFC 3339 text with any offset and converted to UTC.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/document/block_body.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/base/time.hpp"

namespace orbel::core {

// The sixteen kinds, in their fixed order (the position is the kind's variant index).
enum class BlockKind : std::uint8_t {
  Paragraph,
  Heading1,
  Heading2,
  Heading3,
  Heading4,
  Heading5,
  Heading6,
  UnorderedListItem,
  OrderedListItem,
  Todo,
  Quote,
  CodeBlock,
  Table,
  ThematicBreak,
  Image,
  FileReference,
};
inline constexpr std::size_t kBlockKindCount = 16;
// "paragraph", "heading1".."heading6", "unorderedListItem", "orderedListItem", "todo", "quote",
// "codeBlock", "table", "thematicBreak", "image", "fileReference".
std::string_view block_kind_name(BlockKind kind);
std::optional<BlockKind> block_kind_from_name(std::string_view name);

// A document's lifecycle state.
enum class DocumentStatus : std::uint8_t { Active, Archived, Deleted };
std::string_view document_status_name(DocumentStatus status);
std::optional<DocumentStatus> document_status_from_name(std::string_view name);

// The editable part of a block: what editors, parsers and patch operations hand to `new_block`.
// The rules on its texts and body are those of `validate_block_content`.
struct BlockContent {
  BlockKind kind = BlockKind::Paragraph;
  std::string content;    // plain text; equals the body's projection when a body is present
  JsonObject properties;  // free-form; keys kept in byte order
  std::optional<std::string> original_markdown;  // the imported fragment, as it stood
  std::optional<std::string> markdown_source;    // the block's canonical Markdown source
  std::optional<BlockBody> body;

  friend bool operator==(const BlockContent&, const BlockContent&) = default;
};

// A block of a document. Invariant kept by the code that changes blocks (not by this type):
// `content_hash` is the block content hash of `kind`, `content`, `properties` and `body`
// (block.hpp: `new_block`, `refresh_block_hash`).
struct Block {
  std::string id;
  BlockKind kind = BlockKind::Paragraph;
  std::string content;
  JsonObject properties;
  std::int64_t version = 0;  // 1 for a new block
  std::string content_hash;  // 64 lowercase hexadecimal digits, no prefix
  std::optional<std::string> original_markdown;
  std::optional<std::string> markdown_source;
  std::optional<BlockBody> body;

  friend bool operator==(const Block&, const Block&) = default;
};

struct Document {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> parent_document_id;
  std::optional<std::string> notebook_id;
  std::string title;
  std::int64_t revision = 0;  // the revision change sets are checked against
  DocumentStatus status = DocumentStatus::Active;
  bool is_favorite = false;
  std::vector<Block> blocks;  // in document order
  Timestamp created_at;
  Timestamp updated_at;

  friend bool operator==(const Document&, const Document&) = default;
};

// A document without `blocks` and `created_at`; listings carry these.
struct DocumentSummary {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> parent_document_id;
  std::optional<std::string> notebook_id;
  std::string title;
  std::int64_t revision = 0;
  DocumentStatus status = DocumentStatus::Active;
  bool is_favorite = false;
  Timestamp updated_at;

  friend bool operator==(const DocumentSummary&, const DocumentSummary&) = default;
};

// A deep copy of the block's kind, content, properties, originalMarkdown, markdownSource and
// body; id, version and contentHash are left behind.
BlockContent block_content_of(const Block& block);

// The first block whose id equals `id` byte for byte, or null. The pointer is valid while the
// document's block list is not changed.
const Block* find_block(const Document& document, std::string_view id);
Block* find_block(Document& document, std::string_view id);

// The summary of a document (deep copies of its fields but blocks and createdAt).
DocumentSummary document_summary_of(const Document& document);

// Codecs. Timestamps are written with `format_rfc3339_auto` and read with `parse_rfc3339`
// ("invalid type: ..., expected an RFC 3339 formatted date and time string"; a malformed text is refused
// with the time reader's description).
ORBEL_DECLARE_JSON_CODEC(Timestamp)

ORBEL_DECLARE_JSON_CODEC(BlockKind)
ORBEL_DECLARE_JSON_CODEC(DocumentStatus)
ORBEL_DECLARE_JSON_CODEC(BlockContent)
ORBEL_DECLARE_JSON_CODEC(Block)
ORBEL_DECLARE_JSON_CODEC(Document)
ORBEL_DECLARE_JSON_CODEC(DocumentSummary)

}  // namespace orbel::core
