#pragma once
// What the reader's check shares among its Markdown, HTML and CSS sides.

#include <cstddef>
#include <string>
#include <string_view>

#include "sharing/share_characters.hpp"
#include "sharing/share_links.hpp"

namespace orbel::desktop::sharing::check {

// Whether a character is one a reader does not see: a format character (Unicode Cf: the soft
// hyphen, zero-width space and joiners, word joiner, bidirectional controls, ...) or another
// default-ignorable code point (variation selectors, the combining grapheme joiner, Hangul
// fillers).
bool is_invisible(char32_t c);

// Shown text read for an internal reference, a "[[" with a "]]" after it, one character at a
// time: only the brackets and what stands between them count, and characters a reader does not
// see stand nowhere ("[", a zero-width space, "[" shows "[[").
class ReferenceSearch {
 public:
  void add(std::string_view text);
  void separate() { previous_ = 0; }  // code, a line break or a cell boundary stands between
  bool found() const { return found_; }

 private:
  char previous_ = 0;
  bool opened_ = false;
  bool found_ = false;
};

// "[[" with a "]]" after it: an internal reference as a reader shows it.
bool shows_internal_reference(std::string_view shown);

// An address of the page as a browser follows it (sharing::is_local_as_written), with one
// exception: an IPv6 literal whose brackets the reader's renderer percent-encoded
// ("https://%5B2606:4700::1111%5D/", as it writes every bracketed host of a Markdown link) is
// judged with them decoded, as the destination it was written from. A browser follows neither
// spelling of it, and only the decoded one names the host.
bool is_local_in_page(std::string_view address);

// Whether text names a local address anywhere in it, wherever it stands (a script, JSON, CSS, a
// list with any separator): every substring that begins an absolute address (a scheme, ":" and
// "//"; a special scheme such as http, ":" and a host with or without slashes; "//" and a host)
// is judged as written. Linear in the text's length; an address past the bounds of a host
// (a longer authority, too many addresses) counts as local.
bool names_local_address(std::string_view text);
std::string_view trim_html_space(std::string_view text);

// A range of bytes of a text.
struct Range {
  std::size_t begin;
  std::size_t end;
};

}  // namespace orbel::desktop::sharing::check
