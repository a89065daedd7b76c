/*
 * Turns stored settings and a stored key into a route that can be called, and remembers which
 * personal quotas are used up. A generation number ties the two together: a caller reads it,
 * passes it back when asking for a route, and is refused if it has moved on meanwhile. Both ways
 * of getting a route share one locked sequence and differ in a single check of the settings.
 * Routes are compared by digest, so a pinned identity needs to hold neither the key nor the
 * credential id.
 */
#include "agent/model/byok_runtime_internal.hpp"

#include <utility>

#include "orbel/core/crypto/crypto.hpp"

namespace orbel::desktop::agent {

namespace {

using K = AccountErrorKind;

// The host is not part of the digest and is compared on its own. The digest covers what the
// identity does not show, so a changed base URL or credential fails even when host and model are
// the same.
bool matches(const StoredByokSettings& settings, const ByokRouteIdentity& pinned) {
  return settings.endpoint_host == pinned.endpoint_host && settings.model == pinned.model &&
         byok_route_digest(settings.base_url, settings.model, settings.credential_id) ==
             pinned.route_digest;
}

// Steps shared by both builders, under the settings lock: the generation, the file, an
// optional check of the settings, the retired keys, the key.
template <class Check>
AccountResult<ByokRoute> build_route(ByokProviderRuntime& runtime, const std::string& directory,
                                     std::uint64_t expected_generation, const Check& check) {
  // Held until the route is assembled, so that the generation, the settings and the key are all
  // read under one lock.
  auto guard = runtime.settings_lock.lock();
  if (!guard) return std::unexpected(K::StateUnavailable);
  // Checked before any file is read: a caller that saw generation 4 is cancelled once the counter
  // stands at 5.
  if (runtime.generation->current() != expected_generation) {
    return std::unexpected(K::ByokRequestCancelled);
  }
  auto loaded = ORBEL_TRY(load_stored_byok_settings(*runtime.fs, directory));
  if (!loaded) return std::unexpected(K::ByokNotConfigured);
  const StoredByokSettings& settings = *loaded;
  // Runs before the clean-up and the key load, so a route that no longer matches its pin neither
  // prunes credentials nor reads a key.
  ORBEL_TRY(check(settings));
  // A failed clean-up leaves the retired keys for the next time.
  prune_retired_byok_credentials(*runtime.fs, directory, settings, *runtime.credentials);
  auto key = ORBEL_TRY(runtime.credentials->load(settings.credential_id));
  return assemble_byok_route(runtime, settings, std::move(key), expected_generation);
}

}  // namespace

// The zero byte before each part marks where it starts, so "ab" with "c" and "a" with "bc" hash
// differently. Changing the prefix, the order or the separator changes every digest, and
// identities pinned before would stop matching.
std::string byok_route_digest(std::string_view base_url, std::string_view model,
                              std::string_view credential_id) {
  std::string bytes("kez-orbel-byok-route-v1");
  for (std::string_view part : {base_url, model, credential_id}) {
    bytes.push_back('\0');
    bytes.append(part);
  }
  return core::sha256_hex(std::string_view(bytes));
}

// A null provider is replaced by a newly created one, so the other methods can use `provider_`
// without a check.
ByokRuntime::ByokRuntime(std::shared_ptr<ByokProviderRuntime> provider)
    : provider_(provider ? std::move(provider) : create_byok_provider_runtime()),
      quota_cache_("personal quota exhaustion cache") {}

std::uint64_t ByokRuntime::current_generation() const { return provider_->generation->current(); }

void ByokRuntime::bump_generation() { provider_->generation->bump(); }

bool ByokRuntime::personal_quota_exhausted_today(std::string_view quota_key, core::Timestamp now) {
  auto cache = quota_cache_.lock();
  // If the lock cannot be taken, the quota counts as available; the cache can hold back a call but
  // never blocks one through its own failure.
  if (!cache) return false;
  auto entry = (*cache)->find(quota_key);
  if (entry == (*cache)->end()) return false;
  // The reset time itself is no longer exhausted: with a reset at 100, 99 returns true, while 100
  // removes the entry and returns false.
  if (now < entry->second) return true;
  (*cache)->erase(entry);
  return false;
}

// A second record for the same key replaces the reset time, even with an earlier one. If the lock
// cannot be taken, nothing is recorded.
void ByokRuntime::record_personal_quota_exhausted(std::string_view quota_key,
                                                  core::Timestamp reset_at) {
  auto cache = quota_cache_.lock();
  if (!cache) return;
  (**cache).insert_or_assign(std::string(quota_key), reset_at);
}

void ByokRuntime::clear_personal_quota_exhausted(std::string_view quota_key) {
  auto cache = quota_cache_.lock();
  if (!cache) return;
  auto entry = (*cache)->find(quota_key);
  if (entry != (*cache)->end()) (*cache)->erase(entry);
}

void ByokRuntime::clear_quota_exhaustion_cache() {
  // Comes before the lock, so route requests carrying the old generation are cancelled even if the
  // cache cannot be cleared.
  bump_generation();
  auto cache = quota_cache_.lock();
  if (!cache) return;
  (*cache)->clear();
}

AccountResult<ByokRoute> load_byok_route_from_settings(ByokProviderRuntime& runtime,
                                                       const std::string& settings_directory,
                                                       std::uint64_t expected_generation) {
  return build_route(runtime, settings_directory, expected_generation,
                     [](const StoredByokSettings&) { return AccountResult<void>(); });
}

AccountResult<ByokRoute> recheck_pinned_byok_route(ByokProviderRuntime& runtime,
                                                   const std::string& settings_directory,
                                                   const ByokRouteIdentity& pinned,
                                                   std::uint64_t expected_generation) {
  return build_route(runtime, settings_directory, expected_generation,
                     [&pinned](const StoredByokSettings& settings) -> AccountResult<void> {
                       // Settings edited since the pin was made end here as an unavailable
                       // credential, instead of silently moving the work to another route.
                       if (!matches(settings, pinned)) {
                         return std::unexpected(K::ByokCredentialUnavailable);
                       }
                       return {};
                     });
}

// The route shares the runtime's generation counter and also keeps the expected number, so a later
// change can still be noticed after the settings lock is released.
ByokRoute assemble_byok_route(ByokProviderRuntime& runtime, const StoredByokSettings& settings,
                              std::string api_key, std::uint64_t expected_generation) {
  ByokRoute route;
  route.settings = settings;
  route.api_key = std::move(api_key);
  route.http = runtime.http;
  route.generation = runtime.generation;
  route.expected_generation = expected_generation;
  return route;
}

// Uses the same digest inputs as `matches`, so an identity taken from a route passes the recheck
// as long as the settings stay the same.
ByokRouteIdentity byok_route_identity(const ByokRoute& route) {
  const auto& s = route.settings;
  return {s.endpoint_host, s.model, byok_route_digest(s.base_url, s.model, s.credential_id)};
}

}  // namespace orbel::desktop::agent
