// Schema step 13 (version 13 to 14): the Murlo import disclaimer under its new name.

#include <string>
#include <utility>

#include "database/schema/migration_steps_internal.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/model.hpp"

namespace orbel::storage::migration_steps {
namespace {

// The Murlo import disclaimer under its old product name, and its replacement.
constexpr std::string_view kMurloDisclaimerOld =
    "导入的是 Murlo 云端版本，可能不包含手机上的发言人改名和本地校对。";

constexpr std::string_view kMurloDisclaimerNew =
    "导入的是 Kez·Murlo云端版本，可能不包含手机上的发言人改名和本地校对。";

// Rewrites the disclaimer quote of Murlo-imported documents in place (no change set, no new
// revision). Only a block that still holds exactly the imported text is touched: one the user
// edited, or gave a body or another Markdown source, keeps what it has.
// ?1 old text, ?2 new text, ?3 content hash of the new quote block.
constexpr std::string_view kStep13 = R"sql(
UPDATE blocks
SET content = ?2,
    content_hash = ?3,
    version = version + 1,
    original_markdown = CASE WHEN original_markdown = ?1 THEN ?2 ELSE original_markdown END,
    markdown_source = CASE WHEN markdown_source = ?1 THEN ?2 ELSE markdown_source END
WHERE kind_json = '"quote"'
  AND content = ?1
  AND body_json IS NULL
  AND (markdown_source IS NULL OR markdown_source = ?1)
  AND document_id IN (
    SELECT document_id FROM document_sources WHERE provider = 'murlo'
    UNION
    SELECT v.target_document_id
    FROM source_versions v
    WHERE v.source_id IN (SELECT source_id FROM document_sources WHERE provider = 'murlo')
  )
)sql";

}  // namespace

MigrationResult step_13(Connection& conn) {
  core::BlockContent quote;
  quote.kind = core::BlockKind::Quote;
  quote.content = std::string(kMurloDisclaimerNew);
  const std::string hash = core::block_hash(quote);
  ORBEL_TRY(conn.execute(kStep13, {kMurloDisclaimerOld, kMurloDisclaimerNew, hash}));
  return {};
}

}  // namespace orbel::storage::migration_steps
