#pragma once
// Who created a task: the application itself, or an external local agent under a grant. Stored
// in tasks.origin_json, tagged by "kind": {"kind":"gateway"} or
// {"kind":"externalAgent","integrationId":..,"label":..}; a reader skips other members and takes
// another name ("Gateway") for an unknown variant.

#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/json/json_codec.hpp"

namespace orbel::storage {

using core::TaskOrigin;
using core::TaskOriginExternalAgent;
using core::TaskOriginGateway;

}  // namespace orbel::storage

namespace orbel::core {
ORBEL_DECLARE_JSON_CODEC(TaskOrigin)
}  // namespace orbel::core
