// Pulled Murlo imports: the life of one task's documents across versions and edits, and the
// refusals that must leave the database exactly as it was.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbel/storage/sync/pulled_murlo.hpp"
#include "pull_test_fixture.hpp"

namespace orbel::storage {
namespace {

using testing::at;
using testing::block_with_id;
using testing::database_state;
using testing::kRemoteDevice;
using testing::need;

const std::string kRemote(kRemoteDevice);

// SHA-256 in hex is 64 digits, so hash_of('a') gives 64 times 'a' and has the shape of a real
// hash. Only digits and 'a' to 'f' keep it valid, and hash_of('A') is how the refusal test gets
// one that differs in case alone.
std::string hash_of(char c) { return std::string(64, c); }

// Subject, task and source document stay fixed in version(), so successive pulls within one test
// all land on the same source row. The hash letter is what tells versions apart.
class PulledMurloTest : public testing::PullFixture {
 protected:
  static MurloImportProjection version(char hash, std::string suggested = "murlo-doc",
                                       std::string title = "  会议纪要 ") {
    // The hash letter runs through the change ID, block IDs and texts: version('b') has change
    // "murlo-change-b-murlo-doc", blocks "b-b-0" and "b-b-1", and contents "quote b" and "text b".
    // An assertion on any of these shows which version was stored.
    MurloImportProjection p;
    p.change_id = "murlo-change-" + std::string(1, hash) + "-" + suggested;
    p.external_subject_id = "subject-1";
    p.external_task_id = "task-1";
    p.source_document_id = "murlo-doc";
    p.suggested_update_document_id = std::move(suggested);
    p.cloud_content_hash = hash_of(hash);
    p.title = std::move(title);
    p.blocks = {block_with_id("b-" + std::string(1, hash) + "-0", "quote " + std::string(1, hash)),
                block_with_id("b-" + std::string(1, hash) + "-1", "text " + std::string(1, hash))};
    // Six fractional digits on purpose: .123456 must come back from the database as .123.
    p.source_updated_at = at("2025-03-01T08:30:00.123456Z");
    return p;
  }

  // For pulls that must succeed. Each takes a fresh sequence number, so replays and refusals call
  // the apply function directly with a number of their own choosing.
  MurloImportApplied pull(const MurloImportProjection& p) {
    return need(apply_murlo_import_projection(repo(), p, next_seq(), kRemote), "apply import");
  }

  // Joins status, hash, imported revision and source time with spaces, so one string comparison
  // covers the whole source state.
  std::string source_row() {
    return text(
        "SELECT source_status||' '||cloud_content_hash||' '||imported_revision||' '||"
        "source_updated_at FROM document_sources WHERE external_task_id='task-1'");
  }
  std::int64_t versions() { return count("SELECT COUNT(*) FROM source_versions"); }
  // group_concat over no rows is NULL, hence the COALESCE to an empty string. The sorted subquery
  // keeps the list stable for comparison.
  std::string unread() {
    return text(
        "SELECT COALESCE(group_concat(document_id,','),'') FROM "
        "(SELECT document_id FROM document_unread_markers ORDER BY document_id)");
  }
};

// The steps share one database and build on each other: versions a, b, c and d arrive in that
// order, and inserting or moving a step changes the revisions and rows expected later.
TEST_F(PulledMurloTest, ATaskIsCreatedUpdatedInPlaceAndForkedOnceTheUserHasEdited) {
  // First version: the stable document, synced, unread, trimmed title, version time in ms.
  auto applied = pull(version('a'));
  EXPECT_EQ(applied.outcome, MurloImportOutcome::Created);
  core::Document doc = need(require_document(conn(), "murlo-doc"));
  EXPECT_EQ(doc.title, "会议纪要");
  EXPECT_EQ(doc.revision, 0);
  ASSERT_EQ(doc.blocks.size(), 2u);
  EXPECT_EQ(doc.blocks[0].id, "b-a-0");
  EXPECT_EQ(sync_status_of("documents", "murlo-doc"), "synced");
  EXPECT_EQ(source_row(), "active " + hash_of('a') + " 0 2025-03-01T08:30:00.123Z");
  EXPECT_EQ(unread(), "murlo-doc");
  EXPECT_EQ(versions(), 1);

  // The same change again is a replay and writes nothing but the cursor (already there).
  const auto before = database_state(repo());
  EXPECT_EQ(need(apply_murlo_import_projection(repo(), version('a'), 1, kRemote)).outcome,
            MurloImportOutcome::Replayed);
  EXPECT_EQ(database_state(repo()), before);

  // The same content under a new change: recorded once, no second version row, no edit.
  MurloImportProjection again = version('a');
  // Only the change ID and time differ from the first pull. The new ID keeps it from counting as a
  // replay, and the equal hash makes it Unchanged, yet the source row still takes the newer time.
  again.change_id = "murlo-change-again";
  again.source_updated_at = at("2025-03-02T00:00:00Z");
  EXPECT_EQ(pull(again).outcome, MurloImportOutcome::Unchanged);
  EXPECT_EQ(versions(), 1);
  EXPECT_EQ(need(require_document(conn(), "murlo-doc")).revision, 0);
  EXPECT_EQ(source_row(), "active " + hash_of('a') + " 0 2025-03-02T00:00:00.000Z");

  // A new version while unedited: replaced in place by one synced change set named after it.
  MurloImportProjection second = version('b', "murlo-doc", "新标题");
  EXPECT_EQ(pull(second).outcome, MurloImportOutcome::Updated);
  doc = need(require_document(conn(), "murlo-doc"));
  EXPECT_EQ(doc.title, "新标题");
  EXPECT_EQ(doc.revision, 1);
  EXPECT_EQ(contents_of(doc), (std::vector<std::string>{"quote b", "text b"}));
  EXPECT_EQ(sync_status_of("changesets", second.change_id), "synced");
  // The source time moves back from 2 March to 1 March here, so an older timestamp does not stop a
  // version with a new hash from being applied.
  EXPECT_EQ(source_row(), "active " + hash_of('b') + " 1 2025-03-01T08:30:00.123Z");
  EXPECT_EQ(unread(), "murlo-doc");  // no marker for an update
  EXPECT_TRUE(outbox().empty());

  // The user edits it: the next version goes into a separate unread document.
  doc = edit(doc, 1);
  auto forked = pull(version('c', "murlo-doc-update-c"));
  EXPECT_EQ(forked.outcome, MurloImportOutcome::Suggested);
  EXPECT_EQ(forked.document_id, "murlo-doc-update-c");
  const core::Document copy = need(require_document(conn(), "murlo-doc-update-c"));
  // The title comes from the incoming version, trimmed and given a suffix, not from the current
  // document, which is called "新标题" by now.
  EXPECT_EQ(copy.title, "会议纪要（Kez·Murlo云端更新）");
  EXPECT_EQ(contents_of(copy), (std::vector<std::string>{"quote c", "text c"}));
  EXPECT_EQ(need(require_document(conn(), "murlo-doc")).revision, 2);  // left as edited
  // The hash advances to c but the imported revision stays 1, because version c never went into
  // murlo-doc.
  EXPECT_EQ(source_row(), "active " + hash_of('c') + " 1 2025-03-01T08:30:00.123Z");
  EXPECT_EQ(unread(), "murlo-doc,murlo-doc-update-c");

  // Another version naming a document that exists already is refused, nothing written.
  const auto forked_state = database_state(repo());
  auto clash = apply_murlo_import_projection(repo(), version('d', "murlo-doc-update-c"), next_seq(),
                                             kRemote);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind, StorageError::Kind::AlreadyExists);
  EXPECT_EQ(database_state(repo()), forked_state);

  // The source goes away: marked, documents kept; a replay of the notice writes nothing more.
  const std::int64_t seq = next_seq();
  need(
      apply_murlo_source_unavailable_change(repo(), "subject-1", "task-1", "gone-1", seq, kRemote));
  // "unavailable" is 11 characters long, so this compares the status alone.
  EXPECT_EQ(source_row().substr(0, 11), "unavailable");
  EXPECT_TRUE(need(load_document(conn(), "murlo-doc")).has_value());
  const auto gone = database_state(repo());
  need(
      apply_murlo_source_unavailable_change(repo(), "subject-1", "task-1", "gone-1", seq, kRemote));
  EXPECT_EQ(database_state(repo()), gone);
  // A withdrawal after an import raises no conflict, unlike the one in the next test.
  EXPECT_TRUE(conflict_reasons().empty());
}

TEST_F(PulledMurloTest, AWithdrawalBeforeAnyImportIsAPendingConflictNotADocument) {
  need(apply_murlo_source_unavailable_change(repo(), "subject-9", "task-9", "gone-9", 1, kRemote));
  // With no document to point at, the conflict's document_id column holds the task ID.
  EXPECT_EQ(text("SELECT document_id||' '||reason||' '||status||' '||remote_payload_json FROM "
                 "sync_conflicts"),
            "task-9 murlo_source_unavailable_before_import pending "
            "{\"externalSubjectId\":\"subject-9\",\"externalTaskId\":\"task-9\","
            "\"state\":\"unavailable\"}");
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_sources"), 0);
  // The cursor moves even though the notice ended as a conflict.
  EXPECT_EQ(device_state().last_pulled_server_seq, 1);
}

TEST_F(PulledMurloTest, RefusedProjectionsWriteNothing) {
  struct Case {
    const char* name;
    void (*spoil)(MurloImportProjection&);
    std::string message;  // empty: AlreadyExists
  };
  // Each case spoils one field of an otherwise valid projection, so the message pins down the
  // check that refused it. The NUL case passes length 3 explicitly, since the string would
  // otherwise end after "t".
  const std::vector<Case> cases = {
      {"upper-case hash", [](MurloImportProjection& p) { p.cloud_content_hash = hash_of('A'); },
       "Murlo cloud content hash must be lowercase SHA-256 hex"},
      {"subject of 513 bytes",
       [](MurloImportProjection& p) { p.external_subject_id = std::string(513, 's'); },
       "Murlo subject ID is outside the supported bounds"},
      {"task with NUL",
       [](MurloImportProjection& p) { p.external_task_id = std::string("t\0k", 3); },
       "Murlo task ID is outside the supported bounds"},
      {"blank change", [](MurloImportProjection& p) { p.change_id = " "; },
       "Murlo import change ID cannot be empty"},
      {"no blocks", [](MurloImportProjection& p) { p.blocks.clear(); },
       "Murlo import must contain at least one Block"},
      {"first version elsewhere",
       [](MurloImportProjection& p) { p.suggested_update_document_id = "other"; },
       "the first Murlo version must target its stable source document"},
  };
  const auto before = database_state(repo());
  // Sequence number 1 and a single snapshot serve all the cases, because a refusal must leave
  // nothing behind for the next one.
  for (const Case& c : cases) {
    MurloImportProjection p = version('a');
    c.spoil(p);
    auto refused = apply_murlo_import_projection(repo(), p, 1, kRemote);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message, c.message) << c.name;
    EXPECT_EQ(database_state(repo()), before) << c.name;
  }
  // The projection itself is valid, so the sequence number is the only thing left to refuse.
  EXPECT_FALSE(apply_murlo_import_projection(repo(), version('a'), 0, kRemote)) << "seq 0";

  // 512 bytes is within bounds; a first version over an existing document is AlreadyExists.
  MurloImportProjection wide = version('a');
  wide.external_subject_id = std::string(512, 's');
  store_document({testing::paragraph("mine")});
  // Both IDs are set to the stored document's ID. Changing just one would break the rule that a
  // first version targets its source document, and the collision would not be what is tested.
  wide.source_document_id = wide.suggested_update_document_id =
      text("SELECT id FROM documents ORDER BY created_at DESC LIMIT 1");
  auto taken = apply_murlo_import_projection(repo(), wide, 1, kRemote);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, StorageError::Kind::AlreadyExists);
}

}  // namespace
}  // namespace orbel::storage
