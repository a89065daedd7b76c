/*
 * Checks what applying an account session does to the workspace profile that is active at that
 * moment. A guest with content becomes the account's workspace or is merged into an existing one,
 * an untouched guest is set aside, and another account's workspace is locked. The helpers go
 * through the active repository, so the same call reads a different database once the profile has
 * switched. Tests therefore create documents first, sign in, then look again. The fake service
 * keeps its own record of claims and changes, against which the local result is compared.
 */
#include "workspace_sync/sign_in_switch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "orbel/core/base/ids.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sync/claim_journal.hpp"
#include "orbel/storage/workspace/guest_claim.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "sync_devices.hpp"
#include "workspace_fixture.hpp"
#include "workspace_profiles/guest_transitions.hpp"
#include "workspace_profiles/profile_switch.hpp"
#include "workspace_profiles/sign_in_switch.hpp"
#include "workspace_sync/claim_digest.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

using testing::need;

// A signed-in account at the fakes and this device's profile store, the guest active.
class SignInSwitchTest : public ::testing::Test {
 protected:
  // Activating the guest gives every test the same start. The copy in guest_ is not updated later,
  // so it still holds the original id after a sign-in has replaced the guest.
  SignInSwitchTest() {
    guest_ = fixture_.guest();
    fixture_.activate(guest_);
  }

  std::string user() { return account_.user_id(); }

  // The user id and the context come from the same account and therefore agree. The test of a
  // mismatch calls the function directly instead.
  commands::Result<void> sign_in() {
    return apply_account_session_to_workspace(fixture_.access(), user(), account_.context());
  }

  // Returns a copy, made while the temporary lock still lives, so a test can keep it and compare
  // it with the profile after a later switch.
  workspace_profiles::WorkspaceProfile active() {
    return **fixture_.profiles().active_profile.lock();
  }

  // A document of one paragraph in the active workspace, as the create command stores it.
  std::string create_document(const std::string& title, const std::string& text) {
    // The reference r is reached through this lock object, so the lock has to stay in scope until
    // the transaction is done.
    auto repository = fixture_.state().document_repository.lock();
    storage::DocumentRepository& r = **repository;
    core::Document document;
    document.id = "doc-" + core::new_uuid_v7_string();
    // The workspace id is read from the active repository, so the profile that should own the
    // document must be activated before this helper is called.
    document.workspace_id = r.default_workspace_id();
    document.title = title;
    document.blocks.push_back(*core::new_block(testing::paragraph(text)));
    document.created_at = fixture_.clock().now();
    document.updated_at = document.created_at;
    // The row and its blocks share one write transaction. When the row insert fails, ORBEL_TRY
    // returns its error from the lambda and no blocks are written.
    need(storage::run_write_transaction(
        r.connection(), [&](storage::Connection& c) -> storage::StorageStatus {
          ORBEL_TRY(storage::insert_document_row(c, document, false));
          return storage::write_document_blocks(c, document, fixture_.clock());
        }));
    return document.id;
  }

  // An empty result means the active database does not hold the document. That is how a test tells
  // that it stayed behind in another profile.
  std::optional<core::Document> active_document(const std::string& id) {
    auto repository = fixture_.state().document_repository.lock();
    return need(storage::load_document((**repository).connection(), id));
  }

  // Reads the ids oldest first, then loads each entry by its id. The journal is that of the active
  // profile, so after a sign-in it is the account workspace's journal.
  std::vector<storage::ClaimJournalEntry> claims() {
    auto repository = fixture_.state().document_repository.lock();
    std::vector<storage::ClaimJournalEntry> entries;
    auto rows = need((**repository).connection().query_all(
        "SELECT claim_id FROM claim_journal ORDER BY created_at", {},
        [](const storage::Row& row) { return row.column_text(0); }));
    for (const auto& id : rows) {
      entries.push_back(*need(storage::get_claim_journal_entry(**repository, id)));
    }
    return entries;
  }

  // Back to the guest, as sign-out does.
  void sign_out() {
    // Switching only yields a change; it takes effect for the later active() calls once it is
    // handed to install_profile_repository.
    auto change =
        need(workspace_profiles::switch_account_workspace_profile(fixture_.state(),
                                                                  fixture_.profiles()));
    workspace_profiles::install_profile_repository(std::move(change));
  }

  // Matches on the document id the service holds beside each change. This proves that something
  // arrived for the document, not what its text is.
  bool holds_document(const std::string& workspace, const std::string& document_id) {
    const auto changes = account_.sync.changes(workspace);
    return std::any_of(changes.begin(), changes.end(),
                       [&](const auto& change) { return change.document_id == document_id; });
  }

  testing::SignedInSync account_;
  testing::WorkspaceFixture fixture_;
  workspace_profiles::WorkspaceProfile guest_;
};

TEST_F(SignInSwitchTest, FirstSignInClaimsTheGuestWhoseDocumentsReachTheOtherDevices) {
  const std::string notes = create_document("Guest notes", "written before signing in");
  auto done = sign_in();
  ASSERT_TRUE(done) << done.error().message;

  const auto remote = account_.sync.workspace_of(user());
  ASSERT_TRUE(remote);
  const auto now_active = active();
  EXPECT_EQ(now_active.account_subject_hash, *workspace_profiles::account_subject_hash(user()));
  EXPECT_EQ(now_active.profile_id, guest_.profile_id);  // the claimed guest keeps its id
  const auto state = fixture_.profile_state();
  EXPECT_EQ(state.profile_kind, storage::StoredProfileKind::Account);
  EXPECT_EQ(state.account_user_id, user());
  EXPECT_EQ(state.remote_workspace_id, *remote);
  EXPECT_EQ(state.lock_status, storage::ProfileLockStatus::Unlocked);
  ASSERT_TRUE(active_document(notes));

  // A single entry that already stands at Synced shows that the claim was finished within the
  // sign-in call. Its id must lead to the same workspace at the service.
  const auto entries = claims();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status, storage::ClaimStatus::Synced);
  EXPECT_EQ(account_.sync.claim_workspace(entries[0].claim_id), *remote);

  // A fresh, empty guest took the claimed one's place.
  auto fresh = fixture_.guest();
  EXPECT_NE(fresh.profile_id, guest_.profile_id);
  {
    // The fresh guest is not the active profile, so its database is opened by path.
    auto repository = need(storage::open_workspace_database(fresh.database_path, false,
                                                            fixture_.clock()));
    EXPECT_TRUE(is_pristine_guest_bundle(need(storage::build_guest_claim_bundle(repository))));
  }

  // The guest's document was pushed by the claim, so another device of the account gets it.
  EXPECT_TRUE(holds_document(*remote, notes));
  testing::SyncDevice other(account_, *remote, "device-2", testing::SyncDevice::Form::Locked);
  ASSERT_TRUE(other.cycle());
  // The second device starts without the document and gets it from its cycle alone, so the text
  // compared below has travelled through the service.
  ASSERT_TRUE(other.document(notes));
  EXPECT_EQ(other.first_text(notes), "written before signing in");
}

TEST_F(SignInSwitchTest, RefusedRemoteClaimLeavesAFreshGuestAndTheNextSignInFinishes) {
  const std::string notes = create_document("Guest notes", "kept through the refusal");
  orbel::testing::SyncFault refused;
  refused.operation = orbel::testing::SyncOperation::Claim;
  // With a count of 100 the fault outlasts a repeated claim request within the same sign-in,
  // instead of refusing just the first.
  refused.count = 100;
  account_.sync.inject(refused);
  auto done = sign_in();
  ASSERT_FALSE(done);
  // The active guest has a new id because the local half of the claim has already taken the
  // original one. The service still knows no workspace for the user.
  EXPECT_TRUE(active().is_guest());
  EXPECT_NE(active().profile_id, guest_.profile_id);
  EXPECT_FALSE(account_.sync.workspace_of(user()));

  account_.sync.clear_faults();
  done = sign_in();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_FALSE(active().is_guest());
  // Ending on the original id proves that the second sign-in resumed the claimed profile and did
  // not claim the fresh, empty guest.
  EXPECT_EQ(active().profile_id, guest_.profile_id);
  ASSERT_TRUE(active_document(notes));
  const auto entries = claims();
  ASSERT_EQ(entries.size(), 1u);
  // Compares by enumerator value, so LocalCommitted passes and so does a status with a higher
  // value.
  EXPECT_GE(entries[0].status, storage::ClaimStatus::LocalCommitted);
  const auto remote = account_.sync.workspace_of(user());
  ASSERT_TRUE(remote);
  EXPECT_EQ(fixture_.profile_state().remote_workspace_id, *remote);
}

TEST_F(SignInSwitchTest, SigningInAgainKeepsTheAccountWorkspaceAndAGuestWithContentIsMerged) {
  ASSERT_TRUE(sign_in());
  const auto account_profile = active();
  // Signing in again on the own workspace changes no profile.
  ASSERT_TRUE(sign_in());
  EXPECT_EQ(active(), account_profile);

  // Signed out, the fresh guest gets content of its own; the next sign-in merges it.
  sign_out();
  ASSERT_TRUE(active().is_guest());
  const auto second_guest = active();
  const std::string draft = create_document("Draft", "written while signed out");
  auto merged = sign_in();
  ASSERT_TRUE(merged) << merged.error().message;
  // Here the guest's content goes into the existing profile, which compares equal to before. In a
  // first sign-in the guest itself becomes the account profile.
  EXPECT_EQ(active(), account_profile);
  ASSERT_TRUE(active_document(draft));
  // A guest whose content was merged is used up, and another one with a new id takes its place.
  EXPECT_NE(fixture_.guest().profile_id, second_guest.profile_id);
  const auto remote = account_.sync.workspace_of(user());
  ASSERT_TRUE(remote);
  EXPECT_TRUE(holds_document(*remote, draft));
  for (const auto& entry : claims()) {
    EXPECT_GE(entry.status, storage::ClaimStatus::LocalCommitted) << entry.claim_id;
  }
}

TEST_F(SignInSwitchTest, PristineGuestIsLeftAloneWhenTheAccountHasAWorkspace) {
  ASSERT_TRUE(sign_in());
  const auto account_profile = active();
  sign_out();
  const auto untouched = active();
  ASSERT_TRUE(sign_in());
  EXPECT_EQ(active(), account_profile);
  // The same guest is still there, unlike after a merge: without content there was nothing to
  // claim.
  EXPECT_EQ(fixture_.guest(), untouched);
}

TEST_F(SignInSwitchTest, ContextOfAnotherUserTouchesNothing) {
  auto context = account_.context();
  // One added letter makes the context name a user other than the one passed beside it.
  context.account_user_id += "x";
  auto done = apply_account_session_to_workspace(fixture_.access(), user(), context);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, "ACCOUNT_SESSION_CHANGED");
  EXPECT_EQ(done.error().message, "登录账号已发生变化，请重试。");
  EXPECT_EQ(active(), guest_);
  // With no request made and the guest still active, the ids must have been compared before any
  // local or remote step.
  EXPECT_TRUE(account_.sync.requests().empty());
}

TEST_F(SignInSwitchTest, AnotherAccountsWorkspaceIsLockedAndTheGuestClaimedForTheNewOne) {
  // Another account signed in here before: its workspace, made from a guest as a claim makes
  // it, is the active one.
  const std::string other_hash = *workspace_profiles::account_subject_hash("someone-else");
  auto made = workspace_profiles::claim_guest_profile_directories(
      fixture_.store(), other_hash, *workspace_profiles::account_subject_hash("claim:other"));
  ASSERT_TRUE(made) << made.error().to_string();
  {
    auto repository = need(storage::open_workspace_database(made->account_profile.database_path,
                                                            false, fixture_.clock()));
    // The repository lives in its own scope, so it is closed before the same database is activated
    // below.
    need(storage::bind_account_profile_without_key_version(repository, "someone-else",
                                                           "rw-other"));
  }
  fixture_.activate(made->account_profile);
  const std::string notes = create_document("Theirs", "kept locked");

  ASSERT_TRUE(sign_in());
  const auto now_active = active();
  EXPECT_EQ(now_active.account_subject_hash, *workspace_profiles::account_subject_hash(user()));
  EXPECT_FALSE(active_document(notes));
  // This profile is no longer active, so it is opened by path. Locking must leave the owner and
  // the document in place.
  auto left = need(storage::open_workspace_database(made->account_profile.database_path, false,
                                                    fixture_.clock()));
  const auto left_state = need(storage::get_profile_state(left));
  EXPECT_EQ(left_state.account_user_id, "someone-else");
  EXPECT_EQ(left_state.lock_status, storage::ProfileLockStatus::Locked);
  EXPECT_TRUE(need(storage::load_document(left.connection(), notes)));
}

}  // namespace
}  // namespace orbel::desktop::workspace_sync
