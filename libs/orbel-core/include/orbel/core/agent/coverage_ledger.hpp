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
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orbel/core/document/domain_error.hpp"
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

// ---------------------------------------------------------------------------------------------
// The ledger record: the payload stored as JSON beside its hash.
//
//   CoverageResourceFailure {"resourceId":..,"state":"failed","failureCode":"parse_failed"}
//   CoverageLedgerPayload   {"ledgerVersion":2,"manifestHash":..,"schema":{..}
//                            [,"questionHash":..],"resourceFailures":[..],"entries":[..]}
// "questionHash" is left out when absent (read as absent when missing or null). Unknown members
// are refused (inside "schema" skipped); each of the three records also reads from a JSON array
// of its values in member order.

inline constexpr std::string_view kCoverageLedgerDomainV1 = "kez-coverage-ledger-v1";
inline constexpr std::string_view kCoverageLedgerDomainV2 = "kez-coverage-ledger-v2";

// "failed", its only value.
enum class CoverageResourceFailureState : std::uint8_t { Failed };
// "parse_failed", its only value.
enum class CoverageResourceFailureCode : std::uint8_t { ParseFailed };

struct CoverageResourceFailure {
  std::string resource_id;
  CoverageResourceFailureState state = CoverageResourceFailureState::Failed;
  CoverageResourceFailureCode failure_code = CoverageResourceFailureCode::ParseFailed;
  friend bool operator==(const CoverageResourceFailure&, const CoverageResourceFailure&) = default;
};

struct CoverageLedgerPayload {
  std::uint32_t ledger_version = 2;  // 1 without a question, 2 with one
  std::string manifest_hash;
  CoverageSchemaRef schema;
  std::optional<std::string> question_hash;
  std::vector<CoverageResourceFailure> resource_failures;
  std::vector<CoverageLedgerEntry> entries;
  friend bool operator==(const CoverageLedgerPayload&, const CoverageLedgerPayload&) = default;
};

// A ledger: its payload and the payload's hash, kept current by every operation that changes it.
struct CoverageLedger {
  std::string ledger_hash;
  CoverageLedgerPayload payload;
  friend bool operator==(const CoverageLedger&, const CoverageLedger&) = default;
};

// The domain-separated hash of the payload under the domain of its version;
// `InvalidResourceWorkspace` "Coverage Ledger version is unsupported" for a version other than
// 1 or 2, "Coverage Ledger cannot be canonicalized" when the payload has no canonical form.
std::expected<std::string, DomainError> compute_coverage_ledger_hash(
    const CoverageLedgerPayload& payload);
// Recomputes and replaces `ledger.ledger_hash`; on failure the ledger stays as it was.
std::expected<void, DomainError> refresh_coverage_ledger_hash(CoverageLedger& ledger);

// Whether `digest_id` is `prefix` followed by the 64 digits of the content hash
// `digest_payload_hash` ("sha256:" and 64 lowercase hexadecimal digits).
bool digest_id_matches_hash(std::string_view digest_id, std::string_view prefix,
                            std::string_view digest_payload_hash);

// One entry's kind and state shape (`InvalidResourceWorkspace` with the rule's text).
std::expected<void, DomainError> validate_coverage_entry_shape(const CoverageLedgerEntry& entry);
// Every Unit entry owns the non-empty run of its Fragment entries that follows it, and their
// states agree with the Unit's.
std::expected<void, DomainError> validate_coverage_unit_states(
    std::span<const CoverageLedgerEntry> entries);

// Complete: no resource failure, at least one entry and every entry covered.
bool is_coverage_ledger_complete(const CoverageLedger& ledger);

ORBEL_DECLARE_JSON_CODEC(CoverageEntryKind)
ORBEL_DECLARE_JSON_CODEC(CoverageEntryState)
ORBEL_DECLARE_JSON_CODEC(CoverageFailureCode)
ORBEL_DECLARE_JSON_CODEC(CoverageSchemaId)
ORBEL_DECLARE_JSON_CODEC(CoverageLedgerEntry)
ORBEL_DECLARE_JSON_CODEC(CoverageSchemaRef)
ORBEL_DECLARE_JSON_CODEC(CoverageResourceFailureState)
ORBEL_DECLARE_JSON_CODEC(CoverageResourceFailureCode)
ORBEL_DECLARE_JSON_CODEC(CoverageResourceFailure)
ORBEL_DECLARE_JSON_CODEC(CoverageLedgerPayload)

}  // namespace orbel::core
