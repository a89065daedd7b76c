/*
 * Tests the way from Markdown text and queued file paths to stored documents, starting at the
 * lowest layer. Blocks go into a workspace database through insert_new_document, text through
 * import_markdown, and files through read_pending_markdown_file, which limits size and encoding.
 * The pending-open tests then run the whole cycle: paths wait in a shared state, an import turns
 * them into one batch, and that batch is answered again for its scope until it is acknowledged.
 * They use real files, pipes and links, and one test kills child processes, so the code needs a
 * POSIX system.
 */
#include "markdown_import/markdown_import_internal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "images/workspace_fixture.hpp"
#include "markdown_import/file_names.hpp"
#include "markdown_import/new_document.hpp"
#include "markdown_import/pending_markdown.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace orbel::desktop::markdown_import {
namespace {

using testing::WorkspaceFixture;

// Unsigned 64-bit like the sizes and budgets it is multiplied into; 64 * kMiB is 67,108,864.
constexpr std::uint64_t kMiB = 1024 * 1024;

// The stream is a temporary, destroyed at the end of its statement, so the bytes are flushed and
// the file is closed before the path is handed on. Binary mode and a string_view let NUL bytes
// through unchanged.
std::string write_file(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A file of `size` bytes whose first byte is `first` and whose rest is a hole: big files cost no
// disk and little time.
std::string write_sparse(const std::string& path, std::uint64_t size, char first) {
  // O_TRUNC empties a file that is already there, so that nothing but the hole follows the first
  // byte.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, &first, 1), 1);
  // Growing the file this way allocates no data, and the new part reads as NUL bytes. The first
  // byte thus decides the encoding: 'x' gives valid UTF-8, '\xFF' does not.
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
  return path;
}

// A fresh workspace already holds its Inbox document, so the tests compare with an earlier count
// or with 1, not with 0.
std::int64_t document_count(WorkspaceFixture& workspace) {
  return workspace.count("SELECT count(*) FROM documents");
}

// ---------------------------------------------------------------------------------------------

TEST(InsertNewDocument, StoresTheTrimmedTitleAndBlocksInOneDocument) {
  WorkspaceFixture workspace;
  auto blocks = core::parse_markdown_blocks("# Title\n\nbody text\n");
  ASSERT_TRUE(blocks);
  // Kept apart so that the returned blocks, ids and hashes included, can be compared with what the
  // parser made.
  const auto expected_blocks = *blocks;
  auto document = workspace.with_repository([&](storage::DocumentRepository& r) {
    // The title begins with U+3000, the ideographic space, so trimming has to know Unicode white
    // space and not just ASCII.
    return insert_new_document(r, r.default_workspace_id(), "\u3000  Notes \n", *blocks,
                               std::nullopt);
  });
  ASSERT_TRUE(document);
  EXPECT_EQ(document->title, "Notes");
  EXPECT_EQ(document->revision, 0);
  EXPECT_EQ(document->status, core::DocumentStatus::Active);
  EXPECT_FALSE(document->is_favorite);
  EXPECT_FALSE(document->notebook_id);
  // Creation and last update carry the same time in a new document.
  EXPECT_EQ(document->created_at, document->updated_at);
  EXPECT_EQ(document->blocks, expected_blocks);
  const auto stored = workspace.load(document->id);
  ASSERT_TRUE(stored);
  // Compares the document read back from the database with the returned one, so the answer cannot
  // differ from what was stored.
  EXPECT_TRUE(storage::document_eq(*stored, *document));
  EXPECT_EQ(workspace.count("SELECT is_inbox FROM documents WHERE id = '" + document->id + "'"),
            0);
}

TEST(InsertNewDocument, RefusesBeforeWritingAnything) {
  WorkspaceFixture workspace;
  auto good = core::parse_markdown_blocks("a\n\nb\n");
  ASSERT_TRUE(good);
  auto twice = *good;
  // Two blocks of one list share an id, which must be found before the database sees the rows.
  twice[1].id = twice[0].id;
  auto wrong_hash = *good;
  // The value has a hash's prefix and length, so the refusal rests on comparing it with the
  // content, as the expected message says.
  wrong_hash[0].content_hash = "sha256:" + std::string(64, '0');
  const std::string workspace_id = workspace.workspace_id();
  const std::int64_t before = document_count(workspace);

  struct Case {
    const char* name;
    std::string workspace_id;
    std::string title;
    std::vector<core::Block> blocks;
    std::optional<std::string> notebook_id;
    storage::StorageError::Kind kind;
    std::string detail;  // the message of InvalidData, the entity of NotFound
  };
  // Each case spoils one argument and keeps the others valid, so the error can only come from that
  // argument.
  const Case cases[] = {
      {"blank title", workspace_id, " \t ", *good, std::nullopt,
       storage::StorageError::Kind::InvalidData, "document title cannot be empty"},
      {"unknown workspace", "no-such-workspace", "T", *good, std::nullopt,
       storage::StorageError::Kind::NotFound, "workspace"},
      {"unknown notebook", workspace_id, "T", *good, std::string("no-such-notebook"),
       storage::StorageError::Kind::NotFound, "notebook"},
      {"repeated block id", workspace_id, "T", twice, std::nullopt,
       storage::StorageError::Kind::InvalidData, "block ID " + twice[0].id + " appears more than once"},
      {"stale content hash", workspace_id, "T", wrong_hash, std::nullopt,
       storage::StorageError::Kind::InvalidData,
       "block " + wrong_hash[0].id + " content hash does not match its content"},
  };
  for (const auto& c : cases) {
    auto result = workspace.with_repository([&](storage::DocumentRepository& r) {
      return insert_new_document(r, c.workspace_id, c.title, c.blocks, c.notebook_id);
    });
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
    // The two kinds keep their detail in different members: NotFound names the missing entity,
    // while InvalidData has a message.
    const std::string& detail = c.kind == storage::StorageError::Kind::NotFound
                                    ? result.error().entity
                                    : result.error().message;
    EXPECT_EQ(detail, c.detail) << c.name;
  }
  // One count after the loop covers the whole table, since any case that stored a document would
  // have raised it.
  EXPECT_EQ(document_count(workspace), before);
}

// ---------------------------------------------------------------------------------------------

// The rows of a new document go in one transaction: a write that fails after many blocks are
// in (a block id that belongs to another document, at every tenth step of a large list) leaves
// neither the document row nor any of its block or index rows.
TEST(InsertNewDocument, AFailureAtAnyBlockLeavesNoPartOfTheDocument) {
  WorkspaceFixture workspace;
  auto other = core::parse_markdown_blocks("kept paragraph\n");
  ASSERT_TRUE(other);
  // Stores the document whose block id the imports below will collide with.
  auto first = workspace.with_repository([&](storage::DocumentRepository& r) {
    return insert_new_document(r, r.default_workspace_id(), "Other", *other, std::nullopt);
  });
  ASSERT_TRUE(first);
  std::string text;
  for (int i = 0; i < 60; ++i) text += "paragraph " + std::to_string(i) + " of the import\n\n";
  auto parsed = core::parse_markdown_blocks(text);
  ASSERT_TRUE(parsed);
  // Counts of the three tables that an import writes to, taken after the first document is in, so
  // they include its rows.
  const std::int64_t documents = document_count(workspace);
  const std::int64_t blocks = workspace.count("SELECT count(*) FROM blocks");
  const std::int64_t index = workspace.count("SELECT count(*) FROM workspace_search");
  // With 60 blocks, one for each paragraph, the clash is placed at 0, 10, 20, 30, 40 and 50. The
  // later ones leave many rows to be taken back.
  for (std::size_t at = 0; at < parsed->size(); at += 10) {
    SCOPED_TRACE("clash at block " + std::to_string(at));
    auto blocks_with_clash = *parsed;
    core::Block clash = first->blocks.front();
    // The borrowed block passes the checks made before writing: its id appears once in this list
    // and its hash fits its content. Only the insert finds the id taken, hence AlreadyExists below
    // and not InvalidData. A failure caught earlier would not exercise the rollback.
    blocks_with_clash[at] = clash;
    auto result = workspace.with_repository([&](storage::DocumentRepository& r) {
      return insert_new_document(r, r.default_workspace_id(), "Import", blocks_with_clash,
                                 std::nullopt);
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, storage::StorageError::Kind::AlreadyExists);
    EXPECT_EQ(document_count(workspace), documents);
    EXPECT_EQ(workspace.count("SELECT count(*) FROM blocks"), blocks);
    EXPECT_EQ(workspace.count("SELECT count(*) FROM workspace_search"), index);
  }
}

// A process killed at any moment of a large import leaves, once the file is opened again,
// either no trace of the document or all of it, with a sound file and search index: the child
// imports into a copy of one workspace file and is killed at a spread of moments from its start
// to past its end.
TEST(InsertNewDocument, AProcessKilledDuringTheImportLeavesNoneOrAllOfTheDocument) {
  orbel::testing::TempDir dir("kez-import-kill");
  const std::string base = dir.path() + "/base.sqlite3";
  {
    auto repository = storage::open_workspace_database(base, false, testing::kTestClock);
    ASSERT_TRUE(repository);
    // Moves what is in the write-ahead log into the main file and empties the log. The test copies
    // only the main file, so without this a copy could lack the latest changes.
    ASSERT_TRUE(repository->connection().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    text += "## Part " + std::to_string(i) + "\n\nA paragraph with **bold** text and a " +
            "[link](https://example.com/" + std::to_string(i) + ").\n\n- item one\n- item two\n\n";
  }
  // Parsed before any fork, so the children inherit the blocks and their running time is spent on
  // opening and storing.
  auto parsed = core::parse_markdown_blocks(text);
  ASSERT_TRUE(parsed);
  const auto expected_blocks = static_cast<std::int64_t>(parsed->size());

  // Imports into `path` in a child; answers the child's pid.
  const auto start_import = [&](const std::string& path) {
    // The child works on its own copy of the parent's memory. In the parent, the result is the
    // child's pid, or -1 if no child could be made, which the callers check.
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto repository = storage::open_workspace_database(path, false, testing::kTestClock);
      // _exit ends the child without running destructors or exit handlers, so it cannot remove the
      // parent's temporary directory or go on with the tests. Code 2 means that the file did not
      // open, 3 that the insert failed.
      if (!repository) ::_exit(2);
      auto stored = insert_new_document(*repository, repository->default_workspace_id(),
                                        "Killed import", *parsed, std::nullopt);
      ::_exit(stored ? 0 : 3);
    }
    return pid;
  };
  const auto copy_base = [&](const std::string& path) {
    std::filesystem::copy_file(base, path, std::filesystem::copy_options::overwrite_existing);
  };

  // How long a whole import takes here, to spread the kills over it.
  const std::string timed = dir.path() + "/timed.sqlite3";
  copy_base(timed);
  const auto began = std::chrono::steady_clock::now();
  const pid_t whole = start_import(timed);
  ASSERT_GT(whole, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(whole, &status, 0), whole);
  // The timing is of use only if this import finished; the file it leaves also gives the expected
  // number of index rows.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto took = std::chrono::steady_clock::now() - began;
  // The index rows of the whole document, as the finished import left them.
  const auto index_rows_of_import = [](storage::Connection& conn) {
    // Counts index rows through the document's title, as the id is generated in the child and
    // never reaches the parent.
    auto value = conn.query_one(
        "SELECT count(*) FROM workspace_search_content WHERE c1 = 'document_block' AND c3 IN "
        "(SELECT id FROM documents WHERE title = 'Killed import')",
        {}, [](const storage::Row& row) { return row.column_i64(0); });
    EXPECT_TRUE(value);
    // A failed query yields -1, which no count can equal, so the comparisons fail as well.
    return value.value_or(-1);
  };
  std::int64_t expected_index = 0;
  {
    auto conn = storage::Connection::open(timed);
    ASSERT_TRUE(conn);
    expected_index = index_rows_of_import(*conn);
    // Must be above zero, or an index without rows would look the same for "none" and "all".
    ASSERT_GT(expected_index, 0);
  }

  int none = 0;
  int all = 0;
  // Killed at 0/10 to 11/10 of that time; the last one runs to its end, so that the checks also
  // see the whole document however slow this run is.
  for (int step = 0; step <= 12; ++step) {
    SCOPED_TRACE("killed at " + std::to_string(step) + "/10 of the import");
    // Each step has its own file, so log files left beside one by a killed child are never matched
    // with a fresh copy of the database.
    const std::string path = dir.path() + "/killed-" + std::to_string(step) + ".sqlite3";
    copy_base(path);
    const pid_t pid = start_import(path);
    // Checked before the pid is used: kill with -1 would signal every process that the user may
    // signal, not just one child.
    ASSERT_GT(pid, 0);
    if (step < 12) {
      // Step 0 kills at once, step 5 after half the measured time and step 11 after 1.1 times it.
      // With a measured 500 ms, step 3 waits 150 ms.
      std::this_thread::sleep_for(took * step / 10);
      ::kill(pid, SIGKILL);
    }
    // Waits until the child is really gone, so that its file locks are released before the file is
    // opened here.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (step == 12) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    // SQLite recovers an interrupted file when it is next read, so the queries below see the state
    // that a restarted program would see.
    auto conn = storage::Connection::open(path);
    ASSERT_TRUE(conn);
    const auto count = [&](std::string_view sql) {
      auto value = conn->query_one(sql, {}, [](const storage::Row& row) { return row.column_i64(0); });
      EXPECT_TRUE(value);
      return value.value_or(-1);
    };
    const std::int64_t documents = count("SELECT count(*) FROM documents WHERE title = 'Killed import'");
    // A second row would mean that the import was stored twice; stopping here keeps the choices
    // below to two cases.
    ASSERT_TRUE(documents == 0 || documents == 1) << documents;
    const std::int64_t blocks = count(
        "SELECT count(*) FROM blocks WHERE document_id IN "
        "(SELECT id FROM documents WHERE title = 'Killed import')");
    EXPECT_EQ(blocks, documents == 1 ? expected_blocks : 0);
    // The count above goes through the document row, so it would miss blocks whose document was
    // never written. This query looks for exactly those.
    EXPECT_EQ(count("SELECT count(*) FROM blocks b WHERE NOT EXISTS "
                    "(SELECT 1 FROM documents d WHERE d.id = b.document_id)"),
              0);
    EXPECT_EQ(index_rows_of_import(*conn), documents == 1 ? expected_index : 0);
    // SQLite answers a single row, "ok", when it finds nothing wrong, so reading the first row is
    // enough.
    auto integrity = conn->query_one("PRAGMA integrity_check", {},
                                     [](const storage::Row& row) { return row.column_text(0); });
    ASSERT_TRUE(integrity);
    EXPECT_EQ(*integrity, "ok");
    for (const char* table : {"workspace_search", "workspace_search_grams"}) {
      // This insert stores nothing. Writing the command into the column named like the table makes
      // SQLite's full-text index check itself, and the statement fails if the index is
      // inconsistent.
      EXPECT_TRUE(conn->exec(fmt::format("INSERT INTO {0} ({0}) VALUES ('integrity-check')", table)))
          << table;
    }
    (documents == 1 ? all : none) += 1;
  }
  // The kill at the start leaves nothing; the import run to its end everything.
  EXPECT_GT(none, 0);
  // Holds on slow machines too, because step 12 is never killed. Without both outcomes, the
  // either-or checks above could pass having seen only one of them.
  EXPECT_GT(all, 0);
}

TEST(ImportMarkdown, MakesADocumentOfTheParsedBlocks) {
  WorkspaceFixture workspace;
  const auto document = import_markdown(workspace.state(), "Imported", "- [ ] task\n\n```js\nx\n```\n");
  ASSERT_TRUE(document) << document.error().message;
  ASSERT_EQ(document->blocks.size(), 2u);
  EXPECT_EQ(document->blocks[0].kind, core::BlockKind::Todo);
  EXPECT_EQ(document->blocks[1].kind, core::BlockKind::CodeBlock);
  EXPECT_EQ(document->workspace_id, workspace.workspace_id());
  EXPECT_TRUE(workspace.load(document->id));

  // A blank text still makes a document: exactly the parser's one empty paragraph, with no
  // Markdown kept for it.
  for (const std::string blank : {"", "\n\n", " \t\r\n", "\u3000\n"}) {
    // PrintToString writes the white space as escapes; the raw text would be invisible in a
    // failure message.
    SCOPED_TRACE(::testing::PrintToString(blank));
    const auto empty = import_markdown(workspace.state(), "Empty", blank);
    ASSERT_TRUE(empty) << empty.error().message;
    ASSERT_EQ(empty->blocks.size(), 1u);
    const core::Block& block = empty->blocks[0];
    EXPECT_EQ(block.kind, core::BlockKind::Paragraph);
    EXPECT_EQ(block.content, "");
    EXPECT_FALSE(block.original_markdown.has_value());
    EXPECT_FALSE(block.markdown_source.has_value());
    EXPECT_FALSE(block.body.has_value());
    EXPECT_TRUE(workspace.load(empty->id));
  }
}

TEST(ImportMarkdown, RefusalsStoreNothing) {
  WorkspaceFixture workspace;
  const std::int64_t before = document_count(workspace);
  // The first title consists only of spaces, and the storage refusal it causes reaches the caller
  // as a command error with a code. The second text is built with an explicit length of 3, since a
  // plain literal would end at its NUL.
  const struct {
    const char* name;
    std::string title;
    std::string markdown;
    commands::CommandError error;
  } cases[] = {
      {"blank title", "   ", "text",
       commands::command_error("INVALID_CHANGE", "文档内容已发生变化或数据无效，请刷新后重试。")},
      {"NUL in the text", "T", std::string("a\0b", 3),
       commands::command_error("MARKDOWN_IMPORT_FAILED", "Markdown 内容无法导入，请检查格式后重试")},
  };
  for (const auto& c : cases) {
    const auto result = import_markdown(workspace.state(), c.title, c.markdown);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
  EXPECT_EQ(document_count(workspace), before);

  // Comes last because a poisoned repository stays unavailable to the commands. The failure must
  // come back as an error and not as an exception.
  workspace.state().document_repository.poison_for_testing();
  const auto poisoned = import_markdown(workspace.state(), "T", "text");
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().code, "LOCAL_STATE_UNAVAILABLE");
  // rfind at position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(poisoned.error().message.rfind("document repository is unavailable", 0), 0u);
}

// ---------------------------------------------------------------------------------------------

TEST(ReadPendingMarkdownFile, RefusesWhatIsNotASmallRegularUtf8File) {
  testing::TempDir dir;
  const std::string d = dir.path();
  const std::string plain = write_file(d + "/plain.md", "# hi\n");
  // The byte order mark is three bytes long. It is missing from the text but still counted, which
  // gives the 7 charged bytes for "text".
  write_file(d + "/bom.md", "\xEF\xBB\xBFtext");
  // \xE9 announces a multi-byte sequence in UTF-8, and here the file ends instead.
  write_file(d + "/latin1.md", "caf\xE9");
  // The explicit length of 10 keeps the NUL bytes, which would otherwise end the string after "#".
  write_file(d + "/utf16.md", std::string("\xFF\xFE#\0 \0h\0i\0", 10));
  // The link leads to a file that is itself accepted, so the refusal is about the link.
  ASSERT_EQ(::symlink(plain.c_str(), (d + "/link.md").c_str()), 0);
  // Opening a pipe for reading normally waits for a writer, and none ever comes here; a reader
  // that did so would hang this test.
  ASSERT_EQ(::mkfifo((d + "/fifo.md").c_str(), 0600), 0);
  std::filesystem::create_directory(d + "/dir.md");
  write_sparse(d + "/sixty.md", 60 * kMiB, 'x');

  const struct {
    const char* name;
    // Bytes that the batch may still read. plain.md is 5 bytes long: it fits a remainder of 5 and
    // is refused at 4, so the limit is inclusive.
    std::uint64_t remaining;
    std::optional<std::string> text;
    std::string error;
    // Bytes to take off the budget. A file refused by its type or size costs 0, but one that was
    // read and then found not to be UTF-8 costs its full size.
    std::uint64_t charged;
  } cases[] = {
      {"plain.md", 100, "# hi\n", "", 5},
      {"bom.md", 100, "text", "", 7},
      {"plain.md", 5, "# hi\n", "", 5},
      {"plain.md", 4, std::nullopt, "本次打开的 Markdown 文件总计超过 64 MB，已跳过此文件。", 0},
      {"latin1.md", 100, std::nullopt, "Markdown 文件必须使用 UTF-8 编码。", 4},
      {"utf16.md", 100, std::nullopt, "Markdown 文件必须使用 UTF-8 编码。", 10},
      {"missing.md", 100, std::nullopt, "文件已移动、删除或无法读取。", 0},
      {"link.md", 100, std::nullopt, "只能打开普通 Markdown 文件。", 0},
      {"fifo.md", 100, std::nullopt, "只能打开普通 Markdown 文件。", 0},
      {"dir.md", 100, std::nullopt, "只能打开普通 Markdown 文件。", 0},
      {"sixty.md", 64 * kMiB, std::nullopt, "Markdown 文件超过 50 MB，无法导入。", 0},
  };
  for (const auto& c : cases) {
    const auto read = read_pending_markdown_file(d + "/" + c.name, c.remaining);
    EXPECT_EQ(read.text, c.text) << c.name;
    if (!c.text) {
      // The error is compared only for refused files; with a text present, the text itself is what
      // matters.
      EXPECT_EQ(read.error, c.error) << c.name;
    }
    EXPECT_EQ(read.charged, c.charged) << c.name;
  }
}

TEST(ReadPendingMarkdownFile, AFileOfExactly50MiBIsReadInFull) {
  testing::TempDir dir;
  // A hole reads as NUL bytes, which are UTF-8.
  const auto read =
      read_pending_markdown_file(write_sparse(dir.path() + "/a.md", 50 * kMiB, 'x'), 64 * kMiB);
  ASSERT_TRUE(read.text) << read.error;
  // Together with the refused 60 MiB file, this shows that the 50 MB limit counts in units of 1024
  // * 1024 bytes and includes the limit itself.
  EXPECT_EQ(read.text->size(), 50 * kMiB);
  EXPECT_EQ(read.charged, 50 * kMiB);
}

// ---------------------------------------------------------------------------------------------

class PendingImport : public ::testing::Test {
 protected:
  // Runs the import for a chosen workspace id. The answer has two layers: an error if the command
  // failed, otherwise a batch or nothing.
  std::expected<std::optional<PendingMarkdownImportResult>, commands::CommandError> import(
      std::string_view workspace_id) {
    return import_pending_markdown_files(workspace_.state(), opens_, workspace_id);
  }
  std::expected<std::optional<PendingMarkdownImportResult>, commands::CommandError> import() {
    return import(workspace_.workspace_id());
  }
  // Returns void because ASSERT macros need it. A failed assertion leaves only this helper, and
  // the test goes on.
  void enqueue(std::vector<std::string> paths) {
    ASSERT_TRUE(enqueue_pending_markdown_opens(opens_, std::move(paths)));
  }
  std::string file(const std::string& name, std::string_view bytes) {
    return write_file(workspace_.root() + "/" + name, bytes);
  }
  // Number of paths still queued. The lock is held only for this expression, so the import that
  // follows can take it.
  std::size_t waiting() { return opens_.opens.lock_ignoring_poison()->paths.size(); }

  WorkspaceFixture workspace_;
  PendingMarkdownOpenState opens_;
};

TEST_F(PendingImport, ImportsEachFileIntoOneBatchItem) {
  // Six files for as many outcomes. "\xC3\x28" starts a two-byte sequence whose second byte is not
  // a continuation. The file with a NUL is valid UTF-8, so it passes the reader and is refused
  // only when its text is imported.
  enqueue({file("Meeting notes.md", "# Agenda\n\n- one\n"), file("   .md", "text\n"),
           workspace_.root() + "/gone.md", file("bad.markdown", "\xC3\x28"),
           file("nul.md", std::string("a\0b", 3)), file("a.b.MD", "x")});
  const auto result = import();
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(*result);
  const PendingMarkdownImportResult& batch = **result;
  EXPECT_EQ(batch.workspace_id, workspace_.workspace_id());
  // Version 7 UUIDs begin with a timestamp.
  EXPECT_EQ(core::parse_uuid(batch.batch_id)->version(), 7u);

  // The items keep the order of the queue. Titles are file names without their last extension,
  // whatever its case, so "a.b.MD" gives "a.b". "   .md" leaves only spaces, and a default title
  // takes their place.
  const struct {
    const char* file_name;
    const char* title;  // nullptr: an error item
    const char* error;
  } expected[] = {
      {"Meeting notes.md", "Meeting notes", nullptr},
      {"   .md", "导入文档", nullptr},
      {"gone.md", nullptr, "文件已移动、删除或无法读取。"},
      {"bad.markdown", nullptr, "Markdown 文件必须使用 UTF-8 编码。"},
      {"nul.md", nullptr, "Markdown 内容无法导入，请检查格式后重试"},
      {"a.b.MD", "a.b", nullptr},
  };
  // Must stop the test on a mismatch, because the loop uses the same index for both lists.
  ASSERT_EQ(batch.results.size(), std::size(expected));
  for (std::size_t i = 0; i < batch.results.size(); ++i) {
    const auto& item = batch.results[i];
    EXPECT_EQ(item.file_name, expected[i].file_name);
    // An item has either a document or an error, and one bad file does not stop those after it.
    if (expected[i].title != nullptr) {
      ASSERT_TRUE(item.document) << item.file_name;
      EXPECT_FALSE(item.error);
      EXPECT_EQ(item.document->title, expected[i].title);
      EXPECT_TRUE(workspace_.load(item.document->id)) << item.file_name;
    } else {
      EXPECT_FALSE(item.document) << item.file_name;
      EXPECT_EQ(item.error, std::optional<std::string>(expected[i].error)) << item.file_name;
    }
  }
  // Failed files leave the queue as well; they are reported once and not tried again.
  EXPECT_EQ(waiting(), 0u);
}

TEST_F(PendingImport, TheBatchIsAnsweredAgainUntilAcknowledged) {
  enqueue({file("one.md", "1")});
  const auto first = import();
  ASSERT_TRUE(first && *first);
  const std::string batch_id = (*first)->batch_id;

  enqueue({file("two.md", "2")});
  const auto again = import();
  ASSERT_TRUE(again && *again);
  // The second call returns the whole earlier result, not just its id, so a client that missed the
  // first answer loses nothing.
  EXPECT_EQ(**again, **first);
  // The new path is neither taken nor dropped while the older batch is open.
  EXPECT_EQ(waiting(), 1u);

  const std::string workspace_id = workspace_.workspace_id();
  // Both the batch id and the workspace id must match. The two wrong calls remove nothing, which
  // is why the third still succeeds; repeating it finds nothing left.
  EXPECT_EQ(acknowledge_pending_markdown_files(workspace_.state(), opens_, "other", workspace_id),
            false);
  EXPECT_EQ(acknowledge_pending_markdown_files(workspace_.state(), opens_, batch_id, "other-ws"),
            false);
  EXPECT_EQ(acknowledge_pending_markdown_files(workspace_.state(), opens_, batch_id, workspace_id),
            true);
  EXPECT_EQ(acknowledge_pending_markdown_files(workspace_.state(), opens_, batch_id, workspace_id),
            false);

  // With the slot free, the import takes the path that has waited since before the
  // acknowledgement, and only that one.
  const auto next = import();
  ASSERT_TRUE(next && *next);
  EXPECT_NE((*next)->batch_id, batch_id);
  ASSERT_EQ((*next)->results.size(), 1u);
  EXPECT_EQ((*next)->results[0].file_name, "two.md");
  ASSERT_TRUE(acknowledge_pending_markdown_files(workspace_.state(), opens_, (*next)->batch_id,
                                                 workspace_id));
  const auto nothing = import();
  ASSERT_TRUE(nothing);
  // An empty queue is a success without a batch, not an error.
  EXPECT_FALSE(*nothing);
}

TEST_F(PendingImport, ABatchIsKeyedByTheProfileIdAndSurvivesARenamedProfileDirectory) {
  std::string profile_id = "profile-a";
  // The callback reads the local variable by reference, so changing the variable switches the
  // active profile for the later calls.
  opens_.active_profile_id = [&profile_id]() -> commands::Result<std::string> {
    return profile_id;
  };
  enqueue({file("one.md", "1")});
  const auto first = import();
  ASSERT_TRUE(first && *first);
  const std::string workspace_id = workspace_.workspace_id();

  // A claim renames the profile directory (and so the source root); the id stays.
  **workspace_.state().source_root.try_lock() = workspace_.root() + "/account-x/sources";
  const auto again = import();
  ASSERT_TRUE(again && *again);
  // The batch is found by profile id, so it is still there although the source root now points
  // elsewhere.
  EXPECT_EQ((*again)->batch_id, (*first)->batch_id);

  // Another profile does not see the batch and cannot acknowledge it.
  profile_id = "profile-b";
  EXPECT_EQ(acknowledge_pending_markdown_files(workspace_.state(), opens_, (*first)->batch_id,
                                               workspace_id),
            false);
  // Back to the first profile: the refused attempt of the other one has not removed the batch.
  profile_id = "profile-a";
  EXPECT_EQ(acknowledge_pending_markdown_files(workspace_.state(), opens_, (*first)->batch_id,
                                               workspace_id),
            true);
}

TEST_F(PendingImport, AnotherWorkspaceIdAnswersNullAndLeavesTheQueue) {
  enqueue({file("one.md", "1")});
  // The id differs from the open workspace's, and the import does nothing: no batch, no error, and
  // the path still queued for the right workspace.
  const auto result = import("another-workspace");
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(waiting(), 1u);
  EXPECT_EQ(document_count(workspace_), 1);  // the Inbox only
}

TEST_F(PendingImport, SkippedPathsEndTheBatchWithOneSummaryItem) {
  std::vector<std::string> paths;
  // None of these files exists, which does not matter: a path that cannot be read still gets its
  // own item, so the items count the accepted paths.
  for (int i = 0; i < 40; ++i) paths.push_back(workspace_.root() + "/" + std::to_string(i) + ".md");
  enqueue(paths);
  const auto result = import();
  ASSERT_TRUE(result && *result);
  const auto& items = (*result)->results;
  // Of 40 paths, 32 are kept and 8 are only counted. The items are 0 to 31 for the files and 32
  // for the summary.
  ASSERT_EQ(items.size(), 33u);
  EXPECT_EQ(items[31].file_name, "31.md");
  EXPECT_EQ(items[32].file_name, "其余 Markdown 文件");
  EXPECT_EQ(items[32].error, std::optional<std::string>("一次最多打开 32 个文件，已跳过 8 个。"));
  EXPECT_FALSE(items[32].document);
  // The count starts again from zero, so the next batch does not report the same 8 files.
  EXPECT_EQ(opens_.opens.lock_ignoring_poison()->skipped, 0u);
}

TEST_F(PendingImport, OneBatchReadsAtMost64MiB) {
  // 40 MiB charged (read, then refused as not UTF-8); the next 40 MiB exceed what is left by
  // their size and cost nothing; a 60 MiB file is refused by its size alone; the last file, larger
  // than what would be left had those two been charged, is still read.
  enqueue({write_sparse(workspace_.root() + "/a.md", 40 * kMiB, '\xFF'),
           write_sparse(workspace_.root() + "/b.md", 40 * kMiB, '\xFF'),
           write_sparse(workspace_.root() + "/c.md", 60 * kMiB, '\xFF'),
           write_sparse(workspace_.root() + "/d.md", 20 * kMiB, '\xFF')});
  const auto result = import();
  ASSERT_TRUE(result && *result);
  const auto& items = (*result)->results;
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].error, std::optional<std::string>("Markdown 文件必须使用 UTF-8 编码。"));
  // After a.md, 64 - 40 = 24 MiB are left, and b.md needs 40.
  EXPECT_EQ(items[1].error,
            std::optional<std::string>("本次打开的 Markdown 文件总计超过 64 MB，已跳过此文件。"));
  // 60 MiB is above both the file limit and the 24 MiB left; the file limit is the one reported,
  // so it is tested first.
  EXPECT_EQ(items[2].error, std::optional<std::string>("Markdown 文件超过 50 MB，无法导入。"));
  // The encoding error shows that d.md was read: its 20 MiB fit into the 24 still left. Had b.md
  // been charged, nothing would remain and the budget error would stand here.
  EXPECT_EQ(items[3].error, std::optional<std::string>("Markdown 文件必须使用 UTF-8 编码。"));
}

TEST_F(PendingImport, EightUnacknowledgedBatchesOfOtherScopesBlockTheImport) {
  for (int i = 0; i < 8; ++i) {
    // The scopes differ from each other and from the fixture's, so each takes a slot of its own.
    const PendingMarkdownScope other{"/profiles/other-" + std::to_string(i), "ws"};
    PendingMarkdownImportResult stored;
    stored.batch_id = "b" + std::to_string(i);
    stored.workspace_id = "ws";
    ASSERT_TRUE(store_import_result(opens_, other, stored));
  }
  enqueue({file("one.md", "1")});
  const auto result = import();
  ASSERT_TRUE(result);
  // A full store answers "nothing" without an error and before taking the path, so the file can be
  // imported once a slot is free.
  EXPECT_FALSE(*result);
  EXPECT_EQ(waiting(), 1u);
}

TEST_F(PendingImport, PoisonedLocksFailTheCommand) {
  enqueue({file("one.md", "1")});
  workspace_.state().profile_transition.poison_for_testing();
  const auto result = import();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "LOCAL_STATE_UNAVAILABLE");
  EXPECT_EQ(result.error().message.rfind("workspace profile transition is unavailable", 0), 0u);
  // The command fails before it touches the queue, so the path is not lost.
  EXPECT_EQ(waiting(), 1u);
}

TEST(PendingMarkdownImportResult, WritesItsMembersInOrderLeavingOutTheAbsentOne) {
  PendingMarkdownImportResult result;
  result.batch_id = "b";
  result.workspace_id = "w";
  result.results.push_back({"x.md", std::nullopt, std::string("bad \"x\"")});
  // The missing document is left out altogether instead of being written as null, and the quotes
  // inside the error are escaped.
  EXPECT_EQ(core::to_json_string(result),
            R"({"batchId":"b","workspaceId":"w","results":[{"fileName":"x.md","error":"bad \"x\""}]})");
  core::Document document;
  document.id = "d";
  result.results = {{"y.md", document, std::nullopt}};
  const std::string json = core::to_json_string(result);
  // Only the beginning is compared, because the document writes further members after its id.
  EXPECT_EQ(json.rfind(R"({"batchId":"b","workspaceId":"w","results":[{"fileName":"y.md","document":{"id":"d",)", 0),
            0u)
      << json;
  // Searches the whole text for the member name, quotes included, to show that the absent error
  // was not written anywhere.
  EXPECT_EQ(json.find("\"error\""), std::string::npos);
}

// ---------------------------------------------------------------------------------------------

TEST(PendingMarkdownResults, StoringIsRefusedOncePerScopeAndPastEight) {
  PendingMarkdownOpenState opens;
  const PendingMarkdownScope scope{"/p/guest", "ws"};
  const auto batch = [](std::string id, std::string workspace) {
    PendingMarkdownImportResult r;
    r.batch_id = std::move(id);
    r.workspace_id = std::move(workspace);
    return r;
  };
  const auto changed = commands::command_error("MARKDOWN_OPEN_STATE_CHANGED",
                                               "Markdown 文件打开状态已发生变化，请重试。");
  // The batch names another workspace than the scope it is stored under, which is refused even
  // though the store is empty.
  EXPECT_EQ(store_import_result(opens, scope, batch("a", "other-ws")),
            std::unexpected(changed));
  ASSERT_TRUE(store_import_result(opens, scope, batch("a", "ws")));
  // One batch per scope: a second is refused even with another id, so an unacknowledged result is
  // never overwritten.
  EXPECT_EQ(store_import_result(opens, scope, batch("b", "ws")), std::unexpected(changed));
  // Seven more scopes, 1 to 7, bring the store to eight together with the first.
  for (int i = 1; i < 8; ++i) {
    ASSERT_TRUE(store_import_result(opens, {"/p/" + std::to_string(i), "ws"}, batch("c", "ws")));
  }
  EXPECT_EQ(store_import_result(opens, {"/p/9", "ws"}, batch("d", "ws")),
            std::unexpected(changed));
  EXPECT_EQ(can_store_import_result(opens, {"/p/9", "ws"}), false);
  // The store is full, but this scope already has its slot, so the answer is true. It speaks of
  // room only: storing a second batch there was refused above.
  EXPECT_EQ(can_store_import_result(opens, scope), true);

  EXPECT_EQ(find_import_result(opens, scope)->value().batch_id, "a");
  // That scope holds batch "c", so the id does not match and nothing is removed.
  EXPECT_EQ(remove_import_result(opens, {"/p/1", "ws"}, "a"), false);
  EXPECT_EQ(remove_import_result(opens, scope, "a"), true);
  const auto removed = find_import_result(opens, scope);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  // Removing one batch makes room for the scope that was refused a moment ago.
  EXPECT_EQ(can_store_import_result(opens, {"/p/9", "ws"}), true);

  // Kept to the end, since the calls above need a working lock.
  opens.opens.poison_for_testing();
  const auto poisoned = take_pending_markdown_paths(opens);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().code, "LOCAL_STATE_UNAVAILABLE");
}

TEST(FileNames, StemsAndLossyText) {
  // Only the last dot separates an extension, and a leading dot does not count as one: ".png"
  // stays whole, while "a." loses its dot.
  const std::pair<std::string_view, std::string_view> stems[] = {
      {"a.png", "a"}, {".png", ".png"}, {"a.b.c", "a.b"}, {"noext", "noext"}, {"a.", "a"},
      {"", ""},
  };
  for (const auto& [name, stem] : stems) EXPECT_EQ(file_stem(name), stem) << name;
  EXPECT_EQ(path_file_name("/a/b/c.md"), "c.md");
  // A trailing slash is ignored, but a path ending in ".." or consisting of the root alone has no
  // file name and gives an empty one.
  EXPECT_EQ(path_file_name("/a/b/"), "b");
  EXPECT_EQ(path_file_name("/a/.."), "");
  EXPECT_EQ(path_file_name("/"), "");

  // "\xFF" and "b" are separate literals because b is a hex digit and would be read as part of the
  // escape. A sequence that starts well but is cut off becomes one replacement character. In the
  // surrogate, A0 may not follow ED, so no sequence begins and each of the three bytes is replaced
  // by itself.
  const std::pair<std::string_view, std::string_view> lossy[] = {
      {"plain é 字", "plain é 字"},
      {"a\xFF" "b", "a\uFFFD" "b"},
      {"\xE2\x82" "x", "\uFFFD" "x"},         // a cut-off sequence is one replacement
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate is three
      {"\xF0\x9F\x98", "\uFFFD"},
  };
  for (const auto& [bytes, text] : lossy) EXPECT_EQ(lossy_utf8(bytes), text);
}

}  // namespace
}  // namespace orbel::desktop::markdown_import
