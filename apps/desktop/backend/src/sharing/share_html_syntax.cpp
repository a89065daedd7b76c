/*
 * Splits HTML text on the standard's five white space characters and cuts srcset values into
 * candidates, returning views or byte offsets into the caller's text, which must outlive the
 * views.
 */
#include "sharing/share_html_syntax.hpp"

#include <algorithm>

namespace orbel::desktop::sharing {

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim_html_space(std::string_view text) {
  text.remove_prefix(std::min(text.find_first_not_of(" \t\n\r\f"), text.size()));
  // For all-blank text the search gives npos, and adding 1 wraps to 0, so the result is empty.
  return text.substr(0, text.find_last_not_of(" \t\n\r\f") + 1);
}

std::vector<std::string_view> html_words(std::string_view text) {
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t end = std::min(text.find_first_of(" \t\n\r\f", i), text.size());
    // Adjacent blanks give end == i, so no empty word is stored.
    if (end > i) words.push_back(text.substr(i, end - i));
    i = end + 1;
  }
  return words;
}

std::vector<SrcsetCandidate> srcset_candidates(std::string_view value) {
  std::vector<SrcsetCandidate> candidates;
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (is_html_space(value[i]) || value[i] == ',')) ++i;
    if (i >= value.size()) break;
    const std::size_t begin = i;
    std::size_t end = std::min(value.find_first_of(" \t\n\r\f", i), value.size());
    i = end;
    std::size_t whole_end = end;
    // A comma ending the address means no descriptors follow; one inside it, as in "data:x,y",
    // stays. The address starts with a non-comma, which stops the loop below.
    if (value[end - 1] == ',') {
      while (value[end - 1] == ',') --end;
      whole_end = end;
    } else {
      bool in_parentheses = false;
      while (i < value.size()) {
        const char c = value[i++];
        if (in_parentheses) {
          if (c == ')') in_parentheses = false;
        } else if (c == '(') {
          in_parentheses = true;
        } else if (c == ',') {
          // In "a.png 1x , b.png" the comma at 9 ends the candidate; trimming leaves address 0–5
          // and whole 0–8.
          whole_end = i - 1;
          break;
        }
        whole_end = i;
      }
      while (whole_end > end && is_html_space(value[whole_end - 1])) --whole_end;
    }
    candidates.push_back({{begin, end}, {begin, whole_end}});
  }
  return candidates;
}

}  // namespace orbel::desktop::sharing
