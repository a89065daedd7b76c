// Schema step 19 (version 19 to 20): the model route of each attempt.

#include "database/schema/migration_steps_internal.hpp"

namespace orbel::storage::migration_steps {
namespace {

// The model route of each attempt; once a task switched to the user's own provider it stays
// there. The fingerprint of that provider's configuration comes in the next step. The byok
// branch tests fallback_reason for NULL first, because a comparison with NULL would let the
// CHECK pass.
constexpr std::string_view kStep19 = R"sql(
CREATE TABLE task_model_routes (
  task_id TEXT NOT NULL REFERENCES tasks(task_id) ON DELETE CASCADE,
  attempt INTEGER NOT NULL CHECK (attempt > 0),
  route TEXT NOT NULL CHECK (route IN ('platform', 'byok')),
  fallback_reason TEXT CHECK (fallback_reason IS NULL
    OR fallback_reason = 'personal_daily_quota_exhausted'),
  endpoint_host TEXT,
  model TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (task_id, attempt),
  CHECK ((route = 'platform' AND fallback_reason IS NULL AND endpoint_host IS NULL
      AND model IS NULL)
    OR (route = 'byok'
      AND fallback_reason IS NOT NULL AND fallback_reason = 'personal_daily_quota_exhausted'
      AND endpoint_host IS NOT NULL AND length(trim(endpoint_host)) > 0
      AND length(endpoint_host) <= 255
      AND model IS NOT NULL AND length(trim(model)) > 0 AND length(model) <= 256))
) STRICT;

CREATE INDEX task_model_routes_latest ON task_model_routes (task_id, attempt DESC);

CREATE TRIGGER task_model_routes_no_byok_rollback
BEFORE UPDATE OF route, fallback_reason, endpoint_host, model ON task_model_routes
WHEN OLD.route = 'byok'
  AND (NEW.route IS NOT OLD.route
    OR NEW.fallback_reason IS NOT OLD.fallback_reason
    OR NEW.endpoint_host IS NOT OLD.endpoint_host
    OR NEW.model IS NOT OLD.model)
BEGIN
  SELECT RAISE(ABORT, 'task model route is fixed after switching to byok');
END;
)sql";

}  // namespace

MigrationResult step_19(Connection& conn) { return run_script(conn, kStep19); }

}  // namespace orbel::storage::migration_steps
