#pragma once
// Proving control of the account's phone before the sibling product's records are linked: the
// service sends a code to the account's phone and exchanges it for a short-lived grant. The two
// account-bound bodies and the front-end forms of their answers, for the Murlo import commands.

#include <optional>
#include <string>

#include "account/runtime.hpp"
#include "account/usage_report.hpp"

namespace orbel::desktop::account {

struct PhoneVerificationChallenge {
  std::string phone_masked;
  std::string expires_at;
};

struct PhoneVerificationGrant {
  std::string grant;
  std::string expires_at;
  std::uint64_t expires_in = 0;
  ~PhoneVerificationGrant() { wipe_text(grant); }
  PhoneVerificationGrant() = default;
  PhoneVerificationGrant(PhoneVerificationGrant&&) = default;
  PhoneVerificationGrant& operator=(PhoneVerificationGrant&&) = default;
};

inline constexpr std::string_view kPhoneVerificationPurpose = "murlo.link";
inline constexpr std::string_view kPhoneVerificationAudience = "murlo-cloud";

AccountResult<PhoneVerificationChallenge> request_murlo_phone_verification_body(
    AccountRuntime& runtime, const std::string& expected_user_id);
AccountResult<PhoneVerificationGrant> verify_murlo_phone_verification_body(
    AccountRuntime& runtime, const std::string& expected_user_id, std::string_view code);

// The IPC results, camelCase.
std::string phone_verification_challenge_json(const PhoneVerificationChallenge& challenge);
std::string phone_verification_grant_json(const PhoneVerificationGrant& grant);

}  // namespace orbel::desktop::account
