/*
 * Checks the JSON form of a single Notebook: the exact text, the round trip with and without a
 * deletion time, and the refusal of an unlisted key.
 */
#include "orbel/storage/documents/notebook_record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace orbel::storage {
namespace {

using core::read_json;
using core::Timestamp;
using core::to_json_string;

// Counts from the Unix epoch, so at(0) is 1970-01-01T00:00:00Z. The result is dereferenced
// directly, so arguments must be ones from_unix accepts.
Timestamp at(std::int64_t seconds, std::uint32_t nanos = 0) {
  return *Timestamp::from_unix(seconds, nanos);
}

TEST(NotebookRecord, Forms) {
  Notebook notebook{"n", "w", "Notes", at(0), at(1, 5'000'000), std::nullopt};
  const std::string json =
      R"({"id":"n","workspaceId":"w","name":"Notes","createdAt":"1970-01-01T00:00:00Z",)"
      R"("updatedAt":"1970-01-01T00:00:01.005Z"})";
  EXPECT_EQ(to_json_string(notebook), json);
  auto read = read_json<Notebook>(json);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, notebook);

  notebook.deleted_at = at(2);
  const std::string deleted = to_json_string(notebook);
  // The tail is 35 characters long: 11 for the quoted key, 1 for the colon, 22 for the quoted time
  // and 1 for the brace.
  EXPECT_EQ(deleted.substr(deleted.size() - 35), R"("deletedAt":"1970-01-01T00:00:02Z"})");
  EXPECT_EQ(read_json<Notebook>(deleted), notebook);

  // Cuts the closing brace off to append one more key.
  auto extra = read_json<Notebook>(json.substr(0, json.size() - 1) + R"(,"colour":"red"})");
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().message(),
            "unknown field `colour`, expected one of `id`, `workspaceId`, `name`, `createdAt`, "
            "`updatedAt`, `deletedAt`");
}

}  // namespace
}  // namespace orbel::storage
