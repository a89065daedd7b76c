/*
 * Feeds generated pictures and files to the image checks and converters and compares each outcome
 * with an expected one. Pictures are built in memory, and the refused ones are often an accepted
 * picture with a few bytes changed, cut off or inserted, so that the change alone explains the
 * refusal. The limits are tried on both sides: 12,000 pixels a side, 48,000,000 pixels and
 * 192,000,000 frame bytes for PNG, and 20 MiB for a file. Later tests chain the functions,
 * decoding a JPEG, encoding it as PNG and passing the result back to the PNG check. Each test
 * builds its own input, so they can run in any order.
 */
#include "images/image_format.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shared/commands_test_support.hpp"
#include "images/image_fixtures.hpp"

namespace orbel::desktop::images {
namespace {

using testing::JpegSpec;
using testing::PngSpec;
using testing::make_jpeg;
using testing::make_png;

// One picture and the facts it must yield. An empty `expected` means the picture must be refused.
struct PngCase {
  const char* name;
  std::string bytes;
  std::optional<ImageFacts> expected;
};

ImageFacts png_facts(std::uint32_t width, std::uint32_t height) {
  return {kPngMediaType, width, height};
}

TEST(CheckPngImage, AcceptsWhatDecodesWithinTheLimitsAndRefusesTheRest) {
  const std::string small = make_png({.width = 3, .height = 2});
  std::string bad_crc = small;
  // The IEND chunk fills the last 12 bytes (length 4, type 4, CRC 4), so size - 13 is the last
  // byte of the CRC before it. Flipping one bit there leaves the compressed pixels intact, so the
  // row turns on the CRC alone.
  bad_crc[bad_crc.size() - 13] ^= 0x01;  // inside the IDAT chunk's CRC, just before IEND
  std::string bad_data = make_png({.width = 64, .height = 64, .fill = 0x11});
  // 33 is the 8-byte signature plus the 25-byte IHDR chunk, 8 is the length and type of the IDAT,
  // and 2 is the zlib header, so index 43 holds the first deflate byte. This counts on IDAT
  // following IHDR at once, which holds for RGB because make_png writes a palette only for palette
  // pictures.
  bad_data[33 + 8 + 2] ^= 0x5a;  // deflate data of the first IDAT

  // The side limits are tried with pictures one pixel thick, far below the pixel limit, so only
  // the side can refuse them. "IEND missing" cuts exactly the 12-byte end chunk and leaves all
  // pixels readable, while "truncated" cuts 8 bytes more and so reaches into the IDAT chunk's data
  // and CRC.
  const PngCase cases[] = {
      {"rgb", small, png_facts(3, 2)},
      {"gray 1 bit", make_png({.width = 9, .height = 1, .color_type = PNG_COLOR_TYPE_GRAY,
                               .bit_depth = 1}),
       png_facts(9, 1)},
      {"palette", make_png({.width = 5, .height = 5, .color_type = PNG_COLOR_TYPE_PALETTE}),
       png_facts(5, 5)},
      {"rgba 16 bit", make_png({.width = 4, .height = 3, .color_type = PNG_COLOR_TYPE_RGB_ALPHA,
                                .bit_depth = 16}),
       png_facts(4, 3)},
      {"gray alpha interlaced",
       make_png({.width = 33, .height = 17, .color_type = PNG_COLOR_TYPE_GRAY_ALPHA,
                 .interlaced = true}),
       png_facts(33, 17)},
      {"12000 wide", make_png({.width = 12000, .height = 1}), png_facts(12000, 1)},
      {"12000 high", make_png({.width = 1, .height = 12000, .color_type = PNG_COLOR_TYPE_GRAY}),
       png_facts(1, 12000)},
      {"12001 wide", make_png({.width = 12001, .height = 1}), std::nullopt},
      {"12001 high", make_png({.width = 1, .height = 12001, .color_type = PNG_COLOR_TYPE_GRAY}),
       std::nullopt},
      // 1-bit gray keeps the frame small, so only the pixel count decides.
      {"48,000,000 pixels", make_png({.width = 8000, .height = 6000,
                                      .color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 1}),
       png_facts(8000, 6000)},
      {"48,008,000 pixels", make_png({.width = 8000, .height = 6001,
                                      .color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 1}),
       std::nullopt},
      {"animated", testing::insert_after_ihdr(small, testing::animation_control_chunk()),
       std::nullopt},
      {"no pixels after the header", testing::png_header_only(1, 1, 8, PNG_COLOR_TYPE_RGB),
       std::nullopt},
      {"truncated", small.substr(0, small.size() - 20), std::nullopt},
      {"IEND missing", small.substr(0, small.size() - 12), std::nullopt},
      {"IDAT CRC wrong", bad_crc, std::nullopt},
      {"deflate data damaged", bad_data, std::nullopt},
      {"signature only", small.substr(0, 8), std::nullopt},
      {"seven bytes", small.substr(0, 7), std::nullopt},
      {"a JPEG", make_jpeg({}), std::nullopt},
  };
  for (const auto& c : cases) {
    // The whole result is compared, so an accepted picture reported with the wrong size or media
    // type fails as well.
    EXPECT_EQ(check_png_image(c.bytes), c.expected) << c.name;
  }
}

TEST(CheckPngImage, TheFrameInItsOwnBitDepthMayTake192000000Bytes) {
  // 8000 x 6000 RGBA at 8 bits is the largest frame there may be; 16-bit RGB samples reach it
  // with fewer pixels, so a frame size that forgot the bit depth would let the second through.
  EXPECT_EQ(check_png_image(make_png({.width = 8000, .height = 6000,
                                      .color_type = PNG_COLOR_TYPE_RGB_ALPHA, .fill = 0})),
            png_facts(8000, 6000));
  // One row too many: 8000 x 4001 x 6 bytes is 192,048,000. The picture has only 32,008,000 pixels
  // and both sides are below 12,000, so no other limit can refuse it. Counted at 8 bits a sample
  // it would take just 96,024,000 bytes and pass.
  EXPECT_EQ(check_png_image(make_png({.width = 8000, .height = 4001, .bit_depth = 16, .fill = 0})),
            std::nullopt);
}

// One JPEG and what decoding must give. Rows with `accepted` false leave the size and format at
// their defaults, which the loop never compares.
struct JpegCase {
  const char* name;
  std::string bytes;
  bool accepted;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  JpegPixelFormat format = JpegPixelFormat::Rgb8;
};

TEST(DecodeJpegImage, DecodesGrayRgbAndCmykAndRefusesTheRest) {
  const std::string rgb = make_jpeg({.width = 16, .height = 9});
  const std::string gray =
      make_jpeg({.width = 7, .height = 5, .components = 1, .in_space = JCS_GRAYSCALE});
  // CMYK and YCCK rows expect Rgb8, since four-channel pictures are converted on the way out. The
  // two precision rows reuse the accepted gray picture with one header byte changed, so nothing
  // but the precision can cause the refusal.
  const JpegCase cases[] = {
      {"rgb", rgb, true, 16, 9, JpegPixelFormat::Rgb8},
      {"gray", gray, true, 7, 5, JpegPixelFormat::Gray8},
      {"cmyk", make_jpeg({.components = 4, .in_space = JCS_CMYK, .stored_space = JCS_CMYK}), true,
       8, 8, JpegPixelFormat::Rgb8},
      {"ycck", make_jpeg({.components = 4, .in_space = JCS_CMYK, .stored_space = JCS_YCCK}), true,
       8, 8, JpegPixelFormat::Rgb8},
      {"12000 wide", make_jpeg({.width = 12000, .height = 1, .components = 1,
                                .in_space = JCS_GRAYSCALE}),
       true, 12000, 1, JpegPixelFormat::Gray8},
      {"12001 wide", make_jpeg({.width = 12001, .height = 1, .components = 1,
                                .in_space = JCS_GRAYSCALE}),
       false},
      {"12001 high", make_jpeg({.width = 1, .height = 12001, .components = 1,
                                .in_space = JCS_GRAYSCALE}),
       false},
      {"two components", make_jpeg({.components = 2, .in_space = JCS_UNKNOWN}), false},
      {"16-bit gray", testing::with_jpeg_precision(gray, 16), false},
      {"12-bit gray", testing::with_jpeg_precision(gray, 12), false},
      // The decoder only warns of the missing end and pads with gray; that is refused.
      {"truncated", rgb.substr(0, rgb.size() - 40), false},
      {"start marker only", rgb.substr(0, 2), false},
      {"three bytes", rgb.substr(0, 3), false},
      {"a PNG", make_png({}), false},
  };
  for (const auto& c : cases) {
    const auto image = decode_jpeg_image(c.bytes);
    // A wrong verdict ends the test here, so rows after it are not run; the checks below only
    // record a failure and go on.
    ASSERT_EQ(image.has_value(), c.accepted) << c.name;
    if (!image) continue;
    EXPECT_EQ(image->width, c.width) << c.name;
    EXPECT_EQ(image->height, c.height) << c.name;
    EXPECT_EQ(image->format, c.format) << c.name;
    // The size must match exactly, which also rules out padding at the end of rows: 16 x 9 RGB
    // gives 432 bytes and 7 x 5 gray gives 35.
    const std::size_t bytes_per_pixel = c.format == JpegPixelFormat::Gray8 ? 1 : 3;
    EXPECT_EQ(image->pixels.size(), std::size_t{c.width} * c.height * bytes_per_pixel) << c.name;
  }
}

TEST(DecodeJpegImage, CmykPixelsComeOutAsRgbProducts) {
  // At quality 100 a flat picture survives compression exactly, so the products are exact too.
  const auto image = decode_jpeg_image(make_jpeg({.components = 4, .in_space = JCS_CMYK,
                                                  .stored_space = JCS_CMYK, .quality = 100,
                                                  .pixel = {200, 100, 50, 128}}));
  ASSERT_TRUE(image);
  // Stops the test before the indexing below could read past a short buffer.
  ASSERT_GE(image->pixels.size(), 3u);
  // Integer division drops the remainder: 200 * 128 = 25,600, and 25,600 / 255 gives 100. The
  // other two channels come to 50 and 25.
  EXPECT_EQ(image->pixels[0], 200 * 128 / 255);
  EXPECT_EQ(image->pixels[1], 100 * 128 / 255);
  EXPECT_EQ(image->pixels[2], 50 * 128 / 255);
}

TEST(CmykToRgb, MultipliesEachChannelByBlackRoundingDown) {
  // Three pixels of four bytes, one literal each. The explicit length is needed because the data
  // contains zero bytes, and without it the string would end after two bytes. The pixels cover
  // full black channel (values kept), 0x80 (200, 100, 50 become 100, 50, 25) and zero (everything
  // becomes 0).
  const std::string cmyk("\xff\x80\x00\xff" "\xc8\x64\x32\x80" "\x10\x20\x30\x00", 12);
  const auto rgb = cmyk_to_rgb(cmyk);
  ASSERT_TRUE(rgb);
  const std::vector<std::uint8_t> expected = {255, 128, 0, 100, 50, 25, 0, 0, 0};
  EXPECT_EQ(*rgb, expected);
  EXPECT_EQ(cmyk_to_rgb(""), std::vector<std::uint8_t>{});
  // Eleven bytes leave the last pixel one sample short, which is refused, whereas empty input is a
  // valid picture of no pixels.
  EXPECT_FALSE(cmyk_to_rgb(cmyk.substr(0, 11)));
}

TEST(CheckImageFormat, TheContentDecidesTheMediaType) {
  EXPECT_EQ(check_image_format(make_png({.width = 2, .height = 3})),
            (ImageFacts{kPngMediaType, 2, 3}));
  // The parentheses around the braced ImageFacts keep the macro from splitting it at its commas.
  EXPECT_EQ(check_image_format(make_jpeg({.width = 4, .height = 5})),
            (ImageFacts{kJpegMediaType, 4, 5}));
  // Another format, no content, a bare PNG signature and an animated PNG must all end in the same
  // error, so a caller cannot tell them apart by it.
  for (const std::string& refused :
       {testing::gif_bytes(), std::string(), std::string("\x89PNG\r\n\x1a\n", 8),
        testing::insert_after_ihdr(make_png({}), testing::animation_control_chunk())}) {
    const auto facts = check_image_format(refused);
    ASSERT_FALSE(facts);
    EXPECT_EQ(facts.error(), commands::command_error("IMAGE_FORMAT_UNSUPPORTED",
                                                     "暂时只支持有效的 PNG 或 JPEG 图片。"));
  }
}

TEST(CheckImageFile, ReadsOnlyRegularFilesOfOneByteTo20MiB) {
  testing::TempDir dir;
  const auto write = [&](const std::string& name, std::size_t size) {
    const std::string path = dir.path() + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file has its full size
    // before the path is returned. The content is plain 'x' bytes, and `largest` is still accepted
    // below: this check looks at the kind and size of the file, not at the picture.
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path;
  };
  // 20 x 1024 x 1024 = 20,971,520 bytes is the last size accepted; one byte more is refused.
  const std::string largest = write("largest.png", 20'971'520);
  const std::string too_large = write("too-large.png", 20'971'521);
  const std::string empty = write("empty.png", 0);
  const std::string link = dir.path() + "/link.png";
  // The link points to the file that is accepted under its own path, so a refusal can only come
  // from its being a link.
  ASSERT_EQ(::symlink(largest.c_str(), link.c_str()), 0);
  const std::string fifo = dir.path() + "/fifo.png";
  // Nothing ever writes to this FIFO. A plain blocking open for reading would wait for a writer,
  // so a check that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = dir.path() + "/dir.png";
  std::filesystem::create_directory(directory);

  const auto bytes = check_image_file(largest);
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(bytes->size(), 20'971'520u);

  const auto invalid =
      commands::command_error("IMAGE_FILE_INVALID", "请选择不超过 20 MB 的普通图片文件。");
  const auto unreadable = commands::command_error("IMAGE_READ_FAILED", "无法读取所选图片。");
  // Something that exists but is of the wrong kind or size gives `invalid`; a path that leads to
  // nothing gives `unreadable`. The last row fails differently from a missing name, because a
  // regular file stands where a directory is needed.
  const std::pair<std::string, commands::CommandError> refused[] = {
      {too_large, invalid}, {empty, invalid},      {link, invalid},
      {fifo, invalid},      {directory, invalid},  {dir.path() + "/missing.png", unreadable},
      {largest + "/below-a-file", unreadable},
  };
  for (const auto& [path, error] : refused) {
    const auto result = check_image_file(path);
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error(), error) << path;
  }
}

TEST(ImagePngBytes, GivesPngUnchangedAndReencodesJpeg) {
  const std::string png = make_png({.width = 6, .height = 4});
  EXPECT_EQ(image_png_bytes(png, kPngMediaType), png);
  // The stated media type must agree with the content: a PNG called JPEG is refused here, and a
  // JPEG called PNG in the loop below.
  EXPECT_FALSE(image_png_bytes(png, kJpegMediaType));
  EXPECT_FALSE(image_png_bytes(png, "image/gif"));
  // Although a PNG is handed back unchanged, it is still checked first, so one without its end
  // chunk is refused.
  EXPECT_FALSE(image_png_bytes(png.substr(0, png.size() - 12), kPngMediaType));

  const struct {
    const char* name;
    std::string jpeg;
  } jpegs[] = {
      {"rgb", make_jpeg({.width = 10, .height = 7})},
      {"gray", make_jpeg({.width = 10, .height = 7, .components = 1, .in_space = JCS_GRAYSCALE})},
      {"cmyk", make_jpeg({.width = 10, .height = 7, .components = 4, .in_space = JCS_CMYK})},
  };
  for (const auto& c : jpegs) {
    const auto converted = image_png_bytes(c.jpeg, kJpegMediaType);
    ASSERT_TRUE(converted) << c.name;
    // Passing the output through the PNG check proves that it decodes and has kept its 10 x 7
    // size, for the gray and CMYK sources too.
    EXPECT_EQ(check_png_image(*converted), (ImageFacts{kPngMediaType, 10, 7})) << c.name;
    EXPECT_FALSE(image_png_bytes(c.jpeg, kPngMediaType)) << c.name;
  }
}

TEST(EncodePng, RefusesOutputPastItsLimit) {
  const auto image = decode_jpeg_image(make_jpeg({.width = 64, .height = 64}));
  ASSERT_TRUE(image);
  // The first run, without an explicit limit, measures the output. That length is then used as a
  // limit that must just suffice, and one byte less as a limit that must fail, which relies on the
  // same picture encoding to the same length each time.
  const auto full = encode_png(*image);
  ASSERT_TRUE(full) << full.error();
  EXPECT_TRUE(encode_png(*image, full->size()));
  const auto cut = encode_png(*image, full->size() - 1);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "encoded image exceeds its byte limit");
}

}  // namespace
}  // namespace orbel::desktop::images
