#pragma once
// How a non-200 answer of "/v1/ai/responses" becomes an error kind. The JSON exchange and the
// stream map 408, 409 and 413 differently; `code` is the `error`.`code` of the answer (compared
// exactly), none when the body carried none.

#include <cstdint>
#include <optional>
#include <string_view>

#include "account/errors.hpp"

namespace orbel::desktop::agent {

account::AccountErrorKind gateway_json_status_kind(std::uint16_t status,
                                                   std::optional<std::string_view> code);
account::AccountErrorKind gateway_stream_status_kind(std::uint16_t status,
                                                     std::optional<std::string_view> code);

}  // namespace orbel::desktop::agent
