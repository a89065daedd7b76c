// The cloud mirror tables: queueing, claims with their lease and fence, finishing, withdrawal.

#include "orbel/storage/sources/cloud_mirror_repository.hpp"

#include <gtest/gtest.h>

#include "../support/workspace_fixture.hpp"
#include "orbel/storage/sources/source_repository.hpp"

namespace orbel::storage {
namespace {

using testing::at;
using testing::must;

// The fixture's clock counts in nanoseconds, so 300 * kSecond moves it five minutes ahead.
constexpr std::int64_t kSecond = 1'000'000'000;

// Each test takes a source through the repository calls on its own fixture and watches two
// records: the mirror's state, read by state(), and the queued work behind it, read by outbox().
// Time moves only through clock_.advance(), so leases run out exactly when a test says so.
class CloudMirrorTest : public testing::WorkspaceFixture {
 protected:
  // Inserts, parses and promotes in that order, since promotion takes only a source whose parse
  // has completed. The id is built into the chunk id and the local path, which keeps two sources
  // apart.
  void knowledge(const std::string& id) {
    SourceFile f;
    f.id = id;
    f.workspace_id = workspace();
    f.file_name = "a.md";
    f.media_type = "text/markdown";
    f.format = SourceFileFormat::Markdown;
    f.content_hash = std::string(64, 'b');
    f.local_path = "/p/" + id + ".source";
    f.modified_at = f.created_at = f.updated_at = at(0);
    must(insert_pending_source_file(repo(), f));
    SourceChunk c{id + "-c0", id, 0, std::nullopt, std::nullopt, "text", {}};
    // The hash is computed from the same ordinal, heading, page and text that the initializer
    // above sets, so a change to one of these values has to be made in both places.
    c.content_hash = source_chunk_content_hash(0, std::nullopt, std::nullopt, "text");
    must(complete_source_parse(repo(), id, std::span(&c, 1),
                               SourceExtractionStrategy::DirectContext));
    must(promote_source_to_workspace_knowledge(repo(), id));
  }
  // Dereferences the mirror without a check, so it may be called only for a source that has been
  // queued.
  SourceCloudMirrorState state(const std::string& id) {
    return must(get_source_cloud_mirror(repo(), id))->state;
  }
  // Packs status and attempt count into one string, such as "processing/2", so that one comparison
  // covers both. Upload and trash are separate rows of the same source, hence the operation in the
  // key.
  std::string outbox(const std::string& id, const std::string& operation = "upload") {
    auto status = conn().query_one(
        "SELECT status || '/' || attempt_count FROM cloud_mirror_outbox WHERE source_file_id = ?1 "
        "AND operation = ?2",
        {id, operation}, [](const Row& r) { return r.column_text(0); });
    return status ? *status : "none";
  }
};

TEST_F(CloudMirrorTest, QueueingChecksItsTargetAndReArmsTheSameRow) {
  knowledge("s1");
  for (std::string bad :
       {std::string(201, 't'), std::string(), std::string("a b"), std::string("a/b")}) {
    EXPECT_EQ(queue_source_cloud_mirror_upload(repo(), "s1", bad).error().message,
              "invalid Cloud organization id");
  }
  auto mirror = must(queue_source_cloud_mirror_upload(repo(), "s1", "org-1"));
  EXPECT_EQ(mirror.state, SourceCloudMirrorState::PendingUpload);
  // A second organization is refused rather than replacing the first, and the queued upload stays
  // as it was, not yet attempted.
  EXPECT_EQ(queue_source_cloud_mirror_upload(repo(), "s1", "org-2").error().message,
            "a source can have only one Cloud mirror target");
  EXPECT_EQ(outbox("s1"), "pending/0");
  EXPECT_EQ(count("SELECT length(outbox_id) FROM cloud_mirror_outbox"), 41);
  // The whole text is compared, so key order counts, and unset values must appear as null instead
  // of being left out. Both times are the fixture's start, as the clock has not moved.
  EXPECT_EQ(source_cloud_mirror_json(mirror),
            "{\"sourceFileId\":\"s1\",\"workspaceId\":\"" + workspace() +
                "\",\"tenantId\":\"org-1\",\"cloudDocumentId\":null,\"contentHash\":\"" +
                std::string(64, 'b') +
                "\",\"state\":\"pending_upload\",\"cloudContentVersion\":null,"
                "\"lastErrorCode\":null,\"lastErrorMessage\":null,"
                "\"createdAt\":\"2025-03-01T00:00:00.000Z\","
                "\"updatedAt\":\"2025-03-01T00:00:00.000Z\"}");

  // The table would refuse an unknown state, so its checks are switched off to plant one. The
  // listing then fails and quotes the stored text instead of falling back to some known state.
  exec("PRAGMA ignore_check_constraints = ON");
  exec("UPDATE source_cloud_mirrors SET state = 'Mirrored!'");
  EXPECT_EQ(list_source_cloud_mirrors(repo()).error().message,
            "invalid Cloud mirror state: Mirrored!");
}

TEST_F(CloudMirrorTest, AClaimOutlivingItsLeaseCannotRecordItsOutcome) {
  knowledge("s1");
  must(queue_source_cloud_mirror_upload(repo(), "s1", "org-1"));
  auto first = must(claim_cloud_mirror_task(repo()));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->attempt_count, 1);
  // An upload claim carries the source along with the mirror; the trash claim of a deleted source,
  // in the last test, has none.
  ASSERT_TRUE(first->source_file);
  EXPECT_EQ(first->mirror.state, SourceCloudMirrorState::Uploading);
  EXPECT_FALSE(must(claim_cloud_mirror_task(repo())));  // processing, lease not over

  // The lease ends at exactly 300 seconds: the same row can then be claimed again, and its attempt
  // count goes from 1 to 2.
  clock_.advance(300 * kSecond);
  auto second = must(claim_cloud_mirror_task(repo()));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->attempt_count, 2);

  // The first uploader comes back late: nothing of its outcome is recorded.
  auto late = must(finish_cloud_mirror_upload(repo(), *first, "doc-1", 1));
  // A late finish is not an error. The call succeeds and returns the mirror as it stands, so a
  // caller has to look at the state to learn whether its outcome counted.
  EXPECT_EQ(late.state, SourceCloudMirrorState::Uploading);
  EXPECT_EQ(outbox("s1"), "processing/2");
  // The same holds for a late failure, which would otherwise mark as failed an upload that the
  // second claim is still running.
  auto late_fail = must(fail_cloud_mirror_task(repo(), *first, "E", "late", std::nullopt));
  EXPECT_EQ(late_fail.state, SourceCloudMirrorState::Uploading);

  auto done = must(finish_cloud_mirror_upload(repo(), *second, "doc-2", 3));
  EXPECT_EQ(done.state, SourceCloudMirrorState::Mirrored);
  EXPECT_EQ(done.cloud_document_id, "doc-2");
  EXPECT_EQ(outbox("s1"), "completed/2");
  // Recorded once: a repeat of the same finish changes nothing.
  clock_.advance(kSecond);
  EXPECT_EQ(must(finish_cloud_mirror_upload(repo(), *second, "doc-3", 4)).cloud_document_id,
            "doc-2");
  // The arguments are checked before the claim is: this task is already completed, yet a bad value
  // gives an error and not the quiet answer of a repeated finish.
  EXPECT_EQ(finish_cloud_mirror_upload(repo(), *second, "", 4).error().message,
            "invalid Cloud document id");
  EXPECT_EQ(finish_cloud_mirror_upload(repo(), *second, "d", 0).error().message,
            "invalid Cloud content version");
}

TEST_F(CloudMirrorTest, FailuresRetryAfterTheLeaseAndWithdrawalDetachesOrTrashes) {
  knowledge("s1");
  must(queue_source_cloud_mirror_upload(repo(), "s1", "org-1"));
  auto task = must(claim_cloud_mirror_task(repo()));
  // With std::nullopt as the last argument the failure is not final: the outbox row becomes
  // "failed" and can be claimed again later.
  auto failed = must(fail_cloud_mirror_task(repo(), *task, "NET", "offline", std::nullopt));
  EXPECT_EQ(failed.state, SourceCloudMirrorState::UploadFailed);
  EXPECT_EQ(outbox("s1"), "failed/1");
  // A failed upload still counts as unconfirmed, because its copy may have reached the Cloud
  // before the error.
  EXPECT_TRUE(must(has_unconfirmed_cloud_mirror_upload(conn(), "s1")));
  // Reporting the failure does not free the task early: at 299 seconds it is still held, and one
  // second later it can be claimed.
  clock_.advance(299 * kSecond);
  EXPECT_FALSE(must(claim_cloud_mirror_task(repo())));
  clock_.advance(kSecond);
  auto again = must(claim_cloud_mirror_task(repo()));
  ASSERT_TRUE(again);
  must(fail_cloud_mirror_task(repo(), *again, "NET", "offline", std::nullopt));

  // Removal keeps the row for reconciliation; the failed upload runs again at once, detached.
  auto removed = must(mark_source_removed_from_library(repo(), "s1"));
  // No task is bound to this source; the open upload alone is what lets it be retained after
  // removal.
  EXPECT_TRUE(removed.removed_from_library_at);
  EXPECT_EQ(state("s1"), SourceCloudMirrorState::Detached);
  // Re-arming keeps the count of the two attempts made, and the claim below succeeds without the
  // clock moving.
  EXPECT_EQ(outbox("s1"), "pending/2");
  // While the upload is unresolved the removed source must not be purged. Further down it becomes
  // purgeable once the trash is queued, even before that has run.
  EXPECT_TRUE(must(list_purgeable_removed_source_files(repo())).empty());
  auto retry = must(claim_cloud_mirror_task(repo()));
  // The mirror stays Detached while this upload runs, which lets the finish below lead to
  // PendingTrash instead of Mirrored.
  EXPECT_EQ(retry->mirror.state, SourceCloudMirrorState::Detached);
  // The copy did arrive: it is trashed.
  auto finished = must(finish_cloud_mirror_upload(repo(), *retry, "doc-9", 1));
  EXPECT_EQ(finished.state, SourceCloudMirrorState::PendingTrash);
  EXPECT_EQ(outbox("s1", "trash"), "pending/0");
  ASSERT_EQ(must(list_purgeable_removed_source_files(repo())).size(), 1u);
  auto trash = must(claim_cloud_mirror_task(repo()));
  ASSERT_EQ(trash->operation, CloudMirrorOperation::Trash);
  EXPECT_EQ(must(finish_cloud_mirror_trash(repo(), *trash)).state, SourceCloudMirrorState::Trashed);
  EXPECT_FALSE(must(claim_cloud_mirror_task(repo())));
}

TEST_F(CloudMirrorTest, WithdrawingAMirroredSourceQueuesTheTrashOfItsCopy) {
  knowledge("s1");
  must(queue_source_cloud_mirror_upload(repo(), "s1", "org-1"));
  auto task = must(claim_cloud_mirror_task(repo()));
  must(finish_cloud_mirror_upload(repo(), *task, "doc-1", 2));
  // Queueing a source that is already mirrored to the same target leaves it Mirrored and starts no
  // new upload.
  EXPECT_EQ(must(queue_source_cloud_mirror_upload(repo(), "s1", "org-1")).state,
            SourceCloudMirrorState::Mirrored);
  EXPECT_FALSE(must(has_unconfirmed_cloud_mirror_upload(conn(), "s1")));
  must(delete_workspace_knowledge_source(repo(), "s1"));
  EXPECT_EQ(state("s1"), SourceCloudMirrorState::PendingTrash);
  EXPECT_EQ(outbox("s1", "trash"), "pending/0");
  auto trash = must(claim_cloud_mirror_task(repo()));
  // The mirror and its outbox rows outlive the deleted source, so the trash can still be claimed,
  // but without a source file.
  EXPECT_FALSE(trash->source_file);
  // Naming a final state closes the task: the outbox row ends as "completed" after one attempt
  // instead of "failed", and the mirror takes the given state.
  auto terminal = must(fail_cloud_mirror_task(repo(), *trash, "GONE", "deleted remotely",
                                              SourceCloudMirrorState::RemoteDeleted));
  EXPECT_EQ(terminal.state, SourceCloudMirrorState::RemoteDeleted);
  EXPECT_EQ(outbox("s1", "trash"), "completed/1");
}

}  // namespace
}  // namespace orbel::storage
