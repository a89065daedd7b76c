// Coverage work items, schedule actions and the scheduler.

#include "orbel/core/agent/coverage_scheduler.hpp"

#include <algorithm>
#include <cstring>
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

bool fits_map_call(const CoverageFragmentWork& work, const CoverageSchedulerLimits& limits) {
  return work.wire_bytes >= 1 && work.wire_bytes <= limits.max_map_call_bytes;
}

// A hash of short ids for the tables below: each text is taken eight bytes at a time with a
// multiply and shift per word (the last word, and a text under eight bytes, read in
// overlapping loads instead of byte by byte), each text in its own chain so that the texts of
// one key are hashed side by side; the chains are joined at the end.
std::uint64_t load64(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}
std::uint64_t load32(const char* p) {
  std::uint32_t word;
  std::memcpy(&word, p, 4);
  return word;
}

std::uint64_t text_hash(std::string_view text, std::uint64_t seed) {
  constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15ULL;
  auto mix = [](std::uint64_t h, std::uint64_t word) {
    h = (h ^ word) * kMultiplier;
    return h ^ (h >> 29);
  };
  const char* p = text.data();
  const std::size_t n = text.size();
  std::uint64_t h = seed ^ (n * kMultiplier);
  if (n > 8) {
    const char* const last = p + n - 8;
    for (; p < last; p += 8) h = mix(h, load64(p));
    return mix(h, load64(last));
  }
  if (n >= 4) return mix(h, (load32(p) << 32) | load32(p + n - 4));
  if (n > 0) {
    const auto byte = [&](std::size_t i) {
      return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i]));
    };
    return mix(h, (byte(0) << 16) | (byte(n / 2) << 8) | byte(n - 1));
  }
  return h;
}

std::uint64_t join_hashes(std::uint64_t a, std::uint64_t b) {
  std::uint64_t h = (a ^ (b + 0x243f6a8885a308d3ULL + (a << 6) + (a >> 2))) * 0xff51afd7ed558ccdULL;
  return h ^ (h >> 33);
}

std::uint64_t pair_hash(std::string_view resource_id, std::string_view unit_id) {
  return join_hashes(text_hash(resource_id, 1), text_hash(unit_id, 2));
}

std::uint64_t triple_hash(std::string_view resource_id, std::string_view unit_id,
                          std::string_view fragment_id) {
  return join_hashes(join_hashes(text_hash(resource_id, 1), text_hash(unit_id, 2)),
                     text_hash(fragment_id, 3));
}

// A set of item positions in one open-addressed table of 32-bit slots (the position and the
// hash's upper bits, so most misses compare no text): a node set would allocate and chase a
// pointer per item, which dominates on lists of many thousand items. `Same(a, b)` tells
// whether the items at positions a and b have the same key.
template <typename Same>
class PositionSet {
 public:
  PositionSet(std::size_t items, Same same) : same_(same) {
    std::size_t capacity = 16;
    while (capacity < items + items / 2) capacity *= 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
  }

  // The position of the first item inserted with the key of `position`, inserting `position`
  // when none was. The caller gives the key's hash.
  std::uint32_t insert(std::uint32_t position, std::uint64_t hash) {
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.position == kEmpty) {
        slot = {position, tag};
        ++size_;
        return position;
      }
      if (slot.tag == tag && same_(slot.position, position)) return slot.position;
    }
  }
  // The position of an item whose key `matches(position)` accepts, or `kEmpty`.
  template <typename Matches>
  std::uint32_t find(std::uint64_t hash, Matches matches) const {
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.position == kEmpty) return kEmpty;
      if (slot.tag == tag && matches(slot.position)) return slot.position;
    }
  }
  std::size_t size() const { return size_; }

  static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();

 private:
  struct Slot {
    std::uint32_t position = kEmpty;
    std::uint32_t tag = 0;
  };
  Same same_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

// An item's key hash beside its position in its list.
struct HashedPosition {
  std::uint64_t hash;
  std::uint32_t position;
};

// The number of distinct keys among `items` (`Same(a, b)`: the items at positions a and b have
// the same key). One table over a long list would be read at random far beyond the caches;
// instead the items are first spread by the top bits of their hashes into parts of a few
// thousand, in one sequential pass, and each part is counted in a small table of its own.
template <typename Same>
std::size_t count_distinct(std::span<const HashedPosition> items, Same same) {
  constexpr std::size_t kPartItems = 2048;
  constexpr unsigned kMaxPartBits = 12;
  unsigned bits = 0;
  while ((items.size() >> bits) > kPartItems && bits < kMaxPartBits) ++bits;
  std::vector<HashedPosition> spread;
  std::vector<std::size_t> starts = {0, items.size()};
  if (bits > 0) {
    const std::size_t parts = std::size_t{1} << bits;
    auto part_of = [&](std::uint64_t hash) {
      return static_cast<std::size_t>(hash >> (64 - bits));
    };
    starts.assign(parts + 1, 0);
    for (const HashedPosition& item : items) ++starts[part_of(item.hash) + 1];
    for (std::size_t k = 0; k < parts; ++k) starts[k + 1] += starts[k];
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    spread.resize(items.size());
    for (const HashedPosition& item : items) spread[next[part_of(item.hash)]++] = item;
    items = spread;
  }
  struct Slot {
    std::uint32_t position = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t tag = 0;
  };
  std::vector<Slot> slots;
  std::size_t distinct = 0;
  for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
    const std::size_t size = starts[k + 1] - starts[k];
    std::size_t capacity = 16;
    while (capacity < size + size / 2) capacity *= 2;
    slots.assign(capacity, Slot{});
    const std::size_t mask = capacity - 1;
    for (std::size_t j = starts[k]; j < starts[k + 1]; ++j) {
      const HashedPosition& item = items[j];
      const auto tag = static_cast<std::uint32_t>(item.hash >> 20);
      for (std::size_t i = item.hash & mask;; i = (i + 1) & mask) {
        Slot& slot = slots[i];
        if (slot.position == std::numeric_limits<std::uint32_t>::max()) {
          slot = {item.position, tag};
          ++distinct;
          break;
        }
        if (slot.tag == tag && same(slot.position, item.position)) break;
      }
    }
  }
  return distinct;
}

bool same_triple(const CoverageFragmentWork& a, const CoverageFragmentWork& b) {
  return a.fragment_id == b.fragment_id && a.unit_id == b.unit_id && a.resource_id == b.resource_id;
}

bool work_matches(const CoverageFragmentWork& work, const CoverageLedgerEntry& entry) {
  return work.fragment_id == *entry.fragment_id && work.unit_id == entry.unit_id &&
         work.resource_id == entry.resource_id;
}

// The work items by their triple, added in list order (a triple given twice keeps its first
// item); `find` answers once every item is added.
class WorkIndex {
 public:
  explicit WorkIndex(std::span<const CoverageFragmentWork> works)
      : works_(works), set_(works.size(), Same{works}) {}

  // Adds the items before `end` not added yet.
  void add_until(std::size_t end) {
    for (; added_ < end; ++added_) {
      const CoverageFragmentWork& work = works_[added_];
      set_.insert(static_cast<std::uint32_t>(added_),
                  triple_hash(work.resource_id, work.unit_id, work.fragment_id));
    }
  }
  std::size_t distinct() const { return set_.size(); }

  // The item of a Fragment entry's triple (the entry has a `fragment_id`), or null.
  const CoverageFragmentWork* find(const CoverageLedgerEntry& entry) const {
    const std::uint32_t position =
        set_.find(triple_hash(entry.resource_id, entry.unit_id, *entry.fragment_id),
                  [&](std::uint32_t p) { return work_matches(works_[p], entry); });
    return position == kNone ? nullptr : &works_[position];
  }

 private:
  struct Same {
    std::span<const CoverageFragmentWork> works;
    bool operator()(std::uint32_t a, std::uint32_t b) const {
      return same_triple(works[a], works[b]);
    }
  };
  static constexpr std::uint32_t kNone = PositionSet<Same>::kEmpty;
  std::span<const CoverageFragmentWork> works_;
  PositionSet<Same> set_;
  std::size_t added_ = 0;
};

// Whether a work item's hash is blank: a first byte of printable ASCII other than the space
// begins no White_Space, which settles it without decoding; anything else is trimmed as text.
bool is_blank_hash(std::string_view hash) {
  if (!hash.empty()) {
    const auto c = static_cast<unsigned char>(hash.front());
    if (c > 0x20 && c < 0x7f) return false;
  }
  return is_blank(hash);
}

// Where a walk of the ledger starts: the entry and its place among the Fragment entries.
struct WalkStart {
  std::size_t entry;
  std::size_t place;
};

// What one walk of the ledger gathers for every rule of the decision (a ledger of many thousand
// entries no longer fits the caches, so each further walk costs as much as the first): the
// Fragment entries counted, each one's work item found and checked (the first failure kept,
// for the count decides first), whether every entry is covered, the first observed Units, and
// where the first in_progress and the first unvisited Fragment stand.
struct LedgerWalk {
  bool in_order = true;  // false: an entry's item was not at its place, see `walk_ledger`
  std::size_t fragment_entries = 0;
  std::optional<std::string_view> first_failure;
  bool all_covered = true;
  bool any_phase_state = false;
  CoverageFinalizeUnits finalize;
  std::optional<WalkStart> first_in_progress;
  std::optional<WalkStart> first_unvisited;
};

// The item of the Fragment entry at `place`: the runner lists the work in ledger order, so the
// item at the entry's place is tried before the table; the items are distinct once the counts
// agree, so either way finds the same one.
const CoverageFragmentWork* work_at(std::span<const CoverageFragmentWork> works,
                                    const WorkIndex& index, const CoverageLedgerEntry& entry,
                                    std::size_t place) {
  if (place < works.size() && work_matches(works[place], entry)) return &works[place];
  return index.find(entry);
}

// With an `index` of every item, each entry's item is looked up where it is not at its place.
// Without one, the walk hashes each item into `hashes` as it reaches its place, so that each is
// read once while it is at hand (the rest of the list after the walk), and gives up (`in_order`
// false) at the first entry whose item is not at its place: the caller then walks again with
// the index.
LedgerWalk walk_ledger(std::span<const CoverageLedgerEntry> entries,
                       std::span<const CoverageFragmentWork> works, const WorkIndex* index,
                       std::vector<HashedPosition>& hashes, const CoverageSchedulerLimits& limits) {
  auto hash_until = [&](std::size_t end) {
    for (std::size_t k = hashes.size(); k < end; ++k) {
      const CoverageFragmentWork& work = works[k];
      hashes.push_back({triple_hash(work.resource_id, work.unit_id, work.fragment_id),
                        static_cast<std::uint32_t>(k)});
    }
  };
  LedgerWalk walk;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const CoverageLedgerEntry& entry = entries[i];
    walk.all_covered = walk.all_covered && entry.state == State::Covered;
    walk.any_phase_state =
        walk.any_phase_state || entry.state == State::InProgress || entry.state == State::Observed;
    if (entry.kind != CoverageEntryKind::Fragment) {
      if (entry.state == State::Observed &&
          walk.finalize.units.size() < limits.max_units_per_finalize_call) {
        walk.finalize.units.push_back({entry.resource_id, entry.unit_id});
      }
      continue;
    }
    const std::size_t place = walk.fragment_entries++;
    if (!index) hash_until(std::min(place + 1, works.size()));
    if (entry.state == State::InProgress && !walk.first_in_progress) {
      walk.first_in_progress = WalkStart{i, place};
    }
    if (entry.state == State::Unvisited && !walk.first_unvisited) {
      walk.first_unvisited = WalkStart{i, place};
    }
    if (walk.first_failure) continue;
    if (!entry.fragment_id) {
      walk.first_failure = "Coverage Fragment has no ID";
      continue;
    }
    const CoverageFragmentWork* found = nullptr;
    if (index) {
      found = work_at(works, *index, entry, place);
    } else if (place < works.size() && work_matches(works[place], entry)) {
      found = &works[place];
    } else {
      walk.in_order = false;
      return walk;
    }
    if (!found) {
      walk.first_failure = "Coverage Fragment work is missing";
      continue;
    }
    if (!fits_map_call(*found, limits) || is_blank_hash(found->fragment_hash)) {
      walk.first_failure = "Coverage Fragment work exceeds its map budget";
      continue;
    }
  }
  if (!index) hash_until(works.size());
  return walk;
}

}  // namespace

std::expected<CoverageScheduleAction, DomainError> next_coverage_schedule_action(
    const CoverageLedger& ledger, std::span<const CoverageFragmentWork> fragment_works,
    const CoverageSchedulerLimits& limits) {
  ORBEL_TRY(check_limits(limits));
  const auto& entries = ledger.payload.entries;

  std::vector<HashedPosition> hashes;
  hashes.reserve(fragment_works.size());
  LedgerWalk walk = walk_ledger(entries, fragment_works, nullptr, hashes, limits);
  std::optional<WorkIndex> index;
  std::size_t distinct = 0;
  if (walk.in_order) {
    distinct = count_distinct(hashes, [&](std::uint32_t a, std::uint32_t b) {
      return same_triple(fragment_works[a], fragment_works[b]);
    });
  } else {
    index.emplace(fragment_works);
    index->add_until(fragment_works.size());
    distinct = index->distinct();
    walk = walk_ledger(entries, fragment_works, &*index, hashes, limits);
  }
  if (distinct != fragment_works.size() || distinct != walk.fragment_entries) {
    return invalid("Coverage scheduler Fragment work is not the exact Ledger projection");
  }
  if (walk.first_failure) return invalid(*walk.first_failure);
  const bool all_covered = walk.all_covered;
  const auto& first_in_progress = walk.first_in_progress;
  const auto& first_unvisited = walk.first_unvisited;

  if (ledger.payload.resource_failures.empty() && !entries.empty() && all_covered) {
    if (limits.remaining_model_calls >= 1) return CoverageSubmitAnswer{};
    return CoverageWorkBudgetExhausted{};
  }

  if (!walk.finalize.units.empty()) {
    if (limits.remaining_model_calls >= 2) return std::move(walk.finalize);
    return CoverageWorkBudgetExhausted{};
  }

  const State batched = first_in_progress ? State::InProgress : State::Unvisited;
  CoverageMapBatch batch;
  std::uint64_t bytes = 0;
  // Every Fragment entry has its checked work item here: the walk above found no failure.
  const WalkStart from =
      first_in_progress
          ? *first_in_progress
          : first_unvisited.value_or(WalkStart{entries.size(), walk.fragment_entries});
  std::size_t place = from.place;
  for (std::size_t i = from.entry; i < entries.size(); ++i) {
    const CoverageLedgerEntry& entry = entries[i];
    if (entry.kind != CoverageEntryKind::Fragment) continue;
    const std::size_t entry_place = place++;
    if (entry.state != batched) continue;
    // In ledger order every checked entry's item is at its place.
    const CoverageFragmentWork& work =
        index ? *work_at(fragment_works, *index, entry, entry_place) : fragment_works[entry_place];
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

  if (walk.any_phase_state) {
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

  const std::unordered_set<std::string_view> required(required_resource_ids.begin(),
                                                      required_resource_ids.end());
  auto same_unit = [&](std::uint32_t a, std::uint32_t b) {
    return fragment_works[a].unit_id == fragment_works[b].unit_id &&
           fragment_works[a].resource_id == fragment_works[b].resource_id;
  };
  std::vector<HashedPosition> units;
  const CoverageFragmentWork* previous = nullptr;
  bool previous_required = false;
  for (std::size_t i = 0; i < fragment_works.size(); ++i) {
    const CoverageFragmentWork& work = fragment_works[i];
    // The Fragments of a Unit, and the Units of a resource, come one after another: only the
    // first of a run is looked up.
    const bool same_resource = previous && previous->resource_id == work.resource_id;
    const bool same = same_resource && previous->unit_id == work.unit_id;
    previous = &work;
    if (same) continue;
    if (!same_resource) previous_required = required.contains(work.resource_id);
    if (previous_required) {
      units.push_back({pair_hash(work.resource_id, work.unit_id), static_cast<std::uint32_t>(i)});
    }
  }
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t unit_count = count_distinct(units, same_unit);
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
