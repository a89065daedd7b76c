#pragma once
// The public text read with a CommonMark reader (GFM tables and strikethrough, not GFM's
// autolinks of bare text, which stay the user's words), for the reader's check: every link and
// image destination, autolinks included, judged as the reader resolved it and as it goes into
// the page; every reference definition's destination, as the reader took the definition; any
// "[[" ... "]]" shown as text outside code; and the raw HTML in it read as a browser reads the
// page (sharing/share_check_page.hpp). Code is no link and is never judged.

#include <cmark-gfm.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace orbel::desktop::sharing::check {

// Lines as the reader counts them: a line ends at LF, CR LF or CR.
struct Lines {
  explicit Lines(std::string_view text) {
    starts.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (text[i] == '\n' || text[i] == '\r') starts.push_back(i + 1);
    }
    if (starts.back() == text.size() && starts.size() > 1) starts.pop_back();
    ends.reserve(starts.size());
    for (std::size_t k = 0; k < starts.size(); ++k) {
      std::size_t end = k + 1 < starts.size() ? starts[k + 1] : text.size();
      if (end > starts[k] && text[end - 1] == '\n') --end;
      if (end > starts[k] && text[end - 1] == '\r') --end;
      ends.push_back(end);
    }
  }
  std::vector<std::size_t> starts;
  std::vector<std::size_t> ends;  // where each line's content ends, before its line ending
};

enum class LeafKind { Paragraph, AtxHeading, SetextHeading, Row, Other };

// A block of the reader's tree that can be withheld on its own: by its 1-based lines and the
// column its content starts at.
struct Leaf {
  cmark_node* node = nullptr;
  LeafKind kind = LeafKind::Other;
  int start_line = 0;
  int start_column = 0;
  int end_line = 0;
  int cells = 0;
  bool html = false;  // holds raw HTML
  bool local = false;
};

// The kind of leaf a node of the reader's tree is, if it is one.
std::optional<LeafKind> leaf_kind(cmark_node* node);

struct Reading {
  std::vector<Leaf> leaves;
  std::vector<Leaf> definitions;  // paragraphs that held a local reference definition
  bool whole = false;             // something could not be judged: withhold everything
};

// The text read once; `whole` when something could not be judged.
Reading read_markdown(std::string_view text);

}  // namespace orbel::desktop::sharing::check
