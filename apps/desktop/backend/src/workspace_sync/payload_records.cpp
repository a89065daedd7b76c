// Choosing and reading the record a sync plaintext carries.

#include "workspace_sync/payload_records.hpp"

#include <array>
#include <utility>

#include "orbel/core/document/model.hpp"
#include "orbel/core/json/json_record.hpp"
#include "orbel/storage/sync/sync_records.hpp"

namespace orbel::core {

namespace {

using desktop::workspace_sync::MurloImportPayload;
using desktop::workspace_sync::MurloImportSource;
using desktop::workspace_sync::MurloSourceUnavailablePayload;
using desktop::workspace_sync::MurloUnavailableSource;

// The static table is built on the first call and shared afterwards; the language makes that first
// build safe between threads. All five members must be present, and any other name refuses the
// source.
const JsonRecord<MurloImportSource>& murlo_import_source_record() {
  using namespace json;
  static const JsonRecord<MurloImportSource> record{
      "MurloImportSource",
      deny_unknown_fields,
      required("provider", &MurloImportSource::provider),
      required("syncSubjectId", &MurloImportSource::sync_subject_id),
      required("taskId", &MurloImportSource::task_id),
      required("cloudContentHash", &MurloImportSource::cloud_content_hash),
      required("sourceUpdatedAt", &MurloImportSource::source_updated_at)};
  return record;
}

// Carries deletedAt in place of the content hash and update time. As both sources refuse unknown
// members, the JSON of one cannot be read as the other.
const JsonRecord<MurloUnavailableSource>& murlo_unavailable_source_record() {
  using namespace json;
  static const JsonRecord<MurloUnavailableSource> record{
      "MurloUnavailableSource",
      deny_unknown_fields,
      required("provider", &MurloUnavailableSource::provider),
      required("syncSubjectId", &MurloUnavailableSource::sync_subject_id),
      required("taskId", &MurloUnavailableSource::task_id),
      required("deletedAt", &MurloUnavailableSource::deleted_at)};
  return record;
}

}  // namespace

// These two codecs come before the payload tables, whose source members are read through them. A
// specialization must be declared before its first use, and in the namespace of its template,
// which is why the unnamed namespace is closed here and opened again below.
template <>
struct JsonCodec<MurloImportSource>
    : JsonRecordCodec<MurloImportSource, &murlo_import_source_record> {};
template <>
struct JsonCodec<MurloUnavailableSource>
    : JsonRecordCodec<MurloUnavailableSource, &murlo_unavailable_source_record> {};

namespace {

// Only the outer members are strict. The cloud result is kept as a JSON value, so unknown names
// inside it do not refuse the payload.
const JsonRecord<MurloImportPayload>& murlo_import_payload_record() {
  using namespace json;
  static const JsonRecord<MurloImportPayload> record{
      "MurloImportPayload",
      deny_unknown_fields,
      required("source", &MurloImportPayload::source),
      required("sourceDocumentId", &MurloImportPayload::source_document_id),
      required("suggestedUpdateDocumentId", &MurloImportPayload::suggested_update_document_id),
      required("applyPolicy", &MurloImportPayload::apply_policy),
      required("disclaimer", &MurloImportPayload::disclaimer),
      required("cloudResult", &MurloImportPayload::cloud_result)};
  return record;
}

// Has neither a cloud result nor a suggested document to update; a payload carrying either is
// refused as having an unknown member.
const JsonRecord<MurloSourceUnavailablePayload>& murlo_source_unavailable_payload_record() {
  using namespace json;
  static const JsonRecord<MurloSourceUnavailablePayload> record{
      "MurloSourceUnavailablePayload",
      deny_unknown_fields,
      required("source", &MurloSourceUnavailablePayload::source),
      required("sourceDocumentId", &MurloSourceUnavailablePayload::source_document_id),
      required("applyPolicy", &MurloSourceUnavailablePayload::apply_policy),
      required("disclaimer", &MurloSourceUnavailablePayload::disclaimer)};
  return record;
}

}  // namespace

// Let read_json_value take the payload types in the readers further down.
template <>
struct JsonCodec<MurloImportPayload>
    : JsonRecordCodec<MurloImportPayload, &murlo_import_payload_record> {};
template <>
struct JsonCodec<MurloSourceUnavailablePayload>
    : JsonRecordCodec<MurloSourceUnavailablePayload, &murlo_source_unavailable_payload_record> {};

}  // namespace orbel::core

namespace orbel::desktop::workspace_sync {

namespace {

struct KindRow {
  PayloadKind kind;
  std::string_view word;
  std::uint32_t lowest_version;  // accepted from this version up to the highest one read
};

// The row at index n must be the kind whose enum value is n, because payload_kind_word and
// payload_kind_accepts index by that value. A new kind needs its row at the matching place and a
// larger array size.
constexpr std::array<KindRow, 6> kKinds = {{
    {PayloadKind::ChangeSet, "changeSet", 1},
    {PayloadKind::DocumentSnapshot, "documentSnapshot", 1},
    {PayloadKind::NotebookMutation, "notebookMutation", 2},
    {PayloadKind::DocumentPurge, "documentPurge", 3},
    {PayloadKind::MurloImport, "murlo_import", 1},
    {PayloadKind::MurloSourceUnavailable, "murlo_source_unavailable", 1},
}};

// One upper bound for all kinds: raising it makes every kind accept the new version.
constexpr std::uint32_t kHighestVersion = 3;

// The record's type chooses which alternative the payload holds. The reader's own error is
// dropped, so callers see the same Protocol whatever was wrong in the record.
template <class T, class E>
SyncResult<PulledPayload> as_payload(std::expected<T, E> record) {
  if (!record) return std::unexpected(SyncError::protocol());
  return PulledPayload(std::in_place_type<T>, std::move(*record));
}

// The cloud result is held for the Murlo import, which reads its records; here only its JSON
// kind is checked, as every record reader refuses anything but an object or an array.
SyncResult<PulledPayload> murlo_import_payload(const core::JsonValue& value) {
  auto payload = core::read_json_value<MurloImportPayload>(value);
  if (!payload) return std::unexpected(SyncError::protocol());
  if (!payload->cloud_result.is_object() && !payload->cloud_result.is_array()) {
    return std::unexpected(SyncError::protocol());
  }
  return PulledPayload(std::in_place_type<MurloImportPayload>, std::move(*payload));
}

}  // namespace

// Searches by word, so it does not depend on the row order. The match is exact, case included:
// changeset finds nothing, changeSet does.
std::optional<PayloadKind> payload_kind_from_word(std::string_view word) {
  for (const KindRow& row : kKinds) {
    if (row.word == word) return row.kind;
  }
  return std::nullopt;
}

// Expects a kind that has a row; the index is not checked against the table.
std::string_view payload_kind_word(PayloadKind kind) {
  return kKinds[static_cast<std::size_t>(kind)].word;
}

// Both ends are included: a notebook mutation is accepted at 2 and 3 but not at 1 or 4, a document
// purge only at 3, and a change set from 1 to 3.
bool payload_kind_accepts(PayloadKind kind, std::uint32_t schema_version) {
  return schema_version >= kKinds[static_cast<std::size_t>(kind)].lowest_version &&
         schema_version <= kHighestVersion;
}

// Takes no version, so payload_kind_accepts is a separate check for the caller to make.
SyncResult<PulledPayload> read_pulled_payload(PayloadKind kind, const core::JsonValue& value) {
  switch (kind) {
    case PayloadKind::ChangeSet:
      return as_payload(core::deserialize_change_set_value(value));
    case PayloadKind::DocumentSnapshot:
      return as_payload(storage::read_pulled_document_snapshot_value(value));
    case PayloadKind::NotebookMutation:
      return as_payload(storage::read_notebook_mutation_value(value));
    case PayloadKind::DocumentPurge:
      return as_payload(storage::read_purge_document_value(value));
    case PayloadKind::MurloImport:
      return murlo_import_payload(value);
    case PayloadKind::MurloSourceUnavailable:
      return as_payload(core::read_json_value<MurloSourceUnavailablePayload>(value));
  }
  // Reached only by a value outside the listed kinds, as each case returns.
  return std::unexpected(SyncError::protocol());
}

}  // namespace orbel::desktop::workspace_sync
