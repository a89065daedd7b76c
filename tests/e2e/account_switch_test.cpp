// Two accounts on one device, and one account signing out and in again: each account keeps its
// own workspace, the one signed out of is locked while the other works, and no document crosses
// from one account's workspace to the other's, on the device or at the sync service.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>

#include "account/fake_account_service.hpp"
#include "account_program.hpp"
#include "e2e_process.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/wait.hpp"
#include "workspace_profiles/startup.hpp"

namespace orbel::e2e {
namespace {

std::string text_of(const core::JsonObject& object, std::string_view key) {
  const auto* value = object.find(key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

class AccountSwitchEndToEnd : public AccountProgramTest {
 protected:
  void become(const std::string& user) {
    std::lock_guard lock(service_.state().mutex);
    service_.state().user_id = user;
  }

  // Signs in by SMS code as `user`; `switching`: another account is signed in meanwhile.
  void sign_in_as(const std::string& user, bool switching) {
    become(user);
    const auto flow = invoke_object("start_account_login", switching
                                                               ? R"({"allowAccountSwitch":true})"
                                                               : R"({"allowAccountSwitch":false})");
    std::string args = R"({"flowId":)";
    core::write_json_string(args, text_of(flow, "flowId"));
    args += R"(,"phone":"13800000000")";
    invoke_object("request_account_login_code", args + "}");
    const auto view = invoke_object("verify_account_login_code", args + R"(,"code":"123456"})");
    ASSERT_EQ(text_of(view, "status"), "authenticated") << user;
  }

  std::string create(const std::string& title) {
    std::string args = R"({"title":)";
    core::write_json_string(args, title);
    args += R"(,"markdown":"text\n"})";
    const std::string id = text_of(invoke_object("import_markdown", args), "id");
    EXPECT_FALSE(id.empty()) << title;
    return id;
  }

  // The titles of the active workspace's documents.
  std::multiset<std::string> titles() {
    std::multiset<std::string> out;
    const auto bootstrap = invoke_object("bootstrap_workspace", "{}");
    const auto* documents = bootstrap.find("documents");
    if (documents == nullptr || !documents->is_array()) return out;
    for (const auto& document : documents->as_array()) {
      if (document.is_object()) out.insert(text_of(document.as_object(), "title"));
    }
    return out;
  }

  // Whether `user`'s workspace database on disk is locked (read beside the running program).
  bool locked(const std::string& user) {
    const auto hash = desktop::workspace_profiles::account_subject_hash(user);
    if (!hash) return false;
    core::SystemClock clock;
    auto repository = storage::open_workspace_database(
        data_ + "/com.kez.orbel/profiles/account-" + *hash + "/workspace.sqlite3", false, clock);
    if (!repository) {
      ADD_FAILURE() << "no workspace of " << user;
      return false;
    }
    auto state = storage::get_profile_state(*repository);
    return state && state->lock_status == storage::ProfileLockStatus::Locked;
  }

  // The document ids `user`'s workspace at the sync service holds changes of.
  std::set<std::string> pushed(const std::string& user) {
    std::set<std::string> out;
    if (auto workspace = sync_.workspace_of(user)) {
      for (const auto& change : sync_.changes(*workspace)) out.insert(change.document_id);
    }
    return out;
  }
};

TEST_F(AccountSwitchEndToEnd, EachAccountKeepsItsOwnWorkspaceAndTheOtherOneIsLocked) {
  auto app = start();
  ASSERT_TRUE(app->running());
  const std::string guest_note = create("Guest note");
  ASSERT_NO_FATAL_FAILURE(sign_in_as("user_1", false));  // the guest becomes user_1's
  const std::string first_note = create("First account note");
  EXPECT_TRUE(titles().contains("Guest note"));

  // Signed out and in again: the same workspace, nothing lost, nothing doubled.
  EXPECT_EQ(text_of(invoke_object("logout_account", "{}"), "status"), "guest");
  EXPECT_FALSE(titles().contains("First account note"));
  ASSERT_NO_FATAL_FAILURE(sign_in_as("user_1", false));
  EXPECT_EQ(titles().count("Guest note"), 1u);
  EXPECT_EQ(titles().count("First account note"), 1u);

  // A second account signs in over the first: the first's workspace is locked and left, the
  // second gets a workspace of its own.
  ASSERT_NO_FATAL_FAILURE(sign_in_as("user_2", true));
  EXPECT_TRUE(locked("user_1"));
  auto second_titles = titles();
  EXPECT_FALSE(second_titles.contains("Guest note"));
  EXPECT_FALSE(second_titles.contains("First account note"));
  const std::string second_note = create("Second account note");
  EXPECT_TRUE(orbel::testing::eventually([&] { return pushed("user_2").contains(second_note); },
                                         std::chrono::seconds(20),
                                         std::chrono::milliseconds(200)));

  // Back to the first: unlocked, its own documents, none of the second's.
  EXPECT_EQ(text_of(invoke_object("logout_account", "{}"), "status"), "guest");
  ASSERT_NO_FATAL_FAILURE(sign_in_as("user_1", false));
  EXPECT_FALSE(locked("user_1"));
  const auto first_titles = titles();
  EXPECT_EQ(first_titles.count("Guest note"), 1u);
  EXPECT_EQ(first_titles.count("First account note"), 1u);
  EXPECT_FALSE(first_titles.contains("Second account note"));

  // At the sync service neither workspace holds the other's documents.
  EXPECT_TRUE(orbel::testing::eventually([&] { return pushed("user_1").contains(first_note); },
                                         std::chrono::seconds(20),
                                         std::chrono::milliseconds(200)));
  EXPECT_FALSE(pushed("user_1").contains(second_note));
  EXPECT_FALSE(pushed("user_2").contains(first_note));
  EXPECT_FALSE(pushed("user_2").contains(guest_note));

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0) << app->stderr_text();
}

}  // namespace
}  // namespace orbel::e2e
