/*
 * Asks the account service to send a phone verification code, then exchanges the code the user
 * typed for a short-lived grant. Both steps run inside with_verified_account, which confirms the
 * expected user and takes a snapshot of the client configuration, and post through
 * post_authorized_json, which supplies the access token and handles a 401. A reply then passes the
 * status, content type, strict JSON and field checks in that order before a result is built. The
 * last two functions write those results as JSON with camelCase keys, whereas the service replies
 * in snake_case.
 */
#include "account/phone_verification_internal.hpp"

#include <shared_mutex>
#include <utility>

#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_record.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::account {

struct PhoneVerificationChallengeWire {
  bool ok = false;
  std::string phone_masked;
  std::string expires_at;
  std::optional<std::string> code;
};
// Holds the grant only while the reply is checked; the caller receives a separate copy.
struct PhoneVerificationGrantWire {
  std::string grant;
  std::string purpose;
  std::string audience;
  std::string expires_at;
  std::uint64_t expires_in = 0;
  // Wipes the grant on every exit, refused replies included. Declaring a destructor also
  // suppresses the implicit move operations, so moving this struct copies the grant and each copy
  // wipes its own text.
  ~PhoneVerificationGrantWire() { wipe_text(grant); }
};

// Declared ahead of the definitions because the codecs below take these functions' addresses as
// template arguments, and the codecs must exist before read_json is used with either type.
const core::JsonRecord<PhoneVerificationChallengeWire>& challenge_wire_record();
const core::JsonRecord<PhoneVerificationGrantWire>& grant_wire_record();

}  // namespace orbel::desktop::account

namespace orbel::core {
template <>
struct JsonCodec<desktop::account::PhoneVerificationChallengeWire>
    : JsonRecordCodec<desktop::account::PhoneVerificationChallengeWire,
                      &desktop::account::challenge_wire_record> {};
template <>
struct JsonCodec<desktop::account::PhoneVerificationGrantWire>
    : JsonRecordCodec<desktop::account::PhoneVerificationGrantWire,
                      &desktop::account::grant_wire_record> {};
}  // namespace orbel::core

namespace orbel::desktop::account {

const core::JsonRecord<PhoneVerificationChallengeWire>& challenge_wire_record() {
  using namespace core::json;
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid. An unlisted key makes the read fail, which the caller reports as InvalidResponse.
  static const core::JsonRecord<PhoneVerificationChallengeWire> record{
      "PhoneVerificationChallengeWire",
      required("ok", &PhoneVerificationChallengeWire::ok),
      required("phone_masked", &PhoneVerificationChallengeWire::phone_masked),
      required("expires_at", &PhoneVerificationChallengeWire::expires_at),
      optional("code", &PhoneVerificationChallengeWire::code),
      deny_unknown_fields};
  return record;
}
const core::JsonRecord<PhoneVerificationGrantWire>& grant_wire_record() {
  using namespace core::json;
  static const core::JsonRecord<PhoneVerificationGrantWire> record{
      "PhoneVerificationGrantWire",
      required("grant", &PhoneVerificationGrantWire::grant),
      required("purpose", &PhoneVerificationGrantWire::purpose),
      required("audience", &PhoneVerificationGrantWire::audience),
      required("expires_at", &PhoneVerificationGrantWire::expires_at),
      required("expires_in", &PhoneVerificationGrantWire::expires_in),
      deny_unknown_fields};
  return record;
}

namespace {

using K = AccountErrorKind;

bool blank(std::string_view text) { return trim_unicode_blanks(text).empty(); }

// Empty means go on, and only 200 gives that: a 204 becomes InvalidResponse although it is a
// success status. A 401 never gets here from the two requests below, since post_authorized_json
// has already turned it into an error.
std::optional<AccountErrorKind> status_kind(std::uint16_t status) {
  if (status == 200) return std::nullopt;
  if (status == 400 || status == 403 || status == 404 || status == 409 || status == 422) {
    return K::RequestRejected;
  }
  if (status == 429) return K::RateLimited;
  if (status >= 500 && status <= 599) return K::Unavailable;
  return K::InvalidResponse;
}

// Runs `call` with the sync context of the expected user, holding the transition lock for
// writing for the whole call so no other session can be installed meanwhile.
template <class T, class Call>
AccountResult<T> with_verified_account(AccountRuntime& runtime, const std::string& expected,
                                       Call call) {
  // A thread can't lock this mutex twice, so `call` must not take the transition lock again.
  std::unique_lock transition(runtime.transition);
  AccountSyncContext context;
  {
    // Held only while the context is copied out of the state, so the network request in `call`
    // doesn't block other users of state_mutex.
    std::lock_guard lock(runtime.state_mutex);
    const AccountState& state = runtime.state;
    if (!state.session) return std::unexpected(K::LoginRequired);
    if (state.session->user.id != expected) return std::unexpected(K::SessionChanged);
    if (!state.binding_valid()) return std::unexpected(K::LoginRequired);
    auto config = ORBEL_TRY(runtime.client_config());
    context = AccountSyncContext{std::move(config), state.session->user.id,
                                 sync_device_id(runtime.device_id, state.session->user.id)};
  }
  return call(context);
}

}  // namespace

AccountResult<AccountHttpResponse> post_authorized_json(const AccountClientConfig& config,
                                                        std::string_view path, std::string body) {
  // Checked before the token refresh, so an oversized body costs no network traffic; it is wiped
  // because it may carry a verification code.
  if (body.size() > kAccountApiBodyLimit) {
    wipe_text(body);
    return std::unexpected(K::RequestTooLarge);
  }
  auto grant = ORBEL_TRY(refresh_access_token(config, std::nullopt));
  auto reply = ORBEL_TRY(send_bearer_request(config, AccountHttpMethod::Post, path,
                                             grant.access_token, std::move(body)));
  // Comes before the status is looked at: if the generation is refused, even a 401 returns here
  // and does not reach end_session_after_unauthorized.
  ORBEL_TRY(check_grant_generation(*config.token_gate, grant.generation));
  if (reply.status != 401) return reply;
  return std::unexpected(end_session_after_unauthorized(config, grant.generation));
}

// Accepts 1 to 32 ASCII digits. This is looser than the check on a typed code: "123" passes here
// but is refused by the verify call, which wants 4 to 12.
bool challenge_code_invalid(std::string_view code) {
  if (blank(code) || code.size() >= 33) return true;
  for (char c : code) {
    if (c < '0' || c > '9') return true;
  }
  return false;
}

AccountResult<PhoneVerificationChallenge> request_murlo_phone_verification_body(
    AccountRuntime& runtime, const std::string& expected_user_id) {
  return with_verified_account<PhoneVerificationChallenge>(
      runtime, expected_user_id,
      [](const AccountSyncContext& context) -> AccountResult<PhoneVerificationChallenge> {
        auto reply = ORBEL_TRY(post_authorized_json(context.config,
                                                    "/api/account/phone-verifications/request",
                                                    R"({"purpose":"murlo.link"})"));
        // The status goes first so that an error reply with a non-JSON body still yields its own
        // kind, such as RateLimited for 429.
        if (auto kind = status_kind(reply.status)) return std::unexpected(*kind);
        ORBEL_TRY(require_json_content_type(reply.content_type));
        auto wire = core::read_json<PhoneVerificationChallengeWire>(reply.body);
        // Sizes count bytes, not characters. expires_at is only bounded in length, so an empty or
        // unparsable time passes.
        if (!wire || !wire->ok || blank(wire->phone_masked) || wire->phone_masked.size() > 64 ||
            wire->expires_at.size() > 64 || (wire->code && challenge_code_invalid(*wire->code))) {
          return std::unexpected(K::InvalidResponse);
        }
        // A code the service may send along is checked and dropped: it never reaches the UI.
        return PhoneVerificationChallenge{std::move(wire->phone_masked),
                                          std::move(wire->expires_at)};
      });
}

AccountResult<PhoneVerificationGrant> verify_murlo_phone_verification_body(
    AccountRuntime& runtime, const std::string& expected_user_id, std::string_view code) {
  return with_verified_account<PhoneVerificationGrant>(
      runtime, expected_user_id,
      [code](const AccountSyncContext& context) -> AccountResult<PhoneVerificationGrant> {
        // Runs after the account checks, so a missing session is reported ahead of a malformed
        // code, but before any request is sent.
        if (code.size() < 4 || code.size() > 12) return std::unexpected(K::RequestRejected);
        for (char c : code) {
          if (c < '0' || c > '9') return std::unexpected(K::RequestRejected);
        }
        // For 1234 the body is {"code":"1234","purpose":"murlo.link"}; the code travels as a
        // string, which keeps leading zeros.
        std::string body = R"({"code":)";
        core::write_json_string(body, code);
        body += R"(,"purpose":"murlo.link"})";
        auto reply = ORBEL_TRY(post_authorized_json(
            context.config, "/api/account/phone-verifications/verify", std::move(body)));
        if (auto kind = status_kind(reply.status)) return std::unexpected(*kind);
        ORBEL_TRY(require_json_content_type(reply.content_type));
        auto wire = core::read_json<PhoneVerificationGrantWire>(reply.body);
        // The grant must be for this purpose and audience. An expires_in of 1 or 300 passes; 0 and
        // 301 are refused.
        if (!wire || wire->purpose != kPhoneVerificationPurpose ||
            wire->audience != kPhoneVerificationAudience || blank(wire->grant) ||
            wire->grant.size() > 8192 || wire->expires_at.size() > 64 || wire->expires_in < 1 ||
            wire->expires_in > 300) {
          return std::unexpected(K::InvalidResponse);
        }
        PhoneVerificationGrant grant;
        // Copied, not moved, so the wire struct still owns its text and its destructor wipes it.
        grant.grant = wire->grant;
        grant.expires_at = wire->expires_at;
        grant.expires_in = wire->expires_in;
        return grant;
      });
}

std::string phone_verification_challenge_json(const PhoneVerificationChallenge& challenge) {
  std::string out = R"({"phoneMasked":)";
  core::write_json_string(out, challenge.phone_masked);
  out += R"(,"expiresAt":)";
  core::write_json_string(out, challenge.expires_at);
  out += "}";
  return out;
}

std::string phone_verification_grant_json(const PhoneVerificationGrant& grant) {
  std::string out = R"({"grant":)";
  core::write_json_string(out, grant.grant);
  // Purpose and audience are fixed text because the verify call doesn't copy them into the grant;
  // it has already compared both with their constants.
  out += R"(,"purpose":"murlo.link","audience":"murlo-cloud","expiresAt":)";
  core::write_json_string(out, grant.expires_at);
  out += R"(,"expiresIn":)";
  core::write_json_u64(out, grant.expires_in);
  out += "}";
  return out;
}

}  // namespace orbel::desktop::account
