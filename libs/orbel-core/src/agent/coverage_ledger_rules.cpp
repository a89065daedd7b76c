// Coverage ledger validation against a workspace, construction and entry moves.

#include "orbel/core/agent/coverage_ledger_rules.hpp"

#include <algorithm>

#include "orbel/core/base/text.hpp"
#include "orbel/core/document/hash.hpp"
#include "orbel/core/json/canonical_json.hpp"

namespace orbel::core {

namespace {

using State = CoverageEntryState;

// Derives the list of entries a workspace calls for, builds new ledgers from it, checks existing
// ones against it, and moves entries through their states. Building and validating share one
// projection, so both agree on content and order. Each move first checks the current state, then
// changes the entries and refreshes the ledger hash, and puts the old state back if the refresh
// fails. A Fragment goes from unvisited through in progress and observed to covered, and its Unit
// follows along until it gets its own digest.
std::unexpected<DomainError> invalid(std::string_view text) {
  return std::unexpected(
      DomainError::with_text(DomainError::Kind::InvalidResourceWorkspace, std::string(text)));
}

// Borrows its strings from the workspace, so it must not outlive the workspace or survive a change
// to it.
struct ProjectionKey {
  CoverageEntryKind kind;
  const std::string* resource_id;
  const std::string* unit_id;
  const std::string* fragment_id;  // null for a Unit
};

// Both lists keep manifest order, which validate_coverage_ledger later compares position by
// position.
struct Projection {
  std::vector<ProjectionKey> keys;
  std::vector<const std::string*> failures;
};

// The expected entries and failures of the workspace's required resources. `unavailable` is the
// text for a required item that is neither ready nor failed; `check_units` asks for the build's
// rules on empty resources and Units.
std::expected<Projection, DomainError> project(const ResourceWorkspace& workspace,
                                               std::string_view unavailable, bool check_units) {
  const auto& items = workspace.manifest.resources;
  // Manifest items and contents are parallel lists joined by index, so unequal sizes must be
  // refused before contents[i] is read.
  if (items.size() != workspace.contents.size()) {
    return invalid("Coverage Ledger collection is not the exact Manifest projection");
  }
  Projection projection;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ResourceManifestItem& item = items[i];
    // Optional resources are left out whatever their parse state, so one that failed to parse
    // neither blocks the ledger nor appears among its failures.
    if (item.requirement == ResourceRequirement::Optional) continue;
    switch (item.parse_state) {
      case ResourceParseState::Ready: {
        const ResourceContent& content = workspace.contents[i];
        // Only the build asks for this check and the next one, which gives a precise message at
        // creation. When validating, a Unit without Fragments is caught by
        // validate_coverage_unit_states instead.
        if (check_units && content.units.empty()) {
          return invalid("a ready required Resource must contain at least one Unit");
        }
        for (const ResourceUnit& unit : content.units) {
          if (check_units && unit.fragments.empty()) {
            return invalid("a ready Coverage Unit must contain at least one Fragment");
          }
          // The Unit goes in directly before its Fragments, as the grouping in
          // validate_coverage_unit_states requires. One Unit with two Fragments yields three keys:
          // Unit, Fragment, Fragment.
          projection.keys.push_back(
              {CoverageEntryKind::Unit, &item.resource_id, &unit.unit_id, nullptr});
          for (const ResourceFragment& fragment : unit.fragments) {
            projection.keys.push_back({CoverageEntryKind::Fragment, &item.resource_id,
                                       &unit.unit_id, &fragment.fragment_id});
          }
        }
        break;
      }
      // A failed required resource does not stop the projection. It is listed as a failure and
      // adds no entries, so the ledger can exist but never becomes complete.
      case ResourceParseState::Failed:
        projection.failures.push_back(&item.resource_id);
        break;
      default:
        return invalid(unavailable);
    }
  }
  return projection;
}

// Compares identity only; state, failure and digests are left to the shape check.
bool matches(const CoverageLedgerEntry& entry, const ProjectionKey& key) {
  if (entry.kind != key.kind || entry.resource_id != *key.resource_id ||
      entry.unit_id != *key.unit_id) {
    return false;
  }
  // For a Unit key the entry must have no Fragment ID at all; for a Fragment key it must have one
  // with the same text.
  if (!key.fragment_id) return !entry.fragment_id;
  return entry.fragment_id && *entry.fragment_id == *key.fragment_id;
}

std::expected<void, DomainError> refresh(CoverageLedger& ledger) {
  return refresh_coverage_ledger_hash(ledger);
}

}  // namespace

// Goes from cheap to costly and from outer to inner: identity fields, recomputed hash, manifest,
// projection, then single entries and finally Unit groups. The first failure is returned and the
// ledger is never changed.
std::expected<void, DomainError> validate_coverage_ledger(const CoverageLedger& ledger,
                                                          const ResourceWorkspace& workspace,
                                                          const ResourceSelection& selection) {
  const CoverageLedgerPayload& p = ledger.payload;
  // Version 1 must have no question hash and version 2 must have a well-formed one. The test that
  // a schema is selected stands before the reads through it, so a selection without one fails
  // instead of dereferencing an empty optional.
  const bool identity =
      selection.retrieval_policy == ResourceRetrievalPolicy::CoverageFirst &&
      (p.ledger_version == 1 || p.ledger_version == 2) &&
      (p.ledger_version == 1 ? !p.question_hash
                             : p.question_hash && is_content_hash(*p.question_hash)) &&
      p.manifest_hash == workspace.manifest.manifest_hash && selection.coverage_schema &&
      selection.coverage_schema->id == p.schema.id &&
      selection.coverage_schema->version == p.schema.version && is_content_hash(ledger.ledger_hash);
  if (!identity) return invalid("Coverage Ledger identity is invalid");
  auto hash = ORBEL_TRY(compute_coverage_ledger_hash(p));
  // Detects a payload that was changed without a refresh. The message is the same as for the field
  // checks above.
  if (hash != ledger.ledger_hash) return invalid("Coverage Ledger identity is invalid");
  ORBEL_TRY(validate_resource_manifest(workspace.manifest, selection));
  auto projection = ORBEL_TRY(
      project(workspace, "Coverage Ledger contains an unavailable required Resource", false));
  // The form of std::equal with both end iterators also returns false for lists of unequal length,
  // so a missing or extra failure is noticed without reading past either end.
  const bool failures_match = std::equal(
      p.resource_failures.begin(), p.resource_failures.end(), projection.failures.begin(),
      projection.failures.end(),
      [](const CoverageResourceFailure& f, const std::string* id) { return f.resource_id == *id; });
  // The entry counts must agree before the loop below, which uses one index for both lists.
  if (!failures_match || p.entries.size() != projection.keys.size()) {
    return invalid("Coverage Ledger collection is not the exact Manifest projection");
  }
  for (std::size_t i = 0; i < p.entries.size(); ++i) {
    if (!matches(p.entries[i], projection.keys[i])) {
      return invalid("Coverage Ledger entry order or identity is invalid");
    }
    ORBEL_TRY(validate_coverage_entry_shape(p.entries[i]));
  }
  // Comes last because it depends on the order and identity that the loop has just confirmed.
  return validate_coverage_unit_states(p.entries);
}

// Keeps the given hash instead of computing a new one, so validation can test it against the
// payload. Recomputing here would hide a mismatch.
std::expected<CoverageLedger, DomainError> restore_coverage_ledger(
    const ResourceWorkspace& workspace, const ResourceSelection& selection,
    CoverageLedgerPayload payload, std::string ledger_hash) {
  CoverageLedger ledger{std::move(ledger_hash), std::move(payload)};
  ORBEL_TRY(validate_coverage_ledger(ledger, workspace, selection));
  return ledger;
}

// Reduces a question to a form that ignores outer white space and the style of line endings, so "
// What changed? " and "What changed?" give the same hash. Inner spacing and letter case still
// count.
std::expected<std::string, DomainError> coverage_question_hash(std::string_view question) {
  std::string normalized = normalize_line_endings(question);
  // The trimmed view points into the normalized string, which must stay alive and unchanged until
  // the text is copied into the payload.
  std::string_view trimmed = trim_white_space(normalized);
  // Emptiness is tested after trimming, so a question made only of white space is refused too.
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) {
    return invalid("Coverage question is invalid");
  }
  JsonObject payload;
  payload.insert_or_assign("question", JsonValue(std::string(trimmed)));
  auto hash =
      domain_separated_hash_of_value(kDocumentQuestionDomain, JsonValue(std::move(payload)));
  if (!hash) return invalid("Coverage question cannot be hashed");
  return std::move(*hash);
}

// Version 2 is fixed here because it is the only one that validation accepts with a question hash.
std::expected<CoverageLedger, DomainError> new_question_coverage_ledger(
    const ResourceWorkspace& workspace, const ResourceSelection& selection,
    std::string_view question) {
  auto hash = ORBEL_TRY(coverage_question_hash(question));
  return build_coverage_ledger(workspace, selection, 2, std::move(hash));
}

// Does not check the version or its pairing with the question hash itself. Version 3 fails in the
// hash refresh, and version 1 with a question hash fails in the closing validation.
std::expected<CoverageLedger, DomainError> build_coverage_ledger(
    const ResourceWorkspace& workspace, const ResourceSelection& selection,
    std::uint32_t ledger_version, std::optional<std::string> question_hash) {
  if (selection.retrieval_policy != ResourceRetrievalPolicy::CoverageFirst) {
    return invalid("Coverage Ledger requires the CoverageFirst policy");
  }
  if (!selection.coverage_schema) return invalid("Coverage Schema is required");
  ORBEL_TRY(validate_resource_manifest(workspace.manifest, selection));
  auto projection =
      ORBEL_TRY(project(workspace, "a required Resource is unavailable for Coverage", true));
  CoverageLedger ledger;
  CoverageLedgerPayload& p = ledger.payload;
  p.ledger_version = ledger_version;
  p.manifest_hash = workspace.manifest.manifest_hash;
  p.schema = *selection.coverage_schema;
  p.question_hash = std::move(question_hash);
  for (const std::string* id : projection.failures) p.resource_failures.push_back({*id});
  p.entries.reserve(projection.keys.size());
  for (const ProjectionKey& key : projection.keys) {
    std::optional<std::string> fragment_id;
    if (key.fragment_id) fragment_id = *key.fragment_id;
    // Every entry starts unvisited with no failure or digest, the one shape allowed for that
    // state.
    p.entries.push_back({key.kind, *key.resource_id, *key.unit_id, std::move(fragment_id),
                         State::Unvisited, std::nullopt, std::nullopt, std::nullopt});
  }
  // The refresh has to precede validation, which compares the stored hash with a recomputed one
  // and would reject an empty hash.
  ORBEL_TRY(refresh(ledger));
  ORBEL_TRY(validate_coverage_ledger(ledger, workspace, selection));
  return ledger;
}

// Returns a position in the entries, which stays usable when a move restores the ledger from a
// copy. The search is linear, and a missing Unit is an error rather than a special index.
std::expected<std::size_t, DomainError> find_coverage_unit_entry(const CoverageLedger& ledger,
                                                                 std::string_view resource_id,
                                                                 std::string_view unit_id) {
  const auto& entries = ledger.payload.entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const CoverageLedgerEntry& e = entries[i];
    if (e.kind == CoverageEntryKind::Unit && e.resource_id == resource_id && e.unit_id == unit_id) {
      return i;
    }
  }
  return invalid("Coverage Unit was not found");
}

std::expected<std::size_t, DomainError> find_coverage_fragment_entry(const CoverageLedger& ledger,
                                                                     std::string_view resource_id,
                                                                     std::string_view unit_id,
                                                                     std::string_view fragment_id) {
  const auto& entries = ledger.payload.entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const CoverageLedgerEntry& e = entries[i];
    // The optional Fragment ID is compared directly; an empty one is unequal to any text, so no
    // separate presence test is needed.
    if (e.kind == CoverageEntryKind::Fragment && e.resource_id == resource_id &&
        e.unit_id == unit_id && e.fragment_id == fragment_id) {
      return i;
    }
  }
  return invalid("Coverage Fragment was not found");
}

// Gives positions in ledger order. An unknown Unit yields an empty list, not an error.
std::vector<std::size_t> coverage_unit_fragment_entries(const CoverageLedger& ledger,
                                                        std::string_view resource_id,
                                                        std::string_view unit_id) {
  std::vector<std::size_t> found;
  const auto& entries = ledger.payload.entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const CoverageLedgerEntry& e = entries[i];
    if (e.kind == CoverageEntryKind::Fragment && e.resource_id == resource_id &&
        e.unit_id == unit_id) {
      found.push_back(i);
    }
  }
  return found;
}

// Moves a Fragment and its Unit together, because an unvisited Unit may not have a visited
// Fragment. The first Fragment takes the Unit out of unvisited; for later ones the Unit is already
// in progress and stays so.
std::expected<void, DomainError> start_coverage_fragment(CoverageLedger& ledger,
                                                         std::string_view resource_id,
                                                         std::string_view unit_id,
                                                         std::string_view fragment_id) {
  auto fragment =
      ORBEL_TRY(find_coverage_fragment_entry(ledger, resource_id, unit_id, fragment_id));
  auto& entries = ledger.payload.entries;
  if (entries[fragment].state != State::Unvisited) {
    return invalid("only an unvisited Fragment can enter in_progress");
  }
  auto unit = ORBEL_TRY(find_coverage_unit_entry(ledger, resource_id, unit_id));
  const State unit_state = entries[unit].state;
  // Once a Unit is observed, covered, failed or skipped, none of its Fragments can start.
  if (unit_state != State::Unvisited && unit_state != State::InProgress) {
    return invalid("Fragment cannot start after its Unit reached this state");
  }
  // Two entries change below, so a full copy is the simplest way to restore both. It is taken
  // after the checks, so a refused call costs no copy.
  CoverageLedger before = ledger;
  entries[unit].state = State::InProgress;
  entries[fragment].state = State::InProgress;
  if (auto refreshed = refresh(ledger); !refreshed) {
    ledger = std::move(before);
    return refreshed;
  }
  return {};
}

// Leaves the Unit in progress: an observed Fragment is not yet covered, and the Unit advances only
// when the digests of all its Fragments are recorded.
std::expected<void, DomainError> observe_coverage_fragment(CoverageLedger& ledger,
                                                           std::string_view resource_id,
                                                           std::string_view unit_id,
                                                           std::string_view fragment_id) {
  auto fragment =
      ORBEL_TRY(find_coverage_fragment_entry(ledger, resource_id, unit_id, fragment_id));
  auto& entry = ledger.payload.entries[fragment];
  if (entry.state != State::InProgress) {
    return invalid("only an in_progress Fragment can become observed");
  }
  entry.state = State::Observed;
  if (auto refreshed = refresh(ledger); !refreshed) {
    // Only this field needs undoing, since a failed refresh leaves the old hash in place and the
    // entries untouched.
    entry.state = State::InProgress;
    return refreshed;
  }
  return {};
}

// Covers an observed Fragment and, if it was the last one open, moves the Unit to observed. With
// two Fragments, the first digest leaves the Unit in progress and the second advances it.
std::expected<void, DomainError> record_coverage_fragment_digest(
    CoverageLedger& ledger, std::string_view resource_id, std::string_view unit_id,
    std::string_view fragment_id, std::string_view digest_id,
    std::string_view digest_payload_hash) {
  auto fragment =
      ORBEL_TRY(find_coverage_fragment_entry(ledger, resource_id, unit_id, fragment_id));
  if (ledger.payload.entries[fragment].state != State::Observed) {
    return invalid("only an observed Fragment can become covered");
  }
  if (!digest_id_matches_hash(digest_id, "fd_", digest_payload_hash)) {
    return invalid("Fragment Digest identity is invalid");
  }
  CoverageLedger before = ledger;
  auto& entries = ledger.payload.entries;
  CoverageLedgerEntry& entry = entries[fragment];
  entry.state = State::Covered;
  entry.digest_id = std::string(digest_id);
  entry.digest_payload_hash = std::string(digest_payload_hash);
  // Collected after this Fragment was set to covered, so the test below includes it. Run earlier,
  // the test would never see the last Fragment as covered and the Unit would stay behind.
  const auto siblings = coverage_unit_fragment_entries(ledger, resource_id, unit_id);
  if (std::all_of(siblings.begin(), siblings.end(),
                  [&](std::size_t i) { return entries[i].state == State::Covered; })) {
    auto unit = find_coverage_unit_entry(ledger, resource_id, unit_id);
    if (!unit || entries[*unit].state != State::InProgress) {
      // The Fragment has already been changed by now, so both failures must restore the ledger
      // before they return.
      ledger = std::move(before);
      if (!unit) return std::unexpected(std::move(unit.error()));
      return invalid("fully observed Fragments require an in_progress Unit");
    }
    entries[*unit].state = State::Observed;
  }
  if (auto refreshed = refresh(ledger); !refreshed) {
    ledger = std::move(before);
    return refreshed;
  }
  return {};
}

// The final step for a Unit, possible only after record_coverage_fragment_digest has moved it to
// observed. A second call for the same Unit fails, because it is then covered.
std::expected<void, DomainError> record_coverage_unit_digest(CoverageLedger& ledger,
                                                             std::string_view resource_id,
                                                             std::string_view unit_id,
                                                             std::string_view digest_id,
                                                             std::string_view digest_payload_hash) {
  auto unit = ORBEL_TRY(find_coverage_unit_entry(ledger, resource_id, unit_id));
  auto& entries = ledger.payload.entries;
  const auto fragments = coverage_unit_fragment_entries(ledger, resource_id, unit_id);
  if (entries[unit].state != State::Observed ||
      !std::all_of(fragments.begin(), fragments.end(),
                   [&](std::size_t i) { return entries[i].state == State::Covered; })) {
    return invalid("Unit Digest requires every Fragment to be covered");
  }
  if (!digest_id_matches_hash(digest_id, "ud_", digest_payload_hash)) {
    return invalid("Unit Digest identity is invalid");
  }
  CoverageLedger before = ledger;
  CoverageLedgerEntry& entry = entries[unit];
  entry.state = State::Covered;
  entry.digest_id = std::string(digest_id);
  entry.digest_payload_hash = std::string(digest_payload_hash);
  if (auto refreshed = refresh(ledger); !refreshed) {
    ledger = std::move(before);
    return refreshed;
  }
  return {};
}

// A version 1 ledger has no question to compare, so the answer is false before the question is
// even looked at. For version 2 an invalid question gives an error, not false, and callers must
// tell the two apart.
std::expected<bool, DomainError> coverage_ledger_matches_question(const CoverageLedger& ledger,
                                                                  std::string_view question) {
  if (ledger.payload.ledger_version != 2) return false;
  auto hash = ORBEL_TRY(coverage_question_hash(question));
  return ledger.payload.question_hash == hash;
}

}  // namespace orbel::core
