#pragma once
// The pieces of the document loop's model call that stand on their own: how a model access
// error settles the call, the payload a prepared call is sent with, and the send itself. The
// call as one loop action is `run_model_call` (document_loop.hpp).

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent/model/model_client_internal.hpp"
#include "orbel/core/agent/agent_run.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/wire/model_request.hpp"
#include "orbel/storage/tasks/agent_runs.hpp"

namespace orbel::desktop::agent {

// What a failed send means for the run.
struct ModelCallFailureClass {
  enum class Kind : std::uint8_t {
    Byok,            // the user's provider refused for good: failed, its code left on the task
    Failed,          // refused for good without a code of its own: failed
    QuotaExhausted,  // resumable once quota is back: interrupted for quota
    Uncertain,       // the service may have processed it: interrupted as uncertain
  };
  Kind kind = Kind::Uncertain;
  std::uint8_t byok_code = 0;  // 0 to 5 for Byok: not configured, credential unavailable,
                               // rejected, rate limited, model incompatible, context too large
  friend bool operator==(const ModelCallFailureClass&, const ModelCallFailureClass&) = default;
};

ModelCallFailureClass model_call_failure_class(AccountErrorKind kind);

// The task failure reason of a BYOK code (0 to 5); none for any other value.
std::optional<storage::TaskFailureReason> byok_failure_reason(std::uint8_t code);

// How many tool calls the next turn may carry: the per-turn limit, or the calls the run has
// left when fewer (none once it is over).
std::uint64_t turn_tool_call_limit(const core::DocumentAgentBudget& budget,
                                   std::uint32_t tool_calls);

// The limit of one send on every route.
inline constexpr std::chrono::nanoseconds kModelCallTimeLimit = std::chrono::seconds(120);

// The debug-recording operation of the loop's replies.
inline constexpr std::string_view kModelCallDebugOperation = "documentAgentLoop";

// What a prepared call is sent with: its idempotency key and the request as a value.
struct ModelRequestPayload {
  std::string idempotency_key;
  core::JsonValue request;
};

// None only when the request cannot be turned into a value.
std::optional<ModelRequestPayload> prepare_model_request_payload(
    std::string_view idempotency_key, const core::DocumentAgentModelRequest& request);

// Sends the payload through `request_model_json` within `kModelCallTimeLimit`. A reply is
// handed to the debug recorder, copied out, and its own buffer zeroed before release, so the
// document text it carries does not linger in freed memory.
std::expected<std::string, ModelCallFailureClass> dispatch_model_call(
    AgentModelClient& model, const ModelRequestPayload& payload);

}  // namespace orbel::desktop::agent
