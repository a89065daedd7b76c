#pragma once
// Titles, reference definitions and a "<" of text written anew in one spelling every reader
// parts alike: a reader that ends a title, destination or definition elsewhere than cmark-gfm (a
// tab or backslash before the title, a title over lines another reader takes as table rows) then
// finds text, never markup, and no line of a block of its own. Each form keeps what cmark-gfm
// reads (the title's and destination's values, the label) and writes to itself.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orbel::desktop::sharing::check {

// A link title as written, its quotes included, written in double quotes on one line: "<", ">",
// '"', a line break and an "&" that begins no character reference as references, its later
// lines' leading blanks and quote markers (its containers') left out, every backslash escape
// kept but those of '"', "<" and ">" (written as references).
std::string respelled_title(std::string_view raw);

// A link destination as written (its angle brackets included when it has them) written bare,
// with no blank, backslash, "<" or ">": a byte that is neither ASCII letter, digit nor one of a
// URL's own marks percent-encoded, as a reader's page writes it; an escape as the byte it
// stands for; a parenthesis percent-encoded when they do not balance; a character reference
// kept. The empty destination is written "#".
std::string respelled_destination(std::string_view raw);

// A label as it stands, with each "<" that could begin markup written as a reference.
std::string respelled_label(std::string_view label);

// Whether the "<" at `at` could begin raw HTML for some reader: a letter, "/", "!" or "?" next.
bool may_begin_markup(std::string_view text, std::size_t at);

// The title of the inline link whose tail opens with the "(" at `paren`, read within `limit`
// as cmark-gfm reads a tail (a line ending in it may be followed by its containers' markers):
// what lies between the destination and the ")", and the title itself. None without a title.
struct InlineTitle {
  std::size_t after_destination = 0;  // the blanks before the title begin here
  std::size_t title_begin = 0;
  std::size_t title_end = 0;
  std::size_t close = 0;  // the ")"
};
std::optional<InlineTitle> inline_title_at(std::string_view text, std::size_t paren,
                                           std::size_t limit);

}  // namespace orbel::desktop::sharing::check
