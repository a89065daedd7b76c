// Blocks back to Markdown, from their structure; the block parser reads every marker written
// here.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <variant>
#include <vector>

#include "orbel/core/base/text.hpp"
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

void append_cell_markdown(std::string& out, std::span<const InlineNode> nodes);

void append_table_row(std::string& out, std::span<const TableCell> row) {
  out.append("| ");
  std::string cell_text;
  for (std::size_t k = 0; k < row.size(); ++k) {
    if (k > 0) out.append(" | ");
    cell_text.clear();
    append_cell_markdown(cell_text, row[k].inlines);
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

// A fence longer than any run of its character inside the code, so that no code line closes
// it; tildes when the language holds a backtick, which a backtick fence cannot carry. The
// language's line endings are written as spaces: the fence line is one line.
void append_code_block(std::string& out, const CodeContent& code) {
  const char marker = code.language.find('`') == std::string::npos ? '`' : '~';
  std::size_t longest = 0;
  for (std::size_t k = 0; k < code.text.size();) {
    if (code.text[k] != marker) {
      ++k;
      continue;
    }
    const std::size_t run = k;
    while (k < code.text.size() && code.text[k] == marker) ++k;
    longest = std::max(longest, k - run);
  }
  const std::string fence(std::max<std::size_t>(3, longest + 1), marker);
  out.append(fence);
  for (const char c : code.language) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  out.push_back('\n');
  out.append(code.text).append("\n").append(fence).append("\n");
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
      append_code_block(out, *code);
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

// Literal text is escaped where a reader would otherwise take it for markup, so that reading a
// rendering gives back the same nodes: the characters of emphasis, code, links and escapes, "<"
// before what could be a tag or an autolink, "&" before what could be an entity, and at the
// start of a line whatever our line rules or CommonMark would read as a block marker.
namespace {

bool is_ascii_punctuation(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 0x21 && u <= 0x2F) || (u >= 0x3A && u <= 0x40) || (u >= 0x5B && u <= 0x60) ||
         (u >= 0x7B && u <= 0x7E);
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "&name;" or "&#digits;" or "&#xhex;" starts at text[k] (text[k] == '&').
bool looks_like_entity(std::string_view text, std::size_t k) {
  std::size_t p = k + 1;
  if (p < text.size() && text[p] == '#') ++p;
  const std::size_t run = p;
  while (p < text.size() && p - run < 32 && is_ascii_alnum(text[p])) ++p;
  return p > run && p < text.size() && text[p] == ';';
}

class InlineWriter {
 public:
  InlineWriter(std::string& out, bool line_start)
      : out_(out), line_start_(line_start), mark_(out.size()) {}

  // Spaces before a line ending are dropped by every reader: they are not written, so that
  // the rendering reads back to itself (unless a backslash before them would make a break).
  void drop_trailing_spaces() {
    std::size_t end = out_.size();
    while (end > mark_ && out_[end - 1] == ' ') --end;
    if (end < out_.size() && (end == mark_ || out_[end - 1] != '\\')) out_.resize(end);
  }

  void nodes(std::span<const InlineNode> list) {
    for (const InlineNode& node : list) this->node(node);
  }

  void link(const InlineNode& node) {
    const std::string* destination = nullptr;
    const std::string* title = nullptr;
    if (const auto* link = std::get_if<InlineLink>(&node.node)) {
      destination = &link->destination;
      title = &link->title;
    } else if (const auto* image = std::get_if<InlineImage>(&node.node)) {
      put('!');
      destination = &image->destination;
      title = &image->title;
    } else {
      return;
    }
    put('[');
    nodes(node.children);
    out_.append("](");
    write_destination(*destination);
    if (!title->empty()) {
      out_.append(" \"");
      for (std::size_t k = 0; k < title->size(); ++k) {
        const char c = (*title)[k];
        if (c == '"' || c == '\\' || (c == '&' && looks_like_entity(*title, k)))
          out_.push_back('\\');
        out_.push_back(c);
      }
      out_.push_back('"');
    }
    out_.push_back(')');
  }

 private:
  void put(char c) {
    out_.push_back(c);
    line_start_ = c == '\n';
  }
  void put(std::string_view s) {
    if (s.empty()) return;
    out_.append(s);
    line_start_ = s.back() == '\n';
  }

  void node(const InlineNode& node) {
    switch (inline_kind_of(node.node)) {
      case InlineKind::Text:
        text(std::get<InlineText>(node.node).text);
        break;
      case InlineKind::Strong:
        put("**");
        nodes(node.children);
        put("**");
        break;
      case InlineKind::Emphasis:
        put('*');
        nodes(node.children);
        put('*');
        break;
      case InlineKind::Strikethrough:
        put("~~");
        nodes(node.children);
        put("~~");
        break;
      case InlineKind::Link:
      case InlineKind::Image:
        link(node);
        break;
      case InlineKind::InlineCode:
        code(std::get<InlineCode>(node.node).code);
        break;
      case InlineKind::SoftBreak:
        drop_trailing_spaces();
        put('\n');
        break;
      case InlineKind::InlineMath:
        put('$');
        out_.append(std::get<InlineMath>(node.node).source);
        put('$');
        break;
      case InlineKind::RawExtension:
        put(std::get<InlineRawExtension>(node.node).source);
        break;
    }
  }

  // A code span: the shortest backtick run the code lacks, so that a span begins a line with
  // three or more backticks (which commonmark.js takes for a fence when a U+2028 or U+2029 hides
  // the backticks after it) only when the code holds runs of one and two; and a space inside
  // each end when the code begins or ends with a backtick or would lose a space at both ends. A
  // line ending is written as the space every reader reads it as, so that no line starts inside.
  void code(std::string_view code) {
    std::vector<bool> held;  // by run length
    for (std::size_t k = 0; k < code.size();) {
      const std::size_t run = k;
      while (k < code.size() && code[k] == '`') ++k;
      if (k == run) {
        ++k;
        continue;
      }
      if (held.size() <= k - run) held.resize(k - run + 1);
      held[k - run] = true;
    }
    std::size_t length = 1;
    while (length < held.size() && held[length]) ++length;
    const bool all_spaces = code.find_first_not_of(" \n\r") == std::string_view::npos;
    const auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r'; };
    const bool pad = !code.empty() && (code.front() == '`' || code.back() == '`' ||
                                       (!all_spaces && space(code.front()) && space(code.back())));
    const std::string fence(length, '`');
    out_.append(fence);
    if (pad) out_.push_back(' ');
    for (std::size_t k = 0; k < code.size(); ++k) {
      if (code[k] == '\r' && k + 1 < code.size() && code[k + 1] == '\n') continue;  // one ending
      out_.push_back(space(code[k]) ? ' ' : code[k]);
    }
    if (pad) out_.push_back(' ');
    put(fence);
  }

  void write_destination(std::string_view destination) {
    bool plain = true;
    int depth = 0;
    for (std::size_t k = 0; k < destination.size() && plain; ++k) {
      const char c = destination[k];
      const auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u == 0x7F || c == '<' || c == '>' || c == '\\' ||
          (c == '&' && looks_like_entity(destination, k))) {
        plain = false;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        plain = --depth >= 0;
      }
    }
    if (plain && depth == 0) {
      out_.append(destination);
      return;
    }
    out_.push_back('<');
    for (std::size_t k = 0; k < destination.size(); ++k) {
      const char c = destination[k];
      if (c == '<' || c == '>' || c == '\\' || (c == '&' && looks_like_entity(destination, k)))
        out_.push_back('\\');
      out_.push_back(c);
    }
    out_.push_back('>');
  }

  // Literal text, escaped where a reader would take it for markup.
  void text(std::string_view text) {
    for (std::size_t k = 0; k < text.size(); ++k) {
      const char c = text[k];
      const char prev = k > 0 ? text[k - 1] : '\0';
      const char next = k + 1 < text.size() ? text[k + 1] : '\0';
      bool escape = false;
      if (line_start_) {
        line_start_ = false;
        // A line of nothing but White_Space (U+00A0, say) would read as a blank line.
        if (static_cast<unsigned char>(c) >= 0x80) {
          const auto scalar = decode_utf8_at(text, k);
          if (scalar && is_white_space(scalar->scalar)) {
            char reference[16];
            std::snprintf(reference, sizeof reference, "&#x%X;",
                          static_cast<unsigned>(scalar->scalar));
            out_.append(reference);
            k += scalar->length - 1;
            continue;
          }
        }
        if (c == '#' || c == '>' || c == '-' || c == '+' || c == '=' || c == '|' || c == ':') {
          escape = true;
        } else if (c >= '0' && c <= '9') {
          // "1. " or "1) " would start an ordered list item: escape the "." or ")".
          std::size_t q = k;
          while (q < text.size() && text[q] >= '0' && text[q] <= '9') ++q;
          out_.append(text.substr(k, q - k));
          k = q - 1;
          if (q < text.size() && (text[q] == '.' || text[q] == ')')) {
            out_.push_back('\\');
            out_.push_back(text[q]);
            k = q;
          }
          continue;
        }
      }
      switch (c) {
        case '*':
        case '`':
        case '[':
        case ']':
          escape = true;
          break;
        case '\\':
          escape = next == '\0' || is_ascii_punctuation(next);
          break;
        case '_':
          escape = !(is_ascii_alnum(prev) && is_ascii_alnum(next));
          break;
        case '~':
          escape = prev == '~' || next == '~' || prev == '\0' || next == '\0';
          break;
        case '<':
          // A tag, a comment or an autolink (an email one may begin with almost anything).
          escape = next != ' ' && next != '\t';
          break;
        case '&':
          escape = looks_like_entity(text, k);
          break;
        case '\n':
          out_.push_back(c);
          line_start_ = true;
          continue;
        default:
          break;
      }
      if (escape) out_.push_back('\\');
      out_.push_back(c);
    }
  }

  std::string& out_;
  bool line_start_;
  std::size_t mark_;  // where this writer began: what stands before is not its to change
};

void append_cell_markdown(std::string& out, std::span<const InlineNode> nodes) {
  InlineWriter(out, false).nodes(nodes);
}

}  // namespace

void write_link_markdown(std::string& out, const InlineNode& node) {
  InlineWriter(out, false).link(node);
}

void append_inline_markdown(std::string& out, std::span<const InlineNode> nodes) {
  InlineWriter writer(out, true);
  writer.nodes(nodes);
  writer.drop_trailing_spaces();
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
