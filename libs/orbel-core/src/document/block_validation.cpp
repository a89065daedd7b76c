// Block validation and the plain-text projection.

#include "orbel/core/document/block_validation.hpp"

#include <algorithm>
#include <variant>

namespace orbel::core {

namespace {

// Checks that a block's fields agree with each other and stay within size and nesting limits, and
// derives the plain text of a structured body. Both validate_block_content overloads hand their
// fields to validate_fields, which returns at the first failed check. A block's content must equal
// block_plain_text of its body, so the separators that projection inserts are part of what makes a
// block valid. The depth functions stop early once a cap is passed, and validation runs them
// before the projection, whose recursion has no limit of its own.
constexpr std::string_view kKindMismatch = "structured Block body does not match its Block kind";

// Merges several lambdas into one callable for std::visit by inheriting from each and pulling
// their call operators into one overload set. A variant alternative that no lambda accepts is a
// compile error, unless a generic lambda catches it.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// JSON nesting depths of the written forms, each exact while it is at most `budget` and some
// value above `budget` otherwise, so that the walk never descends more than `budget` levels.
// A node is an object holding its kind and range objects (2 levels for a leaf) and, when it has
// children, their array; a list is an array around its nodes.
std::size_t inline_list_depth(std::span<const InlineNode> nodes, std::size_t budget);

std::size_t inline_node_depth(const InlineNode& node, std::size_t budget) {
  // Even a leaf takes 2 levels, so a smaller budget is already exceeded.
  if (budget < 2) return budget + 1;
  if (node.children.empty()) return 2;
  // One level for the node plus its children's array: a node with a single leaf child is 1 + (1 +
  // 2) = 4 deep.
  return 1 + inline_list_depth(node.children, budget - 1);
}

std::size_t inline_list_depth(std::span<const InlineNode> nodes, std::size_t budget) {
  if (budget < 1) return budget + 1;
  std::size_t deepest = 0;
  for (const InlineNode& node : nodes) {
    // Each list and each node hands on one level less than it received, which is what bounds the
    // recursion.
    deepest = std::max(deepest, inline_node_depth(node, budget - 1));
    // One node over the budget settles the answer, so its siblings need no walk.
    if (deepest > budget - 1) break;
  }
  // An empty list still counts as 1 level, for the array itself.
  return 1 + deepest;
}

// Lists the kinds that refuse inline content, so a newly added kind accepts it unless it is named
// here.
bool kind_allows_inline(BlockKind kind) {
  return kind != BlockKind::CodeBlock && kind != BlockKind::Table &&
         kind != BlockKind::ThematicBreak;
}

// Picks the kinds whose "indent" property is checked. Other kinds may carry any value under that
// name.
bool is_list_kind(BlockKind kind) {
  return kind == BlockKind::UnorderedListItem || kind == BlockKind::OrderedListItem ||
         kind == BlockKind::Todo;
}

// Wraps a message as an invalid-block error, so that each check can refuse in a single return.
std::expected<void, DomainError> refuse(std::string_view message) {
  return std::unexpected(DomainError::invalid_block(std::string(message)));
}

// The checks of `validate_block_content` over the fields of a content or a block.
std::expected<void, DomainError> validate_fields(BlockKind kind, const std::string& content,
                                                 const JsonObject& properties,
                                                 const std::optional<std::string>& original,
                                                 const std::optional<std::string>& source,
                                                 const std::optional<BlockBody>& body) {
  // The limits count bytes, not characters, and a size exactly at the limit passes.
  if (content.size() > kMaxBlockContentBytes) {
    return refuse("content exceeds the one MiB block limit");
  }
  // An absent fragment passes, here and in the next check.
  if (original && original->size() > kMaxOriginalMarkdownBytes) {
    return refuse("original Markdown fragment is too large");
  }
  if (source && source->size() > kMaxMarkdownSourceBytes) {
    return refuse("canonical Markdown source is too large");
  }
  // Depth first, so that no deeper walk below meets an unbounded tree.
  if (body && block_body_json_depth(*body) > kMaxBlockJsonDepth) {
    return refuse("structured Block body is nested too deeply");
  }
  // Relies on the default cap being at least kMaxBlockJsonDepth, because the walk stops at its cap
  // and a lower one could hide deeper nesting.
  if (json_object_depth(properties) > kMaxBlockJsonDepth) {
    return refuse("Block properties are nested too deeply");
  }
  if (body) {
    // The text is derived again and compared byte by byte, so a change to the body without the
    // same change to content is refused, and the other way round.
    if (block_plain_text(*body) != content) {
      return refuse("structured Block body does not match its plain-text projection");
    }
    auto checked = std::visit(
        Overloaded{
            [&](const InlineContent&) -> std::expected<void, DomainError> {
              // Paragraph-like and list kinds may carry an inline body, and so may any kind that
              // kind_allows_inline does not exclude.
              if (!kind_allows_inline(kind)) return refuse(kKindMismatch);
              return {};
            },
            [&](const CodeContent& code) -> std::expected<void, DomainError> {
              if (kind != BlockKind::CodeBlock) return refuse(kKindMismatch);
              // Only a string property is compared here. A missing one passes, and one of another
              // type is left to the codeBlock check further down, which refuses it.
              const JsonValue* language = properties.find("language");
              if (language && language->is_string() && language->as_string() != code.language) {
                return refuse("code body language must match codeBlock.language");
              }
              return {};
            },
            [&](const TableContent& table) -> std::expected<void, DomainError> {
              if (kind != BlockKind::Table) return refuse(kKindMismatch);
              // Empty rows must be ruled out first, since all_of is true for an empty range. With
              // 2 alignments, every row needs exactly 2 cells.
              bool shaped = !table.alignments.empty() && !table.rows.empty() &&
                            std::all_of(table.rows.begin(), table.rows.end(), [&](const auto& row) {
                              return row.size() == table.alignments.size();
                            });
              if (!shaped) {
                return refuse("table rows must be non-empty and match the alignment column count");
              }
              return {};
            },
            [&](const MathContent&) -> std::expected<void, DomainError> {
              // A math body is refused for every kind, while the raw body below is accepted for
              // every kind.
              return refuse(kKindMismatch);
            },
            [&](const RawContent&) -> std::expected<void, DomainError> { return {}; },
        },
        *body);
    if (!checked) return checked;
  }
  if (is_list_kind(kind)) {
    // A missing indent is accepted, so code that reads it must cope with its absence.
    if (const JsonValue* indent = properties.find("indent")) {
      const JsonNumber* number = indent->if_number();
      // The kind is tested before unsigned_value is read. A negative number is refused by that
      // test, 6 passes and 7 does not.
      if (!number || number->kind() != JsonNumber::Kind::Unsigned || number->unsigned_value() > 6) {
        return refuse("list indent must be an integer from zero through six");
      }
    }
    if (kind == BlockKind::Todo) {
      if (const JsonValue* checked = properties.find("checked"); checked && !checked->is_bool()) {
        return refuse("todo.checked must be a boolean");
      }
    }
  } else if (kind == BlockKind::CodeBlock) {
    // Applies to code blocks without a body too, and refuses the non-string language that the body
    // check let through.
    if (const JsonValue* language = properties.find("language");
        language && !language->is_string()) {
      return refuse("codeBlock.language must be a string");
    }
  }
  return {};
}

}  // namespace

// Both overloads go through the same checks, so content accepted before a block is built is judged
// by the same rules afterwards.
std::expected<void, DomainError> validate_block_content(const BlockContent& content) {
  return validate_fields(content.kind, content.content, content.properties,
                         content.original_markdown, content.markdown_source, content.body);
}

std::expected<void, DomainError> validate_block_content(const Block& block) {
  return validate_fields(block.kind, block.content, block.properties, block.original_markdown,
                         block.markdown_source, block.body);
}

// Appends the text of the nodes in document order. Text, code, math and raw nodes add their own
// string, a soft break adds a line break, and any other node adds only what its children hold. The
// recursion is as deep as the tree, so input from outside needs its depth checked first, as
// validate_fields does.
void append_inline_plain_text(std::string& out, std::span<const InlineNode> nodes) {
  for (const InlineNode& node : nodes) {
    std::visit(Overloaded{
                   [&](const InlineText& text) { out.append(text.text); },
                   [&](const InlineCode& code) { out.append(code.code); },
                   [&](const InlineMath& math) { out.append(math.source); },
                   [&](const InlineRawExtension& raw) { out.append(raw.source); },
                   [&](const InlineSoftBreak&) { out.push_back('\n'); },
                   [&](const auto&) { append_inline_plain_text(out, node.children); },
               },
               node.node);
  }
}

std::string inline_plain_text(std::span<const InlineNode> nodes) {
  std::string out;
  append_inline_plain_text(out, nodes);
  return out;
}

// Code, math and raw bodies are their own plain text. Changing this result for any body makes
// stored blocks with the old content fail validation.
std::string block_plain_text(const BlockBody& body) {
  return std::visit(Overloaded{
                        [](const InlineContent& inline_content) {
                          return inline_plain_text(inline_content.inlines);
                        },
                        [](const CodeContent& code) { return code.text; },
                        [](const MathContent& math) { return math.source; },
                        [](const RawContent& raw) { return raw.source; },
                        [](const TableContent& table) {
                          // Tabs separate cells and line breaks separate rows, with none at the
                          // end: rows (a, b) and (c, d) give "a\tb\nc\td". Cell text goes in
                          // unescaped, so the result cannot always be split back into cells.
                          std::string out;
                          for (std::size_t r = 0; r < table.rows.size(); ++r) {
                            if (r > 0) out.push_back('\n');
                            const auto& row = table.rows[r];
                            for (std::size_t c = 0; c < row.size(); ++c) {
                              if (c > 0) out.push_back('\t');
                              append_inline_plain_text(out, row[c].inlines);
                            }
                          }
                          return out;
                        },
                    },
                    body);
}

// Counts the body object as level 1 and adds its deepest member. Code, math and raw bodies count
// as 1, since they hold no nested array or object.
std::size_t block_body_json_depth(const BlockBody& body, std::size_t cap) {
  if (cap < 1) return cap + 1;
  const std::size_t inner = cap - 1;  // below the body object
  return std::visit(Overloaded{
                        [&](const InlineContent& content) -> std::size_t {
                          return 1 + inline_list_depth(content.inlines, inner);
                        },
                        [&](const TableContent& table) -> std::size_t {
                          // The alignments array is 1 deep; rows hold rows, which hold cell
                          // objects, which hold inline lists.
                          if (inner < 3) return table.rows.empty() ? 2 : cap + 1;
                          // Starts at 1 because the alignments array, like an empty rows array, is
                          // one level deep.
                          std::size_t rows = 1;
                          for (const auto& row : table.rows) {
                            // Starts at 1 for the row's own array, which is there even when the
                            // row has no cells.
                            std::size_t cells = 1;
                            for (const TableCell& cell : row) {
                              // The 2 stands for the row array and the cell object. A cell with
                              // one leaf node has a list of depth 3, so cells = 5, rows = 6 and
                              // the body is 7 deep.
                              cells =
                                  std::max(cells, 2 + inline_list_depth(cell.inlines, inner - 3));
                              // Two more levels, the rows array and the body, are still to be
                              // added, so cells above inner - 1 already means a total above cap.
                              if (cells > inner - 1) break;
                            }
                            rows = std::max(rows, 1 + cells);
                            if (rows > inner) break;
                          }
                          return 1 + rows;
                        },
                        [](const auto&) -> std::size_t { return 1; },
                    },
                    body);
}

// An object is one level deeper than its deepest member, and an empty one is 1 deep: {"a":[1]}
// gives 1 + 1 = 2.
std::size_t json_object_depth(const JsonObject& object, std::size_t cap) {
  if (cap == 0) return 1;
  std::size_t deepest = 0;
  for (const JsonMember& member : object) {
    deepest = std::max(deepest, json_value_depth(member.value, cap - 1));
    // With 1 still to be added, deepest at cap means the result exceeds it, so the remaining
    // members cannot change the verdict.
    if (deepest >= cap) break;
  }
  return 1 + deepest;
}

// Arrays and objects add a level while scalars add none. This function and json_object_depth call
// each other, and the falling cap limits how far they go.
std::size_t json_value_depth(const JsonValue& value, std::size_t cap) {
  std::size_t deepest = 0;
  if (const JsonArray* items = value.if_array()) {
    // Tested only for arrays, as a scalar still fits when no level is left.
    if (cap == 0) return 1;
    for (const JsonValue& item : *items) {
      deepest = std::max(deepest, json_value_depth(item, cap - 1));
      if (deepest >= cap) break;
    }
    return 1 + deepest;
  }
  // The cap goes on unreduced because json_object_depth counts the object's own level.
  if (const JsonObject* members = value.if_object()) return json_object_depth(*members, cap);
  return 0;
}

}  // namespace orbel::core
