#pragma once
// The phone verification's own helpers, for the account module and its tests.

#include <string>
#include <string_view>

#include "account/phone_verification.hpp"

namespace orbel::desktop::account {

// The authorized JSON post to the account service; a 401 ends the session.
AccountResult<AccountHttpResponse> post_authorized_json(const AccountClientConfig& config,
                                                        std::string_view path, std::string body);

bool challenge_code_invalid(std::string_view code);

}  // namespace orbel::desktop::account
