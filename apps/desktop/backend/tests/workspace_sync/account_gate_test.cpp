/*
 * Checks the two gates that stand before account workspace sync: the entry check, which yields the
 * signed-in user id, and the identity check, which also needs the remote binding and a matching
 * expected user. Each test makes a profile active in the fixture, shapes the stored profile state
 * with a bind call or raw SQL, then calls a gate. Activation comes before the state changes. The
 * assertions separate refusals that carry a diagnostic id from the plain ones that don't. The last
 * test breaks the active-profile lock and also drives a profile install through it.
 */
#include "workspace_sync/account_gate.hpp"

#include <gtest/gtest.h>

#include <string>

#include "command/app_state.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "workspace_fixture.hpp"
#include "workspace_profiles/sign_in_switch.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

const std::string kHash(64, 'a');

// Needs both the id field and its label in the message text. Tests that expect no diagnostic look
// at diagnostic_id directly, because negating this helper would also pass when just one of the two
// is absent.
bool has_diagnostic(const commands::CommandError& error) {
  return error.diagnostic_id.has_value() &&
         error.message.find("（诊断编号：") != std::string::npos;
}

// GoogleTest builds a new object for each TEST_F, so SQL edits and a poisoned lock in one test
// don't reach the next.
class AccountGateTest : public ::testing::Test {
 protected:
  testing::WorkspaceFixture fixture_;
};

TEST_F(AccountGateTest, CloneCopiesEveryField) {
  auto profile = fixture_.account_like(kHash);
  EXPECT_EQ(clone_workspace_profile(profile), profile);
}

// The stored state names user-1 while the active profile is the guest. The refusal shows that the
// active profile decides, not the state row.
TEST_F(AccountGateTest, GuestProfileNeedsSignInWithoutDiagnosticEvenWhenItsStateSaysAccount) {
  fixture_.activate(fixture_.guest());
  fixture_.bind("user-1", "rw-1");
  auto user = require_account_workspace(fixture_.access());
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().code, "ACCOUNT_LOGIN_REQUIRED");
  EXPECT_EQ(user.error().message, "请先登录后再同步个人文稿。");
  EXPECT_FALSE(user.error().diagnostic_id);
}

TEST_F(AccountGateTest, AccountProfileWithoutUserIsAProfileErrorWithDiagnostic) {
  // There is no bind call here, so the active profile is an account one while the state has no
  // user for it.
  fixture_.activate(fixture_.account_like(kHash));
  auto user = require_account_workspace(fixture_.access());
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().code, "WORKSPACE_PROFILE_ERROR");
  // A prefix match, because the diagnostic label and id vary the rest of the message.
  EXPECT_TRUE(user.error().message.starts_with("账号工作区身份信息缺失。"));
  EXPECT_TRUE(has_diagnostic(user.error()));
}

TEST_F(AccountGateTest, AccountWithoutRemoteWorkspacePassesTheEntryButNotTheIdentity) {
  fixture_.activate(fixture_.account_like(kHash));
  // Raw SQL is used because bind takes a remote workspace id as well, and this case needs the user
  // present with that id NULL.
  fixture_.exec(
      "UPDATE profile_state SET profile_kind='account',account_user_id='user-1',"
      "remote_workspace_id=NULL");
  auto user = require_account_workspace(fixture_.access());
  ASSERT_TRUE(user) << user.error().message;
  EXPECT_EQ(*user, "user-1");
  auto identity = verify_account_workspace_identity(fixture_.access(), "user-1");
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().code, "WORKSPACE_PROFILE_ERROR");
  EXPECT_TRUE(identity.error().message.starts_with("账号工作区缺少云端绑定。"));
  EXPECT_TRUE(has_diagnostic(identity.error()));
}

TEST_F(AccountGateTest, IdentityOfABoundUnlockedAccount) {
  auto profile = fixture_.account_like(kHash);
  fixture_.activate(profile);
  fixture_.bind("user-1", "rw-1");
  auto identity = verify_account_workspace_identity(fixture_.access(), "user-1");
  ASSERT_TRUE(identity) << identity.error().message;
  EXPECT_EQ(identity->profile_id, profile.profile_id);
  EXPECT_EQ(identity->account_user_id, "user-1");
  EXPECT_EQ(identity->remote_workspace_id, "rw-1");
  // The generation is compared with the one in the stored profile state, so a constant or cached
  // number would not satisfy this once the two differ.
  EXPECT_EQ(identity->generation, fixture_.profile_state().generation);
}

TEST_F(AccountGateTest, IdentityRefusedAsSessionChangedWithoutDiagnostic) {
  // A null sql leaves the state as bind wrote it, so the refusal then comes from the user argument
  // or the active profile alone.
  struct Case {
    const char* name;
    bool guest_profile;
    const char* sql;
    const char* user;
  };
  // The stored user is user-1 in the first three cases. "User-1" catches a comparison that ignores
  // case, and "user-" one that stops at the shorter length. The last two cases make the state and
  // the active profile disagree, once in each direction.
  const Case cases[] = {
      {"locked", false, "UPDATE profile_state SET lock_status='locked'", "user-1"},
      {"user differs in case only", false, nullptr, "User-1"},
      {"user is a prefix", false, nullptr, "user-"},
      {"state is a guest", false,
       "UPDATE profile_state SET profile_kind='guest',account_user_id=NULL,"
       "remote_workspace_id=NULL",
       "user-1"},
      {"active profile is the guest", true, nullptr, "user-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate fixture per case keeps one case's UPDATE, such as the locked status, from causing
    // the next case's refusal.
    testing::WorkspaceFixture fixture;
    fixture.activate(c.guest_profile ? fixture.guest() : fixture.account_like(kHash));
    fixture.bind("user-1", "rw-1");
    if (c.sql != nullptr) fixture.exec(c.sql);
    auto identity = verify_account_workspace_identity(fixture.access(), c.user);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().code, "ACCOUNT_SESSION_CHANGED");
    EXPECT_EQ(identity.error().message, "账号工作区已发生变化，请重试。");
    EXPECT_FALSE(identity.error().diagnostic_id);
  }
}

TEST_F(AccountGateTest, PoisonedActiveProfileLockFailsTheChecksAndTheInstallKeepsTheOldProfile) {
  auto profile = fixture_.account_like(kHash);
  fixture_.activate(profile);
  fixture_.bind("user-1", "rw-1");
  // Activation and binding must come first, so that the profile and state are otherwise valid and
  // the lock is the one cause of the errors below.
  fixture_.profiles().active_profile.poison_for_testing();

  auto user = require_account_workspace(fixture_.access());
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().code, "LOCAL_STATE_UNAVAILABLE");
  EXPECT_TRUE(user.error().message.starts_with("active workspace profile is unavailable"));
  auto identity = verify_account_workspace_identity(fixture_.access(), "user-1");
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().code, "LOCAL_STATE_UNAVAILABLE");

  auto guest = fixture_.guest();
  auto other = storage::open_memory_database(fixture_.clock());
  ASSERT_TRUE(other);
  // The install runs with the transition write lock and the repository slot already held here, and
  // it receives the slot's guard rather than locking the slot itself.
  auto transition = fixture_.state().profile_transition.write();
  auto slot = fixture_.state().document_repository.lock();
  ASSERT_TRUE(slot);
  auto installed = workspace_profiles::install_workspace_profile(
      fixture_.state(), fixture_.profiles(), *slot, guest, std::move(*other));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().code, "LOCAL_STATE_UNAVAILABLE");
  // The file database is still the one in the slot, and the source root is unchanged.
  EXPECT_TRUE(storage::get_profile_state(**slot));
  EXPECT_EQ(**fixture_.state().source_root.lock(), profile.sources_directory);
}

}  // namespace
}  // namespace orbel::desktop::workspace_sync
