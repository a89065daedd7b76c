/*
 * Checks when work may run on behalf of an account: it must be signed in with a confirmed binding,
 * and the open workspace must be its own and unlocked. A fixture joins an account runtime, an
 * in-memory database and an active profile; a case arranges their state and calls the check with a
 * probe as the body. The tests then look at whether the body ran, which error came back and which
 * locks are free. Errors have two levels: an account kind in the outer result, or a command error
 * inside it. Account checks are expected before workspace checks.
 */
#include "task_runtime/access/workspace_access_internal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/runtime.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"
#include "workspace_profiles/active_profile.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using account::AccountErrorKind;

// An account runtime, a workspace database with its profile state, and the active profile: what
// the checks read. Starts signed out in a guest workspace.
struct AccessFixture {
  // Declared first because the members and constructor below use its path; members are built in
  // order of declaration.
  orbel::testing::TempDir dir;
  core::SystemClock clock;
  std::shared_ptr<account::AccountRuntime> account =
      account::build_account_runtime("device-1", dir.path(), "com.kez.orbel.test");
  std::unique_ptr<commands::AppState> state;
  std::unique_ptr<workspace_profiles::ActiveProfileState> profiles;

  AccessFixture() {
    auto repository = storage::open_memory_database(clock);
    EXPECT_TRUE(repository);
    // Creates the profile row that sql() later changes. Without it, cases would meet the
    // missing-row answer instead of their own.
    EXPECT_TRUE(storage::ensure_profile_state(*repository));
    state = std::make_unique<commands::AppState>(
        commands::AppStateParts{std::move(*repository), dir / "sources"});
    // No subject hash is set, so the profile counts as a guest's until open_account_workspace()
    // gives it one.
    workspace_profiles::WorkspaceProfile profile;
    profile.profile_id = "profile-1";
    profile.directory = dir.path();
    profiles = std::make_unique<workspace_profiles::ActiveProfileState>(
        workspace_profiles::ProfileStore{}, profile);
    std::lock_guard lock(account->state_mutex);
    // Makes sure a client exists from the start, so that a test about a missing client has to
    // remove it itself.
    if (!account->client) account->client.emplace();
  }

  TaskWorkspaceAccess access() { return {*account, *state, *profiles}; }

  // Puts the account in the state that passes the account checks: a session, and a committed
  // binding with the same user and generation.
  void sign_in(const std::string& user, std::optional<std::string> organization = {}) {
    std::lock_guard lock(account->state_mutex);
    account::AccountMe me;
    me.user.id = user;
    account->state.session = me;
    account->state.active_organization_id = std::move(organization);
    // Raised before the binding is made, so both carry the new number: from 4 it goes to 5 and the
    // binding says 5. In the other order the binding would already be out of date.
    ++account->state.generation;
    account->state.committed_binding = account::Binding{user, account->state.generation};
  }
  // Takes the repository lock for one statement, so it must not be called while that lock is held.
  // A failed ASSERT leaves this helper only; the calling test goes on.
  void sql(const std::string& statement) {
    auto repository = state->document_repository.lock();
    ASSERT_TRUE(repository);
    ASSERT_TRUE((*repository)->connection().exec(statement)) << statement;
  }
  // The active profile and its database become `user`'s account workspace.
  void open_account_workspace(const std::string& user) {
    {
      // The workspace's owner is recorded twice, in the profile and in the database row, and the
      // checks want both. This block ends before sql() so that the profile lock is free when the
      // repository lock is taken.
      auto active = profiles->active_profile.lock();
      ASSERT_TRUE(active);
      (*active)->account_subject_hash = "subject-hash";
    }
    sql("UPDATE profile_state SET profile_kind = 'account', account_user_id = '" + user + "'");
  }

  // Runs the check with a body that always succeeds. Both pointers are optional: `ran` tells
  // whether the body was reached, `seen` receives a copy of its context.
  AccountCheckedOutcome run(AccountAccessForm form, bool* ran = nullptr,
                            AgentAccountContext* seen = nullptr) {
    return run_with_active_workspace(access(), form, [&](const AgentAccountContext& context) {
      if (ran) *ran = true;
      if (seen) *seen = context;
      return commands::Result<void>{};
    });
  }
};

// What a refused call answered: the account kind's code or the inner error's.
std::string code_of(const AccountCheckedOutcome& outcome) {
  if (!outcome) return std::string(account::account_error_code(outcome.error()));
  if (!*outcome) return std::string(outcome->error().code);
  return "ok";
}

TEST(TaskWorkspaceAccessTest, RunsTheBodyOnlyInTheSignedInAccountsOwnUnlockedWorkspace) {
  struct Case {
    const char* name;
    std::function<void(AccessFixture&)> arrange;
    AccountAccessForm form;
    std::string code;
    std::string message;
  };
  // The state that passes all checks. Most cases start from it and spoil one thing, so the answer
  // can be traced to that change.
  const auto signed_in_at_home = [](AccessFixture& f) {
    f.sign_in("user-1");
    f.open_account_workspace("user-1");
  };
  const std::vector<Case> cases = {
      {"signed out", [](AccessFixture&) {}, AccountAccessForm::Context, "ACCOUNT_LOGIN_REQUIRED",
       "需要重新授权"},
      {"binding of an older session",
       [&](AccessFixture& f) {
         signed_in_at_home(f);
         std::lock_guard lock(f.account->state_mutex);
         // The binding keeps the older number, so it no longer belongs to the current session
         // although the user is the same.
         ++f.account->state.generation;
       },
       AccountAccessForm::Identity, "ACCOUNT_LOGIN_REQUIRED", "需要重新授权"},
      {"binding of another user",
       [&](AccessFixture& f) {
         signed_in_at_home(f);
         std::lock_guard lock(f.account->state_mutex);
         // Here the generation still agrees and only the user differs, so both parts of the
         // binding have to be compared.
         f.account->state.committed_binding->user_id = "user-2";
       },
       AccountAccessForm::Identity, "ACCOUNT_LOGIN_REQUIRED", "需要重新授权"},
      {"no confirmed binding",
       [&](AccessFixture& f) {
         signed_in_at_home(f);
         std::lock_guard lock(f.account->state_mutex);
         // The pending binding set next has the right user and generation. It must still not count
         // until it is committed.
         f.account->state.committed_binding.reset();
         f.account->state.pending_binding = account::Binding{"user-1", f.account->state.generation};
       },
       AccountAccessForm::Identity, "ACCOUNT_LOGIN_REQUIRED", "需要重新授权"},
      {"no account client",
       [&](AccessFixture& f) {
         signed_in_at_home(f);
         // Asked in the context form, because the identity form works without a client.
         f.account->client.reset();
       },
       AccountAccessForm::Context, "ACCOUNT_NOT_CONFIGURED", "账户客户端配置无效"},
      {"no account client, stored configuration kind",
       [&](AccessFixture& f) {
         signed_in_at_home(f);
         f.account->client.reset();
         // When a configuration error is stored, its kind decides the code and message instead of
         // the general answer of the case above.
         f.account->configuration_error = AccountErrorKind::StateUnavailable;
       },
       AccountAccessForm::Context, "ACCOUNT_RUNTIME_ERROR", "本地账户协调状态不可用"},
      {"guest workspace", [](AccessFixture& f) { f.sign_in("user-1"); },
       AccountAccessForm::Identity, "ACCOUNT_SESSION_CHANGED", "账号工作区已发生变化，请重试。"},
      {"account row but a guest profile",
       [](AccessFixture& f) {
         f.sign_in("user-1");
         // Changes the row alone. The profile still has no subject hash, so the two records
         // disagree.
         f.sql("UPDATE profile_state SET profile_kind = 'account', account_user_id = 'user-1'");
       },
       AccountAccessForm::Identity, "ACCOUNT_SESSION_CHANGED", "账号工作区已发生变化，请重试。"},
      {"account profile over a guest row",
       [](AccessFixture& f) {
         f.sign_in("user-1");
         f.open_account_workspace("user-1");
         // The opposite mismatch: the profile names an account but the row says guest.
         f.sql("UPDATE profile_state SET profile_kind = 'guest', account_user_id = NULL");
       },
       AccountAccessForm::Identity, "ACCOUNT_SESSION_CHANGED", "账号工作区已发生变化，请重试。"},
      {"locked workspace",
       [&](AccessFixture& f) {
         signed_in_at_home(f);
         f.sql("UPDATE profile_state SET lock_status = 'locked'");
       },
       AccountAccessForm::Context, "ACCOUNT_SESSION_CHANGED", "账号工作区已发生变化，请重试。"},
      {"another account's workspace",
       [](AccessFixture& f) {
         f.sign_in("user-1");
         // "user-1" is the start of "user-10", so a comparison by prefix would wrongly accept this
         // workspace.
         f.open_account_workspace("user-10");
       },
       AccountAccessForm::Context, "ACCOUNT_SESSION_CHANGED", "账号工作区已发生变化，请重试。"},
      {"no profile state row",
       [&](AccessFixture& f) {
         signed_in_at_home(f);
         // A missing row is a storage error, not a changed session, and it comes back as the inner
         // command error. The empty message tells the loop not to compare the text.
         f.sql("DELETE FROM profile_state");
       },
       AccountAccessForm::Identity, "NOT_FOUND", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so no change carries over to the next.
    AccessFixture f;
    c.arrange(f);
    bool ran = false;
    auto outcome = f.run(c.form, &ran);
    EXPECT_FALSE(ran);
    // Stops the test on a wrong code, because the lines below read an error from one of the two
    // levels.
    ASSERT_EQ(code_of(outcome), c.code);
    if (!c.message.empty()) {
      // The message comes from the level that holds the error: the command error if the account
      // half passed, otherwise the text for the account kind.
      EXPECT_EQ(outcome ? outcome->error().message
                        : std::string(account::account_error_message(outcome.error())),
                c.message);
    }
    // These are expected refusals, so they carry no diagnostic id, unlike the poisoned locks in
    // the next test.
    if (outcome) {
      EXPECT_FALSE(outcome->error().diagnostic_id.has_value());
    }
    // Nothing stays taken after a refusal.
    EXPECT_TRUE(f.account->transition.try_lock());
    // The successful try_lock above took the mutex, so it is given back by hand before the fixture
    // goes away.
    f.account->transition.unlock();
    EXPECT_TRUE(f.state->profile_transition.try_write());
    EXPECT_TRUE(f.state->document_repository.try_lock());
  }
}

// A poisoned lock stands for one whose holder failed. The account state is valid in each case, so
// the answer must come from the workspace half.
TEST(TaskWorkspaceAccessTest, PoisonedApplicationLocksAnswerTheirNameAfterTheAccountChecks) {
  struct Case {
    const char* name;
    std::function<void(AccessFixture&)> poison;
    std::string lock_name;
  };
  const std::vector<Case> cases = {
      {"transition", [](AccessFixture& f) { f.state->profile_transition.poison_for_testing(); },
       "workspace profile transition"},
      {"active profile", [](AccessFixture& f) { f.profiles->active_profile.poison_for_testing(); },
       "active workspace profile"},
      {"repository", [](AccessFixture& f) { f.state->document_repository.poison_for_testing(); },
       "document repository"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccessFixture f;
    f.sign_in("user-1");
    f.open_account_workspace("user-1");
    c.poison(f);
    auto outcome = f.run(AccountAccessForm::Identity);
    ASSERT_EQ(code_of(outcome), "LOCAL_STATE_UNAVAILABLE");
    // The message names the lock that failed, so a case fails if another lock is reported in its
    // place.
    EXPECT_TRUE(outcome->error().message.starts_with(c.lock_name + " is unavailable"))
        << outcome->error().message;
    // A broken lock is an internal failure, so here the error does carry a diagnostic id.
    EXPECT_TRUE(outcome->error().diagnostic_id.has_value());
  }
}

TEST(TaskWorkspaceAccessTest, AccountFailuresComeFirstAndTouchNoApplicationLock) {
  AccessFixture f;
  // With all three locks poisoned, a check that took one too early would answer
  // LOCAL_STATE_UNAVAILABLE instead of the account error.
  f.state->profile_transition.poison_for_testing();
  f.state->document_repository.poison_for_testing();
  f.profiles->active_profile.poison_for_testing();
  // Signed out beats a missing client, which beats every workspace failure.
  f.account->client.reset();
  // Two account faults stand at once here. Signing in removes the first and lets the second show,
  // which proves their order.
  EXPECT_EQ(code_of(f.run(AccountAccessForm::Context)), "ACCOUNT_LOGIN_REQUIRED");
  f.sign_in("user-1");
  EXPECT_EQ(code_of(f.run(AccountAccessForm::Context)), "ACCOUNT_NOT_CONFIGURED");
  // The identity form needs no client and so reaches the workspace half.
  EXPECT_EQ(code_of(f.run(AccountAccessForm::Identity)), "LOCAL_STATE_UNAVAILABLE");
  // The account half alone reaches the body with every application lock broken.
  bool ran = false;
  // The account form builds a full context, so the client removed above has to be put back first.
  f.account->client.emplace();
  auto outcome = run_with_account_context(*f.account, [&](const AgentAccountContext& context) {
    ran = true;
    EXPECT_EQ(context.account_user_id, "user-1");
    return commands::Result<void>{};
  });
  EXPECT_EQ(code_of(outcome), "ok");
  EXPECT_TRUE(ran);
}

TEST(TaskWorkspaceAccessTest, TheBodyRunsWithTheContextUnderTheReadLocksAndTheRepositoryFree) {
  AccessFixture f;
  f.sign_in("user-1", "org-7");
  f.open_account_workspace("user-1");
  // Kept from before the call, so the body can compare its context with the very objects the
  // account holds.
  const auto transport = f.account->client->transport;
  const auto token_gate = f.account->client->token_gate;
  bool ran = false;
  auto outcome =
      run_with_active_workspace(f.access(), AccountAccessForm::Context,
                                [&](const AgentAccountContext& context) -> commands::Result<void> {
                                  ran = true;
                                  EXPECT_EQ(context.account_user_id, "user-1");
                                  EXPECT_EQ(context.device_id, "device-1");
                                  EXPECT_EQ(context.active_organization_id, "org-7");
                                  // Shared, not duplicated.
                                  EXPECT_EQ(context.client.transport, transport);
                                  EXPECT_EQ(context.client.token_gate, token_gate);
                                  // Probed from another thread: the body takes
                                  // "document repository" itself, and neither a profile switch
                                  // nor an account transition can start meanwhile.
                                  std::thread([&] {
                                    // Trying a mutex from a thread that already holds it proves
                                    // nothing, so a second thread does it. It is joined before the
                                    // body returns, while the locks are still held.
                                    EXPECT_TRUE(f.state->document_repository.try_lock());
                                    // A writer is shut out while the body holds the lock for
                                    // reading.
                                    EXPECT_FALSE(f.state->profile_transition.try_write());
                                    EXPECT_FALSE(f.account->transition.try_lock());
                                    // The account's state stays open to others during the body;
                                    // just the transition is blocked.
                                    EXPECT_TRUE(f.account->state_mutex.try_lock());
                                    f.account->state_mutex.unlock();
                                  }).join();
                                  // An error of the body's own, to show that the wrapper neither
                                  // replaces nor rewords it.
                                  return std::unexpected(commands::command_error("BODY", "own"));
                                });
  EXPECT_TRUE(ran);
  // The body's own error comes back unchanged.
  ASSERT_EQ(code_of(outcome), "BODY");
  EXPECT_EQ(outcome->error().message, "own");
  // The transition can be written again, so the read lock ended with the call even though the body
  // failed.
  EXPECT_TRUE(f.state->profile_transition.try_write());
}

// The typed forms have a single level: an account kind is turned into a command error with the
// same code and message, and success gives the body's value.
TEST(TaskWorkspaceAccessTest, TypedFormsAnswerTheValueOrTheAccountKindAsACommandError) {
  AccessFixture f;
  // Holds the fixture by reference, so the same call is refused now and answers 42 once the
  // account is signed in and its workspace open.
  auto answer = [&] {
    return with_active_workspace<int>(
        f.access(), AccountAccessForm::Identity,
        [](const AgentAccountContext&) -> commands::Result<int> { return 42; });
  };
  auto refused = answer();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "ACCOUNT_LOGIN_REQUIRED");
  EXPECT_EQ(refused.error().message, "需要重新授权");
  EXPECT_FALSE(refused.error().diagnostic_id.has_value());
  f.sign_in("user-1");
  f.open_account_workspace("user-1");
  EXPECT_EQ(answer().value_or(0), 42);
  EXPECT_EQ(with_account_context<std::string>(
                *f.account,
                [](const AgentAccountContext& c) -> commands::Result<std::string> {
                  return c.account_user_id;
                })
                .value_or(""),
            "user-1");
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
