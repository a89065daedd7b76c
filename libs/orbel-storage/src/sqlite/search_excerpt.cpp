// The FTS5 auxiliary function "workspace_excerpt": the fragment of a column that search shows
// under a hit.
//
// workspace_excerpt(<table>, column, ellipsis, tokens) answers what
// snippet(<table>, column, '', '', ellipsis, tokens) answers on text whose matches do not
// overlap: the same window of `tokens` tokens, chosen by the same scores (1000 for each phrase
// the window holds, 1 for each repeat; windows that start a sentence after "." or ":" get 100
// more, the first sentence 120), the same centring, and the ellipsis before and after when the
// window does not reach the start or the end of the text.
//
// snippet() costs the square of the matches in the text: it scores a window at every match by
// reading every match, and looks for sentence starts by walking back over white space from
// every token. Over a run of one character, where a trigram matches at every character, that is
// hours for a block of one MiB. Here the windows slide over the matches in order, so each match
// enters and leaves each window once, and sentence starts come from one pass over the text.
//
// snippet() also copies text by the offsets of its matches, and trigram matches that overlap in
// characters without overlapping in tokens ("aaa" in "aaaa") make it copy the rest of the text
// again for each of them: hundreds of thousands of characters for a run of ten thousand. Here
// the fragment is always the text from the window's first token to its last, so it holds at
// most `tokens` tokens.

#include "sqlite/sqlite_internal.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbel::storage::detail {
namespace {

constexpr int kMaxExcerptTokens = 64;

struct Instance {
  int phrase;
  int offset;  // in tokens
};

// The matches inside the window [start, start + tokens) as the window moves forward: only
// forward, so that the matches are counted in and out once each over a whole text.
class Window {
 public:
  Window(std::span<const Instance> instances, const std::vector<int>& phrase_sizes, int tokens,
         int phrases)
      : instances_(instances),
        phrase_sizes_(phrase_sizes),
        tokens_(tokens),
        counts_(static_cast<std::size_t>(phrases), 0) {}

  struct Score {
    int score = 0;
    int first = 0;     // offset of the first match inside the window
    int last_end = 0;  // offset of the last match inside it, plus its phrase's size
  };

  // `start` never goes back between calls.
  Score at(std::int64_t start) {
    const std::int64_t end = start + tokens_;
    while (high_ < instances_.size() && instances_[high_].offset < end) {
      if (counts_[static_cast<std::size_t>(instances_[high_].phrase)]++ == 0) ++distinct_;
      ++high_;
    }
    while (low_ < high_ && instances_[low_].offset < start) {
      if (--counts_[static_cast<std::size_t>(instances_[low_].phrase)] == 0) --distinct_;
      ++low_;
    }
    Score score;
    if (low_ == high_) return score;
    const int inside = static_cast<int>(high_ - low_);
    score.score = 1000 * distinct_ + (inside - distinct_);
    score.first = instances_[low_].offset;
    const Instance& last = instances_[high_ - 1];
    score.last_end = last.offset + phrase_sizes_[static_cast<std::size_t>(last.phrase)];
    return score;
  }

 private:
  std::span<const Instance> instances_;
  const std::vector<int>& phrase_sizes_;
  int tokens_;
  std::vector<int> counts_;
  int distinct_ = 0;
  std::size_t low_ = 0;
  std::size_t high_ = 0;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The tokens that start a sentence: the first, and every one preceded by white space that
// follows a "." or ":".
struct SentenceFinder {
  std::string_view text;
  int position = 0;  // tokens seen
  // Bytes before `scanned` were looked at; `last_solid` is the last of them that is not white
  // space (-1: none).
  int scanned = 0;
  int last_solid = -1;
  std::vector<int> starts;

  bool starts_sentence(int offset) {
    if (offset <= 0 || offset > static_cast<int>(text.size())) return false;
    if (!is_blank(text[static_cast<std::size_t>(offset - 1)])) return false;
    int solid = -1;
    if (offset >= scanned) {
      for (; scanned < offset; ++scanned) {
        if (!is_blank(text[static_cast<std::size_t>(scanned)])) last_solid = scanned;
      }
      solid = last_solid;
    } else {
      // A token that starts before one seen already (no tokenizer of ours does this).
      for (solid = offset - 1; solid >= 0 && is_blank(text[static_cast<std::size_t>(solid)]);
           --solid) {
      }
    }
    return solid >= 0 && (text[static_cast<std::size_t>(solid)] == '.' ||
                          text[static_cast<std::size_t>(solid)] == ':');
  }

  static int on_token(void* context, int flags, const char*, int, int start, int) {
    auto& finder = *static_cast<SentenceFinder*>(context);
    if ((flags & FTS5_TOKEN_COLOCATED) != 0) return SQLITE_OK;
    if (finder.position == 0 || finder.starts_sentence(start)) {
      finder.starts.push_back(finder.position);
    }
    ++finder.position;
    return SQLITE_OK;
  }
};

// The byte offsets of two tokens: where token `first` starts and where token `last` ends.
struct RangeFinder {
  int first = 0;
  int last = 0;
  int position = 0;
  int start = -1;
  int end = -1;

  static int on_token(void* context, int flags, const char*, int, int start, int end) {
    auto& finder = *static_cast<RangeFinder*>(context);
    if ((flags & FTS5_TOKEN_COLOCATED) != 0) return SQLITE_OK;
    if (finder.position == finder.first) finder.start = start;
    if (finder.position == finder.last) {
      finder.end = end;
      return SQLITE_DONE;  // nothing further is needed: stops the tokenizer
    }
    ++finder.position;
    return SQLITE_OK;
  }
};

// The window snippet() would choose: its first token.
int choose_window(std::span<const Instance> instances, const std::vector<int>& phrase_sizes,
                  int phrases, int tokens, int column_size, std::span<const int> sentences,
                  int* status) {
  Window at_match(instances, phrase_sizes, tokens, phrases);
  Window at_sentence(instances, phrase_sizes, tokens, phrases);
  int best_score = 0;
  int best_start = 0;
  std::size_t sentence = 0;
  for (const Instance& instance : instances) {
    const int offset = instance.offset;
    if (offset > column_size) {
      *status = SQLITE_CORRUPT_VTAB;
      return 0;
    }
    const Window::Score score = at_match.at(offset);
    // Centred on the matches it holds, but inside the text.
    std::int64_t start = score.first - (tokens - (score.last_end - score.first)) / 2;
    if (start + tokens > column_size) start = column_size - tokens;
    if (start < 0) start = 0;
    if (score.score > best_score) {
      best_score = score.score;
      best_start = static_cast<int>(start);
    }
    if (!sentences.empty() && column_size > tokens) {
      while (sentence + 1 < sentences.size() && sentences[sentence + 1] <= offset) ++sentence;
      const int begins = sentences[sentence];
      if (begins < offset) {
        const int bonus = begins == 0 ? 120 : 100;
        const int sentence_score = at_sentence.at(begins).score + bonus;
        if (sentence_score > best_score) {
          best_score = sentence_score;
          best_start = begins;
        }
      }
    }
  }
  return best_start;
}

void workspace_excerpt(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context,
                       int argc, sqlite3_value** argv) {
  if (argc != 3) {
    sqlite3_result_error(context, "wrong number of arguments to function workspace_excerpt()", -1);
    return;
  }
  const int column = sqlite3_value_int(argv[0]);
  const unsigned char* ellipsis_text = sqlite3_value_text(argv[1]);
  const std::string_view ellipsis =
      ellipsis_text == nullptr
          ? std::string_view()
          : std::string_view(reinterpret_cast<const char*>(ellipsis_text),
                             static_cast<std::size_t>(sqlite3_value_bytes(argv[1])));
  const int tokens = sqlite3_value_int(argv[2]);
  if (column < 0 || column >= api->xColumnCount(fts) || tokens < 1 || tokens > kMaxExcerptTokens) {
    sqlite3_result_error(context, "invalid arguments to function workspace_excerpt()", -1);
    return;
  }
  auto fail = [&](int rc) { sqlite3_result_error_code(context, rc); };

  const char* data = nullptr;
  int size = 0;
  if (int rc = api->xColumnText(fts, column, &data, &size); rc != SQLITE_OK) return fail(rc);
  const std::string_view text(data == nullptr ? "" : data, static_cast<std::size_t>(size));
  int column_size = 0;
  if (int rc = api->xColumnSize(fts, column, &column_size); rc != SQLITE_OK) return fail(rc);

  const int phrases = api->xPhraseCount(fts);
  std::vector<int> phrase_sizes;
  phrase_sizes.reserve(static_cast<std::size_t>(phrases));
  for (int p = 0; p < phrases; ++p) phrase_sizes.push_back(api->xPhraseSize(fts, p));
  // Each phrase's matches in the column, merged into one list ordered by offset, ties by
  // phrase (the order of FTS5's own list of instances, which it would build first).
  auto by_offset = [](const Instance& a, const Instance& b) { return a.offset < b.offset; };
  std::vector<Instance> instances;
  for (int p = 0; p < phrases; ++p) {
    Fts5PhraseIter iter;
    int in_column = 0;
    int offset = 0;
    if (int rc = api->xPhraseFirst(fts, p, &iter, &in_column, &offset); rc != SQLITE_OK) {
      return fail(rc);
    }
    const std::size_t before = instances.size();
    for (; in_column >= 0; api->xPhraseNext(fts, &iter, &in_column, &offset)) {
      if (in_column == column) instances.push_back({p, offset});
    }
    const auto middle = instances.begin() + static_cast<std::ptrdiff_t>(before);
    if (!std::is_sorted(middle, instances.end(), by_offset)) {
      std::stable_sort(middle, instances.end(), by_offset);
    }
    std::inplace_merge(instances.begin(), middle, instances.end(), by_offset);
  }

  SentenceFinder sentences;
  sentences.text = text;
  if (text.find('.') == std::string_view::npos && text.find(':') == std::string_view::npos) {
    // No sentence starts but the first token's: no need to read the text for them.
    if (column_size > 0) sentences.starts.push_back(0);
  } else if (int rc = api->xTokenize(fts, data, size, &sentences, SentenceFinder::on_token);
             rc != SQLITE_OK) {
    return fail(rc);
  }
  int status = SQLITE_OK;
  const int first = choose_window(instances, phrase_sizes, phrases, tokens, column_size,
                                  sentences.starts, &status);
  if (status != SQLITE_OK) return fail(status);
  const std::int64_t last = static_cast<std::int64_t>(first) + tokens - 1;
  // A window that reaches the last token takes the text to its end.
  const bool to_the_end = last >= column_size - 1;

  RangeFinder range{first, to_the_end ? first : static_cast<int>(last)};
  if (first > 0 || !to_the_end) {
    if (int rc = api->xTokenize(fts, data, size, &range, RangeFinder::on_token);
        rc != SQLITE_OK && rc != SQLITE_DONE) {
      return fail(rc);
    }
  }
  const std::size_t from =
      first == 0 ? 0 : static_cast<std::size_t>(range.start < 0 ? size : range.start);
  const std::size_t to =
      to_the_end ? text.size() : static_cast<std::size_t>(range.end < 0 ? size : range.end);
  std::string excerpt;
  if (first > 0) excerpt += ellipsis;
  if (from < to) excerpt += text.substr(from, to - from);
  if (!to_the_end) excerpt += ellipsis;
  // The answer is a C string, as snippet()'s is: a NUL in the text ends it.
  excerpt.resize(std::min(excerpt.size(), excerpt.find('\0')));
  sqlite3_result_text(context, excerpt.data(), static_cast<int>(excerpt.size()), SQLITE_TRANSIENT);
}

}  // namespace

int register_search_excerpt_function(sqlite3* db) {
  fts5_api* api = nullptr;
  if (const int rc = find_fts5_api(db, &api); rc != SQLITE_OK) return rc;
  return api->xCreateFunction(api, "workspace_excerpt", nullptr, workspace_excerpt, nullptr);
}

}  // namespace orbel::storage::detail
