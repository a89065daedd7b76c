#include "orbel/storage/tasks/task_detail.hpp"

#include <gtest/gtest.h>

#include <string>

#include "../support/task_fixture.hpp"
#include "orbel/storage/tasks/task_model_routes.hpp"
#include "orbel/storage/tasks/task_records.hpp"

namespace orbel::storage {
namespace {

class TaskDetailTest : public testing::TaskFixture {};

TEST_F(TaskDetailTest, JsonOfATaskWithNothingHangingOffIt) {
  const core::TaskRecord task = edit_task("t1");
  TaskDetail detail = create(task);
  std::string scope_json;
  core::serialize_task_scope(scope_json, task.scope);
  std::string json;
  serialize_task_detail(json, detail);
  const std::string golden =
      R"({"task":{"id":"t1","workspaceId":")" + workspace_id() +
      R"(","primaryDocumentId":"d1","scope":)" + scope_json + R"(,"scopeHash":")" +
      task.scope_hash +
      R"(","entryPoint":"inline","executionMode":"fastEdit","taskPurpose":"edit",)"
      R"("origin":{"kind":"gateway"},"status":"queued","attempt":0,)"
      R"("createdAt":"2023-11-14T22:13:20Z","updatedAt":"2023-11-14T22:13:20Z"},)"
      R"("messages":[{"id":"m-t1","taskId":"t1","sequence":0,"role":"user",)"
      R"("content":"tidy the notes","createdAt":"2023-11-14T22:13:20Z"}],"proposals":[]})";
  EXPECT_EQ(json, golden);
}

TEST_F(TaskDetailTest, OrdersAndLatestParts) {
  core::TaskRecord task = edit_task("t1");
  create(task);
  sql("UPDATE tasks SET attempt = 3 WHERE task_id = 't1'");
  const std::string at = stored_timestamp_text(clock_.now());
  auto proposal_row = [&](const std::string& id, int attempt, const std::string& status) {
    core::PatchProposal p = replace_first_block(task, id, "beta");
    std::string json;
    core::serialize_patch_proposal(json, p);
    sql("INSERT INTO task_proposals (proposal_id, task_id, document_id, task_attempt, "
        "proposal_json, status, resolved_at, created_at) VALUES (?1, 't1', 'd1', ?2, ?3, ?4, ?5, "
        "?5)",
        {id, attempt, json, status, at});
  };
  proposal_row("pb", 2, "rejected");
  proposal_row("pz", 1, "superseded");
  proposal_row("pa", 1, "superseded");
  sql("INSERT INTO task_model_routes (task_id, attempt, route, updated_at) VALUES "
      "('t1', 3, 'platform', ?1)",
      {at});
  sql("INSERT INTO task_model_routes (task_id, attempt, route, fallback_reason, endpoint_host, "
      "model, configuration_fingerprint, updated_at) VALUES ('t1', 1, 'byok', "
      "'personal_daily_quota_exhausted', 'api.example.com', 'm', ?2, ?1)",
      {at, std::string(64, '0')});
  sql("INSERT INTO task_scope_requests (request_id, task_id, kind, document_id, block_ids_json, "
      "reason, status, created_at, resolved_at) VALUES ('r1', 't1', 'edit_document', 'd1', '[]', "
      "'why', 'answer_only', ?1, ?1), ('r0', 't1', 'edit_document', 'd1', '[]', 'why', "
      "'cancelled', ?1, ?1)",
      {at});
  auto detail = get_task_detail(repository_, "t1");
  ASSERT_TRUE(detail) << detail.error().debug_string();
  ASSERT_EQ(detail->proposals.size(), 3u);
  EXPECT_EQ(detail->proposals[0].proposal.id, "pa");
  EXPECT_EQ(detail->proposals[1].proposal.id, "pz");
  EXPECT_EQ(detail->proposals[2].proposal.id, "pb");
  ASSERT_TRUE(detail->latest_model_route);
  EXPECT_EQ(detail->latest_model_route->attempt, 3);
  ASSERT_TRUE(detail->scope_request);
  EXPECT_EQ(detail->scope_request->request_id, "r0") << "the row inserted last, whatever its id";
  EXPECT_EQ(detail->scope_request->status, core::ScopeRequestStatus::Cancelled);
  EXPECT_FALSE(detail->receipt) << "blocks-level tasks have no receipt";

  // A corrupt part fails the whole read (the table's checks are off to write it, as a damaged or
  // foreign file would hold it).
  sql("PRAGMA ignore_check_constraints = ON");
  sql("UPDATE task_proposals SET status = 'Pending' WHERE proposal_id = 'pa'");
  EXPECT_EQ(get_task_detail(repository_, "t1").error().to_string(),
            "invalid local content: unknown persisted proposal status Pending");
  sql("UPDATE task_proposals SET status = 'superseded'");
  sql("DROP TRIGGER task_model_routes_no_byok_rollback");
  sql("UPDATE task_model_routes SET fallback_reason = 'other' WHERE attempt = 1");
  EXPECT_TRUE(get_task_detail(repository_, "t1")) << "only the latest route is read";
}

TEST_F(TaskDetailTest, StoredDocumentAnswers) {
  create(edit_task("t1"));
  const struct {
    const char* stored;  // nullptr: SQL NULL
    bool ok;
  } cases[] = {
      {nullptr, true},
      {R"({"citations":[],"plannedModelCalls":0,"actualModelCalls":0})", true},
      {R"({"citations":[],"coverage":null,"plannedModelCalls":0,"actualModelCalls":0})", true},
      {R"({"citations":[],"plannedModelCalls":4294967295,"actualModelCalls":1})", true},
      {R"([[],null,1,2])", true},
      {R"({"citations":[],"plannedModelCalls":4294967296,"actualModelCalls":0})", false},
      {R"({"citations":[],"plannedModelCalls":-1,"actualModelCalls":0})", false},
      {R"({"citations":[],"plannedModelCalls":1.5,"actualModelCalls":0})", false},
      {R"({"citations":[],"plannedModelCalls":0})", false},
      {R"({"citations":[],"plannedModelCalls":0,"actualModelCalls":0,"extra":1})", false},
      {"null", false},
      {"{}", false},
      {R"({"citations":[{"resourceId":"r","unitId":"u","fragmentId":"f",)"
       R"("expectedFragmentHash":"h","byteStart":18446744073709551615,"byteEnd":0}],)"
       R"("plannedModelCalls":0,"actualModelCalls":0})",
       true},
      {R"({"citations":[{"resourceId":"r","unitId":"u","fragmentId":"f",)"
       R"("expectedFragmentHash":"h","byteStart":-1,"byteEnd":0}],)"
       R"("plannedModelCalls":0,"actualModelCalls":0})",
       false},
      {R"({"citations":[],"coverage":{"manifestHash":"m","selectionHash":"s","coveredUnits":1,)"
       R"("totalUnits":1,"coveredFragments":1,"totalFragments":1,"failedEntries":0},)"
       R"("plannedModelCalls":0,"actualModelCalls":0})",
       false},
  };
  for (const auto& c : cases) {
    if (c.stored) {
      sql("UPDATE tasks SET document_answer_json = ?1", {std::string(c.stored)});
    } else {
      sql("UPDATE tasks SET document_answer_json = NULL");
    }
    auto detail = get_task_detail(repository_, "t1");
    const char* name = c.stored ? c.stored : "NULL";
    EXPECT_EQ(detail.has_value(), c.ok) << name;
    if (!detail) {
      EXPECT_EQ(detail.error().kind, StorageError::Kind::Serialization) << name;
    } else if (c.stored) {
      ASSERT_TRUE(detail->document_answer) << name;
    } else {
      EXPECT_FALSE(detail->document_answer);
    }
  }
  const std::string written = R"({"citations":[],"plannedModelCalls":2,"actualModelCalls":1})";
  auto decoded = decode_document_answer(written);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(core::to_json_string(*decoded), written);
}

TEST(WorkspaceTaskReceipt, Lists) {
  core::TaskRecord task;
  core::TaskScope& scope = task.scope;
  scope.level = core::ScopeLevel::Workspace;
  scope.discovery_scope.collection_ids = {"w1"};
  scope.discovery_scope.query = "q1";
  scope.discovery_scope.additional_queries = {"q2", "q1"};
  scope.discovery_scope.candidate_note_ids = {"X", "Z"};
  scope.read_scope.note_ids = {"X", "Y", "X"};
  scope.write_scope.note_ids = {"Y"};
  std::vector<TaskProposal> proposals(2);
  proposals[0].proposal.cited_document_ids = {"A", "B"};
  proposals[1].proposal.cited_document_ids = {"B", "C"};
  std::vector<core::TaskCitation> citations(3);
  citations[0].source_file_id = "S";
  citations[1].source_file_id = "T";
  citations[2].source_file_id = "S";
  auto receipt = build_workspace_task_receipt(task, proposals, citations);
  ASSERT_TRUE(receipt);
  using V = std::vector<std::string>;
  EXPECT_EQ(receipt->searched_collection_ids, V{"w1"});
  EXPECT_EQ(receipt->searched_queries, (V{"q1", "q2", "q1"}));
  EXPECT_EQ(receipt->candidate_document_ids, (V{"X", "Z"}));
  EXPECT_EQ(receipt->read_document_ids, (V{"X", "X"}));
  EXPECT_EQ(receipt->cited_document_ids, (V{"A", "B", "C"}));
  EXPECT_EQ(receipt->cited_source_file_ids, (V{"S", "T"}));
  EXPECT_EQ(receipt->created_document_ids, V{"Y"});
  scope.discovery_scope.query.reset();
  EXPECT_EQ(build_workspace_task_receipt(task, {}, {})->searched_queries, (V{"q2", "q1"}));
  for (auto level :
       {core::ScopeLevel::Blocks, core::ScopeLevel::Document, core::ScopeLevel::Collection}) {
    scope.level = level;
    EXPECT_FALSE(build_workspace_task_receipt(task, proposals, citations));
  }
}

TEST_F(TaskDetailTest, ModelRoutes) {
  create(edit_task("t1"));
  sql("UPDATE tasks SET attempt = 1");
  const std::string fp(64, 'a');
  auto route = [&](ModelRoute r, std::string host, std::string model, std::string fingerprint) {
    TaskModelRoute out;
    out.attempt = 1;
    out.route = r;
    out.updated_at = clock_.now();
    if (r == ModelRoute::Byok) {
      out.fallback_reason = ModelFallbackReason::PersonalDailyQuotaExhausted;
      out.endpoint_host = std::move(host);
      out.model = std::move(model);
      out.configuration_fingerprint = std::move(fingerprint);
    }
    return out;
  };
  const struct {
    const char* name;
    TaskModelRoute route;
    bool valid;
  } validity[] = {
      {"platform", route(ModelRoute::Platform, "", "", ""), true},
      {"byok", route(ModelRoute::Byok, "api.example.com", "gpt x", fp), true},
      {"host with a path", route(ModelRoute::Byok, "a/b", "m", fp), false},
      {"host with @", route(ModelRoute::Byok, "u@h", "m", fp), false},
      {"host with a space", route(ModelRoute::Byok, "a b", "m", fp), false},
      {"host with a tab", route(ModelRoute::Byok, "a\tb", "m", fp), false},
      {"host of 255 bytes", route(ModelRoute::Byok, std::string(255, 'h'), "m", fp), true},
      {"host of 256 bytes", route(ModelRoute::Byok, std::string(256, 'h'), "m", fp), false},
      {"model of 256 bytes", route(ModelRoute::Byok, "h", std::string(256, 'm'), fp), true},
      {"model of 257 bytes", route(ModelRoute::Byok, "h", std::string(257, 'm'), fp), false},
      {"model with a leading space", route(ModelRoute::Byok, "h", " m", fp), false},
      {"upper-case fingerprint", route(ModelRoute::Byok, "h", "m", std::string(63, 'a') + "A"),
       false},
      {"short fingerprint", route(ModelRoute::Byok, "h", "m", std::string(63, 'a')), false},
  };
  for (const auto& c : validity) EXPECT_EQ(task_model_route_is_valid(c.route), c.valid) << c.name;
  TaskModelRoute platform_with_model = route(ModelRoute::Platform, "", "", "");
  platform_with_model.model = "m";
  EXPECT_FALSE(task_model_route_is_valid(platform_with_model));
  TaskModelRoute attempt_zero = route(ModelRoute::Platform, "", "", "");
  attempt_zero.attempt = 0;
  EXPECT_FALSE(task_model_route_is_valid(attempt_zero));

  const TaskModelRoute byok = route(ModelRoute::Byok, "api.example.com", "m", fp);
  ASSERT_TRUE(save_task_model_route(repository_, "t1", route(ModelRoute::Platform, "", "", "")));
  ASSERT_TRUE(save_task_model_route(repository_, "t1", byok));
  auto back = save_task_model_route(repository_, "t1", route(ModelRoute::Platform, "", "", ""));
  ASSERT_FALSE(back);
  EXPECT_EQ(testing::text_of(back.error()), "task model route transition is invalid");
  auto other = save_task_model_route(repository_, "t1",
                                     route(ModelRoute::Byok, "other.example.com", "m", fp));
  EXPECT_FALSE(other);
  clock_.advance(1'000);
  TaskModelRoute same = byok;
  same.updated_at = clock_.now();
  ASSERT_TRUE(save_task_model_route(repository_, "t1", same));
  auto latest = read_latest_task_model_route(conn(), "t1");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ(**latest, same);

  sql("UPDATE tasks SET attempt = 2");
  auto stale = save_task_model_route(repository_, "t1", byok);
  ASSERT_FALSE(stale);
  EXPECT_EQ(testing::text_of(stale.error()), "task model route attempt is stale");
  EXPECT_EQ(save_task_model_route(repository_, "nope", byok).error(),
            StorageError::not_found("task", "nope"));
}

}  // namespace
}  // namespace orbel::storage
