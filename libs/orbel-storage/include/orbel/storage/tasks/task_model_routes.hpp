#pragma once
// The `task_model_routes` table: which route the model calls of each attempt took, the maker's
// gateway ("platform") or the user's own provider ("byok"). A route that switched to byok never
// switches back or to another provider configuration.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orbel/core/base/time.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// Stored "platform", "byok".
enum class ModelRoute : std::uint8_t { Platform, Byok };
// Stored "personal_daily_quota_exhausted".
enum class ModelFallbackReason : std::uint8_t { PersonalDailyQuotaExhausted };

struct TaskModelRoute {
  std::int64_t attempt = 0;  // above 0
  ModelRoute route = ModelRoute::Platform;
  // Present exactly for byok. The fingerprint is 64 lowercase hexadecimal digits; the model
  // access layer derives it without revealing any secret of the configuration.
  std::optional<ModelFallbackReason> fallback_reason;
  std::optional<std::string> endpoint_host;
  std::optional<std::string> model;
  std::optional<std::string> configuration_fingerprint;
  core::Timestamp updated_at;
  friend bool operator==(const TaskModelRoute&, const TaskModelRoute&) = default;
};

// The validity rules of a route to save (attempt above 0; platform carries nothing else; byok
// carries a trimmed host of 1 to 255 bytes without NUL, "#", "/", "?", "@", controls or any
// white space, a trimmed model of 1 to 256 bytes without NUL or controls, and a fingerprint of
// 64 lowercase hexadecimal digits).
bool task_model_route_is_valid(const TaskModelRoute& route);

// Records the route of the task's current attempt in one write transaction: InvalidData "task
// model route is invalid" (nothing opened), NotFound "task", InvalidData "task model route
// attempt is stale" for another attempt, "task model route transition is invalid" for byok
// to platform or to another byok configuration.
StorageStatus save_task_model_route(DocumentRepository& repository, std::string_view task_id,
                                    const TaskModelRoute& route);

// The route of the task's highest attempt that has one, or nothing. InvalidData "task model
// route is invalid" / "task model fallback reason is invalid" / "invalid timestamp: {}" for a
// stored text it cannot read; host, model and fingerprint are taken as stored.
StorageResult<std::optional<TaskModelRoute>> read_latest_task_model_route(Connection& conn,
                                                                          std::string_view task_id);

}  // namespace orbel::storage
