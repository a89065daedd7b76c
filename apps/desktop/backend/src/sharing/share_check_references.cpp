#include "sharing/share_check_references_internal.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "orbel/core/base/text.hpp"
#include "sharing/share_markdown.hpp"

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

bool is_invisible(char32_t c) {
  const auto* after = std::ranges::upper_bound(kInvisible, c, {}, &CodeRange::first);
  return after != std::begin(kInvisible) && c <= std::prev(after)->last;
}

}  // namespace

void ReferenceSearch::add(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded =
        static_cast<unsigned char>(text[i]) < 0x80 ? std::nullopt : core::decode_utf8_at(text, i);
    // A byte that begins no character is one a reader sees (as U+FFFD). A backslash stands
    // nowhere: code shows "\[\[name\]\]" as written, and that shows the name as well.
    const std::size_t length = decoded ? decoded->length : 1;
    character(text.substr(i, length), decoded ? !is_invisible(decoded->scalar) : text[i] != '\\');
    i += length;
  }
}

void ReferenceSearch::character(std::string_view bytes, bool seen) {
  using enum Around;
  // A placeholder under way goes on while one of those it may be goes on so; a "[" may begin one.
  bool whole = false;
  if (matched_ > 0) {
    unsigned still = 0;
    for (unsigned k = 0; k < std::size(kPlaceholders); ++k) {
      if ((candidates_ & (1u << k)) != 0 && kPlaceholders[k].substr(matched_).starts_with(bytes)) {
        still |= 1u << k;
        whole = whole || matched_ + bytes.size() == kPlaceholders[k].size();
      }
    }
    candidates_ = still;
    matched_ = still != 0 ? matched_ + bytes.size() : 0;
  }
  if (matched_ == 0 && bytes == "[") {
    before_ = {after_open_, opened_, found_, around_};
    matched_ = 1;
    candidates_ = (1u << std::size(kPlaceholders)) - 1;
  }
  read_character(bytes.front(), seen);
  if (!whole) return;
  // The placeholder read whole: the search stands as before its "[", then a reader shows that
  // "[", what no bracket is, and its "]".
  matched_ = 0;
  opened_ = before_.opened || before_.after_open;
  found_ = before_.found;
  around_ = None;
  if (before_.after_open) {
    // Its "[" and the one before make a "[[", till a "]" just after it closes that at once:
    // the text from there shows the placeholder alone.
    around_ = before_.around == Opened ? Placeholder : before_.opened ? Paired : Framed;
  }
  after_open_ = false;
  after_close_ = true;
}

void ReferenceSearch::read_character(char c, bool seen) {
  using enum Around;
  if (!seen) return;
  const Around was = std::exchange(around_, None);
  if (c == '[') {
    if (after_open_ && !opened_) around_ = Opened;
    if (after_open_) opened_ = true;
  } else if (c == ']') {
    // Just after a placeholder that a "[" stands before, this "]" and its own close the "[["
    // its own "[" made.
    switch (was) {
      case Framed:   // "[" placeholder "]": it showed the placeholder alone
      case Closing:  // "[[" placeholder "]]" likewise
        opened_ = false;
        break;
      case Placeholder:  // "[[" placeholder "]": the "[[" before waits for one more
        around_ = Closing;
        break;
      case Paired:  // they close the "[[" opened before too
        found_ = true;
        break;
      default:
        if (opened_ && after_close_) found_ = true;
    }
  }
  after_open_ = c == '[';
  after_close_ = c == ']';
}

bool shows_internal_reference(std::string_view shown) {
  // Only a "]" after another closes a "[[", with nothing a reader sees between (what may stand
  // nowhere: a backslash, a character past ASCII). Most code has none: no search.
  bool closes = false;
  for (std::size_t at = shown.find(']'); at != shown.npos && !closes; at = shown.find(']', at)) {
    while (++at < shown.size() &&
           (shown[at] == '\\' || static_cast<unsigned char>(shown[at]) >= 0x80)) {
    }
    closes = at < shown.size() && shown[at] == ']';
  }
  if (!closes || !shown.contains('[')) return false;
  ReferenceSearch search;
  skim(search, shown);
  return search.found();
}

void skim(ReferenceSearch& search, std::string_view shown) {
  // What the search reads as written: brackets, backslashes, and bytes past ASCII (which may be
  // invisible, or a placeholder's).
  const auto as_written = [](char c) {
    return c == '[' || c == ']' || c == '\\' || static_cast<unsigned char>(c) >= 0x80;
  };
  for (std::size_t at = 0; at < shown.size();) {
    const bool whole = as_written(shown[at]);
    std::size_t end = at + 1;
    while (end < shown.size() && as_written(shown[end]) == whole) ++end;
    search.add(shown.substr(at, whole ? end - at : 1));
    at = end;
  }
}

}  // namespace orbel::desktop::sharing::check
