#pragma once
// The material the gateway agents put into their requests (frozen documents, source chunks,
// earlier turns), the JSON forms in which every agent writes it, and the measurement with which
// the task runtime sizes a finished request against its limits.
//
// Every object written here is a `JsonObject`, so its members come out in ascending byte order
// of their names; arrays keep the given order; texts are copied whole.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/gateway_agents/agent_error_internal.hpp"
#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/json/json_value.hpp"

namespace orbel::desktop::agent {

// One block as an agent receives it; `content` is what the task runtime chose to show (the
// whole text, or the selected range of an exact selection).
struct ContextBlock {
  std::string id;
  std::string content;
  core::BlockKind kind = core::BlockKind::Paragraph;
  friend bool operator==(const ContextBlock&, const ContextBlock&) = default;
};

struct AgentDocumentContext {
  std::string document_id;
  std::string title;
  std::vector<ContextBlock> blocks;  // in the caller's order
  friend bool operator==(const AgentDocumentContext&, const AgentDocumentContext&) = default;
};

// One chunk of a knowledge source with the source file record that came with it.
struct SourceContextChunk {
  std::optional<std::int64_t> page_number;
  std::string chunk_id;
  std::string chunk_source_file_id;  // as stored with the chunk
  std::string text;
  std::optional<std::string> heading;
  std::string source_id;  // the id of the source file record
  std::string file_name;
  friend bool operator==(const SourceContextChunk&, const SourceContextChunk&) = default;
};

struct GatewayRequestSize {
  std::uint64_t projected_bytes = 0;  // {messages, [responseFormat], tools} written compactly
  std::uint64_t request_bytes = 0;    // the whole request written compactly
  friend bool operator==(const GatewayRequestSize&, const GatewayRequestSize&) = default;
};

// {blocks: [{blockId, content, kind}], documentId, title}
core::JsonValue document_context_json(const AgentDocumentContext& context);
core::JsonValue document_block_json_list(const std::vector<ContextBlock>& blocks);
// {chunkId, fileName, heading|null, pageNumber|null, sourceId, text}
core::JsonValue source_chunk_json(const SourceContextChunk& chunk);
core::JsonValue source_chunk_json_list(const std::vector<SourceContextChunk>& chunks);
// User and assistant turns as {content, role}; system and tool turns are left out.
core::JsonValue conversation_history_json(const std::vector<core::TaskMessage>& history);

// The two byte counts; a request without `messages` (or not an object) is RequestInvalid.
GatewayAgentResult<GatewayRequestSize> project_gateway_request_body(const core::JsonValue& request);

}  // namespace orbel::desktop::agent
