#pragma once
// The records a sync plaintext carries, chosen by its kind word and schema version, and the
// reading of a payload value into its record.
//
//   "changeSet"                 ChangeSet               schema versions 1, 2, 3
//   "documentSnapshot"          PulledDocumentSnapshot  1, 2, 3
//   "notebookMutation"          NotebookMutation        2, 3
//   "documentPurge"             PurgeDocument           3
//   "murlo_import"              MurloImportPayload      1, 2, 3 (never sealed by this client)
//   "murlo_source_unavailable"  MurloSourceUnavailablePayload  1, 2, 3 (likewise)
//
//   MurloImportPayload  {"source":{"provider","syncSubjectId","taskId","cloudContentHash",
//                        "sourceUpdatedAt"},"sourceDocumentId","suggestedUpdateDocumentId",
//                        "applyPolicy","disclaimer","cloudResult"}
//   MurloSourceUnavailablePayload {"source":{"provider","syncSubjectId","taskId","deletedAt"},
//                        "sourceDocumentId","applyPolicy","disclaimer"}
//
// The workspace records and their JSON forms are the shared ones (core's change set, storage's
// sync records and notebook mutations); their readers check shape only (names, JSON types,
// integer ranges, presence, timestamps), never ids, revisions or the records' own schema
// versions, which the storing steps check. Inside a payload a repeated member keeps its last
// value: it was parsed into a generic value before.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orbel/core/base/time.hpp"
#include "orbel/core/document/change_set.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/storage/documents/notebook_mutations.hpp"
#include "orbel/storage/documents/purges.hpp"
#include "orbel/storage/sync/sync_storage.hpp"
#include "workspace_sync/sync_error.hpp"

namespace orbel::desktop::workspace_sync {

// The Murlo payloads, read strictly (an unknown member refuses the record; the positional form
// must hold every member). The cloud result stays the object (or positional array) it arrived
// as: its records are read by the Murlo import when it projects the result.
struct MurloImportSource {
  std::string provider;
  std::string sync_subject_id;
  std::string task_id;
  std::string cloud_content_hash;
  core::Timestamp source_updated_at;
};

struct MurloImportPayload {
  MurloImportSource source;
  std::string source_document_id;
  std::string suggested_update_document_id;
  std::string apply_policy;
  std::string disclaimer;
  core::JsonValue cloud_result;
};

struct MurloUnavailableSource {
  std::string provider;
  std::string sync_subject_id;
  std::string task_id;
  core::Timestamp deleted_at;
};

struct MurloSourceUnavailablePayload {
  MurloUnavailableSource source;
  std::string source_document_id;
  std::string apply_policy;
  std::string disclaimer;
};

// In the order of the kinds above.
using PulledPayload =
    std::variant<core::ChangeSet, storage::PulledDocumentSnapshot, storage::NotebookMutation,
                 storage::PurgeDocument, MurloImportPayload, MurloSourceUnavailablePayload>;

enum class PayloadKind : std::uint8_t {
  ChangeSet,
  DocumentSnapshot,
  NotebookMutation,
  DocumentPurge,
  MurloImport,
  MurloSourceUnavailable,
};

// The kind named by a plaintext's "kind" word (compared byte for byte), or nothing.
std::optional<PayloadKind> payload_kind_from_word(std::string_view word);
std::string_view payload_kind_word(PayloadKind kind);

// Whether a plaintext of `kind` may be carried at envelope schema version `schema_version`.
bool payload_kind_accepts(PayloadKind kind, std::uint32_t schema_version);

// Reads `value` as the record of `kind`: an object by the record's member rules, an array as
// its positional form; any other JSON kind or a record error is Protocol (the reader's message
// is dropped).
SyncResult<PulledPayload> read_pulled_payload(PayloadKind kind, const core::JsonValue& value);

}  // namespace orbel::desktop::workspace_sync
