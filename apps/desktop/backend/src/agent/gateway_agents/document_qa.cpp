/*
 * Turns a question about a document into one model request and checks the reply before handing it
 * back. The request builder numbers the distinct sources and writes a catalogue of bounded names
 * beside the chunks; sizing and answering both go through it, so a measured request and a sent one
 * share the same layout. After the call the reply is decoded, then its text is tested, then its
 * citations, and the first failing step decides the error. Nothing is kept between calls.
 */
#include "agent/gateway_agents/document_qa_internal.hpp"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "agent/gateway_agents/system_prompts_internal.hpp"
#include "orbel/core/base/text.hpp"

namespace orbel::desktop::agent {

namespace {

using Reason = InvalidGenerationReason;
using core::JsonArray;
using core::JsonObject;
using core::JsonValue;

// The longest prefix of at most `bytes` bytes that ends on a character boundary.
std::string_view cut_prefix(std::string_view text, std::size_t bytes) {
  if (bytes >= text.size()) return text;
  return text.substr(0, core::floor_char_boundary(text, bytes));
}

// The last `bytes` bytes, shortened at the start to the next character boundary.
std::string_view cut_suffix(std::string_view text, std::size_t bytes) {
  if (bytes >= text.size()) return text;
  // Moving the start forward shortens the result: asked for the last byte of a text that ends in a
  // two-byte character, start falls inside it, steps to the end, and the result is empty.
  std::size_t start = text.size() - bytes;
  while (start < text.size() && !core::is_utf8_char_boundary(text, start)) ++start;
  return text.substr(start);
}

// The byte size is tested before the characters are counted, so the count runs over at most 64,000
// bytes. A UTF-8 character takes four bytes at most, so 16,000 of them fit that size.
bool answer_text_ok(std::string_view answer) {
  return !core::is_blank(answer) && answer.size() <= kMaxAnswerBytes &&
         core::utf8_scalar_count(answer) <= kMaxAnswerChars &&
         answer.find('\0') == std::string_view::npos;
}

}  // namespace

std::string bounded_catalog_file_name(std::string_view file_name, std::string_view source_ref) {
  const std::string suffix = " [" + std::string(source_ref) + "]";
  const std::size_t s = suffix.size();
  const std::size_t n = file_name.size();
  if (s >= kMaxCatalogFileNameBytes) {
    return std::string(cut_prefix(suffix, kMaxCatalogFileNameBytes));
  }
  if (n <= kMaxCatalogFileNameBytes - s) return std::string(file_name) + suffix;
  // For a suffix of 157 to 159 bytes the unsigned 157 - s below would be zero or wrap around, so
  // the name is cut without an ellipsis.
  if (s > 156) {
    return std::string(cut_prefix(file_name, kMaxCatalogFileNameBytes - s)) + suffix;
  }
  const std::size_t room = 157 - s;  // beside the three bytes of the ellipsis
  // For "s1" the suffix takes 5 bytes and room is 152: up to 76 bytes of head and 76 of tail, 160
  // with ellipsis and suffix. An odd room gives its spare byte to the head.
  const std::string_view head = cut_prefix(file_name, room - room / 2);
  // Bytes the head gave up at a character boundary go to the tail. The two cannot overlap, since
  // together they are shorter than the name.
  const std::size_t tail_budget = room > head.size() ? room - head.size() : 0;
  const std::string_view tail = cut_suffix(file_name, tail_budget);
  std::string name;
  name.reserve(head.size() + 3 + tail.size() + s);
  name.append(head).append("…").append(tail).append(suffix);
  return name;
}

GatewayAgentResult<core::JsonValue> build_document_qa_gateway_request(
    std::string_view instruction, const std::vector<core::TaskMessage>& history,
    const AgentDocumentContext& context, const std::vector<SourceContextChunk>& sources,
    std::uint64_t max_output_tokens) {
  // The keys are views into `sources`, which must stay unchanged while the map is in use.
  std::unordered_map<std::string_view, std::string> refs;
  JsonArray catalog;
  JsonArray entries;
  entries.reserve(sources.size());
  for (const SourceContextChunk& chunk : sources) {
    if (chunk.chunk_source_file_id != chunk.source_id) {
      return std::unexpected(GatewayAgentError::of(GatewayAgentErrorKind::RequestInvalid));
    }
    auto [ref, added] = refs.try_emplace(chunk.source_id);
    if (added) {
      // The new entry is already counted, so the first source becomes "s1". Later chunks of the
      // same source reuse its reference, and the catalogue keeps the file name of the first chunk.
      ref->second = "s" + std::to_string(refs.size());
      catalog.emplace_back(
          JsonObject{{"fileName", bounded_catalog_file_name(chunk.file_name, ref->second)},
                     {"sourceRef", ref->second}});
    }
    entries.emplace_back(JsonObject{
        {"chunkId", chunk.chunk_id},
        {"heading", chunk.heading ? JsonValue(cut_prefix(*chunk.heading, kMaxQaHeadingBytes))
                                  : JsonValue(nullptr)},
        {"pageNumber", chunk.page_number ? JsonValue(*chunk.page_number) : JsonValue(nullptr)},
        {"sourceRef", ref->second},
        {"text", chunk.text},
    });
  }
  JsonObject payload{
      {"context", document_context_json(context)},
      {"conversationHistory", conversation_history_json(history)},
      {"instruction", instruction},
      {"operation", kAnswerInContextOperation},
      {"sourceCatalog", std::move(catalog)},
      {"sources", std::move(entries)},
  };
  auto text = ORBEL_TRY(payload_text(payload));
  return editing_request(kDocumentQaSystemPrompt, std::move(text), max_output_tokens);
}

GatewayAgentResult<GatewayRequestSize> build_document_qa_request_body(
    std::string_view instruction, const std::vector<core::TaskMessage>& history,
    const AgentDocumentContext& context, const std::vector<SourceContextChunk>& sources,
    std::uint64_t max_output_tokens) {
  auto request = ORBEL_TRY(
      build_document_qa_gateway_request(instruction, history, context, sources, max_output_tokens));
  return project_gateway_request_body(request);
}

GatewayAgentResult<core::ModelConversationAnswer> answer_in_context(
    AgentModelClient& client, std::string_view instruction,
    const std::vector<core::TaskMessage>& history, const AgentDocumentContext& context,
    const std::vector<SourceContextChunk>& sources, std::uint64_t max_output_tokens,
    std::chrono::nanoseconds deadline, const ModelProgress& progress,
    const ModelDebugRecorder& recorder) {
  auto trimmed = ORBEL_TRY(trimmed_instruction(instruction));
  // Trimming and building come first, so a request that fails either step never reaches the model.
  auto request = ORBEL_TRY(
      build_document_qa_gateway_request(trimmed, history, context, sources, max_output_tokens));
  auto call = ORBEL_TRY(
      call_for_content(client, request, kAnswerInContextOperation, deadline, progress, recorder));
  const RecordedReply& reply = call.reply;

  auto answer = core::decode_model_conversation_answer(call.content.text());
  if (!answer) return std::unexpected(reply.fail(Reason::ReplyNotAgreedJson));
  WipedText answer_text(std::move(answer->answer));
  if (!answer_text_ok(answer_text.text()))
    return std::unexpected(reply.fail(Reason::AnswerInvalid));

  std::unordered_set<std::string_view> allowed;
  std::unordered_set<std::string_view> tolerated{context.document_id};
  for (const ContextBlock& block : context.blocks) tolerated.insert(block.id);
  std::unordered_set<std::string_view> seen_sources;
  for (const SourceContextChunk& chunk : sources) {
    allowed.insert(chunk.chunk_id);
    tolerated.insert(chunk.source_id);
    seen_sources.insert(chunk.source_id);
  }
  // The request's source references: one per distinct source.
  std::vector<std::string> source_refs;
  // Repeats the builder's numbering: chunks of sources A, A, B give two distinct ids, hence "s1"
  // and "s2".
  for (std::size_t i = 1; i <= seen_sources.size(); ++i)
    source_refs.push_back("s" + std::to_string(i));
  // Views are taken after the vector is complete; growing it afterwards could move the strings and
  // leave the views dangling.
  for (const std::string& ref : source_refs) tolerated.insert(ref);

  auto kept = validate_cited_ids(answer->cited_chunk_ids, allowed, tolerated);
  if (!kept) return std::unexpected(reply.attach(std::move(kept.error())));
  return core::ModelConversationAnswer{std::move(answer_text.text()), std::move(*kept)};
}

}  // namespace orbel::desktop::agent
