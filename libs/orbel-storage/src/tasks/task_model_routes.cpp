// The task model route table.

#include "orbel/storage/tasks/task_model_routes.hpp"

#include <algorithm>

#include "orbel/core/agent/task_scope_validation.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/storage/database/stored_time.hpp"

namespace orbel::storage {

namespace {

// Validates model routes, stores one per task and attempt, and reads back the newest. A save first
// checks the shape of the route, then in one write transaction compares its attempt with the task
// row and runs the upsert, whose WHERE clause decides which changes to an existing row are
// allowed. The reader takes a caller's connection, picks the highest attempt and turns the stored
// texts back into enum values. Both directions share one constant for the fallback reason text.
constexpr std::string_view kSelectAttempt = "SELECT attempt FROM tasks WHERE task_id = ?1";
// On a conflict the row is rewritten only if every route field is unchanged, so that just
// updated_at moves, or if it goes from platform to byok. Going back from byok to platform, or from
// one byok model to another, matches neither branch and changes zero rows. The nullable columns
// are compared with IS because in SQL NULL = NULL is not true, and a repeated platform save has
// NULL in all four.
constexpr std::string_view kUpsert =
    "INSERT INTO task_model_routes (task_id, attempt, route, fallback_reason, endpoint_host, "
    "model, configuration_fingerprint, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
    "ON CONFLICT(task_id, attempt) DO UPDATE SET route = excluded.route, "
    "fallback_reason = excluded.fallback_reason, endpoint_host = excluded.endpoint_host, "
    "model = excluded.model, configuration_fingerprint = excluded.configuration_fingerprint, "
    "updated_at = excluded.updated_at WHERE (task_model_routes.route = excluded.route AND "
    "task_model_routes.fallback_reason IS excluded.fallback_reason AND "
    "task_model_routes.endpoint_host IS excluded.endpoint_host AND "
    "task_model_routes.model IS excluded.model AND "
    "task_model_routes.configuration_fingerprint IS excluded.configuration_fingerprint) OR "
    "(task_model_routes.route = 'platform' AND excluded.route = 'byok')";
constexpr std::string_view kSelectLatest =
    "SELECT attempt, route, fallback_reason, endpoint_host, model, configuration_fingerprint, "
    "updated_at FROM task_model_routes WHERE task_id = ?1 ORDER BY attempt DESC LIMIT 1";

// The single reason text that is written for a byok route and accepted when a row is read.
constexpr std::string_view kFallback = "personal_daily_quota_exhausted";

// Any scalar of U+0000..U+001F or U+007F..U+009F.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto scalar = core::decode_utf8_at(text, i);
    // Text that does not decode as UTF-8 counts as having a control character, so the validators
    // below refuse it.
    if (!scalar) return true;
    const char32_t c = scalar->scalar;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    // Steps by the decoded length, so the trailing bytes of a longer sequence are not tested as
    // characters of their own.
    i += scalar->length;
  }
  return false;
}

bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto scalar = core::decode_utf8_at(text, i);
    // Undecodable text gives true here as well, which again leads to a refusal.
    if (!scalar) return true;
    if (core::is_white_space(scalar->scalar)) return true;
    i += scalar->length;
  }
  return false;
}

// Accepts 1 to 255 bytes, counted in UTF-8 bytes and not in characters. The explicit length 5 is
// needed because the character list starts with a NUL, which would otherwise end the literal at
// once. A colon is not in the list, so "host:8080" passes while "host/path" and "user@host" fail.
bool host_is_valid(std::string_view host) {
  return !host.empty() && host.size() <= 255 && core::trim_white_space(host) == host &&
         host.find_first_of(std::string_view("\0#/?@", 5)) == std::string_view::npos &&
         !has_control(host) && !has_white_space(host);
}

// Unlike a host, a model name may hold spaces inside, but not at either end: "my model" passes and
// " model" fails.
bool model_is_valid(std::string_view model) {
  return !model.empty() && model.size() <= 256 && core::trim_white_space(model) == model &&
         !has_control(model);
}

}  // namespace

// A platform route must leave all four optional fields unset, and any other route must set all
// four. Attempts count from 1, so 0 is refused.
bool task_model_route_is_valid(const TaskModelRoute& route) {
  if (route.attempt <= 0) return false;
  if (route.route == ModelRoute::Platform) {
    return !route.fallback_reason && !route.endpoint_host && !route.model &&
           !route.configuration_fingerprint;
  }
  return route.fallback_reason && route.endpoint_host && host_is_valid(*route.endpoint_host) &&
         route.model && model_is_valid(*route.model) && route.configuration_fingerprint &&
         core::is_lower_hex64(*route.configuration_fingerprint);
}

// Refuses a malformed route before a transaction is opened. What depends on stored rows, the
// task's attempt and the earlier route, is checked inside it.
StorageStatus save_task_model_route(DocumentRepository& repository, std::string_view task_id,
                                    const TaskModelRoute& route) {
  if (!task_model_route_is_valid(route)) {
    return std::unexpected(StorageError::invalid_data("task model route is invalid"));
  }
  const bool byok = route.route == ModelRoute::Byok;
  const std::string updated = stored_timestamp_text(route.updated_at);
  return run_write_transaction(repository.connection(), [&](Connection& conn) -> StorageStatus {
    // Read in the same transaction as the upsert, so the attempt that was compared is the one the
    // write relies on.
    auto attempt =
        ORBEL_TRY_AS(conn.query_optional(kSelectAttempt, {task_id},
                                         [](const Row& row) { return row.column_i64(0); }),
                     StorageError);
    if (!attempt) return std::unexpected(StorageError::not_found("task", std::string(task_id)));
    // A route that belongs to an earlier attempt must not be recorded late: with the task at
    // attempt 3, a route for attempt 2 is refused.
    if (*attempt != route.attempt) {
      return std::unexpected(StorageError::invalid_data("task model route attempt is stale"));
    }
    // For a platform route this binds NULL, in line with the validator, which demands an unset
    // reason there.
    const std::optional<std::string_view> fallback =
        byok ? std::optional<std::string_view>(kFallback) : std::nullopt;
    auto changed =
        ORBEL_TRY_AS(conn.execute(kUpsert, {task_id, route.attempt, byok ? "byok" : "platform",
                                            fallback, route.endpoint_host, route.model,
                                            route.configuration_fingerprint, updated}),
                     StorageError);
    // A fresh insert and an allowed update each count one row. Zero means that the WHERE clause of
    // the upsert turned the transition down.
    if (changed != 1) {
      return std::unexpected(StorageError::invalid_data("task model route transition is invalid"));
    }
    return {};
  });
}

// Orders by attempt and does not look at the tasks table, so the result can belong to an earlier
// attempt than the task's current one. Callers that care must compare the attempt field.
StorageResult<std::optional<TaskModelRoute>> read_latest_task_model_route(
    Connection& conn, std::string_view task_id) {
  struct Raw {
    std::int64_t attempt = 0;
    std::string route;
    std::optional<std::string> fallback, host, model, fingerprint;
    std::string updated_at;
  };
  auto raw =
      ORBEL_TRY_AS(conn.query_optional(kSelectLatest, {task_id},
                                       [](const Row& row) -> std::expected<Raw, SqliteError> {
                                         Raw r;
                                         auto attempt = ORBEL_TRY(row.column_i64(0));
                                         auto route = ORBEL_TRY(row.column_text(1));
                                         auto fallback = ORBEL_TRY(row.column_optional_text(2));
                                         auto host = ORBEL_TRY(row.column_optional_text(3));
                                         auto model = ORBEL_TRY(row.column_optional_text(4));
                                         auto fingerprint = ORBEL_TRY(row.column_optional_text(5));
                                         auto updated = ORBEL_TRY(row.column_text(6));
                                         r.attempt = attempt;
                                         r.route = std::move(route);
                                         r.fallback = std::move(fallback);
                                         r.host = std::move(host);
                                         r.model = std::move(model);
                                         r.fingerprint = std::move(fingerprint);
                                         r.updated_at = std::move(updated);
                                         return r;
                                       }),
                   StorageError);
  // No recorded route is a normal result, an empty optional, and not an error.
  if (!raw) return std::optional<TaskModelRoute>();
  Raw& r = *raw;
  TaskModelRoute route;
  route.attempt = r.attempt;
  // Stored texts are matched exactly, and an unknown one is reported as invalid data instead of
  // falling back to a default route.
  if (r.route == "byok") {
    route.route = ModelRoute::Byok;
  } else if (r.route == "platform") {
    route.route = ModelRoute::Platform;
  } else {
    return std::unexpected(StorageError::invalid_data("task model route is invalid"));
  }
  if (r.fallback) {
    if (*r.fallback != kFallback) {
      return std::unexpected(StorageError::invalid_data("task model fallback reason is invalid"));
    }
    route.fallback_reason = ModelFallbackReason::PersonalDailyQuotaExhausted;
  }
  auto updated = ORBEL_TRY(parse_stored_timestamp(r.updated_at));
  route.updated_at = updated;
  route.endpoint_host = std::move(r.host);
  route.model = std::move(r.model);
  route.configuration_fingerprint = std::move(r.fingerprint);
  return std::optional<TaskModelRoute>(std::move(route));
}

}  // namespace orbel::storage
