#pragma once
// Documents built block by block for the public copy's tests: inline nodes, blocks of them, code
// and tables, as the editor stores them.

#include <gtest/gtest.h>

#include <optional>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbel/core/base/text.hpp"
#include "sharing/share_markdown.hpp"
#include "sharing/share_reader_check.hpp"

#include "orbel/core/document/block.hpp"
#include "orbel/core/document/block_validation.hpp"
#include "orbel/core/document/model.hpp"

namespace orbel::desktop::sharing::test_documents {

inline core::InlineNode text_node(std::string text) {
  core::InlineNode node;
  node.node = core::InlineText{std::move(text)};
  return node;
}

inline core::InlineNode raw_node(std::string source) {
  core::InlineNode node;
  node.node = core::InlineRawExtension{std::move(source)};
  return node;
}

inline core::InlineNode soft_break_node() {
  core::InlineNode node;
  node.node = core::InlineSoftBreak{};
  return node;
}

inline core::InlineNode code_node(std::string code) {
  core::InlineNode node;
  node.node = core::InlineCode{std::move(code)};
  return node;
}

inline core::InlineNode link_node(std::string destination, std::string label,
                                  std::string title = "", bool image = false) {
  core::InlineNode node;
  if (image) {
    node.node = core::InlineImage{std::move(destination), std::move(title)};
  } else {
    node.node = core::InlineLink{std::move(destination), std::move(title)};
  }
  node.children.push_back(text_node(std::move(label)));
  return node;
}

// A link whose text is the given nodes (raw HTML among them).
inline core::InlineNode link_around(std::string destination, std::vector<core::InlineNode> nodes) {
  core::InlineNode node;
  node.node = core::InlineLink{std::move(destination), ""};
  node.children = std::move(nodes);
  return node;
}

inline core::Block block_of(core::BlockContent content) {
  auto block = core::new_block(std::move(content));
  EXPECT_TRUE(block.has_value());
  return std::move(*block);
}

inline core::Block inline_block(core::BlockKind kind, std::vector<core::InlineNode> nodes) {
  core::BlockContent content;
  content.kind = kind;
  content.body = core::InlineContent{std::move(nodes)};
  content.content = core::block_plain_text(*content.body);
  return block_of(std::move(content));
}

inline core::Block code_block(std::string text, std::string language) {
  core::BlockContent content;
  content.kind = core::BlockKind::CodeBlock;
  content.body = core::CodeContent{std::move(text), std::move(language)};
  content.content = core::block_plain_text(*content.body);
  return block_of(std::move(content));
}

// Rows of cells, the first the header.
inline core::Block table_block(std::vector<std::vector<std::vector<core::InlineNode>>> rows) {
  core::TableContent table;
  table.alignments.assign(rows.front().size(), core::TableAlignment::None);
  for (auto& row : rows) {
    std::vector<core::TableCell> cells;
    for (auto& cell : row) cells.push_back(core::TableCell{std::move(cell)});
    table.rows.push_back(std::move(cells));
  }
  core::BlockContent content;
  content.kind = core::BlockKind::Table;
  content.body = std::move(table);
  content.content = core::block_plain_text(*content.body);
  return block_of(std::move(content));
}

inline core::Document document_of(std::string title, std::vector<core::Block> blocks) {
  core::Document document;
  document.title = std::move(title);
  document.blocks = std::move(blocks);
  return document;
}

// The sanitized build runs several times slower than a release build: the tests that judge what
// publishing keeps give the check's CPU time backstop room for it, so that what they publish is
// what a release build publishes (the work a budget counts is the same in both).
class ReleaseLikeBudget : public ::testing::Environment {
 public:
  void SetUp() override { scale_check_cpu_budget_for_tests(10.0); }
  void TearDown() override { scale_check_cpu_budget_for_tests(1.0); }
};
[[maybe_unused]] inline ::testing::Environment* const kReleaseLikeBudget =
    ::testing::AddGlobalTestEnvironment(new ReleaseLikeBudget);

// A block with nothing local as the copy holds it: its Markdown as written, but for the raw HTML
// in it, which the check writes anew. It is the body of the block's own copy, published alone;
// a block that the check withholds even alone has none (nullopt).
inline std::optional<std::string> as_published_alone(std::string_view block) {
  const std::string alone =
      withhold_what_a_reader_finds_local("# T\n\n" + std::string(block) + "\n");
  if (!alone.starts_with("# T\n\n")) return std::nullopt;
  const std::string body(core::trim_white_space(std::string_view(alone).substr(5)));
  if (body.find(kLocalLinkPlaceholder) != std::string::npos &&
      block.find(kLocalLinkPlaceholder) == std::string_view::npos) {
    return std::nullopt;
  }
  return body;
}

// Lines under a definition, which markdown-it 10 reads afresh where the others read on in its
// paragraph: a tag alone on the line under it, the code span `code` after, by name. The public
// twin's text stands under definitions in a paragraph and on a quote's lazy line.
inline std::vector<std::pair<std::string, std::string>> under_a_definition(
    const std::string& code) {
  const std::string definition = "[d]: https://a.example/d";
  const std::string under = "\n<b>\n" + code + "\n";
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string tag : {"<b>", "</b>", "<span>", "<a href=\"https://a.example/\">",
                                "<img src=\"https://a.example/i.png\">"}) {
    out.emplace_back("a definition over " + tag, definition + "\n" + tag + "\n" + code + "\n");
  }
  out.emplace_back("a titled definition", definition + " \"Title\"" + under);
  out.emplace_back("a destination on the label's next line", "[d]:\nhttps://a.example/d" + under);
  out.emplace_back("a link using the label", definition + "\n<b>\n" + code + " [d]\n");
  return out;
}
inline constexpr std::string_view kTwinUnderADefinition =
    "[d]: https://a.example/d\nSee [d] and [e].\n> [e]: https://a.example/e\nlazy [d]\n";

}  // namespace orbel::desktop::sharing::test_documents
