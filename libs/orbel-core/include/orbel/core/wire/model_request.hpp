#pragma once
// The document agent's request for one model turn, in its two forms:
// - the compact bytes (`serialize_document_agent_model_request`): members in declared order,
//   no whitespace, the tool schemas with their object members in ascending key order. These
//   bytes are hashed into the prepared model call and measured against the run budget, so
//   equal requests must give byte-identical output in every run and after every restart;
// - the value form (`document_agent_model_request_to_value`): the same members as a value
//   tree (members in key order), handed to the model client.
//
// Messages are the conversation's records (model_conversation.hpp): the runner's checkpoint stores
// the conversation in the value form and reads it back strictly (unknown keys, repeated keys
// refused).
//
//   message   {"role":"assistant","content":null,"toolCalls":[...],"toolCallId":"..."}
//             content always written (null when absent); toolCalls only when not empty;
//             toolCallId only when set.
//   tool call {"id":"...","name":"...","arguments":"<JSON text as a string>"}
//   tool      {"name":"...","description":"...","inputSchema":{...}}
//   request   {"messages":[...],"tools":[...],"toolChoice":"required","maxOutputTokens":N,
//              "temperature":0,"stream":false}

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/wire/model_conversation.hpp"

namespace orbel::core {

struct DocumentAgentToolDefinition {
  std::string name;
  std::string description;
  JsonValue input_schema;  // a JSON Schema object
  friend bool operator==(const DocumentAgentToolDefinition&,
                         const DocumentAgentToolDefinition&) = default;
};

// The model must answer with tool calls; the only choice there is.
enum class DocumentAgentToolChoice : std::uint8_t { Required };

struct DocumentAgentModelRequest {
  std::vector<DocumentAgentModelMessage> messages;
  std::vector<DocumentAgentToolDefinition> tools;
  DocumentAgentToolChoice tool_choice = DocumentAgentToolChoice::Required;
  std::uint64_t max_output_tokens = 0;
  std::uint8_t temperature = 0;
  bool stream = false;
};

// The compact bytes: UTF-8, no byte-order mark, no trailing newline. Cannot fail with these
// member types; the result type keeps the contract of an encoder that could.
JsonResult<std::string> serialize_document_agent_model_request(
    const DocumentAgentModelRequest& request);
JsonResult<JsonValue> document_agent_model_request_to_value(
    const DocumentAgentModelRequest& request);
// SHA-256 of the compact bytes as 64 lowercase hexadecimal digits.
JsonResult<std::string> model_request_sha256_hex(const DocumentAgentModelRequest& request);

ORBEL_DECLARE_JSON_CODEC(DocumentAgentToolDefinition)

}  // namespace orbel::core
