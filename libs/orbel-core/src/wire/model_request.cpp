/*
 * Turns a model request into JSON by two routes, as text and as a value tree, and derives a
 * SHA-256 hex digest from the text. Both routes give the same six members, with toolChoice fixed
 * to "required" instead of taken from the request. A member added to one route has to be added to
 * the other as well, or the two forms disagree.
 */
#include "orbel/core/wire/model_request.hpp"

#include <utility>

#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

namespace {

const JsonRecord<DocumentAgentToolDefinition>& tool_definition_record() {
  using namespace json;
  using R = DocumentAgentToolDefinition;
  static const JsonRecord<R> record{"DocumentAgentToolDefinition", required("name", &R::name),
                                    required("description", &R::description),
                                    required("inputSchema", &R::input_schema), deny_unknown_fields};
  return record;
}

}  // namespace

ORBEL_DEFINE_JSON_CODEC(DocumentAgentToolDefinition, tool_definition_record)

JsonResult<std::string> serialize_document_agent_model_request(
    const DocumentAgentModelRequest& request) {
  // Members go out in this written order with no spaces between them. model_request_sha256_hex
  // hashes exactly these bytes, so reordering or respacing them changes the digest of an otherwise
  // equal request.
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
  // A serialization error is returned here, before anything is hashed.
  auto bytes = ORBEL_TRY(serialize_document_agent_model_request(request));
  return sha256_hex(std::string_view(bytes));
}

}  // namespace orbel::core
