#pragma once
// Titles, reference definitions and a "<" of text written anew in one spelling every reader
// parts alike, where readers ended a title, destination or definition elsewhere than cmark-gfm (a
// tab or backslash before the title, a title over lines read as table rows). Each form keeps what
// cmark-gfm reads and writes to itself.

#include <cstddef>
#include <string>
#include <string_view>

namespace orbel::desktop::sharing::check {

// A link title as written, its quotes included, written in double quotes on one line: '"', "<"
// and ">" (escaped or not), a line break and an "&" that begins no character reference as
// references, its containers' markers left out, every other backslash escape kept.
std::string respelled_title(std::string_view raw);

// A link destination as written (its angle brackets included) written bare, as a reader's page
// writes it: a byte that is neither ASCII letter, digit nor one of a URL's own marks (nor a
// parenthesis, where they balance) percent-encoded, an escape as the byte it stands for, a
// character reference kept. The empty destination is written "#".
std::string respelled_destination(std::string_view raw);

// A label as it stands, with each "<" that could begin markup written as a reference.
std::string respelled_label(std::string_view label);

// Whether the "<" at `at` could begin raw HTML for some reader: a letter, "/", "!" or "?" next.
bool may_begin_markup(std::string_view text, std::size_t at);

}  // namespace orbel::desktop::sharing::check
