/*
 * Turns model text into block content along two paths. model_block_to_block trusts the given kind,
 * builds the content for it and passes the result through the core's validation.
 * model_document_block_to_block lets the Markdown parser look first and falls back on the other
 * function when the text is not exactly one block of the wanted kind. It also refuses kinds the
 * model may not write, and replaces conversion details with a bare reason.
 */
#include "agent/gateway_agents/block_conversion_internal.hpp"

#include <utility>

#include "orbel/core/document/block_validation.hpp"
#include "orbel/core/markdown/markdown.hpp"

namespace orbel::desktop::agent {

namespace {

using core::BlockContent;
using core::BlockKind;

std::unexpected<GatewayAgentError> conversion_failed(const core::DomainError& error) {
  return std::unexpected(GatewayAgentError::conversion_failed(error.to_string()));
}

// Every successful result of model_block_to_block comes through here, so a new branch there should
// end here too.
GatewayAgentResult<BlockContent> validated(BlockContent content) {
  if (auto valid = core::validate_block_content(content); !valid) {
    return conversion_failed(valid.error());
  }
  return content;
}

GatewayAgentResult<BlockContent> inline_block(BlockKind kind, const std::string& text,
                                              core::JsonObject properties) {
  auto content = core::inline_markdown_content(kind, text);
  if (!content) return conversion_failed(content.error());
  // Set before validation, so that the check sees the content with its final properties.
  content->properties = std::move(properties);
  return validated(std::move(*content));
}

}  // namespace

bool model_may_write_kind(BlockKind kind) noexcept {
  return kind != BlockKind::ThematicBreak && kind != BlockKind::Image &&
         kind != BlockKind::FileReference;
}

GatewayAgentResult<BlockContent> model_block_to_block(BlockKind kind, std::string text,
                                                      core::JsonObject properties) {
  if (kind == BlockKind::CodeBlock) {
    std::string language;
    if (const core::JsonValue* value = properties.find("language")) {
      // A missing or non-string `language` leaves the language empty and is no error; the property
      // itself still travels on in `properties`.
      if (const std::string* name = value->if_string()) language = *name;
    }
    BlockContent content;
    content.kind = BlockKind::CodeBlock;
    content.content = text;
    content.markdown_source = text;
    content.properties = std::move(properties);
    // The text is moved only here, after the two copies above, and `language` was read before
    // `properties` was moved; an earlier move would leave later uses without their value.
    content.body = core::CodeContent{std::move(text), std::move(language)};
    return validated(std::move(content));
  }
  if (kind == BlockKind::Table) {
    auto blocks = core::parse_markdown_blocks(text);
    if (!blocks) return conversion_failed(blocks.error());
    // A table followed by a sentence parses as two blocks and so becomes one paragraph. The
    // caller's properties are used in neither table case.
    if (blocks->size() == 1 && blocks->front().kind == BlockKind::Table) {
      BlockContent content = core::block_content_of(blocks->front());
      content.original_markdown.reset();
      return validated(std::move(content));
    }
    return inline_block(BlockKind::Paragraph, text, {});
  }
  return inline_block(kind, text, std::move(properties));
}

GatewayAgentResult<BlockContent> model_document_block_to_block(std::optional<BlockKind> kind,
                                                               const std::string& text) {
  const auto refused = [](InvalidGenerationReason reason) {
    return std::unexpected(GatewayAgentError::invalid(reason));
  };
  auto blocks = core::parse_markdown_blocks(text);
  if (!blocks) return refused(InvalidGenerationReason::MarkdownUnconvertible);
  // Without a kind, "## Plan" becomes the heading it parses to. With kind Paragraph the kinds
  // differ, so the same text goes to the fallback below and is read as inline Markdown.
  if (blocks->size() == 1 && (!kind || *kind == blocks->front().kind)) {
    BlockContent content = core::block_content_of(blocks->front());
    content.original_markdown.reset();
    // Tests the parsed kind, because without a requested kind the text alone decides: "---" parses
    // as a thematic break and is refused here.
    if (!model_may_write_kind(content.kind))
      return refused(InvalidGenerationReason::KindNotAllowed);
    return content;
  }
  const BlockKind chosen = kind.value_or(BlockKind::Paragraph);
  // Checked before converting, so that a forbidden kind is reported as KindNotAllowed and not as a
  // conversion failure.
  if (!model_may_write_kind(chosen)) return refused(InvalidGenerationReason::KindNotAllowed);
  auto content = model_block_to_block(chosen, text, {});
  if (!content) return refused(InvalidGenerationReason::MarkdownUnconvertible);
  return content;
}

}  // namespace orbel::desktop::agent
