/*
 * Pins the exact JSON of notebooks, purge records and task origins, and the messages given when
 * such text is refused. A test builds a value, compares its written text with a literal, then
 * reads text back through read_json and compares values. Refused inputs are made by editing the
 * accepted literal, so one literal serves both directions.
 */
#include "orbel/core/document/storage_records.hpp"

#include <gtest/gtest.h>

namespace orbel::core {
namespace {

// Unwraps the result of from_unix directly, so arguments must form a timestamp it accepts.
Timestamp at(std::int64_t seconds, std::uint32_t nanos = 0) {
  return *Timestamp::from_unix(seconds, nanos);
}

TEST(StorageRecords, NotebookForms) {
  Notebook notebook{"n", "w", "Notes", at(0), at(1, 5'000'000), std::nullopt};
  const std::string json =
      R"({"id":"n","workspaceId":"w","name":"Notes","createdAt":"1970-01-01T00:00:00Z",)"
      R"("updatedAt":"1970-01-01T00:00:01.005Z"})";
  EXPECT_EQ(to_json_string(notebook), json);
  auto read = read_json<Notebook>(json);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, notebook);

  // A notebook that is not deleted has no deletedAt key at all; once set, the key comes last. The
  // 35 characters compared are that member plus the closing brace.
  notebook.deleted_at = at(2);
  const std::string deleted = to_json_string(notebook);
  EXPECT_EQ(deleted.substr(deleted.size() - 35), R"("deletedAt":"1970-01-01T00:00:02Z"})");
  EXPECT_EQ(read_json<Notebook>(deleted), notebook);

  // Dropping the final brace leaves the object open for one more member.
  auto extra = read_json<Notebook>(json.substr(0, json.size() - 1) + R"(,"colour":"red"})");
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().message(),
            "unknown field `colour`, expected one of `id`, `workspaceId`, `name`, `createdAt`, "
            "`updatedAt`, `deletedAt`");
}

TEST(StorageRecords, PurgeDocumentForms) {
  PurgeDocument purge{1, "p", "d", at(1'700'000'000)};
  const std::string json =
      R"({"schemaVersion":1,"purgeId":"p","documentId":"d","purgedAt":"2023-11-14T22:13:20Z"})";
  EXPECT_EQ(to_json_string(purge), json);
  EXPECT_EQ(read_json<PurgeDocument>(json), purge);
  auto extra = read_json<PurgeDocument>(json.substr(0, json.size() - 1) + R"(,"x":1})");
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().message(),
            "unknown field `x`, expected one of `schemaVersion`, `purgeId`, `documentId`, "
            "`purgedAt`");
  // 4294967296 is 2^32, one more than a u32 can hold, so it must be refused and not wrapped to 0.
  auto wide = read_json<PurgeDocument>(
      R"({"schemaVersion":4294967296,"purgeId":"p","documentId":"d","purgedAt":"2023-11-14T22:13:20Z"})");
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "invalid value: integer `4294967296`, expected u32");
}

TEST(StorageRecords, TaskOriginForms) {
  EXPECT_EQ(to_json_string(TaskOrigin(TaskOriginGateway{})), R"({"kind":"gateway"})");
  TaskOrigin external = TaskOriginExternalAgent{"i", "Agent"};
  EXPECT_EQ(to_json_string(external),
            R"({"kind":"externalAgent","integrationId":"i","label":"Agent"})");
  EXPECT_EQ(read_json<TaskOrigin>(R"({"kind":"gateway"})"), TaskOrigin(TaskOriginGateway{}));
  // The kind tag need not come first: label is read before the variant is known.
  EXPECT_EQ(
      read_json<TaskOrigin>(R"({"label":"Agent","kind":"externalAgent","integrationId":"i"})"),
      external);
  struct Case {
    std::string_view json;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"kind":"Gateway"})", "unknown variant `Gateway`, expected `gateway` or `externalAgent`"},
      {R"({"kind":"externalAgent","integrationId":"i"})", "missing field `label`"},
      {R"({"integrationId":"i"})", "missing field `kind`"},
  };
  for (const auto& c : cases) {
    auto read = read_json<TaskOrigin>(c.json);
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error().message(), c.message) << c.json;
  }
}

}  // namespace
}  // namespace orbel::core
