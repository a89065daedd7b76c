#pragma once
// The application-wide state behind the user's own provider that the model client needs: the
// settings generation (bumped on every change that must cancel provider work: settings deleted,
// organization switched, session changed) and the in-memory cache of personal daily-quota
// exhaustion, which lets a personal account skip the gateway until the gateway's own reset time.
// The cache starts empty at every start; a poisoned cache lock is never reported (lookups
// answer "not exhausted", changes are skipped), so the model client simply uses the gateway.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "orbel/core/base/locks.hpp"
#include "orbel/core/base/time.hpp"

namespace orbel::desktop::agent {

// Lowercase hex SHA-256 of "kez-orbel-byok-route-v1" NUL baseUrl NUL model NUL credentialId:
// a new base address, model or credential gives a new digest, and the digest reveals no key.
std::string byok_route_digest(std::string_view base_url, std::string_view model,
                              std::string_view credential_id);

class ByokRuntime {
 public:
  ByokRuntime();
  ByokRuntime(const ByokRuntime&) = delete;
  ByokRuntime& operator=(const ByokRuntime&) = delete;

  std::uint64_t current_generation() const;
  // Adds 1 and wakes every waiter.
  void bump_generation();
  // Blocks until the generation differs from `seen` or `deadline` passes; answers the current
  // value. For provider calls that must stop when the settings change under them.
  std::uint64_t wait_for_generation_change(std::uint64_t seen,
                                           std::chrono::steady_clock::time_point deadline) const;

  // True while `now` is strictly before the key's reset time; an entry whose reset time has
  // come is removed.
  bool personal_quota_exhausted_today(std::string_view quota_key, core::Timestamp now);
  void record_personal_quota_exhausted(std::string_view quota_key, core::Timestamp reset_at);
  void clear_personal_quota_exhausted(std::string_view quota_key);
  // A session change: bumps the generation first, then forgets every entry.
  void clear_quota_exhaustion_cache();

  // Taken while a route is built from the stored settings and by the settings operations.
  core::NamedMutex<>& settings_lock() { return settings_lock_; }
  // For tests of the callers' poisoned paths.
  void poison_quota_cache_for_testing() { quota_cache_.poison_for_testing(); }

 private:
  core::NamedMutex<std::map<std::string, core::Timestamp, std::less<>>> quota_cache_;
  core::NamedMutex<> settings_lock_;
  mutable std::mutex generation_mutex_;
  mutable std::condition_variable generation_changed_;
  std::uint64_t generation_ = 0;
};

}  // namespace orbel::desktop::agent
