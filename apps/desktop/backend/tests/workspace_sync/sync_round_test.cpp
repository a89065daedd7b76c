/*
 * Drives whole sync rounds against a fake sync service, with the fixture workspace as this device
 * and a second simulated device on the same account. A test that exchanges data calls sign_in()
 * first, because it leaves the remote workspace id that other() is built with. Each test then
 * prepares local or remote state, runs a round, and judges it by the outcome's error, its changed
 * flag, and the requests or rows left behind. Helpers that touch the repository hold its lock only
 * for their own call, so none is held while a round runs.
 */
#include "workspace_sync/sync_round.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "orbel/core/base/ids.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sync/claim_journal.hpp"
#include "orbel/storage/sync/outbox.hpp"
#include "sync_devices.hpp"
#include "workspace_fixture.hpp"
#include "workspace_sync/sign_in_switch.hpp"
#include "workspace_sync/sync_worker.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

using orbel::testing::SyncFault;
using orbel::testing::SyncFaultKind;
using orbel::testing::SyncOperation;
using testing::need;

// The account signed in on this device (its first sign-in claimed the guest), and a second
// device of the account at the same fake.
class SyncRoundTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE leaves only this helper, not the calling test, so after a failed sign-in the test
  // goes on with remote_ still empty.
  void sign_in() {
    fixture_.activate(fixture_.guest());
    auto done =
        apply_account_session_to_workspace(fixture_.access(), user(), account_.context());
    ASSERT_TRUE(done) << done.error().message;
    remote_ = *account_.sync.workspace_of(user());
  }

  std::string user() { return account_.user_id(); }

  SyncRoundOutcome round(ShareRecoveryStep share = {}) {
    return run_workspace_sync_round(
        SyncRoundContext{fixture_.access(), *account_.runtime, std::move(share)});
  }

  // The second device is built on first use from the current remote_, so the first call has to
  // follow sign_in(). Later calls return the same device, and its documents and sync position
  // carry over within a test.
  testing::SyncDevice& other() {
    if (!other_) {
      other_ = std::make_unique<testing::SyncDevice>(account_, remote_, "device-2",
                                                     testing::SyncDevice::Form::Locked);
    }
    return *other_;
  }

  // Writes straight to storage instead of going through a command. The document row and its blocks
  // go into one write transaction, so a round cannot meet the row without its text. The fresh UUID
  // lets a test call this repeatedly.
  std::string create_local_document(const std::string& text) {
    auto repository = fixture_.state().document_repository.lock();
    storage::DocumentRepository& r = **repository;
    core::Document document;
    document.id = "doc-" + core::new_uuid_v7_string();
    document.workspace_id = r.default_workspace_id();
    document.title = "Local";
    document.blocks.push_back(*core::new_block(testing::paragraph(text)));
    document.created_at = fixture_.clock().now();
    document.updated_at = document.created_at;
    need(storage::run_write_transaction(
        r.connection(), [&](storage::Connection& c) -> storage::StorageStatus {
          ORBEL_TRY(storage::insert_document_row(c, document, false));
          return storage::write_document_blocks(c, document, fixture_.clock());
        }));
    return document.id;
  }

  // need() unwraps the storage result and has_value() the document, so a failed load is not
  // mistaken for a missing document.
  bool has_document(const std::string& id) {
    auto repository = fixture_.state().document_repository.lock();
    return need(storage::load_document((**repository).connection(), id)).has_value();
  }

  bool pending() {
    auto repository = fixture_.state().document_repository.lock();
    return need(storage::has_pending_sync_work(**repository));
  }

  // Members are destroyed in reverse order, so other_, which is built from account_, goes before
  // it. Keep account_ declared first.
  testing::SignedInSync account_;
  testing::WorkspaceFixture fixture_;
  std::string remote_;
  std::unique_ptr<testing::SyncDevice> other_;
};

// The same guest state goes through both entry points: the direct round answers with a login
// error, while the worker turns it into a success without changes. The final check covers both
// calls, as neither may reach the service.
TEST_F(SyncRoundTest, GuestNeedsSignInAndTheWorkerSkipsIt) {
  fixture_.activate(fixture_.guest());
  auto outcome = round();
  ASSERT_FALSE(outcome.succeeded());
  EXPECT_EQ(outcome.error->code, "ACCOUNT_LOGIN_REQUIRED");
  EXPECT_FALSE(outcome.changed);
  auto quiet = sync_round_on_worker(SyncRoundContext{fixture_.access(), *account_.runtime, {}});
  EXPECT_TRUE(quiet.succeeded());
  EXPECT_FALSE(quiet.changed);
  EXPECT_TRUE(account_.sync.requests().empty());
}

TEST_F(SyncRoundTest, PoisonedActiveProfileMakesTheWorkerSkipQuietly) {
  sign_in();
  // Counted after sign-in, so that its own traffic does not blur the check that the worker sent
  // nothing.
  const auto before = account_.sync.requests().size();
  fixture_.profiles().active_profile.poison_for_testing();
  auto quiet = sync_round_on_worker(SyncRoundContext{fixture_.access(), *account_.runtime, {}});
  EXPECT_TRUE(quiet.succeeded());
  EXPECT_FALSE(quiet.changed);
  EXPECT_EQ(account_.sync.requests().size(), before);
}

TEST_F(SyncRoundTest, RoundsCarryEditsBothWays) {
  sign_in();
  // Nothing new: a quiet round.
  auto idle = round();
  ASSERT_TRUE(idle.succeeded()) << idle.error->message;
  EXPECT_FALSE(idle.changed);

  const std::string theirs = other().create_document("Theirs", "from the other device");
  // A document created on the other device stays there until its cycle uploads it. Without this
  // call the round below would have nothing to pull.
  ASSERT_TRUE(other().cycle());
  auto pulled = round();
  ASSERT_TRUE(pulled.succeeded()) << pulled.error->message;
  EXPECT_TRUE(pulled.changed);
  EXPECT_TRUE(has_document(theirs));

  const std::string mine = create_local_document("from this device");
  EXPECT_TRUE(pending());
  auto pushed = round();
  ASSERT_TRUE(pushed.succeeded()) << pushed.error->message;
  EXPECT_FALSE(pushed.changed);  // its own change comes back as skipped
  EXPECT_FALSE(pending());
  ASSERT_TRUE(other().cycle());
  EXPECT_EQ(other().first_text(mine), "from this device");
}

TEST_F(SyncRoundTest, LockedWorkspaceIsASessionChangeWithoutDiagnostic) {
  sign_in();
  // Only the local row is changed; the account session stays signed in. The refusal therefore
  // comes from the workspace's lock state.
  fixture_.exec("UPDATE profile_state SET lock_status='locked'");
  auto outcome = round();
  ASSERT_FALSE(outcome.succeeded());
  EXPECT_EQ(outcome.error->code, "ACCOUNT_SESSION_CHANGED");
  EXPECT_FALSE(outcome.error->diagnostic_id);
  EXPECT_FALSE(outcome.changed);
}

TEST_F(SyncRoundTest, FailedShareStepFailsOnlyARoundThatAppliedNothing) {
  sign_in();
  // The return type is spelled out because the lambda returns std::unexpected; a deduced type
  // would be that wrapper and not a Result.
  auto failing_share = [](const SyncWorkspaceAccess&, const SyncServiceConnection&,
                          const SyncIdentity&) -> commands::Result<bool> {
    return std::unexpected(commands::CommandError{"SHARE_FAILED", "share step failed", {}});
  };
  auto nothing = round(failing_share);
  ASSERT_FALSE(nothing.succeeded());
  EXPECT_EQ(nothing.error->code, "SHARE_FAILED");
  EXPECT_TRUE(nothing.changed);

  other().create_document("Theirs", "one");
  other().create_document("Theirs", "two");
  ASSERT_TRUE(other().cycle());
  // The same failing step no longer fails the round, because the other device's two documents were
  // applied in it.
  auto applied = round(failing_share);
  ASSERT_TRUE(applied.succeeded()) << applied.error->message;
  EXPECT_TRUE(applied.changed);

  auto changed_share = [](const SyncWorkspaceAccess&, const SyncServiceConnection&,
                          const SyncIdentity&) -> commands::Result<bool> { return true; };
  // The round before already pulled both documents, so the true returned by the share step is what
  // sets the changed flag here.
  auto shared = round(changed_share);
  ASSERT_TRUE(shared.succeeded());
  EXPECT_TRUE(shared.changed);
}

TEST_F(SyncRoundTest, EachFailingCallEndsTheRoundAndTheNextRoundCompletes) {
  sign_in();
  struct Case {
    const char* name;
    SyncFault fault;
    // The failed round still reports the other device's change its first pull applied.
    bool changed;
  };
  auto status = [](SyncOperation operation, int code, const char* text) {
    SyncFault fault;
    fault.operation = operation;
    fault.status = code;
    fault.code = text;
    fault.count = 10;
    return fault;
  };
  auto broken = [](SyncOperation operation, SyncFaultKind kind) {
    SyncFault fault;
    fault.kind = kind;
    fault.operation = operation;
    fault.count = 10;
    return fault;
  };
  // The flag follows from where the call sits in the round. Registration, key and pull fail before
  // a page is applied, so changed is false; with "push 503" the first pull has already applied the
  // other device's document, so it is true.
  const Case cases[] = {
      {"registration 503", status(SyncOperation::RegisterDevice, 503, "SERVICE_UNAVAILABLE"),
       false},
      {"key 500", status(SyncOperation::RecoveryKey, 500, "INTERNAL"), false},
      {"pull 429", status(SyncOperation::Pull, 429, "RATE_LIMITED"), false},
      {"push 503", status(SyncOperation::Push, 503, "SERVICE_UNAVAILABLE"), true},
      {"push cut body", broken(SyncOperation::Push, SyncFaultKind::CutBody), true},
      {"ack malformed", broken(SyncOperation::Ack, SyncFaultKind::MalformedJson), true},
  };
  // The cases share one signed-in workspace, so each must end fully synced or its leftovers would
  // disturb the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both directions need fresh work in each case: without a local edit there is nothing to push,
    // and without a remote one the expected true for changed could not come about.
    const std::string mine = create_local_document(std::string("edit before ") + c.name);
    const std::string theirs = other().create_document("Theirs", c.name);
    ASSERT_TRUE(other().cycle());
    // Injected only after the other device's cycle, which talks to the same fake and would
    // otherwise run into the fault itself.
    account_.sync.inject(c.fault);
    auto failed = round();
    // Cleared before the assertions, so that neither the follow-up round nor the other device's
    // cycle meets what remains of the fault.
    account_.sync.clear_faults();
    ASSERT_FALSE(failed.succeeded());
    EXPECT_EQ(failed.changed, c.changed);
    // The recovery round gets no special preparation: it must deliver the remote document, empty
    // the pending work and bring the local edit to the other device.
    auto next = round();
    ASSERT_TRUE(next.succeeded()) << next.error->message;
    EXPECT_TRUE(has_document(theirs));
    EXPECT_FALSE(pending());
    ASSERT_TRUE(other().cycle());
    EXPECT_TRUE(other().document(mine));
  }
}

TEST_F(SyncRoundTest, PendingClaimsOfTheRound) {
  sign_in();
  const std::string hash(64, 'b');
  // A prepared claim of another guest workspace whose remote claim the service answers with the
  // account's workspace: bound by the round.
  fixture_.exec("INSERT INTO claim_journal VALUES('claim-later','ws-later','" + user() + "','" +
                hash + "',NULL,'prepared','2030-01-01T00:00:00.000Z','2030-01-01T00:00:00.000Z')");
  auto outcome = round();
  ASSERT_TRUE(outcome.succeeded()) << outcome.error->message;
  {
    // The inner scope releases the repository lock before the next exec and round need the
    // workspace.
    auto repository = fixture_.state().document_repository.lock();
    auto entry = need(storage::get_claim_journal_entry(**repository, "claim-later"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->status, storage::ClaimStatus::Synced);
    EXPECT_EQ(entry->remote_workspace_id, remote_);
  }

  // A row of another account stops the round before anything is sent.
  fixture_.exec("INSERT INTO claim_journal VALUES('claim-foreign','ws-foreign','someone-else','" +
                hash + "',NULL,'prepared','2030-01-02T00:00:00.000Z','2030-01-02T00:00:00.000Z')");
  const auto before = account_.sync.requests().size();
  auto stopped = round();
  ASSERT_FALSE(stopped.succeeded());
  EXPECT_EQ(stopped.error->code, "WORKSPACE_CLAIM_ERROR");
  // Only the start of the message is pinned, so any detail appended after it may vary.
  EXPECT_TRUE(stopped.error->message.starts_with("本地确权记录与当前账号不一致。"));
  EXPECT_FALSE(stopped.changed);
  EXPECT_EQ(account_.sync.requests().size(), before);
}

}  // namespace
}  // namespace orbel::desktop::workspace_sync
