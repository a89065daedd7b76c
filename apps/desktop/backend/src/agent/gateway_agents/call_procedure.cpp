/*
 * Carries a gateway agent through its one model call, from the cleaned instruction and payload to
 * the content string of the reply. call_for_content creates the request id, streams the call, and
 * hands the outcome to record_reply and then to reply_content. The raw body is recorded before it
 * is decoded, so even an unreadable reply has been offered to the recorder and its error can carry
 * the record's reference. Body and content live in WipedText, which zeros its buffer when it is
 * released.
 */
#include "agent/gateway_agents/call_procedure_internal.hpp"

#include <span>
#include <utility>

#include "diagnostics/client_debug.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/core/wire/model_reply.hpp"

namespace orbel::desktop::agent {

const ModelDebugRecorder& process_model_debug_recorder() {
  // Built once, on first use, and kept for the rest of the process, so callers may hold the
  // returned reference.
  static const ModelDebugRecorder recorder =
      [](std::string_view operation, std::string_view client_request_id,
         std::optional<std::string_view> server_request_id, std::string_view body) {
        return diagnostics::record_model_debug_response(operation, client_request_id,
                                                        server_request_id, body);
      };
  return recorder;
}

WipedText& WipedText::operator=(WipedText&& other) noexcept {
  // Without this test a self-move would wipe the text it is meant to keep.
  if (this != &other) {
    // Must come before the move, which may release the old buffer with its bytes still in it.
    wipe();
    text_ = std::move(other.text_);
    // A short string is stored inside the object and is copied by a move, so the source can still
    // hold the characters.
    other.wipe();
  }
  return *this;
}

// Growing to the capacity does not reallocate, so the same buffer is wiped and nothing can throw.
// A text of 10 characters in a buffer of 64 has all 64 bytes zeroed. Afterwards the text is empty
// and can be used again, and a second wipe does no harm.
void WipedText::wipe() noexcept {
  // Over the whole capacity: bytes past the end may still hold an earlier, longer text.
  text_.resize(text_.capacity());
  core::secure_wipe(std::span<char>(text_.data(), text_.size()));
  text_.clear();
}

GatewayAgentResult<std::string> trimmed_instruction(std::string_view instruction) {
  const std::string_view trimmed = core::trim_white_space(instruction);
  if (trimmed.empty()) {
    return std::unexpected(GatewayAgentError::of(GatewayAgentErrorKind::EmptyInstruction));
  }
  return std::string(trimmed);
}

GatewayAgentResult<std::string> payload_text(const core::JsonValue& payload) {
  std::string text = core::json_value_to_string(payload);
  // The writer copies string bytes as they are, so the text is UTF-8 exactly when every
  // string in the payload is.
  if (!core::is_valid_utf8(text)) {
    return std::unexpected(GatewayAgentError::of(GatewayAgentErrorKind::RequestInvalid));
  }
  return text;
}

core::JsonValue editing_request(std::string_view system_prompt, std::string payload,
                                std::uint64_t max_output_tokens) {
  core::JsonArray messages;
  messages.emplace_back(core::JsonObject{{"content", system_prompt}, {"role", "system"}});
  // The payload is already JSON text and goes in as a string, so the model receives a JSON
  // document inside the message and not a nested object.
  messages.emplace_back(core::JsonObject{{"content", std::move(payload)}, {"role", "user"}});
  return core::JsonObject{
      {"maxOutputTokens", max_output_tokens},
      {"messages", std::move(messages)},
      {"responseFormat", core::JsonObject{{"type", "json_object"}}},
      {"stream", true},
      {"temperature", kEditingTemperature},
  };
}

GatewayAgentError RecordedReply::fail(InvalidGenerationReason reason) const {
  return attach(GatewayAgentError::invalid(reason));
}

// For checks an agent makes after the call: its own InvalidGeneration gets this call's ids and
// debug record. The ids are copied, so the reply can be used for further errors.
GatewayAgentError RecordedReply::attach(GatewayAgentError error) const {
  return attach_request_identity(std::move(error), client_request_id, server_request_id,
                                 debug_record);
}

GatewayAgentResult<RecordedReply> record_reply(ModelCallResult result,
                                               std::string client_request_id,
                                               std::string_view operation,
                                               const ModelDebugRecorder& recorder) {
  // Leaves before the recorder is reached, and while `client_request_id` has not yet been moved
  // from.
  if (!result) return std::unexpected(wrap_model_call_error(result.error(), client_request_id));
  RecordedReply reply;
  reply.body = WipedText(std::move(result->body));
  reply.server_request_id = std::move(result->request_id);
  reply.client_request_id = std::move(client_request_id);
  std::optional<std::string_view> server_id;
  // This view points into `reply`, so the id has to be moved there first.
  if (reply.server_request_id) server_id = *reply.server_request_id;
  // The recorder must hold a function: calling an empty std::function throws. Only the progress
  // notifier may be empty.
  reply.debug_record = recorder(operation, reply.client_request_id, server_id, reply.body.text());
  return reply;
}

GatewayAgentResult<WipedText> reply_content(const RecordedReply& reply) {
  auto envelope = core::decode_gateway_agent_reply(reply.body.text());
  if (!envelope) return std::unexpected(reply.fail(InvalidGenerationReason::EnvelopeUnreadable));
  return WipedText(std::move(envelope->message.content));
}

GatewayAgentResult<ContentReply> call_for_content(AgentModelClient& client,
                                                  const core::JsonValue& request,
                                                  std::string_view operation,
                                                  std::optional<std::chrono::nanoseconds> budget,
                                                  const ModelProgress& progress,
                                                  const ModelDebugRecorder& recorder) {
  // Created before the call, so that a call that fails can still be reported under its id.
  std::string client_request_id = core::new_uuid_v7_string();
  // The caller learns that the turn advanced, nothing of its content; a caller without a
  // notifier passes an empty one.
  const ModelProgress forward = [&progress] {
    // `progress` is captured by reference, so `forward` must not be used after this function has
    // returned.
    if (progress) progress();
  };
  ModelCallResult result =
      budget ? client.stream_model_turn_until(client_request_id, request, *budget, forward)
             : client.stream_model_turn(client_request_id, request, forward);
  // The id moves into the reply here; later code has to read it from `reply`.
  auto reply =
      ORBEL_TRY(record_reply(std::move(result), std::move(client_request_id), operation, recorder));
  auto content = ORBEL_TRY(reply_content(reply));
  // The reply travels with its content so that later checks of the content can still fail with
  // this call's identity.
  return ContentReply{std::move(reply), std::move(content)};
}

}  // namespace orbel::desktop::agent
