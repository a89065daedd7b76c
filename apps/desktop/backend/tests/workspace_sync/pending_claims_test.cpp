/*
 * Checks how guest-workspace claims recorded in the local journal are resumed, sent to the sync
 * service and bound to the signed-in account. The tests write journal rows straight into an
 * in-memory database, call the resume, claim or commit function, and compare the returned result
 * with what the database or the service double then holds. Rows that cannot be bound must give an
 * error, while a claim refused remotely or a commit for a different workspace still returns
 * success and leaves its row prepared.
 */
#include "workspace_sync/pending_claims.hpp"

#include <gtest/gtest.h>

#include <string>

#include "orbel/core/base/time.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/sync/claim_journal.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "sync_devices.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

using storage::ClaimStatus;
using testing::need;

// Shared by every inserted row; no test reads it back.
const std::string kHash(64, 'c');

// A workspace database of this device and a connection of the signed-in account.
class PendingClaimsTest : public ::testing::Test {
 protected:
  PendingClaimsTest() : repository_(need(storage::open_memory_database(clock_))) {
    // Each test body reads or changes the profile state, so it has to exist before the first call.
    need(storage::ensure_profile_state(repository_));
    connection_ = account_.connect();
  }

  // Raw SQL lets a test store combinations such as remote_claimed with no remote workspace. The
  // arguments are spliced in unescaped, so they must not hold a single quote, and `created` fills
  // both time columns.
  void row(const std::string& id, const std::string& guest, const std::string& user,
           const char* status, const char* remote, const char* created) {
    const std::string remote_sql = remote == nullptr ? "NULL" : "'" + std::string(remote) + "'";
    ASSERT_TRUE(repository_.connection().exec(
        "INSERT INTO claim_journal VALUES('" + id + "','" + guest + "','" + user + "','" + kHash +
        "'," + remote_sql + ",'" + status + "','" + created + "','" + created + "')"));
  }

  // The id must name an existing row, since the result is dereferenced without a check.
  storage::ClaimJournalEntry entry(const std::string& id) {
    return *need(storage::get_claim_journal_entry(repository_, id));
  }

  std::string user() { return account_.user_id(); }

  testing::SignedInSync account_;
  // Must stay declared before repository_: members are built in declaration order, and the
  // constructor hands clock_ to open_memory_database.
  core::SystemClock clock_;
  storage::DocumentRepository repository_;
  SyncServiceConnection connection_;
};

TEST_F(PendingClaimsTest, NothingToResumeLeavesTheStateAsItIs) {
  const auto before = need(storage::get_profile_state(repository_));
  auto state = resume_pending_claim(connection_, user(), repository_);
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(*state, before);
  EXPECT_TRUE(account_.sync.requests().empty());
}

TEST_F(PendingClaimsTest, RefusedRemoteClaimIsOnlyRecordedAndTheNextClaimStillBinds) {
  row("claim-a", "ws-a", user(), "prepared", nullptr, "2030-01-01T00:00:00.000Z");
  row("claim-b", "ws-b", user(), "prepared", nullptr, "2030-01-02T00:00:00.000Z");
  orbel::testing::SyncFault refused;
  refused.operation = orbel::testing::SyncOperation::Claim;
  refused.status = 409;
  refused.code = "GUEST_WORKSPACE_ALREADY_CLAIMED";
  // The fault meets only the first claim request. claim-a, created a day earlier, takes the 409
  // and stays prepared; claim-b then reaches LocalCommitted.
  account_.sync.inject(refused);
  auto done = claim_pending_guest_workspace(connection_, user(), repository_);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(entry("claim-a").status, ClaimStatus::Prepared);
  EXPECT_EQ(entry("claim-b").status, ClaimStatus::LocalCommitted);
  const auto state = need(storage::get_profile_state(repository_));
  EXPECT_EQ(state.account_user_id, user());
  EXPECT_EQ(state.remote_workspace_id, account_.sync.workspace_of(user()));
}

TEST_F(PendingClaimsTest, JournalRowsThatCannotBeBoundAreRefused) {
  struct Case {
    const char* name;
    const char* first_status;
    const char* first_remote;
    const char* second_remote;
    const char* reason_message;
  };
  const Case cases[] = {
      {"claimed without a remote workspace", "remote_claimed", nullptr, nullptr,
       "本地确权记录缺少云端工作区。"},
      {"two remote workspaces", "remote_claimed", "rw-1", "rw-2", "匿名确权目标与账号工作区不一致。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto repository = need(storage::open_memory_database(clock_));
    need(storage::ensure_profile_state(repository));
    // row() writes through repository_, so the fresh database is swapped in. The second case
    // therefore starts without the first case's claim-1.
    std::swap(repository, repository_);
    row("claim-1", "ws-1", user(), c.first_status, c.first_remote, "2030-01-01T00:00:00.000Z");
    if (c.second_remote != nullptr) {
      row("claim-2", "ws-2", user(), "remote_claimed", c.second_remote,
          "2030-01-02T00:00:00.000Z");
    }
    auto done = claim_pending_guest_workspace(connection_, user(), repository_);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, "WORKSPACE_CLAIM_ERROR");
    EXPECT_TRUE(done.error().message.starts_with(c.reason_message)) << done.error().message;
    EXPECT_TRUE(done.error().diagnostic_id);
  }
}

TEST_F(PendingClaimsTest, AnotherAccountsRowIsRefused) {
  row("claim-1", "ws-1", "someone-else", "prepared", nullptr, "2030-01-01T00:00:00.000Z");
  auto done = claim_pending_guest_workspace(connection_, user(), repository_);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message.starts_with("本地确权记录与当前账号不一致。"));
  // The foreign row is refused before anything is sent.
  EXPECT_TRUE(account_.sync.requests().empty());
}

TEST_F(PendingClaimsTest, RoundCommitWithAnotherRemoteWorkspaceChangesNothing) {
  need(storage::bind_account_profile_without_key_version(repository_, user(), "rw-bound"));
  row("claim-1", "ws-1", user(), "prepared", nullptr, "2030-01-01T00:00:00.000Z");
  const auto before = need(storage::get_profile_state(repository_));
  // A mismatch of rw-other against the bound rw-bound counts as success, so only the unchanged row
  // and state show that nothing was committed.
  auto done = commit_pending_claim(entry("claim-1"), std::string("rw-other"), repository_);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(entry("claim-1").status, ClaimStatus::Prepared);
  EXPECT_EQ(need(storage::get_profile_state(repository_)), before);

  done = commit_pending_claim(entry("claim-1"), std::string("rw-bound"), repository_);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(entry("claim-1").status, ClaimStatus::LocalCommitted);
}

}  // namespace
}  // namespace orbel::desktop::workspace_sync
