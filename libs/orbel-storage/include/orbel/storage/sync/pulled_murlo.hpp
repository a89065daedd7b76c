#pragma once
// Murlo imports as the sync round pulls them: the sync service imports each Murlo task on its
// side and hands every device the same checked, projected version, so every device derives the
// same documents, block ids and change-set ids from it and nothing of an import is pushed back.
//
// A task's first version creates its stable source document. A later version updates that
// document in place while the user has not edited it since the import last wrote it, and
// otherwise lands in a separate, unread cloud-update document, so no local edit is lost. The
// same content again only records its version. Each apply is one BEGIN IMMEDIATE transaction that
// also stores the change's receipt and moves the pull cursor, so a change pulled twice is
// applied once and a failure leaves nothing behind.
//
// REQUIRES: the caller holds the repository exclusively and no transaction is open on it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/base/time.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// One checked and projected Murlo version.
struct MurloImportProjection {
  std::string change_id;            // also the id of an in-place update's change set
  std::string external_subject_id;  // Murlo's sync subject
  std::string external_task_id;     // Murlo's task
  std::string source_document_id;   // the task's stable document, the same for every version
  std::string suggested_update_document_id;  // where a version goes that cannot update it
  std::string cloud_content_hash;            // 64 lowercase hexadecimal digits
  std::string title;
  std::vector<core::Block> blocks;
  core::Timestamp source_updated_at;
};

enum class MurloImportOutcome : std::uint8_t {
  Created,    // the first version made the source document
  Unchanged,  // the stored version again: only recorded
  Updated,    // the unedited source document brought to the new version in place
  Suggested,  // the edited source document left alone, a cloud-update document made
  Replayed,   // the change had been applied before
};

struct MurloImportApplied {
  std::string document_id;  // the document that holds the version
  MurloImportOutcome outcome = MurloImportOutcome::Created;
};

// The title suffix of a cloud-update document.
inline constexpr std::string_view kMurloCloudUpdateSuffix = "（Kez·Murlo云端更新）";

// Applies one pulled import. Checks first, writing nothing (InvalidData): every id not blank
// ("{} ID cannot be empty"), at most 512 bytes and free of NUL ("{} ID is outside the supported
// bounds"), named "Murlo import change", "Murlo subject", "Murlo task", "Murlo source document",
// "Murlo suggested update document" and "Murlo import source device"; `server_seq` at least 1
// ("invalid Murlo import server sequence"); the hash ("Murlo cloud content hash must be
// lowercase SHA-256 hex"); the title (`normalize_document_title`); at least one block ("Murlo
// import must contain at least one Block") passing `validate_blocks_for_write`. Every row,
// document and change set is stamped with the version's time cut to milliseconds.
StorageResult<MurloImportApplied> apply_murlo_import_projection(
    DocumentRepository& repository, const MurloImportProjection& projection,
    std::int64_t server_seq, std::string_view source_device_id);

// Applies one pulled notice that a task's source is gone: an imported task's source becomes
// 'unavailable' and its documents stay; a task never imported leaves a pending sync conflict
// ("murlo_source_unavailable_before_import") instead of a document. Same checks as above with
// the names "Murlo subject", "Murlo task", "Murlo deletion change" and "Murlo deletion source
// device" ("invalid Murlo deletion server sequence").
StorageStatus apply_murlo_source_unavailable_change(DocumentRepository& repository,
                                                    std::string_view external_subject_id,
                                                    std::string_view external_task_id,
                                                    std::string_view change_id,
                                                    std::int64_t server_seq,
                                                    std::string_view source_device_id);

}  // namespace orbel::storage
