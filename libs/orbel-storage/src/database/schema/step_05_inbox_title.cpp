// Schema step 5 (version 5 to 6): the Inbox takes its current title.

#include "database/schema/migration_steps_internal.hpp"

namespace orbel::storage::migration_steps {
namespace {

// The Inbox was first created under the English title; one the user never renamed takes the
// current title. A rename shows as a rename_document operation in one of its change sets. The
// CASE keeps json_extract off elements that are not objects, where it would fail the step.
constexpr std::string_view kStep05 = R"sql(
UPDATE documents SET title = '快速记录'
WHERE is_inbox = 1
  AND title = 'Inbox'
  AND NOT EXISTS (
    SELECT 1
    FROM changesets c, json_each(c.operations_json) op
    WHERE c.document_id = documents.id
      AND json_type(c.operations_json) = 'array'
      AND CASE WHEN op.type = 'object' THEN json_extract(op.value, '$.operation') END
          = 'rename_document'
  )
)sql";

}  // namespace

MigrationResult step_05(Connection& conn) { return run_script(conn, kStep05); }

}  // namespace orbel::storage::migration_steps
