// JSON throughput on a document-like record of about 10 MB: 20,000 blocks, each with text, a
// generic properties object and optional members.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "orbel/core/json/canonical_json.hpp"
#include "orbel/core/json/json_record.hpp"

namespace orbel::core {
namespace {

// Measures five JSON paths over one synthetic document: writing the record to text, reading text
// back into the record, parsing text into a generic value tree, writing such a tree as canonical
// JSON, and turning the record into a tree. Record descriptions list the member names and
// pointers, and the codec specialisations connect them to the generic read and write calls. The
// document and its text are function-local statics, built on first use and then shared read-only
// by the benchmarks. Each benchmark gets its input before its timing loop, so building that input
// is not timed.
enum class Kind { Paragraph, Heading, Code };

struct BenchBlock {
  std::string id;
  Kind kind = Kind::Paragraph;
  std::string content;
  JsonObject properties;
  std::int64_t version = 0;
  std::string content_hash;
  std::optional<std::string> original_markdown;
  std::optional<std::string> markdown_source;
};

struct BenchDocument {
  std::string id;
  std::string title;
  std::int64_t revision = 0;
  bool is_favorite = false;
  std::vector<BenchBlock> blocks;
};

// Names stand in enumerator order, so Kind::Code is written as "codeBlock"; reordering either list
// alone would change the mapping.
const JsonEnum<Kind>& kind_json() {
  static const JsonEnum<Kind> e{"paragraph", "heading", "codeBlock"};
  return e;
}
// Declared ahead because the codec specialisations take these functions' addresses, while the
// definitions further down use member types that need those specialisations.
const JsonRecord<BenchBlock>& block_record();
const JsonRecord<BenchDocument>& document_record();

}  // namespace

// The unnamed namespace is closed around these specialisations because a specialisation has to be
// declared in a namespace that encloses its primary template.
template <>
struct JsonCodec<Kind> : JsonEnumCodec<Kind, &kind_json> {};
template <>
struct JsonCodec<BenchBlock> : JsonRecordCodec<BenchBlock, &block_record> {};
template <>
struct JsonCodec<BenchDocument> : JsonRecordCodec<BenchDocument, &document_record> {};

namespace {

const JsonRecord<BenchBlock>& block_record() {
  using namespace json;
  static const JsonRecord<BenchBlock> r{
      "Block",
      required("id", &BenchBlock::id),
      required("kind", &BenchBlock::kind),
      required("content", &BenchBlock::content),
      defaulted("properties", &BenchBlock::properties),
      required("version", &BenchBlock::version),
      required("contentHash", &BenchBlock::content_hash),
      optional("originalMarkdown", &BenchBlock::original_markdown),
      optional("markdownSource", &BenchBlock::markdown_source)};
  return r;
}

const JsonRecord<BenchDocument>& document_record() {
  using namespace json;
  static const JsonRecord<BenchDocument> r{"Document",
                                           required("id", &BenchDocument::id),
                                           required("title", &BenchDocument::title),
                                           required("revision", &BenchDocument::revision),
                                           defaulted("isFavorite", &BenchDocument::is_favorite),
                                           required("blocks", &BenchDocument::blocks)};
  return r;
}

const BenchDocument& document() {
  static const BenchDocument doc = [] {
    BenchDocument d;
    d.id = "0190a5c4-7b3e-7d1a-9f00-000000000000";
    d.title = "A long document";
    d.revision = 42;
    // The quotes and the tab must be escaped in JSON, and the last words are multi-byte UTF-8, so
    // string handling covers more than plain ASCII copying.
    const std::string words =
        "The quick brown fox jumps over the lazy dog; \"quoted\" text, a tab\there, and "
        "non-ASCII: caf\xc3\xa9, \xe4\xb8\xad\xe6\x96\x87. ";
    for (int i = 0; i < 20000; ++i) {
      BenchBlock b;
      // Adding i to a twelve-digit base keeps the last group at twelve digits: i = 19999 gives
      // 100000019999, so every id has 36 characters.
      b.id = "0190a5c4-7b3e-7d1a-9f00-" + std::to_string(100000000000 + i);
      // The remainder stays within 0 to 2, the values of the three enumerators; a change to Kind
      // has to keep this cast in range.
      b.kind = static_cast<Kind>(i % 3);
      for (int k = 0; k < 3; ++k) b.content += words;
      b.properties.insert_or_assign("indent", JsonValue(i % 7));
      b.properties.insert_or_assign("checked", JsonValue(i % 2 == 0));
      b.properties.insert_or_assign("language", JsonValue("rust"));
      b.properties.insert_or_assign("tags", JsonValue(JsonArray{JsonValue("a"), JsonValue(i)}));
      b.version = i + 1;
      // Gives 64 copies of one letter from 'a' to 'f', still valid hex digits; i = 7 yields 64
      // times 'b'.
      b.content_hash = std::string(64, 'a' + static_cast<char>(i % 6));
      // Set on even blocks only, so 10,000 of the 20,000 carry it; original_markdown stays empty
      // throughout.
      if (i % 2 == 0) b.markdown_source = "**" + words + "**";
      d.blocks.push_back(std::move(b));
    }
    return d;
  }();
  return doc;
}

// Serialised once; it is the input of the two parsing benchmarks and the byte count for
// BM_WriteRecord and BM_RecordToValue.
const std::string& document_text() {
  static const std::string text = to_json_string(document());
  return text;
}

void BM_WriteRecord(benchmark::State& state) {
  const BenchDocument& doc = document();
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the capacity, so later iterations reuse the buffer grown by the first.
    out.clear();
    write_json(out, doc);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_text().size()));
}
BENCHMARK(BM_WriteRecord)->Unit(benchmark::kMillisecond);

void BM_ReadRecord(benchmark::State& state) {
  const std::string& text = document_text();
  for (auto _ : state) {
    auto doc = read_json<BenchDocument>(text);
    if (!doc) state.SkipWithError(doc.error().to_string().c_str());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRecord)->Unit(benchmark::kMillisecond);

// Takes the same text as BM_ReadRecord but builds a generic tree, so the two can be compared
// directly.
void BM_ParseValueTree(benchmark::State& state) {
  const std::string& text = document_text();
  for (auto _ : state) {
    auto value = parse_json(text);
    if (!value) state.SkipWithError(value.error().to_string().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseValueTree)->Unit(benchmark::kMillisecond);

void BM_CanonicalJson(benchmark::State& state) {
  const JsonValue value = to_json_value(document());
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!write_canonical_json(value, out)) state.SkipWithError("canonical JSON refused the value");
    benchmark::DoNotOptimize(out.data());
  }
  // out still holds the last iteration's result, so the rate is based on the canonical text's own
  // length, not that of document_text().
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_CanonicalJson)->Unit(benchmark::kMillisecond);

void BM_RecordToValue(benchmark::State& state) {
  const BenchDocument& doc = document();
  for (auto _ : state) {
    JsonValue value = to_json_value(doc);
    benchmark::DoNotOptimize(value);
  }
  // No text is produced here; the JSON text's size stands in, which puts the rate on the same
  // scale as BM_WriteRecord.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_text().size()));
}
BENCHMARK(BM_RecordToValue)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orbel::core

BENCHMARK_MAIN();
