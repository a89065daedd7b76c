/*
 * Checks the rules for source file records and text chunks, the hashes built over chunks, and the
 * step that freezes files into a task scope. Builders return a record whose parts agree, a case
 * then spoils part of it, and small helpers reduce the result to "ok" or the error message, so the
 * tables compare plain strings. The chunk builder hashes the fields it was given, so a test that
 * edits a chunk afterwards must hash it again unless it wants a mismatch.
 */
#include "orbel/core/agent/source_rules.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orbel/core/agent/task_scope_validation.hpp"

namespace orbel::core {
namespace {

using Kind = DomainError::Kind;

// Both have the shape of a SHA-256 digest in hex, 64 lower-case characters. They differ so that
// the freeze test would notice the content hash and the chunk-set hash changing places.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// Passes validation unchanged, as the "valid" case shows. The strategy, the chunk count and the
// chunk-set hash belong to the Ready status: a test that turns the record into a pending, parsing
// or failed one has to clear all three as well, or it meets the rules against exposed chunks.
SourceFile ready_file(std::string id = "s1") {
  SourceFile f;
  f.id = std::move(id);
  f.workspace_id = "w1";
  f.file_name = "report.pdf";
  f.media_type = "application/pdf";
  f.format = SourceFileFormat::Pdf;
  f.byte_size = 10;
  f.content_hash = kHashA;
  f.lifecycle = SourceLifecycle::WorkspaceKnowledge;
  f.parse_status = SourceParseStatus::Ready;
  f.extraction_strategy = SourceExtractionStrategy::ChunkedRetrieval;
  f.local_path = "/data/sources/s1";
  f.chunk_count = 3;
  f.chunk_set_hash = kHashB;
  return f;
}

SourceChunk chunk(std::string file, std::int64_t ordinal, std::string text) {
  SourceChunk c;
  // The id is built before `file` is moved into source_file_id, since a moved-from string no
  // longer has a known value. Chunk 1 of "s1" gets the id "s1-c1".
  c.id = file + "-c" + std::to_string(ordinal);
  c.source_file_id = std::move(file);
  c.ordinal = ordinal;
  c.text = std::move(text);
  // Hashed last, from the stored fields, with heading and page still unset. Setting either of
  // them, or the text, later leaves this hash out of date.
  c.content_hash = source_chunk_content_hash(c.ordinal, c.heading, c.page_number, c.text);
  return c;
}

// The error kind is checked here, so the tables need to hold just the message. A wrong kind fails
// the test without stopping the remaining cases.
std::string file_error(const SourceFile& f) {
  auto r = validate_source_file_record(f);
  if (r) return "ok";
  EXPECT_EQ(r.error().kind, Kind::InvalidSourceFile);
  return r.error().message;
}

std::string chunk_error(const SourceChunk& c) {
  auto r = validate_source_chunk(c);
  if (r) return "ok";
  EXPECT_EQ(r.error().kind, Kind::InvalidSourceChunk);
  return r.error().message;
}

TEST(SourceFileRecord, RulesInOrderWithTheirTexts) {
  const std::string unparsed = "an unparsed source cannot expose chunks, a strategy, or an error";
  const std::string ready =
      "a ready source requires chunks, their Hash, and an extraction strategy";
  const std::string failed = "a failed source requires an error and cannot expose chunks";
  struct Case {
    const char* name;
    std::function<void(SourceFile&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"valid", [](SourceFile&) {}, "ok"},
      {"blank name", [](SourceFile& f) { f.file_name = " \u3000"; },
       "IDs, file name, media type, and local path are required"},
      {"blank path", [](SourceFile& f) { f.local_path = ""; },
       "IDs, file name, media type, and local path are required"},
      {"negative size", [](SourceFile& f) { f.byte_size = -1; },
       "byte size, chunk count, or content Hash is invalid"},
      {"upper-case content hash", [](SourceFile& f) { f.content_hash = std::string(64, 'A'); },
       "byte size, chunk count, or content Hash is invalid"},
      {"tombstone of a library file",
       [](SourceFile& f) { f.removed_from_library_at = Timestamp(); },
       "a library-removal tombstone must use the temporary lifecycle"},
      {"tombstone of a temporary file",
       [](SourceFile& f) {
         // The lifecycle decides: the same timestamp on a WorkspaceKnowledge file is refused in
         // the case above, while a Temporary file may carry it.
         f.removed_from_library_at = Timestamp();
         f.lifecycle = SourceLifecycle::Temporary;
       },
       "ok"},
      {"short chunk-set hash", [](SourceFile& f) { f.chunk_set_hash = std::string(63, 'b'); },
       "chunk-set Hash is invalid"},
      {"ready without strategy", [](SourceFile& f) { f.extraction_strategy.reset(); }, ready},
      {"ready without chunks", [](SourceFile& f) { f.chunk_count = 0; }, ready},
      {"ready with error", [](SourceFile& f) { f.parse_error = "x"; }, ready},
      {"pending with chunks", [](SourceFile& f) { f.parse_status = SourceParseStatus::Pending; },
       unparsed},
      {"parsing clean",
       [](SourceFile& f) {
         f.parse_status = SourceParseStatus::Parsing;
         f.chunk_count = 0;
         f.chunk_set_hash.reset();
         f.extraction_strategy.reset();
       },
       "ok"},
      {"failed with blank error",
       [](SourceFile& f) {
         f.parse_status = SourceParseStatus::Failed;
         f.chunk_count = 0;
         f.chunk_set_hash.reset();
         f.extraction_strategy.reset();
         f.parse_error = "  ";
       },
       failed},
      {"failed with error",
       [](SourceFile& f) {
         f.parse_status = SourceParseStatus::Failed;
         f.chunk_count = 0;
         f.chunk_set_hash.reset();
         f.extraction_strategy.reset();
         f.parse_error = "broken";
       },
       "ok"},
      {"stale keeps its chunks", [](SourceFile& f) { f.parse_status = SourceParseStatus::Stale; },
       "ok"},
      {"stale with an error",
       [](SourceFile& f) {
         // Stale accepts both at once: the chunks kept from ready_file and an error, which a ready
         // record may not have.
         f.parse_status = SourceParseStatus::Stale;
         f.parse_error = "moved";
       },
       "ok"},
      {"stale with a blank error",
       [](SourceFile& f) {
         f.parse_status = SourceParseStatus::Stale;
         // An unset error is fine for a stale record, as in "stale keeps its chunks", but one that
         // is set must have text. Testing for a value alone would miss this difference.
         f.parse_error = "";
       },
       "a stale-source error cannot be empty"},
  };
  for (const Case& c : cases) {
    SourceFile f = ready_file();
    c.change(f);
    EXPECT_EQ(file_error(f), c.expected) << c.name;
  }
}

TEST(SourceChunkRecord, RulesAndBounds) {
  EXPECT_EQ(chunk_error(chunk("s1", 0, "text")), "ok");
  EXPECT_EQ(chunk_error(chunk("s1", -1, "text")), "IDs and a non-negative ordinal are required");
  EXPECT_EQ(chunk_error(chunk(" ", 0, "text")), "IDs and a non-negative ordinal are required");

  const std::string text_rule =
      "chunk text must be non-empty, contain no NUL, and be at most four MiB";
  // The limit is 4 * 1024 * 1024 = 4,194,304 bytes and is itself allowed; one byte more is
  // refused.
  EXPECT_EQ(chunk_error(chunk("s1", 0, std::string(4'194'304, 'x'))), "ok");
  EXPECT_EQ(chunk_error(chunk("s1", 0, std::string(4'194'305, 'x'))), text_rule);
  EXPECT_EQ(chunk_error(chunk("s1", 0, " \n")), text_rule);
  // The explicit length 3 keeps the NUL inside the string. Built from the literal alone, the text
  // would end at "a" and pass.
  EXPECT_EQ(chunk_error(chunk("s1", 0, std::string("a\0b", 3))), text_rule);

  const std::string heading_rule = "chunk heading or page number is invalid";
  // Hashes the chunk again after heading and page are set, because both feed the digest. With the
  // hash from chunk() the accepted case below would fail on the hash rule instead.
  auto with = [](std::optional<std::string> heading, std::optional<std::int64_t> page) {
    SourceChunk c = chunk("s1", 0, "text");
    c.heading = std::move(heading);
    c.page_number = page;
    c.content_hash = source_chunk_content_hash(c.ordinal, c.heading, c.page_number, c.text);
    return c;
  };
  EXPECT_EQ(chunk_error(with(std::string(4096, 'h'), 1)), "ok");
  EXPECT_EQ(chunk_error(with(std::string(4097, 'h'), std::nullopt)), heading_rule);
  EXPECT_EQ(chunk_error(with(std::string("  "), std::nullopt)), heading_rule);
  EXPECT_EQ(chunk_error(with(std::nullopt, 0)), heading_rule);

  SourceChunk edited = chunk("s1", 0, "text");
  edited.text = "texts";
  EXPECT_EQ(chunk_error(edited), "chunk content Hash does not match its canonical content");
}

// Expected digests from an independent Python script: sha256 over each field as an 8-byte
// big-endian length and its bytes, line endings normalised, ordinal and page as i64 BE.
TEST(SourceChunkHash, GoldenDigestsAndNormalisation) {
  // CR LF here and a lone CR in the next check lead to the same digest, as both are turned into
  // one line ending before hashing.
  EXPECT_EQ(source_chunk_content_hash(0, std::nullopt, std::nullopt, "alpha\r\nbeta"),
            "ce52f1cf71684fdd26a94c115700f7f5baa1bc8d270ac5bf366609aa989d347e");
  // An empty heading and page 0 hash like absent ones. Page 0 is kept out by the chunk rules, not
  // by the hash.
  EXPECT_EQ(source_chunk_content_hash(0, std::string(), 0, "alpha\rbeta"),
            "ce52f1cf71684fdd26a94c115700f7f5baa1bc8d270ac5bf366609aa989d347e");
  EXPECT_EQ(source_chunk_content_hash(1, std::string("Intro"), 3, "gamma"),
            "26b2ca3e804acd524356bcff7ee76e8b52b6879297826af89d27e2f48d59f2cc");
  EXPECT_NE(source_chunk_content_hash(2, std::string("Intro"), 3, "gamma"),
            source_chunk_content_hash(1, std::string("Intro"), 3, "gamma"));
  // The length prefix keeps the heading and text apart.
  EXPECT_NE(source_chunk_content_hash(0, std::string("ab"), std::nullopt, "c"),
            source_chunk_content_hash(0, std::string("a"), std::nullopt, "bc"));

  SourceChunk first = chunk("s1", 0, "alpha\r\nbeta");
  SourceChunk second = chunk("s1", 1, "gamma");
  second.heading = "Intro";
  second.page_number = 3;
  second.content_hash = source_chunk_content_hash(1, second.heading, 3, second.text);
  std::vector<SourceChunk> chunks = {first, second};
  EXPECT_EQ(*source_chunk_set_hash(chunks),
            "0c63f7e49e9edd068437872c394a4df237d928f28f73c724d370fe5805ef76f9");

  // An array of three bytes and not a string literal, whose closing NUL would become a fourth
  // byte. The digest is the well-known SHA-256 test value for "abc", which checks the bare
  // function apart from the field encoding above.
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(sha256_hex_of_bytes(abc),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SourceChunkHash, ChunkSetNeedsOneFileAndContiguousOrdinals) {
  const std::string contiguous = "chunks must belong to one source and use contiguous ordinals";
  auto error = [](std::vector<SourceChunk> chunks) {
    auto r = source_chunk_set_hash(chunks);
    return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(error({chunk("s1", 0, "a"), chunk("s1", 1, "b")}), "ok");
  EXPECT_EQ(error({chunk("s1", 0, "a"), chunk("s1", 2, "b")}), contiguous);
  EXPECT_EQ(error({chunk("s1", 1, "a"), chunk("s1", 0, "b")}), contiguous);
  EXPECT_EQ(error({chunk("s1", 0, "a"), chunk("s2", 1, "b")}), contiguous);
  EXPECT_EQ(error({}), "a parsed source must contain at least one chunk");
  SourceChunk bad = chunk("s1", 1, "b");
  bad.content_hash = kHashA;
  EXPECT_EQ(error({chunk("s1", 0, "a"), bad}),
            "chunk content Hash does not match its canonical content");
  // The order of chunks is part of the hash.
  SourceChunk a = chunk("s1", 0, "a");
  // The same two texts in swapped places, each with the ordinal of its place, since a list that
  // merely swapped the chunks would fail the ordinal rule.
  SourceChunk b = chunk("s1", 0, "b");
  SourceChunk a1 = chunk("s1", 1, "a");
  SourceChunk b1 = chunk("s1", 1, "b");
  EXPECT_NE(*source_chunk_set_hash(std::vector<SourceChunk>{a, b1}),
            *source_chunk_set_hash(std::vector<SourceChunk>{b, a1}));
}

TEST(FreezeTaskSourceFiles, FreezesInOrderAndStampsTheTime) {
  FakeClock clock(*Timestamp::from_unix(1'700'000'000, 5));
  TaskScope scope;
  scope.task_id = "t1";
  scope.instruction = "summarise";
  scope.level = ScopeLevel::Blocks;
  // An id left from earlier. The result must hold the new files alone, so freezing replaces this
  // list and does not add to it.
  scope.read_scope.source_file_ids = {"old"};

  SourceFile failed = ready_file("s2");
  // A failed file can be frozen as well. Its snapshot then has count 0 and no chunk-set hash, as
  // the second comparison below expects.
  failed.parse_status = SourceParseStatus::Failed;
  failed.chunk_count = 0;
  failed.chunk_set_hash.reset();
  failed.extraction_strategy.reset();
  failed.parse_error = "unreadable";
  std::vector<SourceFile> files = {ready_file("s1"), failed};

  auto frozen = freeze_task_source_files(scope, files, clock);
  ASSERT_TRUE(frozen) << frozen.error().message;
  EXPECT_EQ(frozen->read_scope.source_file_ids, (std::vector<std::string>{"s1", "s2"}));
  ASSERT_EQ(frozen->read_scope.frozen_source_files.size(), 2u);
  EXPECT_EQ(frozen->read_scope.frozen_source_files[0],
            (FrozenSourceFile{"s1", kHashA, 3, kHashB, SourceParseStatus::Ready}));
  EXPECT_EQ(frozen->read_scope.frozen_source_files[1],
            (FrozenSourceFile{"s2", kHashA, 0, std::nullopt, SourceParseStatus::Failed}));
  EXPECT_EQ(frozen->read_scope.frozen_at, clock.now());

  // A record that breaks the source rules is refused before anything else.
  files[1].parse_error = " ";
  auto refused = freeze_task_source_files(scope, files, clock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::InvalidSourceFile);

  // A valid record the scope rules cannot freeze (a pending file) fails the scope check.
  SourceFile pending = ready_file("s3");
  pending.parse_status = SourceParseStatus::Pending;
  // Cleared so that the record passes its own rules; otherwise it would stop there with
  // InvalidSourceFile and never reach the scope check.
  pending.chunk_count = 0;
  pending.chunk_set_hash.reset();
  pending.extraction_strategy.reset();
  auto unfrozen = freeze_task_source_files(scope, std::vector<SourceFile>{pending}, clock);
  ASSERT_FALSE(unfrozen);
  EXPECT_EQ(unfrozen.error().message,
            "frozen source snapshots must be unique, readable, and have valid content and chunk "
            "metadata");
}

}  // namespace
}  // namespace orbel::core
