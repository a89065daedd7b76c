// Workspace search (`search_workspace_entries`, limit 30) over text that repeats: long runs of
// one character or of a two-character pair, in a block, inside ordinary text, in a title and in
// a source chunk, beside selective queries over the same workspace (10k documents of 50 blocks
// of Chinese and Latin words).
//
// For every run size (10k and 100k characters, and 1 MiB: the largest block the store takes,
// which is 349,525 characters of a three-byte CJK character) the run documents are added, every
// shape is searched with its run's unit typed 1 to 4 characters long and the selective queries
// are timed in that state, then the run documents are removed again. After the runs a table
// gives, per shape and query, the time at each size, the growth from one size to the next
// beside the growth of the run, the longest excerpt answered and the time against the
// selective full-text query, and for the full-text queries at the largest size the floor: FTS5's
// own matching and bm25 of the same query, which any ranked search pays. Times are the searching
// thread's CPU time: on a machine shared with other work, wall time grows with the others' load and
// CPU time much less.
//
// ORBEL_SEARCH_RUNS_SIZES (e.g. "10000,30000") replaces the sizes; ORBEL_SEARCH_RUNS_DB keeps
// the corpus database at that path for later runs (the run documents never stay in it).

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "orbel/core/base/text.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/search.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace {

using orbel::storage::Connection;
using orbel::storage::DocumentRepository;

constexpr int kDocuments = 10'000;
constexpr int kBlocksPerDocument = 50;
constexpr std::size_t kMaxBlockBytes = 1 << 20;

// ---------------------------------------------------------------------------------------------
// The ordinary corpus: blocks of about a dozen words drawn by a Zipf law from a Chinese and a
// Latin vocabulary, with one selective word planted in about 600 blocks and one two-character
// word in about 200 titles.

class Corpus {
 public:
  Corpus() : random_(20250301) {
    const std::u32string han =
        U"的一是不了人我在有他这中大来上国个到说们为子和你地出道也时年得就那要下以生会自着去之过"
        U"家学对可她里后小么心多天而能好都然没日于起还发成事只作当想看文无开手十用主行方又如前所本"
        U"见经头面公同三已老从动两长知民样现分将外但身些与高意进把法此实回二理美点月明其种声全工己";
    std::uniform_int_distribution<std::size_t> pick(0, han.size() - 1);
    std::uniform_int_distribution<int> length(2, 4);
    for (int i = 0; i < 6000; ++i) {
      std::string word;
      for (int n = length(random_); n > 0; --n) append_utf8(word, han[pick(random_)]);
      words_.push_back(word);
    }
    const char* syllables[] = {"ka",  "lo",  "mi",  "ren", "sta", "tor", "vel",
                               "qui", "zan", "po",  "der", "fin", "gal", "hu",
                               "jes", "nor", "wix", "bra", "cle", "dun"};
    std::uniform_int_distribution<int> syllable(0, 19);
    std::uniform_int_distribution<int> syllable_count(2, 4);
    for (int i = 0; i < 6000; ++i) {
      std::string word;
      for (int n = syllable_count(random_); n > 0; --n) word += syllables[syllable(random_)];
      words_.push_back(word);
    }
    std::shuffle(words_.begin(), words_.end(), random_);
    std::vector<double> weights;
    for (std::size_t rank = 1; rank <= words_.size(); ++rank) {
      weights.push_back(1.0 / static_cast<double>(rank));
    }
    zipf_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }

  std::string words(int low, int high) {
    std::uniform_int_distribution<int> count(low, high);
    std::string text;
    for (int n = count(random_); n > 0; --n) {
      if (!text.empty()) text += ' ';
      text += words_[zipf_(random_)];
    }
    return text;
  }

  std::string block() {
    std::string text = words(8, 16);
    if (unit_(random_) < 0.0012) text += " 量子纠缠";
    return text;
  }

  std::string title() {
    std::string text = words(2, 5);
    if (unit_(random_) < 0.02) text += " 月报";
    return text;
  }

 private:
  static void append_utf8(std::string& out, char32_t c) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }

  std::mt19937_64 random_;
  std::uniform_real_distribution<double> unit_{0.0, 1.0};
  std::vector<std::string> words_;
  std::discrete_distribution<std::size_t> zipf_;
};

bool report(const std::expected<void, orbel::storage::SqliteError>& done, const char* what) {
  if (!done) std::fprintf(stderr, "%s: %s\n", what, done.error().to_string().c_str());
  return done.has_value();
}

double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::string stamp_of(int second) {
  return orbel::core::format_rfc3339_nanos(
      *orbel::core::Timestamp::from_unix(1'740'787'200 + second, 0));
}

constexpr std::string_view kInsertDocument =
    "INSERT INTO documents (id, workspace_id, title, revision, status_json, is_favorite, "
    "is_inbox, created_at, updated_at) VALUES (?1, ?2, ?3, 1, '\"active\"', 0, 0, ?4, ?4)";
constexpr std::string_view kInsertBlock =
    "INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, "
    "content_hash, version, created_at, updated_at) VALUES (?1, ?2, ?3, '\"paragraph\"', ?4, "
    "'{}', printf('%.64d', 0), 1, ?5, ?5)";

// Fills the default workspace through plain inserts; the schema's triggers fill both indexes.
bool fill(DocumentRepository& repository) {
  Connection& conn = repository.connection();
  Corpus corpus;
  auto transaction = conn.transaction(orbel::storage::TransactionMode::Immediate);
  if (!transaction) return false;
  for (int d = 0; d < kDocuments; ++d) {
    const std::string id = "doc-" + std::to_string(100'000 + d).substr(1);
    const std::string stamp = stamp_of(d);
    if (!conn.execute(kInsertDocument,
                      {id, repository.default_workspace_id(), corpus.title(), stamp})) {
      return false;
    }
    for (int b = 0; b < kBlocksPerDocument; ++b) {
      const std::string block_id = id + "-b" + std::to_string(100 + b).substr(1);
      if (!conn.execute(kInsertBlock, {block_id, id, b, corpus.block(), stamp})) return false;
    }
  }
  return transaction->commit().has_value();
}

// ---------------------------------------------------------------------------------------------
// The run shapes

enum class Place { Block, InsideText, Title, SourceChunk };

struct Shape {
  std::string name;
  std::string unit;  // what repeats; the queries are it typed 1 to 4 characters long
  Place place;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"latin_z", "z", Place::Block},  {"cjk_ha", "哈", Place::Block},
      {"dash", "-", Place::Block},     {"equals", "=", Place::Block},
      {"pair_ab", "ab", Place::Block}, {"inside_text_w", "w", Place::InsideText},
      {"title_q", "q", Place::Title},  {"chunk_dots", ".", Place::SourceChunk},
  };
  return all;
}

// The unit's characters repeated to `chars` characters, at most kMaxBlockBytes bytes.
std::string run_of(const std::string& unit, std::size_t chars) {
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < unit.size();) {
    const std::size_t length = orbel::core::decode_utf8_at(unit, i)->length;
    pieces.push_back(unit.substr(i, length));
    i += length;
  }
  std::string run;
  for (std::size_t i = 0; i < chars; ++i) {
    const std::string& piece = pieces[i % pieces.size()];
    if (run.size() + piece.size() > kMaxBlockBytes) break;
    run += piece;
  }
  return run;
}

std::string query_of(const Shape& shape, std::size_t chars) { return run_of(shape.unit, chars); }

struct State {
  std::optional<orbel::testing::TempDir> dir;
  std::string path;
  std::optional<DocumentRepository> repository;
  std::size_t present = 0;  // the run size whose documents are in the workspace, 0 none
};

State& state() {
  static State s;
  return s;
}

bool open_database() {
  State& s = state();
  const char* keep = std::getenv("ORBEL_SEARCH_RUNS_DB");
  bool exists = false;
  if (keep != nullptr && *keep != '\0') {
    s.path = std::filesystem::absolute(keep).string();
    exists = std::filesystem::exists(s.path);
  } else {
    s.dir.emplace("orbel-search-runs-bench");
    s.path = *s.dir / "workspace.sqlite3";
  }
  orbel::core::SystemClock clock;
  auto opened = orbel::storage::open_workspace_database(s.path, false, clock);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().to_string().c_str());
    return false;
  }
  s.repository.emplace(std::move(*opened));
  if (!exists) {
    std::fprintf(stderr, "building %d documents of %d blocks ...\n", kDocuments,
                 kBlocksPerDocument);
    const auto start = std::chrono::steady_clock::now();
    if (!fill(*s.repository)) return false;
    std::fprintf(stderr, "built in %.1f s\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return true;
}

constexpr std::string_view kRemoveRuns = R"sql(
DELETE FROM blocks WHERE document_id LIKE 'run-%';
DELETE FROM documents WHERE id LIKE 'run-%';
DELETE FROM source_chunks WHERE source_file_id LIKE 'run-%';
DELETE FROM source_files WHERE source_file_id LIKE 'run-%';
)sql";

// The run documents of every shape at `chars` characters, newest in the workspace.
bool add_runs(std::size_t chars) {
  DocumentRepository& repository = *state().repository;
  Connection& conn = repository.connection();
  const std::string workspace = repository.default_workspace_id();
  Corpus corpus;
  auto transaction = conn.transaction(orbel::storage::TransactionMode::Immediate);
  if (!transaction) return false;
  int second = kDocuments + 10;
  for (const Shape& shape : shapes()) {
    const std::string id = "run-" + shape.name;
    const std::string stamp = stamp_of(second++);
    const std::string run = run_of(shape.unit, chars);
    if (shape.place == Place::SourceChunk) {
      if (!conn.execute(
              "INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, "
              "format, byte_size, content_hash, modified_at, lifecycle, parse_status, "
              "local_path, created_at, updated_at) VALUES (?1, ?2, 'contents.pdf', "
              "'application/pdf', 'pdf', 1, printf('%.64d', 0), ?3, 'workspace_knowledge', "
              "'pending', ?1, ?3, ?3)",
              {id, workspace, stamp}) ||
          !conn.execute("INSERT INTO source_chunks (chunk_id, source_file_id, ordinal, heading, "
                        "page_number, text, content_hash) VALUES (?1 || '-c', ?1, 0, NULL, 2, "
                        "?2, printf('%.64d', 0))",
                        {id, run})) {
        return false;
      }
      continue;
    }
    const std::string title = shape.place == Place::Title ? run : corpus.title();
    if (!conn.execute(kInsertDocument, {id, workspace, title, stamp})) return false;
    std::vector<std::string> blocks = {corpus.block(), corpus.block()};
    if (shape.place == Place::Block) blocks.push_back(run);
    if (shape.place == Place::InsideText) {
      blocks.push_back(corpus.words(20, 30) + " " + run + " " + corpus.words(20, 30));
    }
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      if (!conn.execute(kInsertBlock, {id + "-b" + std::to_string(b), id, static_cast<int>(b),
                                       blocks[b], stamp})) {
        return false;
      }
    }
  }
  return transaction->commit().has_value();
}

bool ensure_runs(std::size_t chars) {
  State& s = state();
  if (s.present == chars) return true;
  if (!report(s.repository->connection().exec(kRemoveRuns), "remove runs")) return false;
  s.present = 0;
  if (chars == 0) return true;
  const auto start = std::chrono::steady_clock::now();
  if (!add_runs(chars)) return false;
  std::fprintf(stderr, "runs of %zu characters added in %.1f s\n", chars,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  s.present = chars;
  return true;
}

// ---------------------------------------------------------------------------------------------
// The searches

struct Figure {
  double seconds = 0;       // mean CPU time per search
  std::size_t excerpt = 0;  // the longest excerpt, in characters
  bool found = false;       // a hit of the run's document or file
};

// Keyed by size, then by "shape/length" or the selective query's name.
std::map<std::size_t, std::map<std::string, Figure>> g_figures;

void search(benchmark::State& bench, std::size_t size, std::string key, std::string query,
            std::string run_id) {
  if (!ensure_runs(size)) {
    bench.SkipWithError("could not add the run documents");
    return;
  }
  DocumentRepository& repository = *state().repository;
  Figure figure;
  std::int64_t count = 0;
  const double start = thread_seconds();
  for (auto _ : bench) {
    auto hits = orbel::storage::search_workspace_entries(
        repository, repository.default_workspace_id(), query, std::nullopt);
    if (!hits) {
      bench.SkipWithError(hits.error().to_string().c_str());
      return;
    }
    ++count;
    figure.excerpt = 0;
    figure.found = run_id.empty();
    for (const auto& hit : *hits) {
      figure.excerpt = std::max(figure.excerpt, orbel::core::utf8_scalar_count(hit.excerpt));
      if (hit.document_id == run_id || hit.source_file_id == run_id) figure.found = true;
    }
  }
  figure.seconds =
      (thread_seconds() - start) / static_cast<double>(std::max<std::int64_t>(count, 1));
  bench.counters["excerpt_chars"] = static_cast<double>(figure.excerpt);
  bench.counters["found"] = figure.found ? 1 : 0;
  g_figures[size][key] = figure;
}

// What any ranked full-text search of `query` pays before its hits are grouped and cut: FTS5
// matching the title and the body expressions and computing bm25 for every match.
std::map<std::size_t, std::map<std::string, double>> g_floor;  // CPU seconds

void full_text_floor(benchmark::State& bench, std::size_t size, std::string key,
                     std::string query) {
  if (!ensure_runs(size)) {
    bench.SkipWithError("could not add the run documents");
    return;
  }
  Connection& conn = state().repository->connection();
  const std::string phrase = "(\"" + query + "\")";  // the units hold no quotation mark
  std::int64_t count = 0;
  const double start = thread_seconds();
  for (auto _ : bench) {
    for (const std::string& expression : {"title : " + phrase, "body : " + phrase}) {
      auto rows = conn.query_all(
          "SELECT rowid, bm25(workspace_search, 0.0, 0.0, 0.0, 0.0, 4.0, 1.0, 0.0, 0.0) "
          "FROM workspace_search WHERE workspace_search MATCH ?1",
          {expression}, [](const orbel::storage::Row& row) { return row.column_i64(0); });
      if (!rows) {
        bench.SkipWithError(rows.error().to_string().c_str());
        return;
      }
    }
    ++count;
  }
  g_floor[size][key] =
      (thread_seconds() - start) / static_cast<double>(std::max<std::int64_t>(count, 1));
}

struct Selective {
  std::string name;
  std::string query;
};

const std::vector<Selective>& selective_queries() {
  static const std::vector<Selective> all = {{"selective_fts", "量子纠缠"},
                                             {"selective_like", "月报"}};
  return all;
}

std::vector<std::size_t> sizes() {
  std::vector<std::size_t> out;
  if (const char* text = std::getenv("ORBEL_SEARCH_RUNS_SIZES"); text != nullptr && *text) {
    std::string rest = text;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      out.push_back(std::stoull(rest.substr(0, comma)));
      rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
    return out;
  }
  return {10'000, 100'000, kMaxBlockBytes};
}

void print_table(const std::vector<std::size_t>& all_sizes) {
  std::printf(
      "\nsearch_workspace_entries over runs (mean CPU ms per search; growth: time ratio "
      "between neighbouring sizes, run ratio in brackets; excerpt: longest, in "
      "characters; x_sel: the largest size against selective_fts there)\n");
  std::printf("%-18s", "shape/query chars");
  for (std::size_t size : all_sizes) std::printf(" %10zu", size);
  for (std::size_t i = 1; i < all_sizes.size(); ++i) std::printf(" %14s", "growth");
  std::printf(" %9s %6s %6s %9s %7s\n", "excerpt", "found", "x_sel", "floor", "x_floor");
  double worst = 0;
  std::string worst_key;
  const std::size_t largest = all_sizes.back();
  for (const Shape& shape : shapes()) {
    for (std::size_t length = 1; length <= 4; ++length) {
      const std::string key = shape.name + "/" + std::to_string(length);
      std::printf("%-18s", key.c_str());
      for (std::size_t size : all_sizes) {
        auto it = g_figures[size].find(key);
        if (it == g_figures[size].end()) {
          std::printf(" %10s", "-");
        } else {
          std::printf(" %10.3f", it->second.seconds * 1e3);
        }
      }
      std::size_t excerpt = 0;
      bool found = true;
      for (std::size_t i = 0; i < all_sizes.size(); ++i) {
        auto it = g_figures[all_sizes[i]].find(key);
        if (it == g_figures[all_sizes[i]].end()) continue;
        excerpt = std::max(excerpt, it->second.excerpt);
        found = found && it->second.found;
        if (i == 0) continue;
        auto before = g_figures[all_sizes[i - 1]].find(key);
        if (before == g_figures[all_sizes[i - 1]].end()) continue;
        const double runs = static_cast<double>(run_of(shape.unit, all_sizes[i]).size()) /
                            static_cast<double>(run_of(shape.unit, all_sizes[i - 1]).size());
        std::printf(" %6.1f [%5.1f]", it->second.seconds / before->second.seconds, runs);
      }
      const auto biggest = g_figures[largest].find(key);
      const auto select = g_figures[largest].find("selective_fts");
      double x = 0;
      if (biggest != g_figures[largest].end() && select != g_figures[largest].end()) {
        x = biggest->second.seconds / select->second.seconds;
        if (x > worst) {
          worst = x;
          worst_key = key;
        }
      }
      std::printf(" %9zu %6s %6.1f", excerpt, found ? "yes" : "NO", x);
      const auto floor = g_floor[largest].find(key);
      if (floor == g_floor[largest].end() || biggest == g_figures[largest].end()) {
        std::printf(" %9s %7s\n", "-", "-");
      } else {
        std::printf(" %9.3f %7.2f\n", floor->second * 1e3, biggest->second.seconds / floor->second);
      }
    }
  }
  for (const Selective& s : selective_queries()) {
    std::printf("%-18s", s.name.c_str());
    for (std::size_t size : all_sizes) {
      auto it = g_figures[size].find(s.name);
      std::printf(" %10.3f", it == g_figures[size].end() ? 0.0 : it->second.seconds * 1e3);
    }
    std::printf("\n");
  }
  std::printf("worst at %zu against selective_fts: %s, %.1fx\n", largest, worst_key.c_str(), worst);
  std::printf(
      "(floor: FTS5 matching the title and body expressions with bm25, nothing else; "
      "x_floor: the search against it)\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!open_database()) return 1;
  const std::vector<std::size_t> all_sizes = sizes();
  for (std::size_t size : all_sizes) {
    const std::string prefix = std::to_string(size) + "/";
    for (const Selective& s : selective_queries()) {
      benchmark::RegisterBenchmark((prefix + s.name).c_str(), search, size, s.name, s.query, "")
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.5);
    }
    for (const Shape& shape : shapes()) {
      for (std::size_t length = 1; length <= 4; ++length) {
        const std::string key = shape.name + "/" + std::to_string(length);
        benchmark::RegisterBenchmark((prefix + key).c_str(), search, size, key,
                                     query_of(shape, length), "run-" + shape.name)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.5);
        if (length >= orbel::storage::kMinFullTextTermChars && size == all_sizes.back()) {
          benchmark::RegisterBenchmark((prefix + "floor/" + key).c_str(), full_text_floor, size,
                                       key, query_of(shape, length))
              ->Unit(benchmark::kMillisecond)
              ->MinTime(0.5);
        }
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  print_table(all_sizes);
  benchmark::Shutdown();
  ensure_runs(0);
  State& s = state();
  s.repository.reset();
  s.dir.reset();
  return 0;
}
