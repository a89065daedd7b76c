#pragma once
// The typed form of one model reply body, in the two scopes that decode it:
// - `model_turn`: one model turn of the document loop, the whole body (the gateway's JSON
//   reply to "/v1/ai/responses", or the provider's reply rewritten into the same shape);
// - `gateway_agent`: the content-only envelope of the content agents and the intent router's
//   envelope, which read only what their caller needs.
//
// Shared reading rules: exactly one JSON object with only blanks around it; keys matched
// exactly, a key the record does not name skipped with its value, a named key given twice
// refused; "tool_calls" (snake case in both scopes) absent is empty, null refused; token counts
// are integers 0..2^64-1 only. Nothing is trimmed or checked beyond form: those are the
// consumers' rules. A failure yields no record; its text is never shown to anyone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/json/json_codec.hpp"

namespace orbel::core {

namespace model_turn {

struct GatewayToolFunction {
  std::string name;
  std::string arguments;  // JSON text, decoded later by the consumer
  friend bool operator==(const GatewayToolFunction&, const GatewayToolFunction&) = default;
};

struct GatewayToolCall {
  std::string id;
  std::string type;  // the consumer accepts only "function"
  GatewayToolFunction function;
  friend bool operator==(const GatewayToolCall&, const GatewayToolCall&) = default;
};

struct GatewayMessage {
  std::string role;
  std::optional<std::string> content;
  std::vector<GatewayToolCall> tool_calls;
  friend bool operator==(const GatewayMessage&, const GatewayMessage&) = default;
};

struct GatewayUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  friend bool operator==(const GatewayUsage&, const GatewayUsage&) = default;
};

struct GatewayEnvelope {
  std::string request_id;
  std::string model;
  GatewayMessage message;
  std::optional<std::string> finish_reason;
  GatewayUsage usage;
  friend bool operator==(const GatewayEnvelope&, const GatewayEnvelope&) = default;
};

}  // namespace model_turn

namespace gateway_agent {

// Content-only: everything but "message"."content" is ignored; content is required, null
// refused.
struct GatewayMessage {
  std::string content;
  friend bool operator==(const GatewayMessage&, const GatewayMessage&) = default;
};
struct GatewayEnvelope {
  GatewayMessage message;
  friend bool operator==(const GatewayEnvelope&, const GatewayEnvelope&) = default;
};

struct IntentGatewayToolFunction {
  std::string name;
  std::string arguments;
  friend bool operator==(const IntentGatewayToolFunction&,
                         const IntentGatewayToolFunction&) = default;
};
// No id: an "id" in the reply is skipped like any unknown key.
struct IntentGatewayToolCall {
  std::string type;
  IntentGatewayToolFunction function;
  friend bool operator==(const IntentGatewayToolCall&, const IntentGatewayToolCall&) = default;
};
struct IntentGatewayMessage {
  std::string role;
  std::optional<std::string> content;
  std::vector<IntentGatewayToolCall> tool_calls;
  friend bool operator==(const IntentGatewayMessage&, const IntentGatewayMessage&) = default;
};
struct IntentGatewayEnvelope {
  IntentGatewayMessage message;
  std::optional<std::string> finish_reason;
  friend bool operator==(const IntentGatewayEnvelope&, const IntentGatewayEnvelope&) = default;
};

}  // namespace gateway_agent

JsonResult<model_turn::GatewayEnvelope> decode_model_turn_reply(std::string_view body);
JsonResult<gateway_agent::GatewayEnvelope> decode_gateway_agent_reply(std::string_view body);
JsonResult<gateway_agent::IntentGatewayEnvelope> decode_intent_router_reply(std::string_view body);

ORBEL_DECLARE_JSON_CODEC(model_turn::GatewayToolFunction)
ORBEL_DECLARE_JSON_CODEC(model_turn::GatewayToolCall)
ORBEL_DECLARE_JSON_CODEC(model_turn::GatewayMessage)
ORBEL_DECLARE_JSON_CODEC(model_turn::GatewayUsage)
ORBEL_DECLARE_JSON_CODEC(model_turn::GatewayEnvelope)
ORBEL_DECLARE_JSON_CODEC(gateway_agent::GatewayMessage)
ORBEL_DECLARE_JSON_CODEC(gateway_agent::GatewayEnvelope)
ORBEL_DECLARE_JSON_CODEC(gateway_agent::IntentGatewayToolFunction)
ORBEL_DECLARE_JSON_CODEC(gateway_agent::IntentGatewayToolCall)
ORBEL_DECLARE_JSON_CODEC(gateway_agent::IntentGatewayMessage)
ORBEL_DECLARE_JSON_CODEC(gateway_agent::IntentGatewayEnvelope)

}  // namespace orbel::core
