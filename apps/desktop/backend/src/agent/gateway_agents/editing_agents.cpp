/*
 * Asks a model for edits to document blocks and turns its replies into blocks the caller can use:
 * a rewritten block, new blocks after an anchor, or replaced byte ranges in existing blocks. The
 * three generators follow one path: trim the instruction, write a JSON payload, make one call,
 * decode the reply, check and convert its content, and sort its citations into allowed and
 * tolerated ids. The whole-document rewrite first weighs an estimated output size against the
 * route's limit and then uses the range replacement path. Failures found before the call are
 * request errors, while later ones are reported through the recorded reply.
 */
#include "agent/gateway_agents/editing_agents_internal.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "agent/gateway_agents/block_conversion_internal.hpp"
#include "agent/gateway_agents/system_prompts_internal.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/wire/model_outputs.hpp"

namespace orbel::desktop::agent {

namespace {

using Reason = InvalidGenerationReason;
using core::BlockKind;
using core::JsonArray;
using core::JsonObject;
using core::JsonValue;
using IdSet = std::unordered_set<std::string_view>;

// Walks the enumeration from zero to Table inclusive, so it relies on the kinds being numbered
// without gaps. A kind numbered after Table would not be offered to the model.
JsonValue allowed_kinds_json() {
  JsonArray kinds;
  for (std::size_t i = 0; i <= static_cast<std::size_t>(BlockKind::Table); ++i) {
    kinds.emplace_back(core::block_kind_name(static_cast<BlockKind>(i)));
  }
  return kinds;
}

JsonValue document_list_json(const std::vector<AgentDocumentContext>& documents) {
  JsonArray list;
  list.reserve(documents.size());
  for (const AgentDocumentContext& document : documents) {
    list.push_back(document_context_json(document));
  }
  return list;
}

void add_block_ids(IdSet& ids, const AgentDocumentContext& document) {
  for (const ContextBlock& block : document.blocks) ids.insert(block.id);
}

// Adds the document's own id as well as its block ids; callers that must treat the document id
// differently use add_block_ids alone.
void add_document_ids(IdSet& ids, const AgentDocumentContext& document) {
  ids.insert(document.document_id);
  add_block_ids(ids, document);
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against the maximum minus b, because a + b would already have wrapped by the time it
  // could be tested.
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // The test for zero keeps the division defined; a product with zero needs no overflow check.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

// One line of single-blank-separated words, at most 80 characters.
std::string normalised_title(std::string_view source) {
  std::string title;
  std::size_t chars = 0;
  bool pending_blank = false;
  std::size_t i = 0;
  while (i < source.size() && chars < kMaxInsertionTitleChars) {
    const auto decoded = core::decode_utf8_at(source, i);
    // A byte that does not decode as UTF-8 is copied as it is and counts as one character, so the
    // loop still advances.
    const std::size_t length = decoded ? decoded->length : 1;
    if (decoded && core::is_white_space(decoded->scalar)) {
      // White space is only noted here and written when more text follows, which folds runs into
      // one blank and drops leading ones: "  A \n B" becomes "A B".
      pending_blank = !title.empty();
    } else {
      if (pending_blank) {
        title += ' ';
        ++chars;
        pending_blank = false;
        // The blank counts towards the limit too; without this test the next character would
        // exceed it by one.
        if (chars == kMaxInsertionTitleChars) break;
      }
      title.append(source.substr(i, length));
      ++chars;
    }
    i += length;
  }
  return title;
}

// Selection offsets count bytes in this text. Showing a target to the model and splicing its
// replacement must both use it, or the offsets would point into a different string.
const std::string& target_text(const core::Block& block) {
  return block.markdown_source ? *block.markdown_source : block.content;
}

// An empty range (start equal to end) is accepted. The sizes are compared before the casts, so a
// 64-bit offset cannot be truncated into a valid-looking one.
bool range_on_boundaries(std::string_view text, std::uint64_t start, std::uint64_t end) {
  return start <= end && start <= text.size() && end <= text.size() &&
         core::is_utf8_char_boundary(text, static_cast<std::size_t>(start)) &&
         core::is_utf8_char_boundary(text, static_cast<std::size_t>(end));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Block draft

GatewayAgentResult<BlockDraft> generate_block_draft(AgentModelClient& client,
                                                    const BlockDraftRequest& request,
                                                    const ModelProgress& progress,
                                                    const ModelDebugRecorder& recorder) {
  auto instruction = ORBEL_TRY(trimmed_instruction(request.instruction));
  JsonObject payload{
      {"allowedKinds", allowed_kinds_json()},
      {"currentDocument", request.current_document
                              ? document_context_json(*request.current_document)
                              : JsonValue(nullptr)},
      {"instruction", std::move(instruction)},
      {"operation", request.operation},
      {"sourceDocuments", document_list_json(request.source_documents)},
      {"sources", source_chunk_json_list(request.sources)},
      {"target", JsonObject{{"blockId", request.target.id},
                            {"content", request.target.content},
                            {"kind", core::block_kind_name(request.target.kind)},
                            {"properties", request.target.properties}}},
  };
  auto text = ORBEL_TRY(payload_text(payload));
  const JsonValue model_request =
      editing_request(kBlockDraftSystemPrompt, std::move(text), kBlockDraftOutputTokens);
  auto call = ORBEL_TRY(
      call_for_content(client, model_request, request.operation, std::nullopt, progress, recorder));
  // Refers into `call`, which therefore has to live until the last failure has been reported.
  const RecordedReply& reply = call.reply;

  auto draft = core::decode_model_draft(call.content.text());
  if (!draft) return std::unexpected(reply.fail(Reason::ReplyNotAgreedJson));
  WipedText content(std::move(draft->content));
  if (core::is_blank(content.text()) || content.text().size() > kMaxModelContentBytes ||
      has_nul(content.text())) {
    return std::unexpected(reply.fail(Reason::ContentInvalid));
  }
  // A reply without a kind keeps the requested one. The request carries this kind separately from
  // the kind of the target block shown in the payload.
  const BlockKind kind = draft->kind.value_or(request.target_kind);
  if (!model_may_write_kind(kind)) return std::unexpected(reply.fail(Reason::KindNotAllowed));
  // Properties carry over only if the kind is unchanged; a draft that turns a paragraph into a
  // table starts with none.
  JsonObject properties = kind == request.target_kind ? request.target_properties : JsonObject{};

  // The id sets hold views into `request`, so they are valid for the length of this call only.
  // Chunk and document citations are checked separately, each against its own allowed set.
  IdSet chunk_ids;
  IdSet source_ids;
  for (const SourceContextChunk& chunk : request.sources) {
    chunk_ids.insert(chunk.chunk_id);
    source_ids.insert(chunk.source_id);
  }
  IdSet document_ids;
  for (const AgentDocumentContext& document : request.source_documents) {
    document_ids.insert(document.document_id);
  }
  // Ids the model was shown that are not citations of the kind asked for.
  IdSet shown_blocks{request.target.id};
  // The current document's id joins the tolerated ids here, whereas for source documents just the
  // block ids are added below, because their document ids are valid citations in the second check.
  if (request.current_document) add_document_ids(shown_blocks, *request.current_document);
  for (const AgentDocumentContext& document : request.source_documents) {
    add_block_ids(shown_blocks, document);
  }

  // Copied rather than moved, since the document check below starts from the same shown ids. A
  // source document id is tolerated among the chunk citations, and a chunk id among the document
  // citations.
  IdSet chunk_tolerated = shown_blocks;
  chunk_tolerated.insert(document_ids.begin(), document_ids.end());
  chunk_tolerated.insert(source_ids.begin(), source_ids.end());
  auto kept_chunks = validate_cited_ids(draft->cited_chunk_ids, chunk_ids, chunk_tolerated);
  if (!kept_chunks) return std::unexpected(reply.attach(std::move(kept_chunks.error())));

  auto block = model_block_to_block(kind, content.text(), std::move(properties));
  if (!block) return std::unexpected(reply.fail(Reason::MarkdownUnconvertible));

  IdSet document_tolerated = std::move(shown_blocks);
  document_tolerated.insert(source_ids.begin(), source_ids.end());
  document_tolerated.insert(chunk_ids.begin(), chunk_ids.end());
  auto kept_documents =
      validate_cited_ids(draft->cited_document_ids, document_ids, document_tolerated);
  if (!kept_documents) return std::unexpected(reply.attach(std::move(kept_documents.error())));

  return BlockDraft{std::move(*block), std::move(*kept_chunks), std::move(*kept_documents)};
}

GatewayAgentResult<BlockDraft> generate_replace_block_draft(
    AgentModelClient& client, std::string_view instruction, const core::Block& target,
    const std::vector<AgentDocumentContext>& source_documents,
    const std::vector<SourceContextChunk>& sources, const ModelProgress& progress,
    const ModelDebugRecorder& recorder) {
  BlockDraftRequest request;
  request.operation = std::string(kReplaceBlockOperation);
  request.instruction = std::string(instruction);
  request.target = target;
  request.source_documents = source_documents;
  request.sources = sources;
  // Target kind and properties come from the block itself, so a reply that names no kind, or the
  // same kind, keeps the block's properties.
  request.target_properties = target.properties;
  request.target_kind = target.kind;
  return generate_block_draft(client, request, progress, recorder);
}

// ---------------------------------------------------------------------------------------------
// Insertion

GatewayAgentResult<InsertionDraft> generate_insertion_draft(
    AgentModelClient& client, std::string_view instruction, const InsertionAnchorContext& anchor,
    const std::vector<SourceContextChunk>& sources, const ModelProgress& progress,
    const ModelDebugRecorder& recorder) {
  auto trimmed = ORBEL_TRY(trimmed_instruction(instruction));
  JsonArray previous;
  previous.reserve(anchor.previous_draft_blocks.size());
  for (const core::Block& block : anchor.previous_draft_blocks) {
    // Earlier draft blocks go out without ids, which is why the citation check below has none of
    // theirs to tolerate.
    previous.emplace_back(
        JsonObject{{"content", block.content}, {"kind", core::block_kind_name(block.kind)}});
  }
  JsonObject payload{
      {"allowedKinds", allowed_kinds_json()},
      {"currentDocument", document_context_json(anchor.current_document)},
      {"insertionAnchor", JsonObject{{"blockId", anchor.anchor.id},
                                     {"content", anchor.anchor.content},
                                     {"kind", core::block_kind_name(anchor.anchor.kind)}}},
      {"instruction", std::move(trimmed)},
      {"maximumBlocks", kMaxInsertionBlocks},
      {"operation", kInsertBlocksAfterAnchorOperation},
      {"previousDraftBlocks", std::move(previous)},
      {"sources", source_chunk_json_list(sources)},
  };
  auto text = ORBEL_TRY(payload_text(payload));
  const JsonValue model_request =
      editing_request(kInsertionSystemPrompt, std::move(text), kInsertionOutputTokens);
  auto call = ORBEL_TRY(call_for_content(client, model_request, kInsertBlocksAfterAnchorOperation,
                                         std::nullopt, progress, recorder));
  const RecordedReply& reply = call.reply;

  auto draft = core::decode_model_document_draft(call.content.text());
  if (!draft) return std::unexpected(reply.fail(Reason::ReplyNotAgreedJson));
  std::vector<core::ModelDocumentBlock> blocks = std::move(draft->blocks);
  // A reply may give a single content instead of a block list; it is then treated as a list of
  // one. When both are present the list wins and the content is ignored.
  if (blocks.empty() && draft->content) {
    blocks.push_back(core::ModelDocumentBlock{std::move(*draft->content), draft->kind});
  }
  if (blocks.empty() || blocks.size() > kMaxInsertionBlocks) {
    return std::unexpected(reply.fail(Reason::DocumentStructureMismatch));
  }

  InsertionDraft result;
  std::uint64_t total = 0;
  for (const core::ModelDocumentBlock& block : blocks) {
    // The limit applies to the sum over the blocks, so it is tested after each addition and stops
    // at the first block that exceeds it, before that block is converted.
    total = saturating_add(total, block.content.size());
    if (total > kMaxModelContentBytes || core::is_blank(block.content) || has_nul(block.content)) {
      return std::unexpected(reply.fail(Reason::ContentInvalid));
    }
    auto content = model_document_block_to_block(block.kind, block.content);
    if (!content) return std::unexpected(reply.attach(std::move(content.error())));
    result.blocks.push_back(std::move(*content));
  }

  // A title containing a NUL fails the whole reply; the fallback below serves a missing or blank
  // title only.
  if (draft->title && has_nul(*draft->title)) {
    return std::unexpected(reply.fail(Reason::TitleUnusable));
  }
  std::string_view title_source;
  if (draft->title && !core::is_blank(*draft->title)) {
    title_source = *draft->title;
  } else {
    // The count check above guarantees a first block. Its converted content is the last resort,
    // used when no block is a heading; otherwise the first heading in order gives the title.
    title_source = result.blocks.front().content;
    for (const core::BlockContent& block : result.blocks) {
      // Relies on Heading1 to Heading6 being consecutive in the enumeration.
      if (block.kind >= BlockKind::Heading1 && block.kind <= BlockKind::Heading6) {
        title_source = block.content;
        break;
      }
    }
  }
  result.title = normalised_title(title_source);
  if (result.title.empty()) return std::unexpected(reply.fail(Reason::TitleUnusable));

  IdSet allowed;
  IdSet tolerated{anchor.anchor.id};
  add_document_ids(tolerated, anchor.current_document);
  for (const SourceContextChunk& chunk : sources) {
    allowed.insert(chunk.chunk_id);
    tolerated.insert(chunk.source_id);
  }
  auto kept = validate_cited_ids(draft->cited_chunk_ids, allowed, tolerated);
  if (!kept) return std::unexpected(reply.attach(std::move(kept.error())));
  result.cited_chunk_ids = std::move(*kept);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Selection and whole-document replacement

GatewayAgentResult<core::JsonValue> selection_target_json(const SelectionTarget& target) {
  // The model gets the block's full text along with the selected part, so it can see the
  // surroundings. For "Hello world" with bytes 6 to 11, the selection is "world".
  const std::string& text = target_text(target.block);
  if (!range_on_boundaries(text, target.start_byte, target.end_byte)) {
    return std::unexpected(GatewayAgentError::of(GatewayAgentErrorKind::RequestInvalid));
  }
  const std::size_t start = static_cast<std::size_t>(target.start_byte);
  const std::size_t end = static_cast<std::size_t>(target.end_byte);
  return JsonValue(JsonObject{
      {"blockId", target.block.id},
      {"kind", core::block_kind_name(target.block.kind)},
      {"markdownSource", text},
      {"selection",
       JsonObject{{"endByte", target.end_byte},
                  {"selectedMarkdown", std::string_view(text).substr(start, end - start)},
                  {"startByte", target.start_byte}}},
  });
}

// Replaces one byte range per target. The reply must hold as many replacements as there are
// targets, in the same order, and each result is the whole block with its range exchanged, not
// just the new fragment.
GatewayAgentResult<BlockReplacements> generate_block_replacements(
    AgentModelClient& client, std::string_view instruction,
    const std::vector<SelectionTarget>& targets,
    const std::vector<AgentDocumentContext>& source_documents,
    const std::vector<SourceContextChunk>& sources, std::string_view operation,
    std::string_view system_prompt, std::uint64_t output_limit, const ModelProgress& progress,
    const ModelDebugRecorder& recorder) {
  auto trimmed = ORBEL_TRY(trimmed_instruction(instruction));
  // An empty list is refused before the call, as there would be nothing to replace.
  if (targets.empty()) {
    return std::unexpected(GatewayAgentError::of(GatewayAgentErrorKind::RequestInvalid));
  }
  JsonArray target_list;
  target_list.reserve(targets.size());
  for (const SelectionTarget& target : targets) {
    auto json = ORBEL_TRY(selection_target_json(target));
    target_list.push_back(std::move(json));
  }
  JsonObject payload{
      {"instruction", std::move(trimmed)},
      {"operation", operation},
      {"sourceDocuments", document_list_json(source_documents)},
      {"sources", source_chunk_json_list(sources)},
      {"targets", std::move(target_list)},
  };
  auto text = ORBEL_TRY(payload_text(payload));
  const JsonValue model_request = editing_request(system_prompt, std::move(text), output_limit);
  auto call = ORBEL_TRY(
      call_for_content(client, model_request, operation, std::nullopt, progress, recorder));
  const RecordedReply& reply = call.reply;

  auto draft = core::decode_model_selection_draft(call.content.text());
  if (!draft) return std::unexpected(reply.fail(Reason::ReplyNotAgreedJson));
  if (draft->replacements.size() != targets.size()) {
    return std::unexpected(reply.fail(Reason::SelectionMismatch));
  }
  BlockReplacements result;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const SelectionTarget& target = targets[i];
    const core::ModelSelectionReplacement& replacement = draft->replacements[i];
    // Replacements are paired by position and the id confirms the pair, so a reply in another
    // order is rejected instead of being applied to the wrong block.
    if (replacement.block_id != target.block.id || has_nul(replacement.selected_markdown)) {
      return std::unexpected(reply.fail(Reason::SelectionMismatch));
    }
    // Counts the replacement texts alone; the unchanged text around a selection does not use up
    // the limit.
    total = saturating_add(total, replacement.selected_markdown.size());
    if (total > kMaxModelContentBytes) return std::unexpected(reply.fail(Reason::ContentInvalid));
    const std::string& original = target_text(target.block);
    // The subtraction and both appends of the original depend on this: a start beyond the end
    // would wrap the size, and an offset past the text would make append throw.
    if (!range_on_boundaries(original, target.start_byte, target.end_byte)) {
      return std::unexpected(reply.fail(Reason::SelectionMismatch));
    }
    std::string spliced;
    spliced.reserve(original.size() - (target.end_byte - target.start_byte) +
                    replacement.selected_markdown.size());
    // Prefix, replacement, then the rest of the original. With "Hello world", range 6 to 11 and
    // "there", this gives "Hello " plus "there" plus an empty rest, 11 - 5 + 5 = 11 bytes.
    spliced.append(original, 0, static_cast<std::size_t>(target.start_byte));
    spliced.append(replacement.selected_markdown);
    spliced.append(original, static_cast<std::size_t>(target.end_byte));
    // Kind and properties stay those of the target, as the model has no say in them here. The
    // spliced whole is converted, not the fragment, so the Markdown around the selection is read
    // with it.
    auto content =
        model_block_to_block(target.block.kind, std::move(spliced), target.block.properties);
    if (!content) return std::unexpected(reply.fail(Reason::MarkdownUnconvertible));
    result.replacements.push_back(BlockReplacement{target.block.id, std::move(*content)});
  }

  // Only chunk ids count as citations here; the targets, the source documents with their blocks,
  // and the source ids are merely tolerated.
  IdSet allowed;
  IdSet tolerated;
  for (const SelectionTarget& target : targets) tolerated.insert(target.block.id);
  for (const AgentDocumentContext& document : source_documents) {
    add_document_ids(tolerated, document);
  }
  for (const SourceContextChunk& chunk : sources) {
    allowed.insert(chunk.chunk_id);
    tolerated.insert(chunk.source_id);
  }
  auto kept = validate_cited_ids(draft->cited_chunk_ids, allowed, tolerated);
  if (!kept) return std::unexpected(reply.attach(std::move(kept.error())));
  result.cited_chunk_ids = std::move(*kept);
  return result;
}

// Allows one token per selected byte and 128 per target, adds half of that sum, then 1024, and
// returns at least 4096. Two targets of 1000 and 3000 bytes give 4256, then 6384, then 7408. The
// minimum applies until bytes and target allowance together pass 2048. Overflow sticks at the
// largest value, which a caller's limit check can still refuse.
std::uint64_t estimate_document_rewrite_tokens(const std::vector<SelectionTarget>& targets) {
  std::uint64_t estimate = 0;
  for (const SelectionTarget& target : targets) {
    // A reversed range adds nothing; its unsigned difference would wrap to a huge number.
    if (target.end_byte >= target.start_byte) {
      estimate = saturating_add(estimate, target.end_byte - target.start_byte);
    }
  }
  estimate = saturating_add(estimate, saturating_mul(128, targets.size()));
  estimate = saturating_add(estimate, estimate / 2);
  estimate = saturating_add(estimate, 1024);
  return std::max<std::uint64_t>(estimate, 4096);
}

GatewayAgentResult<BlockReplacements> generate_document_rewrite(
    AgentModelClient& client, std::string_view instruction,
    const std::vector<SelectionTarget>& targets,
    const std::vector<AgentDocumentContext>& source_documents,
    const std::vector<SourceContextChunk>& sources, const ModelProgress& progress,
    const ModelDebugRecorder& recorder) {
  // The route is looked up first, since its output limit decides whether the rewrite can be
  // attempted at all. A lookup failure is therefore reported ahead of an unusable instruction or
  // an empty target list.
  auto overview = client.resolve_route_overview();
  if (!overview) {
    return std::unexpected(GatewayAgentError::of(gateway_agent_cause_of(overview.error())));
  }
  if (!overview->agent_capabilities) {
    return std::unexpected(GatewayAgentError::of(GatewayAgentErrorKind::CapabilityUnavailable));
  }
  // The smaller of the route's limit and the fixed ceiling applies. As the estimate is never below
  // 4096, a route that allows less is refused even for a tiny document.
  const std::uint64_t limit =
      std::min(overview->agent_capabilities->max_output_tokens, kMaxRewriteOutputTokens);
  const std::uint64_t estimate = estimate_document_rewrite_tokens(targets);
  if (estimate > limit) {
    return std::unexpected(GatewayAgentError::rewrite_output_too_large(estimate, limit));
  }
  // Passes the estimate, not the limit, as the output allowance, so a short document does not ask
  // for the route's full capacity. Instruction and targets are checked inside this call.
  return generate_block_replacements(client, instruction, targets, source_documents, sources,
                                     kReplaceDocumentBlocksOperation, kWholeDocumentSystemPrompt,
                                     estimate, progress, recorder);
}

}  // namespace orbel::desktop::agent
