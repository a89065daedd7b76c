#include "orbel/core/wire/model_request.hpp"

#include <utility>

#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

namespace {

// A role of any other JSON type is refused naming the type found.
const JsonEnum<DocumentAgentModelRole>& model_role_enum() {
  static const JsonEnum<DocumentAgentModelRole> roles({"system", "user", "assistant", "tool"},
                                                      JsonEnumOptions{.text_by_value_rules = true});
  return roles;
}

const JsonRecord<DocumentAgentModelToolCallWire>& tool_call_wire_record() {
  using namespace json;
  using R = DocumentAgentModelToolCallWire;
  static const JsonRecord<R> record{"DocumentAgentModelToolCallWire", required("id", &R::id),
                                    required("name", &R::name),
                                    required("arguments", &R::arguments), deny_unknown_fields};
  return record;
}

// Reading only: the writer leaves out an empty toolCalls, which a record declaration cannot say.
const JsonRecord<DocumentAgentModelMessage>& model_message_reader() {
  using namespace json;
  using R = DocumentAgentModelMessage;
  static const JsonRecord<R> record{"DocumentAgentModelMessage",
                                    required("role", &R::role),
                                    optional("content", &R::content),
                                    defaulted("toolCalls", &R::tool_calls),
                                    optional("toolCallId", &R::tool_call_id),
                                    deny_unknown_fields};
  return record;
}

const JsonRecord<DocumentAgentToolDefinition>& tool_definition_record() {
  using namespace json;
  using R = DocumentAgentToolDefinition;
  static const JsonRecord<R> record{"DocumentAgentToolDefinition", required("name", &R::name),
                                    required("description", &R::description),
                                    required("inputSchema", &R::input_schema), deny_unknown_fields};
  return record;
}

}  // namespace

ORBEL_DEFINE_JSON_CODEC(DocumentAgentModelRole, model_role_enum)
ORBEL_DEFINE_JSON_CODEC(DocumentAgentModelToolCallWire, tool_call_wire_record)
ORBEL_DEFINE_JSON_CODEC(DocumentAgentToolDefinition, tool_definition_record)

JsonStatus JsonCodec<DocumentAgentModelMessage>::read(JsonIn& in, DocumentAgentModelMessage& out) {
  return model_message_reader().read(in, out);
}

void JsonCodec<DocumentAgentModelMessage>::write(std::string& out,
                                                 const DocumentAgentModelMessage& value) {
  out.append(R"({"role":)");
  write_json(out, value.role);
  out.append(R"(,"content":)");
  write_json(out, value.content);
  if (!value.tool_calls.empty()) {
    out.append(R"(,"toolCalls":)");
    write_json(out, value.tool_calls);
  }
  if (value.tool_call_id) {
    out.append(R"(,"toolCallId":)");
    write_json_string(out, *value.tool_call_id);
  }
  out.push_back('}');
}

JsonValue JsonCodec<DocumentAgentModelMessage>::to_value(const DocumentAgentModelMessage& value) {
  JsonObject object;
  object.insert_or_assign("role", to_json_value(value.role));
  object.insert_or_assign("content", to_json_value(value.content));
  if (!value.tool_calls.empty()) {
    object.insert_or_assign("toolCalls", to_json_value(value.tool_calls));
  }
  if (value.tool_call_id) object.insert_or_assign("toolCallId", JsonValue(*value.tool_call_id));
  return JsonValue(std::move(object));
}

JsonResult<std::string> serialize_document_agent_model_request(
    const DocumentAgentModelRequest& request) {
  std::string out;
  out.append(R"({"messages":)");
  write_json(out, request.messages);
  out.append(R"(,"tools":)");
  write_json(out, request.tools);
  out.append(R"(,"toolChoice":"required","maxOutputTokens":)");
  write_json_u64(out, request.max_output_tokens);
  out.append(R"(,"temperature":)");
  write_json_u64(out, request.temperature);
  out.append(R"(,"stream":)");
  out.append(request.stream ? "true" : "false");
  out.push_back('}');
  return out;
}

JsonResult<JsonValue> document_agent_model_request_to_value(
    const DocumentAgentModelRequest& request) {
  JsonObject object;
  object.insert_or_assign("messages", to_json_value(request.messages));
  object.insert_or_assign("tools", to_json_value(request.tools));
  object.insert_or_assign("toolChoice", JsonValue("required"));
  object.insert_or_assign("maxOutputTokens", JsonValue(request.max_output_tokens));
  object.insert_or_assign("temperature",
                          JsonValue(static_cast<std::uint64_t>(request.temperature)));
  object.insert_or_assign("stream", JsonValue(request.stream));
  return JsonValue(std::move(object));
}

JsonResult<std::string> model_request_sha256_hex(const DocumentAgentModelRequest& request) {
  auto bytes = serialize_document_agent_model_request(request);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return sha256_hex(std::string_view(*bytes));
}

}  // namespace orbel::core
