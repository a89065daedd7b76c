#pragma once
// What every gateway agent does around its one model call: the trimmed instruction, the
// compact payload text, the request object of the editing agents, the debug record of the raw
// reply (made before any check), and the reply buffers, which hold user content and are
// overwritten with zeros before they are released on every path.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/gateway_agents/agent_error_internal.hpp"
#include "orbel/core/json/json_value.hpp"

namespace orbel::desktop::agent {

// Keeps the raw reply of a model call while client debug recording is on: (operation, client
// request id, server request id, body) -> the record reference, or nothing. Never fails.
using ModelDebugRecorder = std::function<std::optional<std::string>(
    std::string_view operation, std::string_view client_request_id,
    std::optional<std::string_view> server_request_id, std::string_view body)>;

// The recorder of the process's client debug state (diagnostics).
const ModelDebugRecorder& process_model_debug_recorder();

// A text that is overwritten with zeros over its whole capacity when it is released.
class WipedText {
 public:
  WipedText() = default;
  explicit WipedText(std::string text) : text_(std::move(text)) {}
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  WipedText(WipedText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  WipedText& operator=(WipedText&& other) noexcept;
  ~WipedText() { wipe(); }

  const std::string& text() const noexcept { return text_; }
  std::string& text() noexcept { return text_; }
  void wipe() noexcept;

 private:
  std::string text_;
};

// The instruction without Unicode blanks at either end; EmptyInstruction when nothing is left.
GatewayAgentResult<std::string> trimmed_instruction(std::string_view instruction);

// The payload written as compact JSON text; RequestInvalid when a text in it is not UTF-8
// (such a payload cannot be sent as JSON).
GatewayAgentResult<std::string> payload_text(const core::JsonValue& payload);

inline constexpr double kEditingTemperature = 0.2;

// {maxOutputTokens, messages: [{content: system prompt, role: "system"}, {content: payload,
// role: "user"}], responseFormat: {type: "json_object"}, stream: true, temperature: 0.2}
core::JsonValue editing_request(std::string_view system_prompt, std::string payload,
                                std::uint64_t max_output_tokens);

// A successful model call after its debug record: the identity every later failure carries
// and the raw body.
struct RecordedReply {
  std::string client_request_id;
  std::optional<std::string> server_request_id;
  std::optional<std::string> debug_record;
  WipedText body;

  // An InvalidGeneration of `reason` with this call's identity.
  GatewayAgentError fail(InvalidGenerationReason reason) const;
  GatewayAgentError attach(GatewayAgentError error) const;
};

// The call's outcome: a failure becomes ModelCallFailed (nothing recorded); a reply is handed
// to the recorder before anything reads it.
GatewayAgentResult<RecordedReply> record_reply(ModelCallResult result,
                                               std::string client_request_id,
                                               std::string_view operation,
                                               const ModelDebugRecorder& recorder);

// The `content` string of the reply envelope; EnvelopeUnreadable when the body is not the
// envelope.
GatewayAgentResult<WipedText> reply_content(const RecordedReply& reply);

// The common procedure of the content agents: a fresh client request id, one streamed call
// (bounded by `budget` when given), the record, and the envelope's content.
struct ContentReply {
  RecordedReply reply;
  WipedText content;
};
GatewayAgentResult<ContentReply> call_for_content(AgentModelClient& client,
                                                  const core::JsonValue& request,
                                                  std::string_view operation,
                                                  std::optional<std::chrono::nanoseconds> budget,
                                                  const ModelProgress& progress,
                                                  const ModelDebugRecorder& recorder);

}  // namespace orbel::desktop::agent
