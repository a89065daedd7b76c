#pragma once
// The structured outputs the gateway agents ask the model for: the intent router's two tool
// arguments and the content agents' replies. The decoders check form only (keys, JSON types,
// enumeration spellings, presence); counts, lengths and which ids were offered are the agents'
// rules. The text is decoded exactly as the model returned it: a code fence or a sentence around
// the object fails, blanks around it do not.
//
// Rules: one JSON value, an object (keys in any order, matched exactly after unescaping) or an
// array of the fields in table order; a field given twice fails; the two tool-argument records
// refuse unknown keys, the other records skip them; optional fields take null as none; list
// fields with a default are empty when absent and refuse null; enumerations are read from their
// exact spelling or {"spelling":null}.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/agent/agent_records.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/json/json_codec.hpp"

namespace orbel::core {

enum class WriteScopeRequestKind : std::uint8_t;

// How a read-only answer is worked out: "direct", "search_first", "coverage_first".
enum class DocumentAgentStrategy : std::uint8_t { Direct, SearchFirst, CoverageFirst };

// "respond_to_user": routing hints only. Unknown keys refused.
struct RespondToUserArguments {
  std::optional<DocumentAgentStrategy> strategy;
  std::optional<DocumentAgentDeliveryMode> delivery_mode;
  std::optional<bool> requires_high_cost_confirmation;
  friend bool operator==(const RespondToUserArguments&, const RespondToUserArguments&) = default;
};

// "request_write_scope": the one write scope the user is asked to confirm. Unknown keys
// refused; `blockIds` is required even when empty.
struct RequestWriteScopeArguments {
  WriteScopeRequestKind kind{};
  std::vector<std::string> block_ids;  // request-local references such as "b1"
  std::optional<std::string> anchor_block_id;
  std::string reason;
  friend bool operator==(const RequestWriteScopeArguments&,
                         const RequestWriteScopeArguments&) = default;
};

struct ModelDraft {
  std::string content;
  std::optional<BlockKind> kind;
  std::vector<std::string> cited_chunk_ids;
  std::vector<std::string> cited_document_ids;
  friend bool operator==(const ModelDraft&, const ModelDraft&) = default;
};

struct ModelSelectionReplacement {
  std::string block_id;
  std::string selected_markdown;
  friend bool operator==(const ModelSelectionReplacement&,
                         const ModelSelectionReplacement&) = default;
};

struct ModelSelectionDraft {
  std::vector<ModelSelectionReplacement> replacements;
  std::vector<std::string> cited_chunk_ids;
  friend bool operator==(const ModelSelectionDraft&, const ModelSelectionDraft&) = default;
};

struct ModelDocumentBlock {
  std::string content;
  std::optional<BlockKind> kind;
  friend bool operator==(const ModelDocumentBlock&, const ModelDocumentBlock&) = default;
};

struct ModelDocumentDraft {
  std::optional<std::string> title;
  std::vector<ModelDocumentBlock> blocks;
  std::optional<std::string> content;
  std::optional<BlockKind> kind;
  std::vector<std::string> cited_chunk_ids;
  friend bool operator==(const ModelDocumentDraft&, const ModelDocumentDraft&) = default;
};

struct ModelConversationAnswer {
  std::string answer;
  std::vector<std::string> cited_chunk_ids;
  friend bool operator==(const ModelConversationAnswer&, const ModelConversationAnswer&) = default;
};

std::string_view document_agent_strategy_name(DocumentAgentStrategy strategy);
std::string_view write_scope_request_kind_name(WriteScopeRequestKind kind);

JsonResult<RespondToUserArguments> decode_respond_to_user_arguments(std::string_view text);
JsonResult<RequestWriteScopeArguments> decode_request_write_scope_arguments(std::string_view text);
JsonResult<ModelDraft> decode_model_draft(std::string_view text);
JsonResult<ModelSelectionDraft> decode_model_selection_draft(std::string_view text);
JsonResult<ModelDocumentDraft> decode_model_document_draft(std::string_view text);
JsonResult<ModelConversationAnswer> decode_model_conversation_answer(std::string_view text);

ORBEL_DECLARE_JSON_CODEC(DocumentAgentStrategy)
ORBEL_DECLARE_JSON_CODEC(WriteScopeRequestKind)
ORBEL_DECLARE_JSON_CODEC(RespondToUserArguments)
ORBEL_DECLARE_JSON_CODEC(RequestWriteScopeArguments)
ORBEL_DECLARE_JSON_CODEC(ModelDraft)
ORBEL_DECLARE_JSON_CODEC(ModelSelectionReplacement)
ORBEL_DECLARE_JSON_CODEC(ModelSelectionDraft)
ORBEL_DECLARE_JSON_CODEC(ModelDocumentBlock)
ORBEL_DECLARE_JSON_CODEC(ModelDocumentDraft)
ORBEL_DECLARE_JSON_CODEC(ModelConversationAnswer)

}  // namespace orbel::core
