// Coverage ledger entries and schema references: record declarations and the entry index.

#include "orbel/core/agent/coverage_ledger.hpp"

#include <functional>

#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

namespace {

const JsonEnum<CoverageEntryKind>& entry_kind_enum() {
  static const JsonEnum<CoverageEntryKind> names({"unit", "fragment"});
  return names;
}
const JsonEnum<CoverageEntryState>& entry_state_enum() {
  static const JsonEnum<CoverageEntryState> names{
      {"unvisited", "in_progress", "observed", "covered", "failed", "skipped"}};
  return names;
}
const JsonEnum<CoverageFailureCode>& failure_code_enum() {
  static const JsonEnum<CoverageFailureCode> names{
      {"read_failed", "work_budget_exhausted", "context_limit", "user_skipped"}};
  return names;
}
const JsonEnum<CoverageSchemaId>& schema_id_enum() {
  static const JsonEnum<CoverageSchemaId> names{
      {"team-weekly-v1", "annual-summary-v1", "document-qa-v1"}};
  return names;
}

const JsonRecord<CoverageLedgerEntry>& ledger_entry_record() {
  using namespace json;
  using E = CoverageLedgerEntry;
  static const JsonRecord<E> record{"CoverageLedgerEntry",
                                    deny_unknown_fields,
                                    required("kind", &E::kind),
                                    required("resourceId", &E::resource_id),
                                    required("unitId", &E::unit_id),
                                    optional_null("fragmentId", &E::fragment_id),
                                    required("state", &E::state),
                                    optional_null("failureCode", &E::failure_code),
                                    optional_null("digestId", &E::digest_id),
                                    optional_null("digestPayloadHash", &E::digest_payload_hash)};
  return record;
}

const JsonRecord<CoverageSchemaRef>& schema_ref_record() {
  using namespace json;
  static const JsonRecord<CoverageSchemaRef> record{
      "CoverageSchemaRef", required("id", &CoverageSchemaRef::id),
      required("version", &CoverageSchemaRef::version)};
  return record;
}

}  // namespace

std::string_view coverage_entry_kind_name(CoverageEntryKind kind) {
  return entry_kind_enum().name_of(kind);
}
std::string_view coverage_entry_state_name(CoverageEntryState state) {
  return entry_state_enum().name_of(state);
}
std::string_view coverage_failure_code_name(CoverageFailureCode code) {
  return failure_code_enum().name_of(code);
}
std::string_view coverage_schema_id_name(CoverageSchemaId id) {
  return schema_id_enum().name_of(id);
}

CoverageEntryKey coverage_entry_key(const CoverageLedgerEntry& entry) {
  CoverageEntryKey key{entry.kind, entry.resource_id, entry.unit_id, std::nullopt};
  if (entry.fragment_id) key.fragment_id = std::string_view(*entry.fragment_id);
  return key;
}

std::size_t CoverageEntryKeyHash::operator()(const CoverageEntryKey& key) const {
  std::hash<std::string_view> text;
  std::size_t h = static_cast<std::size_t>(key.kind);
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(text(key.resource_id));
  mix(text(key.unit_id));
  mix(key.fragment_id ? text(*key.fragment_id) : 0x51ed27);
  mix(key.fragment_id.has_value());
  return h;
}

CoverageEntryIndex::CoverageEntryIndex(std::span<const CoverageLedgerEntry> entries) {
  entries_.reserve(entries.size());
  for (const CoverageLedgerEntry& entry : entries) {
    entries_.insert_or_assign(coverage_entry_key(entry), &entry);
  }
}

const CoverageLedgerEntry* CoverageEntryIndex::find(const CoverageEntryKey& key) const {
  auto found = entries_.find(key);
  return found == entries_.end() ? nullptr : found->second;
}

ORBEL_DEFINE_JSON_CODEC(CoverageEntryKind, entry_kind_enum)
ORBEL_DEFINE_JSON_CODEC(CoverageEntryState, entry_state_enum)
ORBEL_DEFINE_JSON_CODEC(CoverageFailureCode, failure_code_enum)
ORBEL_DEFINE_JSON_CODEC(CoverageSchemaId, schema_id_enum)
ORBEL_DEFINE_JSON_CODEC(CoverageLedgerEntry, ledger_entry_record)
ORBEL_DEFINE_JSON_CODEC(CoverageSchemaRef, schema_ref_record)

}  // namespace orbel::core
