#pragma once
// A stored coverage-first answer task over one document and a run begun over it: the task's
// selection, the run's manifest and question ledger are in the database, and `checkpoint()`
// answers a runtime checkpoint that names them, with a coverage runtime and nothing scheduled.
//
// The document has three blocks: "张三同意这个计划", 5,000 bytes and 9,000 bytes. The first two
// make unit 0 of two fragments, the third unit 1 of three. The task's instruction names 张三,
// so the first fragment has one name match, at its start.

#include <stdexcept>
#include <string>
#include <vector>

#include "agent/coverage/coverage_error_internal.hpp"
#include "agent/tools/resource_reader_internal.hpp"
#include "orbel/core/agent/coverage_ledger.hpp"
#include "orbel/core/agent/coverage_ledger_rules.hpp"
#include "orbel/core/agent/coverage_scheduler.hpp"
#include "orbel/core/agent/resource_selection.hpp"
#include "orbel/core/agent/resource_workspace.hpp"
#include "orbel/core/agent/run_checkpoint.hpp"
#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/wire/tool_arguments.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/tasks/agent_run_rows.hpp"
#include "orbel/storage/tasks/agent_runs.hpp"
#include "orbel/storage/tasks/resource_selections.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "orbel/storage/workspace/open.hpp"

namespace orbel::desktop::agent::testing {

inline constexpr const char* kGoal = "姓名为张三，请核对";
inline constexpr const char* kFirstBlock = "张三同意这个计划";

template <class T>
T must(storage::StorageResult<T> result) {
  if (!result) throw std::runtime_error(result.error().debug_string());
  return std::move(*result);
}
inline void must(storage::StorageStatus result) {
  if (!result) throw std::runtime_error(result.error().debug_string());
}
// A run transaction's answer, as a run the test may change.
inline storage::StoredAgentRun must(storage::StorageResult<storage::SharedAgentRun> result) {
  if (!result) throw std::runtime_error(result.error().debug_string());
  return **result;
}
template <class T>
T must(std::expected<T, core::DomainError> result) {
  if (!result) throw std::runtime_error(result.error().debug_string());
  return std::move(*result);
}

class CoverageRunFixture {
 public:
  CoverageRunFixture()
      : clock_(*core::Timestamp::from_unix(1'700'000'000, 0)),
        repository_(must(storage::open_memory_database(clock_))) {
    core::Document d;
    d.id = "d1";
    d.workspace_id = repository_.default_workspace_id();
    d.title = "Plan";
    d.revision = 1;
    d.created_at = d.updated_at = clock_.now();
    for (const std::string& text :
         {std::string(kFirstBlock), std::string(5'000, 'x'), std::string(9'000, 'y')}) {
      core::BlockContent content;
      content.content = text;
      d.blocks.push_back(
          must(core::new_block_with_id("b" + std::to_string(d.blocks.size()), std::move(content))));
    }
    must(storage::insert_document_row(repository_.connection(), d, false));
    must(storage::write_document_blocks(repository_.connection(), d, clock_));

    core::TaskRecord task;
    task.task_id = "t1";
    task.workspace_id = repository_.default_workspace_id();
    task.primary_document_id = "d1";
    task.scope.task_id = "t1";
    task.scope.instruction = kGoal;
    task.scope.level = core::ScopeLevel::Document;
    task.scope.read_scope.note_ids = {"d1"};
    for (const core::Block& b : d.blocks) {
      task.scope.read_scope.block_ids.push_back(b.id);
      task.scope.read_scope.frozen_blocks.push_back({b.id, b.version, b.content_hash});
    }
    task.scope.read_scope.frozen_documents = {{"d1", d.revision}};
    task.scope.read_scope.frozen_at = clock_.now();
    task.scope_hash = core::task_scope_hash(task.scope);
    task.entry_point = core::TaskEntryPoint::Document;
    task.execution_mode = core::TaskExecutionMode::DocumentLoopV1;
    task.task_purpose = core::TaskPurpose::Conversation;
    task.created_at = task.updated_at = clock_.now();
    scope_ = task.scope;
    task_ = task;
    must(storage::create_task(repository_, task,
                              core::TaskMessage{"m1", "t1", 0, core::TaskMessageRole::User,
                                                task.scope.instruction, clock_.now()}));

    selection_ = must(core::build_resource_selection(
        scope_, "d1", core::ResourceRetrievalPolicy::CoverageFirst,
        core::CoverageSchemaRef{core::CoverageSchemaId::DocumentQaV1, 1}, {}));
    must(storage::insert_task_resource_selection(
        repository_.connection(),
        storage::ResourceTaskSubject{task.task_id, task.execution_mode, scope_, task.scope_hash},
        selection_, "2023-11-14T22:13:20Z"));
    auto reader = load_frozen_resource_context(repository_, "t1", selection_, nullptr);
    if (!reader) throw std::runtime_error("frozen resources: " + reader.error().detail);
    workspace_ = reader->frozen_resources();
    ledger_ = must(core::new_question_coverage_ledger(workspace_, selection_, kGoal));
    stored_ = must(storage::begin_agent_run(
        repository_, "t1", "run-1",
        {"submit_fragment_maps", "finalize_coverage_units", "submit_answer"},
        core::kDocumentAgentHardLimits, core::JsonValue(core::JsonObject{}),
        storage::RunResources{selection_, workspace_, &ledger_}));
  }

  storage::DocumentRepository& repository() { return repository_; }
  const core::AgentRun& run() const { return stored_.run; }
  const core::ResourceSelection& selection() const { return selection_; }
  const core::ResourceWorkspace& workspace() const { return workspace_; }
  const core::CoverageLedger& ledger() const { return ledger_; }
  const core::TaskRecord& task() const { return task_; }
  core::Timestamp now() const { return clock_.now(); }

  // The runtime checkpoint of the run: the three hashes and a fresh coverage runtime.
  core::DocumentAgentRuntimeCheckpoint checkpoint() const {
    core::DocumentAgentRuntimeCheckpoint checkpoint;
    checkpoint.contract_hash = stored_.run.contract_hash;
    checkpoint.resource_selection_hash = selection_.selection_hash;
    checkpoint.resource_manifest_hash = workspace_.manifest.manifest_hash;
    checkpoint.coverage_ledger_hash = ledger_.ledger_hash;
    checkpoint.coverage_runtime = core::CoverageRuntimeCheckpoint{3, 5, 0, {}, {}, {}};
    return checkpoint;
  }

  // The fragment works of unit `unit` of the document, in order.
  std::vector<core::CoverageFragmentWork> works_of(std::size_t unit) const {
    const core::ResourceContent& content = workspace_.contents.at(0);
    const core::ResourceUnit& u = content.units.at(unit);
    std::vector<core::CoverageFragmentWork> works;
    for (const core::ResourceFragment& f : u.fragments) {
      works.push_back({content.resource_id, u.unit_id, f.fragment_id, f.fragment_hash, 100});
    }
    return works;
  }
  // A no_match map of each work, naming it exactly.
  static std::vector<core::DocumentQaFragmentMap> maps_of(
      const std::vector<core::CoverageFragmentWork>& works) {
    std::vector<core::DocumentQaFragmentMap> maps;
    for (const core::CoverageFragmentWork& work : works) {
      core::DocumentQaFragmentMap map;
      map.resource_id = work.resource_id;
      map.unit_id = work.unit_id;
      map.fragment_id = work.fragment_id;
      map.expected_fragment_hash = work.fragment_hash;
      map.relevance = core::DocumentQaRelevance::NoMatch;
      maps.push_back(std::move(map));
    }
    return maps;
  }

  // The stored document changes after the freeze.
  void bump_document_revision() {
    if (!repository_.connection().execute(
            "UPDATE documents SET revision = revision + 1 WHERE id = 'd1'")) {
      throw std::runtime_error("bump revision");
    }
  }

 private:
  core::FakeClock clock_;
  storage::DocumentRepository repository_;
  core::TaskScope scope_;
  core::TaskRecord task_;
  core::ResourceSelection selection_;
  core::ResourceWorkspace workspace_;
  core::CoverageLedger ledger_;
  storage::StoredAgentRun stored_;
};

// A phase for the next model call carrying `action`.
inline core::ScheduledCoveragePhase phase(core::CoverageScheduleAction action) {
  return core::ScheduledCoveragePhase{1, std::move(action)};
}

inline std::string kind_name(const CoverageError& error) {
  return std::string(coverage_error_name(error.kind));
}
template <class T>
std::string outcome(const std::expected<T, CoverageError>& result) {
  return result ? "ok" : kind_name(result.error());
}

}  // namespace orbel::desktop::agent::testing
