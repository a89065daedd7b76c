/*
 * Declares the JSON shapes of tool arguments and drafts and decodes text into them. Each type has
 * a static table, a macro makes that table its codec, and the decode functions reach the codecs
 * through read_json. Nested types, such as the blocks of a document draft, have tables and codecs
 * of their own. A failure comes back in the JsonResult, and success says only that the shape fits,
 * not that the members make sense together.
 */
#include "orbel/core/wire/model_outputs.hpp"

#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

namespace {

// Names pair with the strategies by position, so a new one must take the same place here as in the
// enum. The static is built once, on first use, even when several threads get here together.
const JsonEnum<DocumentAgentStrategy>& strategy_enum() {
  static const JsonEnum<DocumentAgentStrategy> values({"direct", "search_first", "coverage_first"});
  return values;
}

// These names are camel case while the strategy names are snake case, so the spelling must not be
// carried over from one table to the other.
const JsonEnum<WriteScopeRequestKind>& write_scope_kind_enum() {
  static const JsonEnum<WriteScopeRequestKind> values(
      {"editSelection", "editBlocks", "editDocument", "insertAfterAnchor"});
  return values;
}

// Every listed member is optional, so an empty object decodes, but a member that is not listed is
// refused.
const JsonRecord<RespondToUserArguments>& respond_to_user_record() {
  using namespace json;
  using R = RespondToUserArguments;
  static const JsonRecord<R> record{
      "RespondToUserArguments", optional("strategy", &R::strategy),
      optional("deliveryMode", &R::delivery_mode),
      optional("requiresHighCostConfirmation", &R::requires_high_cost_confirmation),
      deny_unknown_fields};
  return record;
}

// The table does not tie the members to the kind. blockIds must be present whatever the kind is,
// and insertAfterAnchor decodes even without anchorBlockId, so code using the result has to check
// that the members fit.
const JsonRecord<RequestWriteScopeArguments>& request_write_scope_record() {
  using namespace json;
  using R = RequestWriteScopeArguments;
  static const JsonRecord<R> record{
      "RequestWriteScopeArguments",        required("kind", &R::kind),
      required("blockIds", &R::block_ids), optional("anchorBlockId", &R::anchor_block_id),
      required("reason", &R::reason),      deny_unknown_fields};
  return record;
}

// Only content is required. A missing citation list takes its default, while a missing kind stays
// visible as unset. Unlike the two argument tables above, this one does not ask for unknown
// members to be denied.
const JsonRecord<ModelDraft>& model_draft_record() {
  using namespace json;
  using R = ModelDraft;
  static const JsonRecord<R> record{"ModelDraft", required("content", &R::content),
                                    optional("kind", &R::kind),
                                    defaulted("citedChunkIds", &R::cited_chunk_ids),
                                    defaulted("citedDocumentIds", &R::cited_document_ids)};
  return record;
}

// Both members are required, so one replacement lacking either of them fails the whole selection
// draft.
const JsonRecord<ModelSelectionReplacement>& selection_replacement_record() {
  using namespace json;
  using R = ModelSelectionReplacement;
  static const JsonRecord<R> record{"ModelSelectionReplacement", required("blockId", &R::block_id),
                                    required("selectedMarkdown", &R::selected_markdown)};
  return record;
}

// replacements must be present, but no minimum length is set here, so an empty list passes this
// table.
const JsonRecord<ModelSelectionDraft>& selection_draft_record() {
  using namespace json;
  using R = ModelSelectionDraft;
  static const JsonRecord<R> record{"ModelSelectionDraft",
                                    required("replacements", &R::replacements),
                                    defaulted("citedChunkIds", &R::cited_chunk_ids)};
  return record;
}

const JsonRecord<ModelDocumentBlock>& document_block_record() {
  using namespace json;
  using R = ModelDocumentBlock;
  static const JsonRecord<R> record{"ModelDocumentBlock", required("content", &R::content),
                                    optional("kind", &R::kind)};
  return record;
}

// Room for two layouts: a list of blocks, each with its own content and kind, or a single content
// and kind for the whole draft. No member is required, so an object with neither layout decodes,
// and so does one with both. Code using the draft must cope with each case.
const JsonRecord<ModelDocumentDraft>& document_draft_record() {
  using namespace json;
  using R = ModelDocumentDraft;
  static const JsonRecord<R> record{"ModelDocumentDraft",
                                    optional("title", &R::title),
                                    defaulted("blocks", &R::blocks),
                                    optional("content", &R::content),
                                    optional("kind", &R::kind),
                                    defaulted("citedChunkIds", &R::cited_chunk_ids)};
  return record;
}

// Citations may be left out, but an answer without the answer member fails to decode.
const JsonRecord<ModelConversationAnswer>& conversation_answer_record() {
  using namespace json;
  using R = ModelConversationAnswer;
  static const JsonRecord<R> record{"ModelConversationAnswer", required("answer", &R::answer),
                                    defaulted("citedChunkIds", &R::cited_chunk_ids)};
  return record;
}

}  // namespace

// The inner types need codecs as well as the outer ones, because lists such as replacements and
// blocks are read element by element.
ORBEL_DEFINE_JSON_CODEC(DocumentAgentStrategy, strategy_enum)
ORBEL_DEFINE_JSON_CODEC(WriteScopeRequestKind, write_scope_kind_enum)
ORBEL_DEFINE_JSON_CODEC(RespondToUserArguments, respond_to_user_record)
ORBEL_DEFINE_JSON_CODEC(RequestWriteScopeArguments, request_write_scope_record)
ORBEL_DEFINE_JSON_CODEC(ModelDraft, model_draft_record)
ORBEL_DEFINE_JSON_CODEC(ModelSelectionReplacement, selection_replacement_record)
ORBEL_DEFINE_JSON_CODEC(ModelSelectionDraft, selection_draft_record)
ORBEL_DEFINE_JSON_CODEC(ModelDocumentBlock, document_block_record)
ORBEL_DEFINE_JSON_CODEC(ModelDocumentDraft, document_draft_record)
ORBEL_DEFINE_JSON_CODEC(ModelConversationAnswer, conversation_answer_record)

std::string_view document_agent_strategy_name(DocumentAgentStrategy strategy) {
  // Uses the same table as the codec, so the name returned here is the one used in JSON.
  return strategy_enum().name_of(strategy);
}
std::string_view write_scope_request_kind_name(WriteScopeRequestKind kind) {
  return write_scope_kind_enum().name_of(kind);
}

// Malformed JSON and a wrong shape are both reported through the result.
JsonResult<RespondToUserArguments> decode_respond_to_user_arguments(std::string_view text) {
  return read_json<RespondToUserArguments>(text);
}
JsonResult<RequestWriteScopeArguments> decode_request_write_scope_arguments(std::string_view text) {
  return read_json<RequestWriteScopeArguments>(text);
}
JsonResult<ModelDraft> decode_model_draft(std::string_view text) {
  return read_json<ModelDraft>(text);
}
JsonResult<ModelSelectionDraft> decode_model_selection_draft(std::string_view text) {
  return read_json<ModelSelectionDraft>(text);
}
JsonResult<ModelDocumentDraft> decode_model_document_draft(std::string_view text) {
  return read_json<ModelDocumentDraft>(text);
}
JsonResult<ModelConversationAnswer> decode_model_conversation_answer(std::string_view text) {
  return read_json<ModelConversationAnswer>(text);
}

}  // namespace orbel::core
