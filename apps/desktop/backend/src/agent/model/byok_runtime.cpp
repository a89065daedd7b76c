#include "agent/model/byok_runtime.hpp"

#include "orbel/core/crypto/crypto.hpp"

namespace orbel::desktop::agent {

std::string byok_route_digest(std::string_view base_url, std::string_view model,
                              std::string_view credential_id) {
  std::string bytes("kez-orbel-byok-route-v1");
  for (std::string_view part : {base_url, model, credential_id}) {
    bytes.push_back('\0');
    bytes.append(part);
  }
  return core::sha256_hex(std::string_view(bytes));
}

ByokRuntime::ByokRuntime()
    : quota_cache_("personal quota exhaustion cache"), settings_lock_("BYOK settings") {}

std::uint64_t ByokRuntime::current_generation() const {
  std::lock_guard lock(generation_mutex_);
  return generation_;
}

void ByokRuntime::bump_generation() {
  {
    std::lock_guard lock(generation_mutex_);
    ++generation_;
  }
  generation_changed_.notify_all();
}

std::uint64_t ByokRuntime::wait_for_generation_change(
    std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(generation_mutex_);
  generation_changed_.wait_until(lock, deadline, [&] { return generation_ != seen; });
  return generation_;
}

bool ByokRuntime::personal_quota_exhausted_today(std::string_view quota_key, core::Timestamp now) {
  auto cache = quota_cache_.lock();
  if (!cache) return false;
  auto entry = (*cache)->find(quota_key);
  if (entry == (*cache)->end()) return false;
  if (now < entry->second) return true;
  (*cache)->erase(entry);
  return false;
}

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
  bump_generation();
  auto cache = quota_cache_.lock();
  if (!cache) return;
  (*cache)->clear();
}

}  // namespace orbel::desktop::agent
