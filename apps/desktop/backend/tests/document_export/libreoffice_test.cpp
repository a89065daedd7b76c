// An exported package opened by a real word processor: LibreOffice converts it to PDF, and the
// PDF's text and pictures show what it read. Skipped when LibreOffice is not installed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "document_export/docx_package.hpp"
#include "document_export/docx_writer_internal.hpp"
#include "document_export/export_fixture.hpp"
#include "images/image_fixtures.hpp"

namespace orbel::desktop::document_export {
namespace {

// `command -v` exits with 0 when the shell can resolve the name, so a result of 0 means it is
// installed. The name goes into the command unquoted and must be a plain word, as the literals
// below are.
bool on_path(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Single quotes make the shell take the text literally, but a quote cannot be escaped inside them.
// It therefore closes the string, adds an escaped quote and reopens it: `it's` becomes
// `'it'\''s'`. Empty text becomes `''`, which still counts as an argument.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

TEST(LibreOffice, OpensTheExportWithItsContent) {
  if (!on_path("libreoffice") || !on_path("pdftotext") || !on_path("pdfimages")) {
    GTEST_SKIP() << "libreoffice or poppler-utils is not installed (scripts/install-deps adds "
                    "them); the package checks of docx_writer_test still run";
  }
  testing::TempDir dir;
  // The title carries a control character that XML 1.0 forbids. The check below for "Export title"
  // passes if the export drops it and keeps the text around it.
  core::Document document = testing::document_of(
      "# Quarterly plan\n\nThe **first** draft with a [link](https://example.com).\n\n"
      "- bullet one\n- bullet two\n\n1. step one\n2. step two\n\n"
      "| Name | Count |\n|:--|--:|\n| apples | 12 |\n\n> a quoted line\n\n"
      "```\ncode line\n```\n",
      std::string("Export \x01title"));
  // The block's id is the key its picture is stored under in `images`, so the two strings must
  // match.
  core::Block image;
  image.id = "picture";
  image.kind = core::BlockKind::Image;
  image.content = "photo";
  document.blocks.push_back(image);
  ExportImageAssets images;
  ExportImageAsset asset;
  // The sides differ, so a swap of width and height would fail the check of the PDF's picture
  // list.
  asset.png_bytes = testing::make_png({.width = 64, .height = 32, .fill = 0x30});
  asset.width = 64;
  asset.height = 32;
  images.emplace("picture", asset);

  const std::string docx = dir.path() + "/export.docx";
  ASSERT_TRUE(write_docx_document(document, docx, {}, images));

  // A private profile, so that parallel runs never share LibreOffice's user directory.
  const std::string profile = "file://" + dir.path() + "/lo-profile";
  // `timeout` ends a hung conversion after 300 seconds with a nonzero status, which fails the
  // assertion instead of blocking the run.
  const std::string convert =
      "timeout 300 libreoffice --headless --norestore -env:UserInstallation=" +
      shell_quote(profile) + " --convert-to pdf --outdir " + shell_quote(dir.path()) + " " +
      shell_quote(docx) + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(convert.c_str()), 0) << convert;
  // LibreOffice keeps the input's stem, so `export.docx` becomes `export.pdf` in the output
  // directory.
  const std::string pdf = dir.path() + "/export.pdf";
  ASSERT_TRUE(std::filesystem::exists(pdf));

  const std::string text_file = dir.path() + "/export.txt";
  ASSERT_EQ(
      std::system(("pdftotext -layout " + shell_quote(pdf) + " " + shell_quote(text_file)).c_str()),
      0);
  const std::string text = testing::read_file(text_file);
  // "first draft with a link" matches if the Markdown marks and the link's address stay out of the
  // visible text.
  for (const char* expected :
       {"Export title", "Quarterly plan", "first draft with a link", "bullet one", "step two",
        "Name", "apples", "12", "a quoted line", "code line"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " in:\n" << text;
  }
  // The ordered list is numbered, the bullets are bullets.
  EXPECT_NE(text.find("1."), std::string::npos) << text;
  EXPECT_NE(text.find("\u2022"), std::string::npos) << text;

  const std::string list_file = dir.path() + "/images.txt";
  ASSERT_EQ(
      std::system(("pdfimages -list " + shell_quote(pdf) + " > " + shell_quote(list_file)).c_str()),
      0);
  const std::string list = testing::read_file(list_file);
  bool found = false;
  std::istringstream lines(list);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
    // The size test guards the indexes up to 4. A row starting `1 0 image 64 32` matches; the
    // header has `type` in the third column, and the dashed rule is a single word.
    found = found || (w.size() > 4 && w[2] == "image" && w[3] == "64" && w[4] == "32");
  }
  EXPECT_TRUE(found) << "the picture is in the PDF:\n" << list;
}

}  // namespace
}  // namespace orbel::desktop::document_export
