// A first sign-in killed with SIGKILL while it claims the guest workspace: the program is held
// at one request of the claim (the remote claim, the key fetch, the device registration, the
// first pull, the push of the guest's documents) and killed there. After a restart and a new
// sign-in the account workspace holds each guest document exactly once, the guest slot holds a
// fresh guest, the claim's receipt is kept and its journal is gone, and the guest's documents
// reach the sync service.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "account/fake_account_service.hpp"
#include "account_program.hpp"
#include "e2e_process.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/testing/fake_sync_service.hpp"
#include "orbel/testing/wait.hpp"
#include "workspace_profiles/startup.hpp"

namespace orbel::e2e {
namespace {

using orbel::testing::SyncFault;
using orbel::testing::SyncFaultKind;
using orbel::testing::SyncOperation;

std::string text_of(const core::JsonValue& value, std::string_view key) {
  if (!value.is_object()) return {};
  const auto* member = value.as_object().find(key);
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

class ClaimKillEndToEnd : public AccountProgramTest {
 protected:
  // Starts the program in the case's directories and waits until it answers (a killed
  // predecessor leaves its socket files behind).
  std::unique_ptr<Process> start_answering() {
    auto process = std::make_unique<Process>(std::vector<std::string>{KEZ_ORBEL_TEST_CA_EXECUTABLE},
                                             env_, scratch_.path());
    EXPECT_TRUE(eventually([&] {
      return !process->running() || ipc({"invoke", "bootstrap_workspace", "{}"}).code == 0;
    }));
    EXPECT_TRUE(process->running()) << process->stderr_text();
    return process;
  }

  // The first steps of an SMS sign-in, up to the code check, which the caller sends.
  std::vector<std::string> verify_call() {
    const auto flow = invoke_json("start_account_login", R"({"allowAccountSwitch":false})");
    std::string args = R"({"flowId":)";
    core::write_json_string(args, text_of(flow, "flowId"));
    args += R"(,"phone":"13800000000")";
    invoke_json("request_account_login_code", args + "}");
    return {"invoke", "verify_account_login_code", args + R"(,"code":"123456"})"};
  }

  // Document title -> how many documents carry it, in the active workspace.
  std::map<std::string, int> titles() {
    std::map<std::string, int> out;
    const auto bootstrap = invoke_object("bootstrap_workspace", "{}");
    const auto* documents = bootstrap.find("documents");
    if (documents == nullptr || !documents->is_array()) return out;
    for (const auto& document : documents->as_array()) ++out[text_of(document, "title")];
    return out;
  }
};

TEST_F(ClaimKillEndToEnd, AClaimKilledAtEachRequestIsFinishedOnceAfterTheRestart) {
  const SyncOperation points[] = {SyncOperation::Claim, SyncOperation::RecoveryKey,
                                  SyncOperation::RegisterDevice, SyncOperation::Pull,
                                  SyncOperation::Push};
  int n = 0;
  for (const SyncOperation point : points) {
    SCOPED_TRACE(orbel::testing::sync_operation_name(point));
    // A device and an account of its own for each moment.
    const std::string user = "claim_user_" + std::to_string(++n);
    use_new_device(user);

    auto app = start_answering();
    ASSERT_TRUE(app->running());
    std::map<std::string, std::string> guest;  // id -> title
    for (const char* title : {"Guest one", "Guest two"}) {
      std::string args = R"({"title":")" + std::string(title) + R"(","markdown":"kept\n"})";
      guest[text_of(invoke_json("import_markdown", args), "id")] = title;
    }

    // The sign-in hangs at the chosen request; the program dies there.
    SyncFault hold;
    hold.kind = SyncFaultKind::Delay;
    hold.operation = point;
    hold.delay = std::chrono::seconds(60);
    const std::size_t before = sync_.request_counts()[point];
    sync_.inject(hold);
    const auto verify = verify_call();
    Process signing({ORBEL_IPC_EXECUTABLE, verify[0], verify[1], verify[2]}, env_, scratch_.path());
    ASSERT_TRUE(orbel::testing::eventually([&] { return sync_.request_counts()[point] > before; },
                                           std::chrono::seconds(20)))
        << "the sign-in never reached the request";
    app->signal(SIGKILL);
    EXPECT_EQ(app->wait(), 128 + SIGKILL);
    sync_.clear_faults();
    signing.wait();

    app = start_answering();
    ASSERT_TRUE(app->running());
    ASSERT_NO_FATAL_FAILURE(sign_in());
    const auto account = titles();
    EXPECT_EQ(account.count("Guest one") ? account.at("Guest one") : 0, 1);
    EXPECT_EQ(account.count("Guest two") ? account.at("Guest two") : 0, 1);

    const std::string app_data = data_ + "/com.kez.orbel";
    EXPECT_FALSE(std::filesystem::exists(app_data + "/claim-transition.json"));
    const auto hash = desktop::workspace_profiles::account_subject_hash(user);
    ASSERT_TRUE(hash);
    const std::string receipts = app_data + "/profiles/account-" + *hash + "/.claim-receipts";
    EXPECT_TRUE(std::filesystem::is_directory(receipts) && !std::filesystem::is_empty(receipts))
        << "no claim receipt";

    // The guest's documents reach the account's workspace at the service.
    EXPECT_TRUE(orbel::testing::eventually(
        [&] {
          auto workspace = sync_.workspace_of(user);
          if (!workspace) return false;
          std::size_t found = 0;
          for (const auto& [id, title] : guest) {
            for (const auto& change : sync_.changes(*workspace)) {
              if (change.document_id == id) {
                ++found;
                break;
              }
            }
          }
          return found == guest.size();
        },
        std::chrono::seconds(20), std::chrono::milliseconds(200)));

    // Signed out, the device is on a fresh guest: none of the claimed documents.
    EXPECT_EQ(text_of(invoke_json("logout_account", "{}"), "status"), "guest");
    const auto fresh = titles();
    EXPECT_FALSE(fresh.contains("Guest one"));
    EXPECT_FALSE(fresh.contains("Guest two"));
    EXPECT_EQ(fresh.size(), 1u);  // its inbox

    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(), 0) << app->stderr_text();
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace orbel::e2e
