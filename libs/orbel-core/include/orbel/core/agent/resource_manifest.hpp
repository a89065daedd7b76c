#pragma once
// Resource manifests: the frozen description of the resources one agent run reads, one item per
// object of the task's resource selection (target first), with the fragmentation profile the
// resources were cut under and the hash that names the manifest.
//
// JSON form (compact, every member always written, members in the order of the structs below;
// the stored form): {"manifestVersion":1,"manifestHash":"sha256:..","selectionHash":"sha256:..",
//   "fragmentation":{"algorithmVersion":..,"canonicalEncoding":..,"maxFragmentUtf8Bytes":4096,
//   "maxFragmentCanonicalBytes":5120},"resources":[{"resourceId":"r:000","scopeObjectRef":{..},
//   "provider":"kez-document","providerVersion":"1","parserVersion":..,"role":"target",
//   "requirement":"required","mediaType":"document","title":..,"version":"revision:3",
//   "contentHashAlgorithm":"kez-resource-content-v1","contentHash":..,"parseState":"ready",
//   "structure":{"unit":"blockBatch","unitCount":1,"fragmentCount":1,"outlineAvailable":true}}]}
// Read strictly: every member required, unknown and repeated members refused.
//
// The manifest hash is the domain-separated hash ("kez-resource-manifest-v1") of the manifest
// without "manifestHash".

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/agent/resource_selection.hpp"
#include "orbel/core/document/domain_error.hpp"
#include "orbel/core/json/json_codec.hpp"

namespace orbel::core {

inline constexpr std::string_view kResourceManifestDomain = "kez-resource-manifest-v1";
inline constexpr std::string_view kResourceContentAlgorithm = "kez-resource-content-v1";
inline constexpr std::size_t kResourceManifestItemLimit = 17;

// "kez-document", "parsed-file".
enum class ResourceProviderKind : std::uint8_t { KezDocument, ParsedFile };
// "target", "reference".
enum class ResourceRole : std::uint8_t { Target, Reference };
// "document", "pdf", "docx", "pptx", "text", "markdown".
enum class ResourceMediaType : std::uint8_t { Document, Pdf, Docx, Pptx, Text, Markdown };
// "pending", "parsing", "ready", "failed", "stale".
enum class ResourceParseState : std::uint8_t { Pending, Parsing, Ready, Failed, Stale };
// "block", "blockBatch", "page", "slide", "section", "chunk".
enum class ResourceUnitKind : std::uint8_t { Block, BlockBatch, Page, Slide, Section, Chunk };

struct ResourceFragmentation {
  std::string algorithm_version;
  std::string canonical_encoding;
  std::uint64_t max_fragment_utf8_bytes = 0;
  std::uint64_t max_fragment_canonical_bytes = 0;
  friend bool operator==(const ResourceFragmentation&, const ResourceFragmentation&) = default;
};

struct ResourceStructure {
  ResourceUnitKind unit = ResourceUnitKind::BlockBatch;
  std::uint64_t unit_count = 0;
  std::uint64_t fragment_count = 0;
  bool outline_available = false;
  friend bool operator==(const ResourceStructure&, const ResourceStructure&) = default;
};

struct ResourceManifestItem {
  std::string resource_id;  // "r:000", "r:001", ...
  ResourceObjectRef scope_object_ref;
  ResourceProviderKind provider = ResourceProviderKind::KezDocument;
  std::string provider_version;
  std::string parser_version;
  ResourceRole role = ResourceRole::Reference;
  ResourceRequirement requirement = ResourceRequirement::Required;
  ResourceMediaType media_type = ResourceMediaType::Document;
  std::string title;
  std::string version;
  std::string content_hash_algorithm;
  std::string content_hash;
  ResourceParseState parse_state = ResourceParseState::Ready;
  ResourceStructure structure;
  friend bool operator==(const ResourceManifestItem&, const ResourceManifestItem&) = default;
};

struct ResourceManifest {
  std::uint32_t manifest_version = 1;
  std::string manifest_hash;
  std::string selection_hash;
  ResourceFragmentation fragmentation;
  std::vector<ResourceManifestItem> resources;
  friend bool operator==(const ResourceManifest&, const ResourceManifest&) = default;
};

// The profile in force: {"coverage-fragment-v1", "kez-canonical-json-v1", 4096, 5120}.
ResourceFragmentation current_resource_fragmentation();

// 1 to 64 bytes of A-Z, a-z, 0-9, '-', '.', ':' and '_'.
bool is_resource_identifier(std::string_view text);

// The manifest hash, or `InvalidResourceWorkspace` "Resource Manifest cannot be canonicalized".
std::expected<std::string, DomainError> compute_manifest_hash(const ResourceManifest& manifest);

// The manifest against the selection it was built from, first failure wins: the shape (version,
// selection hash, profile in force, one item per selection object, at most 17), then item by
// item its fields ("Resource Manifest item is invalid") and its parse state ("target Resource
// must be ready", "required Resource is unavailable for this Run"), then the hash ("Resource
// Manifest Hash is invalid"). The selection itself is not validated here.
std::expected<void, DomainError> validate_resource_manifest(const ResourceManifest& manifest,
                                                            const ResourceSelection& selection);

// The stored text of a manifest, and its strict reader.
std::string write_resource_manifest(const ResourceManifest& manifest);
JsonResult<ResourceManifest> read_resource_manifest(std::string_view text);

ORBEL_DECLARE_JSON_CODEC(ResourceProviderKind)
ORBEL_DECLARE_JSON_CODEC(ResourceRole)
ORBEL_DECLARE_JSON_CODEC(ResourceMediaType)
ORBEL_DECLARE_JSON_CODEC(ResourceParseState)
ORBEL_DECLARE_JSON_CODEC(ResourceUnitKind)
ORBEL_DECLARE_JSON_CODEC(ResourceFragmentation)
ORBEL_DECLARE_JSON_CODEC(ResourceStructure)
ORBEL_DECLARE_JSON_CODEC(ResourceManifestItem)
ORBEL_DECLARE_JSON_CODEC(ResourceManifest)

}  // namespace orbel::core
