#pragma once
// Test helpers for the Markdown module: a one-line picture of an inline tree, and builders of
// nodes and blocks.

#include <string>
#include <utility>
#include <vector>

#include "orbel/core/document/inline_node.hpp"
#include "orbel/core/document/model.hpp"

namespace orbel::core::testing {

// A tree as text: `text"a"0-1`, `strong0-5(text"b"2-3)`, `link(u|t)0-9(...)`, `br1-3`;
// nodes separated by a space. Payload texts are written raw.
inline void show_nodes(std::string& out, const std::vector<InlineNode>& nodes);

inline void show_node(std::string& out, const InlineNode& node) {
  out += inline_kind_name(inline_kind_of(node.node));
  if (const auto* t = std::get_if<InlineText>(&node.node)) out += "\"" + t->text + "\"";
  if (const auto* c = std::get_if<InlineCode>(&node.node)) out += "\"" + c->code + "\"";
  if (const auto* m = std::get_if<InlineMath>(&node.node)) out += "\"" + m->source + "\"";
  if (const auto* r = std::get_if<InlineRawExtension>(&node.node)) out += "\"" + r->source + "\"";
  if (const auto* l = std::get_if<InlineLink>(&node.node))
    out += "(" + l->destination + "|" + l->title + ")";
  if (const auto* i = std::get_if<InlineImage>(&node.node))
    out += "(" + i->destination + "|" + i->title + ")";
  out += std::to_string(node.source_range.start) + "-" + std::to_string(node.source_range.end);
  if (!node.children.empty()) {
    out += "(";
    show_nodes(out, node.children);
    out += ")";
  }
}

inline void show_nodes(std::string& out, const std::vector<InlineNode>& nodes) {
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    if (k > 0) out += " ";
    show_node(out, nodes[k]);
  }
}

inline std::string show(const std::vector<InlineNode>& nodes) {
  std::string out;
  show_nodes(out, nodes);
  return out;
}

inline InlineNode text_node(std::string text, std::uint64_t start, std::uint64_t end) {
  return InlineNode{InlineText{std::move(text)}, {start, end}, {}};
}
inline InlineNode node(InlineNodeKind kind, std::vector<InlineNode> children = {}) {
  return InlineNode{std::move(kind), {0, 0}, std::move(children)};
}

// A block as the renderer sees it; id, version and hash do not matter there.
inline Block block_of(BlockKind kind, std::optional<BlockBody> body, JsonObject properties = {},
                      std::string content = {}, std::optional<std::string> source = {}) {
  Block block;
  block.kind = kind;
  block.content = std::move(content);
  block.properties = std::move(properties);
  block.markdown_source = std::move(source);
  block.body = std::move(body);
  return block;
}

inline std::optional<BlockBody> inline_body(std::vector<InlineNode> nodes) {
  return BlockBody{InlineContent{std::move(nodes)}};
}

}  // namespace orbel::core::testing
