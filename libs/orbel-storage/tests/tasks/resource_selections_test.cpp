#include "orbel/storage/tasks/resource_selections.hpp"

#include <gtest/gtest.h>

#include <string>

#include "../support/workspace_fixture.hpp"

namespace orbel::storage {
namespace {

using core::ResourceRequirement;
using core::ResourceRetrievalPolicy;
using core::ResourceSelection;
using core::TaskExecutionMode;
using core::TaskScope;

// Runs one statement of the test's own; a failure ends the test.
void run(Connection& conn, std::string_view sql, std::initializer_list<Param> params = {}) {
  auto done = conn.execute(sql, params);
  if (!done) throw std::runtime_error(std::string(sql) + ": " + done.error().to_string());
}

std::string text_of(const StorageError& error) {
  return error.kind == StorageError::Kind::InvalidData ? error.message : error.to_string();
}

class ResourceSelectionsTest : public testing::WorkspaceFixture {
 protected:
  ResourceSelectionsTest() {
    scope_.task_id = "t1";
    scope_.instruction = "answer";
    scope_.level = core::ScopeLevel::Blocks;
    scope_.read_scope.note_ids = {"d1", "d2"};
    scope_.read_scope.frozen_documents = {{"d1", 1}, {"d2", 1}};
    scope_.read_scope.frozen_at = testing::at(0);
    scope_hash_ = core::task_scope_hash(scope_);
    insert_task("t1", "queued", 0, "document-loop-v1");
  }

  void insert_task(const std::string& id, std::string_view status, int attempt,
                   std::string_view mode) {
    TaskScope scope = scope_;
    scope.task_id = id;
    std::string json;
    core::serialize_task_scope(json, scope);
    run(conn(),
        "INSERT INTO tasks (task_id, workspace_id, scope_json, scope_hash, entry_point, status, "
        "attempt, created_at, updated_at, execution_mode) "
        "VALUES (?1, ?2, ?3, ?4, 'document', ?5, ?6, 'c', 'u', ?7)",
        {id, workspace(), json, core::task_scope_hash(scope), status, attempt, mode});
  }

  ResourceSelection selection(std::vector<std::string> references = {"d2"}) {
    std::vector<core::ResourceSelectionEntry> entries;
    for (auto& id : references) {
      entries.push_back({core::DocumentObject{id}, ResourceRequirement::Optional});
    }
    auto built = core::build_resource_selection(scope_, "d1", ResourceRetrievalPolicy::SearchFirst,
                                                std::nullopt, std::move(entries));
    if (!built) throw std::runtime_error(built.error().to_string());
    return *built;
  }

  std::string insert(const ResourceSelection& s,
                     TaskExecutionMode mode = TaskExecutionMode::DocumentLoopV1,
                     const std::string& task_id = "t1") {
    TaskScope scope = scope_;
    scope.task_id = task_id;
    std::string hash = core::task_scope_hash(scope);
    auto result = insert_task_resource_selection(
        conn(), ResourceTaskSubject{task_id, mode, scope, hash}, s, "2025-03-01T00:00:00Z");
    return result ? "ok" : text_of(result.error());
  }

  std::string load(std::string_view task_id = "t1") {
    auto loaded = load_task_resource_selection(conn(), task_id);
    if (!loaded) return text_of(loaded.error());
    return *loaded ? core::write_resource_selection(**loaded) : "none";
  }

  std::int64_t rows() {
    return *conn().query_one("SELECT count(*) FROM task_resource_selections", {},
                             [](const Row& row) { return row.column_i64(0); });
  }

  TaskScope scope_;
  std::string scope_hash_;
};

TEST_F(ResourceSelectionsTest, StoresOnceAndLoadsBack) {
  EXPECT_EQ(load(), "none");
  EXPECT_EQ(insert(selection()), "ok");
  EXPECT_EQ(load(), core::write_resource_selection(selection()));
  // The same selection again succeeds, also once the task has started.
  run(conn(), "UPDATE tasks SET status = 'running', attempt = 1");
  EXPECT_EQ(insert(selection()), "ok");
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(insert(selection({})), "Resource Selection is immutable after Preflight");
}

TEST_F(ResourceSelectionsTest, ReorderedReferencesAreAnotherSelection) {
  scope_.read_scope.note_ids.push_back("d3");
  scope_.read_scope.frozen_documents.push_back({"d3", 1});
  insert_task("t2", "queued", 0, "document-loop-v1");
  EXPECT_EQ(insert(selection({"d2", "d3"}), TaskExecutionMode::DocumentLoopV1, "t2"), "ok");
  EXPECT_EQ(insert(selection({"d3", "d2"}), TaskExecutionMode::DocumentLoopV1, "t2"),
            "Resource Selection is immutable after Preflight");
}

TEST_F(ResourceSelectionsTest, GateOfTheFirstWrite) {
  constexpr const char* kGate =
      "Resource Selection must be frozen with the queued Task before the first Run";
  EXPECT_EQ(insert(selection(), TaskExecutionMode::FastEdit),
            "Resource Selection requires a Document Agent task");
  insert_task("running", "running", 0, "document-loop-v1");
  insert_task("attempted", "queued", 1, "document-loop-v1");
  insert_task("fast", "queued", 0, "fast-edit");
  for (const char* id : {"running", "attempted", "fast"}) {
    EXPECT_EQ(insert(selection(), TaskExecutionMode::DocumentLoopV1, id), kGate) << id;
  }
  // Another scope hash than the stored one.
  TaskScope other = scope_;
  std::string wrong_hash(64, '0');
  auto result = insert_task_resource_selection(
      conn(), ResourceTaskSubject{"t1", TaskExecutionMode::DocumentLoopV1, other, wrong_hash},
      selection(), "now");
  ASSERT_FALSE(result);
  EXPECT_EQ(text_of(result.error()), kGate);
  EXPECT_EQ(
      insert(selection(), TaskExecutionMode::DocumentLoopV1, "missing").rfind("SQLite error", 0),
      0u);
  EXPECT_EQ(rows(), 0);
}

TEST_F(ResourceSelectionsTest, RefusesAnInvalidSelectionBeforeReading) {
  ResourceSelection s = selection();
  s.references.push_back({core::DocumentObject{"d9"}, ResourceRequirement::Optional});
  EXPECT_EQ(insert(s), "document d9 is outside the task read scope");
}

TEST_F(ResourceSelectionsTest, TamperedRowsAreRefusedAtRead) {
  ASSERT_EQ(insert(selection()), "ok");
  auto exec = [&](std::string_view sql) { run(conn(), sql); };
  // The hash column no longer matches the JSON.
  exec("UPDATE task_resource_selections SET selection_hash = 'sha256:' || printf('%064d', 0)");
  EXPECT_EQ(load(), "persisted Resource Selection Hash does not match its payload");
  // The JSON altered behind its own hash.
  exec(
      "UPDATE task_resource_selections SET selection_json = replace(selection_json, "
      "'\"optional\"', '\"required\"')");
  EXPECT_EQ(load(), "Resource Workspace is invalid: Resource Selection Hash is invalid");
  // An unknown member.
  exec(
      "UPDATE task_resource_selections SET selection_json = replace(selection_json, "
      "'{\"selectionVersion\"', '{\"x\":1,\"selectionVersion\"')");
  EXPECT_NE(load().find("unknown field `x`"), std::string::npos);
  EXPECT_EQ(load("missing"), "task missing was not found");
}

TEST_F(ResourceSelectionsTest, TamperedTaskScopeIsRefusedAtRead) {
  ASSERT_EQ(insert(selection()), "ok");
  auto exec = [&](std::string_view sql) { run(conn(), sql); };
  exec("DROP TRIGGER tasks_scope_is_immutable");
  exec("UPDATE tasks SET scope_json = replace(scope_json, '\"answer\"', '\"other\"')");
  EXPECT_EQ(load(), "persisted task Scope Hash does not match its payload");
  auto scope = load_stored_task_scope(conn(), "t1");
  ASSERT_FALSE(scope);
  EXPECT_EQ(text_of(scope.error()), "persisted task Scope Hash does not match its payload");
}

TEST_F(ResourceSelectionsTest, SizeLimits) {
  // The largest valid selection (16 references of 200-byte ids) stays far below the limit, so
  // only the read side can meet it.
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) ids.push_back("r" + std::to_string(i) + std::string(200, 'x'));
  for (auto& id : ids) {
    scope_.read_scope.note_ids.push_back(id);
    scope_.read_scope.frozen_documents.push_back({id, 1});
  }
  insert_task("big", "queued", 0, "document-loop-v1");
  ResourceSelection s = selection(ids);
  EXPECT_LT(core::write_resource_selection(s).size(), kStoredSelectionMaxBytes);
  EXPECT_EQ(insert(s, TaskExecutionMode::DocumentLoopV1, "big"), "ok");

  // A stored row above the limit is refused without decoding (it is not even valid for the
  // reader: it would fail otherwise as unknown field).
  std::string huge = R"({"pad":")" + std::string(kStoredSelectionMaxBytes, 'p') + R"("})";
  run(conn(), "UPDATE task_resource_selections SET selection_json = ?1 WHERE task_id = 'big'",
      {huge});
  EXPECT_EQ(load("big"),
            "Resource Selection task context exceeds the bounded local execution limit");
}

}  // namespace
}  // namespace orbel::storage
