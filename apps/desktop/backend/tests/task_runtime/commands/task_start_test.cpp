// The four task start bodies over a stored workspace: what each stores (scope, record, first
// message), the order of their refusals, and that a refused start stores nothing. The block and
// document tasks run their first attempt at once on a scripted model client.

#include "task_runtime/commands/task_start_internal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/gateway_agents/gateway_agents_test_support.hpp"
#include "orbel/shell/events.hpp"
#include "task_runtime/commands/task_commands_test_support.hpp"
#include "task_runtime/errors/task_errors_internal.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using agent::testing::content_envelope;
using agent::testing::must;
using agent::testing::ScriptedModelClient;
using core::TaskState;
using storage::TaskDetail;
using testing::must_ok;

// A client whose model call throws, as a broken transport might.
class ThrowingClient : public ScriptedModelClient {
 public:
  // All three model calls throw, so whichever one the attempt uses, an exception leaves the
  // client. This differs from a scripted failure, which comes back to the attempt as an ordinary
  // error result.
  agent::ModelCallResult stream_model_turn(std::string_view, const core::JsonValue&,
                                           const agent::ModelProgress&) override {
    throw std::runtime_error("transport broke");
  }
  agent::ModelCallResult stream_model_turn_until(std::string_view, const core::JsonValue&,
                                                 std::chrono::nanoseconds,
                                                 const agent::ModelProgress&) override {
    throw std::runtime_error("transport broke");
  }
  agent::ModelCallResult request_model_json(std::string_view, const core::JsonValue&,
                                            std::chrono::nanoseconds) override {
    throw std::runtime_error("transport broke");
  }
};

// The fixture hands the start bodies a factory whose clients follow the test's script, and counts
// how often it is asked for one. The count separates starts that reached an attempt from those
// that were refused or only queued. Arguments are built from the stored document at the moment of
// the call, so a test can make them stale by changing the document afterwards.
class TaskStartTest : public testing::TaskCommandsTest {
 protected:
  // Each attempt gets a fresh client scripted by `script_` (a throwing one when `throw_`).
  EditModelClientFactory factory() {
    // The callback holds the fixture and reads throw_ and script_ only when it is called, so a
    // test may set them at any point before the attempt. The count goes up first, so a throwing
    // client is counted too.
    return [this](std::int64_t, const std::optional<storage::TaskModelRoute>&)
               -> commands::Result<std::unique_ptr<agent::AgentModelClient>> {
      ++clients_built_;
      if (throw_) return std::make_unique<ThrowingClient>();
      auto client = std::make_unique<ScriptedModelClient>();
      if (script_) script_(*client);
      return client;
    };
  }

  std::int64_t count(const std::string& table) {
    return with_repo([&](storage::DocumentRepository& r) {
      // A table name cannot be bound as a statement parameter, so it is joined into the text;
      // callers pass literal names. count(*) yields a row even for an empty table, which is why
      // the result is dereferenced directly.
      return *r.connection().query_one("SELECT count(*) FROM " + table, {},
                                       [](const storage::Row& row) { return row.column_i64(0); });
    });
  }

  void expect_nothing_stored() {
    // The counts cover the whole tables, so this only fits tests in which no start has succeeded.
    // The client count adds that the refusal came before a model was asked for.
    EXPECT_EQ(count("tasks"), 0);
    EXPECT_EQ(count("task_messages"), 0);
    EXPECT_EQ(clients_built_, 0);
  }

  core::SourceFile store_source(const std::string& id) {
    return with_repo([&](storage::DocumentRepository& r) {
      return agent::testing::store_chunked_source(r, clock_, id, 2);
    });
  }

  // The selection of [start, end) of block `index` of d1 as the user saw it.
  BlockTaskSelectionInput selection(std::size_t index, std::uint64_t start, std::uint64_t end) {
    // The revision and hash are those of the document at this call, and a later edit makes them
    // out of date. The end is exclusive: selection(1, 0, 4) covers positions 0 to 3 of the second
    // block.
    const core::Document d = document();
    return BlockTaskSelectionInput{
        d.revision, {{d.blocks[index].id, d.blocks[index].content_hash, start, end}}};
  }

  // The instruction is padded with spaces on purpose, so that a test can see it stored trimmed.
  StartBlockTaskArguments block_arguments() {
    return StartBlockTaskArguments{
        "d1", selection(0, 0, 5), "  改得更正式  ", {}, core::ReadMode::Relevant};
  }

  StartDocumentTaskArguments document_arguments(const std::string& document_id = "d1") {
    // The plan is anchored on the last block, so the document must already be stored and hold at
    // least one block. For d1 the anchor is d1-b2.
    const core::Document d = document(document_id);
    return StartDocumentTaskArguments{document_id,
                                      "在文末补充一段总结",
                                      d.revision,
                                      d.blocks.back().id,
                                      d.blocks.back().content_hash,
                                      {},
                                      core::ReadMode::Relevant};
  }

  // An untitled document of one paragraph holding `text`.
  void store_untitled_document(const std::string& id, const std::string& text) {
    with_repo([&](storage::DocumentRepository& r) {
      core::Document d;
      d.id = id;
      d.workspace_id = workspace_;
      d.title = "未命名文档";
      d.revision = 1;
      d.created_at = d.updated_at = clock_.now();
      core::BlockContent content;
      content.content = text;
      // The block id is derived from the document id, so the document "blank" holds "blank-b0". An
      // empty text still gives a block, which leaves document_arguments something to anchor on.
      d.blocks.push_back(must_ok(core::new_block_with_id(id + "-b0", content)));
      must(storage::insert_document_row(r.connection(), d, false));
      must(storage::write_document_blocks(r.connection(), d, clock_));
      return 0;
    });
  }

  shell::EventBus bus_;
  // The events object is built from bus_, so bus_ has to stay declared before it: members are
  // initialised in order of declaration.
  AgentTaskEvents events_{bus_, clock_};
  std::function<void(ScriptedModelClient&)> script_;
  bool throw_ = false;
  // The test framework makes a new fixture for each test, so the count starts from zero every
  // time.
  int clients_built_ = 0;
};

bool is_uuid_v7_text(const std::string& id) {
  // This checks the length, the four hyphens and the version digit, which opens the third group at
  // position 14. It does not check that the other characters are hexadecimal.
  return id.size() == 36 && id[8] == '-' && id[13] == '-' && id[14] == '7' && id[18] == '-' &&
         id[23] == '-';
}

TEST_F(TaskStartTest, BlockTaskStoresTheFrozenSelectionThenRunsItsFirstAttempt) {
  const core::SourceFile s1 = store_source("s1");
  script_ = [](ScriptedModelClient& client) {
    client.reply(content_envelope(
        R"({"replacements":[{"blockId":"d1-b0","selectedMarkdown":"ALPHA"}],"citedChunkIds":[]})"));
  };
  StartBlockTaskArguments arguments = block_arguments();
  // The source was stored above under this id, because the start loads it in order to freeze it.
  arguments.source_file_ids = {"s1"};
  // The other argument helpers use Relevant, so a start that dropped the requested mode would be
  // noticed below.
  arguments.read_mode = core::ReadMode::FullCoverage;

  auto started = start_block_task_body(state(), arguments, events_, factory());
  ASSERT_TRUE(started) << started.error().message;
  const core::TaskRecord& task = started->task;
  EXPECT_TRUE(is_uuid_v7_text(task.task_id)) << task.task_id;
  // The answer is the task after its attempt, not as created.
  EXPECT_EQ(task.status, TaskState::AwaitingReview) << task.last_error.value_or("");
  EXPECT_EQ(task.attempt, 1);
  // One proposal comes from the one scripted reply, which replaces the selected part of d1-b0.
  ASSERT_EQ(started->proposals.size(), 1u);
  EXPECT_EQ(task.execution_mode, core::TaskExecutionMode::FastEdit);
  EXPECT_EQ(task.task_purpose, core::TaskPurpose::Edit);
  EXPECT_EQ(task.workspace_id, workspace_);
  EXPECT_EQ(task.primary_document_id, "d1");
  // The read mode is set before the source files are frozen into the scope.
  EXPECT_EQ(task.scope.read_scope.mode, core::ReadMode::FullCoverage);
  EXPECT_EQ(task.scope.read_scope.source_file_ids, std::vector<std::string>{"s1"});
  ASSERT_EQ(task.scope.read_scope.frozen_source_files.size(), 1u);
  ASSERT_TRUE(task.scope.selection_snapshot.has_value());
  // The padding from block_arguments is gone here and in the first message below, so both hold the
  // same trimmed text.
  EXPECT_EQ(task.scope.instruction, "改得更正式");
  ASSERT_FALSE(started->messages.empty());
  EXPECT_EQ(started->messages[0].content, "改得更正式");
  EXPECT_EQ(started->messages[0].role, core::TaskMessageRole::User);
  EXPECT_EQ(clients_built_, 1);
}

// The statements one block task start runs on the workspace connection, from its arguments to
// the answered proposal, so that reading the task or its documents once more than needed shows.
TEST_F(TaskStartTest, ABlockTaskStartRunsABoundedNumberOfStatements) {
  script_ = [](ScriptedModelClient& client) {
    client.reply(content_envelope(
        R"({"replacements":[{"blockId":"d1-b0","selectedMarkdown":"ALPHA"}],"citedChunkIds":[]})"));
  };
  const auto statements_run = [&] {
    // The counter belongs to the connection and keeps growing, so only the difference between two
    // readings says anything about one start.
    return with_repo(
        [](storage::DocumentRepository& r) { return r.connection().statements_run(); });
  };
  // The arguments are built before the first reading because block_arguments loads the document,
  // and that load must not count towards the start.
  StartBlockTaskArguments arguments = block_arguments();
  const std::uint64_t before = statements_run();
  auto started = start_block_task_body(state(), std::move(arguments), events_, factory());
  const std::uint64_t ran = statements_run() - before;
  ASSERT_TRUE(started) << started.error().message;
  // The status is checked before the count, since an attempt that failed early would run fewer
  // statements and pass the limit for the wrong reason.
  ASSERT_EQ(started->task.status, TaskState::AwaitingReview)
      << started->task.last_error.value_or("");
  // The exact number goes into the test report, so a change that stays under the limit can still
  // be seen.
  RecordProperty("statements", std::to_string(ran));
  // This is an upper limit and not an exact count: a start that needs fewer statements passes
  // without a change here.
  EXPECT_LE(ran, 59u);
}

TEST_F(TaskStartTest, AFailedFirstAttemptLeavesTheTaskStoredAndFailed) {
  script_ = [](ScriptedModelClient& client) {
    // The client reports this failure as a result and does not throw. The start therefore still
    // answers with the task, and the failure is carried in its status.
    client.fail(account::AccountErrorKind::GatewayUnavailable);
  };
  auto started = start_block_task_body(state(), block_arguments(), events_, factory());
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->task.status, TaskState::Failed);
  // The second read shows that Failed is also the stored status and not only the returned one.
  EXPECT_EQ(detail(started->task.task_id).task.status, TaskState::Failed);
}

TEST_F(TaskStartTest, AnAttemptThatThrowsIsNotLeftRunning) {
  throw_ = true;
  // The exception does not escape the start body; it becomes a refusal with a fixed message. The
  // text thrown by the client does not appear in it.
  testing::expect_refused(start_block_task_body(state(), block_arguments(), events_, factory()),
                          "AGENT_RUNTIME_ERROR", kAgentRuntimeUnavailableMessage);
  // The refusal carries no task, so the id has to be read from the table. Exactly one row is
  // required first, so that the query below can only find the task of this start.
  ASSERT_EQ(count("tasks"), 1);
  const std::string task_id = with_repo([&](storage::DocumentRepository& r) {
    auto id = r.connection().query_one("SELECT task_id FROM tasks", {},
                                       [](const storage::Row& row) { return row.column_text(0); });
    if (!id) throw std::runtime_error("no task id");
    return *id;
  });
  const TaskDetail stored = detail(task_id);
  EXPECT_EQ(stored.task.status, TaskState::Failed);
  // The attempt is counted because the task had already begun when the client threw. Failed
  // together with the stored error shows that it was closed and not left in Running.
  EXPECT_EQ(stored.task.attempt, 1);
  EXPECT_EQ(stored.task.last_error, std::string(kAgentRuntimeUnavailableMessage));
}

TEST_F(TaskStartTest, EachCommandNamesItsInstructionInTheRefusal) {
  // The bodies share this ending and differ in the words before it, so the comparisons below show
  // that each one names its own kind of instruction.
  const std::string suffix = "不能为空、不能包含空字符，且不能超过 4000 字符";
  auto block = block_arguments();
  // U+3000 is the full-width space. Trimming has to treat it as blank too, or this instruction
  // would count as having text.
  block.instruction = " \u3000 ";
  testing::expect_refused(start_block_task_body(state(), block, events_, factory()), "INVALID_TASK",
                          "Agent 指令" + suffix);
  const StartConversationTaskArguments blank{"d1", std::nullopt, "", {}, core::ReadMode::Relevant};
  testing::expect_refused(start_intent_task_body(state(), blank), "INVALID_TASK",
                          "问题或任务" + suffix);
  testing::expect_refused(start_conversation_task_body(state(), blank), "INVALID_TASK",
                          "问题" + suffix);
  auto doc = document_arguments();
  doc.instruction = "";
  // The document start refuses with a code of its own, where the other three use INVALID_TASK.
  testing::expect_refused(start_document_task_body(state(), doc, events_, factory()),
                          "INVALID_DOCUMENT_TASK", "Agent 指令" + suffix);
  expect_nothing_stored();
}

TEST_F(TaskStartTest, SourceIdsAreCountedBeforeAnyIsLoaded) {
  std::vector<std::string> seventeen;
  // None of these ids is stored. Seventeen is one over the limit, so getting the size error and
  // not NOT_FOUND shows that the count is checked before any lookup.
  for (int i = 0; i < 17; ++i) seventeen.push_back("missing-" + std::to_string(i));
  // Dropping the last id leaves exactly the permitted sixteen.
  const std::vector<std::string> sixteen(seventeen.begin(), seventeen.end() - 1);
  const std::string too_many = "单个任务最多可使用 16 份资料";

  auto block = block_arguments();
  block.source_file_ids = seventeen;
  testing::expect_refused(start_block_task_body(state(), block, events_, factory()),
                          "SOURCE_CONTEXT_TOO_LARGE", too_many);
  StartConversationTaskArguments question{"d1", std::nullopt, "这段讲什么", seventeen,
                                          core::ReadMode::Relevant};
  testing::expect_refused(start_intent_task_body(state(), question), "SOURCE_CONTEXT_TOO_LARGE",
                          too_many);
  testing::expect_refused(start_conversation_task_body(state(), question),
                          "SOURCE_CONTEXT_TOO_LARGE", too_many);
  auto doc = document_arguments();
  doc.source_file_ids = seventeen;
  auto refused = start_document_task_body(state(), doc, events_, factory());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "SOURCE_CONTEXT_TOO_LARGE");

  // Within the limit, the first unknown id is looked up and missing.
  block.source_file_ids = sixteen;
  // With sixteen ids the size check passes and the same unknown ids now lead to NOT_FOUND, so the
  // limit itself is still accepted.
  auto missing = start_block_task_body(state(), block, events_, factory());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "NOT_FOUND");
  question.source_file_ids = sixteen;
  missing = start_conversation_task_body(state(), question);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "NOT_FOUND");
  expect_nothing_stored();
}

TEST_F(TaskStartTest, UnknownDocumentIsNotFound) {
  auto block = block_arguments();
  // Only the document id changes and the selection still comes from d1, so NOT_FOUND shows that
  // the document is looked up before the selection is judged.
  block.document_id = "nope";
  auto refused = start_block_task_body(state(), block, events_, factory());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "NOT_FOUND");
  const StartConversationTaskArguments question{
      "nope", std::nullopt, "这段讲什么", {}, core::ReadMode::Relevant};
  refused = start_intent_task_body(state(), question);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "NOT_FOUND");
  expect_nothing_stored();
}

TEST_F(TaskStartTest, QuestionsAreStoredQueuedAsConversations) {
  using Body =
      commands::Result<TaskDetail> (*)(commands::AppState&, StartConversationTaskArguments);
  // Both conversation starts have the same signature, so one function pointer type lets the table
  // run each of them with and without a selection.
  struct Case {
    const char* name;
    Body body;
    bool with_selection;
  };
  for (const Case& c : {Case{"intent, whole document", &start_intent_task_body, false},
                        Case{"intent, selection", &start_intent_task_body, true},
                        Case{"conversation, whole document", &start_conversation_task_body, false},
                        Case{"conversation, selection", &start_conversation_task_body, true}}) {
    SCOPED_TRACE(c.name);
    StartConversationTaskArguments arguments{
        "d1", std::nullopt, " 这段讲什么？ ", {}, core::ReadMode::Relevant};
    // The second block is chosen so that a read scope of d1-b1 can only come from the selection
    // and not from a default to the first block.
    if (c.with_selection) arguments.selection = selection(1, 0, 4);
    auto started = c.body(state(), arguments);
    ASSERT_TRUE(started) << started.error().message;
    const core::TaskRecord& task = started->task;
    // These bodies take no client factory, so the task is only stored: it stays Queued with no
    // attempt made.
    EXPECT_EQ(task.status, TaskState::Queued);
    EXPECT_EQ(task.attempt, 0);
    EXPECT_EQ(task.task_purpose, core::TaskPurpose::Conversation);
    EXPECT_EQ(task.execution_mode, core::TaskExecutionMode::FastEdit);
    // A question gets an empty write scope whether or not a selection came with it; the selection
    // narrows only what is read.
    EXPECT_TRUE(task.scope.write_scope.block_ids.empty());
    ASSERT_EQ(started->messages.size(), 1u);
    EXPECT_EQ(started->messages[0].content, "这段讲什么？");
    if (c.with_selection) {
      ASSERT_TRUE(task.scope.selection_snapshot.has_value());
      EXPECT_EQ(task.scope.read_scope.block_ids, std::vector<std::string>{"d1-b1"});
    } else {
      EXPECT_FALSE(task.scope.selection_snapshot.has_value());
      // Without a selection the read scope lists every block of d1 in document order.
      EXPECT_EQ(task.scope.read_scope.block_ids,
                (std::vector<std::string>{"d1-b0", "d1-b1", "d1-b2"}));
    }
  }
  EXPECT_EQ(clients_built_, 0);
}

TEST_F(TaskStartTest, StaleSelectionStoresNothing) {
  // The selection has to be taken before the edit. Taken afterwards it would carry the current
  // revision and hash and would no longer be stale.
  BlockTaskSelectionInput seen = selection(0, 0, 5);
  edit_block(0, "alpha changed");
  testing::expect_refused(
      start_block_task_body(state(), {"d1", seen, "改得更正式", {}, core::ReadMode::Relevant},
                            events_, factory()),
      "STALE_TASK_SELECTION", "所选内容已发生变化，请重新选择后发起任务。");
  // The same selection is reused for the conversation starts, which refuse it with the same code
  // and message as the block start.
  const StartConversationTaskArguments question{
      "d1", seen, "这段讲什么", {}, core::ReadMode::Relevant};
  testing::expect_refused(start_intent_task_body(state(), question), "STALE_TASK_SELECTION",
                          "所选内容已发生变化，请重新选择后发起任务。");
  testing::expect_refused(start_conversation_task_body(state(), question), "STALE_TASK_SELECTION",
                          "所选内容已发生变化，请重新选择后发起任务。");
  expect_nothing_stored();
}

TEST_F(TaskStartTest, DocumentTaskInsertsAfterThePlannedAnchor) {
  script_ = [](ScriptedModelClient& client) {
    // The reply offers a title as well, but renaming is not allowed for d1, so the title is
    // dropped and the single insertion is the only operation checked below.
    client.reply(content_envelope(
        R"({"title":"Ignored","blocks":[{"kind":"paragraph","content":"总结。"}],"citedChunkIds":[]})"));
  };
  auto started = start_document_task_body(state(), document_arguments(), events_, factory());
  ASSERT_TRUE(started) << started.error().message;
  const core::TaskRecord& task = started->task;
  EXPECT_EQ(task.status, TaskState::AwaitingReview) << task.last_error.value_or("");
  EXPECT_EQ(task.task_purpose, core::TaskPurpose::Edit);
  EXPECT_EQ(task.scope.read_scope.mode, core::ReadMode::Relevant);
  EXPECT_FALSE(task.scope.action_scope.allow_rename);
  ASSERT_EQ(started->proposals.size(), 1u);
  const auto& operations = started->proposals[0].proposal.operations;
  ASSERT_EQ(operations.size(), 1u);
  // d1-b2 is the last block of d1, the anchor document_arguments planned, so the new paragraph
  // lands at the end.
  EXPECT_EQ(std::get<core::InsertBlock>(operations[0]).after_block_id, "d1-b2");
}

TEST_F(TaskStartTest, ADocumentThatIsNotBlankAndUntitledIsNeverRenamed) {
  // Untitled but with text: the builder's choice is overridden to keep the document's name.
  store_untitled_document("untitled", "已有内容");
  for (const std::string id : {"untitled", "d1"}) {
    SCOPED_TRACE(id);
    // The scripted reply proposes a title in both passes, so a missing rename comes from the
    // task's scope and not from a model that offered none.
    script_ = [](ScriptedModelClient& client) {
      client.reply(content_envelope(
          R"({"title":"新标题","blocks":[{"kind":"paragraph","content":"正文。"}],"citedChunkIds":[]})"));
    };
    auto started = start_document_task_body(state(), document_arguments(id), events_, factory());
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_FALSE(started->task.scope.action_scope.allow_rename);
    ASSERT_EQ(started->proposals.size(), 1u);
    // Every operation is looked at, since a rename could stand anywhere in the proposal.
    for (const core::PatchOperation& operation : started->proposals[0].proposal.operations) {
      EXPECT_FALSE(std::holds_alternative<core::RenameDocument>(operation));
    }
  }
}

TEST_F(TaskStartTest, TheFirstDraftOfABlankUntitledDocumentMayNameIt) {
  // The rename must survive the store's own check of what a document task may rename, so the
  // title the task rules call blank and untitled is the store's.
  store_untitled_document("blank", "");
  script_ = [](ScriptedModelClient& client) {
    client.reply(content_envelope(
        R"({"title":"新标题","blocks":[{"kind":"paragraph","content":"正文。"}],"citedChunkIds":[]})"));
  };
  auto started = start_document_task_body(state(), document_arguments("blank"), events_, factory());
  ASSERT_TRUE(started) << started.error().message;
  // The permission is frozen into the scope when the task starts; the proposal check below then
  // shows that the offered title was really used.
  EXPECT_TRUE(started->task.scope.action_scope.allow_rename);
  // AwaitingReview shows that the store accepted the proposal with the rename in it.
  EXPECT_EQ(started->task.status, TaskState::AwaitingReview) << started->task.last_error.value_or("");
  ASSERT_EQ(started->proposals.size(), 1u);
  bool renamed = false;
  for (const core::PatchOperation& operation : started->proposals[0].proposal.operations) {
    // The proposal also inserts the paragraph, and the test does not depend on where the rename
    // stands among the operations.
    renamed |= std::holds_alternative<core::RenameDocument>(operation);
  }
  EXPECT_TRUE(renamed);
}

TEST_F(TaskStartTest, DocumentTaskPlanMustStillHold) {
  struct Case {
    const char* name;
    // Each case alters one field of a plan that is otherwise valid, so the refusal code can be
    // traced to that field.
    std::function<void(StartDocumentTaskArguments&)> change;
    std::string_view code;
  };
  // The anchor case names d1-b9 where d1 ends at d1-b2. The unknown document gives
  // INVALID_DOCUMENT_TASK here, while the block and intent starts answer NOT_FOUND for the same
  // id.
  const Case cases[] = {
      {"revision moved", [](StartDocumentTaskArguments& a) { a.expected_revision += 1; },
       "DOCUMENT_TASK_STALE"},
      {"anchor hash changed",
       [](StartDocumentTaskArguments& a) { a.expected_anchor_hash = std::string(64, '0'); },
       "DOCUMENT_TASK_STALE"},
      {"anchor gone", [](StartDocumentTaskArguments& a) { a.anchor_block_id = "d1-b9"; },
       "DOCUMENT_TASK_STALE"},
      {"rewrite asked", [](StartDocumentTaskArguments& a) { a.instruction = "改写最后一段"; },
       "DOCUMENT_TASK_REQUIRES_BLOCK_SELECTION"},
      {"blank document id", [](StartDocumentTaskArguments& a) { a.document_id = " "; },
       "INVALID_DOCUMENT_TASK"},
      {"unknown document", [](StartDocumentTaskArguments& a) { a.document_id = "nope"; },
       "INVALID_DOCUMENT_TASK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments are built anew for each case, so one change does not carry over into the next.
    StartDocumentTaskArguments arguments = document_arguments();
    c.change(arguments);
    auto refused = start_document_task_body(state(), arguments, events_, factory());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code) << refused.error().message;
  }
  // One check after the loop covers all the cases, because the counts would keep any task stored
  // along the way.
  expect_nothing_stored();
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
