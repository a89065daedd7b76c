#pragma once
// The application-wide state behind the user's own provider that the model client needs: the
// provider runtime of agent/byok (HTTP client, credential store, settings lock and the settings
// generation, bumped on every change that must cancel provider work: settings deleted,
// organization switched, session changed) and the in-memory cache of personal daily-quota
// exhaustion, which lets a personal account skip the gateway until the gateway's own reset time.
// The cache starts empty at every start; a poisoned cache lock is never reported (lookups
// answer "not exhausted", changes are skipped), so the model client simply uses the gateway.
//
// Also the provider route of a model call, built from the stored settings under the settings
// lock. Lock order: the settings lock before the generation's; the cache lock alone.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "agent/byok/provider_call_internal.hpp"
#include "agent/byok/settings_file_internal.hpp"
#include "agent/model/model_client_internal.hpp"
#include "orbel/core/base/locks.hpp"
#include "orbel/core/base/time.hpp"

namespace orbel::desktop::agent {

// Lowercase hex SHA-256 of "kez-orbel-byok-route-v1" NUL baseUrl NUL model NUL credentialId:
// a new base address, model or credential gives a new digest, and the digest reveals no key.
std::string byok_route_digest(std::string_view base_url, std::string_view model,
                              std::string_view credential_id);

class ByokRuntime {
 public:
  // Over the application's provider runtime; a fresh one (this platform's credential store)
  // when none is given.
  explicit ByokRuntime(std::shared_ptr<ByokProviderRuntime> provider = nullptr);
  ByokRuntime(const ByokRuntime&) = delete;
  ByokRuntime& operator=(const ByokRuntime&) = delete;

  ByokProviderRuntime& provider() { return *provider_; }
  const std::shared_ptr<ByokProviderRuntime>& shared_provider() const { return provider_; }

  std::uint64_t current_generation() const;
  // Adds 1 and stops every provider call in flight.
  void bump_generation();

  // True while `now` is strictly before the key's reset time; an entry whose reset time has
  // come is removed.
  bool personal_quota_exhausted_today(std::string_view quota_key, core::Timestamp now);
  void record_personal_quota_exhausted(std::string_view quota_key, core::Timestamp reset_at);
  void clear_personal_quota_exhausted(std::string_view quota_key);
  // A session change: bumps the generation first, then forgets every entry.
  void clear_quota_exhaustion_cache();

  // Taken while a route is built from the stored settings and by the settings operations.
  core::NamedMutex<>& settings_lock() { return provider_->settings_lock; }
  // For tests of the callers' poisoned paths.
  void poison_quota_cache_for_testing() { quota_cache_.poison_for_testing(); }

 private:
  std::shared_ptr<ByokProviderRuntime> provider_;
  core::NamedMutex<std::map<std::string, core::Timestamp, std::less<>>> quota_cache_;
};

// The route of the settings in `settings_directory`, for a runtime built at
// `expected_generation`: BYOK_REQUEST_CANCELLED once the generation moved on,
// BYOK_NOT_CONFIGURED without a settings file, the file's and the credential store's kinds
// unchanged.
AccountResult<ByokRoute> load_byok_route_from_settings(ByokProviderRuntime& runtime,
                                                       const std::string& settings_directory,
                                                       std::uint64_t expected_generation);
// As above, but the settings must still be those the attempt was pinned to (endpoint host,
// model and digest); BYOK_CREDENTIAL_UNAVAILABLE otherwise.
AccountResult<ByokRoute> recheck_pinned_byok_route(ByokProviderRuntime& runtime,
                                                   const std::string& settings_directory,
                                                   const ByokRouteIdentity& pinned,
                                                   std::uint64_t expected_generation);
// A route over the runtime's client and generation channel; takes the key.
ByokRoute assemble_byok_route(ByokProviderRuntime& runtime, const StoredByokSettings& settings,
                              std::string api_key, std::uint64_t expected_generation);
ByokRouteIdentity byok_route_identity(const ByokRoute& route);

}  // namespace orbel::desktop::agent
