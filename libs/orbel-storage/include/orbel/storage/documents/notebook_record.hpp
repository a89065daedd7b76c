#pragma once
// The notebook record as stored, logged in notebook mutations and answered to the front end:
//   {"id":..,"workspaceId":..,"name":..,"createdAt":..,"updatedAt":..,"deletedAt":..}
// deletedAt only when the notebook has one; the others required. A reader refuses any member it
// does not name. Timestamps as in orbel/core/document/model.hpp (RFC 3339, UTC, the fewest
// fraction digits). The rules on the values are in notebooks.hpp.

#include <optional>
#include <string>

#include "orbel/core/base/time.hpp"
#include "orbel/core/json/json_codec.hpp"

namespace orbel::storage {

struct Notebook {
  std::string id;
  std::string workspace_id;
  std::string name;
  core::Timestamp created_at;
  core::Timestamp updated_at;
  std::optional<core::Timestamp> deleted_at;
  friend bool operator==(const Notebook&, const Notebook&) = default;
};

}  // namespace orbel::storage

namespace orbel::core {
ORBEL_DECLARE_JSON_CODEC(storage::Notebook)
}  // namespace orbel::core
