// The check of a whole resource workspace: its agreement with manifest and selection and the
// build's invariants on every Unit, locator, evidence span and Fragment.

#include <string>
#include <string_view>
#include <unordered_set>

#include "agent/resource_workspace_internal.hpp"
#include "orbel/core/agent/resource_workspace.hpp"
#include "orbel/core/agent/task_scope_validation.hpp"
#include "orbel/core/base/text.hpp"

namespace orbel::core {

namespace {

using Kind = DomainError::Kind;
namespace internal = resource_workspace_internal;

// This cap holds only for Units of Required resources under CoverageFirst; for other Units only
// the Manifest's counts and, under CoverageFirst, the workspace totals apply.
constexpr std::uint64_t kMaxFragmentsPerRequiredUnit = 4;

// Failures made here share one kind, so only the text tells them apart.
std::unexpected<DomainError> invalid(std::string_view text) {
  return std::unexpected(DomainError::with_text(Kind::InvalidResourceWorkspace, std::string(text)));
}

// A block or chunk id inside a locator: non-blank, at most 256 bytes, no NUL.
bool valid_locator_id(std::string_view id) {
  return is_non_blank(id) && id.size() <= 256 && id.find('\0') == std::string_view::npos;
}

// A Unit's text as its Fragments hold it, read in place instead of joined: its size and its
// character boundaries (a boundary depends only on the byte at it).
class UnitText {
 public:
  // The size is summed from the texts, not taken from byte_end, because check_locator uses it
  // before check_fragments has checked the offsets.
  explicit UnitText(const ResourceUnit& unit) : unit_(unit) {
    for (const ResourceFragment& f : unit.fragments) size_ += f.text.size();
  }
  std::uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Walks the Fragments, taking each passed size off the offset. With Fragments of 5 and 3 bytes,
  // offset 6 becomes 1 in the second, and offset 5 becomes 0, so the byte tested is the second's
  // first. Empty Fragments are stepped over. Both ends of the text count as boundaries without
  // reading a byte, which also covers an empty text.
  bool is_char_boundary(std::uint64_t offset) const {
    if (offset == 0 || offset == size_) return true;
    if (offset > size_) return false;
    for (const ResourceFragment& f : unit_.fragments) {
      if (offset < f.text.size()) return is_utf8_char_boundary(f.text, offset);
      offset -= f.text.size();
    }
    // Not reached: an offset below the summed size falls inside one of the Fragments.
    return false;
  }
  std::string joined() const { return resource_unit_text(unit_); }

 private:
  // Held by reference, so the Unit must outlive this view and keep its Fragments unchanged, or
  // size_ goes stale.
  const ResourceUnit& unit_;
  std::uint64_t size_ = 0;
};

// The spans must cover the text in order, from byte 0 to its end, with exactly two bytes between
// neighbours. Blocks of 5 and 3 bytes give 0-5 and 7-10 in a text of 10 bytes.
bool spans_valid(const std::vector<ResourceBlockEvidenceSpan>& spans, const UnitText& text) {
  std::unordered_set<std::string_view> seen;
  const ResourceBlockEvidenceSpan* previous = nullptr;
  for (const ResourceBlockEvidenceSpan& span : spans) {
    // The set holds views into the spans' own ids, which outlive it; a repeated Block id fails the
    // insert.
    if (!valid_locator_id(span.block_id) || !seen.insert(span.block_id).second) return false;
    if (!is_hex64(span.content_hash)) return false;
    // Ordinals must rise strictly but may skip: 3 then 7 passes, 3 then 3 does not.
    if (previous && span.block_ordinal <= previous->block_ordinal) return false;
    if (!previous) {
      if (span.unit_byte_start != 0) return false;
    } else if (span.unit_byte_start != previous->unit_byte_end + 2) {  // ends are in the text
      return false;
    }
    // The order of the ends is tested first, so the subtraction below cannot wrap. Equal ends
    // pass, which lets an empty Block have a span.
    if (span.unit_byte_end < span.unit_byte_start || span.unit_byte_end > text.size() ||
        !text.is_char_boundary(span.unit_byte_start) ||
        !text.is_char_boundary(span.unit_byte_end)) {
      return false;
    }
    // A span starts at its Block's first byte and has the same length on both sides: 7-10 in the
    // Unit must be 0-3 in the Block.
    if (span.block_byte_start != 0 ||
        span.block_byte_end != span.unit_byte_end - span.unit_byte_start) {
      return false;
    }
    previous = &span;
  }
  // A null pointer here means there were no spans, which is invalid; otherwise the last span must
  // leave no text after it.
  return previous && previous->unit_byte_end == text.size();
}

// Picks the one locator type allowed by the item's object and unit kind, and ties it to the item
// by the object's id.
std::expected<void, DomainError> check_locator(const ResourceManifestItem& item,
                                               const ResourceUnit& unit, const UnitText& text) {
  // Accepted before the item's object, unit kind or parser is looked at, but only for an empty
  // text. The reverse is not required: a batch with the single span 0-0 also passes on an empty
  // text.
  if (std::holds_alternative<SyntheticEmptyLocator>(unit.locator)) {
    if (!text.empty()) return invalid("Resource Unit locator is invalid");
    return {};
  }
  const std::string& object_id = resource_object_id(item.scope_object_ref);
  if (std::holds_alternative<SourceFileObject>(item.scope_object_ref)) {
    // get_if gives null when the locator holds another type, so the pointer is tested before its
    // fields are read.
    const auto* chunk = std::get_if<SourceChunkLocator>(&unit.locator);
    if (item.structure.unit != ResourceUnitKind::Chunk || !chunk ||
        chunk->source_file_id != object_id || !valid_locator_id(chunk->chunk_id)) {
      return invalid("Resource Unit locator is invalid");
    }
    return {};
  }
  if (item.structure.unit == ResourceUnitKind::Block) {
    const auto* block = std::get_if<DocumentBlockLocator>(&unit.locator);
    if (item.parser_version != kDocumentBlocksParser || !block || block->note_id != object_id ||
        !valid_locator_id(block->block_id)) {
      return invalid("Resource Unit locator is invalid");
    }
    return {};
  }
  const auto* batch = std::get_if<DocumentBlockBatchLocator>(&unit.locator);
  if (item.structure.unit != ResourceUnitKind::BlockBatch ||
      item.parser_version != kDocumentBlockBatchesParser || !batch || batch->note_id != object_id ||
      batch->spans.empty()) {
    return invalid("Resource Unit locator is invalid");
  }
  if (!spans_valid(batch->spans, text)) {
    return invalid("Document Block batch evidence spans are invalid");
  }
  // A batch of one span is not held to the budget, whatever its size. For larger batches a size
  // equal to the budget still passes.
  if (batch->spans.size() >= 2) {
    // A valid batch of several Blocks is within the batch budget, so joining it costs little.
    auto bytes =
        internal::batch_payload_canonical_bytes(batch->note_id, text.joined(), batch->spans);
    if (!bytes) return invalid("Document Block batch cannot be canonicalized");
    if (*bytes > kBlockBatchCanonicalBytes) {
      return invalid("Document Block batch exceeds its canonical budget");
    }
  }
  return {};
}

// Whether the Fragments' hashes and canonical sizes and the Units' hashes are recomputed:
// always, except on the workspace the build has just made from them.
enum class FragmentMeasures { Recompute, Trust };

// Fragments must join without gap or overlap from byte 0: texts of 5 and 3 bytes need the ranges
// 0-5 and 5-8, with sequences 0 and 1.
std::expected<void, DomainError> check_fragments(const ResourceManifest& manifest,
                                                 const ResourceManifestItem& item,
                                                 const ResourceUnit& unit,
                                                 FragmentMeasures measures) {
  std::uint64_t previous_end = 0;
  for (std::size_t k = 0; k < unit.fragments.size(); ++k) {
    const ResourceFragment& fragment = unit.fragments[k];
    // The test that byte_end is not below byte_start comes before the subtraction, which would
    // otherwise wrap.
    if (fragment.sequence != k || !is_resource_identifier(fragment.fragment_id) ||
        fragment.byte_start != previous_end || fragment.byte_end < fragment.byte_start ||
        fragment.byte_end - fragment.byte_start != fragment.text.size() ||
        fragment.text.size() > manifest.fragmentation.max_fragment_utf8_bytes) {
      return invalid("Resource Fragment is invalid");
    }
    previous_end = fragment.byte_end;
    // The checks above run in both modes. The hash comparison and the canonical limit below both
    // need the measurement, so they are skipped together.
    if (measures == FragmentMeasures::Trust) continue;
    auto measured = internal::measure_fragment(item.resource_id, unit.unit_id, fragment);
    if (!measured) return invalid("Resource Fragment cannot be hashed");
    if (measured->hash != fragment.fragment_hash) return invalid("Resource Fragment is invalid");
    // A separate limit from the one on text bytes: the payload also holds ids and offsets, and
    // JSON escaping can lengthen the text, so a Fragment within the first limit can exceed this
    // one.
    if (measured->canonical_bytes > manifest.fragmentation.max_fragment_canonical_bytes) {
      return invalid("Resource Fragment canonical bytes exceed the limit");
    }
  }
  return {};
}

// Works from the outside in: selection against scope, manifest against selection, then contents
// against the manifest, so each step compares with something already checked.
std::expected<void, DomainError> validate_workspace(const ResourceWorkspace& workspace,
                                                    const TaskScope& scope,
                                                    const ResourceSelection& selection,
                                                    FragmentMeasures measures) {
  ORBEL_TRY(validate_resource_selection(selection, scope));
  const ResourceManifest& manifest = workspace.manifest;
  ORBEL_TRY(validate_resource_manifest(manifest, selection));
  // Equal counts keep manifest.resources[i] in range in the loop below.
  if (workspace.contents.size() != manifest.resources.size()) {
    return invalid("Resource Workspace and Manifest do not match");
  }
  const bool coverage_first = selection.retrieval_policy == ResourceRetrievalPolicy::CoverageFirst;
  std::uint64_t total_units = 0;
  std::uint64_t total_fragments = 0;
  for (std::size_t i = 0; i < workspace.contents.size(); ++i) {
    const ResourceContent& content = workspace.contents[i];
    const ResourceManifestItem& item = manifest.resources[i];
    std::uint64_t fragments = 0;
    for (const ResourceUnit& unit : content.units) fragments += unit.fragments.size();
    // Contents and manifest items are matched by position, so the same resources in another order
    // are refused.
    if (content.ordinal != i || content.resource_id != item.resource_id ||
        content.units.size() != item.structure.unit_count ||
        fragments != item.structure.fragment_count) {
      return invalid("Resource Workspace structure does not match its Manifest");
    }
    total_units += content.units.size();
    total_fragments += fragments;
    const bool bounded = coverage_first && item.requirement == ResourceRequirement::Required;
    for (std::size_t j = 0; j < content.units.size(); ++j) {
      const ResourceUnit& unit = content.units[j];
      // Even a Unit with empty text needs one Fragment, whose range is then 0-0. When bounded, 4
      // Fragments pass and 5 fail.
      if (unit.ordinal != j || !is_resource_identifier(unit.unit_id) || unit.fragments.empty() ||
          (bounded && unit.fragments.size() > kMaxFragmentsPerRequiredUnit)) {
        return invalid("Resource Unit is invalid");
      }
      if (measures == FragmentMeasures::Recompute) {
        auto hash = ORBEL_TRY(compute_unit_hash(item.resource_id, unit.unit_id, unit));
        if (hash != unit.unit_hash) return invalid("Resource Unit is invalid");
      }
      ORBEL_TRY(check_locator(item, unit, UnitText(unit)));
      ORBEL_TRY(check_fragments(manifest, item, unit, measures));
    }
  }
  // The totals cover all resources, not just the Required ones, and reaching a limit exactly is
  // allowed.
  if (coverage_first &&
      (total_units > kCoverageMaxUnits || total_fragments > kCoverageMaxFragments)) {
    return invalid("CoverageFirst Resource Workspace exceeds its structural limits");
  }
  return {};
}

}  // namespace

// Takes no stored hash on faith, so it suits a workspace whose origin the caller does not know.
std::expected<void, DomainError> validate_resource_workspace(const ResourceWorkspace& workspace,
                                                             const TaskScope& scope,
                                                             const ResourceSelection& selection) {
  return validate_workspace(workspace, scope, selection, FragmentMeasures::Recompute);
}

// Call it only on records unchanged since their hashes were computed: a later edit that keeps
// sizes and offsets consistent could pass here with a stale hash.
std::expected<void, DomainError> internal::validate_built_workspace(
    const ResourceWorkspace& workspace, const TaskScope& scope,
    const ResourceSelection& selection) {
  return validate_workspace(workspace, scope, selection, FragmentMeasures::Trust);
}

}  // namespace orbel::core
