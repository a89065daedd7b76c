#pragma once
// Stored pictures: one file "{attachmentId}.attachment" per attachment, directly in the active
// profile's sources directory, written under the temporary name ".{attachmentId}.attachment
// .pending" and renamed into place, so a reader never sees a partly written picture. A crash
// leaves at most a ".pending" file, which is never read as a picture.
//
// Attachment ids are UUIDs; every name made here uses their canonical form (36 lowercase
// characters with hyphens), whatever spelling the id arrived in.

#include <expected>
#include <string>
#include <string_view>

#include "command/command_error.hpp"
#include "orbel/core/base/fs.hpp"

namespace orbel::desktop::images {

// `directory` joined with "{uuid}.attachment", the id in canonical form. An id that is not a
// UUID: IMAGE_ID_INVALID "图片标识无效。".
std::expected<std::string, commands::CommandError> stored_image_path(
    std::string_view directory, std::string_view attachment_id);

// The stored file of the attachment row whose recorded path is `recorded_path`, checked before
// it is read:
//   - `recorded_path` must equal `stored_image_path(sources_directory, attachment_id)` and its
//     parent must equal `sources_directory` (both compared as paths: repeated and trailing
//     separators and "." components do not count); else IMAGE_PATH_INVALID "图片资源路径无效。";
//   - its metadata is read without following a link; failing that, IMAGE_NOT_FOUND;
//   - it must be a regular file of 1 to 20 MiB; else IMAGE_FILE_INVALID "图片资源无效。".
// Answers `recorded_path`.
std::expected<std::string, commands::CommandError> resolve_stored_image(
    std::string_view sources_directory, std::string_view recorded_path,
    std::string_view attachment_id);

// Stores `bytes` as the picture of `attachment_id` in `sources_directory` and answers its final
// path. The directory is created with its missing parents (failing: IMAGE_WRITE_FAILED
// "无法准备图片存储目录。"); the temporary file is created new (never over an existing entry),
// written in full and flushed, then renamed over the final name and the directory flushed.
// Any failed step removes what this call wrote and answers IMAGE_WRITE_FAILED "无法保存图片资源。";
// an id that is not a UUID is IMAGE_ID_INVALID before anything is touched. Every step goes
// through `fs`.
std::expected<std::string, commands::CommandError> store_image_file(
    core::Fs& fs, std::string_view sources_directory, std::string_view attachment_id,
    std::string_view bytes);

// Deletes the file at `path` and, only when that worked, flushes its directory. Best effort:
// every failure is ignored.
void remove_stored_image(core::Fs& fs, const std::string& path);

}  // namespace orbel::desktop::images
