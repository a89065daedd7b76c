#pragma once
// Internal references in shown text, for the reader's check: what a reader sees of "[[...]]",
// characters it does not see left out.

#include <string_view>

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

}  // namespace orbel::desktop::sharing::check
