#include "images/document_images.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "images/image_fixtures.hpp"
#include "images/stored_image.hpp"
#include "images/workspace_fixture.hpp"
#include "orbel/core/crypto/base64.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/storage/documents/attachments.hpp"

namespace orbel::desktop::images {
namespace {

using testing::make_jpeg;
using testing::make_png;

TEST(ImageAltText, IsTheStemCutAndEscapedSoItReadsBackAsLinkText) {
  const std::string long_stem(200, 'x');
  const struct {
    std::string path;
    std::string alt;
  } cases[] = {
      {"/pics/holiday.png", "holiday"},
      {"/pics/a]b.png", "a\\]b"},
      {"/pics/scan[1.png", "scan\\[1"},
      {"/pics/back\\slash.jpg", "back\\\\slash"},
      {"/pics/*_`<!>.png", "\\*\\_\\`\\<\\!\\>"},
      {"/pics/.png", "\\.png"},
      {"/pics/a.b.jpeg", "a\\.b"},
      {"/pics/line\nbreak\t.png", "line break "},
      {"/pics/" + long_stem + ".png", std::string(120, 'x')},
      {"/pics/" + std::string(119, 'x') + "字字.png", std::string(119, 'x') + "字"},
      {"/pics/caf\xE9.png", "图片"},
      {"/pics/", "pics"},
      {"/", "图片"},
      {"", "图片"},
  };
  for (const auto& c : cases) EXPECT_EQ(image_alt_text(c.path), c.alt) << c.path;
}

TEST(ImageAltText, EveryAltTextParsesIntoAnImageBlock) {
  for (const std::string name : {"scan[1", "a]b", "x\\", "[", "![y](z)", "<b>", "&amp;", "`c"}) {
    const std::string markdown =
        "![" + image_alt_text("/p/" + name + ".png") + "](kez-attachment:id)";
    const auto content = core::inline_markdown_block_content(core::BlockKind::Image, markdown);
    ASSERT_TRUE(content) << name;
    EXPECT_EQ(content->content, name) << markdown;
  }
}

TEST(ChosenFilePath, TakesPathsAndLocalFileUrls) {
  using shell::DialogAnswer;
  const auto invalid = commands::command_error("IMAGE_PATH_INVALID", "请选择本机图片文件。");
  const struct {
    DialogAnswer answer;
    std::expected<std::optional<std::string>, commands::CommandError> expected;
  } cases[] = {
      {DialogAnswer::cancelled(), std::optional<std::string>()},
      {DialogAnswer::path("/home/u/a b.png"), std::optional<std::string>("/home/u/a b.png")},
      {DialogAnswer::url("file:///home/u/a%20b%E5%9B%BE.png"),
       std::optional<std::string>("/home/u/a b图.png")},
      {DialogAnswer::url("FILE://localhost/x/y.jpg"), std::optional<std::string>("/x/y.jpg")},
      {DialogAnswer::url("file:/x/y.jpg?size=1#top"), std::optional<std::string>("/x/y.jpg")},
      {DialogAnswer::url("file:///x/100%.png"), std::optional<std::string>("/x/100%.png")},
      {DialogAnswer::url("file://server/share/y.png"), std::unexpected(invalid)},
      {DialogAnswer::url("https://example.com/y.png"), std::unexpected(invalid)},
      {DialogAnswer::url("file:///x/a%00.png"), std::unexpected(invalid)},
      {DialogAnswer::url("file://localhost"), std::unexpected(invalid)},
      {DialogAnswer::url("no scheme"), std::unexpected(invalid)},
  };
  for (const auto& c : cases) EXPECT_EQ(chosen_file_path(c.answer), c.expected) << c.answer.value;
}

// ---------------------------------------------------------------------------------------------

class DocumentImages : public ::testing::Test {
 protected:
  DocumentImages()
      : provider_(std::make_shared<shell::ScriptedDialogProvider>()), dialogs_(provider_) {
    document_ = workspace_.make_document("first\n\nsecond\n");
  }

  std::string picture(const std::string& name, std::string_view bytes) {
    const std::string path = workspace_.root() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  InsertImageRequest after_first() const {
    return {document_.id, document_.blocks[0].id, document_.blocks[0].content_hash,
            document_.revision};
  }

  std::expected<std::optional<documents::DocumentChangeResult>, commands::CommandError> insert(
      const std::string& chosen, InsertImageRequest request, std::string_view window = "main") {
    // Another window is refused before the dialog opens, so it gets no answer to take.
    if (window == "main") provider_->push(shell::DialogAnswer::path(chosen));
    return insert_document_image(window, dialogs_, workspace_.state(), request);
  }

  std::int64_t attachment_rows() { return workspace_.count("SELECT count(*) FROM attachments"); }

  testing::WorkspaceFixture workspace_;
  std::shared_ptr<shell::ScriptedDialogProvider> provider_;
  shell::DialogPlugin dialogs_;
  core::Document document_;
};

TEST_F(DocumentImages, InsertsAnImageBlockAfterTheAnchorAndRecordsTheFile) {
  const std::string png = make_png({.width = 40, .height = 30});
  // The content decides: a PNG named .jpeg is stored as a PNG.
  const auto result = insert(picture("photo.jpeg", png), after_first());
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(*result);
  const documents::DocumentChangeResult& change = **result;

  ASSERT_EQ(change.document.blocks.size(), 3u);
  EXPECT_EQ(change.document.revision, document_.revision + 1);
  const core::Block& image = change.document.blocks[1];
  EXPECT_EQ(change.focus_block_id, std::optional<std::string>(image.id));
  EXPECT_EQ(image.kind, core::BlockKind::Image);
  const std::string attachment_id = image.properties.find("attachmentId")->as_string();
  EXPECT_EQ(image.markdown_source,
            std::optional<std::string>("![photo](kez-attachment:" + attachment_id + ")"));
  EXPECT_EQ(core::json_value_to_string(core::JsonValue(image.properties)),
            R"({"attachmentId":")" + attachment_id +
                R"(","imageAlign":"center","imageSize":"large","intrinsicHeight":30,)"
                R"("intrinsicWidth":40,"mediaType":"image/png"})");
  EXPECT_EQ(image.content_hash, core::block_hash(image));
  EXPECT_LT(core::parse_uuid(attachment_id), core::parse_uuid(image.id));

  const auto row = workspace_.with_repository([&](storage::DocumentRepository& r) {
    return storage::get_document_attachment(r, workspace_.profile(), document_.id, attachment_id);
  });
  ASSERT_TRUE(row);
  EXPECT_EQ(row->block_id, image.id);
  EXPECT_EQ(row->local_path, workspace_.sources() + "/" + attachment_id + ".attachment");
  EXPECT_EQ(row->content_hash, core::sha256_hex(png));
  EXPECT_EQ(row->byte_size, static_cast<std::int64_t>(png.size()));
  EXPECT_EQ(row->media_type, "image/png");
  EXPECT_EQ(workspace_.stored_files(),
            std::vector<std::string>{attachment_id + ".attachment"});

  const auto requests = provider_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].kind, shell::DialogRequest::Kind::OpenFile);
  ASSERT_EQ(requests[0].filters.size(), 1u);
  EXPECT_EQ(requests[0].filters[0].name, "图片");
  EXPECT_EQ(requests[0].filters[0].extensions, (std::vector<std::string>{"png", "jpg", "jpeg"}));

  // And it reads back as it was stored.
  const auto read = read_document_image("main", workspace_.state(), document_.id, attachment_id);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->attachment_id, attachment_id);
  EXPECT_EQ(read->media_type, "image/png");
  EXPECT_EQ(read->data_base64, core::base64_encode(core::byte_span(png)));
}

TEST_F(DocumentImages, ACancelledDialogAnswersNullAndChangesNothing) {
  provider_->push(shell::DialogAnswer::cancelled());
  const auto result = insert_document_image("main", dialogs_, workspace_.state(), after_first());
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(workspace_.load(document_.id)->revision, document_.revision);
  EXPECT_EQ(attachment_rows(), 0);
  EXPECT_TRUE(workspace_.stored_files().empty());
}

TEST_F(DocumentImages, RefusalsLeaveNoRowNoFileAndNoChange) {
  const std::string png = picture("ok.png", make_png({}));
  InsertImageRequest stale_revision = after_first();
  stale_revision.expected_revision += 1;
  InsertImageRequest missing_anchor = after_first();
  missing_anchor.after_block_id = "no-such-block";
  InsertImageRequest stale_hash = after_first();
  stale_hash.expected_after_hash = document_.blocks[1].content_hash;
  InsertImageRequest missing_document = after_first();
  missing_document.document_id = "no-such-document";

  const struct {
    const char* name;
    std::string chosen;
    InsertImageRequest request;
    std::string_view window;
    std::string_view code;
    std::string_view message;
  } cases[] = {
      {"another window", png, after_first(), "quick-capture", "IMAGE_WINDOW_FORBIDDEN",
       "当前窗口不能插入图片。"},
      {"a GIF named .png", picture("anim.png", testing::gif_bytes()), after_first(), "main",
       "IMAGE_FORMAT_UNSUPPORTED", "暂时只支持有效的 PNG 或 JPEG 图片。"},
      {"an animated PNG",
       picture("apng.png",
               testing::insert_after_ihdr(make_png({}), testing::animation_control_chunk())),
       after_first(), "main", "IMAGE_FORMAT_UNSUPPORTED", "暂时只支持有效的 PNG 或 JPEG 图片。"},
      {"an empty file", picture("empty.png", ""), after_first(), "main", "IMAGE_FILE_INVALID",
       "请选择不超过 20 MB 的普通图片文件。"},
      {"a missing file", workspace_.root() + "/missing.png", after_first(), "main",
       "IMAGE_READ_FAILED", "无法读取所选图片。"},
      {"stale revision", png, stale_revision, "main", "REVISION_CONFLICT",
       "文档已发生变化，请重试插入图片。"},
      {"missing anchor", png, missing_anchor, "main", "BLOCK_NOT_FOUND", "插入位置已不存在。"},
      {"stale anchor hash", png, stale_hash, "main", "STALE_BLOCK_HASH", "插入位置已变化，请重试。"},
      {"missing document", png, missing_document, "main", "NOT_FOUND",
       "找不到目标文档或内容，请刷新后重试。"},
  };
  for (const auto& c : cases) {
    const std::size_t asked = provider_->requests().size();
    const auto result = insert(c.chosen, c.request, c.window);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), commands::command_error(c.code, c.message)) << c.name;
    EXPECT_EQ(attachment_rows(), 0) << c.name;
    EXPECT_TRUE(workspace_.stored_files().empty()) << c.name;
    EXPECT_EQ(workspace_.load(document_.id)->revision, document_.revision) << c.name;
    // The window and the insertion point are checked before any dialog opens: a request that
    // cannot succeed does not ask the user for a file first.
    const bool file_refused = c.code.starts_with("IMAGE_") && c.window == "main";
    EXPECT_EQ(provider_->requests().size(), asked + (file_refused ? 1 : 0)) << c.name;
  }
}

TEST_F(DocumentImages, JpegAndCmykJpegAreStoredAsJpeg) {
  for (const auto& spec : {testing::JpegSpec{.width = 12, .height = 9},
                           testing::JpegSpec{.width = 12, .height = 9, .components = 4,
                                             .in_space = JCS_CMYK}}) {
    const auto result = insert(picture("p.png", make_jpeg(spec)), after_first());
    ASSERT_TRUE(result && *result) << (result ? "" : result.error().message);
    const core::Block& image = (*result)->document.blocks[1];
    EXPECT_EQ(image.properties.find("mediaType")->as_string(), "image/jpeg");
    EXPECT_EQ(image.properties.find("intrinsicWidth")->as_number().as_u64(), std::optional<std::uint64_t>(12));
    document_ = (*result)->document;
  }
}

TEST_F(DocumentImages, ReadingChecksTheFileAgainstItsRow) {
  // Two valid pictures of the same size that differ in one byte of a text chunk.
  const auto with_text = [](std::string_view text) {
    return testing::insert_after_ihdr(make_png({.width = 5, .height = 5}),
                                      testing::png_chunk("tEXt", std::string("k\0", 2) + std::string(text)));
  };
  const std::string png = with_text("a");
  const auto inserted = insert(picture("a.png", png), after_first());
  ASSERT_TRUE(inserted && *inserted);
  const core::Block& image = (*inserted)->document.blocks[1];
  const std::string attachment_id = image.properties.find("attachmentId")->as_string();
  const std::string stored = workspace_.sources() + "/" + attachment_id + ".attachment";

  const auto read = [&](std::string_view window = "main", std::string document_id = "") {
    return read_document_image(window, workspace_.state(),
                               document_id.empty() ? document_.id : document_id, attachment_id);
  };
  ASSERT_TRUE(read());
  EXPECT_EQ(read("quick-capture").error(),
            commands::command_error("IMAGE_WINDOW_FORBIDDEN", "当前窗口不能读取图片。"));
  const core::Document other = workspace_.make_document("other\n");
  EXPECT_EQ(read("main", other.id).error().code, "NOT_FOUND");

  std::ofstream(stored, std::ios::binary | std::ios::trunc) << with_text("b");
  EXPECT_EQ(read().error(),
            commands::command_error("IMAGE_INTEGRITY_FAILED", "图片资源校验失败。"));

  // A JPEG in place of the PNG: the media type differs.
  std::ofstream(stored, std::ios::binary | std::ios::trunc) << make_jpeg({});
  EXPECT_EQ(read().error().code, "IMAGE_INTEGRITY_FAILED");

  std::filesystem::remove(stored);
  EXPECT_EQ(read().error(), commands::command_error("IMAGE_NOT_FOUND", "图片资源已丢失。"));
  std::filesystem::create_directory(stored);
  EXPECT_EQ(read().error(), commands::command_error("IMAGE_FILE_INVALID", "图片资源无效。"));
  std::filesystem::remove(stored);
  std::ofstream(workspace_.root() + "/elsewhere.png", std::ios::binary) << png;
  ASSERT_EQ(::symlink((workspace_.root() + "/elsewhere.png").c_str(), stored.c_str()), 0);
  EXPECT_EQ(read().error(), commands::command_error("IMAGE_FILE_INVALID", "图片资源无效。"));

  // Rows that point into another directory of the profile, or out of the profile altogether
  // (which storage refuses to hand out), while the stored file is intact.
  std::filesystem::remove(stored);
  std::ofstream(stored, std::ios::binary) << png;
  const std::string file = attachment_id + ".attachment";
  for (const std::string& local_path :
       {workspace_.profile() + "/" + file, workspace_.root() + "/" + file, "/" + file,
        "../" + file, workspace_.profile() + "/../" + file}) {
    SCOPED_TRACE(local_path);
    workspace_.with_repository([&](storage::DocumentRepository& r) {
      return r.connection().execute("UPDATE attachments SET local_path = ?1 WHERE id = ?2",
                                    {local_path, attachment_id});
    });
    EXPECT_EQ(read().error(),
              commands::command_error("IMAGE_PATH_INVALID", "图片资源路径无效。"));
  }
}

TEST_F(DocumentImages, AFailedRecordRemovesTheStoredCopy) {
  // The sources directory cannot be a directory: storing fails before anything is recorded.
  std::ofstream(workspace_.sources()) << "a file";
  const auto blocked = insert(picture("a.png", make_png({})), after_first());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(),
            commands::command_error("IMAGE_WRITE_FAILED", "无法准备图片存储目录。"));
  EXPECT_EQ(attachment_rows(), 0);
}

}  // namespace
}  // namespace orbel::desktop::images
