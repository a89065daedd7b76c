#pragma once
// Structured block bodies: what a block keeps beside its plain text (the inline tree of a text
// block, the text and language of a code block, a table's alignments and cells, the source of a
// math or raw block).
//
// The written form (`serialize_block_body`) is hashed with the block, so it is byte-exact: the
// tag first, then every field in declared order, nothing left out, never null:
//   {"kind":"inlineContent","inlines":[...]}
//   {"kind":"codeContent","text":"x","language":""}
//   {"kind":"tableContent","alignments":["left"],"rows":[[{"inlines":[]}]]}
//   {"kind":"mathContent","source":"x"}   {"kind":"rawContent","source":"x"}
//
// Reading (`deserialize_block_body`, JsonCodec<BlockBody>): an object tagged by "kind" (the tag
// anywhere; a second one "duplicate field `kind`", none "missing field `kind`"; unknown names
// "unknown variant"; fields required, unknown members skipped, null refused), or an array of the
// tag and the fields by position (a short one "invalid length N, expected struct variant
// BlockBody::CodeContent with 2 elements" and the like, a long one "invalid length N, expected
// M elements in sequence"); anything else "invalid type: ..., expected internally tagged enum
// BlockBody". The tag is a name, except inside content buffered by an enclosing tagged record
// (a block inside a patch operation), where the variant's number 0..4 is taken too ("variant
// index 0 <= i < 5" beyond); elsewhere a number is "invalid type: ..., expected variant
// identifier". Alignments are names, or one-key objects whose value is null or {} ("map with a
// single key", "unit", "string or map"). Cells are {"inlines":[...]} or [[...]] ("struct
// TableCell", "struct TableCell with 1 element"). Reading checks no rule of block validation.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orbel/core/document/inline_node.hpp"
#include "orbel/core/json/json_codec.hpp"

namespace orbel::core {

// The alignment of one table column. JSON names "none", "left", "center", "right".
enum class TableAlignment : std::uint8_t { None, Left, Center, Right };
std::string_view table_alignment_name(TableAlignment alignment);

// One cell of a table row.
struct TableCell {
  std::vector<InlineNode> inlines;
  friend bool operator==(const TableCell&, const TableCell&) = default;
};

// The five variants, in their fixed order (the order gives each its number).
struct InlineContent {
  std::vector<InlineNode> inlines;
  friend bool operator==(const InlineContent&, const InlineContent&) = default;
};
struct CodeContent {
  std::string text;
  std::string language;  // always present, may be empty
  friend bool operator==(const CodeContent&, const CodeContent&) = default;
};
struct TableContent {
  std::vector<TableAlignment> alignments;    // one per column
  std::vector<std::vector<TableCell>> rows;  // a parsed table's header row comes first
  friend bool operator==(const TableContent&, const TableContent&) = default;
};
struct MathContent {
  std::string source;
  friend bool operator==(const MathContent&, const MathContent&) = default;
};
struct RawContent {
  std::string source;
  friend bool operator==(const RawContent&, const RawContent&) = default;
};

// A plain value: copies share nothing. Equality is variant and field equality, inline nodes by
// `inline_node_eq`.
using BlockBody = std::variant<InlineContent, CodeContent, TableContent, MathContent, RawContent>;

// The tag name: "inlineContent", "codeContent", "tableContent", "mathContent", "rawContent".
std::string_view block_body_kind_name(const BlockBody& body);

// Appends the written form. Cannot fail.
void serialize_block_body(std::string& out, const BlockBody& body);
std::string serialize_block_body(const BlockBody& body);

// Reads a body from JSON text (nesting limit 127, positions in errors), or from a value tree
// (no positions).
JsonResult<BlockBody> deserialize_block_body(std::string_view text);
JsonResult<BlockBody> deserialize_block_body_value(const JsonValue& value);

// The value-tree form: the same members, which the tree then keeps in key order ("inlines",
// "kind"; "kind", "language", "text"; "alignments", "kind", "rows"; "kind", "source").
JsonValue block_body_to_value(const BlockBody& body);

ORBEL_DECLARE_JSON_CODEC(TableAlignment)
ORBEL_DECLARE_JSON_CODEC(TableCell)
ORBEL_DECLARE_JSON_CODEC(BlockBody)

}  // namespace orbel::core
