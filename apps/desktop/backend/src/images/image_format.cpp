/*
 * Proves a picture valid by decoding all its pixels from memory, and turns decoded JPEG pixels
 * into PNG bytes. Each codec has an object that owns the library state, callbacks that find their
 * data through a pointer registered with the library, and small functions that make the library
 * calls behind setjmp. Work runs in a fixed order: signature, library state, header, size limits,
 * pixel buffer, pixels. Buffers are allocated between the header and pixel steps, outside the
 * functions a jump can leave.
 */
#include "images/image_format.hpp"

#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <png.h>

#include "orbel/core/base/fs.hpp"

// libpng and libjpeg report errors by longjmp. Each function below that calls setjmp holds only
// trivially destructible locals, and everything that owns memory lives in its caller, so a jump
// never skips a destructor.

namespace orbel::desktop::images {
namespace {

using commands::CommandError;
using commands::command_error;

constexpr std::string_view kFormatUnsupported = "暂时只支持有效的 PNG 或 JPEG 图片。";

// The side limit alone is not enough: 12,000 x 12,000 passes it but gives 144,000,000 pixels,
// while 12,000 x 4,000 gives exactly 48,000,000 and is accepted. The product is taken in 64 bits,
// after both sides passed.
bool dimensions_allowed(std::uint64_t width, std::uint64_t height) {
  return width >= 1 && width <= kMaxImageSide && height >= 1 && height <= kMaxImageSide &&
         width * height <= kMaxImagePixels;
}

const std::uint8_t* byte_data(std::string_view bytes) {
  return reinterpret_cast<const std::uint8_t*>(bytes.data());
}

// ---------------------------------------------------------------------------------------------
// PNG decoding

// Every allocation of the decoder is charged here; one that would pass the limit fails, which
// libpng turns into an error. Each block carries its size in front so that freeing can refund it.
struct PngMemory {
  // Stays at or below the limit, since a block is charged only after it fits; the subtraction in
  // png_charged_malloc therefore never wraps.
  std::uint64_t used = 0;
  std::uint64_t limit = kPngDecoderMemoryLimit;
};

// The prefix is as long as the strictest fundamental alignment, so the pointer handed to libpng
// stays as well aligned as the one malloc returned.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

png_voidp png_charged_malloc(png_structp png, png_alloc_size_t size) {
  auto* memory = static_cast<PngMemory*>(png_get_mem_ptr(png));
  // Comparing with what is left avoids the sum used + size, which a huge size could wrap. It also
  // bounds size before the prefix is added for malloc.
  if (size > memory->limit - memory->used) return nullptr;
  void* block = std::malloc(size + kBlockHeader);
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  memory->used += size;
  return static_cast<unsigned char*>(block) + kBlockHeader;
}

void png_charged_free(png_structp png, png_voidp pointer) {
  if (pointer == nullptr) return;
  auto* memory = static_cast<PngMemory*>(png_get_mem_ptr(png));
  void* block = static_cast<unsigned char*>(pointer) - kBlockHeader;
  png_alloc_size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  memory->used -= size;
  std::free(block);
}

struct MemorySource {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t offset = 0;
};

void png_read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<MemorySource*>(png_get_io_ptr(png));
  // png_error does not return, so a truncated file ends the decode here and the copy below never
  // reads beyond the input.
  if (length > source->size - source->offset) png_error(png, "read past the end of the data");
  std::memcpy(out, source->data + source->offset, length);
  source->offset += length;
}

// libpng requires its error handler not to return. This one jumps to the setjmp of whichever read
// function is running and drops the message.
[[noreturn]] void png_quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet_warning(png_structp, png_const_charp) {}

// acTL is not a chunk this libpng knows, so it arrives here; refusing it ends the decode.
int png_refuse_animation(png_structp, png_unknown_chunkp chunk) {
  if (std::memcmp(chunk->name, "acTL", 4) == 0) return -1;
  return 0;  // any other unknown chunk: libpng's default handling
}

// Owns the libpng state for one decode. libpng keeps the addresses of memory and source, so the
// object must stay at one address while png exists.
struct PngDecoder {
  PngMemory memory;
  MemorySource source;
  png_structp png = nullptr;
  png_infop info = nullptr;

  PngDecoder() = default;
  PngDecoder(const PngDecoder&) = delete;
  PngDecoder& operator=(const PngDecoder&) = delete;
  ~PngDecoder() {
    // The destructor body runs before the members are destroyed, so png_charged_free can still
    // reach memory while libpng releases its blocks.
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
};

struct PngHeader {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int channels = 0;
};

bool read_png_header(PngDecoder& decoder, PngHeader& header) {
  // Any libpng error in the calls below resumes here with a nonzero value. The limits and
  // callbacks must be set before png_read_info, which already reads the chunks in front of the
  // pixel data.
  if (setjmp(png_jmpbuf(decoder.png))) return false;
  png_set_user_limits(decoder.png, kMaxImageSide, kMaxImageSide);
  png_set_chunk_malloc_max(decoder.png, kPngDecoderMemoryLimit);
  png_set_read_user_chunk_fn(decoder.png, nullptr, png_refuse_animation);
  png_set_read_fn(decoder.png, &decoder.source, png_read_from_memory);
  png_read_info(decoder.png, decoder.info);
  header.width = png_get_image_width(decoder.png, decoder.info);
  header.height = png_get_image_height(decoder.png, decoder.info);
  header.bit_depth = png_get_bit_depth(decoder.png, decoder.info);
  header.channels = png_get_channels(decoder.png, decoder.info);
  return true;
}

bool read_png_frame(PngDecoder& decoder, png_bytepp rows) {
  // A new setjmp is needed: the one in read_png_header belongs to a function that has returned,
  // and jumping into it would be undefined.
  if (setjmp(png_jmpbuf(decoder.png))) return false;
  png_set_interlace_handling(decoder.png);  // passes, not a pixel transformation
  // No expanding transformation is requested, so rows keep the size that check_png_image derived
  // from channels and bit depth; adding one would need a larger frame.
  png_read_update_info(decoder.png, decoder.info);
  png_read_image(decoder.png, rows);
  png_read_end(decoder.png, decoder.info);
  return true;
}

// ---------------------------------------------------------------------------------------------
// JPEG decoding

struct JpegDecoder {
  // decode_jpeg_image makes this struct point at errors and, through client_data, back at the
  // whole object, which must therefore stay at one address until destroyed.
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr errors{};
  std::jmp_buf jump{};
  bool created = false;

  JpegDecoder() = default;
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;
  ~JpegDecoder() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

[[noreturn]] void jpeg_jump_out(j_common_ptr cinfo) {
  auto* decoder = static_cast<JpegDecoder*>(cinfo->client_data);
  std::longjmp(decoder->jump, 1);
}

// A warning (level -1) means corrupt data that the decoder would paper over: refused as well.
void jpeg_refuse_warnings(j_common_ptr cinfo, int level) {
  // Levels of 0 and above are trace messages and are ignored. For a truncated file the memory
  // source warns when the data runs out, which ends the decode here.
  if (level < 0) jpeg_jump_out(cinfo);
}

void jpeg_no_output(j_common_ptr) {}

struct JpegHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int components = 0;  // 1, 3 or 4; 0 for a layout that is refused
};

// True means the header was readable, not that its layout is accepted: components is 0 for a
// refused layout, and the caller must test it.
bool read_jpeg_header(JpegDecoder& decoder, std::string_view bytes, JpegHeader& header) {
  decoder.created = true;  // destroying a struct whose creation failed part way is safe
  if (setjmp(decoder.jump)) return false;
  // Creation zeroes cinfo but keeps err and client_data, which is why decode_jpeg_image can set
  // them beforehand. The memory manager used on the next line exists only after this call.
  jpeg_create_decompress(&decoder.cinfo);
  decoder.cinfo.mem->max_memory_to_use = static_cast<long>(kMaxDecodedFrameBytes);
  jpeg_mem_src(&decoder.cinfo, byte_data(bytes), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&decoder.cinfo, TRUE) != JPEG_HEADER_OK) return false;
  header.width = decoder.cinfo.image_width;
  header.height = decoder.cinfo.image_height;
  const int precision = decoder.cinfo.data_precision;
  // out_color_space has to be chosen after jpeg_read_header, which sets its default, and before
  // jpeg_start_decompress, which fixes the conversion. YCbCr files then come out as RGB and YCCK
  // files as CMYK.
  switch (decoder.cinfo.num_components) {
    case 1:
      // Deeper gray samples would need two bytes a pixel, which is refused.
      header.components = precision >= 2 && precision <= 8 ? 1 : 0;
      decoder.cinfo.out_color_space = JCS_GRAYSCALE;
      break;
    case 3:
      header.components = 3;
      decoder.cinfo.out_color_space = JCS_RGB;
      break;
    case 4:
      header.components = 4;
      decoder.cinfo.out_color_space = JCS_CMYK;
      break;
    default:
      header.components = 0;
  }
  return true;
}

bool read_jpeg_pixels(JpegDecoder& decoder, const JpegHeader& header, std::uint8_t* pixels) {
  if (setjmp(decoder.jump)) return false;
  jpeg_start_decompress(&decoder.cinfo);
  // The pixel buffer was sized from the header, so the real output layout has to match before a
  // row is written; a wider row would overrun it.
  if (decoder.cinfo.output_width != header.width || decoder.cinfo.output_height != header.height ||
      decoder.cinfo.output_components != header.components) {
    return false;
  }
  const std::size_t stride = std::size_t{header.width} * static_cast<std::size_t>(header.components);
  while (decoder.cinfo.output_scanline < decoder.cinfo.output_height) {
    JSAMPROW row = pixels + std::size_t{decoder.cinfo.output_scanline} * stride;
    if (jpeg_read_scanlines(&decoder.cinfo, &row, 1) != 1) return false;
  }
  jpeg_finish_decompress(&decoder.cinfo);
  return true;
}

// ---------------------------------------------------------------------------------------------
// PNG encoding

constexpr const char* kEncodedTooLarge = "encoded image exceeds its byte limit";

struct PngSink {
  std::string* out = nullptr;
  std::size_t limit = kMaxExportPngBytes;
};

void png_write_to_sink(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  // The output never exceeds the limit, so the subtraction cannot wrap. With a limit of 100 and 90
  // bytes written, 10 more are accepted and 11 end the encode before anything is appended.
  if (length > sink->limit - sink->out->size()) png_error(png, kEncodedTooLarge);
  sink->out->append(reinterpret_cast<const char*>(data), length);
}

// The sink has no buffer of its own to flush. A null callback would not do: libpng would then
// install its default, which treats the io pointer as a FILE.
void png_flush_nothing(png_structp) {}

struct PngEncoder;
[[noreturn]] void png_keep_error(png_structp png, png_const_charp message);

struct PngEncoder {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::array<char, 128> error{};  // the text of the error that ended the encode

  PngEncoder() = default;
  PngEncoder(const PngEncoder&) = delete;
  PngEncoder& operator=(const PngEncoder&) = delete;
  ~PngEncoder() {
    if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
  }
};

[[noreturn]] void png_keep_error(png_structp png, png_const_charp message) {
  auto* encoder = static_cast<PngEncoder*>(png_get_error_ptr(png));
  // The text is copied out before the jump because write_png reports only success or failure. A
  // message longer than 127 characters is cut, and the buffer stays null-terminated.
  std::snprintf(encoder->error.data(), encoder->error.size(), "%s", message);
  png_longjmp(png, 1);
}

bool write_png(PngEncoder& encoder, PngSink& sink, const DecodedJpeg& image) {
  if (setjmp(png_jmpbuf(encoder.png))) return false;
  png_set_write_fn(encoder.png, &sink, png_write_to_sink, png_flush_nothing);
  const bool gray = image.format == JpegPixelFormat::Gray8;
  png_set_IHDR(encoder.png, encoder.info, image.width, image.height, 8,
               gray ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(encoder.png, 6);
  png_write_info(encoder.png, encoder.info);
  const std::size_t stride = std::size_t{image.width} * (gray ? 1u : 3u);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // libpng takes non-const rows but only reads them.
    png_write_row(encoder.png, const_cast<png_bytep>(image.pixels.data() + y * stride));
  }
  png_write_end(encoder.png, encoder.info);
  return true;
}

}  // namespace

std::optional<ImageFacts> check_png_image(std::string_view bytes) {
  if (bytes.size() < 8 || png_sig_cmp(byte_data(bytes), 0, 8) != 0) return std::nullopt;

  PngDecoder decoder;
  decoder.source = MemorySource{byte_data(bytes), bytes.size(), 0};
  decoder.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, png_quiet_error,
                                         png_quiet_warning, &decoder.memory, png_charged_malloc,
                                         png_charged_free);
  if (decoder.png == nullptr) return std::nullopt;
  decoder.info = png_create_info_struct(decoder.png);
  if (decoder.info == nullptr) return std::nullopt;

  PngHeader header;
  if (!read_png_header(decoder, header)) return std::nullopt;
  if (!dimensions_allowed(header.width, header.height)) return std::nullopt;

  const std::uint64_t bits_per_row = std::uint64_t{header.width} *
                                     static_cast<std::uint64_t>(header.channels) *
                                     static_cast<std::uint64_t>(header.bit_depth);
  // Rows are rounded up to whole bytes: 3 pixels of 1 bit give (3 + 7) / 8 = 1 byte. At 48,000,000
  // pixels, 8-bit RGBA takes exactly 192,000,000 bytes and fits, while 16-bit RGBA needs
  // 384,000,000 and is refused.
  const std::uint64_t row_bytes = (bits_per_row + 7) / 8;
  const std::uint64_t frame_bytes = row_bytes * header.height;
  if (frame_bytes < 1 || frame_bytes > kMaxDecodedFrameBytes) return std::nullopt;

  // The frame only gives libpng a place to decode into and is freed on return. It is not charged
  // to PngMemory, hence its separate limit.
  auto frame = std::make_unique_for_overwrite<png_byte[]>(frame_bytes);
  auto rows = std::make_unique_for_overwrite<png_bytep[]>(header.height);
  for (std::uint64_t y = 0; y < header.height; ++y) rows[y] = frame.get() + y * row_bytes;
  if (!read_png_frame(decoder, rows.get())) return std::nullopt;
  return ImageFacts{kPngMediaType, header.width, header.height};
}

std::optional<std::vector<std::uint8_t>> cmyk_to_rgb(std::string_view cmyk) {
  if (cmyk.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> rgb(cmyk.size() / 4 * 3);
  const std::uint8_t* in = byte_data(cmyk);
  std::uint8_t* out = rgb.data();
  for (std::size_t i = 0; i < cmyk.size(); i += 4, out += 3) {
    // K scales the other three: 255 keeps them and 0 gives black. With C = 200 and K = 128 the red
    // byte is 25,600 / 255 = 100. The largest product, 65,025, fits an unsigned, and the quotient
    // never exceeds 255.
    const unsigned k = in[i + 3];
    out[0] = static_cast<std::uint8_t>(in[i] * k / 255);
    out[1] = static_cast<std::uint8_t>(in[i + 1] * k / 255);
    out[2] = static_cast<std::uint8_t>(in[i + 2] * k / 255);
  }
  return rgb;
}

std::optional<DecodedJpeg> decode_jpeg_image(std::string_view bytes) {
  if (bytes.size() < 4 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
      static_cast<unsigned char>(bytes[1]) != 0xD8) {
    return std::nullopt;
  }
  JpegDecoder decoder;
  // jpeg_std_error fills in all handlers, so the replacements have to follow it. They must be in
  // place before read_jpeg_header creates the decompressor, since creation can itself report an
  // error.
  decoder.cinfo.err = jpeg_std_error(&decoder.errors);
  decoder.errors.error_exit = jpeg_jump_out;
  decoder.errors.emit_message = jpeg_refuse_warnings;
  decoder.errors.output_message = jpeg_no_output;
  decoder.cinfo.client_data = &decoder;

  JpegHeader header;
  if (!read_jpeg_header(decoder, bytes, header) || header.components == 0) return std::nullopt;
  if (!dimensions_allowed(header.width, header.height)) return std::nullopt;

  // No separate frame limit is needed: 48,000,000 pixels of at most 4 components give at most
  // 192,000,000 bytes, the value of kMaxDecodedFrameBytes.
  const std::size_t size = std::size_t{header.width} * header.height *
                           static_cast<std::size_t>(header.components);
  std::vector<std::uint8_t> pixels(size);
  if (!read_jpeg_pixels(decoder, header, pixels.data())) return std::nullopt;

  DecodedJpeg image;
  image.width = header.width;
  image.height = header.height;
  if (header.components == 1) {
    image.format = JpegPixelFormat::Gray8;
    image.pixels = std::move(pixels);
  } else if (header.components == 3) {
    image.format = JpegPixelFormat::Rgb8;
    image.pixels = std::move(pixels);
  } else {
    auto rgb = cmyk_to_rgb(std::string_view(reinterpret_cast<const char*>(pixels.data()),
                                            pixels.size()));
    if (!rgb) return std::nullopt;
    image.format = JpegPixelFormat::Rgb8;
    image.pixels = std::move(*rgb);
  }
  return image;
}

std::expected<ImageFacts, CommandError> check_image_format(std::string_view bytes) {
  if (auto png = check_png_image(bytes)) return *png;
  if (auto jpeg = decode_jpeg_image(bytes)) {
    return ImageFacts{kJpegMediaType, jpeg->width, jpeg->height};
  }
  return std::unexpected(command_error("IMAGE_FORMAT_UNSUPPORTED", kFormatUnsupported));
}

std::expected<std::string, CommandError> check_image_file(const std::string& path) {
  const auto read_failed = [] {
    return std::unexpected(command_error("IMAGE_READ_FAILED", "无法读取所选图片。"));
  };
  auto info = core::inspect_path(path);
  if (!info || info->kind == core::FileKind::Missing) return read_failed();
  if (info->kind != core::FileKind::Regular || info->size < 1 || info->size > kMaxImageFileBytes) {
    return std::unexpected(
        command_error("IMAGE_FILE_INVALID", "请选择不超过 20 MB 的普通图片文件。"));
  }

  // The seam's read neither blocks nor follows a link: what is there now may no longer be what
  // lstat saw. A file that grew past its size is refused as TooLarge, one that shrank below it
  // is caught by the comparison.
  auto bytes = core::default_fs().read_file(path, info->size);
  if (!bytes) {
    if (bytes.error().kind != core::FsErrorKind::TooLarge) return read_failed();
    return std::unexpected(command_error("IMAGE_READ_FAILED", "读取图片时文件发生了变化。"));
  }
  if (bytes->size() != info->size) {
    return std::unexpected(command_error("IMAGE_READ_FAILED", "读取图片时文件发生了变化。"));
  }
  return std::move(*bytes);
}

std::expected<std::string, std::string> encode_png(const DecodedJpeg& image, std::uint64_t limit) {
  PngEncoder encoder;
  encoder.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &encoder, png_keep_error,
                                        png_quiet_warning);
  if (encoder.png == nullptr) return std::unexpected(std::string("out of memory"));
  encoder.info = png_create_info_struct(encoder.png);
  if (encoder.info == nullptr) return std::unexpected(std::string("out of memory"));
  std::string out;
  // The sink only points at out, which therefore has to outlive the write; on failure the partial
  // output is discarded with it.
  PngSink sink{&out, static_cast<std::size_t>(limit)};
  if (!write_png(encoder, sink, image)) {
    return std::unexpected(encoder.error[0] != '\0' ? std::string(encoder.error.data())
                                                    : std::string("PNG encoding failed"));
  }
  return out;
}

std::optional<std::string> image_png_bytes(std::string_view bytes, std::string_view media_type) {
  if (media_type == kPngMediaType) {
    // The bytes are decoded again although a media type is given, so content that does not match
    // its label yields nothing.
    if (!check_png_image(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  if (media_type != kJpegMediaType) return std::nullopt;
  auto image = decode_jpeg_image(bytes);
  if (!image) return std::nullopt;
  auto png = encode_png(*image);
  if (!png) return std::nullopt;
  return std::move(*png);
}

}  // namespace orbel::desktop::images
