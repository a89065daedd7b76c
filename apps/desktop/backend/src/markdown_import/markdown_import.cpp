#include "markdown_import/markdown_import_internal.hpp"

#include <algorithm>
#include <utility>

#include "diagnostics/storage_error_mapping.hpp"
#include "markdown_import/file_names.hpp"
#include "markdown_import/new_document.hpp"
#include "orbel/core/base/fs.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "orbel/core/base/text.hpp"
#include "diagnostics/state_locks.hpp"

namespace orbel::desktop::markdown_import {
namespace {

using commands::CommandError;

constexpr std::string_view kImportFailed = "Markdown 内容无法导入，请检查格式后重试";
constexpr std::string_view kFileMissing = "文件已移动、删除或无法读取。";
constexpr std::string_view kNotRegular = "只能打开普通 Markdown 文件。";
constexpr std::string_view kFileTooLarge = "Markdown 文件超过 50 MB，无法导入。";
constexpr std::string_view kBatchTooLarge = "本次打开的 Markdown 文件总计超过 64 MB，已跳过此文件。";
constexpr std::string_view kReadFailed = "Markdown 文件读取失败，请重试。";
constexpr std::string_view kNotUtf8 = "Markdown 文件必须使用 UTF-8 编码。";

PendingFileRead refused(std::string_view message, std::uint64_t charged = 0) {
  return PendingFileRead{std::nullopt, std::string(message), charged};
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

std::string skipped_summary(std::uint64_t skipped) {
  return "一次最多打开 " + std::to_string(kMaxPendingMarkdownOpens) + " 个文件，已跳过 " +
         std::to_string(skipped) + " 个。";
}

// One opened file into one item of the batch.
PendingMarkdownImportItem import_one_file(commands::AppState& state, const std::string& path,
                                          std::uint64_t& charged_total) {
  PendingMarkdownImportItem item;
  const std::string_view name = path_file_name(path);
  item.file_name = core::is_blank(lossy_utf8(name)) ? std::string("Markdown 文件") : lossy_utf8(name);

  const std::uint64_t remaining =
      charged_total > kMaxMarkdownImportBytes ? 0 : kMaxMarkdownImportBytes - charged_total;
  PendingFileRead read = read_pending_markdown_file(path, remaining);
  charged_total = saturating_add(charged_total, read.charged);
  if (!read.text) {
    item.error = std::move(read.error);
    return item;
  }
  auto blocks = parse_markdown_for_import(*read.text);
  if (!blocks) {
    item.error = std::string(kImportFailed);
    return item;
  }
  std::string title(core::trim_white_space(lossy_utf8(file_stem(name))));
  if (title.empty()) title = "导入文档";

  auto repository = commands::lock_state_mutex(state.document_repository);
  if (!repository) {
    item.error = std::move(repository.error().message);
    return item;
  }
  auto document = insert_markdown_document(**repository, std::move(title), std::move(*blocks));
  if (!document) {
    item.error = std::move(document.error().message);
    return item;
  }
  item.document = std::move(*document);
  return item;
}

}  // namespace

std::expected<std::vector<core::Block>, CommandError> parse_markdown_for_import(
    std::string_view text) {
  auto blocks = core::parse_markdown_blocks(text);
  if (!blocks) {
    return std::unexpected(commands::command_error("MARKDOWN_IMPORT_FAILED", kImportFailed));
  }
  return std::move(*blocks);
}

std::expected<core::Document, CommandError> insert_markdown_document(
    storage::DocumentRepository& repository, std::string title, std::vector<core::Block> blocks) {
  const std::string workspace_id = repository.default_workspace_id();
  auto document = ORBEL_TRY_AS(insert_new_document(repository, workspace_id, std::move(title),
                                                   std::move(blocks), std::nullopt),
                               commands::map_storage_error);
  return document;
}

std::expected<core::Document, CommandError> import_markdown(commands::AppState& state,
                                                            std::string title,
                                                            std::string_view markdown) {
  auto blocks = ORBEL_TRY(parse_markdown_for_import(markdown));
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  return insert_markdown_document(*repository, std::move(title), std::move(blocks));
}

PendingFileRead read_pending_markdown_file(const std::string& path, std::uint64_t remaining) {
  // Looked at before it is opened: opening a FIFO would wait for a writer, with the import's
  // locks held.
  auto entry = core::inspect_path(path);
  if (!entry || entry->kind == core::FileKind::Missing) return refused(kFileMissing);
  if (entry->kind != core::FileKind::Regular) return refused(kNotRegular);

  const std::uint64_t size = entry->size;
  if (size > kMaxMarkdownFileBytes) return refused(kFileTooLarge);
  if (size > remaining) return refused(kBatchTooLarge);

  // The seam's read opens without blocking or following a link and checks the type again.
  const std::uint64_t cap = std::min(remaining, kMaxMarkdownFileBytes);
  auto read = core::default_fs().read_file(path, cap);
  if (!read) {
    switch (read.error().kind) {
      case core::FsErrorKind::NotFound: return refused(kFileMissing);
      case core::FsErrorKind::Symlink:
      case core::FsErrorKind::NotRegularFile: return refused(kNotRegular);
      case core::FsErrorKind::TooLarge:
        // It grew past the smaller limit while read: one byte past it was read.
        return refused(cap == kMaxMarkdownFileBytes ? kFileTooLarge : kBatchTooLarge, cap + 1);
      default:
        return refused(read.error().operation == "open" ? kFileMissing : kReadFailed);
    }
  }
  std::string bytes = std::move(*read);
  const std::uint64_t count = bytes.size();
  if (!core::is_valid_utf8(bytes)) return refused(kNotUtf8, count);
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  return PendingFileRead{std::move(bytes), {}, count};
}

std::expected<PendingMarkdownScope, CommandError> pending_markdown_scope(
    commands::AppState& state, const PendingMarkdownOpenState* opens) {
  PendingMarkdownScope scope;
  {
    auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
    scope.workspace_id = repository->default_workspace_id();
    auto sources = ORBEL_TRY(commands::lock_state_mutex(state.source_root));
    if (opens != nullptr && opens->active_profile_id) {
      auto id = ORBEL_TRY(opens->active_profile_id());
      scope.profile_id = std::move(id);
    } else {
      const std::string& directory = *sources;
      scope.profile_id =
          core::file_name_of(directory).empty() ? directory : core::parent_of(directory);
    }
  }
  return scope;
}

std::expected<std::optional<PendingMarkdownImportResult>, CommandError>
import_pending_markdown_files(commands::AppState& state, PendingMarkdownOpenState& opens,
                              std::string_view expected_workspace_id) {
  auto operation = ORBEL_TRY(commands::lock_state_mutex(opens.import_operation));
  auto transition = ORBEL_TRY(commands::read_state_rwlock(state.profile_transition));

  auto scope = ORBEL_TRY(pending_markdown_scope(state, &opens));
  if (expected_workspace_id != scope.workspace_id) return std::nullopt;

  auto stored = ORBEL_TRY(find_import_result(opens, scope));
  if (stored) return stored;

  auto room = ORBEL_TRY(can_store_import_result(opens, scope));
  if (!room) return std::nullopt;

  auto taken = ORBEL_TRY(take_pending_markdown_paths(opens));
  if (taken.paths.empty() && taken.skipped == 0) return std::nullopt;

  PendingMarkdownImportResult result;
  result.results.reserve(taken.paths.size() + 1);
  std::uint64_t charged = 0;
  for (const std::string& path : taken.paths) {
    result.results.push_back(import_one_file(state, path, charged));
  }
  if (taken.skipped > 0) {
    result.results.push_back(PendingMarkdownImportItem{"其余 Markdown 文件", std::nullopt,
                                                       skipped_summary(taken.skipped)});
  }
  result.batch_id = core::new_uuid_v7_string();
  result.workspace_id = scope.workspace_id;

  ORBEL_TRY(store_import_result(opens, scope, result));
  return result;
}

std::expected<bool, CommandError> acknowledge_pending_markdown_files(
    commands::AppState& state, PendingMarkdownOpenState& opens, std::string_view batch_id,
    std::string_view expected_workspace_id) {
  auto operation = ORBEL_TRY(commands::lock_state_mutex(opens.import_operation));
  auto transition = ORBEL_TRY(commands::read_state_rwlock(state.profile_transition));

  auto scope = ORBEL_TRY(pending_markdown_scope(state, &opens));
  if (expected_workspace_id != scope.workspace_id) return false;
  return remove_import_result(opens, scope, batch_id);
}

}  // namespace orbel::desktop::markdown_import
