/*
 * Builds the account runtime and keeps its state: the session, the organisation choice and the
 * binding between account and workspace. Startup restores a pending logout or else the recent
 * profile, then sets up the client or records why there is none. Each installed session raises a
 * generation number, and a binding counts only while its user and generation match the session's.
 * A workspace binding goes from confirm to commit while holding the transition lock; functions
 * that need both locks take that one before the state mutex.
 */
#include "account/runtime.hpp"

#include <unistd.h>

#include <limits>
#include <utility>

#include "diagnostics/recording.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::account {
namespace {

using K = AccountErrorKind;

// The last status shares the final return, so a value outside the enum also reads as needing a new
// sign-in.
std::string_view credential_status_name(CredentialStatus status) {
  switch (status) {
    case CredentialStatus::Active:
      return "active";
    case CredentialStatus::Offline:
      return "offline";
    case CredentialStatus::ReauthenticationRequired:
      break;
  }
  return "reauthenticationRequired";
}

void write_optional_u64(std::string& out, const std::optional<std::uint64_t>& value) {
  if (value) {
    core::write_json_u64(out, *value);
  } else {
    out += "null";
  }
}

// Keeps the current choice while it is still listed, else takes the first organisation. With "b"
// current and "a", "c" listed the answer is "a"; with none listed it is empty.
std::optional<std::string> choose_active_organization(const std::optional<std::string>& current,
                                                      const AccountMe& me) {
  if (current) {
    for (const auto& org : me.organizations) {
      if (org.id == *current) return current;
    }
  }
  if (!me.organizations.empty()) return me.organizations.front().id;
  return std::nullopt;
}

}  // namespace

// A binding from generation 4 stops counting once the state reaches 5, unless the installation
// stamps it anew.
bool AccountState::binding_valid() const {
  return session && committed_binding && committed_binding->generation == generation &&
         committed_binding->user_id == session->user.id;
}

// Hands out a copy, whose credential store, transport and token gate are shared pointers to the
// same objects the runtime uses.
AccountResult<AccountClientConfig> AccountRuntime::client_config() const {
  if (!client) return std::unexpected(configuration_error.value_or(K::NotConfigured));
  return *client;
}

// Takes no lock itself. The generation, the profile path and the logout fields stay as they are,
// so later sessions keep counting upwards from the same number.
void clear_account_session(AccountState& state) {
  state.access_expires_at.reset();
  state.refresh_expires_at.reset();
  state.session.reset();
  state.active_organization_id.reset();
  state.pending_binding.reset();
  state.committed_binding.reset();
  state.credential_issue = false;
  state.credential_status = CredentialStatus::ReauthenticationRequired;
  state.credential_storage = CredentialStorage::None;
  state.pending_login_flow.reset();
}

// A runtime comes back even when configuration fails: `client` then stays empty and
// `configuration_error` holds the reason, while the restored session can still be shown.
std::shared_ptr<AccountRuntime> build_account_runtime(const std::string& device_id,
                                                      const std::string& app_data_dir,
                                                      std::string_view service_name,
                                                      AccountRuntimeOptions options) {
  auto runtime = std::make_shared<AccountRuntime>();
  runtime->device_id = device_id;
  runtime->clock = options.clock;
  runtime->report = options.report ? options.report
                                   : [](std::string_view component, std::string_view reason) {
                                       (void)diagnostics::record_background_diagnostic(component,
                                                                                       reason);
                                     };
  const std::string channel = account_channel_directory(app_data_dir, service_name);
  runtime->logout_intents = std::make_shared<LogoutIntentStore>(
      channel + "/account-logout-intent.json", channel + "/.account-logout-intent.lock",
      [](const std::string& dir) { return sync_directory(dir); });

  AccountState& state = runtime->state;
  // The lock file is opened only to learn whether it can be, then closed. If it cannot, the intent
  // file is not read and cleanup counts as pending.
  if (auto fd = open_logout_lock_file(runtime->logout_intents->lock_path()); !fd) {
    state.logout_cleanup_pending = true;
  } else {
    ::close(*fd);
    // Two layers to tell apart: a failed read means cleanup is pending, while a successful read
    // holding nothing means no logout was under way.
    auto intent = read_logout_intent_file(runtime->logout_intents->intent_path());
    if (!intent) {
      state.logout_cleanup_pending = true;
    } else if (*intent) {
      state.pending_logout_intent = **intent;
      // Resuming the intent's generation keeps the state in step with the logout it describes.
      state.generation = (*intent)->generation;
      state.logout_intent_present = true;
    }
  }
  state.recent_profile_path = channel + "/recent-account-profile.json";
  // The profile is restored only when no logout is outstanding, so a user who was signing out does
  // not reappear after a restart. Any failure below just starts without a session. No binding is
  // restored with it, so account-bound calls wait for a reconciliation.
  if (!state.pending_logout_intent && !state.logout_cleanup_pending &&
      recover_recent_account_profile(state.recent_profile_path)) {
    if (auto bytes = read_recent_profile_bytes(state.recent_profile_path); bytes && *bytes) {
      if (auto profile = parse_recent_account_profile(**bytes)) {
        state.session = std::move(profile->account);
        state.active_organization_id = std::move(profile->active_organization_id);
      }
    }
  }

  const std::string account_text = read_service_origin(kAccountOriginVariable, kBuiltInAccountOrigin);
  const std::string gateway_text = read_service_origin(kGatewayUrlVariable, kBuiltInGatewayOrigin);

  // An unusable name leaves the credential store unset, which is reported further down as
  // CredentialStoreUnavailable.
  const bool name_usable = !service_name.empty() && service_name.size() <= 255 &&
                           service_name.find('\0') == std::string_view::npos;
  if (name_usable) {
    auto backend = options.keychain ? options.keychain
                                    : std::make_shared<PlatformKeychainBackend>(
                                          shell::platform_credential_store(),
                                          std::string(service_name),
                                          channel + "/account-credentials.invalidated");
    // Set before the origins are checked, so the store exists even when the client cannot be
    // configured.
    runtime->credential_store =
        std::make_shared<AccountCredentialStore>(std::move(backend), options.keychain_report);
  }

  auto account_origin = net::parse_url(account_text);
  // The first failing check decides the error: a bad origin hides a missing credential store.
  auto gateway_origin = net::parse_url(gateway_text);
  if (!account_origin || !gateway_origin ||
      !check_service_url(*account_origin, false, true, false) ||
      !check_service_url(*gateway_origin, false, false, false)) {
    runtime->configuration_error = K::NotConfigured;
    return runtime;
  }
  if (!runtime->credential_store) {
    runtime->configuration_error = K::CredentialStoreUnavailable;
    return runtime;
  }
  if (!net::ensure_http_client_ready()) {
    runtime->configuration_error = K::NotConfigured;
    return runtime;
  }
  net::HttpClientOptions http;
  http.connect_timeout = std::chrono::seconds(5);
  http.timeout = std::chrono::seconds(30);
  http.ca_file = options.ca_file;
  auto client = std::make_shared<net::HttpClient>(std::move(http));
  AccountClientConfig config;
  config.account_origin = std::move(*account_origin);
  config.gateway_origin = std::move(*gateway_origin);
  config.allow_loopback_http = false;
  config.credential_store = runtime->credential_store;
  config.transport = std::make_shared<DefaultAccountHttpTransport>(std::move(client));
  config.token_gate = std::make_shared<AccountTokenGate>();
  config.clock = options.clock;
  // Assigned last, so a present `client` means every check above passed; client_config relies on
  // that.
  runtime->client = std::move(config);
  return runtime;
}

std::shared_ptr<AccountRuntime> init_account_runtime(const std::string& device_id,
                                                     const std::string& app_data_dir,
                                                     AccountRuntimeOptions options) {
  return build_account_runtime(device_id, app_data_dir, kAccountServiceName, std::move(options));
}

// Only booleans are inserted, so nothing here needs escaping.
std::string signed_out_view(bool configured, bool logout_cleanup_pending) {
  std::string out = R"({"status":"guest","configured":)";
  out += configured ? "true" : "false";
  out += R"(,"logoutCleanupPending":)";
  out += logout_cleanup_pending ? "true" : "false";
  out += "}";
  return out;
}

// Reads the state without locking, so a caller with shared state must hold the state mutex.
// Cleanup is reported both for a known intent and for a logout state that could not be read.
std::string build_account_session_view(const AccountState& state, bool configured) {
  const bool cleanup = state.pending_logout_intent.has_value() || state.logout_cleanup_pending;
  if (!state.session) return signed_out_view(configured, cleanup);
  std::string out = R"({"status":"authenticated","user":)";
  core::write_json(out, state.session->user);
  out += R"(,"organizations":)";
  core::write_json(out, state.session->organizations);
  out += R"(,"activeOrganizationId":)";
  if (state.active_organization_id) {
    core::write_json_string(out, *state.active_organization_id);
  } else {
    out += "null";
  }
  out += R"(,"credentialStatus":)";
  core::write_json_string(out, credential_status_name(state.credential_status));
  out += R"(,"credentialIssue":)";
  out += state.credential_issue ? R"("credentialStoreUnavailable")" : "null";
  out += R"(,"credentialStorage":{"mode":)";
  core::write_json_string(out, credential_storage_name(state.credential_storage));
  out += R"(},"accessExpiresAt":)";
  write_optional_u64(out, state.access_expires_at);
  out += R"(,"refreshExpiresAt":)";
  write_optional_u64(out, state.refresh_expires_at);
  out += R"(,"logoutCleanupPending":)";
  out += cleanup ? "true" : "false";
  out += "}";
  return out;
}

// Replaces the session under the state mutex alone, so it can run while a binding is in progress;
// that binding then fails its next check with SessionChanged.
AccountResult<std::string> install_account_session(
    AccountRuntime& runtime, const AccountMe& me,
    const std::optional<CredentialSummary>& summary) {
  std::lock_guard lock(runtime.state_mutex);
  AccountState& state = runtime.state;
  if (state.logout_pending()) return std::unexpected(K::SessionChanged);
  // A binding made while the session held no usable credentials (a restart keeps none where the
  // system store is unavailable) could not start the workspace's sync; the installation that
  // brings usable ones binds afresh, so the workspace switch runs again and syncs with them.
  const bool credentials_arrive =
      state.credential_status == CredentialStatus::ReauthenticationRequired && summary &&
      summary->refreshable;
  // Worked out before anything changes, since binding_valid compares the old session with the old
  // generation. After the increment below it would be false.
  const bool keep_binding = state.session && state.session->user.id == me.user.id &&
                            state.binding_valid() && !credentials_arrive;
  auto active = choose_active_organization(state.active_organization_id, me);
  // The profile is written first: a failed write leaves the session as it was.
  ORBEL_TRY(
      write_recent_account_profile(state.recent_profile_path, RecentAccountProfile{1, me, active}));
  // Wrapping to zero would let generations repeat, and an old binding could then match again.
  if (state.generation == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(K::StateUnavailable);
  }
  ++state.generation;
  state.session = me;
  state.active_organization_id = std::move(active);
  // Without a summary the session is installed for display, but its credentials count as needing a
  // new sign-in.
  if (summary) {
    state.access_expires_at = summary->access_expires_at;
    state.refresh_expires_at = summary->refresh_expires_at;
    // Credentials that cannot be refreshed keep their expiry times but do not count as active.
    state.credential_status = summary->refreshable ? CredentialStatus::Active
                                                   : CredentialStatus::ReauthenticationRequired;
    state.credential_storage = summary->storage;
  } else {
    state.access_expires_at.reset();
    state.refresh_expires_at.reset();
    state.credential_status = CredentialStatus::ReauthenticationRequired;
    state.credential_storage = CredentialStorage::None;
  }
  state.credential_issue = false;
  // Dropped even when the committed binding is kept, because it names the previous generation and
  // could not be committed any more.
  state.pending_binding.reset();
  if (keep_binding) {
    // The kept binding gets the new generation: {u1, 4} becomes {u1, 5}, and the workspace stays
    // bound without another switch.
    state.committed_binding = Binding{me.user.id, state.generation};
  } else {
    state.committed_binding.reset();
  }
  return build_account_session_view(state, true);
}

AccountResult<std::string> select_account_organization(AccountRuntime& runtime,
                                                       const std::string& organization_id) {
  // Waits for a binding in progress to end. The lock is not recursive, so this must not be called
  // from the workspace step, whose thread already holds it.
  std::unique_lock transition(runtime.transition);
  std::lock_guard lock(runtime.state_mutex);
  AccountState& state = runtime.state;
  if (!state.session) return std::unexpected(K::LoginRequired);
  bool listed = false;
  for (const auto& org : state.session->organizations) listed |= org.id == organization_id;
  // Only an organisation in the session's own list can be chosen, so an unknown id changes neither
  // file nor memory.
  if (!listed) return std::unexpected(K::RequestRejected);
  // The choice takes effect only once it is on disk, so memory never runs ahead of the file.
  ORBEL_TRY(write_recent_account_profile(state.recent_profile_path,
                                         RecentAccountProfile{1, *state.session, organization_id}));
  state.active_organization_id = organization_id;
  return build_account_session_view(state, runtime.configured());
}

// True only for a session with a confirmed binding of the current generation. A session merely
// restored or newly installed for the same user is not enough.
bool session_matches_account_user(AccountRuntime& runtime, const std::string& user_id) {
  std::lock_guard lock(runtime.state_mutex);
  return runtime.state.session && runtime.state.session->user.id == user_id &&
         runtime.state.binding_valid();
}

// A session without a confirmed binding has no identity here. binding_valid includes the check for
// a session, so the access below needs none of its own.
std::optional<std::string> current_session_identity(AccountRuntime& runtime) {
  std::lock_guard lock(runtime.state_mutex);
  if (!runtime.state.binding_valid()) return std::nullopt;
  return runtime.state.session->user.id;
}

// The same device and user give the same id, and another user on that device gets a different one.
// Changing the prefix or the order would change the ids of existing devices.
std::string sync_device_id(std::string_view device_id, std::string_view user_id) {
  std::string bytes = "kez-orbel-sync-device-v1";
  // The zero bytes mark where each part ends; without them device "ab" with user "c" would hash
  // like "a" with "bc".
  bytes.push_back('\0');
  bytes += device_id;
  bytes.push_back('\0');
  bytes += user_id;
  return "sync-" + core::sha256_hex(bytes);
}

// Another user answers SessionChanged, while a missing session or an unconfirmed binding answers
// LoginRequired. It takes the transition lock, so code running inside a binding must build its
// context itself.
AccountResult<AccountSyncContext> account_sync_context(AccountRuntime& runtime,
                                                       const std::string& expected_user_id) {
  std::unique_lock transition(runtime.transition);
  std::lock_guard lock(runtime.state_mutex);
  const AccountState& state = runtime.state;
  if (!state.session) return std::unexpected(K::LoginRequired);
  if (state.session->user.id != expected_user_id) return std::unexpected(K::SessionChanged);
  if (!state.binding_valid()) return std::unexpected(K::LoginRequired);
  auto config = ORBEL_TRY(runtime.client_config());
  return AccountSyncContext{std::move(config), state.session->user.id,
                            sync_device_id(runtime.device_id, state.session->user.id)};
}

AccountWorkspaceBinding::AccountWorkspaceBinding(AccountRuntime& runtime,
                                                 std::unique_lock<std::shared_mutex> lock,
                                                 Binding binding)
    : runtime_(&runtime), lock_(std::move(lock)), binding_(std::move(binding)) {}

// An uncommitted binding takes back its pending mark, but only if the mark is still its own. A
// moved-from object no longer owns the lock and does nothing. The lock member is released after
// this body, so the mark is gone before another binding can start.
AccountWorkspaceBinding::~AccountWorkspaceBinding() {
  if (runtime_ == nullptr || committed_ || !lock_.owns_lock()) return;
  std::lock_guard lock(runtime_->state_mutex);
  if (runtime_->state.pending_binding == binding_) runtime_->state.pending_binding.reset();
}

// Checks everything again, since a new session may have been installed after the confirm. Success
// does not release the transition lock; that happens when the object is destroyed.
AccountResult<void> AccountWorkspaceBinding::commit() {
  std::lock_guard lock(runtime_->state_mutex);
  AccountState& state = runtime_->state;
  if (!state.session || state.session->user.id != binding_.user_id ||
      state.generation != binding_.generation || state.pending_binding != binding_) {
    return std::unexpected(K::SessionChanged);
  }
  state.pending_binding.reset();
  state.committed_binding = binding_;
  // Tells the destructor that nothing is left to undo.
  committed_ = true;
  return {};
}

// Despite its name this only marks the binding as pending; commit confirms it. An existing
// committed binding is left untouched, so a failed attempt does not unbind the user.
AccountResult<AccountWorkspaceBinding> confirm_account_workspace_binding(
    AccountRuntime& runtime, const std::string& user_id) {
  std::unique_lock transition(runtime.transition);
  std::lock_guard lock(runtime.state_mutex);
  AccountState& state = runtime.state;
  // A pending logout, another user or a binding already pending all answer SessionChanged, and the
  // lock is released on return.
  if (state.logout_pending() || !state.session || state.session->user.id != user_id ||
      state.pending_binding) {
    return std::unexpected(K::SessionChanged);
  }
  Binding binding{user_id, state.generation};
  state.pending_binding = binding;
  // The transition lock moves into the result, so it stays held for the caller after this function
  // returns, while the state mutex is released here.
  return AccountWorkspaceBinding(runtime, std::move(transition), std::move(binding));
}

}  // namespace orbel::desktop::account
