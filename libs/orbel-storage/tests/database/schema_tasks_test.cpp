// The task, agent-run, coverage, source, citation, cloud-mirror and local-agent tables: what
// the schema itself refuses, what it lets through, what a delete takes with it, and what the
// migration steps do to databases stopped at an older version.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "schema_fixture.hpp"
#include "../support/sqlite_test_util.hpp"

namespace orbel::storage {
namespace {

using migration_steps::run_migration_steps;
using testing::open_current_schema;
using testing::open_schema_at;
using testing_support::ok;

// 64 lowercase hex digits, and the "sha256:" form.
const std::string kHash(64, 'a');
// Differs from kHash in every digit, so writing it over a stored kHash is a real change. The
// immutability triggers let an update through when the values stay the same, as the accepted case
// that sets scope columns to themselves shows, so a test of a refusal needs this second value.
const std::string kOtherHash(64, 'c');
// Seven characters of prefix and 64 digits make 71. The cases count on that length: SQL's substr
// starts at 1, so substr('@S@', 8) drops just the prefix, substr('@S@', 9) drops the prefix and
// one digit, and substr('@S@', 1, 70) leaves 63 digits.
const std::string kSha = "sha256:" + std::string(64, 'b');

// Replaces @H@ (a plain hash), @H2@ (another one) and @S@ (a "sha256:" hash) so that the
// statements below stay readable.
std::string expand(std::string_view text) {
  std::string out;
  // Expansion makes the text longer: a three-character @H@ turns into 64 characters and @S@ into
  // 71. The extra 256 is headroom to spare reallocations, not a limit, since the string still
  // grows when a script holds more markers.
  out.reserve(text.size() + 256);
  // The loop header has no increment; the branch taken moves i past what it consumed. A new marker
  // branch must do the same or the loop never ends.
  for (std::size_t i = 0; i < text.size();) {
    // substr clamps at the end of the text, so near the end this compares a shorter piece and
    // simply fails to match. It would throw only for a position past the end, which the loop
    // condition rules out. Neither "@H2@" nor "@H@" begins with the other, so the order of the
    // tests doesn't matter.
    if (text.substr(i, 4) == "@H2@") {
      out += kOtherHash;
      i += 4;
    } else if (text.substr(i, 3) == "@H@") {
      // The hash goes to the output and i skips the marker in the input, so replaced text is never
      // scanned again.
      out += kHash;
      i += 3;
    } else if (text.substr(i, 3) == "@S@") {
      out += kSha;
      i += 3;
    } else {
      // A lone '@', or a sequence such as "@X@", ends up here and is copied character by
      // character, unchanged.
      out.push_back(text[i++]);
    }
  }
  return out;
}

// Runs a script that is meant to succeed; it may hold several statements separated by semicolons.
// ASSERT_TRUE needs a void function, and on failure it returns from here only: the calling test
// records the failure but goes on with whatever rows it has. The message prints the script before
// expansion, with its short markers.
void run(Connection& conn, std::string_view script) {
  auto done = conn.exec(expand(script));
  ASSERT_TRUE(ok(done)) << script;
}

// Returns -1 when the query fails. No test expects a negative count, so the caller's own
// comparison fails as well and a broken query can't pass for an empty table. The query isn't
// expanded, so hash markers would reach SQLite as they stand.
std::int64_t count(Connection& conn, std::string_view query) {
  auto n = conn.query_one(query, {}, [](const Row& row) { return row.column_i64(0); });
  EXPECT_TRUE(ok(n)) << query;
  return n ? *n : -1;
}

// Yields nullopt both for a NULL and for a failed query; what tells them apart is the failure that
// EXPECT_TRUE records on the way. Callers may therefore fall back to a default value without
// hiding an error.
std::optional<std::string> text_of(Connection& conn, std::string_view query) {
  auto value =
      conn.query_one(query, {}, [](const Row& row) { return row.column_optional_text(0); });
  EXPECT_TRUE(ok(value)) << query;
  return value ? *value : std::nullopt;
}

// Every row of a query, each as its columns' texts joined by '|' (NULL as "∅").
std::vector<std::string> rows_of(Connection& conn, std::string_view query) {
  // The return type is written out because "return line" alone would make the lambda return a
  // plain string, leaving no room for the error of a column that can't be read.
  auto rows = conn.query_all(query, {}, [](const Row& row) -> std::expected<std::string,
                                                                            SqliteError> {
    std::string line;
    for (int c = 0; c < row.column_count(); ++c) {
      // The bar goes before each column but the first, so a row of n columns has n - 1 bars and a
      // single-column row is just its value. The expected strings of the tests are written in this
      // form, for example "t1|d1".
      if (c > 0) line.push_back('|');
      // Choosing by the stored type, not the declared one, keeps NULL apart from an empty text:
      // the first gives "∅", the second leaves nothing between its bars.
      switch (row.column_type(c)) {
        case ColumnType::Null:
          line += "∅";
          break;
        case ColumnType::Integer:
          // The result is dereferenced without a check because the case label has just established
          // that this column holds an integer.
          line += std::to_string(*row.column_i64(c));
          break;
        default: {
          auto text = ORBEL_TRY(row.column_text(c));
          line += text;
        }
      }
    }
    return line;
  });
  EXPECT_TRUE(ok(rows)) << query;
  // A failed query gives the same empty list as a query without rows. For a test that expects no
  // rows, the EXPECT_TRUE above is therefore what reveals the failure.
  return rows ? *rows : std::vector<std::string>{};
}

// The workspace, documents and device the task tables refer to; they exist from the first
// version on.
constexpr std::string_view kBaseRows = R"sql(
INSERT INTO workspaces (id, name, is_default, created_at, updated_at)
  VALUES ('w1', 'Main', 1, 'T0', 'T0');
INSERT INTO devices (id, name, is_default, created_at, updated_at)
  VALUES ('dev1', 'This device', 1, 'T0', 'T0');
INSERT INTO documents (id, workspace_id, title, status_json, created_at, updated_at)
  VALUES ('d1', 'w1', 'First', '"active"', 'T0', 'T0'),
         ('d2', 'w1', 'Second', '"active"', 'T0', 'T0');
)sql";

// One row, at least, in every table of the current schema that these tests cover. t1 is a
// running task with a pending proposal p1, a message m1, the frozen source s1 (ready, chunks c1
// and c2) cited once, a run r1 with its bookkeeping, a byok route for attempt 1 and a platform
// one for attempt 2; t2 is its child through the approved scope request q1. s2 (chunk c3) is in
// the library but frozen by no task.
constexpr std::string_view kCurrentRows = R"sql(
INSERT INTO tasks (task_id, workspace_id, primary_document_id, scope_json, scope_hash,
    entry_point, status, created_at, updated_at)
  VALUES ('t1', 'w1', 'd1', '{"documents":["d1"]}', '@H@', 'document', 'running', 'T1', 'T1'),
         ('t2', 'w1', 'd2', '{}', '@H@', 'inline', 'queued', 'T2', 'T2');
INSERT INTO task_messages VALUES ('m1', 't1', 0, 'user', 'Tighten this', 'T1');
INSERT INTO task_proposals (proposal_id, task_id, document_id, task_attempt, proposal_json,
    status, created_at)
  VALUES ('p1', 't1', 'd1', 1, '{}', 'pending', 'T1'),
         ('p2', 't2', 'd2', 1, '{}', 'pending', 'T2');
INSERT INTO task_scope_requests VALUES
  ('q1', 't1', 'edit_blocks', 'd1', '["b1"]', NULL, 'more room', 'approved', 't2', 'T1', 'T2');
INSERT INTO task_model_routes VALUES
  ('t1', 1, 'byok', 'personal_daily_quota_exhausted', 'api.example.com', 'm-1', '@H@', 'T1'),
  ('t1', 2, 'platform', NULL, NULL, NULL, NULL, 'T1');
INSERT INTO task_session_children VALUES ('t2', 't1', 'scope_request', 'T2');

INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format, byte_size,
    content_hash, modified_at, lifecycle, parse_status, extraction_strategy, parse_error,
    local_path, chunk_count, chunk_set_hash, created_at, updated_at)
  VALUES ('s1', 'w1', 'notes.md', 'text/markdown', 'markdown', 10, '@H@', 'T0',
          'workspace_knowledge', 'ready', 'direct_context', NULL, '/s/notes.md', 2, '@H@',
          'T0', 'T0'),
         ('s2', 'w1', 'other.md', 'text/markdown', 'markdown', 10, '@H@', 'T0',
          'workspace_knowledge', 'ready', 'direct_context', NULL, '/s/other.md', 1, '@H@',
          'T0', 'T0');
INSERT INTO source_chunks VALUES
  ('c1', 's1', 0, 'Intro', 1, 'first chunk', '@H@'),
  ('c2', 's1', 1, NULL, NULL, 'second chunk', '@H@'),
  ('c3', 's2', 0, NULL, NULL, 'other chunk', '@H@');
INSERT INTO task_source_files VALUES
  ('t1', 's1', 0, '@H@', 2, '@H@', 'ready', 'available', 0, 'T1');
INSERT INTO task_citations VALUES
  ('ci1', 't1', 'p1', 's1', 'c1', NULL, 0, 'notes.md', 'Intro', 1, 'first chunk', 'T1', NULL, 1);

INSERT INTO task_runs (run_id, task_id, attempt, protocol_version, runtime_version,
    contract_json, contract_hash, state, started_at, updated_at)
  VALUES ('r1', 't1', 1, 'document-loop-v1.2', 1, '{}', '@H@', 'preparing', 'T1', 'T1');
INSERT INTO task_run_events VALUES ('e1', 'r1', 0, 'run_created', '{}', 'T1');
INSERT INTO task_run_checkpoints VALUES ('r1', 0, '{}', '@H@', 'T1');
INSERT INTO task_resource_selections VALUES ('t1', '{}', '@S@', 'T1');
INSERT INTO task_resource_manifests VALUES ('r1', '{}', '@S@', '@S@', 'T1');
INSERT INTO task_coverage_ledgers VALUES ('r1', '{}', '@S@', 'T1');
INSERT INTO task_coverage_units VALUES
  ('r1', 'res1', 'u1', 0, '{}', '@S@', 'unvisited', NULL, NULL, NULL);
INSERT INTO task_coverage_fragments VALUES
  ('r1', 'res1', 'u1', 'f1', 0, 0, 10, '@S@', 'unvisited', NULL, NULL, NULL);

INSERT INTO local_agent_integrations (integration_id, profile_id, label, permission,
    secret_hash, created_at, updated_at)
  VALUES ('i1', 'profile-1', 'Editor agent', 'read_review_write', '@H@', 'T0', 'T0');
INSERT INTO local_agent_invocations VALUES
  ('i1', 'req1', '@H@', 'create_task', 'created', 't1', 'd1', 'T1', 'T1');

INSERT INTO source_cloud_mirrors VALUES
  ('s1', 'w1', 'tenant-1', NULL, '@H@', 'pending_upload', NULL, NULL, NULL, 'T0', 'T0');
INSERT INTO cloud_mirror_outbox VALUES
  ('o1', 's1', 'w1', 'upload', 'tenant-1', NULL, '@H@', 'pending', 0, NULL, NULL, 'T0', 'T0');
)sql";

// Each call opens a new private in-memory database, so a test may change or delete the seeded rows
// without affecting another test.
Connection seeded_current_schema() {
  Connection conn = open_current_schema();
  // The base rows have to go in first. Foreign keys are on from the moment the fixture opens the
  // connection, and the rows that follow name workspace w1 and documents d1 and d2. The same order
  // holds inside the second script: task t1 before run r1, and r1 before its events and coverage
  // units.
  run(conn, kBaseRows);
  run(conn, kCurrentRows);
  return conn;
}

// ---------------------------------------------------------------------------------------------
// Refusals

struct Refusal {
  // Names the case in the trace that accompanies a failure, since the loop reports every case from
  // the same source line.
  const char* what;
  // May contain several statements. The earlier ones then set the scene and the last one is meant
  // to be refused: for a second pending scope request, q8 has to go in before q9 can collide with
  // it.
  const char* statement;
  // The extended code is needed because the primary code is SQLITE_CONSTRAINT for all of these
  // refusals. For instance SQLITE_CONSTRAINT_CHECK is 19 + 256 = 275, and its low byte is again
  // 19.
  int extended_code;
  // A trigger's message is compared whole; any other message by its beginning, because SQLite
  // appends the constraint's text or the column.
  const char* message;
};

// CHECK rules cover the value lists, lengths, hash forms and combinations of columns. They also
// apply to updates, so many cases below change a seeded row and need no complete new one.
constexpr int kCheck = SQLITE_CONSTRAINT_CHECK;
// Covers UNIQUE constraints as well as unique indexes, including partial ones such as the index
// that allows a task one pending proposal.
constexpr int kUnique = SQLITE_CONSTRAINT_UNIQUE;
// SQLite gives a repeated primary key a code of its own but words the message like any other
// duplicate. That is why cases with this code still expect a text that starts with "UNIQUE
// constraint failed".
constexpr int kPrimaryKey = SQLITE_CONSTRAINT_PRIMARYKEY;
// Reported for a row that names a missing parent, and for a delete held back by a NO ACTION
// reference.
constexpr int kForeignKey = SQLITE_CONSTRAINT_FOREIGNKEY;
// The code of a RAISE in a trigger. The text comes from the trigger itself, so it identifies the
// rule that refused.
constexpr int kTrigger = SQLITE_CONSTRAINT_TRIGGER;
// Raised by STRICT tables when a value can't be converted without loss to the column's type. The
// text 'two' fails for an INTEGER column, whereas '2' would be converted and stored.
constexpr int kDatatype = SQLITE_CONSTRAINT_DATATYPE;
// SQLite carries out ON DELETE RESTRICT as a trigger of its own, so such a refusal arrives
// with the trigger code and the foreign-key message; NO ACTION arrives as FOREIGNKEY.
constexpr int kRestrict = SQLITE_CONSTRAINT_TRIGGER;
// What follows this beginning depends on how the constraint is written, so a case that uses it
// doesn't say which CHECK refused. Such a case must keep its other values valid, or it would pass
// because of a different rule.
constexpr const char* kCheckFailed = "CHECK constraint failed";
// Used alone where a case leaves the columns open. Other cases spell out the columns after it to
// pin down the key that collided.
constexpr const char* kUniqueFailed = "UNIQUE constraint failed";
// SQLite adds no table or column to this message, so it is the whole text, and a case has to name
// just one missing or held row to be conclusive.
constexpr const char* kForeignKeyFailed = "FOREIGN KEY constraint failed";

// Inserts of a new task t9, a byok route of t2 and a temporary source file s9 whose other
// columns are valid; each case supplies the columns and values under test.
#define TASK_INSERT(columns, values)                                                       \
  "INSERT INTO tasks (task_id, workspace_id, scope_json, scope_hash, entry_point, status, " \
  "created_at, updated_at" columns ") VALUES ('t9', 'w1', '{}', '@H@', 'inline', 'queued', " \
  "'T', 'T'" values ")"
// The argument supplies endpoint_host, model and configuration_fingerprint, in that order. Task t2
// has no seeded route, so attempt 1 is free and the primary key can't be what refuses the row. The
// argument must begin with a string literal, since the statement is built by joining adjacent
// literals.
#define ROUTE_INSERT(values)                                                                \
  "INSERT INTO task_model_routes VALUES ('t2', 1, 'byok', 'personal_daily_quota_exhausted', " \
  values ", 'T')"
// The argument supplies parse_status, extraction_strategy, parse_error, chunk_count and
// chunk_set_hash, in that order. "'failed', NULL, 'bad', 1, '@H@'" thus reads as a failed file
// without a strategy, with an error text, one chunk and a chunk set hash, where the chunks are
// what breaks the rule.
#define SOURCE_INSERT(values)                                                               \
  "INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format, "  \
  "byte_size, content_hash, modified_at, lifecycle, parse_status, extraction_strategy, "     \
  "parse_error, chunk_count, chunk_set_hash, local_path, created_at, updated_at) VALUES "    \
  "('s9', 'w1', 'f.pdf', 'application/pdf', 'pdf', 1, '@H@', 'T', 'temporary', " values     \
  ", '/s/f.pdf', 'T', 'T')"

// Each case should break a single rule. Length cases sit one past the limit: printf('%.257c', 'm')
// repeats the letter 257 times, while an accepted case below stores 256. For the deletes of frozen
// files, s9 has no chunks, so only the reference from task_source_files can hold it. Deleting s1
// could also run into the trigger that protects its chunks, and the expected message says that the
// reference answers first.
const Refusal kRefusals[] = {
    // tasks: the frozen scope and origin
    {"scope_json changes",
     "UPDATE tasks SET scope_json = '{\"documents\":[]}' WHERE task_id = 't1'", kTrigger,
     "task scope is immutable"},
    {"scope_hash changes", "UPDATE tasks SET scope_hash = '@H2@' WHERE task_id = 't1'", kTrigger,
     "task scope is immutable"},
    {"entry_point changes", "UPDATE tasks SET entry_point = 'workspace' WHERE task_id = 't1'",
     kTrigger, "task scope is immutable"},
    {"execution_mode changes",
     "UPDATE tasks SET execution_mode = 'document-loop-v1' WHERE task_id = 't1'", kTrigger,
     "task scope is immutable"},
    {"task_purpose changes", "UPDATE tasks SET task_purpose = 'conversation' WHERE task_id = 't1'",
     kTrigger, "task scope is immutable"},
    {"origin changes",
     "UPDATE tasks SET origin_json = '{\"kind\":\"externalAgent\"}' WHERE task_id = 't1'",
     kTrigger, "task origin is immutable"},
    // tasks: column rules
    {"scope hash of 63 digits",
     "INSERT INTO tasks (task_id, workspace_id, scope_json, scope_hash, entry_point, status, "
     "created_at, updated_at) VALUES ('t9', 'w1', '{}', substr('@H@', 2), 'inline', 'queued', "
     "'T', 'T')",
     kCheck, kCheckFailed},
    {"unknown task status", "UPDATE tasks SET status = 'done' WHERE task_id = 't1'", kCheck,
     kCheckFailed},
    {"negative attempt", "UPDATE tasks SET attempt = -1 WHERE task_id = 't1'", kCheck,
     kCheckFailed},
    {"scope_json not JSON",
     "INSERT INTO tasks (task_id, workspace_id, scope_json, scope_hash, entry_point, status, "
     "created_at, updated_at) VALUES ('t9', 'w1', '{', '@H@', 'inline', 'queued', 'T', 'T')",
     kCheck, kCheckFailed},
    {"unknown entry point", "INSERT INTO tasks (task_id, workspace_id, scope_json, scope_hash, "
                            "entry_point, status, created_at, updated_at) VALUES ('t9', 'w1', "
                            "'{}', '@H@', 'sidebar', 'queued', 'T', 'T')",
     kCheck, kCheckFailed},
    {"unknown execution mode", TASK_INSERT(", execution_mode", ", 'slow'"), kCheck, kCheckFailed},
    {"unknown task purpose", TASK_INSERT(", task_purpose", ", 'chat'"), kCheck, kCheckFailed},
    {"document answer not JSON", TASK_INSERT(", document_answer_json", ", '{'"), kCheck,
     kCheckFailed},
    {"origin not JSON", TASK_INSERT(", origin_json", ", 'gateway'"), kCheck, kCheckFailed},
    {"task of an unknown workspace",
     "INSERT INTO tasks (task_id, workspace_id, scope_json, scope_hash, entry_point, status, "
     "created_at, updated_at) VALUES ('t9', 'nowhere', '{}', '@H@', 'inline', 'queued', 'T', 'T')",
     kForeignKey, kForeignKeyFailed},
    {"text in an integer column", "UPDATE tasks SET attempt = 'two' WHERE task_id = 't1'",
     kDatatype, "cannot store TEXT value in INTEGER column tasks.attempt"},
    {"blob in a text column", "UPDATE tasks SET last_error = x'00' WHERE task_id = 't1'",
     kDatatype, "cannot store BLOB value in TEXT column tasks.last_error"},

    // task_messages
    {"second message with a sequence",
     "INSERT INTO task_messages VALUES ('m2', 't1', 0, 'assistant', 'Done', 'T')", kUnique,
     "UNIQUE constraint failed: task_messages.task_id, task_messages.sequence"},
    {"blank message", "INSERT INTO task_messages VALUES ('m2', 't1', 1, 'user', '   ', 'T')",
     kCheck, kCheckFailed},
    {"unknown role", "INSERT INTO task_messages VALUES ('m2', 't1', 1, 'bot', 'Hi', 'T')", kCheck,
     kCheckFailed},

    // task_proposals
    {"second pending proposal",
     "INSERT INTO task_proposals (proposal_id, task_id, document_id, task_attempt, "
     "proposal_json, status, created_at) VALUES ('p9', 't1', 'd1', 2, '{}', 'pending', 'T')",
     kUnique, "UNIQUE constraint failed: task_proposals.task_id"},
    {"proposal of attempt 0",
     "INSERT INTO task_proposals (proposal_id, task_id, document_id, task_attempt, "
     "proposal_json, status, created_at) VALUES ('p9', 't1', 'd1', 0, '{}', 'rejected', 'T')",
     kCheck, kCheckFailed},
    {"unknown proposal status",
     "UPDATE task_proposals SET status = 'open' WHERE proposal_id = 'p1'", kCheck, kCheckFailed},

    // task_scope_requests
    {"second pending scope request",
     "INSERT INTO task_scope_requests VALUES ('q8', 't2', 'edit_blocks', 'd2', '[]', NULL, 'a', "
     "'pending', NULL, 'T', NULL); INSERT INTO task_scope_requests VALUES ('q9', 't2', "
     "'edit_document', 'd2', '[]', NULL, 'b', 'pending', NULL, 'T', NULL)",
     kUnique, "UNIQUE constraint failed: task_scope_requests.task_id"},
    {"approved without a child task",
     "INSERT INTO task_scope_requests VALUES ('q9', 't1', 'edit_blocks', 'd1', '[]', NULL, 'a', "
     "'approved', NULL, 'T', 'T')",
     kCheck, kCheckFailed},
    {"pending with resolved_at",
     "INSERT INTO task_scope_requests VALUES ('q9', 't1', 'edit_blocks', 'd1', '[]', NULL, 'a', "
     "'pending', NULL, 'T', 'T')",
     kCheck, kCheckFailed},
    {"answered with a child task",
     "INSERT INTO task_scope_requests VALUES ('q9', 't1', 'edit_blocks', 'd1', '[]', NULL, 'a', "
     "'answer_only', 't2', 'T', 'T')",
     kCheck, kCheckFailed},
    {"insert_after_anchor without anchor",
     "INSERT INTO task_scope_requests VALUES ('q9', 't1', 'insert_after_anchor', 'd1', '[]', "
     "NULL, 'a', 'cancelled', NULL, 'T', 'T')",
     kCheck, kCheckFailed},
    {"edit_document with an anchor",
     "INSERT INTO task_scope_requests VALUES ('q9', 't1', 'edit_document', 'd1', '[]', 'b1', "
     "'a', 'cancelled', NULL, 'T', 'T')",
     kCheck, kCheckFailed},
    {"blank reason",
     "INSERT INTO task_scope_requests VALUES ('q9', 't1', 'edit_blocks', 'd1', '[]', NULL, ' ', "
     "'cancelled', NULL, 'T', 'T')",
     kCheck, kCheckFailed},

    // task_model_routes
    {"fingerprint of 63 digits", ROUTE_INSERT("'h', 'm', substr('@H@', 2)"), kCheck,
     kCheckFailed},
    {"upper-case fingerprint digit", ROUTE_INSERT("'h', 'm', 'A' || substr('@H@', 2)"), kCheck,
     kCheckFailed},
    {"byok without fingerprint", ROUTE_INSERT("'h', 'm', NULL"), kCheck, kCheckFailed},
    {"blank model", ROUTE_INSERT("'h', '  ', '@H@'"), kCheck, kCheckFailed},
    {"model of 257 characters", ROUTE_INSERT("'h', printf('%.257c', 'm'), '@H@'"), kCheck,
     kCheckFailed},
    {"endpoint host of 256 characters", ROUTE_INSERT("printf('%.256c', 'h'), 'm', '@H@'"),
     kCheck, kCheckFailed},
    {"byok without fallback reason",
     "INSERT INTO task_model_routes VALUES ('t2', 1, 'byok', NULL, 'h', 'm', '@H@', 'T')", kCheck,
     kCheckFailed},
    {"platform with a fingerprint",
     "INSERT INTO task_model_routes VALUES ('t2', 1, 'platform', NULL, NULL, NULL, '@H@', 'T')",
     kCheck, kCheckFailed},
    {"byok model changes", "UPDATE task_model_routes SET model = 'm-2' WHERE attempt = 1",
     kTrigger, "task model route is fixed after switching to byok"},
    {"byok back to platform",
     "UPDATE task_model_routes SET route = 'platform', fallback_reason = NULL, "
     "endpoint_host = NULL, model = NULL, configuration_fingerprint = NULL WHERE attempt = 1",
     kTrigger, "task model route is fixed after switching to byok"},
    {"byok fingerprint changes",
     "UPDATE task_model_routes SET configuration_fingerprint = '@H2@' WHERE attempt = 1",
     kTrigger, "task model route is fixed after switching to byok"},
    {"second route of an attempt",
     "INSERT INTO task_model_routes VALUES ('t1', 2, 'platform', NULL, NULL, NULL, NULL, 'T')",
     kPrimaryKey, "UNIQUE constraint failed: task_model_routes.task_id, task_model_routes.attempt"},

    // task_session_children
    {"own session parent", "INSERT INTO task_session_children VALUES ('t1', 't1', "
                           "'answer_insert', 'T')",
     kCheck, kCheckFailed},
    {"second session parent", "INSERT INTO task_session_children VALUES ('t2', 't1', "
                              "'answer_insert', 'T')",
     kPrimaryKey, "UNIQUE constraint failed: task_session_children.child_task_id"},
    {"session link changes",
     "UPDATE task_session_children SET relationship = 'answer_insert' WHERE child_task_id = 't2'",
     kTrigger, "task session relationship is immutable"},
    {"unknown session relationship",
     "INSERT INTO task_session_children VALUES ('t1', 't2', 'fork', 'T')", kCheck, kCheckFailed},

    // task_runs, events, checkpoints
    {"second run of an attempt",
     "INSERT INTO task_runs (run_id, task_id, attempt, protocol_version, runtime_version, "
     "contract_json, contract_hash, state, started_at, updated_at) VALUES ('r9', 't1', 1, 'v', 1, "
     "'{}', '@H@', 'preparing', 'T', 'T')",
     kUnique, "UNIQUE constraint failed: task_runs.task_id, task_runs.attempt"},
    {"unknown run state", "UPDATE task_runs SET state = 'model_streaming'", kCheck, kCheckFailed},
    {"runtime version 0", "UPDATE task_runs SET runtime_version = 0", kCheck, kCheckFailed},
    {"runtime version as text", "UPDATE task_runs SET runtime_version = 'one'", kDatatype,
     "cannot store TEXT value in INTEGER column task_runs.runtime_version"},
    {"interruption not JSON", "UPDATE task_runs SET interruption_json = 'x'", kCheck,
     kCheckFailed},
    {"unknown event type",
     "INSERT INTO task_run_events VALUES ('e2', 'r1', 1, 'model_call_started', '{}', 'T')",
     kCheck, kCheckFailed},
    {"second event with a sequence",
     "INSERT INTO task_run_events VALUES ('e2', 'r1', 0, 'state_changed', '{}', 'T')", kUnique,
     "UNIQUE constraint failed: task_run_events.run_id, task_run_events.sequence"},
    {"checkpoint hash of 71 characters",
     "UPDATE task_run_checkpoints SET checkpoint_hash = '@S@'", kCheck, kCheckFailed},

    // resource selections, manifests, ledgers and coverage
    {"selection hash with another prefix",
     "UPDATE task_resource_selections SET selection_hash = 'sha512:' || substr('@S@', 8)",
     kCheck, kCheckFailed},
    {"manifest hash with an upper-case digit",
     "UPDATE task_resource_manifests SET manifest_hash = 'sha256:A' || substr('@S@', 9)", kCheck,
     kCheckFailed},
    {"ledger hash without prefix", "UPDATE task_coverage_ledgers SET ledger_hash = '@H@'",
     kCheck, kCheckFailed},
    {"unit hash of 70 characters",
     "UPDATE task_coverage_units SET unit_hash = substr('@S@', 1, 70)", kCheck, kCheckFailed},
    {"unit digest hash without prefix",
     "UPDATE task_coverage_units SET digest_payload_hash = '@H@'", kCheck, kCheckFailed},
    {"resource id of 65 characters",
     "INSERT INTO task_coverage_units VALUES ('r1', printf('%.65c', 'r'), 'u1', 0, '{}', '@S@', "
     "'unvisited', NULL, NULL, NULL)",
     kCheck, kCheckFailed},
    {"second unit with an ordinal",
     "INSERT INTO task_coverage_units VALUES ('r1', 'res1', 'u2', 0, '{}', '@S@', 'unvisited', "
     "NULL, NULL, NULL)",
     kUnique, "UNIQUE constraint failed: task_coverage_units.run_id"},
    {"unknown unit state", "UPDATE task_coverage_units SET state = 'done'", kCheck,
     kCheckFailed},
    {"unknown failure code", "UPDATE task_coverage_units SET failure_code = 'timeout'", kCheck,
     kCheckFailed},
    {"fragment ending before it starts",
     "INSERT INTO task_coverage_fragments VALUES ('r1', 'res1', 'u1', 'f2', 1, 5, 4, '@S@', "
     "'unvisited', NULL, NULL, NULL)",
     kCheck, kCheckFailed},
    {"fragment of a missing unit",
     "INSERT INTO task_coverage_fragments VALUES ('r1', 'res1', 'u9', 'f2', 0, 0, 4, '@S@', "
     "'unvisited', NULL, NULL, NULL)",
     kForeignKey, kForeignKeyFailed},
    {"second fragment with a sequence",
     "INSERT INTO task_coverage_fragments VALUES ('r1', 'res1', 'u1', 'f2', 0, 10, 20, '@S@', "
     "'unvisited', NULL, NULL, NULL)",
     kUnique, kUniqueFailed},
    {"fragment digest hash of 63 digits",
     "UPDATE task_coverage_fragments SET digest_payload_hash = substr('@S@', 1, 70)", kCheck,
     kCheckFailed},

    // source_files: parse state and results
    {"ready without chunks", SOURCE_INSERT("'ready', 'direct_context', NULL, 0, '@H@'"), kCheck,
     kCheckFailed},
    {"ready without strategy", SOURCE_INSERT("'ready', NULL, NULL, 1, '@H@'"), kCheck,
     kCheckFailed},
    {"failed without error", SOURCE_INSERT("'failed', NULL, NULL, 0, NULL"), kCheck,
     kCheckFailed},
    {"failed with chunks", SOURCE_INSERT("'failed', NULL, 'bad', 1, '@H@'"), kCheck,
     kCheckFailed},
    {"pending with a strategy", SOURCE_INSERT("'pending', 'direct_context', NULL, 0, NULL"),
     kCheck, kCheckFailed},
    {"stale with chunks but no chunk set hash", SOURCE_INSERT("'stale', NULL, NULL, 2, NULL"),
     kCheck, kCheckFailed},
    {"stale with a chunk set hash but no chunks", SOURCE_INSERT("'stale', NULL, NULL, 0, '@H@'"),
     kCheck, kCheckFailed},
    {"blank parse error", SOURCE_INSERT("'failed', NULL, ' ', 0, NULL"), kCheck, kCheckFailed},
    {"unknown format", "UPDATE source_files SET format = 'html' WHERE source_file_id = 's2'",
     kCheck, kCheckFailed},
    {"unknown lifecycle", "UPDATE source_files SET lifecycle = 'kept' WHERE source_file_id = 's2'",
     kCheck, kCheckFailed},
    // source_files and chunks bound to a task
    {"bound file's content hash changes",
     "UPDATE source_files SET content_hash = '@H2@' WHERE source_file_id = 's1'", kTrigger,
     "task-bound source identity is immutable"},
    {"bound file's chunk count changes",
     "UPDATE source_files SET chunk_count = 3 WHERE source_file_id = 's1'", kTrigger,
     "task-bound source identity is immutable"},
    {"bound file's chunk set hash changes",
     "UPDATE source_files SET chunk_set_hash = '@H2@' WHERE source_file_id = 's1'", kTrigger,
     "task-bound source identity is immutable"},
    {"bound file's strategy changes",
     "UPDATE source_files SET extraction_strategy = 'per_file_summary' WHERE source_file_id = 's1'",
     kTrigger, "task-bound source identity is immutable"},
    {"bound file's format changes",
     "UPDATE source_files SET format = 'text' WHERE source_file_id = 's1'", kTrigger,
     "task-bound source identity is immutable"},
    {"bound chunk changes", "UPDATE source_chunks SET heading = 'Other' WHERE chunk_id = 'c2'",
     kTrigger, "task-bound source chunks are immutable"},
    {"bound chunk is deleted", "DELETE FROM source_chunks WHERE chunk_id = 'c2'", kTrigger,
     "task-bound source chunks are immutable"},
    {"chunk with a duplicate ordinal",
     "INSERT INTO source_chunks VALUES ('c9', 's2', 0, NULL, NULL, 'x', '@H@')", kUnique,
     "UNIQUE constraint failed: source_chunks.source_file_id, source_chunks.ordinal"},
    {"chunk on page 0", "INSERT INTO source_chunks VALUES ('c9', 's2', 1, NULL, 0, 'x', '@H@')",
     kCheck, kCheckFailed},

    // task_source_files
    {"used without used chunks",
     "UPDATE task_source_files SET usage_status = 'used' WHERE task_id = 't1'", kCheck,
     kCheckFailed},
    {"available with a used chunk",
     "UPDATE task_source_files SET used_chunk_count = 1 WHERE task_id = 't1'", kCheck,
     kCheckFailed},
    {"more chunks used than frozen",
     "UPDATE task_source_files SET usage_status = 'used', used_chunk_count = 3 "
     "WHERE task_id = 't1'",
     kCheck, kCheckFailed},
    {"frozen ordinal changes", "UPDATE task_source_files SET ordinal = 1 WHERE task_id = 't1'",
     kTrigger, "task source snapshot is immutable"},
    {"frozen content hash changes",
     "UPDATE task_source_files SET frozen_content_hash = '@H2@' WHERE task_id = 't1'", kTrigger,
     "task source snapshot is immutable"},
    {"frozen parse status changes",
     "UPDATE task_source_files SET frozen_parse_status = 'stale' WHERE task_id = 't1'", kTrigger,
     "task source snapshot is immutable"},
    {"second source at an ordinal",
     "INSERT INTO task_source_files VALUES ('t1', 's2', 0, '@H@', 1, '@H@', 'ready', "
     "'available', 0, 'T')",
     kUnique, "UNIQUE constraint failed: task_source_files.task_id, task_source_files.ordinal"},
    {"frozen file is deleted",
     SOURCE_INSERT("'pending', NULL, NULL, 0, NULL") "; INSERT INTO task_source_files VALUES "
     "('t2', 's9', 0, '@H@', 0, NULL, 'pending', 'available', 0, 'T'); "
     "DELETE FROM source_files WHERE source_file_id = 's9'",
     kRestrict, kForeignKeyFailed},
    {"frozen file with chunks is deleted", "DELETE FROM source_files WHERE source_file_id = 's1'",
     kRestrict, kForeignKeyFailed},

    // task_citations
    {"chunk of another file",
     "INSERT INTO task_citations VALUES ('ci9', 't1', NULL, 's1', 'c3', NULL, 5, 'n', NULL, "
     "NULL, 'x', 'T', NULL, NULL)",
     kForeignKey, kForeignKeyFailed},
    {"source the task did not freeze",
     "INSERT INTO task_citations VALUES ('ci9', 't1', NULL, 's2', 'c3', NULL, 5, 'n', NULL, "
     "NULL, 'x', 'T', NULL, NULL)",
     kForeignKey, kForeignKeyFailed},
    {"proposal of another task",
     "INSERT INTO task_citations VALUES ('ci9', 't1', 'p2', 's1', 'c1', NULL, 5, 'n', NULL, "
     "NULL, 'x', 'T', NULL, NULL)",
     kForeignKey, kForeignKeyFailed},
    {"unknown message",
     "INSERT INTO task_citations VALUES ('ci9', 't1', NULL, 's1', 'c1', NULL, 5, 'n', NULL, "
     "NULL, 'x', 'T', 'm9', NULL)",
     kForeignKey, kForeignKeyFailed},
    {"proposal sequence used twice",
     "INSERT INTO task_citations VALUES ('ci9', 't1', 'p1', 's1', 'c2', NULL, 0, 'n', NULL, "
     "NULL, 'x', 'T', NULL, NULL)",
     kUnique, kUniqueFailed},
    {"task sequence used twice",
     "INSERT INTO task_citations VALUES ('ci8', 't1', NULL, 's1', 'c1', NULL, 3, 'n', NULL, "
     "NULL, 'x', 'T', NULL, NULL); INSERT INTO task_citations VALUES ('ci9', 't1', NULL, 's1', "
     "'c2', NULL, 3, 'n', NULL, NULL, 'x', 'T', NULL, NULL)",
     kUnique, kUniqueFailed},
    {"message sequence used twice",
     "INSERT INTO task_citations VALUES ('ci8', 't1', NULL, 's1', 'c1', NULL, 3, 'n', NULL, "
     "NULL, 'x', 'T', 'm1', NULL); INSERT INTO task_citations VALUES ('ci9', 't1', NULL, 's1', "
     "'c2', NULL, 3, 'n', NULL, NULL, 'x', 'T', 'm1', NULL)",
     kUnique, kUniqueFailed},
    {"citation changes", "UPDATE task_citations SET excerpt = 'other' WHERE citation_id = 'ci1'",
     kTrigger, "task citation is immutable"},
    {"citation of attempt 0",
     "INSERT INTO task_citations VALUES ('ci9', 't1', NULL, 's1', 'c1', NULL, 5, 'n', NULL, "
     "NULL, 'x', 'T', NULL, 0)",
     kCheck, kCheckFailed},
    {"blank excerpt",
     "INSERT INTO task_citations VALUES ('ci9', 't1', NULL, 's1', 'c1', NULL, 5, 'n', NULL, "
     "NULL, '  ', 'T', NULL, NULL)",
     kCheck, kCheckFailed},

    // cloud mirrors
    {"second upload of a file",
     "INSERT INTO cloud_mirror_outbox VALUES ('o9', 's1', 'w1', 'upload', 'tenant-1', NULL, "
     "'@H@', 'failed', 1, NULL, NULL, 'T', 'T')",
     kUnique, "UNIQUE constraint failed: cloud_mirror_outbox.source_file_id, "
              "cloud_mirror_outbox.operation"},
    {"unknown outbox operation", "UPDATE cloud_mirror_outbox SET operation = 'delete'", kCheck,
     kCheckFailed},
    {"unknown outbox status", "UPDATE cloud_mirror_outbox SET status = 'done'", kCheck,
     kCheckFailed},
    {"outbox error code of 101 characters",
     "UPDATE cloud_mirror_outbox SET last_error_code = printf('%.101c', 'e')", kCheck,
     kCheckFailed},
    {"mirror error message of 501 characters",
     "UPDATE source_cloud_mirrors SET last_error_message = printf('%.501c', 'e')", kCheck,
     kCheckFailed},
    {"unknown mirror state", "UPDATE source_cloud_mirrors SET state = 'Mirrored'", kCheck,
     kCheckFailed},
    {"tenant of 201 characters",
     "UPDATE source_cloud_mirrors SET tenant_id = printf('%.201c', 't')", kCheck, kCheckFailed},
    {"empty cloud document id", "UPDATE source_cloud_mirrors SET cloud_document_id = ''", kCheck,
     kCheckFailed},
    {"cloud content version 0", "UPDATE source_cloud_mirrors SET cloud_content_version = 0",
     kCheck, kCheckFailed},
    {"mirror of an unknown workspace",
     "UPDATE source_cloud_mirrors SET workspace_id = 'nowhere'", kForeignKey, kForeignKeyFailed},

    // local agents
    {"label of 321 characters",
     "UPDATE local_agent_integrations SET label = printf('%.321c', 'l')", kCheck, kCheckFailed},
    {"unknown permission", "UPDATE local_agent_integrations SET permission = 'admin'", kCheck,
     kCheckFailed},
    {"unknown grant status", "UPDATE local_agent_integrations SET status = 'paused'", kCheck,
     kCheckFailed},
    {"secret hash of 63 digits",
     "UPDATE local_agent_integrations SET secret_hash = substr('@H@', 2)", kCheck, kCheckFailed},
    {"unknown outcome", "UPDATE local_agent_invocations SET outcome = 'ok'", kCheck,
     kCheckFailed},
    {"second invocation of a request",
     "INSERT INTO local_agent_invocations VALUES ('i1', 'req1', '@H@', 'read', 'replayed', NULL, "
     "NULL, 'T', 'T')",
     kPrimaryKey, "UNIQUE constraint failed: local_agent_invocations.integration_id, "
                  "local_agent_invocations.request_id"},
    {"invocation of an unknown integration",
     "INSERT INTO local_agent_invocations VALUES ('i9', 'req1', '@H@', 'read', 'failed', NULL, "
     "NULL, 'T', 'T')",
     kForeignKey, kForeignKeyFailed},

    // deletes that a reference restricts
    {"task named as a scope request's child", "DELETE FROM tasks WHERE task_id = 't2'",
     kForeignKey, kForeignKeyFailed},
    {"integration with invocations", "DELETE FROM local_agent_integrations", kRestrict,
     kForeignKeyFailed},
    {"workspace with tasks and sources", "DELETE FROM workspaces", kRestrict, kForeignKeyFailed},
    {"document with a proposal", "DELETE FROM documents WHERE id = 'd1'", kRestrict,
     kForeignKeyFailed},
};

#undef TASK_INSERT
#undef ROUTE_INSERT
#undef SOURCE_INSERT

// Each case runs inside a savepoint that is rolled back, so that all start from the same rows.
TEST(TaskSchema, RefusesWhatBreaksItsRules) {
  // One connection serves the whole list, which avoids migrating and seeding a database for each
  // case. It relies on the rollback below to undo what a case did.
  Connection conn = seeded_current_schema();
  for (const Refusal& refusal : kRefusals) {
    SCOPED_TRACE(refusal.what);
    // A fresh savepoint is opened for each round, before the statement, so that its rollback
    // covers the whole script of the case.
    auto savepoint = conn.savepoint();
    ASSERT_TRUE(ok(savepoint));
    // The result is kept and not asserted, because failure is the outcome wanted here.
    auto done = conn.exec(expand(refusal.statement));
    // Rolling back comes before any check on purpose: the accepted branch leaves the round early,
    // and its change must be gone by then. It also matters after a refusal. By default a
    // constraint failure undoes just the failing statement, so in a script of several the earlier
    // inserts are still there, such as file s9 and the row that freezes it for t2.
    ASSERT_TRUE(ok(savepoint->rollback()));
    // An accepted statement is recorded as a non-fatal failure, and the list goes on, so one run
    // reports all the rules that no longer hold.
    if (done) {
      ADD_FAILURE() << "accepted: " << refusal.statement;
      continue;
    }
    // A reference into done, which lives until the end of this round. Reading error() is valid
    // here because the successful case has already left.
    const SqliteError& error = done.error();
    // Names are compared in place of numbers so that a mismatch prints readable codes. SQLite's
    // own message is added, as it usually tells which rule answered instead.
    EXPECT_EQ(sqlite_result_code_name(error.extended_code),
              sqlite_result_code_name(refusal.extended_code))
        << error.message;
    // kRestrict has the same value as kTrigger, so refused deletes are compared whole too. That
    // works because the foreign-key message has nothing after it.
    if (refusal.extended_code == kTrigger) {
      EXPECT_EQ(error.message, refusal.message);
    } else {
      EXPECT_TRUE(error.message.starts_with(refusal.message)) << error.message;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// What the rules still let through

struct Allowed {
  // Shown in the trace, like the label of a refusal.
  const char* what;
  // Every statement in the text has to succeed. Where there are several, the later ones depend on
  // the earlier, as when a file may change only after the row that freezes it is deleted.
  const char* statements;
};

// The other side of the refusals, so that a rule made too strict is noticed too. The three
// citations of t1 with sequence 0 show this: ci1 belongs to proposal p1, ci7 to message m1 and ci8
// to neither, so a different unique index covers each and none collides. Setting the scope columns
// to themselves shows that the triggers compare values and don't merely react to a column being
// named in the update.
const Allowed kAllowed[] = {
    {"a task's status, attempt and timestamps change",
     "UPDATE tasks SET status = 'paused', attempt = 2, pause_reason = 'restart', "
     "updated_at = 'T9', completed_at = 'T9' WHERE task_id = 't1'"},
    {"scope columns set to their current values",
     "UPDATE tasks SET scope_json = scope_json, scope_hash = scope_hash, "
     "entry_point = entry_point, execution_mode = execution_mode, task_purpose = task_purpose, "
     "origin_json = origin_json WHERE task_id = 't1'"},
    {"a new task takes the default origin, mode and purpose",
     "INSERT INTO tasks (task_id, workspace_id, scope_json, scope_hash, entry_point, status, "
     "created_at, updated_at) VALUES ('t9', 'w1', '{}', '@H@', 'workspace', 'queued', 'T', 'T')"},
    {"resolved proposals beside a pending one",
     "INSERT INTO task_proposals (proposal_id, task_id, document_id, task_attempt, "
     "proposal_json, status, resolved_at, created_at) VALUES "
     "('p8', 't1', 'd1', 1, '{}', 'rejected', 'T', 'T'), "
     "('p9', 't1', 'd1', 2, '{}', 'superseded', 'T', 'T')"},
    {"resolved scope requests beside a pending one",
     "INSERT INTO task_scope_requests VALUES "
     "('q7', 't1', 'edit_document', 'd1', '[]', NULL, 'a', 'pending', NULL, 'T', NULL), "
     "('q8', 't1', 'insert_after_anchor', 'd1', '[]', 'b1', 'b', 'cancelled', NULL, 'T', 'T'), "
     "('q9', 't1', 'edit_selection', 'd1', '[]', NULL, 'c', 'answer_only', NULL, 'T', 'T')"},
    {"a platform route switches to byok",
     "UPDATE task_model_routes SET route = 'byok', "
     "fallback_reason = 'personal_daily_quota_exhausted', endpoint_host = 'h', model = 'm', "
     "configuration_fingerprint = '@H2@' WHERE attempt = 2"},
    {"a byok route's timestamp changes",
     "UPDATE task_model_routes SET updated_at = 'T9' WHERE attempt = 1"},
    {"a byok route at the length limits",
     "INSERT INTO task_model_routes VALUES ('t2', 1, 'byok', 'personal_daily_quota_exhausted', "
     "printf('%.255c', 'h'), printf('%.256c', 'm'), '0123456789abcdef' || substr('@H@', 17), "
     "'T')"},
    {"proposal, message and task citations share a sequence number",
     "INSERT INTO task_citations VALUES "
     "('ci7', 't1', NULL, 's1', 'c1', NULL, 0, 'n', NULL, NULL, 'x', 'T', 'm1', 1), "
     "('ci8', 't1', NULL, 's1', 'c2', 'b1', 0, 'n', NULL, NULL, 'x', 'T', NULL, NULL)"},
    {"a bound file is renamed, re-filed and marked stale",
     "UPDATE source_files SET file_name = 'renamed.md', lifecycle = 'temporary', "
     "parse_status = 'stale', removed_from_library_at = 'T9', updated_at = 'T9' "
     "WHERE source_file_id = 's1'"},
    {"a released file changes all over",
     "DELETE FROM task_source_files WHERE task_id = 't1'; "
     "UPDATE source_files SET content_hash = '@H2@', chunk_count = 1, chunk_set_hash = '@H2@', "
     "extraction_strategy = 'chunked_retrieval' WHERE source_file_id = 's1'; "
     "DELETE FROM source_chunks WHERE chunk_id = 'c2'; "
     "UPDATE source_chunks SET text = 'new text' WHERE chunk_id = 'c1'"},
    {"an unbound file's chunks change",
     "UPDATE source_chunks SET heading = 'H', page_number = 2 WHERE chunk_id = 'c3'; "
     "DELETE FROM source_chunks WHERE chunk_id = 'c3'"},
    {"a frozen source's usage changes",
     "UPDATE task_source_files SET usage_status = 'used', used_chunk_count = 2 "
     "WHERE task_id = 't1'; UPDATE task_source_files SET usage_status = 'stale', "
     "used_chunk_count = 0 WHERE task_id = 't1'"},
    {"an upload and a trash entry for one file",
     "INSERT INTO cloud_mirror_outbox VALUES ('o2', 's1', 'w1', 'trash', 'tenant-1', 'doc-1', "
     "'@H@', 'pending', 0, NULL, NULL, 'T', 'T')"},
    {"a mirror outlives its source file",
     "INSERT INTO source_cloud_mirrors VALUES ('gone', 'w1', 'tenant-1', 'doc-2', '@H@', "
     "'detached', 3, printf('%.100c', 'e'), printf('%.500c', 'e'), 'T', 'T')"},
    {"a label of 320 characters",
     "UPDATE local_agent_integrations SET label = printf('%.320c', 'l')"},
    {"coverage digests in the sha256 form",
     "UPDATE task_coverage_units SET state = 'covered', digest_id = 'dg', "
     "digest_payload_hash = '@S@'; UPDATE task_coverage_fragments SET state = 'failed', "
     "failure_code = 'read_failed', digest_payload_hash = '@S@'"},
};

TEST(TaskSchema, AcceptsWhatItsRulesAllow) {
  Connection conn = seeded_current_schema();
  // Starts each case from the same seeded rows by the same savepoint scheme as the refusals, so
  // the order of the list has no influence.
  for (const Allowed& allowed : kAllowed) {
    SCOPED_TRACE(allowed.what);
    auto savepoint = conn.savepoint();
    ASSERT_TRUE(ok(savepoint));
    // A non-fatal check, so that a refused case is still rolled back and the remaining ones still
    // run.
    EXPECT_TRUE(ok(conn.exec(expand(allowed.statements))));
    ASSERT_TRUE(ok(savepoint->rollback()));
  }
}

// The accepted case with a plain new task proves only that the insert goes through. This one reads
// the row back to see what was filled in for the columns it left out.
TEST(TaskSchema, NewTaskTakesColumnDefaults) {
  Connection conn = seeded_current_schema();
  run(conn,
      "INSERT INTO tasks (task_id, workspace_id, scope_json, scope_hash, entry_point, status, "
      "created_at, updated_at) VALUES ('t9', 'w1', '{}', '@H@', 'workspace', 'queued', 'T', 'T')");
  // The row reads as attempt 0, the gateway origin, fast-edit mode, the edit purpose and, since
  // document_answer_json has no default, NULL.
  EXPECT_EQ(rows_of(conn,
                    "SELECT attempt, origin_json, execution_mode, task_purpose, "
                    "document_answer_json FROM tasks WHERE task_id = 't9'"),
            std::vector<std::string>{R"(0|{"kind":"gateway"}|fast-edit|edit|∅)"});
}

// ---------------------------------------------------------------------------------------------
// Deletes

TEST(TaskSchema, DeletingATaskTakesEverythingOfItWith) {
  // In the seed t1 owns nearly everything and t2 just enough to show what must stay, namely its
  // own proposal p2.
  Connection conn = seeded_current_schema();
  // The delete spreads over several levels: the task takes its run, the run its coverage units,
  // and the units their fragments. Scope request q1 names t2 as its child but belongs to t1, so it
  // goes as well, and t2 itself remains.
  run(conn, "DELETE FROM tasks WHERE task_id = 't1'");
  // Expecting zero works because the seeded rows of these tables all hang on t1 or on its run r1.
  // Seeding a row for t2 in one of them would need a different expectation, and a table left
  // without a seeded row would pass without proving anything.
  for (const char* table :
       {"task_messages", "task_scope_requests", "task_model_routes", "task_session_children",
        "task_source_files",
        "task_citations", "task_resource_selections", "task_runs", "task_run_events",
        "task_run_checkpoints", "task_resource_manifests", "task_coverage_ledgers",
        "task_coverage_units", "task_coverage_fragments"}) {
    // A table name can't be bound as a parameter, so it is joined into the text. The name is also
    // the failure message, since the loop checks each table on the same line.
    EXPECT_EQ(count(conn, std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  // Only t2's proposal is left; the invocation stays, without its task.
  EXPECT_EQ(rows_of(conn, "SELECT proposal_id FROM task_proposals"),
            std::vector<std::string>{"p2"});
  // The reference to the task is SET NULL, so the row loses t1 but keeps d1, whose document was
  // not deleted.
  EXPECT_EQ(rows_of(conn, "SELECT request_id, task_id, document_id FROM local_agent_invocations"),
            std::vector<std::string>{"req1|∅|d1"});
  // The frozen source is released: its chunks may go now.
  run(conn, "DELETE FROM source_chunks WHERE source_file_id = 's1'");
}

TEST(TaskSchema, DeletingATaskTakesItsSessionLinksBothWays) {
  // The seeded link has t1 as the parent and t2 as the child, so the two rounds delete the row
  // from either end. Each round seeds its own database, as the first delete would leave nothing
  // for the second.
  for (const char* deleted : {"t1", "t2"}) {
    SCOPED_TRACE(deleted);
    Connection conn = seeded_current_schema();
    // The scope request names t2 as its child, which would hold t2 back.
    run(conn, "DELETE FROM task_scope_requests");
    // The literals need a std::string at the front, because two character pointers can't be added.
    run(conn, std::string("DELETE FROM tasks WHERE task_id = '") + deleted + "'");
    // Both columns of the link refer to tasks with CASCADE, so losing either end removes the row.
    EXPECT_EQ(count(conn, "SELECT count(*) FROM task_session_children"), 0);
  }
}

// Covers three kinds of reference to one document: a task and an invocation lose the name, while a
// scope request disappears. A proposal would block the delete altogether.
TEST(TaskSchema, DeletingADocumentClearsWhatMerelyNamesIt) {
  Connection conn = seeded_current_schema();
  // The steps before the delete clear the way. The invocation is moved to d2 so that it has
  // something to lose. Proposal p2 has to go because its reference to d2 is RESTRICT. The seeded
  // request q1 is on d1 and would survive, so it is replaced by q9 on d2, which lets a final count
  // of zero prove the cascade.
  run(conn,
      "UPDATE local_agent_invocations SET document_id = 'd2'; "
      "DELETE FROM task_proposals WHERE document_id = 'd2'; "
      "DELETE FROM task_scope_requests; "
      "INSERT INTO task_scope_requests VALUES ('q9', 't1', 'edit_blocks', 'd2', '[]', NULL, "
      "'a', 'pending', NULL, 'T', NULL); "
      "DELETE FROM documents WHERE id = 'd2'");
  // t2 had d2 as its primary document and now has NULL, but the task itself stays. t1 still names
  // d1, which shows that the delete touched no other task.
  EXPECT_EQ(rows_of(conn, "SELECT task_id, primary_document_id FROM tasks ORDER BY task_id"),
            (std::vector<std::string>{"t1|d1", "t2|∅"}));
  // The record of the request outlives the document; it only no longer says which one it was
  // about.
  EXPECT_EQ(rows_of(conn, "SELECT document_id FROM local_agent_invocations"),
            std::vector<std::string>{"∅"});
  // q9 was the one request left, and it went with the document it asked about.
  EXPECT_EQ(count(conn, "SELECT count(*) FROM task_scope_requests"), 0);
}

// A citation depends on its proposal or message if it has one. One with neither depends on the
// task and the frozen source, so it must survive both deletes.
TEST(TaskSchema, DeletingAMessageOrProposalTakesItsCitations) {
  Connection conn = seeded_current_schema();
  // ci2 hangs on message m1 and ci3 on neither message nor proposal. Both can have sequence 0 next
  // to the seeded ci1, because the unique indexes number these groups separately.
  run(conn,
      "INSERT INTO task_citations VALUES ('ci2', 't1', NULL, 's1', 'c2', NULL, 0, 'n', NULL, "
      "NULL, 'x', 'T', 'm1', NULL), ('ci3', 't1', NULL, 's1', 'c2', NULL, 0, 'n', NULL, NULL, "
      "'x', 'T', NULL, NULL)");
  // Takes ci2 with it. The message and the proposal are deleted in separate steps so that a
  // failure points to one of them.
  run(conn, "DELETE FROM task_messages WHERE message_id = 'm1'");
  run(conn, "DELETE FROM task_proposals WHERE proposal_id = 'p1'");
  // ci1 went with proposal p1 and ci2 with m1, which leaves the one citation that has neither.
  EXPECT_EQ(rows_of(conn, "SELECT citation_id FROM task_citations"),
            std::vector<std::string>{"ci3"});
}

TEST(TaskSchema, DeletingARunTakesItsBookkeeping) {
  Connection conn = seeded_current_schema();
  run(conn, "DELETE FROM task_runs WHERE run_id = 'r1'");
  // Five of these tables refer to the run directly. Fragments refer to coverage units only, so
  // their count shows that the cascade goes on through the units.
  for (const char* table : {"task_run_events", "task_run_checkpoints", "task_resource_manifests",
                            "task_coverage_ledgers", "task_coverage_units",
                            "task_coverage_fragments"}) {
    EXPECT_EQ(count(conn, std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  // The selection belongs to the task, not to the run, so that another attempt of the same task
  // still finds it.
  EXPECT_EQ(count(conn, "SELECT count(*) FROM task_resource_selections"), 1);
}

// ---------------------------------------------------------------------------------------------
// The shape of the final schema

// Each column as "name type", then "?" when it may be NULL and "=default" when it has one.
std::string column_list(Connection& conn, const std::string& table) {
  std::string out;
  // "notnull" is quoted because it is also an SQL keyword. Joining '=' to a NULL default gives
  // NULL, which coalesce turns into nothing. The default appears as its SQL text, so text defaults
  // keep their quotes: attempt gives "attempt integer=0", execution_mode gives "execution_mode
  // text='fast-edit'" and pause_reason gives "pause_reason text?". Ordering by cid keeps the order
  // of declaration.
  for (const std::string& line :
       rows_of(conn, "SELECT name || ' ' || lower(type) || CASE \"notnull\" WHEN 0 THEN '?' "
                     "ELSE '' END || coalesce('=' || dflt_value, '') FROM pragma_table_info('" +
                         table + "') ORDER BY cid")) {
    if (!out.empty()) out += ", ";
    out += line;
  }
  return out;
}

struct TableShape {
  // Without quotes, since the queries put the name between quotes themselves.
  const char* table;
  // Compared with the wr column of SQLite's table list. Being STRICT is not a choice here, because
  // the test demands it of every table listed.
  bool without_rowid;
  // In the exact form that column_list builds, including ", " between the columns.
  const char* columns;
};

// The order is part of the contract: many inserts in these tests give VALUES without naming
// columns, so a moved column would put values in the wrong place. SQLite appends a column added by
// ALTER TABLE, so one that a step adds this way belongs at the end of its list. The index test
// also takes its set of tables from here, so a table added to this list needs its indexes listed
// too.
const TableShape kTables[] = {
    {"tasks", false,
     "task_id text, workspace_id text, primary_document_id text?, scope_json text, "
     "scope_hash text, entry_point text, status text, attempt integer=0, "
     "current_proposal_id text?, pause_reason text?, last_error text?, created_at text, "
     "updated_at text, completed_at text?, origin_json text='{\"kind\":\"gateway\"}', "
     "execution_mode text='fast-edit', task_purpose text='edit', document_answer_json text?"},
    {"task_messages", false,
     "message_id text, task_id text, sequence integer, role text, content text, created_at text"},
    {"task_proposals", false,
     "proposal_id text, task_id text, document_id text, task_attempt integer, "
     "proposal_json text, status text, resolved_at text?, applied_change_id text?, "
     "created_at text"},
    {"task_scope_requests", false,
     "request_id text, task_id text, kind text, document_id text, block_ids_json text, "
     "anchor_block_id text?, reason text, status text, child_task_id text?, created_at text, "
     "resolved_at text?"},
    {"task_model_routes", false,
     "task_id text, attempt integer, route text, fallback_reason text?, endpoint_host text?, "
     "model text?, configuration_fingerprint text?, updated_at text"},
    {"task_session_children", true,
     "child_task_id text, parent_task_id text, relationship text, created_at text"},
    {"task_runs", false,
     "run_id text, task_id text, attempt integer, protocol_version text, "
     "runtime_version integer, contract_json text, contract_hash text, state text, "
     "model_turns integer=0, tool_calls integer=0, interruption_json text?, started_at text, "
     "updated_at text, ended_at text?"},
    {"task_run_events", false,
     "event_id text, run_id text, sequence integer, event_type text, payload_json text, "
     "created_at text"},
    {"task_run_checkpoints", false,
     "run_id text, event_sequence integer, checkpoint_json text, checkpoint_hash text, "
     "updated_at text"},
    {"task_resource_selections", false,
     "task_id text, selection_json text, selection_hash text, created_at text"},
    {"task_resource_manifests", false,
     "run_id text, manifest_json text, manifest_hash text, selection_hash text, created_at text"},
    {"task_coverage_ledgers", false,
     "run_id text, ledger_json text, ledger_hash text, updated_at text"},
    {"task_coverage_units", true,
     "run_id text, resource_id text, unit_id text, ordinal integer, locator_json text, "
     "unit_hash text, state text, failure_code text?, digest_id text?, "
     "digest_payload_hash text?"},
    {"task_coverage_fragments", true,
     "run_id text, resource_id text, unit_id text, fragment_id text, sequence integer, "
     "byte_start integer, byte_end integer, fragment_hash text, state text, "
     "failure_code text?, digest_id text?, digest_payload_hash text?"},
    {"source_files", false,
     "source_file_id text, workspace_id text, file_name text, media_type text, format text, "
     "byte_size integer, content_hash text, modified_at text, lifecycle text, "
     "parse_status text, extraction_strategy text?, parse_error text?, local_path text, "
     "chunk_count integer=0, chunk_set_hash text?, created_at text, updated_at text, "
     "removed_from_library_at text?"},
    {"source_chunks", false,
     "chunk_id text, source_file_id text, ordinal integer, heading text?, "
     "page_number integer?, text text, content_hash text"},
    {"task_source_files", true,
     "task_id text, source_file_id text, ordinal integer, frozen_content_hash text, "
     "frozen_chunk_count integer, frozen_chunk_set_hash text?, frozen_parse_status text, "
     "usage_status text, used_chunk_count integer=0, created_at text"},
    {"task_citations", false,
     "citation_id text, task_id text, proposal_id text?, source_file_id text, chunk_id text, "
     "target_block_id text?, sequence integer, file_name text, heading text?, "
     "page_number integer?, excerpt text, created_at text, message_id text?, "
     "task_attempt integer?"},
    {"source_cloud_mirrors", false,
     "source_file_id text, workspace_id text, tenant_id text, cloud_document_id text?, "
     "content_hash text, state text, cloud_content_version integer?, last_error_code text?, "
     "last_error_message text?, created_at text, updated_at text"},
    {"cloud_mirror_outbox", false,
     "outbox_id text, source_file_id text, workspace_id text, operation text, tenant_id text, "
     "cloud_document_id text?, content_hash text, status text, attempt_count integer=0, "
     "next_attempt_at text?, last_error_code text?, created_at text, updated_at text"},
    {"local_agent_integrations", false,
     "integration_id text, profile_id text, label text, permission text, secret_hash text, "
     "status text='active', created_at text, updated_at text, last_used_at text?, "
     "revoked_at text?"},
    {"local_agent_invocations", true,
     "integration_id text, request_id text, request_hash text, tool_name text, outcome text, "
     "task_id text?, document_id text?, created_at text, updated_at text"},
    {"document_unread_markers", true, "document_id text, source text, created_at text"},
};

TEST(TaskSchema, TablesHaveTheirColumnsInOrder) {
  Connection conn = open_current_schema();
  // The database holds no rows here, because the shape of the tables is all that is read.
  for (const TableShape& shape : kTables) {
    SCOPED_TRACE(shape.table);
    const std::string table = shape.table;
    EXPECT_EQ(column_list(conn, table), shape.columns);
    // "1|1" means STRICT and WITHOUT ROWID, "1|0" STRICT with a rowid. A table that lost STRICT
    // would start with 0 and fail here, and it would also stop refusing values of the wrong type.
    // Limiting the query to main leaves out tables of other schemas with the same name.
    EXPECT_EQ(rows_of(conn, "SELECT strict, wr FROM pragma_table_list WHERE name = '" + table +
                                "' AND schema = 'main'"),
              std::vector<std::string>{shape.without_rowid ? "1|1" : "1|0"});
  }
}

// Every reference of a table as "columns>parent(columns) ACTION", sorted.
std::vector<std::string> references_of(Connection& conn, const std::string& table) {
  return rows_of(conn,
                 "SELECT group_concat(\"from\", ',') || '>' || \"table\" || '(' || "
                 "group_concat(\"to\", ',') || ') ' || on_delete FROM (SELECT * FROM "
                 "pragma_foreign_key_list('" + table + "') ORDER BY id, seq) "
                 "GROUP BY id ORDER BY 1");
}

struct TableReferences {
  const char* table;
  // Must be sorted as text, because that is how the query returns the references and the two lists
  // are compared place by place.
  std::vector<std::string> references;
};

// The action decides what a delete does: CASCADE for what belongs to the parent, SET NULL for a
// mere mention, RESTRICT to hold the parent. child_task_id is NO ACTION, which SQLite checks at
// the end of the statement, not at once. A delete that removes a request together with the child
// it names can therefore succeed, while deleting the child alone is refused.
const TableReferences kReferences[] = {
    {"tasks",
     {"primary_document_id>documents(id) SET NULL", "workspace_id>workspaces(id) RESTRICT"}},
    {"task_messages", {"task_id>tasks(task_id) CASCADE"}},
    {"task_proposals",
     {"applied_change_id>changesets(change_id) SET NULL", "document_id>documents(id) RESTRICT",
      "task_id>tasks(task_id) CASCADE"}},
    {"task_scope_requests",
     {"child_task_id>tasks(task_id) NO ACTION", "document_id>documents(id) CASCADE",
      "task_id>tasks(task_id) CASCADE"}},
    {"task_model_routes", {"task_id>tasks(task_id) CASCADE"}},
    {"task_session_children",
     {"child_task_id>tasks(task_id) CASCADE", "parent_task_id>tasks(task_id) CASCADE"}},
    {"task_runs", {"task_id>tasks(task_id) CASCADE"}},
    {"task_run_events", {"run_id>task_runs(run_id) CASCADE"}},
    {"task_run_checkpoints", {"run_id>task_runs(run_id) CASCADE"}},
    {"task_resource_selections", {"task_id>tasks(task_id) CASCADE"}},
    {"task_resource_manifests", {"run_id>task_runs(run_id) CASCADE"}},
    {"task_coverage_ledgers", {"run_id>task_runs(run_id) CASCADE"}},
    {"task_coverage_units", {"run_id>task_runs(run_id) CASCADE"}},
    {"task_coverage_fragments",
     {"run_id,resource_id,unit_id>task_coverage_units(run_id,resource_id,unit_id) CASCADE"}},
    {"source_files", {"workspace_id>workspaces(id) RESTRICT"}},
    {"source_chunks", {"source_file_id>source_files(source_file_id) CASCADE"}},
    {"task_source_files",
     {"source_file_id>source_files(source_file_id) RESTRICT", "task_id>tasks(task_id) CASCADE"}},
    {"task_citations",
     {"chunk_id,source_file_id>source_chunks(chunk_id,source_file_id) RESTRICT",
      "message_id>task_messages(message_id) CASCADE",
      "proposal_id,task_id>task_proposals(proposal_id,task_id) CASCADE",
      "task_id,source_file_id>task_source_files(task_id,source_file_id) CASCADE"}},
    {"source_cloud_mirrors", {"workspace_id>workspaces(id) RESTRICT"}},
    {"cloud_mirror_outbox", {"workspace_id>workspaces(id) RESTRICT"}},
    {"local_agent_integrations", {}},
    {"local_agent_invocations",
     {"document_id>documents(id) SET NULL",
      "integration_id>local_agent_integrations(integration_id) RESTRICT",
      "task_id>tasks(task_id) SET NULL"}},
    {"document_unread_markers", {"document_id>documents(id) CASCADE"}},
};

TEST(TaskSchema, ReferencesHaveTheirDeleteActions) {
  Connection conn = open_current_schema();
  // The complete lists are compared, so a reference that was added fails just as one that was
  // lost. The empty list of local_agent_integrations states that this table refers to nothing.
  for (const TableReferences& expected : kReferences) {
    SCOPED_TRACE(expected.table);
    EXPECT_EQ(references_of(conn, expected.table), expected.references);
  }
}

struct IndexShape {
  // Index names are unique within a schema, so the name alone finds the entry to check.
  const char* index;
  const char* table;
  // For these indexes uniqueness is a rule and not just a matter of speed: losing the flag would
  // let duplicates in, although every query would still run.
  bool unique;
  // Key columns, " DESC" where descending.
  const char* columns;
  // The partial index's condition with its white space collapsed, "" for a full index.
  const char* where;
};

// Two indexes hold up foreign keys. SQLite demands a unique key on exactly the parent columns of a
// composite reference, so citations could not refer to (proposal_id, task_id) or (chunk_id,
// source_file_id) without the two "identity_with_owner" indexes. The three unique citation indexes
// have conditions that exclude one another and together cover every row, so a sequence number is
// checked within its proposal, its message or the rest of the task. On the two pending indexes,
// the condition is what leaves resolved rows unlimited.
const IndexShape kIndexes[] = {
    {"tasks_by_workspace_updated", "tasks", false, "workspace_id, updated_at DESC, task_id", ""},
    {"tasks_by_document_updated", "tasks", false, "primary_document_id, updated_at DESC, task_id",
     "primary_document_id IS NOT NULL"},
    {"tasks_recoverable", "tasks", false, "status, updated_at, task_id",
     "status IN ('queued', 'running', 'paused')"},
    {"task_messages_by_task", "task_messages", false, "task_id, sequence", ""},
    {"one_pending_proposal_per_task", "task_proposals", true, "task_id", "status = 'pending'"},
    {"task_proposals_by_task_created", "task_proposals", false,
     "task_id, created_at, proposal_id", ""},
    {"task_proposals_by_document_status", "task_proposals", false,
     "document_id, status, created_at DESC, proposal_id", ""},
    {"task_proposals_identity_with_owner", "task_proposals", true, "proposal_id, task_id", ""},
    {"task_proposals_applied_change", "task_proposals", false, "applied_change_id",
     "applied_change_id IS NOT NULL"},
    {"task_scope_requests_by_status_created", "task_scope_requests", false,
     "status, created_at, request_id", ""},
    {"task_scope_requests_by_task_status_created", "task_scope_requests", false,
     "task_id, status, created_at, request_id", ""},
    {"task_scope_requests_one_pending_per_task", "task_scope_requests", true, "task_id",
     "status = 'pending'"},
    {"task_model_routes_latest", "task_model_routes", false, "task_id, attempt DESC", ""},
    {"task_session_children_by_parent", "task_session_children", false,
     "parent_task_id, created_at, child_task_id", ""},
    {"task_runs_by_task_attempt", "task_runs", false, "task_id, attempt DESC", ""},
    {"task_runs_active", "task_runs", false, "state, updated_at, run_id",
     "state IN ('preparing', 'model_waiting', 'tool_executing', 'interrupted', 'finalizing', "
     "'awaiting_review')"},
    {"task_run_events_by_run", "task_run_events", false, "run_id, sequence", ""},
    {"task_coverage_units_by_state", "task_coverage_units", false,
     "run_id, state, resource_id, ordinal", ""},
    {"task_coverage_fragments_by_state", "task_coverage_fragments", false,
     "run_id, state, resource_id, unit_id, sequence", ""},
    {"source_files_by_workspace_updated", "source_files", false,
     "workspace_id, lifecycle, updated_at DESC, source_file_id", ""},
    {"source_files_by_workspace_hash", "source_files", false,
     "workspace_id, content_hash, source_file_id", ""},
    {"source_files_by_parse_status", "source_files", false,
     "workspace_id, parse_status, updated_at, source_file_id", ""},
    {"source_files_removed_from_library", "source_files", false,
     "removed_from_library_at, lifecycle, source_file_id", "removed_from_library_at IS NOT NULL"},
    {"source_chunks_by_source", "source_chunks", false, "source_file_id, ordinal", ""},
    {"source_chunks_identity_with_owner", "source_chunks", true, "chunk_id, source_file_id", ""},
    {"task_source_files_by_source", "task_source_files", false, "source_file_id, task_id", ""},
    {"task_citations_proposal_sequence", "task_citations", true,
     "task_id, proposal_id, sequence", "proposal_id IS NOT NULL"},
    {"task_citations_task_sequence_without_proposal", "task_citations", true,
     "task_id, sequence", "proposal_id IS NULL AND message_id IS NULL"},
    {"task_citations_message_sequence", "task_citations", true, "task_id, message_id, sequence",
     "proposal_id IS NULL AND message_id IS NOT NULL"},
    {"task_citations_by_source", "task_citations", false,
     "source_file_id, chunk_id, created_at, citation_id", ""},
    {"source_cloud_mirrors_by_workspace_state", "source_cloud_mirrors", false,
     "workspace_id, state, updated_at, source_file_id", ""},
    {"cloud_mirror_outbox_ready", "cloud_mirror_outbox", false,
     "status, next_attempt_at, created_at, outbox_id", ""},
    {"local_agent_integrations_by_status", "local_agent_integrations", false,
     "status, created_at DESC, integration_id", ""},
    {"local_agent_invocations_by_task", "local_agent_invocations", false, "task_id, integration_id",
     "task_id IS NOT NULL"},
};

// The stored SQL of an index keeps the line breaks and indentation it was written with. Reducing
// each run of white space to one space lets the expected conditions stand on one line: "status\n
// = 'pending' " becomes "status = 'pending'".
std::string collapse_white_space(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    // One test drops two things: white space at the very start, when nothing has been written yet,
    // and any that follows a space already written.
    if (space && (out.empty() || out.back() == ' ')) continue;
    out.push_back(space ? ' ' : c);
  }
  // The loop lets at most one space through at the end, so removing a single one is enough.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

TEST(TaskSchema, IndexesHaveTheirShape) {
  Connection conn = open_current_schema();
  // Each index is checked in four steps: its table, its uniqueness, its key columns and its
  // condition. None of them stops the test, so a single run shows every difference.
  for (const IndexShape& shape : kIndexes) {
    SCOPED_TRACE(shape.index);
    const std::string index = shape.index;
    // Also proves that the index exists under this name, as an absent one has no table to report.
    EXPECT_EQ(text_of(conn, "SELECT tbl_name FROM sqlite_schema WHERE type = 'index' AND name = '" +
                                index + "'"),
              std::optional<std::string>(shape.table));
    EXPECT_EQ(count(conn, "SELECT \"unique\" FROM pragma_index_list('" + std::string(shape.table) +
                              "') WHERE name = '" + index + "'"),
              shape.unique ? 1 : 0);
    std::string columns;
    for (const std::string& column :
         rows_of(conn, "SELECT name || CASE desc WHEN 1 THEN ' DESC' ELSE '' END FROM "
                       "pragma_index_xinfo('" + index + "') WHERE key = 1 ORDER BY seqno")) {
      if (!columns.empty()) columns += ", ";
      columns += column;
    }
    EXPECT_EQ(columns, shape.columns);
    // A missing entry gives an empty string here, so the search for a condition below simply finds
    // none.
    const std::string sql = collapse_white_space(
        text_of(conn, "SELECT sql FROM sqlite_schema WHERE name = '" + index + "'").value_or(""));
    // Relies on the steps writing the keyword in capitals. The spaces around it are certain after
    // the collapsing, even where the condition starts on a line of its own.
    const auto where = sql.find(" WHERE ");
    // " WHERE " is seven characters long, so the condition starts seven past the match. An index
    // without one must give the empty string, which also catches a full index that became partial.
    EXPECT_EQ(where == std::string::npos ? "" : sql.substr(where + 7), shape.where);
  }
  // Nothing beyond these (and SQLite's own indexes of keys and UNIQUE constraints) sits on the
  // tables of this area.
  std::string tables;
  for (const TableShape& shape : kTables) {
    // Builds a quoted list such as 'tasks', 'task_messages': the first name gets just an opening
    // quote, the others a comma before it.
    tables += tables.empty() ? "'" : ", '";
    tables += std::string(shape.table) + "'";
  }
  // Indexes that SQLite creates for keys and constraints have no SQL text, so the test for NULL
  // leaves them out. The loop above has shown that each listed index exists, so an equal number
  // means that there are no others.
  EXPECT_EQ(count(conn, "SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND sql IS NOT "
                        "NULL AND tbl_name IN (" + tables + ")"),
            static_cast<std::int64_t>(std::size(kIndexes)));
}

// ---------------------------------------------------------------------------------------------
// Databases stopped at an older version

void migrate_from(Connection& conn, std::uint32_t version) {
  // A database at version v has had steps 0 to v - 1, so the next one to run is step v and the
  // version serves directly as the start of the range. Passing v + 1 would skip a step.
  ASSERT_TRUE(ok(run_migration_steps(conn, version, migration_steps::kCurrentSchemaVersion)));
}

// A task insert with only the first fourteen columns, valid at every version from 2 on.
std::string old_task(std::string_view id, std::string_view created_at,
                     std::string_view scope_json = "{}") {
  // Columns that came later are left out, so the same text works on old and new databases and
  // defaults fill in the rest. It needs w1 and d1 from the base rows. The closing semicolon allows
  // several tasks to be joined into one script, and the hash marker means that the text has to go
  // through run. scope_json stands between single quotes and so must not contain one. The views
  // are turned into strings because they can't be added to a string directly.
  return std::string("INSERT INTO tasks (task_id, workspace_id, primary_document_id, scope_json, "
                     "scope_hash, entry_point, status, created_at, updated_at) VALUES ('") +
         std::string(id) + "', 'w1', 'd1', '" + std::string(scope_json) +
         "', '@H@', 'document', 'completed', '" + std::string(created_at) + "', '" +
         std::string(created_at) + "');";
}

// The set of guarded columns grows with the table, so the trigger has to be replaced along the
// way. The test looks at two old forms and then at the final one, which has to be in place
// wherever the database started.
TEST(TaskMigration, ScopeTriggerGuardsTheColumnsOfItsVersion) {
  // A version to stop at and the assignments that its trigger must refuse there.
  struct Form {
    std::uint32_t version;
    std::vector<const char*> guarded;
  };
  // execution_mode is added by step 9, so version 10 can guard it and version 2 can't even name
  // it. task_purpose comes with step 11 and is therefore missing from both lists.
  const Form forms[] = {
      {2, {"scope_json = '[]'", "scope_hash = '@H2@'", "entry_point = 'inline'"}},
      {10,
       {"scope_json = '[]'", "scope_hash = '@H2@'", "entry_point = 'inline'",
        "execution_mode = 'document-loop-v1'"}},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.version);
    Connection conn = open_schema_at(form.version);
    run(conn, kBaseRows);
    // The scope must differ from the '[]' tried below. As the entry point is 'document' and the
    // hash kHash, all the listed assignments are real changes.
    run(conn, old_task("t1", "T1", R"({"documents":["d1"]})"));
    for (const char* change : form.guarded) {
      // There is one task, so no WHERE is needed, and a refused update leaves it as it was. The
      // next assignment therefore starts from the same row without a savepoint.
      auto refused = conn.exec(expand(std::string("UPDATE tasks SET ") + change));
      // Has to be an ASSERT, since reading error() from a successful result on the next line would
      // not be valid.
      ASSERT_FALSE(refused.has_value()) << change;
      EXPECT_EQ(refused.error().message, "task scope is immutable") << change;
    }
    // Shows that columns outside the scope stay writable under the old trigger. It also gives the
    // row values other than the defaults, so the check after the migration can tell a kept row
    // from one filled in again.
    run(conn, "UPDATE tasks SET status = 'failed', attempt = 1, last_error = 'x'");

    migrate_from(conn, form.version);
    // Status and attempt are those set just before, and the four later columns have their
    // defaults, or NULL for the document answer.
    EXPECT_EQ(rows_of(conn, "SELECT task_id, scope_json, status, attempt, origin_json, "
                            "execution_mode, task_purpose, document_answer_json FROM tasks"),
              std::vector<std::string>{
                  R"(t1|{"documents":["d1"]}|failed|1|{"kind":"gateway"}|fast-edit|edit|∅)"});
    // Neither column was in the version 2 trigger, so a refusal here proves that the migration put
    // the wider one in place. No marker occurs in these texts, so they aren't expanded.
    for (const char* change : {"execution_mode = 'document-loop-v1'",
                               "task_purpose = 'conversation'"}) {
      auto refused = conn.exec(std::string("UPDATE tasks SET ") + change);
      ASSERT_FALSE(refused.has_value()) << change;
      EXPECT_EQ(refused.error().message, "task scope is immutable") << change;
    }
  }
}

TEST(TaskMigration, PerTaskCitationNumbersMakeRoomForMessageCitations) {
  // At version 11 a citation has twelve columns, because step 11 adds message_id and task_attempt.
  // The inserts before the migration therefore give twelve values and the one after it fourteen.
  Connection conn = open_schema_at(11);
  run(conn, kBaseRows);
  run(conn, old_task("t1", "T1"));
  // The order follows the references: file, chunk, the row that freezes the file for t1, then the
  // citation. The file starts out as pending, which needs no chunk count or hash, and becomes
  // ready before it is frozen, so the frozen row repeats its final count of 1 and its hash.
  run(conn,
      "INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format, "
      "byte_size, content_hash, modified_at, lifecycle, parse_status, local_path, created_at, "
      "updated_at) VALUES ('s1', 'w1', 'a.txt', 'text/plain', 'text', 1, '@H@', 'T', "
      "'temporary', 'pending', '/s/a.txt', 'T', 'T');"
      "UPDATE source_files SET parse_status = 'ready', chunk_count = 1, chunk_set_hash = '@H@', "
      "extraction_strategy = 'direct_context';"
      "INSERT INTO source_chunks VALUES ('c1', 's1', 0, NULL, NULL, 'text', '@H@');"
      "INSERT INTO task_source_files VALUES ('t1', 's1', 0, '@H@', 1, '@H@', 'ready', 'used', 1, "
      "'T');"
      "INSERT INTO task_citations VALUES ('ci1', 't1', NULL, 's1', 'c1', NULL, 0, 'a.txt', NULL, "
      "NULL, 'text', 'T');");
  // Before message citations exist, a second per-task citation 0 is refused...
  auto refused = conn.exec(
      "INSERT INTO task_citations VALUES ('ci2', 't1', NULL, 's1', 'c1', NULL, 0, 'a.txt', NULL, "
      "NULL, 'text', 'T')");
  ASSERT_FALSE(refused.has_value());
  // The code is checked as well, because a wrong number of values would also make the insert fail,
  // but not as a duplicate.
  EXPECT_EQ(refused.error().extended_code, SQLITE_CONSTRAINT_UNIQUE);

  // ...and afterwards a message's citations number on their own, the old one untouched.
  migrate_from(conn, 11);
  // The message goes in first because the citation refers to it. ci2 has sequence 0 like ci1, and
  // that is fine now: one counts within message m1, the other among the citations with neither
  // message nor proposal.
  run(conn,
      "INSERT INTO task_messages VALUES ('m1', 't1', 0, 'assistant', 'Answer', 'T');"
      "INSERT INTO task_citations VALUES ('ci2', 't1', NULL, 's1', 'c1', NULL, 0, 'a.txt', NULL, "
      "NULL, 'text', 'T', 'm1', 1);");
  // The old citation has NULL in both new columns, so the migration doesn't invent a message or an
  // attempt for it.
  EXPECT_EQ(rows_of(conn, "SELECT citation_id, message_id, task_attempt FROM task_citations "
                          "ORDER BY citation_id"),
            (std::vector<std::string>{"ci1|∅|∅", "ci2|m1|1"}));
}

TEST(TaskMigration, ScopeRequestsKeepTheirRowsThroughTheRebuild) {
  // The table is already there at version 13, in a form whose list of kinds is shorter. SQLite
  // can't alter a CHECK in place, so accepting another kind means copying the rows to a new table.
  Connection conn = open_schema_at(13);
  run(conn, kBaseRows);
  // Three tasks are enough: t1 has an approved and a pending request, t2 is the approved child,
  // and t3 has none pending, so it can take a new one afterwards.
  run(conn, old_task("t1", "T1") + old_task("t2", "T2") + old_task("t3", "T3"));
  // The first form knows three kinds only.
  auto refused = conn.exec(
      "INSERT INTO task_scope_requests VALUES ('q0', 't1', 'edit_document', 'd1', '[]', NULL, "
      "'all', 'pending', NULL, 'T', NULL)");
  ASSERT_FALSE(refused.has_value());
  // The code shows that the kind itself is refused, and not, say, a reference to a missing row.
  EXPECT_EQ(refused.error().extended_code, SQLITE_CONSTRAINT_CHECK);
  // One request in each of the four statuses, with and without a child, an anchor, block ids and a
  // resolution time. A column lost or swapped by the copy would therefore show.
  run(conn,
      "INSERT INTO task_scope_requests VALUES "
      "('q1', 't1', 'edit_blocks', 'd1', '[\"b1\",\"b2\"]', NULL, 'more', 'approved', 't2', "
      "'T1', 'T2'), "
      "('q2', 't1', 'insert_after_anchor', 'd2', '[]', 'b7', 'below', 'pending', NULL, 'T3', "
      "NULL), "
      "('q3', 't3', 'edit_selection', 'd1', '[]', NULL, 'why', 'answer_only', NULL, 'T4', 'T5'), "
      "('q4', 't3', 'edit_blocks', 'd1', '[]', NULL, 'no', 'cancelled', NULL, 'T6', 'T7')");
  // Taken from the database and not written out by hand, so it covers every column. As it selects
  // *, the rebuilt table must keep the order of the columns as well as their values.
  const std::vector<std::string> before =
      rows_of(conn, "SELECT * FROM task_scope_requests ORDER BY request_id");

  migrate_from(conn, 13);
  EXPECT_EQ(rows_of(conn, "SELECT * FROM task_scope_requests ORDER BY request_id"), before);
  // No helper table, index or trigger with the suffix _v18 may be left behind. An underscore
  // stands for any character in LIKE, hence the escape. The doubled backslash in the source is a
  // single one in SQL.
  EXPECT_EQ(count(conn, "SELECT count(*) FROM sqlite_schema WHERE name LIKE '%\\_v18' ESCAPE '\\'"),
            0);
  // The new kind is accepted, and the recreated unique index still holds one pending per task.
  run(conn,
      "INSERT INTO task_scope_requests VALUES ('q5', 't3', 'edit_document', 'd1', '[]', NULL, "
      "'all', 'pending', NULL, 'T8', NULL)");
  // Request q2 of t1 is still pending, so this one has to collide. The insert for t3 just before
  // it went through because t3 had none.
  auto second = conn.exec(
      "INSERT INTO task_scope_requests VALUES ('q6', 't1', 'edit_document', 'd1', '[]', NULL, "
      "'all', 'pending', NULL, 'T9', NULL)");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().extended_code, SQLITE_CONSTRAINT_UNIQUE);
  // The child named by the approved request still cannot be deleted under it.
  auto delete_child = conn.exec("DELETE FROM tasks WHERE task_id = 't2'");
  ASSERT_FALSE(delete_child.has_value());
  // The code tells more than the refusal does: RESTRICT would have arrived as a trigger code, so
  // the rebuilt table still has NO ACTION on the child.
  EXPECT_EQ(delete_child.error().extended_code, SQLITE_CONSTRAINT_FOREIGNKEY);
}

TEST(TaskMigration, ModelRoutesGainAFingerprintOfZerosForByok) {
  // At version 20 the routes have seven columns and no fingerprint. The inserts here give seven
  // values, and the rows read back later have eight.
  Connection conn = open_schema_at(20);
  run(conn, kBaseRows);
  run(conn, old_task("t1", "T1") + old_task("t2", "T2"));
  // A platform row and two byok rows, so the copy has to treat the two kinds differently. They
  // differ in host, model and time, which would reveal a mix-up between rows.
  run(conn,
      "INSERT INTO task_model_routes VALUES "
      "('t1', 1, 'platform', NULL, NULL, NULL, 'T1'), "
      "('t1', 2, 'byok', 'personal_daily_quota_exhausted', 'api.example.com', 'm-1', 'T2'), "
      "('t2', 1, 'byok', 'personal_daily_quota_exhausted', 'llm.example.org', 'm-2', 'T3')");
  // The first form's trigger already fixes a byok row.
  auto refused = conn.exec("UPDATE task_model_routes SET model = 'other' WHERE attempt = 2");
  // The migration has to carry rows over that the old trigger already protects from updates, which
  // makes it worth showing that the protection is active at this point.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "task model route is fixed after switching to byok");

  migrate_from(conn, 20);
  // A byok route must have a fingerprint of 64 lowercase hex digits, and the old rows have none to
  // carry over. A filler of the right length and alphabet satisfies the rule.
  const std::string zeros(64, '0');
  // The platform row keeps NULL, because a platform route with a fingerprint is refused. The last
  // column still has T1 to T3, so filling in the fingerprint didn't count as an update of the
  // route.
  EXPECT_EQ(rows_of(conn, "SELECT * FROM task_model_routes ORDER BY task_id, attempt"),
            (std::vector<std::string>{
                "t1|1|platform|∅|∅|∅|∅|T1",
                "t1|2|byok|personal_daily_quota_exhausted|api.example.com|m-1|" + zeros + "|T2",
                "t2|1|byok|personal_daily_quota_exhausted|llm.example.org|m-2|" + zeros + "|T3",
            }));
  // The helper objects of this rebuild have their own suffix, and none may remain. The escape
  // works as in the test of the scope requests.
  EXPECT_EQ(count(conn, "SELECT count(*) FROM sqlite_schema WHERE name LIKE '%\\_v20' ESCAPE '\\'"),
            0);
  // The final trigger watches the fingerprint too; a platform row may still become byok.
  auto fingerprint = conn.exec(
      expand("UPDATE task_model_routes SET configuration_fingerprint = '@H@' WHERE attempt = 2"));
  // Once migrated, even the filler is fixed: a byok row can't have its fingerprint replaced later.
  ASSERT_FALSE(fingerprint.has_value());
  EXPECT_EQ(fingerprint.error().message, "task model route is fixed after switching to byok");
  // Attempt 1 of t1 is the platform row. The trigger looks at the route a row had before the
  // update, so the switch is allowed once and the row is fixed from then on.
  run(conn,
      "UPDATE task_model_routes SET route = 'byok', "
      "fallback_reason = 'personal_daily_quota_exhausted', endpoint_host = 'h', model = 'm', "
      "configuration_fingerprint = '@H@' WHERE task_id = 't1' AND attempt = 1");
}

TEST(TaskMigration, SessionLinksAreFilledFromScopeRequestsAndConversationSeeds) {
  // At version 21 there is no table of session links yet. The steps that follow create it and have
  // to derive its rows from the two places that imply a parent.
  Connection conn = open_schema_at(21);
  run(conn, kBaseRows);
  // Different creation times show where a link takes its time from. The last four tasks have seeds
  // that can't give a link: a parent that doesn't exist, a number in place of a text, the task
  // itself, and no id at all.
  run(conn,
      old_task("parent", "T0") +
      old_task("approved-child", "T1") +
      old_task("answer-child", "T2", R"({"conversationSeed":{"taskId":"parent"}})") +
      // Named in both places: the scope request wins.
      old_task("both-child", "T3", R"({"conversationSeed":{"taskId":"answer-child"}})") +
      old_task("unknown-parent", "T4", R"({"conversationSeed":{"taskId":"missing"}})") +
      old_task("number-parent", "T5", R"({"conversationSeed":{"taskId":7}})") +
      old_task("own-seed", "T6", R"({"conversationSeed":{"taskId":"own-seed"}})") +
      old_task("no-seed", "T7", R"({"conversationSeed":{}})"));
  // Approved requests name a child, and their own task is its parent. q4 is cancelled and has no
  // child, so it must yield nothing. The request times equal the creation times of the children
  // they name.
  run(conn,
      "INSERT INTO task_scope_requests VALUES "
      "('q1', 'parent', 'edit_blocks', 'd1', '[]', NULL, 'r', 'approved', 'approved-child', "
      "'T1', 'T1'), "
      "('q2', 'parent', 'edit_document', 'd1', '[]', NULL, 'r', 'approved', 'both-child', "
      "'T3', 'T3'), "
      // A request approved into its own task cannot become a link.
      "('q3', 'own-seed', 'edit_blocks', 'd1', '[]', NULL, 'r', 'approved', 'own-seed', 'T6', "
      "'T6'), "
      "('q4', 'parent', 'edit_blocks', 'd1', '[]', NULL, 'r', 'cancelled', NULL, 'T7', 'T7')");

  migrate_from(conn, 21);
  // Three links come out of eight tasks. The answer child has its parent from its seed and the
  // creation time T2. both-child has parent as its parent, not the answer-child of its seed.
  // own-seed is named by a request and by its own seed, yet gets no link, since the table refuses
  // a task as its own parent.
  EXPECT_EQ(rows_of(conn, "SELECT * FROM task_session_children ORDER BY child_task_id"),
            (std::vector<std::string>{
                "answer-child|parent|answer_insert|T2",
                "approved-child|parent|scope_request|T1",
                "both-child|parent|scope_request|T3",
            }));
}

// SQLite has no IF NOT EXISTS for ADD COLUMN, and adding a column twice is an error. A step must
// therefore look first, and each case here puts the column in place before its step runs.
TEST(TaskMigration, StepsLeaveAColumnThatIsAlreadyThere) {
  struct Present {
    // The number of the step that adds the column. A database at this version has had only the
    // steps before it, so the column is still missing.
    std::uint32_t version;
    // Together with the column it names the case in the trace and is what the final count looks
    // up.
    const char* table;
    const char* column;
    // Run by hand ahead of the step. If the version were too high, the column would exist already
    // and this statement would fail.
    const char* alter;
  };
  const Present cases[] = {
      {8, "tasks", "origin_json",
       "ALTER TABLE tasks ADD COLUMN origin_json TEXT NOT NULL DEFAULT '{\"kind\":\"gateway\"}'"},
      {9, "tasks", "execution_mode",
       "ALTER TABLE tasks ADD COLUMN execution_mode TEXT NOT NULL DEFAULT 'fast-edit'"},
      {11, "tasks", "task_purpose",
       "ALTER TABLE tasks ADD COLUMN task_purpose TEXT NOT NULL DEFAULT 'edit'"},
      {11, "task_citations", "message_id", "ALTER TABLE task_citations ADD COLUMN message_id TEXT"},
      {11, "task_citations", "task_attempt",
       "ALTER TABLE task_citations ADD COLUMN task_attempt INTEGER"},
      {16, "source_files", "removed_from_library_at",
       "ALTER TABLE source_files ADD COLUMN removed_from_library_at TEXT"},
      {25, "tasks", "document_answer_json",
       "ALTER TABLE tasks ADD COLUMN document_answer_json TEXT"},
  };
  // Every case gets its own database, even where two share version 11, so each column is tested as
  // the only one present early.
  for (const Present& present : cases) {
    SCOPED_TRACE(std::string(present.table) + "." + present.column);
    Connection conn = open_schema_at(present.version);
    run(conn, kBaseRows);
    // Nothing guards this table change; it leaves the database in a state between two versions,
    // with the next step only partly done.
    run(conn, present.alter);
    // If the step added the column without looking, SQLite would report a duplicate column name
    // and the migration would fail here.
    migrate_from(conn, present.version);
    // Exactly one column of that name shows that the step neither repeated nor dropped it.
    EXPECT_EQ(count(conn, std::string("SELECT count(*) FROM pragma_table_info('") +
                              present.table + "') WHERE name = '" + present.column + "'"),
              1);
  }
}

TEST(TaskMigration, StepsKeepLocalAgentAndRunTablesThatAreAlreadyThere) {
  // Steps 8 to 10 create their tables only where missing: rows of an earlier build survive.
  Connection conn = open_schema_at(8);
  run(conn, kBaseRows);
  // The table is made by hand before step 8 would create it, in the final order of columns but
  // without CHECK rules. The row leaves out status, so it has the default of this hand-made table.
  run(conn,
      "CREATE TABLE local_agent_integrations (integration_id TEXT NOT NULL PRIMARY KEY, "
      "profile_id TEXT NOT NULL, label TEXT NOT NULL, permission TEXT NOT NULL, "
      "secret_hash TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'active', "
      "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, last_used_at TEXT, "
      "revoked_at TEXT) STRICT;"
      "INSERT INTO local_agent_integrations (integration_id, profile_id, label, permission, "
      "secret_hash, created_at, updated_at) VALUES ('i1', 'p', 'Agent', 'read_only', '@H@', 'T', "
      "'T');");
  migrate_from(conn, 8);
  // The row can only still be there if the step left the table alone, since dropping and creating
  // it again would have emptied it.
  EXPECT_EQ(rows_of(conn, "SELECT integration_id, status FROM local_agent_integrations"),
            std::vector<std::string>{"i1|active"});
}

// Rows at `version` in the tables that exist then, so that every copy and backfill on the way
// to the current version has something to carry.
void seed_at(Connection& conn, std::uint32_t version) {
  // From here on the function adds rows table by table and returns at the first version that lacks
  // the next ones. Each block must use the columns that existed at that version, or the seed
  // itself would fail.
  run(conn, kBaseRows);
  if (version < 2) return;
  // The seed in t2 names t1, so the step that fills the session links finds an answer to carry
  // over. From version 13 on, a scope request adds the other kind of link.
  run(conn, old_task("t1", "T1") + old_task("t2", "T2", R"({"conversationSeed":{"taskId":"t1"}})"));
  run(conn,
      "INSERT INTO task_messages VALUES ('m1', 't1', 0, 'user', 'Hi', 'T');"
      "INSERT INTO task_proposals (proposal_id, task_id, document_id, task_attempt, "
      "proposal_json, status, created_at) VALUES ('p1', 't1', 'd1', 1, '{}', 'pending', 'T');");
  if (version < 3) return;
  // The citation insert names its columns because the table has twelve of them up to version 11
  // and fourteen later. With a list the same statement fits both, and the new ones stay NULL. The
  // file is inserted as ready with one chunk, matching the count frozen for t1.
  run(conn,
      "INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format, "
      "byte_size, content_hash, modified_at, lifecycle, parse_status, extraction_strategy, "
      "local_path, chunk_count, chunk_set_hash, created_at, updated_at) VALUES ('s1', 'w1', "
      "'a.md', 'text/markdown', 'markdown', 1, '@H@', 'T', 'workspace_knowledge', 'ready', "
      "'direct_context', '/s/a.md', 1, '@H@', 'T', 'T');"
      "INSERT INTO source_chunks VALUES ('c1', 's1', 0, 'H', 2, 'text', '@H@');"
      "INSERT INTO task_source_files VALUES ('t1', 's1', 0, '@H@', 1, '@H@', 'ready', 'used', 1, "
      "'T');"
      "INSERT INTO task_citations (citation_id, task_id, proposal_id, source_file_id, chunk_id, "
      "target_block_id, sequence, file_name, heading, page_number, excerpt, created_at) VALUES "
      "('ci1', 't1', 'p1', 's1', 'c1', NULL, 0, 'a.md', 'H', 2, 'text', 'T');");
  // The run is in a completed state, so the migration carries a finished attempt and not an active
  // one.
  if (version >= 10) {
    run(conn,
        "INSERT INTO task_runs (run_id, task_id, attempt, protocol_version, runtime_version, "
        "contract_json, contract_hash, state, started_at, updated_at) VALUES ('r1', 't1', 1, "
        "'v', 1, '{}', '@H@', 'completed_accepted', 'T', 'T');");
  }
  // The request belongs to t2 and names t1 as its child, the reverse of the seed in t2. The two
  // links have different children, so both fit in a table that allows one parent for each child.
  if (version >= 13) {
    run(conn,
        "INSERT INTO task_scope_requests VALUES ('q1', 't2', 'edit_blocks', 'd1', '[]', NULL, "
        "'r', 'approved', 't1', 'T', 'T');");
  }
  // Version 20 alone has routes with seven columns; later versions need the fingerprint as an
  // eighth. Below 20 no route is inserted at all.
  if (version == 20) {
    run(conn,
        "INSERT INTO task_model_routes VALUES ('t1', 1, 'byok', "
        "'personal_daily_quota_exhausted', 'h', 'm', 'T');");
  } else if (version > 20) {
    run(conn,
        "INSERT INTO task_model_routes VALUES ('t1', 1, 'byok', "
        "'personal_daily_quota_exhausted', 'h', 'm', '@H@', 'T');");
  }
}

// Includes the SQL text of each entry, so two schemas are equal only if tables, indexes and
// triggers match to the letter, white space included. The page numbers of sqlite_schema are left
// out because they depend on the order of creation and the rows present. Sorting by type and name
// removes that order from the result as well.
std::vector<std::string> schema_of(Connection& conn) {
  return rows_of(conn, "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name");
}

TEST(TaskMigration, EveryOlderVersionEndsWithTheSameSchema) {
  Connection fresh = open_current_schema();
  // The reference also went through the steps, from step 0 and without any rows. A difference can
  // therefore only come from rows or from where the migration started.
  const std::vector<std::string> expected = schema_of(fresh);
  // 25 is the highest start because step 25 still adds a column to tasks, so even that database
  // has something left to do.
  for (std::uint32_t version : {1u, 2u, 3u, 8u, 9u, 10u, 11u, 12u, 13u, 17u, 18u, 19u, 20u, 21u,
                                 22u, 25u}) {
    SCOPED_TRACE(version);
    Connection conn = open_schema_at(version);
    // Seeding comes before the migration, so the copies and backfills run over real rows with
    // foreign keys on. An empty database would hide a copy that breaks a rule of the new table.
    seed_at(conn, version);
    migrate_from(conn, version);
    // A non-fatal check, so the loop goes on and shows which starting versions end up with a
    // different schema.
    EXPECT_EQ(schema_of(conn), expected);
    // Returns one row for each reference without a parent, so an empty list means that the rebuilt
    // tables lost no row that another one names.
    EXPECT_EQ(rows_of(conn, "SELECT * FROM pragma_foreign_key_check"),
              std::vector<std::string>{});
    // Complements the check above, since integrity_check doesn't look at foreign keys. It does
    // look at indexes and at NOT NULL and CHECK rules, and it answers with the single row "ok"
    // when it finds no problem.
    EXPECT_EQ(rows_of(conn, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  }
}

}  // namespace
}  // namespace orbel::storage
