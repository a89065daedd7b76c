#pragma once
// A workspace database with many blocks, for the check's test and its benchmark: `documents`
// active documents of `blocks_per_document` paragraphs each, added to the default workspace in
// one transaction (the triggers index them as the application's writes would).

#include <string>

#include "orbel/storage/sqlite/sqlite.hpp"

namespace orbel::tools {

inline std::string many_blocks_sql(long documents, long blocks_per_document) {
  const std::string docs = std::to_string(documents);
  const std::string per = std::to_string(blocks_per_document);
  const std::string all = std::to_string(documents * blocks_per_document);
  return "BEGIN;"
         "INSERT INTO documents (id, workspace_id, title, status_json, created_at, updated_at) "
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + docs +
         ") SELECT 'doc-' || i, (SELECT id FROM workspaces WHERE is_default = 1), 'Document ' || i, "
         "'\"active\"', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z' FROM n;"
         "INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, "
         "content_hash, version, created_at, updated_at) "
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + all +
         ") SELECT 'block-' || i, 'doc-' || (i / " + per + "), i % " + per +
         ", '\"paragraph\"', 'paragraph number ' || i || ' of some text', '{}', 'hash-' || i, 1, "
         "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z' FROM n;"
         "COMMIT;";
}

// Removes the index row of one block, as a lost trigger would leave it.
inline std::string drop_block_from_index_sql(const std::string& block_id) {
  return "DELETE FROM workspace_search WHERE rowid IN (SELECT id FROM workspace_search_content "
         "WHERE c1 = 'document_block' AND c2 = '" + block_id + "')";
}

}  // namespace orbel::tools
