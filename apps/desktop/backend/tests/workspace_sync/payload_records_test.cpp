// Choosing the payload record by kind and version, and reading payload values into records.

#include "workspace_sync/payload_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "workspace_sync/payload_fixtures.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

using namespace workspace_sync::testing;

// `text` with the first `from` replaced by `to` (which must be there).
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // Only the first match is edited, so which member changes depends on the order in which the
  // serializer writes them. Searching for an opening brace, for instance, always hits the
  // outermost object.
  const std::size_t at = text.find(from);
  // A fixture that no longer contains the substring fails here. Otherwise the unedited text would
  // go on to the reader, and a case expected to read would pass without testing its edit.
  EXPECT_NE(at, std::string::npos) << from << " in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Parses the text and hands the value to the reader for the given kind. Malformed JSON is recorded
// as a test failure in its own right, because the protocol error returned for it looks just like a
// refusal by the reader and would satisfy a case that expects one.
SyncResult<PulledPayload> read_text(PayloadKind kind, std::string_view text) {
  auto value = core::parse_json(text);
  EXPECT_TRUE(value) << text;
  if (!value) return std::unexpected(SyncError::protocol());
  return read_pulled_payload(kind, *value);
}

TEST(PayloadKinds, WordsAndTheVersionsEachKindTravelsIn) {
  struct Row {
    std::string_view word;
    PayloadKind kind;
    std::vector<std::uint32_t> accepted;
  };
  // Notebook mutations are accepted from version 2 and purges from version 3; the other kinds are
  // accepted from version 1.
  const Row rows[] = {
      {"changeSet", PayloadKind::ChangeSet, {1, 2, 3}},
      {"documentSnapshot", PayloadKind::DocumentSnapshot, {1, 2, 3}},
      {"notebookMutation", PayloadKind::NotebookMutation, {2, 3}},
      {"documentPurge", PayloadKind::DocumentPurge, {3}},
      {"murlo_import", PayloadKind::MurloImport, {1, 2, 3}},
      {"murlo_source_unavailable", PayloadKind::MurloSourceUnavailable, {1, 2, 3}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.word);
    // The word must map to a kind before the reverse mapping is checked, so each pair is tested in
    // both directions.
    ASSERT_EQ(payload_kind_from_word(row.word), row.kind);
    EXPECT_EQ(payload_kind_word(row.kind), row.word);
    // Versions 0 and 4 lie just outside every accepted list, so both ends of each range are
    // probed. For documentPurge the expected answers are false, false, false, true, false.
    for (std::uint32_t version : {0u, 1u, 2u, 3u, 4u}) {
      const bool expected =
          std::find(row.accepted.begin(), row.accepted.end(), version) != row.accepted.end();
      EXPECT_EQ(payload_kind_accepts(row.kind, version), expected) << version;
    }
  }
  // Near misses in case and separators, plus the empty word. Matching is exact, and the two
  // spelling styles are not interchangeable: changeSet is a word but change_set is not, while
  // murlo_import is one and murloImport is not.
  for (std::string_view other : {"ChangeSet", "changeset", "change_set", "", "murloImport"}) {
    EXPECT_FALSE(payload_kind_from_word(other)) << other;
  }
}

TEST(PayloadRecords, ReadsEachKindIntoItsRecord) {
  auto change = read_text(PayloadKind::ChangeSet, change_set_json());
  ASSERT_TRUE(change);
  // Checks that the kind selected the matching alternative of the result variant. The later
  // std::get calls do this implicitly, since they throw when another alternative is held.
  ASSERT_TRUE(std::holds_alternative<core::ChangeSet>(*change));
  EXPECT_EQ(std::get<core::ChangeSet>(*change).base_revision, 4);

  auto snapshot = read_text(PayloadKind::DocumentSnapshot, snapshot_json(true));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(std::get<storage::PulledDocumentSnapshot>(*snapshot).snapshot.document.notebook_id,
            "nb1");

  auto mutation = read_text(PayloadKind::NotebookMutation, notebook_create_json());
  ASSERT_TRUE(mutation);
  EXPECT_EQ(std::get<storage::NotebookMutation>(*mutation).mutation_id, "m1");

  auto purge = read_text(PayloadKind::DocumentPurge, purge_json());
  ASSERT_TRUE(purge);
  EXPECT_EQ(std::get<storage::PurgeDocument>(*purge).purge_id, "p1");
  // The positional form of a purge: exactly its four values.
  auto positional =
      read_text(PayloadKind::DocumentPurge, R"([1,"p1","doc1","2025-03-01T08:30:00Z"])");
  ASSERT_TRUE(positional);
  // The array is read by position: schema version, purge id, document id, then time. Finding doc1
  // here shows that the third value became the document id.
  EXPECT_EQ(std::get<storage::PurgeDocument>(*positional).document_id, "doc1");

  // The Murlo payloads: their own members read, the cloud result held as it came.
  auto murlo = read_text(PayloadKind::MurloImport, murlo_import_json());
  ASSERT_TRUE(murlo);
  const auto& import = std::get<MurloImportPayload>(*murlo);
  EXPECT_EQ(import.source.provider, "murlo-cloud");
  EXPECT_EQ(import.source.source_updated_at, at(1'740'817'800));
  EXPECT_EQ(import.suggested_update_document_id, "doc2");
  // The result is compared as rewritten text, with its members now in key order: the fixture has
  // task_id first, and later comes first here. The member named later survives because the content
  // of the cloud result is not checked against a known set of members.
  EXPECT_EQ(core::json_value_to_string(import.cloud_result), R"({"later":[1],"task_id":"task-1"})");
  auto unavailable =
      read_text(PayloadKind::MurloSourceUnavailable, murlo_source_unavailable_json());
  ASSERT_TRUE(unavailable);
  // The fixture says 16:30 at +08:00; taking off eight hours gives 08:30 UTC, which is the
  // expected instant.
  EXPECT_EQ(std::get<MurloSourceUnavailablePayload>(*unavailable).source.deleted_at,
            at(1'740'817'800));
}

// Each case edits one detail of a valid text and states whether the reader still takes it, so a
// changed outcome points at a single rule. A second part checks the values that come out of
// accepted edits.
TEST(PayloadRecords, MemberRulesOfEachRecord) {
  const std::string change = change_set_json();
  const std::string snapshot = snapshot_json();
  const std::string purge = purge_json();
  const std::string create = notebook_create_json();
  const std::string move = notebook_move_json();
  const std::string murlo_import = murlo_import_json();
  const std::string murlo_unavailable = murlo_source_unavailable_json();
  // The why text names the rule and appears in the failure trace; reads is the expected outcome.
  struct Case {
    std::string_view why;
    PayloadKind kind;
    std::string text;
    bool reads;
  };
  // Unknown members are skipped in a change set and in the inner snapshot, but refused in purges,
  // notebook mutations, Murlo imports and the outer pulled snapshot. Integers must be written as
  // integers: 7.0 and 1e1 are refused although both are whole numbers, while -3 reads because the
  // base revision is signed. The purge schema version is unsigned and 32 bits wide, so -1 and
  // 4294967296, one past the maximum, are both refused. Positional arrays need the exact number of
  // values, in the nested source as well.
  const std::vector<Case> cases = {
      {"change set: unknown member skipped", PayloadKind::ChangeSet,
       replaced(change, "{", R"({"later":{"x":1},)"), true},
      {"purge: unknown member refused", PayloadKind::DocumentPurge,
       replaced(purge, "{", R"({"later":1,)"), false},
      {"change set: taskId null", PayloadKind::ChangeSet,
       replaced(change, "\"operations\"", R"("taskId":null,"operations")"), true},
      {"change set: taskId a number", PayloadKind::ChangeSet,
       replaced(change, "\"operations\"", R"("taskId":5,"operations")"), false},
      {"change set: baseRevision 7.0", PayloadKind::ChangeSet,
       replaced(change, R"("baseRevision":4)", R"("baseRevision":7.0)"), false},
      {"change set: baseRevision 1e1", PayloadKind::ChangeSet,
       replaced(change, R"("baseRevision":4)", R"("baseRevision":1e1)"), false},
      {"change set: baseRevision -3", PayloadKind::ChangeSet,
       replaced(change, R"("baseRevision":4)", R"("baseRevision":-3)"), true},
      {"change set: no operations member", PayloadKind::ChangeSet,
       replaced(change, R"("operations":[],)", ""), false},
      {"change set: date without time", PayloadKind::ChangeSet,
       replaced(change, "2025-03-01T08:30:00Z", "2025-03-01"), false},
      {"change set: offset of 24 hours", PayloadKind::ChangeSet,
       replaced(change, "2025-03-01T08:30:00Z", "2025-03-01T08:30:00+24:00"), false},
      {"purge: schemaVersion 2 reads (storing refuses it)", PayloadKind::DocumentPurge,
       replaced(purge, R"("schemaVersion":1)", R"("schemaVersion":2)"), true},
      {"purge: schemaVersion -1", PayloadKind::DocumentPurge,
       replaced(purge, R"("schemaVersion":1)", R"("schemaVersion":-1)"), false},
      {"purge: schemaVersion 2^32", PayloadKind::DocumentPurge,
       replaced(purge, R"("schemaVersion":1)", R"("schemaVersion":4294967296)"), false},
      {"purge: three positional values", PayloadKind::DocumentPurge, R"([1,"p1","doc1"])", false},
      {"snapshot: isInbox missing", PayloadKind::DocumentSnapshot,
       replaced(snapshot, R"(,"isInbox":false)", ""), false},
      {"snapshot: isInbox the string true", PayloadKind::DocumentSnapshot,
       replaced(snapshot, R"("isInbox":false)", R"("isInbox":"true")"), false},
      {"pulled snapshot: unknown member refused", PayloadKind::DocumentSnapshot,
       replaced(snapshot, R"("isInbox":false)", R"("isInbox":false,"x":1)"), false},
      {"inner snapshot: unknown member skipped", PayloadKind::DocumentSnapshot,
       replaced(snapshot, R"("snapshotId")", R"("x":1,"snapshotId")"), true},
      {"notebook: moveDocuments without notebookId", PayloadKind::NotebookMutation,
       replaced(move, R"("notebookId":null,)", ""), true},
      {"notebook: moveDocuments with no documents", PayloadKind::NotebookMutation,
       replaced(move, R"(["doc1"])", "[]"), true},
      {"notebook: unknown operation kind", PayloadKind::NotebookMutation,
       replaced(create, R"("kind":"create")", R"("kind":"copy")"), false},
      {"notebook: create carrying documentIds", PayloadKind::NotebookMutation,
       replaced(create, R"("kind":"create",)", R"("kind":"create","documentIds":[],)"), false},
      {"notebook: unknown member refused", PayloadKind::NotebookMutation,
       replaced(create, "{", R"({"x":1,)"), false},
      {"murlo import: unknown member refused", PayloadKind::MurloImport,
       replaced(murlo_import, "{", R"({"x":1,)"), false},
      {"murlo import: unknown source member refused", PayloadKind::MurloImport,
       replaced(murlo_import, R"("provider")", R"("x":1,"provider")"), false},
      {"murlo import: disclaimer missing", PayloadKind::MurloImport,
       replaced(murlo_import, R"("disclaimer":"notice",)", ""), false},
      {"murlo import: cloud result null", PayloadKind::MurloImport,
       replaced(murlo_import, R"({"task_id":"task-1","later":[1]})", "null"), false},
      {"murlo import: cloud result a string", PayloadKind::MurloImport,
       replaced(murlo_import, R"({"task_id":"task-1","later":[1]})", R"("x")"), false},
      {"murlo import: source time without offset", PayloadKind::MurloImport,
       replaced(murlo_import, "08:30:00Z", "08:30:00"), false},
      {"murlo unavailable: positional form", PayloadKind::MurloSourceUnavailable,
       R"([["murlo-cloud","s","t","2025-03-01T08:30:00Z"],"doc1","policy","notice"])", true},
      {"murlo unavailable: three positional values", PayloadKind::MurloSourceUnavailable,
       R"([["murlo-cloud","s","t","2025-03-01T08:30:00Z"],"doc1","policy"])", false},
      {"murlo unavailable: source of three values", PayloadKind::MurloSourceUnavailable,
       R"([["murlo-cloud","s","t"],"doc1","policy","notice"])", false},
      {"murlo unavailable: sourceDocumentId null", PayloadKind::MurloSourceUnavailable,
       replaced(murlo_unavailable, R"("doc1")", "null"), false},
      {"notebook: operation without kind", PayloadKind::NotebookMutation,
       replaced(create, R"("kind":"create",)", ""), false},
  };
  // A wrong outcome does not end the loop, so one run reports every case that differs. Both the
  // rule and the edited text are traced, which shows what the reader was given.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SCOPED_TRACE(c.text);
    auto result = read_text(c.kind, c.text);
    EXPECT_EQ(result.has_value(), c.reads);
    // The error is looked at only after a refusal, since a successful result holds none. Each
    // refusal must be a protocol error, whichever rule caused it.
    if (!result) {
      EXPECT_EQ(result.error().kind, SyncError::Kind::Protocol);
    }
  }

  // Values the readers convert: an offset applied and dropped, a missing or null task none, a
  // moveDocuments without a notebook leaving every notebook.
  auto offset = read_text(PayloadKind::ChangeSet,
                          replaced(change, "2025-03-01T08:30:00Z", "2025-03-01T16:30:00+08:00"));
  ASSERT_TRUE(offset);
  // 16:30 at +08:00 equals the original 08:30 UTC, so the timestamp compares equal to the unedited
  // one and the offset leaves no trace.
  EXPECT_EQ(std::get<core::ChangeSet>(*offset).created_at, at(1'740'817'800));
  auto task = read_text(PayloadKind::ChangeSet,
                        replaced(change, "\"operations\"", R"("taskId":null,"operations")"));
  ASSERT_TRUE(task);
  EXPECT_FALSE(std::get<core::ChangeSet>(*task).task_id);
  auto moved =
      read_text(PayloadKind::NotebookMutation, replaced(move, R"("notebookId":null,)", ""));
  ASSERT_TRUE(moved);
  const auto& operation = std::get<storage::NotebookMutation>(*moved).operation;
  // The operation is itself a variant, so its alternative is settled before the notebook id is
  // taken from it.
  ASSERT_TRUE(std::holds_alternative<storage::MoveNotebookDocuments>(operation));
  EXPECT_FALSE(std::get<storage::MoveNotebookDocuments>(operation).notebook_id);

  // A member named twice in the decrypted text: parsing keeps the later value.
  auto twice = read_text(PayloadKind::DocumentSnapshot,
                         replaced(snapshot, R"("revision":3)", R"("revision":3,"revision":8)"));
  ASSERT_TRUE(twice);
  // The edit has to land on the snapshot's own revision rather than the document's, which is also
  // 3. Reading 8 here confirms both that and the rule that the later duplicate wins.
  EXPECT_EQ(std::get<storage::PulledDocumentSnapshot>(*twice).snapshot.revision, 8);
}

// These texts are valid JSON, so parsing succeeds and the refusal must come from the reader of
// each kind. Arrays are left out of the list because some kinds accept a positional form.
TEST(PayloadRecords, EveryKindRefusesValuesThatAreNotRecords) {
  for (PayloadKind kind : {PayloadKind::ChangeSet, PayloadKind::DocumentSnapshot,
                           PayloadKind::NotebookMutation, PayloadKind::DocumentPurge,
                           PayloadKind::MurloImport, PayloadKind::MurloSourceUnavailable}) {
    SCOPED_TRACE(payload_kind_word(kind));
    for (std::string_view text : {"null", "\"x\"", "1", "true"}) {
      auto result = read_text(kind, text);
      // Stops the test if a value was read, because asking for the error of a successful result is
      // undefined.
      ASSERT_FALSE(result) << text;
      EXPECT_EQ(result.error().kind, SyncError::Kind::Protocol);
    }
  }
}

}  // namespace
}  // namespace orbel::desktop::workspace_sync
