// Schema step 6 (version 6 to 7): blocks carry their Markdown source and body.

#include "database/schema/migration_steps_internal.hpp"

namespace orbel::storage::migration_steps {
namespace {

constexpr std::string_view kStep06AddMarkdownSource =
    "ALTER TABLE blocks ADD COLUMN markdown_source TEXT";

constexpr std::string_view kStep06AddBodyJson = R"sql(
ALTER TABLE blocks ADD COLUMN body_json TEXT CHECK (body_json IS NULL OR json_valid(body_json))
)sql";

// Blocks stored before the column existed had only their plain content as Markdown.
constexpr std::string_view kStep06Backfill =
    "UPDATE blocks SET markdown_source = content WHERE markdown_source IS NULL";

}  // namespace

MigrationResult step_06(Connection& conn) {
  ORBEL_TRY(add_column_if_absent(conn, "blocks", "markdown_source", kStep06AddMarkdownSource));
  ORBEL_TRY(add_column_if_absent(conn, "blocks", "body_json", kStep06AddBodyJson));
  return run_script(conn, kStep06Backfill);
}

}  // namespace orbel::storage::migration_steps
