#include "workspace_sync/public_shares.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "orbel/storage/documents/purges.hpp"
#include "share_fixture.hpp"
#include "workspace_sync/sync_round.hpp"

namespace orbel::desktop::sharing {
namespace {

namespace ws = workspace_sync;
using orbel::testing::SyncFault;
using orbel::testing::SyncOperation;
using storage::PendingShareOperationKind;
using testing::need;

class ShareRecoveryTest : public testing::ShareFixture {
 protected:
  commands::Result<bool> recover() {
    return ws::recover_pending_shares(fixture_.access(), connect(), identity());
  }

  // Publishes `document_id` from another device of the account: a snapshot this device did
  // not commit.
  void publish_elsewhere(const std::string& document_id) {
    auto connection = connect();
    auto plan = need(ws::plan_share_publish(connection, document_id));
    need(ws::publish_share_remote(connection, remote_, document_id, 0, "# elsewhere\n",
                                  std::nullopt, plan));
  }

  // A publish whose request never reached the service: its intent is left behind.
  void lose_publish(const std::string& document_id) {
    account_.sync.inject({.operation = SyncOperation::PublishShare, .status = 503});
    ASSERT_FALSE(publish(document_id));
    ASSERT_TRUE(pending(document_id).has_value());
  }
};

TEST_F(ShareRecoveryTest, DefinitiveRejections) {
  const char* codes[] = {
      "INVALID_REQUEST",
      "SHARE_TOO_LARGE",
      "REQUEST_TOO_LARGE",
      "INVALID_SHARE_TOKEN",
      "WORKSPACE_NOT_FOUND",
      "SHARE_TOKEN_MISMATCH",
      "ACCOUNT_TOKEN_INVALID",
      "PUBLIC_SHARE_DISABLED",
      "DOCUMENT_NOT_SHAREABLE",
      "INVALID_SHARE_MARKDOWN",
      "UNSUPPORTED_MEDIA_TYPE",
      "CLIENT_UPGRADE_REQUIRED",
      "SHARE_REVISION_CONFLICT",
      "SHARE_SNAPSHOT_CONFLICT",
      "SHARE_OPERATION_CANCELLED",
      "SHARE_OPERATION_ID_REUSED",
      "PUBLIC_SHARE_UPGRADE_REQUIRED",
  };
  for (const char* code : codes) {
    EXPECT_TRUE(ws::is_definitive_share_rejection(ws::SyncError::remote_rejected(code, 409)))
        << code;
    std::string lower(code);
    lower[0] = static_cast<char>(std::tolower(lower[0]));
    EXPECT_FALSE(ws::is_definitive_share_rejection(ws::SyncError::remote_rejected(lower, 409)))
        << lower;
  }
  using account::AccountErrorKind;
  struct Case {
    ws::SyncError error;
    bool definitive;
  };
  const Case cases[] = {
      {ws::SyncError::remote_rejected("SERVICE_UNAVAILABLE", 503), false},
      {ws::SyncError::configuration(), true},
      {ws::SyncError::upgrade_required(4), true},
      {ws::SyncError::protocol(), false},
      // Refused by the transport before anything was sent.
      {ws::SyncError::account_unavailable(AccountErrorKind::RequestTooLarge), true},
      {ws::SyncError::account_unavailable(AccountErrorKind::NotConfigured), true},
      {ws::SyncError::account_unavailable(AccountErrorKind::Unavailable), false},
      {ws::SyncError::account_unavailable(AccountErrorKind::LoginRequired), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ws::is_definitive_share_rejection(c.error), c.definitive) << c.error.to_string();
  }
}

TEST_F(ShareRecoveryTest, AnEmptyJournalSendsNothing) {
  EXPECT_FALSE(need(recover()));
  EXPECT_EQ(share_requests(), 0u);
}

// A republish whose request never arrived leaves the snapshot this device committed: it stays
// public and is shown active, and only the stale intent goes.
TEST_F(ShareRecoveryTest, OurOwnLiveShareIsNotTakenForAnotherDevices) {
  const std::string doc = create_document("Doc", "text");
  const DocumentShareStatus published = need(publish(doc));
  lose_publish(doc);

  EXPECT_TRUE(need(recover()));  // the stale row went
  EXPECT_FALSE(pending(doc).has_value());
  EXPECT_EQ(local_share(doc)->status, "active");
  EXPECT_EQ(remote_share(doc)->status, "active");
  EXPECT_EQ(need(get_document_share(fixture_.state(), doc))->url, published.url);
  // And the next publish replaces it as usual.
  need(publish(doc));
  EXPECT_EQ(remote_share(doc)->generation, 2);
}

// Another device republished while this device's republish was lost: the snapshot is not ours,
// so the user must take it down; until then the document is not shown as revoked.
TEST_F(ShareRecoveryTest, AnotherDevicesSnapshotIsLeftForTheUserToRevoke) {
  const std::string doc = create_document("Doc", "text");
  need(publish(doc));
  lose_publish(doc);
  publish_elsewhere(doc);

  EXPECT_TRUE(need(recover()));
  auto row = pending(doc);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->kind, PendingShareOperationKind::RemoteUnknown);
  EXPECT_EQ(row->expected_generation, remote_share(doc)->generation);
  EXPECT_EQ(local_share(doc)->status, "revoked");
  const auto shown = need(get_document_share(fixture_.state(), doc));
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->status, "active");
  EXPECT_FALSE(shown->url.has_value());
  // Unchanged: left alone and not counted, with no write.
  const auto requests = share_requests();
  EXPECT_FALSE(need(recover()));
  EXPECT_EQ(share_requests(), requests + 1);  // one read
  EXPECT_EQ(pending(doc), row);

  // Publishing answers that it must be revoked first; revoking clears it.
  auto refused = publish(doc);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "SHARE_RECOVERY_REQUIRED");
  EXPECT_EQ(refused.error().message, "检测到尚未完成确认的共享，请先关闭共享后再重新发布。");
  EXPECT_EQ(need(revoke({doc})), std::vector<std::string>{doc});
  EXPECT_EQ(remote_share(doc)->status, "revoked");
  EXPECT_FALSE(pending(doc).has_value());
}

TEST_F(ShareRecoveryTest, InterruptedOperationsSettleInJournalOrder) {
  const std::string never_sent = create_document("A", "a");
  const std::string landed = create_document("B", "b");
  const std::string revoking = create_document("C", "c");
  lose_publish(never_sent);
  // A publish that took effect but whose answer was lost.
  account_.sync.inject({.operation = SyncOperation::PublishShare, .status = 503, .applied = true});
  ASSERT_FALSE(publish(landed));
  // A revoke whose request failed on the way.
  need(publish(revoking));
  account_.sync.inject({.operation = SyncOperation::RevokeShare, .status = 503});
  ASSERT_FALSE(revoke({revoking}));
  EXPECT_EQ(pending(revoking)->kind, PendingShareOperationKind::Revoke);

  // The first failure ends the pass; the rows after it wait.
  account_.sync.inject({.operation = SyncOperation::RevokeShare, .status = 503});
  EXPECT_FALSE(recover());
  EXPECT_TRUE(pending(landed).has_value());
  EXPECT_TRUE(pending(revoking).has_value());

  EXPECT_TRUE(need(recover()));
  for (const std::string& doc : {never_sent, landed, revoking}) {
    SCOPED_TRACE(doc);
    EXPECT_FALSE(pending(doc).has_value());
    auto remote = remote_share(doc);
    if (remote) {
      EXPECT_EQ(remote->status, "revoked");
    }
  }
  EXPECT_FALSE(remote_share(never_sent).has_value());
  EXPECT_EQ(local_share(revoking)->status, "revoked");
}

// A purge pulled from another device keeps the document's share rows: the round takes the
// share down at the service and closes its journal row.
TEST_F(ShareRecoveryTest, APurgedDocumentsShareIsRevoked) {
  const std::string doc = create_document("Doc", "text");
  need(publish(doc));
  with_repository([&](storage::DocumentRepository& repository) {
    auto& conn = repository.connection();
    need(
        conn.execute("INSERT INTO purged_documents (document_id, workspace_id, purge_id, "
                     "purged_at, server_seq, sync_status) VALUES (?1, ?2, 'purge-1', "
                     "'2026-01-01T00:00:00.000Z', 1, 'synced')",
                     {doc, repository.default_workspace_id()}));
    need(storage::record_share_revoke_intent(repository, doc, repository.default_workspace_id(), 1,
                                             "placeholder-op"));
    need(storage::delete_document_rows_keeping_share_state(conn, doc));
  });
  auto outcome =
      ws::run_workspace_sync_round(ws::SyncRoundContext{fixture_.access(), *account_.runtime, {}});
  ASSERT_TRUE(outcome.succeeded()) << outcome.error->code;
  EXPECT_TRUE(outcome.changed);
  EXPECT_EQ(remote_share(doc)->status, "revoked");
  EXPECT_FALSE(pending(doc).has_value());
  EXPECT_EQ(local_share(doc)->status, "revoked");
}

}  // namespace
}  // namespace orbel::desktop::sharing
