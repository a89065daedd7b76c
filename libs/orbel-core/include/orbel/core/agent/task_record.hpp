#pragma once
// The task records as the core sees them: the task itself (`TaskRecord`), one turn of its
// conversation (`TaskMessage`), one source citation of an answer or proposal (`TaskCitation`)
// and one request of the agent for more write scope (`TaskScopeRequest`), with the rules each
// must keep. Task storage applies the rules to every record it writes and reads back, so a
// record that breaks them is never stored or used.
//
// The rules are pure: they read their argument, change nothing and answer the first broken rule
// as a `DomainError`. State changes of a task are in task_state.hpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orbel/core/agent/agent_run.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/domain_error.hpp"

namespace orbel::core {

// Where a task was started, in this order.
enum class TaskEntryPoint : std::uint8_t { Inline, Document, Workspace };
// A read-only conversation or an edit, in this order.
enum class TaskPurpose : std::uint8_t { Conversation, Edit };
// Where a task stands, in this order; completed (edit tasks) and cancelled are final.
enum class TaskState : std::uint8_t {
  Queued,
  Running,
  AwaitingReview,
  Paused,
  Completed,
  Failed,
  Cancelled
};
// "Queued", "Running", "AwaitingReview", ...: the names refused transitions carry.
std::string_view task_state_debug_name(TaskState state);

// Who created a task: the application itself, or an external local agent under a grant.
struct TaskOriginGateway {
  friend bool operator==(const TaskOriginGateway&, const TaskOriginGateway&) = default;
};
struct TaskOriginExternalAgent {
  std::string integration_id;
  std::string label;
  friend bool operator==(const TaskOriginExternalAgent&, const TaskOriginExternalAgent&) = default;
};
using TaskOrigin = std::variant<TaskOriginGateway, TaskOriginExternalAgent>;

inline bool is_external_agent_origin(const TaskOrigin& origin) {
  return std::holds_alternative<TaskOriginExternalAgent>(origin);
}

struct TaskRecord {
  std::string task_id;  // equals scope.task_id
  std::string workspace_id;
  std::optional<std::string> primary_document_id;
  TaskScope scope;         // frozen; never changes after the task is stored
  std::string scope_hash;  // task_scope_hash(scope)
  TaskEntryPoint entry_point = TaskEntryPoint::Inline;
  TaskExecutionMode execution_mode = TaskExecutionMode::FastEdit;
  TaskPurpose task_purpose = TaskPurpose::Edit;
  TaskOrigin origin = TaskOriginGateway{};
  TaskState status = TaskState::Queued;
  std::int64_t attempt = 0;  // attempts begun so far
  std::optional<std::string> current_proposal_id;
  std::optional<std::string> pause_reason;
  std::optional<std::string> last_error;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<Timestamp> completed_at;
  friend bool operator==(const TaskRecord&, const TaskRecord&) = default;
};

// Who speaks in a message, in this order.
enum class TaskMessageRole : std::uint8_t { User, Assistant, System, Tool };

struct TaskMessage {
  std::string message_id;
  std::string task_id;
  std::int64_t sequence = 0;  // the turn's position; 0 for the initial instruction
  TaskMessageRole role = TaskMessageRole::User;
  std::string content;
  Timestamp created_at;
  friend bool operator==(const TaskMessage&, const TaskMessage&) = default;
};

// Characters a message may have by role, and bytes for any role.
inline constexpr std::size_t kUserMessageCharLimit = 4'000;
inline constexpr std::size_t kOtherMessageCharLimit = 16'000;
inline constexpr std::size_t kMessageByteLimit = 64'000;
inline constexpr std::size_t kCitationExcerptByteLimit = 32'768;

struct TaskCitation {
  std::string citation_id;
  std::string task_id;
  std::optional<std::string> proposal_id;
  std::optional<std::string> message_id;  // the assistant answer cited from
  std::optional<std::int64_t> task_attempt;
  std::string source_file_id;
  std::string chunk_id;
  std::optional<std::string> target_block_id;
  std::int64_t sequence = 0;
  std::string file_name;
  std::optional<std::string> heading;
  std::optional<std::int64_t> page_number;
  std::string excerpt;
  Timestamp created_at;
  friend bool operator==(const TaskCitation&, const TaskCitation&) = default;
};

// What a write-scope request asks for, in this order.
enum class WriteScopeRequestKind : std::uint8_t {
  EditSelection,
  EditBlocks,
  EditDocument,
  InsertAfterAnchor
};
// Where a write-scope request stands, in this order.
enum class ScopeRequestStatus : std::uint8_t { Pending, Approved, AnswerOnly, Cancelled };

inline constexpr std::size_t kScopeRequestReasonCharLimit = 1'000;

struct TaskScopeRequest {
  std::string request_id;
  std::string task_id;
  WriteScopeRequestKind kind = WriteScopeRequestKind::EditBlocks;
  std::string document_id;
  std::vector<std::string> block_ids;
  std::optional<std::string> anchor_block_id;
  std::string reason;
  ScopeRequestStatus status = ScopeRequestStatus::Pending;
  std::optional<std::string> child_task_id;  // the edit task created on approval
  Timestamp created_at;
  std::optional<Timestamp> resolved_at;
  friend bool operator==(const TaskScopeRequest&, const TaskScopeRequest&) = default;
};

// The task rules, first failure wins (InvalidTaskScope unless said otherwise):
//  1. `validate_task_scope` at `now` (its error unchanged);
//  2. "task ID must match its Scope task ID";
//  3. "task Scope hash does not match its Scope";
//  4. a conversation is strictly read-only ("conversation tasks must be strictly read-only");
//  5. a Document Agent task has one target and a delivery-compatible scope and the gateway
//     origin ("Document Agent task requires one target document and a delivery-compatible
//     Scope"); a Fast Edit task has the entry point of its level and no write mode ("Fast Edit
//     task must use its legacy inferred Scope and entry point") and a well-formed external
//     origin when it has one;
//  6. a primary document is read by the scope (DocumentReadOutOfScope with its id).
std::expected<void, DomainError> validate_task_record(const TaskRecord& task, Timestamp now);
// The same rules with `validate_stored_task_scope` in place of rule 1, for a record read back
// from storage: a clock set back must not make stored tasks unreadable.
std::expected<void, DomainError> validate_stored_task_record(const TaskRecord& task);

// Integration id and label non-blank and without NUL, the label at most 80 characters; else
// InvalidTaskScope "external Agent task origin is invalid".
std::expected<void, DomainError> validate_external_agent_origin(std::string_view integration_id,
                                                                std::string_view label);

// The task as a conversation, when `validate_task_record` accepts it so; else the error.
std::expected<TaskRecord, DomainError> task_into_conversation(TaskRecord task, Timestamp now);

// Ids non-blank (InvalidTaskMessage "message and task IDs are required"), content non-blank
// (EmptyTaskMessage), without NUL ("message content must not contain NUL"), within 4,000
// characters for a user and 16,000 for any other role and 64,000 bytes ("message content must
// not exceed {chars} characters or 64000 UTF-8 bytes"), sequence not negative
// (InvalidTaskMessageSequence).
std::expected<void, DomainError> validate_task_message(const TaskMessage& message);

// InvalidSourceCitation "citation identity, sequence, locator, or excerpt is invalid" unless
// ids, file name and excerpt are non-blank, the sequence is not negative, the excerpt is within
// 32,768 bytes, a page number is above 0, a message id is not empty, and message id and task
// attempt (above 0) come together.
std::expected<void, DomainError> validate_task_citation(const TaskCitation& citation);

// InvalidTaskScope: "Agent write-scope request is invalid" (blank ids, a reason that is blank,
// padded, holds NUL or is over 1,000 characters), "Agent write-scope request Block IDs must be
// unique", "Agent write-scope request target is invalid" (blocks or anchor against the kind),
// "Agent write-scope request resolution is invalid" (child and resolution time against the
// status).
std::expected<void, DomainError> validate_task_scope_request(const TaskScopeRequest& request);

}  // namespace orbel::core
