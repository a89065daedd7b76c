/*
 * Renders a flat Markdown event stream as HTML in one pass, appending to a single string. Start
 * events push onto a stack of open containers and End events pop it, so a paragraph can look at
 * the item and list around it to see whether it needs `<p>`. While an image is open, a depth
 * counter turns the output into bare text, because it lands inside the `alt` attribute. Most block
 * tags first go through a helper that adds a newline only where one is missing, which keeps the
 * line layout stable enough for exact comparison with expected HTML.
 */
#include "markdown_events_html.hpp"

#include <cstdio>
#include <string_view>

namespace orbel::core::testing {
namespace {

// Serves element content and attribute values alike, hence the escaped double quote. A single
// quote passes through, which is fine because the attributes written here use double quotes.
void escape_html(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
}

// Percent-encodes what may not stand in a URL, keeping reserved characters as they are.
void escape_href(std::string& out, std::string_view s) {
  // `%` is in the set, so a destination that already holds `%20` keeps it and does not become
  // `%2520`. `&` and `'` are left out because they get HTML entities below.
  static constexpr std::string_view kSafe = "-_.+!*(),%#@?=;:/$~";
  for (char c : s) {
    // Without the unsigned copy, a byte such as 0xC3 could reach `%02X` as a negative int and
    // print as FFFFFFC3. With it, the two bytes of U+00E9 become `%C3%A9`.
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kSafe.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '\'') {
      out += "&#x27;";
    } else {
      // Room for the percent sign, two hex digits and the terminator.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", u);
      out += buf;
    }
  }
}

// Starts a new line unless the output is empty or already at one. A block right after
// `<blockquote>\n` therefore adds no blank line, while a loose paragraph after `<li>` moves to its
// own line.
void cr(std::string& out) {
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
}

}  // namespace

std::string render_markdown_events_html(const std::vector<MarkdownEvent>& events) {
  std::string out;
  // The pointers refer into `events`, which stays unchanged during the pass.
  std::vector<const MarkdownEvent*> open;  // Start events of the open containers
  int image_depth = 0;                     // inside an image, children render as plain alt text
  // Remembers for each open paragraph whether its tags were left out, so that End makes the same
  // choice as Start.
  std::vector<bool> tight_paragraph;

  for (const MarkdownEvent& e : events) {
    const bool plain = image_depth > 0;
    switch (e.kind) {
      case MarkdownEventKind::kText: escape_html(out, e.text); break;
      case MarkdownEventKind::kCode:
        if (plain) {
          escape_html(out, e.text);
        } else {
          out += "<code>";
          escape_html(out, e.text);
          out += "</code>";
        }
        break;
      case MarkdownEventKind::kMath:
        if (plain) {
          escape_html(out, e.text);
        } else {
          out += "<span class=\"math\">";
          escape_html(out, e.text);
          out += "</span>";
        }
        break;
      case MarkdownEventKind::kHtml:
        // Raw HTML passes through as it is, except in an image, where its quotes and angle
        // brackets would break the attribute value.
        if (plain) escape_html(out, e.text);
        else out += e.text;
        break;
      case MarkdownEventKind::kSoftBreak: out += "\n"; break;
      case MarkdownEventKind::kHardBreak: out += plain ? " " : "<br />\n"; break;
      case MarkdownEventKind::kDefinition: break;  // writes nothing, as in CommonMark
      case MarkdownEventKind::kStart: {
        // A container inside an image writes no tag but must still be pushed, since each End pops
        // one entry. A nested image goes on to the switch so that its depth is counted.
        if (plain && e.tag != MarkdownTag::kImage) {
          open.push_back(&e);
          break;
        }
        switch (e.tag) {
          case MarkdownTag::kParagraph: {
            // The paragraph is not on the stack yet, so the top is its parent and the entry below
            // an item is the list, which holds the flag. In `- > a` the top is the quote, so `<p>`
            // is written even in a tight list.
            const bool tight = open.size() >= 2 && open.back()->tag == MarkdownTag::kListItem &&
                               open[open.size() - 2]->tight;
            tight_paragraph.push_back(tight);
            if (!tight) {
              cr(out);
              out += "<p>";
            }
            break;
          }
          case MarkdownTag::kHeading:
            cr(out);
            out += "<h" + std::to_string(e.level) + ">";
            break;
          case MarkdownTag::kBlockQuote:
            cr(out);
            out += "<blockquote>\n";
            break;
          case MarkdownTag::kList:
            cr(out);
            if (!e.ordered) out += "<ul>\n";
            else if (e.list_start == 1) out += "<ol>\n";
            else out += "<ol start=\"" + std::to_string(e.list_start) + "\">\n";
            break;
          case MarkdownTag::kListItem:
            cr(out);
            out += "<li>";
            break;
          case MarkdownTag::kCodeBlock: {
            cr(out);
            out += "<pre><code";
            // The class takes just the first word of the info string: `rust ignore` gives
            // `language-rust`.
            std::string_view info = e.text;
            const std::size_t space = info.find_first_of(" \t");
            if (space != std::string_view::npos) info = info.substr(0, space);
            if (!info.empty()) {
              out += " class=\"language-";
              escape_html(out, info);
              out += "\"";
            }
            out += ">";
            break;
          }
          case MarkdownTag::kHtmlBlock: cr(out); break;
          case MarkdownTag::kThematicBreak:
            cr(out);
            out += "<hr />\n";
            break;
          case MarkdownTag::kEmphasis: out += "<em>"; break;
          case MarkdownTag::kStrong: out += "<strong>"; break;
          case MarkdownTag::kStrikethrough: out += "<del>"; break;
          case MarkdownTag::kLink:
            out += "<a href=\"";
            escape_href(out, e.text);
            out += "\"";
            if (!e.title.empty()) {
              out += " title=\"";
              escape_html(out, e.title);
              out += "\"";
            }
            out += ">";
            break;
          case MarkdownTag::kImage:
            if (!plain) {
              out += "<img src=\"";
              escape_href(out, e.text);
              out += "\" alt=\"";
            }
            // Nested images count too, so only the outermost End closes the attribute. For `![a
            // ![b](c)](d)` the depth runs 1, 2, 1, 0 and the alt text is `a b`.
            ++image_depth;
            break;
        }
        open.push_back(&e);
        break;
      }
      case MarkdownEventKind::kEnd: {
        const MarkdownEvent* start = open.back();
        open.pop_back();
        if (e.tag == MarkdownTag::kImage) {
          --image_depth;
          if (image_depth == 0) {
            out += "\"";
            // The title comes from the Start event and is written here because it follows the alt
            // text, which is complete only now.
            if (!start->title.empty()) {
              out += " title=\"";
              escape_html(out, start->title);
              out += "\"";
            }
            out += " />";
          }
          break;
        }
        // A container closed inside an image wrote no opening tag, so it gets no closing one.
        if (plain) break;
        switch (e.tag) {
          case MarkdownTag::kParagraph:
            // A tight paragraph adds no newline either, so `<li>a` and `</li>` stay on one line.
            if (!tight_paragraph.back()) out += "</p>\n";
            tight_paragraph.pop_back();
            break;
          case MarkdownTag::kHeading: out += "</h" + std::to_string(e.level) + ">\n"; break;
          case MarkdownTag::kBlockQuote:
            cr(out);
            out += "</blockquote>\n";
            break;
          case MarkdownTag::kList:
            cr(out);
            out += e.ordered ? "</ol>\n" : "</ul>\n";
            break;
          case MarkdownTag::kListItem: out += "</li>\n"; break;
          case MarkdownTag::kCodeBlock: out += "</code></pre>\n"; break;
          case MarkdownTag::kHtmlBlock: cr(out); break;
          case MarkdownTag::kThematicBreak: break;
          case MarkdownTag::kEmphasis: out += "</em>"; break;
          case MarkdownTag::kStrong: out += "</strong>"; break;
          case MarkdownTag::kStrikethrough: out += "</del>"; break;
          case MarkdownTag::kLink: out += "</a>"; break;
          case MarkdownTag::kImage: break;
        }
        break;
      }
    }
  }
  return out;
}

}  // namespace orbel::core::testing
