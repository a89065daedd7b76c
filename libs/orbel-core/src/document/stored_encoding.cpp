// The stored encoding is the model's JSON form, so everything here goes through the model's
// codecs; this file only names the entry points that storage and sync call.

#include "orbel/core/document/stored_encoding.hpp"

#include "orbel/core/crypto/crypto.hpp"

namespace orbel::core {

void serialize_document(std::string& out, const Document& document) {
  JsonCodec<Document>::write(out, document);
}

void serialize_block(std::string& out, const Block& block) { JsonCodec<Block>::write(out, block); }

void serialize_block_content(std::string& out, const BlockContent& content) {
  JsonCodec<BlockContent>::write(out, content);
}

void serialize_document_status(std::string& out, DocumentStatus status) {
  JsonCodec<DocumentStatus>::write(out, status);
}

void serialize_block_kind(std::string& out, BlockKind kind) {
  JsonCodec<BlockKind>::write(out, kind);
}

void serialize_blocks(std::string& out, std::span<const Block> blocks) {
  out.push_back('[');
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i != 0) out.push_back(',');
    JsonCodec<Block>::write(out, blocks[i]);
  }
  out.push_back(']');
}

void serialize_block_properties(std::string& out, const JsonObject& properties) {
  JsonCodec<JsonObject>::write(out, properties);
}

std::string document_status_json(DocumentStatus status) {
  std::string out;
  serialize_document_status(out, status);
  return out;
}

std::string block_kind_json(BlockKind kind) {
  std::string out;
  serialize_block_kind(out, kind);
  return out;
}

std::string document_blocks_sha256_hex(std::span<const Block> blocks) {
  std::string text;
  serialize_blocks(text, blocks);
  return sha256_hex(text);
}

JsonResult<Document> deserialize_document(std::string_view text) {
  return read_json<Document>(text);
}
JsonResult<Block> deserialize_block(std::string_view text) { return read_json<Block>(text); }
JsonResult<BlockContent> deserialize_block_content(std::string_view text) {
  return read_json<BlockContent>(text);
}

namespace {

// A whole column text holding one enumeration value. The text is read as one JSON value first and
// the value then by the value-tree rules, so that a column holding a number, null or a list is
// refused naming what it holds ("invalid type: integer `0`, expected string or map") instead of
// with a bare "expected value". Refusals of the value get the place where the value ended.
template <class E>
JsonResult<E> read_enumeration_column(std::string_view text) {
  E out{};
  ORBEL_TRY(read_json_text(
      text, {},
      [](JsonIn& in, void* target) -> JsonStatus {
        JsonValue value;
        ORBEL_TRY(in.read_value(value));
        auto decoded = ORBEL_TRY(read_json_value<E>(value));
        *static_cast<E*>(target) = decoded;
        return {};
      },
      &out));
  return out;
}

}  // namespace

JsonResult<DocumentStatus> deserialize_document_status(std::string_view text) {
  return read_enumeration_column<DocumentStatus>(text);
}
JsonResult<BlockKind> deserialize_block_kind(std::string_view text) {
  return read_enumeration_column<BlockKind>(text);
}
JsonResult<JsonObject> deserialize_block_properties(std::string_view text) {
  return read_json<JsonObject>(text);
}

JsonResult<Document> deserialize_document_value(const JsonValue& value) {
  return read_json_value<Document>(value);
}
JsonResult<Block> deserialize_block_value(const JsonValue& value) {
  return read_json_value<Block>(value);
}
JsonResult<BlockContent> deserialize_block_content_value(const JsonValue& value) {
  return read_json_value<BlockContent>(value);
}
JsonResult<DocumentStatus> deserialize_document_status_value(const JsonValue& value) {
  return read_json_value<DocumentStatus>(value);
}
JsonResult<BlockKind> deserialize_block_kind_value(const JsonValue& value) {
  return read_json_value<BlockKind>(value);
}

JsonResult<InlineNode> deserialize_inline_node_value(const JsonValue& value) {
  return read_json_value<InlineNode>(value);
}
JsonResult<TableCell> deserialize_table_cell_value(const JsonValue& value) {
  return read_json_value<TableCell>(value);
}
JsonResult<SourceRange> deserialize_source_range_value(const JsonValue& value) {
  return read_json_value<SourceRange>(value);
}

JsonResult<Block> visit_block_map_value(const JsonObject& members) {
  // The value reader walks the object's members as they are; wrapping costs one copy, which
  // this rarely used entry point can afford.
  return read_json_value<Block>(JsonValue(members));
}

}  // namespace orbel::core
