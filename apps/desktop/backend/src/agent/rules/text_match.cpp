// Lower-casing, excerpts and block search hits.

#include "agent/rules/text_match_internal.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <memory>

#include "orbel/core/base/panic.hpp"
#include "orbel/core/base/text.hpp"

namespace orbel::desktop::agent {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// One root-locale case map per thread: opening one costs more than lowering a short chunk.
UCaseMap* root_case_map() {
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* opened = ucasemap_open("", 0, &status);
    if (U_FAILURE(status) || opened == nullptr) {
      orbel::panic("ICU case map could not be opened");
    }
    return std::unique_ptr<UCaseMap, CaseMapCloser>(opened);
  }();
  return map.get();
}

// The byte index just past the first `chars` scalar values of valid or invalid UTF-8 `text`
// (continuation bytes belong to the character before them).
std::size_t prefix_bytes(std::string_view text, std::size_t chars) {
  std::size_t index = 0;
  std::size_t seen = 0;
  while (index < text.size()) {
    const auto byte = static_cast<unsigned char>(text[index]);
    if ((byte & 0xC0) != 0x80) {
      if (seen == chars) return index;
      ++seen;
    }
    ++index;
  }
  return text.size();
}

}  // namespace

std::string lowercase_unicode(std::string_view text) {
  if (is_ascii(text) || !core::is_valid_utf8(text)) return ascii_lowercase(text);
  if (text.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
    orbel::panic("text too long to lower-case");
  }
  UCaseMap* map = root_case_map();
  // Lower-casing grows a text by at most a few bytes per character; start a little above the
  // source length and take the size ICU asks for when that is not enough.
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t written =
        ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                             static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(written), '\0');
      continue;
    }
    if (U_FAILURE(status)) orbel::panic("ICU lower-casing failed on valid UTF-8");
    out.resize(static_cast<std::size_t>(written));
    return out;
  }
  orbel::panic("ICU lower-casing did not settle on a size");
}

std::string_view block_text(const core::Block& block) {
  return block.markdown_source ? std::string_view(*block.markdown_source)
                               : std::string_view(block.content);
}

std::string search_excerpt(std::string_view text, std::size_t max_chars) {
  std::string joined;
  joined.reserve(text.size());
  bool pending_space = false;
  std::size_t index = 0;
  while (index < text.size()) {
    const auto decoded = core::decode_utf8_at(text, index);
    const std::size_t length = decoded ? decoded->length : 1;
    if (decoded && core::is_white_space(decoded->scalar)) {
      pending_space = !joined.empty();
    } else {
      if (pending_space) joined.push_back(' ');
      pending_space = false;
      joined.append(text.substr(index, length));
    }
    index += length;
  }
  if (core::utf8_scalar_count(joined) <= max_chars) return joined;
  if (max_chars == 0) return {};
  joined.resize(prefix_bytes(joined, max_chars - 1));
  joined.append(kEllipsis);
  return joined;
}

std::string citation_excerpt(std::string_view text) {
  const std::string_view trimmed = core::trim_white_space(text);
  // A cut that falls after a blank would leave it at the end, and a candidate's excerpt must be
  // trimmed: the tool state refuses it, which would break the run's checkpoint for good.
  return std::string(
      core::trim_white_space(trimmed.substr(0, prefix_bytes(trimmed, kCitationExcerptChars))));
}

std::optional<BlockSearchHit> match_search_block(const core::Block& block,
                                                 std::string_view lowered_query) {
  const std::string_view text = block_text(block);
  const std::size_t at = lowercase_unicode(text).find(lowered_query);
  if (at == std::string::npos) return std::nullopt;
  core::JsonObject value{
      {"blockId", block.id},
      {"contentHash", block.content_hash},
      {"excerpt", search_excerpt(text, kMatchExcerptChars)},
      {"kind", core::block_kind_name(block.kind)},
  };
  return BlockSearchHit{at, core::JsonValue(std::move(value))};
}

}  // namespace orbel::desktop::agent
