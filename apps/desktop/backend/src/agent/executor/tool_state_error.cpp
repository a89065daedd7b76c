/*
 * Translates the executor's refusals between enum value and code text, and maps draft and resource
 * read failures onto the same enum. The text table is indexed by enum value: one direction is a
 * plain index, the other a scan whose position is cast back. Table and enum must therefore keep
 * the same order. The two switches choose only the value; its text is looked up separately.
 */
#include "agent/executor/tool_state_error_internal.hpp"

#include <array>
#include <cstddef>

namespace orbel::desktop::agent {
namespace {

// Entry i is the text of the enumerator with value i: StaleDraftHash is 5, and kCodes[5] is
// "STALE_DRAFT_HASH". A shorter list would still compile and leave empty texts at the end.
constexpr std::array<std::string_view, 11> kCodes = {
    "TOOL_STATE_INVALID",        "OBJECT_NOT_IN_SCOPE",
    "FROZEN_CONTENT_CHANGED",    "SOURCE_READ_UNAVAILABLE",
    "STALE_DRAFT_REVISION",      "STALE_DRAFT_HASH",
    "TOOL_IDEMPOTENCY_CONFLICT", "INVALID_DRAFT_PATCH",
    "DRAFT_TOO_LARGE",           "DRAFT_OPERATION_LIMIT_EXCEEDED",
    "NO_DRAFT_CHANGES",
};

}  // namespace

std::string_view tool_state_error_code(DocumentAgentToolStateError error) {
  return kCodes[static_cast<std::size_t>(error)];
}

std::optional<DocumentAgentToolStateError> tool_state_error_from_code(std::string_view code) {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    // The match is exact and case-sensitive, so "no_draft_changes" gives nothing.
    if (kCodes[i] == code) return static_cast<DocumentAgentToolStateError>(i);
  }
  return std::nullopt;
}

DocumentAgentToolStateError tool_state_error_of(core::DocumentAgentDraftError::Kind kind) {
  using Kind = core::DocumentAgentDraftError::Kind;
  using E = DocumentAgentToolStateError;
  switch (kind) {
    case Kind::ObjectNotInScope:
      return E::ObjectNotInScope;
    case Kind::StaleRevision:
      return E::StaleDraftRevision;
    case Kind::StaleHash:
      return E::StaleDraftHash;
    case Kind::IdempotencyConflict:
      return E::ToolIdempotencyConflict;
    case Kind::InvalidPatch:
      return E::InvalidDraftPatch;
    case Kind::TooLarge:
      return E::DraftTooLarge;
    case Kind::OperationLimitExceeded:
      return E::DraftOperationLimitExceeded;
    case Kind::NoChanges:
      return E::NoDraftChanges;
  }
  // Reached by a value that matches no case above.
  return E::InvalidDraftPatch;
}

DocumentAgentToolStateError tool_state_error_of(ResourceReadError::Kind kind) {
  using Kind = ResourceReadError::Kind;
  using E = DocumentAgentToolStateError;
  switch (kind) {
    case Kind::InvalidState:
      return E::ToolStateInvalid;
    case Kind::NotInScope:
      return E::ObjectNotInScope;
    case Kind::ContentChanged:
      return E::FrozenContentChanged;
    case Kind::InvalidRequest:
      return E::ToolStateInvalid;
    // Shares its code with StorageUnavailable, so the code text does not tell a limit from a
    // storage failure.
    case Kind::LimitExceeded:
      return E::SourceReadUnavailable;
    case Kind::StorageUnavailable:
      return E::SourceReadUnavailable;
  }
  return E::ToolStateInvalid;
}

}  // namespace orbel::desktop::agent
