// Resource selection records, hash, rules and builder.

#include "orbel/core/agent/resource_selection.hpp"

#include <algorithm>

#include "orbel/core/agent/task_scope_validation.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/document/hash.hpp"
#include "orbel/core/json/canonical_json.hpp"
#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

namespace {

using Kind = DomainError::Kind;

// Built on the first call and shared afterwards, as are the tables below; the codec macros at the
// end take these functions by name. The strings are also hash input through
// `compute_selection_hash`, so renaming one makes selections stored with the old name fail to read
// or to match their hash.
const JsonEnum<ResourceRetrievalPolicy>& policy_enum() {
  static const JsonEnum<ResourceRetrievalPolicy> names({"searchFirst", "coverageFirst"});
  return names;
}

const JsonEnum<ResourceRequirement>& requirement_enum() {
  static const JsonEnum<ResourceRequirement> names({"required", "optional"});
  return names;
}

// The `kind` member picks the record, as in {"kind":"document","noteId":"n1"} or
// {"kind":"source-file","sourceFileId":"s1"}.
const JsonTaggedUnion<ResourceObjectRef>& object_union() {
  using namespace json;
  static const JsonRecord<DocumentObject> document{
      "ResourceObjectRef", deny_unknown_fields,
      expecting("struct variant ResourceObjectRef::Document"),
      required("noteId", &DocumentObject::note_id)};
  static const JsonRecord<SourceFileObject> source_file{
      "ResourceObjectRef", deny_unknown_fields,
      expecting("struct variant ResourceObjectRef::SourceFile"),
      required("sourceFileId", &SourceFileObject::source_file_id)};
  static const JsonTaggedUnion<ResourceObjectRef> objects{
      "kind", "internally tagged enum ResourceObjectRef", tag_case("document", document),
      tag_case("source-file", source_file)};
  return objects;
}

const JsonRecord<ResourceSelectionEntry>& entry_record() {
  using namespace json;
  static const JsonRecord<ResourceSelectionEntry> record{
      "ResourceSelectionReference", deny_unknown_fields,
      required("object", &ResourceSelectionEntry::object),
      required("requirement", &ResourceSelectionEntry::requirement)};
  return record;
}

// One table serves both the stored text and the hash payload, so a member added or renamed here
// also changes what `compute_selection_hash` covers.
const JsonRecord<ResourceSelection>& selection_record() {
  using namespace json;
  using S = ResourceSelection;
  static const JsonRecord<S> record{"ResourceSelection",
                                    deny_unknown_fields,
                                    required("selectionVersion", &S::selection_version),
                                    required("selectionHash", &S::selection_hash),
                                    required("retrievalPolicy", &S::retrieval_policy),
                                    optional("coverageSchema", &S::coverage_schema),
                                    required("target", &S::target),
                                    required("references", &S::references)};
  return record;
}

std::unexpected<DomainError> invalid(std::string_view text) {
  return std::unexpected(DomainError::with_text(Kind::InvalidResourceWorkspace, std::string(text)));
}

bool listed(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// The result refers into `object` and must not outlive it. `std::get` throws for an alternative
// other than these two, so a new kind of object needs its own branch here.
const std::string& resource_object_id(const ResourceObjectRef& object) {
  if (const auto* document = std::get_if<DocumentObject>(&object)) return document->note_id;
  return std::get<SourceFileObject>(object).source_file_id;
}

// The limit counts bytes, not characters, and an ID of exactly `kResourceObjectIdBytes` passes.
// NUL is refused here because canonical JSON refuses it, and the workspace hashes rely on IDs
// without one.
std::expected<void, DomainError> validate_resource_object_id(std::string_view id) {
  if (is_blank(id) || id.size() > kResourceObjectIdBytes ||
      id.find('\0') != std::string_view::npos) {
    return invalid("Resource object ID is invalid");
  }
  return {};
}

std::expected<std::string, DomainError> compute_selection_hash(const ResourceSelection& selection) {
  JsonValue payload = JsonCodec<ResourceSelection>::to_value(selection);
  // A hash cannot cover itself. With the member gone, the builder, whose hash is still empty, and
  // the validator, whose hash is filled in, get the same result.
  payload.as_object().erase("selectionHash");
  auto hash = domain_separated_hash_of_value(kResourceSelectionDomain, payload);
  if (!hash) return invalid("Resource Selection cannot be canonicalized");
  return std::move(*hash);
}

// The target comes first, then the references in their given order. The workspace builder depends
// on this: index 0 becomes the Target role, and the index forms the resource ID, so the target is
// r:000 and the first reference r:001.
std::vector<ResourceSelectionEntry> selection_objects(const ResourceSelection& selection) {
  std::vector<ResourceSelectionEntry> objects;
  objects.reserve(selection.references.size() + 1);
  objects.push_back(selection.target);
  objects.insert(objects.end(), selection.references.begin(), selection.references.end());
  return objects;
}

// The first failed rule decides the error. The hash is compared last, so a selection with a bad
// shape or scope reports that instead of a hash mismatch.
std::expected<void, DomainError> validate_resource_selection(const ResourceSelection& selection,
                                                             const TaskScope& scope) {
  ORBEL_TRY(validate_stored_task_scope(scope));
  if (selection.selection_version != 1 ||
      selection.target.requirement != ResourceRequirement::Required ||
      selection.references.size() > kResourceReferenceLimit) {
    return invalid("Resource Selection shape is invalid");
  }
  const bool coverage = selection.retrieval_policy == ResourceRetrievalPolicy::CoverageFirst;
  // The schema must be present exactly when the policy is CoverageFirst: a missing one is refused,
  // and so is one given with SearchFirst. The next check may therefore dereference it once
  // `coverage` is true.
  if (coverage != selection.coverage_schema.has_value()) {
    return invalid("retrieval policy and Coverage Schema do not match");
  }
  if (coverage && selection.coverage_schema->version != 1) {
    return invalid("Coverage Schema version is not registered");
  }
  const ResourceObjectRef& target = selection.target.object;
  ORBEL_TRY(validate_resource_object_id(resource_object_id(target)));
  const auto* document = std::get_if<DocumentObject>(&target);
  if (!document) return invalid("Resource Selection target must be a document");

  const WriteScope& write = scope.write_scope;
  const ReadScope& read = scope.read_scope;
  // A scope that writes one note must write the target. A scope with no writable notes passes only
  // if it also has no writable blocks and cannot create drafts. Two or more writable notes fail,
  // even when the target is among them.
  bool target_in_scope =
      write.note_ids.size() == 1
          ? write.note_ids[0] == document->note_id
          : write.note_ids.empty() && write.block_ids.empty() && !write.allow_create_draft;
  if (!target_in_scope || !listed(read.note_ids, document->note_id)) {
    return std::unexpected(DomainError::with_text(Kind::DocumentOutOfScope, document->note_id));
  }

  // At most 17 objects: a linear scan beats a set.
  std::vector<const ResourceObjectRef*> seen{&target};
  for (const ResourceSelectionEntry& reference : selection.references) {
    const std::string& id = resource_object_id(reference.object);
    ORBEL_TRY(validate_resource_object_id(id));
    // `seen` starts with the target, so a reference that repeats it is refused too. The whole
    // variant is compared, so a document and a source file with the same ID differ, while the same
    // object listed once as required and once as optional is a duplicate.
    if (std::any_of(seen.begin(), seen.end(),
                    [&](const ResourceObjectRef* other) { return *other == reference.object; })) {
      return invalid("Resource Selection objects must be unique");
    }
    seen.push_back(&reference.object);
    // An optional reference must be in the read scope just like a required one.
    if (std::holds_alternative<DocumentObject>(reference.object)) {
      if (!listed(read.note_ids, id)) {
        return std::unexpected(DomainError::with_text(Kind::DocumentReadOutOfScope, id));
      }
    } else if (!listed(read.source_file_ids, id)) {
      return std::unexpected(DomainError::with_text(Kind::SourceFileReadOutOfScope, id));
    }
  }

  if (!is_content_hash(selection.selection_hash)) {
    return invalid("Resource Selection Hash is invalid");
  }
  // Recomputing ties the hash to the current content: a changed policy, target or reference order
  // no longer matches.
  auto hash = ORBEL_TRY(compute_selection_hash(selection));
  if (hash != selection.selection_hash) return invalid("Resource Selection Hash is invalid");
  return {};
}

// Arguments are not checked up front. An empty target ID, for example, is hashed first and then
// refused by the validation at the end, so built and stored selections obey the same rules.
std::expected<ResourceSelection, DomainError> build_resource_selection(
    const TaskScope& scope, std::string target_document_id, ResourceRetrievalPolicy policy,
    std::optional<CoverageSchemaRef> coverage_schema,
    std::vector<ResourceSelectionEntry> references) {
  ResourceSelection selection;
  selection.selection_version = 1;
  selection.retrieval_policy = policy;
  selection.coverage_schema = coverage_schema;
  selection.target = {DocumentObject{std::move(target_document_id)}, ResourceRequirement::Required};
  selection.references = std::move(references);
  // Must follow all the other assignments, since the hash covers them, and precede validation,
  // which compares it.
  auto hash = ORBEL_TRY(compute_selection_hash(selection));
  selection.selection_hash = std::move(hash);
  ORBEL_TRY(validate_resource_selection(selection, scope));
  return selection;
}

std::string write_resource_selection(const ResourceSelection& selection) {
  return to_json_string(selection);
}

// Only decodes the text. The hash and the scope are not checked until
// `validate_resource_selection` runs, which the workspace builder does itself before using a
// selection.
JsonResult<ResourceSelection> read_resource_selection(std::string_view text) {
  return read_json<ResourceSelection>(text);
}

ORBEL_DEFINE_JSON_CODEC(ResourceRetrievalPolicy, policy_enum)
ORBEL_DEFINE_JSON_CODEC(ResourceRequirement, requirement_enum)
ORBEL_DEFINE_JSON_CODEC(ResourceObjectRef, object_union)
ORBEL_DEFINE_JSON_CODEC(ResourceSelectionEntry, entry_record)
ORBEL_DEFINE_JSON_CODEC(ResourceSelection, selection_record)

}  // namespace orbel::core
