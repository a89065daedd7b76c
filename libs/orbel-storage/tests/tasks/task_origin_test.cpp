/*
 * Pins the JSON form of a task's origin in both directions: the exact text written for each of the
 * two variants, the value read back, and the error message when the tag or a field is wrong or
 * absent.
 */
#include "orbel/storage/tasks/task_origin.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orbel::storage {
namespace {

using core::read_json;
using core::to_json_string;

TEST(TaskOriginRecord, Forms) {
  EXPECT_EQ(to_json_string(TaskOrigin(TaskOriginGateway{})), R"({"kind":"gateway"})");
  TaskOrigin external = TaskOriginExternalAgent{"i", "Agent"};
  EXPECT_EQ(to_json_string(external),
            R"({"kind":"externalAgent","integrationId":"i","label":"Agent"})");
  EXPECT_EQ(read_json<TaskOrigin>(R"({"kind":"gateway"})"), TaskOrigin(TaskOriginGateway{}));
  // The tag comes second here, so reading can't depend on `kind` being the first key.
  EXPECT_EQ(
      read_json<TaskOrigin>(R"({"label":"Agent","kind":"externalAgent","integrationId":"i"})"),
      external);
  struct Case {
    std::string_view json;
    std::string_view message;
  };
  // Tags match by case, and a lone `integrationId` isn't enough to infer the variant.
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
}  // namespace orbel::storage
