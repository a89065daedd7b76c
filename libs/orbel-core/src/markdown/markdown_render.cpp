// Blocks back to Markdown, from their structure; the block parser reads every marker written
// here.

#include <algorithm>
#include <cstdint>
#include <variant>

#include "orbel/core/markdown/markdown.hpp"

namespace orbel::core {
namespace {

// A property that counts only as a non-negative JSON integer.
std::optional<std::uint64_t> unsigned_property(const JsonObject& properties,
                                               std::string_view key) {
  const JsonValue* value = properties.find(key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const JsonNumber& number = value->as_number();
  if (number.kind() != JsonNumber::Kind::Unsigned) return std::nullopt;
  return number.unsigned_value();
}

bool true_property(const JsonObject& properties, std::string_view key) {
  const JsonValue* value = properties.find(key);
  return value != nullptr && value->is_bool() && value->as_bool();
}

bool is_list_kind(BlockKind kind) {
  return kind == BlockKind::UnorderedListItem || kind == BlockKind::OrderedListItem ||
         kind == BlockKind::Todo;
}

void append_table_row(std::string& out, std::span<const TableCell> row) {
  out.append("| ");
  std::string cell_text;
  for (std::size_t k = 0; k < row.size(); ++k) {
    if (k > 0) out.append(" | ");
    cell_text.clear();
    append_inline_markdown(cell_text, row[k].inlines);
    for (const char c : cell_text) {
      if (c == '|') out.push_back('\\');
      out.push_back(c);
    }
  }
  out.append(" |\n");
}

std::string_view delimiter_of(TableAlignment alignment) {
  switch (alignment) {
    case TableAlignment::Left:
      return ":---";
    case TableAlignment::Center:
      return ":---:";
    case TableAlignment::Right:
      return "---:";
    case TableAlignment::None:
      break;
  }
  return "---";
}

void append_table(std::string& out, const TableContent& table, bool quoted) {
  std::string text;
  if (table.rows.empty()) {
    append_table_row(text, std::vector<TableCell>(table.alignments.size()));
  } else {
    append_table_row(text, table.rows.front());
  }
  text.append("| ");
  for (std::size_t k = 0; k < table.alignments.size(); ++k) {
    if (k > 0) text.append(" | ");
    text.append(delimiter_of(table.alignments[k]));
  }
  text.append(" |\n");
  for (std::size_t r = 1; r < table.rows.size(); ++r) append_table_row(text, table.rows[r]);
  if (!quoted) {
    out.append(text);
    return;
  }
  // Every line of the table text ends with a LF.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t lf = text.find('\n', start);
    out.append("> ").append(text, start, lf - start).push_back('\n');
    start = lf + 1;
  }
}

// The marker before a block's first line, indentation included.
void append_prefix(std::string& out, const Block& block) {
  if (is_list_kind(block.kind)) {
    // Valid blocks stop at 6; a larger value is not expanded into a huge run of spaces.
    const std::uint64_t indent =
        std::min<std::uint64_t>(unsigned_property(block.properties, "indent").value_or(0), 6);
    out.append(static_cast<std::size_t>(indent) * 2, ' ');
  }
  switch (block.kind) {
    case BlockKind::Heading1:
    case BlockKind::Heading2:
    case BlockKind::Heading3:
    case BlockKind::Heading4:
    case BlockKind::Heading5:
    case BlockKind::Heading6:
      out.append(static_cast<std::size_t>(block.kind) -
                     static_cast<std::size_t>(BlockKind::Heading1) + 1,
                 '#');
      out.push_back(' ');
      break;
    case BlockKind::UnorderedListItem:
      out.append("- ");
      break;
    case BlockKind::OrderedListItem:
      out.append(std::to_string(unsigned_property(block.properties, "ordinal").value_or(1)));
      out.append(". ");
      break;
    case BlockKind::Todo:
      out.append(true_property(block.properties, "checked") ? "- [x] " : "- [ ] ");
      break;
    case BlockKind::Quote:
      out.append("> ");
      break;
    default:
      break;
  }
}

void append_block(std::string& out, const Block& block) {
  if (block.body) {
    if (const auto* table = std::get_if<TableContent>(&*block.body)) {
      append_table(out, *table, true_property(block.properties, "quoted"));
      return;
    }
    if (const auto* code = std::get_if<CodeContent>(&*block.body)) {
      out.append("```").append(code->language).append("\n");
      out.append(code->text).append("\n```\n");
      return;
    }
  }
  if (block.kind == BlockKind::ThematicBreak) {
    out.append("---\n");
    return;
  }
  append_prefix(out, block);
  const auto* inlines = block.body ? std::get_if<InlineContent>(&*block.body) : nullptr;
  if (inlines != nullptr) {
    append_inline_markdown(out, inlines->inlines);
  } else {
    out.append(block.markdown_source ? *block.markdown_source : block.content);
  }
  out.push_back('\n');
}

}  // namespace

void write_link_markdown(std::string& out, const InlineNode& node) {
  const std::string* destination = nullptr;
  const std::string* title = nullptr;
  if (const auto* link = std::get_if<InlineLink>(&node.node)) {
    destination = &link->destination;
    title = &link->title;
  } else if (const auto* image = std::get_if<InlineImage>(&node.node)) {
    out.push_back('!');
    destination = &image->destination;
    title = &image->title;
  } else {
    return;
  }
  out.push_back('[');
  append_inline_markdown(out, node.children);
  out.append("](").append(*destination);
  if (!title->empty()) out.append(" \"").append(*title).append("\"");
  out.push_back(')');
}

void append_inline_markdown(std::string& out, std::span<const InlineNode> nodes) {
  for (const InlineNode& node : nodes) {
    switch (inline_kind_of(node.node)) {
      case InlineKind::Text:
        out.append(std::get<InlineText>(node.node).text);
        break;
      case InlineKind::Strong:
        out.append("**");
        append_inline_markdown(out, node.children);
        out.append("**");
        break;
      case InlineKind::Emphasis:
        out.push_back('*');
        append_inline_markdown(out, node.children);
        out.push_back('*');
        break;
      case InlineKind::Strikethrough:
        out.append("~~");
        append_inline_markdown(out, node.children);
        out.append("~~");
        break;
      case InlineKind::Link:
      case InlineKind::Image:
        write_link_markdown(out, node);
        break;
      case InlineKind::InlineCode:
        out.push_back('`');
        out.append(std::get<InlineCode>(node.node).code);
        out.push_back('`');
        break;
      case InlineKind::SoftBreak:
        out.push_back('\n');
        break;
      case InlineKind::InlineMath:
        out.push_back('$');
        out.append(std::get<InlineMath>(node.node).source);
        out.push_back('$');
        break;
      case InlineKind::RawExtension:
        out.append(std::get<InlineRawExtension>(node.node).source);
        break;
    }
  }
}

std::string render_inline_markdown(std::span<const InlineNode> nodes) {
  std::string out;
  append_inline_markdown(out, nodes);
  return out;
}

std::string render_table_row(std::span<const TableCell> row) {
  std::string out;
  append_table_row(out, row);
  return out;
}

std::string render_blocks_markdown(std::span<const Block> blocks) {
  std::string out;
  for (const Block& block : blocks) {
    append_block(out, block);
    if (!out.ends_with('\n')) out.push_back('\n');
    if (!out.ends_with("\n\n")) out.push_back('\n');
  }
  return out;
}

}  // namespace orbel::core
