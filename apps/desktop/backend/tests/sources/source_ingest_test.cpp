// Sections, chunking, format detection and the DOCX / PPTX / text / Markdown extraction.

#include "sources/source_ingest_internal.hpp"

#include <gtest/gtest.h>

#include "orbel/testing/temp_dir.hpp"
#include "sources/source_fixtures.hpp"

namespace orbel::desktop::sources {
namespace {

using storage::SourceFileFormat;
using K = SourceIngestError::Kind;

// Keeps just the texts, so that a test can compare a whole list of chunks in one assertion.
std::vector<std::string> texts(const std::vector<ExtractedSourceChunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.text);
  return out;
}

// Chunks one section that has no heading, so the sizes seen come from the text alone. The span
// borrows the local section for the length of the call.
std::vector<ExtractedSourceChunk> chunk_text(const std::string& text) {
  const SourceSection section{std::nullopt, std::nullopt, text};
  return chunk_source_sections(std::span(&section, 1));
}

TEST(SourceChunking, PiecesPackUpTo3000CharactersAndLongPiecesAreCut) {
  const std::string a(1000, 'a'), b(1000, 'b'), c(999, 'c'), h(1499, 'h');
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> sizes;
  };
  // The two line feeds between joined pieces count towards the size. 1000 + 2 + 1000 is 2002, and
  // another 2 + 999 would make 3003, so the third piece opens a new chunk. 1499 + 2 + 1499 is
  // exactly 3000 and still fits. The 6500 piece is cut into 3000, 3000 and 500, and neither short
  // neighbour is packed together with its parts.
  const std::vector<Case> cases = {
      {"1000+1000+999", a + "\n\n" + b + "\n\n" + c, {2002, 999}},
      {"1499+1499 is exactly 3000", h + "\n\n" + h, {3000}},
      {"6500 between two short",
       "x\n\n" + std::string(6500, 'l') + "\n\ny",
       {1, 3000, 3000, 500, 1}},
      {"three line feeds stay inside", "a\n\n\nb", {5}},
  };
  for (const Case& t : cases) {
    std::vector<std::size_t> sizes;
    for (const auto& chunk : chunk_text(t.text)) sizes.push_back(chunk.text.size());
    EXPECT_EQ(sizes, t.sizes) << t.name;
  }
  // Characters, not bytes: 3001 three-byte characters are cut after 3000 of them.
  std::string wide;
  for (int i = 0; i < 3001; ++i) wide += "字";
  auto chunks = chunk_text(wide);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].text.size(), 9000u);
}

TEST(SourceChunking, NormalisationKeepsLeadingBlanksAndDropsTrailingOnes) {
  // CRLF and a lone CR both become a line feed, and blanks at line ends go, the ideographic space
  // included. The whole text is then bare at both ends, so `a` loses its two leading spaces while
  // `b`, on an inner line, keeps its one.
  EXPECT_EQ(normalize_source_text("  a \t\r\n\r b\u3000\n\n"), "a\n\n b");
  EXPECT_EQ(normalize_source_text("\n  x\n"), "x");
  // A heading alone is one chunk; a blank heading with no text gives none.
  const SourceSection sections[] = {{std::nullopt, "Intro", " \n "}, {std::nullopt, " ", ""}};
  auto chunks = chunk_source_sections(sections);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].text, "Intro");
  EXPECT_EQ(chunks[0].heading, "Intro");
  // An over-long heading is cut on a character boundary.
  std::string long_heading(4095, 'h');
  // The character is two bytes in UTF-8, which makes 4097 in all. The expected 4095 means it is
  // dropped whole rather than split after byte 4096.
  long_heading += "é";
  const SourceSection cut{std::nullopt, long_heading, "body"};
  EXPECT_EQ(chunk_source_sections(std::span(&cut, 1))[0].heading->size(), 4095u);
}

TEST(SourceFormats, TheExtensionWinsThenTheExactMediaType) {
  struct Case {
    const char* name;
    const char* media;
    std::optional<SourceFileFormat> format;
  };
  // A known extension is matched without regard to case and beats the media type. With no
  // extension, or an empty one as in "x.", the media type decides, and it must match in full: a
  // charset parameter is enough to miss.
  const Case cases[] = {
      {"Report.PDF", "text/plain", SourceFileFormat::Pdf},
      {"notes", "text/markdown", SourceFileFormat::Markdown},
      {"a.doc", "application/msword", std::nullopt},
      {"x.", "text/x-markdown", SourceFileFormat::Markdown},
      {"x.txt", "", SourceFileFormat::Text},
      {"x", "text/plain; charset=utf-8", std::nullopt},
      {"deck.pptx", "", SourceFileFormat::Pptx},
      {"a.MDOWN", "", SourceFileFormat::Markdown},
  };
  for (const Case& c : cases) {
    auto format = detect_source_file_format(c.name, c.media);
    EXPECT_EQ(format ? std::optional(*format) : std::nullopt, c.format) << c.name;
  }
  // This kind has a fixed message and is given no detail; the archive kind below puts its detail
  // after a full-width colon.
  EXPECT_EQ(source_ingest_error_message({K::UnsupportedFormat, {}}),
            "不支持的文件格式；请选择 PDF、DOCX、PPTX、TXT 或 Markdown");
  EXPECT_EQ(source_ingest_error_message({K::InvalidArchive, "x"}), "压缩文档结构无效：x");
}

TEST(SourceExtraction, MarkdownAndTextFollowTheirSectionRules) {
  // "# A" has no text before the next heading, so the heading itself becomes the chunk's text. B
  // has a body, so its heading is carried in the field and not repeated in the text. Ordinals
  // count from zero through the file.
  auto md = extract_source_chunks("a.md", "", "# A\n# B\nbody");
  ASSERT_TRUE(md);
  ASSERT_EQ(md->size(), 2u);
  EXPECT_EQ((*md)[0].text, "A");
  EXPECT_EQ((*md)[0].heading, "A");
  EXPECT_EQ((*md)[1].text, "body");
  EXPECT_EQ((*md)[1].heading, "B");
  EXPECT_EQ((*md)[1].ordinal, 1u);
  // A heading needs a space after its marks and at most six of them, so the first two lines are
  // body text. Closing marks are not stripped: they stay in the heading.
  auto plain = split_markdown_sections("#Title\n####### x\n## Title ##\ny");
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].text, "#Title\n####### x");
  EXPECT_EQ(plain[1].heading, "Title ##");

  // A byte-order mark is not blank: it stays, and hides a heading on the first line.
  auto bom = extract_source_chunks("a.md", "", "\xEF\xBB\xBF# T\nx");
  ASSERT_TRUE(bom);
  EXPECT_FALSE((*bom)[0].heading);
  EXPECT_EQ((*bom)[0].text.substr(0, 3), "\xEF\xBB\xBF");

  // Blank input is an error rather than an empty list of chunks. The byte 0xFF below can't occur
  // in UTF-8 at all.
  EXPECT_EQ(extract_source_chunks("a.txt", "", " \n\t ").error().kind, K::NoExtractableText);
  EXPECT_EQ(extract_source_chunks("a.txt", "", "\xFF").error().kind, K::InvalidUtf8);
  // The limit is inclusive: one byte more is refused here, and a text of exactly the limit passes
  // below.
  EXPECT_EQ(
      extract_source_chunks("a.txt", "", std::string(kSourceInputLimit + 1, 'a')).error().kind,
      K::TooLarge);
  EXPECT_TRUE(extract_source_chunks("a.txt", "", std::string(kSourceInputLimit, 'a')));
}

// Gives each test its own directory for the archives it makes. The one scratch name can be used
// again within a test because make_zip removes the file before and after its work.
class OoxmlTest : public ::testing::Test {
 protected:
  std::string zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    return testing::make_zip(entries, dir_.path() + "/scratch.zip");
  }
  orbel::testing::TempDir dir_;
};

TEST_F(OoxmlTest, DocxHeadingsStartSectionsAndOnlyTheBodyIsRead) {
  // "Heading1" and "heading 2" both count as heading styles, so neither case nor the space
  // matters. Plan has nothing under it and becomes a chunk by itself; the two plain paragraphs
  // belong to Next and are joined by one line feed. Tab and break elements turn into a tab and a
  // line feed. The footer part holds a valid document and must still add nothing.
  const std::string body =
      testing::docx_paragraph("Plan", "Heading1") + testing::docx_paragraph("Next", "heading 2") +
      testing::docx_paragraph("first &amp; second") +
      "<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t></w:r></w:p>";
  auto chunks = extract_source_chunks(
      "a.docx", "",
      zip({{"word/document.xml", testing::docx_document(body)},
           {"word/footer1.xml", testing::docx_document(testing::docx_paragraph("footer"))}}));
  ASSERT_TRUE(chunks) << source_ingest_error_message(chunks.error());
  EXPECT_EQ(texts(*chunks), (std::vector<std::string>{"Plan", "first & second\na\tb\nc"}));
  EXPECT_EQ((*chunks)[1].heading, "Next");

  struct Bad {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    K kind;
  };
  // These are sound ZIP files with a bad or missing part. The nested entity would expand to just
  // 40 characters and is still refused. The byte 0xC3 opens a two-byte sequence that "(" can't
  // finish, and U+D800 is not a character XML allows, even by reference.
  const std::vector<Bad> refused = {
      {"no document part", {{"word/other.xml", "<x/>"}}, K::InvalidArchive},
      {"undefined entity",
       {{"word/document.xml", testing::docx_document(testing::docx_paragraph("&bomb;"))}},
       K::InvalidXml},
      {"mismatched tags",
       {{"word/document.xml", "<w:document><w:body></w:document>"}},
       K::InvalidXml},
      {"entity expansion",
       {{"word/document.xml",
         "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
         "\"&a;&a;&a;&a;\">]>"
         "<w:document><w:body><w:p><w:r><w:t>&b;</w:t></w:r></w:p></w:body></w:document>"}},
       K::InvalidXml},
      {"invalid UTF-8 in a text run",
       {{"word/document.xml", testing::docx_document(testing::docx_paragraph("caf\xC3("))}},
       K::InvalidXml},
      {"a lone surrogate by reference",
       {{"word/document.xml", testing::docx_document(testing::docx_paragraph("a&#xD800;b"))}},
       K::InvalidXml},
  };
  for (const Bad& b : refused) {
    auto result = extract_source_chunks("a.docx", "", zip(b.entries));
    ASSERT_FALSE(result) << b.name;
    EXPECT_EQ(result.error().kind, b.kind) << b.name;
  }
  // Bytes that are no archive give the same kind as an archive without the main part.
  EXPECT_EQ(extract_source_chunks("a.docx", "", "not a zip").error().kind, K::InvalidArchive);
}

TEST_F(OoxmlTest, PptxSlidesGoInNumberOrderWithTheirNumbersAsPages) {
  // Slide 10 is stored first and would also sort first as text, but 9 must come before 10. The
  // layout, the slide without a number, slide 0 and the blank slide 3 give no chunk. The first
  // paragraph becomes the heading when more text follows; a lone paragraph is the text itself.
  auto chunks = extract_source_chunks(
      "a.pptx", "",
      zip({{"ppt/slides/slide10.xml", testing::pptx_slide({"Ten", "ten body", "more"})},
           {"ppt/slides/slide9.xml", testing::pptx_slide({"nine only"})},
           {"ppt/slides/slideLayout1.xml", testing::pptx_slide({"layout"})},
           {"ppt/slides/slide.xml", testing::pptx_slide({"nameless"})},
           {"ppt/slides/slide0.xml", testing::pptx_slide({"zero"})},
           {"ppt/slides/slide3.xml", testing::pptx_slide({" "})}}));
  ASSERT_TRUE(chunks) << source_ingest_error_message(chunks.error());
  ASSERT_EQ(chunks->size(), 2u);
  EXPECT_EQ((*chunks)[0].text, "nine only");
  EXPECT_EQ((*chunks)[0].page_number, 9);
  EXPECT_EQ((*chunks)[1].text, "ten body\nmore");
  EXPECT_EQ((*chunks)[1].heading, "Ten");
  EXPECT_EQ((*chunks)[1].page_number, 10);
  // An archive without slides counts as having no text, where a DOCX without its main part is an
  // invalid archive.
  EXPECT_EQ(extract_source_chunks("a.pptx", "", zip({{"ppt/other.xml", "<x/>"}})).error().kind,
            K::NoExtractableText);
}

TEST_F(OoxmlTest, HostileArchivesAreRefusedBeforeTheyInflate) {
  // Many small, highly compressed slides whose sum passes 100 MiB.
  std::vector<std::pair<std::string, std::string>> slides;
  // 26 slides of a little over 4 MiB make more than 104 MiB, while each one stays far below the
  // limit for a single entry. Only the sum can cause the refusal.
  const std::string spaces =
      "<p:sld><a:p><a:t>" + std::string(4u << 20, ' ') + "</a:t></a:p></p:sld>";
  for (int i = 1; i <= 26; ++i)
    slides.push_back({"ppt/slides/slide" + std::to_string(i) + ".xml", spaces});
  EXPECT_EQ(extract_source_chunks("a.pptx", "", zip(slides)).error().kind,
            K::ArchiveExpansionLimit);

  // One entry over 50 MiB.
  auto big = zip({{"word/document.xml", std::string(kArchiveEntryLimit + 1, ' ')}});
  EXPECT_EQ(extract_source_chunks("a.docx", "", big).error().kind, K::ArchiveExpansionLimit);

  // The same entry with its declared sizes rewritten to 10 bytes: the bytes actually inflated
  // are what counts, so it is still refused (and never inflated past the limit).
  std::string lying = big;
  const std::uint32_t declared = static_cast<std::uint32_t>(kArchiveEntryLimit + 1);
  std::string needle(4, '\0');
  // ZIP headers store sizes lowest byte first, so the needle is built in that order.
  for (int i = 0; i < 4; ++i) needle[i] = static_cast<char>((declared >> (8 * i)) & 0xFF);
  // The length is given because the literal holds zero bytes; without it the string would end
  // after the first byte.
  std::string ten("\x0a\0\0\0", 4);
  // The size stands in more than one header of the archive, so each match is rewritten. The search
  // goes on four bytes later, past the replacement.
  for (std::size_t at = lying.find(needle); at != std::string::npos;
       at = lying.find(needle, at + 4)) {
    lying.replace(at, 4, ten);
  }
  auto refused = extract_source_chunks("a.docx", "", lying);
  ASSERT_FALSE(refused);
  // Either answer is a refusal: the reader may reach the limit first or first notice that sizes
  // and data disagree.
  EXPECT_TRUE(refused.error().kind == K::ArchiveExpansionLimit ||
              refused.error().kind == K::InvalidArchive)
      << source_ingest_error_message(refused.error());
}

}  // namespace
}  // namespace orbel::desktop::sources
