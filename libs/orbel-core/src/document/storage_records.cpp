// Record declarations of notebooks, permanent deletions and task origins.

#include "orbel/core/document/storage_records.hpp"

#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

namespace {

// Built on the first call and shared from then on; C++ makes that first construction thread-safe.
// The order of the fields matters as well as their keys, because the record reader also accepts an
// array and fills it by position: with deletedAt last, a five-element array still reads.
const JsonRecord<Notebook>& notebook_record() {
  using namespace json;
  static const JsonRecord<Notebook> record{"Notebook",
                                           deny_unknown_fields,
                                           required("id", &Notebook::id),
                                           required("workspaceId", &Notebook::workspace_id),
                                           required("name", &Notebook::name),
                                           required("createdAt", &Notebook::created_at),
                                           required("updatedAt", &Notebook::updated_at),
                                           optional("deletedAt", &Notebook::deleted_at)};
  return record;
}

const JsonRecord<PurgeDocument>& purge_document_record() {
  using namespace json;
  // With four required fields, a three-element array is refused for its length, since purgedAt
  // then has no element.
  static const JsonRecord<PurgeDocument> record{
      "PurgeDocument",
      deny_unknown_fields,
      required("schemaVersion", &PurgeDocument::schema_version),
      required("purgeId", &PurgeDocument::purge_id),
      required("documentId", &PurgeDocument::document_id),
      required("purgedAt", &PurgeDocument::purged_at)};
  return record;
}

const JsonTaggedUnion<TaskOrigin>& task_origin_union() {
  using namespace json;
  // Both alternatives are statics declared ahead of the union that uses them, so they are built
  // first. Neither denies unknown fields, so {"kind":"gateway","x":1} is read as a gateway and x
  // is ignored.
  static const JsonRecord<TaskOriginGateway> gateway{
      "TaskOrigin", expecting("struct variant TaskOrigin::Gateway")};
  static const JsonRecord<TaskOriginExternalAgent> external{
      "TaskOrigin", expecting("struct variant TaskOrigin::ExternalAgent"),
      required("integrationId", &TaskOriginExternalAgent::integration_id),
      required("label", &TaskOriginExternalAgent::label)};
  static const JsonTaggedUnion<TaskOrigin> origins{"kind", "internally tagged enum TaskOrigin",
                                                   tag_case("gateway", gateway),
                                                   tag_case("externalAgent", external)};
  return origins;
}

}  // namespace

ORBEL_DEFINE_JSON_CODEC(Notebook, notebook_record)
ORBEL_DEFINE_JSON_CODEC(PurgeDocument, purge_document_record)
ORBEL_DEFINE_JSON_CODEC(TaskOrigin, task_origin_union)

}  // namespace orbel::core
