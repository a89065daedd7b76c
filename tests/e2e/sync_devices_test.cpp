// Two devices of one account, each a real program with its own data directory, syncing through
// the fake sync service: the second device's first sign-in brings it the first device's
// documents, and a document made on the second reaches the first through the workers' rounds
// (the second's pushes it at once; the first's pulls it with its own next change).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "account_program.hpp"
#include "e2e_process.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/testing/wait.hpp"

namespace orbel::e2e {
namespace {

std::string text_member(const core::JsonValue& value, std::string_view key) {
  if (!value.is_object()) return {};
  const auto* member = value.as_object().find(key);
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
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

}  // namespace
}  // namespace orbel::e2e
