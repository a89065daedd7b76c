/*
 * Describes how the block editor's structured arguments are read from JSON. Plain records list
 * their members, while the two variant types are tagged unions whose tag text selects the record
 * to read. The codecs in the header reach these descriptions through the accessor functions, so
 * each description is built on first use. The indent step has a handwritten codec at the end,
 * because it must fit a signed 8-bit integer.
 */
#include "editor/arguments_internal.hpp"

#include <limits>

namespace orbel::desktop::editor {

// The entry order matters beyond the written text, because this record may also arrive as an
// array: ["b1","h1","text"] fills block_id, expected_hash and markdown_source by position. All
// three are strings, so reordering the entries would misplace values without any type error.
const core::JsonRecord<EditorSelectionBlockInput>& editor_selection_block_input_record() {
  using namespace core::json;
  static const core::JsonRecord<EditorSelectionBlockInput> record{
      "EditorSelectionBlockInput",
      required("blockId", &EditorSelectionBlockInput::block_id),
      required("expectedHash", &EditorSelectionBlockInput::expected_hash),
      required("markdownSource", &EditorSelectionBlockInput::markdown_source)};
  return record;
}

// Array input is positional here too: ["b1","h1",2,5] sets start to 2 and end to 5. The record
// does not compare the two, so a start beyond the end still reads successfully.
const core::JsonRecord<BlockTaskSelectionBlockInput>& block_task_selection_block_input_record() {
  using namespace core::json;
  static const core::JsonRecord<BlockTaskSelectionBlockInput> record{
      "BlockTaskSelectionBlockInput",
      required("blockId", &BlockTaskSelectionBlockInput::block_id),
      required("expectedHash", &BlockTaskSelectionBlockInput::expected_hash),
      required("start", &BlockTaskSelectionBlockInput::start),
      required("end", &BlockTaskSelectionBlockInput::end)};
  return record;
}

// Width and height share a type and are adjacent, so swapping their entries would silently
// exchange them for array input.
const core::JsonRecord<DiagramAssetInput>& diagram_asset_input_record() {
  using namespace core::json;
  static const core::JsonRecord<DiagramAssetInput> record{
      "DiagramAssetInput",
      required("blockId", &DiagramAssetInput::block_id),
      required("sourceHash", &DiagramAssetInput::source_hash),
      required("mediaType", &DiagramAssetInput::media_type),
      required("dataBase64", &DiagramAssetInput::data_base64),
      required("width", &DiagramAssetInput::width),
      required("height", &DiagramAssetInput::height)};
  return record;
}

namespace {

// expecting() supplies the wording for what was expected when the input has the wrong shape. It
// names the variant, so the message points to the command and not just to a record.
const core::JsonRecord<SetBlockKindCommand>& set_block_kind_record() {
  using namespace core::json;
  static const core::JsonRecord<SetBlockKindCommand> record{
      "SetBlockKind", required("blockKind", &SetBlockKindCommand::block_kind),
      expecting("struct variant BlockEditorCommand::SetBlockKind")};
  return record;
}
// There are no members to list: the tag alone carries the request, and the Markdown comes with the
// selected blocks.
const core::JsonRecord<ReplaceMarkdownSourcesCommand>& replace_markdown_sources_record() {
  using namespace core::json;
  static const core::JsonRecord<ReplaceMarkdownSourcesCommand> record{
      "ReplaceMarkdownSources",
      expecting("struct variant BlockEditorCommand::ReplaceMarkdownSources")};
  return record;
}
// The delta member is read by the IndentDelta codec below, which enforces the range, so no check
// is needed here.
const core::JsonRecord<IndentListCommand>& indent_list_record() {
  using namespace core::json;
  static const core::JsonRecord<IndentListCommand> record{
      "IndentList", required("delta", &IndentListCommand::delta),
      expecting("struct variant BlockEditorCommand::IndentList")};
  return record;
}
const core::JsonRecord<SetImageLayoutCommand>& set_image_layout_record() {
  using namespace core::json;
  static const core::JsonRecord<SetImageLayoutCommand> record{
      "SetImageLayout", required("alignment", &SetImageLayoutCommand::alignment),
      required("size", &SetImageLayoutCommand::size),
      expecting("struct variant BlockEditorCommand::SetImageLayout")};
  return record;
}
const core::JsonRecord<MergeAsCodeBlockCommand>& merge_as_code_block_record() {
  using namespace core::json;
  static const core::JsonRecord<MergeAsCodeBlockCommand> record{
      "MergeAsCodeBlock", expecting("struct variant BlockEditorCommand::MergeAsCodeBlock")};
  return record;
}

// An empty text is still a present member and is accepted here; only a missing key is refused.
const core::JsonRecord<InlineTextReplacement>& inline_text_record() {
  using namespace core::json;
  static const core::JsonRecord<InlineTextReplacement> record{
      "InlineText", required("text", &InlineTextReplacement::text),
      expecting("struct variant DocumentRangeReplacement::InlineText")};
  return record;
}
const core::JsonRecord<StructuredMarkdownReplacement>& structured_markdown_record() {
  using namespace core::json;
  static const core::JsonRecord<StructuredMarkdownReplacement> record{
      "StructuredMarkdown", required("markdown", &StructuredMarkdownReplacement::markdown),
      expecting("struct variant DocumentRangeReplacement::StructuredMarkdown")};
  return record;
}
const core::JsonRecord<ParagraphBreakReplacement>& paragraph_break_record() {
  using namespace core::json;
  static const core::JsonRecord<ParagraphBreakReplacement> record{
      "ParagraphBreak", expecting("struct variant DocumentRangeReplacement::ParagraphBreak")};
  return record;
}

}  // namespace

// The tag chooses the record, and the record's type fixes which variant alternative is filled:
// {"command":"indentList","delta":-1} gives an IndentListCommand holding -1. Calling the record
// accessors inside the initializer completes their statics before the union's, so they are also
// destroyed after it. A new alternative needs both a variant entry and a tag_case.
const core::JsonTaggedUnion<BlockEditorCommand>& block_editor_command_union() {
  using namespace core::json;
  static const core::JsonTaggedUnion<BlockEditorCommand> tagged{
      "command",
      "internally tagged enum BlockEditorCommand",
      tag_case("setBlockKind", set_block_kind_record()),
      tag_case("replaceMarkdownSources", replace_markdown_sources_record()),
      tag_case("indentList", indent_list_record()),
      tag_case("setImageLayout", set_image_layout_record()),
      tag_case("mergeAsCodeBlock", merge_as_code_block_record())};
  return tagged;
}

// Works like the command union but under the key "kind": {"kind":"paragraphBreak"} is complete by
// itself, while "inlineText" also needs its text.
const core::JsonTaggedUnion<DocumentRangeReplacement>& document_range_replacement_union() {
  using namespace core::json;
  static const core::JsonTaggedUnion<DocumentRangeReplacement> tagged{
      "kind", "internally tagged enum DocumentRangeReplacement",
      tag_case("inlineText", inline_text_record()),
      tag_case("structuredMarkdown", structured_markdown_record()),
      tag_case("paragraphBreak", paragraph_break_record())};
  return tagged;
}

}  // namespace orbel::desktop::editor

namespace orbel::core {

// Takes in the whole JSON value before judging it, so an error can describe what was actually
// found. `out` is assigned only after every check has passed and keeps its old value on failure.
JsonStatus JsonCodec<desktop::editor::IndentDelta>::read(JsonIn& in,
                                                         desktop::editor::IndentDelta& out) {
  JsonValue value;
  ORBEL_TRY(in.read_value(value));
  const JsonNumber* number = value.if_number();
  // A text such as "1" and a fraction such as 1.5 both end here as type errors; integers go on to
  // the range check.
  if (number == nullptr || !number->is_integer()) {
    return std::unexpected(in.invalid_type(JsonUnexpected::of(value), "i8"));
  }
  const auto signed_value = number->as_i64();
  // The empty case is tested first because the comparisons dereference the value. An integer too
  // large for 64 bits therefore gets the same error as 128, while 127 passes.
  if (!signed_value || *signed_value < std::numeric_limits<std::int8_t>::min() ||
      *signed_value > std::numeric_limits<std::int8_t>::max()) {
    return std::unexpected(in.invalid_value(JsonUnexpected::of(value), "i8"));
  }
  // The range check above makes this narrowing lossless.
  out.value = static_cast<std::int8_t>(*signed_value);
  return {};
}

void JsonCodec<desktop::editor::IndentDelta>::write(std::string& out,
                                                    const desktop::editor::IndentDelta& value) {
  // Widens to 64 bits and reuses that integer codec, so the step is written as a number and not as
  // a character.
  JsonCodec<std::int64_t>::write(out, value.value);
}

JsonValue JsonCodec<desktop::editor::IndentDelta>::to_value(
    const desktop::editor::IndentDelta& value) {
  return JsonValue(static_cast<std::int64_t>(value.value));
}

}  // namespace orbel::core
