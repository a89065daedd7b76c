#pragma once
// The provider settings of one workspace profile: "byok-settings.json" in the profile's directory
// (never holding the API key), the credential store that keeps the keys under credential ids,
// and the small runtime that serialises settings work and cancels provider calls when the
// settings or the account change.
//
// The file operations take no lock; callers hold the runtime's settings lock around every
// sequence that reads, writes or deletes the file.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/errors.hpp"
#include "agent/byok/provider_call_internal.hpp"
#include "agent/byok/settings_record_internal.hpp"
#include "orbel/core/base/fs.hpp"
#include "orbel/core/base/locks.hpp"
#include "orbel/shell/credentials.hpp"

namespace orbel::desktop::agent {

inline constexpr std::string_view kByokSettingsFileName = "byok-settings.json";
inline constexpr std::size_t kMaxByokSettingsBytes = 16384;
inline constexpr std::size_t kMaxByokApiKeyBytes = 16384;
inline constexpr std::size_t kMaxRetiredCredentialIds = 8;

// The place that keeps provider API keys under credential ids. Must accept concurrent calls.
class ByokCredentialStore {
 public:
  virtual ~ByokCredentialStore();
  virtual account::AccountResult<void> store(const std::string& credential_id,
                                             std::string_view api_key) = 0;
  virtual account::AccountResult<bool> contains(const std::string& credential_id) = 0;
  // The key; the caller wipes it.
  virtual account::AccountResult<std::string> load(const std::string& credential_id) = 0;
  virtual account::AccountResult<void> remove(const std::string& credential_id) = 0;
  // Whether the store can hold a key at all. One that cannot has no key to delete.
  virtual bool persists() const { return true; }
};

// The store over the operating system's credential store (`shell::CredentialStore`): each key
// is one secret under the service "com.kez.orbel.byok" and its credential id. Any refusal of the
// platform is BYOK_CREDENTIAL_UNAVAILABLE; a missing key is `contains` false and nothing to
// delete.
class PlatformByokCredentialStore : public ByokCredentialStore {
 public:
  explicit PlatformByokCredentialStore(std::shared_ptr<shell::CredentialStore> platform);
  account::AccountResult<void> store(const std::string& credential_id,
                                     std::string_view api_key) override;
  account::AccountResult<bool> contains(const std::string& credential_id) override;
  account::AccountResult<std::string> load(const std::string& credential_id) override;
  account::AccountResult<void> remove(const std::string& credential_id) override;
  bool persists() const override;

 private:
  std::shared_ptr<shell::CredentialStore> platform_;
};

inline constexpr std::string_view kByokCredentialService = "com.kez.orbel.byok";

// This platform's store: the platform's credential store holds nothing, so every operation
// fails with BYOK_CREDENTIAL_UNAVAILABLE. A key therefore never outlives its validation, and it
// never falls back to a file.
class UnavailableByokCredentialStore final : public PlatformByokCredentialStore {
 public:
  UnavailableByokCredentialStore();
};

// What every provider-settings operation shares: the provider's HTTP client, the credential
// store, the settings lock and the settings generation.
struct ByokProviderRuntime {
  std::shared_ptr<net::HttpTransport> http;
  std::shared_ptr<ByokCredentialStore> credentials;
  std::shared_ptr<ByokGenerationChannel> generation = std::make_shared<ByokGenerationChannel>();
  core::NamedMutex<> settings_lock{"provider settings"};
  core::Fs* fs = &core::default_fs();
};

struct ByokProviderRuntimeOptions {
  // A PEM file of authorities to trust instead of the system's (tests with a TLS fake only).
  std::string ca_file;
  std::shared_ptr<ByokCredentialStore> credentials;  // default: the unavailable store
};
// The application's runtime: its own HTTP client (verifying TLS, following no redirects, one
// deadline for the whole exchange) and, unless given, the unavailable credential store.
std::shared_ptr<ByokProviderRuntime> create_byok_provider_runtime(
    ByokProviderRuntimeOptions options = {});

// Checks a record: its base address and model normalise to what it holds, schema version 1, the
// credential id a UUID, at most 8 retired ids, all UUIDs, none the current one.
account::AccountResult<void> validate_stored_byok_settings(const StoredByokSettings& settings);
// Nothing when there is no file. StateUnavailable for a link, a directory, a file over 16,384
// bytes or a record that does not decode; the checks' own kinds otherwise.
account::AccountResult<std::optional<StoredByokSettings>> load_stored_byok_settings(
    core::Fs& fs, const std::string& settings_dir);
// Checks, then replaces the file through a new temporary sibling, flushed and renamed.
account::AccountResult<void> write_stored_byok_settings(core::Fs& fs,
                                                        const std::string& settings_dir,
                                                        const StoredByokSettings& settings);
// Deletes retired keys from the store and, when all went, drops them from the file. Reports
// nothing.
void prune_retired_byok_credentials(core::Fs& fs, const std::string& settings_dir,
                                    const StoredByokSettings& settings, ByokCredentialStore& store);

// The settings view of the commands (under the settings lock; never writes).
account::AccountResult<ByokSettingsView> read_byok_settings(ByokProviderRuntime& runtime,
                                                            const std::string& settings_dir);
// Bumps the generation, deletes the current and retired keys, then removes the file. A store
// that cannot delete (this platform's) holds no key, so its refusal does not keep the file.
account::AccountResult<void> delete_byok_settings_and_credentials(ByokProviderRuntime& runtime,
                                                                  const std::string& settings_dir);

}  // namespace orbel::desktop::agent
