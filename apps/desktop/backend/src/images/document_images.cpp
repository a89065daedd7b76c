/*
 * Keeps a document picture as three parts, a stored file, an attachment row and an image block,
 * and hands it back only while the file still matches its row. Insertion checks the target, turns
 * the dialog's answer into a path, checks the picture, stores a copy and then commits row and
 * block together; a refused commit removes the copy. The attachment id ties the parts together,
 * since row, link and block properties carry it and reading starts from it. Both commands hold the
 * profile transition lock for reading while they use the sources directory.
 */
#include "images/document_images.hpp"

#include <utility>

#include "diagnostics/storage_error_mapping.hpp"
#include "images/stored_image.hpp"
#include "markdown_import/file_names.hpp"
#include "orbel/core/crypto/base64.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/storage/documents/attachments.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "diagnostics/state_locks.hpp"

namespace orbel::desktop::images {
namespace {

using commands::CommandError;
using commands::command_error;

constexpr std::string_view kMainWindow = "main";

// The four ranges are printable ASCII without the space, digits and letters: the characters
// Markdown lets a backslash escape. Before any other character the backslash would show up in the
// text.
bool is_ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// Covers the C0 controls, DEL and the C1 controls, so a line feed or tab in a file name counts
// too.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The value of one hexadecimal digit in either case; -1 lets `percent_decode` tell a non-digit
// from the digit 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" sequences decoded; a '%' not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound keeps both digits inside the text: for "%41" i + 2 is 2, below the size 3, while a
    // trailing "%4" is copied literally.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // Each sequence gives one byte, so a multi-byte UTF-8 character is put together over
        // several rounds. Decoded bytes are not looked at again: "%2541" becomes "%41", not "A".
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

using core::ascii_iequals;

// The profile directory that attachment rows are confined to: the one holding the sources
// directory.
std::string profile_directory_of(std::string_view sources_directory) {
  // A path without a final name is its own profile directory; otherwise "/data/me/sources" gives
  // "/data/me".
  if (core::file_name_of(sources_directory).empty()) return std::string(sources_directory);
  return core::parent_of(sources_directory);
}

// Media type and dimensions come from the checked picture facts, not from the file's extension;
// display size and alignment start at fixed values.
core::JsonObject image_properties(const NewImage& image) {
  core::JsonObject properties;
  properties.insert_or_assign("attachmentId", core::JsonValue(image.attachment_id));
  properties.insert_or_assign("mediaType", core::JsonValue(image.facts.media_type));
  properties.insert_or_assign("intrinsicWidth", core::JsonValue(image.facts.width));
  properties.insert_or_assign("intrinsicHeight", core::JsonValue(image.facts.height));
  properties.insert_or_assign("imageSize", core::JsonValue("large"));
  properties.insert_or_assign("imageAlign", core::JsonValue("center"));
  return properties;
}

}  // namespace

std::string image_alt_text(std::string_view path) {
  const std::string_view name = markdown_import::path_file_name(path);
  const std::string_view stem = markdown_import::file_stem(name);
  // Besides choosing the fallback, this check is what allows the loop below to dereference every
  // decoded scalar without testing it.
  if (name.empty() || !core::is_valid_utf8(stem)) return "图片";
  std::string alt;
  std::size_t i = 0;
  // `count` counts characters of the name, not bytes or added backslashes, so 120 underscores
  // yield 240 bytes. `i` moves by whole characters, so the cut never splits one.
  for (std::size_t count = 0; i < stem.size() && count < kMaxAltTextCharacters; ++count) {
    const auto scalar = core::decode_utf8_at(stem, i);
    const char32_t c = scalar->scalar;
    if (is_control(c)) {
      alt.push_back(' ');
    } else {
      // For example "a_b[1]" becomes "a\_b\[1\]"; an unescaped bracket could end the link text
      // early.
      if (is_ascii_punctuation(c)) alt.push_back('\\');
      alt.append(stem.substr(i, scalar->length));
    }
    i += scalar->length;
  }
  return alt;
}

std::expected<std::optional<std::string>, CommandError> chosen_file_path(
    const shell::DialogAnswer& answer) {
  const auto invalid = [] {
    return std::unexpected(command_error("IMAGE_PATH_INVALID", "请选择本机图片文件。"));
  };
  switch (answer.kind) {
    case shell::DialogAnswer::Kind::Cancelled:
      return std::nullopt;
    case shell::DialogAnswer::Kind::Path:
      if (answer.value.empty()) return invalid();
      return answer.value;
    case shell::DialogAnswer::Kind::Url:
      break;
  }
  std::string_view url = answer.value;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || !ascii_iequals(url.substr(0, colon), "file")) {
    return invalid();
  }
  url.remove_prefix(colon + 1);
  // Query and fragment are cut before decoding, so a "%3F" or "%23" that belongs to the file name
  // survives.
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view host;
  if (url.starts_with("//")) {
    url.remove_prefix(2);
    const auto slash = url.find('/');
    // "//localhost/tmp/a%20b.png" splits into host "localhost" and path "/tmp/a%20b.png", later
    // decoded to "/tmp/a b.png". Without a slash after the host the path is empty and refused
    // below.
    host = url.substr(0, slash);
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  // A file on another host would be a network path, which this platform does not open.
  if (!host.empty() && !ascii_iequals(host, "localhost")) return invalid();
  if (!url.starts_with('/')) return invalid();
  std::string path = percent_decode(url);
  // Tested after decoding, because "%00" only becomes a NUL there; C file functions would end the
  // path at it.
  if (path.find('\0') != std::string::npos) return invalid();
  return path;
}

namespace {

// The document that `request` inserts into, checked as the insertion will check it: the revision
// it expects and the block it inserts after, with that block's hash.
std::expected<core::Document, CommandError> insertion_target(storage::DocumentRepository& repo,
                                                             const InsertImageRequest& request) {
  auto document = ORBEL_TRY_AS(storage::require_document(repo, request.document_id),
                               commands::map_storage_error);
  // Any other revision is refused, even when the anchor block itself is unchanged: a request
  // expecting 7 fails on a document at 8.
  if (document.revision != request.expected_revision) {
    return std::unexpected(
        command_error("REVISION_CONFLICT", "文档已发生变化，请重试插入图片。"));
  }
  const core::Block* anchor = core::find_block(document, request.after_block_id);
  if (anchor == nullptr) {
    return std::unexpected(command_error("BLOCK_NOT_FOUND", "插入位置已不存在。"));
  }
  if (anchor->content_hash != request.expected_after_hash) {
    return std::unexpected(command_error("STALE_BLOCK_HASH", "插入位置已变化，请重试。"));
  }
  return document;
}

}  // namespace

std::expected<documents::DocumentChangeResult, CommandError> insert_image_block(
    commands::AppState& state, std::string_view sources_directory,
    const InsertImageRequest& request, const NewImage& image) {
  // Held until the function returns, so the revision and anchor checked by `insertion_target` are
  // still the ones the commit meets.
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  storage::DocumentRepository& repo = *repository;
  auto document = ORBEL_TRY(insertion_target(repo, request));

  const auto invalid_block = [] {
    return std::unexpected(command_error("INVALID_IMAGE_BLOCK", "无法创建图片段落。"));
  };
  const std::string markdown = "![" + image_alt_text(image.chosen_path) + "](" +
                               std::string(kAttachmentLinkPrefix) + image.attachment_id + ")";
  auto content = core::inline_markdown_block_content(core::BlockKind::Image, markdown);
  if (!content) return invalid_block();
  // Replaces whatever properties the parsed content had, and must happen before the content is
  // moved into the block.
  content->properties = image_properties(image);
  // The id is given rather than generated here because the attachment row and the returned focus
  // name the same block.
  auto block = core::new_block_with_id(image.block_id, std::move(*content));
  if (!block) return invalid_block();

  core::ChangeSet change;
  change.id = core::new_uuid_v7_string();
  change.workspace_id = document.workspace_id;
  change.document_id = document.id;
  change.device_id = repo.default_device_id();
  // Equal to `request.expected_revision`, as `insertion_target` has refused every other value.
  change.base_revision = document.revision;
  change.actor = core::ChangeActor::Human;
  change.created_at = repo.clock().now();
  change.operations.push_back(core::InsertBlock{request.after_block_id,
                                                request.expected_after_hash, std::move(*block)});

  // Workspace and document ids are taken from the change, so the row and the inserted block cannot
  // name different documents.
  storage::Attachment attachment;
  attachment.id = image.attachment_id;
  attachment.workspace_id = change.workspace_id;
  attachment.document_id = change.document_id;
  attachment.block_id = image.block_id;
  attachment.local_path = markdown_import::lossy_utf8(image.stored_path);
  attachment.content_hash = core::sha256_hex(image.bytes);
  attachment.byte_size = static_cast<std::int64_t>(image.bytes.size());
  attachment.media_type = std::string(image.facts.media_type);

  // Change and attachment go to storage in one call, so neither a block without its row nor a row
  // without its block is left behind.
  auto committed =
      ORBEL_TRY_AS(storage::insert_image_attachment(repo, profile_directory_of(sources_directory),
                                                    change, attachment),
                   commands::map_storage_error);
  return documents::DocumentChangeResult{std::move(committed.document), change.id, image.block_id};
}

std::expected<std::optional<documents::DocumentChangeResult>, CommandError> insert_document_image(
    std::string_view window_label, shell::DialogPlugin& dialogs, commands::AppState& state,
    const InsertImageRequest& request, core::Fs& fs) {
  if (window_label != kMainWindow) {
    return std::unexpected(command_error("IMAGE_WINDOW_FORBIDDEN", "当前窗口不能插入图片。"));
  }
  {
    // A request that cannot succeed is answered before the user is asked for a file; checked
    // again when the block is inserted, since the document may change while the dialog is open.
    auto transition = ORBEL_TRY(commands::read_state_rwlock(state.profile_transition));
    // Both guards end with this scope. Carrying them past it would block other users of the
    // repository for as long as the dialog stays open.
    auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
    ORBEL_TRY(insertion_target(*repository, request));
  }
  shell::DialogRequest dialog;
  dialog.kind = shell::DialogRequest::Kind::OpenFile;
  dialog.filters = {shell::DialogFilter{"图片", {"png", "jpg", "jpeg"}}};
  dialog.window_label = std::string(window_label);
  auto chosen = ORBEL_TRY(chosen_file_path(dialogs.open_file(std::move(dialog))));
  if (!chosen) return std::nullopt;

  // The picture is read and checked before any lock is taken or file written, so a refusal here
  // needs no cleanup.
  auto bytes = ORBEL_TRY(check_image_file(*chosen));
  auto facts = ORBEL_TRY(check_image_format(bytes));

  NewImage image;
  image.attachment_id = core::new_uuid_v7_string();
  image.block_id = core::new_uuid_v7_string();
  image.facts = facts;
  image.chosen_path = std::move(*chosen);
  // A view into `bytes`, not a copy: `bytes` must stay alive and unchanged until
  // `insert_image_block` has hashed and measured it.
  image.bytes = bytes;

  // Kept to the end of the function, so storing, recording and a possible removal all concern the
  // same profile.
  auto transition = ORBEL_TRY(commands::read_state_rwlock(state.profile_transition));
  std::string sources_directory;
  {
    // The inner scope releases the source root lock once the path is copied; file writing and the
    // insertion work on the copy.
    auto root = ORBEL_TRY(commands::lock_state_mutex(state.source_root));
    sources_directory = *root;
  }

  auto stored = ORBEL_TRY(store_image_file(fs, sources_directory, image.attachment_id, bytes));
  image.stored_path = std::move(stored);

  // The file is stored first, so a committed row never refers to a copy that was still to be
  // written.
  auto inserted = insert_image_block(state, sources_directory, request, image);
  if (!inserted) {
    // No row was recorded for this copy, so it is removed before the error is answered.
    remove_stored_image(fs, image.stored_path);
    return std::unexpected(std::move(inserted.error()));
  }
  return std::move(*inserted);
}

std::expected<documents::DocumentImageData, CommandError> read_document_image(
    std::string_view window_label, commands::AppState& state, std::string_view document_id,
    std::string_view attachment_id) {
  if (window_label != kMainWindow) {
    return std::unexpected(command_error("IMAGE_WINDOW_FORBIDDEN", "当前窗口不能读取图片。"));
  }
  auto transition = ORBEL_TRY(commands::read_state_rwlock(state.profile_transition));
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));

  std::string sources_directory;
  {
    auto root = ORBEL_TRY(commands::lock_state_mutex(state.source_root));
    sources_directory = *root;
  }
  auto row = storage::get_document_attachment(*repository, profile_directory_of(sources_directory),
                                              document_id, attachment_id);
  if (!row) {
    // A row whose path leads out of the profile is a bad picture path like any other, not a
    // damaged change: storage refuses it with this documented reason.
    const storage::StorageError& error = row.error();
    // The kind alone does not single out this case, so the end of the message is compared as well;
    // other InvalidData errors go through `map_storage_error`. The literal must stay equal to
    // storage's wording.
    if (error.kind == storage::StorageError::Kind::InvalidData &&
        error.message.ends_with(" local path lies outside the profile directory")) {
      return std::unexpected(command_error("IMAGE_PATH_INVALID", "图片资源路径无效。"));
    }
    return std::unexpected(commands::map_storage_error(std::move(row.error())));
  }

  // The row's path is not opened directly: it is resolved against the sources directory and the
  // attachment id, and the resulting path is read.
  auto path = ORBEL_TRY(resolve_stored_image(sources_directory, row->local_path, row->id));
  auto bytes = ORBEL_TRY(check_image_file(path));
  auto facts = ORBEL_TRY(check_image_format(bytes));

  // The comparisons short-circuit, so the hash is computed only when media type and size already
  // agree.
  const bool intact = facts.media_type == row->media_type &&
                      static_cast<std::int64_t>(bytes.size()) == row->byte_size &&
                      core::sha256_hex(bytes) == row->content_hash;
  if (!intact) {
    return std::unexpected(command_error("IMAGE_INTEGRITY_FAILED", "图片资源校验失败。"));
  }
  return documents::DocumentImageData{std::string(attachment_id), row->media_type,
                                      core::base64_encode(core::byte_span(bytes))};
}

}  // namespace orbel::desktop::images
