#pragma once
// A stored workspace behind an AppState for the task command bodies: document "d1" of three
// paragraphs and builders of the tasks the commands settle, made through the task runtime's own
// scope builders and record constructors and stored through the task repository, as the start
// commands store them. Set-up failures throw, so a test stops at its first broken step.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/stored_workspace.hpp"
#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "orbel/core/agent/task_patch_scope.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/change_set.hpp"
#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/tasks/task_conversations.hpp"
#include "orbel/storage/tasks/task_detail.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "orbel/storage/tasks/task_proposal_ops.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"
#include "task_runtime/rules/scope_builders_internal.hpp"
#include "task_runtime/rules/task_records_internal.hpp"

namespace orbel::desktop::task_runtime::testing {

using agent::testing::must;
using storage::TaskDetail;

template <class T, class E>
T must_ok(std::expected<T, E> result) {
  if (!result) throw std::runtime_error("set-up step failed");
  return std::move(*result);
}

// The code and message of a refused body.
template <class T>
void expect_refused(const commands::Result<T>& result, std::string_view code,
                    std::string_view message) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, code);
  EXPECT_EQ(result.error().message, message);
}

inline const core::TaskOrigin kExternalAgent =
    core::TaskOriginExternalAgent{"integration-1", "Local helper"};

class TaskCommandsTest : public ::testing::Test {
 protected:
  TaskCommandsTest() {
    state_ = std::make_unique<commands::AppState>(
        commands::AppStateParts{must(storage::open_memory_database(clock_)), sources_.path()});
    auto repo = state_->document_repository.lock();
    workspace_ = (*repo)->default_workspace_id();
    agent::testing::store_paragraph_document(**repo, clock_, "d1", workspace_,
                                             {"alpha", "beta", "gamma"});
  }

  commands::AppState& state() { return *state_; }

  template <class F>
  decltype(auto) with_repo(F&& f) {
    auto repo = state_->document_repository.lock();
    if (!repo) throw std::runtime_error("document repository is poisoned");
    return f(**repo);
  }

  core::Document document(const std::string& id = "d1") {
    return with_repo(
        [&](storage::DocumentRepository& r) { return must(storage::require_document(r, id)); });
  }

  TaskDetail detail(const std::string& task_id) {
    return with_repo(
        [&](storage::DocumentRepository& r) { return must(storage::get_task_detail(r, task_id)); });
  }

  // Stores `record` with its first message, as a start command does.
  TaskDetail create(const core::TaskRecord& record) {
    auto message =
        must_ok(task_message_for_new_task(record.task_id, record.scope.instruction, clock_));
    return with_repo([&](storage::DocumentRepository& r) {
      return must(storage::create_task(r, record, message));
    });
  }

  TaskDetail begin(const std::string& task_id) {
    return with_repo([&](storage::DocumentRepository& r) {
      return must(storage::begin_task_attempt(r, task_id, std::nullopt));
    });
  }

  // A read-only discussion of the whole of d1, running.
  core::TaskRecord conversation_record(const std::string& task_id,
                                       core::TaskOrigin origin = core::TaskOriginGateway{}) {
    auto scope =
        must_ok(build_document_conversation_scope(task_id, "总结这篇笔记", document(), clock_));
    auto record = must_ok(new_task_record(workspace_, "d1", std::move(scope),
                                          core::TaskExecutionMode::FastEdit,
                                          core::TaskPurpose::Conversation, clock_));
    record.origin = std::move(origin);
    return record;
  }

  // A discussion that answered `answer` and waits for the user. Answers its detail; the answer
  // is the last message.
  TaskDetail answered_conversation(const std::string& task_id, const std::string& answer,
                                   core::TaskOrigin origin = core::TaskOriginGateway{}) {
    create(conversation_record(task_id, std::move(origin)));
    begin(task_id);
    return with_repo([&](storage::DocumentRepository& r) {
      return must(storage::save_conversation_answer(r, task_id, answer, {}));
    });
  }

  // A discussion paused on a pending request for write scope.
  TaskDetail requesting_conversation(const std::string& task_id, core::WriteScopeRequestKind kind,
                                     std::vector<std::string> block_ids,
                                     std::optional<std::string> anchor,
                                     core::TaskOrigin origin = core::TaskOriginGateway{}) {
    create(conversation_record(task_id, std::move(origin)));
    begin(task_id);
    core::TaskScopeRequest request;
    request.request_id = core::new_uuid_v7_string();
    request.task_id = task_id;
    request.kind = kind;
    request.document_id = "d1";
    request.block_ids = std::move(block_ids);
    request.anchor_block_id = std::move(anchor);
    request.reason = "需要修改这段文字";
    request.created_at = clock_.now();
    return with_repo([&](storage::DocumentRepository& r) {
      return must(storage::request_write_scope(r, request));
    });
  }

  // An edit task that may rewrite the first two blocks of d1, awaiting review of a proposal
  // that replaces the first one with `text`.
  TaskDetail edit_with_proposal(const std::string& task_id, const std::string& text = "ALPHA",
                                core::TaskOrigin origin = core::TaskOriginGateway{}) {
    const core::Document d = document();
    auto scope = must_ok(collect_selection_blocks(task_id, "改写前两段", d,
                                                  {d.blocks[0].id, d.blocks[1].id}, clock_));
    auto record = must_ok(new_task_record(workspace_, "d1", std::move(scope),
                                          core::TaskExecutionMode::FastEdit,
                                          core::TaskPurpose::Edit, clock_));
    record.origin = std::move(origin);
    create(record);
    begin(task_id);
    core::BlockContent replacement;
    replacement.content = text;
    core::PatchProposal proposal;
    proposal.id = core::new_uuid_v7_string();
    proposal.document_id = d.id;
    proposal.task_scope = core::to_json_value(record.scope).as_object();
    proposal.base_revision = d.revision;
    proposal.operations = {
        core::ReplaceBlock{d.blocks[0].id, d.blocks[0].content_hash, std::move(replacement)}};
    proposal.diff =
        must_ok(core::validate_scoped_patch(d, record.scope, proposal.operations, clock_)).diff;
    proposal.created_at = clock_.now();
    return with_repo([&](storage::DocumentRepository& r) {
      return must(storage::save_proposal(r, proposal, "改写预览", {}));
    });
  }

  // The user replaces the text of block `index` of d1.
  void edit_block(std::size_t index, const std::string& text) {
    const core::Document d = document();
    core::BlockContent replacement;
    replacement.content = text;
    core::ChangeSet change;
    change.id = core::new_uuid_v7_string();
    change.workspace_id = workspace_;
    change.document_id = d.id;
    change.base_revision = d.revision;
    change.operations = {
        core::ReplaceBlock{d.blocks[index].id, d.blocks[index].content_hash, replacement}};
    change.created_at = clock_.now();
    with_repo([&](storage::DocumentRepository& r) {
      change.device_id = r.default_device_id();
      return must(storage::commit_change_set(r, change));
    });
  }

  core::FakeClock clock_{*core::Timestamp::from_unix(1'797'415'200, 0)};
  orbel::testing::TempDir sources_{"orbel-task-commands"};
  std::unique_ptr<commands::AppState> state_;
  std::string workspace_;
};

}  // namespace orbel::desktop::task_runtime::testing
