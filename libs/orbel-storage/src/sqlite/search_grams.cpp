// The FTS5 tokenizer "workspace_grams": the one- and two-character grams of a text, for the
// search of terms too short for trigrams.
//
// The grams answer `LIKE '%term%'` for a term of one or two characters exactly, so they see a
// text as LIKE does: characters as SQLite's own UTF-8 reader decodes them (invalid bytes
// included), the text ending at its first NUL byte, and only the ASCII letters folded to lower
// case. A gram holding a White_Space character is left out: no search term holds one.

#include "sqlite/sqlite_internal.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "orbel/core/base/text.hpp"

namespace orbel::storage::detail {
namespace {

// The leading bits of a lead byte at or above 0xC0, as SQLite's reader takes them.
constexpr std::uint32_t lead_bits(unsigned char c) {
  if (c < 0xE0) return c - 0xC0u;
  if (c < 0xF0) return c - 0xE0u;
  if (c < 0xF8) return c - 0xF0u;
  if (c < 0xFC) return c - 0xF8u;
  if (c < 0xFE) return c - 0xFCu;
  return 0;
}

// One character at `*at` as LIKE reads it (SQLite's sqlite3Utf8Read): a lead byte takes every
// continuation byte after it; overlong forms of ASCII, surrogates and U+FFFE/U+FFFF read as
// U+FFFD; a stray continuation byte reads as its own value.
std::uint32_t read_like_char(const unsigned char*& at, const unsigned char* end) {
  std::uint32_t c = *at++;
  if (c < 0xC0) return c;
  c = lead_bits(static_cast<unsigned char>(c));
  while (at < end && (*at & 0xC0) == 0x80) c = (c << 6) + (0x3Fu & *at++);
  if (c < 0x80 || (c & 0xFFFFF800u) == 0xD800 || (c & 0xFFFFFFFEu) == 0xFFFE) c = 0xFFFD;
  return c;
}

// `c` folded as LIKE folds, appended in UTF-8 (extended to 31 bits for what the reader can
// produce beyond U+10FFFF, so that distinct characters stay distinct tokens).
void append_char(std::string& out, std::uint32_t c) {
  if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
    return;
  }
  int continuation = c < 0x800 ? 1 : c < 0x10000 ? 2 : c < 0x200000 ? 3 : c < 0x4000000 ? 4 : 5;
  static constexpr unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
  out.push_back(static_cast<char>(kLead[continuation] | (c >> (6 * continuation))));
  for (int shift = 6 * (continuation - 1); shift >= 0; shift -= 6) {
    out.push_back(static_cast<char>(0x80 | ((c >> shift) & 0x3F)));
  }
}

using TokenCallback = int (*)(void*, int, const char*, int, int, int);

// Documents: every character and every pair of neighbours. Queries: a text of one character is
// that character; a longer one its pairs (the search sends one gram per quoted string).
int tokenize(Fts5Tokenizer*, void* context, int flags, const char* text, int size,
             TokenCallback emit) {
  const auto* at = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = at + (size > 0 ? size : 0);
  for (const unsigned char* p = at; p < end; ++p) {
    if (*p == 0) {
      end = p;
      break;
    }
  }
  const bool query = (flags & FTS5_TOKENIZE_QUERY) != 0;
  std::uint32_t previous = 0;
  int previous_start = 0;
  bool have_previous = false;
  bool single = true;
  std::string token;
  while (at < end) {
    const int start = static_cast<int>(at - reinterpret_cast<const unsigned char*>(text));
    const std::uint32_t c = read_like_char(at, end);
    const int stop = static_cast<int>(at - reinterpret_cast<const unsigned char*>(text));
    const bool space = c <= 0x10FFFF && core::is_white_space(static_cast<char32_t>(c));
    if (space) {
      have_previous = false;
      single = false;
      continue;
    }
    if (have_previous) {
      single = false;
      token.clear();
      append_char(token, previous);
      append_char(token, c);
      if (int rc =
              emit(context, 0, token.data(), static_cast<int>(token.size()), previous_start, stop);
          rc != SQLITE_OK) {
        return rc;
      }
    }
    const bool last = at >= end;
    if (!query || (single && !have_previous && last)) {
      token.clear();
      append_char(token, c);
      if (int rc = emit(context, 0, token.data(), static_cast<int>(token.size()), start, stop);
          rc != SQLITE_OK) {
        return rc;
      }
    }
    previous = c;
    previous_start = start;
    have_previous = true;
  }
  return SQLITE_OK;
}

int create(void*, const char**, int, Fts5Tokenizer** out) {
  // The tokenizer keeps no state: any non-null handle will do.
  static char handle;
  *out = reinterpret_cast<Fts5Tokenizer*>(&handle);
  return SQLITE_OK;
}

void destroy(Fts5Tokenizer*) {}

}  // namespace

int find_fts5_api(sqlite3* db, fts5_api** api) {
  *api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return rc;
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(api), "fts5_api_ptr", nullptr);
  rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW || *api == nullptr) return rc == SQLITE_ROW ? SQLITE_ERROR : rc;
  return SQLITE_OK;
}

int register_search_grams_tokenizer(sqlite3* db) {
  fts5_api* api = nullptr;
  if (const int rc = find_fts5_api(db, &api); rc != SQLITE_OK) return rc;
  static fts5_tokenizer tokenizer{create, destroy, tokenize};
  return api->xCreateTokenizer(api, "workspace_grams", nullptr, &tokenizer, nullptr);
}

}  // namespace orbel::storage::detail
