/*
 * Keeps the provider settings in one file and the API key in a credential store, joined by the
 * credential id in the file. Loading and writing run the same validation, so a record that fails
 * it is neither accepted nor saved. File and store share no transaction, so the order of steps
 * decides what a failure leaves behind. Reading the view and deleting take settings_lock; loading,
 * writing and pruning take no lock themselves.
 */
#include "agent/byok/settings_file_internal.hpp"

#include <algorithm>
#include <utility>

#include "agent/byok/provider_request_internal.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/path.hpp"
#include "orbel/core/wire/capability_checks.hpp"

namespace orbel::desktop::agent {

using account::AccountErrorKind;
using account::AccountResult;

ByokCredentialStore::~ByokCredentialStore() = default;

PlatformByokCredentialStore::PlatformByokCredentialStore(
    std::shared_ptr<shell::CredentialStore> platform)
    : platform_(std::move(platform)) {}

AccountResult<void> PlatformByokCredentialStore::store(const std::string& credential_id,
                                                       std::string_view api_key) {
  if (!platform_->store(kByokCredentialService, credential_id, api_key)) {
    return std::unexpected(AccountErrorKind::ByokCredentialUnavailable);
  }
  return {};
}
AccountResult<bool> PlatformByokCredentialStore::contains(const std::string& credential_id) {
  auto held = platform_->contains(kByokCredentialService, credential_id);
  if (!held) return std::unexpected(AccountErrorKind::ByokCredentialUnavailable);
  return *held;
}
AccountResult<std::string> PlatformByokCredentialStore::load(const std::string& credential_id) {
  auto key = platform_->load(kByokCredentialService, credential_id);
  if (!key) return std::unexpected(AccountErrorKind::ByokCredentialUnavailable);
  return std::move(*key);
}
AccountResult<void> PlatformByokCredentialStore::remove(const std::string& credential_id) {
  auto removed = platform_->remove(kByokCredentialService, credential_id);
  // A key that is already gone counts as removed, so a deletion that failed half-way can be
  // repeated.
  if (!removed && removed.error().kind != shell::CredentialError::Kind::NotFound) {
    return std::unexpected(AccountErrorKind::ByokCredentialUnavailable);
  }
  return {};
}
bool PlatformByokCredentialStore::persists() const { return platform_->persists(); }

UnavailableByokCredentialStore::UnavailableByokCredentialStore()
    : PlatformByokCredentialStore(shell::platform_credential_store()) {}

std::shared_ptr<ByokProviderRuntime> create_byok_provider_runtime(
    ByokProviderRuntimeOptions options) {
  auto runtime = std::make_shared<ByokProviderRuntime>();
  net::HttpClientOptions http;
  // The call's own deadline bounds the whole exchange; there is no separate connect limit.
  http.connect_timeout = kDefaultByokStreamTimeout;
  http.timeout = kDefaultByokStreamTimeout;
  http.max_response_bytes = kMaxByokReplyBytes;
  http.ca_file = std::move(options.ca_file);
  runtime->http = std::make_shared<net::HttpClient>(std::move(http));
  runtime->credentials = options.credentials ? std::move(options.credentials)
                                             : std::make_shared<UnavailableByokCredentialStore>();
  return runtime;
}

namespace {

std::string settings_path(const std::string& dir) {
  return core::join_path(dir, kByokSettingsFileName);
}

}  // namespace

AccountResult<void> validate_stored_byok_settings(const StoredByokSettings& s) {
  auto base = ORBEL_TRY(normalize_byok_base_url(s.base_url));
  auto local = std::unexpected(AccountErrorKind::StateUnavailable);
  // The host is stored apart from base_url, and read_byok_settings hands it out as it stands, so
  // the two must agree here.
  if (s.schema_version != 1 || base.endpoint_host != s.endpoint_host) return local;
  auto model = ORBEL_TRY(normalize_byok_model(s.model));
  if (model != s.model) return local;
  if (!core::parse_uuid(s.credential_id)) return local;
  if (s.retired_credential_ids.size() > kMaxRetiredCredentialIds) return local;
  // A live id among the retired ones would make pruning delete the key in use.
  if (core::contains_non_uuid(s.retired_credential_ids) ||
      core::contains_string(s.retired_credential_ids, s.credential_id)) {
    return local;
  }
  return {};
}

AccountResult<std::optional<StoredByokSettings>> load_stored_byok_settings(
    core::Fs& fs, const std::string& settings_dir) {
  auto local = std::unexpected(AccountErrorKind::StateUnavailable);
  auto path = settings_path(settings_dir);
  auto info = core::inspect_path(path);
  if (!info) return local;
  if (info->kind == core::FileKind::Missing) return std::optional<StoredByokSettings>{};
  if (info->kind != core::FileKind::Regular || info->size > kMaxByokSettingsBytes) return local;
  // Reads without following a link and refuses a file grown past the cap meanwhile.
  auto bytes = fs.read_file(path, kMaxByokSettingsBytes);
  if (!bytes) {
    // The file can vanish between the inspection and the read; that means no settings, not a
    // failure.
    if (bytes.error().kind == core::FsErrorKind::NotFound) {
      return std::optional<StoredByokSettings>{};
    }
    return local;
  }
  auto decoded = decode_stored_byok_settings(*bytes);
  wipe_string(*bytes);
  if (!decoded) return local;
  ORBEL_TRY(validate_stored_byok_settings(*decoded));
  return std::optional<StoredByokSettings>(std::move(*decoded));
}

AccountResult<void> write_stored_byok_settings(core::Fs& fs, const std::string& settings_dir,
                                               const StoredByokSettings& settings) {
  ORBEL_TRY(validate_stored_byok_settings(settings));
  auto local = std::unexpected(AccountErrorKind::StateUnavailable);
  auto bytes = encode_stored_byok_settings(settings);
  if (bytes.size() > kMaxByokSettingsBytes) return local;
  auto path = settings_path(settings_dir);
  // A rename would replace the link itself and leave its target untouched, so a link is refused.
  // When the kind cannot be determined, the write goes on.
  if (auto kind = core::classify_path(path); kind && *kind == core::FileKind::Symlink) return local;
  // The temporary file sits in the settings directory so that the rename stays within one
  // directory and swaps the file in one step. The fresh UUID keeps a leftover from an interrupted
  // write from blocking the exclusive create.
  auto temp = core::join_path(settings_dir, "." + std::string(kByokSettingsFileName) + "." +
                                                core::new_uuid_v7_string() + ".tmp");
  auto file = fs.create_exclusive(temp, 0600);
  if (!file) return local;
  auto written = (*file)->append(bytes);
  // The contents are synced before the rename; otherwise a crash could leave the final name on an
  // empty or partial file. Close runs even after a failed append, and a failure before the rename
  // leaves the old settings in place.
  if (written) written = (*file)->sync();
  auto closed = (*file)->close();
  if (written && closed) written = fs.rename(temp, path);
  if (!written || !closed) {
    (void)fs.unlink(temp);
    return local;
  }
  (void)fs.sync_dir(settings_dir);
  return {};
}

// Best effort, with no error reported. The settings passed in must be the record now in the file,
// as a copy of them is written over it.
void prune_retired_byok_credentials(core::Fs& fs, const std::string& settings_dir,
                                    const StoredByokSettings& settings,
                                    ByokCredentialStore& store) {
  if (settings.retired_credential_ids.empty()) return;
  // The file that stopped naming these keys must be durable before they go.
  if (!fs.sync_dir(settings_dir)) return;
  for (const auto& id : settings.retired_credential_ids) {
    // Stopping here keeps the whole list in the file for a later run. With ids A, B and C and a
    // failure at B, A is gone but all three stay listed; the next run gets past A because
    // PlatformByokCredentialStore treats a missing key as removed.
    if (!store.remove(id)) return;
  }
  StoredByokSettings pruned = settings;
  pruned.retired_credential_ids.clear();
  (void)write_stored_byok_settings(fs, settings_dir, pruned);
}

AccountResult<ByokSettingsView> read_byok_settings(ByokProviderRuntime& runtime,
                                                   const std::string& settings_dir) {
  auto guard = runtime.settings_lock.lock();
  if (!guard) return std::unexpected(AccountErrorKind::StateUnavailable);
  auto loaded = ORBEL_TRY(load_stored_byok_settings(*runtime.fs, settings_dir));
  ByokSettingsView view;
  if (!loaded) return view;
  const auto& s = *loaded;
  auto held = runtime.credentials->contains(s.credential_id);
  // A store error and a missing key give the same status; the other fields are filled in either
  // way.
  view.status = held && *held ? ByokStatus::Ready : ByokStatus::CredentialUnavailable;
  view.base_url = s.base_url;
  view.endpoint_host = s.endpoint_host;
  view.model = s.model;
  view.validated_at = s.validated_at;
  return view;
}

AccountResult<void> delete_byok_settings_and_credentials(ByokProviderRuntime& runtime,
                                                         const std::string& settings_dir) {
  auto guard = runtime.settings_lock.lock();
  if (!guard) return std::unexpected(AccountErrorKind::StateUnavailable);
  // Bumped before the load, so calls in flight are cancelled even when the file is absent or
  // unreadable.
  runtime.generation->bump();
  auto loaded = ORBEL_TRY(load_stored_byok_settings(*runtime.fs, settings_dir));
  if (!loaded) return {};
  const auto& s = *loaded;
  // The ids of the keys are read from the file, so the keys go first: if a removal fails, the file
  // stays and a second attempt finds them again.
  if (runtime.credentials->persists()) {
    ORBEL_TRY(runtime.credentials->remove(s.credential_id));
    for (const auto& id : s.retired_credential_ids) {
      ORBEL_TRY(runtime.credentials->remove(id));
    }
  }
  auto removed = runtime.fs->unlink(settings_path(settings_dir));
  if (!removed) {
    if (removed.error().kind == core::FsErrorKind::NotFound) return {};
    return std::unexpected(AccountErrorKind::StateUnavailable);
  }
  // Unlike in write_stored_byok_settings, a failed directory sync is reported, because the removed
  // entry could come back after a crash.
  if (!runtime.fs->sync_dir(settings_dir))
    return std::unexpected(AccountErrorKind::StateUnavailable);
  return {};
}

}  // namespace orbel::desktop::agent
