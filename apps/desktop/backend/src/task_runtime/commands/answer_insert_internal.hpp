#pragma once
// Inserting one answer of a read-only discussion into a document, unchanged, after a block the
// user chose. No model is called: the command stores a new edit task (a session child of the
// discussion) whose pending proposal inserts the answer's blocks, and the user accepts or rejects
// it like any other proposal.

#include <cstdint>
#include <string_view>

#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "orbel/storage/tasks/task_detail.hpp"

namespace orbel::desktop::task_runtime {

// Most blocks one answer may insert.
inline constexpr std::size_t kAnswerInsertBlockLimit = 16;

struct AnswerInsertRequest {
  std::string_view conversation_task_id;
  std::string_view message_id;
  std::string_view document_id;
  std::int64_t expected_revision = 0;
  std::string_view anchor_block_id;
  std::string_view expected_anchor_hash;
};

// Under "document repository" for the whole call, first failure wins: the discussion task
// (PERMISSION_DENIED for an external agent's; INVALID_CONVERSATION_SEED for an edit task or no
// assistant message with the id), the target document (INVALID_CONVERSATION_SEED in another
// workspace; DOCUMENT_TASK_STALE when its revision, the anchor or the anchor's hash is not what
// the user saw), the answer as 1 to 16 Markdown blocks (INVALID_CONVERSATION_SEED,
// ANSWER_INSERT_TOO_LARGE), the new task's scope and records (INVALID_TASK_SCOPE,
// INVALID_TASK). Then it stores the task, begins its attempt, checks the insert chain against the
// scope and saves the proposal, answering the task awaiting review. Once the task is stored, a
// later failure is recorded on it (failed with the error's message) before it is answered, so it
// never stays queued or running with nothing to move it on.
commands::Result<storage::TaskDetail> create_answer_insert_task_body(
    commands::AppState& state, const AnswerInsertRequest& request);

}  // namespace orbel::desktop::task_runtime
