#include "sharing/share_reader_check.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <gumbo.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbel/core/base/text.hpp"
#include "sharing/share_html_internal.hpp"
#include "sharing/share_markdown.hpp"

// The reader's own list of reference definitions: the library's parser state, as Debian's
// package ships its headers. It is read between lines fed to the parser, where the definitions
// of each paragraph appear as the paragraph closes.
extern "C" {
#include <cmark-gfm/houdini.h>
#include <cmark-gfm/parser.h>
}

namespace orbel::desktop::sharing {
namespace {

constexpr std::string_view kPlaceholder = kLocalLinkPlaceholder;
// How deep srcdoc documents are read inside one another before the rest is withheld unread.
constexpr int kSrcdocDepth = 4;
// Rounds of withholding and reading again before the whole text is withheld.
constexpr int kRounds = 4;
// Start tags that the HTML tree left out (a stray "<td ...>", say) are tokenized one by one;
// past this many in one document the rest is withheld unread.
constexpr int kDroppedTagReads = 64;
// The HTML parser's time grows with the depth of open elements times the number of tags; past
// this product (a rough count of both, without the void elements) the HTML is withheld unread.
constexpr std::uint64_t kHtmlDepthTimesTags = 40'000'000;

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
bool shows_internal_reference(std::string_view shown) {
  ReferenceSearch search;
  search.add(shown);
  return search.found();
}

bool is_local(std::string_view target) {
  return classify_share_link(target) == ShareLinkClass::Local;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view trim_html_space(std::string_view text) {
  while (!text.empty() && is_html_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_html_space(text.back())) text.remove_suffix(1);
  return text;
}

// A Markdown destination is judged as the reader resolved it and as it goes into the page's
// href, percent-encoded: a blank or a backslash in the user info moves the host.
bool is_local_destination(std::string_view url) {
  if (is_local(url)) return true;
  cmark_strbuf escaped;
  cmark_strbuf_init(cmark_get_default_mem_allocator(), &escaped, 0);
  houdini_escape_href(&escaped, reinterpret_cast<const std::uint8_t*>(url.data()),
                      static_cast<bufsize_t>(url.size()));
  const bool local = is_local(std::string_view(reinterpret_cast<const char*>(escaped.ptr),
                                               static_cast<std::size_t>(escaped.size)));
  cmark_strbuf_free(&escaped);
  return local;
}

// --- CSS ----------------------------------------------------------------------------------------

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A CSS escape at `i` (just after its backslash), appended to `out` as CSS reads it; the index
// after it.
std::size_t read_css_escape(std::string_view css, std::size_t i, std::string& out) {
  if (i >= css.size()) return i;
  if (is_hex(css[i])) {
    char32_t value = 0;
    std::size_t end = i;
    while (end < css.size() && end - i < 6 && is_hex(css[end])) {
      const char c = lower(css[end]);
      value = value * 16 + static_cast<char32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
      ++end;
    }
    if (end < css.size() && is_html_space(css[end])) ++end;
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = 0xFFFD;
    core::append_utf8(out, value);
    return end;
  }
  if (css[i] == '\n' || css[i] == '\f' || css[i] == '\r') return i + 1;  // a line continued
  out.push_back(css[i]);
  return i + 1;
}

bool is_css_name_char(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Whether CSS (a style sheet, a declaration list or a presentation value) names a local address
// that a browser loads: the argument of url() and src(), the strings of image-set() and the
// address of @import, with escapes and comments read as CSS reads them.
bool css_has_local_address(std::string_view css) {
  int depth = 0;
  int set_depth = 0;               // the depth inside an image-set(), whose strings are addresses
  bool string_is_address = false;  // after @import, or as the argument of url() and src()
  std::size_t i = 0;
  while (i < css.size()) {
    const char c = css[i];
    if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
      const std::size_t close = css.find("*/", i + 2);
      i = close == std::string_view::npos ? css.size() : close + 2;
      continue;
    }
    if (c == '"' || c == '\'') {
      std::string value;
      std::size_t j = i + 1;
      while (j < css.size() && css[j] != c && css[j] != '\n') {
        if (css[j] == '\\') {
          j = read_css_escape(css, j + 1, value);
        } else {
          value.push_back(css[j++]);
        }
      }
      i = j + 1;
      if ((string_is_address || set_depth > 0) && is_local(trim_html_space(value))) return true;
      string_is_address = false;
      continue;
    }
    if (is_css_name_char(c) || c == '\\' || c == '@') {
      std::string name;
      std::size_t j = c == '@' ? i + 1 : i;
      while (j < css.size() && (is_css_name_char(css[j]) || css[j] == '\\')) {
        if (css[j] == '\\') {
          j = read_css_escape(css, j + 1, name);
        } else {
          name.push_back(css[j++]);
        }
      }
      name = lowered(name);
      i = std::max(j, i + 1);
      if (c == '@') {
        string_is_address = name == "import";
        continue;
      }
      if (i >= css.size() || css[i] != '(') continue;
      if (name == "url" || name == "src") {
        std::size_t k = i + 1;
        while (k < css.size() && is_html_space(css[k])) ++k;
        if (k < css.size() && (css[k] == '"' || css[k] == '\'')) {
          // A string argument, judged as the string is read.
          string_is_address = true;
          ++depth;
          i = k;
          continue;
        }
        std::string value;
        while (k < css.size() && css[k] != ')') {
          if (css[k] == '\\') {
            k = read_css_escape(css, k + 1, value);
          } else {
            value.push_back(css[k++]);
          }
        }
        if (is_local(trim_html_space(value))) return true;
        i = k + 1;
        string_is_address = false;
        continue;
      }
      if (name.ends_with("image-set") || name == "cross-fade") set_depth = depth + 1;
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (set_depth > 0 && depth <= set_depth) set_depth = 0;
      if (depth > 0) --depth;
      string_is_address = false;
    } else if (c == ';' || c == '{' || c == '}') {
      string_is_address = false;
    }
    ++i;
  }
  return false;
}

// --- addresses in HTML attributes ---------------------------------------------------------------

bool srcset_has_local_address(std::string_view value) {
  for (std::string_view address : srcset_addresses(value)) {
    if (is_local(address)) return true;
  }
  return false;
}

bool list_has_local_address(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && is_html_space(value[i])) ++i;
    std::size_t end = i;
    while (end < value.size() && !is_html_space(value[end])) ++end;
    if (end > i && is_local(value.substr(i, end - i))) return true;
    i = end;
  }
  return false;
}

// The address of a refresh's content ("5; url=..."), as the HTML standard reads it; empty when
// it names none (the page itself).
std::string_view refresh_target(std::string_view content) {
  std::size_t i = 0;
  while (i < content.size() && is_html_space(content[i])) ++i;
  while (i < content.size() && ((content[i] >= '0' && content[i] <= '9') || content[i] == '.')) ++i;
  if (i < content.size() && content[i] != ';' && content[i] != ',' && !is_html_space(content[i])) {
    return {};
  }
  while (i < content.size() && is_html_space(content[i])) ++i;
  if (i < content.size() && (content[i] == ';' || content[i] == ',')) ++i;
  while (i < content.size() && is_html_space(content[i])) ++i;
  std::string_view rest = content.substr(i);
  if (rest.size() >= 3 && lower(rest[0]) == 'u' && lower(rest[1]) == 'r' && lower(rest[2]) == 'l') {
    std::size_t j = 3;
    while (j < rest.size() && is_html_space(rest[j])) ++j;
    if (j < rest.size() && rest[j] == '=') {
      ++j;
      while (j < rest.size() && is_html_space(rest[j])) ++j;
      rest = rest.substr(j);
    }
  }
  if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
    const std::size_t close = rest.find(rest.front(), 1);
    rest = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  }
  return trim_html_space(rest);
}

enum class AttributeKind { None, Address, AddressList, Srcset, Srcdoc, Style, Shown };

// Attributes that carry an address in the HTML standard, SVG and MathML (by their local name:
// "xlink:href" is an href), and those whose value is shown as text.
AttributeKind attribute_kind(std::string_view name) {
  struct Entry {
    std::string_view name;
    AttributeKind kind;
  };
  static constexpr Entry kAttributes[] = {
      {"href", AttributeKind::Address},
      {"src", AttributeKind::Address},
      {"action", AttributeKind::Address},
      {"formaction", AttributeKind::Address},
      {"poster", AttributeKind::Address},
      {"cite", AttributeKind::Address},
      {"data", AttributeKind::Address},
      {"background", AttributeKind::Address},
      {"manifest", AttributeKind::Address},
      {"longdesc", AttributeKind::Address},
      {"usemap", AttributeKind::Address},
      {"codebase", AttributeKind::Address},
      {"classid", AttributeKind::Address},
      {"icon", AttributeKind::Address},
      {"lowsrc", AttributeKind::Address},
      {"dynsrc", AttributeKind::Address},
      {"base", AttributeKind::Address},  // xml:base
      {"definitionurl", AttributeKind::Address},
      {"ping", AttributeKind::AddressList},
      {"archive", AttributeKind::AddressList},
      {"profile", AttributeKind::AddressList},
      {"srcset", AttributeKind::Srcset},
      {"imagesrcset", AttributeKind::Srcset},
      {"srcdoc", AttributeKind::Srcdoc},
      {"style", AttributeKind::Style},
      {"alt", AttributeKind::Shown},
      {"title", AttributeKind::Shown},
  };
  const std::size_t colon = name.rfind(':');
  if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
  for (const Entry& entry : kAttributes) {
    if (entry.name == name) return entry.kind;
  }
  return AttributeKind::None;
}

// --- raw HTML, read as a browser reads it -------------------------------------------------------

// A rough bound on the parser's time, read before it runs: the deepest nesting of start tags
// (void and self-closing elements aside) times their number.
bool html_within_cost(std::string_view html) {
  // Void elements, and those that the next of their kind closes (a page of "<p>" or "<li>"
  // without end tags stays shallow).
  static constexpr std::string_view kVoid[] = {
      "area",  "base",   "br",       "col", "embed", "hr", "img",   "input", "link",  "meta",
      "param", "source", "track",    "wbr", "p",     "li", "dt",    "dd",    "tr",    "td",
      "th",    "option", "optgroup", "rb",  "rt",    "rp", "tbody", "thead", "tfoot", "colgroup"};
  std::uint64_t tags = 0;
  std::int64_t depth = 0;
  std::int64_t deepest = 0;
  for (std::size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i + 1)) {
    if (i + 1 >= html.size()) break;
    if (html[i + 1] == '/') {
      if (depth > 0) --depth;
      continue;
    }
    if (!is_ascii_letter(html[i + 1])) continue;
    ++tags;
    std::size_t end = i + 1;
    while (end < html.size() && is_ascii_letter(html[end])) ++end;
    const std::string name = lowered(html.substr(i + 1, end - i - 1));
    if (std::find(std::begin(kVoid), std::end(kVoid), name) != std::end(kVoid)) continue;
    deepest = std::max(deepest, ++depth);
  }
  return static_cast<std::uint64_t>(deepest) * tags <= kHtmlDepthTimesTags;
}

struct Range {
  std::size_t begin;
  std::size_t end;
};

// One HTML text parsed with the HTML standard's tokenizer and tree builder; what it finds local
// is reported as ranges of the text, what it shows outside code as text at an offset.
class HtmlReader {
 public:
  // `page_goes_on`: the reader's page goes on after the text (the public text's own end), so a
  // tag that the text leaves open takes in what follows it.
  HtmlReader(std::string_view html, int depth, bool page_goes_on = false)
      : html_(html), depth_(depth), page_goes_on_(page_goes_on) {}

  std::vector<Range> findings;
  // Text shown outside code, in runs as a browser lays it out (a block element ends a run):
  // where each run's text came from, and whether it shows an internal reference.
  struct Run {
    std::vector<Range> pieces;
    ReferenceSearch search;
  };
  std::vector<Run> runs;
  bool shows_internal_reference_anywhere() const {
    return std::any_of(runs.begin(), runs.end(), [](const Run& run) { return run.search.found(); });
  }

  void read() {
    if (!html_within_cost(html_)) {
      report(0, html_.size());
      return;
    }
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;  // each error copies the stack of open elements: none are kept
    GumboOutput* output = gumbo_parse_with_options(&options, html_.data(), html_.size());
    if (output == nullptr) {
      report(0, html_.size());
      return;
    }
    std::vector<Range> covered;
    walk(output->document, covered);
    read_dropped_tags(covered);
    leaves_tokenizer_as_found = ends_as_begun(covered) && nothing_open_changes_tokens(output->root);
    gumbo_destroy_output(&options, output);
  }

  // Whether the text ends where the tokenizer is as it began: in text, outside any tag, comment
  // or element whose content it reads otherwise (raw text, script, foreign content).
  bool leaves_tokenizer_as_found = false;

 private:
  // The last token is complete: nothing follows the last node's text but blanks, and when that
  // node is a comment or a tag, it is closed.
  bool ends_as_begun(const std::vector<Range>& covered) const {
    std::size_t end = 0;
    std::size_t begin = 0;
    for (const Range& range : covered) {
      if (range.end > end) {
        end = range.end;
        begin = range.begin;
      }
    }
    for (std::size_t k = end; k < html_.size(); ++k) {
      if (!is_html_space(html_[k])) return false;
    }
    const std::string_view last = html_.substr(begin, end - begin);
    if (last.starts_with("<!--")) {
      return last == "<!-->" || last == "<!--->" || (last.size() >= 7 && last.ends_with("-->")) ||
             (last.size() >= 8 && last.ends_with("--!>"));
    }
    return !last.starts_with('<') || last.ends_with('>');
  }

  // No element left open at the end switches how what follows is tokenized: every element on
  // the path of last children is closed, or one of those whose content is ordinary markup.
  static bool nothing_open_changes_tokens(const GumboNode* root) {
    static constexpr GumboTag kPlain[] = {
        GUMBO_TAG_HTML,    GUMBO_TAG_HEAD,       GUMBO_TAG_BODY,       GUMBO_TAG_P,
        GUMBO_TAG_DIV,     GUMBO_TAG_SPAN,       GUMBO_TAG_A,          GUMBO_TAG_B,
        GUMBO_TAG_I,       GUMBO_TAG_U,          GUMBO_TAG_S,          GUMBO_TAG_EM,
        GUMBO_TAG_STRONG,  GUMBO_TAG_SMALL,      GUMBO_TAG_BIG,        GUMBO_TAG_SUB,
        GUMBO_TAG_SUP,     GUMBO_TAG_CODE,       GUMBO_TAG_KBD,        GUMBO_TAG_SAMP,
        GUMBO_TAG_VAR,     GUMBO_TAG_MARK,       GUMBO_TAG_Q,          GUMBO_TAG_CITE,
        GUMBO_TAG_ABBR,    GUMBO_TAG_DFN,        GUMBO_TAG_TIME,       GUMBO_TAG_FONT,
        GUMBO_TAG_CENTER,  GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_SECTION,    GUMBO_TAG_ARTICLE,
        GUMBO_TAG_ASIDE,   GUMBO_TAG_HEADER,     GUMBO_TAG_FOOTER,     GUMBO_TAG_NAV,
        GUMBO_TAG_MAIN,    GUMBO_TAG_FIGURE,     GUMBO_TAG_FIGCAPTION, GUMBO_TAG_DETAILS,
        GUMBO_TAG_SUMMARY, GUMBO_TAG_UL,         GUMBO_TAG_OL,         GUMBO_TAG_LI,
        GUMBO_TAG_DL,      GUMBO_TAG_DT,         GUMBO_TAG_DD,         GUMBO_TAG_TABLE,
        GUMBO_TAG_THEAD,   GUMBO_TAG_TBODY,      GUMBO_TAG_TFOOT,      GUMBO_TAG_TR,
        GUMBO_TAG_TD,      GUMBO_TAG_TH,         GUMBO_TAG_CAPTION,    GUMBO_TAG_PRE,
        GUMBO_TAG_H1,      GUMBO_TAG_H2,         GUMBO_TAG_H3,         GUMBO_TAG_H4,
        GUMBO_TAG_H5,      GUMBO_TAG_H6,         GUMBO_TAG_LABEL,      GUMBO_TAG_FIELDSET,
        GUMBO_TAG_LEGEND,  GUMBO_TAG_ADDRESS,    GUMBO_TAG_INS,        GUMBO_TAG_DEL,
        GUMBO_TAG_RUBY,    GUMBO_TAG_RT,         GUMBO_TAG_RP,         GUMBO_TAG_BDI,
        GUMBO_TAG_BDO,     GUMBO_TAG_NOBR,       GUMBO_TAG_TT,         GUMBO_TAG_STRIKE,
        GUMBO_TAG_FORM,    GUMBO_TAG_VIDEO,      GUMBO_TAG_AUDIO,      GUMBO_TAG_MAP};
    for (const GumboNode* node = root; node != nullptr;) {
      if (node->type != GUMBO_NODE_ELEMENT) return node->type != GUMBO_NODE_TEMPLATE;
      const GumboElement& element = node->v.element;
      if (element.original_end_tag.length == 0 && !is_void(element.tag) &&
          std::find(std::begin(kPlain), std::end(kPlain), element.tag) == std::end(kPlain)) {
        return false;
      }
      const GumboNode* last = nullptr;
      for (unsigned k = element.children.length; k > 0 && last == nullptr; --k) {
        const auto* child = static_cast<const GumboNode*>(element.children.data[k - 1]);
        if (child->type == GUMBO_NODE_ELEMENT || child->type == GUMBO_NODE_TEMPLATE) last = child;
      }
      node = last;
    }
    return true;
  }

  std::size_t offset_of(const char* data) const {
    if (data < html_.data() || data > html_.data() + html_.size()) return std::string_view::npos;
    return static_cast<std::size_t>(data - html_.data());
  }

  void report(std::size_t begin, std::size_t end) {
    findings.push_back({begin, std::max(end, begin + 1)});
  }

  void cover(const GumboStringPiece& piece, std::vector<Range>& covered) const {
    const std::size_t at = offset_of(piece.data);
    if (at != std::string_view::npos && piece.length > 0)
      covered.push_back({at, at + piece.length});
  }

  // The range of an attribute in the text, or of its tag when the attribute has none of its own.
  Range attribute_range(const GumboAttribute& attribute, const GumboElement& element) const {
    const std::size_t begin = offset_of(attribute.original_name.data);
    const std::size_t value = offset_of(attribute.original_value.data);
    if (begin != std::string_view::npos) {
      const std::size_t end = value != std::string_view::npos
                                  ? value + attribute.original_value.length
                                  : begin + attribute.original_name.length;
      return {begin, std::max(end, begin)};
    }
    const std::size_t tag = offset_of(element.original_tag.data);
    if (tag != std::string_view::npos) return {tag, tag + element.original_tag.length};
    return {0, html_.size()};
  }

  // The attribute's name as the HTML standard tokenizes it. After a repeated attribute without
  // a value, this parser runs the next name into the repeated one ("a a src=" gives "asrc"),
  // while its original text still shows the names apart: the last of them is the attribute's.
  static AttributeKind kind_of(const GumboAttribute& attribute) {
    const AttributeKind kind = attribute_kind(lowered(attribute.name));
    if (kind != AttributeKind::None || attribute.original_name.data == nullptr) return kind;
    std::string_view written(attribute.original_name.data, attribute.original_name.length);
    const std::size_t gap = written.find_last_of(" \t\n\r\f/");
    if (gap == std::string_view::npos) return kind;
    return attribute_kind(lowered(written.substr(gap + 1)));
  }

  bool attribute_is_local(const GumboAttribute& attribute) {
    const std::string_view value = attribute.value;
    switch (kind_of(attribute)) {
      case AttributeKind::Address:
        if (is_local(value)) return true;
        break;
      case AttributeKind::AddressList:
        if (list_has_local_address(value)) return true;
        break;
      case AttributeKind::Srcset:
        if (srcset_has_local_address(value)) return true;
        break;
      case AttributeKind::Srcdoc: {
        if (depth_ >= kSrcdocDepth) return true;
        HtmlReader inner(value, depth_ + 1);
        inner.read();
        if (!inner.findings.empty() || inner.shows_internal_reference_anywhere()) return true;
        break;
      }
      case AttributeKind::Shown:
        if (shows_internal_reference(value)) return true;
        break;
      case AttributeKind::Style:
      case AttributeKind::None:
        break;
    }
    // Presentation attributes of SVG take CSS values (fill="url(...)"), and so does style.
    return value.find('(') != std::string_view::npos && css_has_local_address(value);
  }

  void judge_attributes(const GumboElement& element, std::size_t shift, std::size_t limit) {
    for (unsigned k = 0; k < element.attributes.length; ++k) {
      const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[k]);
      if (!attribute_is_local(*attribute)) continue;
      const Range range = attribute_range(*attribute, element);
      // A dropped tag's attributes are read from a copy whose offsets `shift` maps back.
      report(std::min(range.begin + shift, limit), std::min(range.end + shift, limit));
    }
    if (element.tag == GUMBO_TAG_META) {
      const GumboAttribute* equiv = gumbo_get_attribute(&element.attributes, "http-equiv");
      const GumboAttribute* content = gumbo_get_attribute(&element.attributes, "content");
      if (equiv != nullptr && content != nullptr &&
          lowered(trim_html_space(equiv->value)) == "refresh") {
        const std::string_view target = refresh_target(content->value);
        if (!target.empty() && is_local(target)) {
          const Range range = attribute_range(*content, element);
          report(std::min(range.begin + shift, limit), std::min(range.end + shift, limit));
        }
      }
    }
  }

  static bool is_void(GumboTag tag) {
    switch (tag) {
      case GUMBO_TAG_AREA:
      case GUMBO_TAG_BASE:
      case GUMBO_TAG_BR:
      case GUMBO_TAG_COL:
      case GUMBO_TAG_EMBED:
      case GUMBO_TAG_HR:
      case GUMBO_TAG_IMG:
      case GUMBO_TAG_INPUT:
      case GUMBO_TAG_LINK:
      case GUMBO_TAG_META:
      case GUMBO_TAG_PARAM:
      case GUMBO_TAG_SOURCE:
      case GUMBO_TAG_TRACK:
      case GUMBO_TAG_WBR:
        return true;
      default:
        return false;
    }
  }

  static bool ends_a_run(GumboTag tag) {
    switch (tag) {
      case GUMBO_TAG_P:
      case GUMBO_TAG_DIV:
      case GUMBO_TAG_LI:
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL:
      case GUMBO_TAG_DL:
      case GUMBO_TAG_DT:
      case GUMBO_TAG_DD:
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6:
      case GUMBO_TAG_TABLE:
      case GUMBO_TAG_TR:
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH:
      case GUMBO_TAG_BLOCKQUOTE:
      case GUMBO_TAG_HR:
      case GUMBO_TAG_BODY:
      case GUMBO_TAG_DETAILS:
      case GUMBO_TAG_SUMMARY:
      case GUMBO_TAG_SECTION:
      case GUMBO_TAG_ARTICLE:
      case GUMBO_TAG_ASIDE:
      case GUMBO_TAG_HEADER:
      case GUMBO_TAG_FOOTER:
      case GUMBO_TAG_NAV:
      case GUMBO_TAG_MAIN:
      case GUMBO_TAG_FIGURE:
      case GUMBO_TAG_FIGCAPTION:
      case GUMBO_TAG_ADDRESS:
      case GUMBO_TAG_FIELDSET:
      case GUMBO_TAG_PRE:
      case GUMBO_TAG_CAPTION:
      case GUMBO_TAG_FORM:
      case GUMBO_TAG_CENTER:
        return true;
      default:
        return false;
    }
  }

  void walk(const GumboNode* root, std::vector<Range>& covered) {
    struct Step {
      const GumboNode* node;
      bool code;  // inside code, or text that is not shown
      bool exit;  // the end of an element, after its children
    };
    runs.emplace_back();
    std::vector<Step> stack{{root, false, false}};
    while (!stack.empty()) {
      const Step step = stack.back();
      stack.pop_back();
      const GumboNode* node = step.node;
      if (step.exit) {
        if (ends_a_run(node->v.element.tag)) runs.emplace_back();
        // Code stands between the text before and after it, as a gap.
        if (node->v.element.tag == GUMBO_TAG_CODE || node->v.element.tag == GUMBO_TAG_PRE) {
          runs.back().search.separate();
        }
        continue;
      }
      switch (node->type) {
        case GUMBO_NODE_DOCUMENT: {
          const GumboVector& children = node->v.document.children;
          for (unsigned k = children.length; k > 0; --k) {
            stack.push_back(
                {static_cast<const GumboNode*>(children.data[k - 1]), step.code, false});
          }
          break;
        }
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
          const GumboElement& element = node->v.element;
          cover(element.original_tag, covered);
          cover(element.original_end_tag, covered);
          judge_attributes(element, 0, html_.size());
          const GumboTag tag = element.tag;
          if (tag == GUMBO_TAG_STYLE) judge_style_element(element);
          if (ends_a_run(tag)) runs.emplace_back();
          if (tag == GUMBO_TAG_CODE || tag == GUMBO_TAG_PRE) runs.back().search.separate();
          const bool code = step.code || tag == GUMBO_TAG_CODE || tag == GUMBO_TAG_PRE ||
                            tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE;
          stack.push_back({node, step.code, true});
          const GumboVector& children = element.children;
          for (unsigned k = children.length; k > 0; --k) {
            stack.push_back({static_cast<const GumboNode*>(children.data[k - 1]), code, false});
          }
          break;
        }
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_CDATA:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_COMMENT: {
          const GumboText& text = node->v.text;
          cover(text.original_text, covered);
          if (node->type != GUMBO_NODE_COMMENT && !step.code) {
            const std::size_t at = offset_of(text.original_text.data);
            runs.back().pieces.push_back(at == std::string_view::npos
                                             ? Range{0, html_.size()}
                                             : Range{at, at + text.original_text.length});
            runs.back().search.add(text.text);
          }
          break;
        }
      }
    }
  }

  void judge_style_element(const GumboElement& element) {
    std::string css;
    std::size_t begin = std::string_view::npos;
    std::size_t end = 0;
    for (unsigned k = 0; k < element.children.length; ++k) {
      const auto* child = static_cast<const GumboNode*>(element.children.data[k]);
      if (child->type == GUMBO_NODE_ELEMENT || child->type == GUMBO_NODE_TEMPLATE) continue;
      css += child->v.text.text;
      const std::size_t at = offset_of(child->v.text.original_text.data);
      if (at != std::string_view::npos) {
        begin = std::min(begin, at);
        end = std::max(end, at + child->v.text.original_text.length);
      }
    }
    if (!css_has_local_address(css)) return;
    if (begin == std::string_view::npos) {
      const std::size_t tag = offset_of(element.original_tag.data);
      begin = tag == std::string_view::npos ? 0 : tag;
      end = tag == std::string_view::npos ? html_.size() : tag + element.original_tag.length;
    }
    report(begin, end);
  }

  // The start tags that the tree left out (a "<td>" outside a table, a second "<body>"): bytes
  // that no node of the tree came from. Each such start tag is tokenized again on its own, its
  // name replaced by a neutral one, and its attributes judged: the page the public text is
  // shown in may hold it where a browser keeps it.
  void read_dropped_tags(std::vector<Range>& covered) {
    std::sort(covered.begin(), covered.end(),
              [](const Range& a, const Range& b) { return a.begin < b.begin; });
    std::size_t from = 0;
    int reads = 0;
    auto read_gap = [&](std::size_t begin, std::size_t end) {
      std::size_t i = begin;
      while (i < end) {
        const std::size_t lt = html_.find('<', i);
        if (lt == std::string_view::npos || lt + 1 >= end) return;
        const bool end_tag = html_[lt + 1] == '/';
        const std::size_t name = lt + (end_tag ? 2 : 1);
        if (name >= end || !is_ascii_letter(html_[name])) {
          i = lt + 1;
          continue;
        }
        std::size_t name_end = name;
        while (name_end < end && !is_html_space(html_[name_end]) && html_[name_end] != '/' &&
               html_[name_end] != '>') {
          ++name_end;
        }
        // A tag with nothing but its name needs no reading.
        std::size_t after = name_end;
        while (after < end && is_html_space(html_[after])) ++after;
        if (after < end && html_[after] == '>') {
          i = after + 1;
          continue;
        }
        if (++reads > kDroppedTagReads) {
          report(lt, end);
          return;
        }
        // The copy reaches at most this far: a longer tag is withheld unread.
        constexpr std::size_t kLongestTag = 64 * 1024;
        const bool cut = end - name_end > kLongestTag;
        std::string copy = "<span";
        copy.append(html_.substr(name_end, std::min(end - name_end, kLongestTag)));
        GumboOptions options = kGumboDefaultOptions;
        options.max_errors = 0;
        GumboOutput* output = gumbo_parse_with_options(&options, copy.data(), copy.size());
        const GumboNode* span = output == nullptr ? nullptr : first_span(output->root);
        if (span == nullptr || span->v.element.original_tag.length < 5 ||
            span->v.element.original_tag.data != copy.data()) {
          if (output != nullptr) gumbo_destroy_output(&options, output);
          // A tag that the end of the text cuts off is dropped, unless the page goes on: then
          // it takes in what the page holds after it, unknown here, and the block it begins in
          // is withheld. Any other tag that cannot be read again is withheld.
          if (span != nullptr || end != html_.size() || cut) {
            report(lt, end);
          } else if (page_goes_on_) {
            report(lt, lt + 1);
          }
          return;
        }
        // Offsets in the copy, less its "<span", are offsets after the name.
        const std::size_t shift = name_end - 5;
        if (!end_tag) {
          // Offsets of the copy map back by `shift`; the copy's own "<span" is not judged.
          HtmlReader tag_reader(copy, depth_);
          tag_reader.judge_attributes(span->v.element, 0, copy.size());
          for (const Range& range : tag_reader.findings) {
            report(std::min(range.begin + shift, end), std::min(range.end + shift, end));
          }
        }
        i = std::max(name_end, shift + span->v.element.original_tag.length);
        gumbo_destroy_output(&options, output);
      }
    };
    for (const Range& range : covered) {
      if (range.begin > from) read_gap(from, range.begin);
      from = std::max(from, range.end);
    }
    if (from < html_.size()) read_gap(from, html_.size());
  }

  static const GumboNode* first_span(const GumboNode* node) {
    std::vector<const GumboNode*> stack{node};
    while (!stack.empty()) {
      const GumboNode* at = stack.back();
      stack.pop_back();
      if (at->type != GUMBO_NODE_ELEMENT) continue;
      if (at->v.element.tag == GUMBO_TAG_SPAN) return at;
      const GumboVector& children = at->v.element.children;
      for (unsigned k = children.length; k > 0; --k) {
        stack.push_back(static_cast<const GumboNode*>(children.data[k - 1]));
      }
    }
    return nullptr;
  }

  std::string_view html_;
  int depth_;
  bool page_goes_on_;
};

// --- the Markdown reader ------------------------------------------------------------------------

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

std::optional<LeafKind> leaf_kind(cmark_node* node) {
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_PARAGRAPH:
      return LeafKind::Paragraph;
    case CMARK_NODE_HEADING:
      // An ATX heading is one line; a setext heading has its underline below its text.
      return cmark_node_get_start_line(node) == cmark_node_get_end_line(node)
                 ? LeafKind::AtxHeading
                 : LeafKind::SetextHeading;
    case CMARK_NODE_HTML_BLOCK:
    case CMARK_NODE_CODE_BLOCK:
    case CMARK_NODE_THEMATIC_BREAK:
    case CMARK_NODE_CUSTOM_BLOCK:
      return LeafKind::Other;
    default:
      break;
  }
  const std::string_view type = cmark_node_get_type_string(node);
  if (type == "table_row" || type == "table_header") return LeafKind::Row;
  return std::nullopt;
}

struct Reading {
  std::vector<Leaf> leaves;
  std::vector<Leaf> definitions;  // paragraphs that held a local reference definition
  bool whole = false;             // something could not be judged: withhold everything
};

struct ParserDeleter {
  void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
struct NodeDeleter {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};

// The paragraph open in the parser, if any: its reference definitions are made as it closes.
std::optional<Leaf> open_paragraph(const cmark_parser* parser) {
  cmark_node* current = parser->current;
  if (current == nullptr || cmark_node_get_type(current) != CMARK_NODE_PARAGRAPH) return {};
  Leaf leaf;
  leaf.kind = LeafKind::Paragraph;
  leaf.start_line = cmark_node_get_start_line(current);
  leaf.start_column = cmark_node_get_start_column(current);
  return leaf;
}

// The definitions made since the map held `before` of them: whether one has a local
// destination.
bool new_definition_is_local(const cmark_parser* parser, unsigned before) {
  for (const cmark_map_entry* entry = parser->refmap->refs; entry != nullptr; entry = entry->next) {
    if (entry->age < before) break;  // the list runs from the newest
    const auto* reference = reinterpret_cast<const cmark_reference*>(entry);
    const std::string_view url(reinterpret_cast<const char*>(reference->url.data),
                               static_cast<std::size_t>(reference->url.len));
    if (is_local_destination(url)) return true;
  }
  return false;
}

class MarkdownReader {
 public:
  explicit MarkdownReader(std::string_view text) : text_(text) {}

  Reading read() {
    cmark_gfm_core_extensions_ensure_registered();
    std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
    cmark_syntax_extension* table = cmark_find_syntax_extension("table");
    cmark_syntax_extension* strikethrough = cmark_find_syntax_extension("strikethrough");
    if (!parser || table == nullptr || strikethrough == nullptr || parser->refmap == nullptr) {
      reading_.whole = true;
      return std::move(reading_);
    }
    cmark_parser_attach_syntax_extension(parser.get(), table);
    cmark_parser_attach_syntax_extension(parser.get(), strikethrough);
    // A definition's label ends in "]:": without one the text is read in one piece, else line by
    // line, so that each definition is found with the paragraph that held it.
    if (text_.find("]:") == std::string_view::npos) {
      cmark_parser_feed(parser.get(), text_.data(), text_.size());
    } else {
      feed_by_lines(parser.get());
    }
    std::unique_ptr<cmark_node, NodeDeleter> document(cmark_parser_finish(parser.get()));
    if (!document) {
      reading_.whole = true;
      return std::move(reading_);
    }
    walk(document.get());
    if (has_html_) read_html(document.get(), cmark_parser_get_syntax_extensions(parser.get()));
    return std::move(reading_);
  }

 private:
  void feed_by_lines(cmark_parser* parser) {
    const Lines lines_(text_);
    for (std::size_t k = 0; k <= lines_.starts.size(); ++k) {
      const bool last = k == lines_.starts.size();
      std::string_view line;
      if (last) {
        // A blank line closes the last paragraph while its definitions can still be read.
        line = text_.empty() || text_.back() == '\n' || text_.back() == '\r' ? "\n" : "\n\n";
      } else {
        const std::size_t end = k + 1 < lines_.starts.size() ? lines_.starts[k + 1] : text_.size();
        line = text_.substr(lines_.starts[k], end - lines_.starts[k]);
      }
      const std::optional<Leaf> paragraph = open_paragraph(parser);
      const unsigned before = parser->refmap->size;
      cmark_parser_feed(parser, line.data(), line.size());
      if (parser->refmap->size == before) continue;
      if (!new_definition_is_local(parser, before)) continue;
      if (!paragraph) {
        reading_.whole = true;
        continue;
      }
      Leaf held = *paragraph;
      held.end_line = static_cast<int>(k);  // the lines before the one that closed it
      held.local = true;
      reading_.definitions.push_back(held);
    }
    if (open_paragraph(parser)) reading_.whole = true;
  }

  // Every leaf, its links and images judged and its shown text searched for internal
  // references. Code is no link and shows no reference: it is passed over.
  void walk(cmark_node* document) {
    cmark_iter* iter = cmark_iter_new(document);
    ReferenceSearch shown;
    int leaf = -1;
    cmark_event_type event;
    while ((event = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
      cmark_node* node = cmark_iter_get_node(iter);
      const auto kind = leaf_kind(node);
      if (kind) {
        if (event == CMARK_EVENT_ENTER) {
          Leaf entry;
          entry.node = node;
          entry.kind = *kind;
          entry.start_line = cmark_node_get_start_line(node);
          entry.start_column = cmark_node_get_start_column(node);
          entry.end_line = cmark_node_get_end_line(node);
          // A block that the reader closed at a blank line ends at column 0 of that line.
          if (cmark_node_get_end_column(node) == 0 && entry.end_line > entry.start_line) {
            --entry.end_line;
          }
          if (*kind == LeafKind::Row) {
            for (cmark_node* cell = cmark_node_first_child(node); cell != nullptr;
                 cell = cmark_node_next(cell)) {
              ++entry.cells;
            }
          }
          reading_.leaves.push_back(entry);
          leaf = static_cast<int>(reading_.leaves.size()) - 1;
          shown = ReferenceSearch{};
          if (cmark_node_get_type(node) == CMARK_NODE_HTML_BLOCK) {
            has_html_ = true;
            reading_.leaves.back().html = true;
          }
        } else {
          // A leaf with raw HTML is searched in the page, where its HTML may make text code.
          if (leaf >= 0 && !reading_.leaves[leaf].html && shown.found()) {
            reading_.leaves[leaf].local = true;
          }
          leaf = -1;
        }
        continue;
      }
      if (event != CMARK_EVENT_ENTER) continue;
      switch (cmark_node_get_type(node)) {
        case CMARK_NODE_TEXT:
          shown.add(cmark_node_get_literal(node));
          break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
          shown.separate();
          break;
        case CMARK_NODE_CODE:
          shown.separate();  // code separates text, and is not read
          break;
        case CMARK_NODE_HTML_INLINE:
          has_html_ = true;
          if (leaf >= 0) reading_.leaves[leaf].html = true;
          break;
        case CMARK_NODE_LINK:
        case CMARK_NODE_IMAGE: {
          const char* url = cmark_node_get_url(node);
          if (is_local_destination(url == nullptr ? "" : url)) {
            if (leaf >= 0) {
              reading_.leaves[leaf].local = true;
            } else {
              reading_.whole = true;
            }
          }
          break;
        }
        default:
          if (std::string_view(cmark_node_get_type_string(node)) == "table_cell") shown.separate();
          break;
      }
    }
    cmark_iter_free(iter);
  }

  // Raw HTML as a browser reads the page the reader renders: each leaf with raw HTML is rendered
  // as the reader's HTML renderer writes it and parsed on its own, which is how the page reads it
  // as long as each such leaf leaves the tokenizer as it found it (no tag, comment or raw text
  // element still open: the other leaves' HTML is the renderer's own, which changes nothing
  // then). From the first leaf that does not, the rest of the page is parsed as one, every leaf
  // and container in it, and what it finds is mapped back to leaves.
  void read_html(cmark_node* document, cmark_llist* extensions) {
    std::string page;
    struct Segment {
      std::size_t begin;
      int leaf;  // -1 for the containers' own tags
    };
    std::vector<Segment> segments;
    cmark_iter* iter = cmark_iter_new(document);
    std::size_t next_leaf = 0;
    cmark_node* inside = nullptr;
    bool whole_page = false;  // from here on, every leaf goes into one page
    cmark_event_type event;
    auto put = [&](std::string_view html, int leaf) {
      segments.push_back({page.size(), leaf});
      page.append(html);
    };
    while ((event = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
      cmark_node* node = cmark_iter_get_node(iter);
      if (inside != nullptr) {
        if (node == inside && event == CMARK_EVENT_EXIT) inside = nullptr;
        continue;
      }
      if (leaf_kind(node)) {
        if (event != CMARK_EVENT_ENTER) continue;
        if (next_leaf >= reading_.leaves.size() || reading_.leaves[next_leaf].node != node) {
          reading_.whole = true;
          break;
        }
        Leaf& leaf = reading_.leaves[next_leaf];
        // A leaf with children is passed over to its exit; one without has no exit event.
        if (cmark_node_first_child(node) != nullptr) inside = node;
        if (whole_page || leaf.html) {
          char* rendered = cmark_render_html(node, CMARK_OPT_UNSAFE, extensions);
          const std::string html = rendered == nullptr ? "" : rendered;
          cmark_get_default_mem_allocator()->free(rendered);
          if (!whole_page) {
            HtmlReader reader(html, 0);
            reader.read();
            if (!reader.findings.empty() || reader.shows_internal_reference_anywhere()) {
              leaf.local = true;
            }
            whole_page = !reader.leaves_tokenizer_as_found;
            // The page begins inside the leaf's containers: their tags open it.
            if (whole_page) {
              std::vector<cmark_node*> containers;
              for (cmark_node* up = cmark_node_parent(node); up != nullptr;
                   up = cmark_node_parent(up)) {
                containers.push_back(up);
              }
              for (auto it = containers.rbegin(); it != containers.rend(); ++it) {
                put(container_tag(*it, true), -1);
              }
            }
          }
          if (whole_page) put(html, static_cast<int>(next_leaf));
        }
        ++next_leaf;
        continue;
      }
      if (!whole_page) continue;
      put(container_tag(node, event == CMARK_EVENT_ENTER), -1);
    }
    cmark_iter_free(iter);
    if (page.empty()) return;
    if (reading_.whole) return;
    if (!html_within_cost(page)) {
      // Too costly to parse: what holds raw HTML is withheld unread, and the rest holds none.
      for (Leaf& leaf : reading_.leaves) leaf.local = leaf.local || leaf.html;
      return;
    }

    HtmlReader reader(page, 0, true);
    reader.read();
    auto segment_at = [&](std::size_t at) {
      auto after = std::upper_bound(segments.begin(), segments.end(), at,
                                    [](std::size_t k, const Segment& s) { return k < s.begin; });
      return after == segments.begin() ? segments.end() : std::prev(after);
    };
    // The leaves a range of the page came from; a run of blanks between two leaves' HTML (the
    // line break after a heading, which one text node of the page may begin with) is no one's.
    auto leaves_of = [&](const Range& range, auto&& each) {
      bool any = false;
      for (auto it = segment_at(range.begin); it != segments.end() && it->begin < range.end; ++it) {
        const std::size_t end =
            std::next(it) == segments.end() ? page.size() : std::next(it)->begin;
        const std::size_t from = std::max(range.begin, it->begin);
        const std::size_t to = std::min(range.end, end);
        if (it->leaf < 0 || from >= to) continue;
        const std::string_view piece = std::string_view(page).substr(from, to - from);
        if (std::all_of(piece.begin(), piece.end(), is_html_space)) continue;
        each(static_cast<std::size_t>(it->leaf));
        any = true;
      }
      return any;
    };
    for (const Range& range : reader.findings) {
      const bool marked =
          leaves_of(range, [&](std::size_t leaf) { reading_.leaves[leaf].local = true; });
      if (!marked) reading_.whole = true;
    }
    // A run of shown text that holds an internal reference withholds every leaf it came from.
    for (const HtmlReader::Run& run : reader.runs) {
      if (!run.search.found()) continue;
      bool marked = false;
      for (const Range& piece : run.pieces) {
        marked = leaves_of(piece, [&](std::size_t leaf) { reading_.leaves[leaf].local = true; }) ||
                 marked;
      }
      if (!marked) reading_.whole = true;
    }
  }

  // The tag a container of leaves opens or closes the page with, as the renderer writes it.
  static std::string_view container_tag(cmark_node* node, bool enter) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_BLOCK_QUOTE:
        return enter ? "<blockquote>\n" : "</blockquote>\n";
      case CMARK_NODE_LIST: {
        const bool ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
        return enter ? (ordered ? "<ol>\n" : "<ul>\n") : (ordered ? "</ol>\n" : "</ul>\n");
      }
      case CMARK_NODE_ITEM:
        return enter ? "<li>" : "</li>\n";
      default:
        if (std::string_view(cmark_node_get_type_string(node)) == "table") {
          return enter ? "<table>\n" : "</table>\n";
        }
        return "";
    }
  }

  std::string_view text_;
  Reading reading_;
  bool has_html_ = false;
};

// --- withholding on the text --------------------------------------------------------------------

struct Replacement {
  std::size_t begin;
  std::size_t end;
  std::string text;
};

bool is_container_prefix(std::string_view prefix) {
  return std::all_of(prefix.begin(), prefix.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '>' || c == '-' || c == '+' || c == '*' || c == '.' ||
           c == ')' || (c >= '0' && c <= '9');
  });
}

// Where a leaf's content begins on the text: behind its containers' markers. When the column
// the reader gave does not stand behind such markers, the whole line goes.
std::size_t content_begin(std::string_view text, const Lines& lines, const Leaf& leaf) {
  const std::size_t line = lines.starts[static_cast<std::size_t>(leaf.start_line - 1)];
  const std::size_t end = lines.ends[static_cast<std::size_t>(leaf.start_line - 1)];
  const std::size_t at = line + static_cast<std::size_t>(std::max(leaf.start_column, 1) - 1);
  if (at > end || !is_container_prefix(text.substr(line, at - line))) return line;
  return at;
}

std::optional<Replacement> replacement_for(std::string_view text, const Lines& lines,
                                           const Leaf& leaf) {
  const auto count = static_cast<int>(lines.starts.size());
  if (leaf.start_line < 1 || leaf.start_line > count || leaf.end_line < leaf.start_line ||
      leaf.end_line > count) {
    return std::nullopt;
  }
  const std::size_t begin = content_begin(text, lines, leaf);
  const std::size_t end = lines.ends[static_cast<std::size_t>(leaf.end_line - 1)];
  switch (leaf.kind) {
    case LeafKind::Row: {
      std::string row = "| ";
      row += kPlaceholder;
      row += " |";
      for (int k = 1; k < leaf.cells; ++k) row += " |";
      return Replacement{begin, lines.ends[static_cast<std::size_t>(leaf.start_line - 1)], row};
    }
    case LeafKind::AtxHeading: {
      std::size_t at = begin;
      while (at < end && text[at] == '#') ++at;
      if (at == begin) return Replacement{begin, end, std::string(kPlaceholder)};
      while (at < end && (text[at] == ' ' || text[at] == '\t')) ++at;
      std::string heading(text.substr(begin, at - begin));
      if (at == end || heading.back() == '#') heading += ' ';
      return Replacement{begin, end, heading + std::string(kPlaceholder)};
    }
    case LeafKind::SetextHeading: {
      // The text lines go; the underline stays, so the heading stays a heading.
      const std::size_t last = lines.ends[static_cast<std::size_t>(leaf.end_line - 2)];
      return Replacement{begin, std::max(begin, last), std::string(kPlaceholder)};
    }
    case LeafKind::Paragraph:
    case LeafKind::Other:
      break;
  }
  return Replacement{begin, end, std::string(kPlaceholder)};
}

// The text with each withheld leaf replaced; none when the positions cannot be trusted.
std::optional<std::string> withhold(std::string_view text, const Reading& reading) {
  const Lines lines(text);
  std::vector<Replacement> replacements;
  auto add = [&](const Leaf& leaf) {
    auto replacement = replacement_for(text, lines, leaf);
    if (!replacement) return false;
    replacements.push_back(std::move(*replacement));
    return true;
  };
  for (const Leaf& leaf : reading.leaves) {
    if (leaf.local && !add(leaf)) return std::nullopt;
  }
  for (const Leaf& leaf : reading.definitions) {
    if (!add(leaf)) return std::nullopt;
  }
  std::sort(replacements.begin(), replacements.end(),
            [](const Replacement& a, const Replacement& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t k = 0; k < replacements.size();) {
    Replacement merged = replacements[k++];
    while (k < replacements.size() && replacements[k].begin < merged.end) {
      merged.end = std::max(merged.end, replacements[k++].end);
      merged.text = kPlaceholder;
    }
    if (merged.begin < copied) return std::nullopt;
    out.append(text.substr(copied, merged.begin - copied));
    out.append(merged.text);
    copied = merged.end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string withheld_whole() {
  std::string out = "# ";
  out += kPlaceholder;
  out += "\n\n";
  out += kPlaceholder;
  out += '\n';
  return out;
}

}  // namespace

std::string withhold_what_a_reader_finds_local(std::string public_markdown) {
  // The reader's line positions count bytes as the parser stores them; a NUL, which it stores
  // as three bytes, would move them.
  if (public_markdown.find('\0') != std::string::npos) return withheld_whole();
  for (int round = 0; round < kRounds; ++round) {
    const Reading reading = MarkdownReader(public_markdown).read();
    if (reading.whole) return withheld_whole();
    const bool any =
        !reading.definitions.empty() || std::any_of(reading.leaves.begin(), reading.leaves.end(),
                                                    [](const Leaf& leaf) { return leaf.local; });
    if (!any) return public_markdown;
    auto withheld = withhold(public_markdown, reading);
    if (!withheld || *withheld == public_markdown) return withheld_whole();
    public_markdown = std::move(*withheld);
  }
  return withheld_whole();
}

}  // namespace orbel::desktop::sharing
