#pragma once
// Pictures in documents: `insert_document_image` lets the user choose a PNG or JPEG file, proves
// it valid, copies it into the active profile's sources directory, records its attachment row
// and inserts an image block after a chosen block; `read_document_image` hands a stored picture
// back as Base64 after checking it against its row.
//
// Locks, in this order and never another: "workspace profile transition" for reading, then
// "source root" only long enough to copy the sources directory path, then "document
// repository". insert_document_image holds none while its dialog is open or while it reads and
// decodes the picture; it takes the transition lock just before storing the copy, so the profile
// (and with it the sources directory) cannot change between storing the file and recording it.
// read_document_image reads and hashes the stored file under "document repository".
//
// Both commands refuse every window but "main". Failures are CommandErrors without a diagnostic
// id unless they come from `map_storage_error`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "documents/results.hpp"
#include "images/image_format.hpp"
#include "orbel/core/base/fs.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/shell/dialog.hpp"
#include "orbel/storage/documents/documents.hpp"

namespace orbel::desktop::images {

inline constexpr std::size_t kMaxAltTextCharacters = 120;
inline constexpr std::string_view kAttachmentLinkPrefix = "kez-attachment:";

// The alternative text of a picture chosen at `path`: its file name without the last extension
// (a name whose only '.' is the first character keeps it), "图片" when there is no file name or
// it is not valid UTF-8; then cut to its first 120 characters, control characters turned into
// spaces and every ASCII punctuation character escaped with a reverse solidus, so that the text
// reads back unchanged as the link text of "![alt](...)" whatever the name holds.
std::string image_alt_text(std::string_view path);

// The local file a dialog's answer names: a path as it is; a "file:" URL whose host is empty or
// "localhost" gives its percent-decoded path. Nothing for a cancelled dialog. Any other answer
// (another scheme, another host, a path that decodes to a NUL) is IMAGE_PATH_INVALID
// "请选择本机图片文件。".
std::expected<std::optional<std::string>, commands::CommandError> chosen_file_path(
    const shell::DialogAnswer& answer);

struct InsertImageRequest {
  std::string document_id;
  std::string after_block_id;
  std::string expected_after_hash;
  std::int64_t expected_revision = 0;
};

// What `insert_image_block` records besides the request.
struct NewImage {
  std::string attachment_id;  // canonical UUID
  std::string block_id;
  ImageFacts facts;
  std::string stored_path;      // the stored copy in the sources directory
  std::string chosen_path;      // the file the user chose (names the alternative text)
  std::string_view bytes;       // the picture's bytes, for the content hash and size
};

// Records the attachment of `image` and inserts its image block after `request.after_block_id`,
// in one transaction, under "document repository" (taken here). Refusals, in order: the
// document (`map_storage_error`); a revision other than `expected_revision` (REVISION_CONFLICT
// "文档已发生变化，请重试插入图片。"); no block with the anchor id (BLOCK_NOT_FOUND "插入位置已不存在。");
// an anchor hash other than `expected_after_hash` (STALE_BLOCK_HASH "插入位置已变化，请重试。"); an
// image block the document model refuses (INVALID_IMAGE_BLOCK "无法创建图片段落。"); then any
// storage failure. `sources_directory` is where `image.stored_path` lies; its parent is the
// profile directory the attachment rows are confined to. Answers the document after the change,
// the change id and the new block as focus.
std::expected<documents::DocumentChangeResult, commands::CommandError> insert_image_block(
    commands::AppState& state, std::string_view sources_directory,
    const InsertImageRequest& request, const NewImage& image);

// The insert_document_image command. `dialogs` shows the open-file dialog (one file, the filter
// "图片" with png, jpg and jpeg); a cancelled dialog answers null and changes nothing. The chosen
// file is read and decoded (`check_image_file`, `check_image_format`; its extension plays no
// part), stored through `fs` (`store_image_file`) and recorded (`insert_image_block`); when
// recording fails the stored copy is removed again and the error answered.
std::expected<std::optional<documents::DocumentChangeResult>, commands::CommandError>
insert_document_image(std::string_view window_label, shell::DialogPlugin& dialogs,
                      commands::AppState& state, const InsertImageRequest& request,
                      core::Fs& fs = core::default_fs());

// The read_document_image command: the attachment `attachment_id` of document `document_id`
// (another document's attachment is NOT_FOUND; a row whose path lies outside the profile
// directory is IMAGE_PATH_INVALID "图片资源路径无效。"), its stored file resolved and read
// (`resolve_stored_image`, `check_image_file`, `check_image_format`) and compared with the row:
// media type, then byte count, then SHA-256 hex, the first difference answering
// IMAGE_INTEGRITY_FAILED "图片资源校验失败。".
std::expected<documents::DocumentImageData, commands::CommandError> read_document_image(
    std::string_view window_label, commands::AppState& state, std::string_view document_id,
    std::string_view attachment_id);

}  // namespace orbel::desktop::images
