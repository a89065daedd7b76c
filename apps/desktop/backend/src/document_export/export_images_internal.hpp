#pragma once
// The pictures of an export: stored images of image blocks, read back from the profile's sources
// directory and checked against their attachment rows, and Mermaid diagrams that the front end
// renders to PNG and hands to `export_document`. Both collectors are best-effort: a picture that
// cannot be used is left out and its block is written as text. Both keep to fixed budgets, which
// bound the memory of one export.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/app_state.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/json/json_codec.hpp"

namespace orbel::desktop::document_export {

// The argument `format` of export_document: "pdf" or "docx".
enum class ExportFormat : std::uint8_t { Pdf, Docx };

enum class ImageAlignment : std::uint8_t { Left, Center, Right };

// One stored image, keyed by its image block's id.
struct ExportImageAsset {
  // The stored file's bytes, kept only for formats that embed them as stored; a DOCX export
  // embeds `png_bytes` and keeps just the byte count here, so the picture is held once.
  std::string stored_bytes;
  std::uint64_t stored_byte_size = 0;
  std::string media_type;                // the attachment's: "image/png" or "image/jpeg"
  std::optional<std::string> png_bytes;  // for docx only
  std::uint32_t width = 0;               // the block's intrinsicWidth
  std::uint32_t height = 0;              // the block's intrinsicHeight
  std::uint32_t size_percent = 82;       // 100, 82, 62 or 40
  ImageAlignment alignment = ImageAlignment::Center;
};

// One accepted diagram, keyed by its code block's id.
struct DiagramImage {
  std::string png_bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

using ExportImageAssets = std::map<std::string, ExportImageAsset, std::less<>>;
using DiagramImages = std::map<std::string, DiagramImage, std::less<>>;

// One element of export_document's diagramAssets: every field required, no other key.
struct DiagramAssetInput {
  std::string block_id;
  std::string source_hash;
  std::string media_type;
  std::string data_base64;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const DiagramAssetInput&, const DiagramAssetInput&) = default;
};

// Budgets.
inline constexpr std::uint32_t kMaxStoredImageSide = 12'000;
inline constexpr std::uint64_t kStoredImageBudgetBytes = 83'886'080;  // 80 MiB
inline constexpr std::size_t kMaxDiagramInputs = 64;
inline constexpr std::size_t kMaxDiagramBase64Chars = 7'000'000;
inline constexpr std::uint32_t kMaxDiagramSide = 4096;
inline constexpr std::uint64_t kMaxDiagramPngBytes = 5'000'000;
inline constexpr std::uint64_t kDiagramPngBudgetBytes = 20'000'000;
inline constexpr std::uint64_t kDiagramPixelBudgetBytes = 80'000'000;
inline constexpr std::uint64_t kDiagramDecoderMemoryLimit = 67'108'864;
inline constexpr std::uint64_t kMaxDiagramPixelBufferBytes = 20'000'000;

// The stored images of `document`'s image blocks, in block order, under "workspace profile
// transition" (read), "document repository" and, to copy the root path, "source root". A block
// is kept when its "attachmentId" names one of the document's attachment rows, its intrinsic
// sizes are integers from 1 to 12,000, its file resolves inside the sources directory, reads as
// a regular file of 1 byte to 20 MiB, is a PNG or JPEG of the row's media type, byte size and
// SHA-256, and (for docx) converts to PNG. Collection stops at the first picture that would take
// the total of accepted bytes (stored plus PNG bytes) past 80 MiB. Never fails: a lock or listing
// failure gives an empty map (a poisoned lock still records its diagnostic).
ExportImageAssets load_export_image_assets(commands::AppState& state,
                                           const core::Document& document, ExportFormat format);

// "imageAlign" "left" / "right" give left / right, anything else center; "imageSize" "full" /
// "medium" / "small" give 100 / 62 / 40, anything else 82.
struct ImagePlacement {
  ImageAlignment alignment = ImageAlignment::Center;
  std::uint32_t size_percent = 82;
  friend bool operator==(const ImagePlacement&, const ImagePlacement&) = default;
};
ImagePlacement read_image_placement(const core::JsonObject& properties);

// The accepted diagrams among the first 64 inputs, in order; the first valid input of a block
// wins. An input is accepted when its mediaType is "image/png", its dataBase64 has at most
// 7,000,000 characters and decodes as canonical standard Base64 to at most 5,000,000 bytes, its
// sides are 1 to 4096 and equal to the decoded PNG's, its block is a Mermaid code block whose
// source's lowercase SHA-256 is `source_hash`, and the running totals stay within 20,000,000
// PNG bytes and 80,000,000 pixel-buffer bytes. Never fails.
DiagramImages load_diagram_images(const core::Document& document,
                                  const std::vector<DiagramAssetInput>& inputs);

// Whether `block` is a Mermaid code block (its code body's language, or without a body its
// "language" property, trimmed, equal to "mermaid" ignoring ASCII case), and its source.
std::optional<std::string_view> mermaid_source(const core::Block& block);

struct DecodedPngFacts {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t pixel_buffer_bytes = 0;
  friend bool operator==(const DecodedPngFacts&, const DecodedPngFacts&) = default;
};
// Decodes the first frame of a PNG within 64 MiB of decoder memory and a pixel buffer of 1 to
// 20,000,000 bytes (the file's own colour type and bit depth), then reads the stream to its end.
// An animated PNG, any decoding error or a buffer out of bounds gives nothing.
std::optional<DecodedPngFacts> decode_png_image(std::string_view bytes);

}  // namespace orbel::desktop::document_export

namespace orbel::core {
ORBEL_DECLARE_JSON_CODEC(desktop::document_export::ExportFormat)
ORBEL_DECLARE_JSON_CODEC(desktop::document_export::DiagramAssetInput)
}  // namespace orbel::core
