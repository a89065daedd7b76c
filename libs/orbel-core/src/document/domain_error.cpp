/*
 * Builds the domain's error values and turns them into text. The factories start from of(), which
 * sets only the kind, and then fill the fields that this kind uses; to_string() and debug_string()
 * later read the same fields back. shape_of() joins the two sides: with_text() asks it where to
 * store a text, and debug_string() asks it which fields to print. A kind therefore has to be
 * described alike in the name table, in shape_of() and in the message switch, or its text is
 * stored in one field and printed from another.
 */
#include "orbel/core/document/domain_error.hpp"

#include <array>
#include <string>
#include <utility>

namespace orbel::core {

namespace {

using Kind = DomainError::Kind;

// Indexed by the numeric value of the kind, so the names must stand in the order of the
// enumerators. Too many entries fail to compile, while too few leave empty names at the end.
constexpr std::array<std::string_view, DomainError::kKindCount> kNames = {
    "InvalidBlock",
    "DocumentNotFound",
    "BlockNotFound",
    "DuplicateTarget",
    "BlockAlreadyExists",
    "InvalidBlockAnchor",
    "NoOpBlockMove",
    "EmptyDocument",
    "DuplicateDocumentMetadata",
    "DocumentOutOfScope",
    "BlockOutOfScope",
    "RenameOutOfScope",
    "FavoriteOutOfScope",
    "MoveDocumentOutOfScope",
    "ArchiveDocumentOutOfScope",
    "DeleteDocumentOutOfScope",
    "InsertBlockOutOfScope",
    "MoveBlockOutOfScope",
    "DeleteBlockOutOfScope",
    "LargeDeleteRequiresConfirmation",
    "StaleBlockHash",
    "StaleDocumentTitle",
    "InvalidDocumentTitle",
    "StaleDocumentFavorite",
    "NoOpDocumentFavorite",
    "StaleDocumentStatus",
    "NoOpDocumentStatus",
    "StaleDocumentParent",
    "NoOpDocumentMove",
    "RevisionConflict",
    "ChangeSetDocumentMismatch",
    "NonTargetChanged",
    "EmptyPatch",
    "TooManyPatchOperations",
    "ScopeNotFrozen",
    "DocumentReadOutOfScope",
    "BlockReadOutOfScope",
    "SourceFileReadOutOfScope",
    "StaleReadSourceFile",
    "InvalidSourceFile",
    "InvalidSourceChunk",
    "InvalidSourceCitation",
    "StaleReadDocument",
    "StaleReadBlock",
    "InvalidTaskScope",
    "InvalidTaskTransition",
    "TaskAttemptOverflow",
    "InvalidAgentRun",
    "InvalidResourceWorkspace",
    "EmptyTaskMessage",
    "InvalidTaskMessage",
    "InvalidTaskMessageSequence",
    "RevisionOverflow",
    "BlockVersionOverflow",
};
// Ties the table size to the last enumerator: a kind added after BlockVersionOverflow breaks the
// build once kKindCount is raised, until this line names the new last kind. It compares counts
// only, so two swapped names pass unnoticed.
static_assert(static_cast<std::size_t>(Kind::BlockVersionOverflow) + 1 == kNames.size());

// How a kind's fields are shown and which field its one text goes to.
enum class Shape : std::uint8_t { Unit, Message, Id, Other };

// A new kind that carries data has to be listed here. Left to the default it counts as Unit, and
// debug_string() would then print its bare name and drop the data.
Shape shape_of(Kind kind) {
  switch (kind) {
    case Kind::InvalidBlock:
    case Kind::InvalidBlockAnchor:
    case Kind::NonTargetChanged:
    case Kind::InvalidSourceFile:
    case Kind::InvalidSourceChunk:
    case Kind::InvalidSourceCitation:
    case Kind::InvalidTaskScope:
    case Kind::InvalidAgentRun:
    case Kind::InvalidResourceWorkspace:
    case Kind::InvalidTaskMessage:
      // The text explains what is wrong, so it goes to message and ends up after the colon in
      // to_string().
      return Shape::Message;
    case Kind::DocumentNotFound:
    case Kind::BlockNotFound:
    case Kind::DuplicateTarget:
    case Kind::BlockAlreadyExists:
    case Kind::NoOpBlockMove:
    case Kind::DocumentOutOfScope:
    case Kind::BlockOutOfScope:
    case Kind::DocumentReadOutOfScope:
    case Kind::BlockReadOutOfScope:
    case Kind::SourceFileReadOutOfScope:
    case Kind::StaleReadSourceFile:
    case Kind::BlockVersionOverflow:
      // The text identifies one document, block or source file, so it goes to id and is set into
      // the middle or the end of the sentence.
      return Shape::Id;
    case Kind::StaleBlockHash:
    case Kind::RevisionConflict:
    case Kind::TooManyPatchOperations:
    case Kind::StaleReadDocument:
    case Kind::StaleReadBlock:
    case Kind::InvalidTaskTransition:
    case Kind::InvalidTaskMessageSequence:
      // These kinds carry a number or several fields, which one text cannot fill. They have
      // factories of their own, and debug_string() prints each by a separate case.
      return Shape::Other;
    default:
      return Shape::Unit;
  }
}

// Debug text of a string: quoted, with the escapes a reader of logs expects.
void append_debug_string(std::string& out, std::string_view text) {
  // The quotes are added even around an empty text, so an empty id shows as "" and not as nothing.
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      // Other bytes pass unchanged, further control characters included. Going byte by byte does
      // not split UTF-8 characters, since the five escaped ones are ASCII and never occur inside a
      // multi-byte sequence.
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
}

}  // namespace

// The result points to static text, so it may outlive the error. A value outside the table gets
// the fallback name; a negative one becomes a huge index in the cast, so the single comparison
// covers both ends.
std::string_view domain_error_kind_name(DomainError::Kind kind) {
  auto index = static_cast<std::size_t>(kind);
  return index < kNames.size() ? kNames[index] : std::string_view("UnknownDomainError");
}

// Fields other than the kind stay as default construction leaves them. Callers that need more set
// them afterwards.
DomainError DomainError::of(Kind kind) {
  DomainError error;
  error.kind = kind;
  return error;
}

// For kinds whose only data is one text. with_text(Kind::BlockNotFound, "b1") fills id and prints
// as "block b1 was not found", while with_text(Kind::InvalidBlock, "no id") fills message and
// prints as "block schema is invalid: no id".
DomainError DomainError::with_text(Kind kind, std::string text) {
  DomainError error = of(kind);
  if (shape_of(kind) == Shape::Message) {
    error.message = std::move(text);
  } else {
    // Shapes other than Message land here, so a text given to a Unit kind is kept in id but
    // appears in neither printed form.
    error.id = std::move(text);
  }
  return error;
}

// The hashes have string fields of their own, apart from the integer pair expected and actual that
// revisions and versions use. Only debug_string() shows them; to_string() names just the block.
DomainError DomainError::stale_block_hash(std::string block_id, std::string expected,
                                          std::string actual) {
  DomainError error = of(Kind::StaleBlockHash);
  error.id = std::move(block_id);
  error.expected_hash = std::move(expected);
  error.actual_hash = std::move(actual);
  return error;
}

// Argument order matters, as both are plain integers: revision_conflict(3, 5) reads "expected 3,
// found 5".
DomainError DomainError::revision_conflict(std::int64_t expected, std::int64_t actual) {
  DomainError error = of(Kind::RevisionConflict);
  error.expected = expected;
  error.actual = actual;
  return error;
}

// The limit is unsigned and has its own field. The number of operations that was found is not
// recorded.
DomainError DomainError::too_many_patch_operations(std::uint64_t limit) {
  DomainError error = of(Kind::TooManyPatchOperations);
  error.limit = limit;
  return error;
}

// Revisions of documents and versions of blocks share the fields expected and actual; the kind
// alone tells which of the two they mean.
DomainError DomainError::stale_read_document(std::string document_id,
                                             std::int64_t expected_revision,
                                             std::int64_t actual_revision) {
  DomainError error = of(Kind::StaleReadDocument);
  error.id = std::move(document_id);
  error.expected = expected_revision;
  error.actual = actual_revision;
  return error;
}

DomainError DomainError::stale_read_block(std::string block_id, std::int64_t expected_version,
                                          std::int64_t actual_version) {
  DomainError error = of(Kind::StaleReadBlock);
  error.id = std::move(block_id);
  error.expected = expected_version;
  error.actual = actual_version;
  return error;
}

// The states come as ready names, so this type needs no knowledge of the task states.
DomainError DomainError::invalid_task_transition(std::string from, std::string to) {
  DomainError error = of(Kind::InvalidTaskTransition);
  error.from = std::move(from);
  error.to = std::move(to);
  return error;
}

DomainError DomainError::invalid_task_message_sequence(std::int64_t sequence) {
  DomainError error = of(Kind::InvalidTaskMessageSequence);
  // The offending number is stored as the found value. There is no expected value to go with it,
  // and both printed forms read only actual.
  error.actual = sequence;
  return error;
}

// The using-declaration is needed because inside this member an unqualified to_string would find
// the member itself, which takes no argument, and hide the std overloads for numbers.
std::string DomainError::to_string() const {
  using std::to_string;
  // There is no default case on purpose of coverage: a compiler that checks enum switches can then
  // point out a kind without a message. Each case may read only the fields that the factory of its
  // kind fills.
  switch (kind) {
    case Kind::InvalidBlock:
      return "block schema is invalid: " + message;
    case Kind::DocumentNotFound:
      return "document " + id + " was not found";
    case Kind::BlockNotFound:
      return "block " + id + " was not found";
    case Kind::DuplicateTarget:
      return "block " + id + " appears more than once in a patch";
    case Kind::BlockAlreadyExists:
      return "block " + id + " already exists";
    case Kind::InvalidBlockAnchor:
      return "block anchor is invalid: " + message;
    case Kind::NoOpBlockMove:
      return "block " + id + " cannot be moved to its current position";
    case Kind::EmptyDocument:
      return "a document must contain at least one block";
    case Kind::DuplicateDocumentMetadata:
      return "document metadata appears more than once in a patch";
    case Kind::DocumentOutOfScope:
      return "document " + id + " is outside the task write scope";
    case Kind::BlockOutOfScope:
      return "block " + id + " is outside the task write scope";
    case Kind::RenameOutOfScope:
      return "renaming the document is outside the task action scope";
    case Kind::FavoriteOutOfScope:
      return "favoriting the document is outside the task action scope";
    case Kind::MoveDocumentOutOfScope:
      return "moving the document is outside the task action scope";
    case Kind::ArchiveDocumentOutOfScope:
      return "archiving the document is outside the task action scope";
    case Kind::DeleteDocumentOutOfScope:
      return "deleting or restoring the document is outside the task action scope";
    case Kind::InsertBlockOutOfScope:
      return "inserting a block is outside the task write scope";
    case Kind::MoveBlockOutOfScope:
      return "moving a block is outside the task action scope";
    case Kind::DeleteBlockOutOfScope:
      return "deleting a block is outside the task action scope";
    case Kind::LargeDeleteRequiresConfirmation:
      // The percentage is fixed text and not read from a field, so a changed threshold needs this
      // sentence changed too.
      return "deleting more than 20% of a document requires a separately confirmed task scope";
    case Kind::StaleBlockHash:
      // The hashes are left out here; debug_string() has them.
      return "block " + id + " changed after the task started";
    case Kind::StaleDocumentTitle:
      return "document title changed after the operation started";
    case Kind::InvalidDocumentTitle:
      return "document title must not be empty";
    case Kind::StaleDocumentFavorite:
      return "document favorite state changed after the operation started";
    case Kind::NoOpDocumentFavorite:
      return "document favorite operation does not change the value";
    case Kind::StaleDocumentStatus:
      return "document status changed after the operation started";
    case Kind::NoOpDocumentStatus:
      return "document status operation does not change the value";
    case Kind::StaleDocumentParent:
      return "document parent changed after the operation started";
    case Kind::NoOpDocumentMove:
      return "document move does not change the parent";
    case Kind::RevisionConflict:
      return "document revision conflict: expected " + to_string(expected) + ", found " +
             to_string(actual);
    case Kind::ChangeSetDocumentMismatch:
      return "change set document does not match the loaded document";
    case Kind::NonTargetChanged:
      return "a non-target block changed while applying the patch: " + message;
    case Kind::EmptyPatch:
      return "patch must contain at least one operation";
    case Kind::TooManyPatchOperations:
      return "an Agent patch exceeds the operation limit of " + to_string(limit);
    case Kind::ScopeNotFrozen:
      return "task scope must be frozen before execution";
    case Kind::DocumentReadOutOfScope:
      return "document " + id + " is outside the task read scope";
    case Kind::BlockReadOutOfScope:
      return "block " + id + " is outside the task read scope";
    case Kind::SourceFileReadOutOfScope:
      return "source file " + id + " is outside the task read scope";
    case Kind::StaleReadSourceFile:
      return "source file " + id + " changed after the task scope froze";
    case Kind::InvalidSourceFile:
      return "source file schema is invalid: " + message;
    case Kind::InvalidSourceChunk:
      return "source chunk schema is invalid: " + message;
    case Kind::InvalidSourceCitation:
      return "source citation schema is invalid: " + message;
    case Kind::StaleReadDocument:
      return "document " + id + " changed after the task scope froze: expected revision " +
             to_string(expected) + ", found " + to_string(actual);
    case Kind::StaleReadBlock:
      return "block " + id + " changed after the task scope froze: expected version " +
             to_string(expected) + ", found " + to_string(actual);
    case Kind::InvalidTaskScope:
      return "task scope is invalid: " + message;
    case Kind::InvalidTaskTransition:
      return "invalid task transition from " + from + " to " + to;
    case Kind::TaskAttemptOverflow:
      return "task attempt counter overflow";
    case Kind::InvalidAgentRun:
      return "document Agent Run is invalid: " + message;
    case Kind::InvalidResourceWorkspace:
      return "Resource Workspace is invalid: " + message;
    case Kind::EmptyTaskMessage:
      return "task message must not be empty";
    case Kind::InvalidTaskMessage:
      return "task message is invalid: " + message;
    case Kind::InvalidTaskMessageSequence:
      // Reads actual, the one field that invalid_task_message_sequence() fills.
      return "task message sequence must be non-negative, found " + to_string(actual);
    case Kind::RevisionOverflow:
      return "numeric revision overflow";
    case Kind::BlockVersionOverflow:
      return "block version overflow: " + id;
  }
  return "unknown domain error";  // only a kind outside the enumeration gets here
}

// Gives one of three forms: the bare name, as in EmptyDocument; a value in parentheses, as in
// BlockNotFound("b1"); or named fields, as in RevisionConflict { expected: 3, actual: 5 }.
std::string DomainError::debug_string() const {
  std::string out(domain_error_kind_name(kind));
  switch (shape_of(kind)) {
    case Shape::Unit:
      return out;
    case Shape::Message:
    case Shape::Id:
      out.push_back('(');
      // The same choice as in with_text(), so the text is read from the field it was stored in.
      append_debug_string(out, shape_of(kind) == Shape::Message ? message : id);
      out.push_back(')');
      return out;
    case Shape::Other:
      break;
  }
  // Writes only the separator and the name; the caller appends the value next. The first field
  // opens the brace and later ones add a comma, so exactly the first call must pass true.
  auto field = [&out](std::string_view name, bool first) {
    out.append(first ? " { " : ", ");
    out.append(name);
    out.append(": ");
  };
  switch (kind) {
    case Kind::StaleBlockHash:
      field("block_id", true);
      append_debug_string(out, id);
      field("expected", false);
      append_debug_string(out, expected_hash);
      field("actual", false);
      append_debug_string(out, actual_hash);
      break;
    case Kind::RevisionConflict:
      field("expected", true);
      out.append(std::to_string(expected));
      field("actual", false);
      out.append(std::to_string(actual));
      break;
    case Kind::StaleReadDocument:
    case Kind::StaleReadBlock: {
      // Both kinds use the same three fields, and only the printed names differ: revision for a
      // document, version for a block.
      bool document = kind == Kind::StaleReadDocument;
      field(document ? "document_id" : "block_id", true);
      append_debug_string(out, id);
      field(document ? "expected_revision" : "expected_version", false);
      out.append(std::to_string(expected));
      field(document ? "actual_revision" : "actual_version", false);
      out.append(std::to_string(actual));
      break;
    }
    case Kind::InvalidTaskTransition:
      field("from", true);
      append_debug_string(out, from);
      field("to", false);
      append_debug_string(out, to);
      break;
    case Kind::TooManyPatchOperations:
      // Returns at once, since a single number is shown in parentheses and must not get the
      // closing brace below.
      return out + "(" + std::to_string(limit) + ")";
    case Kind::InvalidTaskMessageSequence:
      return out + "(" + std::to_string(actual) + ")";
    // A kind listed as Other without a case here falls back to its bare name.
    default:
      return out;
  }
  // Closes the brace that the first field opened; only cases that used field() get here.
  out.append(" }");
  return out;
}

}  // namespace orbel::core
