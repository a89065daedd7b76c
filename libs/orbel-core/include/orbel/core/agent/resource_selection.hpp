#pragma once
// Resource selections: the frozen choice of resources one Document Agent task works on (one
// target document and up to sixteen further documents or source files), with the retrieval
// policy and, for coverage work, the coverage schema. Built once when the task is prepared,
// stored beside it and never changed.
//
// JSON form (compact, members in this order; the stored form):
//   {"selectionVersion":1,"selectionHash":"sha256:..","retrievalPolicy":"coverageFirst",
//    "coverageSchema":{"id":"document-qa-v1","version":1},
//    "target":{"object":{"kind":"document","noteId":"d1"},"requirement":"required"},
//    "references":[{"object":{"kind":"source-file","sourceFileId":"s1"},
//                   "requirement":"optional"}]}
// "coverageSchema" is left out when absent, and reads as absent when missing or null. Unknown
// members are refused everywhere except inside "coverageSchema"; "kind" may stand anywhere in
// an object reference.
//
// The selection hash is the domain-separated hash ("kez-resource-selection-v1") of the record
// without "selectionHash", so it does not depend on key order but on every value and on the
// order of the references.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orbel/core/agent/coverage_ledger.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/document/domain_error.hpp"
#include "orbel/core/json/json_codec.hpp"

namespace orbel::core {

inline constexpr std::string_view kResourceSelectionDomain = "kez-resource-selection-v1";
inline constexpr std::size_t kResourceReferenceLimit = 16;
inline constexpr std::size_t kResourceObjectIdBytes = 256;

// "searchFirst", "coverageFirst".
enum class ResourceRetrievalPolicy : std::uint8_t { SearchFirst, CoverageFirst };
// "required", "optional".
enum class ResourceRequirement : std::uint8_t { Required, Optional };

struct DocumentObject {
  std::string note_id;
  friend bool operator==(const DocumentObject&, const DocumentObject&) = default;
};
struct SourceFileObject {
  std::string source_file_id;
  friend bool operator==(const SourceFileObject&, const SourceFileObject&) = default;
};
// Tagged by "kind": "document" {noteId} or "source-file" {sourceFileId}. Two references name
// the same object when kind and id are both equal.
using ResourceObjectRef = std::variant<DocumentObject, SourceFileObject>;

// The object's id, whatever its kind.
const std::string& resource_object_id(const ResourceObjectRef& object);

struct ResourceSelectionEntry {
  ResourceObjectRef object;
  ResourceRequirement requirement = ResourceRequirement::Required;
  friend bool operator==(const ResourceSelectionEntry&, const ResourceSelectionEntry&) = default;
};

struct ResourceSelection {
  std::uint32_t selection_version = 1;
  std::string selection_hash;
  ResourceRetrievalPolicy retrieval_policy = ResourceRetrievalPolicy::SearchFirst;
  std::optional<CoverageSchemaRef> coverage_schema;
  ResourceSelectionEntry target;
  std::vector<ResourceSelectionEntry> references;
  friend bool operator==(const ResourceSelection&, const ResourceSelection&) = default;
};

// Non-blank, at most 256 bytes, no NUL; else `InvalidResourceWorkspace` "Resource object ID is
// invalid".
std::expected<void, DomainError> validate_resource_object_id(std::string_view id);

// The selection hash, or `InvalidResourceWorkspace` "Resource Selection cannot be canonicalized"
// (a NUL in an id).
std::expected<std::string, DomainError> compute_selection_hash(const ResourceSelection& selection);

// The target, then the references in order: the order of the resources in a manifest.
std::vector<ResourceSelectionEntry> selection_objects(const ResourceSelection& selection);

// The selection's rules against the task's scope, first failure wins: the scope itself
// (`validate_stored_task_scope`: the selection is checked wherever it is loaded, and a clock set
// back must not make it unreadable), the shape, policy and schema, the target's id, kind and
// place in the scope (`DocumentOutOfScope`), each reference's id, uniqueness and readability
// (`DocumentReadOutOfScope`, `SourceFileReadOutOfScope`), and last the hash.
std::expected<void, DomainError> validate_resource_selection(const ResourceSelection& selection,
                                                             const TaskScope& scope);

// A new selection of `target_document_id` (required) with the given policy, schema and
// references, its hash filled in and validated against `scope`.
std::expected<ResourceSelection, DomainError> build_resource_selection(
    const TaskScope& scope, std::string target_document_id, ResourceRetrievalPolicy policy,
    std::optional<CoverageSchemaRef> coverage_schema,
    std::vector<ResourceSelectionEntry> references);

// The stored text of a selection, and its strict reader (refusals end " at line L column C").
std::string write_resource_selection(const ResourceSelection& selection);
JsonResult<ResourceSelection> read_resource_selection(std::string_view text);

ORBEL_DECLARE_JSON_CODEC(ResourceRetrievalPolicy)
ORBEL_DECLARE_JSON_CODEC(ResourceRequirement)
ORBEL_DECLARE_JSON_CODEC(ResourceObjectRef)
ORBEL_DECLARE_JSON_CODEC(ResourceSelectionEntry)
ORBEL_DECLARE_JSON_CODEC(ResourceSelection)

}  // namespace orbel::core
