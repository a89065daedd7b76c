/*
 * Runs the Word export end to end against a fixture workspace with a scripted save dialog, then
 * checks the path helpers and the PDF snapshot handshake by themselves. An export first checks the
 * window, format, revision and document, then emits the snapshot event, asks the dialog for a
 * target, and writes a temporary file that is renamed over that target. The tests observe that
 * path through the error pair, the event log, the dialog's request list and the names left in the
 * output directory. One flag, export_active, is shared by the exports of a fixture and must be
 * clear again when an export ends. A test pushes its dialog answer before it calls run().
 */
#include "document_export/export_document.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "document_export/docx_package.hpp"
#include "document_export/export_fixture.hpp"
#include "orbel/core/base/text.hpp"

namespace orbel::desktop::document_export {
namespace {

using commands::command_error;
using testing::ExportFixture;
using testing::read_file;

constexpr std::string_view kSnapshotEvent = "document-export-snapshot-ready";

// Each comparison adds 0 or 1, so events of other names in the log don't count.
std::size_t snapshot_events(shell::EventBus& events) {
  std::size_t n = 0;
  for (const auto& e : events.log()) n += e.event == kSnapshotEvent;
  return n;
}

class Export : public ::testing::Test {
 protected:
  Export() { document_ = fixture_.workspace().make_document("# Plan\n\nfirst draft\n", "Plan"); }

  // Passes the revision held in document_, which nothing here changes, so these calls don't hit
  // the stale-revision refusal. The default window "main" is one that may export.
  commands::Result<ExportDocumentResult> run(ExportFormat format = ExportFormat::Docx,
                                             std::string_view window = "main") {
    return export_document(fixture_.context(window), document_.id, document_.revision, format, {});
  }

  ExportFixture fixture_;
  core::Document document_;
};

TEST_F(Export, SavesTheDocumentAndAnswersTheFileName) {
  const std::string target = fixture_.out() + "/Plan.docx";
  fixture_.dialog().push(shell::DialogAnswer::path(target));
  auto result = run();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(export_document_result_json(*result), R"({"status":"saved","fileName":"Plan.docx"})");
  // Comparing the whole directory listing, not just testing that Plan.docx exists, is what would
  // reveal a temporary file that was not renamed or removed.
  EXPECT_EQ(fixture_.saved_names(), std::vector<std::string>{"Plan.docx"}) << "no temporary left";
  auto parts = testing::unzip_parts(read_file(target));
  EXPECT_NE(parts["word/document.xml"].find("first draft"), std::string::npos);

  // What the dialog was asked, and what every window heard first.
  const auto requests = fixture_.dialog().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].kind, shell::DialogRequest::Kind::SaveFile);
  EXPECT_EQ(requests[0].default_path, "Plan.docx");
  ASSERT_EQ(requests[0].filters.size(), 1u);
  EXPECT_EQ(requests[0].filters[0].name, "Word 文档");
  EXPECT_EQ(requests[0].filters[0].extensions, std::vector<std::string>{"docx"});
  EXPECT_EQ(requests[0].title, "");
  EXPECT_EQ(requests[0].window_label, "main") << "the dialog belongs to the calling window";
  const auto log = fixture_.events().log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].target);
  // The payload is compared as exact text, so the key order and the bare number for the revision
  // are part of what listeners receive.
  EXPECT_EQ(log[0].payload_json, "{\"documentId\":\"" + document_.id +
                                     "\",\"revision\":" + std::to_string(document_.revision) + "}");
  // The flag has to drop after a successful save too; if it stayed set, the next export would be
  // refused as already running.
  EXPECT_FALSE(fixture_.exports().export_active.load());
}

TEST_F(Export, RefusalsBeforeTheDialogLeaveNothingBehind) {
  // No dialog answer is pushed in this test, because each of these four refusals has to come
  // before the dialog is asked.
  auto forbidden = run(ExportFormat::Docx, "quick-capture");
  EXPECT_EQ(forbidden.error(), command_error("EXPORT_WINDOW_FORBIDDEN", "当前窗口不能导出文档。"));
  auto pdf = run(ExportFormat::Pdf);
  EXPECT_EQ(pdf.error(), command_error("PDF_EXPORT_UNSUPPORTED", "当前平台暂不支持 PDF 导出。"));
  // One less than the current revision stands for a caller whose copy of the document is out of
  // date.
  auto stale = export_document(fixture_.context(), document_.id, document_.revision - 1,
                               ExportFormat::Docx, {});
  EXPECT_EQ(stale.error(), command_error("REVISION_CONFLICT", "文档已发生变化，请重试导出。"));
  // An unknown id answers NOT_FOUND and not REVISION_CONFLICT, even though the revision 0 is made
  // up as well.
  auto missing = export_document(fixture_.context(), "no-such-document", 0, ExportFormat::Docx, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "NOT_FOUND");

  // The checks below cover all four refusals together: no dialog, no event, no file, and a flag
  // that doesn't block later exports.
  EXPECT_TRUE(fixture_.dialog().requests().empty());
  EXPECT_EQ(snapshot_events(fixture_.events()), 0u);
  EXPECT_FALSE(fixture_.exports().export_active.load());
  EXPECT_TRUE(fixture_.saved_names().empty());
}

TEST_F(Export, ACancelledDialogAnswersCancelledAfterTheEvent) {
  fixture_.dialog().push(shell::DialogAnswer::cancelled());
  auto result = run();
  ASSERT_TRUE(result);
  EXPECT_EQ(export_document_result_json(*result), R"({"status":"cancelled"})");
  // The event goes out before the user has chosen, so a cancelled export still counts one event
  // although no file follows.
  EXPECT_EQ(snapshot_events(fixture_.events()), 1u);
  EXPECT_TRUE(fixture_.saved_names().empty());
}

// A save dialog that stays open until the test lets it answer.
class HeldDialog : public shell::DialogProvider {
 public:
  explicit HeldDialog(shell::DialogAnswer answer) : answer_(std::move(answer)) {}
  // Runs on the exporting thread: it signals that the dialog is open, then blocks until release().
  // A promise can be set only once, so one HeldDialog serves a single ask(); a second would throw
  // std::future_error.
  shell::DialogAnswer ask(const shell::DialogRequest&) override {
    opened_.set_value();
    release_.get_future().wait();
    return answer_;
  }
  std::future<void> opened() { return opened_.get_future(); }
  void release() { release_.set_value(); }

 private:
  shell::DialogAnswer answer_;
  std::promise<void> opened_;
  std::promise<void> release_;
};

TEST_F(Export, OneExportAtATimeEvenWhileItsDialogWaits) {
  auto held = std::make_shared<HeldDialog>(shell::DialogAnswer::path(fixture_.out() + "/a.docx"));
  shell::DialogPlugin dialogs(held);
  ExportContext context = fixture_.context();
  // Only the dialog differs from the fixture's context. The export state is the same one that
  // run() uses, which is why the second export sees the first.
  const ExportContext first_context{context.window_label, context.events,   dialogs,
                                    context.state,        context.profiles, context.exports};
  // The future is taken before the thread starts, and get_future() may be called just once per
  // promise.
  auto opened = held->opened();
  auto first = std::async(std::launch::async, [&] {
    return export_document(first_context, document_.id, document_.revision, ExportFormat::Docx, {});
  });
  // Once the dialog is open, the first export is known to be past its admission and still
  // unfinished, so the next call overlaps it without relying on timing.
  ASSERT_EQ(opened.wait_for(testing::kWait), std::future_status::ready);
  // This call uses the fixture's own dialog, which has no answer queued: the refusal must come
  // before any dialog.
  auto second = run();
  EXPECT_EQ(second.error(), command_error("EXPORT_ALREADY_RUNNING", "已有文档正在导出，请稍候。"));
  held->release();
  // get() waits for the exporting thread to finish, so the flag is read after the first export has
  // fully ended.
  ASSERT_TRUE(first.get());
  EXPECT_FALSE(fixture_.exports().export_active.load());
  fixture_.dialog().push(shell::DialogAnswer::path(fixture_.out() + "/b.docx"));
  EXPECT_TRUE(run()) << "admitted again once the first ended";
}

TEST_F(Export, TheExtensionIsCorrectedButNeverOntoAnotherFile) {
  const std::string out = fixture_.out();
  // Pairs of chosen path and resulting name. A different extension is replaced (notes.txt gives
  // notes.docx), and a differing case is normalised (Report.DOCX gives Report.docx). The leading
  // dot of .hidden doesn't start an extension, so .docx is appended. In a file URL, %20 is decoded
  // to a space.
  const struct {
    std::string chosen;
    std::string file_name;
  } corrected[] = {{out + "/Report.DOCX", "Report.docx"},
                   {out + "/notes.txt", "notes.docx"},
                   {out + "/bare", "bare.docx"},
                   {out + "/.hidden", ".hidden.docx"},
                   {"file://" + out + "/from%20url.docx", "from url.docx"}};
  for (const auto& c : corrected) {
    // The dialog can answer with a path or a URL, and percent-decoding applies to the URL form, so
    // the kind of answer has to match the text.
    fixture_.dialog().push(c.chosen.starts_with("file:") ? shell::DialogAnswer::url(c.chosen)
                                                         : shell::DialogAnswer::path(c.chosen));
    auto result = run();
    ASSERT_TRUE(result) << c.chosen << ": " << result.error().message;
    EXPECT_EQ(result->file_name, c.file_name);
    EXPECT_TRUE(std::filesystem::exists(out + "/" + c.file_name)) << c.file_name;
  }

  // notes.docx exists now: choosing notes.txt again must not replace it.
  const std::string before = read_file(out + "/notes.docx");
  fixture_.dialog().push(shell::DialogAnswer::path(out + "/notes.txt"));
  EXPECT_EQ(run().error(), command_error("EXPORT_PATH_INVALID", "无法使用所选保存位置。"));
  EXPECT_EQ(read_file(out + "/notes.docx"), before);
  // Choosing notes.docx itself replaces it: the dialog asked about that name.
  fixture_.dialog().push(shell::DialogAnswer::path(out + "/notes.docx"));
  EXPECT_TRUE(run());

  // Three answers that name no local file: a web URL, a file URL with a host in it, and a path
  // that ends in a slash and so has no file name.
  for (const auto& answer : {shell::DialogAnswer::url("https://example.com/a.docx"),
                             shell::DialogAnswer::url("file://server/share/a.docx"),
                             shell::DialogAnswer::path(out + "/")}) {
    fixture_.dialog().push(answer);
    EXPECT_EQ(run().error(), command_error("EXPORT_PATH_INVALID", "无法使用所选保存位置。"))
        << answer.value;
  }
}

TEST_F(Export, AFailedSaveKeepsTheOldTargetAndLeavesNoTemporary) {
  // A target that cannot be replaced by a file: the rename fails after the file was written.
  const std::string target = fixture_.out() + "/Plan.docx";
  // The child directory keeps the target from being empty, and a file can't be renamed over a
  // directory in any case. It also shows afterwards that the old target was left untouched.
  std::filesystem::create_directories(target + "/kept");
  fixture_.dialog().push(shell::DialogAnswer::path(target));
  // The code is the same for both failures in this test and the message tells the stage: this one
  // reports the final rename, the later one the writing of the temporary file.
  EXPECT_EQ(run().error(), command_error("EXPORT_WRITE_FAILED", "Word 文件保存失败。"));
  EXPECT_EQ(fixture_.saved_names(), std::vector<std::string>{"Plan.docx"});
  EXPECT_TRUE(std::filesystem::is_directory(target + "/kept"));

  // A directory that does not exist: the temporary file cannot even be created.
  fixture_.dialog().push(shell::DialogAnswer::path(fixture_.out() + "/missing/Plan.docx"));
  EXPECT_EQ(run().error(), command_error("EXPORT_WRITE_FAILED", "Word 文件写入失败。"));
  EXPECT_FALSE(fixture_.exports().export_active.load());
}

TEST_F(Export, AnExistingTargetIsReplacedWhole) {
  const std::string target = fixture_.out() + "/Plan.docx";
  { std::ofstream(target) << "old"; }
  fixture_.dialog().push(shell::DialogAnswer::path(target));
  ASSERT_TRUE(run());
  // A .docx is a ZIP package, and ZIP files begin with the letters PK. Finding them at the start
  // shows that the old text is gone and not merely appended to.
  EXPECT_TRUE(read_file(target).starts_with("PK"));
  EXPECT_EQ(fixture_.saved_names(), std::vector<std::string>{"Plan.docx"});
}

TEST(ExportPaths, TheStemComesFromTheTitle) {
  // Each of these characters takes three bytes in UTF-8, so 150 of them make 450 bytes and 83 make
  // 249.
  std::string cjk150, cjk83, ascii150;
  for (int i = 0; i < 150; ++i) cjk150 += "字";
  for (int i = 0; i < 83; ++i) cjk83 += "字";
  for (int i = 0; i < 150; ++i) ascii150 += "x";
  // In "  a/b: plan.  " the outer spaces and the final dot go, while the slash and the colon
  // become underscores, giving "a_b_ plan". Control characters are replaced one for one: the tab,
  // \x7f and U+0085 each give one underscore. A title with nothing left but dots and underscores,
  // such as "_._", falls back to the untitled name, as an empty one does.
  const struct {
    std::string title;
    std::string stem;
  } cases[] = {
      {"  a/b: plan.  ", "a_b_ plan"},
      {"   ", "未命名文档"},
      {"", "未命名文档"},
      {"..report..", "report"},
      {"_._", "未命名文档"},
      {"a*b?c\"d<e>f|g\\h", "a_b_c_d_e_f_g_h"},
      {std::string("tab\there\x7f") + "\u0085end", "tab_here__end"},
      {"\u3000 全角 \u3000", "全角"},
      {ascii150, std::string(100, 'x')},
      // 100 characters of three bytes would not fit a file name: the byte cap cuts first.
      {cjk150, cjk83},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_export_stem(c.title), c.stem) << c.title;
  // 83 characters are 249 bytes, and ".docx" brings the name to 254. One more character would make
  // 257, over the 255-byte limit that common file systems put on a name.
  EXPECT_LE((sanitize_export_stem(cjk150) + ".docx").size(), 255u);
}

TEST(ExportPaths, TheTemporarySiblingFitsAFileName) {
  // A valid target is answered with the path of its temporary file. It lies in the target's own
  // directory, so the later rename stays within one file system.
  auto short_name = validate_export_path("/tmp/out/Plan.docx");
  ASSERT_TRUE(short_name);
  EXPECT_TRUE(short_name->starts_with("/tmp/out/.Plan.docx.kez-export-")) << *short_name;
  EXPECT_TRUE(short_name->ends_with(".tmp"));
  // 36 characters of varying text stand between the prefix and the four of ".tmp".
  EXPECT_EQ(short_name->size(), std::string("/tmp/out/.Plan.docx.kez-export-").size() + 36 + 4);

  // The target name alone is 254 bytes, so the temporary's prefix and suffix fit only if part of
  // the name is cut away.
  std::string long_name;
  for (int i = 0; i < 83; ++i) long_name += "字";
  long_name += ".docx";
  auto long_temp = validate_export_path("/tmp/" + long_name);
  ASSERT_TRUE(long_temp);
  // Drops the five characters of "/tmp/" to leave the bare file name.
  const std::string name = long_temp->substr(5);
  EXPECT_LE(name.size(), 255u);
  // The cut has to fall between characters; splitting a three-byte one would leave invalid UTF-8.
  EXPECT_TRUE(core::is_valid_utf8(name));

  // The byte \xff can't occur in UTF-8. The target is still accepted, and the temporary takes the
  // neutral name "document" instead of the unreadable one.
  auto invalid = validate_export_path(std::string("/tmp/bad\xff.docx"));
  ASSERT_TRUE(invalid);
  EXPECT_TRUE(invalid->starts_with("/tmp/.document.kez-export-"));
  EXPECT_EQ(validate_export_path("/").error(),
            command_error("EXPORT_PATH_INVALID", "无法使用所选保存位置。"));
}

TEST(PdfExportHandshake, SnapshotOnceThenCompleteOnce) {
  PdfExportState state;
  const auto forbidden_read =
      command_error("EXPORT_WINDOW_FORBIDDEN", "当前窗口不能读取导出内容。");
  const auto forbidden_complete =
      command_error("EXPORT_WINDOW_FORBIDDEN", "当前窗口不能完成导出。");
  const auto expired = command_error("PDF_EXPORT_EXPIRED", "PDF 导出任务已失效。");
  const auto invalid = command_error("PDF_EXPORT_HANDSHAKE_INVALID", "PDF 导出握手无效。");

  // The caller's window label must be "document-export-" followed by the requested operation id. A
  // label ending in b may not read operation a, and the bare prefix with no id is refused too.
  EXPECT_EQ(get_document_export_snapshot("document-export-b", state, "a").error(), forbidden_read);
  EXPECT_EQ(get_document_export_snapshot("main", state, "a").error(), forbidden_read);
  EXPECT_EQ(complete_pdf_export("document-export-", state, "a").error(), forbidden_complete);
  // No operation is ever made on this platform.
  EXPECT_EQ(get_document_export_snapshot("document-export-a", state, "a").error(), expired);
  // With a matching label the window check passes, and the lookup then finds no such operation.
  EXPECT_EQ(complete_pdf_export("document-export-a", state, "a").error(), expired);

  PdfExportOperation operation;
  operation.document.id = "doc";
  operation.image_data_urls.insert_or_assign("att", core::JsonValue("data:image/png;base64,AA=="));
  // The operation is put straight into the shared map under its lock. It is found by the key "op",
  // which is separate from the document id "doc".
  state.operations.lock_ignoring_poison()->emplace("op", operation);
  // Completing before the snapshot was read is refused, and the refusal uses nothing up: the read
  // that follows still succeeds.
  EXPECT_EQ(complete_pdf_export("document-export-op", state, "op").error(), invalid);
  auto snapshot = get_document_export_snapshot("document-export-op", state, "op");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->document.id, "doc");
  EXPECT_EQ(core::to_json_string(snapshot->image_data_urls),
            R"({"att":"data:image/png;base64,AA=="})");
  // The entry is still in the map, so the second read is refused because the first was recorded,
  // and its message differs from that of an unknown operation.
  EXPECT_EQ(get_document_export_snapshot("document-export-op", state, "op").error(),
            command_error("PDF_EXPORT_EXPIRED", "PDF 导出内容已读取。"));
  // The first completion after the read passes the handshake and reaches the platform's answer. It
  // still counts as the one completion, so the repeat is an invalid handshake.
  EXPECT_EQ(complete_pdf_export("document-export-op", state, "op").error(),
            command_error("PDF_EXPORT_UNSUPPORTED", "当前平台暂不支持 PDF 导出。"));
  EXPECT_EQ(complete_pdf_export("document-export-op", state, "op").error(), invalid);
  EXPECT_EQ(state.operations.lock_ignoring_poison()->size(), 1u) << "the entry stays";
}

}  // namespace
}  // namespace orbel::desktop::document_export
