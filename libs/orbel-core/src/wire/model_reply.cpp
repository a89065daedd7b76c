/*
 * Decodes gateway reply bodies into three envelope types, one for each decode function. Two
 * namespaces hold types with partly equal names but different required members, so each has its
 * own tables and codecs, and the choice of decoder sets how much a reply must contain. Envelopes
 * read their message through its own codec, and tool calls and functions follow in the same way,
 * so one required member missing deep inside fails the whole reply. None of the tables asks for
 * unknown members to be denied.
 */
#include "orbel/core/wire/model_reply.hpp"

#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

namespace {

namespace mt = model_turn;
namespace ga = gateway_agent;

const JsonRecord<mt::GatewayToolFunction>& mt_function_record() {
  using namespace json;
  using R = mt::GatewayToolFunction;
  static const JsonRecord<R> record{"GatewayToolFunction", required("name", &R::name),
                                    required("arguments", &R::arguments)};
  return record;
}
// type must be present, but its value is not compared with anything here.
const JsonRecord<mt::GatewayToolCall>& mt_tool_call_record() {
  using namespace json;
  using R = mt::GatewayToolCall;
  static const JsonRecord<R> record{"GatewayToolCall", required("id", &R::id),
                                    required("type", &R::type), required("function", &R::function)};
  return record;
}
// The key tool_calls is snake case while the envelope's keys are camel case, and each must be
// spelled as the reply has it. Only role is required: content may be missing, and a missing
// tool_calls takes its default.
const JsonRecord<mt::GatewayMessage>& mt_message_record() {
  using namespace json;
  using R = mt::GatewayMessage;
  static const JsonRecord<R> record{"GatewayMessage", required("role", &R::role),
                                    optional("content", &R::content),
                                    defaulted("tool_calls", &R::tool_calls)};
  return record;
}
// Both counts are required, and the envelope requires usage itself, so a reply without token
// counts cannot be read as a model turn.
const JsonRecord<mt::GatewayUsage>& mt_usage_record() {
  using namespace json;
  using R = mt::GatewayUsage;
  static const JsonRecord<R> record{"GatewayUsage", required("inputTokens", &R::input_tokens),
                                    required("outputTokens", &R::output_tokens)};
  return record;
}
// finishReason is the only member that may be missing.
const JsonRecord<mt::GatewayEnvelope>& mt_envelope_record() {
  using namespace json;
  using R = mt::GatewayEnvelope;
  static const JsonRecord<R> record{"GatewayEnvelope",
                                    required("requestId", &R::request_id),
                                    required("model", &R::model),
                                    required("message", &R::message),
                                    optional("finishReason", &R::finish_reason),
                                    required("usage", &R::usage)};
  return record;
}

// content is required here, so a reply that has tool calls but no content member fails, although
// the other two message tables would take it. The record label is the same as in the model turn
// table, so the label alone does not tell which of the two was in use.
const JsonRecord<ga::GatewayMessage>& ga_message_record() {
  using namespace json;
  using R = ga::GatewayMessage;
  static const JsonRecord<R> record{"GatewayMessage", required("content", &R::content)};
  return record;
}
const JsonRecord<ga::GatewayEnvelope>& ga_envelope_record() {
  using namespace json;
  using R = ga::GatewayEnvelope;
  static const JsonRecord<R> record{"GatewayEnvelope", required("message", &R::message)};
  return record;
}
const JsonRecord<ga::IntentGatewayToolFunction>& intent_function_record() {
  using namespace json;
  using R = ga::IntentGatewayToolFunction;
  static const JsonRecord<R> record{"IntentGatewayToolFunction", required("name", &R::name),
                                    required("arguments", &R::arguments)};
  return record;
}
// Unlike the model turn tool call, this one reads no id, so the decoded call holds nothing to link
// a later result to it.
const JsonRecord<ga::IntentGatewayToolCall>& intent_tool_call_record() {
  using namespace json;
  using R = ga::IntentGatewayToolCall;
  static const JsonRecord<R> record{"IntentGatewayToolCall", required("type", &R::type),
                                    required("function", &R::function)};
  return record;
}
// Asks for the same members as the model turn message, but belongs to a separate type, so a change
// to one table does not reach the other.
const JsonRecord<ga::IntentGatewayMessage>& intent_message_record() {
  using namespace json;
  using R = ga::IntentGatewayMessage;
  static const JsonRecord<R> record{"IntentGatewayMessage", required("role", &R::role),
                                    optional("content", &R::content),
                                    defaulted("tool_calls", &R::tool_calls)};
  return record;
}
// Request id, model and usage are not read here, so a reply without them still decodes.
const JsonRecord<ga::IntentGatewayEnvelope>& intent_envelope_record() {
  using namespace json;
  using R = ga::IntentGatewayEnvelope;
  static const JsonRecord<R> record{"IntentGatewayEnvelope", required("message", &R::message),
                                    optional("finishReason", &R::finish_reason)};
  return record;
}

}  // namespace

// Codecs are chosen by the qualified type, which keeps the two GatewayMessage and the two
// GatewayEnvelope types apart despite their equal names.
ORBEL_DEFINE_JSON_CODEC(mt::GatewayToolFunction, mt_function_record)
ORBEL_DEFINE_JSON_CODEC(mt::GatewayToolCall, mt_tool_call_record)
ORBEL_DEFINE_JSON_CODEC(mt::GatewayMessage, mt_message_record)
ORBEL_DEFINE_JSON_CODEC(mt::GatewayUsage, mt_usage_record)
ORBEL_DEFINE_JSON_CODEC(mt::GatewayEnvelope, mt_envelope_record)
ORBEL_DEFINE_JSON_CODEC(ga::GatewayMessage, ga_message_record)
ORBEL_DEFINE_JSON_CODEC(ga::GatewayEnvelope, ga_envelope_record)
ORBEL_DEFINE_JSON_CODEC(ga::IntentGatewayToolFunction, intent_function_record)
ORBEL_DEFINE_JSON_CODEC(ga::IntentGatewayToolCall, intent_tool_call_record)
ORBEL_DEFINE_JSON_CODEC(ga::IntentGatewayMessage, intent_message_record)
ORBEL_DEFINE_JSON_CODEC(ga::IntentGatewayEnvelope, intent_envelope_record)

JsonResult<model_turn::GatewayEnvelope> decode_model_turn_reply(std::string_view body) {
  return read_json<model_turn::GatewayEnvelope>(body);
}
JsonResult<gateway_agent::GatewayEnvelope> decode_gateway_agent_reply(std::string_view body) {
  return read_json<gateway_agent::GatewayEnvelope>(body);
}
// The most lenient of the three about the message. A body whose only member is a message holding
// just a role passes here, but fails as a model turn for lack of requestId, model and usage, and
// as a gateway agent reply for lack of content.
JsonResult<gateway_agent::IntentGatewayEnvelope> decode_intent_router_reply(std::string_view body) {
  return read_json<gateway_agent::IntentGatewayEnvelope>(body);
}

}  // namespace orbel::core
