#include "sharing/share_check_css.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orbel/core/base/text.hpp"
#include "sharing/share_characters.hpp"
#include "sharing/share_check_addresses_internal.hpp"
#include "sharing/share_check_references_internal.hpp"
#include "sharing/share_html_syntax.hpp"

namespace orbel::desktop::sharing::check {
namespace {

// CSS's input as its tokenizer sees it: CR LF, CR and FF read as one LF, NUL as U+FFFD.
// `marks` (ascending places of `css`) are moved to where they stand in it.
std::string preprocessed(std::string_view css, std::vector<std::size_t>* marks = nullptr) {
  std::string out;
  out.reserve(css.size());
  std::size_t mark = 0;
  for (std::size_t i = 0; i < css.size(); ++i) {
    while (marks != nullptr && mark < marks->size() && (*marks)[mark] <= i) {
      (*marks)[mark++] = out.size();
    }
    const char c = css[i];
    if (c == '\r') {
      out.push_back('\n');
      if (i + 1 < css.size() && css[i + 1] == '\n') ++i;
    } else if (c == '\f') {
      out.push_back('\n');
    } else if (c == '\0') {
      core::append_utf8(out, 0xFFFD);
    } else {
      out.push_back(c);
    }
  }
  while (marks != nullptr && mark < marks->size()) (*marks)[mark++] = out.size();
  return out;
}

bool is_css_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }

bool is_css_name_char(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// CSS as its tokenizer reads it, far enough to find what a browser loads and shows: strings,
// identifiers (function names among them) and url() with their escapes decoded, comments
// skipped. Every string and identifier is judged for an absolute address naming a local host;
// the strings of url(), src(), image-set() and @import, and those of a custom property that
// var() brings into one of them, as addresses.
class CssReader {
 public:
  CssReader(std::string_view css, const WorkMeter& worked)
      : worked_(worked), css_(preprocessed(css)) {}
  // `checkpoints`: later places of `css` (ascending) where another reading of the same text
  // begins; read() tells for each whether this reading stands there as one beginning there
  // would, and so reads the rest alike.
  CssReader(std::string_view css, std::vector<std::size_t> checkpoints, const WorkMeter& worked)
      : checkpoints_(std::move(checkpoints)), worked_(worked) {
    css_ = preprocessed(css, &checkpoints_);
    joined_.assign(checkpoints_.size(), false);
  }

  CssReading read() {
    std::size_t i = 0;
    std::size_t next = 0;  // the next checkpoint
    std::size_t told = 0;  // read up to here is told
    while (i < css_.size() && (!reading_.local_address || !checkpoints_.empty())) {
      for (; next < checkpoints_.size() && checkpoints_[next] <= i; ++next) {
        joined_[next] = checkpoints_[next] == i && fresh();
      }
      if (worked_ && i - told >= kWorkTold) {
        if (tell(i - told)) return reading_;
        told = i;
      }
      step_at_ = i;
      i = step(i);
    }
    for (; next < checkpoints_.size(); ++next) joined_[next] = checkpoints_[next] >= css_.size();
    step_at_ = css_.size();
    end_declaration();
    if (!reading_.local_address || !checkpoints_.empty()) judge_properties_used_as_addresses();
    if (worked_) tell(css_.size() - std::min(told, css_.size()));
    return reading_;
  }

  // The meter stopped the reading: it answers local.
  bool stopped() const { return stopped_; }

  // For the checkpoint `k` that this reading joined: what the reading beginning there finds.
  // What the custom properties before it bring into an address counts too.
  CssReading joined_reading(std::size_t k) const {
    CssReading out = reading_;
    const std::size_t at = checkpoints_[k];
    out.local_address = by_properties_ || (last_local_at_ != std::string::npos && last_local_at_ >= at);
    out.shows_internal_reference =
        last_reference_at_ != std::string::npos && last_reference_at_ >= at;
    return out;
  }
  bool joined(std::size_t k) const { return joined_[k]; }

 private:
  bool valid_escape(std::size_t i) const {
    return i + 1 < css_.size() && css_[i] == '\\' && css_[i + 1] != '\n';
  }

  // A CSS escape at `i` (just after its backslash), appended to `out` as CSS reads it; the
  // index after it. Hex escapes take up to six digits and one white space after them.
  std::size_t read_escape(std::size_t i, std::string& out) const {
    if (i >= css_.size()) {
      core::append_utf8(out, 0xFFFD);
      return i;
    }
    if (is_hex_digit(css_[i])) {
      char32_t value = 0;
      std::size_t end = i;
      while (end < css_.size() && end - i < 6 && is_hex_digit(css_[end])) {
        value = value * 16 + static_cast<char32_t>(hex_digit_value(css_[end++]));
      }
      if (end < css_.size() && is_css_space(css_[end])) ++end;
      if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = 0xFFFD;
      core::append_utf8(out, value);
      return end;
    }
    const auto decoded = core::decode_utf8_at(css_, i);
    if (!decoded) {
      core::append_utf8(out, 0xFFFD);
      return i + 1;
    }
    out.append(css_, i, decoded->length);
    return i + decoded->length;
  }

  // The string whose quote is at `i`, decoded; the index after it. A newline ends it unclosed;
  // an escaped newline continues it.
  std::size_t read_string(std::size_t i, std::string& value) const {
    const char quote = css_[i++];
    while (i < css_.size() && css_[i] != quote && css_[i] != '\n') {
      if (css_[i] != '\\') {
        value.push_back(css_[i++]);
      } else if (i + 1 < css_.size() && css_[i + 1] == '\n') {
        i += 2;
      } else if (i + 1 >= css_.size()) {
        ++i;
      } else {
        i = read_escape(i + 1, value);
      }
    }
    return i < css_.size() && css_[i] == quote ? i + 1 : i;
  }

  // The name at `i` (name characters and escapes), decoded; the index after it.
  std::size_t read_name(std::size_t i, std::string& name) const {
    while (i < css_.size()) {
      if (is_css_name_char(css_[i])) {
        name.push_back(css_[i++]);
      } else if (valid_escape(i)) {
        i = read_escape(i + 1, name);
      } else {
        break;
      }
    }
    return i;
  }

  void found_local() {
    reading_.local_address = true;
    last_local_at_ = step_at_;
  }

  // Nothing open that a reading beginning here would not have open.
  bool fresh() const {
    return depth_ == 0 && set_depth_ == 0 && src_depth_ == 0 && !string_is_address_ &&
           awaiting_colon_.empty() && custom_property_.empty() && shown_.fresh();
  }

  // Tells the meter `characters` more; once it stops the reading, the reading is local and
  // nothing more is read.
  bool tell(std::size_t characters) {
    if (!stopped_ && worked_(characters)) {
      stopped_ = true;
      reading_.local_address = true;
      joined_.assign(joined_.size(), false);
    }
    return stopped_;
  }

  // Any text CSS holds: an absolute address naming a local host, anywhere in it. A long text
  // (a string, a name) tells its own work.
  void judge_text(std::string_view text) {
    if (text.size() < kWorkTold || !worked_) {
      if (names_local_address(text)) found_local();
      return;
    }
    if (names_local_address(text, worked_)) found_local();
  }

  void judge_address(std::string_view address) {
    if (is_local_in_page(trim_html_space(address))) found_local();
  }

  void end_declaration() {
    if (shown_.found()) last_reference_at_ = step_at_;
    reading_.shows_internal_reference = reading_.shows_internal_reference || shown_.found();
    shown_ = ReferenceSearch{};
    custom_property_.clear();
    awaiting_colon_.clear();
  }

  bool in_address_place() const { return set_depth_ > 0 || src_depth_ > 0; }

  std::size_t step(std::size_t i) {
    const char c = css_[i];
    if (c == '/' && i + 1 < css_.size() && css_[i + 1] == '*') {
      const std::size_t close = css_.find("*/", i + 2);
      return close == std::string::npos ? css_.size() : close + 2;
    }
    if (c == '"' || c == '\'') {
      std::string value;
      const std::size_t next = read_string(i, value);
      shown_.add(value);
      judge_text(value);
      if (string_is_address_ || in_address_place()) judge_address(value);
      if (!custom_property_.empty()) properties_[custom_property_].strings.push_back(value);
      string_is_address_ = false;
      return next;
    }
    if (c == '@') {
      std::string name;
      const std::size_t next = read_name(i + 1, name);
      judge_text(name);
      string_is_address_ = lowered_ascii(name) == "import";
      return std::max(next, i + 1);
    }
    if (is_css_name_char(c) || valid_escape(i)) return read_identifier(i);
    if (c == ':' && !awaiting_colon_.empty()) {
      // A custom property's value, up to the end of its declaration.
      custom_property_ = std::move(awaiting_colon_);
      awaiting_colon_.clear();
      return i + 1;
    }
    if (!is_css_space(c)) awaiting_colon_.clear();
    if (c == '(') {
      ++depth_;
    } else if (c == ')') {
      if (set_depth_ > 0 && depth_ <= set_depth_) set_depth_ = 0;
      if (src_depth_ > 0 && depth_ <= src_depth_) src_depth_ = 0;
      if (depth_ > 0) --depth_;
      string_is_address_ = false;
    } else if (c == ';' || c == '{' || c == '}') {
      string_is_address_ = false;
      end_declaration();
    }
    return i + 1;
  }

  std::size_t read_identifier(std::size_t i) {
    std::string name;
    std::size_t next = read_name(i, name);
    judge_text(name);
    const bool at_declaration_start = custom_property_.empty() && depth_ == 0;
    if (next >= css_.size() || css_[next] != '(') {
      // "--name" then ":" begins a custom property's declaration.
      if (at_declaration_start && name.starts_with("--")) awaiting_colon_ = name;
      return next;
    }
    const std::string lowered = lowered_ascii(name);
    if (lowered == "attr") {
      reading_.shows_attributes = true;
      // An attribute's value taken where an address stands (image-set(), src()) is an address
      // read from the page: not judged here.
      if (in_address_place()) found_local();
    }
    if (lowered == "var") return read_var(next + 1);
    if (lowered == "url") return read_url(next + 1);
    ++depth_;
    if (lowered == "src") {
      // A string argument, or var(), is an address.
      src_depth_ = depth_;
      string_is_address_ = true;
    } else if (lowered.ends_with("image-set") || lowered == "cross-fade") {
      set_depth_ = set_depth_ > 0 ? set_depth_ : depth_;
    }
    return next + 1;
  }

  // var( at `i` (after its parenthesis): the custom property it names, used where it stands.
  std::size_t read_var(std::size_t i) {
    ++depth_;
    while (i < css_.size() && is_css_space(css_[i])) ++i;
    std::string name;
    i = read_name(i, name);
    judge_text(name);
    if (in_address_place()) used_as_addresses_.push_back(name);
    if (!custom_property_.empty()) properties_[custom_property_].uses.push_back(name);
    return i;
  }

  // url( at `i` (after its parenthesis): a string argument is read as a string is, an address;
  // else the address up to ")" with its escapes decoded.
  std::size_t read_url(std::size_t i) {
    std::size_t k = i;
    while (k < css_.size() && is_css_space(css_[k])) ++k;
    if (k < css_.size() && (css_[k] == '"' || css_[k] == '\'')) {
      string_is_address_ = true;
      ++depth_;
      return k;
    }
    std::string value;
    while (k < css_.size() && css_[k] != ')') {
      if (valid_escape(k)) {
        k = read_escape(k + 1, value);
      } else {
        value.push_back(css_[k++]);
      }
    }
    judge_text(value);
    judge_address(value);
    string_is_address_ = false;
    return k + 1;
  }

  // The strings of each custom property that var() brings into an address, directly or
  // through other custom properties, judged as addresses.
  void judge_properties_used_as_addresses() {
    std::vector<std::string> pending = used_as_addresses_;
    std::vector<const Property*> judged;
    while (!pending.empty() && !by_properties_) {
      const std::string name = std::move(pending.back());
      pending.pop_back();
      const auto found = properties_.find(name);
      if (found == properties_.end()) continue;
      const Property* property = &found->second;
      if (std::find(judged.begin(), judged.end(), property) != judged.end()) continue;
      judged.push_back(property);
      for (const std::string& value : property->strings) {
        if (is_local_in_page(trim_html_space(value))) {
          reading_.local_address = true;
          by_properties_ = true;
        }
      }
      pending.insert(pending.end(), property->uses.begin(), property->uses.end());
    }
  }

  struct Property {
    std::vector<std::string> strings;  // the strings of its values, decoded
    std::vector<std::string> uses;     // the custom properties its values name with var()
  };

  std::vector<std::size_t> checkpoints_;
  std::vector<bool> joined_;
  const WorkMeter& worked_;
  bool stopped_ = false;
  std::size_t step_at_ = 0;  // where the step under way began
  std::size_t last_local_at_ = std::string::npos;
  std::size_t last_reference_at_ = std::string::npos;
  bool by_properties_ = false;  // a custom property brought a local address into one
  std::string css_;
  CssReading reading_;
  ReferenceSearch shown_;  // the strings of the declaration being read
  int depth_ = 0;
  int set_depth_ = 0;               // the depth of an image-set(), whose strings are addresses
  int src_depth_ = 0;               // the depth of a src(), whose argument is an address
  bool string_is_address_ = false;  // after @import, or as the argument of url() and src()
  std::string awaiting_colon_;      // a custom property's name, before its ":"
  std::string custom_property_;     // the custom property whose value is being read
  std::map<std::string, Property> properties_;
  std::vector<std::string> used_as_addresses_;  // custom properties var() brings into addresses
};

}  // namespace

CssReading read_css(std::string_view css, const WorkMeter& worked) {
  return CssReader(css, worked).read();
}

std::vector<CssReading> read_css_from(std::string_view css, std::span<const std::size_t> starts,
                                      const WorkMeter& worked) {
  std::vector<CssReading> out(starts.size());
  std::vector<bool> done(starts.size(), false);
  for (std::size_t k = 0; k < starts.size(); ++k) {
    if (done[k]) continue;
    // A reading from this start, told where the later ones begin; each it joins is answered by
    // it, the others read again from their own start.
    std::vector<std::size_t> later;
    for (std::size_t j = k + 1; j < starts.size(); ++j) later.push_back(starts[j] - starts[k]);
    CssReader reader(css.substr(starts[k]), later, worked);
    out[k] = reader.read();
    done[k] = true;
    if (reader.stopped()) {
      for (CssReading& reading : out) reading.local_address = true;
      return out;
    }
    for (std::size_t j = k + 1; j < starts.size(); ++j) {
      if (!done[j] && reader.joined(j - k - 1)) {
        out[j] = reader.joined_reading(j - k - 1);
        done[j] = true;
      }
    }
  }
  return out;
}

}  // namespace orbel::desktop::sharing::check
