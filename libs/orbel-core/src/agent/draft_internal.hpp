#pragma once
// The parts of the draft checks that follow a full validation, for a patch that has just
// validated its patched copy; used by draft.cpp and draft_patch.cpp only.

#include <cstdint>
#include <vector>

#include "orbel/core/agent/draft.hpp"

namespace orbel::core::draft_internal {

// `draft_to_patch_operations` of a draft that `validate_document_agent_draft` has accepted under
// `scope`.
DraftResult<std::vector<PatchOperation>> patch_operations_of_valid_draft(
    const DocumentAgentDraft& draft, const TaskScope& scope);

// The size limit of `validate_document_agent_draft_size`, for a draft already validated.
DraftResult<void> check_valid_draft_size(const DocumentAgentDraft& draft,
                                         std::uint64_t max_draft_bytes);

}  // namespace orbel::core::draft_internal
