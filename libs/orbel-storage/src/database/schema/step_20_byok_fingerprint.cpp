// Schema step 20 (version 20 to 21): the provider fingerprint of byok routes.

#include "database/schema/migration_steps_internal.hpp"

namespace orbel::storage::migration_steps {
namespace {

// A byok route records the fingerprint of the provider configuration it used. Byok routes
// stored before that get a fingerprint of sixty-four zeros: known to be older, and still fixed.
constexpr std::string_view kStep20 = R"sql(
DROP TRIGGER task_model_routes_no_byok_rollback;
DROP INDEX task_model_routes_latest;
ALTER TABLE task_model_routes RENAME TO task_model_routes_v20;

CREATE TABLE task_model_routes (
  task_id TEXT NOT NULL REFERENCES tasks(task_id) ON DELETE CASCADE,
  attempt INTEGER NOT NULL CHECK (attempt > 0),
  route TEXT NOT NULL CHECK (route IN ('platform', 'byok')),
  fallback_reason TEXT CHECK (fallback_reason IS NULL
    OR fallback_reason = 'personal_daily_quota_exhausted'),
  endpoint_host TEXT,
  model TEXT,
  configuration_fingerprint TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (task_id, attempt),
  CHECK ((route = 'platform' AND fallback_reason IS NULL AND endpoint_host IS NULL
      AND model IS NULL AND configuration_fingerprint IS NULL)
    OR (route = 'byok'
      AND fallback_reason IS NOT NULL AND fallback_reason = 'personal_daily_quota_exhausted'
      AND endpoint_host IS NOT NULL AND length(trim(endpoint_host)) > 0
      AND length(endpoint_host) <= 255
      AND model IS NOT NULL AND length(trim(model)) > 0 AND length(model) <= 256
      AND configuration_fingerprint IS NOT NULL AND length(configuration_fingerprint) = 64
      AND configuration_fingerprint NOT GLOB '*[^0-9a-f]*'))
) STRICT;

INSERT INTO task_model_routes (task_id, attempt, route, fallback_reason, endpoint_host, model,
  configuration_fingerprint, updated_at)
SELECT task_id, attempt, route, fallback_reason, endpoint_host, model,
  CASE WHEN route = 'byok'
    THEN '0000000000000000000000000000000000000000000000000000000000000000'
    ELSE NULL END,
  updated_at
FROM task_model_routes_v20;

DROP TABLE task_model_routes_v20;

CREATE INDEX task_model_routes_latest ON task_model_routes (task_id, attempt DESC);

CREATE TRIGGER task_model_routes_no_byok_rollback
BEFORE UPDATE OF route, fallback_reason, endpoint_host, model, configuration_fingerprint
  ON task_model_routes
WHEN OLD.route = 'byok'
  AND (NEW.route IS NOT OLD.route
    OR NEW.fallback_reason IS NOT OLD.fallback_reason
    OR NEW.endpoint_host IS NOT OLD.endpoint_host
    OR NEW.model IS NOT OLD.model
    OR NEW.configuration_fingerprint IS NOT OLD.configuration_fingerprint)
BEGIN
  SELECT RAISE(ABORT, 'task model route is fixed after switching to byok');
END;
)sql";

}  // namespace

// The trigger and index go first because they would follow the renamed table and keep their names
// taken. The CASE in the copy exists for the new CHECK: a byok row needs 64 lowercase hex
// characters, a platform row needs NULL, and a row breaking either rule would fail the copy. NOT
// GLOB refuses a fingerprint holding even one other character, such as an uppercase 'A'. A
// platform row can still become byok, in one UPDATE that fills all the byok columns, since the
// trigger looks at OLD.route. Afterwards updated_at may change, but a new fingerprint aborts the
// statement.
MigrationResult step_20(Connection& conn) { return run_script(conn, kStep20); }

}  // namespace orbel::storage::migration_steps
