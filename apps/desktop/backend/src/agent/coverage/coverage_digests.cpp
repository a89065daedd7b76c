/*
 * Turns an accepted coverage call into stored digests and ledger moves, and later turns cited
 * digests back into byte ranges. Recording first matches the call to the scheduled phase, then
 * loads a working copy of runtime and ledger, applies the results to that copy one after another,
 * and writes it into the checkpoint at the end. Any earlier return therefore leaves the checkpoint
 * as it was. Fragment maps have to be recorded before their unit is finalized, because a
 * finalization is checked against the fragment digests already in the runtime. A submitted answer
 * skips the working copy and just has its citations checked.
 */
#include "agent/coverage/coverage_digests_internal.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "agent/coverage/coverage_calls_internal.hpp"
#include "agent/coverage/coverage_internal.hpp"
#include "agent/tools/person_names_internal.hpp"
#include "agent/tools/resource_reader_internal.hpp"
#include "orbel/core/agent/coverage_ledger_rules.hpp"
#include "orbel/core/agent/coverage_runtime.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/tasks/resource_selections.hpp"
#include "orbel/storage/tasks/run_resources.hpp"

namespace orbel::desktop::agent {
namespace {

using Kind = CoverageError::Kind;

std::unexpected<CoverageError> fail(Kind kind, std::string detail) {
  return std::unexpected(CoverageError::of(kind, std::move(detail)));
}

// The index is zero-based, so "map 0" in a failure text is the first result of the call.
std::string position(const char* what, std::size_t index) {
  return std::string(what) + " " + std::to_string(index);
}

// Everything a map or finalization step reads and changes. The runtime and the ledger are
// copies: the checkpoint takes them only once every result of the call is accepted.
struct CoverageWork {
  DocumentAgentResourceReader reader;
  core::ResourceSelection selection;
  core::CoverageLedger ledger;
  // The ledger's hash as loaded, kept apart because the ledger carries a new hash once its entries
  // have moved.
  std::string loaded_ledger_hash;
  core::CoverageRuntimeCheckpoint runtime;
};

std::expected<CoverageWork, CoverageError> load_coverage_work(
    storage::DocumentRepository& repository, const core::AgentRun& run,
    const core::DocumentAgentRuntimeCheckpoint& checkpoint) {
  // For a run without resources the loader succeeds with an empty optional; a coverage run cannot
  // work without a reader, so that outcome becomes an error here.
  auto reader = ORBEL_TRY(load_run_resource_reader(repository, run, checkpoint));
  if (!reader) return fail(Kind::RuntimeInvariant, "coverage run has no resource reader");
  // The reader was built from the task's stored selection, just loaded and checked against the
  // checkpoint; its copy is that selection.
  core::ResourceSelection selection = reader->selection();
  auto ledger =
      ORBEL_TRY_AS(storage::load_run_coverage_ledger(repository.connection(), run.contract.run_id,
                                                     reader->frozen_resources(), selection),
                   CoverageError::from_storage);
  if (!ledger) return fail(Kind::RuntimeInvariant, "coverage run has no Coverage Ledger");
  // Copied before the ledger is moved into the result on the next statement.
  std::string loaded_hash = ledger->ledger_hash;
  // Dereferences the checkpoint's coverage runtime without a test; the caller has already returned
  // when there is none.
  return CoverageWork{std::move(*reader), std::move(selection), std::move(*ledger),
                      std::move(loaded_hash), *checkpoint.coverage_runtime};
}

// The evidence and name rules of one map against its frozen fragment's text.
std::expected<void, CoverageError> check_map_against_text(const core::DocumentQaFragmentMap& map,
                                                          std::string_view text,
                                                          std::string_view goal,
                                                          std::size_t index) {
  for (const core::DocumentQaEvidenceRange& range : map.evidence) {
    // Bounds are tested before the boundary calls, so those get offsets within the text. Offsets
    // count bytes, not characters: in "né", where é takes bytes 1 and 2, the range 0 to 1 passes
    // and 0 to 2 is refused because it cuts é in half.
    if (range.byte_start > range.byte_end || range.byte_end > text.size() ||
        !core::is_utf8_char_boundary(text, static_cast<std::size_t>(range.byte_start)) ||
        !core::is_utf8_char_boundary(text, static_cast<std::size_t>(range.byte_end))) {
      return fail(Kind::ProtocolViolation,
                  position("map", index) + " has an evidence range outside its fragment's text");
    }
  }
  // Names are searched for afresh in the frozen text, so the result does not rely on what the
  // model says it found.
  auto names = match_person_names(goal, text);
  if (!names) {
    return fail(Kind::ProtocolViolation,
                position("map", index) + " fragment's name matches cannot be made: " +
                    std::string(resource_read_error_name(names.error().kind)));
  }
  for (const PersonNameMatch& match : *names) {
    // A single range must hold the whole match. For a match at bytes 10 to 20, the range 8 to 22
    // is enough, but 5 to 15 together with 15 to 25 is not, since neither one contains it alone.
    const bool inside = std::any_of(map.evidence.begin(), map.evidence.end(), [&](const auto& r) {
      return r.byte_start <= match.byte_start && r.byte_end >= match.byte_end;
    });
    // Exclusions are compared with the matched term by exact equality and carry no position, so
    // one excluded term covers all matches of that term in the fragment.
    const bool excluded =
        std::find(map.exclusions.begin(), map.exclusions.end(), match.term) != map.exclusions.end();
    if (!inside && !excluded) {
      return fail(Kind::ProtocolViolation, position("map", index) +
                                               " neither covers nor excludes the name match at " +
                                               std::to_string(match.byte_start));
    }
  }
  return {};
}

std::expected<void, CoverageError> record_fragment_maps(
    CoverageWork& work, const core::SubmitFragmentMapsArguments& call, std::string_view goal) {
  // Built in the order of the maps, because the texts read back are paired with them by index
  // below.
  std::vector<ResourceFragmentReference> references;
  references.reserve(call.results.size());
  for (const core::DocumentQaFragmentMap& map : call.results) {
    references.push_back(
        {map.resource_id, map.unit_id, map.fragment_id, map.expected_fragment_hash});
  }
  auto fragments = work.reader.read_frozen_fragments(references);
  if (!fragments) {
    return fail(Kind::ProtocolViolation,
                "mapped fragments cannot be read: " +
                    std::string(resource_read_error_name(fragments.error().kind)));
  }
  // Guards the indexing of the fragments in the loop.
  if (fragments->size() != call.results.size()) {
    return fail(Kind::ProtocolViolation, "mapped fragments and maps differ in number");
  }
  for (std::size_t i = 0; i < call.results.size(); ++i) {
    const core::DocumentQaFragmentMap& map = call.results[i];
    const FrozenFragmentText& fragment = (*fragments)[i];
    // Confirms the pairing by index before the text is used; otherwise a map's ranges could be
    // tested against another fragment's text.
    if (map.resource_id != fragment.resource_id || map.unit_id != fragment.unit_id ||
        map.fragment_id != fragment.fragment_id ||
        map.expected_fragment_hash != fragment.fragment_hash) {
      return fail(Kind::ProtocolViolation,
                  position("map", i) + " does not name its frozen fragment");
    }
    // The text rules and the making of the digest come before the ledger moves, so a map that
    // breaks them never advances its own ledger entry. Earlier maps of the same call may have
    // advanced theirs, but only in the working copy.
    ORBEL_TRY(check_map_against_text(map, fragment.text, goal, i));
    auto digest = core::make_fragment_digest(core::to_json_value(map));
    if (!digest) return fail(Kind::ContractMismatch, digest.error().debug_string());
    // The entry goes through start, observe and accept in this order, and a refusal at any of them
    // ends the call. If the third of three maps is refused, the moves of the first two are
    // discarded with the working copy.
    if (auto moved = core::start_coverage_fragment(work.ledger, map.resource_id, map.unit_id,
                                                   map.fragment_id);
        !moved) {
      return fail(Kind::ContractMismatch, moved.error().debug_string());
    }
    if (auto moved = core::observe_coverage_fragment(work.ledger, map.resource_id, map.unit_id,
                                                     map.fragment_id);
        !moved) {
      return fail(Kind::ContractMismatch, moved.error().debug_string());
    }
    // Changes ledger and runtime together, which is why both belong to the same working copy.
    if (auto accepted = core::accept_fragment_digest(work.ledger, work.runtime, std::move(*digest));
        !accepted) {
      return fail(Kind::ContractMismatch, accepted.error().debug_string());
    }
  }
  return {};
}

// The finalization against the unit's stored fragment digests, in stored order.
std::expected<void, CoverageError> check_unit_against_digests(
    const core::CoverageRuntimeCheckpoint& runtime, const core::DocumentQaUnitFinalize& unit,
    std::size_t index) {
  // Pointers into the runtime's own list, valid because the runtime is const here and they are
  // dropped before the caller accepts the unit digest.
  std::vector<const core::StoredFragmentDigest*> digests;
  for (const core::StoredFragmentDigest& digest : runtime.fragment_digests) {
    // A stored map is read as JSON by field name; a digest without either id is passed over and
    // not counted for the unit.
    const std::string* resource_id = stored_text(digest.map, "resourceId");
    const std::string* unit_id = stored_text(digest.map, "unitId");
    if (resource_id != nullptr && unit_id != nullptr && *resource_id == unit.resource_id &&
        *unit_id == unit.unit_id) {
      digests.push_back(&digest);
    }
  }
  if (digests.empty()) {
    return fail(Kind::ProtocolViolation,
                position("finalization", index) + " names a unit without fragment digests");
  }
  // Also makes the shared index in the loop below valid for both lists.
  if (digests.size() != unit.fragment_digest_ids.size()) {
    return fail(Kind::ProtocolViolation,
                position("finalization", index) + " does not list all of its unit's digests");
  }
  bool any_relevant = false;
  for (std::size_t i = 0; i < digests.size(); ++i) {
    // If the unit's stored digests are d1, d2, a list of d2, d1 fails at index 0 although it holds
    // the same ids. Letter case does not count.
    if (!digest_ids_equal(digests[i]->digest_id, unit.fragment_digest_ids[i])) {
      return fail(Kind::ProtocolViolation, position("finalization", index) +
                                               " lists its unit's digests out of stored order");
    }
    any_relevant = any_relevant || stored_map_is_relevant(digests[i]->map);
  }
  const bool no_match = unit.status == core::DocumentQaUnitStatus::NoMatch;
  // Equality is the contradiction: true and true means no_match was claimed although a digest is
  // relevant, false and false means another status was claimed although none is. The two remaining
  // combinations agree and pass.
  if (no_match == any_relevant) {
    return fail(Kind::ProtocolViolation,
                position("finalization", index) + " has a status its fragment digests deny");
  }
  return {};
}

std::expected<void, CoverageError> record_unit_finalizations(
    CoverageWork& work, const core::FinalizeCoverageUnitsArguments& call) {
  for (std::size_t i = 0; i < call.results.size(); ++i) {
    const core::DocumentQaUnitFinalize& unit = call.results[i];
    // Checked against the working copy, so the unit is compared with the digests that the
    // checkpoint held when the call began.
    ORBEL_TRY(check_unit_against_digests(work.runtime, unit, i));
    auto digest = core::make_unit_digest(core::to_json_value(unit));
    if (!digest) return fail(Kind::ContractMismatch, digest.error().debug_string());
    if (auto accepted = core::accept_unit_digest(work.ledger, work.runtime, std::move(*digest));
        !accepted) {
      return fail(Kind::ContractMismatch, accepted.error().debug_string());
    }
  }
  return {};
}

}  // namespace

std::expected<std::optional<CoverageLedgerUpdate>, CoverageError> record_coverage_digests(
    storage::DocumentRepository& repository, const core::AgentRun& run,
    core::DocumentAgentRuntimeCheckpoint& checkpoint,
    const core::DocumentAgentToolArguments& call) {
  if (!checkpoint.coverage_runtime) return std::optional<CoverageLedgerUpdate>{};
  const auto& scheduled = checkpoint.coverage_runtime->scheduled;
  if (!scheduled) return fail(Kind::RuntimeInvariant, "coverage call without a scheduled phase");
  // Done before any store access, so a call for the wrong phase is refused without loading the
  // workspace or ledger. It also guarantees that an answer reaching the next branch belongs to a
  // submit_answer phase.
  if (!coverage_call_matches_schedule(call, scheduled->action)) {
    return fail(Kind::ProtocolViolation, "the call is not the one the scheduled phase asks for");
  }
  if (const auto* answer = std::get_if<core::SubmitAnswerArguments>(&call)) {
    ORBEL_TRY(check_digest_citations(checkpoint, answer->citations));
    return std::optional<CoverageLedgerUpdate>{};
  }
  auto work = ORBEL_TRY(load_coverage_work(repository, run, checkpoint));
  if (const auto* maps = std::get_if<core::SubmitFragmentMapsArguments>(&call)) {
    auto scope =
        ORBEL_TRY_AS(storage::load_stored_task_scope(repository.connection(), run.contract.task_id),
                     CoverageError::from_storage);
    // The task's stored instruction serves as the goal whose person names must be covered or
    // excluded.
    ORBEL_TRY(record_fragment_maps(work, *maps, scope.instruction));
  } else if (const auto* units = std::get_if<core::FinalizeCoverageUnitsArguments>(&call)) {
    ORBEL_TRY(record_unit_finalizations(work, *units));
  } else {
    // Unreachable: a call that matches its phase is one of the three coverage tools.
    return fail(Kind::ProtocolViolation, "not a coverage tool");
  }
  // The commit point: nothing after this returns an error, so the runtime and ledger hash change
  // together or not at all. The reference `scheduled` points into the runtime being replaced, so
  // it should not be used below to mean the phase this call answered.
  checkpoint.coverage_runtime = std::move(work.runtime);
  // Must be read before the ledger is moved into the update below.
  checkpoint.coverage_ledger_hash = work.ledger.ledger_hash;
  return std::optional<CoverageLedgerUpdate>{
      CoverageLedgerUpdate{std::move(work.loaded_ledger_hash), std::move(work.ledger),
                           std::move(work.selection), work.reader.frozen_resources()}};
}

std::expected<std::vector<core::DocumentAgentAnswerCitation>, CoverageError>
expand_digest_citations(const core::DocumentAgentRuntimeCheckpoint& checkpoint,
                        std::span<const core::AnswerCitation> citations) {
  std::vector<core::DocumentAgentAnswerCitation> expanded;
  if (!checkpoint.coverage_runtime) {
    for (const core::AnswerCitation& citation : citations) {
      const auto* full = std::get_if<core::DocumentAgentAnswerCitation>(&citation);
      if (full == nullptr) {
        return fail(Kind::ProtocolViolation, "a digest citation in a run without coverage");
      }
      expanded.push_back(*full);
    }
    return expanded;
  }
  // The loop below rests on this check: std::get would throw on a full citation, and the digest
  // lookup is dereferenced without a null test. Since the whole list is checked first, a bad
  // citation at the end stops the expansion before it starts.
  ORBEL_TRY(check_digest_citations(checkpoint, citations));
  for (const core::AnswerCitation& citation : citations) {
    const auto& cited = std::get<core::CoverageDigestCitation>(citation);
    const core::StoredFragmentDigest* digest = find_fragment_digest(
        checkpoint.coverage_runtime->fragment_digests, cited.fragment_digest_id);
    // Parsed back into its typed form because the ranges are needed. A failure is blamed on the
    // stored run and not on the model, whose citation has already been found valid.
    auto map = core::read_json_value<core::DocumentQaFragmentMap>(digest->map);
    if (!map) {
      return fail(Kind::RuntimeInvariant,
                  "stored fragment digest " + digest->digest_id + " does not hold a fragment map");
    }
    // The result can be longer than the input: one citation of a digest with ranges 0 to 12 and 40
    // to 55 becomes two full citations with the same ids and hash. Citations keep their order and
    // are not merged, so a digest cited twice contributes its ranges twice.
    for (const core::DocumentQaEvidenceRange& range : map->evidence) {
      expanded.push_back({map->resource_id, map->unit_id, map->fragment_id,
                          map->expected_fragment_hash, range.byte_start, range.byte_end});
    }
  }
  return expanded;
}

}  // namespace orbel::desktop::agent
