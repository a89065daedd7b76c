/*
 * Checks a coverage run against its own records: what was frozen, what is scheduled and which
 * digests may be cited. The schedule check takes a raw model turn, decodes its single call and
 * hands the result to the matcher, which the recording step also uses on an already decoded call.
 * Nothing here changes the checkpoint, and the reader loader is the one function that goes to the
 * store. Its failures and those of the citation check carry a kind that separates a broken stored
 * run from a bad model call, while the schedule tests answer with a plain bool.
 */
#include "agent/coverage/coverage_calls_internal.hpp"

#include <array>
#include <utility>
#include <variant>

#include "agent/coverage/coverage_internal.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/tasks/resource_selections.hpp"
#include "orbel/storage/tasks/run_resources.hpp"

namespace orbel::desktop::agent {
namespace {

using Kind = CoverageError::Kind;

std::unexpected<CoverageError> fail(Kind kind, std::string detail) {
  return std::unexpected(CoverageError::of(kind, std::move(detail)));
}

// Maps A to Z and leaves other bytes alone, so the result does not depend on the locale and bytes
// of multi-byte characters pass through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view coverage_error_name(CoverageError::Kind kind) {
  // Indexed by the enumerator's value, so the order must stay that of CoverageError::Kind:
  // ResourceStale is the fifth kind, value 4, and reads kNames[4]. A kind inserted in the enum
  // without a name at the same position would shift the names after it.
  static constexpr std::array<std::string_view, 7> kNames{
      "Storage",       "RuntimeInvariant",   "ContractMismatch",   "ProtocolViolation",
      "ResourceStale", "CoverageIncomplete", "WorkBudgetExhausted"};
  return kNames[static_cast<std::size_t>(kind)];
}

bool digest_ids_equal(std::string_view a, std::string_view b) {
  // Must come first: the loop indexes b with a's length.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::expected<std::optional<DocumentAgentResourceReader>, CoverageError> load_run_resource_reader(
    storage::DocumentRepository& repository, const core::AgentRun& run,
    const core::DocumentAgentRuntimeCheckpoint& checkpoint) {
  if (!checkpoint.resource_selection_hash) {
    if (!checkpoint.resource_manifest_hash && !checkpoint.coverage_ledger_hash) {
      return std::optional<DocumentAgentResourceReader>{};
    }
    return fail(Kind::RuntimeInvariant,
                "checkpoint records resources without a Resource Selection Hash");
  }
  const std::string& task_id = run.contract.task_id;
  auto selection =
      ORBEL_TRY_AS(storage::load_task_resource_selection(repository.connection(), task_id),
                   CoverageError::from_storage);
  if (!selection) return fail(Kind::RuntimeInvariant, "task has no stored Resource Selection");
  // Has to run before the selection is moved into the reader below, since its hash is read here.
  if (selection->selection_hash != *checkpoint.resource_selection_hash) {
    return fail(Kind::RuntimeInvariant,
                "stored Resource Selection Hash differs from the checkpoint's");
  }
  auto manifest = ORBEL_TRY_AS(
      storage::load_run_resource_manifest(repository.connection(), run.contract.run_id),
      CoverageError::from_storage);
  if (!manifest) return fail(Kind::RuntimeInvariant, "run has no stored Resource Manifest");
  // A checkpoint with a selection hash but no manifest hash fails here too, and testing that first
  // keeps the empty optional from being dereferenced.
  if (!checkpoint.resource_manifest_hash ||
      manifest->manifest_hash != *checkpoint.resource_manifest_hash) {
    return fail(Kind::RuntimeInvariant,
                "stored Resource Manifest Hash differs from the checkpoint's");
  }
  // The selection is handed over, while the manifest is passed by pointer and stays owned by this
  // function. The read error's name and detail are folded into the ResourceStale text, so callers
  // branch on the kind alone.
  auto reader =
      load_frozen_resource_context(repository, task_id, std::move(*selection), &*manifest);
  if (!reader) {
    return fail(Kind::ResourceStale, std::string(resource_read_error_name(reader.error().kind)) +
                                         ": " + reader.error().detail);
  }
  return std::optional<DocumentAgentResourceReader>{std::move(*reader)};
}

bool coverage_call_matches_schedule(const core::DocumentAgentToolArguments& arguments,
                                    const core::CoverageScheduleAction& action) {
  if (const auto* batch = std::get_if<core::CoverageMapBatch>(&action)) {
    const auto* maps = std::get_if<core::SubmitFragmentMapsArguments>(&arguments);
    // Equal counts are what allow one index to walk both lists below; a partial batch is refused
    // as a whole.
    if (maps == nullptr || maps->results.size() != batch->fragments.size()) return false;
    for (std::size_t i = 0; i < maps->results.size(); ++i) {
      const core::DocumentQaFragmentMap& map = maps->results[i];
      const core::CoverageFragmentWork& work = batch->fragments[i];
      // Position matters: for scheduled fragments f1, f2, maps sent as f2, f1 already fail at
      // index 0.
      if (map.resource_id != work.resource_id || map.unit_id != work.unit_id ||
          map.fragment_id != work.fragment_id || map.expected_fragment_hash != work.fragment_hash) {
        return false;
      }
    }
    return true;
  }
  if (const auto* finalize = std::get_if<core::CoverageFinalizeUnits>(&action)) {
    const auto* units = std::get_if<core::FinalizeCoverageUnitsArguments>(&arguments);
    if (units == nullptr || units->results.size() != finalize->units.size()) return false;
    for (std::size_t i = 0; i < units->results.size(); ++i) {
      if (units->results[i].resource_id != finalize->units[i].resource_id ||
          units->results[i].unit_id != finalize->units[i].unit_id) {
        return false;
      }
    }
    return true;
  }
  if (std::holds_alternative<core::CoverageSubmitAnswer>(action)) {
    return std::holds_alternative<core::SubmitAnswerArguments>(arguments);
  }
  // An action that is none of the three phases above matches no call.
  return false;
}

bool is_scheduled_coverage_call(const core::DocumentAgentRuntimeCheckpoint& checkpoint,
                                std::span<const std::string> tool_set,
                                std::span<const core::DocumentAgentModelToolCall> calls) {
  if (!checkpoint.coverage_runtime) return true;
  const auto& scheduled = checkpoint.coverage_runtime->scheduled;
  // The count test also protects calls.front() below, which needs a non-empty span.
  if (!scheduled || calls.size() != 1) return false;
  auto decoded =
      core::parse_tool_call_arguments(tool_set, calls.front().name, calls.front().arguments);
  // Arguments that do not decode give false, the same answer as a call for another phase; the
  // decode error is dropped.
  return decoded && coverage_call_matches_schedule(*decoded, scheduled->action);
}

std::expected<void, CoverageError> check_digest_citations(
    const core::DocumentAgentRuntimeCheckpoint& checkpoint,
    std::span<const core::AnswerCitation> citations) {
  if (!checkpoint.coverage_runtime) {
    return fail(Kind::RuntimeInvariant, "digest citations checked without a coverage runtime");
  }
  const auto& digests = checkpoint.coverage_runtime->fragment_digests;
  bool any_relevant = false;
  for (const core::StoredFragmentDigest& digest : digests) {
    if (stored_map_is_relevant(digest.map)) {
      any_relevant = true;
      break;
    }
  }
  // With no relevant digest and no citation, this test and the next both let the answer through
  // and the loop has nothing to do.
  if (any_relevant && citations.empty()) {
    return fail(Kind::ProtocolViolation, "a relevant fragment digest exists but nothing is cited");
  }
  if (!citations.empty() && digests.empty()) {
    return fail(Kind::ProtocolViolation, "citations given but no fragment digest is stored");
  }
  for (std::size_t i = 0; i < citations.size(); ++i) {
    const auto* cited = std::get_if<core::CoverageDigestCitation>(&citations[i]);
    if (cited == nullptr) {
      return fail(Kind::ProtocolViolation,
                  "citation " + std::to_string(i) + " is not a fragment digest citation");
    }
    const core::StoredFragmentDigest* digest =
        find_fragment_digest(digests, cited->fragment_digest_id);
    // The null test must stay first, as the other two read the digest's map. A citation of a
    // stored but irrelevant digest passes the list-level tests above and is stopped here.
    if (digest == nullptr || !stored_map_is_relevant(digest->map) ||
        !stored_map_has_evidence(digest->map)) {
      return fail(Kind::ProtocolViolation, "citation " + std::to_string(i) +
                                               " names no relevant fragment digest with evidence");
    }
  }
  return {};
}

}  // namespace orbel::desktop::agent
