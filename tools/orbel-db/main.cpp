// orbel-db: a developer's tool for workspace databases.
//
//   orbel-db init PATH    creates (or migrates) the workspace database at PATH, ensures its
//                         default records and prints its schema version
//   orbel-db check PATH   opens PATH read-only and checks it: SQLite's integrity and foreign
//                         keys, the schema version, and the rules the schema relies on
//
// Exit status: 0 success, 1 a failure or a problem found, 2 wrong usage.

#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "orbel/storage/workspace/migrations.hpp"
#include "orbel/storage/workspace/repository.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"

namespace {

using orbel::storage::Connection;
using orbel::storage::Row;

constexpr std::string_view kUsage = "usage: orbel-db init PATH | orbel-db check PATH\n";

// SQLite takes only absolute paths here: resolve the directory, keep the file name.
std::string absolute_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return std::string(path);
  return fmt::format("{}/{}", cwd, path);
}

int init(const std::string& path) {
  const orbel::core::SystemClock clock;
  auto repository = orbel::storage::open_workspace_database(path, true, clock);
  if (!repository) {
    std::fprintf(stderr, "orbel-db: %s\n", repository.error().to_string().c_str());
    return 1;
  }
  auto version = orbel::storage::read_user_version(*repository);
  if (!version) {
    std::fprintf(stderr, "orbel-db: %s\n", version.error().to_string().c_str());
    return 1;
  }
  std::printf("%u\n", *version);
  if (repository->pre_migration_backup_path()) {
    std::fprintf(stderr, "backup before migrating: %s\n",
                 repository->pre_migration_backup_path()->c_str());
  }
  return 0;
}

// A query whose rows each describe one problem (an empty answer is sound).
struct Check {
  std::string_view what;
  std::string_view sql;
};

constexpr Check kChecks[] = {
    {"foreign key violation", "SELECT \"table\" || ' row ' || coalesce(rowid, '?') || ' -> ' || parent "
                              "FROM pragma_foreign_key_check"},
    {"default workspaces (exactly one expected)",
     "SELECT 'found ' || count(*) FROM workspaces WHERE is_default = 1 HAVING count(*) <> 1"},
    {"default devices (exactly one expected)",
     "SELECT 'found ' || count(*) FROM devices WHERE is_default = 1 HAVING count(*) <> 1"},
    {"default workspace without an Inbox",
     "SELECT w.id FROM workspaces w WHERE w.is_default = 1 AND NOT EXISTS "
     "(SELECT 1 FROM documents d WHERE d.workspace_id = w.id AND d.is_inbox = 1)"},
    {"document without blocks",
     "SELECT d.id FROM documents d WHERE NOT EXISTS (SELECT 1 FROM blocks b WHERE b.document_id "
     "= d.id)"},
    {"block positions not 0..n-1",
     "SELECT document_id FROM blocks GROUP BY document_id HAVING min(position) <> 0 OR "
     "max(position) <> count(*) - 1 OR count(DISTINCT position) <> count(*)"},
    {"search rows of documents that are not active",
     "SELECT s.entity_id FROM workspace_search s WHERE s.result_kind = 'document' AND NOT EXISTS "
     "(SELECT 1 FROM documents d WHERE d.id = s.entity_id AND d.status_json = '\"active\"')"},
    {"active documents missing from the search index",
     "SELECT d.id FROM documents d WHERE d.status_json = '\"active\"' AND NOT EXISTS (SELECT 1 "
     "FROM workspace_search s WHERE s.result_kind = 'document' AND s.entity_id = d.id)"},
    {"blocks of active documents missing from the search index",
     "SELECT b.id FROM blocks b JOIN documents d ON d.id = b.document_id WHERE d.status_json = "
     "'\"active\"' AND NOT EXISTS (SELECT 1 FROM workspace_search s WHERE s.result_kind = "
     "'document_block' AND s.entity_id = b.id)"},
};

int check(const std::string& path) {
  auto conn = Connection::open(path, orbel::storage::OpenMode::ReadOnly);
  if (!conn) {
    std::fprintf(stderr, "orbel-db: %s\n", conn.error().to_string().c_str());
    return 1;
  }
  int problems = 0;
  auto integrity = conn->query_all("PRAGMA integrity_check", {},
                                   [](const Row& row) { return row.column_text(0); });
  if (!integrity) {
    std::fprintf(stderr, "orbel-db: integrity check failed: %s\n",
                 integrity.error().to_string().c_str());
    return 1;
  }
  for (const std::string& line : *integrity) {
    if (line != "ok") {
      std::printf("integrity: %s\n", line.c_str());
      ++problems;
    }
  }
  auto version = orbel::storage::read_schema_version(*conn);
  if (!version) {
    std::fprintf(stderr, "orbel-db: %s\n", version.error().to_string().c_str());
    return 1;
  }
  if (*version != orbel::storage::kWorkspaceSchemaVersion) {
    std::printf("schema version %u, expected %u (run orbel-db init to migrate)\n", *version,
                orbel::storage::kWorkspaceSchemaVersion);
    return 1;
  }
  for (const Check& c : kChecks) {
    auto rows = conn->query_all(c.sql, {}, [](const Row& row) { return row.column_text(0); });
    if (!rows) {
      std::printf("%.*s: query failed: %s\n", static_cast<int>(c.what.size()), c.what.data(),
                  rows.error().to_string().c_str());
      ++problems;
      continue;
    }
    for (const std::string& row : *rows) {
      std::printf("%.*s: %s\n", static_cast<int>(c.what.size()), c.what.data(), row.c_str());
      ++problems;
    }
  }
  if (problems == 0) {
    std::printf("ok\n");
    return 0;
  }
  std::printf("%d problem(s)\n", problems);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  const std::string_view command = argv[1];
  const std::string path = absolute_path(argv[2]);
  if (command == "init") return init(path);
  if (command == "check") return check(path);
  std::fputs(kUsage.data(), stderr);
  return 2;
}
