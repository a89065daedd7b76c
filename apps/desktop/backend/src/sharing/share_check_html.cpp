#include "sharing/share_check_html.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "sharing/share_check_css.hpp"
#include "sharing/share_html_internal.hpp"

namespace orbel::desktop::sharing::check {
namespace {

// How deep srcdoc documents are read inside one another before the rest is withheld unread.
constexpr int kSrcdocDepth = 4;
// Start tags that the HTML tree left out (a stray "<td ...>", say) are tokenized one by one;
// past this many in one document the rest is withheld unread.
constexpr int kDroppedTagReads = 64;
// The HTML parser's time grows with the depth of open elements times the number of tags; past
// this product (a rough count of both, without the void elements) the HTML is withheld unread.
constexpr std::uint64_t kHtmlDepthTimesTags = 40'000'000;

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
  using Run = ShownRun;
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

}  // namespace

bool HtmlReading::shows_internal_reference_anywhere() const {
  return std::any_of(runs.begin(), runs.end(),
                     [](const ShownRun& run) { return run.search.found(); });
}

HtmlReading read_html(std::string_view html, bool page_goes_on) {
  HtmlReader reader(html, 0, page_goes_on);
  reader.read();
  HtmlReading reading;
  reading.findings = std::move(reader.findings);
  reading.runs = std::move(reader.runs);
  reading.leaves_tokenizer_as_found = reader.leaves_tokenizer_as_found;
  return reading;
}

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

}  // namespace orbel::desktop::sharing::check
