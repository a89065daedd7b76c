/*
 * Builds resource workspaces from in-memory documents and source files and checks the units,
 * fragments, hashes and refusals that result. Inputs keeps two sides in step: the frozen records
 * in the scope and the loaded content. A test gets a stale or missing input by editing the loaded
 * side after the frozen side was recorded, then calling build(), which makes the selection first
 * and the workspace from it. Size limits are checked by writing the same records through the
 * ordinary JSON code and measuring them, so the builder's own arithmetic is not its own witness.
 */
#include "orbel/core/agent/resource_workspace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbel/core/document/hash.hpp"
#include "orbel/core/json/canonical_json.hpp"

namespace orbel::core {
namespace {

// Dereferences the result without a check, so the seconds must be a valid time.
Timestamp at(std::int64_t seconds) { return *Timestamp::from_unix(seconds, 0); }
constexpr std::int64_t kNow = 1'700'000'000;

// The content hash is one digit repeated 64 times and has no relation to the text. That works
// because the builder accepts a block whose loaded hash equals the frozen one; it does not derive
// the hash from the text.
Block block(std::string id, std::string text, char hash_digit) {
  Block b;
  b.id = std::move(id);
  b.content = std::move(text);
  b.version = 1;
  b.content_hash = std::string(64, hash_digit);
  return b;
}

// A read-only task over document d1 (its given blocks all readable) and any further documents
// and source files listed.
struct Inputs {
  // The frozen view: what the task may read and in which state. The two lists below hold what was
  // loaded, and they can be edited on their own to make the two sides disagree.
  TaskScope scope;
  std::vector<Document> documents;
  std::vector<LoadedSourceFile> sources;

  // The target is document d1 at revision 3 in every setup, and build() relies on that id.
  explicit Inputs(std::vector<Block> blocks) {
    scope.task_id = "t1";
    scope.instruction = "answer";
    scope.level = ScopeLevel::Blocks;
    scope.read_scope.frozen_at = at(kNow);
    add_document("d1", "Plan", 3, std::move(blocks));
  }

  // With `readable` false the document is still listed and frozen, but its blocks are left out of
  // the readable and frozen blocks.
  void add_document(std::string id, std::string title, std::int64_t revision,
                    std::vector<Block> blocks, bool readable = true) {
    Document d;
    d.id = id;
    d.title = std::move(title);
    d.revision = revision;
    for (const Block& b : blocks) {
      if (!readable) continue;
      scope.read_scope.block_ids.push_back(b.id);
      scope.read_scope.frozen_blocks.push_back({b.id, b.version, b.content_hash});
    }
    // Moved only after the loop above has read the ids, versions and hashes of the blocks.
    d.blocks = std::move(blocks);
    scope.read_scope.note_ids.push_back(id);
    scope.read_scope.frozen_documents.push_back({id, revision});
    documents.push_back(std::move(d));
  }

  void add_source(LoadedSourceFile file) {
    scope.read_scope.source_file_ids.push_back(file.id);
    // Copies the frozen values before the file is moved away in the last step. Later edits to
    // `sources` do not reach this record.
    scope.read_scope.frozen_source_files.push_back(
        {file.id, file.content_hash, file.chunk_count, file.chunk_set_hash, file.parse_status});
    sources.push_back(std::move(file));
  }

  std::expected<ResourceWorkspace, DomainError> build(
      ResourceRetrievalPolicy policy = ResourceRetrievalPolicy::SearchFirst,
      std::vector<ResourceSelectionEntry> references = {},
      std::string_view parser = kDocumentBlockBatchesParser) {
    // The policy and the schema have to agree, so a schema is given for CoverageFirst and left
    // empty for SearchFirst.
    std::optional<CoverageSchemaRef> schema;
    if (policy == ResourceRetrievalPolicy::CoverageFirst) {
      schema = CoverageSchemaRef{CoverageSchemaId::DocumentQaV1, 1};
    }
    auto selection =
        ORBEL_TRY(build_resource_selection(scope, "d1", policy, schema, std::move(references)));
    return build_resource_workspace_with_parser(scope, selection, documents, sources, parser,
                                                at(kNow));
  }
};

// Gives the bare message for workspace errors and the debug form for other kinds, so access and
// staleness errors show their fields in the expected text.
std::string error_of(const std::expected<ResourceWorkspace, DomainError>& built) {
  if (built) return "ok";
  return built.error().kind == DomainError::Kind::InvalidResourceWorkspace
             ? built.error().message
             : built.error().debug_string();
}

// Takes the lengths from the byte ranges and not from the fragment texts, so the expected sizes
// check the offsets.
std::vector<std::uint64_t> fragment_sizes(const ResourceUnit& unit) {
  std::vector<std::uint64_t> sizes;
  for (const auto& f : unit.fragments) sizes.push_back(f.byte_end - f.byte_start);
  return sizes;
}

TEST(ResourceWorkspace, GoldenHashesOfABatch) {
  Inputs setup({block("b1", "ab", '1'), block("b2", "cd", '2')});
  auto built = setup.build();
  ASSERT_TRUE(built) << built.error().to_string();
  const ResourceWorkspace& ws = *built;
  ASSERT_EQ(ws.contents.size(), 1u);
  const ResourceUnit& unit = ws.contents[0].units.at(0);
  EXPECT_EQ(unit.unit_id, "u:000:000");
  // The batch joins its blocks with two line feeds. "ab" covers bytes 0 to 2 of the unit, the
  // separator 2 to 4 and "cd" 4 to 6.
  EXPECT_EQ(resource_unit_text(unit), "ab\n\ncd");
  const auto& spans = std::get<DocumentBlockBatchLocator>(unit.locator).spans;
  ASSERT_EQ(spans.size(), 2u);
  // A span holds two ranges: the position in the joined unit text, then the position in the
  // block's own text. For b2 these are 4 to 6 and 0 to 2. The ends are exclusive.
  EXPECT_EQ(spans[0], (ResourceBlockEvidenceSpan{"b1", 0, std::string(64, '1'), 0, 2, 0, 2}));
  EXPECT_EQ(spans[1], (ResourceBlockEvidenceSpan{"b2", 1, std::string(64, '2'), 4, 6, 0, 2}));
  // Computed outside this code base (Python: canonical JSON with \u00xx escapes, SHA-256).
  EXPECT_EQ(unit.fragments.at(0).fragment_id, "f:000:000:000");
  EXPECT_EQ(unit.fragments[0].fragment_hash,
            "sha256:b8f80dfda9df97d5acd125b607814dbeaacdf43d3b27d89b68f3277c446f4e89");
  EXPECT_EQ(unit.unit_hash,
            "sha256:77647e78e4d2a6f6fa7733710d45fd84b1f227039649e853a8a27f2b731e79a3");
  EXPECT_EQ(ws.manifest.resources[0].content_hash,
            "sha256:5d7b783cf608d454b468402904383a22e89895dbe1b1387f9356d6b74a32e92a");
  EXPECT_EQ(ws.manifest.manifest_hash,
            "sha256:586fb84cf5325a2c4410ea2133c41cf4aa4897a53b97f74017b2af2f431c5784");
  EXPECT_EQ(ws.manifest.resources[0].structure,
            (ResourceStructure{ResourceUnitKind::BlockBatch, 1, 1, true}));
  EXPECT_EQ(
      to_json_string(unit.locator),
      R"({"kind":"documentBlockBatch","noteId":"d1","spans":[{"blockId":"b1","blockOrdinal":0,)"
      R"("contentHash":"1111111111111111111111111111111111111111111111111111111111111111",)"
      R"("unitByteStart":0,"unitByteEnd":2,"blockByteStart":0,"blockByteEnd":2},{"blockId":"b2",)"
      R"("blockOrdinal":1,"contentHash":"2222222222222222222222222222222222222222222222222222222222222222",)"
      R"("unitByteStart":4,"unitByteEnd":6,"blockByteStart":0,"blockByteEnd":2}]})");

  // Deterministic: the same inputs give the same workspace.
  EXPECT_EQ(*setup.build(), ws);
}

TEST(ResourceWorkspace, FragmentCutting) {
  // Throws on failure because the lambda returns a value and the ASSERT macros of GoogleTest need
  // a function returning void; an exception also fails the test.
  auto cut = [](std::string text) {
    Inputs setup({block("b1", std::move(text), '1')});
    auto built = setup.build();
    if (!built) throw std::runtime_error(built.error().to_string());
    return built->contents[0].units.at(0);
  };
  // 4096 bytes is the largest text of a fragment, so one byte more starts a second fragment.
  EXPECT_EQ(fragment_sizes(cut(std::string(4096, 'a'))), (std::vector<std::uint64_t>{4096}));
  EXPECT_EQ(fragment_sizes(cut(std::string(4097, 'a'))), (std::vector<std::uint64_t>{4096, 1}));
  std::string chinese;
  for (int i = 0; i < 3000; ++i) chinese += "\xE4\xB8\xAD";
  // Each character takes three bytes and is never split: 1365 of them make 4095 bytes, and another
  // would reach 4098. 3000 characters are 9000 bytes, which is 4095 + 4095 + 810.
  EXPECT_EQ(fragment_sizes(cut(chinese)), (std::vector<std::uint64_t>{4095, 4095, 810}));
  // Quotation marks take two canonical bytes each: 2498 fit the 5120-byte record (computed
  // outside this code base), and the next fragment starts where the last one ended.
  ResourceUnit quotes = cut(std::string(4096, '"'));
  // 2498 quotation marks take 4996 canonical bytes, which leaves at most 124 of the 5120 for the
  // rest of the record. The other 1598 go into the second fragment, well below both limits.
  EXPECT_EQ(fragment_sizes(quotes), (std::vector<std::uint64_t>{2498, 1598}));
  EXPECT_EQ(quotes.fragments[1].byte_start, 2498u);
  EXPECT_EQ(resource_unit_text(quotes), std::string(4096, '"'));
}

// The builder writes its Fragment and content records straight into SHA-256 and measures their
// canonical size by arithmetic; both must agree with the ordinary canonical JSON of the records
// on texts whose escaped bytes (quotation marks, reverse solidi, control characters) fall at
// every offset, next to the bytes just beside them that are not escaped.
TEST(ResourceWorkspace, EscapedTextsHashAsTheirCanonicalRecords) {
  const std::vector<std::string> specials = {"\"", "\\", "\n", "\x01", "\x1f", "\t"};
  // The neighbours of the escaped bytes: the space follows \x1f directly, "!" and "#" lie on
  // either side of the quotation mark, and "[" and "]" on either side of the reverse solidus. An
  // escape test that is off by one would change the size or the hash here.
  const std::vector<std::string> plain = {" ", "!", "#", "[", "]", "\x7f", "\xC3\xA9", "~"};
  std::string text;
  // Puts 0 to 18 plain bytes before each special one, so that escapes fall at differing distances
  // from one another.
  for (std::size_t offset = 0; offset < 19; ++offset) {
    for (const std::string& special : specials) {
      text += std::string(offset, 'x') + special + plain[offset % plain.size()];
    }
  }
  // Then runs dense enough in six-byte escapes that the 5120-byte record, not the 4096-byte
  // text bound, ends their Fragments.
  for (int i = 0; i < 900; ++i) text += i % 3 == 0 ? "\x02" : (i % 3 == 1 ? "\\" : "a\"");
  // Plain bytes take one canonical byte each, so a fragment of these alone reaches 4096 text bytes
  // before its record reaches 5120. The text thus meets both limits.
  text += std::string(5000, 'z');

  Inputs setup({block("b1", text, '1')});
  auto built = setup.build();
  ASSERT_TRUE(built) << built.error().to_string();
  const ResourceUnit& unit = built->contents[0].units.at(0);
  ASSERT_EQ(resource_unit_text(unit), text);
  ASSERT_GE(unit.fragments.size(), 3u);

  // The end and the text are passed separately, so the same function can describe the real
  // fragment and a candidate that is one character longer.
  auto record = [&](const ResourceFragment& f, std::uint64_t end, std::string_view piece) {
    return JsonValue(JsonObject{{"resourceId", "r:000"},
                                {"unitId", unit.unit_id},
                                {"fragmentId", f.fragment_id},
                                {"sequence", f.sequence},
                                {"byteStart", f.byte_start},
                                {"byteEnd", end},
                                {"text", std::string(piece)}});
  };
  bool shortened = false;
  for (const ResourceFragment& f : unit.fragments) {
    SCOPED_TRACE(f.fragment_id);
    EXPECT_EQ(*domain_separated_hash_of_value(kFragmentDomain, record(f, f.byte_end, f.text)),
              f.fragment_hash);
    EXPECT_LE(canonical_json_bytes_from(record(f, f.byte_end, f.text))->size(), 5120u);
    // The Fragment is as long as the bounds allow: one more character breaks one of them.
    if (f.byte_end == text.size()) continue;
    // Steps over the first byte of the next character, and the loop below over its continuation
    // bytes, so the candidate ends on a character boundary. For the two bytes C3 A9 it advances by
    // two.
    std::size_t next = f.byte_end + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    const std::string longer = text.substr(f.byte_start, next - f.byte_start);
    const bool too_long = longer.size() > 4096;
    const bool too_wide = canonical_json_bytes_from(record(f, next, longer))->size() > 5120;
    EXPECT_TRUE(too_long || too_wide);
    // Remembers a cut where the longer text would still have fit into 4096 bytes, which leaves the
    // canonical size as the reason for the cut.
    shortened = shortened || !too_long;
  }
  EXPECT_TRUE(shortened);  // the canonical bound decided at least one cut

  // The hashed content has the unit ids, ordinals and texts along with the provider, parser and
  // media type. Title, revision and block spans are not in it, so by themselves they do not change
  // the content hash.
  JsonArray units;
  units.push_back(JsonObject{{"unitId", unit.unit_id}, {"ordinal", 0}, {"text", text}});
  const ResourceManifestItem& item = built->manifest.resources[0];
  const JsonValue content{
      JsonObject{{"provider", JsonCodec<ResourceProviderKind>::to_value(item.provider)},
                 {"providerVersion", "1"},
                 {"parserVersion", item.parser_version},
                 {"mediaType", JsonCodec<ResourceMediaType>::to_value(item.media_type)},
                 {"units", std::move(units)}}};
  EXPECT_EQ(*domain_separated_hash_of_value(kResourceContentAlgorithm, content), item.content_hash);
}

// A Unit hash is refused where canonical JSON has no form for its payload.
TEST(ResourceWorkspace, UnitHashRefusesWhatCanonicalJsonRefuses) {
  Inputs setup({block("b1", "ab", '1')});
  auto built = setup.build();
  ASSERT_TRUE(built) << built.error().to_string();
  const ResourceUnit unit = built->contents[0].units.at(0);
  // Recomputing from the finished unit gives the stored hash, so the refusals below come from the
  // single change made in each.
  ASSERT_EQ(*compute_unit_hash("r:000", unit.unit_id, unit), unit.unit_hash);
  auto refusal = [](const std::expected<std::string, DomainError>& hash) {
    return hash ? "ok" : hash.error().message;
  };
  // The explicit length keeps the NUL in the string; from the bare literal the string would end at
  // it.
  EXPECT_EQ(refusal(compute_unit_hash(std::string("r:0\0", 4), unit.unit_id, unit)),
            "Resource Unit cannot be hashed");
  ResourceUnit nul_id = unit;
  nul_id.fragments[0].fragment_id.push_back('\0');
  EXPECT_EQ(refusal(compute_unit_hash("r:000", unit.unit_id, nul_id)),
            "Resource Unit cannot be hashed");
  ResourceUnit wide = unit;
  // 2^63 is one more than the largest signed 64-bit integer and is refused; 2^63 - 1 below is
  // accepted. That range goes far past the two-byte text, so the hash function does not compare
  // ranges with the text.
  wide.fragments[0].byte_end = std::uint64_t{1} << 63;
  EXPECT_EQ(refusal(compute_unit_hash("r:000", unit.unit_id, wide)),
            "Resource Unit cannot be hashed");
  wide.fragments[0].byte_end -= 1;
  EXPECT_EQ(refusal(compute_unit_hash("r:000", unit.unit_id, wide)), "ok");
}

TEST(ResourceWorkspace, BatchesAndUnits) {
  // An empty first block still has its span; the next one starts two bytes after it.
  Inputs empty_first({block("b1", "", '1'), block("b2", "xyz", '2')});
  auto built = empty_first.build();
  ASSERT_TRUE(built) << built.error().to_string();
  const auto& spans =
      std::get<DocumentBlockBatchLocator>(built->contents[0].units[0].locator).spans;
  // The empty block covers bytes 0 to 0, the separator 0 to 2 and "xyz" 2 to 5.
  EXPECT_EQ(spans[0].unit_byte_end, 0u);
  EXPECT_EQ(spans[1].unit_byte_start, 2u);
  EXPECT_EQ(spans[1].unit_byte_end, 5u);

  // Blocks that together pass 12288 canonical bytes split into batches; a big block stays whole.
  Inputs big({block("b1", std::string(8000, 'a'), '1'), block("b2", std::string(8000, 'b'), '2'),
              block("b3", std::string(20000, 'c'), '3')});
  built = big.build();
  ASSERT_TRUE(built) << built.error().to_string();
  const auto& units = built->contents[0].units;
  // b1 and b2 together have 16000 bytes of text, more than the 12288 of a batch, so each stands
  // alone. b3 exceeds the limit by itself and still becomes one unit; its fragments are four times
  // 4096 plus 3616, which is 20000.
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(std::get<DocumentBlockBatchLocator>(units[2].locator).spans.size(), 1u);
  EXPECT_EQ(fragment_sizes(units[2]), (std::vector<std::uint64_t>{4096, 4096, 4096, 4096, 3616}));

  // The per-block parser makes one unit per block; no readable block gives one empty unit.
  built = big.build(ResourceRetrievalPolicy::SearchFirst, {}, kDocumentBlocksParser);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->contents[0].units.size(), 3u);
  EXPECT_EQ(std::get<DocumentBlockLocator>(built->contents[0].units[1].locator).block_id, "b2");
  Inputs none({});
  built = none.build();
  ASSERT_TRUE(built) << built.error().to_string();
  // A document without blocks still gets one unit with one fragment, so the counts in the manifest
  // are 1 and not 0.
  EXPECT_TRUE(
      std::holds_alternative<SyntheticEmptyLocator>(built->contents[0].units.at(0).locator));
  EXPECT_EQ(built->contents[0].units[0].fragments.size(), 1u);
  EXPECT_EQ(built->manifest.resources[0].structure.unit_count, 1u);
}

// Batches are measured by their escaped size: Blocks rich in escapes, at every offset, join a
// batch while its canonical record stays within 12288 bytes and not one Block longer (the
// record measured here through the JSON writer, not the builder's own count).
TEST(ResourceWorkspace, BatchesAreMeasuredInEscapedBytes) {
  std::vector<Block> blocks;
  // The texts grow from 40 to 99 pieces and mix escapes of different widths, so the batches do not
  // all end after the same number of blocks or bytes.
  for (int i = 0; i < 60; ++i) {
    std::string text;
    for (int k = 0; k < 40 + i; ++k) text += std::string(k % 23, 'x') + (k % 3 ? "\"" : "\n\x01");
    blocks.push_back(block("b" + std::to_string(i), text, 'a'));
  }
  Inputs setup(blocks);
  auto built = setup.build();
  ASSERT_TRUE(built) << built.error().to_string();
  // Writes the record whose size limits a batch: parser version, note id, joined text and spans.
  // The spans count too, so many small blocks can fill a batch before their text alone would.
  auto record_bytes = [](const std::string& text,
                         const std::vector<ResourceBlockEvidenceSpan>& spans) {
    JsonArray values;
    for (const auto& span : spans)
      values.push_back(JsonCodec<ResourceBlockEvidenceSpan>::to_value(span));
    return canonical_json_bytes_from(
               JsonValue(JsonObject{{"parserVersion", std::string(kDocumentBlockBatchesParser)},
                                    {"noteId", "d1"},
                                    {"text", text},
                                    {"spans", std::move(values)}}))
        ->size();
  };
  const auto& units = built->contents[0].units;
  ASSERT_GE(units.size(), 3u);
  // Index of the first block not yet covered. It advances by the number of spans in each unit, and
  // the check at the end shows that no block was dropped or used twice in the count.
  std::size_t next_block = 0;
  for (std::size_t u = 0; u < units.size(); ++u) {
    SCOPED_TRACE(u);
    const std::string text = resource_unit_text(units[u]);
    auto spans = std::get<DocumentBlockBatchLocator>(units[u].locator).spans;
    EXPECT_LE(record_bytes(text, spans), 12288u);
    next_block += spans.size();
    // The last batch has no following block, so there is nothing to try adding.
    if (next_block == blocks.size()) break;
    const std::string& more = blocks[next_block].content;
    // The next block would start after the two separator bytes. Its span is built as the builder
    // would write it, and the record including it must pass 12288 bytes; otherwise the batch was
    // closed too early.
    const std::uint64_t start = text.size() + 2;
    spans.push_back({blocks[next_block].id, next_block, blocks[next_block].content_hash, start,
                     start + more.size(), 0, more.size()});
    EXPECT_GT(record_bytes(text + "\n\n" + more, spans), 12288u);
  }
  EXPECT_EQ(next_block, blocks.size());
}

TEST(ResourceWorkspace, Refusals) {
  Inputs setup({block("b1", "ab", '1')});
  // The fixture of the manifest test uses this parser version for a source file, but here it is
  // refused because the target is a document.
  EXPECT_EQ(error_of(setup.build(ResourceRetrievalPolicy::SearchFirst, {}, "source-chunks-v1")),
            "Document Resource parser version is unsupported");
  EXPECT_EQ(error_of(setup.build(ResourceRetrievalPolicy::SearchFirst, {}, "document-blocks-v3")),
            "Document Resource parser version is unsupported");

  Inputs stale({block("b1", "ab", '1')});
  // Just the loaded hash changes. The error therefore shows version 1 twice: an equal version does
  // not save a block whose hash differs from the frozen one.
  stale.documents[0].blocks[0].content_hash = std::string(64, '9');
  EXPECT_EQ(error_of(stale.build()),
            "StaleReadBlock { block_id: \"b1\", expected_version: 1, actual_version: 1 }");
  Inputs moved({block("b1", "ab", '1')});
  moved.documents[0].revision = 4;
  EXPECT_NE(error_of(moved.build()).find("StaleReadDocument"), std::string::npos);
  // The same NUL is refused by both parsers with different messages: the per-block parser names
  // the NUL, while the batch parser fails when it writes its record.
  Inputs nul({block("b1", std::string("a\0b", 3), '1')});
  EXPECT_EQ(error_of(nul.build(ResourceRetrievalPolicy::SearchFirst, {}, kDocumentBlocksParser)),
            "Resource text must not contain NUL");
  EXPECT_EQ(error_of(nul.build()), "Document Block batch cannot be canonicalized");
  Inputs untitled({block("b1", "ab", '1')});
  untitled.documents[0].title = " ";
  EXPECT_EQ(error_of(untitled.build()), "Resource title is invalid");
  Inputs twice({block("b1", "ab", '1')});
  twice.documents.push_back(twice.documents[0]);
  EXPECT_EQ(error_of(twice.build()), "loaded documents must be unique");
  Inputs missing({block("b1", "ab", '1')});
  // The scope still lists d1, so the selection can be built and the refusal comes from the missing
  // content.
  missing.documents.clear();
  EXPECT_EQ(error_of(missing.build()), "DocumentNotFound(\"d1\")");

  // 33 units exceed the coverageFirst profile; the same selection searchFirst builds.
  std::vector<Block> many;
  // With the per-block parser each block is a unit of its own, which gives 33 units.
  for (int i = 0; i < 33; ++i) many.push_back(block("b" + std::to_string(i), "x", 'a'));
  Inputs wide(many);
  EXPECT_EQ(error_of(wide.build(ResourceRetrievalPolicy::CoverageFirst, {}, kDocumentBlocksParser)),
            "CoverageFirst Resource Workspace exceeds its bounded profile");
  EXPECT_EQ(error_of(wide.build(ResourceRetrievalPolicy::SearchFirst, {}, kDocumentBlocksParser)),
            "ok");
}

// Makes a parsed file with one chunk for each ordinal, in the order given. Chunk ids follow the
// ordinals, so a repeated ordinal also repeats the id; the chunk count is the length of the list.
LoadedSourceFile ready_source(std::vector<std::int64_t> ordinals) {
  LoadedSourceFile file;
  file.id = "s1";
  file.file_name = "notes.pdf";
  file.media_type = ResourceMediaType::Pdf;
  file.content_hash = std::string(64, 'c');
  file.chunk_count = static_cast<std::int64_t>(ordinals.size());
  file.chunk_set_hash = std::string(64, 'd');
  file.parse_status = SourceParseStatus::Ready;
  for (std::int64_t o : ordinals) {
    file.chunks.push_back(
        {"c" + std::to_string(o), "s1", o, std::nullopt, "chunk " + std::to_string(o)});
  }
  return file;
}

TEST(ResourceWorkspace, SourceFiles) {
  const std::vector<ResourceSelectionEntry> reference = {
      {SourceFileObject{"s1"}, ResourceRequirement::Optional}};
  Inputs setup({block("b1", "ab", '1')});
  // The chunks arrive as 2, 0, 1. The units below come out as c0 to c2, so they are ordered by
  // ordinal and not by loading order.
  setup.add_source(ready_source({2, 0, 1}));
  setup.sources[0].chunks[0].heading = "Intro";
  auto built = setup.build(ResourceRetrievalPolicy::SearchFirst, reference);
  ASSERT_TRUE(built) << built.error().to_string();
  const ResourceContent& content = built->contents.at(1);
  EXPECT_EQ(content.resource_id, "r:001");
  ASSERT_EQ(content.units.size(), 3u);
  EXPECT_EQ(std::get<SourceChunkLocator>(content.units[0].locator).chunk_id, "c0");
  EXPECT_EQ(std::get<SourceChunkLocator>(content.units[2].locator).chunk_id, "c2");
  const ResourceManifestItem& item = built->manifest.resources[1];
  // The version of a source file is the hash of its chunk set, the 'd' digits, and not the content
  // hash of the file, the 'c' digits.
  EXPECT_EQ(item.version, std::string(64, 'd'));
  EXPECT_EQ(item.media_type, ResourceMediaType::Pdf);
  EXPECT_TRUE(item.structure.outline_available);
  EXPECT_EQ(item.structure.unit, ResourceUnitKind::Chunk);

  Inputs short_count({block("b1", "ab", '1')});
  short_count.add_source(ready_source({0, 1}));
  // The frozen and the loaded count both still say 2 while one chunk is left, so the chunks
  // themselves are counted.
  short_count.sources[0].chunks.pop_back();
  EXPECT_EQ(error_of(short_count.build(ResourceRetrievalPolicy::SearchFirst, reference)),
            "source chunks do not match the frozen source count");
  Inputs repeated({block("b1", "ab", '1')});
  // Two chunks match the count of 2, so the count rule passes and the repeated chunk is what gets
  // refused.
  repeated.add_source(ready_source({0, 0}));
  EXPECT_EQ(error_of(repeated.build(ResourceRetrievalPolicy::SearchFirst, reference)),
            "source chunk snapshot is invalid");
  Inputs changed({block("b1", "ab", '1')});
  changed.add_source(ready_source({0}));
  // The frozen record still holds the hash while the loaded file has none, which counts as a
  // changed file.
  changed.sources[0].chunk_set_hash.reset();
  EXPECT_EQ(error_of(changed.build(ResourceRetrievalPolicy::SearchFirst, reference)),
            "StaleReadSourceFile(\"s1\")");
  Inputs unloaded({block("b1", "ab", '1')});
  unloaded.add_source(ready_source({0}));
  unloaded.sources.clear();
  EXPECT_EQ(error_of(unloaded.build(ResourceRetrievalPolicy::SearchFirst, reference)),
            "selected source file content was not loaded");
}

TEST(ResourceWorkspace, RebuildUsesTheFrozenParser) {
  Inputs setup({block("b1", "ab", '1'), block("b2", "cd", '2')});
  auto first = setup.build(ResourceRetrievalPolicy::SearchFirst, {}, kDocumentBlocksParser);
  ASSERT_TRUE(first);
  auto selection = build_resource_selection(setup.scope, "d1", ResourceRetrievalPolicy::SearchFirst,
                                            std::nullopt, {});
  // No parser is passed here; it comes from the target item of the given manifest. The default
  // batch parser would join both blocks into one unit, so equality with `first`, which has two,
  // shows that the frozen parser was used.
  auto again = rebuild_resource_workspace(setup.scope, *selection, setup.documents, setup.sources,
                                          first->manifest, at(kNow));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  ResourceManifest no_target = first->manifest;
  // Without an item in the target role there is no parser version to take over, and the rebuild is
  // refused.
  no_target.resources[0].role = ResourceRole::Reference;
  EXPECT_EQ(rebuild_resource_workspace(setup.scope, *selection, setup.documents, setup.sources,
                                       no_target, at(kNow))
                .error()
                .message,
            "Resource Manifest has no target parser");
  // The ids count from zero: u:000:001 is the second block of the first resource. There is no
  // third unit, so the next lookup returns null and not an error.
  EXPECT_NE(find_resource_fragment(*first, "r:000", "u:000:001", "f:000:001:000"), nullptr);
  EXPECT_EQ(find_resource_fragment(*first, "r:000", "u:000:002", "f:000:002:000"), nullptr);
}

TEST(ResourceUnitLocatorJson, StrictForms) {
  EXPECT_EQ(to_json_string(ResourceUnitLocator(SyntheticEmptyLocator{})),
            R"({"kind":"syntheticEmpty"})");
  // The synthetic form ignores an extra field, whereas the block form below refuses one and also
  // needs its blockId. The position of `kind` among the keys does not matter.
  EXPECT_TRUE(read_json<ResourceUnitLocator>(R"({"kind":"syntheticEmpty","x":[1]})"));
  auto block_locator =
      read_json<ResourceUnitLocator>(R"({"blockId":"b","kind":"documentBlock","noteId":"d"})");
  ASSERT_TRUE(block_locator);
  EXPECT_EQ(std::get<DocumentBlockLocator>(*block_locator).block_id, "b");
  EXPECT_FALSE(read_json<ResourceUnitLocator>(
      R"({"kind":"documentBlock","noteId":"d","blockId":"b","x":1})"));
  EXPECT_FALSE(read_json<ResourceUnitLocator>(R"({"kind":"documentBlock","noteId":"d"})"));
  auto unknown = read_json<ResourceUnitLocator>(R"({"kind":"page"})");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().to_string().find("unknown variant `page`"), std::string::npos);
}

}  // namespace
}  // namespace orbel::core
