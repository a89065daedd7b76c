#pragma once
// Patch operations: the eight guarded edits of which every change to a document is made.
//
// Each operation names what it changes and carries the value it expects to find there (a block's
// content hash, the document's title, favourite flag, status or parent), so that an edit made
// against an outdated copy is refused when it is applied instead of overwriting newer work.
// Applying them is the patch engine's job; this module holds the values, their JSON forms and
// the equality of operation lists.
//
// JSON text form (compact; the tag first; snake_case keys; absent optional texts left out, an
// empty text written as ""):
//   {"operation":"replace_block","block_id":..,"expected_hash":..,"replacement":{BlockContent}}
//   {"operation":"insert_block",["after_block_id":..,]["expected_after_hash":..,]"block":{Block}}
//   {"operation":"delete_block","block_id":..,"expected_hash":..}
//   {"operation":"move_block","block_id":..,"expected_hash":..[,"after_block_id":..]
//                             [,"expected_after_hash":..]}
//   {"operation":"rename_document","expected_title":..,"title":..}
//   {"operation":"set_document_favorite","expected_favorite":false,"favorite":true}
//   {"operation":"set_document_status","expected_status":"active","status":"archived"}
//   {"operation":"move_document"[,"expected_parent_document_id":..][,"parent_document_id":..]}
// A list is a JSON array of these, in order of application.
//
// Reading: an object whose "operation" member may stand anywhere (a second one "duplicate field
// `operation`", none "missing field `operation`"; a name not among the eight, compared byte for
// byte, "unknown variant `x`, expected one of `replace_block`, ..."; a non-string tag "invalid
// type: ..., expected variant identifier"); the other members are the operation's, in any order:
// members of other operations and unknown keys are skipped, a repeated one is "duplicate field",
// a missing one "missing field" (optional texts: missing or null is absent). Or the positional
// form: an array of the name and the members in written order; a short one is "invalid length
// N, expected struct variant PatchOperation::DeleteBlock with 2 elements" (N the position of the
// first missing required member; optional texts may be left off the end), a long one "invalid
// length N, expected M elements in sequence". Any other JSON type is "invalid type: ...,
// expected internally tagged enum PatchOperation". Only inside content that an enclosing tagged
// record buffered is the index 0..7 taken for the name ("invalid value: integer `8`, expected
// variant index 0 <= i < 8" beyond). Errors read from text end " at line L column C".

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/document/model.hpp"

namespace orbel::core {

// Replaces the editable content of block `block_id`, which must still carry `expected_hash`; the
// block keeps its position and id.
struct ReplaceBlock {
  std::string block_id;
  std::string expected_hash;
  BlockContent replacement;
  friend bool operator==(const ReplaceBlock&, const ReplaceBlock&) = default;
};

// Inserts `block` right after the anchor block `after_block_id` (whose hash must be
// `expected_after_hash`), or first when both anchors are absent. Absent differs from "".
struct InsertBlock {
  std::optional<std::string> after_block_id;
  std::optional<std::string> expected_after_hash;
  Block block;
  friend bool operator==(const InsertBlock&, const InsertBlock&) = default;
};

struct DeleteBlock {
  std::string block_id;
  std::string expected_hash;
  friend bool operator==(const DeleteBlock&, const DeleteBlock&) = default;
};

// Moves block `block_id` right after the anchor, or first when both anchors are absent.
struct MoveBlock {
  std::string block_id;
  std::string expected_hash;
  std::optional<std::string> after_block_id;
  std::optional<std::string> expected_after_hash;
  friend bool operator==(const MoveBlock&, const MoveBlock&) = default;
};

struct RenameDocument {
  std::string expected_title;
  std::string title;
  friend bool operator==(const RenameDocument&, const RenameDocument&) = default;
};

struct SetDocumentFavorite {
  bool expected_favorite = false;
  bool favorite = false;
  friend bool operator==(const SetDocumentFavorite&, const SetDocumentFavorite&) = default;
};

struct SetDocumentStatus {
  DocumentStatus expected_status = DocumentStatus::Active;
  DocumentStatus status = DocumentStatus::Active;
  friend bool operator==(const SetDocumentStatus&, const SetDocumentStatus&) = default;
};

// Absent parent ids mean the top level; two absent ids are equal.
struct MoveDocument {
  std::optional<std::string> expected_parent_document_id;
  std::optional<std::string> parent_document_id;
  friend bool operator==(const MoveDocument&, const MoveDocument&) = default;
};

// The alternatives in their fixed order; the position (0..7) is the operation's index.
using PatchOperation = std::variant<ReplaceBlock, InsertBlock, DeleteBlock, MoveBlock,
                                    RenameDocument, SetDocumentFavorite, SetDocumentStatus,
                                    MoveDocument>;
inline constexpr std::size_t kPatchOperationCount = 8;

// "replace_block", "insert_block", ..., "move_document".
std::string_view patch_operation_name(const PatchOperation& operation);

// Appends the JSON text form of one operation, or of a list as a JSON array. Cannot fail.
void serialize_patch_operation(std::string& out, const PatchOperation& operation);
void serialize_patch_operations(std::string& out, std::span<const PatchOperation> operations);

// The JSON value form: the same members and omissions, which the tree keeps in key order.
JsonValue patch_operation_to_value(const PatchOperation& operation);
JsonValue patch_operations_to_value(std::span<const PatchOperation> operations);

// Reads one operation, or a list (a JSON array read element by element; the first refused
// element refuses the list), from the whole of `text` (only whitespace around it; nesting at
// most 127 levels) or from a parsed value. Never returns a partial value.
JsonResult<PatchOperation> deserialize_patch_operation(std::string_view text);
JsonResult<PatchOperation> deserialize_patch_operation_value(const JsonValue& value);
JsonResult<std::vector<PatchOperation>> deserialize_patch_operations(std::string_view text);
JsonResult<std::vector<PatchOperation>> deserialize_patch_operations_value(const JsonValue& value);

// True when both lists have the same length and hold, position by position, the same operation
// with equal members: texts byte for byte (absent and "" differ), properties as JSON objects
// (key order does not matter), bodies by body equality, blocks in all nine fields. Nothing is
// normalised or reordered.
bool patch_operations_eq(std::span<const PatchOperation> a, std::span<const PatchOperation> b);

// The codec other records use for members of type PatchOperation (and lists of them).
ORBEL_DECLARE_JSON_CODEC(PatchOperation)

}  // namespace orbel::core
