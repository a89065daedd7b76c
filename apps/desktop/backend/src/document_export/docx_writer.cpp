// The WordprocessingML mapping of a document and the package around it. The XML is written as
// text in one pass (no DOM): every element this writer emits is listed here, in the child order
// the schema requires, so Word and LibreOffice read the file without repairs.

#include "document_export/docx_writer_internal.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "orbel/core/base/text.hpp"
#include "orbel/core/document/block_body.hpp"
#include "orbel/core/document/inline_node.hpp"

namespace orbel::desktop::document_export {
namespace {

using commands::CommandError;

constexpr std::string_view kWriteFailed = "Word 文件写入失败。";

// All failures of both public writers end in this one error; the errno or libzip code behind them
// is not passed on.
CommandError write_failed() { return commands::command_error("EXPORT_WRITE_FAILED", kWriteFailed); }

constexpr std::string_view kXmlHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kWordNs =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
constexpr std::string_view kRelNs =
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
// Prefix of a relationship type. `document_relationships_part` appends the last component, so
// "image" or "hyperlink" in a `Relationship` becomes a full type URI.
constexpr std::string_view kRelationshipType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// Colours are six hex digits, red, green, blue, without a leading '#', as the `w:val` and `w:fill`
// attributes expect them.
constexpr std::string_view kTitleColor = "202522";
constexpr std::string_view kQuoteMarkColor = "5E655F";
constexpr std::string_view kRuleColor = "AEB3AE";
constexpr std::string_view kLinkColor = "4F6B59";
constexpr std::string_view kShadeFill = "F1F2EF";

// Fixed relationship ids of document.xml's parts; pictures and links count on from rId10.
constexpr int kFirstDynamicRelationship = 10;

// ---------------------------------------------------------------------------------------------
// Runs and paragraphs

struct RunStyle {
  // These flags gather on the way down the inline tree: strong text inside emphasis reaches its
  // text node with both `bold` and `italic` set. `apply_run_style` then copies them onto the run.
  bool bold = false;
  bool italic = false;
  bool strike = false;
  bool code = false;
};

// One run: its properties and its content (text, breaks, a picture), already as XML.
struct Run {
  bool code_font = false;
  bool bold = false;
  bool italic = false;
  bool strike = false;
  // A view, not a copy: it has to refer to text that outlives the run, as the colour constants
  // above do. Empty means that no colour element is written.
  std::string_view color;
  bool underline = false;
  bool shaded = false;
  // Already escaped XML, which `write_run` copies out unchanged. Raw text has to come in through
  // `append_text_piece`.
  std::string content;
};

// Without `xml:space="preserve"` a reader may drop spaces at the ends of the text, and
// neighbouring runs such as "a " and "b" would close up.
void append_text_piece(Run& run, std::string_view text) {
  run.content += "<w:t xml:space=\"preserve\">";
  // Run texts never hold a line feed: the builder takes them out.
  std::string without_lf;
  // `append_xml_text` keeps line feeds, so they are taken out before it. A caller that wants a
  // visible line break splits its text first and calls `append_break` between the pieces.
  without_lf.reserve(text.size());
  for (char c : text) {
    if (c != '\n') without_lf.push_back(c);
  }
  append_xml_text(run.content, without_lf);
  run.content += "</w:t>";
}

void append_break(Run& run) { run.content += "<w:br/>"; }

// Only switches properties on, never off, so flags already set on the run survive. Code has no
// property of its own in the run: it turns into the monospace font plus the shading.
void apply_run_style(Run& run, const RunStyle& style) {
  if (style.bold) run.bold = true;
  if (style.italic) run.italic = true;
  if (style.strike) run.strike = true;
  if (style.code) {
    run.code_font = true;
    run.shaded = true;
  }
}

// The properties are appended in the order the schema fixes for `w:rPr`: fonts, bold, italic,
// strike, colour, underline, shading. A new property has to go in at its schema position, not
// simply at the end.
void write_run(std::string& out, const Run& run) {
  out += "<w:r>";
  std::string props;
  if (run.code_font) props += "<w:rFonts w:ascii=\"SFMono-Regular\" w:eastAsia=\"PingFang SC\"/>";
  if (run.bold) props += "<w:b/><w:bCs/>";
  if (run.italic) props += "<w:i/><w:iCs/>";
  if (run.strike) props += "<w:strike/>";
  if (!run.color.empty())
    fmt::format_to(std::back_inserter(props), "<w:color w:val=\"{}\"/>", run.color);
  if (run.underline) props += "<w:u w:val=\"single\"/>";
  if (run.shaded) {
    fmt::format_to(std::back_inserter(props),
                   "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"{}\"/>", kShadeFill);
  }
  // Collected apart from the output so that a plain run gets no empty `w:rPr` element.
  if (!props.empty()) {
    out += "<w:rPr>";
    out += props;
    out += "</w:rPr>";
  }
  out += run.content;
  out += "</w:r>";
}

// `text_run`: CR LF and lone CR become LF; each LF becomes a text-wrapping break; the segments
// between them are its texts.
Run text_run(std::string_view text, const RunStyle& style) {
  std::string normalized;
  normalized.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normalized.push_back('\n');
      // Skips the LF of a CR LF pair, so that the pair counts as one break and not two.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normalized.push_back(text[i]);
    }
  }
  Run run;
  std::string_view rest(normalized);
  bool first = true;
  // Runs once more than there are line feeds. "a\r\nb\rc" is normalised to "a\nb\nc" and gives
  // text a, break, text b, break, text c; a trailing line feed ends the run with a break, and an
  // empty text gives a run without content.
  while (true) {
    const std::size_t lf = rest.find('\n');
    const std::string_view segment = rest.substr(0, lf);
    if (!first) append_break(run);
    first = false;
    if (!segment.empty()) append_text_piece(run, segment);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  apply_run_style(run, style);
  return run;
}

// Gathers a paragraph's settings and content separately, so callers may fill them in any order;
// `write_paragraph` puts the properties ahead of the content, where the schema wants them.
struct Paragraph {
  std::string style;
  // The instance is a `w:numId` written by `numbering_part`: 1 for bullets, 3 and up for ordered
  // items. The level has to stay within the 0 to 6 defined there.
  std::optional<std::pair<std::uint64_t, std::uint32_t>> numbering;  // instance, level
  // In twips, twentieths of a point: 360 is 18 pt. It may be negative, and an unset value writes
  // no indent at all, so the one from the numbering level applies.
  std::optional<std::int32_t> left_indent;
  std::string_view justification;
  bool quote_mark = false;  // italic, colour 5E655F on the paragraph mark
  std::string content;      // runs and hyperlinks
};

// As with runs, the order is the schema's: style, numbering, indent, justification, then the
// properties of the paragraph mark.
void write_paragraph(std::string& out, const Paragraph& p) {
  out += "<w:p>";
  std::string props;
  if (!p.style.empty())
    fmt::format_to(std::back_inserter(props), "<w:pStyle w:val=\"{}\"/>", p.style);
  if (p.numbering) {
    fmt::format_to(std::back_inserter(props),
                   "<w:numPr><w:ilvl w:val=\"{}\"/><w:numId w:val=\"{}\"/></w:numPr>",
                   p.numbering->second, p.numbering->first);
  }
  if (p.left_indent)
    fmt::format_to(std::back_inserter(props), "<w:ind w:left=\"{}\"/>", *p.left_indent);
  if (!p.justification.empty()) {
    fmt::format_to(std::back_inserter(props), "<w:jc w:val=\"{}\"/>", p.justification);
  }
  // This `w:rPr` sits inside `w:pPr` and formats the paragraph mark only. The runs in `content`
  // carry their own properties and are not turned italic by it.
  if (p.quote_mark) {
    fmt::format_to(std::back_inserter(props),
                   "<w:rPr><w:i/><w:iCs/><w:color w:val=\"{}\"/></w:rPr>", kQuoteMarkColor);
  }
  if (!props.empty()) {
    out += "<w:pPr>";
    out += props;
    out += "</w:pPr>";
  }
  out += p.content;
  out += "</w:p>";
}

// ---------------------------------------------------------------------------------------------
// The document builder

struct Media {
  std::string name;  // under word/media/
  // Not owned. It points into the caller's picture maps, which have to stay alive and unchanged
  // until `zip_close` has read the bytes.
  const std::string* bytes;
};

struct Relationship {
  std::string id;
  std::string type;  // the last component of the type URI
  std::string target;
  // True for targets outside the package, such as web links; pictures name a path relative to
  // `word/` and leave it false.
  bool external = false;
};

// The place in `DocumentBuilder::ordered` decides the instance number: index 0 is `w:numId` 3,
// index 1 is 4. Entries must not be reordered or removed once a paragraph refers to them.
struct OrderedInstance {
  std::uint32_t level = 0;
  std::uint64_t start = 1;
};

// The prefixes are compared byte for byte, so a relative path, an anchor, another scheme or a
// scheme in capitals is not external, and such a link is written as plain text.
bool is_external_link(std::string_view destination) {
  return destination.starts_with("https://") || destination.starts_with("http://") ||
         destination.starts_with("mailto:");
}

// Collects the body XML together with everything the body refers to: relationships, pictures and
// ordered list instances. The references are handed out while the body is written, so the parts
// that define them can be built only after the last block.
class DocumentBuilder {
 public:
  std::string body;
  std::vector<Relationship> relationships;
  std::vector<Media> media;
  std::vector<OrderedInstance> ordered;

  // Ids count up from rId10 and are never reused; the same link target used twice gets two
  // relationships. The returned id is what the body XML must quote.
  std::string add_relationship(std::string type, std::string target, bool external) {
    std::string id = fmt::format("rId{}", next_relationship_++);
    relationships.push_back({id, std::move(type), std::move(target), external});
    return id;
  }

  // A run holding `png` as an inline picture of `extent`.
  Run picture_run(const std::string& png, PictureExtent extent) {
    // One number names the file, the drawing id and the picture name, which keeps drawing ids
    // unique in the document. The first picture gets image1.png and id 1, whatever its
    // relationship id is.
    const int number = next_picture_++;
    // Stores the address of `png`, so the argument has to be a string that lives as long as the
    // package, never a temporary.
    media.push_back({fmt::format("image{}.png", number), &png});
    const std::string rel = add_relationship("image", "media/" + media.back().name, false);
    Run run;
    // The extent appears twice, on the inline frame and on the shape inside it, and both have to
    // agree or the picture is stretched within its frame.
    fmt::format_to(
        std::back_inserter(run.content),
        "<w:drawing><wp:inline distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\">"
        "<wp:extent cx=\"{0}\" cy=\"{1}\"/><wp:docPr id=\"{2}\" name=\"Picture {2}\"/>"
        "<wp:cNvGraphicFramePr><a:graphicFrameLocks noChangeAspect=\"1\"/></wp:cNvGraphicFramePr>"
        "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/"
        "picture\"><pic:pic><pic:nvPicPr><pic:cNvPr id=\"{2}\" name=\"image{2}.png\"/>"
        "<pic:cNvPicPr/></pic:nvPicPr><pic:blipFill><a:blip r:embed=\"{3}\"/><a:stretch>"
        "<a:fillRect/></a:stretch></pic:blipFill><pic:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/>"
        "<a:ext cx=\"{0}\" cy=\"{1}\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/>"
        "</a:prstGeom></pic:spPr></pic:pic></a:graphicData></a:graphic></wp:inline>"
        "</w:drawing>",
        extent.cx, extent.cy, number, rel);
    return run;
  }

  // Reserves a numbering instance that starts `level` at `start`. The first call makes the size 1
  // and answers 3, which is the `i + 3` that `numbering_part` writes for index 0; the two formulas
  // have to change together.
  std::uint64_t add_ordered_instance(std::uint32_t level, std::uint64_t start) {
    ordered.push_back({level, start});
    return 2 + ordered.size();  // instances 1 and 2 are the plain definitions
  }

  void inline_nodes_to_runs(std::string& out, const std::vector<core::InlineNode>& nodes,
                            const RunStyle& style) {
    for (const auto& node : nodes) inline_node_to_runs(out, node, style);
  }

 private:
  // `style` is taken by value, so a flag set for one node reaches its children and ends with it;
  // the siblings that follow get the caller's style again.
  void inline_node_to_runs(std::string& out, const core::InlineNode& node, RunStyle style) {
    std::visit(
        [&](const auto& kind) {
          using K = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<K, core::InlineText>) {
            write_run(out, text_run(kind.text, style));
          } else if constexpr (std::is_same_v<K, core::InlineStrong>) {
            style.bold = true;
            inline_nodes_to_runs(out, node.children, style);
          } else if constexpr (std::is_same_v<K, core::InlineEmphasis>) {
            style.italic = true;
            inline_nodes_to_runs(out, node.children, style);
          } else if constexpr (std::is_same_v<K, core::InlineStrikethrough>) {
            style.strike = true;
            inline_nodes_to_runs(out, node.children, style);
          } else if constexpr (std::is_same_v<K, core::InlineLink>) {
            // The text of such a link is kept, but no hyperlink and no relationship are made for
            // it.
            if (!is_external_link(kind.destination)) {
              inline_nodes_to_runs(out, node.children, style);
              return;
            }
            // The runs are collected before they are written, because the link colour and
            // underline have to be laid over each finished run, whatever nesting it came from.
            std::vector<Run> runs;
            link_runs(runs, node.children, style);
            const std::string id = add_relationship("hyperlink", kind.destination, true);
            fmt::format_to(std::back_inserter(out), "<w:hyperlink r:id=\"{}\">", id);
            for (auto& run : runs) {
              run.color = kLinkColor;
              run.underline = true;
              write_run(out, run);
            }
            out += "</w:hyperlink>";
          } else if constexpr (std::is_same_v<K, core::InlineImage>) {
            // Pictures are embedded for whole blocks only, in `write_block`; an image within
            // running text leaves just the text of its children.
            inline_nodes_to_runs(out, node.children, style);
          } else if constexpr (std::is_same_v<K, core::InlineCode>) {
            Run run;
            // Code goes in as one piece without `text_run`, so it gets no break elements. The
            // style of the enclosing nodes still applies, so code inside strong text is bold as
            // well as shaded.
            append_text_piece(run, kind.code);
            RunStyle code = style;
            code.code = true;
            apply_run_style(run, code);
            write_run(out, run);
          } else if constexpr (std::is_same_v<K, core::InlineSoftBreak>) {
            // A soft break is shown as a real line break, not as a space.
            Run run;
            append_break(run);
            apply_run_style(run, style);
            write_run(out, run);
          } else {  // InlineMath, InlineRawExtension
            // No rendering is done for these kinds: their source text appears as it was written,
            // with its line ends turned into breaks.
            write_run(out, text_run(kind.source, style));
          }
        },
        node.node);
  }

  // The runs of a link's children: the same rules, except that nested links and images give
  // their children only, so no hyperlink is ever nested.
  void link_runs(std::vector<Run>& runs, const std::vector<core::InlineNode>& nodes,
                 RunStyle style) {
    for (const auto& node : nodes) {
      // A fresh copy for every node. Changing `style` itself would carry bold or italic over to
      // the siblings that follow.
      RunStyle inner = style;
      std::visit(
          [&](const auto& kind) {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, core::InlineText>) {
              runs.push_back(text_run(kind.text, style));
            } else if constexpr (std::is_same_v<K, core::InlineStrong>) {
              inner.bold = true;
              link_runs(runs, node.children, inner);
            } else if constexpr (std::is_same_v<K, core::InlineEmphasis>) {
              inner.italic = true;
              link_runs(runs, node.children, inner);
            } else if constexpr (std::is_same_v<K, core::InlineStrikethrough>) {
              inner.strike = true;
              link_runs(runs, node.children, inner);
            } else if constexpr (std::is_same_v<K, core::InlineLink> ||
                                 std::is_same_v<K, core::InlineImage>) {
              // Drops the inner link's target: a link within a link takes on the outer one, since
              // WordprocessingML hyperlinks are kept flat here.
              link_runs(runs, node.children, style);
            } else if constexpr (std::is_same_v<K, core::InlineCode>) {
              Run run;
              append_text_piece(run, kind.code);
              inner.code = true;
              apply_run_style(run, inner);
              runs.push_back(std::move(run));
            } else if constexpr (std::is_same_v<K, core::InlineSoftBreak>) {
              Run run;
              append_break(run);
              apply_run_style(run, style);
              runs.push_back(std::move(run));
            } else {
              runs.push_back(text_run(kind.source, style));
            }
          },
          node.node);
    }
  }

  int next_relationship_ = kFirstDynamicRelationship;
  int next_picture_ = 1;
};

// --- block properties ---

// List-item level: a non-negative JSON integer capped at 6, anything else 0.
std::uint32_t list_level(const core::JsonObject& properties) {
  const core::JsonValue* value = properties.find("indent");
  if (value == nullptr) return 0;
  const core::JsonNumber* number = value->if_number();
  if (number == nullptr || number->kind() != core::JsonNumber::Kind::Unsigned) return 0;
  // The cap matches the seven levels, 0 to 6, that `numbering_part` defines. An indent of 9 gives
  // level 6; a paragraph on level 9 would refer to a level that does not exist.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(number->unsigned_value(), 6));
}

// To-do indent: any JSON integer within the signed 64-bit range, else 0.
std::int64_t todo_indent(const core::JsonObject& properties) {
  const core::JsonValue* value = properties.find("indent");
  if (value == nullptr) return 0;
  const core::JsonNumber* number = value->if_number();
  if (number == nullptr || !number->is_integer()) return 0;
  // An integer too large for 64 signed bits has no `as_i64` value and counts as no indent.
  return number->as_i64().value_or(0);
}

// 360 x (indent + 1) twips, saturated to the signed 32-bit range of an indent value.
std::int32_t todo_left_indent(std::int64_t indent) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  // Out of these bounds the product leaves the 32-bit range anyway.
  if (indent >= kMax / 360) return static_cast<std::int32_t>(kMax);
  // Together with the upper bound this keeps the multiplication below from overflowing 64 bits for
  // extreme indents.
  if (indent <= kMin / 360) return static_cast<std::int32_t>(kMin);
  // Indent 0 gives 360 twips, 2 gives 1080 and -1 gives 0.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>((indent + 1) * 360, kMin, kMax));
}

// Ordinal: a positive JSON integer (0, absent or anything else gives 1), capped to the decimal
// range that a start override can hold.
std::uint64_t ordinal_of(const core::JsonObject& properties) {
  const core::JsonValue* value = properties.find("ordinal");
  if (value == nullptr) return 1;
  const core::JsonNumber* number = value->if_number();
  if (number == nullptr || number->kind() != core::JsonNumber::Kind::Unsigned) return 1;
  const std::uint64_t n = number->unsigned_value();
  // A stored 0 is treated like a missing ordinal, so the item shows 1.
  if (n == 0) return 1;
  return std::min<std::uint64_t>(n, std::numeric_limits<std::int32_t>::max());
}

// Only the JSON literal true counts; a string "true" or the number 1 leaves the item unchecked.
// The type is tested first because `as_bool` is meant for booleans.
bool is_checked(const core::JsonObject& properties) {
  const core::JsonValue* value = properties.find("checked");
  return value != nullptr && value->is_bool() && value->as_bool();
}

// Null means that the block has no inline body, which is different from an empty one: for null
// `write_block` falls back to the block's plain content, for an empty list it writes no text. The
// pointer refers into `block`.
const std::vector<core::InlineNode>* inline_body(const core::Block& block) {
  if (!block.body) return nullptr;
  const auto* inlines = std::get_if<core::InlineContent>(&*block.body);
  return inlines == nullptr ? nullptr : &inlines->inlines;
}

std::string_view justification_of(ImageAlignment alignment) {
  switch (alignment) {
    case ImageAlignment::Left:
      return "left";
    case ImageAlignment::Right:
      return "right";
    case ImageAlignment::Center:
      // Centre is the common answer below. The switch has no default, so that compilers can warn
      // when an alignment is added.
      break;
  }
  return "center";
}

// A missing alignment and every value other than centre and right come out as left.
std::string_view cell_justification(std::optional<core::TableAlignment> alignment) {
  if (alignment == core::TableAlignment::Center) return "center";
  if (alignment == core::TableAlignment::Right) return "right";
  return "left";
}

void write_table(DocumentBuilder& builder, const core::TableContent& table) {
  std::size_t columns = 0;
  // The widest row sets the grid: rows of 3 and 2 cells give three grid columns. Shorter rows are
  // not padded.
  for (const auto& row : table.rows) columns = std::max(columns, row.size());
  std::string& out = builder.body;
  // The builder's table defaults: automatic width, left justification, single 1/4 pt borders in
  // black on the edges and between cells.
  out +=
      "<w:tbl><w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/><w:jc w:val=\"left\"/><w:tblBorders>"
      "<w:top w:val=\"single\" w:sz=\"2\" w:space=\"0\" w:color=\"000000\"/>"
      "<w:left w:val=\"single\" w:sz=\"2\" w:space=\"0\" w:color=\"000000\"/>"
      "<w:bottom w:val=\"single\" w:sz=\"2\" w:space=\"0\" w:color=\"000000\"/>"
      "<w:right w:val=\"single\" w:sz=\"2\" w:space=\"0\" w:color=\"000000\"/>"
      "<w:insideH w:val=\"single\" w:sz=\"2\" w:space=\"0\" w:color=\"000000\"/>"
      "<w:insideV w:val=\"single\" w:sz=\"2\" w:space=\"0\" w:color=\"000000\"/>"
      "</w:tblBorders></w:tblPr><w:tblGrid>";
  // At least one column is declared, matching the single empty cell that an empty row gets below.
  for (std::size_t c = 0; c < std::max<std::size_t>(columns, 1); ++c) out += "<w:gridCol/>";
  out += "</w:tblGrid>";
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    // The first row is always the header; the table carries no flag for it.
    const bool header = r == 0;
    out += "<w:tr>";
    for (std::size_t c = 0; c < table.rows[r].size(); ++c) {
      // `table_cell`: one paragraph justified by its column, bold and shaded in the header row.
      out += "<w:tc>";
      if (header) {
        fmt::format_to(std::back_inserter(out),
                       "<w:tcPr><w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"{}\"/></w:tcPr>",
                       kShadeFill);
      }
      Paragraph p;
      // The alignment list may be shorter than the row; the cells beyond it are justified left.
      p.justification = cell_justification(
          c < table.alignments.size() ? std::optional(table.alignments[c]) : std::nullopt);
      RunStyle style;
      style.bold = header;
      builder.inline_nodes_to_runs(p.content, table.rows[r][c].inlines, style);
      // Written even when the cell has no content, because a `w:tc` has to hold at least one
      // paragraph.
      write_paragraph(out, p);
      out += "</w:tc>";
    }
    // A row needs at least one cell.
    if (table.rows[r].empty()) out += "<w:tc><w:p/></w:tc>";
    out += "</w:tr>";
  }
  out += "</w:tbl>";
}

// Picks the form of a block by what is available, in a fixed order: a diagram picture, a stored
// picture, a table body, and only then the block's kind. The first match wins, so a block with an
// entry in `diagrams` shows the picture and not its text. Except for tables, a block becomes
// exactly one paragraph.
void write_block(DocumentBuilder& builder, const core::Block& block, const DiagramImages& diagrams,
                 const ExportImageAssets& images) {
  if (auto diagram = diagrams.find(block.id); diagram != diagrams.end()) {
    Paragraph p;
    p.justification = "center";
    write_run(p.content,
              builder.picture_run(diagram->second.png_bytes,
                                  diagram_extent(diagram->second.width, diagram->second.height)));
    write_paragraph(builder.body, p);
    return;
  }
  // An asset without bytes does not match, so the block falls through to the text forms below
  // instead of leaving a gap.
  if (auto image = images.find(block.id); image != images.end() && image->second.png_bytes) {
    const ExportImageAsset& asset = image->second;
    Paragraph p;
    p.justification = justification_of(asset.alignment);
    write_run(p.content,
              builder.picture_run(*asset.png_bytes, stored_image_extent(asset.width, asset.height,
                                                                        asset.size_percent)));
    write_paragraph(builder.body, p);
    return;
  }
  if (block.body) {
    if (const auto* table = std::get_if<core::TableContent>(&*block.body)) {
      write_table(builder, *table);
      return;
    }
  }

  Paragraph p;
  const auto* inlines = inline_body(block);
  // Uses either the inline body or the plain content, never both. It writes into `p.content`, so
  // for a to-do item it has to run after the glyph has been written.
  const auto add_text = [&](RunStyle style) {
    if (inlines != nullptr) {
      builder.inline_nodes_to_runs(p.content, *inlines, style);
    } else if (!block.content.empty()) {
      write_run(p.content, text_run(block.content, style));
    }
  };

  switch (block.kind) {
    case core::BlockKind::Heading1:
    case core::BlockKind::Heading2:
    case core::BlockKind::Heading3:
    case core::BlockKind::Heading4:
    case core::BlockKind::Heading5:
    case core::BlockKind::Heading6:
      add_text({});
      // Relies on the six heading kinds being consecutive and in order: `Heading3` minus
      // `Heading1` plus 1 is 3, giving "Heading3". The result has to equal a style id that
      // `styles_part` writes.
      p.style = fmt::format("Heading{}", static_cast<int>(block.kind) -
                                             static_cast<int>(core::BlockKind::Heading1) + 1);
      break;
    case core::BlockKind::UnorderedListItem:
      add_text({});
      // All bullet items share instance 1, since bullets need no counter of their own.
      p.numbering = std::pair<std::uint64_t, std::uint32_t>{1, list_level(block.properties)};
      break;
    case core::BlockKind::OrderedListItem: {
      add_text({});
      const std::uint32_t level = list_level(block.properties);
      // Every ordered item gets its own instance, so the number shown is the stored ordinal and
      // not a count made by the word processor. If the second such item has ordinal 3 on level 1,
      // it gets instance 4 with a start of 3.
      p.numbering = std::pair<std::uint64_t, std::uint32_t>{
          builder.add_ordered_instance(level, ordinal_of(block.properties)), level};
      break;
    }
    case core::BlockKind::Todo: {
      const bool checked = is_checked(block.properties);
      // The ballot box is a run of its own without a style, so that the strike-through of a
      // finished item covers its text but not the box.
      Run glyph;
      append_text_piece(glyph, checked ? "\u2612 " : "\u2610 ");
      write_run(p.content, glyph);
      RunStyle style;
      style.strike = checked;
      add_text(style);
      p.left_indent = todo_left_indent(todo_indent(block.properties));
      break;
    }
    case core::BlockKind::Quote:
      add_text({});
      p.quote_mark = true;
      p.left_indent = 540;
      break;
    case core::BlockKind::CodeBlock: {
      // The body's code text takes precedence; the plain content serves blocks without a code
      // body.
      std::string_view text = block.content;
      if (block.body) {
        if (const auto* code = std::get_if<core::CodeContent>(&*block.body)) text = code->text;
      }
      Run run;
      run.code_font = true;
      run.shaded = true;
      bool first = true;
      // Splits at LF only. The CR of a CR LF is dropped later by `append_xml_text`, so such line
      // ends still give one break each. Blank lines add a break without a text, which keeps them
      // visible.
      while (true) {
        const std::size_t lf = text.find('\n');
        const std::string_view segment = text.substr(0, lf);
        if (!first) append_break(run);
        first = false;
        if (!segment.empty()) append_text_piece(run, segment);
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
      }
      write_run(p.content, run);
      break;
    }
    // Drawn as a line of 24 box-drawing characters in grey, so it is ordinary text and does not
    // stretch to the page width.
    case core::BlockKind::ThematicBreak: {
      Run run;
      std::string rule;
      for (int i = 0; i < 24; ++i) rule += "\u2500";
      append_text_piece(run, rule);
      run.color = kRuleColor;
      write_run(p.content, run);
      break;
    }
    // A table or image block gets here when it had no table body or no picture bytes above, and
    // then shows whatever text it has.
    case core::BlockKind::Paragraph:
    case core::BlockKind::Table:
    case core::BlockKind::Image:
    case core::BlockKind::FileReference:
      add_text({});
      break;
  }
  write_paragraph(builder.body, p);
}

// ---------------------------------------------------------------------------------------------
// Package parts

std::string document_part(const core::Document& document, DocumentBuilder& builder,
                          const DiagramImages& diagrams, const ExportImageAssets& images) {
  // The title paragraph is always written, even for an empty title, so the body is never without a
  // paragraph.
  Paragraph title;
  title.style = "Title";
  Run run;
  append_text_piece(run, document.title);
  write_run(title.content, run);
  write_paragraph(builder.body, title);
  for (const auto& block : document.blocks) write_block(builder, block, diagrams, images);

  std::string out(kXmlHeader);
  fmt::format_to(
      std::back_inserter(out),
      "<w:document {} {} "
      "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><w:body>",
      kWordNs, kRelNs);
  out += builder.body;
  // Page size and margins in twips: A4 in portrait (11906 by 16838) with 1134, about 2 cm, on
  // every side. The schema wants this element last in the body.
  out +=
      "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1134\" w:right=\"1134\" "
      "w:bottom=\"1134\" w:left=\"1134\" w:header=\"851\" w:footer=\"992\" w:gutter=\"0\"/>"
      "</w:sectPr></w:body></w:document>";
  return out;
}

std::string styles_part() {
  std::string out(kXmlHeader);
  fmt::format_to(std::back_inserter(out),
                 "<w:styles {}><w:docDefaults><w:rPrDefault><w:rPr>"
                 "<w:rFonts w:ascii=\"Aptos\" w:eastAsia=\"PingFang SC\"/><w:sz w:val=\"22\"/>"
                 "<w:szCs w:val=\"22\"/></w:rPr></w:rPrDefault><w:pPrDefault/></w:docDefaults>",
                 kWordNs);
  // Sizes are in half-points (40 is 20 pt), spacing in twips (360 is 18 pt). Outline levels count
  // from 0, so Heading1 has 0; the title has none and is therefore not a heading in the document
  // outline.
  struct Style {
    std::string id;
    std::string name;
    int size;
    std::optional<int> before;
    int after;
    std::optional<int> outline;
    int priority;
  };
  std::vector<Style> styles{{"Title", "Title", 40, std::nullopt, 360, std::nullopt, 10}};
  // The three tables are indexed by `level - 1` and need one entry per heading level, six each.
  const int sizes[] = {32, 28, 26, 24, 22, 22};
  const int befores[] = {360, 320, 280, 240, 220, 200};
  const int afters[] = {160, 140, 120, 100, 80, 80};
  for (int level = 1; level <= 6; ++level) {
    styles.push_back({fmt::format("Heading{}", level), fmt::format("Heading {}", level),
                      sizes[level - 1], befores[level - 1], afters[level - 1], level - 1,
                      level + 8});
  }
  for (const auto& s : styles) {
    fmt::format_to(std::back_inserter(out),
                   "<w:style w:type=\"paragraph\" w:styleId=\"{}\"><w:name w:val=\"{}\"/>"
                   "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/>"
                   "<w:uiPriority w:val=\"{}\"/><w:qFormat/><w:pPr><w:spacing",
                   s.id, s.name, s.priority);
    // The `w:spacing` tag is still open here: the optional attribute goes in first, then the next
    // line adds `after` and closes the tag.
    if (s.before) fmt::format_to(std::back_inserter(out), " w:before=\"{}\"", *s.before);
    fmt::format_to(std::back_inserter(out), " w:after=\"{}\"/>", s.after);
    if (s.outline)
      fmt::format_to(std::back_inserter(out), "<w:outlineLvl w:val=\"{}\"/>", *s.outline);
    fmt::format_to(std::back_inserter(out),
                   "</w:pPr><w:rPr><w:rFonts w:ascii=\"Aptos\" w:eastAsia=\"PingFang SC\"/>"
                   "<w:b/><w:bCs/><w:color w:val=\"{0}\"/><w:sz w:val=\"{1}\"/>"
                   "<w:szCs w:val=\"{1}\"/></w:rPr></w:style>",
                   kTitleColor, s.size);
  }
  out += "</w:styles>";
  return out;
}

// Writes the two list definitions, bullets as 1 and decimals as 2, then the instances that
// paragraphs refer to. The schema requires all `w:abstractNum` elements to come before the first
// `w:num`.
std::string numbering_part(const std::vector<OrderedInstance>& ordered) {
  std::string out(kXmlHeader);
  fmt::format_to(std::back_inserter(out), "<w:numbering {}>", kWordNs);
  for (int definition = 1; definition <= 2; ++definition) {
    fmt::format_to(std::back_inserter(out), "<w:abstractNum w:abstractNumId=\"{}\">", definition);
    for (int level = 0; level <= 6; ++level) {
      // "%1." stands for the counter of level 0, so each level shows only its own number: "2." on
      // level 1 and never "1.2.".
      const std::string text =
          definition == 1 ? std::string("\u2022") : fmt::format("%{}.", level + 1);
      // The left indent grows by 360 twips a level, from 720 on level 0 to 2880 on level 6, and
      // the hanging 360 leaves room for the marker.
      fmt::format_to(std::back_inserter(out),
                     "<w:lvl w:ilvl=\"{}\"><w:start w:val=\"1\"/><w:numFmt w:val=\"{}\"/>"
                     "<w:lvlText w:val=\"{}\"/><w:lvlJc w:val=\"left\"/><w:pPr>"
                     "<w:ind w:left=\"{}\" w:hanging=\"360\"/></w:pPr></w:lvl>",
                     level, definition == 1 ? "bullet" : "decimal", text, 720 + 360 * level);
    }
    out += "</w:abstractNum>";
  }
  out += "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"1\"/></w:num>";
  out += "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"2\"/></w:num>";
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    // `i + 3` has to equal the number that `add_ordered_instance` returned for the same entry. The
    // override applies to the item's own level only.
    fmt::format_to(std::back_inserter(out),
                   "<w:num w:numId=\"{}\"><w:abstractNumId w:val=\"2\"/><w:lvlOverride "
                   "w:ilvl=\"{}\"><w:startOverride w:val=\"{}\"/></w:lvlOverride></w:num>",
                   i + 3, ordered[i].level, ordered[i].start);
  }
  out += "</w:numbering>";
  return out;
}

std::string document_relationships_part(const std::vector<Relationship>& dynamic) {
  std::string out(kXmlHeader);
  out += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  const std::pair<std::string_view, std::string_view> fixed[] = {
      {"styles", "styles.xml"},
      {"numbering", "numbering.xml"},
      {"settings", "settings.xml"},
      {"fontTable", "fontTable.xml"},
      {"webSettings", "webSettings.xml"}};
  // The fixed parts take rId1 to rId5. They have to stay below `kFirstDynamicRelationship`, or an
  // id would occur twice.
  int id = 1;
  for (const auto& [type, target] : fixed) {
    fmt::format_to(std::back_inserter(out),
                   "<Relationship Id=\"rId{}\" Type=\"{}{}\" Target=\"{}\"/>", id++,
                   kRelationshipType, type, target);
  }
  for (const auto& rel : dynamic) {
    fmt::format_to(std::back_inserter(out), "<Relationship Id=\"{}\" Type=\"{}{}\" Target=\"",
                   rel.id, kRelationshipType, rel.type);
    // Link targets come from the document and may hold an ampersand or a quote, which would
    // otherwise break the attribute.
    append_xml_text(out, rel.target);
    // Without the external mode a reader would look for the web address as a part inside the
    // package.
    out += rel.external ? "\" TargetMode=\"External\"/>" : "\"/>";
  }
  out += "</Relationships>";
  return out;
}

// Each fixed XML part needs an override whose name matches the one in `package_parts`; otherwise
// it is typed as plain XML by its extension. Pictures need none, as the png default covers them.
std::string content_types_part() {
  std::string out(kXmlHeader);
  constexpr std::string_view kWordMl =
      "application/vnd.openxmlformats-officedocument.wordprocessingml.";
  out +=
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Default Extension=\"png\" ContentType=\"image/png\"/>";
  const std::pair<std::string_view, std::string_view> parts[] = {
      {"/word/document.xml", "document.main+xml"}, {"/word/styles.xml", "styles+xml"},
      {"/word/numbering.xml", "numbering+xml"},    {"/word/settings.xml", "settings+xml"},
      {"/word/fontTable.xml", "fontTable+xml"},    {"/word/webSettings.xml", "webSettings+xml"}};
  for (const auto& [part, type] : parts) {
    fmt::format_to(std::back_inserter(out), "<Override PartName=\"{}\" ContentType=\"{}{}\"/>",
                   part, kWordMl, type);
  }
  out +=
      "<Override PartName=\"/docProps/core.xml\" "
      "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
      "<Override PartName=\"/docProps/app.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
      "</Types>";
  return out;
}

// The entry point of the package: readers find the main document through rId1 here and not by its
// file name.
std::string package_relationships_part() {
  std::string out(kXmlHeader);
  out +=
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
      "Target=\"word/document.xml\"/>"
      "<Relationship Id=\"rId2\" "
      "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/"
      "core-properties\" Target=\"docProps/core.xml\"/>"
      "<Relationship Id=\"rId3\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
      "extended-properties\" Target=\"docProps/app.xml\"/>"
      "</Relationships>";
  return out;
}

// An empty root element is a complete part. `element` is the root's name, which may differ from
// the file's: "fonts" is the root of fontTable.xml.
std::string simple_part(std::string_view element) {
  return fmt::format("{}<w:{} {}/>", kXmlHeader, element, kWordNs);
}

// Leaves the properties empty: no author, title or time is written into them.
std::string core_properties_part() {
  return std::string(kXmlHeader) +
         "<cp:coreProperties "
         "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
         "xmlns:dcterms=\"http://purl.org/dc/terms/\" "
         "xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"/>";
}

std::string app_properties_part() {
  return std::string(kXmlHeader) +
         "<Properties "
         "xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
         "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\"/>";
}

// --- ZIP ---

struct ZipArchive {
  zip_t* archive = nullptr;
  // Covers every early return of `zip_into`: discarding drops the archive without writing it out
  // and lets go of the sources it took over.
  ~ZipArchive() {
    if (archive != nullptr) zip_discard(archive);
  }
};

// Adds `data` (which must stay alive until the archive is closed) as `name`; XML is deflated,
// PNG stored as it is.
bool add_part(ZipArchive& zip, const char* name, std::string_view data, bool compress) {
  // The final 0 tells libzip not to free `data`. It keeps only the pointer and reads the bytes
  // when the archive is closed.
  zip_source_t* source = zip_source_buffer(zip.archive, data.data(), data.size(), 0);
  if (source == nullptr) return false;
  const zip_int64_t index = zip_file_add(zip.archive, name, source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // `zip_file_add` takes the source over only on success, so after a failure it is still ours to
    // free.
    zip_source_free(source);
    return false;
  }
  return zip_set_file_compression(zip.archive, static_cast<zip_uint64_t>(index),
                                  compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) == 0;
}

struct PackageParts {
  std::vector<std::pair<std::string, std::string>> parts;  // XML parts, deflated
  std::vector<Media> media;                                // pictures, stored
};

// Zips `package` into `target`, which the archive takes over (freed here on failure).
bool zip_into(zip_source_t* target, const PackageParts& package) {
  ZipArchive zip;
  zip_error_t error;
  zip_error_init(&error);
  // Truncating makes libzip ignore whatever the target holds and start an empty archive.
  zip.archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
  zip_error_fini(&error);
  if (zip.archive == nullptr) {
    // A failed open leaves the target with us. After a successful one the archive owns it, and the
    // later returns must not free it.
    zip_source_free(target);
    return false;
  }
  for (const auto& [name, data] : package.parts) {
    if (!add_part(zip, name.c_str(), data, true)) return false;
  }
  std::vector<std::string> media_names;
  media_names.reserve(package.media.size());
  for (const auto& m : package.media) {
    media_names.push_back("word/media/" + m.name);
    if (!add_part(zip, media_names.back().c_str(), *m.bytes, false)) return false;
  }
  // The compression and the writing happen here, so all part texts and picture bytes have to be
  // alive up to this line. If it fails the archive still exists and the destructor discards it.
  if (zip_close(zip.archive) != 0) return false;
  // A successful close has already freed the archive; clearing the pointer keeps the destructor
  // from discarding it a second time.
  zip.archive = nullptr;
  return true;
}

// A write-only ZIP target over an open file: libzip writes the archive straight into it, so
// the package is never held in memory beside the pictures it embeds.
struct FileTarget {
  int fd = -1;
  // Offset of the next write. It is kept here and not in the descriptor, as the writes go through
  // `pwrite`.
  zip_uint64_t position = 0;
  // One past the highest byte written so far, the base for seeks from the end.
  zip_uint64_t end = 0;
  zip_error_t error;
};

// The function libzip calls for every operation on the target. A failing command stores its cause
// in `target.error` and returns -1; libzip then fetches the cause with `ZIP_SOURCE_ERROR`.
zip_int64_t file_target_callback(void* userdata, void* data, zip_uint64_t length,
                                 zip_source_cmd_t command) {
  auto& target = *static_cast<FileTarget*>(userdata);
  switch (command) {
    case ZIP_SOURCE_SUPPORTS:
      // Tells libzip which commands it may send; the -1 ends the argument list. A command handled
      // below but not listed here would not be offered.
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE,
          ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE,
          ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
    case ZIP_SOURCE_STAT: {
      // A new, empty archive.
      auto* stat = static_cast<zip_stat_t*>(data);
      zip_stat_init(stat);
      stat->size = 0;
      stat->valid |= ZIP_STAT_SIZE;
      // By libzip's convention a stat answers with the size of the structure it filled in.
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&target.error, data, length);
    // Nothing to do for these: the bytes go straight to the file, and both the descriptor and
    // `target` belong to `write_docx_document`. A rollback therefore does not take back bytes
    // already written.
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
    case ZIP_SOURCE_BEGIN_WRITE:
    case ZIP_SOURCE_COMMIT_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_READ:
    case ZIP_SOURCE_TELL:
      return 0;
    case ZIP_SOURCE_WRITE: {
      const char* bytes = static_cast<const char*>(data);
      zip_uint64_t done = 0;
      // `pwrite` may take fewer bytes than asked. With 10 bytes of which the first call takes 4,
      // the next one writes the remaining 6 at `position + 4`.
      while (done < length) {
        const ssize_t n = ::pwrite(target.fd, bytes + done, length - done,
                                   static_cast<off_t>(target.position + done));
        if (n < 0) {
          // Interrupted by a signal before anything was written, so the same piece is simply tried
          // again.
          if (errno == EINTR) continue;
          zip_error_set(&target.error, ZIP_ER_WRITE, errno);
          return -1;
        }
        done += static_cast<zip_uint64_t>(n);
      }
      target.position += length;
      // libzip may seek back to fill in an entry's header after its data; the maximum keeps such a
      // write from moving the end backwards.
      target.end = std::max(target.end, target.position);
      return static_cast<zip_int64_t>(length);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      // Checks that `length` fits the argument structure; if not, it records the error and gives
      // null.
      auto* seek = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &target.error);
      if (seek == nullptr) return -1;
      // Stays 0 for a seek from the start. From the current position 100, an offset of -30 leads
      // to 70.
      zip_int64_t base = 0;
      if (seek->whence == SEEK_CUR) base = static_cast<zip_int64_t>(target.position);
      if (seek->whence == SEEK_END) base = static_cast<zip_int64_t>(target.end);
      const zip_int64_t next = base + seek->offset;
      // Refused before the conversion to the unsigned position, where a negative value would
      // become a huge offset.
      if (next < 0) {
        zip_error_set(&target.error, ZIP_ER_INVAL, 0);
        return -1;
      }
      target.position = static_cast<zip_uint64_t>(next);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(target.position);
    default:
      zip_error_set(&target.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}


// The parts of the package. `images` and `diagrams` must outlive the answer: the pictures are
// referenced, not copied.
PackageParts package_parts(const core::Document& document, const DiagramImages& diagrams,
                           const ExportImageAssets& images) {
  DocumentBuilder builder;
  PackageParts package;
  auto& parts = package.parts;
  parts.emplace_back("[Content_Types].xml", content_types_part());
  parts.emplace_back("_rels/.rels", package_relationships_part());
  parts.emplace_back("docProps/core.xml", core_properties_part());
  parts.emplace_back("docProps/app.xml", app_properties_part());
  // Has to come before the numbering and relationship parts: writing the body is what fills
  // `builder.ordered` and `builder.relationships`. Built earlier, those parts would lack the ids
  // the body refers to.
  parts.emplace_back("word/document.xml", document_part(document, builder, diagrams, images));
  // The body has been copied into the document part, so its memory is released before the
  // remaining parts are built.
  builder.body.clear();
  builder.body.shrink_to_fit();
  parts.emplace_back("word/styles.xml", styles_part());
  parts.emplace_back("word/numbering.xml", numbering_part(builder.ordered));
  parts.emplace_back("word/settings.xml", simple_part("settings"));
  parts.emplace_back("word/fontTable.xml", simple_part("fonts"));
  parts.emplace_back("word/webSettings.xml", simple_part("webSettings"));
  parts.emplace_back("word/_rels/document.xml.rels",
                     document_relationships_part(builder.relationships));
  package.media = std::move(builder.media);
  return package;
}

}  // namespace

PictureExtent diagram_extent(std::uint32_t width, std::uint32_t height) {
  // A zero side is raised to 1, because both are used as divisors. Widening to 64 bits keeps the
  // products below out of 32-bit arithmetic.
  const std::uint64_t w = std::max<std::uint32_t>(width, 1);
  const std::uint64_t h = std::max<std::uint32_t>(height, 1);
  // The smaller of the natural width and the width at which the picture is just as high as the
  // text area. Small diagrams therefore keep their size and are never enlarged.
  std::uint64_t cx = std::min(w * kEmuPerPixel, w * kTextHeightEmu / h);
  // Integer division can give 0 for a very narrow, very tall picture.
  if (cx == 0) cx = 1;
  cx = std::min(cx, kTextWidthEmu);
  // The height follows from the final width, so the proportions hold whichever limit applied: 200
  // by 100 pixels gives a height of half of `cx`. The cap keeps the result within 32 bits.
  const std::uint64_t cy = std::min<std::uint64_t>(h * cx / w, 4'294'967'295u);
  return {cx, cy};
}

PictureExtent stored_image_extent(std::uint32_t width, std::uint32_t height,
                                  std::uint32_t size_percent) {
  const std::uint64_t w = std::max<std::uint32_t>(width, 1);
  const std::uint64_t h = std::max<std::uint32_t>(height, 1);
  // Three limits, of which the smallest wins: the requested share of the text width, the natural
  // width and the width that fits the text height. 50 percent means at most half the text width,
  // and a small picture is not blown up to reach it.
  std::uint64_t cx = std::min({std::uint64_t{size_percent} * kTextWidthEmu / 100, w * kEmuPerPixel,
                               w * kTextHeightEmu / h});
  if (cx == 0) cx = 1;
  const std::uint64_t cy = std::min<std::uint64_t>(h * cx / w, 4'294'967'295u);
  return {cx, cy};
}

// Serves both element text and attribute values, which is why the quotes are escaped too. Anything
// XML 1.0 does not allow is left out without an error, so the output may be shorter than the
// input.
void append_xml_text(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&apos;";
          break;
        default:
          // Tab and line feed are the only controls kept; a carriage return would be folded
          // into a line feed by every reader, so it is left out.
          if (c >= 0x20 || c == '\t' || c == '\n') out.push_back(static_cast<char>(c));
      }
      continue;
    }
    // Tried at every byte above ASCII. After a bad byte only that one is skipped, so the intact
    // characters behind it are still found.
    auto scalar = core::decode_utf8_at(text, i);
    if (!scalar) {
      ++i;  // a byte that is not UTF-8 is dropped
      continue;
    }
    // These two code points are valid UTF-8 but not allowed in XML 1.0, and a strict parser would
    // refuse the whole part.
    if (scalar->scalar != 0xFFFE && scalar->scalar != 0xFFFF) {
      out.append(text.substr(i, scalar->length));
    }
    i += scalar->length;
  }
}

commands::Result<std::string> build_docx_package(const core::Document& document,
                                                 const DiagramImages& diagrams,
                                                 const ExportImageAssets& images) {
  const PackageParts package = package_parts(document, diagrams, images);
  zip_error_t error;
  zip_error_init(&error);
  // A buffer that libzip owns and lets grow; the finished archive is read back out of it below.
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_error_fini(&error);
  if (buffer == nullptr) return std::unexpected(write_failed());
  // `zip_into` uses up one reference whether it succeeds or fails. The extra one keeps the buffer
  // readable afterwards and is given back by `zip_source_free` below.
  zip_source_keep(buffer);
  const bool zipped = zip_into(buffer, package);
  std::string out;
  zip_stat_t stat;
  zip_stat_init(&stat);
  bool read = zipped && zip_source_open(buffer) == 0;
  if (read) {
    read = zip_source_stat(buffer, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0;
    if (read) {
      out.resize(static_cast<std::size_t>(stat.size));
      // A short read counts as a failure, so a truncated package is never returned.
      read = zip_source_read(buffer, out.data(), stat.size) == static_cast<zip_int64_t>(stat.size);
    }
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  if (!read) return std::unexpected(write_failed());
  return out;
}

// Writes the same package as `build_docx_package`, but straight to a new file, and succeeds only
// once the data has been synced. After a failure past the first open, the file stays at `path`;
// nothing here removes it.
commands::Result<void> write_docx_document(const core::Document& document,
                                           const std::string& path,
                                           const DiagramImages& diagrams,
                                           const ExportImageAssets& images) {
  const PackageParts package = package_parts(document, diagrams, images);
  // `O_EXCL` makes an existing file at `path` a failure, so nothing is overwritten, and a symbolic
  // link there is not followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(write_failed());
  FileTarget target;
  target.fd = fd;
  zip_error_init(&target.error);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(file_target_callback, &target, &error);
  zip_error_fini(&error);
  // `zip_into` takes the source over, and the callback uses `target` until the source is freed.
  // `target` and its error may therefore be released only after this line.
  const bool written = source != nullptr && zip_into(source, package);
  zip_error_fini(&target.error);
  // Closed whether or not the writing worked, so the descriptor does not leak. A failing close
  // counts as a failed write, since some file systems report write errors only then.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) return std::unexpected(write_failed());

  const int again = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (again < 0) return std::unexpected(write_failed());
  // `fsync` works on the file and not on the descriptor, so it covers the bytes written through
  // the first one.
  const bool synced = ::fsync(again) == 0;
  const bool closed_again = ::close(again) == 0;
  if (!synced || !closed_again) return std::unexpected(write_failed());
  return {};
}

}  // namespace orbel::desktop::document_export
