#include "sharing/share_check_html.hpp"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <optional>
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

namespace orbel::desktop::sharing::check {
namespace {

// How deep srcdoc documents are read inside one another before the rest is withheld unread.
constexpr int kSrcdocDepth = 4;
// Readings at once past which the page is withheld unread. Readings part only at a text
// element's start tag or a CDATA section and merge where they meet again; a page needs many
// nested text elements left open to hold this many.
constexpr std::size_t kMostReadings = 8;
// The places one open text run of merged readings may have begun (each read from there).
constexpr std::size_t kMostRunStarts = 32;
// The leaves a run of shown text may take an open "[[" across.
constexpr std::size_t kMostPieces = 64;
// Steps between two looks at the clock.
constexpr unsigned kStepsPerLook = 1u << 14;

std::int64_t thread_cpu_nanos() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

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

// JSON as the browser's parser reads it. Text that this parser refuses where a browser's might
// not (bytes that are no UTF-8) is not judged: it counts as local.
bool json_holds_local(std::string_view text) {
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

// --- the readings of a page ---------------------------------------------------------------------

// Where something local was found, and to whom it is owed: the leaf it stands in when the reading
// entered that leaf as a text read alone would (`alone`), else the opener, the leaf where the
// reading last left that state.
struct Blame {
  int leaf;
  bool alone;
  int opener;
};

// An element whose start tag did not switch the tokenizer (in foreign content): its text in the
// data state up to its end tag.
struct ForeignStyle {
  std::size_t begin;  // its start tag
  std::string css;
  unsigned id;  // equal ids: equal css
};
struct ForeignScript {
  std::size_t begin;
  ScriptKind kind;
};

// The element whose text state a reading is in.
struct TextElement {
  std::string name;
  ScriptKind kind = ScriptKind::Data;
};

// What one reading carries besides its tokenizer.
struct ReadingState {
  std::optional<ForeignStyle> style;
  std::optional<ForeignScript> script;
  std::optional<TextElement> element;
  bool in_template = false;  // a template's content: not shown, but a script may use it
  bool in_foreign = false;   // inside <svg> or <math>
  // An <svg> or <math> start tag was read: a text element may be foreign content from here on,
  // wherever their end tags seem to close them.
  bool seen_foreign = false;
  bool in_code = false;  // inside <code> or <pre>: not searched for internal references
  // The shown text of the run under way, where its pieces came from, and the first piece of a
  // reference it opened.
  ReferenceSearch search;
  std::vector<Blame> pieces;
  std::size_t open_piece = std::string_view::npos;
  // The last start tag the tokenizer emitted, for the choice that may follow it.
  std::string start_name;
  std::size_t start_begin = 0;
  bool start_self_closing = false;
  ScriptKind start_kind = ScriptKind::Data;
  // To whom what it finds is owed (see Blame).
  bool alone = true;
  int opener = -1;
  int departed_in = -1;  // the leaf where it last left the data state with nothing open
  bool clean = true;
  std::size_t segment = 0;
};

struct Reading {
  HtmlTokenizer tokenizer;
  ReadingState state;
};

bool can_merge(const Reading& a, const Reading& b) {
  if (!a.tokenizer.same_as(b.tokenizer)) return false;
  const ReadingState& x = a.state;
  const ReadingState& y = b.state;
  if (x.style.has_value() != y.style.has_value() || x.script.has_value() != y.script.has_value() ||
      x.element.has_value() != y.element.has_value() || x.in_template != y.in_template ||
      x.in_foreign != y.in_foreign) {
    return false;
  }
  if (x.style && (x.style->begin != y.style->begin || x.style->id != y.style->id)) return false;
  if (x.script && (x.script->begin != y.script->begin || x.script->kind != y.script->kind)) {
    return false;
  }
  // Runs of one element's text that began at other places are each read from their place.
  return !x.element || (x.element->kind == y.element->kind && x.element->name == y.element->name);
}

int earliest(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

// `from` merged into `into`: from here on both read alike, so what either would find, the one
// finds.
void merge(ReadingState& into, const ReadingState& from) {
  into.in_code = into.in_code && from.in_code;
  into.seen_foreign = into.seen_foreign || from.seen_foreign;
  into.search.merge(from.search);
  // Both came from one reading: their pieces are mostly the same.
  for (const Blame& piece : from.pieces) {
    const bool held = std::any_of(into.pieces.begin(), into.pieces.end(), [&](const Blame& b) {
      return b.leaf == piece.leaf && b.alone == piece.alone && b.opener == piece.opener;
    });
    if (!held) into.pieces.push_back(piece);
  }
  if (into.open_piece != std::string_view::npos || from.open_piece != std::string_view::npos) {
    into.open_piece = 0;
  }
  into.alone = into.alone || from.alone;
  into.opener = into.alone ? -1 : earliest(into.opener, from.opener);
  into.departed_in = earliest(into.departed_in, from.departed_in);
  into.segment = std::max(into.segment, from.segment);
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
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// The start tags that end foreign content wherever they stand in it (and the end tags "</p>" and
// "</br>", as the current standard reads them).
bool breaks_out_of_foreign_content(const HtmlTagToken& tag) {
  if (tag.end) return tag.name == "p" || tag.name == "br";
  static constexpr std::string_view kNames[] = {
      "b",      "big",  "blockquote", "body",  "br",   "center", "code",    "dd",   "div",
      "dl",     "dt",   "em",         "embed", "h1",   "h2",     "h3",      "h4",   "h5",
      "h6",     "head", "hr",         "i",     "img",  "li",     "listing", "menu", "meta",
      "nobr",   "ol",   "p",          "pre",   "ruby", "s",      "small",   "span", "strike",
      "strong", "sub",  "sup",        "table", "tt",   "u",      "ul",      "var",
  };
  if (std::find(std::begin(kNames), std::end(kNames), tag.name) != std::end(kNames)) return true;
  if (tag.name != "font") return false;
  return attribute_of(tag, "color") || attribute_of(tag, "face") || attribute_of(tag, "size");
}

bool is_blank(std::string_view text) { return trim_html_space(text).empty(); }

class PageReader {
 public:
  PageReader(std::string_view page, const std::vector<PageSegment>& segments, bool goes_on,
             int depth, const CpuDeadline* deadline)
      : page_(page),
        segments_(segments),
        goes_on_(goes_on),
        depth_(depth),
        deadline_(deadline),
        alone_local_(leaf_count(segments), false) {}

  // A text read alone, as a page of one leaf that nothing follows.
  static bool holds_something_local(std::string_view html, int depth, const CpuDeadline* deadline) {
    const std::vector<PageSegment> one{{0, 0}};
    PageReader reader(html, one, false, depth, deadline);
    const PageVerdict verdict = reader.read();
    return verdict.unread || !verdict.local.empty();
  }

  PageVerdict read() {
    PageVerdict verdict;
    readings_.push_back({HtmlTokenizer(page_), {}});
    enter_segments(readings_.front());
    unsigned steps = 0;
    while (true) {
      // The reading that stands furthest back goes on, so that readings meet where they merge.
      std::size_t k = readings_.size();
      for (std::size_t j = 0; j < readings_.size(); ++j) {
        if (readings_[j].tokenizer.done()) continue;
        if (k == readings_.size() ||
            readings_[j].tokenizer.position() < readings_[k].tokenizer.position()) {
          k = j;
        }
      }
      if (k == readings_.size()) break;
      if (++steps % kStepsPerLook == 0 && deadline_ != nullptr && deadline_->passed()) {
        verdict.unread = true;
        return verdict;
      }
      step(k);
      if (readings_.size() > kMostReadings || past_bound_) {
        verdict.unread = true;
        return verdict;
      }
    }
    for (std::size_t k = 0; k < readings_.size(); ++k) end_of_page(k);
    // CSS that shows attributes' values shows them anywhere on the page.
    if (shows_attributes_) {
      for (const Blame& blame : attribute_references_) record(blame);
    }
    if (whole_) {
      verdict.unread = true;
      return verdict;
    }
    for (std::size_t leaf = 0; leaf < alone_local_.size(); ++leaf) {
      if (alone_local_[leaf]) verdict.local.push_back(static_cast<int>(leaf));
    }
    for (const auto& [leaf, opener] : owed_) {
      if (leaf >= 0 && alone_local_[static_cast<std::size_t>(leaf)]) continue;
      if (opener < 0) {
        verdict.unread = true;
        return verdict;
      }
      verdict.local.push_back(opener);
    }
    std::sort(verdict.local.begin(), verdict.local.end());
    verdict.local.erase(std::unique(verdict.local.begin(), verdict.local.end()),
                        verdict.local.end());
    return verdict;
  }

 private:
  class Sink : public HtmlTokenSink {
   public:
    Sink(PageReader& reader, std::size_t k) : reader_(reader), k_(k) {}
    void tag(const HtmlTagToken& tag) override { reader_.on_tag(k_, tag); }
    void text(HtmlTextState state, Range range) override { reader_.on_text(k_, state, range); }

   private:
    PageReader& reader_;
    std::size_t k_;
  };

  static std::size_t leaf_count(const std::vector<PageSegment>& segments) {
    int most = -1;
    for (const PageSegment& segment : segments) most = std::max(most, segment.leaf);
    return static_cast<std::size_t>(most + 1);
  }

  void step(std::size_t k) {
    enter_segments(readings_[k]);
    const int leaf = segments_[readings_[k].state.segment].leaf;
    Sink sink(*this, k);
    readings_[k].tokenizer.step(sink);
    const std::size_t count = readings_.size();
    if (readings_[k].tokenizer.choice() != HtmlChoice::None) choose(k);
    note_departure(readings_[k], leaf);
    if (readings_.size() > count) note_departure(readings_.back(), leaf);
    // A reading that stands where another stands, in the same state, reads the rest as it does.
    for (std::size_t a = 0; a + 1 < readings_.size(); ++a) {
      for (std::size_t b = a + 1; b < readings_.size();) {
        if (can_merge(readings_[a], readings_[b])) {
          readings_[a].tokenizer.absorb(readings_[b].tokenizer);
          past_bound_ = past_bound_ || readings_[a].tokenizer.run_starts() > kMostRunStarts;
          merge(readings_[a].state, readings_[b].state);
          readings_.erase(readings_.begin() + static_cast<std::ptrdiff_t>(b));
        } else {
          ++b;
        }
      }
    }
  }

  // Both branches of the tree builder's choice: the reading as it is takes one, a copy of it the
  // other.
  void choose(std::size_t k) {
    // Inside a foreign style or script the reading stands in foreign content, where no text
    // element switches the tokenizer and "<![CDATA[" opens a section: no other branch.
    if (readings_[k].state.style || readings_[k].state.script) {
      if (readings_[k].tokenizer.choice() == HtmlChoice::Cdata) {
        readings_[k].tokenizer.read_cdata(true);
      } else {
        readings_[k].tokenizer.keep_data_state();
      }
      return;
    }
    Reading copy = readings_[k];
    if (readings_[k].tokenizer.choice() == HtmlChoice::Cdata) {
      readings_[k].tokenizer.read_cdata(false);
      copy.tokenizer.read_cdata(true);
    } else {
      ReadingState& kept = readings_[k].state;
      readings_[k].tokenizer.keep_data_state();
      // An element of foreign content keeps the data state; its text is its content. Elsewhere
      // a kept tag is no element (a tag filter's text, a tag the builder drops).
      if (!kept.start_self_closing && kept.seen_foreign) {
        if (kept.start_name == "style") {
          kept.style = ForeignStyle{kept.start_begin, {}, ++ids_};
        } else if (kept.start_name == "script") {
          kept.script = ForeignScript{kept.start_begin, kept.start_kind};
        }
      }
      copy.tokenizer.switch_to_text_state();
      copy.state.element = TextElement{copy.state.start_name, copy.state.start_kind};
    }
    readings_.push_back(std::move(copy));
  }

  // Where the reading stands in the page's segments: at the start of a leaf, whether it reads
  // the leaf as the leaf would be read alone.
  void enter_segments(Reading& reading) {
    ReadingState& state = reading.state;
    const std::size_t at = reading.tokenizer.position();
    while (state.segment + 1 < segments_.size() && segments_[state.segment + 1].begin <= at) {
      ++state.segment;
      if (segments_[state.segment].leaf < 0) continue;
      state.clean = is_clean(reading);
      state.alone = state.clean;
      state.opener = state.clean ? -1 : state.departed_in;
    }
  }

  static bool is_clean(const Reading& reading) {
    const ReadingState& state = reading.state;
    return reading.tokenizer.in_data() && !state.style && !state.script && !state.in_template &&
           !state.in_foreign;
  }

  void note_departure(Reading& reading, int leaf) {
    const bool clean = is_clean(reading);
    if (reading.state.clean && !clean) reading.state.departed_in = leaf;
    reading.state.clean = clean;
  }

  // The leaf `at` stands in; in the renderer's own tags (which hold no text but blanks), the
  // leaf after them, or before them at the page's end.
  int leaf_at(std::size_t at) const {
    auto after = std::upper_bound(segments_.begin(), segments_.end(), at,
                                  [](std::size_t k, const PageSegment& s) { return k < s.begin; });
    if (after == segments_.begin()) return -1;
    auto segment = std::prev(after);
    if (segment->leaf >= 0) return segment->leaf;
    for (auto next = after; next != segments_.end(); ++next) {
      if (next->leaf >= 0) return next->leaf;
    }
    while (segment != segments_.begin()) {
      --segment;
      if (segment->leaf >= 0) return segment->leaf;
    }
    return -1;
  }

  Blame blame_for(const ReadingState& state, std::size_t at) const {
    return {leaf_at(at), state.alone, state.opener};
  }

  void record(const Blame& blame) {
    if (blame.alone) {
      if (blame.leaf < 0) {
        whole_ = true;
        return;
      }
      alone_local_[static_cast<std::size_t>(blame.leaf)] = true;
    } else {
      owed_.emplace_back(blame.leaf, blame.opener);
    }
  }

  void report(std::size_t k, std::size_t at) { record(blame_for(readings_[k].state, at)); }

  // --- tags ---------------------------------------------------------------------------------

  void on_tag(std::size_t k, const HtmlTagToken& tag) {
    ReadingState& state = readings_[k].state;
    // Below the markup: the tag as written.
    if (names_local_address(page_.substr(tag.range.begin, tag.range.end - tag.range.begin))) {
      report(k, tag.range.begin);
    }
    // A tag that the end of the text cuts off is dropped, unless the page goes on: then it takes
    // in what the page holds after it, unknown here.
    if (!tag.complete && goes_on_) report(k, tag.range.begin);
    judge_attributes(k, tag);
    if (!tag.complete) return;
    const std::string& name = tag.name;
    if (!tag.end && starts_a_run(name)) end_run(k);
    // Code stands between the text before it and the text after it; its own text shows no
    // reference.
    if (name == "code" || name == "pre") {
      if (!tag.end) state.search.separate();
      state.in_code = !tag.end;
    }
    // What ends foreign content ends a foreign style or script, wherever the foreign content
    // began.
    if (breaks_out_of_foreign_content(tag)) leave_foreign(k);
    if (!tag.end) {
      state.start_name = name;
      state.start_begin = tag.range.begin;
      state.start_self_closing = tag.self_closing;
      state.start_kind = name == "script" ? script_kind(tag) : ScriptKind::Data;
      if (name == "template" && !attribute_of(tag, "shadowrootmode") &&
          !attribute_of(tag, "shadowroot")) {
        state.in_template = true;
      }
      if (name == "svg" || name == "math") {
        state.seen_foreign = true;
        if (!tag.self_closing) state.in_foreign = true;
      }
      return;
    }
    if (name == "template") state.in_template = false;
    if (name == "svg" || name == "math") leave_foreign(k);
    if (name == "style") end_foreign_style(k);
    if (name == "script") state.script.reset();
    if (state.element) state.element.reset();
  }

  void leave_foreign(std::size_t k) {
    readings_[k].state.in_foreign = false;
    end_foreign_style(k);
    readings_[k].state.script.reset();
  }

  void end_foreign_style(std::size_t k) {
    ReadingState& state = readings_[k].state;
    if (!state.style) return;
    const ForeignStyle style = std::move(*state.style);
    state.style.reset();
    if (judge_css(style.css)) report(k, style.begin);
  }

  // CSS: whether it loads or shows something local.
  bool judge_css(std::string_view css) {
    const CssReading reading = read_css(css);
    shows_attributes_ = shows_attributes_ || reading.shows_attributes;
    return reading.local_address || reading.shows_internal_reference;
  }

  // The attributes of one tag, judged by the part each plays.
  void judge_attributes(std::size_t k, const HtmlTagToken& tag) {
    AttributeRole animated = AttributeRole::Other;
    for (const HtmlTokenAttribute& attribute : tag.attributes) {
      if (attribute.name != "attributename") continue;
      const std::string_view target = trim_html_space(attribute.value);
      animated = attribute_role(target);
      // Animating a handler sets code.
      if (is_animation(tag.name) && is_event_handler(lowered_ascii(target))) {
        report(k, attribute.name_range.begin);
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
        report(k, at);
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
        report(k, at);
        continue;
      }
      if (role == AttributeRole::Inert && value.find('[') == std::string_view::npos) continue;
      if (!shows_internal_reference(value)) continue;
      // Shown text, and data-* that tooltips and scripts show; any other value only where CSS
      // shows it.
      if (role == AttributeRole::Shown || name.starts_with("data-")) {
        report(k, at);
      } else {
        attribute_references_.push_back(blame_for(readings_[k].state, at));
      }
    }
    if (tag.name != "meta") return;
    const HtmlTokenAttribute* equiv = attribute_of(tag, "http-equiv");
    const HtmlTokenAttribute* content = attribute_of(tag, "content");
    if (equiv != nullptr && content != nullptr &&
        lowered_ascii(trim_html_space(equiv->value)) == "refresh") {
      const std::string_view target = refresh_target(content->value);
      if (!target.empty() && is_local_in_page(target)) report(k, content->name_range.begin);
    }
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
        return holds_something_local(value, depth_ + 1, deadline_);
      }
      case AttributeRole::Style:
        return judge_css(value) || names_local_address(value);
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

  // --- text ---------------------------------------------------------------------------------

  void on_text(std::size_t k, HtmlTextState text_state, Range range) {
    const std::string_view written = page_.substr(range.begin, range.end - range.begin);
    switch (text_state) {
      case HtmlTextState::Data:
        data_text(k, range, written);
        return;
      case HtmlTextState::Rcdata: {
        const std::string decoded = decode_character_references(written);
        hidden_text(k, opened_at(range), written, decoded);
        shown_apart(k, opened_at(range), decoded);
        return;
      }
      case HtmlTextState::Rawtext: {
        const ReadingState& state = readings_[k].state;
        if (state.element && state.element->name == "style" && judge_css(written)) {
          report(k, opened_at(range));
        }
        hidden_text(k, opened_at(range), written, written);
        shown_apart(k, opened_at(range), written);
        return;
      }
      case HtmlTextState::ScriptData:
        script_text(k, range, written);
        return;
      case HtmlTextState::Plaintext:
        hidden_text(k, opened_at(range), written, written);
        shown_apart(k, opened_at(range), written);
        return;
      case HtmlTextState::Cdata: {
        ReadingState& state = readings_[k].state;
        hidden_text(k, opened_at(range), written, written);
        shown_apart(k, opened_at(range), written);
        if (state.style) {
          state.style->css += written;
          state.style->id = ++ids_;
        }
        if (state.script && state.script->kind == ScriptKind::Code && !is_blank(written)) {
          report(k, state.script->begin);
        }
        return;
      }
    }
  }

  void data_text(std::size_t k, Range range, std::string_view written) {
    std::string decoded;
    if (written.find('&') == std::string_view::npos) {
      decoded.assign(written);
    } else {
      decoded = decode_character_references(written);
    }
    ReadingState& state = readings_[k].state;
    if (!state.in_code) show(k, range.begin, decoded);
    if (state.style) {
      state.style->css += decoded;
      state.style->id = ++ids_;
    }
    if (state.script) {
      if (state.script->kind == ScriptKind::Code) {
        if (!is_blank(decoded)) report(k, state.script->begin);
      } else {
        hidden_text(k, range.begin, written, decoded);
      }
    }
    if (state.in_template || state.in_foreign) hidden_text(k, range.begin, written, decoded);
  }

  // Where the element whose text begins a run opened it: the end of its start tag.
  static std::size_t opened_at(Range range) { return range.begin > 0 ? range.begin - 1 : 0; }

  void script_text(std::size_t k, Range range, std::string_view written) {
    const ReadingState& state = readings_[k].state;
    const ScriptKind kind = state.element ? state.element->kind : ScriptKind::Code;
    const std::size_t begin = opened_at(range);
    switch (kind) {
      case ScriptKind::Code:
        if (!is_blank(written)) report(k, begin);
        return;
      case ScriptKind::Json:
        if (json_holds_local(written)) report(k, begin);
        hidden_text(k, begin, written, written);
        return;
      case ScriptKind::Data:
        hidden_text(k, opened_at(range), written, written);
        shown_apart(k, opened_at(range), written);
        return;
    }
  }

  // Text the page does not show as running text: every address written in it.
  void hidden_text(std::size_t k, std::size_t at, std::string_view written,
                   std::string_view decoded) {
    if (names_local_address(written) || (decoded != written && names_local_address(decoded))) {
      report(k, at);
    }
  }

  // Text shown apart from the running text around it (a text element's): a run of its own.
  void shown_apart(std::size_t k, std::size_t at, std::string_view shown) {
    if (shows_internal_reference(shown)) report(k, at);
  }

  static void add_piece(ReadingState& state, const Blame& blame) {
    if (!state.pieces.empty()) {
      const Blame& last = state.pieces.back();
      if (last.leaf == blame.leaf && last.alone == blame.alone && last.opener == blame.opener) {
        return;
      }
    }
    state.pieces.push_back(blame);
  }

  // Running text: an internal reference it shows withholds the leaves its pieces came from,
  // from the piece where its "[[" began (or the one before, when that one ended in "[").
  void show(std::size_t k, std::size_t at, std::string_view shown) {
    ReadingState& state = readings_[k].state;
    const bool opened = state.search.opened();
    const bool after_open = state.search.after_open();
    // Before a "[[", only the last piece may hold a part of one.
    if (!opened && state.pieces.size() > 1)
      state.pieces.erase(state.pieces.begin(), state.pieces.end() - 1);
    state.search.add(shown);
    // Blanks show no reference: the line break after a leaf's HTML is no one's piece of a run.
    if (!is_blank(shown)) add_piece(state, blame_for(state, at));
    if (!opened && state.search.opened()) {
      const std::size_t back = after_open ? 2 : 1;
      state.open_piece = state.pieces.size() < back ? 0 : state.pieces.size() - back;
    }
    // A reference open across more leaves than these is taken as shown: they are withheld.
    if (!state.search.found() && state.pieces.size() <= kMostPieces) return;
    const std::size_t from = std::min(state.open_piece, state.pieces.size());
    for (std::size_t p = from; p < state.pieces.size(); ++p) record(state.pieces[p]);
    end_run(k);
  }

  void end_run(std::size_t k) {
    ReadingState& state = readings_[k].state;
    state.search = {};
    state.pieces.clear();
    state.open_piece = std::string_view::npos;
  }

  void end_of_page(std::size_t k) {
    end_run(k);
    end_foreign_style(k);
  }

  std::string_view page_;
  const std::vector<PageSegment>& segments_;
  bool goes_on_;
  int depth_;
  const CpuDeadline* deadline_;
  std::vector<Reading> readings_;
  std::vector<bool> alone_local_;
  std::vector<std::pair<int, int>> owed_;  // (leaf, opener) of what was not found alone
  std::vector<Blame> attribute_references_;
  bool shows_attributes_ = false;
  bool whole_ = false;
  bool past_bound_ = false;  // a text run began at more places than are read
  unsigned ids_ = 0;
};

}  // namespace

CpuDeadline::CpuDeadline(std::chrono::nanoseconds budget)
    : deadline_(thread_cpu_nanos() + static_cast<std::int64_t>(budget.count())) {}

bool CpuDeadline::passed() const { return thread_cpu_nanos() > deadline_; }

PageVerdict read_page(std::string_view page, const std::vector<PageSegment>& segments, bool goes_on,
                      const CpuDeadline* deadline) {
  if (segments.empty() || segments.front().begin != 0) return {{}, true};
  return PageReader(page, segments, goes_on, 0, deadline).read();
}

bool html_holds_something_local(std::string_view html) {
  return PageReader::holds_something_local(html, 0, nullptr);
}

}  // namespace orbel::desktop::sharing::check
