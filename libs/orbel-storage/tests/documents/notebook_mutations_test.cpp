/*
 * Fixes the JSON text of notebook mutations and the table row that recording one leaves behind.
 * The JSON tests work on text alone, sending records through serialize_notebook_mutation and
 * deserialize_notebook_mutation. The fixture tests call record_notebook_mutation on a real
 * connection and then read notebook_mutations with plain SQL, so the stored payload can be
 * compared with the serializer's output for the returned record. Expected times rest on
 * testing::at counting from 2025-03-01T00:00:00Z, with seconds first and nanoseconds second.
 */
#include "orbel/storage/documents/notebook_mutations.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "orbel/storage/documents/notebooks.hpp"
#include "../support/workspace_fixture.hpp"

namespace orbel::storage {
namespace {

using testing::at;
using testing::must;

// Ids and both times are fixed, so cases differ in name and deletion time alone. The update time
// is 1.12 s after the base, which the JSON shows as "01.120Z".
Notebook notebook(std::string name, std::optional<core::Timestamp> deleted = std::nullopt) {
  return Notebook{"n1", "w1", std::move(name), at(0), at(1, 120'000'000), deleted};
}

// The creation time is 1'000 ns after the base, so every expected record head carries the
// six-digit fraction ".000001".
NotebookMutation mutation(NotebookMutationOperation operation) {
  return NotebookMutation{1, "m1", "w1", "dev", at(0, 1'000), std::move(operation)};
}

// The text is compared byte for byte, so key order and the lack of spaces are part of the format.
// Fractions are cut to the shortest group of three digits that loses nothing: none for whole
// seconds, then .120, .000001 and .123456789.
TEST(NotebookMutationJson, WritesTheExactLayout) {
  struct Case {
    const char* name;
    NotebookMutation record;
    std::string json;
  };
  const std::string head =
      R"({"schemaVersion":1,"mutationId":"m1","workspaceId":"w1","deviceId":"dev",)"
      R"("createdAt":"2025-03-01T00:00:00.000001Z","operation":)";
  // A live notebook has no deletedAt key at all, while a move out of every notebook does write
  // "notebookId":null. The two kinds of absence are written differently.
  const std::string live_notebook =
      R"({"id":"n1","workspaceId":"w1","name":"Plans","createdAt":"2025-03-01T00:00:00Z",)"
      R"("updatedAt":"2025-03-01T00:00:01.120Z"})";
  const Case cases[] = {
      {"create", mutation(CreateNotebook{notebook("Plans")}),
       head + R"({"kind":"create","notebook":)" + live_notebook + "}}"},
      {"rename", mutation(RenameNotebook{notebook("Plans")}),
       head + R"({"kind":"rename","notebook":)" + live_notebook + "}}"},
      {"delete", mutation(DeleteNotebook{notebook("Plans", at(2, 123'456'789))}),
       head + R"({"kind":"delete","notebook":{"id":"n1","workspaceId":"w1","name":"Plans",)"
              R"("createdAt":"2025-03-01T00:00:00Z","updatedAt":"2025-03-01T00:00:01.120Z",)"
              R"("deletedAt":"2025-03-01T00:00:02.123456789Z"}}})"},
      {"move into a notebook", mutation(MoveNotebookDocuments{{"a", "b"}, "n1", at(3)}),
       head + R"({"kind":"moveDocuments","documentIds":["a","b"],"notebookId":"n1",)"
              R"("movedAt":"2025-03-01T00:00:03Z"}})"},
      {"move out of every notebook", mutation(MoveNotebookDocuments{{"a"}, std::nullopt, at(3)}),
       head + R"({"kind":"moveDocuments","documentIds":["a"],"notebookId":null,)"
              R"("movedAt":"2025-03-01T00:00:03Z"}})"},
      {"escaped name", mutation(CreateNotebook{notebook("say \"hi\"\nnow\x01")}),
       head + R"({"kind":"create","notebook":{"id":"n1","workspaceId":"w1",)"
              R"("name":"say \"hi\"\nnow\u0001","createdAt":"2025-03-01T00:00:00Z",)"
              R"("updatedAt":"2025-03-01T00:00:01.120Z"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serialize_notebook_mutation(c.record), c.json);
    auto read = deserialize_notebook_mutation(c.json);
    // Stops here on a parse error, since the next line dereferences the result.
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, c.record);
  }
}

// Unlisted, repeated and miscased keys or kinds are refused, and so is a missing required key. The
// two optional values are lenient: notebookId may be left out, and deletedAt may be null although
// the writer never produces that.
TEST(NotebookMutationJson, ReaderAcceptsOnlyTheListedKeys) {
  // Left without its closing brace so that each case can add keys at record level. The time 08:00
  // at +08:00 is midnight UTC, which equals at(0).
  const std::string record_head =
      R"({"schemaVersion":1,"mutationId":"m1","workspaceId":"w1","deviceId":"dev",)"
      R"("createdAt":"2025-03-01T08:00:00+08:00")";
  // Also left open: a case can add a key inside the notebook first, and "}}}" then closes
  // notebook, operation and record in turn. Where "x" stands among those braces decides which
  // object gets the extra key.
  const std::string nb =
      R"({"id":"n1","workspaceId":"w1","name":"P","createdAt":"2025-03-01T00:00:00Z",)"
      R"("updatedAt":"2025-03-01T00:00:00Z")";
  struct Case {
    const char* name;
    std::string json;
    bool accepted;
  };
  // With "kind" last, the reader has already passed the other keys before it learns which
  // operation they belong to, so it cannot depend on the kind coming first.
  const Case cases[] = {
      {"move",
       record_head + R"(,"operation":{"kind":"moveDocuments","documentIds":["a"],)"
                     R"("notebookId":"n1","movedAt":"2025-03-01T00:00:00Z"}})",
       true},
      {"kind last",
       record_head + R"(,"operation":{"documentIds":["a"],"notebookId":null,)"
                     R"("movedAt":"2025-03-01T00:00:00Z","kind":"moveDocuments"}})",
       true},
      {"notebookId missing",
       record_head + R"(,"operation":{"kind":"moveDocuments",)"
                     R"("documentIds":["a"],"movedAt":"2025-03-01T00:00:00Z"}})",
       true},
      {"deletedAt null",
       record_head + R"(,"operation":{"kind":"create","notebook":)" + nb +
           R"(,"deletedAt":null}}})",
       true},
      {"extra key in operation",
       record_head + R"(,"operation":{"kind":"create","notebook":)" + nb + R"(},"x":1}})", false},
      {"extra key in record",
       record_head + R"(,"operation":{"kind":"create","notebook":)" + nb + R"(}},"x":1})", false},
      {"extra key in notebook",
       record_head + R"(,"operation":{"kind":"create","notebook":)" + nb + R"(,"x":1}}})", false},
      {"documentIds missing",
       record_head + R"(,"operation":{"kind":"moveDocuments",)"
                     R"("notebookId":null,"movedAt":"2025-03-01T00:00:00Z"}})",
       false},
      {"unknown kind", record_head + R"(,"operation":{"kind":"archive","notebook":)" + nb + "}}}",
       false},
      {"kind in another case",
       record_head + R"(,"operation":{"kind":"Create","notebook":)" + nb + "}}}", false},
      {"repeated key",
       record_head +
           R"(,"deviceId":"dev","operation":{"kind":"create",)"
           R"("notebook":)" +
           nb + "}}}",
       false},
      {"schemaVersion missing",
       R"({"mutationId":"m1","workspaceId":"w1","deviceId":"dev","createdAt":"2025-03-01T00:00:00Z",)"
       R"("operation":{"kind":"create","notebook":)" +
           nb + "}}}",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = deserialize_notebook_mutation(c.json);
    // The error text is taken only when the read failed, because error() must not be called on a
    // result that holds a value.
    EXPECT_EQ(read.has_value(), c.accepted) << (read ? "" : read.error().to_string());
  }
  // An offset is converted to UTC; a null deletedAt is a live notebook.
  auto read =
      deserialize_notebook_mutation(record_head + R"(,"operation":{"kind":"create","notebook":)" +
                                    nb + R"(,"deletedAt":null}}})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->created_at, at(0));
  EXPECT_EQ(std::get<CreateNotebook>(read->operation).notebook.deleted_at, std::nullopt);
}

// TEST_F takes the suite name from the class, so the fixture is derived under the wanted name with
// nothing added.
class RecordNotebookMutation : public testing::WorkspaceFixture {};

TEST_F(RecordNotebookMutation, AppendsALocalRowWithTheRecord) {
  Notebook created{"n1", workspace(), "Plans", at(5), at(5), std::nullopt};
  must(insert_notebook_row(conn(), created));
  // No workspace is passed in, yet the record has to come back with the one its notebook belongs
  // to.
  auto first = must(
      record_notebook_mutation(conn(), repo().default_device_id(), CreateNotebook{created}, at(5)));
  EXPECT_EQ(first.workspace_id, workspace());
  EXPECT_EQ(first.device_id, repo().default_device_id());
  EXPECT_EQ(first.schema_version, 1u);

  // The columns are collected as text in SELECT order, so index 0 below is mutation_id and index 5
  // is created_at. Changing the column list means changing those indexes and the loop bound.
  auto row = conn().query_one(
      "SELECT mutation_id, workspace_id, device_id, payload_json, sync_status, created_at "
      "FROM notebook_mutations",
      {}, [](const Row& r) -> std::expected<std::vector<std::string>, SqliteError> {
        std::vector<std::string> texts;
        for (int i = 0; i < 6; ++i) {
          auto t = ORBEL_TRY(r.column_text(i));
          texts.push_back(t);
        }
        return texts;
      });
  ASSERT_TRUE(row) << row.error().to_string();
  EXPECT_EQ((*row)[0], first.mutation_id);
  EXPECT_EQ((*row)[1], workspace());
  // The stored payload must be the serialized form of the very record handed back, generated id
  // included, or callers and the log would disagree.
  EXPECT_EQ((*row)[3], serialize_notebook_mutation(first));
  EXPECT_EQ((*row)[4], "local");
  EXPECT_EQ((*row)[5], "2025-03-01T00:00:05.000000000Z");  // nine digits, unlike the JSON

  // Fresh ids, even for records written back to back.
  std::set<std::string> ids{first.mutation_id};
  // Every write uses the same device and the same time as the first, so an id built from those
  // alone would repeat. One id plus five new ones must give a set of six.
  for (int i = 0; i < 5; ++i) {
    ids.insert(must(record_notebook_mutation(conn(), repo().default_device_id(),
                                             RenameNotebook{created}, at(5)))
                   .mutation_id);
  }
  EXPECT_EQ(ids.size(), 6u);
}

// A move carries document ids but no workspace, so the workspace has to be found through the
// document. Since d2 lives in w2, falling back to the default workspace would fail here.
TEST_F(RecordNotebookMutation, MoveTakesTheWorkspaceOfTheFirstDocument) {
  add_workspace("w2");
  add_document({.id = "d2", .workspace_id = "w2"});
  auto move =
      must(record_notebook_mutation(conn(), repo().default_device_id(),
                                    MoveNotebookDocuments{{"d2"}, std::nullopt, at(1)}, at(1)));
  EXPECT_EQ(move.workspace_id, "w2");
}

// The error kind differs by cause: an empty id list is InvalidData, as there is no first document
// to take a workspace from, while an unknown document or device comes back as Sqlite.
TEST_F(RecordNotebookMutation, FailuresWriteNothing) {
  struct Case {
    const char* name;
    std::string device;
    NotebookMutationOperation operation;
    StorageError::Kind kind;
  };
  Notebook created{"n1", workspace(), "Plans", at(5), at(5), std::nullopt};
  const Case cases[] = {
      {"unknown first document", repo().default_device_id(),
       MoveNotebookDocuments{{"missing"}, std::nullopt, at(1)}, StorageError::Kind::Sqlite},
      {"no documents", repo().default_device_id(), MoveNotebookDocuments{{}, std::nullopt, at(1)},
       StorageError::Kind::InvalidData},
      {"device without a row", "no-such-device", CreateNotebook{created},
       StorageError::Kind::Sqlite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = record_notebook_mutation(conn(), c.device, c.operation, at(1));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, c.kind) << written.error().debug_string();
  }
  // Nothing was recorded before the loop, so one count at the end covers all the cases.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notebook_mutations"), 0);
}

}  // namespace
}  // namespace orbel::storage
