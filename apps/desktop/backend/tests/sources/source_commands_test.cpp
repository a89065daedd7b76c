// The knowledge-source commands on a workspace in a temporary profile directory: the upload
// envelope, the parse, the library and the quarantined deletion with its start-up recovery.

#include "sources/source_commands_internal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "orbel/core/base/ids.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/shell/runtime.hpp"
#include "orbel/storage/sources/source_repository.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"
#include "sources/pdf_client_internal.hpp"
#include "sources/source_files.hpp"
#include "sources/source_fixtures.hpp"

namespace orbel::desktop::sources {
namespace {

namespace fs = std::filesystem;
using storage::SourceFile;

const core::SystemClock kClock{};

// Each test gets its own database and source folder and calls the command functions directly, with
// no application window. upload and parse go through the commands, while with_repository and count
// look at the database behind them.
class SourceCommandsTest : public ::testing::Test {
 protected:
  SourceCommandsTest() : sources_(dir_.path() + "/sources") {
    auto repository =
        storage::open_workspace_database(dir_.path() + "/workspace.sqlite3", false, kClock);
    // ASSERT can't be used in a constructor, and no test could run without the database.
    if (!repository) std::abort();
    state_ = std::make_unique<AppState>(commands::AppStateParts{std::move(*repository), sources_});
    set_pdf_worker_program(KEZ_ORBEL_EXECUTABLE);
  }
  // The worker program is set through a free function and not on state_, so it is cleared here to
  // keep it from reaching later tests.
  ~SourceCommandsTest() override { set_pdf_worker_program({}); }

  template <class Fn>
  auto with_repository(Fn&& fn) {
    // The lock is held until fn returns. The lambdas use the repository they are given and leave
    // calls to the commands outside, where those can take the lock themselves.
    auto guard = state_->document_repository.lock_ignoring_poison();
    return fn(*guard);
  }
  Result<SourceFile> upload(const std::string& name, const std::string& bytes,
                            const std::string& extra = {}) {
    // The name goes into the JSON unescaped, so it must already be valid inside a JSON string.
    // extra has to start with its own comma, as in ,"modifiedAtMillis":-1.
    const std::string header = "{\"fileName\":\"" + name + "\",\"mediaType\":\"\"" + extra + "}";
    return create_source_file(*state_, shell::RawBody{testing::envelope(header, bytes), {}});
  }
  Result<SourceFile> parse(const std::string& id) {
    return parse_source_file(*state_, runtime_, id);
  }
  std::vector<std::string> files() {
    std::vector<std::string> names;
    // The folder need not exist before the first upload, and a directory iterator would throw on a
    // missing one.
    if (!fs::exists(sources_)) return names;
    for (const auto& e : fs::directory_iterator(sources_)) names.push_back(e.path().filename());
    // Directory order is unspecified, so the names are sorted to make the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::int64_t count(const std::string& sql) {
    return with_repository([&](storage::DocumentRepository& r) {
      // The result is read without a check, so the statement must be valid and give a row with an
      // integer in its first column, as count(*) does.
      return *r.connection().query_one(sql, {},
                                       [](const storage::Row& row) { return row.column_i64(0); });
    });
  }
  std::string quarantine_of(const SourceFile& f) { return *source_quarantine_path(sources_, f.id); }

  // Declared first and so destroyed last: state_ lets go of the database before its directory is
  // removed.
  orbel::testing::TempDir dir_;
  std::string sources_;
  std::unique_ptr<AppState> state_;
  shell::AsyncRuntime runtime_{shell::RuntimeOptions{2, 8}};
};

TEST_F(SourceCommandsTest, TheEnvelopeIsRefusedBeforeAnythingIsStored) {
  auto raw = [](std::string bytes) {
    return shell::InvokePayload(shell::RawBody{std::move(bytes), {}});
  };
  // Builds a real envelope with n bytes of metadata and keeps only its first four bytes, the
  // length field. Cases can then claim a length that their data does not have.
  auto length = [](std::uint32_t n) {
    return testing::envelope(std::string(n, ' '), "").substr(0, 4);
  };
  struct Case {
    const char* name;
    shell::InvokePayload body;
    std::string code;
    std::string message;
  };
  // The cases also show the order of the checks: 16385 is refused for its range although no
  // metadata follows, while 50 is in range and fails because only two bytes are there. The file
  // that is too large has 50 MiB plus one byte, just past the limit. The blank name is two spaces,
  // which count as no name at all.
  const std::vector<Case> cases = {
      {"json body", shell::JsonArgs{}, "INVALID_SOURCE_ENVELOPE",
       "创建资料必须使用二进制 IPC payload"},
      {"three bytes", raw("abc"), "INVALID_SOURCE_ENVELOPE", "资料 envelope 缺少 metadata 长度"},
      {"length 0", raw(length(0) + "{}"), "INVALID_SOURCE_ENVELOPE",
       "资料 metadata 长度必须在 1 到 16384 字节之间"},
      {"length 16385", raw(length(16385)), "INVALID_SOURCE_ENVELOPE",
       "资料 metadata 长度必须在 1 到 16384 字节之间"},
      {"past the end", raw(length(50) + "{}"), "INVALID_SOURCE_ENVELOPE",
       "资料 envelope 中的 metadata 不完整"},
      {"not json", raw(testing::envelope("nope", "x")), "INVALID_SOURCE_ENVELOPE", ""},
      {"extra key", raw(testing::envelope(R"({"fileName":"a.md","mediaType":"","x":1})", "x")),
       "INVALID_SOURCE_ENVELOPE", ""},
      {"no media type", raw(testing::envelope(R"({"fileName":"a.md"})", "x")),
       "INVALID_SOURCE_ENVELOPE", ""},
      {"too large",
       raw(testing::envelope(R"({"fileName":"a.md","mediaType":""})",
                             std::string(52'428'801, 'a'))),
       "SOURCE_TOO_LARGE", "文件超过 50 MiB 限制"},
      {"blank name", raw(testing::envelope(R"({"fileName":"  ","mediaType":""})", "x")),
       "INVALID_SOURCE_FILE", "资料文件名不能为空且不得超过 1024 字节"},
      {"NUL in the name",
       raw(testing::envelope(R"({"fileName":"a\u0000b.md","mediaType":""})", "x")),
       "INVALID_SOURCE_FILE", "资料文件名不能为空且不得超过 1024 字节"},
      {"unsupported",
       raw(testing::envelope(R"({"fileName":"a.doc","mediaType":"application/msword"})", "x")),
       "UNSUPPORTED_SOURCE_FORMAT", "不支持的文件格式；请选择 PDF、DOCX、PPTX、TXT 或 Markdown"},
      {"media type 256",
       raw(testing::envelope(R"({"fileName":"a.md","mediaType":")" + std::string(256, 'm') + "\"}",
                             "x")),
       "INVALID_SOURCE_FILE", "资料媒体类型不得超过 255 字节"},
      {"bad time",
       raw(testing::envelope(
           R"({"fileName":"a.md","mediaType":"","modifiedAtMillis":9223372036854775807})", "x")),
       "INVALID_SOURCE_FILE", "资料文件修改时间无效"},
  };
  for (const Case& c : cases) {
    auto result = create_source_file(*state_, c.body);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
    // An empty message marks the cases where the metadata itself can't be read. Only the fixed
    // prefix is compared there, because the rest depends on the JSON error.
    if (c.message.empty()) {
      EXPECT_EQ(result.error().message.rfind("资料 metadata JSON 无效：", 0), 0u) << c.name;
    } else {
      EXPECT_EQ(result.error().message, c.message) << c.name;
    }
  }
  // Both places are checked, since a refused upload could leave a file without a row or a row
  // without a file.
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(count("SELECT count(*) FROM source_files"), 0);
}

TEST_F(SourceCommandsTest, AnUploadIsStoredUnderAGeneratedNameAsAPendingTemporarySource) {
  // Covers several edges at once: spaces round the name are trimmed, a file with no bytes is
  // accepted, and an empty media type is filled in from the .md ending.
  auto empty = upload("  notes.md ", "", ",\"modifiedAtMillis\":-1");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->file_name, "notes.md");
  EXPECT_EQ(empty->media_type, "text/markdown");
  EXPECT_EQ(empty->byte_size, 0);
  EXPECT_TRUE(is_generated_source_path(sources_, empty->local_path));
  const std::string json = source_file_view_json(*empty);
  // A time of -1 ms is one millisecond before 1970, hence .999Z on the last day of 1969. Searching
  // for one unbroken piece of text also fixes the key order and shows that missing values are
  // written as null.
  EXPECT_NE(json.find("\"modifiedAt\":\"1969-12-31T23:59:59.999Z\",\"lifecycle\":\"temporary\","
                      "\"removedFromLibraryAt\":null,\"parseStatus\":\"pending\","
                      "\"extractionStrategy\":null,\"parseError\":null"),
            std::string::npos)
      << json;
  EXPECT_EQ(files().size(), 1u);

  struct PathCase {
    std::string path;
    bool generated;
  };
  const std::string uuid = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  // Only a lower-case UUID with a lower-case .source ending, directly in the source folder, counts
  // as generated. A quarantine name must fail here, or a file in the middle of deletion would pass
  // for a stored one.
  const PathCase paths[] = {
      {sources_ + "/" + uuid + ".source", true},
      {sources_ + "/0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B.source", false},
      {sources_ + "/" + uuid + ".SOURCE", false},
      {sources_ + "/.deleting-" + uuid + ".source", false},
      {sources_ + "/sub/" + uuid + ".source", false},
  };
  for (const PathCase& p : paths)
    EXPECT_EQ(is_generated_source_path(sources_, p.path), p.generated) << p.path;
  EXPECT_TRUE(validate_source_path(sources_, sources_ + "/" + uuid + ".source"));
}

TEST_F(SourceCommandsTest, AParsedSourceMovesThroughTheLibraryAndOut) {
  auto md = upload("plan.md", "# Plan\n\nfirst draft\n");
  ASSERT_TRUE(md);
  auto parsed = parse(md->id);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->parse_status, storage::SourceParseStatus::Ready);
  EXPECT_EQ(parsed->extraction_strategy, storage::SourceExtractionStrategy::DirectContext);
  // A ready source can't be parsed again, unlike a failed one.
  EXPECT_EQ(parse(md->id).error().code, "INVALID_CHANGE");

  // No chunk id is given, yet the locator brings a chunk. Its text is the paragraph alone, without
  // the heading above it.
  auto locator = get_source_locator(*state_, md->id, std::nullopt);
  ASSERT_TRUE(locator);
  // The first check is on the result and this one on the optional chunk inside it; both are needed
  // before the text can be read.
  ASSERT_TRUE(locator->chunk);
  EXPECT_EQ(locator->chunk->text, "first draft");
  EXPECT_EQ(get_source_locator(*state_, md->id, std::string("nope")).error().code,
            "SOURCE_CHUNK_NOT_FOUND");

  // Each lifecycle has its own way out. A temporary source is refused here and goes through
  // delete_source_file; once promoted, it is refused there and has to be removed by this command.
  EXPECT_EQ(remove_workspace_knowledge_source(*state_, md->id).error().code,
            "SOURCE_NOT_WORKSPACE_KNOWLEDGE");
  ASSERT_TRUE(promote_source_file(*state_, md->id));
  EXPECT_EQ(list_workspace_knowledge_sources(*state_)->size(), 1u);
  // Promotion is what the search index is checked against: the source's single chunk has one entry
  // there.
  EXPECT_EQ(count("SELECT count(*) FROM workspace_search WHERE result_kind = 'source_chunk'"), 1);
  EXPECT_EQ(delete_source_file(*state_, md->id).error().code, "INVALID_CHANGE");

  auto removed = remove_workspace_knowledge_source(*state_, md->id);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(source_deletion_result_json(*removed),
            "{\"sourceFileId\":\"" + md->id +
                "\",\"retainedForTaskHistory\":false,\"retainedForCloudReconciliation\":false,"
                "\"cloudMirror\":null}");
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(count("SELECT count(*) FROM source_files"), 0);

  // A temporary source of another workspace in the same database is not this workspace's to
  // delete (nor to locate or promote).
  auto other = with_repository([&](storage::DocumentRepository& r) {
    (void)r.connection().execute(
        "INSERT INTO workspaces (id, name, is_default, created_at, updated_at) VALUES ('w2', "
        "'Other', 0, '2025-01-01T00:00:00.000000000Z', '2025-01-01T00:00:00.000000000Z')");
    // Starts from the parsed record and takes back what parsing had set, so that the copy is a
    // consistent pending source: no strategy, no chunks and no chunk hash. It needs a new id and
    // differs in workspace, which is what the refusals below depend on.
    SourceFile f = *parsed;
    f.id = core::new_uuid_v7_string();
    f.workspace_id = "w2";
    f.lifecycle = storage::SourceLifecycle::Temporary;
    f.parse_status = storage::SourceParseStatus::Pending;
    f.extraction_strategy.reset();
    f.chunk_count = 0;
    f.chunk_set_hash.reset();
    return storage::insert_pending_source_file(r, f);
  });
  ASSERT_TRUE(other);
  EXPECT_EQ(delete_source_file(*state_, other->id).error().code, "SOURCE_OUT_OF_SCOPE");
  EXPECT_EQ(promote_source_file(*state_, other->id).error().code, "SOURCE_OUT_OF_SCOPE");
  // The refused calls must leave the other workspace's row in place.
  EXPECT_EQ(count("SELECT count(*) FROM source_files WHERE workspace_id = 'w2'"), 1);

  // A temporary source is deleted through the quarantine; a missing stored file is no obstacle.
  auto txt = upload("a.txt", "text");
  ASSERT_TRUE(txt);
  fs::remove(txt->local_path);
  EXPECT_TRUE(delete_source_file(*state_, txt->id));
  // A second deletion reports NOT_FOUND, so the first one removed the record although its file was
  // already gone.
  EXPECT_EQ(delete_source_file(*state_, txt->id).error().code, "NOT_FOUND");
}

TEST_F(SourceCommandsTest, ParseFailuresEndInAFailedRecordRatherThanAnError) {
  auto changed = upload("a.txt", "original");
  // "original" and "replaced" both have eight bytes, so the size can't give the change away; the
  // content has to be compared.
  std::ofstream(changed->local_path, std::ios::trunc) << "replaced";
  auto failed = parse(changed->id);
  // The command itself succeeds, and the failure is in the record it returns, where the parse
  // status and message can be read.
  ASSERT_TRUE(failed) << failed.error().message;
  EXPECT_EQ(failed->parse_status, storage::SourceParseStatus::Failed);
  EXPECT_EQ(failed->parse_error, "资料原文件已变化，请移除后重新添加");

  auto blank = upload("b.md", " \n\n ");
  EXPECT_EQ(parse(blank->id)->parse_error, "文件中没有可提取的文本");

  // Bytes that are not UTF-8 inside a text run are the document's fault, not the database's.
  auto broken = upload(
      "d.docx",
      testing::make_zip({{"word/document.xml",
                          testing::docx_document(testing::docx_paragraph("caf\xC3("))}},
                        dir_.path() + "/scratch.zip"));
  ASSERT_TRUE(broken) << broken.error().message;
  EXPECT_EQ(parse(broken->id)->parse_error, "文档 XML 无效：text that is not valid UTF-8");

  // Parsing a failed file again is allowed; the fresh attempt can succeed.
  std::ofstream(changed->local_path, std::ios::trunc) << "original";
  // With the first content back the file matches its record again, so the same id goes from failed
  // to ready.
  EXPECT_EQ(parse(changed->id)->parse_status, storage::SourceParseStatus::Ready);

  // 65'537 is 64 KiB plus one, all ASCII, so bytes and characters agree. The short plan.md in the
  // library test got DirectContext instead.
  auto big = upload("c.txt", std::string(65'537, 'x'));
  EXPECT_EQ(parse(big->id)->extraction_strategy,
            storage::SourceExtractionStrategy::ChunkedRetrieval);
}

TEST_F(SourceCommandsTest, APdfBecomesChunksThroughTheWorker) {
  auto pdf = upload("report.pdf", testing::make_pdf({{"Quarterly report"}, {"Page two text"}}));
  ASSERT_TRUE(pdf);
  auto parsed = parse(pdf->id);
  ASSERT_TRUE(parsed) << parsed.error().message;
  // An ASSERT, because the chunk checks below index the second chunk; the recorded parse error is
  // printed if the status is wrong.
  ASSERT_EQ(parsed->parse_status, storage::SourceParseStatus::Ready)
      << parsed->parse_error.value_or("");
  EXPECT_EQ(parsed->chunk_count, 2);
  auto chunks = with_repository(
      [&](storage::DocumentRepository& r) { return storage::list_source_chunks(r, pdf->id); });
  ASSERT_TRUE(chunks);
  EXPECT_EQ((*chunks)[1].page_number, 2);
  EXPECT_EQ((*chunks)[1].text, "Page two text");

  // The upload accepts this file because it does not read the PDF; the fault shows only when the
  // worker parses it.
  auto broken = upload("broken.pdf", "%PDF-1.4 nothing else");
  auto failed = parse(broken->id);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->parse_status, storage::SourceParseStatus::Failed);
  EXPECT_EQ(failed->parse_error->rfind("PDF 文本提取失败：", 0), 0u);
  // A failed parse must leave no chunks behind.
  EXPECT_EQ(count("SELECT count(*) FROM source_chunks WHERE source_file_id = '" + broken->id + "'"),
            0);
}

TEST_F(SourceCommandsTest, StartUpRecoveryFinishesOrUndoesInterruptedDeletions) {
  // It has to be parsed before it is promoted. Its lifecycle then sets it apart from the temporary
  // source, whose file is put into quarantine in the same way below.
  auto knowledge = upload("k.md", "kept");
  (void)parse(knowledge->id);
  (void)promote_source_file(*state_, knowledge->id);
  auto temporary = upload("t.md", "gone");
  auto both = upload("b.md", "both");
  // Crash states: renamed to quarantine before the row deletion (knowledge, temporary), a
  // quarantine file left beside its stored file, one whose row was already deleted, and one
  // written with an upper-case UUID.
  fs::rename(knowledge->local_path, quarantine_of(*knowledge));
  fs::rename(temporary->local_path, quarantine_of(*temporary));
  std::ofstream(quarantine_of(*both)) << "stale";
  // A fresh UUID that no row uses stands for a deletion that got as far as the row but not the
  // file.
  const std::string orphan_id = core::new_uuid_v7_string();
  std::ofstream(sources_ + "/.deleting-" + orphan_id + ".source") << "x";
  std::string upper = core::new_uuid_v7_string();
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  std::ofstream(sources_ + "/.deleting-" + upper + ".source") << "x";
  // This name has the quarantine prefix but no UUID, and notes.txt has neither. Recovery must
  // leave both alone.
  std::ofstream(sources_ + "/.deleting-nonsense.source") << "x";
  std::ofstream(sources_ + "/notes.txt") << "x";

  auto handled = with_repository(
      [&](storage::DocumentRepository& r) { return recover_source_files(r, sources_); });
  ASSERT_TRUE(handled);
  // The five are the quarantine files of knowledge, temporary and both, the orphan and the
  // upper-case one. The two foreign names are not counted.
  EXPECT_EQ(*handled, 5u);
  // A knowledge source gets its file back under the stored name, so the interrupted deletion is
  // undone.
  EXPECT_TRUE(fs::exists(knowledge->local_path));
  EXPECT_FALSE(fs::exists(quarantine_of(*knowledge)));
  EXPECT_EQ(
      count("SELECT count(*) FROM source_files WHERE source_file_id = '" + temporary->id + "'"), 0);
  // When both names exist the stored file wins and the quarantine copy is dropped.
  EXPECT_TRUE(fs::exists(both->local_path));
  EXPECT_FALSE(fs::exists(quarantine_of(*both)));
  EXPECT_TRUE(fs::exists(sources_ + "/.deleting-nonsense.source"));
  EXPECT_TRUE(fs::exists(sources_ + "/notes.txt"));

  // With both names present a deletion is refused until recovery has run.
  std::ofstream(quarantine_of(*both)) << "stale";
  EXPECT_EQ(delete_source_file(*state_, both->id).error().code, "SOURCE_DELETE_CONFLICT");
}

TEST_F(SourceCommandsTest, StartUpCleanUpRemovesOnlyUnreferencedFiles) {
  auto kept = upload("a.md", "a");
  fs::create_directories(sources_);
  const std::string orphan = sources_ + "/" + core::new_uuid_v7_string() + ".source";
  // Only the first two may go: a generated name that no row refers to, and a pending attachment
  // with a leading dot. The others differ by a missing dot, capital letters, an empty stem or
  // another ending, and must survive.
  for (const std::string& name :
       {orphan, sources_ + "/.c.attachment.pending", sources_ + "/x.attachment.pending",
        sources_ + "/X.SOURCE", sources_ + "/.source", sources_ + "/notes.txt"}) {
    std::ofstream(name) << "x";
  }
  with_repository([&](storage::DocumentRepository& r) {
    run_startup_cleanup(r, sources_);
    return 0;
  });
  // This file has a generated name like the orphan; its database row is what keeps it.
  EXPECT_TRUE(fs::exists(kept->local_path));
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_FALSE(fs::exists(sources_ + "/.c.attachment.pending"));
  for (const char* left : {"/x.attachment.pending", "/X.SOURCE", "/.source", "/notes.txt"}) {
    EXPECT_TRUE(fs::exists(sources_ + left)) << left;
  }
}

}  // namespace
}  // namespace orbel::desktop::sources
