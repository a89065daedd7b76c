/*
 * Turns the link classifier and the reference search into plain yes-or-no answers, beside small
 * ASCII case and trimming helpers that keep no state.
 */
#include "sharing/share_check_internal.hpp"

#include "sharing/share_html_internal.hpp"
#include "sharing/share_markdown.hpp"

namespace orbel::desktop::sharing::check {

bool shows_internal_reference(std::string_view shown) {
  // A new search per call, so "[[" in one text never pairs with "]]" in the next.
  ReferenceSearch search;
  search.add(shown);
  return search.found();
}

bool is_local(std::string_view target) {
  return classify_share_link(target) == ShareLinkClass::Local;
}

// Bytes of a multi-byte UTF-8 character fall outside A to Z and stay unchanged, so offsets hold.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The result views the caller's bytes and must not outlive them; all-space text gives an empty
// view.
std::string_view trim_html_space(std::string_view text) {
  while (!text.empty() && is_html_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_html_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace orbel::desktop::sharing::check
