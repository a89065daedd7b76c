// Coverage work items, schedule actions and the scheduler.

#include "orbel/core/agent/coverage_scheduler.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "orbel/core/base/text.hpp"
#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

namespace {

using State = CoverageEntryState;

const JsonRecord<CoverageFragmentWork>& fragment_work_record() {
  using namespace json;
  using W = CoverageFragmentWork;
  static const JsonRecord<W> record{"CoverageFragmentWork",
                                    deny_unknown_fields,
                                    required("resourceId", &W::resource_id),
                                    required("unitId", &W::unit_id),
                                    required("fragmentId", &W::fragment_id),
                                    required("fragmentHash", &W::fragment_hash),
                                    required("wireBytes", &W::wire_bytes)};
  return record;
}

const JsonRecord<CoverageUnitWork>& unit_work_record() {
  using namespace json;
  static const JsonRecord<CoverageUnitWork> record{
      "CoverageUnitWork", deny_unknown_fields,
      required("resourceId", &CoverageUnitWork::resource_id),
      required("unitId", &CoverageUnitWork::unit_id)};
  return record;
}

const JsonTaggedUnion<CoverageScheduleAction>& action_union() {
  using namespace json;
  static const JsonRecord<CoverageMapBatch> map{
      "CoverageScheduleAction", expecting("struct variant CoverageScheduleAction::MapBatch"),
      required("fragments", &CoverageMapBatch::fragments)};
  static const JsonRecord<CoverageFinalizeUnits> finalize{
      "CoverageScheduleAction", expecting("struct variant CoverageScheduleAction::FinalizeUnits"),
      required("units", &CoverageFinalizeUnits::units)};
  static const JsonRecord<CoverageSubmitAnswer> answer{
      "CoverageScheduleAction", expecting("struct variant CoverageScheduleAction::SubmitAnswer")};
  static const JsonRecord<CoverageIncomplete> incomplete{
      "CoverageScheduleAction",
      expecting("struct variant CoverageScheduleAction::CoverageIncomplete")};
  static const JsonRecord<CoverageWorkBudgetExhausted> exhausted{
      "CoverageScheduleAction",
      expecting("struct variant CoverageScheduleAction::WorkBudgetExhausted")};
  static const JsonTaggedUnion<CoverageScheduleAction> actions{
      "kind",
      "internally tagged enum CoverageScheduleAction",
      tag_case("map_batch", map),
      tag_case("finalize_units", finalize),
      tag_case("submit_answer", answer),
      tag_case("coverage_incomplete", incomplete),
      tag_case("work_budget_exhausted", exhausted)};
  return actions;
}

std::unexpected<DomainError> invalid(std::string_view text) {
  return std::unexpected(
      DomainError::with_text(DomainError::Kind::InvalidResourceWorkspace, std::string(text)));
}

std::expected<void, DomainError> check_limits(const CoverageSchedulerLimits& limits) {
  auto in_range = [](std::uint64_t v) { return v >= 1 && v <= 4; };
  if (limits.max_map_call_bytes == 0 || !in_range(limits.max_fragments_per_map_call) ||
      !in_range(limits.max_units_per_finalize_call) || limits.version != 1) {
    return invalid("Coverage scheduler limits are invalid");
  }
  return {};
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint32_t add_saturating32(std::uint32_t a, std::uint32_t b) {
  return b > std::numeric_limits<std::uint32_t>::max() - a
             ? std::numeric_limits<std::uint32_t>::max()
             : a + b;
}

CoverageEntryKey work_key(const CoverageFragmentWork& work) {
  return {CoverageEntryKind::Fragment, work.resource_id, work.unit_id,
          std::string_view(work.fragment_id)};
}

bool fits_map_call(const CoverageFragmentWork& work, const CoverageSchedulerLimits& limits) {
  return work.wire_bytes >= 1 && work.wire_bytes <= limits.max_map_call_bytes;
}

// A (resource, unit) pair as one hashable key; ids hold no NUL in practice, and a NUL would only
// make two pairs collide into one count, never crash.
struct UnitKey {
  std::string_view resource_id;
  std::string_view unit_id;
  friend bool operator==(const UnitKey&, const UnitKey&) = default;
};
struct UnitKeyHash {
  std::size_t operator()(const UnitKey& key) const {
    std::hash<std::string_view> text;
    return text(key.resource_id) * 31 + text(key.unit_id);
  }
};

// The work items by their triple, in one open-addressed table of positions: a node map would
// allocate and chase a pointer per item, which dominates on ledgers of many thousand entries.
// A triple given twice keeps its first item.
class WorkIndex {
 public:
  explicit WorkIndex(std::span<const CoverageFragmentWork> works) : works_(works) {
    std::size_t capacity = 16;
    while (capacity < works.size() + works.size() / 2) capacity *= 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    for (std::size_t i = 0; i < works.size(); ++i) {
      const CoverageEntryKey key = work_key(works[i]);
      const std::size_t hash = CoverageEntryKeyHash{}(key);
      Slot& slot = slots_[probe(key, hash)];
      if (slot.position != kEmpty) continue;
      slot = {hash, i};
      ++distinct_;
    }
  }

  std::size_t distinct() const { return distinct_; }

  const CoverageFragmentWork* find(const CoverageEntryKey& key) const {
    const Slot& slot = slots_[probe(key, CoverageEntryKeyHash{}(key))];
    return slot.position == kEmpty ? nullptr : &works_[slot.position];
  }

 private:
  static constexpr std::size_t kEmpty = std::numeric_limits<std::size_t>::max();
  struct Slot {
    std::size_t hash = 0;
    std::size_t position = kEmpty;
  };

  // The slot holding `key`, or the empty slot where it would go (the table is never full).
  std::size_t probe(const CoverageEntryKey& key, std::size_t hash) const {
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.position == kEmpty) return i;
      if (slot.hash == hash && work_key(works_[slot.position]) == key) return i;
    }
  }

  std::span<const CoverageFragmentWork> works_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t distinct_ = 0;
};

}  // namespace

std::expected<CoverageScheduleAction, DomainError> next_coverage_schedule_action(
    const CoverageLedger& ledger, std::span<const CoverageFragmentWork> fragment_works,
    const CoverageSchedulerLimits& limits) {
  ORBEL_TRY(check_limits(limits));
  const auto& entries = ledger.payload.entries;

  const WorkIndex works(fragment_works);

  // One walk of the ledger gathers what every rule below asks of it (a ledger of many thousand
  // entries no longer fits the caches, so each further walk costs as much as the first): the
  // Fragment entries counted, each one's work item found and checked (the first failure kept,
  // for the count decides first), whether every entry is covered, the first observed Units, and
  // where the first in_progress and the first unvisited Fragment stand. The runner lists the
  // work in ledger order, so the item at the entry's place is tried before the table; the items
  // are distinct once the counts agree, so either way finds the same one.
  std::vector<const CoverageFragmentWork*> entry_work(entries.size(), nullptr);
  std::size_t fragment_entries = 0;
  std::optional<std::string_view> first_failure;
  bool all_covered = true;
  bool any_phase_state = false;
  CoverageFinalizeUnits finalize;
  std::optional<std::size_t> first_in_progress;
  std::optional<std::size_t> first_unvisited;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const CoverageLedgerEntry& entry = entries[i];
    all_covered = all_covered && entry.state == State::Covered;
    any_phase_state =
        any_phase_state || entry.state == State::InProgress || entry.state == State::Observed;
    if (entry.kind != CoverageEntryKind::Fragment) {
      if (entry.state == State::Observed &&
          finalize.units.size() < limits.max_units_per_finalize_call) {
        finalize.units.push_back({entry.resource_id, entry.unit_id});
      }
      continue;
    }
    const std::size_t place = fragment_entries++;
    if (entry.state == State::InProgress && !first_in_progress) first_in_progress = i;
    if (entry.state == State::Unvisited && !first_unvisited) first_unvisited = i;
    if (first_failure) continue;
    if (!entry.fragment_id) {
      first_failure = "Coverage Fragment has no ID";
      continue;
    }
    const CoverageEntryKey key = coverage_entry_key(entry);
    const CoverageFragmentWork* found =
        place < fragment_works.size() && work_key(fragment_works[place]) == key
            ? &fragment_works[place]
            : works.find(key);
    if (!found) {
      first_failure = "Coverage Fragment work is missing";
      continue;
    }
    if (!fits_map_call(*found, limits) || is_blank(found->fragment_hash)) {
      first_failure = "Coverage Fragment work exceeds its map budget";
      continue;
    }
    entry_work[i] = found;
  }
  if (works.distinct() != fragment_works.size() || works.distinct() != fragment_entries) {
    return invalid("Coverage scheduler Fragment work is not the exact Ledger projection");
  }
  if (first_failure) return invalid(*first_failure);

  if (ledger.payload.resource_failures.empty() && !entries.empty() && all_covered) {
    if (limits.remaining_model_calls >= 1) return CoverageSubmitAnswer{};
    return CoverageWorkBudgetExhausted{};
  }

  if (!finalize.units.empty()) {
    if (limits.remaining_model_calls >= 2) return finalize;
    return CoverageWorkBudgetExhausted{};
  }

  const State batched = first_in_progress ? State::InProgress : State::Unvisited;
  CoverageMapBatch batch;
  std::uint64_t bytes = 0;
  const std::size_t from = first_in_progress ? *first_in_progress
                                             : first_unvisited.value_or(entries.size());
  for (std::size_t i = from; i < entries.size(); ++i) {
    const CoverageLedgerEntry& entry = entries[i];
    if (entry.kind != CoverageEntryKind::Fragment || entry.state != batched) continue;
    const CoverageFragmentWork& work = *entry_work[i];
    std::uint64_t with = add_saturating(bytes, work.wire_bytes);
    if (batch.fragments.size() + 1 > limits.max_fragments_per_map_call ||
        with > limits.max_map_call_bytes) {
      break;
    }
    bytes = with;
    batch.fragments.push_back(work);
  }
  if (!batch.fragments.empty()) {
    if (limits.remaining_model_calls >= 2) return batch;
    return CoverageWorkBudgetExhausted{};
  }

  if (any_phase_state) {
    return invalid("Coverage Ledger contains a phase state with no legal next batch");
  }
  return CoverageIncomplete{};
}

std::expected<CoverageCallEstimate, DomainError> plan_coverage_schedule(
    std::span<const std::string> required_resource_ids,
    std::span<const CoverageFragmentWork> fragment_works, const CoverageSchedulerLimits& limits) {
  ORBEL_TRY(check_limits(limits));
  std::uint64_t calls = 0;
  std::uint64_t open_items = 0;
  std::uint64_t open_bytes = 0;
  for (const CoverageFragmentWork& work : fragment_works) {
    if (!fits_map_call(work, limits)) return invalid("Coverage Fragment cannot fit one map call");
    if (open_items == limits.max_fragments_per_map_call ||
        add_saturating(open_bytes, work.wire_bytes) > limits.max_map_call_bytes) {
      ++calls;
      open_items = 1;
      open_bytes = work.wire_bytes;
    } else {
      ++open_items;
      open_bytes += work.wire_bytes;
    }
  }
  if (open_items > 0) ++calls;

  std::unordered_set<std::string_view> required(required_resource_ids.begin(),
                                                required_resource_ids.end());
  std::unordered_set<UnitKey, UnitKeyHash> units;
  units.reserve(fragment_works.size());  // no rehash while a long list is counted
  const CoverageFragmentWork* previous = nullptr;
  for (const CoverageFragmentWork& work : fragment_works) {
    // The Fragments of a Unit come one after another: only the first of a run is looked up.
    const bool same_unit =
        previous && previous->resource_id == work.resource_id && previous->unit_id == work.unit_id;
    previous = &work;
    if (same_unit) continue;
    if (required.contains(work.resource_id)) units.insert({work.resource_id, work.unit_id});
  }
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t unit_count = units.size();
  const std::uint64_t unit_calls =
      (unit_count + limits.max_units_per_finalize_call - 1) / limits.max_units_per_finalize_call;
  if (unit_calls > kMax32) return invalid("Coverage Unit call estimate overflow");
  if (unit_count > kMax32 || fragment_works.size() > kMax32) {
    return invalid("Coverage worst-case call estimate overflow");
  }
  CoverageCallEstimate estimate;
  estimate.map_model_calls = static_cast<std::uint32_t>(std::min(calls, kMax32));
  estimate.unit_model_calls = static_cast<std::uint32_t>(unit_calls);
  estimate.answer_model_calls = 1;
  estimate.planned_model_calls =
      add_saturating32(add_saturating32(estimate.map_model_calls, estimate.unit_model_calls), 1);
  estimate.worst_case_model_calls =
      add_saturating32(add_saturating32(static_cast<std::uint32_t>(unit_count),
                                        static_cast<std::uint32_t>(fragment_works.size())),
                       4);
  return estimate;
}

ORBEL_DEFINE_JSON_CODEC(CoverageFragmentWork, fragment_work_record)
ORBEL_DEFINE_JSON_CODEC(CoverageUnitWork, unit_work_record)
ORBEL_DEFINE_JSON_CODEC(CoverageScheduleAction, action_union)

}  // namespace orbel::core
