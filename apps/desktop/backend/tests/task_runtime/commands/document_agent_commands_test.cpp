// The document agent command bodies over a stored workspace: a preflight that stores nothing, a
// start that checks the confirmed preflight again before it stores the task and begins the loop,
// a resume of the task's latest run, and the re-check of a task that stopped on its resources.
// The loop is the real driver on a scripted model.

#include "task_runtime/commands/document_agent_commands_internal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/errors.hpp"
#include "orbel/core/document/change_set.hpp"
#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/tasks/agent_runs.hpp"
#include "orbel/storage/tasks/resource_selections.hpp"
#include "task_runtime/document_agent/document_agent_test_support.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using agent::testing::must;
using agent::testing::tool_turn_reply;
using core::DocumentAgentDeliveryMode;

// A single tool call that hands in the answer, which is enough for the loop to finish in one model
// turn with the outcome "answerReady".
std::string submit_answer_reply() {
  return tool_turn_reply(
      {{"call-1", "submit_answer", R"({"answer":"Ada agreed to the plan.","citations":[]})"}});
}

// ASSERT macros need a function returning void and leave just that function, so after a mismatch
// here the calling test still goes on with its next statement.
template <class T>
void expect_refused(const commands::Result<T>& result, std::string_view code,
                    std::string_view message) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, code);
  EXPECT_EQ(result.error().message, message);
}

// DOCUMENT_AGENT_INTERNAL with its recorded diagnostic named at the end of the message.
template <class T>
void expect_internal(const commands::Result<T>& result) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "DOCUMENT_AGENT_INTERNAL");
  // Checked before the dereference below. The id differs from run to run, so the expected message
  // is put together from the id in the error itself.
  ASSERT_TRUE(result.error().diagnostic_id.has_value());
  EXPECT_EQ(result.error().message, std::string(kDocumentAgentInternalMessage) + "（诊断编号：" +
                                        *result.error().diagnostic_id + "）");
}

// For refusals whose wording is not fixed by the test; the message is printed when the code
// differs.
template <class T>
void expect_code(const commands::Result<T>& result, std::string_view code) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, code) << result.error().message;
}

// The command bodies get their two outside dependencies as functions: fetch() answers with
// overview_, and run_loop() passes on to the real driver. Tests steer them through overview_ and
// the model's scripted replies, and read fetches_ and actions_ to see how far a command got before
// it stopped.
class DocumentAgentCommandsTest : public ::testing::Test {
 protected:
  commands::AppState& state() { return services_.state; }

  // The overview fetch, counting its calls.
  FetchAgentOverview fetch() {
    // Reads overview_ when it is called, not when it is created, so a test may replace the
    // overview, or put an error in its place, between two commands.
    return [this]() -> account::AccountResult<account::GatewayOverview> {
      ++fetches_;
      return overview_;
    };
  }

  RunDocumentAgentLoop run_loop() {
    return [this](const account::GatewayOverview& overview, const DocumentAgentLoopAction& action) {
      // Recorded before the loop runs, so a run that ends in an error still leaves its action
      // behind. An empty actions_ therefore means that the loop was not reached at all.
      actions_.push_back(action);
      return run_document_agent_loop(services_, overview, action);
    };
  }

  // The spaces around the document id and the instruction are deliberate: the preflight has to
  // trim them, and confirmed() sends the trimmed forms.
  PreflightDocumentAgentArguments preflight_arguments() {
    return PreflightDocumentAgentArguments{" d1 ",
                                           " Who agreed to the plan? ",
                                           std::nullopt,
                                           {"s1"},
                                           core::ResourceRetrievalPolicy::SearchFirst,
                                           std::nullopt,
                                           DocumentAgentDeliveryMode::Answer};
  }

  DocumentAgentPreflight preflight() {
    // This returns a value, so it cannot use ASSERT. It throws instead, which the test framework
    // reports as a failure of the running test.
    auto preflight = preflight_document_agent_task_body(state(), preflight_arguments(), fetch());
    if (!preflight) throw std::runtime_error(preflight.error().message);
    return std::move(*preflight);
  }

  // The start as the front end sends it back from a confirmed preflight.
  static StartDocumentAgentResourceTaskArguments confirmed(const DocumentAgentPreflight& p) {
    // Everything the preflight decided is copied from p, while the document id, the instruction
    // and the source ids are written out again. Those must stay in step with
    // preflight_arguments(), or the start describes a different request from the one confirmed.
    return StartDocumentAgentResourceTaskArguments{p.proposed_task_id,
                                                   p.frozen_at,
                                                   "d1",
                                                   "Who agreed to the plan?",
                                                   static_cast<std::int64_t>(p.expected_revision),
                                                   p.anchor.block_id,
                                                   p.anchor.hash,
                                                   {"s1"},
                                                   p.retrieval_policy,
                                                   p.coverage_schema,
                                                   p.delivery_mode,
                                                   p.scope_hash,
                                                   p.selection_hash,
                                                   p.manifest_hash};
  }

  // The table name is joined into the SQL, and the result is dereferenced without a check, so pass
  // just the name of an existing table.
  std::int64_t count(const std::string& table) {
    return *world_.repository().connection().query_one(
        "SELECT count(*) FROM " + table, {},
        [](const storage::Row& row) { return row.column_i64(0); });
  }

  void exec(const std::string& sql) {
    // Throwing keeps a setup statement that failed from letting a test pass on data that was never
    // written.
    if (!world_.repository().connection().execute(sql)) throw std::runtime_error("sql: " + sql);
  }

  // The user edits block `index` of d1 through the test's own connection.
  void edit_block(std::size_t index, const std::string& text) {
    // The base revision and the block's hash come from a fresh read, so the change set fits the
    // stored document and commits. Afterwards, a preflight made earlier describes an older
    // document.
    const core::Document d = must(storage::require_document(world_.repository(), "d1"));
    core::BlockContent replacement;
    replacement.content = text;
    core::ChangeSet change;
    change.id = core::new_uuid_v7_string();
    change.workspace_id = d.workspace_id;
    change.document_id = d.id;
    change.base_revision = d.revision;
    change.operations = {
        core::ReplaceBlock{d.blocks[index].id, d.blocks[index].content_hash, replacement}};
    change.created_at = world_.clock().now();
    change.device_id = world_.repository().default_device_id();
    must(storage::commit_change_set(world_.repository(), change));
  }

  // A started task whose first run stopped, interrupted for quota; answers its id.
  std::string interrupted_task() {
    world_.model().fail(account::AccountErrorKind::AgentQuotaExceeded);
    const DocumentAgentPreflight p = preflight();
    // An interrupted run comes back as an error even though the task and its run are already
    // stored, so a successful result here is the unwanted case.
    if (start_document_agent_resource_task_body(state(), confirmed(p), fetch(), run_loop())) {
      throw std::runtime_error("the run was not interrupted");
    }
    // Taken from the preflight, as the refused start returns no step to read the id from.
    return p.proposed_task_id;
  }

  // Declared before services_, which is initialised from it: members are constructed in the order
  // of their declaration.
  testing::DocumentAgentWorld world_;
  DocumentAgentLoopServices services_ = world_.services();
  account::AccountResult<account::GatewayOverview> overview_ = testing::overview_with();
  // Counts over the whole test, preflights included; a test that wants the fetches of later
  // commands alone sets it back to 0.
  int fetches_ = 0;
  std::vector<DocumentAgentLoopAction> actions_;
};

// A rough check of the text form xxxxxxxx-xxxx-7xxx-xxxx-xxxxxxxxxxxx: 36 characters, hyphens at
// positions 8 and 23, and the version digit at 14. The other characters are not looked at.
bool is_uuid_v7_text(const std::string& id) {
  return id.size() == 36 && id[14] == '7' && id[8] == '-' && id[23] == '-';
}

TEST_F(DocumentAgentCommandsTest, PreflightProposesANewTaskAndStoresNothing) {
  const DocumentAgentPreflight p = preflight();
  EXPECT_TRUE(is_uuid_v7_text(p.proposed_task_id)) << p.proposed_task_id;
  // The test's clock is not moved between the two calls, so the times can be compared exactly.
  EXPECT_EQ(p.frozen_at, world_.clock().now());
  // The instruction went in with spaces around it and comes out trimmed.
  EXPECT_EQ(p.proposed.task.scope.instruction, "Who agreed to the plan?");
  EXPECT_EQ(p.anchor.block_id, "d1-b2");
  // Checked here because the second preflight at the end of the test fetches again.
  EXPECT_EQ(fetches_, 1);
  EXPECT_EQ(count("tasks"), 0);
  // Each preflight proposes its own task.
  EXPECT_NE(preflight().proposed_task_id, p.proposed_task_id);
}

TEST_F(DocumentAgentCommandsTest, PreflightRefusals) {
  auto arguments = preflight_arguments();
  // Blank rather than empty: the id is judged after trimming.
  arguments.document_id = " ";
  expect_code(preflight_document_agent_task_body(state(), arguments, fetch()),
              "INVALID_DOCUMENT_TASK");
  arguments = preflight_arguments();
  // Seventeen entries that all name the same file are still too many, so duplicates are not folded
  // together before the limit is applied.
  arguments.source_file_ids = std::vector<std::string>(17, "s1");
  expect_code(preflight_document_agent_task_body(state(), arguments, fetch()),
              "SOURCE_CONTEXT_TOO_LARGE");
  // The input rules run before the overview is fetched.
  EXPECT_EQ(fetches_, 0);

  // A failed fetch has to reach the caller as the account error it is, not as an error of the
  // preflight.
  overview_ = std::unexpected(account::AccountErrorKind::GatewayUnavailable);
  expect_code(preflight_document_agent_task_body(state(), preflight_arguments(), fetch()),
              account::account_command_error(account::AccountErrorKind::GatewayUnavailable).code);
  EXPECT_EQ(count("tasks"), 0);
}

TEST_F(DocumentAgentCommandsTest, StartOfTheConfirmedPreflightStoresTheTaskAndBeginsTheLoop) {
  const DocumentAgentPreflight p = preflight();
  // Queued before the start, because the loop runs inside that call and asks the model for its
  // turn there.
  world_.model().reply(submit_answer_reply());
  auto step = start_document_agent_resource_task_body(state(), confirmed(p), fetch(), run_loop());
  ASSERT_TRUE(step) << step.error().message;
  EXPECT_EQ(step->outcome, "answerReady");
  EXPECT_EQ(step->task.task.task_id, p.proposed_task_id);
  // Exactly one action, a begin with the id the preflight proposed: the start keeps that id
  // instead of making a new one.
  ASSERT_EQ(actions_.size(), 1u);
  EXPECT_EQ(actions_[0], DocumentAgentLoopAction(BeginDocumentAgentRun{p.proposed_task_id}));
  // The task was stored with the selection the preflight froze.
  auto selection = must(
      storage::load_task_resource_selection(world_.repository().connection(), p.proposed_task_id));
  ASSERT_TRUE(selection.has_value());
  EXPECT_EQ(*selection, p.proposed.selection);
}

TEST_F(DocumentAgentCommandsTest, StartRefusesWhatNoLongerMatchesAndStoresNothing) {
  const DocumentAgentPreflight p = preflight();
  // The preflight above has already fetched once. From 0, the check further down covers the two
  // refused starts alone.
  fetches_ = 0;

  // A proposed id the preflight did not give, letter case included, before any fetch.
  auto arguments = confirmed(p);
  // In upper case this is still the same UUID to a parser, but no longer the same text. The
  // refusal shows that the id must match as written.
  for (char& c : arguments.proposed_task_id) c = static_cast<char>(std::toupper(c));
  expect_code(start_document_agent_resource_task_body(state(), arguments, fetch(), run_loop()),
              "DOCUMENT_AGENT_PREFLIGHT_STALE");
  arguments = confirmed(p);
  // Not a well-formed hash. It is refused as a stale preflight, and without a fetch, so its form
  // is checked before anything is computed to compare it with.
  arguments.expected_selection_hash = "sha256:xyz";
  expect_code(start_document_agent_resource_task_body(state(), arguments, fetch(), run_loop()),
              "DOCUMENT_AGENT_PREFLIGHT_STALE");
  EXPECT_EQ(fetches_, 0);

  // No agent protocol at the service.
  overview_ = testing::overview_with(std::nullopt);
  auto refused =
      start_document_agent_resource_task_body(state(), confirmed(p), fetch(), run_loop());
  expect_refused(refused, "DOCUMENT_AGENT_CAPABILITY_UNAVAILABLE",
                 "当前 Agent 服务尚未开放此文档工作区协议，请继续使用快速编辑。");
  // Put back, so that the next refusal can come from the edited block alone.
  overview_ = testing::overview_with();

  // A block edited after the preflight.
  edit_block(1, "Second paragraph, edited.");
  // confirmed(p) still carries the revision and hashes from before the edit.
  expect_code(start_document_agent_resource_task_body(state(), confirmed(p), fetch(), run_loop()),
              "DOCUMENT_AGENT_PREFLIGHT_STALE");
  // Checked once at the end, so it covers all four refused starts: none stored a task or a
  // selection, and none reached the loop.
  EXPECT_EQ(count("tasks"), 0);
  EXPECT_EQ(count("task_resource_selections"), 0);
  EXPECT_TRUE(actions_.empty());
}

TEST_F(DocumentAgentCommandsTest, ResumeTakesUpTheLatestRunOfTheTrimmedTask) {
  const std::string task_id = interrupted_task();
  // Read before the resume, so that the last assertion can show that this same run was taken up
  // rather than a new one begun.
  const auto latest = must(storage::get_latest_task_run(world_.repository(), task_id));
  ASSERT_TRUE(latest.has_value());

  // The failure scripted in interrupted_task() was used up by the first run; this reply is for the
  // resumed one.
  world_.model().reply(submit_answer_reply());
  auto resumed =
      resume_document_agent_task_body(state(), "  " + task_id + "\t", fetch(), run_loop());
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_EQ(resumed->outcome, "answerReady");
  EXPECT_EQ(actions_.back(),
            DocumentAgentLoopAction(ResumeDocumentAgentRun{latest->run.contract.run_id}));
}

TEST_F(DocumentAgentCommandsTest, ResumeRefusals) {
  // A task without a run.
  const DocumentAgentPreflight p = preflight();
  // Stores the task without going through the start command, so no loop ran and there is no run to
  // resume.
  world_.start(p);
  auto refused = resume_document_agent_task_body(state(), p.proposed_task_id, fetch(), run_loop());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "DOCUMENT_AGENT_INTERNAL");
  expect_internal(refused);

  // The task still has no run, yet the refusal is now about the service: the capability is checked
  // before the missing run is reported.
  overview_ = testing::overview_with(std::nullopt);
  expect_refused(resume_document_agent_task_body(state(), p.proposed_task_id, fetch(), run_loop()),
                 "DOCUMENT_AGENT_CAPABILITY_UNAVAILABLE",
                 "当前 Agent 服务尚未开放此文档工作区协议，请继续使用快速编辑。");
  EXPECT_TRUE(actions_.empty());
}

TEST_F(DocumentAgentCommandsTest, RecheckOfATaskThatStoppedOnItsResources) {
  const std::string task_id = interrupted_task();
  // Kept to compare the proposed task's instruction with the one first asked for.
  const auto before = must(storage::get_task_detail(world_.repository(), task_id));
  struct Case {
    const char* status;
    const char* last_error;
    std::string_view code;  // empty: a fresh preflight
  };
  // A re-check depends on the status and the error code together: a cancelled task is refused even
  // with the stale-resource code, an exhausted work budget does not qualify, and the code in lower
  // case does not count as the same code.
  const Case cases[] = {
      {"paused", "DOCUMENT_AGENT_COVERAGE_INCOMPLETE", ""},
      {"failed", "DOCUMENT_AGENT_RESOURCE_STALE", ""},
      {"failed", "DOCUMENT_AGENT_WORK_BUDGET_EXHAUSTED", "INVALID_DOCUMENT_TASK"},
      {"failed", "document_agent_resource_stale", "INVALID_DOCUMENT_TASK"},
      {"cancelled", "DOCUMENT_AGENT_RESOURCE_STALE", "INVALID_DOCUMENT_TASK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.last_error);
    // Written straight to the table, which gets the one task into each state without passing
    // through real transitions. The same task serves all cases, since a re-check stores nothing.
    exec("UPDATE tasks SET status = '" + std::string(c.status) + "', last_error = '" +
         c.last_error + "' WHERE task_id = '" + task_id + "'");
    auto recheck = preflight_failed_document_agent_task_body(state(), " " + task_id, fetch());
    if (!c.code.empty()) {
      expect_refused(recheck, c.code, "当前任务不能基于最新内容重新检查。");
      continue;
    }
    ASSERT_TRUE(recheck) << recheck.error().message;
    // A new task over the same request; the stopped one keeps its state.
    EXPECT_NE(recheck->proposed_task_id, task_id);
    EXPECT_TRUE(is_uuid_v7_text(recheck->proposed_task_id));
    EXPECT_EQ(recheck->proposed.task.scope.instruction, before.task.scope.instruction);
    EXPECT_EQ(recheck->proposed.task.scope.read_scope.source_file_ids,
              std::vector<std::string>{"s1"});
    EXPECT_EQ(recheck->delivery_mode, DocumentAgentDeliveryMode::Answer);
    // Still just the interrupted task: the re-check proposes a task but does not store it.
    EXPECT_EQ(count("tasks"), 1);
  }

  // Stopped on its resources, but without the selection or the run a re-check starts from.
  const std::string no_run = world_.start(preflight());
  const std::string no_selection =
      world_.start_without_selection(world_.request(DocumentAgentDeliveryMode::Proposal));
  for (const std::string& id : {no_run, no_selection}) {
    exec(
        "UPDATE tasks SET status = 'failed', last_error = 'DOCUMENT_AGENT_RESOURCE_STALE' "
        "WHERE task_id = '" +
        id + "'");
    // Status and error qualify for a re-check here, so the answer is an internal error with a
    // diagnostic, not the ordinary refusal given to the states above.
    expect_internal(preflight_failed_document_agent_task_body(state(), id, fetch()));
  }
  // A blank id is refused as invalid input, while an id that is well formed but unknown is
  // reported as not found.
  expect_refused(preflight_failed_document_agent_task_body(state(), " ", fetch()), "INVALID_TASK",
                 "任务内容无效，请调整后重试");
  expect_code(preflight_failed_document_agent_task_body(state(), "missing", fetch()), "NOT_FOUND");
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
