#pragma once
// The stored JSON of documents, blocks, block contents, statuses and kinds: what the workspace
// database keeps in its columns and what sync snapshots embed. Stored and exchanged hashes are
// taken over these bytes, so every byte is fixed.
//
// The forms are the model's own (model.hpp), written and read by the same record declarations:
//   Block     {"id":..,"kind":"paragraph","content":..,"properties":{..},"version":1,
//              "contentHash":..[,"originalMarkdown":..][,"markdownSource":..][,"body":{..}]}
//   BlockContent  the same without id, version and contentHash
//   Document  {"id":..,"workspaceId":..[,"parentDocumentId":..][,"notebookId":..],"title":..,
//              "revision":3,"status":"active","isFavorite":false,"blocks":[..],
//              "createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00.250Z"}
//   status_json / kind_json columns: the name with its quotation marks, "archived", "codeBlock".
// Compact, members in that order, absent optional members left out (never null), `properties`
// in byte order of its keys, the compact writer's escapes, timestamps in UTC with the fewest of
// 0/3/6/9 fraction digits.
//
// The readers take the keyed form (members in any order, unknown keys skipped, a repeated key
// "duplicate field `x`", the first missing required key in table order "missing field `x`",
// `properties` {} and `isFavorite` false when missing but refused when null, optional members
// absent when missing or null) and the positional form (an array of the members in order;
// short: "invalid length N, expected struct Block with 9 elements" at the first missing
// required position; long: "trailing characters" from text, "invalid length L, expected fewer
// elements in array" from a value). Statuses and kinds are names, compared byte for byte, or
// {"name":null}. Timestamps are RFC 3339 with any offset, converted to UTC. They check shape
// only: no id form, no hash recomputation, no size limit (that is block validation's).
//
// Text readers read straight from the whole text: only whitespace may stand around the value
// ("trailing characters"), nesting is limited to 127 levels ("recursion limit exceeded"), and
// every refusal ends " at line L column C". Value readers carry no position.

#include <span>
#include <string>
#include <string_view>

#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/document/model.hpp"

namespace orbel::core {

// Writers: each appends the compact text of one value to `out`. None can fail.
void serialize_document(std::string& out, const Document& document);
void serialize_block(std::string& out, const Block& block);
void serialize_block_content(std::string& out, const BlockContent& content);
void serialize_document_status(std::string& out, DocumentStatus status);
void serialize_block_kind(std::string& out, BlockKind kind);
// A JSON array of the blocks in the given order: "[", the blocks separated by ",", "]".
void serialize_blocks(std::string& out, std::span<const Block> blocks);
// The `properties_json` column: the properties object, keys in byte order.
void serialize_block_properties(std::string& out, const JsonObject& properties);

// The column texts of `status_json` and `kind_json`, e.g. "\"archived\"" (quotes included).
std::string document_status_json(DocumentStatus status);
std::string block_kind_json(BlockKind kind);

// The blocks hash of a document snapshot: 64 lowercase hexadecimal digits of the SHA-256 of
// `serialize_blocks(blocks)`.
std::string document_blocks_sha256_hex(std::span<const Block> blocks);

// Text readers (see the top of this file). Each returns the value or the first refusal.
JsonResult<Document> deserialize_document(std::string_view text);
JsonResult<Block> deserialize_block(std::string_view text);
JsonResult<BlockContent> deserialize_block_content(std::string_view text);
JsonResult<DocumentStatus> deserialize_document_status(std::string_view text);
JsonResult<BlockKind> deserialize_block_kind(std::string_view text);
// The `properties_json` column: a JSON object of any values (a repeated key keeps the later).
JsonResult<JsonObject> deserialize_block_properties(std::string_view text);

// Readers of values parsed before. An enumeration given as an object must have exactly one key
// ("invalid value: map, expected map with a single key"); any type but a string or an object is
// "invalid type: ..., expected string or map". The two enumeration column readers above follow
// these rules too, with the position of the value's end added.
JsonResult<Document> deserialize_document_value(const JsonValue& value);
JsonResult<Block> deserialize_block_value(const JsonValue& value);
JsonResult<BlockContent> deserialize_block_content_value(const JsonValue& value);
JsonResult<DocumentStatus> deserialize_document_status_value(const JsonValue& value);
JsonResult<BlockKind> deserialize_block_kind_value(const JsonValue& value);
// The parts of a block body on their own, by the rules of inline_node.hpp and block_body.hpp:
// an inline node (`node` and `sourceRange` required, `children` missing is none, null refused),
// a table cell (`inlines` required) and a source range (`start`, `end`: u64 integers).
JsonResult<InlineNode> deserialize_inline_node_value(const JsonValue& value);
JsonResult<TableCell> deserialize_table_cell_value(const JsonValue& value);
JsonResult<SourceRange> deserialize_source_range_value(const JsonValue& value);

// A block from the members of an already parsed JSON object, by the keyed-form rules.
JsonResult<Block> visit_block_map_value(const JsonObject& members);

}  // namespace orbel::core
