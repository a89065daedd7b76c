// Two devices of one account, each a real program with its own data directory, syncing through
// the fake sync service: the second device's first sign-in brings it the first device's
// documents, and a document made on the second reaches the first through the workers' rounds
// (the second's pushes it at once; the first's pulls it with its own next change); signing in
// again on a device whose workspace is the account's brings what the other pushed meanwhile at
// once; and two edits of one block made on both devices before either saw the other's end as one
// conflict copy, the same on both.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "account_program.hpp"
#include "e2e_process.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/testing/wait.hpp"

namespace orbel::e2e {
namespace {

const core::JsonValue* member(const core::JsonValue& value, std::string_view key) {
  return value.is_object() ? value.as_object().find(key) : nullptr;
}

std::string text_member(const core::JsonValue& value, std::string_view key) {
  const auto* found = member(value, key);
  return found != nullptr && found->is_string() ? found->as_string() : std::string();
}

std::string json_text(std::string_view text) {
  std::string out;
  core::write_json_string(out, text);
  return out;
}

// One installation: its XDG directories, its program and its socket client.
struct Device {
  Device(const std::string& root, Environment base) : scratch(root) {
    std::filesystem::create_directories(root + "/data");
    std::filesystem::create_directories(root + "/runtime");
    env = std::move(base);
    env["XDG_DATA_HOME"] = root + "/data";
    env["XDG_RUNTIME_DIR"] = root + "/runtime";
  }

  void start() {
    program = std::make_unique<Process>(std::vector<std::string>{KEZ_ORBEL_TEST_CA_EXECUTABLE},
                                        env, scratch);
    const std::string dir = std::get<1>(*env.find("XDG_RUNTIME_DIR")).value() + "/com.kez.orbel";
    ASSERT_TRUE(eventually([&] {
      return !program->running() ||
             (file_exists(dir + "/ipc.sock") && file_exists(dir + "/main.token"));
    }));
    ASSERT_TRUE(program->running()) << program->stderr_text();
  }

  // Ends the program and starts it again; credentials live in memory only, so it signs in again,
  // and that sign-in's cycle pulls what its worker would only fetch minutes later.
  void restart_and_sign_in() {
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(), 0) << program->stderr_text();
    program.reset();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(eventually([&] { return call("bootstrap_workspace", "{}").code == 0; }));
    ASSERT_NO_FATAL_FAILURE(sign_in());
  }

  Output call(const std::string& command, const std::string& arguments) {
    return run_to_end({ORBEL_IPC_EXECUTABLE, "invoke", command, arguments}, env, scratch);
  }

  core::JsonValue invoke(const std::string& command, const std::string& arguments) {
    const Output out = call(command, arguments);
    EXPECT_EQ(out.code, 0) << command << ": " << out.out << out.err;
    auto parsed = core::parse_json(out.out);
    return parsed ? std::move(*parsed) : core::JsonValue(core::JsonObject{});
  }

  void sign_in() {
    const auto flow = invoke("start_account_login", R"({"allowAccountSwitch":false})");
    const std::string args =
        R"({"flowId":)" + json_text(text_member(flow, "flowId")) + R"(,"phone":"13800000000")";
    invoke("request_account_login_code", args + "}");
    const auto view = invoke("verify_account_login_code", args + R"(,"code":"123456"})");
    ASSERT_EQ(text_member(view, "status"), "authenticated");
  }

  bool has_document(const std::string& id) {
    return call("get_document", R"({"documentId":)" + json_text(id) + "}").code == 0;
  }

  // Every document's blocks, their texts joined by newlines, by document id.
  std::map<std::string, std::string> documents() {
    std::map<std::string, std::string> out;
    const auto bootstrap = invoke("bootstrap_workspace", "{}");
    const auto* listed = member(bootstrap, "documents");
    if (listed == nullptr || !listed->is_array()) return out;
    for (const auto& summary : listed->as_array()) {
      const std::string id = text_member(summary, "id");
      const auto document = invoke("get_document", R"({"documentId":)" + json_text(id) + "}");
      std::string text;
      if (const auto* blocks = member(document, "blocks"); blocks && blocks->is_array()) {
        for (const auto& block : blocks->as_array()) text += text_member(block, "content") + "\n";
      }
      out[id] = text;
    }
    return out;
  }

  // Replaces the text of one block, guarded by the hash this device holds.
  void edit(const std::string& document_id, const std::string& block_id, const std::string& text) {
    const auto current = invoke("get_document", R"({"documentId":)" + json_text(document_id) + "}");
    std::string hash;
    if (const auto* blocks = member(current, "blocks"); blocks && blocks->is_array()) {
      for (const auto& block : blocks->as_array()) {
        if (text_member(block, "id") == block_id) hash = text_member(block, "contentHash");
      }
    }
    ASSERT_FALSE(hash.empty()) << block_id << " is not in " << document_id;
    invoke("update_block", R"({"documentId":)" + json_text(document_id) + R"(,"blockId":)" +
                               json_text(block_id) + R"(,"content":)" + json_text(text) +
                               R"(,"expectedHash":)" + json_text(hash) + "}");
  }

  std::string scratch;
  Environment env;
  std::unique_ptr<Process> program;
};

class TwoDevicesEndToEnd : public AccountProgramTest {};

TEST_F(TwoDevicesEndToEnd, ASecondDeviceGetsTheFirstDevicesDocumentsAndEditsFlowBack) {
  Device first(scratch_.path() + "/first", env_);
  Device second(scratch_.path() + "/second", env_);
  first.start();
  const std::string written_first = text_member(
      first.invoke("import_markdown", R"({"title":"First","markdown":"From the first device.\n"})"),
      "id");
  ASSERT_FALSE(written_first.empty());
  first.sign_in();  // claims the first device's guest, its document pushed with the claim
  ASSERT_TRUE(sync_.workspace_of("user_1"));

  second.start();
  second.sign_in();
  // The second device's first sign-in ran one cycle on the account's workspace.
  EXPECT_TRUE(second.has_document(written_first));

  const std::string written_second = text_member(
      second.invoke("import_markdown", R"({"title":"Second","markdown":"From the second.\n"})"),
      "id");
  ASSERT_FALSE(written_second.empty());
  // The second device's worker pushes at its next tick (local work is pending); the first
  // device's next round pulls it, here at once since an edit of its own is pending there.
  EXPECT_TRUE(orbel::testing::eventually(
      [&] {
        for (const auto& change : sync_.changes(*sync_.workspace_of("user_1"))) {
          if (change.document_id == written_second) return true;
        }
        return false;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(500)));
  ASSERT_FALSE(text_member(first.invoke("import_markdown",
                                        R"({"title":"Later","markdown":"A later note.\n"})"),
                          "id")
                   .empty());
  EXPECT_TRUE(orbel::testing::eventually([&] { return first.has_document(written_second); },
                                         std::chrono::seconds(30),
                                         std::chrono::milliseconds(1000)));
}

// The second device's worker, with no local work of its own, would pull only at its 300 s
// interval; signing in again there, the account's workspace already active, starts its sync, so
// the first device's new document is there as soon as the sign-in answers.
TEST_F(TwoDevicesEndToEnd, SigningInAgainOnTheActiveAccountWorkspaceBringsTheOtherDevicesChanges) {
  Device first(scratch_.path() + "/first", env_);
  Device second(scratch_.path() + "/second", env_);
  ASSERT_NO_FATAL_FAILURE(first.start());
  ASSERT_NO_FATAL_FAILURE(first.sign_in());
  ASSERT_NO_FATAL_FAILURE(second.start());
  ASSERT_NO_FATAL_FAILURE(second.sign_in());
  const std::string workspace = sync_.workspace_of("user_1").value_or("");
  ASSERT_FALSE(workspace.empty());

  const std::string fresh = text_member(
      first.invoke("import_markdown", R"({"title":"Fresh","markdown":"Written later.\n"})"), "id");
  ASSERT_FALSE(fresh.empty());
  // The first device's worker pushes it at its next tick.
  ASSERT_TRUE(orbel::testing::eventually(
      [&] {
        for (const auto& change : sync_.changes(workspace)) {
          if (change.document_id == fresh) return true;
        }
        return false;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(500)));
  ASSERT_FALSE(second.has_document(fresh)) << "the second device pulled without a sign-in";

  ASSERT_NO_FATAL_FAILURE(second.sign_in());
  EXPECT_TRUE(orbel::testing::eventually([&] { return second.has_document(fresh); },
                                         std::chrono::seconds(30), std::chrono::milliseconds(500)));
}

// Both devices edit one block before either has seen the other's edit: the service refuses
// every push until both edits are made, so neither device can pull the other's first. The
// service's order then decides: the document keeps the edit ordered first, and the other edit
// becomes the conflict copy that each device builds alike.
TEST_F(TwoDevicesEndToEnd, ConcurrentEditsOfOneBlockGiveOneConflictCopyAndKeepBothTexts) {
  Device first(scratch_.path() + "/first", env_);
  Device second(scratch_.path() + "/second", env_);
  ASSERT_NO_FATAL_FAILURE(first.start());
  const auto made =
      first.invoke("import_markdown", R"({"title":"Shared","markdown":"Before the edits.\n"})");
  const std::string id = text_member(made, "id");
  const auto* blocks = member(made, "blocks");
  ASSERT_TRUE(blocks && blocks->is_array() && !blocks->as_array().empty());
  const std::string block = text_member(blocks->as_array()[0], "id");
  ASSERT_NO_FATAL_FAILURE(first.sign_in());
  ASSERT_NO_FATAL_FAILURE(second.start());
  ASSERT_NO_FATAL_FAILURE(second.sign_in());
  ASSERT_TRUE(second.has_document(id));
  const auto before = first.documents();
  ASSERT_EQ(second.documents(), before);

  const std::string workspace = sync_.workspace_of("user_1").value_or("");
  ASSERT_FALSE(workspace.empty());
  auto stored = [&] { return sync_.changes(workspace).size(); };
  const std::size_t stored_before = stored();
  orbel::testing::SyncFault hold;
  hold.operation = orbel::testing::SyncOperation::Push;
  hold.count = 1'000'000;
  sync_.inject(hold);
  const std::string first_text = "Edited on the first device.";
  const std::string second_text = "Edited on the second device.";
  ASSERT_NO_FATAL_FAILURE(first.edit(id, block, first_text));
  ASSERT_NO_FATAL_FAILURE(second.edit(id, block, second_text));
  sync_.clear_faults();

  // Both edits reach the service (the workers retry after their backoff); then each device
  // refreshes until a refresh adds nothing more to the service.
  ASSERT_TRUE(orbel::testing::eventually([&] { return stored() >= stored_before + 2; },
                                         std::chrono::seconds(60),
                                         std::chrono::milliseconds(500)));
  bool settled = false;
  for (int attempt = 0; attempt < 3 && !settled; ++attempt) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t last = stored();
    for (Device* device : {&first, &second}) {
      ASSERT_NO_FATAL_FAILURE(device->restart_and_sign_in());
    }
    settled = stored() == last;
  }
  ASSERT_TRUE(settled) << "the devices kept pushing";

  const auto on_first = first.documents();
  EXPECT_EQ(second.documents(), on_first);
  std::vector<std::string> copies;
  for (const auto& [document_id, text] : on_first) {
    if (!before.contains(document_id)) copies.push_back(document_id);
  }
  ASSERT_EQ(copies.size(), 1u) << "one conflict copy";
  ASSERT_TRUE(on_first.contains(id));
  const std::string& in_document = on_first.at(id);
  const std::string& in_copy = on_first.at(copies.front());
  ASSERT_TRUE(in_document == first_text + "\n" || in_document == second_text + "\n")
      << in_document;
  const std::string& other = in_document == first_text + "\n" ? second_text : first_text;
  // The copy opens with the conflict notice and holds the other edit after it.
  EXPECT_TRUE(in_copy.ends_with("\n" + other + "\n")) << in_copy;
}

}  // namespace
}  // namespace orbel::e2e
