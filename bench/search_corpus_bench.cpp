// Workspace search (`search_workspace_entries`, limit 30) over workspaces of real text: 10,000,
// 20,000 and 50,000 notes of about 60 blocks each, made of the README and Markdown files the
// machine's packages installed (scripts/gather-doc-corpus). Per size and query, in one run:
// - ours: the search's median wall and CPU time (the calling thread's), warm and cold;
// - bare: what FTS5 itself takes to rank the same matches on the same index, the best 30 rowids
//   by bm25 of the title side plus the same of the body side (two statements, times summed), in
//   calls interleaved with ours so that a change of the machine's load falls on both; the goal is
//   ours within 1.2x of it;
// - the answer against the one-statement reference (`full_text_search_statement`): the same
//   hits in the same order with the same excerpts; a difference is printed as MISMATCH (a block
//   swapped for another of the same document with the same text is a tie and said so).
// Then the edits while the slowest of those searches runs on a second connection in another
// thread, beside the same edits alone: updating one block of a note (the editor's replace_block
// change set) and a small import (one note as `import_markdown` stores it), both on the storage
// with its own connection, and again beside a thread that only reads memory (what any busy
// neighbour costs an edit here) and beside a read transaction held open on the other connection
// (what a search's snapshot costs the writer); then the same block edit through the application's
// `update_block` command while its `search_workspace` command runs, as the application runs them
// (the search on a connection of its own pool, the edit on the repository). The run leaves the file
// as it found it: the block is edited back, the imported notes are removed afterwards. The slowest
// query's CPU time is printed for the search's CPU bound to be set against. Last, the edits'
// tails: p50, p99 and the longest of 1,000 block edits and 200 small imports, with FTS5
// merging the full-text indexes' segments inside the edits' transactions, as it did by itself,
// and with the merging left to the idle steps the program takes between edits
// (`merge_search_index_step`), and the searches' medians with the segments either leaves
// (ORBEL_SEARCH_CORPUS_MERGES_ONLY=1 runs only this part).
//
// The notes: the corpus files concatenated in list order and cut, at blank lines outside code
// fences, into pieces of about 6,000 characters; note i holds piece i mod P (the pieces cycle
// when there are fewer than notes) under the title i * 7919 mod T of the corpus's headings and
// first lines of pieces, so that the notes of one piece differ in title and no word is made up.
// Each note is parsed and stored as the Markdown import stores it (`parse_markdown_blocks`, then
// the document row and its blocks with `insert_document_row` and `write_document_blocks`, whose
// triggers fill the full-text indexes), 50 notes to a write transaction: the rows are those of
// one import per note; only FTS5 flushes its pending terms once a transaction, so its segments
// come in other sizes than 50 separate imports would leave. After each transaction the segments
// are merged as the program's idle steps merge them.
//
// The databases are built once and kept: ORBEL_SEARCH_CORPUS_DBS names their directory
// (notes-<N>.sqlite3; a missing one is built there from the largest smaller one, under the name
// *.partial until done, resumed after an interruption), else they go to a temporary directory.
// ORBEL_SEARCH_CORPUS_SIZES (e.g. "10000") replaces the sizes; KEZ_ORBEL_DOC_CORPUS names the
// corpus folder (without it nothing runs). --build-only builds and stops. Cold figures need the
// right to write /proc/sys/vm/drop_caches; without it they are left out and the run says so
// (ORBEL_SEARCH_CORPUS_COLD=0 leaves them out on purpose).

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command/app_state.hpp"
#include "documents/document_commands_internal.hpp"
#include "editor/block_commands_internal.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/change_set.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/documents/search.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace {

using orbel::storage::Connection;
using orbel::storage::DocumentRepository;
using orbel::storage::WorkspaceSearchHit;
namespace fs = std::filesystem;
namespace core = orbel::core;
namespace storage = orbel::storage;

const core::SystemClock kClock{};

constexpr std::size_t kPieceChars = 6000;
constexpr std::size_t kTitleStride = 7919;  // a prime: note i's title is title i * 7919 mod T
constexpr std::size_t kMaxTitleChars = 120;
constexpr int kNotesPerTransaction = 50;

// ---------------------------------------------------------------------------------------------
// The corpus

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string trimmed(std::string_view text) { return std::string(core::trim_white_space(text)); }

// A fence line opens or closes a fenced code block: up to three spaces, then ``` or ~~~.
bool is_fence(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  return line.substr(i).starts_with("```") || line.substr(i).starts_with("~~~");
}

// The title a heading line gives: its text without the marks.
std::optional<std::string> heading_text(std::string_view line) {
  if (!line.starts_with('#')) return std::nullopt;
  std::size_t i = 0;
  while (i < line.size() && line[i] == '#') ++i;
  if (i > 6 || (i < line.size() && line[i] != ' ')) return std::nullopt;
  std::string text = trimmed(line.substr(i));
  while (!text.empty() && text.back() == '#') text.pop_back();
  text = trimmed(text);
  if (text.empty()) return std::nullopt;
  return text;
}

// Titles are cut at a character boundary to at most kMaxTitleChars characters.
std::string short_title(const std::string& text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++chars) {
    if (chars == kMaxTitleChars) return trimmed(std::string_view(text).substr(0, i));
    const auto decoded = core::decode_utf8_at(text, i);
    i += decoded ? decoded->length : 1;
  }
  return text;
}

struct Corpus {
  std::vector<std::string> pieces;
  std::vector<std::string> titles;
  std::size_t files = 0;
  std::size_t bytes = 0;

  const std::string& piece_of(std::size_t note) const { return pieces[note % pieces.size()]; }
  const std::string& title_of(std::size_t note) const {
    return titles[(note * kTitleStride) % titles.size()];
  }
};

// The files of `dir` (list.txt order) cut into pieces: a piece ends at the first blank line
// outside a code fence once it has kPieceChars characters, or at any line once it has twice that
// (a long code block), and continues into the next file, as the files follow each other in the
// list. Titles from the headings and the first line of every piece, each once, in order of
// appearance.
std::optional<Corpus> load_corpus(const std::string& dir) {
  Corpus corpus;
  std::vector<std::string> titles;
  std::string piece;
  std::size_t piece_chars = 0;
  auto add_file = [&](const std::string& text) {
    bool fenced = false;  // a file's unclosed fence ends with it
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      end = end == std::string::npos ? text.size() : end + 1;
      const std::string_view line = std::string_view(text).substr(at, end - at);
      at = end;
      const std::string_view bare = core::trim_white_space(line);
      if (is_fence(line)) fenced = !fenced;
      if (!fenced) {
        if (auto heading = heading_text(bare)) titles.push_back(short_title(*heading));
      }
      if (piece.empty() && bare.empty()) continue;  // a piece starts with text
      if (piece.empty()) titles.push_back(short_title(trimmed(bare)));
      piece += line;
      if (!line.ends_with('\n')) piece += '\n';
      piece_chars += core::utf8_scalar_count(line);
      if ((piece_chars >= kPieceChars && bare.empty() && !fenced) ||
          piece_chars >= 2 * kPieceChars) {
        corpus.pieces.push_back(std::move(piece));
        piece.clear();
        piece_chars = 0;
      }
    }
    if (!piece.empty()) piece += '\n';  // the next file starts a paragraph of its own
  };
  std::ifstream list(dir + "/list.txt");
  for (std::string name; std::getline(list, name);) {
    if (name.empty()) continue;
    const std::string file = read_file(dir + "/files/" + name);
    if (!core::is_valid_utf8(file)) continue;  // the import refuses what is not UTF-8
    ++corpus.files;
    corpus.bytes += file.size();
    add_file(file);
  }
  if (!piece.empty()) corpus.pieces.push_back(std::move(piece));
  if (corpus.pieces.empty()) return std::nullopt;
  std::map<std::string, bool> seen;
  for (std::string& title : titles) {
    if (title.empty() || seen[title]) continue;
    seen[title] = true;
    corpus.titles.push_back(std::move(title));
  }
  // Every note of one piece gets its own title while there are titles enough.
  if (corpus.titles.size() % kTitleStride == 0) corpus.titles.pop_back();
  return corpus;
}

// ---------------------------------------------------------------------------------------------
// Building a database

bool failed(const storage::StorageStatus& status, const char* what) {
  if (!status) std::fprintf(stderr, "%s: %s\n", what, status.error().to_string().c_str());
  return !status;
}

// One note as the Markdown import stores a new document (markdown_import/new_document.cpp):
// the title normalised, the workspace checked, the blocks checked, then the document row and its
// blocks. The caller holds the write transaction.
storage::StorageStatus store_note(Connection& conn, const std::string& workspace_id,
                                  std::string title, std::vector<core::Block> blocks) {
  auto normalized = storage::normalize_document_title(std::move(title));
  if (!normalized) return std::unexpected(std::move(normalized).error());
  if (auto exists = storage::ensure_record_exists(conn, "workspaces", workspace_id); !exists) {
    return exists;
  }
  if (auto valid = storage::validate_blocks_for_write(blocks); !valid) return valid;
  core::Document document;
  document.id = core::new_uuid_v7_string();
  document.workspace_id = workspace_id;
  document.title = std::move(*normalized);
  document.status = core::DocumentStatus::Active;
  document.blocks = std::move(blocks);
  document.created_at = kClock.now();
  document.updated_at = document.created_at;
  if (auto row = storage::insert_document_row(conn, document, false); !row) return row;
  return storage::write_document_blocks(conn, document, kClock);
}

std::optional<std::vector<core::Block>> parse_note(const std::string& markdown) {
  auto blocks = core::parse_markdown_blocks(markdown);
  if (!blocks) return std::nullopt;
  return std::move(*blocks);
}

std::int64_t count_notes(Connection& conn) {
  auto n = conn.query_one("SELECT count(*) FROM documents WHERE is_inbox = 0", {},
                          [](const storage::Row& row) { return row.column_i64(0); });
  return n ? *n : -1;
}

std::int64_t count_blocks(Connection& conn) {
  auto n = conn.query_one(
      "SELECT count(*) FROM blocks WHERE document_id IN (SELECT id FROM documents WHERE "
      "is_inbox = 0)",
      {}, [](const storage::Row& row) { return row.column_i64(0); });
  return n ? *n : -1;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Adds notes to `path` until it holds `notes`, continuing from the notes it has.
bool fill_to(const Corpus& corpus, const std::string& path, std::int64_t notes) {
  auto opened = storage::open_workspace_database(path, false, kClock);
  if (!opened) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), opened.error().to_string().c_str());
    return false;
  }
  DocumentRepository& repository = *opened;
  Connection& conn = repository.connection();
  const std::string workspace_id = repository.default_workspace_id();
  std::int64_t have = count_notes(conn);
  if (have < 0) return false;
  const std::int64_t first = have;
  const auto start = std::chrono::steady_clock::now();
  std::fprintf(stderr, "%s: %lld notes, adding %lld\n", path.c_str(), static_cast<long long>(have),
               static_cast<long long>(notes - have));
  while (have < notes) {
    // Parsed outside the transaction, as the import parses before it takes the repository.
    std::vector<std::pair<std::string, std::vector<core::Block>>> batch;
    for (std::int64_t i = have; i < notes && static_cast<int>(batch.size()) < kNotesPerTransaction;
         ++i) {
      const auto note = static_cast<std::size_t>(i);
      auto blocks = parse_note(corpus.piece_of(note));
      if (!blocks) {
        std::fprintf(stderr, "piece %zu does not parse\n", note % corpus.pieces.size());
        return false;
      }
      batch.emplace_back(corpus.title_of(note), std::move(*blocks));
    }
    auto stored =
        storage::run_write_transaction(conn, [&](Connection& c) -> storage::StorageStatus {
          for (auto& [title, blocks] : batch) {
            if (auto note = store_note(c, workspace_id, title, blocks); !note) return note;
          }
          return {};
        });
    if (failed(stored, "storing notes")) return false;
    // The merges the program makes while idle.
    while (true) {
      auto merged = storage::merge_search_index_step(conn, 256);
      if (!merged) {
        std::fprintf(stderr, "merge step: %s\n", merged.error().to_string().c_str());
        return false;
      }
      if (!*merged) break;
    }
    have += static_cast<std::int64_t>(batch.size());
    if (have % 1000 == 0 || have == notes) {
      const double took = seconds_since(start);
      std::fprintf(stderr, "  %lld notes, %.0f s, %.1f notes/s\n", static_cast<long long>(have),
                   took, static_cast<double>(have - first) / took);
    }
  }
  auto checkpoint = conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!checkpoint) std::fprintf(stderr, "checkpoint: %s\n", checkpoint.error().to_string().c_str());
  return checkpoint.has_value();
}

std::string database_path(const std::string& dir, std::int64_t notes) {
  return dir + "/notes-" + std::to_string(notes) + ".sqlite3";
}

// Makes sure notes-<N>.sqlite3 exists for every size: a missing one starts as a copy of the
// largest smaller one that exists (or empty) under *.partial, is filled, then renamed.
bool ensure_databases(const Corpus& corpus, const std::string& dir,
                      const std::vector<std::int64_t>& sizes) {
  for (std::int64_t notes : sizes) {
    const std::string path = database_path(dir, notes);
    if (fs::exists(path)) continue;
    const std::string partial = path + ".partial";
    const auto start = std::chrono::steady_clock::now();
    if (!fs::exists(partial)) {
      std::int64_t from = 0;
      for (std::int64_t smaller : sizes) {
        if (smaller < notes && fs::exists(database_path(dir, smaller))) from = smaller;
      }
      if (from > 0) {
        std::fprintf(stderr, "copying %s to %s\n", database_path(dir, from).c_str(),
                     partial.c_str());
        fs::copy_file(database_path(dir, from), partial);
      }
    }
    if (!fill_to(corpus, partial, notes)) return false;
    fs::rename(partial, path);
    std::fprintf(stderr, "built %s in %.0f s, %.2f GB\n", path.c_str(), seconds_since(start),
                 static_cast<double>(fs::file_size(path)) / 1e9);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Measuring

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Sample {
  double wall = 0;  // seconds
  double cpu = 0;   // seconds of the calling thread
};

class Timer {
 public:
  Sample stop() const { return {seconds_since(wall_), thread_cpu_seconds() - cpu_}; }

 private:
  std::chrono::steady_clock::time_point wall_ = std::chrono::steady_clock::now();
  double cpu_ = thread_cpu_seconds();
};

struct Figures {
  double wall = 0;
  double cpu = 0;
  double p90_wall = 0;
};

Figures medians(std::vector<Sample> samples) {
  if (samples.empty()) return {};
  Figures f;
  auto at = [&](double q, auto field) {
    std::vector<double> v;
    for (const Sample& s : samples) v.push_back(s.*field);
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
  };
  f.wall = at(0.5, &Sample::wall);
  f.cpu = at(0.5, &Sample::cpu);
  f.p90_wall = at(0.9, &Sample::wall);
  return f;
}

struct Query {
  std::string name;
  std::string text;
};

// The queries: common trigrams and a common word, a rare word and a word common in titles.
const std::vector<Query>& queries() {
  static const std::vector<Query> all = {
      {"common_the", "the"},   {"common_ing", "ing"}, {"common_node", "node"},
      {"common_tion", "tion"}, {"rare_word", "zstd"}, {"title_word", "Version"},
  };
  return all;
}

// The search as the search command runs it (`search_workspace_entries`: every kind, limit 30)
// on `conn`, with the search's own CPU bound unless told otherwise (-1: none). The one place
// that names the search's entry point.
storage::StorageResult<std::vector<WorkspaceSearchHit>> run_search(
    Connection& conn, const std::string& workspace_id, const std::string& query,
    std::int64_t cpu_limit_milliseconds = storage::kSearchCpuLimitMilliseconds) {
  storage::SearchOptions options;
  options.cpu_limit_milliseconds = cpu_limit_milliseconds;
  return storage::search_workspace_entries(conn, workspace_id, query, std::nullopt, options);
}

// The full-text expressions of `query` (its terms quoted, joined by AND) on either side.
struct Expressions {
  std::string title;
  std::string body;
};

Expressions expressions_of(const std::string& query) {
  std::string joined;
  for (std::string_view term : storage::split_search_terms(query)) {
    if (!joined.empty()) joined += " AND ";
    joined += '"';
    for (char c : term) {
      if (c == '"') joined += '"';
      joined += c;
    }
    joined += '"';
  }
  return {"title : (" + joined + ")", "body : (" + joined + ")"};
}

// FTS5's own ranking of one side: the best 30 rowids by bm25.
constexpr std::string_view kBare =
    "SELECT rowid, bm25(workspace_search, 0.0, 0.0, 0.0, 0.0, 4.0, 1.0, 0.0, 0.0) AS s FROM "
    "workspace_search WHERE workspace_search MATCH ?1 ORDER BY s LIMIT 30";

// Both sides, the title side's wall time in `title_seconds` when asked for.
bool run_bare(Connection& conn, const Expressions& expressions, double* title_seconds = nullptr) {
  for (const std::string* side : {&expressions.title, &expressions.body}) {
    const Timer timer;
    auto rows = conn.query_all(kBare, {*side},
                               [](const storage::Row& row) { return row.column_double(1); });
    if (!rows) {
      std::fprintf(stderr, "bare query: %s\n", rows.error().to_string().c_str());
      return false;
    }
    if (title_seconds != nullptr && side == &expressions.title) *title_seconds = timer.stop().wall;
  }
  return true;
}

std::int64_t count_matching(Connection& conn, const std::string& expression) {
  auto n = conn.query_one("SELECT count(*) FROM workspace_search WHERE workspace_search MATCH ?1",
                          {expression}, [](const storage::Row& row) { return row.column_i64(0); });
  return n ? *n : -1;
}

// The one-statement reference's answer, rows mapped to hits as the search maps its own.
std::optional<std::vector<WorkspaceSearchHit>> reference_hits(DocumentRepository& repository,
                                                              const std::string& query) {
  const Expressions e = expressions_of(query);
  Connection& conn = repository.connection();
  auto rows = conn.query_all(
      storage::full_text_search_statement(false),
      {e.title, e.body, repository.default_workspace_id(), std::int64_t{30}},
      [](const storage::Row& row) -> std::expected<WorkspaceSearchHit, storage::SqliteError> {
        std::array<std::string, 7> c;
        for (int i = 0; i < 7; ++i) {
          auto text = row.column_text(i);
          if (!text) return std::unexpected(std::move(text).error());
          c[static_cast<std::size_t>(i)] = std::move(*text);
        }
        WorkspaceSearchHit hit;
        const bool source = c[0] == "source" || c[0] == "source_chunk";
        const bool part = c[0] == "document_block" || c[0] == "source_chunk";
        hit.kind = source ? storage::WorkspaceSearchHitKind::Source
                          : storage::WorkspaceSearchHitKind::Document;
        (source ? hit.source_file_id : hit.document_id) = part ? c[2] : c[1];
        if (part) (source ? hit.source_chunk_id : hit.block_id) = c[1];
        hit.title = c[3];
        hit.location = c[4] == "页面标题" ? "文档标题" : c[4] == "页面正文" ? "文档正文" : c[4];
        hit.excerpt = c[5];
        hit.updated_at = c[6];
        return hit;
      });
  if (!rows) {
    std::fprintf(stderr, "reference statement: %s\n", rows.error().to_string().c_str());
    return std::nullopt;
  }
  return std::move(*rows);
}

std::string describe(const WorkspaceSearchHit& hit) {
  return hit.document_id.value_or(hit.source_file_id.value_or("?")) + " / " +
         hit.block_id.value_or(hit.source_chunk_id.value_or("-")) + " \"" +
         hit.excerpt.substr(0, 60) + "\"";
}

// "equal", "equal but N ties" or "MISMATCH", with the differences printed.
std::string compare(const std::string& label, const std::vector<WorkspaceSearchHit>& ours,
                    const std::vector<WorkspaceSearchHit>& reference) {
  if (ours == reference) return "equal";
  std::size_t ties = 0;
  bool mismatch = ours.size() != reference.size();
  for (std::size_t i = 0; i < std::min(ours.size(), reference.size()); ++i) {
    if (ours[i] == reference[i]) continue;
    // Another block of the same document with the same text ranks the same: a tie.
    const bool tie = ours[i].document_id == reference[i].document_id &&
                     ours[i].excerpt == reference[i].excerpt && ours[i].title == reference[i].title;
    if (tie) {
      ++ties;
      continue;
    }
    mismatch = true;
  }
  if (!mismatch) return "equal but " + std::to_string(ties) + " ties";
  std::printf("!!! MISMATCH %s: %zu hits, reference %zu\n", label.c_str(), ours.size(),
              reference.size());
  int shown = 0;
  for (std::size_t i = 0; i < std::max(ours.size(), reference.size()) && shown < 5; ++i) {
    if (i < ours.size() && i < reference.size() && ours[i] == reference[i]) continue;
    ++shown;
    std::printf("!!!   #%zu ours      %s\n", i, i < ours.size() ? describe(ours[i]).c_str() : "-");
    std::printf("!!!   #%zu reference %s\n", i,
                i < reference.size() ? describe(reference[i]).c_str() : "-");
  }
  return "MISMATCH";
}

// Drops the operating system's page cache; false when that is not permitted.
bool drop_page_cache() {
  ::sync();
  std::ofstream out("/proc/sys/vm/drop_caches");
  if (!out) return false;
  out << "3\n";
  out.flush();
  return static_cast<bool>(out);
}

// A search connection on the same file (read-only); its page cache starts empty.
std::optional<Connection> open_reader(const std::string& path) {
  auto conn = storage::open_search_connection(path);
  if (!conn) {
    std::fprintf(stderr, "opening a search connection on %s: %s\n", path.c_str(),
                 conn.error().to_string().c_str());
    return std::nullopt;
  }
  return std::move(*conn);
}

struct QueryFigures {
  std::int64_t title_rows = 0;
  std::int64_t body_rows = 0;
  std::size_t hits = 0;
  Figures ours;
  Figures bare;
  double bare_title_wall = 0;  // the title side's share of bare, median
  double ratio_wall = 0;       // median of the rounds' ours / bare
  double ratio_cpu = 0;
  std::optional<Sample> cold_ours;
  std::optional<Sample> cold_bare;
  std::string failure;  // empty when every call answered; else the figures are without limit
  std::size_t calls = 0;
  std::size_t over_limit = 0;  // calls whose CPU time was past the search's bound
  std::string equality;
  double reference_wall = 0;  // one call of the one-statement reference, seconds
};

// A failure as the table shows it: the CPU bound by name, anything else cut short.
std::string failure_text(const storage::StorageError& error) {
  if (storage::is_search_time_limit(error)) return "stopped at the CPU bound";
  return error.to_string().substr(0, 100);
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Ours and bare in alternating calls, for about `seconds` and at least 5 of each. A search that
// fails is noted, and the figures are then taken without the search's CPU bound.
QueryFigures measure_query(DocumentRepository& repository, const Query& query, double seconds) {
  QueryFigures f;
  Connection& conn = repository.connection();
  const Expressions e = expressions_of(query.text);
  f.title_rows = count_matching(conn, e.title);
  f.body_rows = count_matching(conn, e.body);
  std::vector<Sample> ours;
  std::vector<Sample> bare;
  std::vector<double> wall_ratios;
  std::vector<double> cpu_ratios;
  std::vector<double> title_sides;
  // Once each untimed first: after the cold calls, the pages only one of them reads are not in
  // the cache yet.
  const std::string& workspace_id = repository.default_workspace_id();
  (void)run_search(conn, workspace_id, query.text, -1);
  (void)run_bare(conn, e);
  std::int64_t time_limit = storage::kSearchCpuLimitMilliseconds;
  const auto start = std::chrono::steady_clock::now();
  while (ours.size() < 5 || (seconds_since(start) < seconds && ours.size() < 500)) {
    const Timer mine;
    auto hits = run_search(conn, workspace_id, query.text, time_limit);
    ours.push_back(mine.stop());
    if (!hits) {
      if (time_limit < 0) {
        f.failure += "; without limit: " + failure_text(hits.error());
        return f;
      }
      f.failure = failure_text(hits.error()) + " (call " + std::to_string(ours.size()) + ")";
      time_limit = -1;
      ours.clear();
      bare.clear();
      wall_ratios.clear();
      cpu_ratios.clear();
      title_sides.clear();
      continue;
    }
    f.hits = hits->size();
    const Timer theirs;
    double title_side = 0;
    if (!run_bare(conn, e, &title_side)) {
      f.failure = "bare query failed";
      return f;
    }
    bare.push_back(theirs.stop());
    title_sides.push_back(title_side);
    wall_ratios.push_back(ours.back().wall / bare.back().wall);
    cpu_ratios.push_back(ours.back().cpu / std::max(bare.back().cpu, 1e-9));
  }
  f.calls = ours.size();
  f.over_limit =
      static_cast<std::size_t>(std::count_if(ours.begin(), ours.end(), [](const Sample& s) {
        return s.cpu * 1e3 > static_cast<double>(storage::kSearchCpuLimitMilliseconds);
      }));
  f.ours = medians(ours);
  f.bare = medians(bare);
  f.ratio_wall = median_of(wall_ratios);
  f.ratio_cpu = median_of(cpu_ratios);
  f.bare_title_wall = median_of(title_sides);
  return f;
}

// One call of each on a fresh connection after the page cache was dropped.
bool measure_cold(const std::string& path, const std::string& workspace_id, const Query& query,
                  QueryFigures& f) {
  if (!drop_page_cache()) return false;
  {
    auto reader = open_reader(path);
    if (!reader) return false;
    const Timer timer;
    auto hits = run_search(*reader, workspace_id, query.text);
    f.cold_ours = timer.stop();
    if (!hits) f.failure = "cold: " + failure_text(hits.error());
  }
  if (!f.failure.empty()) {  // again without the limit, for the figure
    if (!drop_page_cache()) return false;
    auto reader = open_reader(path);
    if (!reader) return false;
    const Timer timer;
    (void)run_search(*reader, workspace_id, query.text, -1);
    f.cold_ours = timer.stop();
  }
  if (!drop_page_cache()) return false;
  {
    auto reader = open_reader(path);
    if (!reader) return false;
    const Timer timer;
    run_bare(*reader, expressions_of(query.text));
    f.cold_bare = timer.stop();
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Edits beside a running search

struct EditFigures {
  Figures alone;
  Figures during;
  Figures beside_load;              // with a thread that only reads memory, for comparison
  Figures beside_snapshot;          // with a read transaction held open on the other connection
  std::size_t searches_during = 0;  // searches the other thread completed meanwhile
  Figures search_during;            // their times
  std::string failure;
};

// One edit, timed: returns false on failure (message in `failure`).
using Edit = std::function<bool(Sample&, std::string&)>;

// A pause of up to `longest` seconds, drawn afresh each time, between two edits: so that they
// fall at every point of the searches running meanwhile, not always at the same one.
class Pauses {
 public:
  explicit Pauses(double longest) : longest_(std::clamp(longest, 0.002, 2.0)) {}
  void pause() {
    std::uniform_real_distribution<double> seconds(0.001, longest_);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds(random_)));
  }

 private:
  double longest_;
  std::mt19937 random_{20250301};
};

std::vector<Sample> run_edits(const Edit& edit, int count, double pause, std::string& failure) {
  std::vector<Sample> samples;
  Pauses pauses(pause);
  for (int i = 0; i < count && failure.empty(); ++i) {
    Sample s;
    if (!edit(s, failure)) break;
    samples.push_back(s);
    pauses.pause();
  }
  return samples;
}

// `pause`: the longest pause between two edits, about one search.
EditFigures measure_edit(const std::string& path, DocumentRepository& repository,
                         const std::string& slowest_query, double pause, const Edit& edit,
                         int count) {
  EditFigures f;
  f.alone = medians(run_edits(edit, count, pause, f.failure));
  if (!f.failure.empty()) return f;

  auto reader = open_reader(path);
  if (!reader) {
    f.failure = "no reader";
    return f;
  }
  std::atomic<bool> stop{false};
  std::atomic<bool> started{false};
  std::vector<Sample> searches;
  std::string search_failure;
  std::thread searcher([&] {
    while (!stop.load()) {
      started.store(true);
      const Timer timer;
      auto hits = run_search(*reader, repository.default_workspace_id(), slowest_query, -1);
      searches.push_back(timer.stop());
      if (!hits) {
        search_failure = hits.error().to_string();
        break;
      }
    }
  });
  while (!started.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // inside the first search
  f.during = medians(run_edits(edit, count, pause, f.failure));
  stop.store(true);
  searcher.join();
  f.searches_during = searches.size();
  f.search_during = medians(searches);
  if (f.failure.empty() && !search_failure.empty()) f.failure = "search: " + search_failure;
  if (!f.failure.empty()) return f;

  // The same edits beside a thread that streams through 256 MiB and touches no database: what
  // any busy neighbour costs them on this machine (shared caches, memory bandwidth), apart from
  // what a search on the same file adds.
  stop.store(false);
  std::thread reader_of_memory([&] {
    std::vector<std::uint64_t> memory(std::size_t{32} << 20, 1);
    std::uint64_t sum = 0;
    while (!stop.load()) {
      for (std::uint64_t v : memory) sum += v;
    }
    volatile std::uint64_t kept = sum;
    (void)kept;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  f.beside_load = medians(run_edits(edit, count, pause, f.failure));
  stop.store(true);
  reader_of_memory.join();
  if (!f.failure.empty()) return f;

  // And beside a read transaction that only stays open, as a search's does: what the snapshot
  // it holds costs the writer (the log cannot start again from its beginning meanwhile).
  auto& held = *reader;
  if (held.exec("BEGIN DEFERRED") &&
      held.query_one("SELECT count(*) FROM workspaces", {},
                     [](const storage::Row& row) { return row.column_i64(0); })) {
    f.beside_snapshot = medians(run_edits(edit, count, pause, f.failure));
  }
  (void)held.exec("ROLLBACK");
  return f;
}

// Replacing one paragraph of the first note, back and forth between its own text and another
// paragraph of the corpus, as the editor's update_block commits it.
struct BlockEdit {
  std::string document_id;
  std::string block_id;
  core::BlockContent original;
  core::BlockContent other;
  int done = 0;
};

std::optional<BlockEdit> prepare_block_edit(DocumentRepository& repository) {
  auto id = repository.connection().query_one(
      "SELECT id FROM documents WHERE is_inbox = 0 ORDER BY created_at, id LIMIT 1", {},
      [](const storage::Row& row) { return row.column_text(0); });
  if (!id) return std::nullopt;
  auto document = storage::require_document(repository, *id);
  if (!document) return std::nullopt;
  const core::Block* first = nullptr;
  const core::Block* second = nullptr;
  for (const core::Block& block : document->blocks) {
    if (block.kind != core::BlockKind::Paragraph) continue;
    (first == nullptr ? first : second) = &block;
    if (second != nullptr) break;
  }
  if (second == nullptr) return std::nullopt;
  BlockEdit edit{*id, first->id, core::block_content_of(*first), core::block_content_of(*second)};
  return edit;
}

bool edit_block(DocumentRepository& repository, BlockEdit& edit, Sample& sample,
                std::string& failure) {
  auto document = storage::require_document(repository, edit.document_id);  // kept: no read
  if (!document) {
    failure = document.error().to_string();
    return false;
  }
  const core::Block* block = core::find_block(*document, edit.block_id);
  core::ChangeSet change;
  change.id = core::new_uuid_v7_string();
  change.workspace_id = document->workspace_id;
  change.document_id = document->id;
  change.device_id = repository.default_device_id();
  change.base_revision = document->revision;
  change.operations.push_back(core::ReplaceBlock{block->id, block->content_hash,
                                                 edit.done % 2 == 0 ? edit.other : edit.original});
  change.created_at = kClock.now();
  const Timer timer;
  auto committed = storage::commit_change_set_lending(repository, change);
  sample = timer.stop();
  if (!committed) {
    failure = committed.error().to_string();
    return false;
  }
  ++edit.done;
  storage::give_back_document(repository, std::move(committed->document));
  return true;
}

// A small import: one note parsed and stored in a write transaction of its own, as
// `import_markdown` does (the parse is timed too).
bool import_note(DocumentRepository& repository, const Corpus& corpus,
                 std::vector<std::string>& imported, Sample& sample, std::string& failure) {
  const std::size_t note = imported.size() + 1;
  const Timer timer;
  auto blocks = parse_note(corpus.piece_of(note));
  if (!blocks) {
    failure = "the piece does not parse";
    return false;
  }
  auto stored = storage::run_write_transaction(
      repository.connection(), [&](Connection& conn) -> storage::StorageStatus {
        return store_note(conn, repository.default_workspace_id(),
                          "Imported " + corpus.title_of(note), *blocks);
      });
  sample = timer.stop();
  if (!stored) {
    failure = stored.error().to_string();
    return false;
  }
  auto id = repository.connection().query_one(
      "SELECT id FROM documents WHERE is_inbox = 0 ORDER BY created_at DESC, id DESC LIMIT 1", {},
      [](const storage::Row& row) { return row.column_text(0); });
  if (id) imported.push_back(*id);
  return true;
}

// The imported notes removed again, their index rows with them (the triggers).
void remove_imported(Connection& conn, const std::vector<std::string>& ids) {
  bool removed = conn.exec("BEGIN IMMEDIATE").has_value();
  for (const std::string& id : ids) {
    removed = removed && conn.execute("DELETE FROM blocks WHERE document_id = ?1", {id}) &&
              conn.execute("DELETE FROM documents WHERE id = ?1", {id});
  }
  removed = removed && conn.exec("COMMIT");
  if (!removed) {
    std::fprintf(stderr, "removing the imported notes failed\n");
    (void)conn.exec("ROLLBACK");
  }
}

void print_edit(const char* name, const EditFigures& f);

// The same block edit and search through the application's commands (`update_block`,
// `search_workspace`): the edit holds "document repository", the search a search connection under
// the read side of "workspace profile transition". The searching thread pauses 5 ms between
// searches, as it would have to if the two took one lock (no queue: without a pause it would take
// the lock again before a waiting edit does). The block is set back to its own text afterwards.
void measure_app_level(const std::string& path, const std::string& slowest_query, double pause,
                       int count) {
  namespace commands = orbel::desktop::commands;
  auto opened = storage::open_workspace_database(path, false, kClock);
  if (!opened) return;
  orbel::testing::TempDir sources("orbel-search-corpus-sources");
  commands::AppState state(commands::AppStateParts{std::move(*opened), sources.path()});
  std::optional<BlockEdit> edit;
  std::string texts[2];
  std::string hash;
  {
    auto repository = state.document_repository.lock_ignoring_poison();
    edit = prepare_block_edit(*repository);
    if (!edit) return;
    auto document = storage::require_document(*repository, edit->document_id);
    if (!document) return;
    const core::Block* block = core::find_block(*document, edit->block_id);
    hash = block->content_hash;
    texts[0] = block->markdown_source.value_or(block->content);
    texts[1] = edit->other.markdown_source.value_or(edit->other.content);
  }
  EditFigures f;
  auto edits = [&](int n) {
    std::vector<Sample> samples;
    Pauses pauses(pause);
    for (int i = 0; i < n && f.failure.empty(); ++i) {
      const Timer timer;
      auto changed = orbel::desktop::editor::update_block(state, edit->document_id, edit->block_id,
                                                          texts[(i + 1) % 2], hash);
      samples.push_back(timer.stop());
      if (!changed) {
        f.failure = changed.error().message;
        break;
      }
      hash = core::find_block(changed->document, edit->block_id)->content_hash;
      pauses.pause();
    }
    return samples;
  };
  f.alone = medians(edits(count));
  std::atomic<bool> stop{false};
  std::atomic<bool> started{false};
  std::vector<Sample> searches;
  std::size_t failed_searches = 0;
  std::thread searcher([&] {
    while (!stop.load()) {
      started.store(true);
      const Timer timer;
      auto hits = orbel::desktop::documents::search_workspace(state, slowest_query, std::nullopt);
      searches.push_back(timer.stop());
      if (!hits) ++failed_searches;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  while (!started.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (f.failure.empty()) f.during = medians(edits(count));
  stop.store(true);
  searcher.join();
  f.searches_during = searches.size();
  f.search_during = medians(searches);
  {
    auto repository = state.document_repository.lock_ignoring_poison();
    edit->done = 1;  // the next edit puts the block's own content back
    Sample ignored;
    std::string failure;
    if (!edit_block(*repository, *edit, ignored, failure)) {
      std::fprintf(stderr, "setting the block back: %s\n", failure.c_str());
    }
  }
  print_edit("app update", f);
  if (failed_searches > 0) {
    std::printf("  (%zu of the %zu searches meanwhile failed)\n", failed_searches, searches.size());
  }
}

// ---------------------------------------------------------------------------------------------
// Edits and the full-text indexes' merges

// The segments of an FTS5 index, from its structure record (row 10 of its _data table: a 4-byte
// cookie, then varints: levels, segments, the write counter, and per level the segments of a
// merge under way, the segments, three numbers per segment).
struct IndexStructure {
  std::int64_t segments = -1;
  std::int64_t levels = 0;
  std::int64_t largest_level = 0;  // the most segments on one level
};

std::uint64_t read_varint(const std::vector<std::uint8_t>& bytes, std::size_t& at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 9 && at < bytes.size(); ++i) {
    const std::uint8_t byte = bytes[at++];
    if (i == 8) return (value << 8) | byte;
    value = (value << 7) | (byte & 0x7F);
    if ((byte & 0x80) == 0) break;
  }
  return value;
}

IndexStructure structure_of(Connection& conn, std::string_view table) {
  IndexStructure s;
  auto block = conn.query_one("SELECT block FROM " + std::string(table) + "_data WHERE id = 10", {},
                              [](const storage::Row& row) { return row.column_blob(0); });
  if (!block) return s;
  std::size_t at = 4;
  s.levels = static_cast<std::int64_t>(read_varint(*block, at));
  s.segments = static_cast<std::int64_t>(read_varint(*block, at));
  (void)read_varint(*block, at);
  for (std::int64_t level = 0; level < s.levels; ++level) {
    (void)read_varint(*block, at);
    const auto n = static_cast<std::int64_t>(read_varint(*block, at));
    s.largest_level = std::max(s.largest_level, n);
    for (std::int64_t i = 0; i < 3 * n; ++i) (void)read_varint(*block, at);
  }
  return s;
}

constexpr std::array<std::string_view, 2> kIndexTables = {"workspace_search",
                                                          "workspace_search_grams"};

// "a/b" segments of the two indexes.
std::string segments_text(Connection& conn) {
  return std::to_string(structure_of(conn, kIndexTables[0]).segments) + "/" +
         std::to_string(structure_of(conn, kIndexTables[1]).segments);
}

bool set_automerge(Connection& conn, int value) {
  for (std::string_view table : kIndexTables) {
    const std::string t(table);
    if (!conn.execute("INSERT INTO " + t + " (" + t + ", rank) VALUES ('automerge', ?1)",
                      {std::int64_t{value}})) {
      return false;
    }
  }
  return true;
}

// p50, p99 and the largest of `samples`' wall times, milliseconds.
struct Tail {
  double p50 = 0;
  double p99 = 0;
  double max = 0;
  std::size_t n = 0;
};

Tail tail_of(const std::vector<double>& seconds) {
  Tail t;
  if (seconds.empty()) return t;
  std::vector<double> v = seconds;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
  };
  t.p50 = at(0.5) * 1e3;
  t.p99 = at(0.99) * 1e3;
  t.max = v.back() * 1e3;
  t.n = v.size();
  return t;
}

std::string tail_text(const Tail& t) {
  char text[160];
  std::snprintf(text, sizeof text, "n %4zu  p50 %7.2f  p99 %7.2f  max %7.2f ms  (p99/p50 %.1f)",
                t.n, t.p50, t.p99, t.max, t.p50 > 0 ? t.p99 / t.p50 : 0.0);
  return text;
}

// The page budget of one idle merge step (ORBEL_SEARCH_CORPUS_MERGE_PAGES replaces it).
const int kMergeStepPages = [] {
  const char* pages = std::getenv("ORBEL_SEARCH_CORPUS_MERGE_PAGES");
  return pages != nullptr && *pages != '\0' ? std::max(1, std::atoi(pages)) : 16;
}();

// What the idle time between two edits does: the merge steps (one at a time until nothing is
// left to merge), the log's checkpoint, both or neither.
struct IdleWork {
  bool merge_steps = false;
  bool checkpoints = false;  // else SQLite's own, at the commit that passes 1,000 pages of log
};

// The idle time between two edits, `idle` seconds. Each step's wall time goes to `steps`.
bool idle_time(Connection& conn, const IdleWork& work, double idle, std::vector<double>& steps) {
  const auto start = std::chrono::steady_clock::now();
  while (work.merge_steps && seconds_since(start) < idle) {
    const Timer timer;
    auto merged = storage::merge_search_index_step(conn, kMergeStepPages);
    steps.push_back(timer.stop().wall);
    if (!merged) {
      std::fprintf(stderr, "merge step: %s\n", merged.error().to_string().c_str());
      return false;
    }
    if (!*merged) break;
  }
  if (work.checkpoints) (void)conn.exec("PRAGMA wal_checkpoint(PASSIVE)");
  const double left = std::max(0.0, idle - seconds_since(start));
  std::this_thread::sleep_for(std::chrono::duration<double>(left));
  return true;
}

// Until nothing is left to merge; answers the steps and their total seconds.
std::pair<std::size_t, double> merge_until_done(Connection& conn, std::vector<double>& steps) {
  const auto start = std::chrono::steady_clock::now();
  std::size_t n = 0;
  while (true) {
    const Timer timer;
    auto merged = storage::merge_search_index_step(conn, kMergeStepPages);
    steps.push_back(timer.stop().wall);
    ++n;
    if (!merged || !*merged) break;
  }
  return {n, seconds_since(start)};
}

// The warm median of each query (5 calls after one untimed), milliseconds.
std::vector<double> search_medians(Connection& conn, const std::string& workspace_id) {
  std::vector<double> all;
  for (const Query& query : queries()) {
    (void)run_search(conn, workspace_id, query.text, -1);
    std::vector<double> v;
    for (int i = 0; i < 5; ++i) {
      const Timer timer;
      (void)run_search(conn, workspace_id, query.text, -1);
      v.push_back(timer.stop().wall);
    }
    all.push_back(median_of(v) * 1e3);
  }
  return all;
}

void print_search_medians(const char* label, const std::vector<double>& ms,
                          const std::string& segments) {
  std::printf("  search %-26s", label);
  for (std::size_t i = 0; i < ms.size(); ++i) {
    std::printf(" %s %.1f", queries()[i].name.c_str(), ms[i]);
  }
  std::printf("  ms (segments %s)\n", segments.c_str());
}

// One kind of edit's times, apart for the edits in which the indexes' segments were merged.
struct EditTimes {
  std::vector<double> all;
  std::vector<double> merging;  // the edits after which either index had fewer segments
};

std::string merging_text(const EditTimes& t) {
  if (t.merging.empty()) return "no edit merged segments";
  const Tail tail = tail_of(t.merging);
  char text[120];
  std::snprintf(text, sizeof text, "%zu edits merged segments, p50 %.2f max %.2f ms", tail.n,
                tail.p50, tail.max);
  return text;
}

// The edit figures the index's merges decide: 1,000 block edits and 200 small imports, one
// after another with a pause of `kEditPause` between two (the time a user takes to make the next
// edit is longer), with FTS5 merging inside the edits' transactions as it did before
// ('automerge' 4, its default) and with the merging left to the idle steps between edits (what
// the program does), each with the log's checkpoints where SQLite makes them (at the commit that
// passes 1,000 pages) and made in the idle time instead, in that order, on the same file: the
// first run meets the segments the file was built with. Then the searches' warm medians with the
// segments each leaves.
constexpr double kEditPause = 0.02;

bool measure_merges(const Corpus& corpus, const std::string& path) {
  auto opened = storage::open_workspace_database(path, false, kClock);
  if (!opened) return false;
  DocumentRepository& repository = *opened;
  Connection& conn = repository.connection();
  const std::string& workspace_id = repository.default_workspace_id();
  std::printf(
      "\nedits one after another (pause %.0f ms), p50/p99/max of each; goal p99 within 3x p50, "
      "max under 50 ms; segments: workspace_search/workspace_search_grams\n",
      kEditPause * 1e3);
  print_search_medians("as built", search_medians(conn, workspace_id), segments_text(conn));
  auto block_edit = prepare_block_edit(repository);
  if (!block_edit) return false;
  auto segments_now = [&] {
    return std::pair{structure_of(conn, kIndexTables[0]).segments,
                     structure_of(conn, kIndexTables[1]).segments};
  };
  const IdleWork runs[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  for (const IdleWork& work : runs) {
    if (!set_automerge(conn, work.merge_steps ? 0 : 4)) return false;
    (void)conn.exec(work.checkpoints ? "PRAGMA wal_autocheckpoint = 0"
                                     : "PRAGMA wal_autocheckpoint = 1000");
    (void)conn.exec("PRAGMA wal_checkpoint(PASSIVE)");
    std::string name = work.merge_steps ? "merges in idle steps" : "merges in the edits (before)";
    name += work.checkpoints ? ", checkpoints in idle time" : ", checkpoints at commits";
    const std::string at_start = segments_text(conn);
    std::vector<double> steps;
    std::int64_t most = 0;
    std::string failure;
    auto timed = [&](EditTimes& times, const std::function<bool(Sample&)>& edit) {
      const auto before = segments_now();
      Sample sample;
      if (!edit(sample)) return false;
      const auto after = segments_now();
      times.all.push_back(sample.wall);
      if (after.first < before.first || after.second < before.second) {
        times.merging.push_back(sample.wall);
      }
      most = std::max(most, after.first);
      return idle_time(conn, work, kEditPause, steps);
    };
    EditTimes edits;
    for (int i = 0; i < 1000 && failure.empty(); ++i) {
      if (!timed(edits, [&](Sample& s) { return edit_block(repository, *block_edit, s, failure); }))
        break;
    }
    if (block_edit->done % 2 == 1) {  // the block's own text back
      Sample ignored;
      (void)edit_block(repository, *block_edit, ignored, failure);
    }
    EditTimes imports;
    std::vector<std::string> imported;
    for (int i = 0; i < 200 && failure.empty(); ++i) {
      if (!timed(imports, [&](Sample& s) {
            return import_note(repository, corpus, imported, s, failure);
          }))
        break;
    }
    if (!failure.empty()) {
      std::printf("%s FAILED: %s\n", name.c_str(), failure.c_str());
      return false;
    }
    const std::string at_end = segments_text(conn);
    std::vector<double> rest;
    const auto [rest_steps, rest_seconds] = work.merge_steps
                                                ? merge_until_done(conn, rest)
                                                : std::pair<std::size_t, double>{0, 0.0};
    std::printf("%s (segments %s at the start, %s at the end, at most %lld of workspace_search)\n",
                name.c_str(), at_start.c_str(), at_end.c_str(), static_cast<long long>(most));
    std::printf("  update_block  %s; %s\n", tail_text(tail_of(edits.all)).c_str(),
                merging_text(edits).c_str());
    std::printf("  import_note   %s; %s\n", tail_text(tail_of(imports.all)).c_str(),
                merging_text(imports).c_str());
    if (work.merge_steps) {
      std::printf("  merge steps   %s, %zu steps of %d pages\n", tail_text(tail_of(steps)).c_str(),
                  steps.size(), kMergeStepPages);
      std::printf("  then until done: %zu steps, %.0f ms in all, longest %.2f ms (segments %s)\n",
                  rest_steps, rest_seconds * 1e3, tail_of(rest).max, segments_text(conn).c_str());
    }
    if (!work.checkpoints) {
      print_search_medians(work.merge_steps ? "after the idle steps" : "after merges in edits",
                           search_medians(conn, workspace_id), segments_text(conn));
    }
    const Timer removal;
    remove_imported(conn, imported);
    std::vector<double> after_removal;
    const auto [removal_steps, removal_seconds] = work.merge_steps
                                                      ? merge_until_done(conn, after_removal)
                                                      : std::pair<std::size_t, double>{0, 0.0};
    std::printf("  (the imports removed in %.0f ms", removal.stop().wall * 1e3);
    if (work.merge_steps) {
      std::printf(", then %zu steps, %.0f ms, longest %.2f ms", removal_steps,
                  removal_seconds * 1e3, tail_of(after_removal).max);
    }
    std::printf(")\n");
    std::fflush(stdout);
  }
  // As the program leaves it.
  (void)conn.exec("PRAGMA wal_autocheckpoint = 1000");
  if (!set_automerge(conn, 0)) return false;
  (void)conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return true;
}

// ---------------------------------------------------------------------------------------------
// The run

void print_figures(std::int64_t notes, const std::vector<QueryFigures>& all, bool cold) {
  std::printf(
      "\n%lld notes: search_workspace_entries (limit 30) beside bare FTS5 (title + body, bm25, "
      "limit 30), warm medians; goal ours <= 1.2x bare\n",
      static_cast<long long>(notes));
  std::printf(
      "%-12s %-8s %9s %9s %4s | %9s %9s %9s | %9s %9s %9s | %6s %6s | %9s %9s %9s | %9s | %7s "
      "| %s\n",
      "query", "text", "title", "body", "hits", "ours ms", "cpu ms", "p90 ms", "bare ms", "cpu ms",
      "title ms", "ratio", "cpu", "cold ours", "cpu ms", "cold bare", "stmt ms", "over", "answer");
  for (std::size_t i = 0; i < all.size(); ++i) {
    const QueryFigures& f = all[i];
    const Query& q = queries()[i];
    std::printf(
        "%-12s %-8s %9lld %9lld %4zu | %9.1f %9.1f %9.1f | %9.1f %9.1f %9.1f | %6.2f %6.2f | ",
        q.name.c_str(), q.text.c_str(), static_cast<long long>(f.title_rows),
        static_cast<long long>(f.body_rows), f.hits, f.ours.wall * 1e3, f.ours.cpu * 1e3,
        f.ours.p90_wall * 1e3, f.bare.wall * 1e3, f.bare.cpu * 1e3, f.bare_title_wall * 1e3,
        f.ratio_wall, f.ratio_cpu);
    if (cold && f.cold_ours && f.cold_bare) {
      std::printf("%9.1f %9.1f %9.1f | ", f.cold_ours->wall * 1e3, f.cold_ours->cpu * 1e3,
                  f.cold_bare->wall * 1e3);
    } else {
      std::printf("%9s %9s %9s | ", "-", "-", "-");
    }
    std::printf("%9.1f | %3zu/%-3zu | ", f.reference_wall * 1e3, f.over_limit, f.calls);
    std::printf("%s%s\n", f.failure.empty() ? "" : ("FAILED: " + f.failure + "; ").c_str(),
                f.equality.c_str());
  }
}

void print_edit(const char* name, const EditFigures& f) {
  if (!f.failure.empty()) {
    std::printf("%-14s FAILED: %s\n", name, f.failure.c_str());
    return;
  }
  std::printf(
      "%-14s alone %8.2f ms (cpu %7.2f, p90 %8.2f) | during search %8.2f ms (cpu %7.2f, p90 "
      "%8.2f) | x%.2f | %zu searches meanwhile, %.0f ms each",
      name, f.alone.wall * 1e3, f.alone.cpu * 1e3, f.alone.p90_wall * 1e3, f.during.wall * 1e3,
      f.during.cpu * 1e3, f.during.p90_wall * 1e3, f.during.wall / f.alone.wall, f.searches_during,
      f.search_during.wall * 1e3);
  if (f.beside_load.wall > 0) {
    std::printf(" | beside a memory reader %.2f ms (cpu %.2f), x%.2f", f.beside_load.wall * 1e3,
                f.beside_load.cpu * 1e3, f.beside_load.wall / f.alone.wall);
  }
  if (f.beside_snapshot.wall > 0) {
    std::printf(" | beside a held read transaction %.2f ms (cpu %.2f), x%.2f",
                f.beside_snapshot.wall * 1e3, f.beside_snapshot.cpu * 1e3,
                f.beside_snapshot.wall / f.alone.wall);
  }
  std::printf("\n");
}

struct Slowest {
  std::string text;
  double seconds = 0;  // its warm median
};

// The searches and the storage's edits at one size; answers the slowest query, none on a failure
// to open.
std::optional<Slowest> run_searches(const Corpus& corpus, const std::string& path,
                                    std::int64_t notes, bool& cold) {
  auto opened = storage::open_workspace_database(path, false, kClock);
  if (!opened) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), opened.error().to_string().c_str());
    return std::nullopt;
  }
  DocumentRepository& repository = *opened;
  Connection& conn = repository.connection();
  std::printf("\n== %s: %lld notes, %lld blocks, %.2f GB\n", path.c_str(),
              static_cast<long long>(count_notes(conn)), static_cast<long long>(count_blocks(conn)),
              static_cast<double>(fs::file_size(path)) / 1e9);
  std::fflush(stdout);

  std::vector<QueryFigures> all;
  for (const Query& query : queries()) {
    QueryFigures f;
    if (cold) {
      cold = measure_cold(path, repository.default_workspace_id(), query, f);
      if (!cold) std::printf("(cold figures left out: /proc/sys/vm/drop_caches not writable)\n");
    }
    QueryFigures warm = measure_query(repository, query, 3.0);
    warm.cold_ours = f.cold_ours;
    warm.cold_bare = f.cold_bare;
    if (!f.failure.empty()) warm.failure += (warm.failure.empty() ? "" : "; ") + f.failure;
    auto ours = run_search(conn, repository.default_workspace_id(), query.text, -1);
    const Timer timer;
    auto reference = reference_hits(repository, query.text);
    warm.reference_wall = timer.stop().wall;
    if (ours && reference) {
      warm.equality = compare(std::to_string(notes) + "/" + query.name, *ours, *reference);
    } else {
      warm.equality = "not compared (a search failed)";
    }
    all.push_back(std::move(warm));
    std::fprintf(stderr, "  %s done\n", query.name.c_str());
  }
  print_figures(notes, all, cold);

  std::size_t slowest = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].ours.wall > all[slowest].ours.wall) slowest = i;
  }
  const Query& slow = queries()[slowest];
  std::printf(
      "(title, body: index rows the title and the body expression match; title ms: the title "
      "side's part of bare; ratio: median of the "
      "calls' ours / bare; stmt: one call of the one-statement reference, which the answer is "
      "compared with; over: warm calls whose CPU time was past the bound; FAILED: a call failed "
      "within the search's CPU bound of %lld ms, and the figures are then without it)\n",
      static_cast<long long>(storage::kSearchCpuLimitMilliseconds));
  std::printf(
      "slowest query: %s (\"%s\"), %.1f ms wall, %.1f ms CPU warm; 5x its CPU time: %.0f ms\n",
      slow.name.c_str(), slow.text.c_str(), all[slowest].ours.wall * 1e3,
      all[slowest].ours.cpu * 1e3, 5 * all[slowest].ours.cpu * 1e3);

  const double pause = all[slowest].ours.wall;
  std::printf("\nedits with \"%s\" searched on a second connection in another thread meanwhile\n",
              slow.text.c_str());
  auto block_edit = prepare_block_edit(repository);
  if (!block_edit) {
    std::printf("no paragraph to edit in the first note\n");
  } else {
    const Edit edit = [&](Sample& s, std::string& failure) {
      return edit_block(repository, *block_edit, s, failure);
    };
    print_edit("update_block", measure_edit(path, repository, slow.text, pause, edit, 40));
  }
  std::vector<std::string> imported;
  const Edit import = [&](Sample& s, std::string& failure) {
    return import_note(repository, corpus, imported, s, failure);
  };
  print_edit("import_note", measure_edit(path, repository, slow.text, pause, import, 20));
  remove_imported(conn, imported);
  (void)conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  std::fflush(stdout);
  return Slowest{slow.text, pause};
}

bool run_size(const Corpus& corpus, const std::string& path, std::int64_t notes, bool& cold) {
  if (const char* only = std::getenv("ORBEL_SEARCH_CORPUS_MERGES_ONLY");
      only != nullptr && std::string_view(only) == "1") {
    return measure_merges(corpus, path);
  }
  const std::optional<Slowest> slowest = run_searches(corpus, path, notes, cold);
  if (!slowest) return false;
  measure_app_level(path, slowest->text, slowest->seconds,
                    40);  // on a repository of its own, the other one closed
  std::fflush(stdout);
  return measure_merges(corpus, path);
}

std::vector<std::int64_t> sizes_from_env() {
  std::vector<std::int64_t> sizes;
  const char* env = std::getenv("ORBEL_SEARCH_CORPUS_SIZES");
  std::stringstream list(env != nullptr && *env != '\0' ? env : "10000,20000,50000");
  for (std::string item; std::getline(list, item, ',');) {
    if (!item.empty()) sizes.push_back(std::stoll(item));
  }
  std::sort(sizes.begin(), sizes.end());
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  bool build_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--build-only") build_only = true;
  }
  const char* corpus_dir = std::getenv("KEZ_ORBEL_DOC_CORPUS");
  if (corpus_dir == nullptr || !fs::exists(std::string(corpus_dir) + "/list.txt")) {
    std::fprintf(stderr,
                 "search-corpus-bench: no corpus; set KEZ_ORBEL_DOC_CORPUS to a folder made by "
                 "scripts/gather-doc-corpus. Skipping.\n");
    return 0;
  }
  auto corpus = load_corpus(corpus_dir);
  if (!corpus || corpus->pieces.empty()) {
    std::fprintf(stderr, "search-corpus-bench: the corpus is empty\n");
    return 1;
  }
  std::size_t blocks_in_sample = 0;
  const std::size_t sample = std::min<std::size_t>(corpus->pieces.size(), 200);
  for (std::size_t i = 0; i < sample; ++i) {
    if (auto blocks = parse_note(corpus->pieces[i])) blocks_in_sample += blocks->size();
  }
  std::printf(
      "corpus: %zu files, %.1f MB, %zu pieces of about %zu characters (%.0f blocks each "
      "in the first %zu), %zu titles\n",
      corpus->files, static_cast<double>(corpus->bytes) / 1e6, corpus->pieces.size(), kPieceChars,
      static_cast<double>(blocks_in_sample) / static_cast<double>(sample), sample,
      corpus->titles.size());

  std::optional<orbel::testing::TempDir> temp;
  std::string dir;
  if (const char* keep = std::getenv("ORBEL_SEARCH_CORPUS_DBS"); keep != nullptr && *keep != '\0') {
    dir = fs::absolute(keep).string();
    fs::create_directories(dir);
  } else {
    temp.emplace("orbel-search-corpus-bench");
    dir = temp->path();
  }
  const std::vector<std::int64_t> sizes = sizes_from_env();
  if (!ensure_databases(*corpus, dir, sizes)) return 1;
  if (build_only) return 0;
  // Dropping the page cache slows everything else on the machine for a while.
  const char* cold_env = std::getenv("ORBEL_SEARCH_CORPUS_COLD");
  bool cold = cold_env == nullptr || std::string_view(cold_env) != "0";
  for (std::int64_t notes : sizes) {
    if (!run_size(*corpus, database_path(dir, notes), notes, cold)) return 1;
  }
  return 0;
}
