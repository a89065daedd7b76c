// Devices killed in the middle of their sync rounds: two real programs of one account share one
// sync service that runs as a process of its own. Each device keeps creating and editing its own
// documents through the socket while the test kills one of them with SIGKILL at the moment the
// service sees a chosen request of a round (registration, key, pull, push or acknowledgement),
// restarts it and signs in again (credentials live only in memory). Once the edits stop and the
// service has been quiet, every device is restarted and signed in (the sign-in's cycle pulls what
// its worker would only fetch minutes later) and must hold the same documents with the same
// texts, each acknowledged edit among them.
//
// The run is seeded: KEZ_ORBEL_E2E_SYNC_KILL_SEED=N replays one seed,
// KEZ_ORBEL_E2E_SYNC_KILL_SEEDS=N runs N seeds (one by default), and a failing seed prints
// itself.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account/fake_account_service.hpp"
#include "e2e_process.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/testing/fake_sync_control.hpp"
#include "orbel/testing/wait.hpp"

namespace orbel::e2e {
namespace {

using orbel::testing::FakeSyncControl;
using orbel::testing::FakeSyncEndpoint;
using orbel::testing::FakeSyncProcess;
using orbel::testing::SyncOperation;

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

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::uint64_t environment_number(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return std::strtoull(value, nullptr, 10);
}

// The first block of a document as its owner last saw it.
struct OwnedDocument {
  std::string id;
  std::string block_id;
  std::string acknowledged;  // the text of the last edit, which answered success
};

// One installation with an account service of its own (the same user as every other device's),
// so that one device's sign-in does not replace the token another device holds.
class Device {
 public:
  Device(std::string name, const std::string& root, const FakeSyncEndpoint& sync)
      : name_(std::move(name)), scratch_(root), control_(sync) {
    std::filesystem::create_directories(root + "/data");
    std::filesystem::create_directories(root + "/runtime");
    const std::string trust = root + "/trusted.pem";
    std::ofstream(trust, std::ios::binary) << read_text(account_.ca_file())
                                           << read_text(sync.ca_file);
    env_ = {{"XDG_DATA_HOME", root + "/data"},
            {"XDG_RUNTIME_DIR", root + "/runtime"},
            {"KEZ_ORBEL_ACCOUNT_ORIGIN", account_.origin()},
            {"KEZ_ORBEL_GATEWAY_URL", account_.origin()},
            {"KEZ_ORBEL_E2E_ACCOUNT_CA_FILE", trust},
            {"KEZ_ORBEL_SYNC_URL", sync.origin},
            {"KEZ_ORBEL_PERFORMANCE_SESSION", std::nullopt},
            {"KEZ_ORBEL_PERFORMANCE_MODE", std::nullopt},
            {"KEZ_ORBEL_PERFORMANCE_OUTPUT", std::nullopt},
            {"KEZ_ORBEL_PERFORMANCE_APP_DATA", std::nullopt}};
    std::lock_guard lock(account_.state().mutex);
    account_.state().on_token_issued = [this](const std::string& token, const std::string& user) {
      if (auto accepted = control_.accept_token(token, user); !accepted) {
        ADD_FAILURE() << "the sync service did not take the token: " << accepted.error();
      }
    };
  }

  ~Device() {
    program_.reset();
    std::lock_guard lock(account_.state().mutex);
    account_.state().on_token_issued = nullptr;
  }

  const std::string& name() const { return name_; }
  bool up() const { return program_ != nullptr; }

  // Starts the program and waits until it answers on its socket; a killed predecessor may have
  // left its socket and token files behind.
  void start() {
    program_ = std::make_unique<Process>(std::vector<std::string>{KEZ_ORBEL_TEST_CA_EXECUTABLE},
                                         env_, scratch_);
    ASSERT_TRUE(eventually([&] {
      return !program_->running() || call("bootstrap_workspace", "{}").code == 0;
    })) << name_ << " does not answer";
    ASSERT_TRUE(program_->running()) << name_ << ": " << program_->stderr_text();
  }

  void kill() {
    program_->signal(SIGKILL);
    EXPECT_EQ(program_->wait(), 128 + SIGKILL);
    program_.reset();
  }

  void stop() {
    program_->signal(SIGTERM);
    EXPECT_EQ(program_->wait(), 0) << name_ << ": " << program_->stderr_text();
    program_.reset();
  }

  Output call(const std::string& command, const std::string& arguments) {
    return run_to_end({ORBEL_IPC_EXECUTABLE, "invoke", command, arguments}, env_, scratch_);
  }

  // The command's answer, or nothing when it failed.
  std::optional<core::JsonValue> answer(const std::string& command,
                                        const std::string& arguments) {
    const Output out = call(command, arguments);
    if (out.code != 0) return std::nullopt;
    auto parsed = core::parse_json(out.out);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }

  void sign_in() {
    const auto flow = answer("start_account_login", R"({"allowAccountSwitch":false})");
    ASSERT_TRUE(flow) << name_ << ": no login flow";
    const std::string args = R"({"flowId":)" + json_text(text_member(*flow, "flowId")) +
                             R"(,"phone":"13800000000")";
    ASSERT_TRUE(answer("request_account_login_code", args + "}")) << name_;
    const auto view = answer("verify_account_login_code", args + R"(,"code":"123456"})");
    ASSERT_TRUE(view) << name_ << ": the sign-in failed";
    ASSERT_EQ(text_member(*view, "status"), "authenticated") << name_;
  }

  // Every document's blocks, their texts joined by newlines, by document id.
  std::map<std::string, std::string> documents() {
    std::map<std::string, std::string> out;
    const auto bootstrap = answer("bootstrap_workspace", "{}");
    EXPECT_TRUE(bootstrap) << name_ << ": no workspace";
    if (!bootstrap) return out;
    const auto* listed = member(*bootstrap, "documents");
    if (listed == nullptr || !listed->is_array()) return out;
    for (const auto& summary : listed->as_array()) {
      const std::string id = text_member(summary, "id");
      const auto document = answer("get_document", R"({"documentId":)" + json_text(id) + "}");
      EXPECT_TRUE(document) << name_ << ": " << id << " is listed but cannot be read";
      if (!document) continue;
      std::string text;
      if (const auto* blocks = member(*document, "blocks"); blocks && blocks->is_array()) {
        for (const auto& block : blocks->as_array()) text += text_member(block, "content") + "\n";
      }
      out[id] = text;
    }
    return out;
  }

  std::vector<OwnedDocument> owned;

 private:
  std::string name_;
  std::string scratch_;
  desktop::account::testing::FakeAccountService account_;
  FakeSyncControl control_;
  Environment env_;
  std::unique_ptr<Process> program_;
};

class SyncKillEndToEnd : public ::testing::Test {
 protected:
  TempDir scratch_;
};

// The moments of a round a device is killed at: just after the service saw this request.
constexpr SyncOperation kKillPoints[] = {SyncOperation::RegisterDevice, SyncOperation::RecoveryKey,
                                         SyncOperation::Pull, SyncOperation::Push,
                                         SyncOperation::Ack};

std::size_t count_of(FakeSyncControl& control, SyncOperation operation) {
  auto counts = control.request_counts();
  if (!counts) return 0;
  const auto found = counts->find(operation);
  return found == counts->end() ? 0 : found->second;
}

void run_seed(const std::string& root, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };

  FakeSyncProcess sync(ORBEL_FAKE_SYNC_PROGRAM);
  FakeSyncControl& control = sync.control();
  std::vector<std::unique_ptr<Device>> devices;
  for (const char* name : {"first", "second"}) {
    devices.push_back(std::make_unique<Device>(name, root + "/" + name, sync.endpoint()));
    ASSERT_NO_FATAL_FAILURE(devices.back()->start());
    ASSERT_NO_FATAL_FAILURE(devices.back()->sign_in());
  }

  int kills = 0;
  int written = 0;
  const int steps = 24;
  for (int step = 0; step < steps; ++step) {
    Device& device = *devices[pick(devices.size())];
    if (!device.up()) {
      ASSERT_NO_FATAL_FAILURE(device.start());
      ASSERT_NO_FATAL_FAILURE(device.sign_in());
    }
    const std::string text = device.name() + " text " + std::to_string(++written);
    if (device.owned.empty() || chance(0.3)) {
      const auto made = device.answer(
          "import_markdown", R"({"title":)" + json_text(device.name() + " " + std::to_string(step)) +
                                 R"(,"markdown":)" + json_text(text + "\n") + "}");
      ASSERT_TRUE(made) << device.name() << " did not create a document";
      const auto* blocks = member(*made, "blocks");
      ASSERT_TRUE(blocks && blocks->is_array() && !blocks->as_array().empty());
      device.owned.push_back(
          {text_member(*made, "id"), text_member(blocks->as_array()[0], "id"), text + "\n"});
    } else {
      OwnedDocument& owned = device.owned[pick(device.owned.size())];
      const auto current =
          device.answer("get_document", R"({"documentId":)" + json_text(owned.id) + "}");
      ASSERT_TRUE(current) << device.name() << " lost " << owned.id;
      const auto* blocks = member(*current, "blocks");
      ASSERT_TRUE(blocks && blocks->is_array() && !blocks->as_array().empty());
      const std::string hash = text_member(blocks->as_array()[0], "contentHash");
      const Output edited = device.call(
          "update_block", R"({"documentId":)" + json_text(owned.id) + R"(,"blockId":)" +
                              json_text(owned.block_id) + R"(,"content":)" + json_text(text) +
                              R"(,"expectedHash":)" + json_text(hash) + "}");
      ASSERT_EQ(edited.code, 0) << device.name() << ": " << edited.out << edited.err;
      owned.acknowledged = text + "\n";
    }

    // Now and then the device that just edited dies in the round its edit starts.
    if (chance(0.3)) {
      const SyncOperation point = kKillPoints[pick(std::size(kKillPoints))];
      const std::size_t before = count_of(control, point);
      orbel::testing::eventually([&] { return count_of(control, point) > before; },
                                 std::chrono::seconds(4), std::chrono::milliseconds(2));
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(25)));
      device.kill();
      ++kills;
      // Sometimes the other device goes on alone for a while.
      if (chance(0.5)) {
        ASSERT_NO_FATAL_FAILURE(device.start());
        ASSERT_NO_FATAL_FAILURE(device.sign_in());
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(300)));
    }
  }
  for (auto& device : devices) {
    if (!device->up()) {
      ASSERT_NO_FATAL_FAILURE(device->start());
      ASSERT_NO_FATAL_FAILURE(device->sign_in());
    }
  }

  const std::string workspace = [&] {
    auto found = control.workspace_of("user_1");
    return found && *found ? **found : std::string();
  }();
  ASSERT_FALSE(workspace.empty());
  auto stored = [&]() -> std::size_t {
    auto changes = control.changes(workspace);
    return changes ? changes->size() : 0;
  };
  // Quiet: the service's change count holds still for three worker ticks; then every device
  // refreshes through a restart and a sign-in, and the count must still hold (else again).
  bool settled = false;
  for (int attempt = 0; attempt < 4 && !settled; ++attempt) {
    std::size_t last = stored();
    int still = 0;
    for (int poll = 0; poll < 40 && still < 3; ++poll) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const std::size_t now = stored();
      still = now == last ? still + 1 : 0;
      last = now;
    }
    for (auto& device : devices) {
      device->stop();
      ASSERT_NO_FATAL_FAILURE(device->start());
      ASSERT_NO_FATAL_FAILURE(device->sign_in());
    }
    settled = stored() == last;
  }
  ASSERT_TRUE(settled) << "the devices kept pushing";

  const auto reference = devices[0]->documents();
  for (std::size_t i = 1; i < devices.size(); ++i) {
    EXPECT_EQ(devices[i]->documents(), reference)
        << devices[i]->name() << " differs from " << devices[0]->name();
  }
  for (const auto& device : devices) {
    for (const OwnedDocument& owned : device->owned) {
      const auto found = reference.find(owned.id);
      ASSERT_NE(found, reference.end()) << device->name() << "'s " << owned.id << " was lost";
      EXPECT_EQ(found->second, owned.acknowledged) << device->name() << "'s " << owned.id;
    }
  }
  ::testing::Test::RecordProperty("kills", kills);
  for (auto& device : devices) device->stop();
}

// Credentials live in memory only, so a restarted device signs in again; that sign-in brings it
// what another device pushed while it was down, without waiting minutes for its worker.
// `view_session_first`: the restarted device's front end asks for the session view before the
// user signs in, as the real one does at start.
void restart_and_sign_in(const std::string& root, bool view_session_first) {
  FakeSyncProcess sync(ORBEL_FAKE_SYNC_PROGRAM);
  Device first("first", root + "/first", sync.endpoint());
  Device second("second", root + "/second", sync.endpoint());
  for (Device* device : {&first, &second}) {
    ASSERT_NO_FATAL_FAILURE(device->start());
    ASSERT_NO_FATAL_FAILURE(device->sign_in());
  }
  second.kill();
  const auto made = first.answer("import_markdown", R"({"title":"While away","markdown":"x\n"})");
  ASSERT_TRUE(made);
  const std::string id = text_member(*made, "id");
  auto workspace = sync.control().workspace_of("user_1");
  ASSERT_TRUE(workspace && *workspace);
  ASSERT_TRUE(orbel::testing::eventually(
      [&] {
        auto changes = sync.control().changes(**workspace);
        if (!changes) return false;
        for (const auto& change : *changes) {
          if (change.document_id == id) return true;
        }
        return false;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(200)));
  ASSERT_NO_FATAL_FAILURE(second.start());
  if (view_session_first) {
    ASSERT_TRUE(second.answer("get_account_session", "{}"));
  }
  ASSERT_NO_FATAL_FAILURE(second.sign_in());
  EXPECT_TRUE(second.answer("get_document", R"({"documentId":)" + json_text(id) + "}"));
  first.stop();
  second.stop();
}

TEST_F(SyncKillEndToEnd, ASignInAfterARestartPullsWhatTheOtherDevicePushedMeanwhile) {
  restart_and_sign_in(scratch_.path(), false);
}

// The session view at start (no credentials yet) runs the workspace switch, whose sync steps fail
// for want of a token, and binds the workspace; the sign-in that follows must not keep that
// binding, or nothing is pulled until the worker's next timed round (up to 300 s).
TEST_F(SyncKillEndToEnd, ASignInAfterASessionViewAtStartPullsToo) {
  restart_and_sign_in(scratch_.path(), true);
}

// A second device whose guest holds a document of its own claims into the account's existing
// workspace; the first pull brings the account's Inbox, and this device's blank, never-edited
// Inbox goes, though the database holds more than it: no second blank document reaches either
// device.
TEST_F(SyncKillEndToEnd, AGuestWithContentBringsNoSecondBlankInbox) {
  FakeSyncProcess sync(ORBEL_FAKE_SYNC_PROGRAM);
  Device first("first", scratch_.path() + "/first", sync.endpoint());
  Device second("second", scratch_.path() + "/second", sync.endpoint());
  ASSERT_NO_FATAL_FAILURE(first.start());
  ASSERT_NO_FATAL_FAILURE(first.sign_in());
  ASSERT_NO_FATAL_FAILURE(second.start());
  ASSERT_TRUE(second.answer("import_markdown", R"({"title":"Guest","markdown":"g\n"})"));
  ASSERT_NO_FATAL_FAILURE(second.sign_in());
  // The workspace names the Inbox it now holds, not the one its first pull retired.
  {
    const auto bootstrap = second.answer("bootstrap_workspace", "{}");
    ASSERT_TRUE(bootstrap);
    const std::string inbox = text_member(*bootstrap, "inboxDocumentId");
    EXPECT_TRUE(second.documents().contains(inbox)) << inbox;
    const auto* active = member(*bootstrap, "activeDocument");
    EXPECT_TRUE(active != nullptr && text_member(*active, "id") == inbox);
  }
  // Each device's restart and sign-in runs a cycle: the second pushes, then the first pulls.
  for (Device* device : {&second, &first}) {
    device->stop();
    ASSERT_NO_FATAL_FAILURE(device->start());
    ASSERT_NO_FATAL_FAILURE(device->sign_in());
  }
  for (Device* device : {&first, &second}) {
    int blank = 0;
    for (const auto& [id, text] : device->documents()) blank += text == "\n" ? 1 : 0;
    EXPECT_EQ(blank, 1) << device->name() << " holds more than its Inbox blank";
  }
  first.stop();
  second.stop();
}

TEST_F(SyncKillEndToEnd, DevicesKilledDuringRoundsEndEqualWithEveryAcknowledgedEdit) {
  std::vector<std::uint64_t> seeds;
  if (const std::uint64_t one = environment_number("KEZ_ORBEL_E2E_SYNC_KILL_SEED", 0); one != 0) {
    seeds.push_back(one);
  } else {
    const std::uint64_t count = environment_number("KEZ_ORBEL_E2E_SYNC_KILL_SEEDS", 1);
    std::random_device entropy;
    for (std::uint64_t i = 0; i < count; ++i) seeds.push_back((std::uint64_t{entropy()} << 32) | entropy() | 1);
  }
  for (const std::uint64_t seed : seeds) {
    SCOPED_TRACE("KEZ_ORBEL_E2E_SYNC_KILL_SEED=" + std::to_string(seed));
    run_seed(scratch_.path() + "/seed-" + std::to_string(seed), seed);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace orbel::e2e
