// Workspace draft task starts over a stored workspace, with a fake first attempt in place of the
// fast edit: the argument rules, the source checks, the one transaction that stores the output
// document with the task, and what a failed first attempt leaves behind.

#include "task_runtime/workspace/workspace_task_internal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orbel/core/base/text.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/storage/tasks/task_detail.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "task_runtime/workspace/workspace_test_support.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using commands::Result;
using testing::expect_error;
using testing::must;
using Ids = std::vector<std::string>;

constexpr std::string_view kInvalidTask = "INVALID_WORKSPACE_TASK";
constexpr std::string_view kTooLarge = "WORKSPACE_CONTEXT_TOO_LARGE";
constexpr std::string_view kSourceContextTooLarge =
    "来源文档超过本地执行器上限（最多 512 段内容、256000 字符）";

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(WorkspaceTaskTextTest, TrimsAndCountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::string_view label;
    std::size_t max;
    std::optional<std::string> error;  // the expected message, or nothing when accepted
  };
  const std::string chinese_200 = repeat("\u6587", 200);
  const std::vector<Case> cases = {
      {" \u3000" + std::string(4000, 'x') + "\n", kWorkspaceInstructionLabel, 4000, std::nullopt},
      {std::string(4001, 'x'), kWorkspaceInstructionLabel, 4000,
       "Agent 指令包含无效字符或超过 4000 字符"},
      {chinese_200, kWorkspaceOutputTitleLabel, 200, std::nullopt},
      {chinese_200 + "\u6587", kWorkspaceOutputTitleLabel, 200,
       "输出标题包含无效字符或超过 200 字符"},
      {"\u3000 \t", kWorkspaceOutputTitleLabel, 200, "输出标题不能为空"},
      {"", kWorkspaceInstructionLabel, 4000, "Agent 指令不能为空"},
      {std::string("a\0b", 3), kWorkspaceInstructionLabel, 4000,
       "Agent 指令包含无效字符或超过 4000 字符"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    auto result = validate_workspace_task_text(c.text, c.label, c.max);
    if (!c.error) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(*result, std::string(core::trim_white_space(c.text)));
    } else {
      ASSERT_FALSE(result);
      expect_error(result.error(), kInvalidTask, *c.error);
    }
  }
}

TEST(WorkspaceSourceIdsTest, DeduplicatesAndBoundsTheReadSet) {
  EXPECT_EQ(validate_workspace_source_ids({"d1", "d1", "d2", "d1"}).value(), (Ids{"d1", "d2"}));
  Ids sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back("d" + std::to_string(i));
  EXPECT_EQ(validate_workspace_source_ids(sixteen).value(), sixteen);
  Ids seventeen = sixteen;
  seventeen.push_back("d16");
  seventeen.push_back("d16");

  struct Case {
    Ids ids;
    std::string_view code;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {{}, kInvalidTask, "请至少选择一篇来源文档"},
      {{"d1", "  ", "d2"}, kInvalidTask, "来源文档 ID 无效"},
      {{std::string("d\0", 2)}, kInvalidTask, "来源文档 ID 无效"},
      {seventeen, kTooLarge, "工作区任务最多读取 16 篇文档"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ids.size());
    auto result = validate_workspace_source_ids(c.ids);
    ASSERT_FALSE(result);
    expect_error(result.error(), c.code, c.message);
  }
}

class WorkspaceTaskTest : public testing::WorkspaceFixture {
 protected:
  explicit WorkspaceTaskTest(bool on_file = false) : WorkspaceFixture(on_file) {}

  // The fast edit's stand-in: answers the stored task as it is, or begins an attempt and fails
  // the way `attempt_error_` says.
  AgentTaskRun first_attempt() {
    return [this](std::string_view task_id) -> Result<storage::TaskDetail> {
      ++attempts_;
      attempted_task_id_ = std::string(task_id);
      if (throw_) {
        {
          auto guard = state_.document_repository.lock();
          must(storage::begin_task_attempt(**guard, task_id, std::nullopt));
        }
        throw std::runtime_error("the attempt broke");
      }
      auto guard = state_.document_repository.lock();
      storage::DocumentRepository& repo = **guard;
      if (attempt_error_) {
        must(storage::begin_task_attempt(repo, task_id, std::nullopt));
        if (record_failure_ || retried_meanwhile_) {
          must(storage::fail_task(repo, task_id, "recorded by the attempt"));
        }
        // A retry that began before the start looked again.
        if (retried_meanwhile_) must(storage::begin_task_attempt(repo, task_id, std::nullopt));
        return std::unexpected(*attempt_error_);
      }
      return must(storage::get_task_detail(repo, task_id));
    };
  }

  Result<WorkspaceTaskStartResult> start(Ids sources, WorkspaceTaskDiscoveryInput discovery,
                                         std::string title = " Weekly summary ") {
    WorkspaceTaskStartArguments arguments{"  Summarise the notes  ", std::move(sources),
                                          std::move(title), std::move(discovery)};
    return start_workspace_task_body(state_, std::move(arguments), first_attempt());
  }

  int attempts_ = 0;
  std::string attempted_task_id_;
  std::optional<commands::CommandError> attempt_error_;
  bool record_failure_ = false;
  bool retried_meanwhile_ = false;
  bool throw_ = false;
};

TEST_F(WorkspaceTaskTest, AStartStoresTheEmptyDraftWithItsTaskThenRunsTheFirstAttempt) {
  store("m1", {"apricot harvest", "second paragraph"});
  store("m2", {"apricot jam"});
  store("x1", {"blueberry pie"});
  const std::int64_t documents_before = count("documents");

  auto started = start({"m1", "x1", "m1"}, {"apricot", {"blueberry"}, {}, {"x1"}});
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(attempts_, 1);

  const core::Document& document = started->document;
  EXPECT_EQ(document.title, "Weekly summary");
  EXPECT_EQ(document.revision, 0);
  EXPECT_EQ(document.workspace_id, workspace());
  EXPECT_EQ(document.status, core::DocumentStatus::Active);
  EXPECT_FALSE(document.parent_document_id);
  EXPECT_FALSE(document.notebook_id);
  ASSERT_EQ(document.blocks.size(), 1u);
  EXPECT_EQ(document.blocks[0].kind, core::BlockKind::Paragraph);
  EXPECT_EQ(document.blocks[0].content, "");
  EXPECT_EQ(document.blocks[0].version, 1);
  EXPECT_EQ(document.created_at, clock_.now());
  EXPECT_EQ(document.updated_at, document.created_at);
  // Stored as answered.
  EXPECT_EQ(must(storage::require_document(repository(), document.id)), document);
  EXPECT_EQ(count("documents"), documents_before + 1);

  const core::TaskRecord& task = started->task.task;
  EXPECT_EQ(task.task_id, attempted_task_id_);
  EXPECT_EQ(task.primary_document_id, document.id);
  EXPECT_EQ(task.entry_point, core::TaskEntryPoint::Workspace);
  EXPECT_EQ(task.execution_mode, core::TaskExecutionMode::FastEdit);
  EXPECT_EQ(task.task_purpose, core::TaskPurpose::Edit);
  EXPECT_EQ(task.status, core::TaskState::Queued);  // the fake attempt left it so
  EXPECT_EQ(task.scope.instruction, "Summarise the notes");
  EXPECT_EQ(task.scope.read_scope.note_ids, (Ids{"m1", "x1", document.id}));
  EXPECT_EQ(task.scope.write_scope.block_ids, Ids{document.blocks[0].id});
  const core::DiscoveryScope& discovery = task.scope.discovery_scope;
  EXPECT_EQ(discovery.collection_ids, Ids{workspace()});
  EXPECT_EQ(discovery.query, "apricot");
  EXPECT_EQ(Ids(discovery.approved_expansion_note_ids.begin(),
                discovery.approved_expansion_note_ids.end()),
            Ids{"x1"});
  ASSERT_EQ(started->task.messages.size(), 1u);
  EXPECT_EQ(started->task.messages[0].content, "Summarise the notes");
  EXPECT_EQ(started->task.messages[0].role, core::TaskMessageRole::User);

  std::string json;
  serialize_workspace_task_start(json, *started);
  std::string task_json;
  storage::serialize_task_detail(task_json, started->task);
  EXPECT_EQ(json,
            "{\"document\":" + core::to_json_string(document) + ",\"task\":" + task_json + "}");
}

class WorkspaceTaskOnFileTest : public WorkspaceTaskTest {
 protected:
  WorkspaceTaskOnFileTest() : WorkspaceTaskTest(true) {}
};

// On a file, the discovery searches run on a search connection, before the repository is taken,
// and judge the sources as on the repository's connection.
TEST_F(WorkspaceTaskOnFileTest, TheDiscoverySearchesRunOnASearchConnection) {
  store("m1", {"apricot harvest"});
  store("x1", {"blueberry pie"});
  auto refused = start({"m1", "x1"}, {"apricot", {"blueberry"}, {}, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "WORKSPACE_SCOPE_EXPANSION_REQUIRED");

  auto started = start({"m1", "x1"}, {"apricot", {"blueberry"}, {}, {"x1"}});
  ASSERT_TRUE(started) << started.error().message;
  const core::DiscoveryScope& discovery = started->task.task.scope.discovery_scope;
  EXPECT_EQ(Ids(discovery.initial_candidate_note_ids.begin(),
                discovery.initial_candidate_note_ids.end()),
            Ids{"m1"});
  EXPECT_EQ(Ids(discovery.candidate_note_ids.begin(), discovery.candidate_note_ids.end()),
            (Ids{"m1", "x1"}));
  EXPECT_EQ(state_.search_connections.idle_count(), 1u);

  auto hits = discover_workspace_task_candidates(state_, "blueberry");
  ASSERT_TRUE(hits) << hits.error().message;
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().document_id, "x1");
}

TEST_F(WorkspaceTaskTest, ARefusedStartStoresNothingAndRunsNoAttempt) {
  store("m1", {"apricot harvest"});
  store("old", {"apricot archive"}, core::DocumentStatus::Archived);
  store("x1", {"blueberry pie"});
  store("long", {std::string(256'000, 'z')});  // with its title, over 256000 characters
  store("bad", {"apricot, tampered"});
  ASSERT_TRUE(repository().connection().execute(
      "UPDATE blocks SET content_hash = ?1 WHERE id = 'bad-b0'", {std::string(64, '0')}));
  std::vector<std::string> paragraphs(300, "apricot filler");
  store("big1", paragraphs);
  store("big2", paragraphs);

  struct Case {
    const char* name;
    Ids sources;
    WorkspaceTaskDiscoveryInput discovery;
    std::string title;
    std::string_view code;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"blank title", {"m1"}, {"apricot", {}, {}, {}}, " ", kInvalidTask, "输出标题不能为空"},
      {"unapproved expansion",
       {"x1"},
       {"apricot", {"blueberry"}, {}, {}},
       "T",
       "WORKSPACE_SCOPE_EXPANSION_REQUIRED",
       "追加搜索发现的来源必须逐篇选择“仅本次允许”"},
      {"an archived pinned source",
       {"m1", "old"},
       {"apricot", {}, {"old"}, {}},
       "T",
       "INVALID_CHANGE",
       "数据校验失败，请刷新后重试"},
      {"a stored hash that no longer matches",
       {"bad"},
       {"tampered", {}, {}, {}},
       "T",
       kInvalidTask,
       "来源文档包含版本或校验信息损坏的段落"},
      {"too many characters",
       {"long"},
       {"x", {}, {"long"}, {}},
       "T",
       kTooLarge,
       kSourceContextTooLarge},
      {"too many blocks for storage",
       {"big1", "big2"},
       {"filler", {}, {"big1", "big2"}, {}},
       "T",
       kTooLarge,
       kSourceContextTooLarge},
  };
  const std::int64_t documents = count("documents");
  const std::int64_t blocks = count("blocks");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = start(c.sources, c.discovery, c.title);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code, c.code);
    if (c.code != "INVALID_CHANGE") expect_error(started.error(), c.code, c.message);
    EXPECT_EQ(count("documents"), documents);
    EXPECT_EQ(count("blocks"), blocks);
    EXPECT_EQ(count("tasks"), 0);
    EXPECT_EQ(count("task_messages"), 0);
  }
  EXPECT_EQ(attempts_, 0);
}

TEST_F(WorkspaceTaskTest, AFailedFirstAttemptKeepsTheDraftAndNeverLeavesTheTaskRunning) {
  store("m1", {"apricot harvest"});
  attempt_error_ = commands::command_error("AGENT_MODEL_ERROR", "模型暂时不可用");

  // An attempt that answers its error without recording it: the start records it.
  auto unrecorded = start({"m1"}, {"apricot", {}, {}, {}});
  ASSERT_FALSE(unrecorded);
  EXPECT_EQ(unrecorded.error(), *attempt_error_);
  const storage::TaskDetail left = must(storage::get_task_detail(repository(), attempted_task_id_));
  EXPECT_EQ(left.task.status, core::TaskState::Failed);
  EXPECT_EQ(left.task.last_error, "模型暂时不可用");
  EXPECT_TRUE(storage::require_document(repository(), *left.task.primary_document_id));

  // An attempt that recorded its own failure keeps its own text.
  record_failure_ = true;
  auto recorded = start({"m1"}, {"apricot", {}, {}, {}});
  ASSERT_FALSE(recorded);
  const storage::TaskDetail kept = must(storage::get_task_detail(repository(), attempted_task_id_));
  EXPECT_EQ(kept.task.status, core::TaskState::Failed);
  EXPECT_EQ(kept.task.last_error, "recorded by the attempt");

  // A later attempt running by the time the start looks is left alone.
  record_failure_ = false;
  retried_meanwhile_ = true;
  ASSERT_FALSE(start({"m1"}, {"apricot", {}, {}, {}}));
  const storage::TaskDetail retried =
      must(storage::get_task_detail(repository(), attempted_task_id_));
  EXPECT_EQ(retried.task.status, core::TaskState::Running);
  EXPECT_EQ(retried.task.attempt, 2);

  // A run that throws is answered as a broken runtime and its task is failed.
  throw_ = true;
  auto broken = start({"m1"}, {"apricot", {}, {}, {}});
  ASSERT_FALSE(broken);
  expect_error(broken.error(), "AGENT_RUNTIME_ERROR", "Agent 执行线程暂时不可用，请重试。");
  const storage::TaskDetail thrown =
      must(storage::get_task_detail(repository(), attempted_task_id_));
  EXPECT_EQ(thrown.task.status, core::TaskState::Failed);
  EXPECT_EQ(thrown.task.last_error, "Agent 执行线程暂时不可用，请重试。");
  EXPECT_EQ(count("tasks"), 4);
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
