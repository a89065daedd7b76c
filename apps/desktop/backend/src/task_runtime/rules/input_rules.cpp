/*
 * Turns raw task arguments into trimmed, bounded values or a command error, and plans the
 * insertion point of a document task. The two instruction validators share one check and differ in
 * error code and label. The planner looks for rewrite words first and, finding none, builds an
 * anchor for each block, with an excerpt shortened by the collapsing function at the end. Nothing
 * is kept between calls, so the functions depend on no call order.
 */
#include "task_runtime/rules/input_rules_internal.hpp"

#include <array>
#include <string_view>
#include <unordered_set>

#include "agent/rules/text_match_internal.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using commands::command_error;
using commands::CommandError;

constexpr std::string_view kInvalidTask = "INVALID_TASK";
constexpr std::string_view kInvalidDocumentTask = "INVALID_DOCUMENT_TASK";
constexpr std::string_view kSourceContextTooLarge = "SOURCE_CONTEXT_TOO_LARGE";

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Trimmed, non-empty, NUL-free and within the instruction limit; otherwise nothing.
std::optional<std::string> checked_instruction(std::string_view instruction) {
  // Trimming comes first, so surrounding white space does not count towards the limit. The limit
  // is in Unicode scalars, not bytes: 4000 common Chinese characters take 12,000 bytes in UTF-8
  // and still pass.
  const std::string_view trimmed = core::trim_white_space(instruction);
  if (trimmed.empty() || holds_nul(trimmed) ||
      core::utf8_scalar_count(trimmed) > kMaxInstructionChars) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

std::string instruction_message(std::string_view label) {
  return std::string(label) + "不能为空、不能包含空字符，且不能超过 " +
         std::to_string(kMaxInstructionChars) + " 字符";
}

CommandError too_many_sources_error() {
  return command_error(kSourceContextTooLarge,
                       "单个任务最多可使用 " + std::to_string(kMaxTaskSourceFiles) + " 份资料");
}

// Accepts the lower-case hex form of a 32-byte digest. Upper-case digits are refused, so a hash
// has a single accepted spelling.
bool is_lower_hex_hash(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

DocumentTaskAnchor anchor_of(const core::Block& block) {
  std::string excerpt = collapse_and_truncate_text(block.content, kAnchorExcerptChars);
  // Collapsing leaves nothing of a block that is empty or holds white space alone, so the
  // placeholder keeps each anchor visible in a list.
  if (excerpt.empty()) excerpt = "（空段落）";
  return DocumentTaskAnchor{block.id, block.version, block.content_hash, block.kind,
                            std::move(excerpt)};
}

// Matches substrings, not whole words: "Expanding the intro" is lower-cased to "expanding the
// intro", contains "expand" and counts as a rewrite. The Chinese words have no case, so they are
// searched in the raw text before a lower-cased copy is made.
bool asks_for_rewrite(std::string_view instruction) {
  static constexpr std::array<std::string_view, 6> kChinese = {"改写", "重写", "缩短",
                                                               "精简", "扩写", "展开"};
  static constexpr std::array<std::string_view, 3> kEnglish = {"rewrite", "shorten", "expand"};
  for (const std::string_view keyword : kChinese) {
    if (instruction.find(keyword) != std::string_view::npos) return true;
  }
  const std::string lowered = agent::lowercase_unicode(instruction);
  for (const std::string_view keyword : kEnglish) {
    if (lowered.find(keyword) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

commands::Result<std::string> validate_agent_instruction(std::string instruction,
                                                         std::string_view label) {
  if (auto checked = checked_instruction(instruction)) return std::move(*checked);
  return std::unexpected(command_error(kInvalidTask, instruction_message(label)));
}

commands::Result<std::string> validate_document_task_instruction(std::string instruction) {
  if (auto checked = checked_instruction(instruction)) return std::move(*checked);
  return std::unexpected(
      command_error(kInvalidDocumentTask, instruction_message(kBlockTaskInstructionLabel)));
}

commands::Result<std::string> validate_document_id(std::string document_id) {
  const std::string_view trimmed = core::trim_white_space(document_id);
  if (trimmed.empty() || holds_nul(trimmed)) {
    return std::unexpected(command_error(kInvalidDocumentTask, "当前文档 ID 无效"));
  }
  return std::string(trimmed);
}

commands::Result<void> validate_task_source_ids(std::int64_t expected_revision,
                                                std::string_view anchor_block_id,
                                                std::string_view expected_anchor_hash,
                                                std::span<const std::string> source_file_ids) {
  // The anchor id is tested as if trimmed, but nothing trimmed is handed back: the caller goes on
  // with the string it passed in.
  if (expected_revision < 0 || core::trim_white_space(anchor_block_id).empty() ||
      holds_nul(anchor_block_id) || !is_lower_hex_hash(expected_anchor_hash)) {
    return std::unexpected(command_error(kInvalidDocumentTask, "文档任务计划参数无效"));
  }
  if (source_file_ids.size() > kMaxTaskSourceFiles) {
    return std::unexpected(too_many_sources_error());
  }
  // Holds views into `source_file_ids`, which outlives the set. Ids are compared untrimmed, so "a"
  // and " a" count as two different ids while a second "a" is refused.
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : source_file_ids) {
    if (core::trim_white_space(id).empty() || holds_nul(id) || !seen.insert(id).second) {
      return std::unexpected(command_error(kInvalidDocumentTask, "资料 ID 必须非空且不能重复"));
    }
  }
  return {};
}

commands::Result<void> check_task_source_limits(std::span<const core::SourceFile> files) {
  if (files.size() > kMaxTaskSourceFiles) return std::unexpected(too_many_sources_error());
  std::int64_t total = 0;
  for (const core::SourceFile& file : files) {
    // A sum that wrapped round could turn negative and slip under the limit below, so overflow is
    // caught at each addition. A total of exactly 209,715,200 bytes is still accepted.
    if (__builtin_add_overflow(total, file.byte_size, &total)) {
      return std::unexpected(
          command_error(kSourceContextTooLarge, "任务资料总大小超过本地执行器限制"));
    }
  }
  if (total > kMaxTaskSourceBytes) {
    return std::unexpected(
        command_error(kSourceContextTooLarge, "任务资料总大小超过 200 MiB，请移除部分资料后重试"));
  }
  return {};
}

commands::CommandError resource_too_large_error() {
  return command_error("DOCUMENT_AGENT_RESOURCE_TOO_LARGE",
                       "参考资料处理量超过本地 Agent 上限，请缩小范围。");
}

commands::Result<DocumentTaskPlan> classify_rewrite_instruction(
    const core::Document& document, std::string_view instruction,
    const std::optional<std::string>& preferred_anchor_block_id) {
  // Tested before the empty-document check, so a rewrite instruction on an empty document is
  // answered with a request to select blocks, not with an error.
  if (asks_for_rewrite(instruction)) {
    return DocumentTaskPlan{
        DocumentTaskRequiresBlockSelection{"改写、缩短和扩写会修改已有内容，请先选择目标段落"}};
  }
  if (document.blocks.empty()) {
    return std::unexpected(
        command_error(kInvalidDocumentTask, "当前文档没有可供 Agent 定位的内容"));
  }
  DocumentTaskReady ready;
  ready.expected_revision = document.revision;
  ready.read_block_count = static_cast<std::int64_t>(document.blocks.size());
  ready.anchors.reserve(document.blocks.size());
  for (const core::Block& block : document.blocks) ready.anchors.push_back(anchor_of(block));
  // Taken after the list is complete, because growing the vector could leave the pointer dangling.
  // The document is known to be non-empty here, so `back()` is valid. With blocks A, B, C, a
  // preferred B gives B, while no preference or an unknown id gives C without an error.
  const DocumentTaskAnchor* chosen = &ready.anchors.back();
  if (preferred_anchor_block_id) {
    for (const DocumentTaskAnchor& anchor : ready.anchors) {
      if (anchor.block_id == *preferred_anchor_block_id) {
        chosen = &anchor;
        break;
      }
    }
  }
  // Copies the anchor, so it stays in `anchors` too, and does so before `ready` is moved away.
  ready.anchor = *chosen;
  return DocumentTaskPlan{std::move(ready)};
}

void write_document_task_anchor(std::string& out, const DocumentTaskAnchor& anchor,
                                bool with_excerpt) {
  out += R"({"blockId":)";
  core::write_json_string(out, anchor.block_id);
  out += R"(,"version":)";
  core::JsonCodec<std::int64_t>::write(out, anchor.version);
  out += R"(,"hash":)";
  core::write_json_string(out, anchor.hash);
  out += R"(,"kind":)";
  core::JsonCodec<core::BlockKind>::write(out, anchor.kind);
  // The comma belongs to the optional member, so the object stays well-formed JSON when the
  // excerpt is left out.
  if (with_excerpt) {
    out += R"(,"excerpt":)";
    core::write_json_string(out, anchor.excerpt);
  }
  out += '}';
}

bool is_blank_untitled_document(const core::Document& document) {
  // The size test also guards `front()`: a document without blocks does not count as blank and
  // untitled here.
  if (document.title != "未命名文档" || document.blocks.size() != 1) return false;
  const core::Block& block = document.blocks.front();
  if (block.kind != core::BlockKind::Paragraph) return false;
  return core::is_blank(agent::block_text(block));
}

// The limit counts the joining spaces but not the closing "…". For "  a  b ", limit 3 gives "a b",
// limit 2 gives "a …" and limit 1 gives "a…".
std::string collapse_and_truncate_text(std::string_view text, std::size_t limit) {
  std::string collapsed;
  collapsed.reserve(text.size());
  std::size_t chars = 0;
  bool pending_space = false;
  std::size_t index = 0;
  while (index < text.size()) {
    const auto decoded = core::decode_utf8_at(text, index);
    if (decoded && core::is_white_space(decoded->scalar)) {
      // A space is only noted here and written once another character follows. Leading white space
      // is dropped because nothing has been collected yet, and trailing white space is never
      // written, so "ab  " with limit 2 stays "ab" without "…".
      pending_space = !collapsed.empty();
      index += decoded->length;
      continue;
    }
    // Invalid bytes are kept as they are, one byte a character, so nothing is lost.
    const std::size_t length = decoded ? decoded->length : 1;
    if (pending_space) {
      if (chars == limit) return collapsed + "…";
      collapsed.push_back(' ');
      ++chars;
      pending_space = false;
    }
    if (chars == limit) return collapsed + "…";
    collapsed.append(text.substr(index, length));
    ++chars;
    index += length;
  }
  return collapsed;
}

}  // namespace orbel::desktop::task_runtime
