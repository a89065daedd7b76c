#pragma once
// Who created a task: the application itself, or an external local agent under a grant. Stored
// in tasks.origin_json, tagged by "kind": {"kind":"gateway"} or
// {"kind":"externalAgent","integrationId":..,"label":..}; a reader skips other members and takes
// another name ("Gateway") for an unknown variant.

#include <string>
#include <variant>

#include "orbel/core/json/json_codec.hpp"

namespace orbel::storage {

struct TaskOriginGateway {
  friend bool operator==(const TaskOriginGateway&, const TaskOriginGateway&) = default;
};
struct TaskOriginExternalAgent {
  std::string integration_id;
  std::string label;
  friend bool operator==(const TaskOriginExternalAgent&, const TaskOriginExternalAgent&) = default;
};
using TaskOrigin = std::variant<TaskOriginGateway, TaskOriginExternalAgent>;

}  // namespace orbel::storage

namespace orbel::core {
ORBEL_DECLARE_JSON_CODEC(storage::TaskOrigin)
}  // namespace orbel::core
