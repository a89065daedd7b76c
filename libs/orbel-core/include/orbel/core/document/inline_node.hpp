#pragma once
// Inline nodes: the structured form of a block's inline Markdown, a strict tree of typed nodes,
// each remembering the bytes of Markdown it was parsed from.
//
// The written JSON form is hashed with the block (hash.hpp) and stored, so it is byte-exact:
//   node:   {"node":<kind>,"sourceRange":<range>,"children":[...]}  ("children" left out when
//           there are none; never an empty array)
//   kind:   {"kind":"link","destination":"u","title":""}  (tag first, payload in the order
//           below; a kind without payload is {"kind":"strong"})
//   range:  {"start":0,"end":6}
//
// Readers (JsonCodec<InlineNode>, JsonCodec<InlineNodeKind>, JsonCodec<SourceRange>):
// - node: object in any member order, unknown members skipped; "node" and "sourceRange"
//   required (reported in that order), "children" defaults to none and null is refused; or the
//   array [node, range] / [node, range, children]; other types "invalid type: ..., expected
//   struct InlineNode"; a short array "invalid length N, expected struct InlineNode with 3
//   elements".
// - range: object with "start" and "end" (u64 each), or the array [start, end]; "struct
//   SourceRange" / "struct SourceRange with 2 elements". Ranges are not checked against each
//   other or any text.
// - kind: internally tagged by "kind", the tag anywhere; the tag is the name, or (inside content
//   buffered by an enclosing tagged record, which is how every stored kind is reached: through
//   a block body) the kind's index 0..9, "variant index 0 <= i < 10" beyond; other tag types
//   "variant identifier"; non-container values "internally tagged enum InlineNodeKind". Array
//   form: the tag, then the payload texts; a short array "struct variant
//   InlineNodeKind::Link with 2 elements" and the like. Kinds without payload skip any members
//   and refuse any element after the tag.
//
// Writing, reading and comparing recurse once per level. Trees read from JSON are bounded by
// the reader's nesting limit; trees the system builds are bounded by the inline parser, and
// stored bodies by validation (block_validation.hpp).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orbel/core/json/json_codec.hpp"

namespace orbel::core {

// Where a node came from: byte offsets into the text its tree was parsed from (a block's
// markdownSource, or a table cell's own text); `end` is just past the node's last byte.
struct SourceRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const SourceRange&, const SourceRange&) = default;
};

// The ten kinds, in index order. Payload texts are UTF-8, may be empty, and are always present.
struct InlineText {
  std::string text;
  friend bool operator==(const InlineText&, const InlineText&) = default;
};
struct InlineStrong {
  friend bool operator==(const InlineStrong&, const InlineStrong&) = default;
};
struct InlineEmphasis {
  friend bool operator==(const InlineEmphasis&, const InlineEmphasis&) = default;
};
struct InlineStrikethrough {
  friend bool operator==(const InlineStrikethrough&, const InlineStrikethrough&) = default;
};
struct InlineLink {
  std::string destination;
  std::string title;  // empty when the link has none
  friend bool operator==(const InlineLink&, const InlineLink&) = default;
};
struct InlineImage {
  std::string destination;
  std::string title;
  friend bool operator==(const InlineImage&, const InlineImage&) = default;
};
struct InlineCode {
  std::string code;
  friend bool operator==(const InlineCode&, const InlineCode&) = default;
};
struct InlineSoftBreak {
  friend bool operator==(const InlineSoftBreak&, const InlineSoftBreak&) = default;
};
struct InlineMath {
  std::string source;
  friend bool operator==(const InlineMath&, const InlineMath&) = default;
};
// A construct passed through unchanged as its raw text (inline HTML, HTML blocks).
struct InlineRawExtension {
  std::string source;
  friend bool operator==(const InlineRawExtension&, const InlineRawExtension&) = default;
};

using InlineNodeKind =
    std::variant<InlineText, InlineStrong, InlineEmphasis, InlineStrikethrough, InlineLink,
                 InlineImage, InlineCode, InlineSoftBreak, InlineMath, InlineRawExtension>;

// The kind's index, for switches: `inline_kind_of(node.node)`.
enum class InlineKind : std::uint8_t {
  Text,
  Strong,
  Emphasis,
  Strikethrough,
  Link,
  Image,
  InlineCode,
  SoftBreak,
  InlineMath,
  RawExtension,
};
inline InlineKind inline_kind_of(const InlineNodeKind& kind) {
  return static_cast<InlineKind>(kind.index());
}
// The JSON name: "text", "strong", ..., "inlineCode", "softBreak", "inlineMath", "rawExtension".
std::string_view inline_kind_name(InlineKind kind);

// One node of an inline tree. A node owns its children outright (no sharing, no parent links).
// The type lets every kind hold children; which kinds get them is the inline parser's choice.
struct InlineNode {
  InlineNodeKind node;
  SourceRange source_range;
  std::vector<InlineNode> children;  // in source order; empty for a leaf

  // Structural equality, as `inline_node_eq`.
  friend bool operator==(const InlineNode& a, const InlineNode& b);
};

// True when the trees are equal: same kind, same payload texts byte for byte, same range, and
// pairwise equal children in the same order. Ranges count: equal texts parsed from different
// places are unequal.
bool inline_node_eq(const InlineNode& a, const InlineNode& b);
// Same length and pairwise equal.
bool inline_nodes_eq(std::span<const InlineNode> a, std::span<const InlineNode> b);

// Appends the written form of a node, or of a list of nodes as a JSON array.
void write_inline_node(std::string& out, const InlineNode& node);
void write_inline_nodes(std::string& out, std::span<const InlineNode> nodes);

// The same as a value tree (objects then list their members in key order: "children", "node",
// "sourceRange"; "destination", "kind", "title"; "end", "start"); "children" left out as in
// the written form.
JsonValue inline_node_to_value(const InlineNode& node);

ORBEL_DECLARE_JSON_CODEC(SourceRange)
ORBEL_DECLARE_JSON_CODEC(InlineNodeKind)
ORBEL_DECLARE_JSON_CODEC(InlineNode)

}  // namespace orbel::core
