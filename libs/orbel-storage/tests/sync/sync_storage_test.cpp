/*
 * Runs the sync storage calls against a workspace database and checks both what they answer and
 * which rows they leave behind. Snapshots are built from a document, altered and validated; pulled
 * snapshots are inserted inside a write transaction, so a failure can be seen to leave nothing. A
 * pulled Inbox takes the role from the local one, and a table of SQL setups pins down when the old
 * Inbox is deleted and when it is kept. The last tests cover derived ids that must agree between
 * devices, and lookups that report a missing row as an error.
 */
#include "orbel/storage/sync/sync_storage.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "orbel/storage/documents/documents.hpp"
#include "../support/workspace_documents_fixture.hpp"

namespace orbel::storage {
namespace {

class SyncStorageTest : public testing::WorkspaceDocumentsFixture {
 protected:
  // Fills a snapshot whose metadata agrees with its document, so it validates until a test changes
  // something. The id, revision and hash are read from d first, because the last step moves d into
  // the snapshot.
  DocumentSnapshot snapshot_of(core::Document d) {
    DocumentSnapshot s;
    s.snapshot_id = "snap-1";
    s.document_id = d.id;
    s.revision = d.revision;
    // Hashes the blocks while d still owns them; after the move below, the hash would be taken
    // over a moved-from document.
    s.blocks_hash = document_blocks_sha256_hex(d);
    s.device_id = "remote-device";
    s.created_at = clock_.now();
    s.document = std::move(d);
    return s;
  }

  // The duplicate-id and reordering cases write to blocks[0] and blocks[1], so two blocks are the
  // least they need. With revision 4, lowering the snapshot's revision by one gives 3 against the
  // document's 4.
  DocumentSnapshot sample() {
    core::Document d = document("pulled", {plain_block("p1", "one"), plain_block("p2", "two")});
    d.revision = 4;
    return snapshot_of(std::move(d));
  }

  // Folds success and failure into one string, so a table row can expect either "ok" or an error
  // text.
  std::string outcome(const DocumentSnapshot& s) {
    auto result = validate_document_snapshot(s);
    return result ? std::string("ok") : testing::text_of(result.error());
  }
};

TEST_F(SyncStorageTest, ValidateSnapshot) {
  using Change = std::function<void(DocumentSnapshot&)>;
  // Brings the hash back in step after the blocks change, so a case can show that the change
  // itself is allowed.
  auto rehash = [](DocumentSnapshot& s) { s.blocks_hash = document_blocks_sha256_hex(s.document); };
  // The expected texts also fix the order of the checks. A document id of one space no longer
  // equals the document's own id either, yet the answer is the blank-id message and not the
  // metadata mismatch.
  const struct {
    const char* name;
    Change change;
    std::string expected;
  } cases[] = {
      {"valid", [](DocumentSnapshot&) {}, "ok"},
      {"blank snapshot id", [](DocumentSnapshot& s) { s.snapshot_id = "\t"; },
       "snapshot ID cannot be empty"},
      {"document id of one space, before the metadata check",
       [](DocumentSnapshot& s) { s.document_id = " "; }, "document ID cannot be empty"},
      {"blank device id", [](DocumentSnapshot& s) { s.device_id = ""; },
       "device ID cannot be empty"},
      {"revision one lower", [](DocumentSnapshot& s) { s.revision -= 1; },
       "snapshot metadata does not match its document"},
      {"another document id", [](DocumentSnapshot& s) { s.document_id = "other"; },
       "snapshot metadata does not match its document"},
      {"blank workspace id", [](DocumentSnapshot& s) { s.document.workspace_id = " "; },
       "workspace ID cannot be empty"},
      {"blank parent id", [](DocumentSnapshot& s) { s.document.parent_document_id = ""; },
       "parent document ID cannot be empty"},
      {"blank notebook id", [](DocumentSnapshot& s) { s.document.notebook_id = "\u3000"; },
       "notebook ID cannot be empty"},
      {"title of spaces", [](DocumentSnapshot& s) { s.document.title = "   "; },
       "document title cannot be empty"},
      {"title with spaces at its ends", [](DocumentSnapshot& s) { s.document.title = "  T  "; },
       "ok"},
      {"two blocks of one id, before any hash",
       [](DocumentSnapshot& s) {
         // Two things are wrong at once here: the ids collide and the hash is no digest. Getting
         // the duplicate-id message shows which is looked at first.
         s.document.blocks[1].id = "p1";
         s.blocks_hash = "not checked yet";
       },
       "block ID p1 appears more than once"},
      {"blocks hash in upper case",
       [](DocumentSnapshot& s) {
         // The hash comparison is case-sensitive, so the same digest in capitals is refused. This
         // relies on the sample's digest holding at least one letter; one made of digits alone
         // would come through unchanged and validate. The cast to unsigned char is needed because
         // std::toupper is undefined for negative values.
         for (char& c : s.blocks_hash)
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "snapshot Block hash does not match its document"},
      {"blocks hash with a prefix",
       [](DocumentSnapshot& s) { s.blocks_hash = "sha256:" + s.blocks_hash; },
       "snapshot Block hash does not match its document"},
      {"blocks reordered after hashing",
       [](DocumentSnapshot& s) { std::swap(s.document.blocks[0], s.document.blocks[1]); },
       "snapshot Block hash does not match its document"},
      {"blocks reordered and hashed again",
       [&](DocumentSnapshot& s) {
         // The same swap as in the case above. With a matching hash it passes, so no particular
         // block order is demanded, only a hash taken over the order present.
         std::swap(s.document.blocks[0], s.document.blocks[1]);
         rehash(s);
       },
       "ok"},
  };
  for (const auto& c : cases) {
    // A new sample for each case keeps one change from reaching the next.
    DocumentSnapshot s = sample();
    c.change(s);
    EXPECT_EQ(outcome(s), c.expected) << c.name;
  }
}

// Title and revision can change without moving the hash, which is why a snapshot's revision has to
// be compared on its own during validation.
TEST_F(SyncStorageTest, BlocksHashCoversOnlyTheBlocksInOrder) {
  core::Document d = sample().document;
  const std::string hash = document_blocks_sha256_hex(d);
  // SHA-256 gives 32 bytes, each written as two hex digits, hence 64 characters.
  EXPECT_EQ(hash.size(), 64u);
  core::Document renamed = d;
  renamed.title = "Another title";
  renamed.revision = 9;
  EXPECT_EQ(document_blocks_sha256_hex(renamed), hash);
  core::Document reordered = d;
  std::swap(reordered.blocks[0], reordered.blocks[1]);
  EXPECT_NE(document_blocks_sha256_hex(reordered), hash);
}

TEST_F(SyncStorageTest, PulledInboxReplacesTheLocalInbox) {
  // An Inbox the user wrote in keeps its content.
  sql("UPDATE blocks SET content = 'mine' WHERE document_id = ?1",
      {repository_.inbox_document_id()});
  DocumentSnapshot s = sample();
  // The spaces at both ends have to survive the insert; the check on the loaded title below would
  // fail if they were trimmed.
  s.document.title = "  Inbox from afar  ";
  // The second member marks the snapshot as the Inbox. The insert then has to take the role from
  // the local Inbox as well, or the query below would find two.
  const PulledDocumentSnapshot pulled{s, true};
  auto stored = run_write_transaction(conn(), [&](Connection& c) {
    return insert_pulled_snapshot_document(c, pulled, workspace_id(), clock_);
  });
  ASSERT_TRUE(stored) << testing::text_of(stored.error());

  // Joins id and status into one string per row, so a single comparison proves that there is
  // exactly one Inbox, which document it is and that it counts as synced.
  auto inboxes = conn().query_all(
      "SELECT id, sync_status FROM documents WHERE workspace_id = ?1 AND is_inbox = 1",
      {workspace_id()}, [](const Row& row) -> std::expected<std::string, SqliteError> {
        auto id = row.column_text(0);
        auto status = row.column_text(1);
        // Passes on the id's error if the id could not be read, otherwise the status's. error()
        // may only be called on a result that failed, so the choice matters.
        if (!id || !status) return std::unexpected(id ? status.error() : id.error());
        return *id + "/" + *status;
      });
  ASSERT_TRUE(inboxes);
  EXPECT_EQ(*inboxes, std::vector<std::string>{"pulled/synced"});

  auto loaded = require_document(conn(), "pulled");
  ASSERT_TRUE(loaded) << testing::text_of(loaded.error());
  EXPECT_EQ(loaded->title, "  Inbox from afar  ");
  EXPECT_EQ(loaded->revision, 4);
  EXPECT_EQ(loaded->blocks, s.document.blocks);

  // The previous Inbox stays as an ordinary document.
  auto previous = require_document(conn(), repository_.inbox_document_id());
  ASSERT_TRUE(previous) << testing::text_of(previous.error());
  // The edit made at the top is what saves this document: an Inbox with only its blank paragraph
  // would have been deleted instead.
  ASSERT_EQ(previous->blocks.size(), 1u);
  EXPECT_EQ(previous->blocks.front().content, "mine");
}

// Forces two different failures of the insert, a block id that is already taken and an Inbox that
// cannot be retired, and checks that the caller gets the original error each time.
TEST_F(SyncStorageTest, PulledDocumentFailsWithoutLeavingAnythingAfterRollback) {
  DocumentSnapshot s = sample();
  store(document("p-existing", {plain_block("p2", "taken")}));  // block id p2 is taken
  const PulledDocumentSnapshot pulled{s, false};
  auto stored = run_write_transaction(conn(), [&](Connection& c) {
    return insert_pulled_snapshot_document(c, pulled, workspace_id(), clock_);
  });
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), StorageError::already_exists("block", "p2"));
  // load_document answers an absent document with success and an empty optional, so the call and
  // its content are checked apart. The document row must be gone although it was a block that
  // failed.
  auto loaded = load_document(conn(), "pulled");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());

  // The inbox retirer's failure is returned before anything is inserted.
  const PulledDocumentSnapshot inbox{sample(), true};
  // The last argument takes the place of the step that retires the old Inbox, so its failure can
  // be forced. The message has to come back unchanged through the insert and the transaction.
  auto refused = run_write_transaction(conn(), [&](Connection& c) {
    return insert_pulled_snapshot_document(
        c, inbox, workspace_id(), clock_,
        [](Connection&, std::string_view, std::string_view) -> StorageStatus {
          return std::unexpected(
              StorageError::invalid_data("previous Quick Capture target could not be retired"));
        });
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "previous Quick Capture target could not be retired");
}

// A fresh workspace database, usable as a fixture and as one database of many inside a test.
class InboxDatabase : public testing::WorkspaceDocumentsFixture {
 public:
  // gtest leaves TestBody pure virtual, so the empty override is what lets a test create
  // InboxDatabase objects itself. A TEST_F on this class overrides it again with its own body.
  void TestBody() override {}
  using WorkspaceDocumentsFixture::conn;
  using WorkspaceDocumentsFixture::repository_;
  using WorkspaceDocumentsFixture::sql;
  using WorkspaceDocumentsFixture::workspace_id;

  // Runs a query that gives one integer. Failure throws, because the ASSERT macros return without
  // a value and cannot be used in a function that returns a number.
  std::int64_t count(const std::string& query) {
    auto n = conn().query_one(query, {}, [](const Row& row) { return row.column_i64(0); });
    if (!n) throw std::runtime_error(n.error().to_string());
    return *n;
  }
};

// What becomes of the default Inbox when a pulled one takes its place: deleted while the Inbox
// itself is as the default records left it, whatever else the database holds; kept as an
// ordinary document once the user or the service has touched it.
TEST(RetireQuickCaptureTarget, OnlyAnInboxUntouchedSinceItWasMadeIsDeleted) {
  struct Case {
    const char* name;
    // Statements run in order, so a later one may rely on an earlier one: the notebook row is
    // inserted before the document refers to it.
    std::vector<std::string> setup;  // SQL; "{inbox}" and "{ws}" stand for the ids
    bool deleted;
  };
  // Carries its own SQL quotes, so it can be joined into a statement as a literal.
  const std::string now = "'2025-01-01T00:00:00.000Z'";
  // Several updates have no WHERE and reach every row of their table. The second-block case needs
  // a fresh database to hold a single block: it inserts the fixed id 'b2' once per existing block
  // and would collide with itself if there were two.
  const Case cases[] = {
      {"fresh", {}, true},
      {"blank paragraph of spaces and a line break",
       {"UPDATE blocks SET content = '  \n ' WHERE document_id = '{inbox}'"}, true},
      {"one letter", {"UPDATE blocks SET content = 'a' WHERE document_id = '{inbox}'"}, false},
      {"a quote, not a paragraph", {"UPDATE blocks SET kind_json = '\"quote\"'"}, false},
      {"version 2", {"UPDATE blocks SET version = 2"}, false},
      {"properties", {"UPDATE blocks SET properties_json = '{\"x\":1}'"}, false},
      {"original markdown", {"UPDATE blocks SET original_markdown = ''"}, false},
      {"revision 1", {"UPDATE documents SET revision = 1"}, false},
      {"favourite", {"UPDATE documents SET is_favorite = 1"}, false},
      {"synced", {"UPDATE documents SET sync_status = 'synced'"}, false},
      {"in a notebook",
       {"INSERT INTO notebooks (id, workspace_id, name, created_at, updated_at) VALUES ('nb', "
        "'{ws}', 'N', " + now + ", " + now + ")",
        "UPDATE documents SET notebook_id = 'nb'"},
       false},
      {"a second block",
       {"INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, "
        "content_hash, version, created_at, updated_at) SELECT 'b2', document_id, 1, kind_json, "
        "content, properties_json, content_hash, version, created_at, updated_at FROM blocks"},
       false},
      {"its snapshot waits in the outbox",
       {"INSERT INTO sync_outbox (outbox_id, workspace_id, object_kind, object_id, "
        "device_sequence, payload_json, created_at, updated_at) VALUES ('o1', '{ws}', "
        "'snapshot', '{inbox}', 1, '{}', " + now + ", " + now + ")"},
       false},
      {"another document in another workspace",
       {"INSERT INTO workspaces (id, name, is_default, created_at, updated_at) VALUES ('w2', "
        "'Other', 0, " + now + ", " + now + ")",
        "INSERT INTO documents (id, workspace_id, title, revision, status_json, is_inbox, "
        "sync_status, created_at, updated_at) VALUES ('d2', 'w2', 'T', 0, '\"active\"', 0, "
        "'local', " + now + ", " + now + ")"},
       true},
      // A guest that wrote a document of its own still has a pristine Inbox beside it.
      {"a document of the user's beside it",
       {"INSERT INTO documents (id, workspace_id, title, revision, status_json, is_inbox, "
        "sync_status, created_at, updated_at) VALUES ('d2', '{ws}', 'T', 3, '\"active\"', 0, "
        "'local', " + now + ", " + now + ")"},
       true},
      {"a task anywhere",
       {"INSERT INTO tasks (task_id, workspace_id, scope_json, scope_hash, entry_point, status, "
        "created_at, updated_at) VALUES ('t1', '{ws}', '{}', printf('%.64d', 0), 'workspace', "
        "'queued', " + now + ", " + now + ")"},
       true},
      {"a source file anywhere",
       {"INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format, "
        "byte_size, content_hash, modified_at, lifecycle, parse_status, local_path, "
        "chunk_count, created_at, updated_at) VALUES ('s1', '{ws}', 'f.md', 'text/markdown', "
        "'markdown', 1, printf('%.64d', 0), " + now + ", 'temporary', 'pending', '/x', 0, " +
        now + ", " + now + ")"},
       true},
      {"a sync receipt of another change",
       {"INSERT INTO sync_receipts VALUES ('c1', 1, 'dev', " + now + ")"}, true},
      {"a child document",
       {"INSERT INTO documents (id, workspace_id, parent_document_id, title, revision, "
        "status_json, is_inbox, sync_status, created_at, updated_at) VALUES ('d2', '{ws}', "
        "'{inbox}', 'T', 0, '\"active\"', 0, 'local', " + now + ", " + now + ")"},
       false},
      {"a task on it",
       {"INSERT INTO tasks (task_id, workspace_id, primary_document_id, scope_json, scope_hash, "
        "entry_point, status, created_at, updated_at) VALUES ('t1', '{ws}', '{inbox}', '{}', "
        "printf('%.64d', 0), 'workspace', 'queued', " + now + ", " + now + ")"},
       false},
      {"an attachment of it",
       {"INSERT INTO attachments (id, workspace_id, document_id, local_path, content_hash, "
        "byte_size, media_type, created_at, updated_at) VALUES ('a1', '{ws}', '{inbox}', '/a', "
        "'h', 1, 'image/png', " + now + ", " + now + ")"},
       false},
      {"shared",
       {"INSERT INTO document_shares VALUES ('{inbox}', '{ws}', 's1', 'https://s/1', 0, " + now +
        ", 'active', " + now + ")"},
       false},
  };
  // Replaces every occurrence of a placeholder: with {ws} standing for w1, "'{ws}', '{ws}'"
  // becomes "'w1', 'w1'". Text without the placeholder comes back as it was.
  auto replace_all = [](std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), to);
      // Continues behind the inserted text, so a replacement that contains the placeholder is not
      // expanded again and the loop ends.
      at += to.size();
    }
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own database. gtest calls SetUp only on the test objects it makes, so
    // this fixture has to be usable as soon as it is constructed.
    InboxDatabase fixture;
    Connection& conn = fixture.conn();
    const std::string inbox = fixture.repository_.inbox_document_id();
    const std::string ws = fixture.workspace_id();
    for (const std::string& sql : c.setup) {
      fixture.sql(replace_all(replace_all(sql, "{inbox}", inbox), "{ws}", ws));
    }
    auto before = load_document(conn, inbox);
    ASSERT_TRUE(before && *before);
    // Counted after the setup has run, so documents a case adds belong to the baseline.
    const std::int64_t documents = fixture.count("SELECT COUNT(*) FROM documents");
    // No document called pulled-inbox exists here; retiring needs only the id of the coming Inbox,
    // to tell it from the present one.
    auto retired = run_write_transaction(conn, [&](Connection& tx) {
      return retire_previous_quick_capture_target(tx, ws, "pulled-inbox");
    });
    ASSERT_TRUE(retired) << testing::text_of(retired.error());
    auto after = load_document(conn, inbox);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->has_value(), !c.deleted);
    if (!c.deleted) {
      EXPECT_EQ(**after, **before);  // everything but the role stays
    }
    // The role is gone in both outcomes. Until the caller inserts the new Inbox, the workspace has
    // none, so the two steps belong in one transaction.
    EXPECT_EQ(fixture.count("SELECT COUNT(*) FROM documents WHERE is_inbox = 1"), 0);
    // A deleted Inbox takes its blocks along. A kept one has as many as before, for example two in
    // the second-block case.
    EXPECT_EQ(fixture.count("SELECT COUNT(*) FROM blocks WHERE document_id = '" + inbox + "'"),
              c.deleted ? 0 : static_cast<std::int64_t>((*before)->blocks.size()));
    // Only the Inbox itself goes; what stands beside it stays.
    EXPECT_EQ(fixture.count("SELECT COUNT(*) FROM documents"), documents - (c.deleted ? 1 : 0));
  }
}

// Having nothing to retire counts as success in both forms tried here; an Inbox that exists but
// cannot be read is an error and not treated as absent.
TEST_F(InboxDatabase, RetiringWithoutAnotherInboxChangesNothing) {
  const std::string inbox = repository_.inbox_document_id();
  const std::int64_t documents = count("SELECT COUNT(*) FROM documents");
  // The new target is the Inbox already.
  ASSERT_TRUE(retire_previous_quick_capture_target(conn(), workspace_id(), inbox));
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE is_inbox = 1"), 1);
  // No Inbox at all.
  sql("UPDATE documents SET is_inbox = 0");
  ASSERT_TRUE(retire_previous_quick_capture_target(conn(), workspace_id(), "pulled-inbox"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), documents);

  // An Inbox whose row the workspace no longer reads back is reported.
  sql("UPDATE documents SET is_inbox = 1 WHERE id = ?1", {inbox});
  // The value is well-formed JSON but no status the reader accepts, so the failure is of kind
  // Serialization and not an SQL error.
  sql("UPDATE documents SET status_json = '\"gone\"' WHERE id = ?1", {inbox});
  auto unreadable = retire_previous_quick_capture_target(conn(), workspace_id(), "pulled-inbox");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, StorageError::Kind::Serialization);
}

TEST(SyncIds, ConflictCopyIdsAreStableAndShared) {
  // A literal digest pins the derivation itself. Devices work out these ids separately, so a
  // changed recipe would no longer agree with copies made under the old one.
  EXPECT_EQ(derive_sync_id("conflict-block", "c1", "insert:b1"),
            "sync-conflict-block-d514b30b51bacef3f98f0263771fae9f0ec0d470c1449efe89914043eb43b3b8");
  // The zero bytes keep the parts apart.
  EXPECT_NE(derive_sync_id("n", "ab", "c"), derive_sync_id("n", "a", "bc"));

  core::ChangeSet remote;
  remote.id = "c1";
  ConflictCopyIds on_this_device;
  // The first call derives the id and stores it under the block's id, and the repeat finds it
  // there. After b1, b1 and b2 the map therefore holds two entries.
  const std::string first = conflict_block_copy_id(on_this_device, remote, "b1");
  EXPECT_EQ(first, derive_sync_id("conflict-block", "c1", "insert:b1"));
  EXPECT_EQ(conflict_block_copy_id(on_this_device, remote, "b1"), first);
  EXPECT_NE(conflict_block_copy_id(on_this_device, remote, "b2"), first);
  EXPECT_EQ(on_this_device.size(), 2u);

  // A map that already holds an id for the block keeps it.
  ConflictCopyIds seeded{{"b1", "kept"}};
  EXPECT_EQ(conflict_block_copy_id(seeded, remote, "b1"), "kept");

  ConflictCopyIds on_another_device;
  // Starting from an empty map gives the same id, since it is derived from the change id and the
  // block id and from nothing kept on the device.
  EXPECT_EQ(conflict_block_copy_id(on_another_device, remote, "b1"), first);
}

// A resolved conflict that lacks its copy is turned into a fixed error; a document that is present
// passes through.
TEST(SyncIds, ConflictCopyDocumentRequired) {
  auto missing = require_conflict_copy_document(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(testing::text_of(missing.error()), kResolvedConflictWithoutCopy);
  core::Document d;
  d.id = "copy";
  auto present = require_conflict_copy_document(d);
  ASSERT_TRUE(present);
  EXPECT_EQ(present->id, "copy");
}

TEST_F(SyncStorageTest, SingleRowLookups) {
  store(document("d1", {plain_block("b1", "x")}));
  sql("INSERT INTO claim_journal (claim_id, guest_workspace_id, account_user_id, manifest_hash, "
      "status, created_at, updated_at) VALUES ('claim', 'guest', 'user', ?1, 'prepared', "
      "'2024-01-02T03:04:05.000Z', '2024-01-02T03:04:05.000Z')",
      {std::string(64, 'a')});

  auto block_document = find_block_document_id(conn(), "b1");
  ASSERT_TRUE(block_document) << testing::text_of(block_document.error());
  EXPECT_EQ(*block_document, "d1");
  auto claim = read_claim_journal_entry(conn(), "claim");
  ASSERT_TRUE(claim) << testing::text_of(claim.error());
  EXPECT_EQ(claim->guest_workspace_id, "guest");
  EXPECT_EQ(claim->account_user_id, "user");
  EXPECT_EQ(claim->manifest_hash, std::string(64, 'a'));

  // The three lookups that answer a string share one loop. The claim lookup returns a whole entry,
  // so its missing row is checked separately below.
  const std::vector<StorageResult<std::string>> absent = {
      find_block_document_id(conn(), "nope"), find_chunk_source_file_id(conn(), "nope"),
      find_pending_scope_request_id(conn(), "nope")};
  for (const auto& result : absent) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, StorageError::Kind::Sqlite);
    // Unlike load_document, these lookups do not answer a missing row with an empty success. The
    // error wraps SQLite's NoRows, which lets a caller tell it from other failures.
    EXPECT_EQ(result.error().sqlite.kind, SqliteErrorKind::NoRows);
  }
  auto no_claim = read_claim_journal_entry(conn(), "nope");
  ASSERT_FALSE(no_claim);
  EXPECT_EQ(no_claim.error().sqlite.kind, SqliteErrorKind::NoRows);
}

}  // namespace
}  // namespace orbel::storage
