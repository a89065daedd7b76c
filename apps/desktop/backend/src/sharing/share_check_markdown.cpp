#include "sharing/share_check_markdown.hpp"

#include <cmark-gfm-core-extensions.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "sharing/share_check_internal.hpp"
#include "sharing/share_check_page.hpp"

// The reader's own list of reference definitions: the library's parser state, as Debian's
// package ships its headers. It is read between lines fed to the parser, where the definitions
// of each paragraph appear as the paragraph closes.
extern "C" {
#include <cmark-gfm/houdini.h>
#include <cmark-gfm/parser.h>
}

namespace orbel::desktop::sharing::check {
namespace {

// A Markdown destination is judged as the reader resolved it and as it goes into the page's
// href, percent-encoded: a blank or a backslash in the user info moves the host.
bool is_local_destination(std::string_view url) {
  if (is_local(url)) return true;
  cmark_strbuf escaped;
  cmark_strbuf_init(cmark_get_default_mem_allocator(), &escaped, 0);
  houdini_escape_href(&escaped, reinterpret_cast<const std::uint8_t*>(url.data()),
                      static_cast<bufsize_t>(url.size()));
  const bool local = is_local(std::string_view(reinterpret_cast<const char*>(escaped.ptr),
                                               static_cast<std::size_t>(escaped.size)));
  cmark_strbuf_free(&escaped);
  return local;
}

struct ParserDeleter {
  void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
struct NodeDeleter {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};

// The paragraph open in the parser, if any: its reference definitions are made as it closes.
std::optional<Leaf> open_paragraph(const cmark_parser* parser) {
  cmark_node* current = parser->current;
  if (current == nullptr || cmark_node_get_type(current) != CMARK_NODE_PARAGRAPH) return {};
  Leaf leaf;
  leaf.kind = LeafKind::Paragraph;
  leaf.start_line = cmark_node_get_start_line(current);
  leaf.start_column = cmark_node_get_start_column(current);
  return leaf;
}

// The definitions made since the map held `before` of them: whether one has a local
// destination.
bool new_definition_is_local(const cmark_parser* parser, unsigned before) {
  for (const cmark_map_entry* entry = parser->refmap->refs; entry != nullptr; entry = entry->next) {
    if (entry->age < before) break;  // the list runs from the newest
    const auto* reference = reinterpret_cast<const cmark_reference*>(entry);
    const std::string_view url(reinterpret_cast<const char*>(reference->url.data),
                               static_cast<std::size_t>(reference->url.len));
    if (is_local_destination(url)) return true;
  }
  return false;
}

class MarkdownReader {
 public:
  explicit MarkdownReader(std::string_view text) : text_(text) {}

  Reading read() {
    cmark_gfm_core_extensions_ensure_registered();
    std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
    cmark_syntax_extension* table = cmark_find_syntax_extension("table");
    cmark_syntax_extension* strikethrough = cmark_find_syntax_extension("strikethrough");
    if (!parser || table == nullptr || strikethrough == nullptr || parser->refmap == nullptr) {
      reading_.whole = true;
      return std::move(reading_);
    }
    cmark_parser_attach_syntax_extension(parser.get(), table);
    cmark_parser_attach_syntax_extension(parser.get(), strikethrough);
    // A definition's label ends in "]:": without one the text is read in one piece, else line by
    // line, so that each definition is found with the paragraph that held it.
    if (text_.find("]:") == std::string_view::npos) {
      cmark_parser_feed(parser.get(), text_.data(), text_.size());
    } else {
      feed_by_lines(parser.get());
    }
    std::unique_ptr<cmark_node, NodeDeleter> document(cmark_parser_finish(parser.get()));
    if (!document) {
      reading_.whole = true;
      return std::move(reading_);
    }
    walk(document.get());
    if (has_html_) {
      read_page_html(document.get(), cmark_parser_get_syntax_extensions(parser.get()), reading_);
    }
    return std::move(reading_);
  }

 private:
  void feed_by_lines(cmark_parser* parser) {
    const Lines lines_(text_);
    for (std::size_t k = 0; k <= lines_.starts.size(); ++k) {
      const bool last = k == lines_.starts.size();
      std::string_view line;
      if (last) {
        // A blank line closes the last paragraph while its definitions can still be read.
        line = text_.empty() || text_.back() == '\n' || text_.back() == '\r' ? "\n" : "\n\n";
      } else {
        const std::size_t end = k + 1 < lines_.starts.size() ? lines_.starts[k + 1] : text_.size();
        line = text_.substr(lines_.starts[k], end - lines_.starts[k]);
      }
      const std::optional<Leaf> paragraph = open_paragraph(parser);
      const unsigned before = parser->refmap->size;
      cmark_parser_feed(parser, line.data(), line.size());
      if (parser->refmap->size == before) continue;
      if (!new_definition_is_local(parser, before)) continue;
      if (!paragraph) {
        reading_.whole = true;
        continue;
      }
      Leaf held = *paragraph;
      held.end_line = static_cast<int>(k);  // the lines before the one that closed it
      held.local = true;
      reading_.definitions.push_back(held);
    }
    if (open_paragraph(parser)) reading_.whole = true;
  }

  // Every leaf, its links and images judged and its shown text searched for internal
  // references. Code is no link and shows no reference: it is passed over.
  void walk(cmark_node* document) {
    cmark_iter* iter = cmark_iter_new(document);
    ReferenceSearch shown;
    int leaf = -1;
    cmark_event_type event;
    while ((event = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
      cmark_node* node = cmark_iter_get_node(iter);
      const auto kind = leaf_kind(node);
      if (kind) {
        if (event == CMARK_EVENT_ENTER) {
          Leaf entry;
          entry.node = node;
          entry.kind = *kind;
          entry.start_line = cmark_node_get_start_line(node);
          entry.start_column = cmark_node_get_start_column(node);
          entry.end_line = cmark_node_get_end_line(node);
          // A block that the reader closed at a blank line ends at column 0 of that line.
          if (cmark_node_get_end_column(node) == 0 && entry.end_line > entry.start_line) {
            --entry.end_line;
          }
          if (*kind == LeafKind::Row) {
            for (cmark_node* cell = cmark_node_first_child(node); cell != nullptr;
                 cell = cmark_node_next(cell)) {
              ++entry.cells;
            }
          }
          reading_.leaves.push_back(entry);
          leaf = static_cast<int>(reading_.leaves.size()) - 1;
          shown = ReferenceSearch{};
          if (cmark_node_get_type(node) == CMARK_NODE_HTML_BLOCK) {
            has_html_ = true;
            reading_.leaves.back().html = true;
          }
        } else {
          // A leaf with raw HTML is searched in the page, where its HTML may make text code.
          if (leaf >= 0 && !reading_.leaves[leaf].html && shown.found()) {
            reading_.leaves[leaf].local = true;
          }
          leaf = -1;
        }
        continue;
      }
      if (event != CMARK_EVENT_ENTER) continue;
      switch (cmark_node_get_type(node)) {
        case CMARK_NODE_TEXT:
          shown.add(cmark_node_get_literal(node));
          break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
          shown.separate();
          break;
        case CMARK_NODE_CODE:
          shown.separate();  // code separates text, and is not read
          break;
        case CMARK_NODE_HTML_INLINE:
          has_html_ = true;
          if (leaf >= 0) reading_.leaves[leaf].html = true;
          break;
        case CMARK_NODE_LINK:
        case CMARK_NODE_IMAGE: {
          const char* url = cmark_node_get_url(node);
          if (is_local_destination(url == nullptr ? "" : url)) {
            if (leaf >= 0) {
              reading_.leaves[leaf].local = true;
            } else {
              reading_.whole = true;
            }
          }
          break;
        }
        default:
          if (std::string_view(cmark_node_get_type_string(node)) == "table_cell") shown.separate();
          break;
      }
    }
    cmark_iter_free(iter);
  }

  std::string_view text_;
  Reading reading_;
  bool has_html_ = false;
};

}  // namespace

std::optional<LeafKind> leaf_kind(cmark_node* node) {
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_PARAGRAPH:
      return LeafKind::Paragraph;
    case CMARK_NODE_HEADING:
      // An ATX heading is one line; a setext heading has its underline below its text.
      return cmark_node_get_start_line(node) == cmark_node_get_end_line(node)
                 ? LeafKind::AtxHeading
                 : LeafKind::SetextHeading;
    case CMARK_NODE_HTML_BLOCK:
    case CMARK_NODE_CODE_BLOCK:
    case CMARK_NODE_THEMATIC_BREAK:
    case CMARK_NODE_CUSTOM_BLOCK:
      return LeafKind::Other;
    default:
      break;
  }
  const std::string_view type = cmark_node_get_type_string(node);
  if (type == "table_row" || type == "table_header") return LeafKind::Row;
  return std::nullopt;
}

Reading read_markdown(std::string_view text) { return MarkdownReader(text).read(); }

}  // namespace orbel::desktop::sharing::check
