// Storage failures as command errors, and the reasons that name them in diagnostics.

#include "diagnostics/storage_error_mapping.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>

#include "app/startup_failure.hpp"
#include "shared/commands_test_support.hpp"

namespace orbel::desktop::commands {
namespace {

using storage::StorageError;
using testing::recorded_diagnostics;

// Makes a failure from a primary or extended SQLite code. The text is the same for each code, so
// only the code can decide the outcome.
StorageError sqlite(int extended_code) { return storage::sqlite_failure(extended_code, "x"); }

// Makes a failure with only the kind and a message set and the other fields left at their
// defaults, for errors that are told apart by kind and not by a SQLite code.
StorageError api_failure(storage::SqliteErrorKind kind) {
  storage::SqliteError error;
  error.kind = kind;
  error.message = "no row";
  return error;
}

// The message is given without the id suffix, which is added to the expectation only where the
// diagnostic flag is set. The reason is checked in each case, also where no event is recorded.
struct MappingCase {
  const char* label;
  StorageError error;
  std::string_view code;
  std::string_view message;
  bool diagnostic;
  std::string_view reason;
};

TEST(MapStorageError, EachKindHasItsCodeMessageAndDiagnosticRule) {
  const std::string_view local = "本地数据操作未完成，请重试。";
  const std::string_view invalid = "文档内容已发生变化或数据无效，请刷新后重试。";
  // Failures of SQLite, serialization and the schema version are recorded and get an id; the
  // others have an outcome the user can act on and leave no event. An existing entity shares the
  // general code and text but has no diagnostic. The scope of a too large context is compared
  // exactly, so "Workspace" and "workspace " both fall through to the document texts.
  const std::vector<MappingCase> cases = {
      {"busy", sqlite(SQLITE_BUSY), "LOCAL_STORAGE_ERROR", local, true, "sqlite_locking_failure"},
      {"extended busy", sqlite(SQLITE_BUSY_SNAPSHOT), "LOCAL_STORAGE_ERROR", local, true,
       "sqlite_locking_failure"},
      {"no row", api_failure(storage::SqliteErrorKind::NoRows), "LOCAL_STORAGE_ERROR", local, true,
       "sqlite_api_failure"},
      {"serialization", StorageError(core::JsonError::custom("bad")), "LOCAL_STORAGE_ERROR", local,
       true, "serialization_failure"},
      {"unsupported schema", StorageError::unsupported_schema(30, 26), "UNSUPPORTED_SCHEMA",
       "本地数据由更新版本的 Kez Orbel 创建，请升级应用后重试。", true, "unsupported_schema"},
      {"not found", StorageError::not_found("document", "d1"), "NOT_FOUND",
       "找不到目标文档或内容，请刷新后重试。", false, "entity_not_found"},
      {"already exists", StorageError::already_exists("document", "d1"), "LOCAL_STORAGE_ERROR",
       local, false, "entity_already_exists"},
      {"change id collision", StorageError::change_id_collision("c1"), "CHANGE_ID_COLLISION",
       "检测到重复的本地更改，请重试。", false, "change_id_collision"},
      {"revision conflict", StorageError::revision_conflict("d1", 3, 5), "REVISION_CONFLICT",
       "文档已发生变化，请刷新后重试。", false, "revision_conflict"},
      {"not latest change", StorageError::not_latest_change("c1", "c2"), "NOT_LATEST_CHANGE",
       "只能撤销最近一次更改。", false, "not_latest_change"},
      {"nothing to undo", StorageError::nothing_to_undo("d1"), "NOTHING_TO_UNDO",
       "当前文档没有可撤销的更改。", false, "nothing_to_undo"},
      {"invalid task state", StorageError::invalid_task_state("t1", "cancel", "done"),
       "INVALID_TASK_STATE", "当前任务状态不支持这项操作。", false, "invalid_task_state"},
      {"proposal mismatch", StorageError::proposal_task_mismatch("t1", "p1"),
       "PROPOSAL_TASK_MISMATCH", "这项修改不属于当前任务。", false, "proposal_task_mismatch"},
      {"workspace context", StorageError::task_context_too_large("workspace"),
       "WORKSPACE_CONTEXT_TOO_LARGE", "工作区任务读取的内容超过本地上限。", false,
       "task_context_too_large"},
      {"document context", StorageError::task_context_too_large("document"),
       "DOCUMENT_CONTEXT_TOO_LARGE", "当前文档内容超过本地 Agent 上限。", false,
       "task_context_too_large"},
      {"capitalised workspace", StorageError::task_context_too_large("Workspace"),
       "DOCUMENT_CONTEXT_TOO_LARGE", "当前文档内容超过本地 Agent 上限。", false,
       "task_context_too_large"},
      {"workspace with a blank", StorageError::task_context_too_large("workspace "),
       "DOCUMENT_CONTEXT_TOO_LARGE", "当前文档内容超过本地 Agent 上限。", false,
       "task_context_too_large"},
      {"message too large", StorageError::task_message_too_large(), "TASK_MESSAGE_TOO_LARGE",
       "任务指令或历史消息超过本地上限。", false, "task_message_too_large"},
      {"invalid data", StorageError::invalid_data("profile kind"), "INVALID_CHANGE", invalid,
       false, "invalid_persisted_data"},
      {"domain", StorageError(core::DomainError{}), "INVALID_CHANGE", invalid, false,
       "domain_validation_failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The reason is asked for on its own first, as it exists for each failure, whether or not the
    // mapping records anything.
    EXPECT_EQ(storage_error_reason(c.error), c.reason);
    CommandError mapped;
    const auto events = recorded_diagnostics([&] { mapped = map_storage_error(c.error); });
    EXPECT_EQ(mapped.code, c.code);
    // Without a diagnostic the message must match exactly, which also rules out a stray suffix
    // with an empty id.
    if (!c.diagnostic) {
      EXPECT_TRUE(events.empty());
      EXPECT_FALSE(mapped.diagnostic_id.has_value());
      EXPECT_EQ(mapped.message, c.message);
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(mapped.diagnostic_id.has_value());
    EXPECT_EQ(*mapped.diagnostic_id, events[0].diagnostic_id);
    EXPECT_EQ(mapped.message,
              std::string(c.message) + "（诊断编号：" + *mapped.diagnostic_id + "）");
    EXPECT_EQ(events[0].category, "storage");
    // The event is named by the same reason that was checked above, so the two functions can't
    // drift apart unnoticed.
    EXPECT_EQ(events[0].event_code, c.reason);
    EXPECT_EQ(events[0].source, diagnostics::DiagnosticSource::NativeCommand);
    // The event repeats the code the user was shown, which ties a report from the user to the
    // recorded failure.
    EXPECT_EQ(events[0].user_facing_code, c.code);
  }
}

// A search stopped at its CPU bound (SQLITE_INTERRUPT) is named as such; every other failure of a
// search maps as any storage failure does.
TEST(MapSearchStorageError, NamesTheBackstopAndMapsTheRestAsUsual) {
  struct Case {
    const char* label;
    StorageError error;
    std::string_view code;
    std::optional<std::string_view> reason;  // none: no diagnostic
  };
  // Only the interrupted statement is special: the search mapping names it search_time_limit,
  // while the general reason for the same SQLite code is sqlite_failure. The user sees the same
  // code and text either way; the difference shows in the diagnostic alone.
  const Case cases[] = {
      {"stopped at the bound", sqlite(SQLITE_INTERRUPT), "LOCAL_STORAGE_ERROR",
       "search_time_limit"},
      {"corrupt file", sqlite(SQLITE_CORRUPT), "LOCAL_STORAGE_ERROR", "sqlite_database_corrupt"},
      {"unknown workspace", StorageError::not_found("workspace", "w"), "NOT_FOUND", std::nullopt},
      {"query too long", StorageError::invalid_data("too long"), "INVALID_CHANGE", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CommandError mapped;
    const auto events = recorded_diagnostics([&] { mapped = map_search_storage_error(c.error); });
    EXPECT_EQ(mapped.code, c.code);
    // These cases must stay silent, so there is no event to look into.
    if (!c.reason) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    // One expected text serves both recorded cases, because both carry the general storage code.
    EXPECT_EQ(mapped.message, "本地数据操作未完成，请重试。（诊断编号：" + events[0].diagnostic_id + "）");
    EXPECT_EQ(events[0].category, "storage");
    EXPECT_EQ(events[0].event_code, *c.reason);
    EXPECT_EQ(events[0].user_facing_code, "LOCAL_STORAGE_ERROR");
  }
}

TEST(StorageErrorReason, SqliteFailuresByTheirPrimaryCode) {
  struct Case {
    int code;
    std::string_view reason;
  };
  // An extended code keeps its primary code in the low byte, and only that byte decides: 266 is
  // 256 + 10, and 10 is SQLITE_IOERR. Codes without a group of their own end in sqlite_failure,
  // and so does 99, which is no SQLite result code.
  const std::vector<Case> cases = {
      {SQLITE_PERM, "sqlite_permission_denied"},
      {SQLITE_READONLY, "sqlite_permission_denied"},
      {SQLITE_AUTH, "sqlite_permission_denied"},
      {SQLITE_BUSY, "sqlite_locking_failure"},
      {SQLITE_LOCKED, "sqlite_locking_failure"},
      {SQLITE_PROTOCOL, "sqlite_locking_failure"},
      {SQLITE_NOMEM, "sqlite_resource_limit"},
      {SQLITE_TOOBIG, "sqlite_resource_limit"},
      {SQLITE_IOERR, "sqlite_io_failure"},
      {SQLITE_IOERR_READ, "sqlite_io_failure"},  // 266: classified by its low byte
      {SQLITE_CANTOPEN, "sqlite_io_failure"},
      {SQLITE_CORRUPT, "sqlite_database_corrupt"},
      {SQLITE_NOTADB, "sqlite_database_corrupt"},
      {SQLITE_FULL, "sqlite_disk_full"},
      {SQLITE_SCHEMA, "sqlite_schema_changed"},
      {SQLITE_CONSTRAINT, "sqlite_constraint_violation"},
      {SQLITE_CONSTRAINT_TRIGGER, "sqlite_constraint_violation"},
      {SQLITE_ERROR, "sqlite_failure"},
      {SQLITE_INTERNAL, "sqlite_failure"},
      {SQLITE_ABORT, "sqlite_failure"},
      {SQLITE_INTERRUPT, "sqlite_failure"},
      {SQLITE_MISUSE, "sqlite_failure"},
      {SQLITE_RANGE, "sqlite_failure"},
      {99, "sqlite_failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(storage_error_reason(sqlite(c.code)), c.reason);
  }
  // Pins the two numbers the classification is traced with: 517 is 2 * 256 + 5, and 5 is
  // SQLITE_BUSY.
  EXPECT_EQ(SQLITE_IOERR_READ, 266);
  EXPECT_EQ(SQLITE_BUSY_SNAPSHOT, 517);
  // These kinds come from the use of the interface and not from a SQLite result code, so they
  // share one reason.
  for (auto kind : {storage::SqliteErrorKind::NoRows, storage::SqliteErrorKind::Conversion,
                    storage::SqliteErrorKind::WrongParameterCount}) {
    EXPECT_EQ(storage_error_reason(api_failure(kind)), "sqlite_api_failure");
  }
}

// A statement text that SQLite refuses while preparing it is a fault of the program, named apart
// from a failing database; a failure while running a well-formed statement is not.
TEST(StorageErrorReason, RefusedStatementTextIsAnInterfaceFailure) {
  // A real connection is used because the position of a syntax error comes from SQLite itself.
  auto conn = storage::Connection::open(storage::Connection::kMemoryPath);
  ASSERT_TRUE(conn.has_value());
  // SQLite gives a position for syntax errors (not for every refusal, e.g. an unknown table).
  for (std::string_view sql : {"SELEC 1", "SELECT 1 1"}) {
    SCOPED_TRACE(sql);
    auto prepared = conn->prepare(sql);
    ASSERT_FALSE(prepared.has_value());
    // The position tells the cases apart. A syntax error has the primary code SQLITE_ERROR, which
    // by itself would give sqlite_failure. Zero is a valid position, as the first statement is
    // wrong from its first word, so the check must not ask for more than zero.
    EXPECT_GE(prepared.error().offset, 0);
    EXPECT_EQ(storage_error_reason(StorageError(prepared.error())), "sqlite_api_failure");
  }
  ASSERT_TRUE(conn->exec("CREATE TABLE t (x INTEGER NOT NULL)").has_value());
  // Preparing succeeds, since the statement is well formed; the NULL breaks the NOT NULL rule only
  // once it runs.
  auto insert = conn->prepare("INSERT INTO t (x) VALUES (NULL)");
  ASSERT_TRUE(insert.has_value());
  auto ran = insert->execute();
  ASSERT_FALSE(ran.has_value());
  // With -1 there is no position in the text, so the failure is classified by its code.
  EXPECT_EQ(ran.error().offset, -1);
  EXPECT_EQ(storage_error_reason(StorageError(ran.error())), "sqlite_constraint_violation");
}

TEST(StartupStorageFailure, RecordsThePhaseAndReasonAndCarriesOnlyTheId) {
  app::StartupError error;
  const auto events = recorded_diagnostics(
      [&] { error = app::startup_storage_failure(sqlite(SQLITE_BUSY)); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].category, "startup_storage");
  EXPECT_EQ(events[0].event_code, "sqlite_locking_failure");
  // No command is running during startup, so the event is marked as a background one and has no
  // code shown to a user.
  EXPECT_EQ(events[0].source, diagnostics::DiagnosticSource::NativeBackground);
  EXPECT_FALSE(events[0].user_facing_code.has_value());
  // The text names neither the phase nor the reason; the id is the only link from what the user
  // sees to the recorded event.
  EXPECT_EQ(error.text, "Kez Orbel 启动失败（诊断编号：" + events[0].diagnostic_id + "）");
}

}  // namespace
}  // namespace orbel::desktop::commands
