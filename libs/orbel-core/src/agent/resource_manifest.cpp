// Resource manifest records, hash and rules.

#include "orbel/core/agent/resource_manifest.hpp"

#include <algorithm>

#include "orbel/core/base/text.hpp"
#include "orbel/core/document/hash.hpp"
#include "orbel/core/json/canonical_json.hpp"
#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

namespace {

// Converts resource manifests to and from JSON, computes their hash and checks them against the
// resource selection they were built for. The enum name lists and field records are function-local
// statics, built on first use and tied to their types by the codec definitions at the end. The
// hash is taken over the JSON form that these records produce, so changing a key or an enum name
// here changes the hash of manifests that use it. Validation goes from the overall shape to the
// single items and then recomputes the hash.
const JsonEnum<ResourceProviderKind>& provider_enum() {
  static const JsonEnum<ResourceProviderKind> names({"kez-document", "parsed-file"});
  return names;
}
// The list holds names alone with no enumerator beside them, so a name's place in it matters.
const JsonEnum<ResourceRole>& role_enum() {
  static const JsonEnum<ResourceRole> names({"target", "reference"});
  return names;
}
const JsonEnum<ResourceMediaType>& media_type_enum() {
  static const JsonEnum<ResourceMediaType> names(
      {"document", "pdf", "docx", "pptx", "text", "markdown"});
  return names;
}
const JsonEnum<ResourceParseState>& parse_state_enum() {
  static const JsonEnum<ResourceParseState> names(
      {"pending", "parsing", "ready", "failed", "stale"});
  return names;
}
const JsonEnum<ResourceUnitKind>& unit_kind_enum() {
  static const JsonEnum<ResourceUnitKind> names(
      {"block", "blockBatch", "page", "slide", "section", "chunk"});
  return names;
}

const JsonRecord<ResourceFragmentation>& fragmentation_record() {
  using namespace json;
  using F = ResourceFragmentation;
  static const JsonRecord<F> record{
      "ResourceFragmentation",
      deny_unknown_fields,
      required("algorithmVersion", &F::algorithm_version),
      required("canonicalEncoding", &F::canonical_encoding),
      required("maxFragmentUtf8Bytes", &F::max_fragment_utf8_bytes),
      required("maxFragmentCanonicalBytes", &F::max_fragment_canonical_bytes)};
  return record;
}

// Nested in each item under "structure", so these counts are covered by the manifest hash.
const JsonRecord<ResourceStructure>& structure_record() {
  using namespace json;
  using S = ResourceStructure;
  static const JsonRecord<S> record{"ResourceStructure",
                                    deny_unknown_fields,
                                    required("unit", &S::unit),
                                    required("unitCount", &S::unit_count),
                                    required("fragmentCount", &S::fragment_count),
                                    required("outlineAvailable", &S::outline_available)};
  return record;
}

const JsonRecord<ResourceManifestItem>& item_record() {
  using namespace json;
  using I = ResourceManifestItem;
  static const JsonRecord<I> record{"ResourceManifestItem",
                                    deny_unknown_fields,
                                    required("resourceId", &I::resource_id),
                                    required("scopeObjectRef", &I::scope_object_ref),
                                    required("provider", &I::provider),
                                    required("providerVersion", &I::provider_version),
                                    required("parserVersion", &I::parser_version),
                                    required("role", &I::role),
                                    required("requirement", &I::requirement),
                                    required("mediaType", &I::media_type),
                                    required("title", &I::title),
                                    required("version", &I::version),
                                    required("contentHashAlgorithm", &I::content_hash_algorithm),
                                    required("contentHash", &I::content_hash),
                                    required("parseState", &I::parse_state),
                                    required("structure", &I::structure)};
  return record;
}

// The key "manifestHash" is also spelled out in compute_manifest_hash, which removes it before
// hashing. The two must stay the same, or the hash would cover its own field.
const JsonRecord<ResourceManifest>& manifest_record() {
  using namespace json;
  using M = ResourceManifest;
  static const JsonRecord<M> record{"ResourceManifest",
                                    deny_unknown_fields,
                                    required("manifestVersion", &M::manifest_version),
                                    required("manifestHash", &M::manifest_hash),
                                    required("selectionHash", &M::selection_hash),
                                    required("fragmentation", &M::fragmentation),
                                    required("resources", &M::resources)};
  return record;
}

std::unexpected<DomainError> invalid(std::string_view text) {
  return std::unexpected(
      DomainError::with_text(DomainError::Kind::InvalidResourceWorkspace, std::string(text)));
}

// Compares an item with the selection entry at the same position. The target must be marked
// Required whatever its entry says, while a reference must repeat the requirement of its entry.
// The title limit counts bytes, not characters: 85 characters of three bytes each make 255 and
// fit, 86 make 258 and do not.
bool item_fields_valid(const ResourceManifestItem& item, const ResourceSelectionEntry& entry,
                       bool is_target) {
  return item.scope_object_ref == entry.object &&
         item.requirement == (is_target ? ResourceRequirement::Required : entry.requirement) &&
         item.role == (is_target ? ResourceRole::Target : ResourceRole::Reference) &&
         is_resource_identifier(item.resource_id) &&
         is_resource_identifier(item.provider_version) &&
         is_resource_identifier(item.parser_version) && is_non_blank(item.title) &&
         item.title.size() <= 256 && item.title.find('\0') == std::string::npos &&
         item.content_hash_algorithm == kResourceContentAlgorithm &&
         is_content_hash(item.content_hash);
}

}  // namespace

// Validation demands equality with these values and the manifest hash covers them, so a change to
// any of them makes manifests written with the earlier values fail validation.
ResourceFragmentation current_resource_fragmentation() {
  return {"coverage-fragment-v1", "kez-canonical-json-v1", 4096, 5120};
}

// The explicit ASCII ranges keep the result independent of the locale, and bytes of multi-byte
// characters fail. "a:b_1.2" passes and "a/b" does not. The empty check is needed because all_of
// is true for an empty range.
bool is_resource_identifier(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_';
  });
}

// The result does not depend on what manifest_hash holds, so a builder can fill in the other
// fields, call this and then store the hash. The validator calls it again to compare.
std::expected<std::string, DomainError> compute_manifest_hash(const ResourceManifest& manifest) {
  JsonValue payload = JsonCodec<ResourceManifest>::to_value(manifest);
  // A hash cannot include itself, so its field leaves the payload first.
  payload.as_object().erase("manifestHash");
  // The domain keeps this hash apart from hashes of the same value made for another purpose.
  auto hash = domain_separated_hash_of_value(kResourceManifestDomain, payload);
  if (!hash) return invalid("Resource Manifest cannot be canonicalized");
  return std::move(*hash);
}

// Resources must come in a fixed order: the target first, then the references in the order of the
// selection. The first broken rule ends the check with an error.
std::expected<void, DomainError> validate_resource_manifest(const ResourceManifest& manifest,
                                                            const ResourceSelection& selection) {
  // One more than the references, for the target: three references need four resources, and none
  // still needs one.
  const std::size_t objects = selection.references.size() + 1;
  // The count must be settled before the loop, which indexes the references by resource position.
  if (manifest.manifest_version != 1 || manifest.selection_hash != selection.selection_hash ||
      manifest.fragmentation != current_resource_fragmentation() ||
      manifest.resources.size() != objects ||
      manifest.resources.size() > kResourceManifestItemLimit) {
    return invalid("Resource Manifest shape is invalid");
  }
  for (std::size_t k = 0; k < manifest.resources.size(); ++k) {
    const ResourceManifestItem& item = manifest.resources[k];
    const bool is_target = k == 0;
    // Position 0 is the target, so resource 2 pairs with references[1].
    const ResourceSelectionEntry& entry =
        is_target ? selection.target : selection.references[k - 1];
    if (!item_fields_valid(item, entry, is_target)) {
      return invalid("Resource Manifest item is invalid");
    }
    // The target has to be ready. A stale reference is refused whether required or optional, while
    // one that is pending or parsing is refused only if required, so an optional reference may
    // still be in progress.
    if (is_target) {
      if (item.parse_state != ResourceParseState::Ready) {
        return invalid("target Resource must be ready");
      }
    } else if (item.parse_state == ResourceParseState::Stale ||
               (item.requirement == ResourceRequirement::Required &&
                (item.parse_state == ResourceParseState::Pending ||
                 item.parse_state == ResourceParseState::Parsing))) {
      return invalid("required Resource is unavailable for this Run");
    }
  }
  // A malformed hash is turned away before the work of serializing and hashing the manifest.
  if (!is_content_hash(manifest.manifest_hash)) return invalid("Resource Manifest Hash is invalid");
  auto hash = ORBEL_TRY(compute_manifest_hash(manifest));
  // Because the payload holds every recorded field but the hash, a change to a title or a count
  // after hashing shows up here.
  if (hash != manifest.manifest_hash) return invalid("Resource Manifest Hash is invalid");
  return {};
}

// Writes the manifest as given, without validating it or refreshing its stored hash.
std::string write_resource_manifest(const ResourceManifest& manifest) {
  return to_json_string(manifest);
}

// Reads the JSON form only. Whether the manifest fits a selection and its hash is right is decided
// by validate_resource_manifest.
JsonResult<ResourceManifest> read_resource_manifest(std::string_view text) {
  return read_json<ResourceManifest>(text);
}

// Ties each type to its accessor above. The item record has fields of these enum types and of
// ResourceStructure, so converting a manifest relies on their codecs too.
ORBEL_DEFINE_JSON_CODEC(ResourceProviderKind, provider_enum)
ORBEL_DEFINE_JSON_CODEC(ResourceRole, role_enum)
ORBEL_DEFINE_JSON_CODEC(ResourceMediaType, media_type_enum)
ORBEL_DEFINE_JSON_CODEC(ResourceParseState, parse_state_enum)
ORBEL_DEFINE_JSON_CODEC(ResourceUnitKind, unit_kind_enum)
ORBEL_DEFINE_JSON_CODEC(ResourceFragmentation, fragmentation_record)
ORBEL_DEFINE_JSON_CODEC(ResourceStructure, structure_record)
ORBEL_DEFINE_JSON_CODEC(ResourceManifestItem, item_record)
ORBEL_DEFINE_JSON_CODEC(ResourceManifest, manifest_record)

}  // namespace orbel::core
