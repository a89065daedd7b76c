// Choosing and reading the record a sync plaintext carries.

#include "workspace_sync/payload_records.hpp"

#include <array>
#include <utility>

#include "orbel/core/json/json_codec.hpp"
#include "orbel/storage/sync/sync_records.hpp"

namespace orbel::desktop::workspace_sync {

namespace {

struct KindRow {
  PayloadKind kind;
  std::string_view word;
  std::uint32_t lowest_version;  // accepted from this version up to the highest one read
};

constexpr std::array<KindRow, 6> kKinds = {{
    {PayloadKind::ChangeSet, "changeSet", 1},
    {PayloadKind::DocumentSnapshot, "documentSnapshot", 1},
    {PayloadKind::NotebookMutation, "notebookMutation", 2},
    {PayloadKind::DocumentPurge, "documentPurge", 3},
    {PayloadKind::MurloImport, "murlo_import", 1},
    {PayloadKind::MurloSourceUnavailable, "murlo_source_unavailable", 1},
}};

constexpr std::uint32_t kHighestVersion = 3;

template <class T, class E>
SyncResult<PulledPayload> as_payload(std::expected<T, E> record) {
  if (!record) return std::unexpected(SyncError::protocol());
  return PulledPayload(std::in_place_type<T>, std::move(*record));
}

// The Murlo records are read by the Murlo import; here only their JSON kind is checked, as
// every payload reader refuses anything but an object or a positional array.
template <class T>
SyncResult<PulledPayload> held_murlo_payload(const core::JsonValue& value) {
  if (!value.is_object() && !value.is_array()) return std::unexpected(SyncError::protocol());
  return PulledPayload(std::in_place_type<T>, T{value});
}

}  // namespace

std::optional<PayloadKind> payload_kind_from_word(std::string_view word) {
  for (const KindRow& row : kKinds) {
    if (row.word == word) return row.kind;
  }
  return std::nullopt;
}

std::string_view payload_kind_word(PayloadKind kind) {
  return kKinds[static_cast<std::size_t>(kind)].word;
}

bool payload_kind_accepts(PayloadKind kind, std::uint32_t schema_version) {
  return schema_version >= kKinds[static_cast<std::size_t>(kind)].lowest_version &&
         schema_version <= kHighestVersion;
}

SyncResult<PulledPayload> read_pulled_payload(PayloadKind kind, const core::JsonValue& value) {
  switch (kind) {
    case PayloadKind::ChangeSet: return as_payload(core::deserialize_change_set_value(value));
    case PayloadKind::DocumentSnapshot:
      return as_payload(storage::read_pulled_document_snapshot_value(value));
    case PayloadKind::NotebookMutation:
      return as_payload(storage::read_notebook_mutation_value(value));
    case PayloadKind::DocumentPurge: return as_payload(storage::read_purge_document_value(value));
    case PayloadKind::MurloImport: return held_murlo_payload<MurloImportPayload>(value);
    case PayloadKind::MurloSourceUnavailable:
      return held_murlo_payload<MurloSourceUnavailablePayload>(value);
  }
  return std::unexpected(SyncError::protocol());
}

}  // namespace orbel::desktop::workspace_sync
