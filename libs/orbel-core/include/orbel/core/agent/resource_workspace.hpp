#pragma once
// Resource workspaces: the frozen objects of a task's resource selection cut into Units (a
// Block, a batch of consecutive Blocks, or a source chunk) and Fragments small enough for the
// model to read one at a time, hashed at every level and described by a manifest. The same
// inputs always give the same ids, texts and hashes, so a run's workspace can be rebuilt from
// the stored documents and files and compared with its frozen manifest.
//
// Ids: resource "r:000", unit "u:000:001", fragment "f:000:001:002" (positions from 0, padded
// to at least three digits).
//
// Unit locator JSON (the stored form; tagged by "kind", written first):
//   {"kind":"documentBlock","noteId":..,"blockId":..}
//   {"kind":"documentBlockBatch","noteId":..,"spans":[{"blockId":..,"blockOrdinal":0,
//     "contentHash":..,"unitByteStart":0,"unitByteEnd":2,"blockByteStart":0,"blockByteEnd":2}]}
//   {"kind":"sourceChunk","sourceFileId":..,"chunkId":..}   {"kind":"syntheticEmpty"}
// Strict except "syntheticEmpty", which skips any other member.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orbel/core/agent/resource_manifest.hpp"
#include "orbel/core/agent/resource_selection.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/domain_error.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/json/json_codec.hpp"

namespace orbel::core {

inline constexpr std::string_view kDocumentBlocksParser = "document-blocks-v1";
inline constexpr std::string_view kDocumentBlockBatchesParser = "document-block-batches-v2";
inline constexpr std::string_view kSourceChunksParser = "source-chunks-v1";
inline constexpr std::string_view kUnitDomain = "kez-unit-v1";
inline constexpr std::string_view kFragmentDomain = "kez-fragment-v1";
inline constexpr std::uint64_t kBlockBatchCanonicalBytes = 12'288;

// The coverageFirst bounded profile of a whole workspace.
inline constexpr std::size_t kCoverageMaxResources = 17;
inline constexpr std::uint64_t kCoverageMaxUnits = 32;
inline constexpr std::uint64_t kCoverageMaxFragments = 36;
inline constexpr std::uint64_t kCoverageMaxUnitTextBytes = 147'456;

// Where one Block lies inside the text of a batch Unit.
struct ResourceBlockEvidenceSpan {
  std::string block_id;
  std::uint64_t block_ordinal = 0;  // position among all of the document's Blocks
  std::string content_hash;         // the Block's, 64 hexadecimal digits
  std::uint64_t unit_byte_start = 0;
  std::uint64_t unit_byte_end = 0;
  std::uint64_t block_byte_start = 0;  // always 0
  std::uint64_t block_byte_end = 0;    // always the Block text's length
  friend bool operator==(const ResourceBlockEvidenceSpan&,
                         const ResourceBlockEvidenceSpan&) = default;
};

struct DocumentBlockLocator {
  std::string note_id;
  std::string block_id;
  friend bool operator==(const DocumentBlockLocator&, const DocumentBlockLocator&) = default;
};
struct DocumentBlockBatchLocator {
  std::string note_id;
  std::vector<ResourceBlockEvidenceSpan> spans;
  friend bool operator==(const DocumentBlockBatchLocator&,
                         const DocumentBlockBatchLocator&) = default;
};
struct SourceChunkLocator {
  std::string source_file_id;
  std::string chunk_id;
  friend bool operator==(const SourceChunkLocator&, const SourceChunkLocator&) = default;
};
struct SyntheticEmptyLocator {
  friend bool operator==(const SyntheticEmptyLocator&, const SyntheticEmptyLocator&) = default;
};
using ResourceUnitLocator = std::variant<DocumentBlockLocator, DocumentBlockBatchLocator,
                                         SourceChunkLocator, SyntheticEmptyLocator>;

struct ResourceFragment {
  std::string fragment_id;
  std::string text;
  std::string fragment_hash;
  std::uint64_t sequence = 0;
  std::uint64_t byte_start = 0;  // half-open range in the Unit text
  std::uint64_t byte_end = 0;
  friend bool operator==(const ResourceFragment&, const ResourceFragment&) = default;
};

// A Unit's text is the concatenation of its Fragments' texts.
struct ResourceUnit {
  ResourceUnitLocator locator;
  std::string unit_id;
  std::string unit_hash;
  std::vector<ResourceFragment> fragments;  // at least one
  std::uint64_t ordinal = 0;
  friend bool operator==(const ResourceUnit&, const ResourceUnit&) = default;
};

struct ResourceContent {
  std::string resource_id;
  std::vector<ResourceUnit> units;
  std::uint64_t ordinal = 0;
  friend bool operator==(const ResourceContent&, const ResourceContent&) = default;
};

struct ResourceWorkspace {
  ResourceManifest manifest;
  std::vector<ResourceContent> contents;  // one per manifest item, in the same order
  friend bool operator==(const ResourceWorkspace&, const ResourceWorkspace&) = default;
};

// A loaded knowledge-source file with its loaded chunks, as the builder reads them.
struct LoadedSourceChunk {
  std::string id;
  std::string source_file_id;
  std::int64_t ordinal = 0;
  std::optional<std::string> heading;
  std::string text;
};
struct LoadedSourceFile {
  std::string id;
  std::string file_name;
  ResourceMediaType media_type = ResourceMediaType::Text;  // the file's format
  std::string content_hash;
  std::int64_t chunk_count = 0;
  std::optional<std::string> chunk_set_hash;
  SourceParseStatus parse_status = SourceParseStatus::Pending;
  std::vector<LoadedSourceChunk> chunks;  // in any order
};

// The resource, unit and fragment ids of positions (from 0).
std::string resource_id_of(std::uint64_t resource);
std::string unit_id_of(std::uint64_t resource, std::uint64_t unit);
std::string fragment_id_of(std::uint64_t resource, std::uint64_t unit, std::uint64_t sequence);

// The Unit hash over its resource and unit ids and its Fragments' ids, ranges and hashes;
// "Resource Unit cannot be hashed" when it has no canonical form.
std::expected<std::string, DomainError> compute_unit_hash(std::string_view resource_id,
                                                          std::string_view unit_id,
                                                          const ResourceUnit& unit);

// The text of a Unit: its Fragments' texts joined.
std::string resource_unit_text(const ResourceUnit& unit);

// The source file checked against its frozen snapshot: readable, frozen, and the same content
// hash, chunk count, chunk-set hash and parse status (`StaleReadSourceFile` otherwise).
std::expected<void, DomainError> check_source_file_read_scope(const TaskScope& scope,
                                                              const LoadedSourceFile& file,
                                                              Timestamp now);

// Builds the workspace of `selection` with the document parser in force
// ("document-block-batches-v2"), from the loaded documents and source files (records the
// selection does not name are ignored). `now` is the current time for the read checks. Every
// failure is the first one met: the selection's rules, an object not loaded or changed since
// the scope froze, a text that cannot be cut, the coverageFirst bounds, or the manifest's rules.
std::expected<ResourceWorkspace, DomainError> build_resource_workspace(
    const TaskScope& scope, const ResourceSelection& selection, std::span<const Document> documents,
    std::span<const LoadedSourceFile> sources, Timestamp now);

// As `build_resource_workspace`, with the parser of the frozen manifest's target item, so that
// a run already begun keeps its cut.
std::expected<ResourceWorkspace, DomainError> rebuild_resource_workspace(
    const TaskScope& scope, const ResourceSelection& selection, std::span<const Document> documents,
    std::span<const LoadedSourceFile> sources, const ResourceManifest& manifest, Timestamp now);

// The build with an explicit document parser ("document-blocks-v1" or
// "document-block-batches-v2"; anything else is refused first).
std::expected<ResourceWorkspace, DomainError> build_resource_workspace_with_parser(
    const TaskScope& scope, const ResourceSelection& selection, std::span<const Document> documents,
    std::span<const LoadedSourceFile> sources, std::string_view parser_version, Timestamp now);

// Whether `workspace` is fit to be read by a run, first failure wins: the selection and the
// manifest by their rules; one content per manifest item ("Resource Workspace and Manifest do
// not match"); then resource by resource its place and counts ("Resource Workspace structure
// does not match its Manifest"), unit by unit its ordinal, id and fragments ("Resource Unit is
// invalid", at most 4 fragments for a required resource of a coverageFirst selection) and its
// hash, its locator against the item ("Resource Unit locator is invalid", "Document Block batch
// evidence spans are invalid", "Document Block batch exceeds its canonical budget"), fragment by
// fragment its sequence, id, contiguous byte range, text of at most 4096 bytes and hash
// ("Resource Fragment is invalid") and its canonical size ("Resource Fragment canonical bytes
// exceed the limit"); last, for coverageFirst, at most 32 units and 36 fragments in all
// ("CoverageFirst Resource Workspace exceeds its structural limits"). Every failure is
// `InvalidResourceWorkspace` unless the selection's rules answer another. Content hashes are not
// recomputed and texts are not compared with stored documents here.
std::expected<void, DomainError> validate_resource_workspace(const ResourceWorkspace& workspace,
                                                             const TaskScope& scope,
                                                             const ResourceSelection& selection);

// Lookups by id; null when absent.
const ResourceContent* find_resource_content(const ResourceWorkspace& workspace,
                                             std::string_view resource_id);
const ResourceUnit* find_resource_unit(const ResourceWorkspace& workspace,
                                       std::string_view resource_id, std::string_view unit_id);
const ResourceFragment* find_resource_fragment(const ResourceWorkspace& workspace,
                                               std::string_view resource_id,
                                               std::string_view unit_id,
                                               std::string_view fragment_id);

ORBEL_DECLARE_JSON_CODEC(ResourceBlockEvidenceSpan)
ORBEL_DECLARE_JSON_CODEC(ResourceUnitLocator)

}  // namespace orbel::core
