#pragma once
// The Murlo cloud result turned into the blocks of its document, and the text rules the Murlo
// payloads are held to. The projection is pure and all or nothing, and its block ids come from
// the source document, the cloud content hash and the position, so every device that projects
// the same version gets the same ids.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/document/model.hpp"
#include "workspace_sync/murlo_records.hpp"
#include "workspace_sync/sync_error.hpp"

namespace orbel::desktop::workspace_sync {

// The two wordings a Murlo disclaimer may have; the first is the one the documents show.
inline constexpr std::string_view kMurloDisclaimer =
    "导入的是 Kez·Murlo云端版本，可能不包含手机上的发言人改名和本地校对。";
inline constexpr std::string_view kMurloDisclaimerOlder =
    "导入的是 Murlo 云端版本，可能不包含手机上的发言人改名和本地校对。";
bool is_murlo_disclaimer(std::string_view text);

// Blocks a projection may hold, and the size of one piece of a long text.
inline constexpr std::size_t kMurloProjectionMaxBlocks = 20000;
inline constexpr std::size_t kMurloPieceBytes = 262144;

// Whether `text` holds a control character: below U+0020 (except tab, line feed and carriage
// return when `allow_breaks`), U+007F or U+0080 to U+009F.
bool has_murlo_control(std::string_view text, bool allow_breaks);

// Its own trimmed form, 1 to 256 bytes, no control character at all. Else Protocol.
SyncResult<void> validate_murlo_identifier(std::string_view text);
// Trimmed, 1 to 4,096 bytes, no control character at all (tab and line feed included); the
// trimmed copy. Else Protocol.
SyncResult<std::string> validate_murlo_title(std::string_view text);

// "murlo-block-" and the SHA-256 hex of the tag, the source document id, the hash and the
// index (big-endian 64 bits), zero bytes between.
std::string murlo_projection_block_id(std::string_view source_document_id,
                                      std::string_view cloud_content_hash, std::uint64_t index);

// Trimmed, 1 to 8 MiB, no control character but tab, line feed and carriage return; line
// breaks made line feeds. Else Protocol.
SyncResult<std::string> clean_projected_text(std::string_view text);

// "mm:ss" below an hour, "hh:mm:ss" from there (hours not wrapped).
std::string format_murlo_chapter_time(std::int64_t ms);

// The blocks of the document: the disclaimer quote, then the summary, to-dos, chapters,
// analysis, proofread and raw transcript sections that have content. Protocol on any fault.
SyncResult<std::vector<core::Block>> project_murlo_cloud_result(std::string_view source_document_id,
                                                                std::string_view cloud_content_hash,
                                                                const MurloCloudResult& result);

}  // namespace orbel::desktop::workspace_sync
