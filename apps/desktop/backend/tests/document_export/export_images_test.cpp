/*
 * Checks how pictures and diagrams are admitted to an export and with what facts. Stored pictures
 * come from the document's image blocks and the workspace's files, while diagrams arrive from the
 * caller as base64 PNGs tied to a block by a hash of its source. Both loaders answer a map by
 * block id and leave out an entry that fails a check, so a bad picture doesn't stop the export.
 * The PNG decoder and the strict reading of the input record are tested on their own at the end.
 */
#include "document_export/export_images_internal.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "document_export/docx_package.hpp"
#include "document_export/export_fixture.hpp"
#include "images/image_fixtures.hpp"
#include "orbel/core/crypto/base64.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/storage/documents/documents.hpp"

namespace orbel::desktop::document_export {
namespace {

using testing::ExportFixture;
using testing::make_jpeg;
using testing::make_png;

TEST(ImagePlacement, ReadsAlignmentAndSize) {
  using core::JsonValue;
  // Sizes map to percentages: small 40, medium 62, large 82, full 100. A missing, misspelt or
  // non-string value falls back to centre and 82 without an error. Names are case-sensitive, so
  // "Left" is centred.
  const struct {
    core::JsonObject properties;
    ImagePlacement placement;
  } cases[] = {
      {{}, {ImageAlignment::Center, 82}},
      {{{"imageAlign", JsonValue("left")}, {"imageSize", JsonValue("full")}},
       {ImageAlignment::Left, 100}},
      {{{"imageAlign", JsonValue("right")}, {"imageSize", JsonValue("medium")}},
       {ImageAlignment::Right, 62}},
      {{{"imageAlign", JsonValue("center")}, {"imageSize", JsonValue("small")}},
       {ImageAlignment::Center, 40}},
      {{{"imageAlign", JsonValue("Left")}, {"imageSize", JsonValue("large")}},
       {ImageAlignment::Center, 82}},
      {{{"imageAlign", JsonValue(1)}, {"imageSize", JsonValue(true)}},
       {ImageAlignment::Center, 82}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_image_placement(c.properties), c.placement)
        << core::to_json_string(c.properties);
  }
}

class StoredImages : public ::testing::Test {
 protected:
  // The document needs at least one block, as a picture is inserted after the first.
  StoredImages() { document_ = fixture_.workspace().make_document("first\n\nsecond\n"); }

  // The document's image block with its properties changed as `edit` says, stored.
  core::Document with_image_properties(const core::Document& document,
                                       const std::function<void(core::JsonObject&)>& edit) {
    // The edit is made on a copy in memory that goes straight to the loader, so each case starts
    // from the same intact document.
    core::Document changed = document;
    for (auto& block : changed.blocks) {
      if (block.kind == core::BlockKind::Image) edit(block.properties);
    }
    return changed;
  }

  ExportFixture fixture_;
  core::Document document_;
};

TEST_F(StoredImages, CollectsCheckedPicturesAsPng) {
  const std::string png = make_png({.width = 40, .height = 30});
  core::Document document = fixture_.insert_picture(document_, png);
  // Inserts into the document returned by the first insertion, whose revision is the current one.
  document = fixture_.insert_picture(document, make_jpeg({.width = 16, .height = 8}), "photo.jpg");
  auto assets =
      load_export_image_assets(fixture_.workspace().state(), document, ExportFormat::Docx);
  ASSERT_EQ(assets.size(), 2u);
  for (const auto& [id, asset] : assets) {
    ASSERT_TRUE(asset.png_bytes) << id;
    EXPECT_TRUE(asset.png_bytes->starts_with("\x89PNG")) << "a JPEG is embedded as PNG";
    EXPECT_EQ(asset.size_percent, 82u);
    EXPECT_EQ(asset.alignment, ImageAlignment::Center);
    // The map is keyed by id, which says nothing about the order of insertion, so the media type
    // tells the two pictures apart. The PNG must pass through byte for byte; the JPEG keeps its
    // original type in media_type although its png_bytes are converted.
    if (asset.media_type == "image/png") {
      EXPECT_EQ(*asset.png_bytes, png);
      EXPECT_EQ(asset.width, 40u);
      EXPECT_EQ(asset.height, 30u);
    } else {
      EXPECT_EQ(asset.media_type, "image/jpeg");
      EXPECT_EQ(asset.width, 16u);
    }
  }
  // For another format the stored bytes are kept as they are, with no PNG made.
  auto stored = load_export_image_assets(fixture_.workspace().state(), document, ExportFormat::Pdf);
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& [id, asset] : stored) {
    EXPECT_FALSE(asset.png_bytes);
    // The recorded size describes the stored file and not a converted form of it.
    EXPECT_EQ(asset.stored_bytes.size(), asset.stored_byte_size);
  }
}

TEST_F(StoredImages, LeavesOutPicturesThatDoNotCheck) {
  const core::Document document =
      fixture_.insert_picture(document_, make_png({.width = 4, .height = 4}));
  using core::JsonValue;
  // Each edit spoils one property of a picture that is otherwise good: a width of 0, a width of
  // 12,001, a height given as text, an id that names no attachment, and no id at all.
  const std::function<void(core::JsonObject&)> edits[] = {
      [](core::JsonObject& p) { p.insert_or_assign("intrinsicWidth", JsonValue(0)); },
      [](core::JsonObject& p) { p.insert_or_assign("intrinsicWidth", JsonValue(12'001)); },
      [](core::JsonObject& p) { p.insert_or_assign("intrinsicHeight", JsonValue("4")); },
      [](core::JsonObject& p) {
        p.insert_or_assign("attachmentId", JsonValue("not-an-attachment"));
      },
      [](core::JsonObject& p) { p.erase("attachmentId"); },
  };
  for (const auto& edit : edits) {
    EXPECT_TRUE(load_export_image_assets(fixture_.workspace().state(),
                                         with_image_properties(document, edit), ExportFormat::Docx)
                    .empty());
  }
  // The unedited document still yields its picture, which shows that the empty results above come
  // from the edits.
  ASSERT_EQ(
      load_export_image_assets(fixture_.workspace().state(), document, ExportFormat::Docx).size(),
      1u);

  // The file replaced after it was stored: its hash no longer matches, the export goes on.
  const auto files = fixture_.workspace().stored_files();
  // One picture was inserted, so the first stored file must be that picture.
  ASSERT_EQ(files.size(), 1u);
  // The replacement is a valid PNG with the same 4 by 4 size and a different fill, so checking the
  // format and dimensions alone would not notice the change.
  std::ofstream(fixture_.workspace().sources() + "/" + files[0], std::ios::binary)
      << make_png({.width = 4, .height = 4, .fill = 0x10});
  EXPECT_TRUE(
      load_export_image_assets(fixture_.workspace().state(), document, ExportFormat::Docx).empty());

  fixture_.dialog().push(shell::DialogAnswer::path(fixture_.out() + "/a.docx"));
  auto result =
      export_document(fixture_.context(), document.id, document.revision, ExportFormat::Docx, {});
  ASSERT_TRUE(result) << result.error().message;
  const auto parts = testing::unzip_parts(testing::read_file(fixture_.out() + "/a.docx"));
  // The package still gets written, without a media part for the picture that was left out.
  EXPECT_EQ(parts.count("word/media/image1.png"), 0u) << "the image block is written as text";
}

class Diagrams : public ::testing::Test {
 protected:
  Diagrams() {
    // Gives three code blocks: 0 is Mermaid, 1 is JavaScript, and 2 is Mermaid again, written with
    // a capital and surrounding spaces.
    document_ = testing::document_of(
        "```mermaid\ngraph TD\n```\n\n```js\nlet a;\n```\n\n``` Mermaid \nB\n```\n");
    png_ = make_png({.width = 8, .height = 6});
  }

  // Builds an input that passes the checks for a Mermaid block. The hash is taken over the code
  // text without its fence lines, and the default size of 8 by 6 is that of png_.
  DiagramAssetInput input(const core::Block& block, std::string png, std::uint32_t w = 8,
                          std::uint32_t h = 6) const {
    const auto* code = std::get_if<core::CodeContent>(&*block.body);
    return {block.id,    core::sha256_hex(code ? code->text : block.content),
            "image/png", core::base64_encode(core::byte_span(png)),
            w,           h};
  }

  core::Document document_;
  std::string png_;
};

TEST_F(Diagrams, AcceptsValidPngsOfMermaidBlocks) {
  const auto& mermaid = document_.blocks[0];
  const auto& upper = document_.blocks[2];
  // Both inputs carry the same picture. Results are kept per block, so neither displaces the
  // other.
  auto diagrams = load_diagram_images(document_, {input(mermaid, png_), input(upper, png_)});
  ASSERT_EQ(diagrams.size(), 2u) << "a language of \" Mermaid \" qualifies";
  EXPECT_EQ(diagrams.at(mermaid.id).png_bytes, png_);
  EXPECT_EQ(diagrams.at(mermaid.id).width, 8u);
  EXPECT_EQ(diagrams.at(upper.id).height, 6u);

  // Without a body, the "language" property decides and the content is the source.
  core::Document plain = document_;
  plain.blocks[1].body.reset();
  plain.blocks[1].content = "graph LR";
  plain.blocks[1].properties.insert_or_assign("language", core::JsonValue(" MERMAID"));
  EXPECT_EQ(load_diagram_images(plain, {input(plain.blocks[1], png_)}).size(), 1u);
}

TEST_F(Diagrams, DropsInputsThatDoNotCheck) {
  const auto& mermaid = document_.blocks[0];
  // Starts from a valid input and applies one edit, so a dropped input can be traced to that edit.
  const auto with = [&](const std::function<void(DiagramAssetInput&)>& edit) {
    DiagramAssetInput in = input(mermaid, png_);
    edit(in);
    return in;
  };
  std::string animated = png_;
  // The declared size has to match the picture: 9 is refused for a PNG that is 8 wide. The hash is
  // compared in lower case, so the same digest in capitals fails too. Removing the last base64
  // character leaves a length that is not a multiple of four. Base64 that decodes well but holds
  // no PNG is refused as well.
  const std::vector<DiagramAssetInput> dropped = {
      with([](auto& in) { in.media_type = "image/jpeg"; }),
      with([](auto& in) { in.width = 9; }),
      with([](auto& in) { in.width = 0; }),
      with([](auto& in) { in.height = 4097; }),
      with([](auto& in) { in.source_hash[0] = in.source_hash[0] == 'a' ? 'b' : 'a'; }),
      with([](auto& in) {
        for (auto& c : in.source_hash) c = static_cast<char>(std::toupper(c));
      }),
      with([](auto& in) { in.data_base64.pop_back(); }),
      with([](auto& in) { in.data_base64 = std::string(7'000'001, 'A'); }),
      with([](auto& in) { in.data_base64 = core::base64_encode(core::byte_span("not a png")); }),
      with([](auto& in) { in.block_id = "missing"; }),
      input(document_.blocks[1], png_),  // a JavaScript block
  };
  // Inputs are loaded one at a time, so an accepted one can't hide behind the others, and the
  // index in the message names the case.
  for (std::size_t i = 0; i < dropped.size(); ++i) {
    EXPECT_TRUE(load_diagram_images(document_, {dropped[i]}).empty()) << i;
  }
}

TEST_F(Diagrams, LooksAtTheFirst64AndTheFirstValidInputOfABlockWins) {
  const auto& mermaid = document_.blocks[0];
  const std::string other = make_png({.width = 8, .height = 6, .fill = 0x20});
  DiagramAssetInput broken = input(mermaid, png_);
  // A width of 7 contradicts the 8 in the picture. Such an input is dropped without claiming the
  // block, so the next valid one is taken, and the valid one after that is ignored.
  broken.width = 7;
  auto first_valid =
      load_diagram_images(document_, {broken, input(mermaid, other), input(mermaid, png_)});
  ASSERT_EQ(first_valid.size(), 1u);
  EXPECT_EQ(first_valid.at(mermaid.id).png_bytes, other);

  // The limit counts inputs looked at, not inputs accepted: 64 broken ones use it up and the valid
  // 65th is not reached. Placed at index 63, the same input is the 64th and is accepted.
  std::vector<DiagramAssetInput> inputs(64, broken);
  inputs.push_back(input(mermaid, png_));  // the 65th
  EXPECT_TRUE(load_diagram_images(document_, inputs).empty());
  inputs[63] = input(mermaid, png_);
  EXPECT_EQ(load_diagram_images(document_, inputs).size(), 1u);
}

TEST(DecodePng, BoundsThePixelBufferFromTheHeader) {
  const auto facts = decode_png_image(make_png({.width = 10, .height = 3}));
  ASSERT_TRUE(facts);
  // 10 by 3 pixels at three bytes each make the 90 bytes.
  EXPECT_EQ(*facts, (DecodedPngFacts{10, 3, 90}));
  const auto sixteen = decode_png_image(
      make_png({.width = 3, .height = 2, .color_type = PNG_COLOR_TYPE_RGB_ALPHA, .bit_depth = 16}));
  ASSERT_TRUE(sixteen);
  // 3 by 2 pixels with four channels of two bytes each: 6 x 8 = 48.
  EXPECT_EQ(sixteen->pixel_buffer_bytes, 48u);
  // 4096 x 1250 RGBA is 20,480,000 bytes: over the one-buffer bound.
  EXPECT_FALSE(decode_png_image(
      make_png({.width = 4096, .height = 1250, .color_type = PNG_COLOR_TYPE_RGB_ALPHA})));
  // This is the eight-byte PNG signature alone, with no header chunk to read a size from.
  EXPECT_FALSE(decode_png_image("\x89PNG\r\n\x1a\n"));
  std::string truncated = make_png({.width = 10, .height = 3});
  // The closing IEND chunk takes 12 bytes, so cutting 20 also damages the chunk before it. The
  // header is intact, which means a good header alone is not enough.
  truncated.resize(truncated.size() - 20);
  EXPECT_FALSE(decode_png_image(truncated));
}

TEST(DiagramAssetInputRecord, IsReadStrictly) {
  // An empty dataBase64 is accepted here: reading checks the shape of the record, and the content
  // is checked when the diagrams are loaded.
  auto ok = core::read_json<DiagramAssetInput>(
      R"({"blockId":"b","sourceHash":"h","mediaType":"image/png","dataBase64":"","width":1,"height":2})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->height, 2u);
  // The three refused records differ from the good one in a single point: an unknown key, a
  // missing height, and a negative width, which an unsigned field can't hold.
  EXPECT_FALSE(core::read_json<DiagramAssetInput>(
      R"({"blockId":"b","sourceHash":"h","mediaType":"image/png","dataBase64":"","width":1,"height":2,"x":1})"));
  EXPECT_FALSE(core::read_json<DiagramAssetInput>(
      R"({"blockId":"b","sourceHash":"h","mediaType":"image/png","dataBase64":"","width":1})"));
  EXPECT_FALSE(core::read_json<DiagramAssetInput>(
      R"({"blockId":"b","sourceHash":"h","mediaType":"image/png","dataBase64":"","width":-1,"height":2})"));
}

}  // namespace
}  // namespace orbel::desktop::document_export
