// Inline Markdown: the event stream of one text turned into InlineNode trees.

#include <utility>

#include "orbel/core/document/block_validation.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "orbel/core/markdown/markdown_events.hpp"

namespace orbel::core {
namespace {

// Turns the flat event stream of one text into a tree of inline nodes, then wraps that tree in
// block content. Start events push a container on a stack, leaf events go to the innermost open
// container, and end events pop a container and attach it to its parent or to the roots. Text,
// destinations and titles are moved out of the events, so a stream can be walked only once. The
// block kind decides whether the parser is asked for reference definitions.
bool is_inline_container(MarkdownTag tag) {
  switch (tag) {
    case MarkdownTag::kEmphasis:
    case MarkdownTag::kStrong:
    case MarkdownTag::kStrikethrough:
    case MarkdownTag::kLink:
    case MarkdownTag::kImage:
      return true;
    default:
      return false;
  }
}

// Call this only for tags that `is_inline_container` accepts: the default case makes an image of
// whatever is left. It moves `text` and `title` out of the event but leaves the offsets readable.
InlineNodeKind container_kind(MarkdownEvent& event) {
  switch (event.tag) {
    case MarkdownTag::kEmphasis:
      return InlineEmphasis{};
    case MarkdownTag::kStrong:
      return InlineStrong{};
    case MarkdownTag::kStrikethrough:
      return InlineStrikethrough{};
    // The event parser hands destinations and titles as CommonMark values (escapes and
    // entities resolved, "<...>" and quotes removed, "mailto:" before an email autolink), and
    // that is what the node stores; the written source stays reachable through the range.
    case MarkdownTag::kLink:
      return InlineLink{std::move(event.text), std::move(event.title)};
    default:
      return InlineImage{std::move(event.text), std::move(event.title)};
  }
}

InlineNode leaf(InlineNodeKind kind, const MarkdownEvent& event) {
  return InlineNode{std::move(kind), SourceRange{event.start, event.end}, {}};
}

}  // namespace

// With nothing open the leaf becomes a root; otherwise it is appended to the innermost container,
// which keeps siblings in source order.
void push_inline_leaf(std::vector<OpenInlineContainer>& open, std::vector<InlineNode>& roots,
                      InlineNode leaf) {
  (open.empty() ? roots : open.back().children).push_back(std::move(leaf));
}

namespace {
// In bytes. A text of exactly 65536 bytes still uses the per-thread buffer; one of 65537 gets a
// local vector that is freed on return.
constexpr std::size_t kLargeText = 64 * 1024;
}  // namespace

// The result becomes the `definitions` option of the parse. Headings, for example, fall to the
// default and are parsed with it off.
bool kind_may_hold_definitions(BlockKind kind) {
  switch (kind) {
    case BlockKind::Paragraph:
    case BlockKind::UnorderedListItem:
    case BlockKind::OrderedListItem:
    case BlockKind::Todo:
    case BlockKind::Quote:
      return true;
    default:
      return false;
  }
}

// Without a block kind to consult, definitions are on, and no outside reference set is passed.
std::expected<std::vector<InlineNode>, DomainError> scan_markdown_events(
    std::string_view text, const MarkdownOptions& options) {
  return scan_markdown_events(text, options, nullptr, true);
}

std::expected<std::vector<InlineNode>, DomainError> scan_markdown_events(
    std::string_view text, const MarkdownOptions& options, MarkdownReferenceDefinitions* references,
    bool definitions) {
  MarkdownEventOptions event_options;
  event_options.strikethrough = options.strikethrough;
  event_options.math = options.math;
  event_options.inline_only = true;
  event_options.definitions = definitions;
  // One buffer per thread: a block's events are consumed at once, and most texts are small.
  thread_local std::vector<MarkdownEvent> buffer;
  std::vector<MarkdownEvent>* events = &buffer;
  std::vector<MarkdownEvent> large;
  if (text.size() > kLargeText) events = &large;  // not kept: it would hold its size forever
  // A parser failure keeps its message but becomes an invalid-block error, and no partial tree is
  // returned.
  if (auto done = parse_markdown_events_into(text, event_options, references, *events); !done)
    return std::unexpected(DomainError::invalid_block(done.error().message()));

  std::vector<InlineNode> roots;
  std::vector<OpenInlineContainer> open;
  for (MarkdownEvent& event : *events) {
    switch (event.kind) {
      case MarkdownEventKind::kStart:
        if (is_inline_container(event.tag))
          open.push_back(OpenInlineContainer{container_kind(event), event.start, {}});
        break;
      case MarkdownEventKind::kEnd: {
        // Ends of tags that were never pushed must be skipped here, or they would pop an unrelated
        // container. The tag is not compared with the one on the stack, so correct nesting rests
        // on the event order.
        if (!is_inline_container(event.tag) || open.empty()) break;
        // Taken off the stack before it is attached, so that `open.back()` below is the parent and
        // not the container itself.
        OpenInlineContainer top = std::move(open.back());
        open.pop_back();
        // The range spans the markers too: in "a *b*", a start event at 2 and an end event ending
        // at 5 give [2, 5), while the text child keeps its own range.
        InlineNode node{std::move(top.node), SourceRange{top.start, event.end},
                        std::move(top.children)};
        (open.empty() ? roots : open.back().children).push_back(std::move(node));
        break;
      }
      case MarkdownEventKind::kText:
        push_inline_leaf(open, roots, leaf(InlineText{std::move(event.text)}, event));
        break;
      case MarkdownEventKind::kCode:
        push_inline_leaf(open, roots, leaf(InlineCode{std::move(event.text)}, event));
        break;
      case MarkdownEventKind::kMath:
        if (options.math)
          push_inline_leaf(open, roots, leaf(InlineMath{std::move(event.text)}, event));
        break;
      case MarkdownEventKind::kHtml:
      // Kept as raw source, which the renderer writes back without escaping.
      case MarkdownEventKind::kDefinition:
        push_inline_leaf(open, roots, leaf(InlineRawExtension{std::move(event.text)}, event));
        break;
      case MarkdownEventKind::kSoftBreak:
      // Both breaks give the same node, so the tree does not tell them apart; the renderer writes
      // a single line ending for either.
      case MarkdownEventKind::kHardBreak:
        push_inline_leaf(open, roots, leaf(InlineSoftBreak{}, event));
        break;
    }
  }
  // A well-formed stream closes every container; anything still open is dropped.
  return roots;
}

std::expected<BlockContent, DomainError> inline_markdown_content(BlockKind kind,
                                                                 std::string_view text,
                                                                 const MarkdownOptions& options) {
  return inline_markdown_content(kind, text, options, nullptr);
}

std::expected<BlockContent, DomainError> inline_markdown_content(
    BlockKind kind, std::string_view text, const MarkdownOptions& options,
    MarkdownReferenceDefinitions* references) {
  auto nodes =
      ORBEL_TRY(scan_markdown_events(text, options, references, kind_may_hold_definitions(kind)));
  BlockContent content;
  content.kind = kind;
  // The plain text must be derived before `nodes` is moved into the body below.
  content.content = inline_plain_text(nodes);
  content.markdown_source = std::string(text);
  content.body = InlineContent{std::move(nodes)};
  return content;
}

// Uses default options and no outside references, and unlike `inline_markdown_content` also
// validates the finished block content.
std::expected<BlockContent, DomainError> inline_markdown_block_content(BlockKind kind,
                                                                       std::string_view text) {
  auto content = inline_markdown_content(kind, text, MarkdownOptions{});
  if (!content) return content;
  ORBEL_TRY(validate_block_content(*content));
  return content;
}

}  // namespace orbel::core
