#pragma once
// A stored world for the fast-edit tests: an application state over an in-memory workspace
// with document d1 of three paragraphs (d1-b0, d1-b1, d1-b2), knowledge sources stored on
// demand, and fast-edit tasks of the "blocks" level that read the whole document and write the
// blocks a test names. Events go to a recording bus stamped by a fake clock.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/stored_workspace.hpp"
#include "command/app_state.hpp"
#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/agent/task_scope_validation.hpp"
#include "orbel/shell/events.hpp"
#include "orbel/storage/tasks/task_detail.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "task_runtime/gate/progress_events_internal.hpp"

namespace orbel::desktop::task_runtime::testing {

using agent::testing::must;

class FastEditWorld {
 public:
  FastEditWorld()
      : clock_(*core::Timestamp::from_unix(1'700'000'000, 0)),
        state_(commands::AppStateParts{must(storage::open_memory_database(clock_)), "/sources"}),
        events_{bus_, clock_} {
    auto repository = state_.document_repository.lock();
    document_ = agent::testing::store_paragraph_document(
        **repository, clock_, "d1", (*repository)->default_workspace_id(),
        {"First paragraph.", "Second paragraph.", "Third."});
  }

  commands::AppState& state() { return state_; }
  const AgentTaskEvents& events() const { return events_; }
  core::FakeClock& clock() { return clock_; }
  const core::Document& document() const { return document_; }
  std::string workspace_id() {
    auto repository = state_.document_repository.lock();
    return (*repository)->default_workspace_id();
  }

  core::SourceFile store_source(const std::string& id, int chunks,
                                const std::function<void(core::SourceChunk&)>& shape = {}) {
    auto repository = state_.document_repository.lock();
    return agent::testing::store_chunked_source(**repository, clock_, id, chunks, shape);
  }

  // A fast-edit task reading all of d1 and writing `write_blocks`, with the sources frozen.
  // `adjust` may change the record before its scope is hashed and stored.
  core::TaskRecord store_task(const std::string& task_id, std::vector<std::string> write_blocks,
                              const std::vector<core::SourceFile>& sources = {},
                              const std::function<void(core::TaskRecord&)>& adjust = {}) {
    core::TaskRecord task;
    task.task_id = task_id;
    task.primary_document_id = "d1";
    task.workspace_id = workspace_id();
    core::TaskScope scope;
    scope.task_id = task_id;
    scope.instruction = "Tighten the wording.";
    scope.level = core::ScopeLevel::Blocks;
    scope.read_scope.note_ids = {"d1"};
    for (const core::Block& b : document_.blocks) {
      scope.read_scope.block_ids.push_back(b.id);
      scope.read_scope.frozen_blocks.push_back({b.id, b.version, b.content_hash});
    }
    scope.read_scope.frozen_documents = {{"d1", document_.revision}};
    scope.write_scope.note_ids = {"d1"};
    scope.write_scope.block_ids = std::move(write_blocks);
    auto frozen = core::freeze_task_source_files(scope, sources, clock_);
    if (!frozen) throw std::runtime_error(frozen.error().debug_string());
    task.scope = std::move(*frozen);
    task.entry_point = core::TaskEntryPoint::Inline;
    task.created_at = task.updated_at = clock_.now();
    if (adjust) adjust(task);
    task.scope_hash = core::task_scope_hash(task.scope);
    auto repository = state_.document_repository.lock();
    must(storage::create_task(
        **repository, task,
        core::TaskMessage{"m-" + task_id, task_id, 0, core::TaskMessageRole::User,
                          task.scope.instruction, clock_.now()}));
    return task;
  }

  storage::TaskDetail task(const std::string& task_id) {
    auto repository = state_.document_repository.lock();
    return must(storage::get_task_detail(**repository, task_id));
  }

  void exec(const std::string& sql) {
    auto repository = state_.document_repository.lock();
    if (!(*repository)->connection().execute(sql)) throw std::runtime_error("sql: " + sql);
  }

  // The stages of the "agent-task-progress" events so far, in order.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& e : bus_.log()) {
      if (e.event != kAgentTaskProgressEvent) continue;
      const std::string& p = e.payload_json;
      const std::size_t at = p.find("\"stage\":\"");
      if (at == std::string::npos) continue;
      const std::size_t start = at + 9;
      out.push_back(p.substr(start, p.find('"', start) - start));
    }
    return out;
  }

 private:
  core::FakeClock clock_;
  commands::AppState state_;
  shell::EventBus bus_;
  AgentTaskEvents events_;
  core::Document document_;
};

}  // namespace orbel::desktop::task_runtime::testing
