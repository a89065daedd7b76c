#pragma once
// The cloud mirror of workspace-knowledge sources: `source_cloud_mirrors` (one row per mirrored
// source) and `cloud_mirror_outbox`, the durable queue of uploads and trashes that the cloud
// library drains one task at a time. No network work happens here.
//
// Times are RFC 3339 UTC with three fraction digits, stored and compared as text; every
// operation reads the repository's clock afresh where it needs a time. Operations with a
// repository argument run their own write transaction; those taking a Connection run inside the
// caller's. Rows of neither table are ever deleted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/sources/source_records.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// In their stored order: "pending_upload", "uploading", "mirrored", "upload_failed",
// "pending_trash", "trashing", "trash_failed", "protected", "remote_deleted", "trashed",
// "detached".
enum class SourceCloudMirrorState : std::uint8_t {
  PendingUpload,
  Uploading,
  Mirrored,
  UploadFailed,
  PendingTrash,
  Trashing,
  TrashFailed,
  Protected,
  RemoteDeleted,
  Trashed,
  Detached,
};
// "upload", "trash".
enum class CloudMirrorOperation : std::uint8_t { Upload, Trash };

std::string_view source_cloud_mirror_state_text(SourceCloudMirrorState state);
// Exactly one of the eleven texts; else InvalidData "invalid Cloud mirror state: {text}".
StorageResult<SourceCloudMirrorState> parse_source_cloud_mirror_state(std::string_view text);

struct SourceCloudMirror {
  std::string source_file_id;
  std::string workspace_id;
  std::string tenant_id;
  std::optional<std::string> cloud_document_id;
  std::string content_hash;
  SourceCloudMirrorState state = SourceCloudMirrorState::PendingUpload;
  std::optional<std::int64_t> cloud_content_version;
  std::optional<std::string> last_error_code;
  std::optional<std::string> last_error_message;
  std::string created_at;  // as stored
  std::string updated_at;
  friend bool operator==(const SourceCloudMirror&, const SourceCloudMirror&) = default;
};

// What a claim hands out. `attempt_count` is the row's count after this claim: the claim's
// fence, which its finish or fail must present.
struct CloudMirrorTask {
  std::string outbox_id;
  CloudMirrorOperation operation = CloudMirrorOperation::Upload;
  std::int64_t attempt_count = 0;
  SourceCloudMirror mirror;
  std::optional<SourceFile> source_file;  // uploads whose source file could be read
};

// The JSON form: all eleven keys in column order, absent values as null.
std::string source_cloud_mirror_json(const SourceCloudMirror& mirror);

// The mirror row of a source, or none. Runs inside the caller's transaction when it has one.
StorageResult<std::optional<SourceCloudMirror>> read_source_cloud_mirror(
    Connection& conn, std::string_view source_file_id);
StorageResult<std::optional<SourceCloudMirror>> get_source_cloud_mirror(
    DocumentRepository& repository, std::string_view source_file_id);
// The mirrors of the repository's workspace, newest update first, then by source id.
StorageResult<std::vector<SourceCloudMirror>> list_source_cloud_mirrors(
    DocumentRepository& repository);

// Queues (or re-arms) the upload of active workspace knowledge to `tenant_id`.
StorageResult<SourceCloudMirror> queue_source_cloud_mirror_upload(DocumentRepository& repository,
                                                                  std::string_view source_file_id,
                                                                  std::string_view tenant_id);
// The oldest due outbox row of any workspace (pending or failed and due, or processing for 300 s
// or more), marked processing with its attempt count raised; none when nothing is due.
StorageResult<std::optional<CloudMirrorTask>> claim_cloud_mirror_task(
    DocumentRepository& repository);
// Records the outcome of a claimed task. Each is fenced by the claim: only the row still
// processing under this claim's attempt count is settled, so a claim that outlived its lease
// (and was handed out again) records nothing and leaves the mirror as the newer claim left it.
StorageResult<SourceCloudMirror> finish_cloud_mirror_upload(DocumentRepository& repository,
                                                            const CloudMirrorTask& task,
                                                            std::string_view cloud_document_id,
                                                            std::int64_t cloud_content_version);
StorageResult<SourceCloudMirror> finish_cloud_mirror_trash(DocumentRepository& repository,
                                                           const CloudMirrorTask& task);
StorageResult<SourceCloudMirror> fail_cloud_mirror_task(
    DocumentRepository& repository, const CloudMirrorTask& task, std::string_view error_code,
    std::string_view error_message, std::optional<SourceCloudMirrorState> terminal_state);

// Inside the caller's transaction: withdraws the mirror of a source leaving the library (queues
// the trash of a known cloud copy, else detaches). A source without a mirror passes unchanged.
StorageStatus withdraw_source_cloud_mirror(Connection& conn, const core::Clock& clock,
                                           std::string_view source_file_id);
// True when the cloud may hold a copy not yet recorded: the mirror has no cloud document, is
// uploading or upload_failed, and an upload row is processing or failed.
StorageResult<bool> has_unconfirmed_cloud_mirror_upload(Connection& conn,
                                                        std::string_view source_file_id);
// Inside the caller's transaction: inserts the outbox row, or re-arms the existing row of the
// same source and operation (id, attempt count and creation time kept).
StorageStatus enqueue_cloud_mirror_operation(
    Connection& conn, const core::Clock& clock, std::string_view source_file_id,
    std::string_view workspace_id, CloudMirrorOperation operation, std::string_view tenant_id,
    std::optional<std::string_view> cloud_document_id, std::string_view content_hash);

}  // namespace orbel::storage
