#pragma once
// The checks a pulled Murlo payload must pass before sync storage writes anything of it: its
// fixed apply policy and provider, the id and hash rules, the disclaimer wording and the
// agreement between the payload's source and its cloud result. Nothing here writes.

#include <string_view>

#include "orbel/storage/sync/pulled_murlo.hpp"
#include "workspace_sync/payload_records.hpp"
#include "workspace_sync/sync_error.hpp"

namespace orbel::desktop::workspace_sync {

inline constexpr std::string_view kMurloProvider = "murlo-cloud";
inline constexpr std::string_view kMurloImportPolicy =
    "update_original_if_unedited_otherwise_create_murlo_cloud_update";
inline constexpr std::string_view kMurloUnavailablePolicy =
    "retain_document_and_mark_source_unavailable";

// The checked and projected import carried by change `change_id`. Protocol on the first fault.
SyncResult<storage::MurloImportProjection> apply_murlo_import_payload(std::string_view change_id,
                                                                      MurloImportPayload payload);

// The checks of a withdrawal. Protocol on the first fault.
SyncResult<void> apply_murlo_source_unavailable(const MurloSourceUnavailablePayload& payload);

}  // namespace orbel::desktop::workspace_sync
