#pragma once
// The workspaces and devices rows that every area's rows hang off (the default ones are made by
// `ensure_default_records`). Reads only: single statements, no transaction. Stored timestamps
// are read in any RFC 3339 form; an unreadable one is InvalidData "invalid timestamp:
// {description}".

#include <string>
#include <string_view>

#include "orbel/core/base/time.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

struct Workspace {
  std::string id;
  std::string name;
  core::Timestamp created_at;
  core::Timestamp updated_at;
  friend bool operator==(const Workspace&, const Workspace&) = default;
};

struct Device {
  std::string id;
  std::string name;
  core::Timestamp created_at;
  core::Timestamp last_seen_at;  // the row's updated_at
  friend bool operator==(const Device&, const Device&) = default;
};

// The workspaces row `workspace_id`; NotFound ("workspace") when there is none; Sqlite for a
// failed read or a column of another storage type.
StorageResult<Workspace> load_workspace(DocumentRepository& repository,
                                        std::string_view workspace_id);
// The same on any connection of the database (a search's own, say).
StorageResult<Workspace> load_workspace(Connection& conn, std::string_view workspace_id);

// The devices row `device_id`; NotFound ("device") when there is none.
StorageResult<Device> load_device(DocumentRepository& repository, std::string_view device_id);

// NotFound ("workspace") unless a workspaces row has this id. Runs inside the caller's
// transaction when it has one.
StorageStatus require_workspace_exists(Connection& conn, std::string_view workspace_id);

}  // namespace orbel::storage
