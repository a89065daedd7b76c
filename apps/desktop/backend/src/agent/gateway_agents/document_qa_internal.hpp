#pragma once
// The document Q&A agent: answers a question of a read-only discussion from the frozen
// document (or exact selection) and the task's frozen sources, in one streamed model call, and
// returns a Markdown answer with the chunk ids that support it. Sources are named to the model
// by request-local references ("s1", "s2", ...: one per distinct source, in order of first
// appearance) and a catalogue of bounded file names.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/gateway_agents/call_procedure_internal.hpp"
#include "agent/gateway_agents/context_forms_internal.hpp"
#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/wire/model_outputs.hpp"

namespace orbel::desktop::agent {

inline constexpr std::string_view kAnswerInContextOperation = "answerInContext";
inline constexpr std::size_t kMaxCatalogFileNameBytes = 160;
inline constexpr std::size_t kMaxQaHeadingBytes = 96;
inline constexpr std::size_t kMaxAnswerChars = 16'000;
inline constexpr std::size_t kMaxAnswerBytes = 64'000;

// The catalogue name of a source: the file name and " [sN]", 160 bytes at most, the middle of a
// long name replaced by "…"; never split inside a character.
std::string bounded_catalog_file_name(std::string_view file_name, std::string_view source_ref);

// RequestInvalid when a chunk's stored source file differs from its source record or the
// payload cannot be written as JSON. The instruction is written as given.
GatewayAgentResult<core::JsonValue> build_document_qa_gateway_request(
    std::string_view instruction, const std::vector<core::TaskMessage>& history,
    const AgentDocumentContext& context, const std::vector<SourceContextChunk>& sources,
    std::uint64_t max_output_tokens);

// The request built and measured; a build failure is returned unchanged.
GatewayAgentResult<GatewayRequestSize> build_document_qa_request_body(
    std::string_view instruction, const std::vector<core::TaskMessage>& history,
    const AgentDocumentContext& context, const std::vector<SourceContextChunk>& sources,
    std::uint64_t max_output_tokens);

// Trims the instruction, streams one model turn within `deadline` (the progress sink is told
// once per streamed event) and checks the answer and its citations.
GatewayAgentResult<core::ModelConversationAnswer> answer_in_context(
    AgentModelClient& client, std::string_view instruction,
    const std::vector<core::TaskMessage>& history, const AgentDocumentContext& context,
    const std::vector<SourceContextChunk>& sources, std::uint64_t max_output_tokens,
    std::chrono::nanoseconds deadline, const ModelProgress& progress,
    const ModelDebugRecorder& recorder = process_model_debug_recorder());

}  // namespace orbel::desktop::agent
