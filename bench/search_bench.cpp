// Workspace search (`search_workspace_entries`) over 10k documents of 50 blocks of Chinese and
// Latin text, against FTS5 queries run by the `sqlite3` command on the same file in the same
// run:
// - "bare": the full-text query alone, the title and the body matches ranked by bm25, the best
//   30 rowids (what any ranked search over these matches costs);
// - "statement": the search as one statement (`full_text_search_statement`: the same hits, with
//   every matching row's stored columns and snippet made before grouping).
// After the runs a table gives, per query, the number of index rows its terms match, our median
// latency, sqlite3's time per query and the ratios ours / sqlite3.
//
// sqlite3 runs as a process that reads a script; to leave out its start-up and the loading of
// the schema, its time per query is the slope between a script with the query once and one with
// it 1 + K times (each run three times, medians taken). It prepares the query anew each time,
// with the values written into the text as literals; we bind them to cached statements. The
// machine's load can change from one second to the next, so the ratio comes from rounds that
// alternate between our median and sqlite3's slope, the median of five rounds' ratios.
//
// Queries with a term of one or two characters take the LIKE path, which the gram index answers;
// beside each, the scan of every row it replaced (`LikePlan::Scan`), and a second table puts
// them against the selective trigram query. For a query with at most 4,000 gram candidates, whose
// answer ranks every candidate by its updated_at (newest first), a "floor" row times what that
// ranking cannot do without: reading the stored row of every candidate, nothing else (the
// updated_at is kept in the row only). Queries with more candidates walk the newest groups
// instead, which needs no candidate list.
//
// The database is built once per run in a temporary directory (a minute or two). Set
// ORBEL_SEARCH_BENCH_DB to a path to keep it there and reuse it in later runs. Set
// ORBEL_SEARCH_BENCH_FILL to print the gram index's size and time its one-pass fill first.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

extern char** environ;

namespace {

using orbel::storage::Connection;
using orbel::storage::DocumentRepository;

constexpr int kDocuments = 10'000;
constexpr int kBlocksPerDocument = 50;

// ---------------------------------------------------------------------------------------------
// The corpus: blocks of about a dozen words drawn by a Zipf law from a Chinese and a Latin
// vocabulary, with a few words planted at chosen rates so that queries of known selectivity
// exist.

struct Planted {
  std::string word;
  double rate;        // share of blocks that carry it
  double title_rate;  // share of titles that carry it
};

const std::vector<Planted>& planted() {
  static const std::vector<Planted> words = {
      {"数据库", 0.23, 0},       // common in blocks: about 115k
      {"量子纠缠", 0.0012, 0},   // selective: about 600 blocks
      {"zephyrine", 0.0008, 0},  // selective: about 400 blocks
      {"项目组", 0.10, 0},       // three terms of 10% each, co-occurring in about 0.1%
      {"timeline", 0.10, 0},    {"评审会", 0.10, 0},
      {"周报告", 0.20, 0.30},  // common in titles and blocks alike
      {"鑫", 0.0005, 0},       // one rare character: about 250 blocks
      {"月报", 0, 0.02},       // two characters in about 200 titles, no block
  };
  return words;
}

// Sixteen words planted together, as one sentence, in this share of the blocks.
const std::vector<std::string>& sixteen_words() {
  static const std::vector<std::string> words = {
      "季度总结", "roadmap", "里程碑",   "budget",   "风险评估", "milestone", "交付物", "sprint",
      "验收标准", "backlog", "利益相关", "forecast", "资源分配", "velocity",  "复盘会", "retro"};
  return words;
}
constexpr double kSixteenRate = 0.0004;  // about 200 blocks

class Corpus {
 public:
  Corpus() : random_(20250301) {
    const std::u32string han =
        U"的一是不了人我在有他这中大来上国个到说们为子和你地出道也时年得就那要下以生会自着去之过"
        U"家学对可她里后小么心多天而能好都然没日于起还发成事只作当想看文无开手十用主行方又如前所本"
        U"见经头面公同三已老从动两长知民样现分将外但身些与高意进把法此实回二理美点月明其种声全工己"
        U"话儿者向情部正名定女问力机给等几很业最间新什打便位因重被走电四第门相次东政海口使教西再平"
        U"真听世气信北少关并内加化由却代军产入先山五太水万市眼体别处总才场师书比住员九笑性通目华报";
    std::vector<std::u32string> chinese;
    std::uniform_int_distribution<std::size_t> pick(0, han.size() - 1);
    std::uniform_int_distribution<int> length(2, 4);
    for (int i = 0; i < 6000; ++i) {
      std::u32string word;
      for (int n = length(random_); n > 0; --n) word.push_back(han[pick(random_)]);
      chinese.push_back(word);
    }
    for (const auto& word : chinese) words_.push_back(utf8(word));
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

  std::string block() {
    std::uniform_int_distribution<int> count(8, 16);
    std::string text;
    for (int n = count(random_); n > 0; --n) {
      if (!text.empty()) text += ' ';
      text += words_[zipf_(random_)];
    }
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const Planted& p : planted()) {
      if (unit(random_) < p.rate) text += " " + p.word;
    }
    if (unit(random_) < kSixteenRate) {
      for (const std::string& word : sixteen_words()) text += " " + word;
    }
    return text;
  }

  std::string title() {
    std::uniform_int_distribution<int> count(2, 5);
    std::string text;
    for (int n = count(random_); n > 0; --n) {
      if (!text.empty()) text += ' ';
      text += words_[zipf_(random_)];
    }
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const Planted& p : planted()) {
      if (unit(random_) < p.title_rate) text += " " + p.word;
    }
    return text;
  }

 private:
  static std::string utf8(const std::u32string& text) {
    std::string out;
    for (char32_t c : text) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
  }

  std::mt19937_64 random_;
  std::vector<std::string> words_;
  std::discrete_distribution<std::size_t> zipf_;
};

bool check(const std::expected<void, orbel::storage::SqliteError>& done, const char* what) {
  if (!done) std::fprintf(stderr, "%s: %s\n", what, done.error().to_string().c_str());
  return done.has_value();
}

// Fills the default workspace with the corpus through plain inserts; the schema's triggers fill
// the full-text index, as they do for every write.
bool fill(DocumentRepository& repository) {
  Connection& conn = repository.connection();
  Corpus corpus;
  auto transaction = conn.transaction(orbel::storage::TransactionMode::Immediate);
  if (!transaction) return false;
  auto document = conn.prepare(
      "INSERT INTO documents (id, workspace_id, title, revision, status_json, is_favorite, "
      "is_inbox, created_at, updated_at) VALUES (?1, ?2, ?3, 1, '\"active\"', 0, 0, ?4, ?4)");
  auto block = conn.prepare(
      "INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, "
      "content_hash, version, created_at, updated_at) VALUES (?1, ?2, ?3, '\"paragraph\"', ?4, "
      "'{}', ?5, 1, ?6, ?6)");
  if (!document || !block) return false;
  const std::string hash(64, '0');
  for (int d = 0; d < kDocuments; ++d) {
    const std::string number = std::to_string(100'000 + d);  // fixed width: ids sort by number
    const std::string id = "doc-" + number.substr(1);
    const auto stamp =
        orbel::core::format_rfc3339_nanos(*orbel::core::Timestamp::from_unix(1'740'787'200 + d, 0));
    if (!check(document->bind_all({id, repository.default_workspace_id(), corpus.title(), stamp}),
               "bind") ||
        !document->execute()) {
      return false;
    }
    for (int b = 0; b < kBlocksPerDocument; ++b) {
      const std::string block_id = id + "-b" + std::to_string(100 + b).substr(1);
      if (!check(block->bind_all({block_id, id, b, corpus.block(), hash, stamp}), "bind") ||
          !block->execute()) {
        return false;
      }
    }
  }
  return transaction->commit().has_value();
}

// ---------------------------------------------------------------------------------------------
// The database and the queries

struct Query {
  std::string name;
  std::string text;
};

const std::vector<Query>& queries() {
  static const std::vector<Query> all = [] {
    std::string sixteen;
    for (const std::string& word : sixteen_words()) sixteen += word + " ";
    return std::vector<Query>{
        {"1term_selective_zh", "量子纠缠"},
        {"1term_selective_latin", "zephyrine"},
        {"1term_common_zh", "数据库"},
        {"1term_common_in_titles", "周报告"},
        {"3terms", "项目组 timeline 评审会"},
        {"16terms", sixteen},
        {"like_short_term", "量子 纠缠"},
        // Terms of one and two characters (the LIKE path, answered from the gram index).
        {"short_1char_rare", "鑫"},
        {"short_1char_common", "的"},
        {"short_2chars_rare", "量子"},
        {"short_2chars_common", "数据"},
        {"short_2chars_in_titles", "月报"},
        {"short_2chars_titles_and_blocks", "周报"},
        {"short_with_long_term", "量子纠缠 子"},
    };
  }();
  return all;
}

struct State {
  std::optional<orbel::testing::TempDir> dir;  // a temporary directory, unless a kept one
  std::string path;
  std::optional<DocumentRepository> repository;
  std::string sqlite3;
};

State& state() {
  static State s;
  return s;
}

bool open_database() {
  State& s = state();
  const char* keep = std::getenv("ORBEL_SEARCH_BENCH_DB");
  bool exists = false;
  if (keep != nullptr && *keep != '\0') {
    s.path = std::filesystem::absolute(keep).string();
    exists = std::filesystem::exists(s.path);
  } else {
    s.dir.emplace("orbel-search-bench");
    s.path = *s.dir / "workspace.sqlite3";
  }
  orbel::core::SystemClock clock;
  const auto open_start = std::chrono::steady_clock::now();
  auto opened = orbel::storage::open_workspace_database(s.path, false, clock);
  // A kept file made by an earlier build is migrated here (the gram index filled in one pass).
  std::fprintf(
      stderr, "opened %s in %.1f s\n", s.path.c_str(),
      std::chrono::duration<double>(std::chrono::steady_clock::now() - open_start).count());
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().to_string().c_str());
    return false;
  }
  s.repository.emplace(std::move(*opened));
  if (!exists) {
    std::fprintf(stderr, "building %d documents of %d blocks in %s ...\n", kDocuments,
                 kBlocksPerDocument, s.path.c_str());
    const auto start = std::chrono::steady_clock::now();
    if (!fill(*s.repository)) return false;
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    std::fprintf(stderr, "built in %.1f s\n", took.count());
  }
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const std::string candidate = std::string(dir) + "/sqlite3";
    if (access(candidate.c_str(), X_OK) == 0) s.sqlite3 = candidate;
  }
  return true;
}

enum class Reference { Bare, Statement };

// The query sqlite3 runs for `query`, with its values as literals. Empty for a query that takes
// the LIKE path.
std::string reference_sql(const std::string& query, Reference reference) {
  auto terms = orbel::storage::split_search_terms(query);
  std::string joined;
  for (auto term : terms) {
    if (orbel::core::utf8_scalar_count(term) < 3) return {};
    if (!joined.empty()) joined += " AND ";
    joined += "\"" + std::string(term) + "\"";  // the planted words hold no quotation mark
  }
  auto literal = [](const std::string& text) {
    std::string out = "'";
    for (char c : text) {
      if (c == '\'') out += '\'';
      out += c;
    }
    return out + "'";
  };
  const std::string values[] = {literal("title : (" + joined + ")"),
                                literal("body : (" + joined + ")"),
                                literal(state().repository->default_workspace_id()), "30"};
  std::string sql =
      reference == Reference::Statement
          ? orbel::storage::full_text_search_statement(false)
          : "SELECT rowid, score FROM (SELECT rowid, bm25(workspace_search, 0.0, 0.0, 0.0, 0.0, "
            "4.0, 1.0, 0.0, 0.0) AS score FROM workspace_search WHERE workspace_search MATCH ?1 "
            "UNION ALL SELECT rowid, bm25(workspace_search, 0.0, 0.0, 0.0, 0.0, 4.0, 1.0, 0.0, "
            "0.0) FROM workspace_search WHERE workspace_search MATCH ?2) ORDER BY score LIMIT ?4";
  // sqlite3 lacks the search's own excerpt function; its snippet() chooses the same excerpts of
  // this corpus, at the cost the search used to pay.
  for (const char* column : {"4", "5"}) {
    const std::string ours = std::string("workspace_excerpt(workspace_search, ") + column + ", ";
    const std::string stock = std::string("snippet(workspace_search, ") + column + ", '', '', ";
    for (std::size_t at = sql.find(ours); at != std::string::npos; at = sql.find(ours)) {
      sql.replace(at, ours.size(), stock);
    }
  }
  for (int i = 4; i >= 1; --i) {
    const std::string marker = "?" + std::to_string(i);
    for (std::size_t at = sql.find(marker); at != std::string::npos; at = sql.find(marker)) {
      sql.replace(at, marker.size(), values[i - 1]);
    }
  }
  return sql;
}

// ---------------------------------------------------------------------------------------------
// The two sides

std::map<std::string, double> g_ours_median;  // seconds
std::map<std::string, std::int64_t> g_matches;

void search(benchmark::State& bench, const Query& query) {
  DocumentRepository& repository = *state().repository;
  std::vector<double> samples;
  std::size_t hits = 0;
  for (auto _ : bench) {
    const auto start = std::chrono::steady_clock::now();
    auto result = orbel::storage::search_workspace_entries(
        repository, repository.default_workspace_id(), query.text, std::nullopt);
    samples.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!result) {
      bench.SkipWithError(result.error().to_string().c_str());
      return;
    }
    hits = result->size();
  }
  std::sort(samples.begin(), samples.end());
  const double median = samples[samples.size() / 2];
  g_ours_median[query.name] = median;
  bench.counters["hits"] = static_cast<double>(hits);
  bench.counters["median_ms"] = median * 1e3;
}

// The LIKE path as it ran before the gram index: the scan of every index row of the workspace
// (LikePlan::Scan), for the queries that take that path.
std::map<std::string, double> g_scan_median;  // seconds

void like_scan(benchmark::State& bench, const Query& query) {
  DocumentRepository& repository = *state().repository;
  std::vector<double> samples;
  for (auto _ : bench) {
    const auto start = std::chrono::steady_clock::now();
    // Without the search's time limit: the scan of every row is the slow reference.
    auto result = orbel::storage::search_workspace_index(
        repository, repository.default_workspace_id(), query.text, std::nullopt, false,
        orbel::storage::LikePlan::Scan, -1);
    samples.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!result) {
      bench.SkipWithError(result.error().to_string().c_str());
      return;
    }
  }
  std::sort(samples.begin(), samples.end());
  g_scan_median[query.name] = samples[samples.size() / 2];
  bench.counters["median_ms"] = g_scan_median[query.name] * 1e3;
}

// The gram candidates of the queries whose plan ranks them all (at most 4,000), and the read of
// their stored rows alone.
constexpr std::int64_t kRankedCandidates = 4000;
std::map<std::string, std::int64_t> g_candidates;
std::map<std::string, double> g_floor_median;  // seconds

std::optional<std::string> gram_expression_of(const Query& query) {
  const auto terms = orbel::storage::split_search_terms(query.text);
  return orbel::storage::search_gram_expression(terms);
}

std::int64_t count_candidates(const Query& query) {
  const auto grams = gram_expression_of(query);
  if (!grams) return -1;
  auto n = state().repository->connection().query_one(
      "SELECT count(*) FROM workspace_search_grams WHERE workspace_search_grams MATCH ?1", {*grams},
      [](const orbel::storage::Row& row) { return row.column_i64(0); });
  return n ? *n : -1;
}

void candidate_rows(benchmark::State& bench, const Query& query) {
  Connection& conn = state().repository->connection();
  const std::string grams = *gram_expression_of(query);
  std::vector<double> samples;
  for (auto _ : bench) {
    const auto start = std::chrono::steady_clock::now();
    auto read = conn.query_one(
        "SELECT count(*), max(c7) FROM (SELECT rowid AS candidate FROM workspace_search_grams "
        "WHERE workspace_search_grams MATCH ?1) CROSS JOIN workspace_search_content "
        "WHERE id = candidate",
        {grams}, [](const orbel::storage::Row& row) { return row.column_i64(0); });
    samples.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!read) {
      bench.SkipWithError(read.error().to_string().c_str());
      return;
    }
  }
  std::sort(samples.begin(), samples.end());
  g_floor_median[query.name] = samples[samples.size() / 2];
  bench.counters["candidates"] = static_cast<double>(g_candidates[query.name]);
  bench.counters["median_ms"] = g_floor_median[query.name] * 1e3;
}

// The gram index's share of the file (dbstat, when SQLite has it) and the time its one-pass fill
// takes, as the migration that adds it runs it, over the rows of this database.
void measure_gram_index() {
  Connection& conn = state().repository->connection();
  auto bytes = conn.query_one(
      "SELECT (SELECT sum(pgsize) FROM dbstat WHERE name LIKE 'workspace_search_grams%'), "
      "(SELECT sum(pgsize) FROM dbstat WHERE name LIKE 'workspace_search%' AND name NOT LIKE "
      "'workspace_search_grams%'), (SELECT sum(pgsize) FROM dbstat)",
      {},
      [](const orbel::storage::Row& row)
          -> std::expected<std::array<std::int64_t, 3>, orbel::storage::SqliteError> {
        std::array<std::int64_t, 3> out{};
        for (int i = 0; i < 3; ++i) {
          auto v = row.column_i64(i);
          if (!v) return std::unexpected(std::move(v).error());
          out[static_cast<std::size_t>(i)] = *v;
        }
        return out;
      });
  if (bytes) {
    std::printf("gram index: %lld bytes; full-text index: %lld bytes; whole file: %lld bytes\n",
                static_cast<long long>((*bytes)[0]), static_cast<long long>((*bytes)[1]),
                static_cast<long long>((*bytes)[2]));
  } else {
    std::printf("gram index size: dbstat unavailable (%s)\n", bytes.error().to_string().c_str());
  }
  const auto start = std::chrono::steady_clock::now();
  auto filled = conn.exec(
      "BEGIN IMMEDIATE; INSERT INTO workspace_search_grams (workspace_search_grams) "
      "VALUES ('delete-all'); "
      "INSERT INTO workspace_search_grams (rowid, text) SELECT id, CASE WHEN c1 IN ('document', "
      "'source') THEN c4 ELSE c5 END FROM workspace_search_content; COMMIT");
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (filled) {
    std::printf("gram index filled from %d index rows in %.1f s\n",
                kDocuments * (kBlocksPerDocument + 1), took);
  } else {
    std::printf("gram index fill failed: %s\n", filled.error().to_string().c_str());
  }
}

// Runs sqlite3 on `path` with `script` as its input; answers the wall time, or a negative value.
double run_sqlite3(const std::string& script_path) {
  State& s = state();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, script_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = s.sqlite3;
  std::string bail = "-bail";
  std::string db = s.path;
  char* argv[] = {program.data(), bail.data(), db.data(), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  double seconds = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  return seconds;
}

double median_of_runs(const std::string& script_path, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const double t = run_sqlite3(script_path);
    if (t < 0) return -1;
    times.push_back(t);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Our median over calls for about `seconds` (at least 3 calls); negative on a failure.
double ours_median(const Query& query, double seconds) {
  DocumentRepository& repository = *state().repository;
  std::vector<double> samples;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (samples.size() < 3 || std::chrono::steady_clock::now() < until) {
    const auto start = std::chrono::steady_clock::now();
    auto result = orbel::storage::search_workspace_entries(
        repository, repository.default_workspace_id(), query.text, std::nullopt);
    if (!result) return -1;
    samples.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

struct Comparison {
  double ours = 0;    // seconds, median over the rounds
  double theirs = 0;  // seconds per query, median over the rounds
  double ratio = 0;   // median of the rounds' ratios
};
std::map<std::string, Comparison> g_bare;       // Reference::Bare
std::map<std::string, Comparison> g_statement;  // Reference::Statement

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// sqlite3 against us in alternating rounds, so that a change in the machine's load between the
// two sides' runs does not show as a ratio.
void reference(benchmark::State& bench, const Query& query, Reference kind) {
  State& s = state();
  if (s.sqlite3.empty()) {
    bench.SkipWithError("sqlite3 not found (Debian package sqlite3, scripts/install-deps)");
    return;
  }
  const std::string sql = reference_sql(query.text, kind);
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  const std::string stem = "orbel-search-bench-" + std::to_string(getpid());
  const std::string once = (dir / (stem + "-once.sql")).string();
  const std::string many = (dir / (stem + "-many.sql")).string();
  // K: enough repetitions for about half a second, judged from our own time; the one-statement
  // search is slower, so fewer of it.
  const double ours_guess = std::max(ours_median(query, 0.1), 1e-4);
  const int k = std::clamp(static_cast<int>(0.5 / ours_guess), 5, 500) /
                    (kind == Reference::Statement ? 4 : 1) +
                2;
  {
    std::ofstream(once) << sql << ";\n";
    std::ofstream out(many);
    for (int i = 0; i <= k; ++i) out << sql << ";\n";
  }
  const int rounds = kind == Reference::Bare ? 5 : 1;
  std::vector<double> ours;
  std::vector<double> theirs;
  std::vector<double> ratios;
  for (auto _ : bench) {
    for (int round = 0; round < rounds; ++round) {
      const double mine = ours_median(query, 0.3);
      const double t1 = median_of_runs(once, 3);
      const double tk = median_of_runs(many, 3);
      if (mine < 0 || t1 < 0 || tk < 0) {
        bench.SkipWithError("a search or sqlite3 failed");
        return;
      }
      const double per_query = std::max(tk - t1, 1e-6) / k;
      ours.push_back(mine);
      theirs.push_back(per_query);
      ratios.push_back(mine / per_query);
    }
    bench.SetIterationTime(median(theirs));
  }
  std::filesystem::remove(once);
  std::filesystem::remove(many);
  const Comparison comparison{median(ours), median(theirs), median(ratios)};
  (kind == Reference::Bare ? g_bare : g_statement)[query.name] = comparison;
  bench.counters["ours_ms"] = comparison.ours * 1e3;
  bench.counters["sqlite3_ms"] = comparison.theirs * 1e3;
  bench.counters["ratio"] = comparison.ratio;
}

// The index rows whose title or body holds every term (the full-text path's candidates).
std::int64_t count_matches(const Query& query) {
  auto terms = orbel::storage::split_search_terms(query.text);
  std::string joined;
  for (auto term : terms) {
    if (!joined.empty()) joined += " AND ";
    joined += "\"" + std::string(term) + "\"";
  }
  auto n = state().repository->connection().query_one(
      "SELECT (SELECT COUNT(*) FROM workspace_search WHERE workspace_search MATCH ?1) + "
      "(SELECT COUNT(*) FROM workspace_search WHERE workspace_search MATCH ?2)",
      {"title : (" + joined + ")", "body : (" + joined + ")"},
      [](const orbel::storage::Row& row) { return row.column_i64(0); });
  return n ? *n : -1;
}

void print_table() {
  std::printf(
      "\nsearch_workspace_entries (limit 30) against sqlite3 running the bare full-text "
      "query and the one-statement search (medians; ratio ours / sqlite3)\n");
  std::printf("%-24s %9s %10s | %10s %10s %6s | %10s %12s %6s\n", "query", "matches", "ours ms",
              "ours ms", "bare ms", "ratio", "ours ms", "statement ms", "ratio");
  auto column = [](const std::map<std::string, Comparison>& figures, const std::string& name) {
    auto it = figures.find(name);
    if (it == figures.end()) {
      std::printf(" | %10s %10s %6s", "-", "-", "-");
    } else {
      std::printf(" | %10.3f %10.3f %6.2f", it->second.ours * 1e3, it->second.theirs * 1e3,
                  it->second.ratio);
    }
  };
  for (const Query& query : queries()) {
    auto ours = g_ours_median.find(query.name);
    if (ours == g_ours_median.end()) continue;
    std::printf("%-24s %9lld %10.3f", query.name.c_str(),
                static_cast<long long>(g_matches[query.name]), ours->second * 1e3);
    column(g_bare, query.name);
    column(g_statement, query.name);
    std::printf("\n");
  }
  std::printf(
      "(the first ours column is the search/ benchmark alone; the others come from the "
      "rounds that alternate with sqlite3)\n");

  const auto selective = g_ours_median.find("1term_selective_zh");
  std::printf(
      "\nLIKE-path queries (medians): ours, the scan of every row, and ours against the "
      "selective trigram query 1term_selective_zh\n");
  std::printf("%-32s %10s %10s %10s %12s %10s %10s %12s\n", "query", "ours ms", "scan ms",
              "scan/ours", "ours/select", "candidates", "floor ms", "floor/select");
  for (const Query& query : queries()) {
    auto scan = g_scan_median.find(query.name);
    auto ours = g_ours_median.find(query.name);
    if (scan == g_scan_median.end() || ours == g_ours_median.end()) continue;
    const double select = selective == g_ours_median.end() ? 0.0 : selective->second;
    std::printf("%-32s %10.3f %10.3f %10.1f %12.2f %10lld", query.name.c_str(), ours->second * 1e3,
                scan->second * 1e3, scan->second / ours->second,
                select > 0 ? ours->second / select : 0.0,
                static_cast<long long>(g_candidates[query.name]));
    auto floor = g_floor_median.find(query.name);
    if (floor == g_floor_median.end()) {
      std::printf(" %10s %12s\n", "-", "-");
    } else {
      std::printf(" %10.3f %12.2f\n", floor->second * 1e3,
                  select > 0 ? floor->second / select : 0.0);
    }
  }
  std::printf(
      "(floor: the stored rows of every gram candidate read and nothing else, for the queries "
      "whose answer ranks every candidate; the others walk the newest groups)\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!open_database()) return 1;
  if (std::getenv("ORBEL_SEARCH_BENCH_FILL") != nullptr) measure_gram_index();
  for (const Query& query : queries()) {
    const bool full_text = !reference_sql(query.text, Reference::Bare).empty();
    g_matches[query.name] = full_text ? count_matches(query) : -1;
    benchmark::RegisterBenchmark(("search/" + query.name).c_str(), search, query)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0);
    if (!full_text) {
      benchmark::RegisterBenchmark(("like_scan/" + query.name).c_str(), like_scan, query)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(5);
      g_candidates[query.name] = count_candidates(query);
      if (g_candidates[query.name] >= 0 && g_candidates[query.name] <= kRankedCandidates) {
        benchmark::RegisterBenchmark(("floor/" + query.name).c_str(), candidate_rows, query)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
      }
      continue;
    }
    benchmark::RegisterBenchmark(("sqlite3_bare/" + query.name).c_str(), reference, query,
                                 Reference::Bare)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark(("sqlite3_statement/" + query.name).c_str(), reference, query,
                                 Reference::Statement)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1);
  }
  benchmark::RunSpecifiedBenchmarks();
  print_table();
  benchmark::Shutdown();
  State& s = state();
  s.repository.reset();
  s.dir.reset();
  return 0;
}
