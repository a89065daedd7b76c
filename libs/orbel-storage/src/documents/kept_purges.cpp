// The rows of a purged document kept until its purge comes back in a pull, as JSON arrays of
// the rows.
// The column lists are read from the schema, so that a column a later step adds is kept too.

#include "documents/kept_purges_internal.hpp"

#include <string>
#include <vector>

#include "orbel/core/base/try.hpp"

namespace orbel::storage::detail {

namespace {

StorageResult<std::vector<std::string>> columns_of(Connection& conn, std::string_view table) {
  return ORBEL_TRY_AS(conn.query_all("SELECT name FROM pragma_table_info(?1) ORDER BY cid", {table},
                                     [](const Row& row) { return row.column_text(0); }),
                      StorageError);
}

// json_object('a',"a",'b',"b",...) of a row of `table`.
StorageResult<std::string> row_object_sql(Connection& conn, std::string_view table) {
  std::string sql = "json_object(";
  bool first = true;
  for (const std::string& column : ORBEL_TRY(columns_of(conn, table))) {
    if (!first) sql += ',';
    first = false;
    sql += '\'' + column + "',\"" + column + '"';
  }
  return sql + ')';
}

// INSERT INTO table (columns) SELECT each column read from one row object of the array kept in
// `array_column`, in array order; `override_of` may give a column an expression of its own.
using ColumnOverride = std::string (*)(const std::string& column, const std::string& read);

StorageResult<std::string> insert_rows_sql(Connection& conn, std::string_view table,
                                           std::string_view array_column,
                                           ColumnOverride override_of) {
  std::string names;
  std::string values;
  for (const std::string& column : ORBEL_TRY(columns_of(conn, table))) {
    if (!names.empty()) {
      names += ',';
      values += ',';
    }
    names += '"' + column + '"';
    const std::string read = "json_extract(e.value,'$." + column + "')";
    const std::string own = override_of(column, read);
    values += own.empty() ? read : own;
  }
  return "INSERT INTO " + std::string(table) + " (" + names + ") SELECT " + values +
         " FROM kept_purged_documents k, json_each(k." + std::string(array_column) +
         ") e WHERE k.document_id=?1 ORDER BY e.key";
}

std::string no_override(const std::string&, const std::string&) { return {}; }

}  // namespace

StorageStatus keep_purged_document_rows(Connection& conn, std::string_view document_id,
                                        std::string_view purge_json) {
  const std::string document = ORBEL_TRY(row_object_sql(conn, "documents"));
  const std::string block = ORBEL_TRY(row_object_sql(conn, "blocks"));
  const std::string change = ORBEL_TRY(row_object_sql(conn, "changesets"));
  std::string sql =
      "INSERT OR REPLACE INTO kept_purged_documents (document_id,document_json,blocks_json,"
      "changesets_json,purge_json) SELECT ?1,json_array(";
  sql += document;
  sql += "),(SELECT json_group_array(";
  sql += block;
  sql +=
      ") FROM (SELECT * FROM blocks WHERE document_id=?1 ORDER BY position)),"
      "(SELECT json_group_array(";
  sql += change;
  sql +=
      ") FROM (SELECT * FROM changesets WHERE document_id=?1 ORDER BY applied_revision)),?2 "
      "FROM documents WHERE id=?1";
  ORBEL_TRY_AS(conn.execute(sql, {document_id, purge_json}), StorageError);
  return {};
}

StorageResult<std::optional<std::string>> kept_purge_of(Connection& conn,
                                                        std::string_view document_id) {
  return ORBEL_TRY_AS(
      conn.query_optional("SELECT purge_json FROM kept_purged_documents WHERE document_id=?1",
                          {document_id}, [](const Row& row) { return row.column_text(0); }),
      StorageError);
}

StorageStatus bring_back_purged_document_rows(Connection& conn, std::string_view document_id) {
  // What the document pointed at may have gone since; the Inbox role stays with the one that
  // holds it now.
  const ColumnOverride document_override = [](const std::string& column,
                                              const std::string& read) -> std::string {
    if (column == "parent_document_id") {
      return "(SELECT p.id FROM documents p WHERE p.id=" + read + ")";
    }
    if (column == "notebook_id") return "(SELECT n.id FROM notebooks n WHERE n.id=" + read + ")";
    if (column == "is_inbox") return "0";
    return {};
  };
  const std::string documents =
      ORBEL_TRY(insert_rows_sql(conn, "documents", "document_json", document_override));
  const std::string blocks = ORBEL_TRY(insert_rows_sql(conn, "blocks", "blocks_json", no_override));
  const std::string changes =
      ORBEL_TRY(insert_rows_sql(conn, "changesets", "changesets_json", no_override));
  for (const std::string& sql : {documents, blocks, changes}) {
    ORBEL_TRY_AS(conn.execute(sql, {document_id}), StorageError);
  }
  // A receipt stored while the rows were kept (the change pushed, or pulled back) found no row
  // to mark.
  ORBEL_TRY_AS(conn.execute("UPDATE changesets SET sync_status='synced' WHERE document_id=?1 "
                            "AND sync_status<>'synced' AND change_id IN (SELECT change_id FROM "
                            "sync_receipts) AND NOT EXISTS(SELECT 1 FROM sync_outbox o WHERE "
                            "o.object_kind='changeset' AND o.object_id=changesets.change_id)",
                            {document_id}),
               StorageError);
  ORBEL_TRY(forget_purged_document_rows(conn, document_id));
  return {};
}

StorageStatus forget_purged_document_rows(Connection& conn, std::string_view document_id) {
  ORBEL_TRY_AS(
      conn.execute("DELETE FROM kept_purged_documents WHERE document_id=?1", {document_id}),
      StorageError);
  return {};
}

}  // namespace orbel::storage::detail
