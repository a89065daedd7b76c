/*
 * Pins the observable forms of DomainError: its sentence for users, the number of its kind, its
 * debug text and its equality. A table holds one built error and its expected sentence per kind,
 * and a compile-time count together with a set of seen kinds proves that the table covers the
 * whole enumeration. Errors are built through three routes: of() for kinds without data,
 * with_text() for kinds with one string, and named factories for kinds that carry several fields
 * or numbers. The tests share no state and may run in any order.
 */
#include "orbel/core/document/domain_error.hpp"

#include <gtest/gtest.h>

#include <set>

namespace orbel::core {
namespace {

using Kind = DomainError::Kind;

// One row of the sentence table. The message is a view, which is sound here because the rows point
// at string literals that live for the whole program.
struct MessageCase {
  DomainError error;
  std::string_view message;
};

// Adding a kind means adding a row here. The expected sentences are full literals, so a change of
// wording, punctuation or capitals in to_string() fails, not just a missing field.
TEST(DomainError, EveryVariantDisplaysItsSentence) {
  // Rows follow the order of the enumeration, from InvalidBlock at 0 to BlockVersionOverflow at
  // 53, which makes a gap easy to spot. Some sentences leave out data the error holds: the stale
  // block hash row passes "aa" and "bb", yet its sentence names only b1. Others print the numbers,
  // as in expected 3, found 5. Negative numbers keep their sign, as with version -2 and sequence
  // -7.
  const MessageCase cases[] = {
      {DomainError::invalid_block("content exceeds the one MiB block limit"),
       "block schema is invalid: content exceeds the one MiB block limit"},
      {DomainError::with_text(Kind::DocumentNotFound, "d1"), "document d1 was not found"},
      {DomainError::with_text(Kind::BlockNotFound, "b1"), "block b1 was not found"},
      {DomainError::with_text(Kind::DuplicateTarget, "b1"),
       "block b1 appears more than once in a patch"},
      {DomainError::with_text(Kind::BlockAlreadyExists, "b1"), "block b1 already exists"},
      {DomainError::with_text(Kind::InvalidBlockAnchor,
                              "a Block cannot be positioned after itself"),
       "block anchor is invalid: a Block cannot be positioned after itself"},
      {DomainError::with_text(Kind::NoOpBlockMove, "b1"),
       "block b1 cannot be moved to its current position"},
      {DomainError::of(Kind::EmptyDocument), "a document must contain at least one block"},
      {DomainError::of(Kind::DuplicateDocumentMetadata),
       "document metadata appears more than once in a patch"},
      {DomainError::with_text(Kind::DocumentOutOfScope, "d1"),
       "document d1 is outside the task write scope"},
      {DomainError::with_text(Kind::BlockOutOfScope, "b1"),
       "block b1 is outside the task write scope"},
      {DomainError::of(Kind::RenameOutOfScope),
       "renaming the document is outside the task action scope"},
      {DomainError::of(Kind::FavoriteOutOfScope),
       "favoriting the document is outside the task action scope"},
      {DomainError::of(Kind::MoveDocumentOutOfScope),
       "moving the document is outside the task action scope"},
      {DomainError::of(Kind::ArchiveDocumentOutOfScope),
       "archiving the document is outside the task action scope"},
      {DomainError::of(Kind::DeleteDocumentOutOfScope),
       "deleting or restoring the document is outside the task action scope"},
      {DomainError::of(Kind::InsertBlockOutOfScope),
       "inserting a block is outside the task write scope"},
      {DomainError::of(Kind::MoveBlockOutOfScope),
       "moving a block is outside the task action scope"},
      {DomainError::of(Kind::DeleteBlockOutOfScope),
       "deleting a block is outside the task action scope"},
      {DomainError::of(Kind::LargeDeleteRequiresConfirmation),
       "deleting more than 20% of a document requires a separately confirmed task scope"},
      {DomainError::stale_block_hash("b1", "aa", "bb"), "block b1 changed after the task started"},
      {DomainError::of(Kind::StaleDocumentTitle),
       "document title changed after the operation started"},
      {DomainError::of(Kind::InvalidDocumentTitle), "document title must not be empty"},
      {DomainError::of(Kind::StaleDocumentFavorite),
       "document favorite state changed after the operation started"},
      {DomainError::of(Kind::NoOpDocumentFavorite),
       "document favorite operation does not change the value"},
      {DomainError::of(Kind::StaleDocumentStatus),
       "document status changed after the operation started"},
      {DomainError::of(Kind::NoOpDocumentStatus),
       "document status operation does not change the value"},
      {DomainError::of(Kind::StaleDocumentParent),
       "document parent changed after the operation started"},
      {DomainError::of(Kind::NoOpDocumentMove), "document move does not change the parent"},
      {DomainError::revision_conflict(3, 5), "document revision conflict: expected 3, found 5"},
      {DomainError::of(Kind::ChangeSetDocumentMismatch),
       "change set document does not match the loaded document"},
      {DomainError::with_text(Kind::NonTargetChanged, "b2"),
       "a non-target block changed while applying the patch: b2"},
      {DomainError::of(Kind::EmptyPatch), "patch must contain at least one operation"},
      {DomainError::too_many_patch_operations(64),
       "an Agent patch exceeds the operation limit of 64"},
      {DomainError::of(Kind::ScopeNotFrozen), "task scope must be frozen before execution"},
      {DomainError::with_text(Kind::DocumentReadOutOfScope, "d1"),
       "document d1 is outside the task read scope"},
      {DomainError::with_text(Kind::BlockReadOutOfScope, "b1"),
       "block b1 is outside the task read scope"},
      {DomainError::with_text(Kind::SourceFileReadOutOfScope, "s1"),
       "source file s1 is outside the task read scope"},
      {DomainError::with_text(Kind::StaleReadSourceFile, "s1"),
       "source file s1 changed after the task scope froze"},
      {DomainError::with_text(Kind::InvalidSourceFile, "m"), "source file schema is invalid: m"},
      {DomainError::with_text(Kind::InvalidSourceChunk, "m"), "source chunk schema is invalid: m"},
      {DomainError::with_text(Kind::InvalidSourceCitation, "m"),
       "source citation schema is invalid: m"},
      {DomainError::stale_read_document("d1", 4, 6),
       "document d1 changed after the task scope froze: expected revision 4, found 6"},
      {DomainError::stale_read_block("b1", 1, -2),
       "block b1 changed after the task scope froze: expected version 1, found -2"},
      {DomainError::with_text(Kind::InvalidTaskScope, "m"), "task scope is invalid: m"},
      {DomainError::invalid_task_transition("draft", "completed"),
       "invalid task transition from draft to completed"},
      {DomainError::of(Kind::TaskAttemptOverflow), "task attempt counter overflow"},
      {DomainError::with_text(Kind::InvalidAgentRun, "m"), "document Agent Run is invalid: m"},
      {DomainError::with_text(Kind::InvalidResourceWorkspace, "m"),
       "Resource Workspace is invalid: m"},
      {DomainError::of(Kind::EmptyTaskMessage), "task message must not be empty"},
      {DomainError::with_text(Kind::InvalidTaskMessage, "m"), "task message is invalid: m"},
      {DomainError::invalid_task_message_sequence(-7),
       "task message sequence must be non-negative, found -7"},
      {DomainError::of(Kind::RevisionOverflow), "numeric revision overflow"},
      {DomainError::with_text(Kind::BlockVersionOverflow, "b1"), "block version overflow: b1"},
  };
  // A kind added without a row stops the build here. The length alone would still accept one row
  // entered twice in place of another, which is why the kinds are also collected below.
  static_assert(std::size(cases) == DomainError::kKindCount);
  std::set<Kind> seen;
  for (const auto& c : cases) {
    // The kind's name goes into the failure output, since the loop would otherwise not tell which
    // row went wrong.
    EXPECT_EQ(c.error.to_string(), c.message) << domain_error_kind_name(c.error.kind);
    // A set drops repeats. With exactly kKindCount rows, one repeated kind leaves the set one
    // short, so equal sizes mean that no kind is repeated and none is missing.
    seen.insert(c.error.kind);
  }
  EXPECT_EQ(seen.size(), DomainError::kKindCount);  // each variant once, in the table's order
}

// Fixes the numeric values at both ends and at two neighbours in the middle. Inserting a kind
// before TooManyPatchOperations would push it from 33 to 34 and fail here, even if the sentence
// table had been extended to match; a new kind therefore goes after the existing ones unless these
// numbers change on purpose.
TEST(DomainError, KindsKeepTheirOrder) {
  EXPECT_EQ(static_cast<int>(Kind::InvalidBlock), 0);
  EXPECT_EQ(static_cast<int>(Kind::TooManyPatchOperations), 33);
  EXPECT_EQ(static_cast<int>(Kind::ScopeNotFrozen), 34);
  EXPECT_EQ(static_cast<int>(Kind::BlockVersionOverflow), 53);
  // The name is the enumerator's own spelling, not the sentence, and the debug form below begins
  // with the same spelling.
  EXPECT_EQ(domain_error_kind_name(Kind::LargeDeleteRequiresConfirmation),
            "LargeDeleteRequiresConfirmation");
}

// The debug text has three shapes: the bare name for a kind without data, the name with one value
// in parentheses, and the name with labelled fields in braces. It shows what the sentence may
// hide, such as both hashes of a stale block.
TEST(DomainError, DebugFormShowsVariantAndFields) {
  EXPECT_EQ(DomainError::of(Kind::EmptyPatch).debug_string(), "EmptyPatch");
  // Strings are quoted and escaped inside the debug form. The three characters b"1 come out as
  // "b\"1", so a quote in an id can't be mistaken for the end of the value.
  EXPECT_EQ(DomainError::with_text(Kind::BlockNotFound, "b\"1").debug_string(),
            "BlockNotFound(\"b\\\"1\")");
  EXPECT_EQ(DomainError::invalid_block("x").debug_string(), "InvalidBlock(\"x\")");
  EXPECT_EQ(DomainError::stale_block_hash("b", "e", "a").debug_string(),
            "StaleBlockHash { block_id: \"b\", expected: \"e\", actual: \"a\" }");
  EXPECT_EQ(DomainError::revision_conflict(3, 5).debug_string(),
            "RevisionConflict { expected: 3, actual: 5 }");
  EXPECT_EQ(DomainError::stale_read_block("b", 1, 2).debug_string(),
            "StaleReadBlock { block_id: \"b\", expected_version: 1, actual_version: 2 }");
  // A lone number stands in parentheses without quotes, unlike a lone string.
  EXPECT_EQ(DomainError::too_many_patch_operations(8).debug_string(), "TooManyPatchOperations(8)");
}

// Both parts count. The same kind with another text differs, and so does the same text "x" under
// another kind, so comparing only the text or only the kind would fail one of these checks.
TEST(DomainError, EqualityComparesKindAndFields) {
  EXPECT_EQ(DomainError::invalid_block("a"), DomainError::invalid_block("a"));
  EXPECT_NE(DomainError::invalid_block("a"), DomainError::invalid_block("b"));
  EXPECT_NE(DomainError::with_text(Kind::BlockNotFound, "x"),
            DomainError::with_text(Kind::DocumentNotFound, "x"));
}

}  // namespace
}  // namespace orbel::core
