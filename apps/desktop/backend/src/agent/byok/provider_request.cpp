/*
 * Turns the user's provider address and the camelCase model request into what an OpenAI-compatible
 * server expects: a normalised https base, the endpoint under it, a checked model name and a
 * snake_case JSON body. Address and model failures come back as NotConfigured, mapping failures as
 * ByokModelIncompatible. The body builder maps messages, their tool calls and the tool definitions
 * one by one, and the first element that fails ends the mapping, so no partial body is returned.
 */
#include "agent/byok/provider_request_internal.hpp"

#include <utility>

#include "orbel/core/base/text.hpp"
#include "orbel/net/url.hpp"

namespace orbel::desktop::agent {

using account::AccountErrorKind;
using account::AccountResult;
using core::JsonArray;
using core::JsonObject;
using core::JsonValue;

namespace {

constexpr std::string_view kChatCompletions = "/chat/completions";

// Malformed UTF-8 counts as a control character, so the caller needs no separate encoding check.
// Stepping by the decoded length keeps continuation bytes out of the range test: the bytes C3 80
// decode to U+00C0, which passes, though 80 alone lies between 7f and 9f.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto decoded = core::decode_utf8_at(text, i);
    if (!decoded) return true;
    char32_t c = decoded->scalar;
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
    i += decoded->length;
  }
  return false;
}

std::unexpected<AccountErrorKind> incompatible() {
  return std::unexpected(AccountErrorKind::ByokModelIncompatible);
}

}  // namespace

AccountResult<NormalizedByokBaseUrl> normalize_byok_base_url(std::string_view text) {
  auto fail = std::unexpected(AccountErrorKind::NotConfigured);
  auto trimmed = core::trim_white_space(text);
  if (trimmed.empty() || trimmed.size() > 2048) return fail;
  if (trimmed.find('\0') != std::string_view::npos) return fail;
  auto url = net::parse_url(trimmed);
  if (!url || url->scheme != "https" || url->host.empty()) return fail;
  if (!url->username.empty() || !url->password.empty() || url->query || url->fragment) return fail;
  std::string path = url->path;
  // One trailing slash is dropped before the suffix test. "/v1/chat/completions/" becomes
  // "/v1/chat/completions", 20 bytes, which loses the 17 of the suffix and leaves "/v1"; the slash
  // added below gives "/v1/". A bare "/chat/completions" leaves nothing and becomes "/".
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.size() > kChatCompletions.size() - 1 && path.ends_with(kChatCompletions)) {
    path.resize(path.size() - kChatCompletions.size());
  }
  if (path.empty()) {
    path = "/";
  } else if (path.back() != '/') {
    path += '/';
  }
  url->path = std::move(path);
  return NormalizedByokBaseUrl{url->href(), url->host};
}

AccountResult<std::string> byok_chat_completions_url(std::string_view base_url) {
  auto normalized = ORBEL_TRY(normalize_byok_base_url(base_url));
  auto base = net::parse_url(normalized.base_url);
  if (!base) return std::unexpected(AccountErrorKind::NotConfigured);
  // The reference has no leading slash, so it extends the base path: "/v1/" gives
  // "/v1/chat/completions". This relies on the closing slash from normalisation; without it, URL
  // resolution would replace the last segment "v1".
  auto endpoint = net::parse_url("chat/completions", &*base);
  if (!endpoint) return std::unexpected(AccountErrorKind::NotConfigured);
  return endpoint->href();
}

AccountResult<std::string> normalize_byok_model(std::string_view text) {
  auto trimmed = core::trim_white_space(text);
  // The limit counts bytes after trimming, so 256 two-byte letters are refused.
  if (trimmed.empty() || trimmed.size() > 256 || has_control_character(trimmed)) {
    return std::unexpected(AccountErrorKind::NotConfigured);
  }
  return std::string(trimmed);
}

// Nests the flat call under "function": id "c1", name "f" and arguments "{}" become
// {"function":{"arguments":"{}","name":"f"},"id":"c1","type":"function"}. The arguments must be a
// string and are not parsed, so malformed JSON in them passes through.
AccountResult<JsonValue> to_chat_tool_call(const JsonValue& call) {
  const auto* object = call.if_object();
  if (object == nullptr) return incompatible();
  const auto* id = object->find("id");
  const auto* name = object->find("name");
  const auto* arguments = object->find("arguments");
  if (id == nullptr || !id->is_string() || name == nullptr || !name->is_string() ||
      arguments == nullptr || !arguments->is_string()) {
    return incompatible();
  }
  return JsonValue(
      JsonObject{{"function", JsonValue(JsonObject{{"arguments", *arguments}, {"name", *name}})},
                 {"id", *id},
                 {"type", "function"}});
}

AccountResult<JsonValue> to_chat_message(const JsonValue& message) {
  const auto* object = message.if_object();
  if (object == nullptr) return incompatible();
  const auto* role = object->find("role");
  const std::string* role_text = role == nullptr ? nullptr : role->if_string();
  if (role_text == nullptr || (*role_text != "system" && *role_text != "user" &&
                               *role_text != "assistant" && *role_text != "tool")) {
    return incompatible();
  }
  JsonObject out;
  const auto* content = object->find("content");
  // The key is written even when the message has no content, as in an assistant turn that only
  // carries tool calls.
  out.insert_or_assign("content", content == nullptr ? JsonValue() : *content);
  if (const auto* name = object->find("name")) out.insert_or_assign("name", *name);
  out.insert_or_assign("role", *role);
  if (const auto* id = object->find("toolCallId")) out.insert_or_assign("tool_call_id", *id);
  // A toolCalls value that is not an array is left out without an error, while one bad entry
  // inside an array fails the message.
  if (const auto* calls = object->find("toolCalls"); calls != nullptr && calls->is_array()) {
    JsonArray mapped;
    mapped.reserve(calls->as_array().size());
    for (const auto& call : calls->as_array()) {
      auto one = ORBEL_TRY(to_chat_tool_call(call));
      mapped.push_back(std::move(one));
    }
    out.insert_or_assign("tool_calls", std::move(mapped));
  }
  return JsonValue(std::move(out));
}

AccountResult<JsonValue> to_chat_tool_definition(const JsonValue& tool) {
  const auto* object = tool.if_object();
  if (object == nullptr) return incompatible();
  const auto* name = object->find("name");
  const auto* schema = object->find("inputSchema");
  if (name == nullptr || !name->is_string() || schema == nullptr) return incompatible();
  const auto* description = object->find("description");
  // A missing or non-string description does not fail the tool. The schema is required but copied
  // whatever its type.
  JsonValue description_text =
      description != nullptr && description->is_string() ? *description : JsonValue("");
  return JsonValue(
      JsonObject{{"function", JsonValue(JsonObject{{"description", std::move(description_text)},
                                                   {"name", *name},
                                                   {"parameters", *schema}})},
                 {"type", "function"}});
}

// Carries over known members only; anything else in the request, including a model of its own, is
// dropped. Values such as the temperature are passed on without a type or range check.
AccountResult<JsonValue> build_chat_completions_body(const JsonValue& request,
                                                     std::string_view model, bool stream) {
  const auto* object = request.if_object();
  if (object == nullptr) return incompatible();
  const auto* messages = object->find("messages");
  if (messages == nullptr || !messages->is_array()) return incompatible();
  JsonArray mapped;
  mapped.reserve(messages->as_array().size());
  for (const auto& message : messages->as_array()) {
    auto one = ORBEL_TRY(to_chat_message(message));
    mapped.push_back(std::move(one));
  }
  if (mapped.empty() || mapped.size() > 512) return incompatible();

  JsonObject body;
  if (const auto* max = object->find("maxOutputTokens")) body.insert_or_assign("max_tokens", *max);
  body.insert_or_assign("messages", std::move(mapped));
  body.insert_or_assign("model", std::string(model));
  if (const auto* format = object->find("responseFormat")) {
    const auto* format_object = format->if_object();
    if (format_object == nullptr) return incompatible();
    JsonObject copy = *format_object;
    if (const auto* schema = copy.find("jsonSchema")) {
      // The schema pointer refers into copy, so the value is taken out before the erase that would
      // invalidate it. The caller's request stays unchanged because copy is a separate object.
      JsonValue moved = *schema;
      copy.erase("jsonSchema");
      copy.insert_or_assign("json_schema", std::move(moved));
    }
    body.insert_or_assign("response_format", std::move(copy));
  }
  body.insert_or_assign("stream", stream);
  if (const auto* temperature = object->find("temperature")) {
    body.insert_or_assign("temperature", *temperature);
  }
  if (const auto* choice = object->find("toolChoice"))
    body.insert_or_assign("tool_choice", *choice);
  if (const auto* tools = object->find("tools"); tools != nullptr && tools->is_array()) {
    JsonArray definitions;
    definitions.reserve(tools->as_array().size());
    for (const auto& tool : tools->as_array()) {
      auto one = ORBEL_TRY(to_chat_tool_definition(tool));
      definitions.push_back(std::move(one));
    }
    body.insert_or_assign("tools", std::move(definitions));
  }
  return JsonValue(std::move(body));
}

}  // namespace orbel::desktop::agent
