#pragma once
// Constructors of the records a new task stores: the task itself with its frozen scope and scope
// hash, its messages, and the chunks of a parsed knowledge source. Each gives the record a fresh
// time-ordered id and the clock's time and runs the core record rules before anything is stored;
// a refusal is the core error, which each caller turns into its own command error.
//
// Citations are made by `agent::new_task_citation` (agent/rules/task_citations_internal.hpp).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orbel/core/agent/agent_run.hpp"
#include "orbel/core/agent/source_rules.hpp"
#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/domain_error.hpp"

namespace orbel::desktop::task_runtime {

// The first message of an answer-insert task.
inline constexpr std::string_view kAnswerInsertMessage = "插入讨论回答";

// A queued task at attempt 0 of origin gateway, its entry point following the execution mode
// (document for the document loop) or else the scope's level. Refused: a blank task id or
// instruction, a scope the core rule refuses, a primary document the scope does not read, a
// record the task rules refuse.
std::expected<core::TaskRecord, core::DomainError> new_task_record(
    std::string workspace_id, std::optional<std::string> primary_document_id, core::TaskScope scope,
    core::TaskExecutionMode execution_mode, core::TaskPurpose purpose, const core::Clock& clock);

// The user's first message (sequence 0).
std::expected<core::TaskMessage, core::DomainError> task_message_for_new_task(
    std::string_view task_id, std::string content, const core::Clock& clock);

// The first message of an answer-insert task: "插入讨论回答".
std::expected<core::TaskMessage, core::DomainError> new_answer_insert_message(
    std::string_view task_id, const core::Clock& clock);

std::expected<core::TaskMessage, core::DomainError> build_task_message(std::string_view task_id,
                                                                       std::int64_t sequence,
                                                                       core::TaskMessageRole role,
                                                                       std::string content,
                                                                       const core::Clock& clock);

// A chunk of a parsed source with its content hash computed from its fields.
std::expected<core::SourceChunk, core::DomainError> new_source_chunk_record(
    std::string_view source_file_id, std::int64_t ordinal, std::optional<std::string> heading,
    std::optional<std::int64_t> page_number, std::string text);

}  // namespace orbel::desktop::task_runtime
