// The local agent commands through the real program's socket: a grant and tasks with proposals
// that an external agent would have made are seeded into the guest workspace while the program
// is stopped (no code of this platform makes them), then listed, read, accepted and rejected,
// and the grant listed and revoked, as the front end would.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e_process.hpp"
#include "local_agents/external_task_seed.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/storage/local_agents/local_agent_grants.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "workspace_profiles/profile_store.hpp"

namespace orbel::e2e {
namespace {

using local_agents_testing::kExternalAgent;
using local_agents_testing::seed_proposal_task;

// nullptr means that the key is absent or `value` is no object; a member holding JSON null still
// gives a pointer. The pointer leads into `value`, so a temporary may be searched only within the
// same full expression.
const core::JsonValue* member(const core::JsonValue& value, std::string_view key) {
  return value.is_object() ? value.as_object().find(key) : nullptr;
}

// The member at a path of keys, or nullptr.
const core::JsonValue* at(const core::JsonValue& value,
                          std::initializer_list<std::string_view> path) {
  const core::JsonValue* node = &value;
  for (std::string_view key : path) {
    if (node == nullptr) return nullptr;
    node = member(*node, key);
  }
  return node;
}

// The marker "(none)" stands for a missing or non-string member, so a failed lookup shows up in a
// comparison instead of crashing the test.
std::string text_of(const core::JsonValue* value) {
  return value != nullptr && value->is_string() ? value->as_string() : std::string("(none)");
}

// Runs the program and the command-line client with one shared env_, so both see the same data and
// runtime directories. A test alternates start() and stop() on the same data_, which carries the
// workspace from one run to the next.
class LocalAgentsEndToEnd : public ::testing::Test {
 protected:
  // The empty optionals remove variables that the test run itself may have inherited.
  LocalAgentsEndToEnd()
      : data_(scratch_.path() + "/data"),
        runtime_(scratch_.path() + "/runtime"),
        env_{{"XDG_DATA_HOME", data_},
             {"XDG_RUNTIME_DIR", runtime_},
             {"KEZ_ORBEL_PERFORMANCE_SESSION", std::nullopt},
             {"KEZ_ORBEL_PERFORMANCE_MODE", std::nullopt}} {
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(runtime_);
  }

  std::string guest() const { return data_ + "/com.kez.orbel/profiles/guest"; }

  std::unique_ptr<Process> start() {
    auto process = std::make_unique<Process>(std::vector<std::string>{KEZ_ORBEL_EXECUTABLE}, env_,
                                             scratch_.path());
    const std::string socket = runtime_ + "/com.kez.orbel/ipc.sock";
    const std::string token = runtime_ + "/com.kez.orbel/main.token";
    // Also ends when the process has died, so a crash at start fails at once and not after the
    // whole of kWait.
    const bool up = eventually(
        [&] { return !process->running() || (file_exists(socket) && file_exists(token)); });
    EXPECT_TRUE(up && process->running()) << process->stderr_text();
    return process;
  }

  // Takes ownership and waits for the exit, so the caller can open the database directly
  // afterwards. A child that outlasts the wait fails the check and is killed when `process` is
  // destroyed.
  static void stop(std::unique_ptr<Process> process) {
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(), 0) << process->stderr_text();
  }

  // The answer (or, for a refusal, the error object) of one command.
  core::JsonValue invoke(const std::string& command, const std::string& args, bool ok = true) {
    // Each command is a client process of its own. A refusal must exit with 1 and still print
    // JSON, which is why the output is parsed in both cases.
    const Output out =
        run_to_end({ORBEL_IPC_EXECUTABLE, "invoke", command, args}, env_, scratch_.path());
    EXPECT_EQ(out.code, ok ? 0 : 1) << command << ": " << out.out << out.err;
    auto value = core::parse_json(out.out);
    EXPECT_TRUE(value) << command << ": " << out.out;
    return value ? std::move(*value) : core::JsonValue();
  }

  std::string refusal_code(const std::string& command, const std::string& args) {
    return text_of(member(invoke(command, args, false), "code"));
  }

  // scratch_ must stay declared before data_ and runtime_, and those before env_: members are
  // initialised in this order, and each uses the earlier ones.
  TempDir scratch_;
  std::string data_;
  std::string runtime_;
  Environment env_;
};

TEST_F(LocalAgentsEndToEnd, AnAgentsProposalsAreReadAcceptedAndRejectedAndItsGrantRevoked) {
  auto app = start();
  // The blank line makes two blocks, "alpha" and "beta"; the accepted proposal is later looked for
  // in the first.
  const std::string notes = text_of(
      member(invoke("import_markdown", R"({"title":"Notes","markdown":"alpha\n\nbeta\n"})"), "id"));
  const std::string plan =
      text_of(member(invoke("import_markdown", R"({"title":"Plan","markdown":"gamma\n"})"), "id"));
  stop(std::move(app));

  // What an agent's tool calls would have left behind.
  {
    // Opened for its profile_id, which the grant row below must carry. The enclosing block closes
    // the repository before the program starts again.
    auto profile = desktop::workspace_profiles::open_profile(guest(), std::nullopt);
    ASSERT_TRUE(profile);
    const core::SystemClock clock;
    auto repository =
        storage::open_workspace_database(guest() + "/workspace.sqlite3", false, clock);
    ASSERT_TRUE(repository) << repository.error().debug_string();
    // "own-edit" is the counterexample: it targets the same document as "agent-edit" but has the
    // application's own origin, so the external agent commands must neither list nor open it.
    seed_proposal_task(*repository, "agent-edit", notes, "ALPHA", kExternalAgent);
    seed_proposal_task(*repository, "own-edit", notes, "OWN", core::TaskOriginGateway{});
    seed_proposal_task(*repository, "agent-plan", plan, "GAMMA", kExternalAgent);
    // ?1 and ?2 take the profile id and the hash of the secret. No time of last use is set, which
    // the lastUsedAt check below relies on.
    auto grant = repository->connection().execute(
        "INSERT INTO local_agent_integrations (integration_id, profile_id, label, permission, "
        "secret_hash, created_at, updated_at) VALUES ('grant-1', ?1, 'Helper', 'read_only', ?2, "
        "'2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z')",
        {profile->profile_id, storage::local_agent_secret_hash("secret")});
    ASSERT_TRUE(grant) << grant.error().to_string();
  }
  app = start();

  const core::JsonValue all = invoke("list_external_agent_tasks", "{}");
  ASSERT_TRUE(all.is_array());
  std::vector<std::string> ids;
  for (const core::JsonValue& detail : all.as_array()) {
    ids.push_back(text_of(at(detail, {"task", "id"})));
  }
  // The order counts here: "agent-plan" was seeded after "agent-edit" and is expected first, and
  // "own-edit" must be missing.
  EXPECT_EQ(ids, (std::vector<std::string>{"agent-plan", "agent-edit"}));
  const core::JsonValue of_notes =
      invoke("list_external_agent_tasks", R"({"documentId":")" + notes + R"("})");
  ASSERT_TRUE(of_notes.is_array());
  // Two tasks were seeded for this document, but only "agent-edit" has an external origin.
  EXPECT_EQ(of_notes.as_array().size(), 1u);

  const core::JsonValue read = invoke("get_external_agent_task", R"({"taskId":"agent-edit"})");
  EXPECT_EQ(text_of(at(read, {"task", "status"})), "awaitingReview");
  EXPECT_EQ(refusal_code("get_external_agent_task", R"({"taskId":"own-edit"})"),
            "PERMISSION_DENIED");
  // Knowing the proposal id must not help either: accepting checks the task's origin as reading
  // does.
  EXPECT_EQ(refusal_code("accept_external_agent_proposal",
                         R"({"taskId":"own-edit","proposalId":"proposal-own-edit"})"),
            "PERMISSION_DENIED");

  const core::JsonValue accepted =
      invoke("accept_external_agent_proposal",
             R"({"taskId":"agent-edit","proposalId":"proposal-agent-edit"})");
  // Any string will do for the id; "(none)" would mean that there is none.
  EXPECT_NE(text_of(member(accepted, "changeId")), "(none)");
  // The answer to an acceptance wraps the task detail beside changeId, hence "task" twice; a
  // rejection below answers with the detail itself.
  EXPECT_EQ(text_of(at(accepted, {"task", "task", "status"})), "completed");
  // Read back by a separate command, so the new text must have reached the document and not just
  // the answer.
  const core::JsonValue document = invoke("get_document", R"({"documentId":")" + notes + R"("})");
  const core::JsonValue* blocks = member(document, "blocks");
  ASSERT_TRUE(blocks != nullptr && blocks->is_array() && !blocks->as_array().empty());
  EXPECT_EQ(text_of(member(blocks->as_array()[0], "content")), "ALPHA");

  const core::JsonValue rejected =
      invoke("reject_external_agent_proposal",
             R"({"taskId":"agent-plan","proposalId":"proposal-agent-plan"})");
  // A rejection leaves the task paused, where the acceptance completed it.
  EXPECT_EQ(text_of(at(rejected, {"task", "status"})), "paused");

  // The grant, with the command lines that start this program's bridge.
  const core::JsonValue grants = invoke("list_local_agent_integrations", "{}");
  ASSERT_TRUE(grants.is_array());
  ASSERT_EQ(grants.as_array().size(), 1u);
  const core::JsonValue& grant = grants.as_array()[0];
  EXPECT_EQ(text_of(member(grant, "id")), "grant-1");
  // The expected command line needs the resolved path, because the configured one may be relative
  // or lead through a link.
  const std::string program = std::filesystem::canonical(KEZ_ORBEL_EXECUTABLE).string();
  EXPECT_EQ(text_of(member(grant, "command")), "'" + program + "' mcp --integration 'grant-1'");
  // The member must be absent for an unused grant; a JSON null would fail here.
  EXPECT_EQ(member(grant, "lastUsedAt"), nullptr);
  // The permission is well formed here, so the refusal comes from the command itself and carries a
  // code. "Read_only" below, with its capital, already fails as an argument.
  EXPECT_EQ(refusal_code("create_local_agent_integration",
                         R"({"label":"","permission":"read_review_write"})"),
            "LOCAL_AGENT_UNSUPPORTED");
  const core::JsonValue bad_permission = invoke(
      "create_local_agent_integration", R"({"label":"Codex","permission":"Read_only"})", false);
  EXPECT_EQ(member(bad_permission, "code"), nullptr) << "the shell's argument error, a text";
  EXPECT_TRUE(invoke("revoke_local_agent_integration", R"({"integrationId":"grant-1"})").is_null());
  // The second revocation of the same id must find nothing, which shows that the first took
  // effect.
  EXPECT_EQ(refusal_code("revoke_local_agent_integration", R"({"integrationId":"grant-1"})"),
            "NOT_FOUND");
  const core::JsonValue none = invoke("list_local_agent_integrations", "{}");
  ASSERT_TRUE(none.is_array());
  EXPECT_TRUE(none.as_array().empty());
  stop(std::move(app));

  // The application's own task kept its pending proposal.
  const core::SystemClock clock;
  // Read from the database itself, since get_external_agent_task refuses this task. The program
  // was stopped first, so this is the state it left on disk.
  auto repository = storage::open_workspace_database(guest() + "/workspace.sqlite3", false, clock);
  ASSERT_TRUE(repository);
  auto own_task = storage::get_task_detail(*repository, "own-edit");
  ASSERT_TRUE(own_task);
  // Still pending after the refused acceptance, and after another proposal for the same document
  // was accepted.
  EXPECT_EQ(own_task->proposals[0].status, storage::TaskProposalStatus::Pending);
}

}  // namespace
}  // namespace orbel::e2e
