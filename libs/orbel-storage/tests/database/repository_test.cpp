#include "orbel/storage/database/repository.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include "../../src/database/schema/migration_steps_internal.hpp"
#include "../support/sqlite_test_util.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/storage/database/migrations.hpp"
#include "orbel/storage/workspace/open.hpp"

namespace {

using orbel::core::FakeClock;
using orbel::core::Timestamp;
using orbel::storage::Connection;
using orbel::storage::DocumentRepository;
using orbel::storage::Row;
using orbel::storage::StorageError;
using orbel::storage::testing_support::ok;
using orbel::storage::testing_support::TempDir;

// This is 2024-05-01T10:00:00 UTC plus 123456789 nanoseconds. The nonzero digits down to the last
// place would reveal a stamp cut to milliseconds.
const Timestamp kNow = Timestamp::from_unix_nanos(1'714'557'600'123'456'789);
// For the opens whose stamps no test reads.
const orbel::core::SystemClock kSystemClock{};
constexpr std::string_view kNowText = "2024-05-01T10:00:00.123456789Z";

// A database file as an older build left it: steps 0 .. version-1 and that user_version.
void make_database_at(const std::string& path, std::uint32_t version) {
  // Closed when the helper returns, so the later open finds no other connection on the file. With
  // version 0 no step runs.
  auto conn = Connection::open(path);
  ASSERT_TRUE(ok(conn));
  ASSERT_TRUE(ok(conn->set_foreign_keys(true)));
  ASSERT_TRUE(ok(orbel::storage::migration_steps::run_migration_steps(*conn, 0, version)));
  ASSERT_TRUE(ok(conn->set_user_version(version)));
}

// A failed query is recorded as a test failure and answered with an empty string, so the calling
// comparison can go on without reading an error as a value.
std::string text_of(Connection& conn, std::string_view sql) {
  auto value = conn.query_one(sql, {}, [](const Row& row) { return row.column_text(0); });
  EXPECT_TRUE(ok(value)) << sql;
  return value ? *value : std::string();
}

// The -1 for a failed query cannot be mistaken for a row count.
std::int64_t int_of(Connection& conn, std::string_view sql) {
  auto value = conn.query_one(sql, {}, [](const Row& row) { return row.column_i64(0); });
  EXPECT_TRUE(ok(value)) << sql;
  return value ? *value : -1;
}

// Every schema object with its SQL, the internal ones left out.
std::set<std::string> schema_of(Connection& conn) {
  // The SQL text is part of each entry, so a table with a differing definition counts as a
  // difference, while the set ignores creation order. The coalesce matters because joining a NULL
  // sql would make the whole string NULL. The underscore is escaped since LIKE treats it as a
  // wildcard.
  auto rows = conn.query_all(
      "SELECT type || ' ' || name || ' ' || tbl_name || ' ' || coalesce(sql, '') FROM "
      "sqlite_schema WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'",
      {}, [](const Row& row) { return row.column_text(0); });
  EXPECT_TRUE(ok(rows));
  return rows ? std::set<std::string>(rows->begin(), rows->end()) : std::set<std::string>();
}

// Returns bare file names, in whatever order the directory lists them.
std::vector<std::string> backups_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".bak")) names.push_back(name);
  }
  return names;
}

TEST(OpenWorkspaceDatabase, NewFileGetsCurrentSchemaPragmasAndDefaults) {
  TempDir dir;
  FakeClock clock(kNow);
  auto repo = orbel::storage::open_workspace_database(dir / "workspace.sqlite3", true, clock);
  ASSERT_TRUE(ok(repo));
  // A new file has nothing to preserve, so no backup is made although the schema goes through the
  // migrations.
  EXPECT_FALSE(repo->pre_migration_backup_path().has_value());
  EXPECT_TRUE(backups_in(dir / "").empty());
  EXPECT_EQ(*orbel::storage::read_user_version(*repo), 30u);

  Connection& conn = repo->connection();
  // WAL mode is stored in the file, but synchronous, foreign_keys and busy_timeout belong to the
  // connection, so opening has to set them each time.
  EXPECT_EQ(text_of(conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(int_of(conn, "PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(int_of(conn, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(int_of(conn, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(int_of(conn, "PRAGMA journal_size_limit"), orbel::storage::kJournalSizeLimitBytes);

  const auto& ids = repo->defaults();
  // A UUID in text form is 36 characters long, hyphens included.
  for (const std::string* id : {&ids.workspace_id, &ids.device_id, &ids.inbox_document_id}) {
    EXPECT_EQ(id->size(), 36u);
  }
  EXPECT_EQ(text_of(conn, "SELECT name || '|' || is_default || '|' || sync_status || '|' || "
                          "created_at || '|' || updated_at FROM workspaces"),
            "My Workspace|1|local|" + std::string(kNowText) + "|" + std::string(kNowText));
  EXPECT_EQ(text_of(conn, "SELECT name || '|' || is_default || '|' || created_at FROM devices"),
            "This Device|1|" + std::string(kNowText));
  // The parent and notebook are tested with IS NULL because joining a NULL would turn the whole
  // string into NULL. The status is stored as JSON, which is why its quotes appear in the expected
  // text.
  EXPECT_EQ(text_of(conn, "SELECT title || '|' || revision || '|' || status_json || '|' || "
                          "is_inbox || '|' || is_favorite || '|' || (parent_document_id IS NULL) "
                          "|| '|' || (notebook_id IS NULL) || '|' || created_at FROM documents"),
            "快速记录|0|\"active\"|1|0|1|1|" + std::string(kNowText));
  EXPECT_EQ(text_of(conn, "SELECT workspace_id FROM documents"), ids.workspace_id);

  // One empty paragraph, hashed like any new block.
  orbel::core::BlockContent empty;
  // Only the kind is set; the rest keeps its defaults, so block_hash gives the value expected for
  // a block with no content.
  empty.kind = orbel::core::BlockKind::Paragraph;
  EXPECT_EQ(text_of(conn, "SELECT document_id || '|' || position || '|' || kind_json || '|' || "
                          "content || '|' || properties_json || '|' || version || '|' || "
                          "content_hash || '|' || (original_markdown IS NULL) || '|' || "
                          "(markdown_source IS NULL) || '|' || (body_json IS NULL) || '|' || "
                          "created_at FROM blocks"),
            ids.inbox_document_id + "|0|\"paragraph\"||{}|1|" + orbel::core::block_hash(empty) +
                "|1|1|1|" + std::string(kNowText));
  // The new Inbox and its block are indexed like any active document.
  EXPECT_EQ(int_of(conn, "SELECT count(*) FROM workspace_search"), 2);
}

TEST(OpenWorkspaceDatabase, ReopeningTakesNoBackupAndKeepsTheDefaults) {
  TempDir dir;
  const std::string path = dir / "workspace.sqlite3";
  orbel::storage::DefaultRecordIds first;
  {
    auto repo = orbel::storage::open_workspace_database(path, true, kSystemClock);
    ASSERT_TRUE(ok(repo));
    // Copied out because the first repository is closed at the end of this block, before the file
    // is opened again.
    first = repo->defaults();
  }
  auto repo = orbel::storage::open_workspace_database(path, true, kSystemClock);
  ASSERT_TRUE(ok(repo));
  EXPECT_EQ(repo->defaults(), first);
  EXPECT_FALSE(repo->pre_migration_backup_path().has_value());
  EXPECT_TRUE(backups_in(dir / "").empty());
  // A single block shows that no second Inbox was created.
  EXPECT_EQ(int_of(repo->connection(), "SELECT count(*) FROM blocks"), 1);
}

TEST(OpenWorkspaceDatabase, MigratesEachOlderVersionToTheSameSchema) {
  TempDir fresh_dir;
  auto fresh =
      orbel::storage::open_workspace_database(fresh_dir / "workspace.sqlite3", true, kSystemClock);
  ASSERT_TRUE(ok(fresh));
  // The schema of a brand-new file is the yardstick, so no expected SQL has to be kept in the
  // test.
  const std::set<std::string> current = schema_of(fresh->connection());

  for (std::uint32_t version : {0u, 1u, 2u, 10u, 12u, 14u, 20u, 25u, 26u, 27u, 28u}) {
    SCOPED_TRACE(version);
    TempDir dir;
    const std::string path = dir / "workspace.sqlite3";
    make_database_at(path, version);
    auto repo = orbel::storage::open_workspace_database(path, true, kSystemClock);
    ASSERT_TRUE(ok(repo));
    EXPECT_EQ(*orbel::storage::read_user_version(*repo), 30u);
    EXPECT_EQ(schema_of(repo->connection()), current);

    const auto names = backups_in(dir / "");
    // A file at version 0 is handled like a new one and gets no backup.
    if (version == 0) {
      EXPECT_TRUE(names.empty());
      EXPECT_FALSE(repo->pre_migration_backup_path().has_value());
      continue;
    }
    ASSERT_EQ(names.size(), 1u);
    // The version in the name is the one before migrating, so a file from version 10 gives
    // workspace.sqlite3.pre-migration-v10- followed by the UUID and .bak.
    const std::string prefix = "workspace.sqlite3.pre-migration-v" + std::to_string(version) + "-";
    ASSERT_TRUE(names[0].starts_with(prefix)) << names[0];
    // The 4 is the length of .bak. For version 10 the prefix has 36 characters and the whole name
    // 76, which leaves 76 - 36 - 4 = 36 for the UUID.
    const std::string uuid = names[0].substr(prefix.size(), names[0].size() - prefix.size() - 4);
    EXPECT_EQ(uuid.size(), 36u);
    // In the 8-4-4-4-12 layout the version digit follows two groups and two hyphens, at index 8 +
    // 1 + 4 + 1 = 14.
    EXPECT_EQ(uuid[14], '7');  // a version 7 UUID
    EXPECT_EQ(repo->pre_migration_backup_path(), dir / names[0]);

    // The backup is the database as it was before migrating.
    auto backup = Connection::open(dir / names[0], orbel::storage::OpenMode::ReadOnly);
    ASSERT_TRUE(ok(backup));
    EXPECT_EQ(*backup->user_version(), version);
  }
}

TEST(OpenWorkspaceDatabase, NewerSchemaIsRefusedAndTheFileLeftAlone) {
  TempDir dir;
  const std::string path = dir / "workspace.sqlite3";
  {
    auto conn = Connection::open(path);
    ASSERT_TRUE(ok(conn));
    ASSERT_TRUE(ok(conn->execute("CREATE TABLE later_feature (x INTEGER)")));
    // One above the supported version 30, so this is the nearest version that has to be refused.
    ASSERT_TRUE(ok(conn->set_user_version(31)));
  }
  auto repo = orbel::storage::open_workspace_database(path, true, kSystemClock);
  ASSERT_FALSE(repo.has_value());
  EXPECT_EQ(repo.error(), StorageError::unsupported_schema(31, 30));
  EXPECT_EQ(repo.error().to_string(),
            "database schema version 31 is newer than supported version 30");
  // The refusal comes before any backup is taken.
  EXPECT_TRUE(backups_in(dir / "").empty());
  // The schema and version are as they were (only the journal mode, set before the version is
  // read, may have changed the header).
  auto conn = Connection::open(path);
  ASSERT_TRUE(ok(conn));
  EXPECT_EQ(*conn->user_version(), 31u);
  // The query lists every schema object, so a table created by a migration would show up next to
  // later_feature.
  EXPECT_EQ(text_of(*conn, "SELECT group_concat(name) FROM sqlite_schema"), "later_feature");
}

TEST(OpenWorkspaceDatabase, FailedStepKeepsTheOldVersionAndTheBackup) {
  TempDir dir;
  const std::string path = dir / "workspace.sqlite3";
  make_database_at(path, 10);
  {
    // Step 17 creates this table without IF NOT EXISTS, so the migration stops there.
    auto conn = Connection::open(path);
    ASSERT_TRUE(ok(conn));
    // Planted after the file was brought to version 10, so steps 10 to 16 can run before step 17
    // clashes with it.
    ASSERT_TRUE(ok(conn->execute("CREATE TABLE source_cloud_mirrors (x INTEGER)")));
  }
  auto repo = orbel::storage::open_workspace_database(path, true, kSystemClock);
  ASSERT_FALSE(repo.has_value());
  EXPECT_EQ(repo.error().kind, StorageError::Kind::Sqlite);
  EXPECT_NE(repo.error().sqlite.message.find("already exists"), std::string::npos)
      << repo.error().to_string();

  auto conn = Connection::open(path);
  ASSERT_TRUE(ok(conn));
  // The version is still 10, not 17: the steps that succeeded before the failing one are undone
  // with it, so a later open starts again from the old schema.
  EXPECT_EQ(*conn->user_version(), 10u);
  // Nothing of steps 10 to 16 remains.
  EXPECT_EQ(int_of(*conn, "SELECT count(*) FROM sqlite_schema WHERE name IN "
                          "('task_resource_selections', 'document_unread_markers', "
                          "'task_scope_requests', 'notebooks', 'purged_documents', "
                          "'source_files_removed_from_library')"),
            0);
  // The backup was taken before the first step and is kept when the migration fails.
  EXPECT_EQ(backups_in(dir / "").size(), 1u);
}

TEST(OpenWorkspaceDatabase, PathsSQLiteCannotTakeAreDatabaseErrors) {
  struct Case {
    std::string path;
    orbel::storage::SqliteErrorKind kind;
  };
  // The first path needs its length of 16 given, 6 characters, the NUL and 9 more, or the string
  // would end at the NUL. The second is not valid UTF-8, and the third is refused for being
  // relative.
  const Case cases[] = {
      {std::string("/tmp/a\0b.sqlite3", 16), orbel::storage::SqliteErrorKind::NulInText},
      {"/tmp/\xff\xfe.sqlite3", orbel::storage::SqliteErrorKind::InvalidPath},
      {"relative.sqlite3", orbel::storage::SqliteErrorKind::InvalidPath},
  };
  for (const Case& c : cases) {
    auto repo = orbel::storage::open_workspace_database(c.path, true, kSystemClock);
    ASSERT_FALSE(repo.has_value());
    EXPECT_EQ(repo.error().kind, StorageError::Kind::Sqlite);
    EXPECT_EQ(repo.error().sqlite.kind, c.kind);
  }
}

// Memory databases start from one migrated copy: each must still be a database of its own with
// the schema a new file gets, its Inbox indexed.
TEST(OpenMemoryDatabase, EachCallIsIndependentWithTheSchemaOfANewFile) {
  auto a = orbel::storage::open_memory_database(kSystemClock);
  auto b = orbel::storage::open_memory_database(kSystemClock);
  ASSERT_TRUE(ok(a));
  ASSERT_TRUE(ok(b));
  // Differing ids show that default records are made for each database rather than copied along
  // with the schema.
  EXPECT_NE(a->default_workspace_id(), b->default_workspace_id());
  EXPECT_EQ(*orbel::storage::read_user_version(*a), 30u);
  // Changing a while b is already open would reveal storage shared between the two.
  ASSERT_TRUE(ok(a->connection().execute(
      "UPDATE workspaces SET name = 'A' WHERE id = ?1", {a->default_workspace_id()})));
  ASSERT_TRUE(ok(a->connection().execute("DELETE FROM blocks")));
  EXPECT_EQ(text_of(b->connection(), "SELECT name FROM workspaces"), "My Workspace");
  EXPECT_EQ(int_of(b->connection(), "SELECT count(*) FROM blocks"), 1);
  EXPECT_EQ(int_of(b->connection(), "SELECT count(*) FROM workspace_search"), 2);
  EXPECT_EQ(int_of(a->connection(), "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(int_of(a->connection(), "PRAGMA busy_timeout"), 5000);

  TempDir dir;
  auto file = orbel::storage::open_workspace_database(dir / "workspace.sqlite3", true, kSystemClock);
  ASSERT_TRUE(ok(file));
  EXPECT_EQ(schema_of(b->connection()), schema_of(file->connection()));
  // Opened after a was changed, so it also shows that those edits did not reach the copy that new
  // databases start from.
  auto c = orbel::storage::open_memory_database(kSystemClock);
  ASSERT_TRUE(ok(c));
  EXPECT_EQ(schema_of(c->connection()), schema_of(file->connection()));
  EXPECT_EQ(int_of(c->connection(), "SELECT count(*) FROM documents"), 1);
}

TEST(EnsureRecordExists, AnswersByTable) {
  auto repo = orbel::storage::open_memory_database(kSystemClock);
  ASSERT_TRUE(ok(repo));
  Connection& conn = repo->connection();
  EXPECT_TRUE(ok(orbel::storage::ensure_record_exists(conn, "devices", repo->default_device_id())));
  EXPECT_TRUE(
      ok(orbel::storage::ensure_record_exists(conn, "workspaces", repo->default_workspace_id())));

  // The table is named in the plural, but the error speaks of a single device.
  auto missing = orbel::storage::ensure_record_exists(conn, "devices", "d-404");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "device d-404 was not found");
  // A real id from the wrong table is still not found, because the lookup goes to the named table.
  missing = orbel::storage::ensure_record_exists(conn, "workspaces", repo->default_device_id());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), StorageError::not_found("workspace", repo->default_device_id()));

  // The notebooks table exists in the schema, yet it is refused: the check knows a fixed set of
  // tables, and others are an error rather than a missing record.
  auto other = orbel::storage::ensure_record_exists(conn, "notebooks", "n1");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), StorageError::invalid_data("unsupported existence check"));
}

// Stops after the migrations, leaving the tables without default records, so that a test can call
// ensure_default_records for the first time itself. A database from open_memory_database would
// already contain them.
class DefaultRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = Connection::open(":memory:");
    ASSERT_TRUE(ok(conn));
    conn_.emplace(std::move(*conn));
    ASSERT_TRUE(ok(conn_->set_foreign_keys(true)));
    ASSERT_TRUE(ok(orbel::storage::run_migrations(*conn_)));
  }
  Connection& conn() { return *conn_; }
  // Meant for statements that must succeed. A failure ends this helper and fails the test, but the
  // test body carries on.
  void exec(std::string_view sql) { ASSERT_TRUE(ok(conn().execute(sql))) << sql; }

  FakeClock clock_{kNow};
  std::optional<Connection> conn_;
};

TEST_F(DefaultRecords, KeepExistingRecordsAndOnlyFixTheDefaultFlags) {
  // The rows are inserted in the reverse of the expected order, and w-b and w-a share a
  // created_at. Picking w-a therefore needs both the time and the id, not the insertion order.
  exec("INSERT INTO workspaces (id, name, is_default, created_at, updated_at) VALUES "
       "('w-late', 'Later', 0, '2024-02-01T00:00:00.000000000Z', 'x'), "
       "('w-b', 'Renamed', 0, '2024-01-01T00:00:00.000000000Z', 'x'), "
       "('w-a', 'Twin', 0, '2024-01-01T00:00:00.000000000Z', 'x')");
  // This Inbox belongs to the workspace that will not become the default.
  exec("INSERT INTO documents (id, workspace_id, title, status_json, is_inbox, created_at, "
       "updated_at) VALUES ('inbox-late', 'w-late', 'Inbox', '\"active\"', 1, 'x', 'x')");
  exec("INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, "
       "content_hash, version, created_at, updated_at) VALUES ('b0', 'inbox-late', 0, "
       "'\"paragraph\"', 'kept', '{}', 'h', 1, 'x', 'x')");

  auto ids = orbel::storage::ensure_default_records(conn(), clock_);
  ASSERT_TRUE(ok(ids));
  // The earliest workspace wins, ties broken by id; its name is kept.
  EXPECT_EQ(ids->workspace_id, "w-a");
  // Names are unchanged and exactly one flag is set. The inner ORDER BY fixes the order in which
  // group_concat sees the rows.
  EXPECT_EQ(text_of(conn(), "SELECT group_concat(id || '=' || is_default || ':' || name, ',') "
                            "FROM (SELECT * FROM workspaces ORDER BY id)"),
            "w-a=1:Twin,w-b=0:Renamed,w-late=0:Later");
  // An Inbox of another workspace does not count: the default workspace gets its own.
  EXPECT_NE(ids->inbox_document_id, "inbox-late");
  // One is the planted inbox-late, the other was made for w-a.
  EXPECT_EQ(int_of(conn(), "SELECT count(*) FROM documents WHERE is_inbox = 1"), 2);
  EXPECT_EQ(text_of(conn(), "SELECT content FROM blocks WHERE id = 'b0'"), "kept");

  // A second run answers the same ids and writes nothing new.
  const std::string before = text_of(
      conn(), "SELECT group_concat(id || title || revision || updated_at) FROM documents");
  // Moves time on, so an updated_at written again by the second run would differ.
  clock_.advance(1'000'000'000);
  auto again = orbel::storage::ensure_default_records(conn(), clock_);
  ASSERT_TRUE(ok(again));
  EXPECT_EQ(*again, *ids);
  EXPECT_EQ(text_of(conn(), "SELECT group_concat(id || title || revision || updated_at) FROM "
                            "documents"),
            before);
  // The two blocks are the planted b0 and the one created with the new Inbox.
  EXPECT_EQ(int_of(conn(), "SELECT count(*) FROM blocks"), 2);
  EXPECT_EQ(int_of(conn(), "SELECT count(*) FROM devices"), 1);
}

TEST_F(DefaultRecords, AnExistingInboxIsLeftAsTheUserMadeIt) {
  auto ids = orbel::storage::ensure_default_records(conn(), clock_);
  ASSERT_TRUE(ok(ids));
  // With the title, revision and block changed, the Inbox can no longer be recognised by its
  // starting content, so finding it again must rest on something else.
  exec("UPDATE documents SET title = 'My notes', revision = 4");
  exec("UPDATE blocks SET content = 'edited', version = 3");
  auto again = orbel::storage::ensure_default_records(conn(), clock_);
  ASSERT_TRUE(ok(again));
  EXPECT_EQ(again->inbox_document_id, ids->inbox_document_id);
  // Title and revision are joined without a separator, so this reads as My notes followed by
  // revision 4.
  EXPECT_EQ(text_of(conn(), "SELECT title || revision FROM documents"), "My notes4");
  EXPECT_EQ(text_of(conn(), "SELECT content || version FROM blocks"), "edited3");
}

TEST_F(DefaultRecords, AFailureLeavesNothingBehind) {
  // A trigger that refuses the Inbox's block makes the last statement fail.
  exec("CREATE TEMP TRIGGER refuse_blocks BEFORE INSERT ON blocks BEGIN "
       "SELECT RAISE(ABORT, 'no blocks today'); END");
  // The workspace, device and Inbox document are written before the block is refused, so they are
  // what a rollback has to remove.
  auto ids = orbel::storage::ensure_default_records(conn(), clock_);
  ASSERT_FALSE(ids.has_value());
  EXPECT_EQ(ids.error().kind, StorageError::Kind::Sqlite);
  EXPECT_EQ(ids.error().sqlite.message, "no blocks today");
  // Counts cannot be negative, so a sum of 0 means that all three tables are empty.
  EXPECT_EQ(int_of(conn(), "SELECT (SELECT count(*) FROM workspaces) + (SELECT count(*) FROM "
                           "devices) + (SELECT count(*) FROM documents)"),
            0);
}

// A second connection (as the document agent keeps) may commit between this connection's read
// and write; the write transactions wait for its lock instead of failing at once.
TEST(OpenWorkspaceDatabase, TwoConnectionsOnOneFileWaitForEachOther) {
  TempDir dir;
  const std::string path = dir / "workspace.sqlite3";
  auto first = orbel::storage::open_workspace_database(path, true, kSystemClock);
  ASSERT_TRUE(ok(first));
  // Opened with false, as a second user of the file, so it does not run the startup recoveries.
  auto second = orbel::storage::open_workspace_database(path, false, kSystemClock);
  ASSERT_TRUE(ok(second));
  EXPECT_EQ(second->defaults(), first->defaults());

  // Immediate mode takes the write lock right away, before the update, so the first connection is
  // certain to find it held.
  auto held = second->connection().transaction(orbel::storage::TransactionMode::Immediate);
  ASSERT_TRUE(ok(held));
  ASSERT_TRUE(ok(second->connection().execute("UPDATE devices SET name = 'Agent side'")));
  // The lock is given up after 150 ms, far below the busy timeout of 5000 ms. Until the join
  // below, this thread alone uses the second connection.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(ok(held->commit()));
  });
  FakeClock clock(kNow);
  // Starts while the lock is still held and has to wait for the commit to do its writing.
  auto ids = orbel::storage::ensure_default_records(first->connection(), clock);
  // Joined before the next ASSERT, because a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the program.
  releaser.join();
  ASSERT_TRUE(ok(ids));
  EXPECT_EQ(*ids, first->defaults());
  // The name committed by the other connection is still there, so ensuring the defaults did not
  // write over it.
  EXPECT_EQ(text_of(first->connection(), "SELECT name FROM devices"), "Agent side");
}

}  // namespace

namespace {

TEST(OpenWorkspaceDatabase, StartupRecoveryFailsInterruptedParsesOnlyWhenAsked) {
  TempDir dir;
  const std::string path = dir / "workspace.sqlite3";
  std::string workspace;
  {
    auto repo = orbel::storage::open_workspace_database(path, true, kSystemClock);
    ASSERT_TRUE(ok(repo));
    workspace = repo->default_workspace_id();
    // Stands in for a content hash of 64 characters; the same text serves the files and the chunk.
    const std::string hash(64, 'a');
    // Plants an interrupted parse with one chunk, and a pending file that must stay untouched.
    // Neither file belongs to a task, so the recovery's exception for task files does not apply.
    for (const char* sql : {
             "INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, "
             "format, byte_size, content_hash, modified_at, lifecycle, parse_status, local_path, "
             "created_at, updated_at) VALUES ('s-parsing', ?1, 'a.pdf', 'application/pdf', "
             "'pdf', 10, ?2, 't', 'workspace_knowledge', 'parsing', 'sources/a.pdf', 't', 't')",
             "INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, "
             "format, byte_size, content_hash, modified_at, lifecycle, parse_status, local_path, "
             "created_at, updated_at) VALUES ('s-pending', ?1, 'b.txt', 'text/plain', 'text', 10, "
             "?2, 't', 'workspace_knowledge', 'pending', 'sources/b.txt', 't', 't')",
             "INSERT INTO source_chunks (chunk_id, source_file_id, ordinal, text, content_hash) "
             "VALUES ('c1', 's-parsing', 0, 'half parsed', ?2)",
         }) {
      // The chunk insert names only ?2, but SQLite counts parameters up to the highest number, so
      // the same two values can be bound to all three statements.
      ASSERT_TRUE(ok(repo->connection().execute(sql, {workspace, hash}))) << sql;
    }
  }
  {
    // The document agent's own connection runs no recovery.
    auto repo = orbel::storage::open_workspace_database(path, false, kSystemClock);
    ASSERT_TRUE(ok(repo));
    EXPECT_EQ(text_of(repo->connection(),
                      "SELECT parse_status FROM source_files WHERE source_file_id = 's-parsing'"),
              "parsing");
  }
  // A fixed clock makes the recovery's stamp predictable, while rows it leaves alone keep their
  // planted 't'.
  FakeClock clock(kNow);
  auto repo = orbel::storage::open_workspace_database(path, true, clock);
  ASSERT_TRUE(ok(repo));
  // The interrupted file is failed with its message and the new time. The pending one still has
  // its status, no error, shown as a dash, and its old time.
  EXPECT_EQ(text_of(repo->connection(),
                    "SELECT group_concat(source_file_id || ':' || parse_status || ':' || "
                    "coalesce(parse_error, '-') || ':' || updated_at, '|') FROM (SELECT * FROM "
                    "source_files ORDER BY source_file_id)"),
            "s-parsing:failed:上次解析因应用退出而中断，请重试:" + std::string(kNowText) +
                "|s-pending:pending:-:t");
  EXPECT_EQ(int_of(repo->connection(), "SELECT count(*) FROM source_chunks"), 0);
  // Its search rows went with the chunks.
  EXPECT_EQ(int_of(repo->connection(),
                   "SELECT count(*) FROM workspace_search WHERE result_kind = 'source_chunk'"),
            0);
}

}  // namespace
