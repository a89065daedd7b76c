#include "account/tokens.hpp"

#include <limits>
#include <utility>

#include "orbel/core/base/ids.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_record.hpp"

namespace orbel::desktop::account {

// The body of a successful token endpoint reply.
struct TokenSuccessResponse {
  std::string token_type;
  std::string access_token;
  std::uint64_t expires_in = 0;
  std::string refresh_token;
  std::uint64_t refresh_expires_in = 0;
  std::string scope;
  ~TokenSuccessResponse() {
    wipe_text(access_token);
    wipe_text(refresh_token);
  }
};

const core::JsonRecord<TokenSuccessResponse>& token_success_record();

}  // namespace orbel::desktop::account

namespace orbel::core {
template <>
struct JsonCodec<desktop::account::TokenSuccessResponse>
    : JsonRecordCodec<desktop::account::TokenSuccessResponse,
                      &desktop::account::token_success_record> {};
}  // namespace orbel::core

namespace orbel::desktop::account {

const core::JsonRecord<TokenSuccessResponse>& token_success_record() {
  using namespace core::json;
  static const core::JsonRecord<TokenSuccessResponse> record{
      "TokenSuccessResponse",
      required("token_type", &TokenSuccessResponse::token_type),
      required("access_token", &TokenSuccessResponse::access_token),
      required("expires_in", &TokenSuccessResponse::expires_in),
      required("refresh_token", &TokenSuccessResponse::refresh_token),
      required("refresh_expires_in", &TokenSuccessResponse::refresh_expires_in),
      required("scope", &TokenSuccessResponse::scope),
      deny_unknown_fields};
  return record;
}

namespace {

using K = AccountErrorKind;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

bool valid_token(std::string_view token) {
  if (token.size() < 16 || token.size() > 8192) return false;
  for (char c : token) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

// Called with the gate locked.
AccountErrorKind invalidate_locked(const AccountClientConfig& config, AccountTokenGate& gate,
                                   AccountErrorKind kind) {
  auto& f = gate.fields;
  f.reauthentication_required = true;
  if (f.generation < kMax) ++f.generation;
  const bool deleted = config.credential_store->remove().has_value();
  f.refresh_in_flight = false;
  gate.changed.notify_all();
  return deleted ? kind : K::CredentialStoreUnavailable;
}

// The outcome of one refresh request, decided without the gate held.
enum class RefreshOutcome { Success, Deadline, Unavailable, Rejected };

}  // namespace

AccountResult<void> check_grant_generation(AccountTokenGate& gate, std::uint64_t generation) {
  std::lock_guard lock(gate.mutex);
  if (gate.fields.reauthentication_required) return std::unexpected(K::LoginRequired);
  if (gate.fields.generation != generation) return std::unexpected(K::SessionChanged);
  return {};
}

AccountResult<std::uint64_t> read_revocation_epoch(AccountTokenGate& gate) {
  std::lock_guard lock(gate.mutex);
  return gate.fields.revocation_epoch;
}

AccountResult<AccountAccessGrant> refresh_access_token(const AccountClientConfig& config,
                                                       std::optional<Deadline> deadline) {
  AccountTokenGate& gate = *config.token_gate;
  std::unique_lock lock(gate.mutex);
  auto& f = gate.fields;
  while (true) {
    // Wait for a refresh someone else runs.
    while (f.refresh_in_flight) {
      if (f.reauthentication_required) return std::unexpected(K::LoginRequired);
      if (!deadline) {
        gate.changed.wait(lock);
        continue;
      }
      if (std::chrono::steady_clock::now() >= *deadline) {
        return std::unexpected(K::AgentTimeLimitExceeded);
      }
      if (gate.changed.wait_until(lock, *deadline) == std::cv_status::timeout &&
          f.refresh_in_flight && !f.reauthentication_required) {
        return std::unexpected(K::AgentTimeLimitExceeded);
      }
    }
    if (f.reauthentication_required) return std::unexpected(K::LoginRequired);

    f.refresh_in_flight = true;
    const std::uint64_t g0 = f.generation;
    auto finish = [&](auto result) {
      f.refresh_in_flight = false;
      gate.changed.notify_all();
      return result;
    };
    const auto now = config.clock();
    if (!now) return finish(AccountResult<AccountAccessGrant>(std::unexpected(K::StateUnavailable)));
    auto loaded = config.credential_store->load();
    if (!loaded) {
      return finish(
          AccountResult<AccountAccessGrant>(std::unexpected(K::CredentialStoreUnavailable)));
    }
    if (!*loaded) {
      f.reauthentication_required = true;
      return finish(AccountResult<AccountAccessGrant>(std::unexpected(K::LoginRequired)));
    }
    StoredAccountCredentials record = std::move(**loaded);
    auto grant_of = [](const StoredAccountCredentials& r, std::uint64_t generation) {
      AccountAccessGrant grant;
      grant.access_token = r.access_token;
      grant.scope = r.scope;
      grant.generation = generation;
      return grant;
    };
    const std::uint64_t soon = *now > kMax - 60 ? kMax : *now + 60;
    if (soon < record.access_expires_at) {
      return finish(AccountResult<AccountAccessGrant>(grant_of(record, g0)));
    }
    if (!record.refreshable) {
      if (*now < record.access_expires_at) {
        return finish(AccountResult<AccountAccessGrant>(grant_of(record, g0)));
      }
      return AccountResult<AccountAccessGrant>(
          std::unexpected(invalidate_locked(config, gate, K::LoginRequired)));
    }
    if (*now >= record.refresh_expires_at) {
      f.reauthentication_required = true;
      if (f.generation < kMax) ++f.generation;
      const bool deleted = config.credential_store->remove().has_value();
      return finish(AccountResult<AccountAccessGrant>(
          std::unexpected(deleted ? K::LoginRequired : K::CredentialStoreUnavailable)));
    }
    if (!record.refresh_attempt_id) {
      // One id per refresh until it succeeds, so the service can tell retries apart.
      record.refresh_attempt_id = core::new_uuid_v7_string();
      if (!config.credential_store->store(record)) {
        return AccountResult<AccountAccessGrant>(
            std::unexpected(invalidate_locked(config, gate, K::CredentialStoreUnavailable)));
      }
    }
    std::chrono::nanoseconds limit = kAccountApiTimeout;
    bool short_deadline = false;
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) {
        return finish(
            AccountResult<AccountAccessGrant>(std::unexpected(K::AgentTimeLimitExceeded)));
      }
      short_deadline = left <= kAccountApiTimeout;
      limit = std::min<std::chrono::nanoseconds>(left, kAccountApiTimeout);
    }
    lock.unlock();

    auto body = encode_form_body({{"grant_type", "refresh_token"},
                                  {"client_id", kAccountClientId},
                                  {"refresh_token", record.refresh_token},
                                  {"refresh_attempt_id", *record.refresh_attempt_id}});
    RefreshOutcome outcome = RefreshOutcome::Unavailable;
    std::optional<StoredAccountCredentials> fresh;
    if (!body) {
      lock.lock();
      return finish(AccountResult<AccountAccessGrant>(std::unexpected(body.error())));
    }
    auto reply = post_account_form(config, "/api/account/oauth/token", std::move(*body), limit);
    if (!reply) {
      outcome = (reply.error() == AccountTransportFailure::TimedOut && short_deadline)
                    ? RefreshOutcome::Deadline
                    : RefreshOutcome::Unavailable;
    } else if (reply->status == 200) {
      auto accepted = accept_token_response(config, *reply);
      if (accepted) {
        fresh = std::move(*accepted);
        outcome = RefreshOutcome::Success;
      }
    } else if (reply->status == 400 && content_type_begins_with_json(reply->content_type)) {
      auto parsed = core::parse_json(reply->body);
      if (parsed && parsed->is_object()) {
        const auto* error = parsed->as_object().find("error");
        if (error != nullptr && error->is_string() && error->as_string() == "invalid_grant") {
          outcome = RefreshOutcome::Rejected;
        }
      }
    }

    lock.lock();
    if (f.generation != g0 || f.reauthentication_required) {
      f.refresh_in_flight = false;
      gate.changed.notify_all();
      continue;
    }
    auto again = config.credential_store->load();
    if (!again) {
      return AccountResult<AccountAccessGrant>(
          std::unexpected(invalidate_locked(config, gate, K::CredentialStoreUnavailable)));
    }
    if (!*again) {
      f.reauthentication_required = true;
      if (f.generation < kMax) ++f.generation;
      f.refresh_in_flight = false;
      gate.changed.notify_all();
      continue;
    }
    if (!same_session(**again, record)) {
      if (f.generation < kMax) ++f.generation;
      f.refresh_in_flight = false;
      gate.changed.notify_all();
      continue;
    }
    switch (outcome) {
      case RefreshOutcome::Deadline:
        return finish(
            AccountResult<AccountAccessGrant>(std::unexpected(K::AgentTimeLimitExceeded)));
      case RefreshOutcome::Unavailable:
        return finish(AccountResult<AccountAccessGrant>(std::unexpected(K::Unavailable)));
      case RefreshOutcome::Rejected:
        return AccountResult<AccountAccessGrant>(
            std::unexpected(invalidate_locked(config, gate, K::LoginRequired)));
      case RefreshOutcome::Success:
        break;
    }
    if (g0 == kMax) return finish(AccountResult<AccountAccessGrant>(std::unexpected(K::StateUnavailable)));
    const bool stored = config.credential_store->store(*fresh).has_value();
    f.generation = g0 + 1;
    if (!stored) {
      return AccountResult<AccountAccessGrant>(
          std::unexpected(invalidate_locked(config, gate, K::CredentialStoreUnavailable)));
    }
    return finish(AccountResult<AccountAccessGrant>(grant_of(*fresh, g0 + 1)));
  }
}

AccountResult<SessionInvalidation> begin_session_invalidation(
    const AccountClientConfig& config, bool load, std::optional<std::uint64_t> expected,
    bool revocation) {
  AccountTokenGate& gate = *config.token_gate;
  std::lock_guard lock(gate.mutex);
  auto& f = gate.fields;
  if (expected && *expected != f.generation) return std::unexpected(K::SessionChanged);
  if (revocation) {
    if (f.revocation_in_progress) return std::unexpected(K::LoginRequired);
    if (f.generation == kMax || f.revocation_epoch == kMax) {
      return std::unexpected(K::StateUnavailable);
    }
    ++f.generation;
    ++f.revocation_epoch;
    f.revocation_in_progress = true;
  } else {
    if (f.generation == kMax) return std::unexpected(K::StateUnavailable);
    ++f.generation;
  }
  f.reauthentication_required = true;
  gate.changed.notify_all();
  SessionInvalidation invalidation;
  invalidation.generation = f.generation;
  invalidation.revocation = revocation;
  if (load) {
    auto loaded = config.credential_store->load();
    if (!loaded) {
      (void)config.credential_store->remove();
      if (revocation) {
        f.revocation_in_progress = false;
        gate.changed.notify_all();
      }
      return std::unexpected(K::CredentialStoreUnavailable);
    }
    invalidation.loaded = std::move(*loaded);
  }
  return invalidation;
}

AccountResult<bool> finish_session_invalidation(const AccountClientConfig& config,
                                                const SessionInvalidation& invalidation) {
  AccountTokenGate& gate = *config.token_gate;
  std::lock_guard lock(gate.mutex);
  auto& f = gate.fields;
  AccountResult<bool> result = false;
  if (invalidation.generation == f.generation && f.reauthentication_required) {
    if (config.credential_store->remove()) {
      result = true;
    } else {
      result = std::unexpected(K::CredentialStoreUnavailable);
    }
  }
  if (invalidation.revocation) {
    f.revocation_in_progress = false;
    gate.changed.notify_all();
  }
  return result;
}

AccountResult<StoredAccountCredentials> accept_token_response(const AccountClientConfig& config,
                                                              const AccountHttpResponse& response) {
  if (response.status != 200) {
    return std::unexpected(response.status < 500 ? K::LoginRequired : K::Unavailable);
  }
  ORBEL_TRY(require_no_store_token_response(response));
  auto reply = core::read_json<TokenSuccessResponse>(response.body);
  if (!reply) return std::unexpected(K::InvalidResponse);
  if (reply->token_type != "Bearer" || reply->expires_in < 61 || reply->expires_in > 86'400 ||
      reply->refresh_expires_in <= reply->expires_in || reply->refresh_expires_in > 7'776'000) {
    return std::unexpected(K::InvalidResponse);
  }
  if (!scope_set_matches(reply->scope, kFullAccountScope) &&
      !scope_set_matches(reply->scope, kBaseAccountScope)) {
    return std::unexpected(K::InvalidResponse);
  }
  const auto now = config.clock();
  if (!now) return std::unexpected(K::StateUnavailable);
  if (*now > kMax - reply->refresh_expires_in) return std::unexpected(K::InvalidResponse);
  StoredAccountCredentials credentials;
  credentials.access_token = reply->access_token;
  credentials.refresh_token = reply->refresh_token;
  credentials.scope = reply->scope;
  credentials.access_expires_at = *now + reply->expires_in;
  credentials.refresh_expires_at = *now + reply->refresh_expires_in;
  credentials.refreshable = true;
  if (!valid_token(credentials.access_token) || !valid_token(credentials.refresh_token) ||
      credentials.access_token == credentials.refresh_token ||
      credentials.access_expires_at == 0 ||
      credentials.access_expires_at >= credentials.refresh_expires_at) {
    return std::unexpected(K::InvalidResponse);
  }
  return credentials;
}

AccountErrorKind end_session_after_unauthorized(const AccountClientConfig& config,
                                                std::uint64_t generation) {
  auto invalidation = begin_session_invalidation(config, false, generation, false);
  if (!invalidation) return invalidation.error();
  auto finished = finish_session_invalidation(config, *invalidation);
  if (!finished) return finished.error();
  return *finished ? K::LoginRequired : K::SessionChanged;
}

AccountResult<AccountMe> fetch_account_me(const AccountClientConfig& config) {
  auto grant = ORBEL_TRY(refresh_access_token(config, std::nullopt));
  auto reply = ORBEL_TRY(send_bearer_request(config, AccountHttpMethod::Get, "/api/account/me",
                                             grant.access_token, {}));
  ORBEL_TRY(check_grant_generation(*config.token_gate, grant.generation));
  if (reply.status == 200) {
    ORBEL_TRY(require_json_content_type(reply.content_type));
    auto me = core::read_json<AccountMe>(reply.body);
    if (!me) return std::unexpected(K::InvalidResponse);
    ORBEL_TRY(validate_account_me(*me));
    ORBEL_TRY(check_grant_generation(*config.token_gate, grant.generation));
    return std::move(*me);
  }
  if (reply.status == 401) {
    return std::unexpected(end_session_after_unauthorized(config, grant.generation));
  }
  if (reply.status == 403) return std::unexpected(K::RequestRejected);
  if (reply.status >= 500 && reply.status <= 599) return std::unexpected(K::Unavailable);
  return std::unexpected(K::InvalidResponse);
}

TransportResult send_revoke_form(const AccountClientConfig& config,
                                 std::string_view refresh_token) {
  auto body = encode_form_body({{"client_id", kAccountClientId},
                                {"token", refresh_token},
                                {"token_type_hint", "refresh_token"}});
  if (!body) return std::unexpected(AccountTransportFailure::Rejected);
  return post_account_form(config, "/api/account/oauth/revoke", std::move(*body),
                           kAccountApiTimeout);
}

AccountResult<void> revoke_refresh_token(const AccountClientConfig& config) {
  auto invalidation = ORBEL_TRY(begin_session_invalidation(config, true, std::nullopt, true));
  AccountResult<void> outcome;
  if (!invalidation.loaded) {
    auto finished = ORBEL_TRY(finish_session_invalidation(config, invalidation));
    return std::unexpected(finished ? K::LoginRequired : K::SessionChanged);
  }
  auto reply = send_revoke_form(config, invalidation.loaded->refresh_token);
  if (!reply) {
    outcome = std::unexpected(reply.error() == AccountTransportFailure::ResponseLimitExceeded
                                  ? K::ResponseTooLarge
                                  : K::Unavailable);
  } else if (reply->status != 200 || !reply->body.empty()) {
    outcome = std::unexpected(K::InvalidResponse);
  }
  auto finished = ORBEL_TRY(finish_session_invalidation(config, invalidation));
  if (!finished) return std::unexpected(K::SessionChanged);
  return outcome;
}

AccountResult<CredentialStorage> install_new_credentials(
    const AccountClientConfig& config, const StoredAccountCredentials& credentials,
    std::uint64_t revocation_epoch) {
  AccountTokenGate& gate = *config.token_gate;
  {
    std::lock_guard lock(gate.mutex);
    auto& f = gate.fields;
    if (f.revocation_epoch != revocation_epoch) return std::unexpected(K::SessionChanged);
    if (f.generation == kMax) return std::unexpected(K::StateUnavailable);
    const bool stored = config.credential_store->store(credentials).has_value();
    ++f.generation;
    f.reauthentication_required = !stored;
    gate.changed.notify_all();
    if (!stored) return std::unexpected(K::CredentialStoreUnavailable);
  }
  return config.credential_store->storage_mode();
}

}  // namespace orbel::desktop::account
