// The block parser: our own line rules, one block at a time, each made by `new_block`.

#include <algorithm>
#include <cstdint>
#include <utility>

#include "orbel/core/document/block.hpp"
#include "orbel/core/document/block_validation.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "orbel/core/markdown/markdown_events.hpp"
#include "orbel/core/base/text.hpp"

namespace orbel::core {
namespace {

// An opening code fence as CommonMark has it: up to three spaces, then three or more backticks
// or tildes; a backtick fence's info string holds no backtick.
struct Fence {
  char marker = '`';
  std::size_t length = 0;  // of the run of markers
  std::size_t indent = 0;  // spaces before it
  std::string_view info;   // the rest of the line, untrimmed
};

std::optional<Fence> opening_fence(std::string_view line_text) {
  std::size_t indent = 0;
  while (indent < line_text.size() && indent < 4 && line_text[indent] == ' ') ++indent;
  if (indent > 3 || indent >= line_text.size()) return std::nullopt;
  const char marker = line_text[indent];
  if (marker != '`' && marker != '~') return std::nullopt;
  std::size_t end = indent;
  while (end < line_text.size() && line_text[end] == marker) ++end;
  if (end - indent < 3) return std::nullopt;
  const std::string_view info = line_text.substr(end);
  if (marker == '`' && info.find('`') != std::string_view::npos) return std::nullopt;
  return Fence{marker, end - indent, indent, info};
}

// A line that closes `fence`: up to three spaces, a run of its marker at least as long, then
// nothing but spaces and tabs.
bool closes_fence(std::string_view line_text, const Fence& fence) {
  std::size_t k = 0;
  while (k < line_text.size() && k < 4 && line_text[k] == ' ') ++k;
  if (k > 3) return false;
  const std::size_t run_start = k;
  while (k < line_text.size() && line_text[k] == fence.marker) ++k;
  if (k - run_start < fence.length) return false;
  return line_text.find_first_not_of(" \t", k) == std::string_view::npos;
}

bool is_fence_line(std::string_view line_text) { return opening_fence(line_text).has_value(); }

// Removes a quote marker ("> " or ">") from the front; nothing when the text has none.
std::optional<std::string_view> strip_quote_marker(std::string_view text) {
  if (text.starts_with("> ")) return text.substr(2);
  if (text.starts_with(">")) return text.substr(1);
  return std::nullopt;
}

// A cheap refusal before splitting: a delimiter line holds no ASCII byte but "|", ":", "-" and
// blanks. Non-ASCII bytes are left to the full check (some are White_Space).
bool may_be_delimiter_line(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) continue;
    switch (c) {
      case '|': case ':': case '-': case ' ': case '\t': case '\n': case '\v': case '\f':
      case '\r':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// The alignment of a delimiter cell (already trimmed), or nothing when it is no delimiter: what
// remains after removing every ":" at both ends and trimming must be at least three "-".
std::optional<TableAlignment> delimiter_alignment(std::string_view cell) {
  std::string_view inner = cell;
  while (inner.starts_with(':')) inner.remove_prefix(1);
  while (inner.ends_with(':')) inner.remove_suffix(1);
  inner = trim_white_space(inner);
  if (inner.size() < 3 || inner.find_first_not_of('-') != std::string_view::npos)
    return std::nullopt;
  const bool left = cell.starts_with(':');
  const bool right = cell.ends_with(':');
  if (left && right) return TableAlignment::Center;
  if (left) return TableAlignment::Left;
  if (right) return TableAlignment::Right;
  return TableAlignment::None;
}

class BlockParser {
 public:
  BlockParser(std::string_view text, const MarkdownOptions& options)
      : text_(text), options_(options), lines_(split_markdown_lines(text)) {
    texts_.reserve(lines_.size());
    for (const std::string_view line : lines_) texts_.push_back(markdown_line_text(line));
  }

  std::expected<std::vector<Block>, DomainError> run() {
    // A first pass finds where the blocks are, without parsing their inlines: it counts them,
    // so that the result is allocated once, and gathers the link reference definitions (which
    // need "]:"), since a reference link resolves against every definition of the text,
    // wherever it stands.
    collecting_ = true;
    gathering_ = text_.find("]:") != std::string_view::npos;
    ORBEL_TRY(pass());
    collecting_ = false;
    blocks_.reserve(counted_);
    ORBEL_TRY(pass());
    if (blocks_.empty()) {
      auto empty = ORBEL_TRY(new_block(BlockContent{}));
      blocks_.push_back(std::move(empty));
    }
    return std::move(blocks_);
  }

 private:
  std::expected<void, DomainError> pass() {
    const std::size_t n = lines_.size();
    std::size_t i = 0;
    while (i < n) {
      if (is_blank(texts_[i])) {
        ++i;
        continue;
      }
      std::expected<std::size_t, DomainError> next = std::size_t{0};
      std::optional<ClassifiedLine> classified;
      // The fence goes before the table: a code block whose first line is "---" must not be
      // read as a one-column table headed by the fence line.
      if (is_fence_line(texts_[i])) {
        next = code_block(i);
      } else if (auto table = options_.tables && i + 1 < n ? try_table(i) : std::nullopt) {
        next = std::move(*table);
      } else if (is_thematic_break_line(texts_[i])) {
        next = thematic_break(i);
      } else if ((classified = classify_block_line(texts_[i]))) {
        next = one_line_block(i, std::move(*classified));
      } else {
        next = paragraph(i);
      }
      if (!next) return std::unexpected(std::move(next.error()));
      i = *next;
    }
    return {};
  }

  // The input lines [from, to) exactly as they stood.
  std::string_view raw(std::size_t from, std::size_t to) const {
    if (from >= to) return {};
    const char* first = lines_[from].data();
    const char* last = lines_[to - 1].data() + lines_[to - 1].size();
    return text_.substr(static_cast<std::size_t>(first - text_.data()),
                        static_cast<std::size_t>(last - first));
  }

  std::expected<std::size_t, DomainError> emit(BlockContent content, std::size_t next) {
    if (collecting_) {
      ++counted_;
      return next;
    }
    auto block = ORBEL_TRY(new_block(std::move(content)));
    blocks_.push_back(std::move(block));
    return next;
  }

  std::expected<std::size_t, DomainError> code_block(std::size_t i) {
    const Fence fence = *opening_fence(texts_[i]);
    std::size_t j = i + 1;
    while (j < lines_.size() && !closes_fence(texts_[j], fence)) ++j;
    const std::size_t end = j < lines_.size() ? j + 1 : j;  // through the closing fence
    if (collecting_) return emit({}, end);
    const std::string language(trim_white_space(fence.info));
    std::string code;
    if (fence.indent == 0) {
      code = raw(i + 1, j);
    } else {
      // An indented fence takes up to as many spaces off every line of its code.
      for (std::size_t k = i + 1; k < j; ++k) {
        std::string_view line = lines_[k];
        for (std::size_t s = 0; s < fence.indent && line.starts_with(' '); ++s)
          line.remove_prefix(1);
        code.append(line);
      }
    }
    if (code.ends_with('\n')) code.pop_back();  // a CR before it stays

    BlockContent content;
    content.kind = BlockKind::CodeBlock;
    content.content = std::move(code);
    content.properties.insert_or_assign("language", language);
    content.original_markdown = std::string(raw(i, end));
    content.markdown_source = content.content;
    content.body = CodeContent{content.content, language};
    return emit(std::move(content), end);
  }

  // The table at line i, or nothing when lines i and i + 1 do not start one. A failed inline
  // parse of a cell is a table that ends the whole parse.
  std::optional<std::expected<std::size_t, DomainError>> try_table(std::size_t i) {
    std::string_view header = texts_[i];
    std::string_view delimiter = texts_[i + 1];
    const auto quoted_header = strip_quote_marker(header);
    const bool quoted = quoted_header.has_value();
    if (quoted) {
      header = *quoted_header;
      const auto quoted_delimiter = strip_quote_marker(delimiter);
      if (!quoted_delimiter) return std::nullopt;
      delimiter = *quoted_delimiter;
    } else if (delimiter.starts_with('>')) {
      return std::nullopt;
    }
    if (!may_be_delimiter_line(delimiter)) return std::nullopt;

    TableContent table;
    for (const std::string& cell : split_table_cells(delimiter)) {
      const auto alignment = delimiter_alignment(cell);
      if (!alignment) return std::nullopt;
      table.alignments.push_back(*alignment);
    }
    std::vector<std::string> header_cells = split_table_cells(header);
    const std::size_t columns = table.alignments.size();
    if (header_cells.size() != columns) return std::nullopt;

    if (collecting_) {
      std::size_t j = i + 2;
      for (; j < lines_.size(); ++j) {
        std::string_view row = texts_[j];
        if (quoted) {
          const auto unmarked = strip_quote_marker(row);
          if (!unmarked) break;
          row = *unmarked;
        } else if (row.starts_with('>')) {
          break;
        }
        if (is_blank(row) || row.find('|') == std::string_view::npos) break;
        if (split_table_cells(row).size() != columns) break;
      }
      return emit({}, skip_blank_lines(lines_, j));
    }

    std::string quoted_source;  // the unmarked line texts of a quoted table, joined by LF
    if (quoted) {
      quoted_source.append(header).append("\n").append(delimiter);
    }
    auto header_row = ORBEL_TRY(parse_row(header_cells));
    table.rows.push_back(std::move(header_row));

    std::size_t j = i + 2;
    for (; j < lines_.size(); ++j) {
      std::string_view row = texts_[j];
      if (quoted) {
        const auto unmarked = strip_quote_marker(row);
        if (!unmarked) break;
        row = *unmarked;
      } else if (row.starts_with('>')) {
        break;
      }
      if (is_blank(row) || row.find('|') == std::string_view::npos) break;
      std::vector<std::string> cells = split_table_cells(row);
      if (cells.size() != columns) break;
      auto parsed = ORBEL_TRY(parse_row(cells));
      table.rows.push_back(std::move(parsed));
      if (quoted) quoted_source.append("\n").append(row);
    }
    const std::size_t end = skip_blank_lines(lines_, j);

    BlockContent content;
    content.kind = BlockKind::Table;
    if (quoted) content.properties.insert_or_assign("quoted", true);
    content.original_markdown = std::string(raw(i, end));
    content.markdown_source =
        quoted ? std::move(quoted_source)
               : std::string(trim_end_white_space(*content.original_markdown));
    BlockBody body = std::move(table);
    content.content = block_plain_text(body);
    content.body = std::move(body);
    return emit(std::move(content), end);
  }

  // Every cell's inline nodes; their ranges count bytes of the cell's own text.
  std::expected<std::vector<TableCell>, DomainError> parse_row(
      const std::vector<std::string>& cells) {
    std::vector<TableCell> row;
    row.reserve(cells.size());
    for (const std::string& cell : cells) {
      auto nodes = ORBEL_TRY(scan_markdown_events(cell, options_, &references_, false));
      row.push_back(TableCell{std::move(nodes)});
    }
    return row;
  }

  std::expected<std::size_t, DomainError> thematic_break(std::size_t i) {
    BlockContent content;
    content.kind = BlockKind::ThematicBreak;
    const std::size_t end = skip_blank_lines(lines_, i + 1);
    content.original_markdown = std::string(raw(i, end));
    content.markdown_source = std::string(texts_[i]);
    return emit(std::move(content), end);
  }

  std::expected<std::size_t, DomainError> one_line_block(std::size_t i, ClassifiedLine line) {
    if (collecting_) {
      if (gathering_ && kind_may_hold_definitions(line.kind)) references_.collect(line.text);
      return emit({}, skip_blank_lines(lines_, i + 1));
    }
    auto content = ORBEL_TRY(inline_markdown_content(line.kind, line.text, options_, &references_));
    content.properties = std::move(line.properties);
    const std::size_t end = skip_blank_lines(lines_, i + 1);
    content.original_markdown = std::string(raw(i, end));
    return emit(std::move(content), end);
  }

  std::expected<std::size_t, DomainError> paragraph(std::size_t i) {
    std::size_t j = i + 1;
    while (j < lines_.size()) {
      const std::string_view t = texts_[j];
      if (is_blank(t) || is_fence_line(t) || is_thematic_break_line(t) || classify_block_line(t))
        break;
      ++j;
    }
    // Only a paragraph that begins with "[" can begin with a definition.
    if (collecting_ &&
        (!gathering_ || texts_[i].find_first_not_of(" \t") != texts_[i].find('['))) {
      return emit({}, skip_blank_lines(lines_, j));
    }
    std::string markdown;
    for (std::size_t k = i; k < j; ++k) {
      if (k > i) markdown.push_back('\n');
      markdown.append(texts_[k]);
    }
    if (collecting_) {
      references_.collect(markdown);
      return emit({}, skip_blank_lines(lines_, j));
    }
    auto content =
        ORBEL_TRY(inline_markdown_content(BlockKind::Paragraph, markdown, options_, &references_));
    const std::size_t end = skip_blank_lines(lines_, j);
    content.original_markdown = std::string(raw(i, end));
    return emit(std::move(content), end);
  }

  std::string_view text_;
  const MarkdownOptions& options_;
  std::vector<std::string_view> lines_;
  std::vector<std::string_view> texts_;  // the text of each line
  std::vector<Block> blocks_;
  MarkdownReferenceDefinitions references_{text_.size()};
  bool collecting_ = false;  // the first pass: where the blocks are, no inline parse
  bool gathering_ = false;   // the first pass gathers definitions
  std::size_t counted_ = 0;  // blocks the first pass found
};

}  // namespace

std::vector<std::string_view> split_markdown_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::string_view markdown_line_text(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::size_t skip_blank_lines(std::span<const std::string_view> lines, std::size_t from) {
  while (from < lines.size() && is_blank(markdown_line_text(lines[from]))) ++from;
  return from;
}

bool is_thematic_break_line(std::string_view line_text) {
  const std::string_view t = trim_white_space(line_text);
  if (t.empty()) return false;
  const char c = t.front();
  if (c != '*' && c != '-' && c != '_') return false;
  std::size_t count = 0;
  for (std::size_t k = 0; k < t.size();) {
    if (t[k] == c) {
      ++count;
      ++k;
      continue;
    }
    const auto scalar = decode_utf8_at(t, k);
    if (!scalar || !is_white_space(scalar->scalar)) return false;
    k += scalar->length;
  }
  return count >= 3;
}

std::optional<ClassifiedLine> classify_block_line(std::string_view line_text) {
  // Headings, at column 0: one to six "#" and a space.
  const std::size_t hashes = line_text.find_first_not_of('#');
  if (hashes >= 1 && hashes <= 6 && line_text[hashes] == ' ') {
    return ClassifiedLine{line_text.substr(hashes + 1),
                          static_cast<BlockKind>(static_cast<int>(BlockKind::Heading1) +
                                                 static_cast<int>(hashes) - 1),
                          {}};
  }

  std::size_t spaces = line_text.find_first_not_of(' ');
  if (spaces == std::string_view::npos) spaces = line_text.size();
  const std::string_view rest = line_text.substr(spaces);
  const std::uint64_t level = std::min<std::uint64_t>(spaces / 2, 6);
  auto list_item = [level](std::string_view text, BlockKind kind, JsonObject properties) {
    if (level >= 1) properties.insert_or_assign("indent", level);
    return ClassifiedLine{text, kind, std::move(properties)};
  };

  if (rest.starts_with("- [ ] ") || rest.starts_with("- [x] ") || rest.starts_with("- [X] ")) {
    return list_item(rest.substr(6), BlockKind::Todo, JsonObject{{"checked", rest[3] != ' '}});
  }
  // Quotes are tested on the whole text: an indented "> x" is none.
  if (line_text == ">") return ClassifiedLine{line_text.substr(1), BlockKind::Quote, {}};
  if (line_text.starts_with("> ")) return ClassifiedLine{line_text.substr(2), BlockKind::Quote, {}};
  if (rest.starts_with("- ") || rest.starts_with("* ") || rest.starts_with("+ "))
    return list_item(rest.substr(2), BlockKind::UnorderedListItem, {});

  const std::size_t dot = rest.find(". ");
  if (dot != std::string_view::npos && dot >= 1 &&
      rest.substr(0, dot).find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t ordinal = 0;
    bool fits = true;
    for (const char digit : rest.substr(0, dot)) {
      const auto d = static_cast<std::uint64_t>(digit - '0');
      if (ordinal > (UINT64_MAX - d) / 10) {
        fits = false;
        break;
      }
      ordinal = ordinal * 10 + d;
    }
    return list_item(rest.substr(dot + 2), BlockKind::OrderedListItem,
                     JsonObject{{"ordinal", fits ? ordinal : std::uint64_t{1}}});
  }
  return std::nullopt;
}

std::vector<std::string> split_table_cells(std::string_view line_text) {
  std::string_view t = trim_white_space(line_text);
  while (t.starts_with('|')) t.remove_prefix(1);
  while (t.ends_with('|')) t.remove_suffix(1);

  std::vector<std::string> cells;
  std::string cell;
  auto finish = [&] {
    cells.emplace_back(trim_white_space(cell));
    cell.clear();
  };
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (t[k] == '|') {
      finish();
    } else if (t[k] == '\\' && k + 1 < t.size() && t[k + 1] == '|') {
      cell.push_back('|');
      ++k;
    } else {
      cell.push_back(t[k]);  // a lone backslash too; the next character is read afresh
    }
  }
  finish();
  return cells;
}

std::expected<std::vector<Block>, DomainError> parse_block_lines(std::string_view text,
                                                                 const MarkdownOptions& options) {
  return BlockParser(text, options).run();
}

std::expected<std::vector<Block>, DomainError> parse_markdown_blocks(std::string_view text) {
  return parse_block_lines(text, MarkdownOptions{});
}

}  // namespace orbel::core
