// Copying stored files between profiles with their checks, rebasing stored paths, and walking
// source trees.

#include "workspace_profiles/guest_merge_internal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orbel/core/base/ids.hpp"
#include "transition_fixture.hpp"

namespace orbel::desktop::workspace_profiles {
namespace {

using testing::put_file;

// Lower-case, hyphenated UUIDs. The tests use each one both as a record ID and as the stem of its
// stored file, which is the only spelling the filename check accepts.
const std::string kId1 = "0190f1a2-1111-7000-8000-000000000001";
const std::string kId2 = "0190f1a2-2222-7000-8000-000000000002";

// The check returns either the bare filename or an error, and the table folds both into one
// expected string. A wrong acceptance and a wrong reason for refusal therefore show up in the same
// comparison.
TEST(StoredFilenames, OnlyCanonicalApplicationOwnedNamesPass) {
  struct Case {
    std::string path;
    std::string outcome;
  };
  // The messages show three stages. The suffix is compared with regard to case, the stem must then
  // read as a UUID, and it must finally be in canonical spelling. Braces, upper case and missing
  // hyphens still read as a UUID, so they fail only at the last stage, while "notes" and an empty
  // stem fail before it. An empty name or a byte that is not UTF-8 is invalid outright.
  const std::vector<Case> cases = {
      {"/p/sources/" + kId1 + ".source", kId1 + ".source"},
      {"/p/sources/" + kId1 + ".SOURCE", "stored source filename is not application-owned"},
      {"/p/sources/.source", "stored source filename is not a UUID"},
      {"/p/sources/notes.source", "stored source filename is not a UUID"},
      {"/p/sources/{" + kId1 + "}.source", "stored source filename is not canonical"},
      {"/p/sources/0190F1A2-1111-7000-8000-000000000001.source",
       "stored source filename is not canonical"},
      {"/p/sources/0190f1a2111170008000000000000001.source",
       "stored source filename is not canonical"},
      {"/p/sources/", "stored source filename is invalid"},
      {"/p/sources/\xff.source", "stored source filename is invalid"},
  };
  for (const Case& c : cases) {
    auto name = check_stored_source_filename(c.path);
    EXPECT_EQ(name ? *name : name.error().message, c.outcome) << c.path;
  }
  EXPECT_TRUE(check_stored_attachment_filename("/p/" + kId2 + ".attachment"));
  // The suffix belongs to the kind of file: a good UUID with the source suffix is still refused as
  // an attachment.
  EXPECT_EQ(check_stored_attachment_filename("/p/" + kId2 + ".source").error().message,
            "stored attachment filename is not application-owned");
}

// Gives each test an empty source and an empty destination directory. Both path members are
// initialised before the constructor body runs, so it can create them.
class MergeTest : public testing::StoreFixture {
 protected:
  MergeTest() {
    std::filesystem::create_directories(from_);
    std::filesystem::create_directories(to_);
  }

  // Writes the file and derives size and hash from the same bytes, so record and file agree until
  // a test changes one of them. Without a path the file lands where the merge expects it, directly
  // in the source directory under its ID.
  storage::SourceFile source(const std::string& id, const std::string& bytes,
                             std::string path = {}) {
    if (path.empty()) path = from_ + "/" + id + ".source";
    put_file(path, bytes);
    storage::SourceFile f;
    f.id = id;
    f.workspace_id = "ws";
    f.file_name = "a.md";
    f.media_type = "text/markdown";
    f.byte_size = static_cast<std::int64_t>(bytes.size());
    f.content_hash = core::sha256_hex(bytes);
    f.local_path = path;
    return f;
  }

  std::string from_ = root("from/sources");
  std::string to_ = root("to/sources");
};

TEST_F(MergeTest, CopiesEveryRecordAndAcceptsAnIdenticalFileAlreadyInPlace) {
  std::vector<storage::SourceFile> records = {source(kId1, "one"), source(kId2, "two")};
  put_file(to_ + "/" + kId2 + ".source", "two");  // an earlier, interrupted merge
  // The trailing slash on the source directory must not make the stored paths look as if they lay
  // outside it.
  auto set = merge_guest_source_files(fs_, from_ + "/", to_, records);
  ASSERT_TRUE(set) << set.error().to_string();
  // Only the first file counts as created. The second was already there with equal bytes, so it is
  // mapped in stored_paths but is not the merge's to delete.
  EXPECT_EQ(set->created(), (std::vector<std::string>{to_ + "/" + kId1 + ".source"}));
  EXPECT_EQ(set->stored_paths.at(kId2), to_ + "/" + kId2 + ".source");
  release_staged_files(*set);  // the import did not commit: the copies go again
  // Releasing removes the created copy alone; the file from the earlier merge and both originals
  // stay.
  EXPECT_EQ(testing::names_in(to_), (std::vector<std::string>{kId2 + ".source"}));
  EXPECT_EQ(testing::names_in(from_), (std::vector<std::string>{kId1 + ".source", kId2 + ".source"}));
}

// Each case puts a valid record before a failing one, so anything the merge wrote for the first
// must be gone again when the second is refused.
TEST_F(MergeTest, AFailedRecordRemovesWhatTheMergeWrote) {
  struct Case {
    std::string name;
    // A function rather than a ready record, because it also changes files on disk and must do so
    // after the directories were reset for its case.
    std::function<storage::SourceFile()> second;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"repeated id", [&] { return source(kId1, "one"); }, "source merge repeats a source ID"},
      {"in a subdirectory",
       [&] { return source(kId2, "two", from_ + "/deeper/" + kId2 + ".source"); },
       "stored source path is outside the source profile"},
      {"size changed",
       [&] {
         // The record keeps the size and hash of "two" (3 bytes) while the file now holds "three"
         // (5 bytes).
         auto f = source(kId2, "two");
         put_file(f.local_path, "three");
         return f;
       },
       "source file no longer matches its metadata"},
      {"different file at the destination",
       [&] {
         // "owt" has the same length as "two", so comparing sizes would not reveal the collision;
         // the content has to be compared.
         put_file(to_ + "/" + kId2 + ".source", "owt");
         return source(kId2, "two");
       },
       "source merge destination collision"},
      {"invalid record",
       [&] {
         auto f = source(kId2, "two");
         // A name of one space is refused, so being non-empty is not enough.
         f.file_name = " ";
         return f;
       },
       "source merge metadata is invalid"},
      {"a link where the file should be",
       [&] {
         auto f = source(kId2, "two");
         // The file has to go first, since a link cannot be created over an existing entry. The
         // link leads to a regular file inside the source directory, which shows that being a link
         // is itself the reason for refusal.
         std::filesystem::remove(f.local_path);
         std::filesystem::create_symlink(from_ + "/" + kId1 + ".source", f.local_path);
         return f;
       },
       "managed file is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(to_);
    std::filesystem::create_directories(to_);
    // A braced list is evaluated from left to right, so the first file exists before the case
    // prepares the second.
    std::vector<storage::SourceFile> records = {source(kId1, "one"), c.second()};
    // Taken after the case was prepared, because the collision case places a file in the
    // destination that must survive.
    const std::vector<std::string> before = testing::names_in(to_);
    auto set = merge_guest_source_files(fs_, from_, to_, records);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, c.message);
    EXPECT_EQ(testing::names_in(to_), before) << "only what was there before stays";
    // Clears subdirectories and links, so that no case inherits them from the one before.
    std::filesystem::remove_all(from_);
    std::filesystem::create_directories(from_);
  }
}

// A successful run first counts the file-system steps of a merge; each of them is then made to
// fail in turn.
TEST_F(MergeTest, AFailureAtAnyStepLeavesNothingTheMergeWrote) {
  const std::vector<storage::SourceFile> records = {source(kId1, "one"), source(kId2, "two")};
  fs_.reset();
  auto dry = merge_guest_source_files(fs_, from_, to_, records);
  ASSERT_TRUE(dry);
  // Read before the release, whose own operations are not part of the merge. With too high a count
  // the last rounds would meet no failure and the merge would succeed.
  const std::uint64_t steps = fs_.steps();
  // Copies left by the dry run would be accepted as identical files already in place, and the
  // later runs would then not write them.
  release_staged_files(*dry);
  for (std::uint64_t step = 1; step <= steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Only the one step fails, so the operations that remove the copies can still work.
    fs_.fail_at(step, core::FaultMode::Once);
    EXPECT_FALSE(merge_guest_source_files(fs_, from_, to_, records));
    EXPECT_TRUE(testing::names_in(to_).empty());
  }
}

TEST_F(MergeTest, AttachmentRecordsAreBoundedAndTyped) {
  const std::string path = from_ + "/" + kId1 + ".attachment";
  put_file(path, "png");
  storage::Attachment good{kId1, "ws", "doc", "block", path, core::sha256_hex("png"), 3,
                           "image/png"};
  struct Case {
    std::string name;
    std::function<void(storage::Attachment&)> edit;
  };
  // Each edit breaks one field of a valid record. The last one claims 20971521 bytes for a file of
  // 3, yet the metadata message is expected, so the range is checked before the file is compared
  // with its record.
  const std::vector<Case> refused = {
      {"gif", [](auto& a) { a.media_type = "image/gif"; }},
      {"jpg", [](auto& a) { a.media_type = "image/jpg"; }},
      {"upper case", [](auto& a) { a.media_type = "image/PNG"; }},
      {"no block", [](auto& a) { a.block_id.clear(); }},
      {"empty", [](auto& a) { a.byte_size = 0; }},
      {"over 20 MiB", [](auto& a) { a.byte_size = 20 * 1024 * 1024 + 1; }},
  };
  for (const Case& c : refused) {
    storage::Attachment a = good;
    c.edit(a);
    auto set = merge_guest_attachments(fs_, from_, to_, std::vector{a});
    ASSERT_FALSE(set) << c.name;
    EXPECT_EQ(set.error().message, "attachment merge metadata is invalid") << c.name;
  }
  auto set = merge_guest_attachments(fs_, from_, to_, std::vector{good});
  ASSERT_TRUE(set) << set.error().to_string();
  // After keep() the release that follows must delete nothing, as for an import that has
  // committed.
  set->keep();
  release_staged_files(*set);
  EXPECT_EQ(testing::slurp(to_ + "/" + kId1 + ".attachment"), "png");
}

// Starts from a filled guest profile whose rows point into its own sources directory. The new
// directory is never created, so the rebase is tested on the stored paths alone.
class RebaseTest : public testing::StoreFixture {
 protected:
  RebaseTest() {
    WorkspaceProfile g = guest();
    database_ = g.database_path;
    old_ = g.sources_directory;
    data_ = testing::fill_workspace(database_, old_, "g");
  }

  // Opens the database anew on each call and so reads what was committed. An error comes back as
  // text, which makes the comparison in the test fail with the reason visible.
  std::string path_of(const std::string& id) {
    auto repository = testing::open_database(database_);
    auto path = repository.connection().query_one(
        "SELECT local_path FROM source_files WHERE source_file_id = ?1", {id},
        [](const storage::Row& row) { return row.column_text(0); });
    return path ? *path : path.error().to_string();
  }

  std::string database_;
  std::string old_;
  std::string new_ = "/elsewhere/account/sources";
  testing::SeededData data_;
};

TEST_F(RebaseTest, MovesStoredPathsAndDropsExternalAgentDataTogether) {
  ASSERT_TRUE(
      rebase_profile_database_sources(database_, old_ + "/", new_, true, testing::kTestClock));
  EXPECT_EQ(path_of(data_.source_file_id), new_ + "/" + data_.source_file_id + ".source");
  EXPECT_EQ(testing::external_agent_rows(database_), 0);
  // Again: every row is already where it belongs.
  ASSERT_TRUE(rebase_profile_database_sources(database_, old_, new_, true, testing::kTestClock));
  EXPECT_EQ(path_of(data_.source_file_id), new_ + "/" + data_.source_file_id + ".source");
}

// Only the attachment path is wrong. The source row could be moved, but it must keep its old path
// because all changes stand or fall together.
TEST_F(RebaseTest, APathOutsideEveryKnownDirectoryChangesNothing) {
  {
    // The inner scope closes this connection before the rebase opens the database itself.
    auto repository = testing::open_database(database_);
    testing::must_execute(repository.connection(),
                          "UPDATE attachments SET local_path = ?1",
                          {"/somewhere/else/" + data_.attachment_id + ".attachment"});
  }
  auto rebased = rebase_profile_database_sources(database_, old_, new_, true, testing::kTestClock);
  ASSERT_FALSE(rebased);
  EXPECT_EQ(rebased.error().message, "stored attachment path is outside the claimed profile");
  EXPECT_EQ(path_of(data_.source_file_id), old_ + "/" + data_.source_file_id + ".source");
  EXPECT_GT(testing::external_agent_rows(database_), 0) << "the deletions rolled back too";
}

class SourceTreeTest : public testing::StoreFixture {};

// Tries both sides of the limit, on the fingerprint and on the copy, so that a tree that can be
// copied can also be fingerprinted. The levels are counted below the root of the tree.
TEST_F(SourceTreeTest, SixtyFourLevelsAreWalkedAndTheSixtyFifthIsRefused) {
  for (int levels : {64, 65}) {
    SCOPED_TRACE(std::to_string(levels) + " levels");
    const std::string tree = root("tree" + std::to_string(levels));
    std::string deep = tree;
    for (int i = 0; i < levels; ++i) deep += "/d";
    std::filesystem::create_directories(deep);
    core::Sha256 state;
    auto walked = fingerprint_source_tree(state, tree);
    auto copied = copy_source_tree(fs_, tree, tree + "-copy");
    if (levels == 64) {
      EXPECT_TRUE(walked) << walked.error().to_string();
      EXPECT_TRUE(copied) << copied.error().to_string();
    } else {
      ASSERT_FALSE(walked);
      EXPECT_EQ(walked.error().message, "source directory nesting is too deep");
      ASSERT_FALSE(copied);
      EXPECT_EQ(copied.error().message, "source directory nesting is too deep");
    }
  }
}

TEST_F(SourceTreeTest, FingerprintFeedsDirectoriesAndFilesInNameOrder) {
  const std::string tree = root("sources");
  put_file(tree + "/a.txt", "xy");
  std::filesystem::create_directories(tree + "/b");
  core::Sha256 walked;
  ASSERT_TRUE(fingerprint_source_tree(walked, tree));
  // Builds the expected input by hand. Paths begin with the last component of the tree, so the
  // same content gives the same digest wherever the tree lies.
  core::Sha256 expected;
  fingerprint_field(expected, 'd', "sources");
  fingerprint_field(expected, 'f', "sources/a.txt");
  // The file size, 2, as eight bytes with the lowest first. It stands between the path and the
  // content.
  const char size[8] = {2, 0, 0, 0, 0, 0, 0, 0};
  expected.update(std::string_view(size, 8));
  expected.update("xy");
  // The directory comes after the file because "b" sorts after "a.txt"; entries are not grouped by
  // kind.
  fingerprint_field(expected, 'd', "sources/b");
  EXPECT_EQ(digest_hex(walked.finish()), digest_hex(expected.finish()));

  // The link leads to a file inside the tree and is still refused, failing the whole walk.
  std::filesystem::create_symlink(tree + "/a.txt", tree + "/c");
  core::Sha256 refused;
  EXPECT_EQ(fingerprint_source_tree(refused, tree).error().message,
            "symbolic links are not allowed in source storage");
}

}  // namespace
}  // namespace orbel::desktop::workspace_profiles
