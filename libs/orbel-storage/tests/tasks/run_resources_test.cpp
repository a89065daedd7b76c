#include "orbel/storage/tasks/run_resources.hpp"

#include <gtest/gtest.h>

#include <string>

#include "../support/workspace_fixture.hpp"
#include "orbel/core/agent/coverage_ledger_rules.hpp"
#include "orbel/storage/tasks/resource_selections.hpp"

namespace orbel::storage {
namespace {

void run(Connection& conn, std::string_view sql, std::initializer_list<Param> params = {}) {
  auto done = conn.execute(sql, params);
  if (!done) throw std::runtime_error(std::string(sql) + ": " + done.error().to_string());
}

std::string text_of(const StorageError& error) {
  return error.kind == StorageError::Kind::InvalidData ? error.message : error.to_string();
}

// A queued coverageFirst Document Agent task over one document of two Units (three Fragments
// and one), its stored selection, and a run row.
class RunResourcesTest : public testing::WorkspaceFixture {
 protected:
  RunResourcesTest() {
    scope_.task_id = "t1";
    scope_.instruction = "summarise";
    scope_.level = core::ScopeLevel::Blocks;
    scope_.read_scope.frozen_at = testing::at(0);
    core::Document document;
    document.id = "d1";
    document.title = "Plan";
    document.revision = 1;
    for (auto [id, size] : {std::pair{"b1", 8193}, std::pair{"b2", 10}}) {
      core::Block b;
      b.id = id;
      b.version = 1;
      b.content = std::string(static_cast<std::size_t>(size), 'x');
      b.content_hash = std::string(64, 'a');
      scope_.read_scope.block_ids.push_back(b.id);
      scope_.read_scope.frozen_blocks.push_back({b.id, 1, b.content_hash});
      document.blocks.push_back(b);
    }
    scope_.read_scope.note_ids = {"d1"};
    scope_.read_scope.frozen_documents = {{"d1", 1}};
    std::string scope_json;
    core::serialize_task_scope(scope_json, scope_);
    scope_hash_ = core::task_scope_hash(scope_);
    run(conn(),
        "INSERT INTO tasks (task_id, workspace_id, scope_json, scope_hash, entry_point, status, "
        "attempt, created_at, updated_at, execution_mode) "
        "VALUES ('t1', ?1, ?2, ?3, 'document', 'queued', 0, 'c', 'u', 'document-loop-v1')",
        {workspace(), scope_json, scope_hash_});
    selection_ = *core::build_resource_selection(
        scope_, "d1", core::ResourceRetrievalPolicy::CoverageFirst,
        core::CoverageSchemaRef{core::CoverageSchemaId::DocumentQaV1, 1}, {});
    testing::must(insert_task_resource_selection(
        conn(),
        ResourceTaskSubject{"t1", core::TaskExecutionMode::DocumentLoopV1, scope_, scope_hash_},
        selection_, "2025-03-01T00:00:00Z"));
    workspace_ = *core::build_resource_workspace_with_parser(
        scope_, selection_, std::vector<core::Document>{document}, {}, core::kDocumentBlocksParser,
        testing::at(1));
    ledger_ = *core::new_question_coverage_ledger(workspace_, selection_, "What changed?");
    run(conn(),
        "INSERT INTO task_runs (run_id, task_id, attempt, protocol_version, runtime_version, "
        "contract_json, contract_hash, state, started_at, updated_at) VALUES ('run1', 't1', 1, "
        "'document-loop-v1.2', 1, '{}', ?1, 'preparing', 's', 'u')",
        {std::string(64, 'c')});
  }

  std::string insert() {
    auto done = insert_run_resources(conn(), "run1", "t1", selection_, workspace_, &ledger_,
                                     "2025-03-01T00:00:01Z");
    return done ? "ok" : text_of(done.error());
  }

  std::string load_ledger(std::string_view run_id = "run1") {
    auto loaded = load_run_coverage_ledger(conn(), run_id, workspace_, selection_);
    if (!loaded) return text_of(loaded.error());
    return *loaded ? (*loaded)->ledger_hash : "none";
  }

  std::int64_t count(std::string_view table) {
    return *conn().query_one("SELECT count(*) FROM " + std::string(table), {},
                             [](const Row& row) { return row.column_i64(0); });
  }

  core::TaskScope scope_;
  std::string scope_hash_;
  core::ResourceSelection selection_;
  core::ResourceWorkspace workspace_;
  core::CoverageLedger ledger_;
};

TEST_F(RunResourcesTest, StoresAndLoadsManifestAndLedger) {
  EXPECT_EQ(load_ledger(), "none");
  auto none = load_run_resource_manifest(conn(), "run1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_EQ(insert(), "ok");
  EXPECT_EQ(count("task_coverage_units"), 2);
  EXPECT_EQ(count("task_coverage_fragments"), 4);
  auto manifest = load_run_resource_manifest(conn(), "run1");
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  EXPECT_EQ(**manifest, workspace_.manifest);
  EXPECT_EQ(load_ledger(), ledger_.ledger_hash);

  auto unknown = load_run_resource_manifest(conn(), "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, StorageError::Kind::NotFound);
  EXPECT_EQ(load_ledger("nope"), "run nope was not found");

  // Deleting the run removes its rows.
  run(conn(), "DELETE FROM task_runs WHERE run_id = 'run1'");
  EXPECT_EQ(count("task_coverage_ledgers") + count("task_coverage_units") +
                count("task_coverage_fragments") + count("task_resource_manifests"),
            0);
}

TEST_F(RunResourcesTest, CompareAndSwapOnTheLedgerHash) {
  ASSERT_EQ(insert(), "ok");
  core::CoverageLedger next = ledger_;
  ASSERT_TRUE(core::start_coverage_fragment(next, "r:000", "u:000:000", "f:000:000:000"));
  auto update = [&](std::string_view loaded, const core::CoverageLedger& l) {
    auto done = update_run_coverage_ledger(conn(), "run1", workspace_, selection_, loaded, l,
                                           "2025-03-01T00:00:02Z");
    return done ? std::string("ok") : text_of(done.error());
  };
  EXPECT_EQ(update(ledger_.ledger_hash, next), "ok");
  EXPECT_EQ(load_ledger(), next.ledger_hash);
  core::CoverageLedger later = next;
  ASSERT_TRUE(core::observe_coverage_fragment(later, "r:000", "u:000:000", "f:000:000:000"));
  EXPECT_EQ(update(ledger_.ledger_hash, later),
            "Coverage Ledger changed after the caller loaded it");
  EXPECT_EQ(load_ledger(), next.ledger_hash);  // untouched
  core::CoverageLedger broken = next;
  broken.payload.entries[0].state = core::CoverageEntryState::Covered;
  EXPECT_EQ(update(next.ledger_hash, broken),
            "Resource Workspace is invalid: Coverage Ledger identity is invalid");
}

TEST_F(RunResourcesTest, TamperedRowsAreRefused) {
  ASSERT_EQ(insert(), "ok");
  run(conn(), "UPDATE task_coverage_units SET state = 'observed' WHERE unit_id = 'u:000:001'");
  EXPECT_EQ(load_ledger(), "normalized Coverage Unit row is invalid");
  run(conn(), "UPDATE task_coverage_units SET state = 'unvisited'");
  EXPECT_EQ(load_ledger(), ledger_.ledger_hash);
  run(conn(), "DELETE FROM task_coverage_fragments WHERE fragment_id = 'f:000:000:002'");
  EXPECT_EQ(load_ledger(), "normalized Coverage Fragment rows are incomplete");

  run(conn(), "UPDATE task_resource_manifests SET manifest_hash = 'sha256:' || printf('%064d', 0)");
  auto manifest = load_run_resource_manifest(conn(), "run1");
  ASSERT_FALSE(manifest);
  EXPECT_EQ(text_of(manifest.error()),
            "persisted Resource Manifest Hashes do not match its payload");
}

TEST_F(RunResourcesTest, RefusesAnotherSelection) {
  core::ResourceSelection other = selection_;
  other.coverage_schema->id = core::CoverageSchemaId::TeamWeeklyV1;
  other.selection_hash = *core::compute_selection_hash(other);
  auto done = insert_run_resources(conn(), "run1", "t1", other, workspace_, &ledger_, "now");
  ASSERT_FALSE(done);
  EXPECT_EQ(text_of(done.error()), "Resource Selection does not match the persisted Preflight");
  EXPECT_EQ(count("task_resource_manifests"), 0);
}

TEST_F(RunResourcesTest, StaleUnitInTheWorkspace) {
  ASSERT_EQ(insert(), "ok");
  core::ResourceWorkspace renamed = workspace_;
  renamed.contents[0].units[1].unit_id = "u:000:009";
  EXPECT_EQ(text_of(check_coverage_rows_match_ledger(conn(), "run1", renamed, ledger_).error()),
            "Coverage Unit locator is stale");
}

}  // namespace
}  // namespace orbel::storage
