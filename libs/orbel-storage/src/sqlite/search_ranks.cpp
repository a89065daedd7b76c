// The FTS5 auxiliary functions "workspace_listed_ranks" and "workspace_mark_listed".
//
// workspace_listed_ranks(<table>, listing, weights...) is evaluated on one row of a query (the
// statement stops after it) and does, for the rows of the listing alone, what bm25() does for
// each row it is evaluated on. bm25() with weights w, k1 = 1.2 and b = 0.75 scores a row as
//   -1 * sum over phrases i of idf(i) * (f(i) * (k1 + 1)) / (f(i) + k1 * (1 - b + b * D / avgdl))
// with f(i) the sum of the weights of the columns of phrase i's instances in the row, D the
// row's size in tokens, avgdl the table's tokens per row, and idf(i) = log((N - n(i) + 0.5) /
// (n(i) + 0.5)) (at least 1e-6) for N rows of which n(i) hold phrase i (within its column
// filter). Here each phrase's matches are walked once, through xQueryPhrase as bm25() walks
// them to count n(i); a walked row that is listed has its instances and its size read on the
// way. The arithmetic is bm25()'s, in its order, so the scores are equal to the last bit.

#include "orbel/storage/sqlite/search_ranks.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "sqlite/sqlite_internal.hpp"

namespace orbel::storage {
namespace detail {
namespace {

constexpr const char* kListingType = "orbel-listed-ranks";
constexpr const char* kMarksType = "orbel-listed-marks";

// What a statement hands the function, and what it answers.
struct Listing {
  std::span<const std::int64_t> rowids;
  std::vector<ListedRank> ranks;
  bool answered = false;
};

// The listed rows that held every phrase walked so far.
struct Found {
  std::size_t listed = 0;  // index into the listing
  int size = 0;            // D: the row's tokens in every column
  int phrases = 0;         // phrases held so far
};

// One phrase's walk over its matches.
struct PhraseWalk {
  const Listing* listing = nullptr;
  std::span<const double> weights;  // by column; 1.0 beyond
  int phrase = 0;
  int phrases = 0;
  std::int64_t hits = 0;
  std::size_t cursor = 0;                // for `find_listed`
  std::vector<int>* found_of = nullptr;  // per listed row: index into `found`, -1 none
  std::vector<Found>* found = nullptr;
  std::vector<double>* frequencies = nullptr;  // per found row, one per phrase
};

// Where `rowid` stands in `rowids` (ascending), if it does. The rowids looked up come ascending
// (a walk's or a statement's matches), so the lookup moves forward from `cursor`, the last one's
// place (a rowid behind it is looked up from the start), and most are not listed: behind the next
// listed row, ahead of the one before it.
std::optional<std::size_t> find_listed(std::span<const std::int64_t> rowids, std::size_t& cursor,
                                       std::int64_t rowid) {
  std::size_t from = std::min(cursor, rowids.size());
  if (from > 0 && rowids[from - 1] >= rowid) from = 0;
  if (from < rowids.size() && rowids[from] > rowid) return std::nullopt;
  const auto at =
      std::lower_bound(rowids.begin() + static_cast<std::ptrdiff_t>(from), rowids.end(), rowid);
  cursor = static_cast<std::size_t>(at - rowids.begin());
  if (at == rowids.end() || *at != rowid) return std::nullopt;
  return cursor;
}

int on_phrase_match(const Fts5ExtensionApi* api, Fts5Context* fts, void* data) {
  PhraseWalk& walk = *static_cast<PhraseWalk*>(data);
  ++walk.hits;
  const std::optional<std::size_t> listed =
      find_listed(walk.listing->rowids, walk.cursor, api->xRowid(fts));
  if (!listed) return SQLITE_OK;
  int& slot = (*walk.found_of)[*listed];
  if (walk.phrase == 0) {
    int size = 0;
    if (const int rc = api->xColumnSize(fts, -1, &size); rc != SQLITE_OK) return rc;
    slot = static_cast<int>(walk.found->size());
    walk.found->push_back({*listed, size, 0});
    walk.frequencies->resize(walk.frequencies->size() + static_cast<std::size_t>(walk.phrases),
                             0.0);
  }
  if (slot < 0) return SQLITE_OK;
  Found& row = (*walk.found)[static_cast<std::size_t>(slot)];
  // Rows that missed an earlier phrase are out for good.
  if (row.phrases != walk.phrase) return SQLITE_OK;
  row.phrases = walk.phrase + 1;
  int instances = 0;
  if (const int rc = api->xInstCount(fts, &instances); rc != SQLITE_OK) return rc;
  double& frequency =
      (*walk.frequencies)[static_cast<std::size_t>(slot) * static_cast<std::size_t>(walk.phrases) +
                          static_cast<std::size_t>(walk.phrase)];
  for (int i = 0; i < instances; ++i) {
    int phrase = 0;
    int column = 0;
    int offset = 0;
    if (const int rc = api->xInst(fts, i, &phrase, &column, &offset); rc != SQLITE_OK) return rc;
    frequency += static_cast<std::size_t>(column) < walk.weights.size()
                     ? walk.weights[static_cast<std::size_t>(column)]
                     : 1.0;
  }
  return SQLITE_OK;
}

void workspace_listed_ranks(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context,
                            int argc, sqlite3_value** argv) {
  auto* listing =
      argc < 1 ? nullptr : static_cast<Listing*>(sqlite3_value_pointer(argv[0], kListingType));
  if (listing == nullptr) {
    sqlite3_result_error(context, "invalid arguments to function workspace_listed_ranks()", -1);
    return;
  }
  sqlite3_result_null(context);
  if (listing->answered) return;
  listing->answered = true;
  auto fail = [&](int rc) { sqlite3_result_error_code(context, rc); };

  std::vector<double> weights;
  for (int i = 1; i < argc; ++i) weights.push_back(sqlite3_value_double(argv[i]));
  sqlite3_int64 rows = 0;
  if (const int rc = api->xRowCount(fts, &rows); rc != SQLITE_OK) return fail(rc);
  sqlite3_int64 tokens = 0;
  if (const int rc = api->xColumnTotalSize(fts, -1, &tokens); rc != SQLITE_OK) return fail(rc);
  const double average = static_cast<double>(tokens) / static_cast<double>(rows);

  const int phrases = api->xPhraseCount(fts);
  std::vector<double> idf(static_cast<std::size_t>(phrases), 0.0);
  std::vector<int> found_of(listing->rowids.size(), -1);
  std::vector<Found> found;
  std::vector<double> frequencies;
  for (int p = 0; p < phrases; ++p) {
    PhraseWalk walk{listing, weights, p, phrases, 0, 0, &found_of, &found, &frequencies};
    if (const int rc = api->xQueryPhrase(fts, p, &walk, on_phrase_match); rc != SQLITE_OK) {
      return fail(rc);
    }
    double value = std::log((rows - walk.hits + 0.5) / (walk.hits + 0.5));
    if (value <= 0.0) value = 1e-6;
    idf[static_cast<std::size_t>(p)] = value;
  }

  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  for (std::size_t slot = 0; slot < found.size(); ++slot) {
    const Found& row = found[slot];
    if (row.phrases != phrases) continue;
    const double size = static_cast<double>(row.size);
    double score = 0.0;
    for (int p = 0; p < phrases; ++p) {
      const double f =
          frequencies[slot * static_cast<std::size_t>(phrases) + static_cast<std::size_t>(p)];
      score += idf[static_cast<std::size_t>(p)] *
               ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * size / average)));
    }
    listing->ranks.push_back({listing->rowids[row.listed], -1.0 * score});
  }
  std::sort(listing->ranks.begin(), listing->ranks.end(),
            [](const ListedRank& x, const ListedRank& y) { return x.rowid < y.rowid; });
}

void workspace_mark_listed(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context,
                           int argc, sqlite3_value** argv) {
  auto* marks =
      argc != 1 ? nullptr : static_cast<ListedMarks*>(sqlite3_value_pointer(argv[0], kMarksType));
  if (marks == nullptr) {
    sqlite3_result_error(context, "invalid arguments to function workspace_mark_listed()", -1);
    return;
  }
  sqlite3_result_int(context, 1);
  const std::int64_t rowid = api->xRowid(fts);
  if (find_listed(marks->rowids, marks->cursor, rowid)) marks->marked.push_back(rowid);
}

}  // namespace

int register_search_ranks_function(sqlite3* db) {
  fts5_api* api = nullptr;
  if (const int rc = find_fts5_api(db, &api); rc != SQLITE_OK) return rc;
  if (const int rc = api->xCreateFunction(api, "workspace_listed_ranks", nullptr,
                                          workspace_listed_ranks, nullptr);
      rc != SQLITE_OK) {
    return rc;
  }
  return api->xCreateFunction(api, "workspace_mark_listed", nullptr, workspace_mark_listed,
                              nullptr);
}

}  // namespace detail

std::expected<std::vector<ListedRank>, SqliteError> rank_listed_matches(
    Connection& conn, std::string_view sql, std::string_view expression,
    std::span<const std::int64_t> rowids) {
  if (rowids.empty()) return std::vector<ListedRank>{};
  detail::Listing listing{rowids, {}, false};
  auto statement = ORBEL_TRY(conn.prepare_cached(sql));
  ORBEL_TRY(statement.bind(1, expression));
  // Marked bound through the layer, then given the listing, which only SQLite's pointer
  // interface can carry; the binding is cleared when the statement goes back to the cache.
  ORBEL_TRY(statement.bind(2, nullptr));
  if (const int rc =
          sqlite3_bind_pointer(statement.raw(), 2, &listing, detail::kListingType, nullptr);
      rc != SQLITE_OK) {
    return std::unexpected(detail::error_from_db(conn.raw(), rc, sql));
  }
  auto step = statement.step();
  statement.reset();
  if (!step) return std::unexpected(std::move(step).error());
  return std::move(listing.ranks);
}

std::expected<void, SqliteError> ListedMarks::bind(Statement& statement, int index) {
  ORBEL_TRY(statement.bind(index, nullptr));
  if (const int rc =
          sqlite3_bind_pointer(statement.raw(), index, this, detail::kMarksType, nullptr);
      rc != SQLITE_OK) {
    return std::unexpected(
        detail::error_from_db(sqlite3_db_handle(statement.raw()), rc, statement.sql()));
  }
  return {};
}

}  // namespace orbel::storage
