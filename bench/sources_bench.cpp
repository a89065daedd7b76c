// Knowledge-source extraction beside its reference tools, in the same run:
// - PDF text by the worker process against `pdftotext` on the same file, time and peak resident
//   size of each (goal: the worker within 1.2x of pdftotext's time and 2x its peak): every
//   documentation PDF of the machine, and a PDF of about 48 MiB that qpdf assembles from their
//   real pages (under the worker's 50 MiB input limit);
// - the application's resident size after ten such PDFs parsed one after another through the
//   upload and parse commands (goal: within 1.5x of its size before);
// - a DOCX body part by the OOXML extraction against `unzip -p | xmllint --stream`;
// - chunking and storing a large text (time and the database file's growth).
// The reference tools run as processes, so their times include start-up, as the worker's does.
// Every run checks that what it timed succeeded and stops the benchmark with an error otherwise:
// a refusal is fast, and must never pass for a figure.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/shell/runtime.hpp"
#include "orbel/storage/sources/source_repository.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"
#include "sources/pdf_client_internal.hpp"
#include "sources/pdf_reply_internal.hpp"
#include "sources/source_commands_internal.hpp"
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

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The documentation PDFs of the machine, largest first.
const std::vector<std::string>& documentation_pdfs() {
  static const std::vector<std::string> found = [] {
    std::vector<std::pair<std::uintmax_t, std::string>> sized;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/doc", error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (it->is_regular_file(error) && it->path().extension() == ".pdf") {
        sized.emplace_back(it->file_size(error), it->path().string());
      }
    }
    std::sort(sized.rbegin(), sized.rend());
    std::vector<std::string> paths;
    for (auto& [size, path] : sized) paths.push_back(path);
    return paths;
  }();
  return found;
}

// The large PDF's size: near the worker's 50 MiB input limit, never over it.
constexpr std::uintmax_t kLargePdfLow = 46ull * 1024 * 1024;
constexpr std::uintmax_t kLargePdfHigh = 49ull * 1024 * 1024;

// Real pages, about 48 MiB of them: the documentation PDFs, each copied under its own name so
// that qpdf copies their pages again instead of sharing them, concatenated with their streams
// left uncompressed (as many producers write them; it also keeps the page count within what the
// worker parses inside its wall clock). The number of copies is corrected until the output lies
// between the two bounds. Empty when it cannot be made.
const std::string& large_pdf_path() {
  static const std::string path = [] {
    const auto& sources = documentation_pdfs();
    if (sources.empty() || std::system("qpdf --version >/dev/null 2>&1") != 0) {
      return std::string();
    }
    const std::string out = scratch().path() + "/large.pdf";
    double input_target = 24.0 * 1024 * 1024;  // first guess: uncompressing doubles the bytes
    for (int attempt = 0; attempt < 4; ++attempt) {
      std::string command =
          "qpdf --stream-data=uncompress --object-streams=disable --empty --pages";
      double total = 0;
      for (std::size_t copy = 0; total < input_target; ++copy) {
        const std::string& source = sources[copy % sources.size()];
        const std::string name =
            scratch().path() + "/page-source-" + std::to_string(copy) + ".pdf";
        if (!std::filesystem::exists(name)) std::filesystem::copy_file(source, name);
        command += " '" + name + "'";
        total += static_cast<double>(std::filesystem::file_size(source));
      }
      command += " -- '" + out + "' 2>/dev/null";
      const int status = std::system(command.c_str());
      // qpdf exits 3 for warnings about the inputs, with the output written.
      if (status != 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 3)) return std::string();
      const auto size = static_cast<double>(std::filesystem::file_size(out));
      if (size >= kLargePdfLow && size <= kLargePdfHigh) return out;
      input_target = total * (static_cast<double>(kLargePdfLow + kLargePdfHigh) / 2) / size;
    }
    return std::string();
  }();
  return path;
}

struct ProcessRun {
  bool exited_zero = false;
  double seconds = 0;
  double peak_mib = 0;
  std::string output;
};

// Runs `argv` with standard input from `stdin_path` and standard output caught, on its own;
// the time and the peak resident size are those of the child alone.
ProcessRun run_process(const std::vector<std::string>& argv, const std::string& stdin_path) {
  ProcessRun run;
  const std::string out_path = scratch().path() + "/process-output";
  std::vector<char*> args;
  std::vector<std::string> storage = argv;
  for (std::string& a : storage) args.push_back(a.data());
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open(stdin_path.c_str(), O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || null_fd < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(null_fd, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.exited_zero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run.output = read_file(out_path);
  return run;
}

// The text bytes of a worker reply's pages; an error text when the reply is not pages.
std::expected<std::size_t, std::string> worker_text_bytes(std::string_view reply) {
  auto decoded = desktop::sources::decode_pdf_worker_reply(reply);
  if (!decoded) return std::unexpected(decoded.error());
  if (auto* failed = std::get_if<desktop::sources::PdfWorkerFailed>(&*decoded)) {
    return std::unexpected("worker failed: " + failed->message);
  }
  auto* pages = std::get_if<std::vector<desktop::sources::PdfPageText>>(&*decoded);
  if (pages == nullptr) return std::unexpected(std::string("worker refused the PDF for a limit"));
  std::size_t bytes = 0;
  for (const auto& page : *pages) bytes += page.text.size();
  return bytes;
}

// The PDF of a benchmark argument: 0 the large one, k > 0 the k-th documentation PDF.
std::string pdf_of(benchmark::State& state) {
  const auto index = static_cast<std::size_t>(state.range(0));
  if (index == 0) return large_pdf_path();
  const auto& docs = documentation_pdfs();
  return index <= docs.size() ? docs[index - 1] : std::string();
}

void BM_PdfWorker(benchmark::State& state) {
  const std::string pdf = pdf_of(state);
  if (pdf.empty()) return state.SkipWithError("no such PDF (qpdf missing, or no documentation)");
  if (std::filesystem::file_size(pdf) > desktop::sources::kPdfInputLimit) {
    return state.SkipWithError("the PDF is over the worker's 50 MiB input limit");
  }
  double peak = 0;
  std::size_t text = 0;
  for (auto _ : state) {
    ProcessRun run =
        run_process({KEZ_ORBEL_EXECUTABLE, "--kez-orbel-internal-pdf-worker-v1"}, pdf);
    if (!run.exited_zero) return state.SkipWithError("the worker did not exit with 0");
    auto bytes = worker_text_bytes(run.output);
    if (!bytes) return state.SkipWithError(bytes.error().c_str());
    if (*bytes == 0) return state.SkipWithError("the worker found no text");
    state.SetIterationTime(run.seconds);
    peak = std::max(peak, run.peak_mib);
    text = *bytes;
  }
  state.counters["peak_MiB"] = peak;
  state.counters["text_MiB"] = static_cast<double>(text) / (1024 * 1024);
  state.counters["pdf_MiB"] = static_cast<double>(std::filesystem::file_size(pdf)) / (1024 * 1024);
  state.SetLabel(std::filesystem::path(pdf).filename().string());
}

void BM_PdfToText(benchmark::State& state) {
  const std::string pdf = pdf_of(state);
  if (pdf.empty()) return state.SkipWithError("no such PDF (qpdf missing, or no documentation)");
  double peak = 0;
  std::size_t text = 0;
  for (auto _ : state) {
    ProcessRun run = run_process({"pdftotext", pdf, "-"}, "/dev/null");
    if (!run.exited_zero) return state.SkipWithError("pdftotext did not exit with 0");
    if (run.output.find_first_not_of(" \n\f") == std::string::npos) {
      return state.SkipWithError("pdftotext found no text");
    }
    state.SetIterationTime(run.seconds);
    peak = std::max(peak, run.peak_mib);
    text = run.output.size();
  }
  state.counters["peak_MiB"] = peak;
  state.counters["text_MiB"] = static_cast<double>(text) / (1024 * 1024);
  state.SetLabel(std::filesystem::path(pdf).filename().string());
}

// Argument 0 is the large PDF, 1.. the documentation PDFs (as many as the machine has, up to 4).
void pdf_arguments(benchmark::internal::Benchmark* b) {
  b->Arg(0);
  for (std::size_t i = 1; i <= std::min<std::size_t>(documentation_pdfs().size(), 4); ++i) {
    b->Arg(static_cast<std::int64_t>(i));
  }
}
BENCHMARK(BM_PdfWorker)->Apply(pdf_arguments)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_PdfToText)->Apply(pdf_arguments)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(3);

double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Ten large PDFs uploaded and parsed one after another through the commands, as the application
// runs them; the resident size of this process before the first and after the last.
void BM_AppResidentAfterTenLargePdfs(benchmark::State& state) {
  const std::string pdf = large_pdf_path();
  if (pdf.empty()) return state.SkipWithError("the large PDF could not be made (qpdf missing?)");
  const std::string envelope_path = scratch().path() + "/large.envelope";
  {
    std::ofstream(envelope_path, std::ios::binary) << desktop::testing::envelope(
        R"({"fileName":"large.pdf","mediaType":"application/pdf"})", read_file(pdf));
  }
  const core::SystemClock clock;
  for (auto _ : state) {
    const testing::TempDir profile;
    auto repository =
        storage::open_workspace_database(profile.path() + "/workspace.sqlite3", false, clock);
    if (!repository) return state.SkipWithError("the workspace database could not be opened");
    desktop::sources::AppState app(
        desktop::commands::AppStateParts{std::move(*repository), profile.path() + "/sources"});
    shell::AsyncRuntime runtime{shell::RuntimeOptions{2, 8}};
    desktop::sources::set_pdf_worker_program(KEZ_ORBEL_EXECUTABLE);
    const double before = resident_mib();
    double peak = before;
    for (int i = 0; i < 10; ++i) {
      auto uploaded = desktop::sources::create_source_file(
          app, shell::RawBody{read_file(envelope_path), {}});
      if (!uploaded) return state.SkipWithError(uploaded.error().message.c_str());
      auto parsed = desktop::sources::parse_source_file(app, runtime, uploaded->id);
      if (!parsed) return state.SkipWithError(parsed.error().message.c_str());
      if (parsed->parse_status != storage::SourceParseStatus::Ready) {
        return state.SkipWithError(parsed->parse_error.value_or("the parse failed").c_str());
      }
      peak = std::max(peak, resident_mib());
    }
    const double after = resident_mib();
    // SQLite's own heap, most of it the workspace connection's page cache (64 MiB at most),
    // which the chunks written fill; the rest of the growth is the parses'.
    const double sqlite = static_cast<double>(sqlite3_memory_used()) / (1024 * 1024);
    state.counters["sqlite_heap_MiB"] = sqlite;
    state.counters["after_less_sqlite_over_before"] = (after - sqlite) / before;
    state.counters["before_MiB"] = before;
    state.counters["after_MiB"] = after;
    state.counters["after_over_before"] = after / before;
    state.counters["peak_between_MiB"] = peak;
  }
}
BENCHMARK(BM_AppResidentAfterTenLargePdfs)->Unit(benchmark::kMillisecond)->Iterations(1);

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
    if (!sections) {
      const std::string message = desktop::sources::source_ingest_error_message(sections.error());
      return state.SkipWithError(message.c_str());
    }
    if (sections->empty()) return state.SkipWithError("no sections");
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
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) return state.SkipWithError("unzip | xmllint failed");
  }
}
BENCHMARK(BM_UnzipXmllintStream)->Unit(benchmark::kMillisecond)->Iterations(3);

// Chunking 50 MiB of text (the input limit of one file) and storing its chunks; reports the
// database file's growth.
void BM_ChunkAndStore(benchmark::State& state) {
  // As much text as one file may hold, never a line more (the extraction would refuse it).
  std::string text;
  for (std::size_t i = 0;; ++i) {
    const std::string paragraph = words(60, i) + "\n\n";
    if (text.size() + paragraph.size() > desktop::sources::kSourceInputLimit) break;
    text += paragraph;
  }
  const core::SystemClock clock;
  double growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string db = scratch().path() + "/bench-" + core::new_uuid_v7_string() + ".sqlite3";
    auto repository = storage::open_workspace_database(db, false, clock);
    if (!repository) return state.SkipWithError("the workspace database could not be opened");
    storage::SourceFile file;
    file.id = core::new_uuid_v7_string();
    file.workspace_id = repository->default_workspace_id();
    file.file_name = "big.txt";
    file.media_type = "text/plain";
    file.content_hash = std::string(64, 'a');
    file.local_path = "/bench/big.source";
    file.modified_at = file.created_at = file.updated_at = clock.now();
    if (auto inserted = storage::insert_pending_source_file(*repository, file); !inserted) {
      return state.SkipWithError(inserted.error().to_string().c_str());
    }
    struct stat before {};
    ::stat(db.c_str(), &before);
    state.ResumeTiming();
    auto chunks = desktop::sources::extract_source_chunks("big.txt", "", text);
    if (!chunks) {
      const std::string message = desktop::sources::source_ingest_error_message(chunks.error());
      return state.SkipWithError(message.c_str());
    }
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
    if (!stored) return state.SkipWithError(stored.error().to_string().c_str());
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
