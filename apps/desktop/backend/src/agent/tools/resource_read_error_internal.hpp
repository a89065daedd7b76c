#pragma once
// The failure of every frozen resource read, one of six kinds, and the tool-state code the
// executor reports for each.

#include <cstdint>
#include <string>
#include <string_view>

#include "orbel/core/base/try.hpp"

namespace orbel::desktop::agent {

struct ResourceReadError {
  enum class Kind : std::uint8_t {
    InvalidState,        // the selection no longer fits the scope, or a result cannot be written
    NotInScope,          // a resource, unit or fragment outside the frozen workspace
    ContentChanged,      // the rebuilt workspace differs, or an expected hash differs
    InvalidRequest,      // a limit, cursor, query or duplicate reference out of range
    LimitExceeded,       // the result's text or match volume over its cap
    StorageUnavailable,  // the task, a document or a source file could not be read
  };
  Kind kind = Kind::InvalidState;
  std::string detail;  // for diagnosis only; never shown to the model

  static ResourceReadError of(Kind kind, std::string detail = {}) {
    return ResourceReadError{kind, std::move(detail)};
  }
};

// "InvalidState", "NotInScope", ...
std::string_view resource_read_error_name(ResourceReadError::Kind kind);

// TOOL_STATE_INVALID, OBJECT_NOT_IN_SCOPE, FROZEN_CONTENT_CHANGED, TOOL_STATE_INVALID,
// SOURCE_READ_UNAVAILABLE, SOURCE_READ_UNAVAILABLE.
std::string_view resource_read_tool_state_code(ResourceReadError::Kind kind);

}  // namespace orbel::desktop::agent
