/*
 * Maps the model conversation types to and from JSON and builds the messages that carry a tool
 * exchange. Static tables describe the members, and the codecs delegate to them except where the
 * message writers must leave out empty toolCalls. Tool arguments have one compact text form, used
 * both for the argument hash and for the wire form of a call. Appending an exchange adds an
 * assistant message holding the calls, followed by one tool message per call.
 */
#include "orbel/core/wire/model_conversation.hpp"

#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_record.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "wire/protocol_codecs.hpp"

namespace orbel::core {

namespace {

using namespace json;

// Names pair with the role values by position, so their order must follow the enum.
const JsonEnum<DocumentAgentModelRole>& role_enum() {
  // Read from its name or from a one-key object naming it with a null value; any other type
  // is refused naming the type found.
  static const JsonEnum<DocumentAgentModelRole> e({"system", "user", "assistant", "tool"},
                                                  JsonEnumOptions{.text_by_value_rules = true});
  return e;
}

// In this form arguments is text: tool_call_wire_form fills it with the compact JSON of the call's
// argument value.
const JsonRecord<DocumentAgentModelToolCallWire>& tool_call_wire_record() {
  using W = DocumentAgentModelToolCallWire;
  static const JsonRecord<W> record{"DocumentAgentModelToolCallWire", deny_unknown_fields,
                                    required("id", &W::id), required("name", &W::name),
                                    required("arguments", &W::arguments)};
  return record;
}

// The codec's to_value works from this table, but its write spells the members out by hand. A
// member added here must be added there too, or the two outputs will differ.
const JsonRecord<DocumentAgentModelMessage>& message_record() {
  using M = DocumentAgentModelMessage;
  static const JsonRecord<M> record{"DocumentAgentModelMessage",
                                    deny_unknown_fields,
                                    required("role", &M::role),
                                    optional_null("content", &M::content),
                                    defaulted("toolCalls", &M::tool_calls),
                                    optional("toolCallId", &M::tool_call_id)};
  return record;
}

// This table only carries argumentHash and does not tie it to arguments. The comparison is made by
// pending_exchange_consistent, which recomputes the hash.
const JsonRecord<DocumentAgentModelToolCall>& tool_call_record() {
  using C = DocumentAgentModelToolCall;
  static const JsonRecord<C> record{"DocumentAgentModelToolCall",
                                    deny_unknown_fields,
                                    required("id", &C::id),
                                    required("name", &C::name),
                                    required("arguments", &C::arguments),
                                    required("argumentHash", &C::argument_hash)};
  return record;
}

}  // namespace

std::string_view model_role_name(DocumentAgentModelRole role) { return role_enum().name_of(role); }

JsonStatus JsonCodec<DocumentAgentModelRole>::read(JsonIn& in, DocumentAgentModelRole& out) {
  return role_enum().read(in, out);
}
void JsonCodec<DocumentAgentModelRole>::write(std::string& out,
                                              const DocumentAgentModelRole& value) {
  role_enum().write(out, value);
}
JsonValue JsonCodec<DocumentAgentModelRole>::to_value(const DocumentAgentModelRole& value) {
  return role_enum().to_value(value);
}

ORBEL_DEFINE_JSON_CODEC(DocumentAgentModelToolCallWire, tool_call_wire_record)

// "toolCalls" is written only while it has calls; `defaulted` members are always written, so
// the writers leave it out by hand.
JsonStatus JsonCodec<DocumentAgentModelMessage>::read(JsonIn& in, DocumentAgentModelMessage& out) {
  return protocol::read_record_min_array(message_record(), 2, in, out);
}
void JsonCodec<DocumentAgentModelMessage>::write(std::string& out,
                                                 const DocumentAgentModelMessage& value) {
  out.append("{\"role\":");
  JsonCodec<DocumentAgentModelRole>::write(out, value.role);
  out.append(",\"content\":");
  JsonCodec<std::optional<std::string>>::write(out, value.content);
  if (!value.tool_calls.empty()) {
    out.append(",\"toolCalls\":");
    write_json(out, value.tool_calls);
  }
  // An unset id leaves the member out, whereas content above is written even when it is unset.
  if (value.tool_call_id) {
    out.append(",\"toolCallId\":");
    write_json_string(out, *value.tool_call_id);
  }
  out.push_back('}');
}
JsonValue JsonCodec<DocumentAgentModelMessage>::to_value(const DocumentAgentModelMessage& value) {
  JsonValue object = message_record().to_value(value);
  if (value.tool_calls.empty()) object.as_object().erase("toolCalls");
  return object;
}

JsonStatus JsonCodec<DocumentAgentModelToolCall>::read(JsonIn& in,
                                                       DocumentAgentModelToolCall& out) {
  return protocol::read_record_min_array(tool_call_record(), 4, in, out);
}
void JsonCodec<DocumentAgentModelToolCall>::write(std::string& out,
                                                  const DocumentAgentModelToolCall& value) {
  tool_call_record().write(out, value);
}
JsonValue JsonCodec<DocumentAgentModelToolCall>::to_value(const DocumentAgentModelToolCall& value) {
  return tool_call_record().to_value(value);
}

// Argument hashes are taken over this text, so a change in how it is formatted changes the hashes
// and makes stored ones stop matching.
std::string compact_tool_arguments(const JsonValue& arguments) {
  return json_value_to_string(arguments);
}

// Hashes the text made from the parsed value, so whitespace between tokens in the JSON it was
// parsed from has no effect.
std::string tool_call_argument_hash(const JsonValue& arguments) {
  return sha256_hex(compact_tool_arguments(arguments));
}

// The argument hash is not carried over to the wire form.
DocumentAgentModelToolCallWire tool_call_wire_form(const DocumentAgentModelToolCall& call) {
  return {call.id, call.name, compact_tool_arguments(call.arguments)};
}

// One terminal name among the calls is enough, whatever else is there, and an empty list gives
// false. A caller that needs the terminal call to stand alone must check the count itself, as
// pending_exchange_consistent does.
bool has_terminal_tool_call(std::span<const DocumentAgentModelToolCall> calls) {
  for (const auto& call : calls) {
    if (call.name == "submit_answer" || call.name == "submit_proposal" ||
        call.name == "finish_without_changes") {
      return true;
    }
  }
  return false;
}

// Both refusals, for differing sizes and for a missing result when missing_as_failure is false,
// come before the first push_back, so a false return leaves messages unchanged.
bool append_tool_exchange_messages(std::vector<DocumentAgentModelMessage>& messages,
                                   std::span<const DocumentAgentModelToolCall> calls,
                                   std::span<const std::optional<std::string>> results,
                                   bool missing_as_failure) {
  if (results.size() != calls.size()) return false;
  if (!missing_as_failure) {
    for (const auto& result : results) {
      if (!result) return false;
    }
  }
  // The assistant message has no content, only calls, and goes in ahead of the tool messages that
  // answer it.
  DocumentAgentModelMessage assistant{DocumentAgentModelRole::Assistant, std::nullopt, {}, {}};
  assistant.tool_calls.reserve(calls.size());
  for (const auto& call : calls) assistant.tool_calls.push_back(tool_call_wire_form(call));
  messages.push_back(std::move(assistant));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // The call's id links each result to its call, so two calls append three messages in all. An
    // empty slot gets here only with missing_as_failure set, and is filled with
    // kUnrecordedToolResult so that no call is left without an answer.
    messages.push_back({DocumentAgentModelRole::Tool,
                        results[i] ? *results[i] : std::string(kUnrecordedToolResult),
                        {},
                        calls[i].id});
  }
  return true;
}

}  // namespace orbel::core
