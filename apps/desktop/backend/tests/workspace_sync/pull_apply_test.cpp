// Applying opened pulled changes: the metadata checks by kind, receipts, purged documents, pages
// dropped when the position moved, a page whose second change fails, and the error mapping.

#include "workspace_sync/pull_apply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbel/core/base/time.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sync/outbox.hpp"
#include "orbel/storage/sync/pulled_changes.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "workspace_sync/sync_devices.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

using Kind = SyncError::Kind;
using testing::need;
using testing::paragraph;

constexpr std::string_view kRemoteDevice = "sync-remote-device";

// A workspace database holding one synced document, and remote changes of it.
struct Local {
  Local() : repository(need(storage::open_memory_database(clock))) {
    core::Document document;
    document.id = "doc-1";
    document.workspace_id = repository.default_workspace_id();
    document.title = "Notes";
    document.blocks.push_back(*core::new_block_with_id("block-1", paragraph("first")));
    document.created_at = clock.now();
    document.updated_at = clock.now();
    // The row and its blocks go in together: if the row insert fails, ORBEL_TRY leaves the
    // callback with the error before any block is written.
    need(storage::run_write_transaction(
        repository.connection(), [&](storage::Connection& c) -> storage::StorageStatus {
          ORBEL_TRY(storage::insert_document_row(c, document, false));
          return storage::write_document_blocks(c, document, clock);
        }));
    // Set directly, because the document was written locally and not through a pull; the tests
    // start from a document already marked as synced.
    need(repository.connection().execute("UPDATE documents SET sync_status='synced'", {}));
    // Read back instead of assumed, so edit() can count revisions from whatever number storage
    // gives a new document.
    first_revision = need(storage::require_document(repository, "doc-1")).revision;
  }

  // A remote edit of the document at its `revision`-th revision (1: as it was made), pulled as
  // `server_seq`.
  DecryptedPulledChange edit(std::int64_t server_seq, std::int64_t revision, std::string text,
                             std::string id = {}) {
    // The edit names the block by its current id and content hash, so it must be built while doc-1
    // exists, and after any earlier change it is meant to follow.
    const auto document = need(storage::require_document(repository, "doc-1"));
    core::ChangeSet change;
    // The default id follows the sequence, so edit(3, ...) makes "change-3". Later checks look
    // changes up by these names.
    change.id = id.empty() ? "change-" + std::to_string(server_seq) : id;
    change.workspace_id = "remote-workspace";
    change.document_id = "doc-1";
    change.device_id = std::string(kRemoteDevice);
    // Revision 1 gives first_revision itself and revision 2 gives first_revision + 1, the state
    // after one applied change.
    change.base_revision = first_revision + revision - 1;
    change.operations.push_back(core::ReplaceBlock{document.blocks[0].id,
                                                   document.blocks[0].content_hash,
                                                   paragraph(std::move(text))});
    change.created_at = clock.now();
    // The metadata is copied from the payload, so the two agree by construction and a test can
    // spoil one field at a time. The device sequence simply repeats the server sequence.
    PulledChange m;
    m.server_seq = server_seq;
    m.change_id = change.id;
    m.device_id = change.device_id;
    m.device_sequence = server_seq;
    m.document_id = change.document_id;
    m.base_revision = change.base_revision;
    return DecryptedPulledChange{std::move(m), std::move(change)};
  }

  std::int64_t pulled() { return need(storage::get_sync_device_state(repository)).last_pulled_server_seq; }
  // Needs the document to exist with at least one block; after a purge the tests query storage
  // instead.
  std::string text() {
    return need(storage::require_document(repository, "doc-1")).blocks.at(0).content;
  }

  // Declared before repository, whose initializer already uses the clock.
  core::FakeClock clock{*core::parse_rfc3339("2025-03-01T08:30:00Z")};
  storage::DocumentRepository repository;
  std::int64_t first_revision = 0;
  // Counts add up over every call made with the same Local, so the expected numbers in a test are
  // running totals.
  SyncCycleReport report;
};

TEST(PullApply, AChangeWhoseMetadataDisagreesWithItsPayloadIsRefusedWithNothingWritten) {
  const struct {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing. Each one
    // breaks the agreement that edit() set up.
    void (*spoil)(DecryptedPulledChange&);
  } cases[] = {
      {"another change id", [](DecryptedPulledChange& c) { c.change.change_id = "other"; }},
      {"another document", [](DecryptedPulledChange& c) { c.change.document_id = "doc-2"; }},
      {"another base revision", [](DecryptedPulledChange& c) { c.change.base_revision = 40; }},
      {"another device", [](DecryptedPulledChange& c) { c.change.device_id = "sync-other"; }},
      {"a tombstone without a deletion",
       [](DecryptedPulledChange& c) { c.change.is_tombstone = true; }},
      {"a deletion without the tombstone flag",
       [](DecryptedPulledChange& c) {
         // The payload now deletes the document while the metadata still says is_tombstone =
         // false, the reverse of the case before.
         std::get<core::ChangeSet>(c.payload).operations = {
             core::SetDocumentStatus{core::DocumentStatus::Active, core::DocumentStatus::Deleted}};
       }},
      {"a purge flag", [](DecryptedPulledChange& c) { c.change.is_purge = true; }},
      {"a purge payload for a change set",
       [](DecryptedPulledChange& c) {
         // The purge carries the matching change and document ids, but the metadata's is_purge is
         // still false.
         c.payload = storage::PurgeDocument{1, c.change.change_id, "doc-1", {}};
       }},
      {"a notebook mutation under a document id",
       [](DecryptedPulledChange& c) {
         storage::NotebookMutation mutation;
         // Change id and device are copied over, so neither of them can be the reason for the
         // refusal; the metadata still names doc-1.
         mutation.mutation_id = c.change.change_id;
         mutation.device_id = c.change.device_id;
         c.change.base_revision = 0;
         c.payload = mutation;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case, so a position of 0 and the text "first" prove that this very
    // change wrote nothing.
    Local local;
    auto change = local.edit(1, 1, "never");
    c.spoil(change);
    auto refused = apply_pulled_changes(local.repository, std::move(change), local.report);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::Protocol) << refused.error().to_string();
    // The position must not advance past a refused change, or a later pull would start after it
    // and never see it again.
    EXPECT_EQ(local.pulled(), 0);
    EXPECT_EQ(local.text(), "first");
    EXPECT_EQ(local.report.applied + local.report.skipped, 0);
  }
}

TEST(PullApply, ReceiptsAndPurgedDocumentsDecideHowAChangeCounts) {
  Local local;
  // Kept const and passed by copy, so the identical change can be delivered again below.
  const DecryptedPulledChange first = local.edit(1, 1, "second");
  ASSERT_TRUE(apply_pulled_changes(local.repository, first, local.report));
  EXPECT_EQ(local.text(), "second");
  EXPECT_EQ(local.report.applied, 1);

  // The same change again (as this device's own pushed change comes back): skipped.
  ASSERT_TRUE(apply_pulled_changes(local.repository, first, local.report));
  EXPECT_EQ(local.report.skipped, 1);
  // A skipped repeat leaves the position where the first delivery put it.
  EXPECT_EQ(local.pulled(), 1);
  // Its receipt under another server sequence breaks the protocol.
  DecryptedPulledChange moved_change = first;
  // Only the metadata's sequence changes: the receipt was stored for change-1 at 1, and the same
  // id now arrives at 2.
  moved_change.change.server_seq = 2;
  auto moved = apply_pulled_changes(local.repository, moved_change, local.report);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().kind, Kind::Protocol);

  // The document is purged remotely; a later change set of it is kept as the copy every
  // device makes of it, from the change alone.
  auto late = local.edit(3, 2, "too late");
  // `late` had to be built before this purge is applied, because edit() loads doc-1 and could not
  // do so afterwards. Its sequence 3 leaves 2 free for the purge.
  PulledChange m;
  m.server_seq = 2;
  m.change_id = "purge-1";
  m.device_id = std::string(kRemoteDevice);
  m.device_sequence = 2;
  m.document_id = "doc-1";
  m.is_tombstone = true;
  m.is_purge = true;
  ASSERT_TRUE(apply_pulled_changes(
      local.repository,
      DecryptedPulledChange{m, storage::PurgeDocument{1, "purge-1", "doc-1", local.clock.now()}},
      local.report));
  // The edit and the purge make two.
  EXPECT_EQ(local.report.applied, 2);
  ASSERT_TRUE(apply_pulled_changes(local.repository, std::move(late), local.report));
  EXPECT_EQ(local.report.skipped, 1);
  // The late change counts as applied although its document is gone, because its content is kept;
  // skipped stays at 1 from the repeat above.
  EXPECT_EQ(local.report.applied, 3);
  EXPECT_EQ(local.pulled(), 3);
  // The late change must not bring the purged document back under its old id.
  EXPECT_FALSE(need(storage::load_document(local.repository.connection(), "doc-1")).has_value());
  // The conflict row's document_id names the copy, so the join reaches the copy's own blocks.
  // Exactly one block must hold the late text.
  EXPECT_EQ(need(local.repository.connection().query_one(
                "SELECT count(*) FROM blocks b JOIN sync_conflicts c ON c.document_id=b.document_id "
                "WHERE c.remote_change_id='change-3' AND b.content='too late'",
                {}, [](const storage::Row& row) { return row.column_i64(0); })),
            1);
}

TEST(PullApply, APageIsDroppedWhenThePositionMovedAndStopsAtItsFirstFailure) {
  Local local;
  std::vector<DecryptedPulledChange> stale;
  stale.push_back(local.edit(2, 1, "stale"));
  // The page was fetched for position 1 but the database still stands at 0, so the page is dropped
  // before its change is looked at.
  auto dropped = apply_pulled_page(local.repository, std::move(stale), 1, local.report);
  ASSERT_TRUE(dropped.has_value());
  // Two levels to tell apart: the outer result is a success, and the empty inner value says that
  // the page was not used.
  EXPECT_EQ(*dropped, std::nullopt);
  EXPECT_EQ(local.text(), "first");

  std::vector<DecryptedPulledChange> page;
  page.push_back(local.edit(1, 1, "one"));
  auto second = local.edit(2, 2, "two");
  second.change.base_revision = 7;  // disagrees with its payload
  page.push_back(std::move(second));
  page.push_back(local.edit(3, 2, "three"));
  // Position 0 matches this time. Change 1 is applied, change 2 is refused, and change 3 is never
  // reached.
  auto failed = apply_pulled_page(local.repository, std::move(page), 0, local.report);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, Kind::Protocol);
  // Changes before the failure stay applied: the text is "one", not "first", and the position
  // stops at 1, just before the refused change.
  EXPECT_EQ(local.text(), "one");
  EXPECT_EQ(local.pulled(), 1);
  EXPECT_EQ(local.report.applied, 1);
}

// Another device undid a change of its own history that is not this device's latest change
// of the document: the undo is kept as a conflict copy and the pull goes on.
TEST(PullApply, AnUndoOfAnotherHistoryBecomesAConflictCopyInsteadOfStoppingThePull) {
  Local local;
  ASSERT_TRUE(apply_pulled_changes(local.repository, local.edit(1, 1, "second"), local.report));
  // Built only after the previous call has finished, so this edit carries the hash of "second" and
  // the revision that change produced.
  ASSERT_TRUE(apply_pulled_changes(local.repository, local.edit(2, 2, "third"), local.report));
  // An undo of a change held here that is not the document's latest.
  auto undo = local.edit(3, 3, "undone");
  auto& change = std::get<core::ChangeSet>(undo.payload);
  change.actor = core::ChangeActor::Undo;
  // The latest change here is change-2, so undoing change-1 cannot be done as a plain step back.
  // Base revision and block hash are current, which leaves the undo target as the obstacle.
  change.undoes_change_id = "change-1";
  auto applied = apply_pulled_changes(local.repository, std::move(undo), local.report);
  ASSERT_TRUE(applied.has_value()) << applied.error().to_string();
  // The pull moves on to 3 while the document keeps "third"; the undo survives only in the single
  // conflict row counted below.
  EXPECT_EQ(local.pulled(), 3);
  EXPECT_EQ(local.text(), "third");
  EXPECT_EQ(need(local.repository.connection().query_one(
                "SELECT count(*) FROM sync_conflicts", {},
                [](const storage::Row& row) { return row.column_i64(0); })),
            1);
}

// A Murlo change is checked against its metadata and its payload's rules before anything is
// stored; the imports themselves are the Murlo tests' (tests/murlo).
TEST(PullApply, AMurloChangeThatBreaksItsRulesIsRefusedAndStoresNothing) {
  Local local;
  PulledChange m;
  m.server_seq = 1;
  m.change_id = "murlo-change-1";
  m.device_id = "sync-murlo-service";
  m.device_sequence = 1;
  m.document_id = "murlo-doc-1";
  // Only the source document id is set, matching m.document_id, so the refusal comes from the
  // payload's own missing parts.
  MurloImportPayload import;
  import.source_document_id = "murlo-doc-1";
  MurloSourceUnavailablePayload unavailable;
  unavailable.source_document_id = "murlo-doc-1";
  // A payload without provider, policy, disclaimer or cloud result.
  auto empty = apply_pulled_changes(local.repository, DecryptedPulledChange{m, import},
                                    local.report);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, Kind::Protocol);
  EXPECT_EQ(local.pulled(), 0);
  // A refused change counts as neither skipped nor applied.
  EXPECT_EQ(local.report.skipped + local.report.applied, 0);

  // `m` is copied into each change, so it can be altered between calls; every alteration stays
  // until it is set back.
  m.document_id = "murlo-doc-2";  // not the payload's source document
  auto refused = apply_pulled_changes(
      local.repository, DecryptedPulledChange{m, unavailable}, local.report);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::Protocol);
  // Restored so that the document ids agree again before the next field is changed.
  m.document_id = "murlo-doc-1";
  m.base_revision = 3;  // a Murlo change names no revision
  refused = apply_pulled_changes(local.repository, DecryptedPulledChange{m, import}, local.report);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::Protocol);
  EXPECT_EQ(local.pulled(), 0);
}

TEST(PullApply, StorageErrorsOfConflictKindsAreConflictsOfTheChange) {
  // Errors that say the change clashes with local data map to Conflict: an existing row, a reused
  // change id, another revision or a domain error. Unreadable data and a missing row remain
  // Storage errors.
  const struct {
    storage::StorageError error;
    Kind kind;
  } cases[] = {
      {storage::StorageError::already_exists("document", "d"), Kind::Conflict},
      {storage::StorageError::change_id_collision("c"), Kind::Conflict},
      {storage::StorageError::revision_conflict("d", 1, 2), Kind::Conflict},
      {storage::StorageError(core::DomainError{}), Kind::Conflict},
      {storage::StorageError::invalid_data("x"), Kind::Storage},
      {storage::StorageError::not_found("document", "d"), Kind::Storage},
  };
  for (const auto& c : cases) {
    const SyncError mapped = map_pulled_apply_error(c.error, "change-9");
    EXPECT_EQ(mapped.kind, c.kind) << storage::storage_error_kind_name(c.error.kind);
    // The two kinds carry different details: a conflict names the change it belongs to, and a
    // storage failure keeps the whole underlying error.
    if (c.kind == Kind::Conflict) {
      EXPECT_EQ(mapped.change_id, "change-9");
    } else {
      EXPECT_EQ(mapped.storage, c.error);
    }
  }
}

}  // namespace
}  // namespace orbel::desktop::workspace_sync
