#pragma once
// Markdown into new documents, by two roads: the `import_markdown` command (a title and a text
// from the front end), and the Markdown files the operating system asked the application to
// open, which wait in `PendingMarkdownOpenState` until `import_pending_markdown_files` reads
// them all into one batch and `acknowledge_pending_markdown_files` drops that batch.
//
// Locks (in the order of command/app_state.hpp): `import_markdown` takes only "document
// repository". The pending-file commands hold "pending Markdown import operation", then
// "workspace profile transition" for reading, for their whole run; inside they take "document
// repository" once per file, so other commands run between files, and "pending Markdown file
// opens" briefly for each queue operation. No lock is held while a file is read or parsed
// except those two outer ones.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "markdown_import/import_result_internal.hpp"
#include "markdown_import/pending_markdown.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/storage/database/repository.hpp"

namespace orbel::desktop::markdown_import {

inline constexpr std::uint64_t kMaxMarkdownFileBytes = 52'428'800;    // 50 MiB a file
inline constexpr std::uint64_t kMaxMarkdownImportBytes = 67'108'864;  // 64 MiB a batch

// The blocks of `text` (`parse_markdown_blocks`). A text the parser refuses answers
// MARKDOWN_IMPORT_FAILED "Markdown 内容无法导入，请检查格式后重试" (no diagnostic; the parser's
// reason is dropped).
std::expected<std::vector<core::Block>, commands::CommandError> parse_markdown_for_import(
    std::string_view text);

// `insert_new_document` into the repository's own workspace, without a notebook; a storage
// failure becomes its `map_storage_error`. The caller holds "document repository".
std::expected<core::Document, commands::CommandError> insert_markdown_document(
    storage::DocumentRepository& repository, std::string title, std::vector<core::Block> blocks);

// The `import_markdown` command: parses `markdown` before any lock is taken, then stores the
// document under "document repository". A blank title is INVALID_CHANGE and stores nothing.
std::expected<core::Document, commands::CommandError> import_markdown(
    commands::AppState& state, std::string title, std::string_view markdown);

// What reading one opened file gave: its text (a leading byte order mark removed) or the
// user-facing reason it was refused, and in both cases the bytes it costs the batch's budget.
struct PendingFileRead {
  std::optional<std::string> text;
  std::string error;
  std::uint64_t charged = 0;
};

// Reads one opened Markdown file within `remaining` bytes of the batch's budget. The entry is
// looked at before it is opened, so a link or special file (a FIFO would block) is refused
// without being opened; it is then opened without following links and without blocking and
// checked again on the descriptor. Refusals, in order (charged 0 unless said):
//   "文件已移动、删除或无法读取。"            missing, or it cannot be opened
//   "只能打开普通 Markdown 文件。"            a directory, link or anything but a regular file
//   "无法读取文件信息，请检查文件权限。"      the open file's metadata cannot be read
//   "Markdown 文件超过 50 MB，无法导入。"     its size is over 50 MiB
//   "本次打开的 Markdown 文件总计超过 64 MB，已跳过此文件。"  its size is over `remaining`
// then at most min(remaining, 50 MiB) + 1 bytes are read, and the bytes read are charged for:
//   "Markdown 文件读取失败，请重试。"         a read error
//   the 50 MB and 64 MB messages             more was read than the limits allow (it grew)
//   "Markdown 文件必须使用 UTF-8 编码。"      the bytes are not UTF-8
PendingFileRead read_pending_markdown_file(const std::string& path, std::uint64_t remaining);

// The scope a batch belongs to: the open repository's workspace and the active profile's id.
// Takes "document repository", then "source root", each briefly, and asks `opens` for the
// profile id under them; without a way to ask (`opens` null or its provider empty), the profile
// directory, the parent of the sources directory, stands in.
std::expected<PendingMarkdownScope, commands::CommandError> pending_markdown_scope(
    commands::AppState& state, const PendingMarkdownOpenState* opens = nullptr);

// The `import_pending_markdown_files` command. Answers null, changing nothing, when
// `expected_workspace_id` is not the current workspace; the stored batch of this scope, again
// and unchanged, when there is one; null when 8 batches of other scopes are stored or nothing
// waits. Otherwise takes every waiting path and the skipped count, imports each file in turn
// (one item per file: its document, or the reason; one file's failure never stops the others),
// adds the summary item "其余 Markdown 文件" when paths were skipped, stores the batch under
// the scope and answers it. Only a lock failure, the scope and the final store fail the command;
// the documents already made stay, and the taken paths are not queued again.
std::expected<std::optional<PendingMarkdownImportResult>, commands::CommandError>
import_pending_markdown_files(commands::AppState& state, PendingMarkdownOpenState& opens,
                              std::string_view expected_workspace_id);

// The `acknowledge_pending_markdown_files` command: true when the batch `batch_id` of the
// current scope was stored and is now removed; false when there was none or
// `expected_workspace_id` is not the current workspace.
std::expected<bool, commands::CommandError> acknowledge_pending_markdown_files(
    commands::AppState& state, PendingMarkdownOpenState& opens, std::string_view batch_id,
    std::string_view expected_workspace_id);

}  // namespace orbel::desktop::markdown_import
