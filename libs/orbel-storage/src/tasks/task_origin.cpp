// The tagged record declaration of a task origin.

#include "orbel/storage/tasks/task_origin.hpp"

#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

namespace {

using storage::TaskOrigin;
using storage::TaskOriginExternalAgent;
using storage::TaskOriginGateway;

// Maps a task origin to and from a JSON object whose "kind" field picks the case. "gateway"
// declares no further fields, while "externalAgent" requires integrationId and label. The codec
// macro below is given this function to reach the table.
const JsonTaggedUnion<TaskOrigin>& task_origin_union() {
  using namespace json;
  // Static, so the reference returned below stays valid after the call.
  static const JsonRecord<TaskOriginGateway> gateway{
      "TaskOrigin", expecting("struct variant TaskOrigin::Gateway")};
  static const JsonRecord<TaskOriginExternalAgent> external{
      "TaskOrigin", expecting("struct variant TaskOrigin::ExternalAgent"),
      required("integrationId", &TaskOriginExternalAgent::integration_id),
      required("label", &TaskOriginExternalAgent::label)};
  static const JsonTaggedUnion<TaskOrigin> origins{"kind", "internally tagged enum TaskOrigin",
                                                   tag_case("gateway", gateway),
                                                   tag_case("externalAgent", external)};
  return origins;
}

}  // namespace

ORBEL_DEFINE_JSON_CODEC(TaskOrigin, task_origin_union)

}  // namespace orbel::core
