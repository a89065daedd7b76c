#pragma once
// Picture fixtures written in memory by libpng and libjpeg, and chunk-level edits of PNG bytes
// for the damaged and animated cases that no encoder writes.

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace orbel::desktop::testing {

struct PngSpec {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  int color_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  bool interlaced = false;
  int compression = 1;
  std::uint8_t fill = 0x7f;  // every sample byte
};

namespace detail {
inline void png_append(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}
inline void png_no_flush(png_structp) {}
inline int png_channels_of(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
      return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    default:
      return 4;
  }
}
}  // namespace detail

// A valid PNG of `spec`, every row the same. Writing the rows one by one keeps even a maximal
// picture's memory small.
inline std::string make_png(const PngSpec& spec) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "the PNG fixture could not be written";
    return {};
  }
  png_set_write_fn(png, &out, detail::png_append, detail::png_no_flush);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.color_type,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[2] = {{0, 0, 0}, {255, 255, 255}};
  if (spec.color_type == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, 2);
  png_set_compression_level(png, spec.compression);
  png_set_filter(png, 0, PNG_FILTER_NONE);
  png_write_info(png, info);
  const std::size_t row_bytes =
      (std::size_t{spec.width} * detail::png_channels_of(spec.color_type) * spec.bit_depth + 7) / 8;
  const std::uint8_t fill = spec.color_type == PNG_COLOR_TYPE_PALETTE ? 0 : spec.fill;
  std::vector<png_byte> row(row_bytes, fill);
  const int passes = spec.interlaced ? png_set_interlace_handling(png) : 1;
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < spec.height; ++y) png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// One PNG chunk: length, type, data, CRC.
inline std::string png_chunk(std::string_view type, std::string_view data) {
  std::string out;
  const auto put32 = [&out](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  };
  put32(static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  out.append(body);
  put32(static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return out;
}

// `png` with `chunk` inserted right after its IHDR chunk (8 bytes of signature, 25 of IHDR).
inline std::string insert_after_ihdr(const std::string& png, const std::string& chunk) {
  std::string out = png;
  out.insert(33, chunk);
  return out;
}

// Signature, IHDR and IEND only: enough for every check made before the pixels are read.
inline std::string png_header_only(std::uint32_t width, std::uint32_t height, int bit_depth,
                                   int color_type) {
  std::string ihdr;
  for (std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<char>(v >> shift));
  }
  ihdr.push_back(static_cast<char>(bit_depth));
  ihdr.push_back(static_cast<char>(color_type));
  ihdr.append(3, '\0');
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IEND", "");
}

// The acTL chunk of a two-frame animation that loops for ever.
inline std::string animation_control_chunk() {
  return png_chunk("acTL", std::string("\0\0\0\2\0\0\0\0", 8));
}

struct JpegSpec {
  std::uint32_t width = 8;
  std::uint32_t height = 8;
  int components = 3;
  J_COLOR_SPACE in_space = JCS_RGB;
  J_COLOR_SPACE stored_space = JCS_UNKNOWN;  // JCS_UNKNOWN: the library's default for in_space
  int quality = 90;
  std::vector<std::uint8_t> pixel = {};  // one pixel's samples, repeated; empty: 0x80 each
};

// A valid baseline JPEG of `spec`, every pixel the same.
inline std::string make_jpeg(const JpegSpec& spec) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = spec.width;
  cinfo.image_height = spec.height;
  cinfo.input_components = spec.components;
  cinfo.in_color_space = spec.in_space;
  jpeg_set_defaults(&cinfo);
  if (spec.stored_space != JCS_UNKNOWN) jpeg_set_colorspace(&cinfo, spec.stored_space);
  jpeg_set_quality(&cinfo, spec.quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<std::uint8_t> row(std::size_t{spec.width} * spec.components, 0x80);
  if (!spec.pixel.empty()) {
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = spec.pixel[i % spec.pixel.size()];
  }
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&cinfo, &pointer, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string out(reinterpret_cast<char*>(buffer), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

// `jpeg` with the sample precision of its start-of-frame segment set to `precision`.
inline std::string with_jpeg_precision(std::string jpeg, int precision) {
  for (std::size_t i = 2; i + 4 < jpeg.size(); ++i) {
    const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF && (marker == 0xC0 || marker == 0xC1)) {
      jpeg[i + 4] = static_cast<char>(precision);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no start-of-frame segment";
  return jpeg;
}

// The six bytes of a GIF signature and a little more: a picture of a format that is refused.
inline std::string gif_bytes() {
  return std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);
}

}  // namespace orbel::desktop::testing
