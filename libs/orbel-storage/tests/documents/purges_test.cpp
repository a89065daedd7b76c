/*
 * Drives purge_document_batch against a document store and checks its effect with direct SQL
 * counts and lookups. Documents are brought to the needed status through ordinary commits, while
 * share rows, outbox entries and attachments are inserted by hand to set up states around them.
 * The refusal test shows that one bad id leaves the whole batch in place. The success test follows
 * device sequence numbers from the hand-placed outbox rows through the ones the purge appends. The
 * remaining tests cover listing attachment paths and the JSON form of PurgeDocument, which is also
 * the tombstone's outbox payload.
 */
#include "orbel/storage/documents/purges.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "document_store_fixture.hpp"
#include "orbel/core/json/json_codec.hpp"

namespace orbel::storage {
namespace {

using core::DocumentStatus;
using testing::at;
using testing::DocumentStoreTest;
using testing::paragraph;

class PurgeTest : public DocumentStoreTest {
 protected:
  // A status other than Active is reached by committing a change from Active, so such a document
  // owns at least one change set that has not been staged in the outbox.
  core::Document document_in(DocumentStatus status) {
    core::Document document = store_document({paragraph("text")});
    if (status == DocumentStatus::Active) return document;
    return commit(change_of(document, {core::SetDocumentStatus{DocumentStatus::Active, status}}))
        .document;
  }

  // Writes the row at the given device sequence without advancing sync_device_state, so a test
  // that purges afterwards must set next_device_sequence past the numbers used here.
  void stage_outbox(const std::string& kind, const std::string& object_id, int sequence) {
    exec("INSERT INTO sync_outbox (outbox_id, workspace_id, object_kind, object_id, "
         "device_sequence, payload_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, '{}', "
         "'2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')",
         {core::new_uuid_v7_string(), workspace(), kind, object_id, sequence});
  }

  std::int64_t documents_with(const std::string& id) {
    return count("SELECT COUNT(*) FROM documents WHERE id = ?1", {id});
  }

  // Gives the bare message for InvalidData and the full to_string() for other kinds, so a refusal
  // of the wrong kind shows up as a text mismatch. EXPECT_FALSE does not stop the test, hence the
  // early return before error() is read.
  std::string message_of(const StorageResult<std::vector<PurgeDocument>>& result) {
    EXPECT_FALSE(result.has_value());
    if (result) return {};
    return result.error().kind == StorageError::Kind::InvalidData ? result.error().message
                                                                   : result.error().to_string();
  }
};

TEST_F(PurgeTest, RefusalsRollTheWholeBatchBack) {
  const core::Document a = document_in(DocumentStatus::Deleted);
  const core::Document b = document_in(DocumentStatus::Deleted);
  const core::Document archived = document_in(DocumentStatus::Archived);
  const core::Document shared = document_in(DocumentStatus::Deleted);
  const core::Document revoking = document_in(DocumentStatus::Deleted);
  // An active share is enough to refuse a document even though its status is Deleted.
  exec("INSERT INTO document_shares (document_id, workspace_id, share_id, share_url, "
       "published_revision, published_at, status, updated_at) VALUES (?1, ?2, 's1', "
       "'https://share/1', 1, '2025-01-01T00:00:00Z', 'active', '2025-01-01T00:00:00Z')",
       {shared.id, workspace()});
  // A revoke still waiting to be carried out blocks the purge too, with no document_shares row
  // inserted for this document, and gives the same message as an active share.
  exec("INSERT INTO pending_share_revokes (document_id, workspace_id, created_at, updated_at) "
       "VALUES (?1, ?2, '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')",
       {revoking.id, workspace()});
  // Taken as a baseline because the setup may already have created the row; the refusals must not
  // add one.
  const std::int64_t sequence_rows = count("SELECT COUNT(*) FROM sync_device_state");

  struct Case {
    std::vector<std::string> ids;
    std::string message;
  };
  // The bad id mostly comes after eligible ones, so a purge that deleted as it went would have to
  // undo that work. The last case shows that an id of only a space counts as empty.
  const Case cases[] = {
      {{}, "purge document batch must not be empty"},
      {{a.id, b.id, a.id}, "purge document batch contains duplicate ids"},
      {{a.id, b.id, archived.id},
       "document " + archived.id + " is not eligible for permanent deletion"},
      {{a.id, shared.id}, "document " + shared.id + " must be unshared before permanent deletion"},
      {{revoking.id}, "document " + revoking.id + " must be unshared before permanent deletion"},
      {{a.id, " "}, "document ID cannot be empty"},
  };
  // The same documents serve every case, so a and b must survive each refusal for the next case to
  // mean anything.
  for (const Case& c : cases) {
    EXPECT_EQ(message_of(purge_document_batch(repo(), c.ids)), c.message);
    EXPECT_EQ(documents_with(a.id), 1);
    EXPECT_EQ(documents_with(b.id), 1);
  }
  // An unknown id is reported as NotFound, not InvalidData, so it is checked by kind instead of
  // through the message table.
  auto missing = purge_document_batch(repo(), std::vector<std::string>{a.id, "missing"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, StorageError::Kind::NotFound);
  // Neither purge records nor outbox entries remain from the refused batches. The empty outbox
  // also shows that the commits in the setup staged nothing themselves.
  EXPECT_EQ(count("SELECT COUNT(*) FROM purged_documents"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_device_state"), sequence_rows);
}

TEST_F(PurgeTest, PurgesRecordsAndStagesTombstones) {
  // Nanoseconds are given on purpose: the purge time is expected cut to milliseconds, .123456789
  // becoming .123.
  clock_.set(at("2025-03-01T08:30:00.123456789Z"));
  core::Document a = document_in(DocumentStatus::Active);
  // An undo among its change sets: the undo link must not block the deletion.
  auto renamed = commit(change_of(a, {core::RenameDocument{"Notes", "Renamed"}}));
  auto undone = undo_latest_change(repo(), a.id, renamed.change_set.id);
  ASSERT_TRUE(undone.has_value()) << undone.error().debug_string();
  // Built on the document the undo returned, so the deletion follows the rename and its undo in
  // the history.
  auto deletion = commit(change_of(
      undone->document, {core::SetDocumentStatus{DocumentStatus::Active, DocumentStatus::Deleted}}));
  a = deletion.document;
  // Both payloads are read now because the purge deletes the changesets rows; afterwards they can
  // be compared only with the outbox copies.
  const std::string undo_payload = text("SELECT payload_json FROM changesets WHERE document_id = "
                                        "?1 AND undoes_change_id IS NOT NULL",
                                        {a.id});
  const std::string deletion_payload =
      text("SELECT payload_json FROM changesets WHERE change_id = ?1", {deletion.change_set.id});
  const core::Document b = document_in(DocumentStatus::Deleted);
  const core::Document kept = document_in(DocumentStatus::Deleted);
  stage_outbox("snapshot", a.id, 1);
  stage_outbox("changeset", renamed.change_set.id, 2);
  stage_outbox("snapshot", kept.id, 3);
  stage_outbox("tombstone", "older-purge", 4);
  // Sequences 1 to 4 are taken by the rows above, so the counter is set to 5. The upsert works
  // whether or not the single row already exists.
  exec("INSERT INTO sync_device_state (singleton_id, next_device_sequence, updated_at) VALUES "
       "(1, 5, '2025-01-01T00:00:00Z') ON CONFLICT (singleton_id) DO UPDATE SET "
       "next_device_sequence = 5");
  exec("INSERT INTO document_unread_markers (document_id, source, created_at) VALUES (?1, "
       "'murlo', '2025-01-01T00:00:00Z')",
       {a.id});

  // b is named first although a was created first, so the order of the results and tombstones can
  // come only from the request.
  auto purged = purge_document_batch(repo(), std::vector<std::string>{b.id, a.id});
  ASSERT_TRUE(purged.has_value()) << purged.error().debug_string();
  ASSERT_EQ(purged->size(), 2u);
  EXPECT_EQ((*purged)[0].document_id, b.id);
  EXPECT_EQ((*purged)[1].document_id, a.id);
  EXPECT_NE((*purged)[0].purge_id, (*purged)[1].purge_id);
  // Both records carry the same time, while their purge ids differ.
  for (const PurgeDocument& record : *purged) {
    EXPECT_EQ(record.schema_version, 1u);
    EXPECT_EQ(record.purged_at, at("2025-03-01T08:30:00.123Z"));
  }

  EXPECT_EQ(documents_with(a.id) + documents_with(b.id), 0);
  EXPECT_EQ(documents_with(kept.id), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE document_id IN (?1, ?2)", {a.id, b.id}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM changesets WHERE document_id = ?1", {a.id}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_unread_markers"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM purged_documents WHERE sync_status = 'local' AND "
                  "purged_at = '2025-03-01T08:30:00.123Z' AND workspace_id = ?1",
                  {workspace()}),
            2);
  // In request order, each document's changes before its tombstone: b was never pushed, so its
  // tombstone is all that goes; a's snapshot is staged (it may have reached the service), so its
  // staged entries stay and its change sets not staged yet (the undo and the deletion) take the
  // next sequences ahead of its tombstone. Other documents' entries and older tombstones stay.
  const auto entry = [&](int sequence) {
    return text("SELECT object_kind || ' ' || object_id FROM sync_outbox WHERE "
                "device_sequence = ?1",
                {sequence});
  };
  // Entries 1 to 3 keep their sequence and identity, including the two that belong to the purged
  // document a.
  EXPECT_EQ(entry(1), "snapshot " + a.id);
  EXPECT_EQ(entry(2), "changeset " + renamed.change_set.id);
  EXPECT_EQ(entry(3), "snapshot " + kept.id);
  EXPECT_EQ(entry(5), "tombstone " + (*purged)[0].purge_id);
  // The undo is recognised by its payload, which must equal the stored change set's text exactly.
  EXPECT_EQ(text("SELECT payload_json FROM sync_outbox WHERE device_sequence = 6"), undo_payload);
  EXPECT_EQ(entry(7), "changeset " + deletion.change_set.id);
  EXPECT_EQ(text("SELECT payload_json FROM sync_outbox WHERE device_sequence = 7"),
            deletion_payload);
  EXPECT_EQ(entry(8), "tombstone " + (*purged)[1].purge_id);
  EXPECT_EQ(text("SELECT payload_json FROM sync_outbox WHERE device_sequence = 8"),
            core::to_json_string((*purged)[1]));
  // Four rows placed by hand, b's tombstone, a's two remaining change sets and a's tombstone make
  // 8; b's own deletion change is not among them. Four sequences were used from 5, so the next is
  // 9.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 8);
  EXPECT_EQ(count("SELECT next_device_sequence FROM sync_device_state"), 9);

  // Gone for good: a second purge does not find it.
  auto again = purge_document_batch(repo(), std::vector<std::string>{a.id});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, StorageError::Kind::NotFound);
}

TEST_F(PurgeTest, AttachmentPathsAreListedUnchecked) {
  const core::Document document = document_in(DocumentStatus::Active);
  // Inserted in descending order so that the ascending result below proves the listing sorts.
  for (const char* id : {"b-att", "a-att"}) {
    exec("INSERT INTO attachments (id, workspace_id, document_id, local_path, content_hash, "
         "byte_size, media_type, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'ff', 1, "
         "'image/png', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')",
         {id, workspace(), document.id, std::string("../outside/") + id});
  }
  auto paths = list_document_attachment_paths(conn(), document.id);
  ASSERT_TRUE(paths.has_value());
  // Paths come back exactly as stored, "../" included, so a caller that touches the files has to
  // decide for itself which paths to accept.
  EXPECT_EQ(*paths, (std::vector<std::string>{"../outside/a-att", "../outside/b-att"}));
  // An unknown document gives an empty list, not the NotFound that a purge reports.
  auto none = list_document_attachment_paths(conn(), "missing");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(PurgeDocumentRecord, Forms) {
  PurgeDocument purge{1, "p", "d", *core::Timestamp::from_unix(1'700'000'000, 0)};
  const std::string json =
      R"({"schemaVersion":1,"purgeId":"p","documentId":"d","purgedAt":"2023-11-14T22:13:20Z"})";
  // With zero nanoseconds the time is written without a fraction. Comparing the whole string also
  // fixes the field names and their order.
  EXPECT_EQ(core::to_json_string(purge), json);
  EXPECT_EQ(core::read_json<PurgeDocument>(json), purge);
  // Drops the closing brace and appends one more field, so the unknown name is the only difference
  // from the valid record.
  auto extra = core::read_json<PurgeDocument>(json.substr(0, json.size() - 1) + R"(,"x":1})");
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().message(),
            "unknown field `x`, expected one of `schemaVersion`, `purgeId`, `documentId`, "
            "`purgedAt`");
  // 4294967296 is 2^32, one more than a u32 can hold; it must be refused instead of wrapping to 0.
  auto wide = core::read_json<PurgeDocument>(
      R"({"schemaVersion":4294967296,"purgeId":"p","documentId":"d","purgedAt":"2023-11-14T22:13:20Z"})");
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "invalid value: integer `4294967296`, expected u32");
}

}  // namespace
}  // namespace orbel::storage
