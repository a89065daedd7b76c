/*
 * Tests the Word writer by building a package from a hand-made document, unzipping it in memory
 * and checking the resulting XML with pugixml queries. Most tests go through `build`, which parses
 * the parts once and returns a `Package`; its `body()` gives the paragraphs and tables to index.
 * The title comes first, so block N of the document normally appears at body index N + 1. Sizes
 * are checked in the units of the format, such as twentieths of a point for indents and EMU for
 * pictures. The last two kinds of check bypass `build`: picture extents are computed directly, and
 * the file test writes to a real path.
 */
#include "document_export/docx_writer_internal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "document_export/docx_package.hpp"
#include "images/image_fixtures.hpp"
#include "shared/commands_test_support.hpp"

namespace orbel::desktop::document_export {
namespace {

using testing::document_of;
using testing::parse_xml;
using testing::run_text;
using testing::unzip_parts;

// The parsed form of one package. The XML trees are held by pointer, so nodes taken from them stay
// valid when a `Package` is moved, but not after it is destroyed. Keep the `Package` in a local
// variable for as long as its nodes are in use.
struct Package {
  std::map<std::string, std::string> parts;
  std::unique_ptr<pugi::xml_document> document;
  std::unique_ptr<pugi::xml_document> numbering;
  std::unique_ptr<pugi::xml_document> relationships;

  // The body's paragraphs and tables, in order.
  std::vector<pugi::xml_node> body() const {
    // The section properties also sit inside `w:body` but are not content; leaving them out lets
    // the tests check the exact number of blocks written.
    std::vector<pugi::xml_node> nodes;
    for (auto n : document->child("w:document").child("w:body").children()) {
      if (std::string_view(n.name()) != "w:sectPr") nodes.push_back(n);
    }
    return nodes;
  }
};

// Builds the package and parses what came out. A failed build is recorded but does not stop the
// helper: it goes on with an empty string, so `bytes` is never dereferenced without a value.
Package build(const core::Document& document, const DiagramImages& diagrams = {},
              const ExportImageAssets& images = {}) {
  auto bytes = build_docx_package(document, diagrams, images);
  EXPECT_TRUE(bytes);
  Package package;
  package.parts = unzip_parts(bytes ? *bytes : std::string());
  // Parses every XML part just for its well-formedness check, so a broken part fails any test that
  // uses `build`, even one that never looks at that part. Media parts are skipped by their
  // extension.
  for (const auto& [name, text] : package.parts) {
    if (name.ends_with(".xml") || name.ends_with(".rels")) (void)parse_xml(text, name);
  }
  package.document = parse_xml(package.parts["word/document.xml"], "document");
  package.numbering = parse_xml(package.parts["word/numbering.xml"], "numbering");
  package.relationships =
      parse_xml(package.parts["word/_rels/document.xml.rels"], "document relationships");
  return package;
}

// The style id of a paragraph. Missing elements are null handles in pugixml, so a paragraph
// without `w:pStyle` gives an empty string instead of crashing.
std::string style_of(const pugi::xml_node& p) {
  return p.child("w:pPr").child("w:pStyle").attribute("w:val").value();
}

// Makes a block directly, so a test can set properties such as an extreme indent without going
// through markdown. The id is derived from the content and must be set before `content` is moved.
// Two blocks with the same content get the same id, which matters where pictures are looked up by
// block id.
core::Block block_with(core::BlockKind kind, std::string content, core::JsonObject properties) {
  core::Block block;
  block.id = "b-" + content;
  block.kind = kind;
  block.content = std::move(content);
  block.properties = std::move(properties);
  return block;
}

TEST(DocxWriter, AnEmptyDocumentHasTheTitleStylesAndBothNumberings) {
  const Package package = build(document_of("", "Plan"));
  for (const char* part :
       {"[Content_Types].xml", "_rels/.rels", "docProps/core.xml", "docProps/app.xml",
        "word/document.xml", "word/styles.xml", "word/numbering.xml", "word/settings.xml",
        "word/fontTable.xml", "word/webSettings.xml", "word/_rels/document.xml.rels"}) {
    EXPECT_TRUE(package.parts.contains(part)) << part;
  }
  const auto body = package.body();
  // An assertion that stops the test, since the next lines index into `body`. With no blocks, the
  // title paragraph is all there is.
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(style_of(body[0]), "Title");
  EXPECT_EQ(run_text(body[0]), "Plan");

  // The page is A4 in twentieths of a point: 11906 by 16838. The 1134 margin is 2 cm. The picture
  // size limits tested further down depend on these dimensions.
  const auto section = package.document->select_node("//w:sectPr/w:pgSz").node();
  EXPECT_STREQ(section.attribute("w:w").value(), "11906");
  EXPECT_STREQ(section.attribute("w:h").value(), "16838");
  const auto margins = package.document->select_node("//w:sectPr/w:pgMar").node();
  EXPECT_STREQ(margins.attribute("w:top").value(), "1134");
  EXPECT_STREQ(margins.attribute("w:header").value(), "851");
  EXPECT_STREQ(margins.attribute("w:footer").value(), "992");

  auto styles = parse_xml(package.parts.at("word/styles.xml"), "styles");
  // Sizes are in half-points and spacing in twentieths of a point, so Heading1 is 16 pt with 18 pt
  // before it. Outline levels count from zero, giving 2 for Heading3, and heading priorities are 8
  // plus the level, giving 11 for Heading3.
  const struct {
    const char* id;
    const char* size;
    const char* before;
    const char* after;
    const char* outline;
    const char* priority;
  } expected[] = {{"Title", "40", "", "360", "", "10"},
                  {"Heading1", "32", "360", "160", "0", "9"},
                  {"Heading3", "26", "280", "120", "2", "11"},
                  {"Heading6", "22", "200", "80", "5", "14"}};
  for (const auto& e : expected) {
    const auto style =
        styles->select_node((std::string("//w:style[@w:styleId='") + e.id + "']").c_str()).node();
    ASSERT_TRUE(style) << e.id;
    EXPECT_STREQ(style.child("w:rPr").child("w:sz").attribute("w:val").value(), e.size) << e.id;
    EXPECT_STREQ(style.child("w:pPr").child("w:spacing").attribute("w:before").value(), e.before);
    EXPECT_STREQ(style.child("w:pPr").child("w:spacing").attribute("w:after").value(), e.after);
    EXPECT_STREQ(style.child("w:pPr").child("w:outlineLvl").attribute("w:val").value(), e.outline);
    EXPECT_STREQ(style.child("w:uiPriority").attribute("w:val").value(), e.priority);
    EXPECT_STREQ(style.child("w:rPr").child("w:color").attribute("w:val").value(), "202522");
    EXPECT_STREQ(style.child("w:basedOn").attribute("w:val").value(), "Normal");
  }
  // The styles name Normal as their base although the package does not define it; the shared fonts
  // are checked in the document defaults instead.
  EXPECT_FALSE(styles->select_node("//w:style[@w:styleId='Normal']")) << "no Normal of our own";
  EXPECT_STREQ(
      styles->select_node("//w:docDefaults//w:rFonts").node().attribute("w:eastAsia").value(),
      "PingFang SC");

  // Two list definitions: 1 for bullets and 2 for ordered items. The bullets have seven levels, 0
  // to 6, which is why deeper indents are clamped to 6.
  EXPECT_EQ(package.numbering->select_nodes("//w:abstractNum").size(), 2u);
  EXPECT_EQ(package.numbering->select_nodes("//w:abstractNum[@w:abstractNumId='1']/w:lvl").size(),
            7u);
  EXPECT_STREQ(
      package.numbering
          ->select_node("//w:abstractNum[@w:abstractNumId='2']/w:lvl[@w:ilvl='6']/w:lvlText")
          .node()
          .attribute("w:val")
          .value(),
      "%7.");
  EXPECT_STREQ(package.numbering
                   ->select_node("//w:abstractNum[@w:abstractNumId='1']/w:lvl[@w:ilvl='2']//w:ind")
                   .node()
                   .attribute("w:left")
                   .value(),
               "1440");
  // Instances 1 and 2 exist even without lists, so the first ordered item of a document gets
  // instance 3.
  EXPECT_EQ(package.numbering->select_nodes("//w:num").size(), 2u);
}

TEST(DocxWriter, MapsHeadingsListsTodosQuotesCodeAndRules) {
  // The markdown gives four blocks: heading, quote, code and rule, at body indexes 1 to 4. The
  // blocks appended below follow at 5 to 13: three ordered items, a bullet, four to-dos and a
  // paragraph. Inserting one in between shifts the indexes used in the checks.
  core::Document document = document_of("### Third\n\n> said\n\n```js\nlet a;\n\nb\n```\n\n---\n");
  using core::BlockKind;
  using core::JsonObject;
  using core::JsonValue;
  document.blocks.push_back(
      block_with(BlockKind::OrderedListItem, "one", {{"ordinal", JsonValue(1)}}));
  document.blocks.push_back(
      block_with(BlockKind::OrderedListItem, "two", {{"ordinal", JsonValue(2)}}));
  document.blocks.push_back(
      block_with(BlockKind::OrderedListItem, "five", {{"ordinal", JsonValue(5)}}));
  document.blocks.push_back(
      block_with(BlockKind::UnorderedListItem, "deep", {{"indent", JsonValue(9)}}));
  document.blocks.push_back(
      block_with(BlockKind::Todo, "buy milk", {{"checked", JsonValue(true)}}));
  document.blocks.push_back(block_with(BlockKind::Todo, "open", {{"indent", JsonValue(2)}}));
  // This value fits in 64 bits, but adding one and multiplying by 360 does not, so the writer has
  // to saturate before the arithmetic overflows. The next block covers the negative side.
  document.blocks.push_back(block_with(
      BlockKind::Todo, "huge", {{"indent", JsonValue(std::int64_t{9'000'000'000'000'000'000})}}));
  document.blocks.push_back(block_with(
      BlockKind::Todo, "neg", {{"indent", JsonValue(std::int64_t{-9'000'000'000'000'000'000})}}));
  document.blocks.push_back(block_with(BlockKind::Paragraph, "a\r\nb\n", {}));

  const Package package = build(document);
  const auto body = package.body();
  ASSERT_EQ(body.size(), 14u);
  EXPECT_EQ(style_of(body[1]), "Heading3");
  EXPECT_FALSE(body[1].select_node(".//w:r/w:rPr/w:b")) << "the style gives the bold";
  EXPECT_EQ(run_text(body[1]), "Third");

  // Quote: italic grey paragraph mark, indented.
  EXPECT_TRUE(body[2].select_node("w:pPr/w:rPr/w:i"));
  EXPECT_STREQ(body[2].select_node("w:pPr/w:rPr/w:color").node().attribute("w:val").value(),
               "5E655F");
  EXPECT_STREQ(body[2].select_node("w:pPr/w:ind").node().attribute("w:left").value(), "540");

  // Code: one run in the code font and shade, a break per line feed.
  EXPECT_EQ(body[3].select_nodes("w:r").size(), 1u);
  // The blank line in the code survives as two breaks in a row, and the final line feed before the
  // closing fence adds none.
  EXPECT_EQ(run_text(body[3]), "let a;\n\nb");
  EXPECT_STREQ(body[3].select_node(".//w:rFonts").node().attribute("w:ascii").value(),
               "SFMono-Regular");
  EXPECT_STREQ(body[3].select_node(".//w:shd").node().attribute("w:fill").value(), "F1F2EF");

  std::string rule;
  for (int i = 0; i < 24; ++i) rule += "\u2500";
  EXPECT_EQ(run_text(body[4]), rule);
  EXPECT_STREQ(body[4].select_node(".//w:color").node().attribute("w:val").value(), "AEB3AE");

  // Ordered items: instances 3, 4 and 5, each restarting at its ordinal.
  const char* starts[] = {"1", "2", "5"};
  // Each item has its own instance, even the consecutive 1 and 2, and all point at definition 2.
  // The start override carries the ordinal, so the item "five" shows 5 although it is only the
  // third in the list.
  for (int i = 0; i < 3; ++i) {
    const std::string id = std::to_string(3 + i);
    EXPECT_EQ(std::string(body[5 + i].select_node(".//w:numId").node().attribute("w:val").value()),
              id);
    const auto num =
        package.numbering->select_node(("//w:num[@w:numId='" + id + "']").c_str()).node();
    EXPECT_STREQ(num.child("w:abstractNumId").attribute("w:val").value(), "2");
    EXPECT_STREQ(num.select_node("w:lvlOverride/w:startOverride").node().attribute("w:val").value(),
                 starts[i]);
  }
  // Unordered indent 9: bullets at level 6.
  EXPECT_STREQ(body[8].select_node(".//w:numId").node().attribute("w:val").value(), "1");
  EXPECT_STREQ(body[8].select_node(".//w:ilvl").node().attribute("w:val").value(), "6");

  // To-dos: the glyph run, then the text struck through when checked; 360 x (indent + 1).
  const auto done = body[9].select_nodes("w:r");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(run_text(done[0].node()), "\u2612 ");
  // The box is a run of its own with no properties, so the strike applies to the text and not to
  // the glyph.
  EXPECT_FALSE(done[0].node().child("w:rPr"));
  EXPECT_EQ(run_text(done[1].node()), "buy milk");
  EXPECT_TRUE(done[1].node().select_node("w:rPr/w:strike"));
  EXPECT_STREQ(body[9].select_node("w:pPr/w:ind").node().attribute("w:left").value(), "360");
  EXPECT_EQ(run_text(body[10].select_nodes("w:r")[0].node()), "\u2610 ");
  EXPECT_FALSE(body[10].select_node(".//w:strike"));
  EXPECT_STREQ(body[10].select_node("w:pPr/w:ind").node().attribute("w:left").value(), "1080");
  // Indents that would overflow saturate at the 32-bit bounds.
  EXPECT_STREQ(body[11].select_node("w:pPr/w:ind").node().attribute("w:left").value(),
               "2147483647");
  EXPECT_STREQ(body[12].select_node("w:pPr/w:ind").node().attribute("w:left").value(),
               "-2147483648");

  // CR LF and LF: one run, a break after each line.
  EXPECT_EQ(body[13].select_nodes("w:r").size(), 1u);
  EXPECT_EQ(run_text(body[13]), "a\nb\n");
}

// Checks that inline marks become run properties and that links go through the relationships part.
// The four links share one paragraph, so that accepted and refused destinations are seen side by
// side.
TEST(DocxWriter, MapsInlineStylesLinksAndCode) {
  const Package package = build(
      document_of("***both*** and `x<y`\n\n"
                  "[site](https://example.com/a?b=1&c=2) [rel](docs/a.md) [ftp](ftp://host/x) "
                  "[**bold** link](http://example.org)\n\n"
                  "![alt text](kez-attachment:none)\n"));
  const auto body = package.body();
  ASSERT_EQ(body.size(), 4u);

  const auto both = body[1].select_nodes("w:r")[0].node().child("w:rPr");
  for (const char* flag : {"w:b", "w:bCs", "w:i", "w:iCs"}) EXPECT_TRUE(both.child(flag)) << flag;
  const auto code = body[1].select_node("w:r[w:t='x<y']").node();
  ASSERT_TRUE(code);
  EXPECT_STREQ(code.select_node("w:rPr/w:rFonts").node().attribute("w:ascii").value(),
               "SFMono-Regular");

  const auto links = body[2].select_nodes("w:hyperlink");
  ASSERT_EQ(links.size(), 2u) << "only http(s) and mailto destinations become links";
  EXPECT_EQ(run_text(links[0].node()), "site");
  const auto styled = links[0].node().child("w:r").child("w:rPr");
  EXPECT_STREQ(styled.child("w:color").attribute("w:val").value(), "4F6B59");
  EXPECT_STREQ(styled.child("w:u").attribute("w:val").value(), "single");
  EXPECT_TRUE(links[1].node().select_node("w:r/w:rPr/w:b")) << "styles inside a link stay";
  const std::string id = links[0].node().attribute("r:id").value();
  // The hyperlink holds only an id; the address is in the relationships part. pugixml decodes
  // entities on reading, so the target is compared with a plain `&`.
  const auto rel =
      package.relationships->select_node(("//Relationship[@Id='" + id + "']").c_str()).node();
  EXPECT_STREQ(rel.attribute("Target").value(), "https://example.com/a?b=1&c=2");
  EXPECT_STREQ(rel.attribute("TargetMode").value(), "External");
  // Refused destinations lose the link but keep their label as text.
  EXPECT_NE(run_text(body[2]).find("rel"), std::string::npos);
  EXPECT_NE(run_text(body[2]).find("ftp"), std::string::npos);

  // An inline image without a stored picture gives its alternative text.
  EXPECT_EQ(run_text(body[3]), "alt text");
  EXPECT_FALSE(body[3].select_node(".//w:drawing"));
}

TEST(DocxWriter, TablesJustifyByColumnAndShadeTheHeaderRow) {
  // Two alignments for three columns: the third column is justified left.
  const auto cell_of = [](std::string text) {
    core::TableCell cell;
    cell.inlines.push_back(core::InlineNode{core::InlineText{std::move(text)}, {}, {}});
    return cell;
  };
  core::Document document = document_of("");
  core::Block table = block_with(core::BlockKind::Table, "a b c 1 2 3", {});
  table.body = core::TableContent{
      {core::TableAlignment::Center, core::TableAlignment::Right},
      {{cell_of("a"), cell_of("b"), cell_of("c")}, {cell_of("1"), cell_of("2"), cell_of("3")}}};
  document.blocks.push_back(table);
  const Package package = build(document);
  const auto body = package.body();
  ASSERT_EQ(body.size(), 2u);
  ASSERT_STREQ(body[1].name(), "w:tbl");
  const auto rows = body[1].select_nodes("w:tr");
  ASSERT_EQ(rows.size(), 2u);
  const auto header = rows[0].node().select_nodes("w:tc");
  ASSERT_EQ(header.size(), 3u);
  const char* justified[] = {"center", "right", "left"};
  for (int c = 0; c < 3; ++c) {
    const auto cell = header[c].node();
    EXPECT_STREQ(cell.select_node("w:p/w:pPr/w:jc").node().attribute("w:val").value(),
                 justified[c]);
    EXPECT_STREQ(cell.select_node("w:tcPr/w:shd").node().attribute("w:fill").value(), "F1F2EF");
    // The cells carry no marks of their own, so the bold comes from the header row alone.
    EXPECT_TRUE(cell.select_node(".//w:r/w:rPr/w:b"));
  }
  const auto cell = rows[1].node().select_nodes("w:tc")[2].node();
  EXPECT_FALSE(cell.child("w:tcPr"));
  EXPECT_FALSE(cell.select_node(".//w:b"));
  EXPECT_EQ(run_text(cell), "3");
  EXPECT_STREQ(
      body[1].select_node("w:tblPr/w:tblBorders/w:insideV").node().attribute("w:sz").value(), "2");
}

TEST(DocxWriter, TextsXmlCannotCarryAreDropped) {
  // The literal is split because a hex escape takes every hex digit after it: `\x01b` would be
  // read as one escape. The last bytes are U+FFFE, which XML does not allow. `&` and `<` are legal
  // once escaped and must come back unchanged.
  core::Document document = document_of("", std::string("a\x01"
                                                        "b\x0b"
                                                        "c\r&<\xef\xbf\xbe"
                                                        "d"));
  document.blocks.push_back(block_with(core::BlockKind::CodeBlock, std::string("x\x02y\r\nz"), {}));
  const Package package = build(document);
  const auto body = package.body();
  ASSERT_EQ(body.size(), 2u);
  // The lone carriage return in the title vanishes, while CR LF in the code block becomes one
  // break.
  EXPECT_EQ(run_text(body[0]), "abc&<d");
  EXPECT_EQ(run_text(body[1]), "xy\nz");
}

// The text area is 9638 by 14570 twentieths of a point, which at 635 EMU each is 6,120,130 by
// 9,251,950. Diagrams take 9525 EMU per pixel and shrink to fit; stored images take a percentage
// of the width, then shrink if too tall.
TEST(DocxWriter, PictureExtentsFollowTheTextArea) {
  const struct {
    std::uint32_t w, h;
    PictureExtent extent;
  } diagrams[] = {{1000, 100, {6'120'130, 612'013}},
                  {100, 2000, {462'597, 9'251'940}},
                  {1, 1, {9525, 9525}},
                  {4096, 1, {6'120'130, 1494}}};
  // Divisions round down. For 100x2000 the height limit gives a width of 462,597, and the height
  // is then worked out from that width, hence 9,251,940 and not the full 9,251,950.
  for (const auto& c : diagrams) EXPECT_EQ(diagram_extent(c.w, c.h), c.extent) << c.w << "x" << c.h;
  // 40 percent of 6,120,130 is 2,448,052, and three quarters of that is 1,836,039.
  EXPECT_EQ(stored_image_extent(400, 300, 40), (PictureExtent{2'448'052, 1'836'039}));
  EXPECT_EQ(stored_image_extent(12'000, 12'000, 100), (PictureExtent{6'120'130, 6'120'130}));
  EXPECT_EQ(stored_image_extent(100, 12'000, 82), (PictureExtent{77'099, 9'251'880}));
}

// Pictures are matched to blocks by id. The diagram block is at index 0 and the photo at index 2,
// so they appear at body indexes 1 and 3, around the plain paragraph.
TEST(DocxWriter, EmbedsDiagramsAndStoredImagesAsPictures) {
  core::Document document = document_of("```mermaid\ngraph TD\n```\n\nplain\n");
  document.blocks.push_back(block_with(core::BlockKind::Image, "photo", {}));
  const std::string png = testing::make_png({.width = 20, .height = 10});
  DiagramImages diagrams;
  diagrams.emplace(document.blocks[0].id, DiagramImage{png, 20, 10});
  ExportImageAssets images;
  ExportImageAsset asset;
  asset.png_bytes = png;
  // The asset's stated size differs from the 20x10 pixels of its PNG; the extents checked below
  // follow the stated 400x300 and the 40 percent. The diagram gives 20 x 9525 = 190500.
  asset.width = 400;
  asset.height = 300;
  asset.size_percent = 40;
  asset.alignment = ImageAlignment::Right;
  images.emplace(document.blocks[2].id, asset);

  const Package package = build(document, diagrams, images);
  const auto body = package.body();
  ASSERT_EQ(body.size(), 4u);
  EXPECT_STREQ(body[1].select_node("w:pPr/w:jc").node().attribute("w:val").value(), "center");
  EXPECT_STREQ(body[1].select_node(".//wp:extent").node().attribute("cx").value(), "190500");
  EXPECT_EQ(run_text(body[1]), "") << "the diagram replaces the code";
  EXPECT_STREQ(body[3].select_node("w:pPr/w:jc").node().attribute("w:val").value(), "right");
  EXPECT_STREQ(body[3].select_node(".//wp:extent").node().attribute("cx").value(), "2448052");
  EXPECT_STREQ(body[3].select_node(".//wp:extent").node().attribute("cy").value(), "1836039");
  // Follows each picture from its embed id through the relationship to the part. Targets are
  // relative to the `word/` folder, so the prefix is added before the lookup, and the stored bytes
  // must equal the input.
  for (const auto& p : {body[1], body[3]}) {
    const std::string id = p.select_node(".//a:blip").node().attribute("r:embed").value();
    const std::string target =
        package.relationships->select_node(("//Relationship[@Id='" + id + "']").c_str())
            .node()
            .attribute("Target")
            .value();
    ASSERT_TRUE(package.parts.contains("word/" + target)) << target;
    EXPECT_EQ(package.parts.at("word/" + target), png);
  }
}

TEST(DocxWriter, WritesANewFileOnlyAndNeverOverAnExistingOne) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/.out.docx.kez-export-1.tmp";
  ASSERT_TRUE(write_docx_document(document_of("hello\n"), path, {}, {}));
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(bytes.starts_with("PK"));

  const auto again = write_docx_document(document_of("other\n"), path, {}, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), commands::command_error("EXPORT_WRITE_FAILED", "Word 文件写入失败。"));
  std::ifstream still(path, std::ios::binary);
  // Reads the file again to show that the refused write left the first export intact, neither
  // truncated nor replaced.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(still)), std::istreambuf_iterator<char>()),
            bytes);
}

}  // namespace
}  // namespace orbel::desktop::document_export
