#pragma once
// The failure of every operation of the document agent runner. Storage carries the store's
// error whole; every other kind carries a short English detail for diagnostics only (the task
// runtime shows the user a fixed message per kind, never the detail).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orbel/storage/storage_error.hpp"

namespace orbel::desktop::agent {

struct DocumentAgentRunnerError {
  enum class Kind : std::uint8_t {
    Storage,
    RuntimeInvariant,
    RunTransitionRefused,
    ContractMismatch,
    InvalidToolCall,
    ResourceStale,
    CoverageIncomplete,
    WorkBudgetExhausted,
  };

  Kind kind = Kind::RuntimeInvariant;
  std::optional<storage::StorageError> storage;  // exactly for Storage
  std::string detail;

  static DocumentAgentRunnerError of(Kind kind, std::string detail) {
    return {kind, std::nullopt, std::move(detail)};
  }
  static DocumentAgentRunnerError runtime_invariant(std::string detail) {
    return of(Kind::RuntimeInvariant, std::move(detail));
  }
  static DocumentAgentRunnerError contract_mismatch(std::string detail) {
    return of(Kind::ContractMismatch, std::move(detail));
  }
  static DocumentAgentRunnerError from_storage(storage::StorageError error) {
    return {Kind::Storage, std::move(error), {}};
  }
};

// "Storage", "RuntimeInvariant", ...: the kind's name, for diagnostics and tests.
constexpr std::string_view runner_error_kind_name(DocumentAgentRunnerError::Kind kind) {
  using Kind = DocumentAgentRunnerError::Kind;
  switch (kind) {
    case Kind::Storage:
      return "Storage";
    case Kind::RuntimeInvariant:
      return "RuntimeInvariant";
    case Kind::RunTransitionRefused:
      return "RunTransitionRefused";
    case Kind::ContractMismatch:
      return "ContractMismatch";
    case Kind::InvalidToolCall:
      return "InvalidToolCall";
    case Kind::ResourceStale:
      return "ResourceStale";
    case Kind::CoverageIncomplete:
      return "CoverageIncomplete";
    case Kind::WorkBudgetExhausted:
      return "WorkBudgetExhausted";
  }
  return "RuntimeInvariant";
}

template <class T>
using RunnerResult = std::expected<T, DocumentAgentRunnerError>;

// A failure of `kind`, ready to return from any RunnerResult.
inline std::unexpected<DocumentAgentRunnerError> runner_failure(DocumentAgentRunnerError::Kind kind,
                                                                std::string detail) {
  return std::unexpected(DocumentAgentRunnerError::of(kind, std::move(detail)));
}
// A store's failure, carried whole.
inline std::unexpected<DocumentAgentRunnerError> runner_storage_failure(
    storage::StorageError error) {
  return std::unexpected(DocumentAgentRunnerError::from_storage(std::move(error)));
}

}  // namespace orbel::desktop::agent
