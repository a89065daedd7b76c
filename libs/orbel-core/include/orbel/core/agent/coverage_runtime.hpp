#pragma once
// The coverage part of a document agent run's resume checkpoint: the model-call estimates taken
// when a coverage-first run started, the coverage phase scheduled for the next model call, and
// the Fragment and Unit digests accepted so far. A digest is the model's submission for one
// Fragment (a fragment map) or one Unit (a finalization), named by an id derived from the
// domain-separated hash of that submission, so equal content always gives the same id.
//
// JSON forms (members in this order; inside a run checkpoint's payload their keys appear in
// byte order):
//   CoverageRuntimeCheckpoint {"plannedModelCalls":3,"worstCaseModelCalls":9,
//     "priorModelCalls":0[,"scheduled":{..}][,"fragmentDigests":[..]][,"unitDigests":[..]]}
//   ScheduledCoveragePhase {"modelCallSequence":2,"action":{CoverageScheduleAction}}
//   StoredFragmentDigest {"digestId":"fd_..","payloadHash":"sha256:..","map":{..}}
//   StoredUnitDigest {"digestId":"ud_..","payloadHash":"sha256:..","finalize":{..}}
//   CoverageDigestCitation {"fragmentDigestId":"fd_.."} (or ["fd_.."])
// Read strictly: unknown and repeated members refused, required members missing refused;
// "scheduled" missing or null is absent, "priorModelCalls" missing is 0, the digest lists
// missing are empty (and left out while empty).
//
// The fragment map and the finalization are protocol records of the document agent; they are
// held here as the JSON objects the model submitted (already accepted by their own readers) and
// hashed in that form.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orbel/core/agent/coverage_ledger.hpp"
#include "orbel/core/agent/coverage_scheduler.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/document/domain_error.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_value.hpp"

namespace orbel::core {

inline constexpr std::string_view kFragmentDigestDomain = "document-qa-fragment-digest-v1";
inline constexpr std::string_view kUnitDigestDomain = "document-qa-unit-digest-v1";
inline constexpr std::string_view kFragmentDigestPrefix = "fd_";
inline constexpr std::string_view kUnitDigestPrefix = "ud_";

struct ScheduledCoveragePhase {
  std::uint32_t model_call_sequence = 0;  // the model call that carries the phase
  CoverageScheduleAction action;
  friend bool operator==(const ScheduledCoveragePhase&, const ScheduledCoveragePhase&) = default;
};

struct StoredFragmentDigest {
  std::string digest_id;     // "fd_" and the 64 digits of payload_hash
  std::string payload_hash;  // "sha256:" and 64 lowercase hexadecimal digits
  JsonValue map;             // the fragment map as submitted; names its Fragment
  friend bool operator==(const StoredFragmentDigest&, const StoredFragmentDigest&) = default;
};

struct StoredUnitDigest {
  std::string digest_id;     // "ud_" and the 64 digits of payload_hash
  std::string payload_hash;  // "sha256:" and 64 lowercase hexadecimal digits
  JsonValue finalize;        // the finalization as submitted; names its Unit
  friend bool operator==(const StoredUnitDigest&, const StoredUnitDigest&) = default;
};

struct CoverageRuntimeCheckpoint {
  std::uint32_t planned_model_calls = 0;
  std::uint32_t worst_case_model_calls = 0;
  std::uint32_t prior_model_calls = 0;
  std::optional<ScheduledCoveragePhase> scheduled;
  SparseList<StoredFragmentDigest> fragment_digests;  // in the order they were accepted
  SparseList<StoredUnitDigest> unit_digests;
  friend bool operator==(const CoverageRuntimeCheckpoint&,
                         const CoverageRuntimeCheckpoint&) = default;
};

// How a coverage-first answer cites a Fragment through its accepted digest.
struct CoverageDigestCitation {
  std::string fragment_digest_id;
  friend bool operator==(const CoverageDigestCitation&, const CoverageDigestCitation&) = default;
};

// The runtime of a run that starts with a coverage ledger: the two estimates of `estimate`,
// no prior calls, nothing scheduled, no digests.
CoverageRuntimeCheckpoint new_coverage_runtime_checkpoint(const CoverageCallEstimate& estimate);

// The invariant the document loop holds a stored runtime to when it takes up a run: at least
// one planned call and no more planned than worst-case calls.
bool coverage_runtime_estimates_valid(const CoverageRuntimeCheckpoint& runtime);

// The digest of a submission: its payload hash (the domain-separated hash of `map` under
// "document-qa-fragment-digest-v1", of `finalize` under "document-qa-unit-digest-v1") and the id
// made of the prefix and the hash's digits. `InvalidResourceWorkspace` "Fragment Digest payload
// cannot be canonicalized" / "Unit Digest payload cannot be canonicalized" when the submission
// has no canonical form (a float, a NUL, an integer above 2^63 - 1).
std::expected<StoredFragmentDigest, DomainError> make_fragment_digest(JsonValue map);
std::expected<StoredUnitDigest, DomainError> make_unit_digest(JsonValue finalize);

// Accepts a digest: the ledger records it for the Fragment its map names ("resourceId",
// "unitId", "fragmentId") or the Unit its finalization names ("resourceId", "unitId") with the
// rules of `record_coverage_fragment_digest` / `record_coverage_unit_digest` (their errors as
// they are), and only then the digest is appended to the runtime's list. A submission that does
// not name its entry by those string members is `InvalidResourceWorkspace` "Fragment Digest
// does not name its Fragment" / "Unit Digest does not name its Unit". On any failure neither
// the ledger nor the runtime changes.
std::expected<void, DomainError> accept_fragment_digest(CoverageLedger& ledger,
                                                        CoverageRuntimeCheckpoint& runtime,
                                                        StoredFragmentDigest digest);
std::expected<void, DomainError> accept_unit_digest(CoverageLedger& ledger,
                                                    CoverageRuntimeCheckpoint& runtime,
                                                    StoredUnitDigest digest);

ORBEL_DECLARE_JSON_CODEC(ScheduledCoveragePhase)
ORBEL_DECLARE_JSON_CODEC(StoredFragmentDigest)
ORBEL_DECLARE_JSON_CODEC(StoredUnitDigest)
ORBEL_DECLARE_JSON_CODEC(CoverageRuntimeCheckpoint)
ORBEL_DECLARE_JSON_CODEC(CoverageDigestCitation)

}  // namespace orbel::core
