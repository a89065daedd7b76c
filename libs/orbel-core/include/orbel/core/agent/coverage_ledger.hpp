#pragma once
// The JSON forms of a coverage ledger's entries and of a coverage schema reference, and the
// lookup key by which a ledger's entries are found.
//
// Forms (compact, members in this order):
//   CoverageLedgerEntry  {"kind":"unit","resourceId":"r","unitId":"u","fragmentId":null,
//                         "state":"unvisited","failureCode":null,"digestId":null,
//                         "digestPayloadHash":null}
//     All eight members are always written, an absent optional one as null. The reader takes a
//     missing or null optional member as absent and refuses any member it does not name
//     ("unknown field `x`, expected one of `kind`, ...").
//   CoverageSchemaRef    {"id":"document-qa-v1","version":1}
//     Both required; other members skipped.
// Enumeration names are matched exactly; they also read from {"name":null}. What the values
// mean and which entries a ledger holds are the agent run model's rules, not checked here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "orbel/core/json/json_codec.hpp"

namespace orbel::core {

// "unit", "fragment".
enum class CoverageEntryKind : std::uint8_t { Unit, Fragment };
// "unvisited", "in_progress", "observed", "covered", "failed", "skipped".
enum class CoverageEntryState : std::uint8_t {
  Unvisited,
  InProgress,
  Observed,
  Covered,
  Failed,
  Skipped,
};
// "read_failed", "work_budget_exhausted", "context_limit", "user_skipped".
enum class CoverageFailureCode : std::uint8_t {
  ReadFailed,
  WorkBudgetExhausted,
  ContextLimit,
  UserSkipped,
};
// "team-weekly-v1", "annual-summary-v1", "document-qa-v1".
enum class CoverageSchemaId : std::uint8_t { TeamWeeklyV1, AnnualSummaryV1, DocumentQaV1 };

std::string_view coverage_entry_kind_name(CoverageEntryKind kind);
std::string_view coverage_entry_state_name(CoverageEntryState state);
std::string_view coverage_failure_code_name(CoverageFailureCode code);
std::string_view coverage_schema_id_name(CoverageSchemaId id);

struct CoverageLedgerEntry {
  CoverageEntryKind kind = CoverageEntryKind::Unit;
  std::string resource_id;
  std::string unit_id;
  std::optional<std::string> fragment_id;
  CoverageEntryState state = CoverageEntryState::Unvisited;
  std::optional<CoverageFailureCode> failure_code;
  std::optional<std::string> digest_id;
  std::optional<std::string> digest_payload_hash;

  friend bool operator==(const CoverageLedgerEntry&, const CoverageLedgerEntry&) = default;
};

struct CoverageSchemaRef {
  CoverageSchemaId id = CoverageSchemaId::TeamWeeklyV1;
  std::uint32_t version = 0;

  friend bool operator==(const CoverageSchemaRef&, const CoverageSchemaRef&) = default;
};

// The lookup key of a ledger entry. Its texts are views: the entry (or the texts) it was taken
// from must outlive the key.
struct CoverageEntryKey {
  CoverageEntryKind kind = CoverageEntryKind::Unit;
  std::string_view resource_id;
  std::string_view unit_id;
  std::optional<std::string_view> fragment_id;

  // Equal kinds, equal texts byte for byte, and fragment ids both absent or both present and
  // equal (an absent id never equals a present one, not even an empty one).
  friend bool operator==(const CoverageEntryKey&, const CoverageEntryKey&) = default;
};

// The key of `entry`, viewing the entry's texts.
CoverageEntryKey coverage_entry_key(const CoverageLedgerEntry& entry);

struct CoverageEntryKeyHash {
  std::size_t operator()(const CoverageEntryKey& key) const;
};

// Finds a ledger's entries by key. Built from the entries in order; an entry whose key equals
// an earlier entry's replaces it, so the later one is found. Holds views and pointers into the
// entries, which must outlive the index and stay where they are.
class CoverageEntryIndex {
 public:
  explicit CoverageEntryIndex(std::span<const CoverageLedgerEntry> entries);

  // The entry of `key`, or null.
  const CoverageLedgerEntry* find(const CoverageEntryKey& key) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<CoverageEntryKey, const CoverageLedgerEntry*, CoverageEntryKeyHash> entries_;
};

ORBEL_DECLARE_JSON_CODEC(CoverageEntryKind)
ORBEL_DECLARE_JSON_CODEC(CoverageEntryState)
ORBEL_DECLARE_JSON_CODEC(CoverageFailureCode)
ORBEL_DECLARE_JSON_CODEC(CoverageSchemaId)
ORBEL_DECLARE_JSON_CODEC(CoverageLedgerEntry)
ORBEL_DECLARE_JSON_CODEC(CoverageSchemaRef)

}  // namespace orbel::core
