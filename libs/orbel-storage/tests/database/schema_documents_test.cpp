// The workspace, document, block, change-set, notebook, full-text index, sync, sharing and
// import tables: their constraints and triggers, the index's triggers, and the data rewrites of
// the migration steps that touch them.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../../src/database/schema/migration_steps_internal.hpp"
#include "../support/sqlite_test_util.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "schema_fixture.hpp"

namespace {

using orbel::storage::ColumnType;
using orbel::storage::Connection;
using orbel::storage::Row;
using orbel::storage::SqliteErrorKind;
using orbel::storage::migration_steps::kCurrentSchemaVersion;
using orbel::storage::migration_steps::run_migration_steps;
using orbel::storage::testing::open_current_schema;
using orbel::storage::testing::open_schema_at;
using orbel::storage::testing_support::count_rows;
using orbel::storage::testing_support::ok;
using orbel::storage::testing_support::one;
using orbel::storage::testing_support::rows;

// The fatal assertion needs a void function and leaves only this helper: a failed script marks the
// test as failed, but the caller carries on with its next line. The script text goes into the
// failure message.
void exec(Connection& conn, std::string_view script) {
  ASSERT_TRUE(ok(conn.exec(script))) << script;
}

// Runs the steps from the given version up to the current one. Callers insert their old rows
// first, since those rows are what the steps are meant to rewrite. It asserts success, so a test
// that expects a failing step has to call run_migration_steps itself.
void migrate(Connection& conn, std::uint32_t from) {
  ASSERT_TRUE(ok(run_migration_steps(conn, from, kCurrentSchemaVersion)));
}

// Joins the unit to itself the given number of times; zero or a negative count gives an empty
// string.
std::string repeat(std::string_view unit, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += unit;
  return text;
}

const std::string kHash64 = repeat("a", 64);

// Rows the constraint cases lean on: two workspaces (w1 the default), one default device, a live
// notebook in each workspace and a deleted one in w1, w1's Inbox d1 in notebook n1 with a block,
// an attachment and a change set, and d2, the target of a Murlo import.
constexpr std::string_view kSeed = R"sql(
INSERT INTO workspaces (id, name, is_default, created_at, updated_at)
VALUES ('w1', 'One', 1, 't', 't'), ('w2', 'Two', 0, 't', 't');
INSERT INTO devices (id, name, is_default, created_at, updated_at)
VALUES ('dev1', 'Laptop', 1, 't', 't');
INSERT INTO notebooks (id, workspace_id, name, created_at, updated_at, deleted_at)
VALUES ('n1', 'w1', 'Notes', 't', 't', NULL), ('n2', 'w2', 'Other', 't', 't', NULL),
       ('n3', 'w1', 'Gone', 't', 't', 't');
INSERT INTO documents (id, workspace_id, title, status_json, is_inbox, created_at, updated_at,
                       notebook_id)
VALUES ('d1', 'w1', 'Inbox', '"active"', 1, 't', 't', 'n1'),
       ('d2', 'w1', 'Imported', '"active"', 0, 't', 't', NULL);
INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, content_hash,
                    version, created_at, updated_at)
VALUES ('b1', 'd1', 0, '"paragraph"', 'hello', '{}', 'h', 1, 't', 't');
INSERT INTO attachments (id, workspace_id, document_id, block_id, local_path, content_hash,
                         byte_size, media_type, created_at, updated_at)
VALUES ('a1', 'w1', 'd1', 'b1', 'a1.png', 'h', 1, 'image/png', 't', 't');
INSERT INTO changesets (change_id, workspace_id, document_id, device_id, base_revision,
                        applied_revision, actor, operations_json, inverse_operations_json,
                        payload_json, created_at, applied_at)
VALUES ('c1', 'w1', 'd1', 'dev1', 0, 1, '"human"', '[]', '[]', '{}', 't', 't');
INSERT INTO snapshots (id, document_id, revision, document_json, blocks_hash, device_id, created_at)
VALUES ('s1', 'd1', 1, '{}', 'h', 'dev1', 't');
INSERT INTO profile_state (profile_kind, updated_at) VALUES ('guest', 't');
INSERT INTO sync_device_state (updated_at) VALUES ('t');
INSERT INTO sync_outbox (outbox_id, workspace_id, object_kind, object_id, device_sequence,
                         payload_json, created_at, updated_at)
VALUES ('o1', 'w1', 'changeset', 'c1', 1, '{}', 't', 't');
INSERT INTO sync_receipts (change_id, server_seq, source_device_id, applied_at)
VALUES ('r1', 1, 'dev9', 't');
INSERT INTO sync_conflicts (conflict_id, document_id, remote_change_id, remote_server_seq, reason,
                            remote_payload_json, created_at)
VALUES ('cf1', 'd9', 'rc1', 1, 'REVISION_CONFLICT', '{}', 't');
INSERT INTO claim_journal (claim_id, guest_workspace_id, account_user_id, manifest_hash, status,
                           created_at, updated_at)
VALUES ('cl1', 'gw1', 'u1', printf('%.64c', 'a'), 'prepared', 't', 't');
INSERT INTO document_sources (source_id, provider, external_subject_id, external_task_id,
                              document_id, created_at, updated_at)
VALUES ('src1', 'murlo', 'subject', 'task', 'd2', 't', 't');
INSERT INTO source_versions (version_id, source_id, cloud_content_hash, target_document_id,
                             source_updated_at, imported_at)
VALUES ('v1', 'src1', printf('%.64c', 'b'), 'd2', 't', 't');
INSERT INTO attachment_transfers (attachment_id, updated_at) VALUES ('a1', 't');
INSERT INTO purged_documents (document_id, workspace_id, purge_id, purged_at)
VALUES ('gone1', 'w1', 'pg1', 't');
INSERT INTO document_shares (document_id, workspace_id, share_id, share_url, published_revision,
                             published_at, status, updated_at)
VALUES ('d1', 'w1', 'sh1', 'https://share/sh1', 1, 't', 'active', 't');
INSERT INTO pending_share_revokes (document_id, workspace_id, created_at, updated_at)
VALUES ('d1', 'w1', 't', 't');
)sql";

// Builds the seeded database for one test. The seed is checked with EXPECT because a fatal
// assertion cannot be used in a function that returns a value; if the seed fails, the test is
// marked as failed but still receives the connection and runs on.
Connection seeded() {
  Connection conn = open_current_schema();
  EXPECT_TRUE(ok(conn.exec(kSeed)));
  return conn;
}

// ---------------------------------------------------------------------------------------------
// Constraints and triggers

struct Refusal {
  // One statement that should break a single rule. If it broke two, the reported one would depend
  // on the order in which SQLite checks them.
  std::string_view statement;
  // The extended result code, which tells the constraint kinds apart; the primary code is
  // SQLITE_CONSTRAINT for all of them.
  int extended_code;
  std::string_view message;  // a part of SQLite's message that names the rule
};

// SQLite packs the kind above the primary code: SQLITE_CONSTRAINT is 19 and the CHECK kind is 1,
// so this value is 19 + 1 * 256 = 275. The constants below follow the same pattern.
constexpr int kCheck = SQLITE_CONSTRAINT_CHECK;
constexpr int kUnique = SQLITE_CONSTRAINT_UNIQUE;
// A repeated primary key still produces a message that starts with "UNIQUE constraint failed", so
// only this code separates it from a break of an ordinary unique index.
constexpr int kPrimaryKey = SQLITE_CONSTRAINT_PRIMARYKEY;
// The message for this code names neither table nor column. A case that uses it therefore has to
// change one reference only, or it would not show which reference was refused.
constexpr int kForeignKey = SQLITE_CONSTRAINT_FOREIGNKEY;
constexpr int kNotNull = SQLITE_CONSTRAINT_NOTNULL;
// Reported both for RAISE in a trigger and for a delete blocked by ON DELETE RESTRICT, so the
// message has to tell the two apart: the notebook triggers bring their own text.
constexpr int kTrigger = SQLITE_CONSTRAINT_TRIGGER;
// Raised by STRICT tables when a value cannot be converted to the column's type without loss, such
// as 'one' or 0.5 for an INTEGER column.
constexpr int kDatatype = SQLITE_CONSTRAINT_DATATYPE;

// Each case runs against the seeded rows and relies on them. An UPDATE without WHERE needs the one
// row seeded in its table, because an UPDATE that touches no row breaks nothing. CHECK messages
// repeat the expression as the schema spells it, so rewording a constraint means rewording its
// case. Numbers sit just past a limit: base revision 1 with applied revision 3 fails because 1 + 1
// is 2, and an acknowledged sequence of 1 fails because the pulled one is still 0.
const Refusal kRefusals[] = {
    // workspaces, devices
    {"INSERT INTO workspaces (id, name, is_default, created_at, updated_at) "
     "VALUES ('w3', 'Three', 1, 't', 't')",
     kUnique, "UNIQUE constraint failed: workspaces.is_default"},
    {"INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('', 'X', 't', 't')", kCheck,
     "CHECK constraint failed: length(id) > 0"},
    {"INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w3', '   ', 't', 't')",
     kCheck, "CHECK constraint failed: length(trim(name)) > 0"},
    {"INSERT INTO workspaces (id, name, is_default, created_at, updated_at) "
     "VALUES ('w3', 'X', 2, 't', 't')",
     kCheck, "CHECK constraint failed: is_default IN (0, 1)"},
    {"INSERT INTO workspaces (id, name, sync_status, created_at, updated_at) "
     "VALUES ('w3', 'X', '', 't', 't')",
     kCheck, "CHECK constraint failed: length(sync_status) > 0"},
    {"INSERT INTO workspaces (id, name, updated_at) VALUES ('w3', 'X', 't')", kNotNull,
     "NOT NULL constraint failed: workspaces.created_at"},
    {"INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w1', 'X', 't', 't')",
     kPrimaryKey, "UNIQUE constraint failed: workspaces.id"},
    {"INSERT INTO devices (id, name, is_default, created_at, updated_at) "
     "VALUES ('dev2', 'Phone', 1, 't', 't')",
     kUnique, "UNIQUE constraint failed: devices.is_default"},
    {"INSERT INTO devices (id, name, created_at, updated_at) VALUES ('dev2', '', 't', 't')", kCheck,
     "CHECK constraint failed: length(trim(name)) > 0"},

    // documents
    {"INSERT INTO documents (id, workspace_id, title, status_json, is_inbox, created_at, "
     "updated_at) VALUES ('d3', 'w1', 'Second', '\"active\"', 1, 't', 't')",
     kUnique, "UNIQUE constraint failed: documents.workspace_id"},
    {"INSERT INTO documents (id, workspace_id, title, status_json, created_at, updated_at, "
     "parent_document_id) VALUES ('d3', 'w1', 'Loop', '\"active\"', 't', 't', 'd3')",
     kCheck, "CHECK constraint failed: parent_document_id IS NULL OR parent_document_id <> id"},
    {"INSERT INTO documents (id, workspace_id, title, status_json, created_at, updated_at) "
     "VALUES ('d3', 'wx', 'Orphan', '\"active\"', 't', 't')",
     kForeignKey, "FOREIGN KEY constraint failed"},
    {"INSERT INTO documents (id, workspace_id, title, status_json, created_at, updated_at) "
     "VALUES ('d3', 'w1', 'Bad', 'active', 't', 't')",
     kCheck, "CHECK constraint failed: json_valid(status_json)"},
    {"INSERT INTO documents (id, workspace_id, title, status_json, created_at, updated_at) "
     "VALUES ('d3', 'w1', ' ', '\"active\"', 't', 't')",
     kCheck, "CHECK constraint failed: length(trim(title)) > 0"},
    {"INSERT INTO documents (id, workspace_id, title, revision, status_json, created_at, "
     "updated_at) VALUES ('d3', 'w1', 'Neg', -1, '\"active\"', 't', 't')",
     kCheck, "CHECK constraint failed: revision >= 0"},
    {"INSERT INTO documents (id, workspace_id, title, revision, status_json, created_at, "
     "updated_at) VALUES ('d3', 'w1', 'Typed', 'one', '\"active\"', 't', 't')",
     kDatatype, "cannot store TEXT value in INTEGER column documents.revision"},
    {"UPDATE documents SET is_favorite = 2 WHERE id = 'd2'", kCheck,
     "CHECK constraint failed: is_favorite IN (0, 1)"},
    {"UPDATE documents SET is_inbox = 2 WHERE id = 'd2'", kCheck,
     "CHECK constraint failed: is_inbox IN (0, 1)"},
    {"INSERT INTO documents (id, workspace_id, title, status_json, created_at, updated_at, "
     "notebook_id) VALUES ('d3', 'w1', 'Late', '\"active\"', 't', 't', 'n3')",
     kTrigger, "document notebook is unavailable"},
    {"INSERT INTO documents (id, workspace_id, title, status_json, created_at, updated_at, "
     "notebook_id) VALUES ('d3', 'w1', 'Foreign', '\"active\"', 't', 't', 'n2')",
     kTrigger, "document notebook is unavailable"},
    {"INSERT INTO documents (id, workspace_id, title, status_json, created_at, updated_at, "
     "notebook_id) VALUES ('d3', 'w1', 'Nowhere', '\"active\"', 't', 't', 'nx')",
     kTrigger, "document notebook is unavailable"},
    {"UPDATE documents SET notebook_id = 'n3' WHERE id = 'd2'", kTrigger,
     "document notebook is unavailable"},
    {"UPDATE documents SET workspace_id = 'w2' WHERE id = 'd1'", kTrigger,
     "document notebook is unavailable"},

    // blocks
    {"INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, "
     "content_hash, version, created_at, updated_at) "
     "VALUES ('b2', 'd1', 0, '\"paragraph\"', 'x', '{}', 'h', 1, 't', 't')",
     kUnique, "UNIQUE constraint failed: blocks.document_id, blocks.position"},
    {"INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, "
     "content_hash, version, created_at, updated_at) "
     "VALUES ('b2', 'dx', 0, '\"paragraph\"', 'x', '{}', 'h', 1, 't', 't')",
     kForeignKey, "FOREIGN KEY constraint failed"},
    {"UPDATE blocks SET position = -1 WHERE id = 'b1'", kCheck,
     "CHECK constraint failed: position >= 0"},
    {"UPDATE blocks SET version = 0 WHERE id = 'b1'", kCheck,
     "CHECK constraint failed: version > 0"},
    {"UPDATE blocks SET kind_json = 'quote' WHERE id = 'b1'", kCheck,
     "CHECK constraint failed: json_valid(kind_json)"},
    {"UPDATE blocks SET properties_json = '{' WHERE id = 'b1'", kCheck,
     "CHECK constraint failed: json_valid(properties_json)"},
    {"UPDATE blocks SET body_json = '[' WHERE id = 'b1'", kCheck,
     "CHECK constraint failed: body_json IS NULL OR json_valid(body_json)"},
    {"UPDATE blocks SET content_hash = '' WHERE id = 'b1'", kCheck,
     "CHECK constraint failed: length(content_hash) > 0"},
    {"UPDATE blocks SET content = x'00' WHERE id = 'b1'", kDatatype,
     "cannot store BLOB value in TEXT column blocks.content"},
    {"UPDATE workspaces SET is_default = 0.5 WHERE id = 'w2'", kDatatype,
     "cannot store REAL value in INTEGER column workspaces.is_default"},

    // attachments
    {"UPDATE attachments SET byte_size = -1 WHERE id = 'a1'", kCheck,
     "CHECK constraint failed: byte_size >= 0"},
    {"UPDATE attachments SET media_type = '' WHERE id = 'a1'", kCheck,
     "CHECK constraint failed: length(media_type) > 0"},
    {"UPDATE attachments SET workspace_id = 'wx' WHERE id = 'a1'", kForeignKey,
     "FOREIGN KEY constraint failed"},

    // changesets, snapshots
    {"INSERT INTO changesets (change_id, workspace_id, document_id, device_id, base_revision, "
     "applied_revision, actor, operations_json, inverse_operations_json, payload_json, "
     "created_at, applied_at) "
     "VALUES ('c2', 'w1', 'd1', 'dev1', 1, 3, '\"human\"', '[]', '[]', '{}', 't', 't')",
     kCheck, "CHECK constraint failed: applied_revision = base_revision + 1"},
    {"INSERT INTO changesets (change_id, workspace_id, document_id, device_id, base_revision, "
     "applied_revision, actor, operations_json, inverse_operations_json, payload_json, "
     "created_at, applied_at) "
     "VALUES ('c2', 'w1', 'd1', 'dev1', 0, 1, '\"human\"', '[]', '[]', '{}', 't', 't')",
     kUnique, "UNIQUE constraint failed: changesets.document_id, changesets.applied_revision"},
    {"INSERT INTO changesets (change_id, workspace_id, document_id, device_id, base_revision, "
     "applied_revision, actor, operations_json, inverse_operations_json, payload_json, "
     "created_at, applied_at) "
     "VALUES ('c2', 'w1', 'd1', 'devx', 1, 2, '\"human\"', '[]', '[]', '{}', 't', 't')",
     kForeignKey, "FOREIGN KEY constraint failed"},
    {"UPDATE changesets SET undo_revision = 1 WHERE change_id = 'c1'", kCheck,
     "CHECK constraint failed: undo_revision IS NULL OR undo_revision > applied_revision"},
    {"UPDATE changesets SET undoes_change_id = 'cx' WHERE change_id = 'c1'", kForeignKey,
     "FOREIGN KEY constraint failed"},
    {"UPDATE changesets SET actor = '' WHERE change_id = 'c1'", kCheck,
     "CHECK constraint failed: length(actor) > 0"},
    {"UPDATE changesets SET operations_json = 'x' WHERE change_id = 'c1'", kCheck,
     "CHECK constraint failed: json_valid(operations_json)"},
    {"INSERT INTO snapshots (id, document_id, revision, document_json, blocks_hash, device_id, "
     "created_at) VALUES ('s2', 'd1', 1, '{}', 'h', 'dev1', 't')",
     kUnique, "UNIQUE constraint failed: snapshots.document_id, snapshots.revision"},
    {"UPDATE snapshots SET document_json = '' WHERE id = 's1'", kCheck,
     "CHECK constraint failed: json_valid(document_json)"},

    // notebooks
    {"INSERT INTO notebooks (id, workspace_id, name, created_at, updated_at) "
     "VALUES ('n4', 'w1', printf('%.201c', 'x'), 't', 't')",
     kCheck, "CHECK constraint failed: length(trim(name)) > 0 AND length(name) <= 200"},
    {"INSERT INTO notebooks (id, workspace_id, name, created_at, updated_at) "
     "VALUES ('n4', 'w1', '   ', 't', 't')",
     kCheck, "CHECK constraint failed: length(trim(name)) > 0 AND length(name) <= 200"},
    {"INSERT INTO notebooks (id, workspace_id, name, created_at, updated_at) "
     "VALUES ('n4', 'wx', 'X', 't', 't')",
     kForeignKey, "FOREIGN KEY constraint failed"},
    {"INSERT INTO notebook_mutations (mutation_id, workspace_id, device_id, payload_json, "
     "sync_status, created_at) VALUES ('m1', 'w1', 'dev1', '{}', 'pending', 't')",
     kCheck, "CHECK constraint failed: sync_status IN ('local', 'synced')"},
    {"INSERT INTO notebook_mutations (mutation_id, workspace_id, device_id, payload_json, "
     "created_at) VALUES ('m1', 'w1', 'devx', '{}', 't')",
     kForeignKey, "FOREIGN KEY constraint failed"},

    // Deletes that children block. SQLite runs ON DELETE RESTRICT as an action of its own, so
    // the refusal arrives as SQLITE_CONSTRAINT_TRIGGER with the foreign-key message.
    {"DELETE FROM documents WHERE id = 'd1'", kTrigger, "FOREIGN KEY constraint failed"},
    {"DELETE FROM documents WHERE id = 'd2'", kTrigger, "FOREIGN KEY constraint failed"},
    {"DELETE FROM workspaces WHERE id = 'w2'", kTrigger, "FOREIGN KEY constraint failed"},
    {"DELETE FROM devices WHERE id = 'dev1'", kTrigger, "FOREIGN KEY constraint failed"},

    // profile and sync state
    {"INSERT INTO profile_state (singleton_id, profile_kind, updated_at) VALUES (2, 'guest', 't')",
     kCheck, "CHECK constraint failed: singleton_id = 1"},
    {"UPDATE profile_state SET account_user_id = 'u1'", kCheck,
     "CHECK constraint failed: (profile_kind = 'guest' AND account_user_id IS NULL"},
    {"UPDATE profile_state SET profile_kind = 'account'", kCheck,
     "CHECK constraint failed: (profile_kind = 'guest' AND account_user_id IS NULL"},
    {"UPDATE profile_state SET profile_kind = 'admin'", kCheck,
     "CHECK constraint failed: profile_kind IN ('guest', 'account')"},
    {"UPDATE profile_state SET lock_status = 'open'", kCheck,
     "CHECK constraint failed: lock_status IN ('unlocked', 'locked')"},
    {"UPDATE profile_state SET generation = 0", kCheck, "CHECK constraint failed: generation > 0"},
    {"UPDATE profile_state SET key_version = 0", kCheck,
     "CHECK constraint failed: key_version IS NULL OR key_version > 0"},
    {"INSERT INTO sync_device_state (singleton_id, updated_at) VALUES (2, 't')", kCheck,
     "CHECK constraint failed: singleton_id = 1"},
    {"UPDATE sync_device_state SET last_acked_server_seq = 1", kCheck,
     "CHECK constraint failed: last_acked_server_seq >= 0 AND last_acked_server_seq <= "
     "last_pulled_server_seq"},
    {"UPDATE sync_device_state SET next_device_sequence = 0", kCheck,
     "CHECK constraint failed: next_device_sequence > 0"},
    {"INSERT INTO claim_journal (claim_id, guest_workspace_id, account_user_id, manifest_hash, "
     "status, created_at, updated_at) "
     "VALUES ('cl2', 'gw1', 'u1', printf('%.64c', 'a'), 'prepared', 't', 't')",
     kUnique, "UNIQUE constraint failed: claim_journal.guest_workspace_id"},
    {"UPDATE claim_journal SET manifest_hash = 'abc'", kCheck,
     "CHECK constraint failed: length(manifest_hash) = 64"},
    {"UPDATE claim_journal SET status = 'claimed'", kCheck,
     "CHECK constraint failed: status IN ('prepared', 'remote_claimed', 'local_committed', "
     "'synced')"},

    // sync_outbox, receipts, conflicts
    {"INSERT INTO sync_outbox (outbox_id, workspace_id, object_kind, object_id, device_sequence, "
     "payload_json, created_at, updated_at) "
     "VALUES ('o2', 'w1', 'changeset', 'c1', 2, '{}', 't', 't')",
     kUnique, "UNIQUE constraint failed: sync_outbox.object_kind, sync_outbox.object_id"},
    {"INSERT INTO sync_outbox (outbox_id, workspace_id, object_kind, object_id, device_sequence, "
     "payload_json, created_at, updated_at) "
     "VALUES ('o2', 'w1', 'snapshot', 's1', 1, '{}', 't', 't')",
     kUnique, "UNIQUE constraint failed: sync_outbox.device_sequence"},
    {"UPDATE sync_outbox SET object_kind = 'task'", kCheck,
     "CHECK constraint failed: object_kind IN ('changeset', 'snapshot', 'notebook', 'blob', "
     "'tombstone')"},
    {"UPDATE sync_outbox SET status = 'done'", kCheck,
     "CHECK constraint failed: status IN ('pending', 'uploading', 'failed')"},
    {"UPDATE sync_outbox SET device_sequence = 0", kCheck,
     "CHECK constraint failed: device_sequence > 0"},
    {"UPDATE sync_outbox SET attempt_count = -1", kCheck,
     "CHECK constraint failed: attempt_count >= 0"},
    {"UPDATE sync_outbox SET workspace_id = 'wx'", kForeignKey, "FOREIGN KEY constraint failed"},
    {"INSERT INTO sync_receipts (change_id, server_seq, source_device_id, applied_at) "
     "VALUES ('r2', 1, 'dev9', 't')",
     kUnique, "UNIQUE constraint failed: sync_receipts.server_seq"},
    {"UPDATE sync_receipts SET server_seq = 0", kCheck, "CHECK constraint failed: server_seq > 0"},
    {"INSERT INTO sync_conflicts (conflict_id, document_id, remote_change_id, remote_server_seq, "
     "reason, remote_payload_json, created_at) "
     "VALUES ('cf2', 'd9', 'rc1', 2, 'X', '{}', 't')",
     kUnique, "UNIQUE constraint failed: sync_conflicts.remote_change_id"},
    {"UPDATE sync_conflicts SET status = 'resolved'", kCheck,
     "CHECK constraint failed: status IN ('pending', 'resolved_copy', 'discarded')"},
    {"UPDATE sync_conflicts SET reason = ''", kCheck,
     "CHECK constraint failed: length(reason) > 0"},

    // Murlo imports, transfers
    {"INSERT INTO document_sources (source_id, provider, external_subject_id, external_task_id, "
     "document_id, created_at, updated_at) "
     "VALUES ('src2', 'other', 'subject2', 'task', 'd2', 't', 't')",
     kCheck, "CHECK constraint failed: provider = 'murlo'"},
    {"INSERT INTO document_sources (source_id, provider, external_subject_id, external_task_id, "
     "document_id, created_at, updated_at) "
     "VALUES ('src2', 'murlo', 'subject', 'task', 'd1', 't', 't')",
     kUnique,
     "UNIQUE constraint failed: document_sources.provider, document_sources.external_subject_id, "
     "document_sources.external_task_id"},
    {"UPDATE document_sources SET source_status = 'gone'", kCheck,
     "CHECK constraint failed: source_status IN ('active', 'unavailable', 'unlinked')"},
    {"UPDATE document_sources SET cloud_content_hash = 'abc'", kCheck,
     "CHECK constraint failed: cloud_content_hash IS NULL OR length(cloud_content_hash) = 64"},
    {"UPDATE document_sources SET imported_revision = -1", kCheck,
     "CHECK constraint failed: imported_revision IS NULL OR imported_revision >= 0"},
    {"INSERT INTO source_versions (version_id, source_id, cloud_content_hash, target_document_id, "
     "source_updated_at, imported_at) VALUES ('v2', 'src1', printf('%.64c', 'b'), 'd2', 't', 't')",
     kUnique,
     "UNIQUE constraint failed: source_versions.source_id, source_versions.cloud_content_hash"},
    {"UPDATE source_versions SET target_document_id = 'dx'", kForeignKey,
     "FOREIGN KEY constraint failed"},
    {"UPDATE attachment_transfers SET status = 'sent'", kCheck,
     "CHECK constraint failed: status IN ('pending', 'uploading', 'complete', 'failed')"},
    {"UPDATE attachment_transfers SET ciphertext_hash = 'abc'", kCheck,
     "CHECK constraint failed: ciphertext_hash IS NULL OR length(ciphertext_hash) = 64"},
    {"INSERT INTO attachment_transfers (attachment_id, updated_at) VALUES ('ax', 't')", kForeignKey,
     "FOREIGN KEY constraint failed"},

    // purges and shares
    {"INSERT INTO purged_documents (document_id, workspace_id, purge_id, purged_at) "
     "VALUES ('gone2', 'w1', 'pg1', 't')",
     kUnique, "UNIQUE constraint failed: purged_documents.purge_id"},
    {"UPDATE purged_documents SET sync_status = 'pending'", kCheck,
     "CHECK constraint failed: sync_status IN ('local', 'synced')"},
    {"UPDATE purged_documents SET server_seq = 0", kCheck,
     "CHECK constraint failed: server_seq IS NULL OR server_seq > 0"},
    {"INSERT INTO document_shares (document_id, workspace_id, share_id, share_url, "
     "published_revision, published_at, status, updated_at) "
     "VALUES ('d1', 'w1', 'sh2', 'https://share/sh2', 1, 't', 'active', 't')",
     kPrimaryKey, "UNIQUE constraint failed: document_shares.document_id"},
    {"UPDATE document_shares SET status = 'paused'", kCheck,
     "CHECK constraint failed: status IN ('active', 'revoked')"},
    {"UPDATE document_shares SET published_revision = -1", kCheck,
     "CHECK constraint failed: published_revision >= 0"},
    {"UPDATE pending_share_revokes SET operation_id = printf('%.161c', 'x')", kCheck,
     "CHECK constraint failed: operation_id IS NULL OR (length(operation_id) > 0 AND "
     "length(operation_id) <= 160)"},
    {"UPDATE pending_share_revokes SET operation_id = ''", kCheck,
     "CHECK constraint failed: operation_id IS NULL OR (length(operation_id) > 0 AND "
     "length(operation_id) <= 160)"},
    {"UPDATE pending_share_revokes SET expected_generation = 0", kCheck,
     "CHECK constraint failed: expected_generation IS NULL OR expected_generation > 0"},
    {"UPDATE pending_share_revokes SET operation_kind = 'publish'", kCheck,
     "CHECK constraint failed: operation_kind IN ('legacy', 'publish_cleanup', 'revoke', "
     "'remote_unknown')"},
    {"UPDATE pending_share_revokes SET operation_kind = NULL", kNotNull,
     "NOT NULL constraint failed: pending_share_revokes.operation_kind"},
};

// Runs all cases on one connection and compares four things for each: the error's kind, its
// primary code, its extended code and a part of its message. The message matters because many
// cases share a code.
TEST(SchemaDocumentsTest, RefusesEveryRuleBreakWithItsMessage) {
  Connection conn = seeded();
  // One seed serves the whole table because SQLite undoes a statement that breaks a constraint.
  // The cases therefore do not see one another, and their order is free.
  for (const Refusal& refusal : kRefusals) {
    // Adds the SQL text to the failures reported inside this pass of the loop, which otherwise
    // would not show which case they belong to.
    SCOPED_TRACE(refusal.statement);
    auto result = conn.execute(refusal.statement);
    // Fatal for two reasons: the lines below read error(), which exists only on a failed result,
    // and a statement that was accepted would have changed the seed for the cases after it.
    ASSERT_FALSE(result.has_value());
    const auto& error = result.error();
    EXPECT_EQ(error.kind, SqliteErrorKind::Sqlite);
    EXPECT_EQ(error.code, SQLITE_CONSTRAINT);
    // Compares the names of the codes rather than their numbers, so a mismatch prints two readable
    // constants.
    EXPECT_EQ(orbel::storage::sqlite_result_code_name(error.extended_code),
              orbel::storage::sqlite_result_code_name(refusal.extended_code));
    // Looks for the expected text anywhere in the message, so what the wrapper or SQLite puts
    // around it does not matter. The full message is printed on a mismatch.
    EXPECT_NE(error.message.find(refusal.message), std::string::npos) << error.message;
  }
}

// The other side of the partial indexes and the checks: what the rules must let through.
TEST(SchemaDocumentsTest, AcceptsWhatTheRulesAllow) {
  // Starts from a fresh seed, since the statements below are meant to succeed and do change the
  // rows.
  Connection conn = seeded();
  // The statements run in order on one connection, and several sit exactly on a limit that the
  // refusal cases exceed: 200 characters for a notebook name, 160 for an operation id, 1 for a
  // generation. The extra workspaces and devices show that the one-default index ignores rows
  // whose is_default is 0. The last statement meets the seeded row 1 and sets the profile kind and
  // the account user together, because the CHECK that couples them refuses a change of only one.
  const std::string_view accepted[] = {
      "INSERT INTO workspaces (id, name, created_at, updated_at) "
      "VALUES ('w3', 'Three', 't', 't'), ('w4', 'Four', 't', 't')",
      "INSERT INTO devices (id, name, created_at, updated_at) "
      "VALUES ('dev2', 'Phone', 't', 't'), ('dev3', 'Tablet', 't', 't')",
      // An Inbox of another workspace.
      "INSERT INTO documents (id, workspace_id, title, status_json, is_inbox, created_at, "
      "updated_at) VALUES ('d3', 'w2', 'Inbox', '\"active\"', 1, 't', 't')",
      // A document in a live notebook of its own workspace; then moved to another such one.
      "INSERT INTO documents (id, workspace_id, title, status_json, created_at, updated_at, "
      "notebook_id) VALUES ('d4', 'w2', 'Filed', '\"active\"', 't', 't', 'n2')",
      "UPDATE documents SET notebook_id = NULL WHERE id = 'd1'",
      "UPDATE documents SET workspace_id = 'w2', notebook_id = 'n2' WHERE id = 'd2'",
      // 200 characters of three bytes each: the limit counts characters.
      "INSERT INTO notebooks (id, workspace_id, name, created_at, updated_at) "
      "VALUES ('n4', 'w1', replace(printf('%.200c', 'x'), 'x', '记'), 't', 't')",
      "INSERT INTO sync_outbox (outbox_id, workspace_id, object_kind, object_id, device_sequence, "
      "payload_json, created_at, updated_at) "
      "VALUES ('o2', 'w1', 'notebook', 'n1', 2, '{}', 't', 't')",
      "UPDATE pending_share_revokes SET operation_id = printf('%.160c', 'x'), "
      "expected_generation = 1, operation_kind = 'remote_unknown'",
      "INSERT INTO profile_state (singleton_id, profile_kind, account_user_id, updated_at) "
      "VALUES (1, 'account', 'u1', 't') ON CONFLICT (singleton_id) DO UPDATE SET "
      "profile_kind = excluded.profile_kind, account_user_id = excluded.account_user_id",
  };
  // Uses EXPECT so that one refused statement does not hide the result of the others.
  for (std::string_view statement : accepted) {
    EXPECT_TRUE(ok(conn.execute(statement))) << statement;
  }
  // Confirms that the boundary case was what it claims to be: printf repeats x 200 times, replace
  // turns each into a three-byte character, and length() still answers 200 although the text takes
  // 600 bytes.
  EXPECT_EQ(one(conn, "SELECT length(name) FROM notebooks WHERE id = 'n4'"), "200");
}

// Reads back columns that the seed leaves out of its INSERTs, so the values come from the schema.
// The exceptions are is_default, is_inbox and notebook_id, which the seed sets itself; the
// declared defaults of the first two are pinned by kTables. The helper joins columns with a bar
// and prints a null as NULL.
TEST(SchemaDocumentsTest, DefaultsOfOptionalColumns) {
  Connection conn = seeded();
  EXPECT_EQ(one(conn, "SELECT is_default, sync_status FROM workspaces WHERE id = 'w2'"), "0|local");
  EXPECT_EQ(one(conn, "SELECT revision, is_inbox, sync_status, parent_document_id, is_favorite, "
                      "notebook_id FROM documents WHERE id = 'd2'"),
            "0|0|local|NULL|0|NULL");
  // No WHERE is needed here or in the queries below that lack one, because the seed puts a single
  // row into each of those tables.
  EXPECT_EQ(one(conn, "SELECT markdown_source, body_json FROM blocks"), "NULL|NULL");
  EXPECT_EQ(one(conn, "SELECT lock_status, generation, key_version FROM profile_state"),
            "unlocked|1|NULL");
  // The starting values have to satisfy the table's own checks: the next sequence is above zero,
  // and the acknowledged position, 0, does not exceed the pulled one, also 0.
  EXPECT_EQ(one(conn, "SELECT singleton_id, next_device_sequence, last_pulled_server_seq, "
                      "last_acked_server_seq FROM sync_device_state"),
            "1|1|0|0");
  EXPECT_EQ(one(conn, "SELECT status, attempt_count FROM sync_outbox"), "pending|0");
  EXPECT_EQ(one(conn, "SELECT status FROM sync_conflicts"), "pending");
  EXPECT_EQ(one(conn, "SELECT source_status FROM document_sources"), "active");
  EXPECT_EQ(one(conn, "SELECT uploaded_bytes, status, attempt_count FROM attachment_transfers"),
            "0|pending|0");
  EXPECT_EQ(one(conn, "SELECT sync_status FROM purged_documents"), "local");
  // An entry that names no operation gets the kind 'legacy', the one value of the three that
  // cannot be null. The generation and the operation id stay null, which their checks allow.
  EXPECT_EQ(one(conn, "SELECT expected_generation, operation_kind, operation_id "
                      "FROM pending_share_revokes"),
            "NULL|legacy|NULL");
}

// Deletes rows from the leaves upwards and checks what each delete takes along and what it only
// detaches. The order matters, since later deletes are possible only after earlier ones have
// removed the rows that block them.
TEST(SchemaDocumentsTest, DeletesCascadeOrClearReferences) {
  Connection conn = seeded();
  // The document d3 is added because the seeded d1 has a change set, which blocks its delete. It
  // gets two blocks: b3 is deleted by itself to test the attachment's reference, and b4 stays
  // behind so that the document's delete still has a block to take with it.
  exec(conn, R"sql(
    INSERT INTO documents (id, workspace_id, title, status_json, created_at, updated_at,
                           notebook_id)
    VALUES ('d3', 'w1', 'Loose', '"active"', 't', 't', 'n1');
    INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json,
                        content_hash, version, created_at, updated_at)
    VALUES ('b3', 'd3', 0, '"paragraph"', 'x', '{}', 'h', 1, 't', 't'),
           ('b4', 'd3', 1, '"paragraph"', 'y', '{}', 'h', 1, 't', 't');
    INSERT INTO snapshots (id, document_id, revision, document_json, blocks_hash, device_id,
                           created_at)
    VALUES ('s3', 'd3', 0, '{}', 'h', 'dev1', 't');
    INSERT INTO attachments (id, workspace_id, document_id, block_id, local_path, content_hash,
                             byte_size, media_type, created_at, updated_at)
    VALUES ('a3', 'w1', 'd3', 'b3', 'a3.png', 'h', 1, 'image/png', 't', 't');
    INSERT INTO document_unread_markers (document_id, source, created_at)
    VALUES ('d3', 'murlo', 't');
  )sql");

  // A block's delete clears the attachment's block only.
  exec(conn, "DELETE FROM blocks WHERE id = 'b3'");
  // The attachment keeps its document, which shows that the two references are cleared
  // independently.
  EXPECT_EQ(one(conn, "SELECT document_id, block_id FROM attachments WHERE id = 'a3'"), "d3|NULL");

  // A document without change sets goes with its blocks, snapshots and unread marker; its
  // attachments stay in the workspace.
  exec(conn, "DELETE FROM documents WHERE id = 'd3'");
  // Only b4 was left at this point, so a count of zero comes from the cascade and not from the
  // delete of b3 above.
  EXPECT_EQ(count_rows(conn, "SELECT count(*) FROM blocks WHERE document_id = 'd3'"), 0);
  EXPECT_EQ(count_rows(conn, "SELECT count(*) FROM snapshots WHERE document_id = 'd3'"), 0);
  // Counts the whole table, which works because the marker for d3 was the only one inserted.
  EXPECT_EQ(count_rows(conn, "SELECT count(*) FROM document_unread_markers"), 0);
  // The attachment a3 has now lost both its block and its document, yet its row survives with its
  // workspace.
  EXPECT_EQ(one(conn, "SELECT workspace_id, document_id FROM attachments WHERE id = 'a3'"),
            "w1|NULL");

  // A notebook's delete takes its documents out of it.
  exec(conn, "DELETE FROM notebooks WHERE id = 'n1'");
  // The document itself stays. Clearing the reference is an update of documents, so the notebook
  // trigger has to let a null notebook_id through.
  EXPECT_EQ(one(conn, "SELECT notebook_id FROM documents WHERE id = 'd1'"), "NULL");

  // An attachment takes its transfer along; an import source its versions.
  exec(conn, "DELETE FROM attachments WHERE id = 'a1'");
  // The transfer of a1 was the only one; a3 was inserted without any.
  EXPECT_EQ(count_rows(conn, "SELECT count(*) FROM attachment_transfers"), 0);
  exec(conn, "DELETE FROM document_sources WHERE source_id = 'src1'");
  // The version row v1 pointed at d2 with a RESTRICT reference, as did the source itself. Both
  // have to be gone before the delete of d2 below can succeed.
  EXPECT_EQ(count_rows(conn, "SELECT count(*) FROM source_versions"), 0);
  // With its source rows gone, the import target may go too.
  exec(conn, "DELETE FROM documents WHERE id = 'd2'");
}

// ---------------------------------------------------------------------------------------------
// Final shape: column order (columns appended by later steps included), types, NOT NULL and
// defaults; STRICT and WITHOUT ROWID; the ON DELETE action of each reference; the indexes.

struct TableShape {
  std::string_view table;
  // Selects the expected flags: "1|1" for a WITHOUT ROWID table and "1|0" for an ordinary one. The
  // first 1 is STRICT, which is expected of every table listed.
  bool without_rowid;
  std::string_view columns;      // "name type[!][=default]" joined by ", "; "!" is NOT NULL
  // Sorted by the referencing column and not by declaration; an empty string means the table has
  // no foreign keys.
  std::string_view references;   // "column>table.column ACTION" joined by ", "
};

// Reads as follows: "is_default INTEGER!=0" is an INTEGER column that is NOT NULL, marked by the
// exclamation mark, with the default 0; it is not a comparison. Text defaults keep their SQL
// quotes, as in "='local'". Columns stand in table order, so one added by ALTER TABLE belongs at
// the end, as notebook_id does in documents. A table missing from this list is not checked by the
// shape test, although the comparison of whole schemas further down covers it.
const TableShape kTables[] = {
    {"workspaces", false,
     "id TEXT!, name TEXT!, is_default INTEGER!=0, sync_status TEXT!='local', sync_cursor TEXT, "
     "created_at TEXT!, updated_at TEXT!",
     ""},
    {"devices", false,
     "id TEXT!, name TEXT!, is_default INTEGER!=0, sync_status TEXT!='local', sync_cursor TEXT, "
     "created_at TEXT!, updated_at TEXT!",
     ""},
    {"documents", false,
     "id TEXT!, workspace_id TEXT!, title TEXT!, revision INTEGER!=0, status_json TEXT!, "
     "is_inbox INTEGER!=0, sync_status TEXT!='local', created_at TEXT!, updated_at TEXT!, "
     "parent_document_id TEXT, is_favorite INTEGER!=0, notebook_id TEXT",
     "notebook_id>notebooks.id SET NULL, workspace_id>workspaces.id RESTRICT"},
    {"blocks", false,
     "id TEXT!, document_id TEXT!, position INTEGER!, kind_json TEXT!, content TEXT!, "
     "properties_json TEXT!, content_hash TEXT!, version INTEGER!, original_markdown TEXT, "
     "created_at TEXT!, updated_at TEXT!, markdown_source TEXT, body_json TEXT",
     "document_id>documents.id CASCADE"},
    {"attachments", false,
     "id TEXT!, workspace_id TEXT!, document_id TEXT, block_id TEXT, local_path TEXT!, "
     "content_hash TEXT!, byte_size INTEGER!, media_type TEXT!, remote_blob_id TEXT, "
     "sync_status TEXT!='local', created_at TEXT!, updated_at TEXT!",
     "block_id>blocks.id SET NULL, document_id>documents.id SET NULL, "
     "workspace_id>workspaces.id RESTRICT"},
    {"changesets", false,
     "change_id TEXT!, workspace_id TEXT!, document_id TEXT!, device_id TEXT!, "
     "base_revision INTEGER!, applied_revision INTEGER!, actor TEXT!, task_id TEXT, "
     "operations_json TEXT!, inverse_operations_json TEXT!, payload_json TEXT!, created_at TEXT!, "
     "applied_at TEXT!, undone_at TEXT, undo_revision INTEGER, undoes_change_id TEXT, "
     "sync_status TEXT!='local'",
     "device_id>devices.id RESTRICT, document_id>documents.id RESTRICT, "
     "undoes_change_id>changesets.change_id RESTRICT, workspace_id>workspaces.id RESTRICT"},
    {"snapshots", false,
     "id TEXT!, document_id TEXT!, revision INTEGER!, document_json TEXT!, blocks_hash TEXT!, "
     "device_id TEXT!, created_at TEXT!, sync_status TEXT!='local'",
     "device_id>devices.id RESTRICT, document_id>documents.id CASCADE"},
    {"notebooks", false,
     "id TEXT!, workspace_id TEXT!, name TEXT!, created_at TEXT!, updated_at TEXT!, "
     "deleted_at TEXT",
     "workspace_id>workspaces.id RESTRICT"},
    {"notebook_mutations", false,
     "mutation_id TEXT!, workspace_id TEXT!, device_id TEXT!, payload_json TEXT!, "
     "sync_status TEXT!='local', created_at TEXT!",
     "device_id>devices.id RESTRICT, workspace_id>workspaces.id RESTRICT"},
    {"profile_state", false,
     "singleton_id INTEGER!=1, profile_kind TEXT!, account_user_id TEXT, "
     "remote_workspace_id TEXT, lock_status TEXT!='unlocked', generation INTEGER!=1, "
     "key_version INTEGER, updated_at TEXT!",
     ""},
    {"claim_journal", false,
     "claim_id TEXT!, guest_workspace_id TEXT!, account_user_id TEXT!, manifest_hash TEXT!, "
     "remote_workspace_id TEXT, status TEXT!, created_at TEXT!, updated_at TEXT!",
     ""},
    {"sync_device_state", false,
     "singleton_id INTEGER!=1, remote_workspace_id TEXT, next_device_sequence INTEGER!=1, "
     "last_pulled_server_seq INTEGER!=0, last_acked_server_seq INTEGER!=0, updated_at TEXT!",
     ""},
    {"sync_outbox", false,
     "outbox_id TEXT!, workspace_id TEXT!, object_kind TEXT!, object_id TEXT!, "
     "device_sequence INTEGER!, payload_json TEXT!, status TEXT!='pending', "
     "attempt_count INTEGER!=0, next_attempt_at TEXT, last_error_code TEXT, created_at TEXT!, "
     "updated_at TEXT!",
     "workspace_id>workspaces.id RESTRICT"},
    {"sync_receipts", false,
     "change_id TEXT!, server_seq INTEGER!, source_device_id TEXT!, applied_at TEXT!", ""},
    {"sync_conflicts", false,
     "conflict_id TEXT!, document_id TEXT!, remote_change_id TEXT!, remote_server_seq INTEGER!, "
     "reason TEXT!, remote_payload_json TEXT!, status TEXT!='pending', created_at TEXT!, "
     "resolved_at TEXT",
     ""},
    {"document_sources", false,
     "source_id TEXT!, provider TEXT!, external_subject_id TEXT!, external_task_id TEXT!, "
     "document_id TEXT!, source_status TEXT!='active', cloud_content_hash TEXT, "
     "imported_revision INTEGER, source_updated_at TEXT, created_at TEXT!, updated_at TEXT!",
     "document_id>documents.id RESTRICT"},
    {"source_versions", false,
     "version_id TEXT!, source_id TEXT!, cloud_content_hash TEXT!, target_document_id TEXT!, "
     "source_updated_at TEXT!, imported_at TEXT!",
     "source_id>document_sources.source_id CASCADE, target_document_id>documents.id RESTRICT"},
    {"attachment_transfers", false,
     "attachment_id TEXT!, remote_blob_id TEXT, ciphertext_hash TEXT, "
     "uploaded_bytes INTEGER!=0, status TEXT!='pending', attempt_count INTEGER!=0, "
     "updated_at TEXT!",
     "attachment_id>attachments.id CASCADE"},
    {"purged_documents", true,
     "document_id TEXT!, workspace_id TEXT!, purge_id TEXT!, purged_at TEXT!, "
     "server_seq INTEGER, sync_status TEXT!='local'",
     "workspace_id>workspaces.id RESTRICT"},
    {"kept_purged_documents", true,
     "document_id TEXT!, document_json TEXT!, blocks_json TEXT!, changesets_json TEXT!, "
     "purge_json TEXT!",
     ""},
    {"document_shares", true,
     "document_id TEXT!, workspace_id TEXT!, share_id TEXT!, share_url TEXT!, "
     "published_revision INTEGER!, published_at TEXT!, status TEXT!, updated_at TEXT!",
     "workspace_id>workspaces.id RESTRICT"},
    {"pending_share_revokes", true,
     "document_id TEXT!, workspace_id TEXT!, created_at TEXT!, updated_at TEXT!, "
     "expected_generation INTEGER, operation_kind TEXT!='legacy', operation_id TEXT",
     "workspace_id>workspaces.id RESTRICT"},
};

// Joins the parts with a comma and a space. An empty list gives an empty string, which is what the
// tables without references expect.
std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    // Tests the text built so far instead of an index, so the separator goes only between parts
    // and not before the first.
    if (!text.empty()) text += ", ";
    text += part;
  }
  return text;
}

std::string column_shape(Connection& conn, std::string_view table) {
  // In SQL, joining a null to a string gives null. A column without a default therefore turns '='
  // || dflt_value into null, and coalesce replaces that with nothing instead of losing the
  // column's whole text. The name notnull is quoted because it is also an SQL operator.
  return joined(rows(conn, "SELECT name || ' ' || type || iif(\"notnull\", '!', '') || "
                           "coalesce('=' || dflt_value, '') FROM pragma_table_info('" +
                               std::string(table) + "') ORDER BY cid"));
}

// Renders a table's foreign keys in the notation of TableShape, one entry for each referencing
// column.
std::string reference_shape(Connection& conn, std::string_view table) {
  return joined(rows(conn, "SELECT \"from\" || '>' || \"table\" || '.' || \"to\" || ' ' || "
                           "on_delete FROM pragma_foreign_key_list('" +
                               std::string(table) + "') ORDER BY \"from\""));
}

// Compares the schema as SQLite reports it, not the text of the migration steps, so a table
// changed by several steps is checked in its end state.
TEST(SchemaDocumentsTest, TablesHaveTheirFinalShape) {
  Connection conn = open_current_schema();
  for (const TableShape& shape : kTables) {
    SCOPED_TRACE(shape.table);
    EXPECT_EQ(one(conn, "SELECT strict || '|' || wr FROM pragma_table_list WHERE name = '" +
                            std::string(shape.table) + "'"),
              shape.without_rowid ? "1|1" : "1|0");
    EXPECT_EQ(column_shape(conn, shape.table), shape.columns);
    EXPECT_EQ(reference_shape(conn, shape.table), shape.references);
  }
}

struct IndexShape {
  std::string_view index;
  std::string_view shape;  // "table UNIQUE? (key columns) [WHERE ...]"
};

// Lists named indexes only, not the automatic ones behind UNIQUE and PRIMARY KEY clauses. That is
// why blocks_by_document appears without UNIQUE although a document's positions are unique. In the
// last two entries the full-text module names the stored columns by position from zero:
// workspace_id is c0, result_kind c1, entity_id c2 and container_id c3. Reordering the columns of
// workspace_search would change what these two indexes cover.
const IndexShape kIndexes[] = {
    {"one_default_workspace", "workspaces UNIQUE (is_default) WHERE is_default = 1"},
    {"one_default_device", "devices UNIQUE (is_default) WHERE is_default = 1"},
    {"one_inbox_per_workspace", "documents UNIQUE (workspace_id) WHERE is_inbox = 1"},
    {"documents_by_workspace_updated", "documents (workspace_id, updated_at DESC, id)"},
    {"documents_by_workspace_parent_updated",
     "documents (workspace_id, parent_document_id, is_favorite DESC, updated_at DESC, id)"},
    {"documents_by_workspace_notebook_updated",
     "documents (workspace_id, notebook_id, updated_at DESC, id)"},
    {"blocks_by_document", "blocks (document_id, position)"},
    {"attachments_by_document", "attachments (document_id, id)"},
    {"attachments_by_content_hash", "attachments (content_hash)"},
    {"changesets_document_revision", "changesets UNIQUE (document_id, applied_revision)"},
    {"changesets_sync_order", "changesets (applied_at, change_id)"},
    {"changesets_latest_undoable",
     "changesets (document_id, applied_revision DESC) "
     "WHERE undone_at IS NULL AND undoes_change_id IS NULL"},
    {"documents_local_sync",
     "documents (is_inbox DESC, created_at, id) WHERE sync_status = 'local'"},
    {"changesets_local_sync", "changesets (applied_at, change_id) WHERE sync_status = 'local'"},
    {"changesets_undoes_change",
     "changesets (undoes_change_id) WHERE undoes_change_id IS NOT NULL"},
    {"snapshots_by_document_revision", "snapshots (document_id, revision DESC)"},
    {"notebooks_by_workspace_name",
     "notebooks (workspace_id, deleted_at, name COLLATE NOCASE, id)"},
    {"notebook_mutations_sync_order", "notebook_mutations (sync_status, created_at, mutation_id)"},
    {"sync_outbox_ready", "sync_outbox (status, next_attempt_at, device_sequence)"},
    {"document_sources_by_document", "document_sources (document_id, provider)"},
    {"purged_documents_by_workspace_time",
     "purged_documents (workspace_id, purged_at, document_id)"},
    {"document_shares_by_workspace_status",
     "document_shares (workspace_id, status, updated_at, document_id)"},
    {"pending_share_revokes_by_workspace_time",
     "pending_share_revokes (workspace_id, updated_at, document_id)"},
    // result_kind with entity_id, and with container_id, of the full-text index's rows.
    {"workspace_search_by_kind_entity", "workspace_search_content (c1, c2)"},
    {"workspace_search_by_kind_container", "workspace_search_content (c1, c3)"},
};

// Rebuilds a description of each index from three queries and compares it as one string, so a
// changed key, direction, collation or predicate shows up in the same message.
TEST(SchemaDocumentsTest, IndexesHaveTheirFinalShape) {
  Connection conn = open_current_schema();
  for (const IndexShape& expected : kIndexes) {
    SCOPED_TRACE(expected.index);
    const std::string name(expected.index);
    const std::string head = one(
        conn, "SELECT s.tbl_name || iif(l.\"unique\", ' UNIQUE', '') FROM sqlite_schema s "
              "JOIN pragma_index_list(s.tbl_name) l ON l.name = s.name WHERE s.name = '" +
                  name + "'");
    // Uses index_xinfo because the plain index_info reports neither direction nor collation. It
    // also lists columns that SQLite appends to reach the table row, and the filter on key drops
    // those. The default collation is left out, so only a special one shows, as in "name COLLATE
    // NOCASE".
    const std::string keys = joined(
        rows(conn, "SELECT name || iif(\"desc\", ' DESC', '') || "
                   "iif(coll <> 'BINARY', ' COLLATE ' || coll, '') "
                   "FROM pragma_index_xinfo('" + name + "') WHERE key ORDER BY seqno"));
    const std::string sql = one(conn, "SELECT sql FROM sqlite_schema WHERE name = '" + name + "'");
    std::string shape = head + " (" + keys + ")";
    // The search needs the keyword in capitals with a space on each side. An index without a
    // predicate skips this block and keeps its table and keys only.
    if (auto where = sql.find(" WHERE "); where != std::string::npos) {
      // The cut starts at the space before WHERE, so the predicate can be appended straight after
      // the closing bracket.
      std::string predicate = sql.substr(where);
      // Line breaks become spaces and runs of spaces shrink to one, so that a predicate spread
      // over several indented lines in the schema equals the one-line form in kIndexes.
      for (char& c : predicate) {
        if (c == '\n') c = ' ';
      }
      // Each pass removes one space from the first pair found: three in a row become two, then
      // one. The loop ends because the text gets shorter every time.
      while (predicate.find("  ") != std::string::npos) {
        predicate.erase(predicate.find("  "), 1);
      }
      shape += predicate;
    }
    EXPECT_EQ(shape, expected.shape);
  }
}

// ---------------------------------------------------------------------------------------------
// Full-text index

constexpr std::string_view kIndexRows =
    "SELECT workspace_id, result_kind, entity_id, container_id, title, body, location, "
    "updated_at FROM workspace_search ORDER BY result_kind, entity_id";

// Uses only columns that exist at schema version 3, because the migration test further down loads
// it there too. The blocks carry the time 'block-time', unlike the documents' T1 to T3, so an
// index row that took its time from the wrong table would stand out. There are no change sets,
// which would block the delete of d1 at the end of the first test.
constexpr std::string_view kDocumentFixture = R"sql(
INSERT INTO workspaces (id, name, is_default, created_at, updated_at)
VALUES ('w1', 'One', 1, 't', 't'), ('w2', 'Two', 0, 't', 't');
INSERT INTO documents (id, workspace_id, title, status_json, created_at, updated_at)
VALUES ('d1', 'w1', '会议纪要', '"active"', 't', 'T1'),
       ('d2', 'w1', 'Archive', '"archived"', 't', 'T2'),
       ('d3', 'w1', 'Other', '"active"', 't', 'T3');
INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, content_hash,
                    version, created_at, updated_at)
VALUES ('b1', 'd1', 0, '"paragraph"', '讨论季度预算', '{}', 'h', 1, 't', 'block-time'),
       ('b2', 'd1', 1, '"paragraph"', 'second', '{}', 'h', 1, 't', 'block-time'),
       ('b3', 'd2', 0, '"paragraph"', 'hidden', '{}', 'h', 1, 't', 'block-time');
)sql";

// Walks one set of rows through the changes that the index triggers have to follow. Every step
// starts from the state the previous one left, so a step cannot be moved or removed without
// recomputing the expectations below it.
TEST(WorkspaceSearchTest, DocumentRowsFollowDocumentsAndBlocks) {
  Connection conn = open_current_schema();
  exec(conn, kDocumentFixture);
  // Block rows carry the document's title and updated_at, not the block's; the archived
  // document has no rows at all.
  EXPECT_EQ(rows(conn, kIndexRows),
            (std::vector<std::string>{
                "w1|document|d1|d1|会议纪要||文档标题|T1",
                "w1|document|d3|d3|Other||文档标题|T3",
                "w1|document_block|b1|d1|会议纪要|讨论季度预算|文档正文|T1",
                "w1|document_block|b2|d1|会议纪要|second|文档正文|T1",
            }));

  // Rename: every block row follows.
  exec(conn, "UPDATE documents SET title = 'Minutes', updated_at = 'T4' WHERE id = 'd1'");
  // One UPDATE of the document has to reach three index rows, its own and those of b1 and b2,
  // since each stores a copy of the title and the time.
  EXPECT_EQ(rows(conn, "SELECT entity_id, title, updated_at FROM workspace_search "
                       "WHERE container_id = 'd1' ORDER BY entity_id"),
            (std::vector<std::string>{"b1|Minutes|T4", "b2|Minutes|T4", "d1|Minutes|T4"}));

  // Archive removes the document's rows; renamed while archived and restored, they come back
  // with the current title.
  exec(conn, "UPDATE documents SET status_json = '\"archived\"' WHERE id = 'd1'");
  EXPECT_EQ(count_rows(conn, "SELECT count(*) FROM workspace_search WHERE container_id = 'd1'"),
            0);
  // At this point the document has no index rows that an update could change. The new title can
  // therefore reach the index only if the restore below rebuilds the rows from the documents and
  // blocks tables.
  exec(conn, "UPDATE documents SET title = 'Restored' WHERE id = 'd1'");
  exec(conn, "UPDATE documents SET status_json = '\"active\"' WHERE id = 'd1'");
  // The document's own row has an empty body, hence the trailing bar in its line; the text is held
  // by the block rows.
  EXPECT_EQ(rows(conn, "SELECT entity_id, title, body FROM workspace_search "
                       "WHERE container_id = 'd1' ORDER BY entity_id"),
            (std::vector<std::string>{"b1|Restored|讨论季度预算", "b2|Restored|second",
                                      "d1|Restored|"}));

  // A move to another workspace moves the rows with it.
  exec(conn, "UPDATE documents SET workspace_id = 'w2' WHERE id = 'd1'");
  // Three rows again: the document and its two blocks, all with the new workspace.
  EXPECT_EQ(count_rows(conn, "SELECT count(*) FROM workspace_search "
                             "WHERE container_id = 'd1' AND workspace_id = 'w2'"),
            3);

  // A block inserted into an archived document gets no row; one into an active document does.
  exec(conn, R"sql(
    INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json,
                        content_hash, version, created_at, updated_at)
    VALUES ('b4', 'd2', 1, '"paragraph"', 'also hidden', '{}', 'h', 1, 't', 't'),
           ('b5', 'd3', 0, '"paragraph"', 'fresh', '{}', 'h', 1, 't', 't');
  )sql");
  // Only b5 comes back. Its time is T3, the document's, although the block was inserted with 't'.
  EXPECT_EQ(rows(conn, "SELECT entity_id, container_id, title, updated_at FROM workspace_search "
                       "WHERE result_kind = 'document_block' AND entity_id IN ('b4', 'b5')"),
            (std::vector<std::string>{"b5|d3|Other|T3"}));

  // Content edits replace the body; position, kind and properties leave the row alone.
  exec(conn, "UPDATE blocks SET content = 'edited' WHERE id = 'b5'");
  // Remembers the rowid so that the next check can compare the identity of the row as well as its
  // text.
  const std::string before = one(conn, "SELECT rowid FROM workspace_search WHERE entity_id = 'b5'");
  // Position 7 also prepares the moves below: d1 and d2 both use positions 0 and 1, and a
  // document's positions are unique, so b5 could not move into either of them at its old position
  // 0.
  exec(conn, "UPDATE blocks SET position = 7, kind_json = '\"quote\"', "
             "properties_json = '{\"a\":1}' WHERE id = 'b5'");
  // Checks the rowid and the text in one string: the row is the same one as before, and it still
  // holds the edited content.
  EXPECT_EQ(one(conn, "SELECT rowid || '|' || body FROM workspace_search WHERE entity_id = 'b5'"),
            before + "|edited");

  // A block moved to another active document is indexed under it; moved into an archived one,
  // its row goes.
  exec(conn, "UPDATE blocks SET document_id = 'd1' WHERE id = 'b5'");
  // The row takes its container, title and workspace from the new document. The workspace changes
  // to w2 because d1 was moved there earlier.
  EXPECT_EQ(one(conn, "SELECT container_id, title, workspace_id FROM workspace_search "
                      "WHERE entity_id = 'b5'"),
            "d1|Restored|w2");
  // This is the second way in which a block's row can go while the block itself still exists; the
  // first was archiving its document.
  exec(conn, "UPDATE blocks SET document_id = 'd2' WHERE id = 'b5'");
  EXPECT_EQ(count_rows(conn, "SELECT count(*) FROM workspace_search WHERE entity_id = 'b5'"), 0);

  // Deletes.
  exec(conn, "DELETE FROM blocks WHERE id = 'b2'");
  EXPECT_EQ(count_rows(conn, "SELECT count(*) FROM workspace_search WHERE entity_id = 'b2'"), 0);
  // Deletes a document that still has the block b1. The check below therefore covers the block's
  // index row as well, although no statement here deletes that block directly.
  exec(conn, "DELETE FROM documents WHERE id = 'd1'");
  EXPECT_EQ(count_rows(conn, "SELECT count(*) FROM workspace_search WHERE container_id = 'd1'"),
            0);
  // The final state: d3 is the one active document left. The archived d2 still has the blocks b3,
  // b4 and b5, and none of them is in the index.
  EXPECT_EQ(rows(conn, "SELECT entity_id FROM workspace_search ORDER BY entity_id"),
            (std::vector<std::string>{"d3"}));
}

// The four chunks cover the four combinations of heading and page number: both, heading only, page
// only, neither. The workspace is inserted first and the file second, an order that the migration
// test depends on when it cuts the first statement off. The file starts as temporary.
constexpr std::string_view kSourceFixture = R"sql(
INSERT INTO workspaces (id, name, is_default, created_at, updated_at)
VALUES ('w1', 'One', 1, 't', 't');
INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format, byte_size,
                          content_hash, modified_at, lifecycle, parse_status, local_path,
                          created_at, updated_at)
VALUES ('f1', 'w1', 'report.pdf', 'application/pdf', 'pdf', 10, printf('%.64c', 'a'), 't',
        'temporary', 'pending', 'f1.pdf', 't', 'F1');
INSERT INTO source_chunks (chunk_id, source_file_id, ordinal, heading, page_number, text,
                           content_hash)
VALUES ('k1', 'f1', 0, '摘要', 3, '正文内容', printf('%.64c', 'a')),
       ('k2', 'f1', 1, '方法', NULL, 'methods', printf('%.64c', 'a')),
       ('k3', 'f1', 2, NULL, 12, 'page only', printf('%.64c', 'a')),
       ('k4', 'f1', 3, NULL, NULL, 'bare', printf('%.64c', 'a'));
)sql";

// Switches one file back and forth between temporary and workspace knowledge. Index rows should
// exist only in the second state, whichever of the two changes first, the file or its chunks.
TEST(WorkspaceSearchTest, SourceRowsFollowTheFileLifecycleAndChunks) {
  Connection conn = open_current_schema();
  exec(conn, kSourceFixture);
  // A temporary file is not workspace knowledge.
  EXPECT_EQ(count_rows(conn, "SELECT count(*) FROM workspace_search"), 0);

  // Nothing is inserted here, so the rows expected below come from the change of lifecycle alone,
  // which has to pick up the file and the chunks already stored under it.
  exec(conn, "UPDATE source_files SET lifecycle = 'workspace_knowledge'");
  // The body is the heading, a line break and the text, or the text alone without a heading. The
  // location joins heading and page: k1 shows both, k2 the heading, k3 the page, and k4, which has
  // neither, a fixed label. Each chunk row takes its title and time from the file.
  EXPECT_EQ(rows(conn, kIndexRows),
            (std::vector<std::string>{
                "w1|source|f1|f1|report.pdf||工作区资料|F1",
                "w1|source_chunk|k1|f1|report.pdf|摘要\n正文内容|摘要 · 第 3 页|F1",
                "w1|source_chunk|k2|f1|report.pdf|方法\nmethods|方法|F1",
                "w1|source_chunk|k3|f1|report.pdf|page only|第 12 页|F1",
                "w1|source_chunk|k4|f1|report.pdf|bare|提取文本|F1",
            }));

  // Chunks inserted, changed and deleted while the file is knowledge.
  exec(conn, R"sql(
    INSERT INTO source_chunks (chunk_id, source_file_id, ordinal, heading, page_number, text,
                               content_hash)
    VALUES ('k5', 'f1', 4, 'Late', 1, 'added', printf('%.64c', 'a'));
    UPDATE source_chunks SET heading = NULL, page_number = 2 WHERE chunk_id = 'k2';
    DELETE FROM source_chunks WHERE chunk_id = 'k4';
  )sql");
  // An update has to recompute both derived columns. Without its heading and with page 2, k2 goes
  // from a body of two lines to "methods" and from its heading to the page as location. The row of
  // k4 is gone and k5 has been added.
  EXPECT_EQ(rows(conn, "SELECT entity_id, body, location FROM workspace_search "
                       "WHERE result_kind = 'source_chunk' ORDER BY entity_id"),
            (std::vector<std::string>{"k1|摘要\n正文内容|摘要 · 第 3 页", "k2|methods|第 2 页",
                                      "k3|page only|第 12 页", "k5|Late\nadded|Late · 第 1 页"}));

  // A rename reaches every chunk row.
  exec(conn, "UPDATE source_files SET file_name = 'final.pdf', updated_at = 'F2'");
  // Five rows are the file itself and the chunks k1, k2, k3 and k5.
  EXPECT_EQ(count_rows(conn, "SELECT count(*) FROM workspace_search "
                             "WHERE title = 'final.pdf' AND updated_at = 'F2'"),
            5);

  // Back to temporary: every row goes; a chunk added meanwhile gets none.
  exec(conn, "UPDATE source_files SET lifecycle = 'temporary'");
  // The insert trigger has to look at the file's lifecycle; if it looked at the chunk alone, k6
  // would appear in the index of a temporary file.
  exec(conn, "INSERT INTO source_chunks (chunk_id, source_file_id, ordinal, text, content_hash) "
             "VALUES ('k6', 'f1', 5, 'quiet', printf('%.64c', 'a'))");
  EXPECT_EQ(count_rows(conn, "SELECT count(*) FROM workspace_search"), 0);

  // Deleting a knowledge file removes its row and its chunks' rows.
  exec(conn, "UPDATE source_files SET lifecycle = 'workspace_knowledge'");
  // One more than before: the file, the four earlier chunks and k6, which was added while the file
  // was temporary and gets its row only now.
  EXPECT_EQ(count_rows(conn, "SELECT count(*) FROM workspace_search"), 6);
  exec(conn, "DELETE FROM source_files WHERE source_file_id = 'f1'");
  EXPECT_EQ(count_rows(conn, "SELECT count(*) FROM workspace_search"), 0);
}

// Checks which columns a full-text query looks at and how short a query may be. It reads the index
// through MATCH, where the tests above read its stored columns.
TEST(WorkspaceSearchTest, TrigramMatchesTitleAndBodyOnly) {
  Connection conn = open_current_schema();
  exec(conn, kDocumentFixture);
  // Returns the ids of the matching rows in a fixed order. The query is pasted between single
  // quotes and must not contain one; callers put double quotes around the text so that it is taken
  // as one phrase and not as query syntax.
  auto matches = [&](std::string_view query) {
    return rows(conn, "SELECT entity_id FROM workspace_search WHERE workspace_search MATCH '" +
                          std::string(query) + "' ORDER BY entity_id");
  };
  // Any three characters of Chinese text, in the title or the body.
  EXPECT_EQ(matches("\"季度预\""), (std::vector<std::string>{"b1"}));
  // This text occurs only in the title of d1. Since block rows repeat the title, the blocks b1 and
  // b2 match along with the document.
  EXPECT_EQ(matches("\"议纪要\""), (std::vector<std::string>{"b1", "b2", "d1"}));
  // The trigram tokenizer folds case unless told otherwise, so capitals find the lower-case
  // content.
  EXPECT_EQ(matches("\"SECOND\""), (std::vector<std::string>{"b2"}));
  // The label, the ids and the time are stored but not searchable.
  EXPECT_TRUE(matches("\"文档正\"").empty());
  // Both queries have at least three characters, so their empty results come from the column being
  // left out of the index and not from a query that is too short.
  EXPECT_TRUE(matches("\"document_block\"").empty());
  // Two characters are below the trigram; the LIKE path, with its ESCAPE, finds them.
  EXPECT_EQ(rows(conn, "SELECT entity_id FROM workspace_search "
                       "WHERE body LIKE '%预算%' ESCAPE '\\' ORDER BY entity_id"),
            (std::vector<std::string>{"b1"}));
}

// Stores the rows before the index is built, so that the step which creates it has to fill it. The
// expected rows have the same form as those the triggers produce in the tests above.
TEST(WorkspaceSearchTest, MigrationFillsTheIndexFromExistingRows) {
  Connection conn = open_schema_at(3);
  exec(conn, kDocumentFixture);
  // The document fixture has already inserted the workspace w1, and a second insert would break
  // the primary key. The cut starts at the first INSERT into source_files and keeps the rest,
  // files and chunks. If the fixture no longer contained that text, substr would throw.
  exec(conn, kSourceFixture.substr(kSourceFixture.find("INSERT INTO source_files")));
  // The shared fixture has only a temporary file, which the fill should skip. This adds a file
  // that is already workspace knowledge, with one chunk, so both sides of the condition are
  // tested.
  exec(conn, R"sql(
    INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format,
                              byte_size, content_hash, modified_at, lifecycle, parse_status,
                              local_path, created_at, updated_at)
    VALUES ('f2', 'w1', 'kept.md', 'text/markdown', 'markdown', 5, printf('%.64c', 'b'), 't',
            'workspace_knowledge', 'pending', 'f2.md', 't', 'F2');
    INSERT INTO source_chunks (chunk_id, source_file_id, ordinal, heading, page_number, text,
                               content_hash)
    VALUES ('k9', 'f2', 0, 'Intro', 2, 'kept text', printf('%.64c', 'b'));
  )sql");
  migrate(conn, 3);
  // Active documents and knowledge files only: d2 is archived and f1 temporary.
  EXPECT_EQ(rows(conn, kIndexRows),
            (std::vector<std::string>{
                "w1|document|d1|d1|会议纪要||文档标题|T1",
                "w1|document|d3|d3|Other||文档标题|T3",
                "w1|document_block|b1|d1|会议纪要|讨论季度预算|文档正文|T1",
                "w1|document_block|b2|d1|会议纪要|second|文档正文|T1",
                "w1|source|f2|f2|kept.md||工作区资料|F2",
                "w1|source_chunk|k9|f2|kept.md|Intro\nkept text|Intro · 第 2 页|F2",
            }));
  // The triggers are in place after the fill.
  exec(conn, "UPDATE documents SET status_json = '\"active\"' WHERE id = 'd2'");
  // Two rows appear for d2, its own and that of its block b3, although the fill had left both out.
  EXPECT_EQ(count_rows(conn, "SELECT count(*) FROM workspace_search WHERE container_id = 'd2'"),
            2);
}

// ---------------------------------------------------------------------------------------------
// Data rewrites of the migration steps

TEST(SchemaMigrationDataTest, InboxKeepsATitleTheUserChose) {
  // Opens the schema before the step that gives the Inbox its new title, so the titles below are
  // stored as an old database would hold them.
  Connection conn = open_schema_at(5);
  // Five workspaces are needed because each may have one Inbox only. The change sets decide the
  // cases. For 'renamed', an object in the operations array has the operation rename_document, so
  // the title counts as chosen. For 'edited' the same word appears only in places that do not
  // count: as a bare string in the array, as the title of another operation, and in an object that
  // is not inside an array.
  exec(conn, R"sql(
    INSERT INTO workspaces (id, name, created_at, updated_at)
    VALUES ('w1', 'A', 't', 't'), ('w2', 'B', 't', 't'), ('w3', 'C', 't', 't'),
           ('w4', 'D', 't', 't'), ('w5', 'E', 't', 't');
    INSERT INTO devices (id, name, created_at, updated_at) VALUES ('dev1', 'Laptop', 't', 't');
    INSERT INTO documents (id, workspace_id, title, status_json, is_inbox, created_at, updated_at)
    VALUES ('never', 'w1', 'Inbox', '"active"', 1, 't', 't'),
           ('renamed', 'w2', 'Inbox', '"active"', 1, 't', 't'),
           ('edited', 'w3', 'Inbox', '"active"', 1, 't', 't'),
           ('plain', 'w4', 'Inbox', '"active"', 0, 't', 't'),
           ('custom', 'w5', 'My Inbox', '"active"', 1, 't', 't'),
           ('spaced', 'w4', 'inbox', '"active"', 0, 't', 't');
    INSERT INTO changesets (change_id, workspace_id, document_id, device_id, base_revision,
                            applied_revision, actor, operations_json, inverse_operations_json,
                            payload_json, created_at, applied_at)
    VALUES ('c1', 'w2', 'renamed', 'dev1', 0, 1, '"human"',
            '[{"operation":"replace_block"},{"operation":"rename_document","title":"Inbox"}]',
            '[]', '{}', 't', 't'),
           ('c2', 'w3', 'edited', 'dev1', 0, 1, '"human"',
            '["rename_document", 7, {"operation":"replace_block","title":"rename_document"}]',
            '[]', '{}', 't', 't'),
           ('c3', 'w3', 'edited', 'dev1', 1, 2, '"human"', '{"operation":"rename_document"}',
            '[]', '{}', 't', 't');
  )sql");
  migrate(conn, 5);
  // Only 'never' and 'edited' get the new title. The others keep theirs because of a recorded
  // rename, because they are not an Inbox, or because the title is a different one. Revision and
  // time stay as they were, so the rewrite does not look like an edit.
  EXPECT_EQ(rows(conn, "SELECT id, title, revision, updated_at FROM documents ORDER BY id"),
            (std::vector<std::string>{"custom|My Inbox|0|t", "edited|快速记录|0|t",
                                      "never|快速记录|0|t", "plain|Inbox|0|t",
                                      "renamed|Inbox|0|t", "spaced|inbox|0|t"}));
  // The index follows the new title.
  EXPECT_EQ(one(conn, "SELECT title FROM workspace_search WHERE entity_id = 'never'"), "快速记录");
}

TEST(SchemaMigrationDataTest, BlocksGetTheirContentAsMarkdownSource) {
  // At version 6 the blocks table does not yet have the two columns that the query below reads.
  Connection conn = open_schema_at(6);
  exec(conn, R"sql(
    INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w1', 'A', 't', 't');
    INSERT INTO documents (id, workspace_id, title, status_json, created_at, updated_at)
    VALUES ('d1', 'w1', 'Doc', '"active"', 't', 't');
    INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json,
                        content_hash, version, created_at, updated_at)
    VALUES ('b1', 'd1', 0, '"paragraph"', 'one **two**', '{}', 'h', 1, 't', 't'),
           ('b2', 'd1', 1, '"quote"', '', '{}', 'h', 3, 't', 't');
  )sql");
  migrate(conn, 6);
  // An empty content becomes an empty Markdown source and not a null, which is why b2 has nothing
  // between its first two bars. The versions 1 and 3 are unchanged, so the fill does not count as
  // an edit of the block.
  EXPECT_EQ(rows(conn, "SELECT id, markdown_source, body_json, version FROM blocks ORDER BY id"),
            (std::vector<std::string>{"b1|one **two**|NULL|1", "b2||NULL|3"}));
}

// A database at version 6 that already has the columns: they are not added twice, and only the
// blocks without a Markdown source get one.
TEST(SchemaMigrationDataTest, MarkdownSourceColumnsAlreadyPresent) {
  // Runs twice: first with only markdown_source present, then with both columns. The step
  // therefore has to check each column by itself and cannot conclude from the first that the
  // second exists.
  for (bool with_body : {false, true}) {
    SCOPED_TRACE(with_body);
    // Each pass needs its own database, since the columns and rows of the first would collide with
    // those of the second.
    Connection conn = open_schema_at(6);
    exec(conn, "ALTER TABLE blocks ADD COLUMN markdown_source TEXT");
    if (with_body) {
      // Repeats the CHECK that the finished schema has on this column, so the table matches what
      // the step itself would have left.
      exec(conn, "ALTER TABLE blocks ADD COLUMN body_json TEXT "
                 "CHECK (body_json IS NULL OR json_valid(body_json))");
    }
    // The source of b1 differs from its content by the asterisks, so a fill that overwrote it
    // would be visible; b2 has a null source and should receive its content.
    exec(conn, R"sql(
      INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w1', 'A', 't', 't');
      INSERT INTO documents (id, workspace_id, title, status_json, created_at, updated_at)
      VALUES ('d1', 'w1', 'Doc', '"active"', 't', 't');
      INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json,
                          content_hash, version, created_at, updated_at, markdown_source)
      VALUES ('b1', 'd1', 0, '"paragraph"', 'plain', '{}', 'h', 1, 't', 't', '*plain*'),
             ('b2', 'd1', 1, '"paragraph"', 'bare', '{}', 'h', 1, 't', 't', NULL);
    )sql");
    migrate(conn, 6);
    EXPECT_EQ(rows(conn, "SELECT id, markdown_source FROM blocks ORDER BY id"),
              (std::vector<std::string>{"b1|*plain*", "b2|bare"}));
    // SQLite refuses to add a column whose name is already taken, so a step that did not check
    // would have failed in migrate above. The count confirms that each column is there once.
    EXPECT_EQ(count_rows(conn, "SELECT count(*) FROM pragma_table_info('blocks') "
                               "WHERE name IN ('markdown_source', 'body_json')"),
              2);
  }
}

constexpr std::string_view kOldDisclaimer =
    "导入的是 Murlo 云端版本，可能不包含手机上的发言人改名和本地校对。";
// The hash below is computed over this exact text. Changing a single character, even a space,
// needs a new hash and the same change in the migration step.
constexpr std::string_view kNewDisclaimer =
    "导入的是 Kez·Murlo云端版本，可能不包含手机上的发言人改名和本地校对。";
// SHA-256 of {"kind":"quote","content":<new disclaimer>,"properties":{}}.
constexpr std::string_view kNewDisclaimerHash =
    "38b8b62edf2b96f32defcbd937ce0f2f3570fcd2b6dff4740f02ef05a1f3192c";

TEST(SchemaMigrationDataTest, MurloDisclaimerIsRewrittenOnlyWhereUntouched) {
  // The golden hash is the one the block model gives such a block.
  orbel::core::BlockContent quote;
  // Only kind and content are set. The properties keep their default and have to be empty, as in
  // the JSON given above the hash.
  quote.kind = orbel::core::BlockKind::Quote;
  quote.content = std::string(kNewDisclaimer);
  // Checked first and fatally: if the block model hashed such a block differently, the hash
  // expected from the migration would be wrong too, and the comparisons below would mislead.
  ASSERT_EQ(orbel::core::block_hash(quote), kNewDisclaimerHash);

  Connection conn = open_schema_at(13);
  // The three documents differ in how they relate to an import. A source points at 'imported'
  // directly, 'version' is reached only as the target of a source version, and 'mine' has no link
  // at all. Two sources share 'imported', so the step also has to avoid handling its blocks once
  // for each source.
  exec(conn, R"sql(
    INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w1', 'A', 't', 't');
    INSERT INTO documents (id, workspace_id, title, status_json, revision, created_at, updated_at)
    VALUES ('imported', 'w1', 'Call', '"active"', 4, 't', 'T'),
           ('version', 'w1', 'Call 2', '"active"', 2, 't', 'T'),
           ('mine', 'w1', 'Own notes', '"active"', 1, 't', 'T');
    INSERT INTO document_sources (source_id, provider, external_subject_id, external_task_id,
                                  document_id, created_at, updated_at)
    VALUES ('src1', 'murlo', 'subject', 'task1', 'imported', 't', 't'),
           ('src2', 'murlo', 'subject', 'task2', 'imported', 't', 't');
    INSERT INTO source_versions (version_id, source_id, cloud_content_hash, target_document_id,
                                 source_updated_at, imported_at)
    VALUES ('v1', 'src2', printf('%.64c', 'c'), 'version', 't', 't');
  )sql");
  const std::string old_text(kOldDisclaimer);
  // Inserts a block that holds the old text, an empty property object, the hash 'old' and version
  // 2. The cases thus differ only in the arguments, and a rewritten block is recognised by its new
  // hash and version 3. An empty optional stands for a null. The lambda returns nothing, so the
  // fatal assertion is allowed; it leaves the lambda only.
  auto insert_block = [&](std::string_view id, std::string_view document, int position,
                          std::string_view kind, std::optional<std::string> original,
                          std::optional<std::string> source, std::optional<std::string> body) {
    ASSERT_TRUE(ok(conn.execute(
        "INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, "
        "content_hash, version, original_markdown, created_at, updated_at, markdown_source, "
        "body_json) VALUES (?1, ?2, ?3, ?4, ?5, '{}', 'old', 2, ?6, 't', 't', ?7, ?8)",
        {id, document, position, kind, old_text, original, source, body})));
  };
  // The same sentence as a quote written in Markdown. It differs from the content by its prefix,
  // so it stands for a source or original that is not the plain imported text.
  const std::string quoted = "> " + old_text;
  // The simplest case to rewrite: an imported quote with no original, source or body. The two
  // missing texts should stay null and not be filled in.
  insert_block("plain", "imported", 0, "\"quote\"", std::nullopt, std::nullopt, std::nullopt);
  // Belongs to the document that is linked only through a source version, and has the old text in
  // all three columns, so all three should change.
  insert_block("sourced", "version", 0, "\"quote\"", old_text, old_text, std::nullopt);
  // Its source equals the old text, so the block is rewritten, but its original has the prefix and
  // should be kept as it was.
  insert_block("kept_original", "imported", 1, "\"quote\"", quoted, old_text, std::nullopt);
  // Here it is the Markdown source that differs from the plain text, which marks the block as
  // edited, so the whole block is left alone, content included.
  insert_block("edited_source", "imported", 2, "\"quote\"", std::nullopt, quoted, std::nullopt);
  // A stored body also excludes a block, even though its content is still the old text.
  insert_block("with_body", "imported", 3, "\"quote\"", std::nullopt, std::nullopt,
               std::string("{\"inlines\":[]}"));
  // Has the right document and the right text but the wrong kind; only quotes are rewritten.
  insert_block("paragraph", "imported", 4, "\"paragraph\"", std::nullopt, std::nullopt,
               std::nullopt);
  // The same quote in a document without an import behind it, where the sentence counts as the
  // user's own.
  insert_block("not_murlo", "mine", 0, "\"quote\"", std::nullopt, std::nullopt, std::nullopt);

  migrate(conn, 13);

  const std::string new_text(kNewDisclaimer);
  const std::string hash(kNewDisclaimerHash);
  // Each comparison prints 1 for the new text and 0 for any other. Comparing a null gives null,
  // which coalesce turns into the word NULL, so a missing text stays distinct from a different
  // one. For kept_original the line reads: content new, new hash, version 3, original kept, source
  // new. Version 3 is 2 + 1, so a block with two sources behind its document was still rewritten
  // only once.
  EXPECT_EQ(rows(conn, "SELECT id, content = '" + new_text + "', content_hash, version, "
                       "coalesce(original_markdown = '" + new_text + "', 'NULL'), "
                       "coalesce(markdown_source = '" + new_text + "', 'NULL') "
                       "FROM blocks ORDER BY id"),
            (std::vector<std::string>{
                "edited_source|0|old|2|NULL|0",
                "kept_original|1|" + hash + "|3|0|1",
                "not_murlo|0|old|2|NULL|NULL",
                "paragraph|0|old|2|NULL|NULL",
                "plain|1|" + hash + "|3|NULL|NULL",
                "sourced|1|" + hash + "|3|1|1",
                "with_body|0|old|2|NULL|NULL",
            }));
  // Outside the change log: no change set, no new revision, same updated_at.
  EXPECT_EQ(count_rows(conn, "SELECT count(*) FROM changesets"), 0);
  // The revisions 4, 1 and 2 and the time T are those inserted above.
  EXPECT_EQ(rows(conn, "SELECT id, revision, updated_at FROM documents ORDER BY id"),
            (std::vector<std::string>{"imported|4|T", "mine|1|T", "version|2|T"}));
  // The index holds the new text.
  EXPECT_EQ(one(conn, "SELECT body FROM workspace_search WHERE entity_id = 'plain'"), new_text);
}

// The first entry fills every column, most with a value of its own, so a copy that mixed up two
// columns would show. The second has nulls and initial values. The workspace comes first because a
// later helper cuts it off and uses only the outbox rows.
constexpr std::string_view kOutboxRows = R"sql(
INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w1', 'A', 't', 't');
INSERT INTO sync_outbox (outbox_id, workspace_id, object_kind, object_id, device_sequence,
                         payload_json, status, attempt_count, next_attempt_at, last_error_code,
                         created_at, updated_at)
VALUES ('o1', 'w1', 'changeset', 'c1', 1, '{"a":1}', 'failed', 3, 'N1', 'E1', 'C1', 'U1'),
       ('o2', 'w1', 'blob', 'x1', 2, '[]', 'pending', 0, NULL, NULL, 'C2', 'U2');
)sql";

TEST(SchemaMigrationDataTest, OutboxIsRebuiltToCarryNotebooks) {
  Connection conn = open_schema_at(14);
  exec(conn, kOutboxRows);
  // Kept in a variable because the same statement runs twice: it has to fail before the migration
  // and succeed after it, which ties the difference to the rebuilt table. Its sequence, 3, is free
  // in both cases.
  const std::string notebook_entry =
      "INSERT INTO sync_outbox (outbox_id, workspace_id, object_kind, object_id, device_sequence, "
      "payload_json, created_at, updated_at) "
      "VALUES ('o3', 'w1', 'notebook', 'n1', 3, '{}', 't', 't')";
  // At version 14 the outbox does not yet accept 'notebook' as an object kind. If this insert
  // passed, the migration would have nothing to prove.
  EXPECT_FALSE(conn.execute(notebook_entry).has_value());

  migrate(conn, 14);
  // Selecting all columns checks their order along with the values, including the attempt count
  // and the error of the failed entry, which a rebuild has to carry over.
  EXPECT_EQ(rows(conn, "SELECT * FROM sync_outbox ORDER BY outbox_id"),
            (std::vector<std::string>{"o1|w1|changeset|c1|1|{\"a\":1}|failed|3|N1|E1|C1|U1",
                                      "o2|w1|blob|x1|2|[]|pending|0|NULL|NULL|C2|U2"}));
  EXPECT_TRUE(ok(conn.execute(notebook_entry)));
  // Looks for leftovers of the rebuild: a helper table whose name starts with sync_outbox would
  // appear as an extra line, and an index that was not created again would be missing. The
  // underscore is escaped because LIKE takes a bare one as any character.
  EXPECT_EQ(rows(conn, "SELECT type, name, tbl_name FROM sqlite_schema "
                       "WHERE name LIKE 'sync\\_outbox%' ESCAPE '\\' "
                       "AND type IN ('table', 'index') AND sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{"table|sync_outbox|sync_outbox",
                                      "index|sync_outbox_ready|sync_outbox"}));
  // The notebook objects of the step are there too.
  EXPECT_EQ(count_rows(conn, "SELECT count(*) FROM sqlite_schema WHERE name IN ('notebooks', "
                             "'notebook_mutations', 'documents_notebook_insert_scope', "
                             "'documents_notebook_update_scope')"),
            4);
}

// A database at version 14 whose outbox already takes notebooks, and whose documents already
// have notebook_id: the step keeps both as they are and adds what is missing.
TEST(SchemaMigrationDataTest, OutboxThatAlreadyTakesNotebooksIsKept) {
  Connection conn = open_schema_at(14);
  // Deliberately simpler than the real table, without its NOT NULL rules and defaults, so that a
  // rebuild could not leave the same definition behind.
  const std::string outbox_sql =
      "CREATE TABLE sync_outbox (outbox_id TEXT PRIMARY KEY, workspace_id TEXT, object_kind TEXT "
      "CHECK (object_kind IN ('changeset', 'notebook')), object_id TEXT, device_sequence INTEGER, "
      "payload_json TEXT, status TEXT, attempt_count INTEGER, next_attempt_at TEXT, "
      "last_error_code TEXT, created_at TEXT, updated_at TEXT) STRICT";
  exec(conn, "DROP TABLE sync_outbox");
  exec(conn, outbox_sql);
  // Most columns of this row are null. Copying it into the regular outbox, where workspace_id and
  // others are NOT NULL, would fail, so the migration succeeds only if it leaves the table in
  // place.
  exec(conn, "INSERT INTO sync_outbox (outbox_id, object_kind) VALUES ('o1', 'notebook')");
  // Adding this column a second time would be an error, so the step has to notice that it exists.
  exec(conn, "ALTER TABLE documents ADD COLUMN notebook_id TEXT");

  migrate(conn, 14);
  // SQLite keeps the CREATE TABLE text, so equality here means the table was not rebuilt.
  EXPECT_EQ(one(conn, "SELECT sql FROM sqlite_schema WHERE name = 'sync_outbox'"), outbox_sql);
  EXPECT_EQ(one(conn, "SELECT outbox_id, object_kind FROM sync_outbox"), "o1|notebook");
  // Both tables, the index and the trigger have to be created even though the column and the
  // outbox were there beforehand; the step cannot take those two as a sign that it has already
  // run.
  EXPECT_EQ(count_rows(conn, "SELECT count(*) FROM sqlite_schema WHERE name IN ('notebooks', "
                             "'notebook_mutations', 'documents_by_workspace_notebook_updated', "
                             "'documents_notebook_insert_scope')"),
            4);
}

TEST(SchemaMigrationDataTest, MissingOutboxFailsTheNotebookStep) {
  Connection conn = open_schema_at(14);
  exec(conn, "DROP TABLE sync_outbox");
  // Calls the steps directly because the migrate helper would report the expected failure as a
  // test failure.
  auto result = run_migration_steps(conn, 14, kCurrentSchemaVersion);
  ASSERT_FALSE(result.has_value());
  // The kind is NoRows and not Sqlite: the step stops because a lookup for the outbox finds
  // nothing, before any statement fails on the missing table.
  EXPECT_EQ(result.error().kind, SqliteErrorKind::NoRows);
}

// Rows that exist since the first version, and a few from later ones, so that every ALTER, fill
// and rebuild runs over data.
void insert_rows_of_version(Connection& conn, std::uint32_t version) {
  // Names only columns that exist at version 1, since the same script runs at every starting
  // version. It has an active and an archived document and two kinds of block, so the steps that
  // tell them apart have both to work on.
  exec(conn, R"sql(
    INSERT INTO workspaces (id, name, is_default, created_at, updated_at)
    VALUES ('w1', 'A', 1, 't', 't');
    INSERT INTO devices (id, name, is_default, created_at, updated_at)
    VALUES ('dev1', 'Laptop', 1, 't', 't');
    INSERT INTO documents (id, workspace_id, title, status_json, is_inbox, created_at, updated_at)
    VALUES ('d1', 'w1', 'Inbox', '"active"', 1, 't', 't'),
           ('d2', 'w1', 'Old', '"archived"', 0, 't', 't');
    INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json,
                        content_hash, version, created_at, updated_at)
    VALUES ('b1', 'd1', 0, '"paragraph"', 'text', '{}', 'h', 1, 't', 't'),
           ('b2', 'd2', 0, '"quote"', 'more', '{}', 'h', 1, 't', 't');
    INSERT INTO changesets (change_id, workspace_id, document_id, device_id, base_revision,
                            applied_revision, actor, operations_json, inverse_operations_json,
                            payload_json, created_at, applied_at)
    VALUES ('c1', 'w1', 'd1', 'dev1', 0, 1, '"human"', '[]', '[]', '{}', 't', 't');
  )sql");
  // The outbox exists at the starting versions from 8 on. The workspace statement of the shared
  // rows is cut off because w1 has just been inserted.
  if (version >= 8) exec(conn, kOutboxRows.substr(kOutboxRows.find("INSERT INTO sync_outbox")));
  if (version >= 23) {
    // Gives only the four columns without defaults, leaving the operation kind to the schema or to
    // the migration.
    exec(conn, "INSERT INTO pending_share_revokes (document_id, workspace_id, created_at, "
               "updated_at) VALUES ('d1', 'w1', 't', 't')");
  }
}

// Purges of the last version, synced and still staged, had their rows removed at once: they
// stay as they were, with nothing kept for them.
TEST(SchemaMigrationDataTest, PurgesMadeBeforeRowsWereKeptStayAsTheyWere) {
  Connection conn = open_schema_at(29);
  // Two purges in different states: gone1 is synced and has a server sequence, gone2 is local, has
  // none, and still waits in the outbox as a tombstone that refers to it by its purge id.
  exec(conn, R"sql(
INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w1', 'A', 't', 't');
INSERT INTO purged_documents (document_id, workspace_id, purge_id, purged_at, server_seq,
                              sync_status)
VALUES ('gone1', 'w1', 'pg1', 't', 4, 'synced'), ('gone2', 'w1', 'pg2', 't', NULL, 'local');
INSERT INTO sync_outbox (outbox_id, workspace_id, object_kind, object_id, device_sequence,
                         payload_json, created_at, updated_at)
VALUES ('o1', 'w1', 'tombstone', 'pg2', 1, '{"documentId":"gone2"}', 't', 't');
)sql");
  // The server sequence of gone2 is null, and joining a null would make its whole line null;
  // coalesce prints a dash in its place.
  constexpr std::string_view kPurges =
      "SELECT document_id || ' ' || purge_id || ' ' || coalesce(server_seq, '-') || ' ' || "
      "sync_status FROM purged_documents ORDER BY document_id";
  // The state is read before the migration and compared afterwards, so the test states that
  // nothing changed without repeating the values.
  const std::vector<std::string> purges = rows(conn, kPurges);
  const std::vector<std::string> outbox = rows(conn, "SELECT * FROM sync_outbox");
  // The table for kept rows must not exist yet. Otherwise the count of zero at the end would say
  // nothing about the step that creates it.
  EXPECT_FALSE(conn.execute("SELECT 1 FROM kept_purged_documents").has_value());

  migrate(conn, 29);
  EXPECT_EQ(rows(conn, kPurges), purges);
  EXPECT_EQ(rows(conn, "SELECT * FROM sync_outbox"), outbox);
  // Nothing can be kept for these purges, as the documents were already gone; the new table has to
  // start empty and not with placeholder rows.
  EXPECT_EQ(one(conn, "SELECT count(*) FROM kept_purged_documents"), "0");
}

// Compares whole schemas and so covers tables, indexes and triggers that the shape tests do not
// list. Rows are inserted before each migration, because a step can succeed on empty tables and
// still fail on data.
TEST(SchemaMigrationDataTest, EveryStartingVersionReachesTheSameSchema) {
  // Includes the stored SQL text, so the comparison is exact down to spacing: a table built in
  // another way must still end with the same definition. Sorting by type and name removes the
  // influence of creation order.
  constexpr std::string_view kSchema =
      "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name";
  Connection fresh = open_current_schema();
  const std::vector<std::string> expected = rows(fresh, kSchema);
  // Two empty lists would be equal, and the loop below would then pass without comparing anything.
  ASSERT_FALSE(expected.empty());
  // A list of chosen starting points, not of all versions. A new step that rewrites data or
  // rebuilds a table needs the version just before it added here to be run over rows.
  for (std::uint32_t version : {1u, 3u, 4u, 6u, 7u, 14u, 15u, 23u, 25u, 29u}) {
    SCOPED_TRACE(version);
    Connection conn = open_schema_at(version);
    insert_rows_of_version(conn, version);
    migrate(conn, version);
    EXPECT_EQ(rows(conn, kSchema), expected);
    // Starting at version 6 or lower, the migration includes the step that fills the Markdown
    // source, so b1 and b2 both have it. From version 7 on that step has already run, and the
    // inserted blocks, which name no source, are not filled.
    if (version <= 6) {
      EXPECT_EQ(count_rows(conn, "SELECT count(*) FROM blocks WHERE markdown_source = content"), 2);
    }
    // The entry exists only from version 23 on. Whether its operation kind comes from the column's
    // default at insert or from the migration, it has to end as 'legacy'.
    if (version >= 23) {
      EXPECT_EQ(one(conn, "SELECT operation_kind FROM pending_share_revokes"), "legacy");
    }
  }
}

}  // namespace
