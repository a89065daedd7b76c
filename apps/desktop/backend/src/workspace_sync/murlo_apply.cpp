/*
 * Holds pulled Murlo payloads to their rules and, for an import, builds the value that storage
 * will write. An import goes through the checks on its own fields first, then its cloud result is
 * parsed and compared with the payload's source, and only then are title and blocks made. A
 * withdrawal has field checks alone and yields no value. Each step returns at the first failure,
 * so a caller gets either a complete projection or an error. No state is kept between calls.
 */
#include "workspace_sync/murlo_apply.hpp"

#include <utility>

#include "orbel/core/base/try.hpp"
#include "workspace_sync/murlo_projection.hpp"
#include "workspace_sync/murlo_records.hpp"
#include "workspace_sync/sync_client.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

// Turns a condition into a result, so that ORBEL_TRY can leave the calling function at the first
// one that is false.
SyncResult<void> require(bool holds) {
  if (!holds) return std::unexpected(SyncError::protocol());
  return {};
}

bool is_lower_sha256_hex(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

SyncResult<storage::MurloImportProjection> apply_murlo_import_payload(std::string_view change_id,
                                                                      MurloImportPayload payload) {
  const MurloImportSource& source = payload.source;
  ORBEL_TRY(require(is_sync_id(change_id)));
  ORBEL_TRY(require(source.provider == kMurloProvider));
  ORBEL_TRY(validate_murlo_identifier(source.sync_subject_id));
  ORBEL_TRY(validate_murlo_identifier(source.task_id));
  ORBEL_TRY(require(is_lower_sha256_hex(source.cloud_content_hash)));
  ORBEL_TRY(require(is_sync_id(payload.source_document_id)));
  ORBEL_TRY(require(is_sync_id(payload.suggested_update_document_id)));
  ORBEL_TRY(require(payload.apply_policy == kMurloImportPolicy));
  ORBEL_TRY(require(is_murlo_disclaimer(payload.disclaimer)));

  const MurloCloudResult result = ORBEL_TRY(read_murlo_cloud_result(payload.cloud_result));
  // The cloud result repeats the task, hash and update time of the source. Without this comparison
  // the blocks of one version could be stored under the hash of another.
  ORBEL_TRY(require(result.task_id == source.task_id &&
                    result.cloud_content_hash == source.cloud_content_hash &&
                    result.updated_at == source.source_updated_at));
  std::string title = ORBEL_TRY(validate_murlo_title(result.document.title));
  // The projection reads the document id and the hash from the payload, so it must run before the
  // moves below empty them.
  auto blocks = ORBEL_TRY(
      project_murlo_cloud_result(payload.source_document_id, source.cloud_content_hash, result));

  storage::MurloImportProjection projection;
  projection.change_id = std::string(change_id);
  // From here the payload is taken apart, and the strings seen through the source reference are no
  // longer valid to read. The update time is still good below because no move touches it.
  projection.external_subject_id = std::move(payload.source.sync_subject_id);
  projection.external_task_id = std::move(payload.source.task_id);
  projection.source_document_id = std::move(payload.source_document_id);
  projection.suggested_update_document_id = std::move(payload.suggested_update_document_id);
  projection.cloud_content_hash = std::move(payload.source.cloud_content_hash);
  projection.title = std::move(title);
  projection.blocks = std::move(blocks);
  projection.source_updated_at = payload.source.source_updated_at;
  return projection;
}

SyncResult<void> apply_murlo_source_unavailable(const MurloSourceUnavailablePayload& payload) {
  ORBEL_TRY(require(payload.source.provider == kMurloProvider));
  ORBEL_TRY(require(payload.apply_policy == kMurloUnavailablePolicy));
  ORBEL_TRY(require(is_murlo_disclaimer(payload.disclaimer)));
  ORBEL_TRY(require(is_sync_id(payload.source_document_id)));
  ORBEL_TRY(validate_murlo_identifier(payload.source.sync_subject_id));
  return validate_murlo_identifier(payload.source.task_id);
}

}  // namespace orbel::desktop::workspace_sync
