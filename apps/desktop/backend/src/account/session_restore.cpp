#include "account/session_restore_internal.hpp"

#include <shared_mutex>
#include <utility>

#include "account/sign_in.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::account {
namespace {

using K = AccountErrorKind;

AccountResult<std::string> reload_account_session(AccountRuntime& runtime,
                                                  const AccountClientConfig& config) {
  auto me = ORBEL_TRY(fetch_account_me(config));
  std::optional<std::string> held;
  {
    std::lock_guard lock(runtime.state_mutex);
    if (runtime.state.session) held = runtime.state.session->user.id;
  }
  if (held && *held != me.user.id) {
    (void)revoke_refresh_token(config);
    return std::unexpected(K::LoginRequired);
  }
  auto loaded = config.credential_store->load();
  if (!loaded) return std::unexpected(K::CredentialStoreUnavailable);
  if (!*loaded) return std::unexpected(K::LoginRequired);
  CredentialSummary summary{(*loaded)->scope, (*loaded)->access_expires_at,
                            (*loaded)->refresh_expires_at, (*loaded)->refreshable,
                            config.credential_store->storage_mode()};
  return install_account_session(runtime, me, summary);
}

void mark_unusable(AccountState& state, bool store_issue) {
  state.credential_issue = store_issue;
  state.credential_status = CredentialStatus::ReauthenticationRequired;
  state.credential_storage = CredentialStorage::None;
  state.access_expires_at.reset();
  state.refresh_expires_at.reset();
}

// Unicode scalar values of valid UTF-8 text; none when it holds a control character.
std::optional<std::size_t> display_name_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::uint32_t cp = c;
    if (len == 2) cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return std::nullopt;
    ++count;
    i += len;
  }
  return count;
}

}  // namespace

AccountResult<RestoreResult> restore_account_session(AccountRuntime& runtime) {
  {
    std::unique_lock transition(runtime.transition);
    std::lock_guard lock(runtime.state_mutex);
    if (runtime.state.logout_pending()) {
      return RestoreResult{build_account_session_view(runtime.state, runtime.configured()),
                           runtime.configured(), runtime.state.generation};
    }
  }
  auto config = runtime.client_config();
  if (!config) {
    std::unique_lock transition(runtime.transition);
    std::lock_guard lock(runtime.state_mutex);
    AccountState& state = runtime.state;
    if (state.logout_pending()) {
      return RestoreResult{build_account_session_view(state, false), false, state.generation};
    }
    if (!state.session) {
      if (runtime.configuration_error) return std::unexpected(*runtime.configuration_error);
      return RestoreResult{std::nullopt, false, state.generation};
    }
    state.credential_issue = false;
    state.credential_status = CredentialStatus::ReauthenticationRequired;
    state.credential_storage = CredentialStorage::None;
    return RestoreResult{build_account_session_view(state, false), false, state.generation};
  }
  std::unique_lock transition(runtime.transition);
  ORBEL_TRY(ensure_no_pending_logout(runtime));
  std::string view;
  auto reloaded = reload_account_session(runtime, *config);
  if (reloaded) {
    view = std::move(*reloaded);
  } else {
    std::lock_guard lock(runtime.state_mutex);
    AccountState& state = runtime.state;
    const auto kind = reloaded.error();
    if (kind == K::CredentialStoreUnavailable || kind == K::LoginRequired) {
      if (!state.session) return RestoreResult{std::nullopt, true, state.generation};
      mark_unusable(state, kind == K::CredentialStoreUnavailable);
    } else if (kind == K::Unavailable) {
      if (!state.session) return std::unexpected(K::Unavailable);
      auto loaded = config->credential_store->load();
      if (!loaded) {
        mark_unusable(state, true);
      } else if (!*loaded) {
        state.credential_issue = false;
        state.credential_status = CredentialStatus::Offline;
      } else {
        state.credential_issue = false;
        state.credential_storage = config->credential_store->storage_mode();
        state.credential_status = (*loaded)->refreshable
                                      ? CredentialStatus::Offline
                                      : CredentialStatus::ReauthenticationRequired;
      }
    } else {
      return std::unexpected(kind);
    }
    view = build_account_session_view(state, true);
  }
  transition.unlock();
  register_gateway_device_or_defer(runtime);
  return RestoreResult{std::move(view), true, 0};
}

AccountResult<std::string> persist_account_credentials_body(AccountRuntime& runtime) {
  auto config = ORBEL_TRY(runtime.client_config());
  std::unique_lock transition(runtime.transition);
  ORBEL_TRY(ensure_no_pending_logout(runtime));
  AccountTokenGate& gate = *config.token_gate;
  std::optional<StoredAccountCredentials> loaded;
  CredentialStorage storage = CredentialStorage::None;
  {
    std::unique_lock lock(gate.mutex);
    auto& f = gate.fields;
    while (f.refresh_in_flight) {
      if (f.reauthentication_required) return std::unexpected(K::LoginRequired);
      gate.changed.wait(lock);
    }
    if (f.reauthentication_required) return std::unexpected(K::LoginRequired);
    f.refresh_in_flight = true;
    auto record = config.credential_store->load();
    auto release = [&] {
      f.refresh_in_flight = false;
      gate.changed.notify_all();
    };
    if (!record) {
      release();
      return std::unexpected(K::CredentialStoreUnavailable);
    }
    if (!*record) {
      f.reauthentication_required = true;
      release();
      return std::unexpected(K::LoginRequired);
    }
    auto persisted = config.credential_store->persist_pending();
    release();
    if (!persisted) return std::unexpected(K::CredentialStoreUnavailable);
    storage = config.credential_store->storage_mode();
    loaded = std::move(*record);
  }
  std::lock_guard lock(runtime.state_mutex);
  AccountState& state = runtime.state;
  if (!state.session) return std::unexpected(K::SessionChanged);
  state.credential_issue = false;
  state.credential_status = loaded->refreshable ? CredentialStatus::Active
                                                : CredentialStatus::ReauthenticationRequired;
  state.credential_storage = storage;
  state.access_expires_at = loaded->access_expires_at;
  state.refresh_expires_at = loaded->refresh_expires_at;
  return build_account_session_view(state, true);
}

AccountResult<std::string> update_account_profile_body(AccountRuntime& runtime,
                                                       std::string_view display_name) {
  auto config = ORBEL_TRY(runtime.client_config());
  std::shared_lock transition(runtime.transition);
  std::string user_id;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(runtime.state_mutex);
    if (runtime.state.logout_pending()) return std::unexpected(K::SessionChanged);
    if (!runtime.state.session) return std::unexpected(K::LoginRequired);
    user_id = runtime.state.session->user.id;
    generation = runtime.state.generation;
  }
  const std::string_view name = trim_unicode_blanks(display_name);
  const auto length = display_name_length(name);
  if (name.empty() || !length || *length > 40) return std::unexpected(K::ProfileInvalid);
  auto grant = ORBEL_TRY(refresh_access_token(config, std::nullopt));
  bool writable = false;
  for (auto word : scope_words(grant.scope)) writable |= word == "account.profile.write";
  if (!writable) return std::unexpected(K::ProfileWriteRequired);
  std::string body = R"({"displayName":)";
  core::write_json_string(body, name);
  body += "}";
  auto reply = ORBEL_TRY(send_bearer_request(config, AccountHttpMethod::Patch, "/api/account/me",
                                             grant.access_token, std::move(body)));
  ORBEL_TRY(check_grant_generation(*config.token_gate, grant.generation));
  AccountMe me;
  switch (reply.status) {
    case 200: {
      ORBEL_TRY(require_json_content_type(reply.content_type));
      auto read = core::read_json<AccountMe>(reply.body);
      if (!read) return std::unexpected(K::InvalidResponse);
      ORBEL_TRY(validate_account_me(*read));
      if (read->user.display_name != name) return std::unexpected(K::InvalidResponse);
      ORBEL_TRY(check_grant_generation(*config.token_gate, grant.generation));
      me = std::move(*read);
      break;
    }
    case 400:
    case 422:
      return std::unexpected(K::ProfileInvalid);
    case 401:
      return std::unexpected(end_session_after_unauthorized(config, grant.generation));
    case 403:
      return std::unexpected(K::ProfileWriteRequired);
    case 429:
      return std::unexpected(K::RateLimited);
    default:
      return std::unexpected(reply.status >= 500 && reply.status <= 599 ? K::Unavailable
                                                                        : K::InvalidResponse);
  }
  std::lock_guard lock(runtime.state_mutex);
  AccountState& state = runtime.state;
  if (state.logout_pending() || !state.session || state.session->user.id != user_id ||
      state.generation != generation) {
    return std::unexpected(K::SessionChanged);
  }
  std::optional<std::string> active;
  for (const auto& org : me.organizations) {
    if (state.active_organization_id && org.id == *state.active_organization_id) {
      active = org.id;
    }
  }
  if (!active && !me.organizations.empty()) active = me.organizations.front().id;
  ORBEL_TRY(
      write_recent_account_profile(state.recent_profile_path, RecentAccountProfile{1, me, active}));
  state.session = std::move(me);
  state.active_organization_id = std::move(active);
  return build_account_session_view(state, true);
}

}  // namespace orbel::desktop::account
