#pragma once
// Records that the storage layer keeps or answers as JSON: notebooks, permanent deletions and
// task origins.
//
//   Notebook       {"id":..,"workspaceId":..,"name":..,"createdAt":..,"updatedAt":..,
//                   "deletedAt":..}   deletedAt only when the notebook has one; the others
//                   required. A reader refuses any member it does not name.
//   PurgeDocument  {"schemaVersion":1,"purgeId":..,"documentId":..,"purgedAt":..}   all four
//                   always written and required; a reader refuses any other member.
//   TaskOrigin     tagged by "kind": {"kind":"gateway"} or
//                   {"kind":"externalAgent","integrationId":..,"label":..}; other members
//                   skipped; another name ("Gateway") is an unknown variant.
// Timestamps as in model.hpp (RFC 3339, UTC, the fewest fraction digits). The rules on the
// values are the owning subsystems'.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/base/time.hpp"

namespace orbel::core {

struct Notebook {
  std::string id;
  std::string workspace_id;
  std::string name;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<Timestamp> deleted_at;
  friend bool operator==(const Notebook&, const Notebook&) = default;
};

// One permanent deletion of a document.
struct PurgeDocument {
  std::uint32_t schema_version = 0;
  std::string purge_id;
  std::string document_id;
  Timestamp purged_at;
  friend bool operator==(const PurgeDocument&, const PurgeDocument&) = default;
};

// Who created a task: the application itself, or an external local agent under a grant.
struct TaskOriginGateway {
  friend bool operator==(const TaskOriginGateway&, const TaskOriginGateway&) = default;
};
struct TaskOriginExternalAgent {
  std::string integration_id;
  std::string label;
  friend bool operator==(const TaskOriginExternalAgent&, const TaskOriginExternalAgent&) = default;
};
using TaskOrigin = std::variant<TaskOriginGateway, TaskOriginExternalAgent>;

ORBEL_DECLARE_JSON_CODEC(Notebook)
ORBEL_DECLARE_JSON_CODEC(PurgeDocument)
ORBEL_DECLARE_JSON_CODEC(TaskOrigin)

}  // namespace orbel::core
