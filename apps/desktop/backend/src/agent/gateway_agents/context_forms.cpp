/*
 * Writes the context for a model request as JSON values and measures a finished request.
 * Documents, blocks and source chunks become objects with a fixed set of keys, in the order of the
 * input lists; history becomes role and content pairs. project_gateway_request_body takes a whole
 * request, writes it and a reduced projection of it as text, and returns only the two byte counts.
 */
#include "agent/gateway_agents/context_forms_internal.hpp"

#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::agent {

namespace {

// An absent text becomes null, so the key stays in the object; an empty text stays "" and can be
// told from an absent one.
core::JsonValue optional_text(const std::optional<std::string>& text) {
  return text ? core::JsonValue(*text) : core::JsonValue(nullptr);
}

}  // namespace

core::JsonValue document_block_json_list(const std::vector<ContextBlock>& blocks) {
  core::JsonArray list;
  list.reserve(blocks.size());
  for (const ContextBlock& block : blocks) {
    list.emplace_back(core::JsonObject{{"blockId", block.id},
                                       {"content", block.content},
                                       {"kind", core::block_kind_name(block.kind)}});
  }
  return list;
}

core::JsonValue document_context_json(const AgentDocumentContext& context) {
  return core::JsonObject{{"blocks", document_block_json_list(context.blocks)},
                          {"documentId", context.document_id},
                          {"title", context.title}};
}

core::JsonValue source_chunk_json(const SourceContextChunk& chunk) {
  return core::JsonObject{
      {"chunkId", chunk.chunk_id},
      {"fileName", chunk.file_name},
      {"heading", optional_text(chunk.heading)},
      {"pageNumber", chunk.page_number ? core::JsonValue(*chunk.page_number) : nullptr},
      {"sourceId", chunk.source_id},
      {"text", chunk.text},
  };
}

core::JsonValue source_chunk_json_list(const std::vector<SourceContextChunk>& chunks) {
  core::JsonArray list;
  list.reserve(chunks.size());
  for (const SourceContextChunk& chunk : chunks) list.push_back(source_chunk_json(chunk));
  return list;
}

core::JsonValue conversation_history_json(const std::vector<core::TaskMessage>& history) {
  core::JsonArray turns;
  for (const core::TaskMessage& message : history) {
    std::string_view role;
    if (message.role == core::TaskMessageRole::User) {
      role = "user";
    } else if (message.role == core::TaskMessageRole::Assistant) {
      role = "assistant";
    } else {
      // Messages of other roles are left out without a trace: user, other, assistant gives two
      // turns. Neighbouring turns are not merged, so two user turns can follow each other.
      continue;
    }
    turns.emplace_back(core::JsonObject{{"content", message.content}, {"role", role}});
  }
  return turns;
}

GatewayAgentResult<GatewayRequestSize> project_gateway_request_body(
    const core::JsonValue& request) {
  const core::JsonObject* object = request.if_object();
  const core::JsonValue* messages = object ? object->find("messages") : nullptr;
  // Catches both a request that is not an object and one without `messages`. Past this point
  // `object` is not null, which the lookups below rely on.
  if (messages == nullptr) {
    return std::unexpected(GatewayAgentError::of(GatewayAgentErrorKind::RequestInvalid));
  }
  core::JsonObject projection{{"messages", *messages}};
  if (const core::JsonValue* format = object->find("responseFormat")) {
    projection.insert_or_assign("responseFormat", *format);
  }
  const core::JsonValue* tools = object->find("tools");
  // `tools` is always in the projection, as [] when the request has none, whereas `responseFormat`
  // is added only when present. In compact form {"messages":[],"stream":true} is 29 bytes, and its
  // projection {"messages":[],"tools":[]} is 26.
  projection.insert_or_assign("tools", tools ? *tools : core::JsonValue(core::JsonArray{}));

  GatewayRequestSize size;
  std::string text;
  core::write_json_value(text, request);
  // Counts bytes, not characters: a Chinese character written as UTF-8 counts as three.
  size.request_bytes = text.size();
  // Emptied so that the second count covers the projection alone.
  text.clear();
  core::write_json_object(text, projection);
  size.projected_bytes = text.size();
  return size;
}

}  // namespace orbel::desktop::agent
