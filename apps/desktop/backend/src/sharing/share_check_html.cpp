#include "sharing/share_check_html.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_value.hpp"
#include "sharing/share_characters.hpp"
#include "sharing/share_check_addresses_internal.hpp"
#include "sharing/share_check_css.hpp"
#include "sharing/share_html_attributes.hpp"
#include "sharing/share_html_cost.hpp"
#include "sharing/share_html_syntax.hpp"
#include "sharing/share_html_tokens.hpp"

namespace orbel::desktop::sharing::check {
namespace {

// How deep srcdoc documents are read inside one another before the rest is withheld unread.
constexpr int kSrcdocDepth = 4;
// The start tag put after a text to test the state the text leaves the parser in: a name no
// list of HTML's knows, so no insertion mode treats it otherwise than any element.
constexpr std::string_view kSentinel = "<orbel-sentinel>";
// What the text is read after: the body of a page that holds text already (a void element that
// makes "<frameset>" ignored), as the page after its heading is. A "<body>", "<html>" or
// "<head>" in the text then opens no document anew. (The parser's fragment reading would not
// do: it leaves foreign content otherwise than a page does.)
constexpr std::string_view kBodyStart = "<wbr>";

// --- addresses in HTML attributes ---------------------------------------------------------------

bool any_local(const std::vector<std::string_view>& addresses) {
  return std::any_of(addresses.begin(), addresses.end(), is_local_in_page);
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
  if (rest.size() >= 3 && lower_ascii(rest[0]) == 'u' && lower_ascii(rest[1]) == 'r' &&
      lower_ascii(rest[2]) == 'l') {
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

// SVG animation, which sets an attribute's value to its to, from, by or values at run time.
bool is_animation(std::string_view name) {
  return name == "set" || name == "animate" || name == "animatemotion" ||
         name == "animatetransform" || name == "animatecolor";
}

// --- the readings of one text -------------------------------------------------------------------

// Each "<noscript" and "</noscript" spelled "<noframes", a raw text element of the same length:
// the page as a browser with scripting on reads it.
std::string with_scripting_on(std::string_view html) {
  std::string out(html);
  for (std::size_t i = 0; i + 9 <= out.size(); ++i) {
    if (out[i] != '<') continue;
    const std::size_t name = i + (out[i + 1] == '/' ? 2 : 1);
    if (name + 8 > out.size()) break;
    if (lowered_ascii(std::string_view(out).substr(name, 8)) == "noscript") {
      out.replace(name, 8, "noframes");
    }
  }
  return out;
}

bool ends_tag_name(char c) { return is_html_space(c) || c == '/' || c == '>'; }

// The end tags "</p" and "</br" at `at` (those the parser read inside SVG or MathML, outside
// their HTML integration points, as elements it put there) spelled "<br" and "<br/": void start
// tags of the same length that end foreign content as the current HTML standard ends it at those
// end tags, where this parser stays in it. Nowhere else: a "</p" that closes a paragraph keeps
// doing so.
std::string with_foreign_content_ended(std::string_view html, const std::vector<std::size_t>& at) {
  std::string out(html);
  for (const std::size_t i : at) {
    if (i + 3 >= out.size() || out[i] != '<' || out[i + 1] != '/') continue;
    if (lower_ascii(out[i + 2]) == 'p' && ends_tag_name(out[i + 3])) {
      out.replace(i, 3, "<br");
    } else if (i + 4 < out.size() && lower_ascii(out[i + 2]) == 'b' &&
               lower_ascii(out[i + 3]) == 'r' && ends_tag_name(out[i + 4])) {
      out.replace(i, 4, "<br/");
    }
  }
  return out;
}

// Where the parser leaves foreign content for HTML of its own: SVG's foreignObject, desc and
// title, MathML's token elements and an annotation-xml.
bool is_integration_point(const GumboElement& element) {
  if (element.tag_namespace == GUMBO_NAMESPACE_SVG) {
    return element.tag == GUMBO_TAG_FOREIGNOBJECT || element.tag == GUMBO_TAG_DESC ||
           element.tag == GUMBO_TAG_TITLE;
  }
  if (element.tag_namespace == GUMBO_NAMESPACE_MATHML) {
    return element.tag == GUMBO_TAG_MI || element.tag == GUMBO_TAG_MO ||
           element.tag == GUMBO_TAG_MN || element.tag == GUMBO_TAG_MS ||
           element.tag == GUMBO_TAG_MTEXT || element.tag == GUMBO_TAG_ANNOTATION_XML;
  }
  return false;
}

HtmlReading read_all(std::string_view html, HtmlEnd end, int depth, const HtmlContext& context);

// The tags after whose HTML element the tree builder switches the tokenizer to raw text, RCDATA,
// script data or PLAINTEXT (<noscript> with scripting on is spelled <noframes> then).
bool switches_tokenizer(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_TEXTAREA:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_XMP:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_PLAINTEXT:
      return true;
    default:
      return false;
  }
}

// Elements that, left open, make the parser read what follows otherwise than the body's
// content: the parts of a table, a select, a template.
bool changes_insertion_mode(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_TBODY:
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TFOOT:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_TD:
    case GUMBO_TAG_TH:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_COLGROUP:
    case GUMBO_TAG_SELECT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_FRAMESET:
      return true;
    default:
      return false;
  }
}

// An event handler's name: "on" and letters.
bool is_event_handler(std::string_view name) {
  return name.size() > 2 && name.starts_with("on") &&
         std::all_of(name.begin() + 2, name.end(), is_ascii_letter);
}

// What a browser does with a script element's text, by its type (or its language).
enum class ScriptKind { Code, Json, Data };

ScriptKind script_kind(const GumboElement& element) {
  const GumboAttribute* type = gumbo_get_attribute(&element.attributes, "type");
  const GumboAttribute* language = gumbo_get_attribute(&element.attributes, "language");
  std::string essence;
  if ((type != nullptr && type->value[0] != '\0') ||
      (type == nullptr && language != nullptr && language->value[0] != '\0')) {
    essence = type != nullptr ? lowered_ascii(trim_html_space(type->value))
                              : "text/" + lowered_ascii(trim_html_space(language->value));
  }
  // Parameters do not make a script's text data.
  const std::size_t semicolon = essence.find(';');
  if (semicolon != std::string::npos) {
    essence = std::string(trim_html_space(std::string_view(essence).substr(0, semicolon)));
  }
  static constexpr std::string_view kCode[] = {
      "",  // no type: a classic script
      "module",
      "application/ecmascript",
      "application/javascript",
      "application/x-ecmascript",
      "application/x-javascript",
      "text/ecmascript",
      "text/javascript",
      "text/javascript1.0",
      "text/javascript1.1",
      "text/javascript1.2",
      "text/javascript1.3",
      "text/javascript1.4",
      "text/javascript1.5",
      "text/jscript",
      "text/livescript",
      "text/x-ecmascript",
      "text/x-javascript",
  };
  if (std::find(std::begin(kCode), std::end(kCode), essence) != std::end(kCode)) {
    return ScriptKind::Code;
  }
  if (essence == "importmap" || essence == "speculationrules") return ScriptKind::Json;
  return ScriptKind::Data;
}

// One reading of an HTML text: its tree parsed with the HTML standard's tree builder inside a
// page's body, then its tags tokenized again with the tree's feedback; what it finds local
// is reported as ranges of the text, what it shows outside code as text at an offset. `html` is
// the text as this reading spells it, `written` the text as written (of the same length, or
// shorter by what a test puts after it), `limit` the end of what is judged.
class HtmlReader : public HtmlTokenVisitor {
 public:
  HtmlReader(std::string_view html, std::string_view written, int depth, HtmlEnd end,
             bool scripting_on, const HtmlContext& context)
      : parsed_(std::string(kBodyStart) + std::string(html)),
        html_(std::string_view(parsed_).substr(kBodyStart.size())),
        written_(written),
        limit_(written.size()),
        sentinel_at_(end == HtmlEnd::Test ? written.size() + context.reopen.size()
                                          : std::string_view::npos),
        depth_(depth),
        end_(end),
        scripting_on_(scripting_on),
        context_(context) {
    feedback_.scripting_on = scripting_on;
  }

  std::vector<Range> findings;
  std::vector<ShownRun> runs;
  std::vector<Range> attribute_references;
  // Offsets of the "</p" and "</br" end tags read as elements inside foreign content.
  std::vector<std::size_t> foreign_breaks;
  bool shows_attributes = false;
  bool sentinel_came_back = false;

  void read() {
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;  // each error copies the stack of open elements: none are kept
    GumboOutput* output = gumbo_parse_with_options(&options, parsed_.data(), parsed_.size());
    if (output == nullptr) {
      report(0, limit_);
      return;
    }
    walk(output->document);
    gumbo_destroy_output(&options, output);
    std::sort(feedback_.text_elements.begin(), feedback_.text_elements.end());
    std::sort(feedback_.cdata_sections.begin(), feedback_.cdata_sections.end());
    tokenize_html(html_, feedback_, *this);
  }

  // --- every tag, as the tokenizer emits it ----------------------------------------------------

  void tag(const HtmlTagToken& tag) override {
    const Range range = tag.range;
    if (range.begin >= limit_) return;
    // Below the markup: the tag as written.
    const std::size_t end = std::min(range.end, limit_);
    scan(written_.substr(range.begin, end - range.begin), range.begin);
    // A tag that the end of the text cuts off is dropped, unless the page goes on: then it takes
    // in what the page holds after it, unknown here.
    if (!tag.complete && end_ == HtmlEnd::PageGoesOn) report(range.begin, range.begin + 1);
    judge_attributes(tag);
  }

  // The attributes of one tag, judged by the part each plays.
  void judge_attributes(const HtmlTagToken& tag) {
    AttributeRole animated = AttributeRole::Other;
    const HtmlTokenAttribute* equiv = nullptr;
    const HtmlTokenAttribute* content = nullptr;
    for (const HtmlTokenAttribute& attribute : tag.attributes) {
      if (attribute.name == "attributename" && animated == AttributeRole::Other) {
        const std::string_view target = trim_html_space(attribute.value);
        animated = attribute_role(target);
        // Animating a handler sets code.
        if (is_animation(tag.name) && is_event_handler(lowered_ascii(target))) {
          report(attribute.name_range.begin, attribute.value_range.end);
        }
      }
      if (attribute.name == "http-equiv" && equiv == nullptr) equiv = &attribute;
      if (attribute.name == "content" && content == nullptr) content = &attribute;
    }
    const bool animates_address =
        is_animation(tag.name) &&
        (animated == AttributeRole::Address || animated == AttributeRole::AddressList ||
         animated == AttributeRole::Srcset);
    for (const HtmlTokenAttribute& attribute : tag.attributes) {
      const std::string_view value = attribute.value;
      const std::string& name = attribute.name;
      const Range range{attribute.name_range.begin,
                        std::max(attribute.name_range.end, attribute.value_range.end)};
      // Code a browser runs: what it computes cannot be judged.
      if (is_event_handler(name)) {
        report(range.begin, range.end);
        continue;
      }
      const AttributeRole role = attribute_role(name);
      bool local = false;
      if (animates_address && (name == "to" || name == "from" || name == "by")) {
        local = is_local_in_page(trim_html_space(value));
      } else if (animates_address && name == "values") {
        for (std::size_t from = 0; from <= value.size() && !local;) {
          const std::size_t semicolon = std::min(value.find(';', from), value.size());
          local = is_local_in_page(trim_html_space(value.substr(from, semicolon - from)));
          from = semicolon + 1;
        }
      }
      local = local || value_is_local(role, value);
      if (local) {
        report(range.begin, range.end);
        continue;
      }
      if (role == AttributeRole::Inert && value.find('[') == std::string_view::npos) continue;
      if (!shows_internal_reference(value)) continue;
      // Shown text, and data-* that tooltips and scripts show; any other value only where CSS
      // shows it.
      if (role == AttributeRole::Shown || name.starts_with("data-")) {
        report(range.begin, range.end);
      } else {
        attribute_references.push_back(clipped(range));
      }
    }
    if (tag.name == "meta" && equiv != nullptr && content != nullptr &&
        lowered_ascii(trim_html_space(equiv->value)) == "refresh") {
      const std::string_view target = refresh_target(content->value);
      if (!target.empty() && is_local_in_page(target)) {
        report(content->name_range.begin, content->value_range.end);
      }
    }
  }

 private:
  // Whether the text below an element is what the page shows as running text.
  enum class Text {
    Shown,
    Hidden,     // raw text, a script, a style sheet, a template: read for addresses
    Elsewhere,  // <noscript> with scripting on: its text is read as markup without scripting
  };

  std::size_t offset_of(const char* data) const {
    if (data < html_.data() || data > html_.data() + html_.size()) return std::string_view::npos;
    return static_cast<std::size_t>(data - html_.data());
  }

  Range clipped(Range range) const {
    return {std::min(range.begin, limit_), std::min(range.end, limit_)};
  }

  void report(std::size_t begin, std::size_t end) {
    begin = std::min(begin, limit_);
    end = std::min(end, limit_);
    findings.push_back({begin, std::max(end, begin + 1)});
  }

  bool value_is_local(AttributeRole role, std::string_view value) {
    switch (role) {
      case AttributeRole::Inert:
        // Below the markup: what a character reference spelled.
        return value.find(':') != std::string_view::npos && names_local_address(value);
      case AttributeRole::Address:
        return is_local_in_page(trim_html_space(value));
      case AttributeRole::AddressList:
      case AttributeRole::Srcset:
        return any_local(addresses_of(role, value));
      case AttributeRole::Srcdoc: {
        if (depth_ >= kSrcdocDepth) return true;
        const HtmlReading inner = read_all(value, HtmlEnd::Alone, depth_ + 1, {});
        return !inner.findings.empty() || inner.shows_internal_reference_anywhere();
      }
      case AttributeRole::Style: {
        const CssReading css = read_css(value);
        shows_attributes = shows_attributes || css.shows_attributes;
        return css.local_address || css.shows_internal_reference || names_local_address(value);
      }
      case AttributeRole::Shown:
        return names_local_address(value);
      case AttributeRole::Other:
        // Presentation attributes of SVG take CSS values (fill="url(...)").
        return names_local_address(value) || ((value.find('(') != std::string_view::npos ||
                                               value.find('@') != std::string_view::npos) &&
                                              read_css(value).local_address);
    }
    return true;
  }

  static bool hides_text(const GumboElement& element) {
    switch (element.tag) {
      case GUMBO_TAG_TITLE:
        // SVG's title is a tooltip.
        return element.tag_namespace == GUMBO_NAMESPACE_HTML;
      case GUMBO_TAG_TEMPLATE:
        // A declarative shadow root shows its content.
        return gumbo_get_attribute(&element.attributes, "shadowrootmode") == nullptr &&
               gumbo_get_attribute(&element.attributes, "shadowroot") == nullptr;
      case GUMBO_TAG_SCRIPT:
      case GUMBO_TAG_STYLE:
      case GUMBO_TAG_IFRAME:
      case GUMBO_TAG_NOEMBED:
      case GUMBO_TAG_NOFRAMES:
      case GUMBO_TAG_HEAD:
        return true;
      default:
        return false;
    }
  }

  static bool ends_a_run(const GumboElement& element) {
    switch (element.tag) {
      case GUMBO_TAG_TITLE:
      case GUMBO_TAG_DESC:
        return element.tag_namespace == GUMBO_NAMESPACE_SVG;  // a tooltip of its own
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

  // Below the markup: text as written that a browser reads without showing it.
  void scan(std::string_view text, std::size_t at) {
    if (at >= limit_) return;
    if (names_local_address(text)) report(at, at + text.size());
  }

  // Whether an element's start tag was written by the text (not the reader's renderer around
  // it, nor a test after it, nor implied by the parser).
  bool opened_by_text(const GumboElement& element) const {
    const std::size_t at = offset_of(element.original_tag.data);
    if (at == std::string_view::npos || element.original_tag.length == 0 || at >= limit_) {
      return false;
    }
    // The containers' ranges are in the text's order.
    const auto after = std::upper_bound(
        context_.containers.begin(), context_.containers.end(), at,
        [](std::size_t offset, const Range& range) { return offset < range.begin; });
    return after == context_.containers.begin() || std::prev(after)->end <= at;
  }

  // The sentinel found the parser as the text found it: it is the last node of the tree (the
  // parser moved nothing before it, out of a table), outside foreign content, and inside no
  // element of the text's that changes how what follows is read.
  bool as_begun(const GumboNode* sentinel, bool foreign) const {
    if (foreign || sentinel->v.element.tag_namespace != GUMBO_NAMESPACE_HTML) return false;
    for (const GumboNode* node = sentinel; node->parent != nullptr; node = node->parent) {
      const GumboNode* parent = node->parent;
      if (parent->type == GUMBO_NODE_DOCUMENT) break;
      const GumboElement& element = parent->v.element;
      if (node->index_within_parent + 1 != element.children.length) return false;
      if (element.tag_namespace != GUMBO_NAMESPACE_HTML) return false;
      if (element.tag == GUMBO_TAG_BODY || element.tag == GUMBO_TAG_HTML) continue;
      if (changes_insertion_mode(element.tag) && opened_by_text(element)) return false;
    }
    return true;
  }

  // A script's text: code (judged unread: any text counts), JSON (parsed) or data (read as
  // hidden text below).
  void judge_script(const GumboElement& element, std::size_t at) {
    const ScriptKind kind = script_kind(element);
    if (kind == ScriptKind::Data) return;
    std::string text;
    bool content = false;
    for (unsigned k = 0; k < element.children.length; ++k) {
      const auto* child = static_cast<const GumboNode*>(element.children.data[k]);
      if (child->type == GUMBO_NODE_ELEMENT || child->type == GUMBO_NODE_TEMPLATE) {
        content = true;
        continue;
      }
      if (child->type == GUMBO_NODE_COMMENT) continue;
      const std::string_view piece = child->v.text.text;
      text += piece;
      content = content || !trim_html_space(piece).empty();
    }
    const std::size_t tag_end =
        at == std::string_view::npos ? limit_ : at + element.original_tag.length;
    const std::size_t from = at == std::string_view::npos ? 0 : at;
    if (kind == ScriptKind::Code) {
      if (content) report(from, tag_end);
      return;
    }
    // JSON, as the browser's parser reads it: every string, keys too. Text that this parser
    // refuses where a browser's might not (bytes that are no UTF-8) is not judged: withheld.
    const core::JsonResult<core::JsonValue> json = core::parse_json(text);
    if (!json || holds_local_string(*json)) report(from, tag_end);
  }

  static bool holds_local_string(const core::JsonValue& root) {
    std::vector<const core::JsonValue*> stack{&root};
    while (!stack.empty()) {
      const core::JsonValue& value = *stack.back();
      stack.pop_back();
      if (value.is_string()) {
        if (names_local_address(value.as_string())) return true;
      } else if (value.is_array()) {
        for (const core::JsonValue& item : value.as_array()) stack.push_back(&item);
      } else if (value.is_object()) {
        for (const core::JsonMember& member : value.as_object()) {
          if (names_local_address(member.key)) return true;
          stack.push_back(&member.value);
        }
      }
    }
    return false;
  }

  void walk(const GumboNode* root) {
    struct Step {
      const GumboNode* node;
      bool code;     // inside code, or text that is not shown
      Text text;     // how the text below is read
      bool foreign;  // inside SVG or MathML
      bool exit;     // the end of an element, after its children
    };
    runs.emplace_back();
    std::vector<Step> stack{{root, false, Text::Shown, false, false}};
    while (!stack.empty()) {
      const Step step = stack.back();
      stack.pop_back();
      const GumboNode* node = step.node;
      if (step.exit) {
        if (ends_a_run(node->v.element)) runs.emplace_back();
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
            stack.push_back({static_cast<const GumboNode*>(children.data[k - 1]), step.code,
                             step.text, step.foreign, false});
          }
          break;
        }
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
          const GumboElement& element = node->v.element;
          const std::size_t at = offset_of(element.original_tag.data);
          if (at != std::string_view::npos && at >= limit_) {
            // The sentinel, where the text left the parser as it found it; before it, what the
            // test wrote.
            if (at == sentinel_at_) {
              sentinel_came_back = sentinel_came_back || as_begun(node, step.foreign);
              break;
            }
            const bool foreign = step.foreign || element.tag_namespace != GUMBO_NAMESPACE_HTML;
            for (unsigned k = element.children.length; k > 0; --k) {
              stack.push_back({static_cast<const GumboNode*>(element.children.data[k - 1]), true,
                               Text::Hidden, foreign, false});
            }
            break;
          }
          if (at != std::string_view::npos && element.tag_namespace == GUMBO_NAMESPACE_HTML &&
              switches_tokenizer(element.tag)) {
            feedback_.text_elements.push_back(at);
          }
          // An end tag "</p" or "</br" that the parser made an element of inside foreign content
          // (its tag has no text of its own then, only a position).
          if (element.tag_namespace == GUMBO_NAMESPACE_HTML &&
              (element.tag == GUMBO_TAG_P || element.tag == GUMBO_TAG_BR) &&
              node->parent != nullptr && node->parent->type == GUMBO_NODE_ELEMENT &&
              node->parent->v.element.tag_namespace != GUMBO_NAMESPACE_HTML &&
              !is_integration_point(node->parent->v.element)) {
            const std::size_t tag_at = element.start_pos.offset - kBodyStart.size();
            if (element.start_pos.offset >= kBodyStart.size() && tag_at + 1 < limit_ &&
                html_[tag_at] == '<' && html_[tag_at + 1] == '/') {
              foreign_breaks.push_back(tag_at);
            }
          }
          const GumboTag tag = element.tag;
          if (tag == GUMBO_TAG_STYLE) judge_style_element(element);
          if (tag == GUMBO_TAG_SCRIPT) judge_script(element, at);
          if (ends_a_run(element)) runs.emplace_back();
          if (tag == GUMBO_TAG_CODE || tag == GUMBO_TAG_PRE) runs.back().search.separate();
          Text text = step.text;
          if (text == Text::Shown && hides_text(element)) {
            text = Text::Hidden;
            // With scripting on, <noscript> was spelled <noframes>.
            if (scripting_on_ && tag == GUMBO_TAG_NOFRAMES && at != std::string_view::npos &&
                lowered_ascii(written_.substr(at, 10)).find("noscript") != std::string::npos) {
              text = Text::Elsewhere;
            }
          }
          const bool code = step.code || text != Text::Shown || tag == GUMBO_TAG_CODE ||
                            tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_SCRIPT ||
                            tag == GUMBO_TAG_STYLE;
          const bool foreign = step.foreign || element.tag_namespace != GUMBO_NAMESPACE_HTML;
          stack.push_back({node, step.code, step.text, step.foreign, true});
          const GumboVector& children = element.children;
          for (unsigned k = children.length; k > 0; --k) {
            stack.push_back(
                {static_cast<const GumboNode*>(children.data[k - 1]), code, text, foreign, false});
          }
          break;
        }
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_CDATA:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_COMMENT: {
          const GumboText& text = node->v.text;
          const std::size_t at = offset_of(text.original_text.data);
          if (node->type == GUMBO_NODE_CDATA && at != std::string_view::npos) {
            feedback_.cdata_sections.push_back(at);
          }
          // A comment is neither loaded nor shown.
          if (node->type == GUMBO_NODE_COMMENT || node->type == GUMBO_NODE_WHITESPACE) break;
          if (at != std::string_view::npos && at >= limit_) break;
          if (step.text == Text::Hidden) {
            const std::string_view written(text.original_text.data, text.original_text.length);
            scan(written, at);
            if (written != text.text) scan(text.text, at == std::string_view::npos ? 0 : at);
          }
          if (!step.code) {
            runs.back().pieces.push_back(at == std::string_view::npos
                                             ? Range{0, limit_}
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
    const CssReading reading = read_css(css);
    shows_attributes = shows_attributes || reading.shows_attributes;
    if (!reading.local_address && !reading.shows_internal_reference) return;
    if (begin == std::string_view::npos) {
      const std::size_t tag = offset_of(element.original_tag.data);
      begin = tag == std::string_view::npos ? 0 : tag;
      end = tag == std::string_view::npos ? limit_ : tag + element.original_tag.length;
    }
    report(begin, end);
  }

  std::string parsed_;  // the text after kBodyStart
  std::string_view html_;
  std::string_view written_;
  std::size_t limit_;
  std::size_t sentinel_at_;
  int depth_;
  HtmlEnd end_;
  bool scripting_on_;
  const HtmlContext& context_;
  HtmlTreeFeedback feedback_;
};

HtmlReading read_all(std::string_view html, HtmlEnd end, int depth, const HtmlContext& context) {
  HtmlReading reading;
  if (!html_parse_within_bounds(html)) {
    reading.findings.push_back({0, std::max<std::size_t>(html.size(), 1)});
    return reading;
  }
  std::string spelled(html);
  if (end == HtmlEnd::Test) {
    spelled += context.reopen;
    spelled += kSentinel;
  }
  // The readings: scripting off as the parser reads it, scripting on, and each with foreign
  // content ended as the current standard ends it. Each differs from the first only where the
  // text holds what it respells.
  struct Variant {
    std::string text;
    bool scripting_on;
  };
  std::vector<Variant> variants;
  variants.reserve(4);  // the readers read views of them
  variants.push_back({spelled, false});
  const bool noscript = contains_ignoring_case(html, "noscript");
  if (noscript) variants.push_back({with_scripting_on(spelled), true});
  reading.ends_as_begun = true;
  for (std::size_t k = 0; k < variants.size(); ++k) {
    HtmlReader reader(variants[k].text, html, depth, end, variants[k].scripting_on, context);
    reader.read();
    // The first reading shows where this parser stayed in foreign content at an end tag that
    // ends it now: those readings are read with it ended.
    if (k == 0 && !reader.foreign_breaks.empty()) {
      const std::size_t readings = variants.size();
      for (std::size_t j = 0; j < readings; ++j) {
        variants.push_back({with_foreign_content_ended(variants[j].text, reader.foreign_breaks),
                            variants[j].scripting_on});
      }
    }
    reading.findings.insert(reading.findings.end(), reader.findings.begin(), reader.findings.end());
    std::move(reader.runs.begin(), reader.runs.end(), std::back_inserter(reading.runs));
    reading.attribute_references.insert(reading.attribute_references.end(),
                                        reader.attribute_references.begin(),
                                        reader.attribute_references.end());
    reading.shows_attributes = reading.shows_attributes || reader.shows_attributes;
    reading.ends_as_begun = reading.ends_as_begun && reader.sentinel_came_back;
  }
  // Where CSS shows attributes' values, every value that shows an internal reference counts.
  if (reading.shows_attributes) {
    reading.findings.insert(reading.findings.end(), reading.attribute_references.begin(),
                            reading.attribute_references.end());
  }
  if (end != HtmlEnd::Test) reading.ends_as_begun = false;
  return reading;
}

}  // namespace

bool HtmlReading::shows_internal_reference_anywhere() const {
  return std::any_of(runs.begin(), runs.end(),
                     [](const ShownRun& run) { return run.search.found(); });
}

HtmlReading read_html(std::string_view html, HtmlEnd end, const HtmlContext& context) {
  return read_all(html, end, 0, context);
}

}  // namespace orbel::desktop::sharing::check
