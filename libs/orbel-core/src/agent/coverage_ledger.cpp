// Coverage ledger entries and schema references: record declarations and the entry index.

#include "orbel/core/agent/coverage_ledger.hpp"

#include <algorithm>
#include <functional>

#include "orbel/core/base/text.hpp"
#include "orbel/core/document/hash.hpp"
#include "orbel/core/json/canonical_json.hpp"
#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

namespace {

// Gives coverage ledgers their JSON form, their content hash and their state rules. The enum and
// record tables feed the codecs defined at the end, and the hash functions pick a domain by ledger
// version before hashing the payload. Validation has two layers: one looks at a single entry
// alone, the other at a Unit together with the Fragments that directly follow it, so the order of
// entries carries meaning. The entry index is a lookup by identity that points into the caller's
// entries instead of owning them.
const JsonEnum<CoverageEntryKind>& entry_kind_enum() {
  static const JsonEnum<CoverageEntryKind> names({"unit", "fragment"});
  return names;
}
// The strings are listed without their enumerators, so their order is what ties them to
// CoverageEntryState. A new state must take the same position here as in the enum, and it also
// needs a case in both validators below.
const JsonEnum<CoverageEntryState>& entry_state_enum() {
  static const JsonEnum<CoverageEntryState> names{
      {"unvisited", "in_progress", "observed", "covered", "failed", "skipped"}};
  return names;
}
// The first three codes can accompany a failed entry, while "user_skipped" belongs to the skipped
// state alone; validate_coverage_entry_shape enforces that split.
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

// Fragment ID, failure code and both digest fields may be empty as far as the JSON goes. Which of
// them must be present depends on kind and state, and that is checked later by
// validate_coverage_entry_shape, so a parsed entry is not yet a valid one.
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

const JsonEnum<CoverageResourceFailureState>& failure_state_enum() {
  static const JsonEnum<CoverageResourceFailureState> names({"failed"});
  return names;
}
// A whole resource can fail only by parsing, which is why this enum is separate from the failure
// codes of single entries.
const JsonEnum<CoverageResourceFailureCode>& resource_failure_code_enum() {
  static const JsonEnum<CoverageResourceFailureCode> names({"parse_failed"});
  return names;
}

const JsonRecord<CoverageResourceFailure>& resource_failure_record() {
  using namespace json;
  using F = CoverageResourceFailure;
  static const JsonRecord<F> record{
      "CoverageResourceFailure", deny_unknown_fields, required("resourceId", &F::resource_id),
      required("state", &F::state), required("failureCode", &F::failure_code)};
  return record;
}

// The ledger hash lies outside this record because it is computed from the payload. The question
// hash may be absent, since version 1 ledgers have none; the pairing of version and question hash
// is checked by validate_coverage_ledger.
const JsonRecord<CoverageLedgerPayload>& payload_record() {
  using namespace json;
  using P = CoverageLedgerPayload;
  static const JsonRecord<P> record{"CoverageLedgerPayload",
                                    deny_unknown_fields,
                                    required("ledgerVersion", &P::ledger_version),
                                    required("manifestHash", &P::manifest_hash),
                                    required("schema", &P::schema),
                                    optional("questionHash", &P::question_hash),
                                    required("resourceFailures", &P::resource_failures),
                                    required("entries", &P::entries)};
  return record;
}

// Lets a function with any expected value type return a failure directly, because std::unexpected
// converts to each of them.
std::unexpected<DomainError> invalid(std::string_view text) {
  return std::unexpected(
      DomainError::with_text(DomainError::Kind::InvalidResourceWorkspace, std::string(text)));
}

using State = CoverageEntryState;

}  // namespace

// Fails for a version other than 1 or 2, so a version of 0 or 3 never gets a hash. Builders rely
// on this to reject a bad version.
std::expected<std::string, DomainError> compute_coverage_ledger_hash(
    const CoverageLedgerPayload& payload) {
  // The domain follows the version, so ledgers of the two versions are hashed under separate
  // domains. A new version needs its own branch here and in the identity check of
  // validate_coverage_ledger.
  std::string_view domain;
  if (payload.ledger_version == 1) {
    domain = kCoverageLedgerDomainV1;
  } else if (payload.ledger_version == 2) {
    domain = kCoverageLedgerDomainV2;
  } else {
    return invalid("Coverage Ledger version is unsupported");
  }
  auto hash = domain_separated_hash(domain, payload);
  if (!hash) return invalid("Coverage Ledger cannot be canonicalized");
  return std::move(*hash);
}

// Must run after each change to the payload, or the stored hash no longer matches and validation
// fails. The hash is assigned only once the computation has succeeded, so on an error the ledger
// keeps its old one.
std::expected<void, DomainError> refresh_coverage_ledger_hash(CoverageLedger& ledger) {
  auto hash = ORBEL_TRY(compute_coverage_ledger_hash(ledger.payload));
  ledger.ledger_hash = std::move(hash);
  return {};
}

// A digest ID is the prefix followed by the 64 characters of the payload hash that come after
// "sha256:". With the prefix "fd_" the ID is therefore 3 + 64 = 67 characters long.
bool digest_id_matches_hash(std::string_view digest_id, std::string_view prefix,
                            std::string_view digest_payload_hash) {
  constexpr std::string_view kHashPrefix = "sha256:";
  // The order of the tests matters: the format and length checks come first, so the substr calls
  // are not reached with a text that failed them. substr throws when its start lies past the end.
  return is_content_hash(digest_payload_hash) && digest_id.size() == prefix.size() + 64 &&
         digest_id.starts_with(prefix) &&
         digest_id.substr(prefix.size()) == digest_payload_hash.substr(kHashPrefix.size());
}

// Looks at one entry without its neighbours: the kind decides whether a Fragment ID is present,
// and the state decides which failure and digest fields may be set.
std::expected<void, DomainError> validate_coverage_entry_shape(const CoverageLedgerEntry& entry) {
  const bool fragment = entry.kind == CoverageEntryKind::Fragment;
  if (fragment && !entry.fragment_id) {
    return invalid("Coverage Fragment entry requires a Fragment ID");
  }
  if (!fragment && entry.fragment_id) {
    return invalid("Coverage Unit entry must have a null Fragment ID");
  }
  // True only when both digest fields are empty. An entry with just one of them fails in every
  // state, since covered needs both and the other states need neither.
  const bool no_digest = !entry.digest_id && !entry.digest_payload_hash;
  switch (entry.state) {
    case State::Covered:
      // The prefix depends on the kind, so a Unit cannot carry a Fragment's digest ID even when
      // the hash part agrees.
      if (entry.failure_code || !entry.digest_id || !entry.digest_payload_hash ||
          !digest_id_matches_hash(*entry.digest_id, fragment ? "fd_" : "ud_",
                                  *entry.digest_payload_hash)) {
        return invalid("covered entry requires a valid Digest and no failure");
      }
      break;
    case State::Failed:
      // The presence test must precede the dereference. A user skip is refused here because it has
      // its own state.
      if (!entry.failure_code || *entry.failure_code == CoverageFailureCode::UserSkipped ||
          !no_digest) {
        return invalid("failed entry shape is invalid");
      }
      break;
    case State::Skipped:
      // An empty optional compares unequal to a value, so this one comparison rejects both a
      // missing code and a wrong one.
      if (entry.failure_code != CoverageFailureCode::UserSkipped || !no_digest) {
        return invalid("skipped entry shape is invalid");
      }
      break;
    case State::Unvisited:
    case State::InProgress:
    case State::Observed:
      if (entry.failure_code || !no_digest) {
        return invalid("non-terminal Coverage entry contains terminal metadata");
      }
      break;
  }
  return {};
}

// Walks the entries in groups of one Unit and its run of Fragments, and checks that the Unit's
// state agrees with theirs. It does not check the fields of single entries, which is the task of
// validate_coverage_entry_shape.
std::expected<void, DomainError> validate_coverage_unit_states(
    std::span<const CoverageLedgerEntry> entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const CoverageLedgerEntry& unit = entries[i];
    if (unit.kind != CoverageEntryKind::Unit) continue;
    // The group ends at the next Unit or at the end of the list. For a Unit at 0 with Fragments at
    // 1 and 2, end becomes 3 and the subspan starts at 1 with length 2.
    std::size_t end = i + 1;
    while (end < entries.size() && entries[end].kind == CoverageEntryKind::Fragment) ++end;
    auto fragments = entries.subspan(i + 1, end - i - 1);
    // The emptiness test is needed because any_of is false for an empty range, which would let a
    // Unit without Fragments pass.
    if (fragments.empty() ||
        std::any_of(fragments.begin(), fragments.end(), [&unit](const CoverageLedgerEntry& f) {
          return f.resource_id != unit.resource_id || f.unit_id != unit.unit_id;
        })) {
      return invalid("each Coverage Unit must own at least one ordered Fragment");
    }
    auto all = [&fragments](std::initializer_list<State> states) {
      return std::all_of(fragments.begin(), fragments.end(), [&](const CoverageLedgerEntry& f) {
        return std::find(states.begin(), states.end(), f.state) != states.end();
      });
    };
    auto any = [&fragments](auto predicate) {
      return std::any_of(fragments.begin(), fragments.end(), predicate);
    };
    switch (unit.state) {
      case State::Unvisited:
        if (!all({State::Unvisited})) return invalid("unvisited Unit has a visited Fragment");
        break;
      case State::InProgress: {
        // A Unit in progress needs at least one Fragment that has left unvisited and at least one
        // not yet covered, with none failed or skipped. Unvisited plus covered passes; covered
        // plus covered does not, because the Unit should then be observed.
        bool started =
            any([](const CoverageLedgerEntry& f) { return f.state != State::Unvisited; });
        bool open = any([](const CoverageLedgerEntry& f) { return f.state != State::Covered; });
        bool terminal = any([](const CoverageLedgerEntry& f) {
          return f.state == State::Failed || f.state == State::Skipped;
        });
        if (!started || !open || terminal) {
          return invalid("in_progress Unit has an invalid terminal Fragment state");
        }
        break;
      }
      case State::Observed:
      case State::Covered:
        // Observed means that the Fragments are finished but the Unit's own digest is not
        // recorded; covered means that it is. Both therefore ask the same of the Fragments.
        if (!all({State::Covered})) {
          return invalid("observed or covered Unit has an uncovered Fragment");
        }
        break;
      case State::Failed:
        // Fragments covered before the failure keep their state. Any still unvisited, in progress
        // or observed must have been closed as failed first, and a skipped one does not fit here.
        if (!all({State::Covered, State::Failed})) {
          return invalid("failed Unit has a non-terminal uncovered Fragment");
        }
        break;
      case State::Skipped:
        if (!all({State::Covered, State::Skipped})) {
          return invalid("skipped Unit has a non-terminal uncovered Fragment");
        }
        break;
    }
    // The loop's own increment then lands on the next Unit: with end at 3, i becomes 2 and then 3.
    i = end - 1;
  }
  return {};
}

// Unit entries count as well, so covered Fragments are not enough until each Unit has its digest.
// An empty ledger is tested for separately because all_of is true for no entries, and a single
// failed resource prevents completion for good.
bool is_coverage_ledger_complete(const CoverageLedger& ledger) {
  const CoverageLedgerPayload& p = ledger.payload;
  return p.resource_failures.empty() && !p.entries.empty() &&
         std::all_of(p.entries.begin(), p.entries.end(),
                     [](const CoverageLedgerEntry& e) { return e.state == State::Covered; });
}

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

// The key holds the identity of an entry and leaves out state and digests, so it stays equal while
// the entry moves through its states.
CoverageEntryKey coverage_entry_key(const CoverageLedgerEntry& entry) {
  CoverageEntryKey key{entry.kind, entry.resource_id, entry.unit_id, std::nullopt};
  if (entry.fragment_id) key.fragment_id = std::string_view(*entry.fragment_id);
  return key;
}

// Each mixing step shifts and adds the running value, so the order of the fields matters and
// swapping resource and unit IDs normally gives another hash.
std::size_t CoverageEntryKeyHash::operator()(const CoverageEntryKey& key) const {
  std::hash<std::string_view> text;
  std::size_t h = static_cast<std::size_t>(key.kind);
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(text(key.resource_id));
  mix(text(key.unit_id));
  mix(key.fragment_id ? text(*key.fragment_id) : 0x51ed27);
  // Presence is mixed in on its own, so that a Fragment ID whose text hash equals the substitute
  // used for an absent one still takes a different path.
  mix(key.fragment_id.has_value());
  return h;
}

// Stores the addresses of the caller's entries. The index is valid only while that storage lives
// and is not reallocated, so it must be rebuilt after the entries are replaced.
CoverageEntryIndex::CoverageEntryIndex(std::span<const CoverageLedgerEntry> entries) {
  entries_.reserve(entries.size());
  for (const CoverageLedgerEntry& entry : entries) {
    // If two entries share a key, the later one wins.
    entries_.insert_or_assign(coverage_entry_key(entry), &entry);
  }
}

// Returns null for an unknown key; the pointer otherwise leads to the caller's entry, not to a
// copy.
const CoverageLedgerEntry* CoverageEntryIndex::find(const CoverageEntryKey& key) const {
  auto found = entries_.find(key);
  return found == entries_.end() ? nullptr : found->second;
}

// The tables named here are local to this source file, so the codecs that use them have to be
// defined in it too.
ORBEL_DEFINE_JSON_CODEC(CoverageEntryKind, entry_kind_enum)
ORBEL_DEFINE_JSON_CODEC(CoverageEntryState, entry_state_enum)
ORBEL_DEFINE_JSON_CODEC(CoverageFailureCode, failure_code_enum)
ORBEL_DEFINE_JSON_CODEC(CoverageSchemaId, schema_id_enum)
ORBEL_DEFINE_JSON_CODEC(CoverageLedgerEntry, ledger_entry_record)
ORBEL_DEFINE_JSON_CODEC(CoverageSchemaRef, schema_ref_record)
ORBEL_DEFINE_JSON_CODEC(CoverageResourceFailureState, failure_state_enum)
ORBEL_DEFINE_JSON_CODEC(CoverageResourceFailureCode, resource_failure_code_enum)
ORBEL_DEFINE_JSON_CODEC(CoverageResourceFailure, resource_failure_record)
ORBEL_DEFINE_JSON_CODEC(CoverageLedgerPayload, payload_record)

}  // namespace orbel::core
