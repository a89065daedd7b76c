#include "account/sign_out_internal.hpp"

#include <limits>
#include <shared_mutex>
#include <utility>

namespace orbel::desktop::account {
namespace {

using K = AccountErrorKind;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

bool intent_consistent(const AccountState& state) {
  const auto& intent = *state.pending_logout_intent;
  return intent.generation == state.generation && !state.pending_binding &&
         !state.committed_binding && state.logout_intent_present == !state.session.has_value();
}

AccountResult<LogoutStatus> read_logout_status_locked(const AccountState& state) {
  if (state.logout_cleanup_pending) return std::unexpected(K::StateUnavailable);
  if (!state.pending_logout_intent) {
    if (state.logout_intent_present) return std::unexpected(K::SessionChanged);
    return LogoutStatus{};
  }
  if (!intent_consistent(state)) return std::unexpected(K::SessionChanged);
  return LogoutStatus{state.pending_logout_intent, state.logout_intent_present};
}

// The checks of a sign-out's start, with the state lock held.
AccountResult<void> check_local_sign_out(const AccountState& state,
                                         std::optional<std::uint64_t> expected) {
  if (state.logout_cleanup_pending) return std::unexpected(K::SessionChanged);
  if (!state.pending_logout_intent) {
    if (state.logout_intent_present || (expected && *expected != state.generation)) {
      return std::unexpected(K::SessionChanged);
    }
    return {};
  }
  if (expected || state.logout_intent_present || !state.session ||
      state.pending_logout_intent->generation != state.generation || state.pending_binding ||
      state.committed_binding) {
    return std::unexpected(K::SessionChanged);
  }
  return {};
}

commands::CommandError command_error_of(AccountErrorKind kind) {
  return account_command_error(kind);
}

bool finish_preconditions(const AccountState& state, const LogoutIntent& intent) {
  return state.pending_logout_intent == intent && state.generation == intent.generation &&
         state.logout_intent_present && !state.session && !state.pending_binding &&
         !state.committed_binding;
}

AccountResult<SignedOutValues> finish_locked_transition(AccountRuntime& runtime,
                                                        const LogoutIntent& intent) {
  {
    std::lock_guard lock(runtime.state_mutex);
    if (!finish_preconditions(runtime.state, intent)) return std::unexpected(K::SessionChanged);
  }
  auto config = runtime.client_config();
  if (!config) {
    runtime.report("account_logout", "account_configuration_missing_during_cleanup");
    return std::unexpected(config.error());
  }
  auto revoked = runtime.logout_intents->with_matching_intent(
      intent, [&] { return revoke_account_sessions(intent.scope, *config); });
  std::optional<AccountErrorKind> kept;
  if (!revoked) {
    const auto kind = revoked.error();
    // Where credentials live in memory only, a sign-out cut short by the end of its process
    // left nothing to revoke with or delete: the deletion is done. Kept, the intent would keep
    // every later sign-in out for good. A store that exists but is unavailable keeps it.
    const bool nothing_stored =
        kind == K::CredentialStoreUnavailable && config->credential_store->holds_nothing();
    if (!nothing_stored && (kind == K::NotConfigured || kind == K::CredentialStoreUnavailable ||
                            kind == K::SessionChanged || kind == K::StateUnavailable)) {
      return std::unexpected(kind);
    }
    if (!nothing_stored) kept = kind;
  }
  std::lock_guard lock(runtime.state_mutex);
  if (!finish_preconditions(runtime.state, intent)) return std::unexpected(K::SessionChanged);
  // Again here: a sign-out whose process ended after its intent was durable and before the
  // profile went would otherwise leave the old session to be read back at the next start.
  ORBEL_TRY(remove_recent_account_profile(runtime.state.recent_profile_path));
  ORBEL_TRY(runtime.logout_intents->clear_intent(intent));
  runtime.state.pending_logout_intent.reset();
  runtime.state.logout_intent_present = false;
  if (kept) return std::unexpected(*kept);
  return SignedOutValues{runtime.configured(), false};
}

}  // namespace

AccountResult<LogoutStatus> read_logout_status(AccountRuntime& runtime) {
  std::unique_lock transition(runtime.transition);
  std::lock_guard lock(runtime.state_mutex);
  return read_logout_status_locked(runtime.state);
}

commands::Result<std::pair<SignedOutValues, LogoutIntent>> account_logout(
    AccountRuntime& runtime, LogoutScope scope, const WorkspaceSwitch& switch_to_guest) {
  std::unique_lock transition(runtime.transition);
  {
    std::lock_guard lock(runtime.state_mutex);
    auto status = ORBEL_TRY_AS(read_logout_status_locked(runtime.state), command_error_of);
    if (status.intent && status.local_half_done) {
      return std::pair{SignedOutValues{runtime.configured(), true}, *status.intent};
    }
    ORBEL_TRY_AS(check_local_sign_out(runtime.state, std::nullopt), command_error_of);
  }
  auto prepared = ORBEL_TRY(switch_to_guest());

  std::unique_lock lock(runtime.state_mutex);
  AccountState& state = runtime.state;
  if (state.logout_cleanup_pending) return std::unexpected(command_error_of(K::SessionChanged));
  LogoutIntent intent;
  if (!state.pending_logout_intent) {
    if (!state.session) return std::unexpected(command_error_of(K::LoginRequired));
    if (state.generation == kMax) return std::unexpected(command_error_of(K::StateUnavailable));
    auto id = core::parse_uuid(core::new_uuid_v7_string());
    intent = LogoutIntent{*id, state.generation + 1, scope};
    auto persisted = ORBEL_TRY_AS(runtime.logout_intents->persist_intent(intent), command_error_of);
    state.generation = intent.generation;
    state.pending_binding.reset();
    state.committed_binding.reset();
    state.pending_logout_intent = intent;
    state.logout_intent_present = false;
    if (persisted) {
      runtime.report("account_logout", "logout_intent_directory_sync_unconfirmed");
      return std::unexpected(command_error_of(K::StateUnavailable));
    }
  } else {
    intent = *state.pending_logout_intent;
    if (!intent_consistent(state) || !state.session || state.pending_binding ||
        state.committed_binding) {
      return std::unexpected(command_error_of(K::SessionChanged));
    }
    // An intent whose flush was in doubt is confirmed now; one already confirmed (a sign-out
    // that stopped after the intent was durable) simply goes on, instead of being refused until
    // the next start.
    if (auto confirmed = runtime.logout_intents->confirm_intent(intent); !confirmed) {
      if (!runtime.logout_intents->is_confirmed(intent)) {
        return std::unexpected(command_error_of(confirmed.error()));
      }
    }
  }
  ORBEL_TRY_AS(remove_recent_account_profile(state.recent_profile_path), command_error_of);
  clear_account_session(state);
  state.logout_intent_present = true;
  lock.unlock();
  prepared.install();
  return std::pair{SignedOutValues{runtime.configured(), true}, intent};
}

AccountResult<SignedOutValues> finish_account_logout(AccountRuntime& runtime,
                                                     const LogoutIntent& intent) {
  std::unique_lock transition(runtime.transition);
  return finish_locked_transition(runtime, intent);
}

AccountResult<SignedOutValues> revoke_account_session(AccountRuntime& runtime) {
  std::unique_lock transition(runtime.transition);
  std::unique_lock lock(runtime.state_mutex);
  AccountState& state = runtime.state;
  if (state.pending_logout_intent && state.logout_intent_present) {
    const LogoutIntent intent = *state.pending_logout_intent;
    lock.unlock();
    return finish_locked_transition(runtime, intent);
  }
  if (!state.logout_cleanup_pending) return std::unexpected(K::SessionChanged);
  lock.unlock();
  auto loaded = runtime.logout_intents->load_intent();
  if (loaded && *loaded) {
    lock.lock();
    if (!state.logout_cleanup_pending || state.pending_logout_intent) {
      return std::unexpected(K::SessionChanged);
    }
    state.session.reset();
    state.active_organization_id.reset();
    state.pending_binding.reset();
    state.committed_binding.reset();
    state.generation = (*loaded)->generation;
    state.pending_logout_intent = **loaded;
    state.logout_intent_present = true;
    const LogoutIntent intent = **loaded;
    lock.unlock();
    return finish_locked_transition(runtime, intent);
  }
  if (!runtime.credential_store || !runtime.credential_store->remove()) {
    return std::unexpected(K::CredentialStoreUnavailable);
  }
  runtime.report("account_logout", "unreadable_or_missing_intent_local_recovery");
  if (!loaded) {
    ORBEL_TRY(runtime.logout_intents->quarantine_intent());
  }
  lock.lock();
  if (!state.logout_cleanup_pending || state.pending_logout_intent) {
    return std::unexpected(K::SessionChanged);
  }
  ORBEL_TRY(remove_recent_account_profile(state.recent_profile_path));
  if (state.generation == kMax) return std::unexpected(K::StateUnavailable);
  ++state.generation;
  clear_account_session(state);
  state.logout_cleanup_pending = false;
  return SignedOutValues{runtime.configured(), false};
}

commands::Result<SignedOutValues> sign_out_locally(AccountRuntime& runtime,
                                                   std::uint64_t expected_generation,
                                                   const WorkspaceSwitch& switch_to_guest) {
  std::unique_lock transition(runtime.transition);
  {
    std::lock_guard lock(runtime.state_mutex);
    ORBEL_TRY_AS(check_local_sign_out(runtime.state, expected_generation), command_error_of);
  }
  auto prepared = ORBEL_TRY(switch_to_guest());
  {
    std::lock_guard lock(runtime.state_mutex);
    AccountState& state = runtime.state;
    if (state.logout_pending()) return std::unexpected(command_error_of(K::SessionChanged));
    if (state.generation == kMax) return std::unexpected(command_error_of(K::StateUnavailable));
    ++state.generation;
    clear_account_session(state);
  }
  prepared.install();
  return SignedOutValues{runtime.configured(), false};
}

AccountResult<void> revoke_account_sessions(LogoutScope scope, const AccountClientConfig& config) {
  if (scope == LogoutScope::CurrentDevice) return revoke_refresh_token(config);
  auto grant = refresh_access_token(config, std::nullopt);
  if (!grant) {
    if (grant.error() != K::LoginRequired) return std::unexpected(grant.error());
    std::lock_guard lock(config.token_gate->mutex);
    const auto& f = config.token_gate->fields;
    if (f.reauthentication_required && !f.revocation_in_progress) {
      if (!config.credential_store->remove()) return std::unexpected(K::CredentialStoreUnavailable);
      return std::unexpected(K::LoginRequired);
    }
    return std::unexpected(K::SessionChanged);
  }
  auto invalidation = ORBEL_TRY(begin_session_invalidation(config, false, grant->generation, true));
  AccountResult<void> outcome;
  auto reply = send_bearer_request(config, AccountHttpMethod::Post,
                                   "/api/account/sessions/revoke-all", grant->access_token, {});
  if (!reply) {
    outcome = std::unexpected(reply.error());
  } else if (reply->status == 204) {
    if (!reply->body.empty()) outcome = std::unexpected(K::InvalidResponse);
  } else if (reply->status == 401) {
    outcome = std::unexpected(K::LoginRequired);
  } else if (reply->status == 403) {
    outcome = std::unexpected(K::RequestRejected);
  } else if (reply->status >= 500 && reply->status <= 599) {
    outcome = std::unexpected(K::Unavailable);
  } else {
    outcome = std::unexpected(K::InvalidResponse);
  }
  auto finished = ORBEL_TRY(finish_session_invalidation(config, invalidation));
  if (!finished) return std::unexpected(K::SessionChanged);
  return outcome;
}

}  // namespace orbel::desktop::account
