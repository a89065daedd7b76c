#include "sharing/share_html_cost.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sharing/share_characters.hpp"
#include "sharing/share_html_attributes.hpp"

namespace orbel::desktop::sharing::check {
namespace {

// The attributes of one tag, and those of all <html> tags and of all <body> tags together
// (the parser adds a later tag's to the element's, comparing each with those it has). Real
// elements carry a few dozen at most; 1 MB of tags of this many parses in about 0.2 s.
constexpr std::size_t kAttributesPerElement = 256;
// The scope checks and the list of active formatting elements, over every tag: the sum of the
// depth of open elements and the formatting elements kept, at each tag. 1 MB at the bound
// parses in about 0.15 s. Reaching a depth d costs d²/2, so the model's depth stays below
// 9,000: far inside the stack that the parser's recursive freeing of its tree takes (8 MB
// overflow somewhere past 50,000 nested tables).
constexpr std::uint64_t kTagCost = 40'000'000;
// A formatting element in the list costs more than a step of a scope check: each new one is
// compared with it, attributes and all (about 20 ns a pair, 5 steps), and where the parser
// closes it while the model keeps it open, it is copied again at the next text or tag (about
// 400 ns, 100 steps).
constexpr std::uint64_t kComparedFormatting = 8;
constexpr std::uint64_t kCopiedFormatting = 128;

// Names are read up to this length: a longer one is another element to the model all the same.
constexpr std::size_t kLongestName = 64;

bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// --- attributes, as the tokenizer counts them --------------------------------------------------

// The tokenizer's states inside a tag.
enum TagState : std::uint8_t {
  kTagName,
  kBeforeName,
  kName,
  kAfterName,
  kBeforeValue,
  kDoubleQuoted,
  kSingleQuoted,
  kUnquoted,
  kAfterQuoted,
  kSelfClosing,
  kTagStates,
};

enum TagKind : std::uint8_t { kOtherTag = 0, kHtmlTag = 1, kBodyTag = 2 };

// Every "<" that can begin a tag begins one here, wherever it stands: in a comment, a script or
// an attribute's value as well, since which of them the tokenizer reads as a tag depends on the
// tree. Two readings in the same state at the same byte go on alike, so each state keeps the
// larger count of those in it: linear in the text, and never fewer attributes than a tag has.
class AttributeCount {
 public:
  bool any_open() const { return open_ != 0; }

  // At the end of the text: a tag it ends inside has its attributes read all the same.
  bool finish() {
    for (int s = 0; s < kTagStates; ++s) {
      if ((open_ & (1u << s)) != 0 && !end_tag(count_[s], kinds_[s])) return false;
    }
    return true;
  }

  void begin(TagKind kind) { enter(kTagName, 0, kind); }

  // Each reading one byte on; false when a tag ends past the bounds.
  bool step(char c) {
    if (open_ == 0) return true;
    const std::array<std::uint32_t, kTagStates> count = count_;
    const std::array<std::uint8_t, kTagStates> kinds = kinds_;
    const std::uint32_t was_open = open_;
    open_ = 0;
    for (int s = 0; s < kTagStates; ++s) {
      if ((was_open & (1u << s)) == 0) continue;
      if (!advance(static_cast<TagState>(s), c, count[s], kinds[s])) return false;
    }
    return true;
  }

 private:
  void enter(TagState state, std::uint32_t count, std::uint8_t kinds) {
    const std::uint32_t bit = 1u << state;
    if ((open_ & bit) == 0) {
      open_ |= bit;
      count_[state] = count;
      kinds_[state] = kinds;
    } else {
      count_[state] = std::max(count_[state], count);
      kinds_[state] |= kinds;
    }
  }

  bool new_attribute(std::uint32_t count, std::uint8_t kinds) {
    enter(kName, count + 1, kinds);
    return count + 1 <= kAttributesPerElement;
  }

  bool end_tag(std::uint32_t count, std::uint8_t kinds) {
    if (count > kAttributesPerElement) return false;
    if ((kinds & kHtmlTag) != 0) html_ += count;
    if ((kinds & kBodyTag) != 0) body_ += count;
    return html_ <= kAttributesPerElement && body_ <= kAttributesPerElement;
  }

  bool advance(TagState state, char c, std::uint32_t count, std::uint8_t kinds) {
    const bool space = is_tag_space(c);
    TagState next = state;
    switch (state) {
      case kTagName:
        next = space ? kBeforeName : c == '/' ? kSelfClosing : kTagName;
        break;
      case kBeforeName:
      case kSelfClosing:
      case kAfterName:
      case kAfterQuoted:
        if (space) {
          next = state == kAfterName ? kAfterName : kBeforeName;
        } else if (c == '/') {
          next = kSelfClosing;
        } else if (c == '=' && state == kAfterName) {
          next = kBeforeValue;
        } else if (c != '>') {
          return new_attribute(count, kinds);
        }
        break;
      case kName:
        next = space ? kAfterName : c == '/' ? kSelfClosing : c == '=' ? kBeforeValue : kName;
        break;
      case kBeforeValue:
        next = space       ? kBeforeValue
               : c == '"'  ? kDoubleQuoted
               : c == '\'' ? kSingleQuoted
                           : kUnquoted;
        break;
      case kDoubleQuoted:
        next = c == '"' ? kAfterQuoted : kDoubleQuoted;
        break;
      case kSingleQuoted:
        next = c == '\'' ? kAfterQuoted : kSingleQuoted;
        break;
      case kUnquoted:
        next = space ? kBeforeName : kUnquoted;
        break;
      case kTagStates:
        return true;
    }
    if (c == '>' && state != kDoubleQuoted && state != kSingleQuoted) return end_tag(count, kinds);
    enter(next, count, kinds);
    return true;
  }

  std::uint32_t open_ = 0;  // a bit for each state some reading is in
  std::array<std::uint32_t, kTagStates> count_{};
  std::array<std::uint8_t, kTagStates> kinds_{};
  std::size_t html_ = 0;
  std::size_t body_ = 0;
};

// --- open elements and active formatting elements ----------------------------------------------

bool is_formatting(std::string_view name) {
  static constexpr std::string_view kNames[] = {"a",      "b",      "big",  "code", "em",
                                                "font",   "i",      "nobr", "s",    "small",
                                                "strike", "strong", "tt",   "u"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Elements the next of a kind closes when they are the current node (a page of "<p>" or
// "<li>" without end tags stays shallow); the start tags that close them.
bool closes(std::string_view start, std::string_view open) {
  auto any = [](std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  if (open == "p") {
    return any(
        start,
        {"p",       "address", "article", "aside",    "blockquote", "center", "details", "dialog",
         "dir",     "div",     "dl",      "fieldset", "figcaption", "figure", "footer",  "header",
         "hgroup",  "main",    "menu",    "nav",      "ol",         "search", "section", "summary",
         "ul",      "h1",      "h2",      "h3",       "h4",         "h5",     "h6",      "pre",
         "listing", "form",    "table",   "hr",       "xmp",        "li",     "dd",      "dt"});
  }
  if (any(open, {"h1", "h2", "h3", "h4", "h5", "h6"})) {
    return any(start, {"h1", "h2", "h3", "h4", "h5", "h6"});
  }
  if (open == "li") return start == "li";
  if (open == "dd" || open == "dt") return start == "dd" || start == "dt";
  if (open == "option") return start == "option" || start == "optgroup";
  if (open == "optgroup") return start == "optgroup";
  if (open == "td" || open == "th") {
    return any(start, {"td", "th", "tr", "tbody", "thead", "tfoot"});
  }
  if (open == "tr") return any(start, {"tr", "tbody", "thead", "tfoot"});
  if (any(open, {"tbody", "thead", "tfoot"})) return any(start, {"tbody", "thead", "tfoot"});
  if (any(open, {"rb", "rt", "rp", "rtc"})) return any(start, {"rb", "rt", "rp", "rtc"});
  return false;
}

// What an end tag closes on its way to its own element, as the parser's implied end tags.
bool ended_by_implication(std::string_view open) {
  static constexpr std::string_view kNames[] = {
      "p",  "li",  "dd", "dt", "option", "optgroup", "rb",    "rp",
      "rt", "rtc", "td", "th", "tr",     "tbody",    "thead", "tfoot"};
  return std::find(std::begin(kNames), std::end(kNames), open) != std::end(kNames);
}

// Start tags that close an element of those ended by implication, wherever it stands in scope:
// the elements above it close with it.
bool closes_in_scope(std::string_view start) {
  static constexpr std::string_view kNames[] = {
      "p",      "address",  "article", "aside", "blockquote", "center",     "details",
      "dialog", "dir",      "div",     "dl",    "fieldset",   "figcaption", "figure",
      "footer", "header",   "hgroup",  "main",  "menu",       "nav",        "ol",
      "search", "section",  "summary", "ul",    "h1",         "h2",         "h3",
      "h4",     "h5",       "h6",      "pre",   "listing",    "form",       "table",
      "hr",     "xmp",      "li",      "dd",    "dt",         "option",     "optgroup",
      "td",     "th",       "tr",      "tbody", "thead",      "tfoot",      "caption",
      "col",    "colgroup", "rb",      "rp",    "rt",         "rtc",        "plaintext"};
  return std::find(std::begin(kNames), std::end(kNames), start) != std::end(kNames);
}

// The stack of open elements as a simple model of the tree builder reads it: every start tag
// opens an element (void elements aside); an end tag closes the current one when it names it,
// after those an end tag implies. Where the model cannot tell it keeps elements open, so its
// depth is never much below the parser's.
//
// Each tag costs the depth (the scope checks walk the stack). Formatting elements cost more:
// each new one is compared with those in the list of active formatting elements, and where
// the parser may close elements that the model keeps open (an end tag that does not name the
// current node, a start tag that closes a paragraph or a cell in scope), the formatting
// elements it closes stay in the list and are each copied again at the next text or tag. The
// model keeps them until their own end tag closes them, as that list does.
class OpenElements {
 public:
  std::size_t depth() const { return stack_.size(); }

  // A tag that may be text (inside a comment, say) closes only what was opened after `floor`
  // elements, and takes nothing out of the list: it may open elements as well, which the model
  // keeps open as it does any.
  void start(std::string_view name, std::size_t floor, bool may_be_text) {
    cost_ += stack_.size();
    if (implied_open_ > 0 && closes_in_scope(name)) charge_formatting();
    while (stack_.size() > floor && closes(name, names_[stack_.back()])) pop();
    const std::uint32_t id = intern(name);
    if ((name == "a" || name == "nobr") && !may_be_text && formatting_count_[id] > 0) {
      // A second one closes the first (and what stands above it), and takes it out of the list.
      charge_formatting();
      if (stack_.size() > floor && stack_.back() == id) pop();
      --formatting_count_[id];
      --formatting_;
    }
    if (is_void_element(name)) return;
    if (is_formatting_[id]) cost_ += kComparedFormatting * formatting_;
    stack_.push_back(id);
    ++open_count_[id];
    if (is_implied_[id]) ++implied_open_;
    if (is_formatting_[id]) {
      ++formatting_;
      ++formatting_count_[id];
    }
  }

  void end(std::string_view name, std::size_t floor) {
    cost_ += stack_.size();
    const auto found = ids_.find(std::string(name));
    if (found == ids_.end() || open_count_[found->second] == 0) return;
    const std::uint32_t id = found->second;
    // Those implied close before it. (A formatting element's end tag moves them instead, but
    // they cannot nest in one another: what the model closes too early here stays shallow.)
    while (stack_.size() > floor && stack_.back() != id && is_implied_[stack_.back()]) {
      pop();
    }
    if (stack_.size() > floor && stack_.back() == id) {
      pop();
      if (formatting_count_[id] > 0) {
        --formatting_count_[id];
        --formatting_;
      }
      return;
    }
    charge_formatting();
  }

  bool within_bounds() const { return cost_ <= kTagCost; }

 private:
  void charge_formatting() { cost_ += kCopiedFormatting * formatting_; }

  void pop() {
    const std::uint32_t id = stack_.back();
    --open_count_[id];
    if (is_implied_[id]) --implied_open_;
    stack_.pop_back();
  }

  std::uint32_t intern(std::string_view name) {
    const auto [it, added] = ids_.try_emplace(std::string(name), names_.size());
    if (added) {
      names_.emplace_back(name);
      open_count_.push_back(0);
      formatting_count_.push_back(0);
      is_formatting_.push_back(is_formatting(name));
      is_implied_.push_back(ended_by_implication(name));
    }
    return it->second;
  }

  std::unordered_map<std::string, std::uint32_t> ids_;
  std::vector<std::string> names_;
  std::vector<std::uint32_t> open_count_;        // by name: how many are open
  std::vector<std::uint32_t> formatting_count_;  // by name: how many the list keeps
  std::vector<bool> is_formatting_;
  std::vector<bool> is_implied_;  // ended by implication
  std::vector<std::uint32_t> stack_;
  std::uint64_t implied_open_ = 0;  // open elements that an end tag implies
  std::uint64_t formatting_ = 0;
  std::uint64_t cost_ = 0;
};

// --- where an end tag may be text --------------------------------------------------------------

// The end of the first `needle` at or after `from` (or the text's end), remembered: the scan
// asks with growing `from`, so the text is searched once.
class NextOf {
 public:
  explicit NextOf(std::string_view needle) : needle_(needle) {}
  std::size_t find(std::string_view html, std::size_t from) {
    if (!searched_ || (at_ != std::string_view::npos && at_ < from)) {
      at_ = html.find(needle_, from);
      searched_ = true;
    }
    return at_ == std::string_view::npos ? html.size() : at_ + needle_.size();
  }

 private:
  std::string_view needle_;
  std::size_t at_ = std::string_view::npos;
  bool searched_ = false;
};

}  // namespace

bool html_parse_within_bounds(std::string_view html) {
  AttributeCount attributes;
  OpenElements elements;
  // Up to `text_until` a tag may be text (a comment, a bogus comment or a doctype, CDATA): the
  // latest end of every reading that could hold it. Such a tag closes only elements opened
  // after the `floor` the model had where that text began. Raw text (a script, a style) needs
  // no such care: its element, open in the model above anything it could close, stays the
  // current node until its own end tag.
  std::size_t text_until = 0;
  std::size_t floor = 0;
  NextOf comment_end("-->");
  NextOf bracket_end(">");
  NextOf cdata_end("]]>");
  auto may_be_text_until = [&](std::size_t i, std::size_t end) {
    if (i >= text_until) floor = elements.depth();
    text_until = std::max(text_until, end);
  };
  std::string name;
  for (std::size_t i = 0; i < html.size(); ++i) {
    // Inside a tag as some reading has it: a tag there may be a value's text.
    const bool in_tag = attributes.any_open();
    if (!attributes.step(html[i])) return false;
    // A tag's reading begins after its "<" (or "</"), at the letter of its name.
    if (i + 1 < html.size() && is_ascii_letter(html[i + 1])) {
      if (html[i] == '/' && i > 0 && html[i - 1] == '<') attributes.begin(kOtherTag);
    }
    if (html[i] != '<' || i + 1 >= html.size()) continue;
    const bool end = html[i + 1] == '/';
    const std::size_t at = i + (end ? 2 : 1);
    if (at >= html.size()) break;
    if (!is_ascii_letter(html[at])) {
      if (html.compare(i, 4, "<!--") == 0) {
        may_be_text_until(i, comment_end.find(html, i + 4));
      } else if (html.compare(i, 9, "<![CDATA[") == 0) {
        may_be_text_until(i, cdata_end.find(html, i + 9));
      } else if (html[i + 1] == '!' || html[i + 1] == '?' || end) {
        may_be_text_until(i, bracket_end.find(html, i + 1));
      }
      continue;
    }
    // The name, as far as any name this model knows reaches.
    std::size_t name_end = at;
    while (name_end < html.size() && name_end - at < kLongestName &&
           !is_tag_space(html[name_end]) && html[name_end] != '/' && html[name_end] != '>') {
      ++name_end;
    }
    name = lowered_ascii(html.substr(at, name_end - at));
    // A tag inside another's attribute value closes nothing.
    const bool may_be_text = in_tag || i < text_until;
    const std::size_t tag_floor = in_tag ? elements.depth() : i < text_until ? floor : 0;
    if (end) {
      elements.end(name, tag_floor);
    } else {
      attributes.begin(name == "html" ? kHtmlTag : name == "body" ? kBodyTag : kOtherTag);
      elements.start(name, tag_floor, may_be_text);
    }
    if (!elements.within_bounds()) return false;
  }
  return attributes.finish();
}

}  // namespace orbel::desktop::sharing::check
