#pragma once
// Picture files and their content: the checks that prove a PNG or JPEG picture valid by decoding
// it completely under fixed limits, the CMYK conversion, and the PNG form of a stored picture
// that the document export embeds.
//
// Every check reads the cheap facts first (signature, header, dimensions, buffer size) and only
// then decodes pixels, so an oversized or damaged picture costs at most the limits below. All
// functions are thread-safe and keep no state between calls.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/command_error.hpp"

namespace orbel::desktop::images {

// Limits, all inclusive.
inline constexpr std::uint64_t kMaxImageFileBytes = 20'971'520;       // 20 MiB
inline constexpr std::uint32_t kMaxImageSide = 12'000;                // pixels, width or height
inline constexpr std::uint64_t kMaxImagePixels = 48'000'000;          // width x height
inline constexpr std::uint64_t kPngDecoderMemoryLimit = 67'108'864;   // 64 MiB of decoder state
inline constexpr std::uint64_t kMaxDecodedFrameBytes = 192'000'000;   // one decoded frame
inline constexpr std::uint64_t kMaxExportPngBytes = 41'943'040;       // 40 MiB of PNG output

inline constexpr std::string_view kPngMediaType = "image/png";
inline constexpr std::string_view kJpegMediaType = "image/jpeg";

// What a content check found. `media_type` is one of the two constants above.
struct ImageFacts {
  std::string_view media_type;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageFacts&, const ImageFacts&) = default;
};

enum class JpegPixelFormat { Gray8, Rgb8 };

// A completely decoded JPEG: `pixels` holds width x height pixels of 1 (Gray8) or 3 (Rgb8)
// bytes, row by row, top to bottom.
struct DecodedJpeg {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  JpegPixelFormat format = JpegPixelFormat::Rgb8;
};

// Accepts `bytes` as "image/png" with its width and height when all of these hold: the PNG
// signature; a header the decoder reads within 64 MiB of decoder memory; no animation control
// chunk; each side 1 to 12,000 pixels and at most 48,000,000 pixels; one frame in the file's own
// colour type and bit depth (no expansion) needing 1 to 192,000,000 bytes; and the whole image,
// to the end chunk, decodes without error. Anything else answers nothing.
std::optional<ImageFacts> check_png_image(std::string_view bytes);

// Decodes `bytes` as a JPEG: the start-of-image marker, a header the decoder reads with at most
// 192,000,000 bytes of working memory, one component of up to 8 bits (gray) or three (RGB) or
// four (CMYK, converted with `cmyk_to_rgb`), each side 1 to 12,000 pixels and at most 48,000,000
// pixels, and every pixel decoded. Samples above 8 bits, other component counts, any decoding
// error and any corrupt-data warning of the decoder (a truncated file, for one) answer nothing.
std::optional<DecodedJpeg> decode_jpeg_image(std::string_view bytes);

// CMYK pixels (4 bytes each) to RGB (3 bytes each), in pixel order: R = C x K / 255,
// G = M x K / 255, B = Y x K / 255, rounded down. Nothing when the length is not a multiple of 4.
std::optional<std::vector<std::uint8_t>> cmyk_to_rgb(std::string_view cmyk);

// The media type and size of a picture: `check_png_image`, else `decode_jpeg_image` (whose
// pixels are dropped). Neither: IMAGE_FORMAT_UNSUPPORTED. The file name plays no part.
std::expected<ImageFacts, commands::CommandError> check_image_format(std::string_view bytes);

// Reads the picture file at `path` (a chosen file: messages speak of the user's choice):
//   - its metadata without following a final link; failing that, IMAGE_READ_FAILED;
//   - it must be a regular file of 1 to 20 MiB, else IMAGE_FILE_INVALID;
//   - it is opened without following links and without blocking, checked again on the open
//     descriptor, and read whole; a failure is IMAGE_READ_FAILED;
//   - a byte count other than the size read first is IMAGE_READ_FAILED "读取图片时文件发生了变化。".
std::expected<std::string, commands::CommandError> check_image_file(const std::string& path);

// Encodes decoded JPEG pixels as a PNG of the same size (8 bits a sample, gray or RGB as decoded)
// into a sink that refuses any write taking the output past `limit` bytes. A refused write or
// any other encoder failure answers the failure's text; the refusal is "encoded image exceeds
// its byte limit".
std::expected<std::string, std::string> encode_png(const DecodedJpeg& image,
                                                   std::uint64_t limit = kMaxExportPngBytes);

// The picture as PNG bytes, for embedding in an export; nothing when it cannot be given:
//   "image/png": the bytes unchanged when `check_png_image` accepts them;
//   "image/jpeg": `decode_jpeg_image`, then `encode_png` within 40 MiB;
//   any other media type: nothing.
std::optional<std::string> image_png_bytes(std::string_view bytes, std::string_view media_type);

}  // namespace orbel::desktop::images
