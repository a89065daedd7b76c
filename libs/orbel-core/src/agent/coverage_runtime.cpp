// The coverage runtime checkpoint, digests and their acceptance.

#include "orbel/core/agent/coverage_runtime.hpp"

#include <utility>

#include "orbel/core/agent/coverage_ledger_rules.hpp"
#include "orbel/core/document/hash.hpp"
#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

namespace {

using Kind = DomainError::Kind;

// Wraps submitted digests with an ID and hash, records them in the ledger and keeps them in a
// checkpoint that can be stored as JSON. A digest is first made from its JSON value and then
// accepted: the names inside that value select the ledger entry, and the ledger rules decide
// whether the entry may become covered. The checkpoint grows only after the ledger has agreed, so
// the two stay in step. Fragment digests must come before the digest of their Unit.
std::unexpected<DomainError> invalid(std::string_view text) {
  return std::unexpected(DomainError::with_text(Kind::InvalidResourceWorkspace, std::string(text)));
}

const JsonRecord<ScheduledCoveragePhase>& scheduled_record() {
  using namespace json;
  using S = ScheduledCoveragePhase;
  static const JsonRecord<S> record{"ScheduledCoveragePhase", deny_unknown_fields,
                                    required("modelCallSequence", &S::model_call_sequence),
                                    required("action", &S::action)};
  return record;
}

const JsonRecord<StoredFragmentDigest>& fragment_digest_record() {
  using namespace json;
  using D = StoredFragmentDigest;
  static const JsonRecord<D> record{
      "StoredFragmentDigest", deny_unknown_fields, required("digestId", &D::digest_id),
      required("payloadHash", &D::payload_hash), required("map", &D::map)};
  return record;
}

const JsonRecord<StoredUnitDigest>& unit_digest_record() {
  using namespace json;
  using D = StoredUnitDigest;
  static const JsonRecord<D> record{
      "StoredUnitDigest", deny_unknown_fields, required("digestId", &D::digest_id),
      required("payloadHash", &D::payload_hash), required("finalize", &D::finalize)};
  return record;
}

// Of the counters only the prior model calls have a default, so a checkpoint without that key can
// still be read, while one without the planned or worst-case number cannot.
const JsonRecord<CoverageRuntimeCheckpoint>& runtime_record() {
  using namespace json;
  using C = CoverageRuntimeCheckpoint;
  static const JsonRecord<C> record{
      "CoverageRuntimeCheckpoint",
      deny_unknown_fields,
      required("plannedModelCalls", &C::planned_model_calls),
      required("worstCaseModelCalls", &C::worst_case_model_calls),
      defaulted("priorModelCalls", &C::prior_model_calls),
      optional("scheduled", &C::scheduled),
      JsonField<C>("fragmentDigests", JsonFieldKind::Optional, &C::fragment_digests),
      JsonField<C>("unitDigests", JsonFieldKind::Optional, &C::unit_digests)};
  return record;
}

// A citation holds nothing but the ID of a Fragment digest; deny_unknown_fields rejects any
// further member.
const JsonRecord<CoverageDigestCitation>& citation_record() {
  using namespace json;
  static const JsonRecord<CoverageDigestCitation> record{
      "CoverageDigestCitation", deny_unknown_fields,
      required("fragmentDigestId", &CoverageDigestCitation::fragment_digest_id)};
  return record;
}

// The string member `key` of a submitted object, or null.
const std::string* member_text(const JsonValue& submission, std::string_view key) {
  const JsonObject* object = submission.if_object();
  if (!object) return nullptr;
  const JsonValue* value = object->find(key);
  return value ? value->if_string() : nullptr;
}

}  // namespace

ORBEL_DEFINE_JSON_CODEC(ScheduledCoveragePhase, scheduled_record)
ORBEL_DEFINE_JSON_CODEC(StoredFragmentDigest, fragment_digest_record)
ORBEL_DEFINE_JSON_CODEC(StoredUnitDigest, unit_digest_record)
ORBEL_DEFINE_JSON_CODEC(CoverageRuntimeCheckpoint, runtime_record)
ORBEL_DEFINE_JSON_CODEC(CoverageDigestCitation, citation_record)

CoverageRuntimeCheckpoint new_coverage_runtime_checkpoint(const CoverageCallEstimate& estimate) {
  CoverageRuntimeCheckpoint runtime;
  runtime.planned_model_calls = estimate.planned_model_calls;
  runtime.worst_case_model_calls = estimate.worst_case_model_calls;
  return runtime;
}

// The plan needs at least one call and may not exceed the worst case: 5 of 8 is valid, 0 of 8 and
// 9 of 8 are not.
bool coverage_runtime_estimates_valid(const CoverageRuntimeCheckpoint& runtime) {
  return runtime.planned_model_calls >= 1 &&
         runtime.planned_model_calls <= runtime.worst_case_model_calls;
}

// The ID is derived from the content, so equal maps give equal IDs. Its prefix has to agree with
// the "fd_" that record_coverage_fragment_digest expects, or the digest could not be accepted.
std::expected<StoredFragmentDigest, DomainError> make_fragment_digest(JsonValue map) {
  auto hash = domain_separated_hash_of_value(kFragmentDigestDomain, map);
  if (!hash) return invalid("Fragment Digest payload cannot be canonicalized");
  // The ID is built while the hash is still intact, because the return statement moves the hash
  // and the map away.
  std::string id = document_qa_digest_id(kFragmentDigestPrefix, *hash);
  return StoredFragmentDigest{std::move(id), std::move(*hash), std::move(map)};
}

// Works like make_fragment_digest but with its own domain and prefix, so a Unit digest cannot pass
// for a Fragment digest even if the JSON is the same.
std::expected<StoredUnitDigest, DomainError> make_unit_digest(JsonValue finalize) {
  auto hash = domain_separated_hash_of_value(kUnitDigestDomain, finalize);
  if (!hash) return invalid("Unit Digest payload cannot be canonicalized");
  std::string id = document_qa_digest_id(kUnitDigestPrefix, *hash);
  return StoredUnitDigest{std::move(id), std::move(*hash), std::move(finalize)};
}

// Takes the target Fragment from the digest's own map, not from the caller. The Fragment must be
// observed; a second digest for it is refused because it is then covered, so the checkpoint gains
// no duplicate.
std::expected<void, DomainError> accept_fragment_digest(CoverageLedger& ledger,
                                                        CoverageRuntimeCheckpoint& runtime,
                                                        StoredFragmentDigest digest) {
  // These pointers lead into digest.map, so the digest may be moved only after the ledger call
  // that reads them.
  const std::string* resource_id = member_text(digest.map, "resourceId");
  const std::string* unit_id = member_text(digest.map, "unitId");
  const std::string* fragment_id = member_text(digest.map, "fragmentId");
  if (!resource_id || !unit_id || !fragment_id) {
    return invalid("Fragment Digest does not name its Fragment");
  }
  ORBEL_TRY(record_coverage_fragment_digest(ledger, *resource_id, *unit_id, *fragment_id,
                                            digest.digest_id, digest.payload_hash));
  // Reached only when the ledger has accepted the digest; on an earlier failure the checkpoint is
  // unchanged.
  runtime.fragment_digests.push_back(std::move(digest));
  return {};
}

// Succeeds only when the Unit is observed, that is, after accept_fragment_digest has covered its
// last Fragment. No Fragment ID is read, since the digest speaks for the whole Unit.
std::expected<void, DomainError> accept_unit_digest(CoverageLedger& ledger,
                                                    CoverageRuntimeCheckpoint& runtime,
                                                    StoredUnitDigest digest) {
  const std::string* resource_id = member_text(digest.finalize, "resourceId");
  const std::string* unit_id = member_text(digest.finalize, "unitId");
  if (!resource_id || !unit_id) return invalid("Unit Digest does not name its Unit");
  ORBEL_TRY(record_coverage_unit_digest(ledger, *resource_id, *unit_id, digest.digest_id,
                                        digest.payload_hash));
  // Comes after the ledger call for two reasons: a refused digest must not be stored, and the ID
  // pointers above lose their target once the digest is moved.
  runtime.unit_digests.push_back(std::move(digest));
  return {};
}

}  // namespace orbel::core
