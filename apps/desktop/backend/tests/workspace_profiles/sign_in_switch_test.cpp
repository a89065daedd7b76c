#include "workspace_profiles/sign_in_switch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orbel/core/base/fs.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "profiles_test_support.hpp"
#include "workspace_profiles/claim_internal.hpp"
#include "workspace_profiles/startup.hpp"

namespace orbel::desktop::workspace_profiles {
namespace {

using testing::TempDir;

const core::SystemClock kClock{};

storage::DocumentRepository open_database(const std::string& path) {
  auto repository = storage::open_workspace_database(path, false, kClock);
  if (!repository) throw std::runtime_error("open " + path);
  return std::move(*repository);
}

void exec(storage::DocumentRepository& repository, const std::string& sql) {
  ASSERT_TRUE(repository.connection().exec(sql)) << sql;
}

// A profile store on disk with account profiles made as a claim makes them, and the application
// state built over whichever profile is active.
class SignInSwitchTest : public ::testing::Test {
 public:  // the cases' arrange steps reach the helpers through a reference
  SignInSwitchTest() {
    auto opened = open_profile_store(core::default_fs(), kClock, dir_.path());
    if (!opened) throw std::runtime_error("open the store");
    store_ = std::move(*opened);
  }

  // The current guest becomes `user`'s account profile (a fresh guest takes its place); its
  // database is bound to `bound_user` (the profile's own user unless told otherwise).
  WorkspaceProfile claim_for(const std::string& user, std::string bound_user = {}) {
    if (!resolve_active_profile(store_)) throw std::runtime_error("make the guest");
    auto hash = account_subject_hash(user);
    auto claimed = claim_guest_profile(store_, *hash, core::sha256_hex("claim:" + user));
    if (!claimed) throw std::runtime_error("claim for " + user);
    auto repository = open_database(claimed->account_profile.database_path);
    if (bound_user.empty()) bound_user = user;
    if (!storage::bind_account_profile_without_key_version(repository, bound_user,
                                                           "rw-" + bound_user)) {
      throw std::runtime_error("bind");
    }
    return claimed->account_profile;
  }

  WorkspaceProfile guest() { return *resolve_active_profile(store_); }

  // As start-up does: the profile's database opened, its profile-state row made sure of.
  void activate(const WorkspaceProfile& profile) {
    auto repository = open_database(profile.database_path);
    if (!storage::ensure_profile_state(repository)) throw std::runtime_error("ensure the row");
    state_ = std::make_unique<commands::AppState>(
        commands::AppStateParts{std::move(repository), profile.sources_directory});
    profiles_ = std::make_unique<ActiveProfileState>(store_, profile);
  }

  commands::Result<void> apply(const std::string& user, std::string context_user = {}) {
    if (context_user.empty()) context_user = user;
    return apply_account_session_to_workspace(*state_, *profiles_, user, context_user);
  }

  WorkspaceProfile active() { return **profiles_->active_profile.lock(); }
  std::string source_root() { return **state_->source_root.lock(); }
  storage::ProfileState active_state() {
    auto repository = state_->document_repository.lock();
    auto state = storage::get_profile_state(**repository);
    if (!state) throw std::runtime_error("read the active state: " + state.error().to_string());
    return *state;
  }
  static storage::ProfileState stored_state(const WorkspaceProfile& profile) {
    auto repository = open_database(profile.database_path);
    auto state = storage::get_profile_state(repository);
    if (!state) {
      throw std::runtime_error("read the profile state of " + profile.directory + ": " +
                               state.error().to_string());
    }
    return *state;
  }
  void lock_stored(const WorkspaceProfile& profile) {
    auto repository = open_database(profile.database_path);
    ASSERT_TRUE(storage::set_profile_lock_status(repository, true));
  }
  void expect_free() {
    EXPECT_TRUE(state_->profile_transition.try_write());
    EXPECT_TRUE(state_->document_repository.try_lock());
  }

  TempDir dir_;
  ProfileStore store_;
  std::unique_ptr<commands::AppState> state_;
  std::unique_ptr<ActiveProfileState> profiles_;
};

void expect_error(const commands::Result<void>& result, std::string_view code,
                  std::string_view message, bool diagnosed) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, code);
  EXPECT_TRUE(result.error().message.starts_with(message)) << result.error().message;
  EXPECT_EQ(result.error().diagnostic_id.has_value(), diagnosed);
}

TEST_F(SignInSwitchTest, AnUntouchedGuestIsLeftAndTheAccountsOwnWorkspaceOpensUnlocked) {
  const WorkspaceProfile account = claim_for("user-1");
  lock_stored(account);
  const WorkspaceProfile fresh_guest = guest();
  activate(fresh_guest);
  const auto guest_before = stored_state(fresh_guest);

  ASSERT_TRUE(apply("user-1")) << apply("user-1").error().message;
  EXPECT_EQ(active(), account);
  EXPECT_EQ(source_root(), account.sources_directory);
  const auto now = active_state();
  EXPECT_EQ(now.account_user_id, "user-1");
  EXPECT_EQ(now.lock_status, storage::ProfileLockStatus::Unlocked);
  EXPECT_EQ(stored_state(fresh_guest), guest_before);
  auto left = open_database(fresh_guest.database_path);
  EXPECT_TRUE(*is_pristine_guest_workspace(left));
  expect_free();

  // Signing in again with the account's workspace active only unlocks it.
  {
    auto repository = state_->document_repository.lock();
    ASSERT_TRUE(storage::set_profile_lock_status(**repository, true));
  }
  ASSERT_TRUE(apply("user-1"));
  EXPECT_EQ(active(), account);
  EXPECT_EQ(active_state().lock_status, storage::ProfileLockStatus::Unlocked);
}

TEST_F(SignInSwitchTest, AnotherAccountsWorkspaceIsLockedAndLeftForTheSignedInAccountsOwn) {
  const WorkspaceProfile other = claim_for("user-2");
  const WorkspaceProfile mine = claim_for("user-1");
  activate(other);
  ASSERT_TRUE(apply("user-1")) << apply("user-1").error().message;
  EXPECT_EQ(active(), mine);
  EXPECT_EQ(active_state().account_user_id, "user-1");
  const auto left = stored_state(other);
  EXPECT_EQ(left.account_user_id, "user-2");
  EXPECT_EQ(left.lock_status, storage::ProfileLockStatus::Locked);
}

TEST_F(SignInSwitchTest, RefusalsNameTheirCauseAndLeaveTheActiveWorkspaceAsItWas) {
  struct Case {
    const char* name;
    // Makes the profiles and answers the one to make active.
    std::function<WorkspaceProfile(SignInSwitchTest&)> arrange;
    std::string code;
    std::string message;
    bool diagnosed;
  };
  const std::vector<Case> cases = {
      {"active account workspace of another user",
       [](SignInSwitchTest& t) { return t.claim_for("user-1", "user-2"); },
       "WORKSPACE_PROFILE_ERROR", "账号工作区身份校验失败，已停止读取。", true},
      {"stored account workspace of another user",
       [](SignInSwitchTest& t) {
         t.claim_for("user-1", "user-2");
         return t.guest();
       },
       "WORKSPACE_PROFILE_ERROR", "账号工作区身份校验失败，已停止读取。", true},
      {"no account workspace on this device: a first claim",
       [](SignInSwitchTest& t) { return t.guest(); }, "WORKSPACE_PROFILE_ERROR",
       "本地工作区切换未完成，请重试。", true},
      {"a guest with content: a merge",
       [](SignInSwitchTest& t) {
         t.claim_for("user-1");
         const WorkspaceProfile g = t.guest();
         auto repository = open_database(g.database_path);
         exec(repository, "UPDATE blocks SET content = 'x'");
         return g;
       },
       "WORKSPACE_PROFILE_ERROR", "本地工作区切换未完成，请重试。", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    store_ = *open_profile_store(core::default_fs(), kClock, fresh.path());
    const WorkspaceProfile before = c.arrange(*this);
    activate(before);
    const auto state_before = active_state();
    expect_error(apply("user-1"), c.code, c.message, c.diagnosed);
    EXPECT_EQ(active(), before);
    EXPECT_EQ(source_root(), before.sources_directory);
    EXPECT_EQ(active_state(), state_before);
    expect_free();
  }
}

TEST_F(SignInSwitchTest, ASyncContextOfAnotherUserTouchesNothing) {
  claim_for("user-1");
  activate(guest());
  // Proves no lock is taken: a broken transition lock would answer first.
  state_->profile_transition.poison_for_testing();
  expect_error(apply("user-1", "user-10"), "ACCOUNT_SESSION_CHANGED",
               "登录账号已发生变化，请重试。", false);
}

TEST(PristineGuestTest, OnlyAFreshGuestsBlankInboxCountsAsUntouched) {
  struct Case {
    const char* name;
    const char* sql;  // applied to a fresh workspace
    bool pristine;
  };
  const Case cases[] = {
      {"fresh", "", true},
      {"white space only", "UPDATE blocks SET content = char(32, 9, 12288, 10)", true},
      {"one character", "UPDATE blocks SET content = 'a'", false},
      {"revision 1", "UPDATE documents SET revision = 1", false},
      {"block version 2", "UPDATE blocks SET version = 2", false},
      {"a property", "UPDATE blocks SET properties_json = '{\"a\":1}'", false},
      {"original Markdown", "UPDATE blocks SET original_markdown = ''", false},
      {"a notebook",
       "INSERT INTO notebooks (id, workspace_id, name, created_at, updated_at) SELECT 'n1', id, "
       "'N', 't', 't' FROM workspaces",
       false},
      {"a second block",
       "INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, "
       "content_hash, version, created_at, updated_at) SELECT 'b2', document_id, 1, kind_json, '', "
       "'{}', content_hash, 1, created_at, updated_at FROM blocks",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto repository = storage::open_memory_database(kClock);
    ASSERT_TRUE(repository);
    if (*c.sql) exec(*repository, c.sql);
    auto pristine = is_pristine_guest_workspace(*repository);
    ASSERT_TRUE(pristine) << pristine.error().to_string();
    EXPECT_EQ(*pristine, c.pristine);
  }
}

}  // namespace
}  // namespace orbel::desktop::workspace_profiles
