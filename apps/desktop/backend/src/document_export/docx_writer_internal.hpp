#pragma once
// The Word writer: one document as a WordprocessingML package (DOCX, ECMA-376), written once from
// memory. The body holds the title as a "Title" paragraph, then one paragraph, picture or table
// per block, in block order; the package also holds the styles (Title, Heading1..Heading6), two
// numbering definitions (bullets, decimal) plus one decimal instance per ordered-list item, the
// PNG pictures and the hyperlink relationships.
//
// Page: A4 portrait (11906 x 16838 twips), margins 1134 on every side, header 851, footer 992.
// Defaults: fonts Aptos / PingFang SC (East Asian), 11 pt. Pictures are sized at 96 pixels per
// inch, shrunk to the text area (6,120,130 x 9,251,950 EMU) with their aspect ratio kept.
//
// Every text written into the package is made fit for XML 1.0: characters it cannot carry
// (U+0000..U+0008, U+000B, U+000C, U+000E..U+001F, U+FFFE, U+FFFF, and bytes that are not UTF-8)
// and carriage returns are dropped, so that no title or block can make the file unreadable.

#include <cstdint>
#include <string>
#include <string_view>

#include "command/command_error.hpp"
#include "document_export/export_images_internal.hpp"
#include "orbel/core/document/model.hpp"

namespace orbel::desktop::document_export {

// Text-area sizes in EMU and the EMU of one pixel at 96 dpi.
inline constexpr std::uint64_t kTextWidthEmu = 6'120'130;
inline constexpr std::uint64_t kTextHeightEmu = 9'251'950;
inline constexpr std::uint64_t kEmuPerPixel = 9525;

struct PictureExtent {
  std::uint64_t cx = 0;
  std::uint64_t cy = 0;
  friend bool operator==(const PictureExtent&, const PictureExtent&) = default;
};

// The extent of a diagram of w x h pixels (both at least 1).
PictureExtent diagram_extent(std::uint32_t width, std::uint32_t height);
// The extent of a stored image of w x h pixels shown at `size_percent` of the text width.
PictureExtent stored_image_extent(std::uint32_t width, std::uint32_t height,
                                  std::uint32_t size_percent);

// Appends `text` escaped for XML character data and attribute values (& < > " '), with the
// characters XML 1.0 cannot carry, carriage returns and invalid UTF-8 bytes dropped.
void append_xml_text(std::string& out, std::string_view text);

// The whole package (ZIP bytes) for `document` with its pictures. Building in memory does not
// fail; a ZIP failure (out of memory) answers EXPORT_WRITE_FAILED "Word 文件写入失败。".
commands::Result<std::string> build_docx_package(const core::Document& document,
                                                 const DiagramImages& diagrams,
                                                 const ExportImageAssets& images);

// Builds the package and writes it to `path`, which must not exist yet (created exclusively),
// then reopens the file and flushes it to stable storage. Any failure is EXPORT_WRITE_FAILED
// "Word 文件写入失败。" with no diagnostic; the caller removes the file.
commands::Result<void> write_docx_document(const core::Document& document, const std::string& path,
                                           const DiagramImages& diagrams,
                                           const ExportImageAssets& images);

}  // namespace orbel::desktop::document_export
