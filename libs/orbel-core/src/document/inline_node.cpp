// Inline nodes: their record declarations, the written form and structural equality.

#include "orbel/core/document/inline_node.hpp"

#include <array>

#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

namespace {

// Indexed by the numeric value of InlineKind and also by the fixed positions in the tag cases
// below. Moving a name means changing both, and the names are part of the stored JSON.
constexpr std::array<std::string_view, 10> kKindNames = {
    "text",  "strong",     "emphasis",  "strikethrough", "link",
    "image", "inlineCode", "softBreak", "inlineMath",    "rawExtension",
};

// The declaration is a function-local static, as are the others here: it is built on first use,
// once even with several threads, and does not depend on the order in which globals are set up.
const JsonRecord<SourceRange>& source_range_record() {
  using namespace json;
  static const JsonRecord<SourceRange> record{"SourceRange", required("start", &SourceRange::start),
                                              required("end", &SourceRange::end)};
  return record;
}

// One record per kind; its expectation names the variant as the length errors show it.
template <class K>
const JsonRecord<K>& unit_kind_record(std::string_view expecting) {
  // Each type K has its own static record, and the text counts only on the first call for that
  // type. Later calls get the same record whatever they pass, so one type must keep to one text.
  static const JsonRecord<K> record{"InlineNodeKind", json::expecting(expecting)};
  return record;
}

const JsonTaggedUnion<InlineNodeKind>& inline_node_kind_union() {
  using namespace json;
  static const JsonRecord<InlineText> text{"InlineNodeKind",
                                           expecting("struct variant InlineNodeKind::Text"),
                                           required("text", &InlineText::text)};
  static const JsonRecord<InlineLink> link{
      "InlineNodeKind", expecting("struct variant InlineNodeKind::Link"),
      required("destination", &InlineLink::destination), required("title", &InlineLink::title)};
  static const JsonRecord<InlineImage> image{
      "InlineNodeKind", expecting("struct variant InlineNodeKind::Image"),
      required("destination", &InlineImage::destination), required("title", &InlineImage::title)};
  static const JsonRecord<InlineCode> code{"InlineNodeKind",
                                           expecting("struct variant InlineNodeKind::InlineCode"),
                                           required("code", &InlineCode::code)};
  static const JsonRecord<InlineMath> math{"InlineNodeKind",
                                           expecting("struct variant InlineNodeKind::InlineMath"),
                                           required("source", &InlineMath::source)};
  static const JsonRecord<InlineRawExtension> raw{
      "InlineNodeKind", expecting("struct variant InlineNodeKind::RawExtension"),
      required("source", &InlineRawExtension::source)};
  // The value of "kind" selects the record that handles the remaining members. Each name must be
  // paired with the record of its own type, because inline_kind_name() takes the same table by
  // enumerator.
  static const JsonTaggedUnion<InlineNodeKind> kinds{
      "kind",
      "internally tagged enum InlineNodeKind",
      tag_case(kKindNames[0], text),
      tag_case(kKindNames[1],
               unit_kind_record<InlineStrong>("struct variant InlineNodeKind::Strong")),
      tag_case(kKindNames[2],
               unit_kind_record<InlineEmphasis>("struct variant InlineNodeKind::Emphasis")),
      tag_case(kKindNames[3], unit_kind_record<InlineStrikethrough>(
                                  "struct variant InlineNodeKind::Strikethrough")),
      tag_case(kKindNames[4], link),
      tag_case(kKindNames[5], image),
      tag_case(kKindNames[6], code),
      tag_case(kKindNames[7],
               unit_kind_record<InlineSoftBreak>("struct variant InlineNodeKind::SoftBreak")),
      tag_case(kKindNames[8], math),
      tag_case(kKindNames[9], raw)};
  return kinds;
}

// Reading only: the written form leaves out an empty "children", which a declared member
// cannot express, so the writers below are by hand and follow the same member order.
const JsonRecord<InlineNode>& inline_node_record() {
  using namespace json;
  static const JsonRecord<InlineNode> record{"InlineNode", required("node", &InlineNode::node),
                                             required("sourceRange", &InlineNode::source_range),
                                             defaulted("children", &InlineNode::children)};
  return record;
}

bool kind_eq(const InlineNodeKind& a, const InlineNodeKind& b) { return a == b; }

}  // namespace

// There is no range check, so the kind must be a real enumerator; a value of 10 or more would read
// past the table.
std::string_view inline_kind_name(InlineKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

// Equality includes the position in the source: two nodes with the same text but different ranges
// differ. The node's own data and range are compared first, and the whole subtree is walked only
// when both match.
bool inline_node_eq(const InlineNode& a, const InlineNode& b) {
  if (!kind_eq(a.node, b.node)) return false;
  if (a.source_range != b.source_range) return false;
  return inline_nodes_eq(a.children, b.children);
}

// Calls inline_node_eq() for each pair, which comes back here for the children, so the recursion
// goes as deep as the nesting. Order counts, and two empty lists are equal.
bool inline_nodes_eq(std::span<const InlineNode> a, std::span<const InlineNode> b) {
  // Must come first, as the loop indexes b by the length of a.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!inline_node_eq(a[i], b[i])) return false;
  }
  return true;
}

bool operator==(const InlineNode& a, const InlineNode& b) { return inline_node_eq(a, b); }

// Members come in the fixed order node, sourceRange, children. A leaf ends after its range, as
// {"node":..,"sourceRange":..}, and a parent adds the array, whose elements are written by this
// same function.
void write_inline_node(std::string& out, const InlineNode& node) {
  out.append("{\"node\":");
  inline_node_kind_union().write(out, node.node);
  out.append(",\"sourceRange\":");
  source_range_record().write(out, node.source_range);
  // Must agree with the test in inline_node_to_value(), or the text and the value tree of one node
  // would differ.
  if (!node.children.empty()) {
    out.append(",\"children\":");
    write_inline_nodes(out, node.children);
  }
  out.push_back('}');
}

// An empty list gives []. That can show only when a caller passes one directly, since
// write_inline_node() skips the call for a node without children.
void write_inline_nodes(std::string& out, std::span<const InlineNode> nodes) {
  out.push_back('[');
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_inline_node(out, nodes[i]);
  }
  out.push_back(']');
}

// The value-tree twin of write_inline_node(): the same keys under the same conditions, so a member
// added to one has to be added to the other and to the reading record.
JsonValue inline_node_to_value(const InlineNode& node) {
  JsonObject object;
  object.insert_or_assign("node", inline_node_kind_union().to_value(node.node));
  object.insert_or_assign("sourceRange", source_range_record().to_value(node.source_range));
  if (!node.children.empty()) {
    JsonArray children;
    children.reserve(node.children.size());
    // Each child is converted completely before it is added, so its own children are already
    // inside it.
    for (const InlineNode& child : node.children) children.push_back(inline_node_to_value(child));
    object.insert_or_assign("children", JsonValue(std::move(children)));
  }
  return JsonValue(std::move(object));
}

JsonStatus JsonCodec<SourceRange>::read(JsonIn& in, SourceRange& out) {
  return source_range_record().read(in, out);
}
void JsonCodec<SourceRange>::write(std::string& out, const SourceRange& value) {
  source_range_record().write(out, value);
}
JsonValue JsonCodec<SourceRange>::to_value(const SourceRange& value) {
  return source_range_record().to_value(value);
}

JsonStatus JsonCodec<InlineNodeKind>::read(JsonIn& in, InlineNodeKind& out) {
  return inline_node_kind_union().read(in, out);
}
void JsonCodec<InlineNodeKind>::write(std::string& out, const InlineNodeKind& value) {
  inline_node_kind_union().write(out, value);
}
JsonValue JsonCodec<InlineNodeKind>::to_value(const InlineNodeKind& value) {
  return inline_node_kind_union().to_value(value);
}

// Reading goes through the record, where "children" may be absent, so a leaf written without that
// key is read back. "node" and "sourceRange" have to be present.
JsonStatus JsonCodec<InlineNode>::read(JsonIn& in, InlineNode& out) {
  return inline_node_record().read(in, out);
}
// Goes to the handwritten writer and not to the record's, which would not leave out an empty
// "children".
void JsonCodec<InlineNode>::write(std::string& out, const InlineNode& value) {
  write_inline_node(out, value);
}
JsonValue JsonCodec<InlineNode>::to_value(const InlineNode& value) {
  return inline_node_to_value(value);
}

}  // namespace orbel::core
