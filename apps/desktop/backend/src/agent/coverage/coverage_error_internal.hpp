#pragma once
// The failure of the coverage steps of a document agent run: the kinds of the runner's own
// failure that these steps can raise, plus one of their own, `ProtocolViolation`.
//
// `ProtocolViolation` is the model breaking the coverage protocol: a call that is not the
// scheduled one, a map that does not fit its frozen fragment (ids, evidence ranges, name hits),
// a finalization that does not name its unit's digests, answer citations that are not verified
// digests. Nothing about the stored run is wrong then, only the model's call, and running the
// same stored call again meets the same violation; so the loop must not return it as an error
// and leave the run where it is. It ends the run as failed, as it does for a turn that does not
// carry out the scheduled phase. Every other kind is the runner's (storage, a broken stored
// run, a digest or ledger move that cannot be made, stale resources) and passes through.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orbel/storage/storage_error.hpp"

namespace orbel::desktop::agent {

struct CoverageError {
  enum class Kind : std::uint8_t {
    Storage,              // a store failed; `storage` holds its error whole
    RuntimeInvariant,     // the run lacks its schedule, selection, manifest, ledger or runtime
    ContractMismatch,     // a digest cannot be made, or the ledger refuses a move
    ProtocolViolation,    // the model's coverage call breaks the protocol: fail the run
    ResourceStale,        // the frozen resources no longer rebuild as they were frozen
    CoverageIncomplete,   // the coverage cannot be closed
    WorkBudgetExhausted,  // too few model calls left for the next step
  };
  Kind kind = Kind::RuntimeInvariant;
  std::optional<storage::StorageError> storage;
  std::string detail;  // for diagnosis only; never shown to the model

  static CoverageError of(Kind kind, std::string detail = {}) {
    return CoverageError{kind, std::nullopt, std::move(detail)};
  }
  static CoverageError from_storage(storage::StorageError error) {
    std::string detail = error.debug_string();
    return CoverageError{Kind::Storage, std::move(error), std::move(detail)};
  }
};

// "Storage", "RuntimeInvariant", "ContractMismatch", "ProtocolViolation", "ResourceStale",
// "CoverageIncomplete", "WorkBudgetExhausted".
std::string_view coverage_error_name(CoverageError::Kind kind);

}  // namespace orbel::desktop::agent
