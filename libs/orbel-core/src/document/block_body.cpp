// Structured block bodies: their record declarations and entry points.

#include "orbel/core/document/block_body.hpp"

#include <array>

#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

namespace {

// Declares the JSON form of block bodies, table cells and table alignments once, and uses each
// declaration for reading, writing and conversion to a value tree. A body is an object whose
// "kind" member holds one of these names and selects the record for its other members. The names
// stand in the order of the BlockBody alternatives, because block_body_kind_name uses the variant
// index to look them up. The public functions and the codecs are thin entry points that hold no
// rules of their own.
constexpr std::array<std::string_view, 5> kBodyNames = {
    "inlineContent", "codeContent", "tableContent", "mathContent", "rawContent"};

// The names are given without their enumerators, so they are matched by position and must keep the
// order of TableAlignment.
const JsonEnum<TableAlignment>& table_alignment_enum() {
  static const JsonEnum<TableAlignment> alignments({"none", "left", "center", "right"},
                                                   JsonEnumOptions{.accept_empty_object = true});
  return alignments;
}

// The record is built on first use, which makes it usable even from code that runs during another
// file's static initialisation.
const JsonRecord<TableCell>& table_cell_record() {
  using namespace json;
  static const JsonRecord<TableCell> record{"TableCell", required("inlines", &TableCell::inlines)};
  return record;
}

// The five variant records are static like the union itself, so they last as long as it does. Each
// is named "BlockBody", and only its expecting text tells which variant was being read.
const JsonTaggedUnion<BlockBody>& block_body_union() {
  using namespace json;
  static const JsonRecord<InlineContent> inline_content{
      "BlockBody", expecting("struct variant BlockBody::InlineContent"),
      required("inlines", &InlineContent::inlines)};
  static const JsonRecord<CodeContent> code_content{
      "BlockBody", expecting("struct variant BlockBody::CodeContent"),
      required("text", &CodeContent::text), required("language", &CodeContent::language)};
  static const JsonRecord<TableContent> table_content{
      "BlockBody", expecting("struct variant BlockBody::TableContent"),
      required("alignments", &TableContent::alignments), required("rows", &TableContent::rows)};
  static const JsonRecord<MathContent> math_content{
      "BlockBody", expecting("struct variant BlockBody::MathContent"),
      required("source", &MathContent::source)};
  static const JsonRecord<RawContent> raw_content{"BlockBody",
                                                  expecting("struct variant BlockBody::RawContent"),
                                                  required("source", &RawContent::source)};
  // The tag decides which record reads the rest: {"kind":"mathContent","source":"x"} goes to
  // math_content and gives a MathContent whose source is "x". Each name must stay paired with the
  // record of the same variant.
  static const JsonTaggedUnion<BlockBody> bodies{"kind",
                                                 "internally tagged enum BlockBody",
                                                 tag_case(kBodyNames[0], inline_content),
                                                 tag_case(kBodyNames[1], code_content),
                                                 tag_case(kBodyNames[2], table_content),
                                                 tag_case(kBodyNames[3], math_content),
                                                 tag_case(kBodyNames[4], raw_content)};
  return bodies;
}

}  // namespace

std::string_view table_alignment_name(TableAlignment alignment) {
  return table_alignment_enum().name_of(alignment);
}

// A body holding the second alternative has index 1 and is named "codeContent". A new alternative
// needs its name at the same position in the array.
std::string_view block_body_kind_name(const BlockBody& body) { return kBodyNames[body.index()]; }

void serialize_block_body(std::string& out, const BlockBody& body) {
  block_body_union().write(out, body);
}

std::string serialize_block_body(const BlockBody& body) {
  // Starting from an empty string means the result holds this body and nothing else.
  std::string out;
  serialize_block_body(out, body);
  return out;
}

// Takes JSON text, while the _value form below takes a tree that has already been parsed.
JsonResult<BlockBody> deserialize_block_body(std::string_view text) {
  return read_json<BlockBody>(text);
}

JsonResult<BlockBody> deserialize_block_body_value(const JsonValue& value) {
  return read_json_value<BlockBody>(value);
}

// Builds a JSON tree directly, with no detour through text.
JsonValue block_body_to_value(const BlockBody& body) { return block_body_union().to_value(body); }

// The three functions of this codec share one declaration, so a name added there is known to all
// of them at once.
JsonStatus JsonCodec<TableAlignment>::read(JsonIn& in, TableAlignment& out) {
  return table_alignment_enum().read(in, out);
}
void JsonCodec<TableAlignment>::write(std::string& out, const TableAlignment& value) {
  table_alignment_enum().write(out, value);
}
JsonValue JsonCodec<TableAlignment>::to_value(const TableAlignment& value) {
  return table_alignment_enum().to_value(value);
}

// A cell is an object with the single required member "inlines", so a bare list of inline nodes is
// not a cell.
JsonStatus JsonCodec<TableCell>::read(JsonIn& in, TableCell& out) {
  return table_cell_record().read(in, out);
}
void JsonCodec<TableCell>::write(std::string& out, const TableCell& value) {
  table_cell_record().write(out, value);
}
JsonValue JsonCodec<TableCell>::to_value(const TableCell& value) {
  return table_cell_record().to_value(value);
}

// Uses the same union as serialize_block_body, so a body has one written form whether it is
// written through the codec or on its own.
JsonStatus JsonCodec<BlockBody>::read(JsonIn& in, BlockBody& out) {
  return block_body_union().read(in, out);
}
void JsonCodec<BlockBody>::write(std::string& out, const BlockBody& value) {
  block_body_union().write(out, value);
}
JsonValue JsonCodec<BlockBody>::to_value(const BlockBody& value) {
  return block_body_union().to_value(value);
}

}  // namespace orbel::core
