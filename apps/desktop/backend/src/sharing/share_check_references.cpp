#include "sharing/share_check_references_internal.hpp"

#include <algorithm>
#include <iterator>

#include "orbel/core/base/text.hpp"

namespace orbel::desktop::sharing::check {
namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

// Unicode's format characters (Cf) and the other default-ignorable code points, sorted.
constexpr CodeRange kInvisible[] = {
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},
    {0x202A, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},
    {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0000, 0xE0FFF},
};

}  // namespace

bool is_invisible(char32_t c) {
  const auto* after =
      std::upper_bound(std::begin(kInvisible), std::end(kInvisible), c,
                       [](char32_t value, const CodeRange& range) { return value < range.first; });
  return after != std::begin(kInvisible) && c <= std::prev(after)->last;
}

void ReferenceSearch::add(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      // A byte that begins no character is one a reader sees (as U+FFFD).
      const auto decoded = core::decode_utf8_at(text, i);
      i += decoded ? decoded->length : 1;
      if (!decoded || !is_invisible(decoded->scalar)) separate();
      continue;
    }
    if (c == '[') {
      if (after_open_) {
        opened_ = true;
        last_open_ = bracket_;
      }
      bracket_ = read_ + i;
    } else if (c == ']' && opened_ && after_close_) {
      found_ = true;
      closed_open_ = last_open_;
    }
    after_open_ = c == '[';
    after_close_ = c == ']';
    ++i;
  }
  read_ += text.size();
}

std::size_t last_internal_reference(std::string_view shown) {
  ReferenceSearch search;
  search.add(shown);
  return search.found() ? search.last_found_open() : std::string_view::npos;
}

bool shows_internal_reference(std::string_view shown) {
  ReferenceSearch search;
  search.add(shown);
  return search.found();
}

}  // namespace orbel::desktop::sharing::check
