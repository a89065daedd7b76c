// The source repository: parse lifecycle, listings, chunk reads and the knowledge library.

#include "orbel/storage/sources/source_repository.hpp"

#include <gtest/gtest.h>

#include "../support/workspace_fixture.hpp"
#include "orbel/storage/sources/cloud_mirror_repository.hpp"

namespace orbel::storage {
namespace {

using testing::at;
using testing::must;

// Shared by the files of these tests, so equal content hashes within one workspace are accepted.
// It is lowercase on purpose: a listing refuses an uppercase hash.
const std::string kHash(64, 'a');

// The helpers build on one another: pending() makes the record, ready() stores it with chunks,
// knowledge() promotes it, and bind_to_task() freezes it. Tests pick the stage they need and then
// try the calls that this stage allows or refuses.
class SourceRepositoryTest : public testing::WorkspaceFixture {
 protected:
  // Only the created and updated times follow updated_second. The modified time stays at zero, so
  // it cannot be what orders a listing.
  SourceFile pending(const std::string& id, std::int64_t updated_second = 0) {
    SourceFile f;
    f.id = id;
    f.workspace_id = workspace();
    f.file_name = id + ".md";
    f.media_type = "text/markdown";
    f.format = SourceFileFormat::Markdown;
    f.byte_size = 10;
    f.content_hash = kHash;
    f.modified_at = at(0);
    f.local_path = "/profile/sources/" + id + ".source";
    f.created_at = at(updated_second);
    f.updated_at = at(updated_second);
    return f;
  }
  // Ordinals run from 0 to n - 1, and only the first chunk has a heading and a page, so both
  // filled and null columns get stored. For "s1" and n = 2 the ids are "s1-c0" and "s1-c1", with
  // the texts "chunk 0" and "chunk 1". Equal arguments give equal chunks, which lets tests rebuild
  // a list to compare against.
  std::vector<SourceChunk> chunks(const std::string& file, int n, std::string text = "chunk") {
    std::vector<SourceChunk> out;
    for (int i = 0; i < n; ++i) {
      SourceChunk c;
      c.id = file + "-c" + std::to_string(i);
      c.source_file_id = file;
      c.ordinal = i;
      c.heading = i == 0 ? std::optional<std::string>("Intro") : std::nullopt;
      c.page_number = i == 0 ? std::optional<std::int64_t>(3) : std::nullopt;
      c.text = text + " " + std::to_string(i);
      // Computed after the four fields it covers are set; earlier, it would describe a different
      // chunk.
      c.content_hash = source_chunk_content_hash(c.ordinal, c.heading, c.page_number, c.text);
      out.push_back(std::move(c));
    }
    return out;
  }
  // Completes the parse straight from the pending state; a begin_source_parse() call is not
  // required first.
  SourceFile ready(const std::string& id, int n = 2) {
    must(insert_pending_source_file(repo(), pending(id)));
    return must(complete_source_parse(repo(), id, chunks(id, n),
                                      SourceExtractionStrategy::ChunkedRetrieval));
  }
  SourceFile knowledge(const std::string& id) {
    ready(id);
    return must(promote_source_to_workspace_knowledge(repo(), id));
  }
  // Writes the binding with plain SQL instead of a repository call. The document and the task are
  // inserted only when absent, so binding can be repeated for the same task. The source itself
  // must already exist.
  void bind_to_task(const std::string& source, const std::string& task = "t1") {
    if (count("SELECT count(*) FROM documents WHERE id = 'd1'") == 0) add_document({"d1"});
    if (count("SELECT count(*) FROM tasks WHERE task_id = '" + task + "'") == 0) {
      exec(
          "INSERT INTO tasks (task_id, workspace_id, primary_document_id, scope_json, scope_hash, "
          "entry_point, status, created_at, updated_at) VALUES ('" +
          task + "', '" + workspace() + "', 'd1', '{}', '" + kHash +
          "', 'document', 'running', 'T1', 'T1')");
    }
    // The binding row repeats the file's real chunk count and chunk set hash, so they are read
    // first. A file without a chunk set hash gets kHash as a filler.
    auto file = must(get_source_file(repo(), source));
    exec("INSERT INTO task_source_files VALUES ('" + task + "', '" + source + "', 0, '" + kHash +
         "', " + std::to_string(file.chunk_count) + ", '" + file.chunk_set_hash.value_or(kHash) +
         "', 'ready', 'available', 0, 'T1')");
  }
  // Gives the error's full text as to_string() builds it, for checks that need more than the bare
  // message field.
  std::string message_of(const StorageError& e) { return e.to_string(); }
};

TEST_F(SourceRepositoryTest, ParseLifecycleMovesThroughItsStatesAndRefusesTheRest) {
  must(insert_pending_source_file(repo(), pending("s1")));
  EXPECT_EQ(insert_pending_source_file(repo(), pending("s1")).error().kind,
            StorageError::Kind::AlreadyExists);
  SourceFile parsing = pending("s2");
  parsing.parse_status = SourceParseStatus::Parsing;
  EXPECT_EQ(insert_pending_source_file(repo(), parsing).error().message,
            "a new source file must start in the pending parse state");

  // Without this step the file would keep its time of zero, and the check on updated_at could not
  // tell whether beginning a parse sets it.
  clock_.advance(1'000'000'000);
  auto begun = must(begin_source_parse(repo(), workspace(), "s1"));
  EXPECT_EQ(begun.parse_status, SourceParseStatus::Parsing);
  EXPECT_EQ(begun.updated_at, at(1));
  // A parse that is under way cannot be begun again, so of two callers only the first gets the
  // file.
  EXPECT_EQ(begin_source_parse(repo(), workspace(), "s1").error().message,
            "source file s1 cannot begin parsing while it is Parsing");
  // The workspace is checked before the state: the file is still Parsing here, but the error
  // speaks of the workspace.
  EXPECT_EQ(begin_source_parse(repo(), "other", "s1").error().message,
            "source file s1 is outside workspace other");

  struct Case {
    const char* name;
    std::vector<SourceChunk> chunks;
    std::string message;
  };
  // Erasing the middle of three leaves ordinals 0 and 2. The next list has ordinals 0 and 1
  // without a gap, so only the foreign source id of its second chunk can cause the refusal.
  auto gap = chunks("s1", 3);
  gap.erase(gap.begin() + 1);
  auto two_files = chunks("s1", 2);
  two_files[1] = chunks("zz", 2)[1];
  const std::vector<Case> refused = {
      {"none",
       {},
       "source chunk schema is invalid: a parsed source must contain at least one chunk"},
      {"gap", gap,
       "source chunk schema is invalid: chunks must belong to one source and use contiguous "
       "ordinals"},
      {"two files", two_files,
       "source chunk schema is invalid: chunks must belong to one source and use contiguous "
       "ordinals"},
      {"another file", chunks("zz", 1),
       "invalid local content: all chunks must belong to the named source file"},
  };
  // A refused list must leave the file Parsing with nothing stored; the valid completion after the
  // loop depends on that.
  for (const Case& c : refused) {
    auto result =
        complete_source_parse(repo(), "s1", c.chunks, SourceExtractionStrategy::DirectContext);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(message_of(result.error()), c.message) << c.name;
  }
  auto done = must(complete_source_parse(repo(), "s1", chunks("s1", 2),
                                         SourceExtractionStrategy::DirectContext));
  EXPECT_EQ(done.parse_status, SourceParseStatus::Ready);
  EXPECT_EQ(done.chunk_count, 2);
  // The stored hash must equal one computed afresh from an equal list of chunks.
  EXPECT_EQ(done.chunk_set_hash, *source_chunk_set_hash(chunks("s1", 2)));
  EXPECT_EQ(begin_source_parse(repo(), workspace(), "s1").error().message,
            "source file s1 cannot begin parsing while it is Ready");
  EXPECT_EQ(
      complete_source_parse(repo(), "s1", chunks("s1", 1), SourceExtractionStrategy::DirectContext)
          .error()
          .message,
      "source file s1 cannot store chunks while it is Ready");

  // An error made only of blanks counts as empty, but an accepted one is stored untrimmed, as "
  // broken " shows.
  EXPECT_EQ(mark_source_parse_failed(repo(), "s1", "  \t").error().message,
            "source parse error must not be empty");
  // A Ready file may still be marked as failed. Its chunks are dropped with it, and the failed
  // state is one from which parsing can begin again.
  auto failed = must(mark_source_parse_failed(repo(), "s1", " broken "));
  EXPECT_EQ(failed.parse_error, " broken ");
  EXPECT_EQ(count("SELECT count(*) FROM source_chunks WHERE source_file_id = 's1'"), 0);
  EXPECT_EQ(must(begin_source_parse(repo(), workspace(), "s1")).parse_status,
            SourceParseStatus::Parsing);
  EXPECT_EQ(begin_source_parse(repo(), workspace(), "nope").error().kind,
            StorageError::Kind::NotFound);
}

TEST_F(SourceRepositoryTest, ATaskBoundFileRefusesEveryTransition) {
  ready("s1");
  bind_to_task("s1");
  const std::string frozen = "source file s1 is frozen by task t1";
  // Seen alone, some of these calls would be refused for the Ready state too. The expected message
  // shows that the task binding is tested first.
  EXPECT_EQ(begin_source_parse(repo(), workspace(), "s1").error().message, frozen);
  EXPECT_EQ(
      complete_source_parse(repo(), "s1", chunks("s1", 1), SourceExtractionStrategy::DirectContext)
          .error()
          .message,
      frozen);
  EXPECT_EQ(mark_source_parse_failed(repo(), "s1", "x").error().message, frozen);
  EXPECT_EQ(ensure_temporary_source_deletable(repo(), "s1").error().message, frozen);
  // The refused completion carried one chunk and the refused failure would have dropped them all,
  // so a count of 2 shows that neither touched the row.
  EXPECT_EQ(count("SELECT chunk_count FROM source_files WHERE source_file_id = 's1'"), 2);
}

TEST_F(SourceRepositoryTest, ListingsOrderNewestFirstThenByIdAndFilterTheLifecycle) {
  // "a" and "b" share second 5, so the id decides between them, and "c" at second 1 comes last.
  // Inserting "b" first keeps insertion order from giving the same result.
  must(insert_pending_source_file(repo(), pending("b", 5)));
  must(insert_pending_source_file(repo(), pending("a", 5)));
  must(insert_pending_source_file(repo(), pending("c", 1)));
  auto ids = [](const std::vector<SourceFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.id);
    return out;
  };
  EXPECT_EQ(ids(must(list_workspace_source_files(repo(), workspace(), std::nullopt))),
            (std::vector<std::string>{"a", "b", "c"}));
  clock_.advance(10'000'000'000);
  ready("k");
  must(promote_source_to_workspace_knowledge(repo(), "k"));
  EXPECT_EQ(ids(must(list_workspace_source_files(repo(), workspace(),
                                                 SourceLifecycle::WorkspaceKnowledge))),
            (std::vector<std::string>{"k"}));
  // "k" is left out here because promotion ended its temporary lifecycle.
  EXPECT_EQ(ids(must(list_unbound_temporary_source_files(repo(), workspace()))),
            (std::vector<std::string>{"a", "b", "c"}));
  // An unknown workspace is an error, not an empty list, so a caller can tell it from a workspace
  // without files.
  EXPECT_EQ(list_workspace_source_files(repo(), "missing", std::nullopt).error().entity,
            "workspace");

  // One row with an uppercase hash breaks the whole listing, not the single reads.
  exec("UPDATE source_files SET content_hash = upper(content_hash) WHERE source_file_id = 'c'");
  EXPECT_EQ(message_of(list_workspace_source_files(repo(), workspace(), std::nullopt).error()),
            "source file schema is invalid: byte size, chunk count, or content Hash is invalid");
  EXPECT_TRUE(get_source_file(repo(), "a"));
}

TEST_F(SourceRepositoryTest, PromotionAndRemovalFollowTheLibraryRules) {
  must(insert_pending_source_file(repo(), pending("p")));
  EXPECT_EQ(promote_source_to_workspace_knowledge(repo(), "p").error().message,
            "only a ready source can become workspace knowledge");
  knowledge("k");
  // Promotion makes the source searchable: one row more than its two chunks.
  EXPECT_EQ(count("SELECT count(*) FROM workspace_search WHERE container_id = 'k'"), 3);
  // The location joins the heading and page of the first chunk. The second chunk has neither, so
  // exactly one row matches.
  EXPECT_EQ(count("SELECT count(*) FROM workspace_search WHERE location = 'Intro · 第 3 页'"), 1);

  // Nothing needs the record after removal, neither a task nor a mirror, so keeping it is refused;
  // such a source is deleted outright, as "k2" is below.
  EXPECT_EQ(
      mark_source_removed_from_library(repo(), "k").error().message,
      "only task-bound or Cloud-reconciling workspace knowledge can be retained after removal");
  // The binding turns the two rules around: deletion is now refused, and retention after removal
  // is allowed.
  bind_to_task("k");
  EXPECT_EQ(delete_workspace_knowledge_source(repo(), "k").error().message,
            "source file k is frozen by task t1");
  clock_.advance(1'000'000'000);
  auto removed = must(mark_source_removed_from_library(repo(), "k"));
  // A removed source has the same lifecycle as an ordinary temporary one. Only
  // removed_from_library_at tells them apart, so code that handles temporary files has to look at
  // it as well, or it would delete or promote a retained record.
  EXPECT_EQ(removed.lifecycle, SourceLifecycle::Temporary);
  EXPECT_EQ(removed.removed_from_library_at, removed.updated_at);
  EXPECT_EQ(must(get_source_file(repo(), "k")), removed);
  EXPECT_EQ(count("SELECT count(*) FROM workspace_search WHERE container_id = 'k'"), 0);
  EXPECT_EQ(promote_source_to_workspace_knowledge(repo(), "k").error().message,
            "a source removed from the library cannot be promoted again");
  EXPECT_EQ(ensure_temporary_source_deletable(repo(), "k").error().message,
            "workspace knowledge and removal tombstones must not be deleted through "
            "temporary-source cleanup");
  EXPECT_EQ(require_pending_deletion_tombstone(repo(), "k").error().message,
            "source file k is frozen by task t1");
  // The record cannot be purged while the task still refers to it, and the document's listing goes
  // on finding it through that task.
  EXPECT_TRUE(must(list_purgeable_removed_source_files(repo())).empty());
  EXPECT_EQ(must(list_source_files_for_document(repo(), workspace(), "d1")).size(), 1u);

  // Dropping the binding is enough to make the removed source purgeable; no further call on the
  // source is needed.
  exec("DELETE FROM task_source_files");
  ASSERT_EQ(must(list_purgeable_removed_source_files(repo())).size(), 1u);
  must(purge_removed_source_record(repo(), "k"));
  EXPECT_FALSE(must(load_source_file(conn(), "k")));

  knowledge("k2");
  EXPECT_EQ(must(delete_workspace_knowledge_source(repo(), "k2")).id, "k2");
  EXPECT_EQ(count("SELECT count(*) FROM source_chunks WHERE source_file_id = 'k2'"), 0);
  must(insert_pending_source_file(repo(), pending("t")));
  // An ordinary temporary file was never removed from the library, so it has no tombstone and goes
  // through the temporary cleanup instead.
  EXPECT_EQ(require_pending_deletion_tombstone(repo(), "t").error().message,
            "source has no pending deletion tombstone");
  must(delete_temporary_source_file_record(repo(), "t"));
  // Deleting twice is reported as NotFound and does not pass silently.
  EXPECT_EQ(delete_temporary_source_file_record(repo(), "t").error().kind,
            StorageError::Kind::NotFound);
}

TEST_F(SourceRepositoryTest, ChunkReadsPageByOrdinalAndRefuseOversizedRows) {
  ready("s1", 70);
  // The given ordinal is excluded, so -1 starts at the first chunk. Of ordinals 0 to 69 the first
  // page holds 0 to 63, the next, after 63, holds the remaining six, and after 69 nothing is left.
  auto page = must(list_source_chunks_after(conn(), "s1", -1, 64));
  ASSERT_EQ(page.size(), 64u);
  EXPECT_EQ(page.back().ordinal, 63);
  EXPECT_EQ(must(list_source_chunks_after(conn(), "s1", 63, 64)).size(), 6u);
  EXPECT_TRUE(must(list_source_chunks_after(conn(), "s1", 69, 64)).empty());
  EXPECT_TRUE(must(list_source_chunks_after(conn(), "s1", -1, 0)).empty());
  // SQLite integers are signed 64-bit, so a size this large has no valid value as a limit and is
  // refused, whereas zero simply gives an empty page.
  EXPECT_EQ(list_source_chunks_after(conn(), "s1", -1, UINT64_MAX).error().message,
            "source chunk page size is invalid");

  EXPECT_EQ(must(get_first_source_chunk(repo(), "s1"))->ordinal, 0);
  EXPECT_EQ(must(get_source_chunk(repo(), "s1", "s1-c5"))->text, "chunk 5");
  // A missing chunk in a known file is an empty result; a missing file is an error.
  EXPECT_FALSE(must(get_source_chunk(repo(), "s1", "nope")));
  EXPECT_EQ(get_source_chunk(repo(), "missing", "x").error().entity, "source file");

  const std::string over = "persisted source chunk exceeds local safety limits";
  // The walk tests each bound on the row it reaches, before the value would be read out (the
  // chunk id alone would pass every later check).
  for (const char* set : {"chunk_id = printf('%.129c', 'x')", "heading = printf('%.4097c', 'h')",
                          "text = printf('%.4194305c', 't')"}) {
    // Each oversized value is undone before the next is tried. ROLLBACK TO leaves the savepoint
    // open, so RELEASE has to follow it.
    exec("SAVEPOINT s");
    // The precision of %c in SQLite's printf repeats the character, which gives values of 129,
    // 4097 and 4194305 bytes.
    exec(std::string("UPDATE source_chunks SET ") + set + " WHERE chunk_id = 's1-c9'");
    int seen = 0;
    auto walked =
        for_each_source_chunk(conn(), "s1", [&](const core::SourceChunkView&) -> StorageStatus {
          ++seen;
          return {};
        });
    ASSERT_FALSE(walked) << set;
    EXPECT_EQ(walked.error().message, over) << set;
    // Ordinals 0 to 8 were already handed over when row 9 failed, so a callback must expect its
    // work to be cut short by an error.
    EXPECT_EQ(seen, 9) << set;
    exec("ROLLBACK TO s");
    exec("RELEASE s");
  }
  // The walk hands each row as it is stored: the first with a heading and a page, the rest
  // without.
  const std::vector<SourceChunk> loaded = must(load_source_chunks(conn(), "s1"));
  // Counts the rows and picks the one to compare with. An extra row would make at() throw, and a
  // missing one shows in the final count of 70.
  std::size_t next = 0;
  must(
      for_each_source_chunk(conn(), "s1", [&](const core::SourceChunkView& chunk) -> StorageStatus {
        const SourceChunk& want = loaded.at(next++);
        EXPECT_EQ(chunk.id, want.id);
        EXPECT_EQ(chunk.source_file_id, want.source_file_id);
        EXPECT_EQ(chunk.ordinal, want.ordinal);
        EXPECT_EQ(chunk.heading, want.heading);
        EXPECT_EQ(chunk.page_number, want.page_number);
        EXPECT_EQ(chunk.text, want.text);
        EXPECT_EQ(chunk.content_hash, want.content_hash);
        return {};
      }));
  EXPECT_EQ(next, 70u);
  EXPECT_TRUE(loaded.front().heading);

  // A 129-byte chunk id passes the insert but no file-wide read; single reads of other rows pass.
  exec("UPDATE source_chunks SET chunk_id = printf('%.129c', 'x') WHERE chunk_id = 's1-c9'");
  EXPECT_EQ(load_source_chunks(conn(), "s1").error().message, over);
  // This page would hold only ordinals 64 to 69, yet it fails because of row 9: this form checks
  // the whole file.
  EXPECT_EQ(list_source_chunks_after(conn(), "s1", 63, 64).error().message, over);
  EXPECT_TRUE(must(get_source_chunk(repo(), "s1", "s1-c5")));
  // The page form for a walk that checked the file first holds only the page's own rows to the
  // bounds.
  EXPECT_EQ(list_checked_source_chunks_after(conn(), "s1", -1, 16).error().message, over);
  EXPECT_EQ(must(list_checked_source_chunks_after(conn(), "s1", 9, 16)).size(), 16u);
  // The size is judged before the rows are: the bad row lies in this range too, but the error is
  // about the page size.
  EXPECT_EQ(list_checked_source_chunks_after(conn(), "s1", -1, UINT64_MAX).error().message,
            "source chunk page size is invalid");
}

TEST_F(SourceRepositoryTest, ARowBrokenOnDiskFailsItsReadWithTheRuleMessage) {
  ready("s1");
  exec("PRAGMA ignore_check_constraints = ON");  // rows the table itself would refuse
  struct Case {
    const char* update;
    // Null where the test asks only that the read fails, without fixing the wording.
    const char* message;
  };
  // The tab made by char(9) and the single space show that a value of blanks alone counts as
  // missing.
  const Case cases[] = {
      {"file_name = char(9)",
       "source file schema is invalid: IDs, file name, media type, and local path are required"},
      {"format = 'PDF'", "invalid local content: unknown persisted source format PDF"},
      {"parse_status = 'stale', parse_error = ' '",
       "source file schema is invalid: a stale-source error cannot be empty"},
      {"modified_at = 'yesterday'", nullptr},
  };
  for (const Case& c : cases) {
    // Undoing each change matters here, since a row still broken by an earlier case could fail
    // with that case's message.
    exec("SAVEPOINT s");
    exec(std::string("UPDATE source_files SET ") + c.update + " WHERE source_file_id = 's1'");
    auto loaded = load_source_file(conn(), "s1");
    ASSERT_FALSE(loaded) << c.update;
    if (c.message) {
      EXPECT_EQ(message_of(loaded.error()), c.message) << c.update;
    }
    exec("ROLLBACK TO s");
    exec("RELEASE s");
  }
  // Eight o'clock at +08:00 is midnight UTC, so a stored time with an offset must be read as the
  // same instant as at(0).
  exec(
      "UPDATE source_files SET modified_at = '2025-03-01T08:00:00+08:00' WHERE source_file_id = "
      "'s1'");
  EXPECT_EQ(must(get_source_file(repo(), "s1")).modified_at, at(0));
}

}  // namespace
}  // namespace orbel::storage
