#pragma once
// What the text passes and the reader's check both read of HTML as the HTML standard reads it.

#include <cstddef>
#include <string_view>
#include <vector>

namespace orbel::desktop::sharing {

// A range of bytes of a text.
struct Range {
  std::size_t begin;
  std::size_t end;
};

inline std::string_view range_text(std::string_view text, Range range) {
  return text.substr(range.begin, range.end - range.begin);
}

// HTML's ASCII white space.
bool is_html_space(char c);

// `text` without HTML's white space at either end.
std::string_view trim_html_space(std::string_view text);

// The words of `text` that HTML's white space separates: views into `text`.
std::vector<std::string_view> html_words(std::string_view text);

// One candidate of a srcset, as ranges of its value: its address, and the address with its
// descriptors (without the blanks and the comma after them).
struct SrcsetCandidate {
  Range address;
  Range whole;
};

// A srcset's candidates, split as the HTML standard splits them.
std::vector<SrcsetCandidate> srcset_candidates(std::string_view value);

}  // namespace orbel::desktop::sharing
