/*
 * Cleans the free texts of tool calls and turns the payload of a draft operation into block
 * content. A draft payload first passes the NUL and size checks, then payload_content builds the
 * content according to the block kind, and the block validation judges the finished result. Free
 * texts take the separate, shorter path of normalize_tool_text.
 */
#include "agent/tools/tool_text.hpp"

#include <utility>

#include "orbel/core/base/text.hpp"
#include "orbel/core/document/block_validation.hpp"
#include "orbel/core/markdown/markdown.hpp"

namespace orbel::desktop::agent {
namespace {

using core::BlockContent;
using core::BlockKind;

constexpr auto kInvalid = DocumentAgentToolCallError::ToolArgumentsInvalid;
constexpr auto kLimit = DocumentAgentToolCallError::ToolArgumentLimitExceeded;

std::expected<BlockContent, DocumentAgentToolCallError> payload_content(
    BlockKind kind, std::string markdown, core::JsonObject properties) {
  switch (kind) {
    case BlockKind::ThematicBreak:
    case BlockKind::Image:
    case BlockKind::FileReference:
      return std::unexpected(DocumentAgentToolCallError::ToolBlockKindUnsupported);
    case BlockKind::CodeBlock: {
      // The Markdown is the code itself: fence lines, if any, stay part of it.
      std::string language;
      // A "language" that is absent or not a string leaves the language empty and is no error
      // here. The text is copied out because the properties it points into are moved away below.
      if (const core::JsonValue* value = properties.find("language")) {
        if (const std::string* text = value->if_string()) language = *text;
      }
      BlockContent content;
      content.kind = BlockKind::CodeBlock;
      // The Markdown is stored three times, so the two copies must be made before the body takes
      // the string by move.
      content.content = markdown;
      content.markdown_source = markdown;
      content.body = core::CodeContent{std::move(markdown), std::move(language)};
      content.properties = std::move(properties);
      return content;
    }
    case BlockKind::Table: {
      auto blocks = core::parse_markdown_blocks(markdown);
      // A table followed by a paragraph parses to two blocks and is refused, as is a single block
      // of another kind.
      if (!blocks || blocks->size() != 1 || blocks->front().kind != BlockKind::Table) {
        return std::unexpected(kInvalid);
      }
      BlockContent content = core::block_content_of(blocks->front());
      content.original_markdown.reset();
      content.properties = std::move(properties);
      return content;
    }
    default: {
      auto content = core::inline_markdown_block_content(kind, markdown);
      if (!content) return std::unexpected(kInvalid);
      content->properties = std::move(properties);
      return std::move(*content);
    }
  }
}

}  // namespace

std::expected<std::string, DocumentAgentToolCallError> normalize_tool_text(
    std::string text, std::size_t byte_limit, DocumentAgentToolCallError limit_code) {
  // The trimmed view points into the parameter, so the result must be a new string.
  const std::string_view trimmed = core::trim_white_space(text);
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) {
    return std::unexpected(kInvalid);
  }
  // Only the trimmed bytes count: 512 bytes of text between blanks still fit a limit of 512.
  if (trimmed.size() > byte_limit) return std::unexpected(limit_code);
  return std::string(trimmed);
}

std::expected<BlockContent, DocumentAgentToolCallError> draft_block_from_operation(
    BlockKind kind, std::string markdown, core::JsonObject properties) {
  if (markdown.find('\0') != std::string::npos) return std::unexpected(kInvalid);
  // Unlike free texts, the Markdown is measured untrimmed, so 1,048,577 bytes are refused even if
  // the last one is a blank.
  if (markdown.size() > kDraftMarkdownMaxBytes) return std::unexpected(kLimit);
  auto content = payload_content(kind, std::move(markdown), std::move(properties));
  if (!content) return content;
  if (!core::validate_block_content(*content)) return std::unexpected(kInvalid);
  return content;
}

}  // namespace orbel::desktop::agent
