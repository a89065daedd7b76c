#pragma once
// Internal references in shown text, for the reader's check: what a reader sees of "[[...]]",
// characters it does not see left out.

#include <cstddef>
#include <string_view>

namespace orbel::desktop::sharing::check {

// Shown text searched a character at a time for an internal reference (a "[[" with a "]]" after
// it): only brackets and what stands between them count, and a character a reader does not see
// stands nowhere ("[", a zero-width space, "[" shows "[["). The copy's placeholders show nothing
// of the workspace, but their brackets show ("[[secret [不可公开读取的本地链接]]" shows one);
// none is a "[[" whose inside is one placeholder alone, closed at once ("[[" placeholder "]]",
// "[" placeholder "]").
class ReferenceSearch {
 public:
  void add(std::string_view text);
  // A line break or a cell boundary stands between: brackets on either side of it make no "[["
  // or "]]" together.
  void separate() {
    after_open_ = false;
    after_close_ = false;
    around_ = Around::None;
  }
  bool found() const { return found_; }
  bool opened() const { return opened_; }  // a "[[" was shown

 private:
  // Where a "[[" stands whose inside may be one placeholder alone: just after it (when it opened
  // the search), after the placeholder, after its first "]". Or, for the "[[" that a "[" and a
  // placeholder's own "[" make, after the placeholder: when it opened the search (`Framed`), or
  // in a search opened before (`Paired`).
  enum class Around : unsigned char { None, Opened, Placeholder, Closing, Framed, Paired };
  struct Before {  // the search as it stood before a placeholder's "["
    bool after_open, opened, found;
    Around around;
  };
  void character(std::string_view bytes, bool seen);
  void read_character(char c, bool seen);

  std::size_t matched_ = 0;  // bytes of a placeholder read so far (0: none under way)
  unsigned candidates_ = 0;  // the placeholders it may still be
  Before before_{};
  Around around_ = Around::None;
  bool after_open_ = false;   // the last character shown was "["
  bool after_close_ = false;  // the last character shown was "]"
  bool opened_ = false;
  bool found_ = false;
};

// "[[" with a "]]" after it: an internal reference as a reader shows it.
bool shows_internal_reference(std::string_view shown);

// Shown text added to a search, each run of ASCII characters other than brackets as its first
// alone, which the search reads alike.
void skim(ReferenceSearch& search, std::string_view shown);

}  // namespace orbel::desktop::sharing::check
