#pragma once
// Internal references in shown text, for the reader's check: what a reader sees of "[[...]]",
// characters it does not see left out.

#include <cstddef>
#include <string_view>

#include "sharing/share_check_work.hpp"

namespace orbel::desktop::sharing::check {

// Whether a character is one a reader does not see: a format character (Unicode Cf: the soft
// hyphen, zero-width space and joiners, word joiner, bidirectional controls, ...) or another
// default-ignorable code point (variation selectors, the combining grapheme joiner, Hangul
// fillers).
bool is_invisible(char32_t c);

// Shown text read for an internal reference, a "[[" with a "]]" after it, one character at a
// time: only the brackets and what stands between them count, and characters a reader does not
// see stand nowhere ("[", a zero-width space, "[" shows "[["). The public copy's own placeholders
// ("[不可公开读取的本地链接]" and the like) show nothing of the workspace, but a reader shows
// their brackets: a "[" before one makes a "[[" and a "]" after one a "]]" ("[[secret
// [不可公开读取的本地链接]]" shows one). Only a "[[" whose inside is one placeholder alone,
// closed at once, is none: "[[" placeholder "]]", and "[" placeholder "]", whose "[[" and "]]"
// are its own brackets and the ones beside them.
class ReferenceSearch {
 public:
  void add(std::string_view text);
  // Code, a line break or a cell boundary stands between: brackets on either side of it make no
  // "[[" or "]]" together.
  void separate() {
    after_open_ = false;
    after_close_ = false;
    around_ = Around::None;
  }
  bool found() const { return found_; }
  // As a search that read nothing.
  bool fresh() const {
    return !after_open_ && !after_close_ && !opened_ && !found_ && matched_ == 0;
  }
  bool opened() const { return opened_; }          // a "[[" was shown
  // Where, in all the text added, the "[[" begins that the last "]]" found closes (the last
  // "[[" before it).
  std::size_t last_found_open() const { return closed_open_; }
  bool after_open() const { return after_open_; }  // the last character shown was "["
  // What either search would find from here on, this one finds: of two readings of one text
  // that come to read the rest alike.
  // A placeholder under way in either is read from here on as the brackets it shows.
  void merge(const ReferenceSearch& other) {
    after_open_ = after_open_ || other.after_open_;
    after_close_ = after_close_ || other.after_close_;
    opened_ = opened_ || other.opened_;
    found_ = found_ || other.found_;
    matched_ = 0;
    candidates_ = 0;
    if (around_ != other.around_) around_ = Around::None;
  }

 private:
  // Where a "[[" stands whose inside may be one placeholder alone: just after it (when it opened
  // the search), after the placeholder, after its first "]". Or, for the "[[" that a "[" and a
  // placeholder's own "[" make, after the placeholder: when it opened the search (`Framed`), or
  // in a search opened before (`Paired`).
  enum class Around : unsigned char { None, Opened, Placeholder, Closing, Framed, Paired };
  struct Before {  // the search as it stood before a placeholder's "["
    bool after_open, opened, found;
    std::size_t bracket, last_open, closed_open;
    Around around;
  };
  void character(std::string_view bytes);
  void read_character(char c, bool seen);

  std::size_t matched_ = 0;  // bytes of a placeholder read so far (0: none under way)
  unsigned candidates_ = 0;  // the placeholders it may still be
  Before before_{};
  Around around_ = Around::None;
  bool after_open_ = false;   // the last character shown was "["
  bool after_close_ = false;  // the last character shown was "]"
  bool opened_ = false;
  bool found_ = false;
  std::size_t read_ = 0;     // bytes added so far
  std::size_t bracket_ = 0;  // where the last "[" stands
  std::size_t last_open_ = 0;
  std::size_t closed_open_ = 0;
  std::size_t outer_open_ = 0;  // after a placeholder its "[" made a "[[" of: the last before
};

// "[[" with a "]]" after it: an internal reference as a reader shows it.
bool shows_internal_reference(std::string_view shown);

// Where the last "[[" that a "]]" follows begins in `shown`, or npos: each part of the text that
// begins at or before it, after a character a reader sees, shows an internal reference. Read a
// part at a time, each told to `worked`; 0 when that stopped it.
std::size_t last_internal_reference(std::string_view shown, const WorkMeter& worked = {});

// Shown text added to a reference search as it
// reads it, but each run of ASCII characters other than brackets as its first character alone:
// the search reads each such character alike (seen, no bracket, no part of a placeholder), so
// it stands as after the whole text but for the places it counts, which are not to be asked of
// it after this (last_found_open()). Tells `worked` as it goes: true when that stopped it.
bool skim(ReferenceSearch& search, std::string_view shown, const WorkMeter& worked = {});

}  // namespace orbel::desktop::sharing::check
