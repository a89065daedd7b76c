#pragma once
// Block validation and the plain-text projection of structured bodies.
//
// `validate_block_content` is the one check that every accepted block content passes; its
// failures are `InvalidBlock` errors carrying one English sentence.

#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "orbel/core/document/block_body.hpp"
#include "orbel/core/document/domain_error.hpp"
#include "orbel/core/document/inline_node.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/document/model.hpp"

namespace orbel::core {

// Byte limits of a block's texts.
inline constexpr std::size_t kMaxBlockContentBytes = 1'048'576;
inline constexpr std::size_t kMaxOriginalMarkdownBytes = 2'097'152;
inline constexpr std::size_t kMaxMarkdownSourceBytes = 2'097'152;

// How deeply a body's written JSON and the properties object may nest, counting the body or
// properties object itself as level 1 (an inline body whose tree is d nodes deep has 2 + 2d
// levels, a table 5 + 2d). Every reader stops at 127 levels, which leaves 31 levels for the
// records around a body or properties object: its block, and a document, change-set payload or
// sync snapshot around that (about 8 levels at the deepest), so a block that passes validation
// can always be read back. The inline parser keeps trees at most 32 deep (69 levels in a table
// cell), well inside this.
inline constexpr std::size_t kMaxBlockJsonDepth = 96;

// Checks, in this order, and reports the first failure as `InvalidBlock` with its sentence:
//  1. content over kMaxBlockContentBytes: "content exceeds the one MiB block limit"
//  2. originalMarkdown over its limit: "original Markdown fragment is too large"
//  3. markdownSource over its limit: "canonical Markdown source is too large"
//  4. body nested deeper than kMaxBlockJsonDepth: "structured Block body is nested too deeply";
//     properties nested deeper: "Block properties are nested too deeply"
//  5. with a body: content differs from `block_plain_text(body)` (bytes, no normalising):
//     "structured Block body does not match its plain-text projection"; a body variant the
//     kind may not carry (inline: not codeBlock, table, thematicBreak; code: codeBlock only;
//     table: table only; math: never; raw: any): "structured Block body does not match its
//     Block kind"; a code body whose language differs from a string `language` property:
//     "code body language must match codeBlock.language"; a table without alignments or rows,
//     or with a row whose cell count differs from the alignment count: "table rows must be
//     non-empty and match the alignment column count"
//  6. list items and to-dos: `indent` present and not a non-negative JSON integer at most 6
//     (2.0 and "2" fail): "list indent must be an integer from zero through six"; to-dos:
//     `checked` present and not a boolean: "todo.checked must be a boolean"; code blocks:
//     `language` present and not a string: "codeBlock.language must be a string".
// Properties of other kinds are not looked at. The value is not changed.
std::expected<void, DomainError> validate_block_content(const BlockContent& content);
// The same checks on a block's content fields.
std::expected<void, DomainError> validate_block_content(const Block& block);

// The plain text a reader sees: inline content projected with `inline_plain_text`; code text,
// math and raw source as they stand; a table's cells projected, joined by TAB within a row and
// rows joined by LF (no rows: empty). Cannot fail.
std::string block_plain_text(const BlockBody& body);

// Appends, for each node in order: Text's text, InlineCode's code, InlineMath's and
// RawExtension's source, LF for a SoftBreak (children of these contribute nothing), and the
// projection of the children of Strong, Emphasis, Strikethrough, Link and Image (destinations
// and titles contribute nothing).
std::string inline_plain_text(std::span<const InlineNode> nodes);
void append_inline_plain_text(std::string& out, std::span<const InlineNode> nodes);

// Nesting depths of the written JSON as counted for kMaxBlockJsonDepth (a scalar is 0 deep, an
// array or object 1 more than its deepest element). Exact while at most `cap` (which must be
// at least 4); past `cap` the walk stops and answers some value above `cap`, so a deep tree
// costs no deep recursion.
std::size_t block_body_json_depth(const BlockBody& body, std::size_t cap = kMaxBlockJsonDepth);
std::size_t json_value_depth(const JsonValue& value, std::size_t cap = kMaxBlockJsonDepth);
std::size_t json_object_depth(const JsonObject& object, std::size_t cap = kMaxBlockJsonDepth);

}  // namespace orbel::core
