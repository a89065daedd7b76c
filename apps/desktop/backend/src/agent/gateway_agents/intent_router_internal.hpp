#pragma once
// The document intent router: before a read-only discussion answers or edits anything, one
// model call classifies the newest instruction as a question to answer or an explicit request
// to write, and if so where. The model sees the document as an index of its blocks and an
// excerpt, names blocks only by request-local references ("b1", "b2", ...: the block at
// 1-based position n of the document is "b"n) and must call exactly one of two tools. The
// references are translated back to real block ids before anything leaves the router.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/gateway_agents/call_procedure_internal.hpp"
#include "agent/gateway_agents/context_forms_internal.hpp"
#include "orbel/core/agent/agent_records.hpp"
#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/wire/model_outputs.hpp"

namespace orbel::desktop::agent {

using DocumentIntentStrategy = core::DocumentAgentStrategy;

inline constexpr std::string_view kRouteDocumentIntentOperation = "routeDocumentIntent";
inline constexpr std::size_t kMaxIntentToolArgumentsBytes = 65'536;
inline constexpr std::size_t kMaxWriteScopeReasonChars = 1'000;
inline constexpr std::size_t kMaxWriteScopeBlockIds = 32;

struct DocumentIntentAnswer {
  DocumentIntentStrategy strategy = DocumentIntentStrategy::Direct;
  bool requires_high_cost_confirmation = false;  // strategy is coverage_first
  core::DocumentAgentDeliveryMode delivery_mode = core::DocumentAgentDeliveryMode::Answer;
  friend bool operator==(const DocumentIntentAnswer&, const DocumentIntentAnswer&) = default;
};

struct DocumentIntentWriteScope {
  core::WriteScopeRequestKind kind = core::WriteScopeRequestKind::EditBlocks;
  std::vector<std::string> block_ids;  // real ids, in the model's order; only for editBlocks
  std::optional<std::string> anchor_block_id;  // only for insertAfterAnchor
  std::string reason;
  friend bool operator==(const DocumentIntentWriteScope&,
                         const DocumentIntentWriteScope&) = default;
};

using DocumentIntentRoute = std::variant<DocumentIntentAnswer, DocumentIntentWriteScope>;

// The router's gateway request; the instruction is written as given. RequestInvalid when an
// excerpt block is not among the document's blocks or the payload cannot be written as JSON.
// The task runtime also calls it, without a model call, to size the request.
GatewayAgentResult<core::JsonValue> build_document_intent_gateway_request(
    std::string_view instruction, const std::vector<core::TaskMessage>& history,
    const std::vector<ContextBlock>& document_blocks, const AgentDocumentContext& context,
    bool has_exact_selection, std::uint64_t max_output_tokens);

// Trims the instruction, makes one JSON model call within `deadline` and checks the reply.
// Blocks its caller for the duration of the call; never retries.
GatewayAgentResult<DocumentIntentRoute> route_document_intent(
    AgentModelClient& client, std::string_view instruction,
    const std::vector<core::TaskMessage>& history, const AgentDocumentContext& document,
    const AgentDocumentContext& context, bool has_exact_selection, std::uint64_t max_output_tokens,
    std::chrono::nanoseconds deadline,
    const ModelDebugRecorder& recorder = process_model_debug_recorder());

// The checks of a reply body alone (the part of `route_document_intent` after the call); its
// failures are bare InvalidGeneration errors.
GatewayAgentResult<DocumentIntentRoute> read_document_intent_reply(
    std::string_view body, const std::vector<ContextBlock>& document_blocks,
    bool has_exact_selection);

}  // namespace orbel::desktop::agent
