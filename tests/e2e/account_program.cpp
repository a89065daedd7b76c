/*
 * Runs the program as a child process against in-process fakes and talks to it through the IPC
 * executable. The constructor fills env_ with the directories, fake origins and trust file, and
 * both start() and ipc() pass that same environment on, which is how the two processes meet in one
 * runtime directory. Changes to env_ therefore count only for processes started afterwards.
 * Commands go through invoke_json() and invoke_object(), which record a test failure and still
 * return a usable value.
 */
#include "account_program.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::e2e {
namespace {

// A file that cannot be opened reads as empty, with no error.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One trust file for the program: the authorities of the account and the sync fakes.
std::string write_trust_file(const std::string& directory, const std::string& account_ca,
                             const std::string& sync_ca) {
  const std::string path = directory + "/trusted.pem";
  // PEM blocks may follow one another in one file, so joining the two texts is enough. The stream
  // closes with the statement, so the file is complete when its path is returned.
  std::ofstream(path, std::ios::binary) << read_text(account_ca) << read_text(sync_ca);
  return path;
}

// A value that is no object, a missing key and a member that is no string all give an empty
// string.
std::string text_member(const core::JsonValue& value, std::string_view key) {
  if (!value.is_object()) return {};
  const auto* member = value.as_object().find(key);
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

}  // namespace

// Call it before start(): a running program keeps its old directories. For "user_2" the data goes
// to "user_2/data" under the scratch directory, and the files of an earlier device stay where they
// are.
void AccountProgramTest::use_new_device(const std::string& user) {
  const std::string root = scratch_.path() + "/" + user;
  data_ = root + "/data";
  runtime_ = root + "/runtime";
  std::filesystem::create_directories(data_);
  std::filesystem::create_directories(runtime_);
  env_["XDG_DATA_HOME"] = data_;
  env_["XDG_RUNTIME_DIR"] = runtime_;
  std::lock_guard lock(service_.state().mutex);
  service_.state().user_id = user;
}

// Relies on the declaration order in the class: scratch_, service_ and sync_ come before data_,
// runtime_ and env_, so their paths and origins exist when these are built. The trust file is
// written during this initialization too.
AccountProgramTest::AccountProgramTest()
    : data_(scratch_.path() + "/data"),
      runtime_(scratch_.path() + "/runtime"),
      env_{{"XDG_DATA_HOME", data_},
           {"XDG_RUNTIME_DIR", runtime_},
           {"KEZ_ORBEL_ACCOUNT_ORIGIN", service_.origin()},
           {"KEZ_ORBEL_GATEWAY_URL", service_.origin()},
           {"KEZ_ORBEL_E2E_ACCOUNT_CA_FILE",
            write_trust_file(scratch_.path(), service_.ca_file(), sync_.ca_file())},
           {"KEZ_ORBEL_SYNC_URL", sync_.origin()},
           {"KEZ_ORBEL_PERFORMANCE_SESSION", std::nullopt},
           {"KEZ_ORBEL_PERFORMANCE_MODE", std::nullopt},
           {"KEZ_ORBEL_PERFORMANCE_OUTPUT", std::nullopt},
           {"KEZ_ORBEL_PERFORMANCE_APP_DATA", std::nullopt}} {
  std::filesystem::create_directories(data_);
  std::filesystem::create_directories(runtime_);
  // The sync service accepts each token as the account service hands it out.
  std::lock_guard lock(service_.state().mutex);
  // The callback holds `this` and uses sync_, so the destructor has to clear it while sync_ is
  // still alive.
  service_.state().on_token_issued = [this](const std::string& token, const std::string& user) {
    sync_.accept_token(token, user);
  };
}

AccountProgramTest::~AccountProgramTest() {
  // The account service's threads may outlive the sync fake, which goes first.
  std::lock_guard lock(service_.state().mutex);
  service_.state().on_token_issued = nullptr;
}

std::unique_ptr<Process> AccountProgramTest::start() {
  auto process = std::make_unique<Process>(std::vector<std::string>{KEZ_ORBEL_TEST_CA_EXECUTABLE},
                                           env_, scratch_.path());
  const std::string dir = runtime_ + "/com.kez.orbel";
  // The wait also ends when the program exits, so a crash at startup is reported at once instead
  // of after the full wait. That is why running() is asked again below.
  const bool up = eventually([&] {
    return !process->running() ||
           (file_exists(dir + "/ipc.sock") && file_exists(dir + "/main.token"));
  });
  // A failure here does not stop the test, and the process is returned either way; callers should
  // check running() before they go on.
  EXPECT_TRUE(up && process->running()) << process->stderr_text();
  return process;
}

Output AccountProgramTest::ipc(std::vector<std::string> args) {
  // The executable becomes the first argument, as run_to_end() takes the whole command line in one
  // list.
  args.insert(args.begin(), ORBEL_IPC_EXECUTABLE);
  return run_to_end(std::move(args), env_, scratch_.path());
}

core::JsonValue AccountProgramTest::invoke_json(const std::string& command,
                                                const std::string& arguments) {
  const Output out = ipc({"invoke", command, arguments});
  // A failing exit code is recorded, but its output is still parsed and returned.
  EXPECT_EQ(out.code, 0) << command << ": " << out.out << out.err;
  auto parsed = core::parse_json(out.out);
  if (!parsed) {
    ADD_FAILURE() << command << " answered " << out.out;
    // An empty object lets the caller go on: text_member() then finds nothing and gives an empty
    // string.
    return core::JsonValue(core::JsonObject{});
  }
  return std::move(*parsed);
}

core::JsonObject AccountProgramTest::invoke_object(const std::string& command,
                                                   const std::string& arguments) {
  core::JsonValue value = invoke_json(command, arguments);
  if (!value.is_object()) {
    ADD_FAILURE() << command << " answered " << core::json_value_to_string(value);
    return {};
  }
  return value.as_object();
}

void AccountProgramTest::sign_in() {
  const auto flow = invoke_json("start_account_login", R"({"allowAccountSwitch":false})");
  // `args` stays without its closing brace, as two requests share this beginning: the code request
  // adds "}", and the verification adds the code member and then the brace.
  std::string args = R"({"flowId":)";
  core::write_json_string(args, text_member(flow, "flowId"));
  args += R"(,"phone":"13800000000")";
  invoke_json("request_account_login_code", args + "}");
  const auto view = invoke_json("verify_account_login_code", args + R"(,"code":"123456"})");
  // ASSERT returns from this method only, so a test that must stop here has to wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(text_member(view, "status"), "authenticated") << core::json_value_to_string(view);
}

}  // namespace orbel::e2e
