#pragma once
// What the reader's check shares among its Markdown, HTML and CSS sides.

#include <cstddef>
#include <string>
#include <string_view>

namespace orbel::desktop::sharing::check {

// Shown text read for an internal reference, a "[[" with a "]]" after it, one character at a
// time: only the brackets and what stands between them count.
class ReferenceSearch {
 public:
  void add(std::string_view text) {
    for (const char c : text) {
      if (c == '[') {
        opened_ = opened_ || previous_ == '[';
      } else if (c == ']') {
        found_ = found_ || (opened_ && previous_ == ']');
      }
      previous_ = c;
    }
  }
  void separate() { previous_ = 0; }  // code, a line break or a cell boundary stands between
  bool found() const { return found_; }

 private:
  char previous_ = 0;
  bool opened_ = false;
  bool found_ = false;
};

// "[[" with a "]]" after it: an internal reference as a reader shows it.
bool shows_internal_reference(std::string_view shown);

bool is_local(std::string_view target);
char lower(char c);
std::string lowered(std::string_view text);
bool is_ascii_letter(char c);
std::string_view trim_html_space(std::string_view text);

// A range of bytes of a text.
struct Range {
  std::size_t begin;
  std::size_t end;
};

}  // namespace orbel::desktop::sharing::check
