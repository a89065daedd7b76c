/*
 * Gathers the pictures that go into an export, from two sources. Stored images are looked up block
 * by block in the document's attachment rows, read from disk, checked against the row and, for
 * docx, converted to PNG. Diagrams arrive as Base64 input and are matched to a Mermaid block by
 * the hash of its source, then decoded to confirm their size. Both paths skip a picture that fails
 * a check and add up what they accept against fixed budgets. The JSON codecs for the format and
 * the diagram input are defined here too.
 */
#include "document_export/export_images_internal.hpp"

#include <limits>
#include <set>
#include <utility>

#include "diagnostics/state_locks.hpp"
#include "images/image_format.hpp"
#include "images/stored_image.hpp"
#include "orbel/core/base/path.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/crypto/base64.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_record.hpp"
#include "orbel/storage/documents/attachments.hpp"

namespace orbel::core {

using desktop::document_export::DiagramAssetInput;
using desktop::document_export::ExportFormat;

namespace {

const JsonEnum<ExportFormat>& export_format_enum() {
  // The names are given without their enumerators, so their order must follow ExportFormat: Pdf,
  // then Docx.
  static const JsonEnum<ExportFormat> names({"pdf", "docx"});
  return names;
}

const JsonRecord<DiagramAssetInput>& diagram_asset_input_record() {
  using namespace json;
  using R = DiagramAssetInput;
  static const JsonRecord<R> record{"DiagramAssetInput",
                                    required("blockId", &R::block_id),
                                    required("sourceHash", &R::source_hash),
                                    required("mediaType", &R::media_type),
                                    required("dataBase64", &R::data_base64),
                                    required("width", &R::width),
                                    required("height", &R::height),
                                    deny_unknown_fields};
  return record;
}

}  // namespace

ORBEL_DEFINE_JSON_CODEC(ExportFormat, export_format_enum)
ORBEL_DEFINE_JSON_CODEC(DiagramAssetInput, diagram_asset_input_record)

}  // namespace orbel::core

namespace orbel::desktop::document_export {
namespace {

// Clamps instead of wrapping, so a huge sum still compares as over budget rather than coming out
// small.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// A JSON integer from 1 to `max`, else nothing.
std::optional<std::uint32_t> side_property(const core::JsonObject& properties, std::string_view key,
                                           std::uint32_t max) {
  const core::JsonValue* value = properties.find(key);
  if (value == nullptr) return std::nullopt;
  const core::JsonNumber* number = value->if_number();
  if (number == nullptr || number->kind() != core::JsonNumber::Kind::Unsigned) return std::nullopt;
  const std::uint64_t n = number->unsigned_value();
  if (n < 1 || n > max) return std::nullopt;
  // Lossless, because n is at most `max`, which is itself 32-bit.
  return static_cast<std::uint32_t>(n);
}

// Gives null both for a missing key and for a value that is not a string. The pointer refers into
// `properties`, so it must not outlive it.
const std::string* string_property(const core::JsonObject& properties, std::string_view key) {
  const core::JsonValue* value = properties.find(key);
  return value == nullptr ? nullptr : value->if_string();
}

// The profile directory that attachment rows are confined to: the one holding the sources
// directory.
std::string profile_directory_of(std::string_view sources_directory) {
  // A path without a file name is used as it is; otherwise "/p/sources" gives "/p".
  if (core::file_name_of(sources_directory).empty()) return std::string(sources_directory);
  return core::parent_of(sources_directory);
}

bool is_lower_hex_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Reads four big-endian bytes; the caller must make sure that `at + 3` is inside `bytes`. The
// casts to unsigned char stop bytes from 0x80 up being sign-extended. For example, 00 00 03 20
// gives 800.
std::uint32_t be32(std::string_view bytes, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(bytes[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(bytes[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(bytes[at + 3])};
}

}  // namespace

ImagePlacement read_image_placement(const core::JsonObject& properties) {
  ImagePlacement placement;
  if (const std::string* align = string_property(properties, "imageAlign")) {
    if (*align == "left") placement.alignment = ImageAlignment::Left;
    if (*align == "right") placement.alignment = ImageAlignment::Right;
  }
  if (const std::string* size = string_property(properties, "imageSize")) {
    if (*size == "full") placement.size_percent = 100;
    if (*size == "medium") placement.size_percent = 62;
    if (*size == "small") placement.size_percent = 40;
  }
  return placement;
}

ExportImageAssets load_export_image_assets(commands::AppState& state,
                                           const core::Document& document, ExportFormat format) {
  ExportImageAssets assets;
  // This guard and the repository's live until the function returns, so both locks are held while
  // the files are read and converted.
  auto transition = commands::read_state_rwlock(state.profile_transition);
  if (!transition) return assets;
  auto repository = commands::lock_state_mutex(state.document_repository);
  if (!repository) return assets;

  // The root path is copied first: the attachment rows are confined to the profile directory
  // that holds it. The lock order (transition, repository, source root) is kept.
  std::string sources_directory;
  {
    auto root = commands::lock_state_mutex(state.source_root);
    if (!root) return assets;
    sources_directory = **root;
  }
  auto rows = storage::list_document_attachments(
      **repository, profile_directory_of(sources_directory), document.id);
  if (!rows) return assets;
  // The keys are views into `rows` and the values point at its elements, so `rows` must stay
  // unchanged while this map is in use.
  std::map<std::string_view, const storage::Attachment*> by_id;
  for (const auto& row : *rows) by_id.emplace(row.id, &row);

  std::uint64_t total = 0;
  for (const core::Block& block : document.blocks) {
    if (block.kind != core::BlockKind::Image) continue;
    const std::string* attachment_id = string_property(block.properties, "attachmentId");
    if (attachment_id == nullptr) continue;
    auto found = by_id.find(*attachment_id);
    if (found == by_id.end()) continue;
    const storage::Attachment& row = *found->second;
    const auto width = side_property(block.properties, "intrinsicWidth", kMaxStoredImageSide);
    const auto height = side_property(block.properties, "intrinsicHeight", kMaxStoredImageSide);
    if (!width || !height) continue;

    auto path = images::resolve_stored_image(sources_directory, row.local_path, row.id);
    if (!path) continue;
    auto bytes = images::check_image_file(*path);
    if (!bytes) continue;
    auto facts = images::check_image_format(*bytes);
    if (!facts) continue;
    // `facts` comes from the file's content, so a file that was replaced or altered since its row
    // was written is left out, even when it is still a readable image.
    if (facts->media_type != row.media_type ||
        static_cast<std::int64_t>(bytes->size()) != row.byte_size ||
        core::sha256_hex(*bytes) != row.content_hash) {
      continue;
    }

    ExportImageAsset asset;
    // The size is recorded here, and again in `cost`, because the pdf branch moves `bytes` away.
    asset.stored_byte_size = bytes->size();
    asset.media_type = row.media_type;
    std::uint64_t cost = bytes->size();
    if (format == ExportFormat::Docx) {
      auto png = images::image_png_bytes(*bytes, row.media_type);
      if (!png) continue;
      // A docx picture is charged for both forms: a 3 MiB JPEG that becomes a 9 MiB PNG costs 12
      // MiB.
      cost = saturating_add(cost, png->size());
      asset.png_bytes = std::move(*png);
    } else {
      asset.stored_bytes = std::move(*bytes);
    }
    // This ends the loop rather than skipping one picture. With 75 MiB accepted, a 6 MiB picture
    // stops collection, and a 1 MiB picture after it is left out as well. A total of exactly 80
    // MiB still passes.
    if (saturating_add(total, cost) > kStoredImageBudgetBytes) break;

    const ImagePlacement placement = read_image_placement(block.properties);
    asset.width = *width;
    asset.height = *height;
    asset.size_percent = placement.size_percent;
    asset.alignment = placement.alignment;
    assets.insert_or_assign(block.id, std::move(asset));
    total = saturating_add(total, cost);
  }
  return assets;
}

std::optional<std::string_view> mermaid_source(const core::Block& block) {
  if (block.kind != core::BlockKind::CodeBlock) return std::nullopt;
  const auto is_mermaid = [](std::string_view language) {
    return core::ascii_iequals(core::trim_white_space(language), "mermaid");
  };
  // When a body is present it alone decides; the "language" property is not consulted as a
  // fallback.
  if (block.body) {
    const auto* code = std::get_if<core::CodeContent>(&*block.body);
    if (code == nullptr || !is_mermaid(code->language)) return std::nullopt;
    // The view points into the block and is not trimmed, since load_diagram_images hashes exactly
    // these bytes.
    return std::string_view(code->text);
  }
  const std::string* language = string_property(block.properties, "language");
  if (language == nullptr || !is_mermaid(*language)) return std::nullopt;
  return std::string_view(block.content);
}

std::optional<DecodedPngFacts> decode_png_image(std::string_view bytes) {
  // The header alone bounds the pixel buffer before anything is decoded.
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  // 33 bytes cover the signature (8) and the whole IHDR chunk: length 4, type 4, data 13 and CRC
  // 4. The fixed offsets read below, up to 25, rely on this check.
  if (bytes.size() < 33 || bytes.substr(0, 8) != kSignature || bytes.substr(12, 4) != "IHDR") {
    return std::nullopt;
  }
  const std::uint32_t width = be32(bytes, 16);
  const std::uint32_t height = be32(bytes, 20);
  const unsigned bit_depth = static_cast<unsigned char>(bytes[24]);
  // Samples per pixel for the PNG colour type; a palette pixel is a single index.
  unsigned samples = 0;
  switch (static_cast<unsigned char>(bytes[25])) {
    case 0:
      samples = 1;
      break;  // gray
    case 2:
      samples = 3;
      break;  // RGB
    case 3:
      samples = 1;
      break;  // palette
    case 4:
      samples = 2;
      break;  // gray and alpha
    case 6:
      samples = 4;
      break;  // RGBA
    default:
      return std::nullopt;
  }
  // Height is the divisor of the next check, so zero has to be ruled out first.
  if (width == 0 || height == 0 || bit_depth == 0 || bit_depth > 16) return std::nullopt;
  // Sides are 32-bit, so the product of the row bits stays far inside 64 bits.
  const std::uint64_t row_bytes = (std::uint64_t{width} * samples * bit_depth + 7) / 8;
  // Dividing the limit avoids a product that could overflow 64 bits with unchecked header sides.
  // An 8-bit RGBA image of 4096 by 4096 has rows of 16,384 bytes, over 20,000,000 / 4096 = 4882,
  // and is refused. At 2000 by 2000, 8000 is within 10,000, giving a 16,000,000-byte buffer.
  if (row_bytes > kMaxDiagramPixelBufferBytes / height) return std::nullopt;
  const std::uint64_t buffer = row_bytes * height;
  if (buffer == 0 || buffer > kMaxDiagramPixelBufferBytes) return std::nullopt;
  // The full decode: header within 64 MiB of decoder memory, no animation, every row and the
  // rest of the stream to its end.
  auto facts = images::check_png_image(bytes);
  if (!facts || facts->width != width || facts->height != height) return std::nullopt;
  return DecodedPngFacts{width, height, buffer};
}

DiagramImages load_diagram_images(const core::Document& document,
                                  const std::vector<DiagramAssetInput>& inputs) {
  DiagramImages diagrams;
  std::map<std::string_view, const core::Block*> blocks;
  for (const auto& block : document.blocks) blocks.emplace(block.id, &block);
  std::uint64_t png_total = 0;
  std::uint64_t pixel_total = 0;
  // The cap counts inputs looked at, not accepted: if the first 64 are all rejected, the 65th is
  // still not tried.
  const std::size_t count = std::min(inputs.size(), kMaxDiagramInputs);
  for (std::size_t i = 0; i < count; ++i) {
    const DiagramAssetInput& input = inputs[i];
    // Only accepted inputs enter the map, so a rejected one does not keep a later input for the
    // same block from being used.
    if (diagrams.contains(input.block_id)) continue;
    if (input.media_type != "image/png") continue;
    // Bounds the text before decoding. 7,000,000 characters can still decode to 5,250,000 bytes,
    // so the decoded size has its own check below.
    if (input.data_base64.size() > kMaxDiagramBase64Chars) continue;
    if (input.width < 1 || input.width > kMaxDiagramSide || input.height < 1 ||
        input.height > kMaxDiagramSide) {
      continue;
    }
    auto block = blocks.find(input.block_id);
    if (block == blocks.end()) continue;
    auto source = mermaid_source(*block->second);
    if (!source) continue;
    // Ties the picture to the block's present text: a diagram rendered from an earlier wording has
    // another hash and is dropped.
    if (!is_lower_hex_sha256(input.source_hash) || core::sha256_hex(*source) != input.source_hash) {
      continue;
    }
    auto decoded = core::base64_decode(input.data_base64);
    if (!decoded) continue;
    // Unlike the stored images, going over budget skips just this input. With 17,000,000 bytes
    // accepted, one of 4,000,000 is skipped and a following one of 3,000,000 still fits.
    if (decoded->size() > kMaxDiagramPngBytes ||
        saturating_add(png_total, decoded->size()) > kDiagramPngBudgetBytes) {
      continue;
    }
    std::string png(decoded->begin(), decoded->end());
    // Clearing keeps the capacity, so shrinking is requested too, to avoid holding two copies
    // during the PNG decode.
    decoded->clear();
    decoded->shrink_to_fit();
    auto facts = decode_png_image(png);
    if (!facts || facts->width != input.width || facts->height != input.height ||
        saturating_add(pixel_total, facts->pixel_buffer_bytes) > kDiagramPixelBudgetBytes) {
      continue;
    }
    // Totals grow only on acceptance, and the checks above keep these plain additions from
    // overflowing. The size must be read before `png` is moved into the map.
    png_total += png.size();
    pixel_total += facts->pixel_buffer_bytes;
    diagrams.emplace(input.block_id, DiagramImage{std::move(png), input.width, input.height});
  }
  return diagrams;
}

}  // namespace orbel::desktop::document_export
