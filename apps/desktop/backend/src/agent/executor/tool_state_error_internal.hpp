#pragma once
// The eleven codes with which the tool executor refuses a decoded tool call, in their fixed
// order. The model sees only the code's text; a refusal carries no detail, so nothing of the
// frozen inputs leaks through an error.

#include <cstdint>
#include <optional>
#include <string_view>

#include "agent/tools/resource_read_error_internal.hpp"
#include "orbel/core/agent/draft.hpp"

namespace orbel::desktop::agent {

enum class DocumentAgentToolStateError : std::uint8_t {
  ToolStateInvalid,
  ObjectNotInScope,
  FrozenContentChanged,
  SourceReadUnavailable,
  StaleDraftRevision,
  StaleDraftHash,
  ToolIdempotencyConflict,
  InvalidDraftPatch,
  DraftTooLarge,
  DraftOperationLimitExceeded,
  NoDraftChanges,
};

// "TOOL_STATE_INVALID", "OBJECT_NOT_IN_SCOPE", "FROZEN_CONTENT_CHANGED",
// "SOURCE_READ_UNAVAILABLE", "STALE_DRAFT_REVISION", "STALE_DRAFT_HASH",
// "TOOL_IDEMPOTENCY_CONFLICT", "INVALID_DRAFT_PATCH", "DRAFT_TOO_LARGE",
// "DRAFT_OPERATION_LIMIT_EXCEEDED", "NO_DRAFT_CHANGES".
std::string_view tool_state_error_code(DocumentAgentToolStateError error);
// The value of a code text, for the checks that answer codes as text; nothing for any other text.
std::optional<DocumentAgentToolStateError> tool_state_error_from_code(std::string_view code);

// A draft failure and a frozen resource read failure as the executor reports them.
DocumentAgentToolStateError tool_state_error_of(core::DocumentAgentDraftError::Kind kind);
DocumentAgentToolStateError tool_state_error_of(ResourceReadError::Kind kind);

}  // namespace orbel::desktop::agent
