/*
 * Derives the file name of a stored picture from its attachment id, writes pictures under that
 * name, and checks a recorded path against it before the file is used. Storing and resolving build
 * the name by the same rule, so a path answered by store_image_file later passes the comparison in
 * resolve_stored_image for the same directory and id.
 */
#include "images/stored_image.hpp"

#include <optional>

#include "images/image_format.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/path.hpp"

namespace orbel::desktop::images {
namespace {

using commands::CommandError;
using commands::command_error;

// Both modes give access to the owner alone.
constexpr std::uint32_t kSourcesDirectoryMode = 0700;
constexpr std::uint32_t kStoredFileMode = 0600;

// Printing the parsed UUID again, instead of using the text received, gives all spellings of one
// id the same file name and keeps other characters, such as path separators, out of it.
std::expected<std::string, CommandError> canonical_id(std::string_view attachment_id) {
  const auto uuid = core::parse_uuid(attachment_id);
  if (!uuid) return std::unexpected(command_error("IMAGE_ID_INVALID", "图片标识无效。"));
  return uuid->to_string();
}

CommandError write_failed() { return command_error("IMAGE_WRITE_FAILED", "无法保存图片资源。"); }

}  // namespace

std::expected<std::string, CommandError> stored_image_path(std::string_view directory,
                                                           std::string_view attachment_id) {
  auto id = ORBEL_TRY(canonical_id(attachment_id));
  return core::join_path(directory, id + ".attachment");
}

std::expected<std::string, CommandError> resolve_stored_image(std::string_view sources_directory,
                                                              std::string_view recorded_path,
                                                              std::string_view attachment_id) {
  auto expected = ORBEL_TRY(stored_image_path(sources_directory, attachment_id));
  if (!core::paths_equal(recorded_path, expected) ||
      !core::paths_equal(core::parent_of(recorded_path), sources_directory)) {
    return std::unexpected(command_error("IMAGE_PATH_INVALID", "图片资源路径无效。"));
  }
  const std::string path(recorded_path);
  auto info = core::inspect_path(path);
  if (!info || info->kind == core::FileKind::Missing) {
    return std::unexpected(command_error("IMAGE_NOT_FOUND", "图片资源已丢失。"));
  }
  if (info->kind != core::FileKind::Regular || info->size < 1 ||
      info->size > kMaxImageFileBytes) {
    return std::unexpected(command_error("IMAGE_FILE_INVALID", "图片资源无效。"));
  }
  return path;
}

std::expected<std::string, CommandError> store_image_file(core::Fs& fs,
                                                          std::string_view sources_directory,
                                                          std::string_view attachment_id,
                                                          std::string_view bytes) {
  auto id = ORBEL_TRY(canonical_id(attachment_id));
  const std::string directory(sources_directory);
  if (!core::create_dir_all(fs, directory, kSourcesDirectoryMode)) {
    return std::unexpected(command_error("IMAGE_WRITE_FAILED", "无法准备图片存储目录。"));
  }
  const std::string final_path = core::join_path(directory, id + ".attachment");
  // Placed in the same directory as the final name, so the rename does not have to cross file
  // systems.
  const std::string temporary_path = core::join_path(directory, "." + id + ".attachment.pending");

  // When this fails nothing is removed, because an entry already under that name was not made by
  // this call.
  auto file = fs.create_exclusive(temporary_path, kStoredFileMode);
  if (!file) return std::unexpected(write_failed());
  // The data is flushed before the rename, so the final name does not appear ahead of its
  // contents. A failed append skips the flush, but the close on the next line runs either way.
  const bool written = (*file)->append(bytes).has_value() && (*file)->sync().has_value();
  const bool closed = (*file)->close().has_value();
  if (!written || !closed) {
    remove_stored_image(fs, temporary_path);
    return std::unexpected(write_failed());
  }
  // If only the directory flush fails, the file already bears its final name, so removing the
  // temporary name alone would not be enough.
  if (!fs.rename(temporary_path, final_path) || !fs.sync_dir(directory)) {
    remove_stored_image(fs, temporary_path);
    remove_stored_image(fs, final_path);
    return std::unexpected(write_failed());
  }
  return final_path;
}

void remove_stored_image(core::Fs& fs, const std::string& path) {
  if (!fs.unlink(path)) return;
  if (core::file_name_of(path).empty()) return;
  (void)fs.sync_dir(core::parent_of(path));
}

}  // namespace orbel::desktop::images
