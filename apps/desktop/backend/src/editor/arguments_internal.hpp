#pragma once
// The structured arguments of the block editor commands and their JSON readers.
//
// Shapes (camelCase keys; every listed member is required, none has a default; keys that are
// not listed are ignored; a key given twice in JSON text is refused as "duplicate field `x`"):
//
//   EditorSelectionBlockInput     {"blockId", "expectedHash", "markdownSource"}   (texts)
//   BlockTaskSelectionBlockInput  {"blockId", "expectedHash", "start", "end"}     (start, end u64)
//   DiagramAssetInput             {"blockId", "sourceHash", "mediaType", "dataBase64",
//                                  "width", "height"}                            (width, height i32)
// Each of these three may also be a JSON array of its member values in that order.
//
//   BlockEditorCommand, tagged by "command":
//     "setBlockKind" {"blockKind": a block kind name}   "replaceMarkdownSources"
//     "indentList" {"delta": integer -128..127}          "setImageLayout" {"alignment", "size"}
//     "mergeAsCodeBlock"
//   DocumentRangeReplacement, tagged by "kind":
//     "inlineText" {"text"}   "structuredMarkdown" {"markdown"}   "paragraphBreak"
// A tag outside its list is "unknown variant `x`, expected one of ..."; an object without the
// tag "missing field `command`" (or `kind`). The layout texts of setImageLayout are free here;
// the command checks them.
//
// The readers have no side effects and never hand out a partial record (json_codec.hpp).

#include <cstdint>
#include <string>
#include <variant>

#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_record.hpp"
#include "orbel/core/document/model.hpp"

namespace orbel::desktop::editor {

// One selected block of `apply_editor_command`.
struct EditorSelectionBlockInput {
  std::string block_id;
  std::string expected_hash;    // the block's content hash as the editor last saw it
  std::string markdown_source;  // the block's Markdown source in the editor's current state
  friend bool operator==(const EditorSelectionBlockInput&,
                         const EditorSelectionBlockInput&) = default;
};

// A signed step of list nesting as the editor sends it: any integer from -128 through 127.
struct IndentDelta {
  std::int8_t value = 0;
  friend bool operator==(const IndentDelta&, const IndentDelta&) = default;
};

struct SetBlockKindCommand {
  core::BlockKind block_kind = core::BlockKind::Paragraph;
  friend bool operator==(const SetBlockKindCommand&, const SetBlockKindCommand&) = default;
};
struct ReplaceMarkdownSourcesCommand {
  friend bool operator==(const ReplaceMarkdownSourcesCommand&,
                         const ReplaceMarkdownSourcesCommand&) = default;
};
struct IndentListCommand {
  IndentDelta delta;
  friend bool operator==(const IndentListCommand&, const IndentListCommand&) = default;
};
struct SetImageLayoutCommand {
  std::string alignment;
  std::string size;
  friend bool operator==(const SetImageLayoutCommand&, const SetImageLayoutCommand&) = default;
};
struct MergeAsCodeBlockCommand {
  friend bool operator==(const MergeAsCodeBlockCommand&, const MergeAsCodeBlockCommand&) = default;
};

// The formatting request of `apply_editor_command`, alternatives in their fixed order.
using BlockEditorCommand = std::variant<SetBlockKindCommand, ReplaceMarkdownSourcesCommand,
                                        IndentListCommand, SetImageLayoutCommand,
                                        MergeAsCodeBlockCommand>;

struct InlineTextReplacement {
  std::string text;
  friend bool operator==(const InlineTextReplacement&, const InlineTextReplacement&) = default;
};
struct StructuredMarkdownReplacement {
  std::string markdown;
  friend bool operator==(const StructuredMarkdownReplacement&,
                         const StructuredMarkdownReplacement&) = default;
};
struct ParagraphBreakReplacement {
  friend bool operator==(const ParagraphBreakReplacement&,
                         const ParagraphBreakReplacement&) = default;
};

// What takes the place of a cut range: typed text, pasted Markdown or a paragraph break.
using DocumentRangeReplacement =
    std::variant<InlineTextReplacement, StructuredMarkdownReplacement, ParagraphBreakReplacement>;

// One selected block of the block, conversation and intent task commands.
struct BlockTaskSelectionBlockInput {
  std::string block_id;
  std::string expected_hash;
  std::uint64_t start = 0;  // where the selected part begins within the block
  std::uint64_t end = 0;    // where it ends
  friend bool operator==(const BlockTaskSelectionBlockInput&,
                         const BlockTaskSelectionBlockInput&) = default;
};

// One diagram block as the front end rendered it, for document export.
struct DiagramAssetInput {
  std::string block_id;
  std::string source_hash;
  std::string media_type;
  std::string data_base64;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const DiagramAssetInput&, const DiagramAssetInput&) = default;
};

const core::JsonRecord<EditorSelectionBlockInput>& editor_selection_block_input_record();
const core::JsonRecord<BlockTaskSelectionBlockInput>& block_task_selection_block_input_record();
const core::JsonRecord<DiagramAssetInput>& diagram_asset_input_record();
const core::JsonTaggedUnion<BlockEditorCommand>& block_editor_command_union();
const core::JsonTaggedUnion<DocumentRangeReplacement>& document_range_replacement_union();

}  // namespace orbel::desktop::editor

namespace orbel::core {

template <>
struct JsonCodec<desktop::editor::IndentDelta> {
  // An integer within -128..127; another integer "invalid value: integer `200`, expected i8",
  // another type "invalid type: ..., expected i8".
  static JsonStatus read(JsonIn& in, desktop::editor::IndentDelta& out);
  static void write(std::string& out, const desktop::editor::IndentDelta& value);
  static JsonValue to_value(const desktop::editor::IndentDelta& value);
};

template <>
struct JsonCodec<desktop::editor::EditorSelectionBlockInput>
    : JsonRecordCodec<desktop::editor::EditorSelectionBlockInput,
                      &desktop::editor::editor_selection_block_input_record> {};
template <>
struct JsonCodec<desktop::editor::BlockTaskSelectionBlockInput>
    : JsonRecordCodec<desktop::editor::BlockTaskSelectionBlockInput,
                      &desktop::editor::block_task_selection_block_input_record> {};
template <>
struct JsonCodec<desktop::editor::DiagramAssetInput>
    : JsonRecordCodec<desktop::editor::DiagramAssetInput,
                      &desktop::editor::diagram_asset_input_record> {};
template <>
struct JsonCodec<desktop::editor::BlockEditorCommand>
    : JsonTaggedCodec<desktop::editor::BlockEditorCommand,
                      &desktop::editor::block_editor_command_union> {};
template <>
struct JsonCodec<desktop::editor::DocumentRangeReplacement>
    : JsonTaggedCodec<desktop::editor::DocumentRangeReplacement,
                      &desktop::editor::document_range_replacement_union> {};

}  // namespace orbel::core
