/*
 * Builds one gateway request that makes the model pick between answering and asking for a write
 * scope, then turns the reply into a route. Blocks travel under positional references: the request
 * numbers them by their place in the document's block list, and the reply reader turns each number
 * back into a real id from that list. Both halves must therefore get the same blocks in the same
 * order, or a reference would land on another block. Replies are checked in layers, first the
 * envelope, then the tool arguments, then the rules of the chosen scope, and nothing is repaired
 * by guessing.
 */
#include "agent/gateway_agents/intent_router_internal.hpp"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "agent/gateway_agents/system_prompts_internal.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/wire/model_reply.hpp"

namespace orbel::desktop::agent {

namespace {

using Reason = InvalidGenerationReason;
using core::JsonArray;
using core::JsonObject;
using core::JsonValue;
using core::WriteScopeRequestKind;

constexpr double kIntentTemperature = 0.1;

// The inverse of `resolve_target_ref`: index 0 becomes "b1" and index 11 becomes "b12".
std::string target_ref(std::size_t index) { return "b" + std::to_string(index + 1); }

// The 0-based position that a reference names, when it is exactly "b" and a position 1..count
// written in decimal without leading zeros.
std::optional<std::size_t> resolve_target_ref(std::string_view ref, std::size_t count) {
  // The upper bound of 21 leaves room for "b" and 20 digits, the length of the largest 64-bit
  // number. Refusing a leading zero gives each block a single spelling, so "b1" works while "b01"
  // and "b0" do not.
  if (ref.size() < 2 || ref.size() > 21 || ref[0] != 'b' || ref[1] == '0') return std::nullopt;
  std::uint64_t position = 0;
  for (char c : ref.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    // With 12 blocks, "b12" runs through 1 and 12 and yields index 11. "b120" reaches 120 and
    // fails the check after the loop, while "b1200" stops here before its last digit is added.
    if (position > count) return std::nullopt;  // stops long before overflow
    position = position * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (position == 0 || position > count) return std::nullopt;
  return static_cast<std::size_t>(position - 1);
}

// The schema has no "required" list, so the model may call the tool with an empty object;
// `read_respond_to_user` supplies the defaults. The schema also lists "proposal", which that
// reader refuses.
JsonValue respond_to_user_tool() {
  JsonObject properties{
      {"deliveryMode", JsonObject{{"enum", JsonArray{"answer", "proposal"}}, {"type", "string"}}},
      {"requiresHighCostConfirmation", JsonObject{{"type", "boolean"}}},
      {"strategy", JsonObject{{"enum", JsonArray{"direct", "search_first", "coverage_first"}},
                              {"type", "string"}}},
  };
  return JsonObject{
      {"description", "标记为只读回答；该工具不生成回答正文。"},
      {"inputSchema", JsonObject{{"additionalProperties", false},
                                 {"properties", std::move(properties)},
                                 {"type", "object"}}},
      {"name", "respond_to_user"},
  };
}

// The limits 32 and 1000 repeat `kMaxWriteScopeBlockIds` and `kMaxWriteScopeReasonChars`, which
// the reader enforces, so they have to change together. All four arguments are required; a scope
// without an anchor sends null for it.
JsonValue request_write_scope_tool() {
  JsonObject properties{
      {"anchorBlockId", JsonObject{{"type", JsonArray{"string", "null"}}}},
      {"blockIds", JsonObject{{"description",
                               "editSelection、editDocument 和 insertAfterAnchor 必须为空；仅 "
                               "editBlocks 填写 targetRef。"},
                              {"items", JsonObject{{"type", "string"}}},
                              {"maxItems", 32},
                              {"type", "array"}}},
      {"kind", JsonObject{{"enum", JsonArray{"editSelection", "editBlocks", "editDocument",
                                             "insertAfterAnchor"}},
                          {"type", "string"}}},
      {"reason", JsonObject{{"maxLength", 1000}, {"type", "string"}}},
  };
  return JsonObject{
      {"description", "请求用户确认一次精确的文档写入范围；该工具本身不写入。"},
      {"inputSchema",
       JsonObject{{"additionalProperties", false},
                  {"properties", std::move(properties)},
                  {"required", JsonArray{"kind", "blockIds", "anchorBlockId", "reason"}},
                  {"type", "object"}}},
      {"name", "request_write_scope"},
  };
}

// Writes one line per block, such as "1", tab, "b1", tab, the kind's name and a newline. It covers
// the whole document without any text, so the model can place "the third paragraph" even when the
// excerpt leaves that block out.
std::string block_index(const std::vector<ContextBlock>& blocks) {
  std::string index;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::string position = std::to_string(i + 1);
    index += position;
    index += "\tb";
    index += position;
    index += '\t';
    index += core::block_kind_name(blocks[i].kind);
    index += '\n';
  }
  return index;
}

// Surrounding white space is refused, not trimmed, so an accepted reason is exactly what the model
// wrote. The length counts Unicode scalars, not bytes: 1000 Chinese characters pass although they
// take about 3000 bytes in UTF-8.
bool reason_text_ok(std::string_view reason) {
  return !core::is_blank(reason) && core::trim_white_space(reason).size() == reason.size() &&
         reason.find('\0') == std::string_view::npos &&
         core::utf8_scalar_count(reason) <= kMaxWriteScopeReasonChars;
}

GatewayAgentResult<DocumentIntentRoute> read_respond_to_user(std::string_view arguments) {
  auto parsed = core::decode_respond_to_user_arguments(arguments);
  if (!parsed) return std::unexpected(GatewayAgentError::invalid(Reason::ReplyNotAgreedJson));
  DocumentIntentAnswer answer;
  answer.strategy = parsed->strategy.value_or(DocumentIntentStrategy::Direct);
  // The answer's own `delivery_mode` is never assigned here and keeps its default, Answer.
  if (parsed->delivery_mode == core::DocumentAgentDeliveryMode::Proposal) {
    return std::unexpected(GatewayAgentError::invalid(Reason::ContentInvalid));
  }
  const bool coverage = answer.strategy == DocumentIntentStrategy::CoverageFirst;
  // The flag must agree with the strategy in both directions, and a missing flag counts as false.
  // So "coverage_first" without the flag is refused, and so is "direct" with the flag set to true;
  // an empty object gives Direct without confirmation.
  if (parsed->requires_high_cost_confirmation.value_or(false) != coverage) {
    return std::unexpected(GatewayAgentError::invalid(Reason::ContentInvalid));
  }
  answer.requires_high_cost_confirmation = coverage;
  return answer;
}

// Arguments that do not decode give ReplyNotAgreedJson; decoded arguments that break a rule give
// ContentInvalid. References are resolved before the rules of the kind are applied, so a bad
// reference refuses the call even where the kind would ignore it.
GatewayAgentResult<DocumentIntentRoute> read_request_write_scope(
    std::string_view arguments, const std::vector<ContextBlock>& blocks, bool has_exact_selection) {
  auto parsed = core::decode_request_write_scope_arguments(arguments);
  if (!parsed) return std::unexpected(GatewayAgentError::invalid(Reason::ReplyNotAgreedJson));
  const auto refused = [] {
    return std::unexpected(GatewayAgentError::invalid(Reason::ContentInvalid));
  };
  if (!reason_text_ok(parsed->reason)) return refused();
  if (parsed->block_ids.size() > kMaxWriteScopeBlockIds) return refused();
  for (const std::string& ref : parsed->block_ids) {
    if (core::is_blank(ref)) return refused();
  }
  DocumentIntentWriteScope scope;
  scope.kind = parsed->kind;
  // Holds views of the ids inside `blocks`, which outlives the set. Comparing ids instead of
  // references also catches two positions that share an id.
  std::unordered_set<std::string_view> resolved;
  for (const std::string& ref : parsed->block_ids) {
    const auto position = resolve_target_ref(ref, blocks.size());
    if (!position) return refused();
    const std::string& id = blocks[*position].id;
    if (!resolved.insert(id).second) return refused();
    scope.block_ids.push_back(id);
  }
  if (parsed->anchor_block_id) {
    const auto position = resolve_target_ref(*parsed->anchor_block_id, blocks.size());
    if (!position) return refused();
    scope.anchor_block_id = blocks[*position].id;
  }
  const bool anchored = scope.anchor_block_id.has_value();
  // An exact selection admits editSelection and nothing else; without one, that kind is refused
  // and the other three each need their own mix of block ids and anchor.
  bool allowed = false;
  switch (scope.kind) {
    case WriteScopeRequestKind::EditSelection:
      allowed = has_exact_selection && !anchored;
      // Block ids sent with editSelection are dropped, not refused. In a document of three blocks,
      // "b1" is accepted and discarded here, but "b9" has already failed to resolve above.
      scope.block_ids.clear();
      break;
    case WriteScopeRequestKind::EditBlocks:
      allowed = !has_exact_selection && !scope.block_ids.empty() && !anchored;
      break;
    case WriteScopeRequestKind::EditDocument:
      // Block ids are not dropped for this kind: a list with even one entry contradicts a
      // whole-document edit and refuses the call.
      allowed = !has_exact_selection && scope.block_ids.empty() && !anchored;
      break;
    case WriteScopeRequestKind::InsertAfterAnchor:
      allowed = !has_exact_selection && scope.block_ids.empty() && anchored;
      break;
  }
  if (!allowed) return refused();
  scope.reason = std::move(parsed->reason);
  return scope;
}

}  // namespace

GatewayAgentResult<core::JsonValue> build_document_intent_gateway_request(
    std::string_view instruction, const std::vector<core::TaskMessage>& history,
    const std::vector<ContextBlock>& document_blocks, const AgentDocumentContext& context,
    bool has_exact_selection, std::uint64_t max_output_tokens) {
  // Maps each id to its index in the full document. The keys are views into `document_blocks`, and
  // if an id occurs twice, `emplace` keeps the first index.
  std::unordered_map<std::string_view, std::size_t> refs;
  refs.reserve(document_blocks.size());
  for (std::size_t i = 0; i < document_blocks.size(); ++i) {
    refs.emplace(document_blocks[i].id, i);
  }
  JsonArray excerpt;
  excerpt.reserve(context.blocks.size());
  for (const ContextBlock& block : context.blocks) {
    const auto found = refs.find(block.id);
    // A block outside the document has no position, and so no reference under which it could be
    // sent.
    if (found == refs.end()) {
      return std::unexpected(GatewayAgentError::of(GatewayAgentErrorKind::RequestInvalid));
    }
    // The number comes from the full document, not from the excerpt: an excerpt that starts at the
    // third block begins with "b3", matching the block index.
    excerpt.emplace_back(JsonObject{{"blockId", target_ref(found->second)},
                                    {"content", block.content},
                                    {"kind", core::block_kind_name(block.kind)}});
  }
  JsonObject payload{
      {"blockIndex", block_index(document_blocks)},
      {"context", JsonObject{{"blocks", std::move(excerpt)},
                             {"documentId", context.document_id},
                             {"title", context.title}}},
      {"conversationHistory", conversation_history_json(history)},
      {"hasExactSelection", has_exact_selection},
      {"instruction", instruction},
      {"operation", kRouteDocumentIntentOperation},
  };
  // The payload becomes text here because it travels as the content string of the user message,
  // not as nested JSON.
  auto text = ORBEL_TRY(payload_text(payload));

  JsonArray messages;
  messages.emplace_back(JsonObject{{"content", kDocumentIntentSystemPrompt}, {"role", "system"}});
  messages.emplace_back(JsonObject{{"content", std::move(text)}, {"role", "user"}});
  // The reader accepts nothing but a single tool call, hence "required" as the tool choice.
  // Streaming is off because the reply is decoded as one whole body.
  return JsonValue(JsonObject{
      {"maxOutputTokens", max_output_tokens},
      {"messages", std::move(messages)},
      {"stream", false},
      {"temperature", kIntentTemperature},
      {"toolChoice", "required"},
      {"tools", JsonArray{respond_to_user_tool(), request_write_scope_tool()}},
  });
}

GatewayAgentResult<DocumentIntentRoute> read_document_intent_reply(
    std::string_view body, const std::vector<ContextBlock>& document_blocks,
    bool has_exact_selection) {
  const auto envelope_refused = [] {
    return std::unexpected(GatewayAgentError::invalid(Reason::EnvelopeUnreadable));
  };
  auto envelope = core::decode_intent_router_reply(body);
  if (!envelope) return envelope_refused();
  const auto& message = envelope->message;
  // Text beside the tool call refuses the reply unless it is blank, and so do two calls in one
  // message: there is no rule for which of them would win.
  if (envelope->finish_reason != "tool_calls" || message.role != "assistant" ||
      message.tool_calls.size() != 1 || (message.content && !core::is_blank(*message.content))) {
    return envelope_refused();
  }
  const auto& call = message.tool_calls.front();
  // The size is checked before the arguments are decoded, so an oversized string is never parsed.
  if (call.type != "function" || call.function.arguments.size() > kMaxIntentToolArgumentsBytes) {
    return std::unexpected(GatewayAgentError::invalid(Reason::ReplyNotAgreedJson));
  }
  if (call.function.name == "respond_to_user") return read_respond_to_user(call.function.arguments);
  if (call.function.name == "request_write_scope") {
    return read_request_write_scope(call.function.arguments, document_blocks, has_exact_selection);
  }
  return std::unexpected(GatewayAgentError::invalid(Reason::ReplyNotAgreedJson));
}

// `document` supplies the complete block list for the index and for translating references back,
// while `context` supplies the excerpt with text. A failure to trim the instruction or build the
// request returns before the model is called.
GatewayAgentResult<DocumentIntentRoute> route_document_intent(
    AgentModelClient& client, std::string_view instruction,
    const std::vector<core::TaskMessage>& history, const AgentDocumentContext& document,
    const AgentDocumentContext& context, bool has_exact_selection, std::uint64_t max_output_tokens,
    std::chrono::nanoseconds deadline, const ModelDebugRecorder& recorder) {
  auto trimmed = ORBEL_TRY(trimmed_instruction(instruction));
  auto request = ORBEL_TRY(build_document_intent_gateway_request(
      trimmed, history, document.blocks, context, has_exact_selection, max_output_tokens));

  // Each call gets a fresh id. It is handed to the client first and moved into `record_reply`
  // afterwards, so the two steps cannot be swapped.
  std::string client_request_id = core::new_uuid_v7_string();
  ModelCallResult result = client.request_model_json(client_request_id, request, deadline);
  auto reply = ORBEL_TRY(record_reply(std::move(result), std::move(client_request_id),
                                      kRouteDocumentIntentOperation, recorder));
  // Errors from the reader do not say which call they belong to, so `attach` adds that before they
  // leave.
  auto route = read_document_intent_reply(reply.body.text(), document.blocks, has_exact_selection);
  if (!route) return std::unexpected(reply.attach(std::move(route.error())));
  return route;
}

}  // namespace orbel::desktop::agent
