#pragma once
// DomainError: the error of the core library's document, patch, task, run and resource
// operations.
//
// One plain struct: a `kind` (the variants in their fixed order, which also fixes their debug
// names) and the fields that the kinds carry. Each kind uses only the fields its factory sets;
// the others stay empty or zero. Build values through the factories so that the right fields are
// filled. `to_string()` gives the English sentence that reaches diagnostics and the command
// layer; `debug_string()` the variant name with its fields.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "orbel/core/base/try.hpp"

namespace orbel::core {

struct DomainError {
  enum class Kind : std::uint8_t {
    InvalidBlock,        // message
    DocumentNotFound,    // id
    BlockNotFound,       // id
    DuplicateTarget,     // id
    BlockAlreadyExists,  // id
    InvalidBlockAnchor,  // message
    NoOpBlockMove,       // id
    EmptyDocument,
    DuplicateDocumentMetadata,
    DocumentOutOfScope,  // id
    BlockOutOfScope,     // id
    RenameOutOfScope,
    FavoriteOutOfScope,
    MoveDocumentOutOfScope,
    ArchiveDocumentOutOfScope,
    DeleteDocumentOutOfScope,
    InsertBlockOutOfScope,
    MoveBlockOutOfScope,
    DeleteBlockOutOfScope,
    LargeDeleteRequiresConfirmation,
    StaleBlockHash,  // id (block_id), expected_hash, actual_hash
    StaleDocumentTitle,
    InvalidDocumentTitle,
    StaleDocumentFavorite,
    NoOpDocumentFavorite,
    StaleDocumentStatus,
    NoOpDocumentStatus,
    StaleDocumentParent,
    NoOpDocumentMove,
    RevisionConflict,  // expected, actual
    ChangeSetDocumentMismatch,
    NonTargetChanged,  // message (a block id or a reason)
    EmptyPatch,
    TooManyPatchOperations,  // limit
    ScopeNotFrozen,
    DocumentReadOutOfScope,    // id
    BlockReadOutOfScope,       // id
    SourceFileReadOutOfScope,  // id
    StaleReadSourceFile,       // id
    InvalidSourceFile,         // message
    InvalidSourceChunk,        // message
    InvalidSourceCitation,     // message
    StaleReadDocument,         // id (document_id), expected, actual (revisions)
    StaleReadBlock,            // id (block_id), expected, actual (versions)
    InvalidTaskScope,          // message
    InvalidTaskTransition,     // from, to
    TaskAttemptOverflow,
    InvalidAgentRun,           // message
    InvalidResourceWorkspace,  // message
    EmptyTaskMessage,
    InvalidTaskMessage,          // message
    InvalidTaskMessageSequence,  // actual (the sequence found)
    RevisionOverflow,
    BlockVersionOverflow,  // id
  };
  static constexpr std::size_t kKindCount = 54;

  Kind kind = Kind::InvalidBlock;
  std::string message;        // the sentence or text of the kinds that carry one
  std::string id;             // the document, block or source file id of the kinds that name one
  std::string expected_hash;  // StaleBlockHash
  std::string actual_hash;    // StaleBlockHash
  std::int64_t expected = 0;  // RevisionConflict, StaleReadDocument, StaleReadBlock
  std::int64_t actual = 0;    // the same kinds, and InvalidTaskMessageSequence
  std::uint64_t limit = 0;    // TooManyPatchOperations
  std::string from;           // InvalidTaskTransition
  std::string to;             // InvalidTaskTransition

  // A kind without fields (EmptyDocument, EmptyPatch, the out-of-scope actions, ...). Any kind
  // is accepted; fields stay empty.
  static DomainError of(Kind kind);
  // A kind that carries one text: the message kinds (InvalidBlock, InvalidBlockAnchor,
  // NonTargetChanged, InvalidSource*, InvalidTaskScope, InvalidAgentRun,
  // InvalidResourceWorkspace, InvalidTaskMessage) put it in `message`; the id kinds in `id`.
  static DomainError with_text(Kind kind, std::string text);

  static DomainError invalid_block(std::string message) {
    return with_text(Kind::InvalidBlock, std::move(message));
  }
  static DomainError stale_block_hash(std::string block_id, std::string expected,
                                      std::string actual);
  static DomainError revision_conflict(std::int64_t expected, std::int64_t actual);
  static DomainError too_many_patch_operations(std::uint64_t limit);
  static DomainError stale_read_document(std::string document_id, std::int64_t expected_revision,
                                         std::int64_t actual_revision);
  static DomainError stale_read_block(std::string block_id, std::int64_t expected_version,
                                      std::int64_t actual_version);
  static DomainError invalid_task_transition(std::string from, std::string to);
  static DomainError invalid_task_message_sequence(std::int64_t sequence);

  // The display sentence, e.g. "block schema is invalid: content exceeds the one MiB block
  // limit", "document revision conflict: expected 3, found 5".
  std::string to_string() const;
  // The variant name with its fields, e.g. `BlockNotFound("b1")`,
  // `StaleBlockHash { block_id: "b1", expected: "..", actual: ".." }`, `EmptyPatch`.
  std::string debug_string() const;

  friend bool operator==(const DomainError&, const DomainError&) = default;
};

// "InvalidBlock", "DocumentNotFound", ...
std::string_view domain_error_kind_name(DomainError::Kind kind);

}  // namespace orbel::core
