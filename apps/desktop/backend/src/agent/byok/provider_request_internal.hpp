#pragma once
// What leaves the system for the user's own OpenAI-compatible provider: the normalised base
// address, the chat-completions endpoint and the request body mapped from the model request that
// the gateway would receive. Pure functions; errors are account error kinds.

#include <string>
#include <string_view>

#include "account/errors.hpp"
#include "orbel/core/json/json_value.hpp"

namespace orbel::desktop::agent {

struct NormalizedByokBaseUrl {
  std::string base_url;       // https, path ending in "/", port kept
  std::string endpoint_host;  // the host alone, without port
};

// Trims, parses as a WHATWG URL, requires https with a host and no user info, query or fragment,
// and cuts a trailing "/chat/completions" so that both the API base and the full endpoint address
// give one base. NotConfigured for anything else.
account::AccountResult<NormalizedByokBaseUrl> normalize_byok_base_url(std::string_view text);
// The base resolved with "chat/completions".
account::AccountResult<std::string> byok_chat_completions_url(std::string_view base_url);

// Trimmed; 1 to 256 bytes without NUL or control characters. NotConfigured otherwise.
account::AccountResult<std::string> normalize_byok_model(std::string_view text);

// The chat-completions body for `request` (the camelCase model request), sent to `model`, with
// `stream` set as given. ByokModelIncompatible when the request cannot be mapped.
account::AccountResult<core::JsonValue> build_chat_completions_body(const core::JsonValue& request,
                                                                    std::string_view model,
                                                                    bool stream);
account::AccountResult<core::JsonValue> to_chat_message(const core::JsonValue& message);
account::AccountResult<core::JsonValue> to_chat_tool_call(const core::JsonValue& call);
account::AccountResult<core::JsonValue> to_chat_tool_definition(const core::JsonValue& tool);

inline constexpr std::size_t kMaxByokRequestBytes = 2u << 20;

}  // namespace orbel::desktop::agent
