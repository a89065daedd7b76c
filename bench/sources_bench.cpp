// Knowledge-source extraction beside its reference tools, in the same run:
// - PDF text of a ~50 MiB PDF (many pages of real text, made here) by the worker process against
//   `pdftotext` on the same file;
// - a DOCX body part by the OOXML extraction against `unzip -p | xmllint --stream`;
// - chunking and storing a large text (time and the database file's growth).
// The reference tools run as processes, so their times include start-up, as the worker's does.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/storage/sources/source_repository.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"
#include "sources/source_fixtures.hpp"
#include "sources/source_ingest_internal.hpp"

namespace {

using namespace orbel;

const testing::TempDir& scratch() {
  static const testing::TempDir dir;
  return dir;
}

std::string words(std::size_t n, std::size_t seed) {
  static const char* kWords[] = {"source",    "chunk",  "library", "quarterly", "figures", "report",
                                 "knowledge", "worker", "page",    "section",   "heading", "text"};
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[(i * 7 + seed) % 12];
  }
  return out;
}

// A PDF of about 50 MiB: 5000 pages of 40 lines each, every glyph placed with a TJ array (as
// typesetting tools write it), about 12 MiB of text in all.
const std::string& pdf_path() {
  static const std::string path = [] {
    std::vector<std::vector<std::string>> pages(5000);
    for (std::size_t p = 0; p < pages.size(); ++p) {
      for (std::size_t l = 0; l < 40; ++l) pages[p].push_back(words(9, p * 40 + l));
    }
    std::string pdf = desktop::testing::make_pdf(pages);
    // Spread each line's glyphs with kerning: "(ab) Tj" becomes "[(a) -10 (b) -10 ] TJ".
    std::string spread;
    spread.reserve(pdf.size() * 4);
    std::size_t at = 0;
    while (true) {
      const std::size_t open = pdf.find("\n(", at);
      if (open == std::string::npos) break;
      const std::size_t close = pdf.find(") Tj", open);
      spread.append(pdf, at, open + 1 - at);
      spread += '[';
      for (std::size_t i = open + 2; i < close; ++i) {
        spread += '(';
        spread += pdf[i];
        spread += ") -10 ";
      }
      spread += "] TJ";
      at = close + 4;
    }
    spread.append(pdf, at);
    // The stream lengths changed: let the parser find them by itself (it repairs the xref).
    const std::string file = scratch().path() + "/bench.pdf";
    std::ofstream(file, std::ios::binary) << spread;
    return file;
  }();
  return path;
}

void BM_PdfWorker(benchmark::State& state) {
  const std::string command = std::string(KEZ_ORBEL_EXECUTABLE) +
                              " --kez-orbel-internal-pdf-worker-v1 < " + pdf_path() +
                              " > /dev/null 2>&1";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
}
BENCHMARK(BM_PdfWorker)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PdfToText(benchmark::State& state) {
  const std::string command = "pdftotext " + pdf_path() + " /dev/null 2>/dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
}
BENCHMARK(BM_PdfToText)->Unit(benchmark::kMillisecond)->Iterations(3);

// A DOCX whose body holds about 40 MiB of XML in 100 000 paragraphs.
const std::string& docx_bytes() {
  static const std::string bytes = [] {
    std::string body;
    for (std::size_t i = 0; i < 100'000; ++i) {
      body += desktop::testing::docx_paragraph(words(40, i), i % 50 == 0 ? "Heading1" : "");
    }
    return desktop::testing::make_zip(
        {{"word/document.xml", desktop::testing::docx_document(body)}},
        scratch().path() + "/zip.tmp");
  }();
  return bytes;
}

void BM_DocxExtraction(benchmark::State& state) {
  for (auto _ : state) {
    auto sections = desktop::sources::extract_docx_sections(docx_bytes());
    benchmark::DoNotOptimize(sections);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 40 * 1024 * 1024);
}
BENCHMARK(BM_DocxExtraction)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UnzipXmllintStream(benchmark::State& state) {
  const std::string path = scratch().path() + "/bench.docx";
  std::ofstream(path, std::ios::binary) << docx_bytes();
  const std::string command =
      "unzip -p " + path + " word/document.xml | xmllint --stream --noout - 2>/dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
}
BENCHMARK(BM_UnzipXmllintStream)->Unit(benchmark::kMillisecond)->Iterations(3);

// Chunking 50 MiB of text (the input limit of one file) and storing its chunks; reports the
// database file's growth.
void BM_ChunkAndStore(benchmark::State& state) {
  std::string text;
  for (std::size_t i = 0; text.size() < 50u * 1024 * 1024; ++i) text += words(60, i) + "\n\n";
  const core::SystemClock clock;
  double growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string db = scratch().path() + "/bench-" + core::new_uuid_v7_string() + ".sqlite3";
    auto repository = storage::open_workspace_database(db, false, clock);
    storage::SourceFile file;
    file.id = core::new_uuid_v7_string();
    file.workspace_id = repository->default_workspace_id();
    file.file_name = "big.txt";
    file.media_type = "text/plain";
    file.content_hash = std::string(64, 'a');
    file.local_path = "/bench/big.source";
    file.modified_at = file.created_at = file.updated_at = clock.now();
    (void)storage::insert_pending_source_file(*repository, file);
    struct stat before {};
    ::stat(db.c_str(), &before);
    state.ResumeTiming();
    auto chunks = desktop::sources::extract_source_chunks("big.txt", "", text);
    std::vector<storage::SourceChunk> records;
    for (auto& c : *chunks) {
      storage::SourceChunk r{core::new_uuid_v7_string(),
                             file.id,
                             static_cast<std::int64_t>(c.ordinal),
                             c.heading,
                             c.page_number,
                             std::move(c.text),
                             {}};
      r.content_hash =
          storage::source_chunk_content_hash(r.ordinal, r.heading, r.page_number, r.text);
      records.push_back(std::move(r));
    }
    auto stored = storage::complete_source_parse(
        *repository, file.id, records, storage::SourceExtractionStrategy::ChunkedRetrieval);
    benchmark::DoNotOptimize(stored);
    state.PauseTiming();
    struct stat after {};
    ::stat((db + "-wal").c_str(), &after);
    struct stat main_file {};
    ::stat(db.c_str(), &main_file);
    growth =
        static_cast<double>(main_file.st_size + after.st_size - before.st_size) / (1024 * 1024);
    state.ResumeTiming();
  }
  state.counters["db_growth_MiB"] = growth;
}
BENCHMARK(BM_ChunkAndStore)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
