#pragma once
// The builder's hash and size measures that the workspace check recomputes; used by
// resource_workspace.cpp and resource_workspace_validation.cpp only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/agent/resource_workspace.hpp"

namespace orbel::core::resource_workspace_internal {

// The fragment hash ("kez-fragment-v1") of the Fragment's hash payload {resourceId, unitId,
// fragmentId, sequence, byteStart, byteEnd, text}, and the canonical size of that payload; none
// when a text holds U+0000, which canonical JSON refuses.
struct FragmentMeasure {
  std::string hash;
  std::uint64_t canonical_bytes = 0;
};
std::optional<FragmentMeasure> measure_fragment(std::string_view resource_id,
                                                std::string_view unit_id,
                                                const ResourceFragment& fragment);

// The canonical size of a batch Unit's payload {parserVersion "document-block-batches-v2",
// noteId, text, spans}; none when it has no canonical form.
std::optional<std::uint64_t> batch_payload_canonical_bytes(
    std::string_view note_id, std::string_view text,
    const std::vector<ResourceBlockEvidenceSpan>& spans);

// `validate_resource_workspace` as the build's last step, on the workspace it has just made:
// every check runs except the recomputation of each Fragment's hash and canonical size and of
// each Unit's hash, which the build has just computed from these very records and so cannot
// differ.
std::expected<void, DomainError> validate_built_workspace(const ResourceWorkspace& workspace,
                                                          const TaskScope& scope,
                                                          const ResourceSelection& selection);

}  // namespace orbel::core::resource_workspace_internal
