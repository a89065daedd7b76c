#include "sharing/share_check_html.hpp"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_value.hpp"
#include "sharing/share_characters.hpp"
#include "sharing/share_check_addresses_internal.hpp"
#include "sharing/share_check_css.hpp"
#include "sharing/share_check_references_internal.hpp"
#include "sharing/share_html_attributes.hpp"
#include "sharing/share_html_syntax.hpp"
#include "sharing/share_html_tokens.hpp"
#include "sharing/share_links.hpp"
#include "sharing/share_page_readings.hpp"

namespace orbel::desktop::sharing::check {
namespace {

// How deep srcdoc documents are read inside one another before the rest is withheld unread.
constexpr int kSrcdocDepth = 4;
// The leaves a run of shown text may take an open "[[" across.
constexpr std::size_t kMostPieces = 64;
// Foreign elements open inside one another past which the block is withheld.
constexpr std::size_t kMostForeignDepth = 64;
// Tables open inside one another whose cells are told apart; text inside deeper ones counts as
// text a table may move.
constexpr std::size_t kMostTables = 32;

std::int64_t thread_cpu_nanos() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// --- addresses in HTML attributes ---------------------------------------------------------------

// Each address counts as one judged for `worked`; stopped, they count as local.
bool any_local(const std::vector<std::string_view>& addresses, const WorkMeter& worked) {
  std::size_t judged = 0;
  for (const std::string_view address : addresses) {
    if (is_local_in_page(address)) return true;
    if (++judged % (kWorkTold / kAddressWork) == 0 && worked(kWorkTold)) return true;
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

// An event handler's name: "on" and letters.
bool is_event_handler(std::string_view name) {
  return name.size() > 2 && name.starts_with("on") &&
         std::all_of(name.begin() + 2, name.end(), is_ascii_letter);
}

// The first attribute of a name, as the tree keeps it.
const HtmlTokenAttribute* attribute_of(const HtmlTagToken& tag, std::string_view name) {
  for (const HtmlTokenAttribute& attribute : tag.attributes) {
    if (attribute.name == name) return &attribute;
  }
  return nullptr;
}

// What a browser does with a script element's text, by its type (or its language).
enum class ScriptKind { Code, Json, Data };

ScriptKind script_kind(const HtmlTagToken& tag) {
  const HtmlTokenAttribute* type = attribute_of(tag, "type");
  const HtmlTokenAttribute* language = attribute_of(tag, "language");
  std::string essence;
  if ((type != nullptr && !type->value.empty()) ||
      (type == nullptr && language != nullptr && !language->value.empty())) {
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

// --- JSON of import maps and speculation rules ---------------------------------------------

// Whether a string is written as an address: a scheme, or a reference relative to the page
// ("//host", "/path", "./", "../", with backslashes as a URL parser reads them).
bool written_as_address(std::string_view text) {
  text = trim_html_space(text);
  if (text.empty()) return false;
  if (text.front() == '/' || text.front() == '\\' || text.front() == '.') return true;
  if (!is_scheme_char(text.front(), true)) return false;
  for (const char c : text) {
    if (c == ':') return true;
    if (!is_scheme_char(c, false)) return false;
  }
  return false;
}

// A string of the JSON, keys too: every address written in it, and the string itself where it
// is written as one or stands where the browser reads one (a speculation rule's "urls"), judged
// as an attribute's address is.
bool json_string_is_local(std::string_view text, bool address) {
  if (names_local_address(text)) return true;
  return (address || written_as_address(text)) && is_local_in_page(trim_html_space(text));
}

// The longest JSON read: longer text (of an import map or speculation rules, which are a few
// lines) counts as local unread, so that one reading of it stays well within the time between
// two looks at the clock.
constexpr std::size_t kLongestJson = std::size_t{1} << 18;

// JSON as the browser's parser reads it. Text that this parser refuses where a browser's might
// not (bytes that are no UTF-8) is not judged: it counts as local.
bool json_holds_local(std::string_view text) {
  if (text.size() > kLongestJson) return true;
  const core::JsonResult<core::JsonValue> json = core::parse_json(text);
  if (!json) return true;
  struct Item {
    const core::JsonValue* value;
    bool address;
  };
  std::vector<Item> stack{{&*json, false}};
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    const core::JsonValue& value = *item.value;
    if (value.is_string()) {
      if (json_string_is_local(value.as_string(), item.address)) return true;
    } else if (value.is_array()) {
      for (const core::JsonValue& element : value.as_array()) {
        stack.push_back({&element, item.address});
      }
    } else if (value.is_object()) {
      for (const core::JsonMember& member : value.as_object()) {
        if (json_string_is_local(member.key, false)) return true;
        stack.push_back({&member.value, member.key == "urls"});
      }
    }
  }
  return false;
}

// --- foreign content --------------------------------------------------------------------------

// Whether `name` is one of `names`: by length and first byte before the bytes, since these are
// asked of every tag in every reading.
template <std::size_t N>
bool is_one_of(std::string_view name, const std::string_view (&names)[N]) {
  return !name.empty() &&
         std::any_of(std::begin(names), std::end(names), [name](std::string_view n) {
           return n.size() == name.size() && n.front() == name.front() && n == name;
         });
}

// The elements of SVG and MathML that a plain drawing or formula is made of: drawing, structure,
// paint, filter and animation elements, links, and MathML's layout and token elements. None of
// them is a text element, an integration point that takes HTML, or a tag that breaks out of
// foreign content; their attributes are judged by role like any other.
bool is_drawing_element(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "a", "animate", "animatecolor", "animatemotion", "animatetransform", "annotation",
      "circle", "clippath", "defs", "desc", "ellipse", "feblend", "fecolormatrix",
      "fecomponenttransfer", "fecomposite", "feconvolvematrix", "fediffuselighting",
      "fedisplacementmap", "fedistantlight", "fedropshadow", "feflood", "fefunca", "fefuncb",
      "fefuncg", "fefuncr", "fegaussianblur", "feimage", "femerge", "femergenode",
      "femorphology", "feoffset", "fepointlight", "fespecularlighting", "fespotlight", "fetile",
      "feturbulence", "filter", "g", "image", "line", "lineargradient", "maction",
      "maligngroup", "malignmark", "marker", "mask", "math", "menclose", "merror", "metadata",
      "mfenced", "mfrac", "mi", "mlabeledtr", "mmultiscripts", "mn", "mo", "mover", "mpadded",
      "mpath", "mphantom", "mprescripts", "mroot", "mrow", "ms", "mspace", "msqrt", "mstyle",
      "msub", "msubsup", "msup", "mtable", "mtd", "mtext", "mtr", "munder", "munderover",
      "none", "path", "pattern", "polygon", "polyline", "radialgradient", "rect", "semantics",
      "set", "stop", "svg", "switch", "symbol", "text", "textpath", "title", "tspan", "use",
      "view",
  };
  return is_one_of(name, kNames);
}

// Where a browser reads HTML inside foreign content (SVG's title and desc, MathML's token
// elements): a plain drawing holds text only there.
bool is_integration_point(std::string_view name) {
  return name == "title" || name == "desc" || name == "mi" || name == "mo" || name == "mn" ||
         name == "ms" || name == "mtext";
}

// Start tags that always open a block (a browser never drops them, wherever they stand in a
// body): the text before them and after them is never shown side by side. End tags end no run,
// since a tree builder ignores an end tag with nothing to close ("[</div>[x]]" shows "[[x]]"),
// and nor do table parts, which it drops outside a table. SVG's title and desc are tooltips of
// their own.
bool starts_a_run(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "address", "article", "aside",  "blockquote", "center",  "dd",       "desc",       "details",
      "dialog",  "dir",     "div",    "dl",         "dt",      "fieldset", "figcaption", "figure",
      "footer",  "h1",      "h2",     "h3",         "h4",      "h5",       "h6",         "header",
      "hgroup",  "hr",      "li",     "listing",    "main",    "menu",     "nav",        "ol",
      "p",       "pre",     "search", "section",    "summary", "table",    "title",      "ul",
  };
  return is_one_of(name, kNames);
}

bool is_blank(std::string_view text) { return trim_html_space(text).empty(); }

// --- the judges -------------------------------------------------------------------------------

// The element whose text state a reading is in.
struct TextElement {
  std::string name;
  ScriptKind kind = ScriptKind::Data;
  bool operator==(const TextElement&) const = default;
};

// What one reading carries for the judges besides its tokenizer and place.
struct JudgeState {
  std::optional<TextElement> element;
  bool in_template = false;  // a template's content: not shown, but a script may use it
  // The foreign elements open, outermost first (empty: HTML), and who opened the outermost.
  std::vector<std::string> foreign;
  std::vector<Blame> foreign_openers;
  // After a <code> start tag with no other token yet: code, whose text shows no reference, as
  // long as nothing but its text stands before its </code>. `code_text`: that text.
  bool code_open = false;
  std::optional<Range> code_text;
  // Inside a <select>, whose content an older tree builder reads as text alone (a <code> there
  // is dropped).
  bool in_select = false;
  // The tables open, innermost last, each with whether a cell (or caption) of it is open: text
  // a table holds outside its cells is moved before it, out of the order it was written in.
  std::vector<bool> tables;
  std::size_t deeper_tables = 0;  // open inside the innermost of `tables`, past the bound
  // The shown text of the run under way, where its pieces came from, and the first piece of a
  // reference it opened.
  ReferenceSearch search;
  // Text a table holds outside its cells goes before the table, beside what stood before it.
  // `beside_table`: the run's text before the outermost open table, then that text of it, in
  // order. Inside a table inside another, where such text goes needs the tree: once some
  // shows a bracket (`nested_moved`), any two "[" and two "]" of the run (`opens`, `closes`)
  // may meet.
  ReferenceSearch beside_table;
  bool nested_moved = false;
  std::size_t opens = 0;
  std::size_t closes = 0;
  std::vector<Blame> pieces;
  std::size_t open_piece = std::string_view::npos;
  // The last start tag the tokenizer emitted, for the choice that may follow it.
  std::string start_name;
  ScriptKind start_kind = ScriptKind::Data;
};

void add_blame(std::vector<Blame>& blames, const Blame& blame) {
  if (std::find(blames.begin(), blames.end(), blame) == blames.end()) blames.push_back(blame);
}

class HtmlJudge {
 public:
  using State = JudgeState;
  using Readings = PageReadings<HtmlJudge>;
  using Reading = Readings::Reading;

  explicit HtmlJudge(int depth) : depth_(depth) {}

  // A text read alone, as a page of one leaf that nothing follows (the HTML of srcdoc).
  static bool holds_something_local(std::string_view html, int depth, const CpuDeadline* deadline) {
    const std::vector<PageSegment> one{{0, 0}};
    HtmlJudge judge(depth);
    Readings readings(html, one, false, deadline, judge);
    const PageVerdict verdict = readings.read();
    return verdict.unread || !verdict.local.empty();
  }

  // --- tags ---------------------------------------------------------------------------------

  void tag(Readings& readings, Reading& reading, const HtmlTagToken& tag) {
    State& state = reading.state;
    // Below the markup: the tag as written.
    if (names_local_address(
            readings.page().substr(tag.range.begin, tag.range.end - tag.range.begin),
            readings.meter())) {
      readings.report(reading, tag.range.begin);
    }
    // A tag that the end of the text cuts off is dropped, unless the page goes on: then it takes
    // in what the page holds after it, unknown here.
    if (!tag.complete && readings.goes_on()) readings.report(reading, tag.range.begin);
    judge_attributes(readings, reading, tag);
    if (!tag.complete) return;
    // A view: each comparison with a name below compares lengths before bytes.
    const std::string_view name = tag.name;
    code_tag(readings, reading, tag);
    if (!tag.end && starts_a_run(name) && readings.at_a_block_edge(reading)) end_run(state);
    if (!state.foreign.empty()) {
      foreign_tag(readings, reading, tag);
    } else if (!tag.end && (name == "svg" || name == "math") && !tag.self_closing) {
      state.foreign.emplace_back(name);
      state.foreign_openers = {readings.blame_at(reading, tag.range.begin)};
    }
    if (state.foreign.empty()) table_tag(state, tag);
    if (!tag.end) {
      state.start_name = name;
      state.start_kind = name == "script" ? script_kind(tag) : ScriptKind::Data;
      if (name == "template") {
        // A declarative shadow root shows its own text and hides its host's other children
        // unless slots place them: what a reader sees there needs the tree.
        if (attribute_of(tag, "shadowrootmode") || attribute_of(tag, "shadowroot")) {
          readings.report(reading, tag.range.begin);
        } else {
          state.in_template = true;
        }
      }
      if (name == "select") state.in_select = true;
      return;
    }
    if (name == "template") state.in_template = false;
    if (name == "select") state.in_select = false;
    // In a text state the only end tag emitted is the element's own.
    state.element.reset();
  }

  // Code is exempt from the reference search only between its start and end tags with nothing
  // but text between (any other tag may close it or move its text), and outside a select.
  void code_tag(Readings& readings, Reading& reading, const HtmlTagToken& tag) {
    State& state = reading.state;
    if (state.code_open) {
      const bool closes = tag.end && std::string_view(tag.name) == "code";
      if (state.code_text) show_code_text(readings, reading, closes);
      state.code_open = false;
      state.code_text.reset();
    }
    if (!tag.end && std::string_view(tag.name) == "code" && !state.in_select) {
      state.code_open = true;
    }
  }

  // The text of code, shown: a reference that it shows alone is the code's own, so its brackets
  // are shown as other characters; brackets that only meet those around the code still count.
  void show_code_text(Readings& readings, Reading& reading, bool whole_code = false) {
    const Range range = *reading.state.code_text;
    reading.state.code_text.reset();
    reading.state.code_open = false;
    std::string shown =
        decoded_text(readings.page().substr(range.begin, range.end - range.begin));
    if (whole_code && shows_internal_reference(shown)) {
      std::replace_if(shown.begin(), shown.end(), [](char c) { return c == '[' || c == ']'; },
                      '_');
    }
    show(readings, reading, range.begin, shown);
  }

  // Where a table's cells open and close, as far as the tags tell.
  static void table_tag(State& state, const HtmlTagToken& tag) {
    const std::string_view name = tag.name;
    if (name == "table") {
      if (!tag.end) {
        if (state.tables.empty()) state.beside_table = state.search;
        if (state.tables.size() < kMostTables) {
          state.tables.push_back(false);
        } else {
          ++state.deeper_tables;
        }
      } else if (state.deeper_tables > 0) {
        --state.deeper_tables;
      } else if (!state.tables.empty()) {
        state.tables.pop_back();
      }
      return;
    }
    if (state.deeper_tables > 0) return;
    if (state.tables.empty()) return;
    if (!tag.end && (name == "td" || name == "th" || name == "caption")) {
      state.tables.back() = true;
    } else if (name == "td" || name == "th" || name == "caption" || name == "tr" ||
               name == "tbody" || name == "thead" || name == "tfoot" || name == "colgroup" ||
               name == "col") {
      state.tables.back() = false;
    }
  }

  // Inside foreign content only a plain drawing's elements are read: anything whose reading
  // would need the tree's namespaces and stack withholds the block.
  void foreign_tag(Readings& readings, Reading& reading, const HtmlTagToken& tag) {
    State& state = reading.state;
    std::vector<std::string>& open = state.foreign;
    if (is_integration_point(open.back())) {
      if (tag.end && tag.name == open.back()) {
        open.pop_back();
      } else {
        readings.report(reading, tag.range.begin);
      }
    } else if (!tag.end) {
      if (!is_drawing_element(tag.name) || open.size() >= kMostForeignDepth) {
        readings.report(reading, tag.range.begin);
      } else if (!tag.self_closing) {
        open.push_back(tag.name);
      }
    } else {
      // An end tag closes the nearest open element of its name; one that names none is read by
      // HTML's rules, which may close what stands around the drawing.
      auto match = std::find(open.rbegin(), open.rend(), tag.name);
      if (match == open.rend() || std::string_view(tag.name) == "p" ||
          std::string_view(tag.name) == "br") {
        readings.report(reading, tag.range.begin);
      } else {
        open.erase(std::prev(match.base()), open.end());
      }
    }
    if (open.empty()) state.foreign_openers.clear();
  }

  // The attributes of one tag, judged by the part each plays.
  void judge_attributes(Readings& readings, Reading& reading, const HtmlTagToken& tag) {
    AttributeRole animated = AttributeRole::Other;
    for (const HtmlTokenAttribute& attribute : tag.attributes) {
      if (attribute.name != "attributename") continue;
      const std::string_view target = trim_html_space(attribute.value);
      animated = attribute_role(target);
      // Animating a handler sets code.
      if (is_animation(tag.name) && is_event_handler(lowered_ascii(target))) {
        readings.report(reading, attribute.name_range.begin);
      }
      break;
    }
    const bool animates_address =
        is_animation(tag.name) &&
        (animated == AttributeRole::Address || animated == AttributeRole::AddressList ||
         animated == AttributeRole::Srcset);
    for (const HtmlTokenAttribute& attribute : tag.attributes) {
      const std::string_view value = attribute.value;
      const std::string& name = attribute.name;
      const std::size_t at = attribute.name_range.begin;
      // Code a browser runs: what it computes cannot be judged.
      if (is_event_handler(name)) {
        readings.report(reading, at);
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
      local = local || value_is_local(readings, role, value);
      if (readings.worked(value.size())) return;
      if (local) {
        readings.report(reading, at);
        continue;
      }
      if (role == AttributeRole::Inert && value.find('[') == std::string_view::npos) continue;
      if (!shows_internal_reference(value)) continue;
      // Shown text, and data-* that tooltips and scripts show; any other value only where CSS
      // shows it.
      if (role == AttributeRole::Shown || name.starts_with("data-")) {
        readings.report(reading, at);
      } else {
        attribute_references_.push_back(readings.blame_at(reading, at));
      }
    }
    if (tag.name != "meta") return;
    const HtmlTokenAttribute* equiv = attribute_of(tag, "http-equiv");
    const HtmlTokenAttribute* content = attribute_of(tag, "content");
    if (equiv != nullptr && content != nullptr &&
        lowered_ascii(trim_html_space(equiv->value)) == "refresh") {
      const std::string_view target = refresh_target(content->value);
      if (!target.empty() && is_local_in_page(target)) {
        readings.report(reading, content->name_range.begin);
      }
    }
  }

  bool value_is_local(Readings& readings, AttributeRole role, std::string_view value) {
    const WorkMeter& worked = readings.meter();
    switch (role) {
      case AttributeRole::Inert:
        // Below the markup: what a character reference spelled.
        return value.find(':') != std::string_view::npos && names_local_address(value, worked);
      case AttributeRole::Address:
        return is_local_in_page(trim_html_space(value));
      case AttributeRole::AddressList:
      case AttributeRole::Srcset:
        return any_local(addresses_of(role, value), worked);
      case AttributeRole::Srcdoc: {
        if (depth_ >= kSrcdocDepth) return true;
        const bool local = holds_something_local(value, depth_ + 1, readings.deadline());
        // Unread for the deadline: so is this page.
        if (local) readings.look_at_the_clock();
        return local;
      }
      case AttributeRole::Style:
        return judge_css(value, worked) || names_local_address(value, worked);
      case AttributeRole::Shown:
        return names_local_address(value, worked);
      case AttributeRole::Other:
        // Presentation attributes of SVG take CSS values (fill="url(...)").
        return names_local_address(value, worked) || ((value.find('(') != std::string_view::npos ||
                                                       value.find('@') != std::string_view::npos) &&
                                                      read_css(value, worked).local_address);
    }
    return true;
  }

  // CSS: whether it loads or shows something local.
  bool judge_css(std::string_view css, const WorkMeter& worked) {
    const CssReading reading = read_css(css, worked);
    shows_attributes_ = shows_attributes_ || reading.shows_attributes;
    return reading.local_address || reading.shows_internal_reference;
  }

  // --- choices ------------------------------------------------------------------------------

  // A text element's start tag has both branches. "<![CDATA[" has one: a bogus comment in HTML
  // content; in foreign content a section, which no plain drawing holds.
  bool choose(Readings& readings, Reading& reading) {
    if (reading.tokenizer.choice() != HtmlChoice::Cdata) return true;
    if (reading.state.foreign.empty()) {
      reading.tokenizer.read_cdata(false);
    } else {
      readings.report(reading, reading.tokenizer.position());
      reading.tokenizer.read_cdata(true);
    }
    return false;
  }

  // The branch that switched reads the element's text in its role; the one that kept the data
  // state reads its text as markup, as a browser does where the tag does not switch (in foreign
  // content, a noscript without scripting) or drops it. The tag filter's page is read as its own
  // bytes (sharing/share_check_page.cpp), where such a tag is text.
  void branched(Reading& /*kept*/, Reading& switched) {
    switched.state.element = TextElement{switched.state.start_name, switched.state.start_kind};
  }

  // --- text ---------------------------------------------------------------------------------

  void text(Readings& readings, Reading& reading, HtmlTextState text_state, Range range,
            std::span<const std::size_t> later_starts) {
    const std::string_view page = readings.page();
    if (text_state == HtmlTextState::Data) {
      data_text(readings, reading, range);
      return;
    }
    // The places this run began: each is read from there to the run's end.
    std::vector<std::size_t> starts{range.begin};
    starts.insert(starts.end(), later_starts.begin(), later_starts.end());
    const std::string_view written = page.substr(range.begin, range.end - range.begin);
    const std::optional<TextElement>& element = reading.state.element;
    switch (text_state) {
      case HtmlTextState::Rcdata:
        hidden_and_shown(readings, reading, starts, range, true);
        return;
      case HtmlTextState::Rawtext:
        if (element && element->name == "style") {
          std::vector<std::size_t> places;
          for (const std::size_t start : starts) places.push_back(start - range.begin);
          // Read from every start at once, its work told as it goes.
          const std::vector<CssReading> sheets = read_css_from(written, places, readings.meter());
          if (readings.worked(0)) return;
          for (std::size_t k = 0; k < starts.size(); ++k) {
            shows_attributes_ = shows_attributes_ || sheets[k].shows_attributes;
            if (sheets[k].local_address || sheets[k].shows_internal_reference) {
              readings.report(reading, opened_at(starts[k]));
            }
          }
        }
        hidden_and_shown(readings, reading, starts, range, false);
        return;
      case HtmlTextState::ScriptData:
        switch (element ? element->kind : ScriptKind::Code) {
          case ScriptKind::Code: {
            // Code from every place before its last character that is no blank.
            std::size_t last = written.size();
            while (last > 0 && is_html_space(written[last - 1])) --last;
            if (last > 0) report_starts(readings, reading, starts, range.begin + last - 1);
            return;
          }
          case ScriptKind::Json:
            for (const std::size_t start : starts) {
              // Told before it is read: a look then comes before a long parse, not after it.
              if (readings.worked(std::min(range.end - start, kLongestJson))) return;
              if (json_holds_local(page.substr(start, range.end - start))) {
                readings.report(reading, opened_at(start));
              }
            }
            hidden_and_shown(readings, reading, starts, range, false, false);
            return;
          case ScriptKind::Data:
            hidden_and_shown(readings, reading, starts, range, false);
            return;
        }
        return;
      case HtmlTextState::Plaintext:
      case HtmlTextState::Cdata:
        hidden_and_shown(readings, reading, starts, range, false);
        return;
      case HtmlTextState::Data:
        return;
    }
  }

  void data_text(Readings& readings, Reading& reading, Range range) {
    State& state = reading.state;
    const std::string_view written =
        readings.page().substr(range.begin, range.end - range.begin);
    // Most text holds no character reference: it is read as written, uncopied.
    std::string decoded_storage;
    std::string_view decoded = written;
    if (written.find('&') != std::string_view::npos) {
      decoded_storage = decode_character_references(written, ReferenceRule::Text);
      decoded = decoded_storage;
    }
    if (state.in_template) {
      // A template's content is no part of the text around it: a reference it holds is
      // judged apart.
      ReferenceSearch apart;
      if (skim(apart, decoded, readings.meter())) return;
      if (apart.found()) readings.report(reading, range.begin);
    } else if (state.code_open && !state.code_text) {
      state.code_text = range;
    } else {
      // A second run inside code: a token stood between, which may have closed it.
      if (state.code_text) show_code_text(readings, reading);
      show(readings, reading, range.begin, decoded);
    }
    if (state.in_template || !state.foreign.empty()) {
      const WorkMeter& worked = readings.meter();
      if (names_local_address(written, worked) ||
          (decoded != written && names_local_address(decoded, worked))) {
        readings.report(reading, range.begin);
      }
    }
  }

  static std::string decoded_text(std::string_view written) {
    if (written.find('&') == std::string_view::npos) return std::string(written);
    return decode_character_references(written, ReferenceRule::Text);
  }

  // Where the element whose text begins at `start` opened it: the end of its start tag.
  static std::size_t opened_at(std::size_t start) { return start > 0 ? start - 1 : 0; }

  // The run from each start to its end holds what stands at `at` or after: every start at or
  // before `at` reports.
  static void report_starts(Readings& readings, const Reading& reading,
                            const std::vector<std::size_t>& starts, std::size_t at) {
    for (const std::size_t start : starts) {
      if (start <= at) readings.report(reading, opened_at(start));
    }
  }

  // Text the page does not show as running text: every address written in it, and what it shows
  // of an internal reference apart from the text around it. Read once for every start: each
  // start stands after a ">", where a reading from there and the reading of the whole run agree
  // from there on. `rcdata`: its character references decoded as text.
  void hidden_and_shown(Readings& readings, const Reading& reading,
                        const std::vector<std::size_t>& starts, Range range, bool rcdata,
                        bool shown = true) {
    const std::string_view page = readings.page();
    const std::string_view written = page.substr(range.begin, range.end - range.begin);
    const WorkMeter& worked = readings.meter();
    const std::size_t address = last_local_address(written, worked);
    if (address != std::string_view::npos) {
      report_starts(readings, reading, starts, range.begin + address);
    }
    if (!rcdata || written.find('&') == std::string_view::npos) {
      if (!shown) return;
      const std::size_t reference = last_internal_reference(written, worked);
      if (reference != std::string_view::npos) {
        report_starts(readings, reading, starts, range.begin + reference);
      }
      return;
    }
    // Decoded part by part, no reference crossing a start (each follows a ">"): where each
    // start stands in the decoded text.
    std::string decoded;
    std::vector<std::size_t> decoded_starts;
    for (std::size_t k = 0; k < starts.size(); ++k) {
      const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : range.end;
      decoded_starts.push_back(decoded.size());
      decoded += decoded_text(page.substr(starts[k], end - starts[k]));
    }
    const auto report_decoded = [&](std::size_t at) {
      for (std::size_t k = 0; k < starts.size(); ++k) {
        if (decoded_starts[k] <= at) readings.report(reading, opened_at(starts[k]));
      }
    };
    if (readings.worked(written.size())) return;
    const std::size_t decoded_address = last_local_address(decoded, worked);
    if (decoded_address != std::string_view::npos) report_decoded(decoded_address);
    if (!shown) return;
    const std::size_t reference = last_internal_reference(decoded, worked);
    if (reference != std::string_view::npos) report_decoded(reference);
  }

  // Running text: an internal reference it shows withholds the leaves its pieces came from,
  // from the piece where its "[[" began (or the one before, when that one ended in "[").
  void show(Readings& readings, Reading& reading, std::size_t at, std::string_view shown) {
    State& state = reading.state;
    const bool opened = state.search.opened();
    const bool after_open = state.search.after_open();
    // Before a "[[", only the last piece may hold a part of one.
    if (!opened && state.pieces.size() > 1) {
      state.pieces.erase(state.pieces.begin(), state.pieces.end() - 1);
    }
    if (skim(state.search, shown, readings.meter())) return;
    // Blanks show no reference: the line break after a leaf's HTML is no one's piece of a run.
    if (!is_blank(shown)) {
      const Blame blame = readings.blame_at(reading, at);
      if (state.pieces.empty() || !(state.pieces.back() == blame)) state.pieces.push_back(blame);
    }
    // Most text holds no bracket: found by memchr, not counted byte by byte.
    const auto count = [shown](char bracket) {
      std::size_t n = 0;
      for (std::size_t k = shown.find(bracket); k != std::string_view::npos;
           k = shown.find(bracket, k + 1)) {
        ++n;
      }
      return n;
    };
    const std::size_t opens = count('[');
    const std::size_t closes = count(']');
    state.opens += opens;
    state.closes += closes;
    const bool outside_cells =
        state.deeper_tables > 0 || (!state.tables.empty() && !state.tables.back());
    if (outside_cells && state.tables.size() == 1 && state.deeper_tables == 0) {
      skim(state.beside_table, shown);
    } else if (outside_cells && opens + closes > 0) {
      state.nested_moved = true;
    }
    if (!opened && state.search.opened()) {
      const std::size_t back = after_open ? 2 : 1;
      state.open_piece = state.pieces.size() < back ? 0 : state.pieces.size() - back;
    }
    const bool reordered =
        state.beside_table.found() || (state.nested_moved && state.opens >= 2 && state.closes >= 2);
    // A reference open across more leaves than these is taken as shown: they are withheld.
    if (!state.search.found() && !reordered && state.pieces.size() <= kMostPieces) return;
    const std::size_t from = reordered ? 0 : std::min(state.open_piece, state.pieces.size());
    for (std::size_t p = from; p < state.pieces.size(); ++p) readings.record(state.pieces[p]);
    end_run(state);
  }

  static void end_run(State& state) {
    state.search = {};
    state.beside_table = {};
    state.nested_moved = false;
    state.opens = 0;
    state.closes = 0;
    state.pieces.clear();
    state.open_piece = std::string_view::npos;
  }

  // --- the readings' life -------------------------------------------------------------------

  bool clean(const State& state) const {
    return !state.element && !state.in_template && state.foreign.empty();
  }

  bool mergeable(const State& a, const State& b) const {
    return a.element == b.element && a.in_template == b.in_template && a.foreign == b.foreign &&
           a.in_select == b.in_select && a.tables == b.tables &&
           a.deeper_tables == b.deeper_tables &&
           a.code_open == b.code_open && !a.code_text && !b.code_text;
  }

  // `from` merged into `into`: from here on both read alike, so what either would find, the one
  // finds.
  void merge(State& into, const State& from) const {
    for (const Blame& opener : from.foreign_openers) add_blame(into.foreign_openers, opener);
    into.search.merge(from.search);
    into.beside_table.merge(from.beside_table);
    into.nested_moved = into.nested_moved || from.nested_moved;
    into.opens = std::max(into.opens, from.opens);
    into.closes = std::max(into.closes, from.closes);
    for (const Blame& piece : from.pieces) add_blame(into.pieces, piece);
    if (into.open_piece != std::string_view::npos || from.open_piece != std::string_view::npos) {
      into.open_piece = 0;
    }
  }

  // Foreign content that a leaf leaves open reads the next leaves as foreign content too, which
  // each reader's page holds otherwise: the leaf that opened it goes.
  void leaf_ended(Readings& readings, Reading& reading) {
    for (const Blame& opener : reading.state.foreign_openers) readings.record(opener);
  }

  void page_ended(Readings& /*readings*/, Reading& reading) { end_run(reading.state); }

  // CSS that shows attributes' values shows them anywhere on the page.
  void finished(Readings& readings) {
    if (!shows_attributes_) return;
    for (const Blame& blame : attribute_references_) readings.record(blame);
  }

 private:
  int depth_;
  std::vector<Blame> attribute_references_;
  bool shows_attributes_ = false;
};

}  // namespace

CpuDeadline::CpuDeadline(std::chrono::nanoseconds budget)
    : deadline_(thread_cpu_nanos() + static_cast<std::int64_t>(budget.count())) {}

CpuDeadline CpuDeadline::passing_at_look(unsigned look) {
  CpuDeadline deadline(std::chrono::hours(24));
  deadline.passing_look_ = look;
  return deadline;
}

bool CpuDeadline::passed() const {
  ++looks_;
  if (passing_look_ != 0) return looks_ >= passing_look_;
  return thread_cpu_nanos() > deadline_;
}

PageVerdict read_page(std::string_view page, const std::vector<PageSegment>& segments, bool goes_on,
                      const CpuDeadline* deadline) {
  if (segments.empty() || segments.front().begin != 0) return {{}, true};
  HtmlJudge judge(0);
  return PageReadings<HtmlJudge>(page, segments, goes_on, deadline, judge).read();
}

std::pair<PageVerdict, PageVerdict> read_page_and_other(
    std::string_view page, const std::vector<PageSegment>& segments, std::string_view other,
    const std::vector<PageSegment>& other_segments, bool goes_on, const CpuDeadline* deadline) {
  using Readings = PageReadings<HtmlJudge>;
  if (segments.empty() || segments.front().begin != 0 || other_segments.empty() ||
      other_segments.front().begin != 0) {
    return {{{}, true}, {{}, true}};
  }
  // The first byte they differ in; before it, the same segments of the same leaves.
  const std::size_t alike = static_cast<std::size_t>(
      std::mismatch(page.begin(),
                    page.begin() + static_cast<std::ptrdiff_t>(std::min(page.size(), other.size())),
                    other.begin())
          .first -
      page.begin());
  bool resumable = segments.size() == other_segments.size();
  for (std::size_t k = 0; resumable && k < segments.size(); ++k) {
    resumable = segments[k].leaf == other_segments[k].leaf &&
                (segments[k].begin >= alike || segments[k].begin == other_segments[k].begin);
  }
  HtmlJudge judge(0);
  Readings::Kept kept;
  Readings first(page, segments, goes_on, deadline, judge);
  if (resumable) first.keep_before(alike, &kept);
  const PageVerdict verdict = first.read();
  if (verdict.unread) return {verdict, {{}, true}};
  if (!kept.judge) return {verdict, read_page(other, other_segments, goes_on, deadline)};
  HtmlJudge other_judge = *kept.judge;
  return {verdict,
          Readings(other, other_segments, goes_on, deadline, other_judge, std::move(kept)).read()};
}

}  // namespace orbel::desktop::sharing::check
