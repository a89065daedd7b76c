#include "sharing/share_html_writer.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <utility>

#include "sharing/share_characters.hpp"
#include "sharing/share_check_addresses_internal.hpp"
#include "sharing/share_check_references_internal.hpp"
#include "sharing/share_html_attributes.hpp"
#include "sharing/share_html_clobbering.hpp"
#include "sharing/share_html_syntax.hpp"
#include "sharing/share_html_tokens.hpp"
#include "sharing/share_links.hpp"
#include "sharing/share_markdown.hpp"

namespace orbel::desktop::sharing {

// The policy: what README pages use and the big code hosts keep. Nothing here loads or runs
// anything but an image, and every address is judged before it is written.
const std::vector<KeptElement>& kept_elements() {
  // Blank-separated element names, and the attributes kept on each of them.
  static constexpr std::pair<std::string_view, std::string_view> kPolicy[] = {
      {"a", "href name"},
      {"img", "src srcset alt width height align name"},
      {"source", "media srcset type width height"},
      {"details", "open name"},
      {"table", "align width border cellpadding cellspacing"},
      {"tr", "align valign"},
      {"td th", "align valign colspan rowspan width height"},
      {"col colgroup", "span width"},
      {"ol", "start type"},
      {"ul", "type"},
      {"li", "value"},
      {"picture span summary dl dt dd blockquote figure figcaption pre code kbd samp var tt sup "
       "sub br hr wbr b i u em strong small mark del ins s strike q cite dfn abbr time bdi bdo "
       "ruby rt rp",
       ""},
      {"p div h1 h2 h3 h4 h5 h6 caption thead tbody tfoot", "align"},
  };
  static const std::vector<KeptElement> elements = [] {
    std::vector<KeptElement> list;
    for (const auto& [names, attributes] : kPolicy) {
      for (std::string_view name : html_words(names)) {
        list.push_back({name, html_words(attributes)});
      }
    }
    std::ranges::sort(list, {}, &KeptElement::name);
    return list;
  }();
  return elements;
}

namespace {

using check::HtmlTagToken;
using check::HtmlTokenizer;
using check::HtmlTokenSink;

const KeptElement* kept(std::string_view name) {
  const auto& list = kept_elements();
  const auto at = std::ranges::lower_bound(list, name, {}, &KeptElement::name);
  return at != list.end() && at->name == name ? &*at : nullptr;
}

bool is_kept_attribute(const KeptElement& element, std::string_view attribute) {
  return std::ranges::find(kKeptEverywhere, attribute) != std::end(kKeptEverywhere) ||
         std::ranges::find(element.attributes, attribute) != element.attributes.end();
}

std::atomic<bool> apostrophes_raw{false};

// White space and format characters that some reader takes for a blank, or that hide text.
bool is_written_as_reference(char32_t c) {
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202F) || c == 0x205F || c == 0x2060 || c == 0x3000 || c == 0xFEFF ||
         (c >= 0xFFF0 && c <= 0xFFFF);
}

void append_reference(std::string& out, char32_t c) {
  char reference[16];
  std::snprintf(reference, sizeof reference, "&#x%X;", static_cast<unsigned>(c));
  out += reference;
}

void append_value(std::string& out, std::string_view value) {
  static constexpr ByteSet kSafe(kValueSafe);
  for (std::size_t at = 0; at < value.size();) {
    // A run of safe bytes at once: most of a URL is one.
    std::size_t run = at;
    while (run < value.size() && (is_ascii_alnum(value[run]) || kSafe.contains(value[run]))) ++run;
    out.append(value.substr(at, run - at));
    if (run == value.size()) break;
    at = run;
    const char c = value[at];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      const auto decoded = core::decode_utf8_at(value, at);
      const std::size_t length = decoded ? decoded->length : 1;
      if (!decoded || is_written_as_reference(decoded->scalar)) {
        append_reference(out, decoded ? decoded->scalar : 0xFFFD);
      } else {
        out.append(value.substr(at, length));
      }
      at += length;
      continue;
    }
    ++at;
    if (c == '\'' && apostrophes_raw.load(std::memory_order_relaxed)) {
      out.push_back(c);
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      append_reference(out, byte == 0 ? 0xFFFD : byte);
    }
  }
}

// Decoded text as the text passes leave it, for what only decoding revealed.
std::string shown(std::string_view decoded) {
  return redact_local_paths_for_share(redact_internal_references_for_share(decoded));
}

bool is_public_address(std::string_view address) {
  return !is_local_as_written(trim_html_space(address));
}

// A srcset without its local candidates; empty when none is left.
std::string public_srcset(std::string_view value) {
  std::string out;
  for (const SrcsetCandidate& candidate : srcset_candidates(value)) {
    if (!is_public_address(range_text(value, candidate.address))) continue;
    if (!out.empty()) out += ", ";
    out.append(range_text(value, candidate.whole));
  }
  return out;
}

// `html` is the text the tag was read from; with `keep_line`, a tag over lines keeps one line feed.
void append_start_tag(std::string& out, const HtmlTagToken& tag, const KeptElement& element,
                      std::string_view html, bool keep_line) {
  // No line ending stands in a tag's name, so the first one is after the name.
  std::size_t line_ending =
      keep_line ? html.substr(0, tag.range.end).find_first_of("\r\n", tag.range.begin) : npos;
  out += '<' + tag.name;
  // A browser keeps the first of repeated names: only kept names, a handful, are looked for again.
  std::vector<std::string_view> written;
  for (const auto& attribute : tag.attributes) {
    const std::string_view name = attribute.name;
    if (!is_kept_attribute(element, name)) continue;
    if (std::ranges::find(written, name) != written.end()) continue;
    written.push_back(name);
    std::string value;
    if (name == "href") {
      value =
          is_public_address(attribute.value) ? std::string(trim_html_space(attribute.value)) : "#";
    } else if (name == "src") {
      if (!is_public_address(attribute.value)) continue;
      value = trim_html_space(attribute.value);
    } else if (name == "srcset") {
      value = public_srcset(attribute.value);
      if (value.empty()) continue;
    } else {
      // Any other value is text a reader may be shown (a tooltip, an alt text): one that still
      // names a local address or an internal reference once cleaned goes.
      value = shown(attribute.value);
      if (check::names_local_address(value) || check::shows_internal_reference(value)) continue;
      if ((name == "id" || name == "name") && is_clobbering_name(value)) continue;
    }
    if (attribute.name_range.begin > line_ending) {
      out += '\n';
      line_ending = npos;
    } else {
      out += ' ';
    }
    out += name;
    out += "=\"";
    append_value(out, value);
    out += '"';
  }
  if (line_ending != npos) out += "\n/";
  out += '>';
}

// References as written stay: a browser decodes each to a character of text, never to markup.
void append_text(std::string& out, std::string_view text, HtmlText as) {
  const std::string decoded = decode_character_references(text, ReferenceRule::Text);
  const std::string redacted = shown(decoded);
  const bool from_decoded = redacted != decoded;
  if (from_decoded) text = redacted;  // written from what it shows
  const bool markdown = as == HtmlText::Markdown;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (markdown && (c == ' ' || c == '\t') && (out.empty() || out.back() == '\n')) continue;
    if (c == '&') {
      if (!from_decoded && is_well_formed_reference(text, at)) {
        const std::size_t end = text.find(';', at);  // whole, unescaped in Markdown's text too
        out.append(text.substr(at, end + 1 - at));
        at = end;
        continue;
      }
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (markdown && is_ascii_punctuation(c)) {
      out += '\\';
      out.push_back(c);
    } else if (c == '\0') {
      out += "&#xFFFD;";
    } else if (from_decoded && is_line_ending(c)) {
      append_reference(out, c);  // a reference's line ending, which would end the block's line
    } else {
      out.push_back(c);
    }
  }
}

// The tokens of raw HTML written in the spelling, with each line feed of the text it keeps told.
struct Writer final : HtmlTokenSink {
  Writer(std::string_view source, HtmlText text_as, bool one_node)
      : html(source), as(text_as), inline_node(one_node) {}

  std::string run() {
    HtmlTokenizer(html).run(*this);
    return std::move(out);
  }

  void tag(const HtmlTagToken& tag) override {
    const KeptElement* element = kept(tag.name);
    if (element == nullptr || (inline_node && !tag.end && tag.name == "pre")) return;
    if (tag.end) {
      if (tag.name == "br") out += "<br>";
      if (!is_void_element(tag.name)) out += "</" + tag.name + '>';
      return;
    }
    append_start_tag(out, tag, *element, html, inline_node);
  }

  void text(Range range) override {
    const std::string_view text = range_text(html, range);
    std::size_t from = 0;
    for (std::size_t feed = text.find('\n'); feed != npos; feed = text.find('\n', from)) {
      append_text(out, text.substr(from, feed - from), as);
      line_feeds.push_back(range.begin + feed);
      out += '\n';
      from = feed + 1;
    }
    append_text(out, text.substr(from), as);
  }

  std::string_view html;
  HtmlText as;
  bool inline_node;
  std::string out;
  std::vector<std::size_t> line_feeds;  // where each line feed written stands in the input
};

// The name of the start (or end) tag a reader's inline node is, as HTML's tokenizer reads it.
std::string tag_name(std::string_view raw, bool end) {
  const std::size_t at = end ? 2 : 1;
  if (!raw.starts_with(end ? "</" : "<") || raw.size() <= at || !is_ascii_letter(raw[at])) {
    return {};
  }
  return lowered_ascii(raw.substr(at, raw.find_first_of(" \t\n\r\f/>", at) - at));
}

// A block's pres closed as the header says. Its text holds no "<": each "<pre" is a tag.
void close_pres(std::string& out, HtmlText as) {
  const auto opens = [&](std::size_t at) {
    return out.compare(at, 5, "<pre>") == 0 || out.compare(at, 5, "<pre ") == 0;
  };
  std::size_t end = out.find_last_not_of(" \t\r\n") + 1;  // 0: nothing written
  if (end == 0) return;
  const bool pre_block = as == HtmlText::Html && opens(out.find_first_not_of(" \t\r\n"));
  std::size_t open = 0;
  for (std::size_t at = out.find('<'); at != npos; at = out.find('<', at + 1)) {
    if (out.compare(at, 6, "</pre>") != 0) {
      open += opens(at);
    } else if (pre_block && out.find('\n', at) < end) {
      out.erase(at--, 6);
      end -= 6;
    } else if (open > 0) {
      --open;
    }
  }
  for (; open > 0; --open) out.insert(end, "</pre>");
}

}  // namespace

std::string write_inline_html(std::string_view raw) {
  Writer writer(raw, HtmlText::Html, true);
  std::string out = writer.run();
  // An inline node is one tag: any text the tokenizer found in it (a "<" that opens no tag, the
  // rest of a comment a browser ends early) makes it go.
  if ((!out.empty() && out[0] != '<') || !writer.line_feeds.empty()) return {};
  return out;
}

std::string inline_text_element(std::string_view raw) {
  std::string name = tag_name(raw, false);
  return is_word_of(check::kTextElements, name) ? name : std::string();
}

bool is_end_tag_of(std::string_view raw, std::string_view name) {
  return !name.empty() && tag_name(raw, true) == name;
}

std::vector<WrittenLine> write_html_block(std::string_view literal, HtmlText as) {
  if (literal.ends_with('\n')) literal.remove_suffix(1);
  Writer writer(literal, as, false);
  std::string out = writer.run();
  close_pres(out, as);
  const auto blank = [](std::string_view line) { return line.find_first_not_of(" \t\r") == npos; };
  std::vector<WrittenLine> lines;
  const auto& feeds = writer.line_feeds;
  std::size_t from = 0;
  // Each written line after the first begins after a line feed of the literal, which begins its
  // line of the literal.
  std::size_t source_from = 0;
  std::size_t source_line = 0;
  for (std::size_t k = 0; k <= feeds.size(); ++k) {
    if (k > 0) {
      const std::size_t next = feeds[k - 1] + 1;
      source_line += std::count(literal.begin() + source_from, literal.begin() + next, '\n');
      source_from = next;
    }
    const std::size_t end = k < feeds.size() ? out.find('\n', from) : out.size();
    const std::string_view written = std::string_view(out).substr(from, end - from);
    const std::string_view source =
        literal.substr(source_from, literal.find('\n', source_from) - source_from);
    if (!blank(written) || blank(source)) lines.push_back({source_line, std::string(written)});
    from = end + 1;
  }
  return lines;
}

std::string written_html_block(std::string_view literal) {
  std::string out;
  for (const WrittenLine& line : write_html_block(literal)) out.append(line.text) += '\n';
  if (!out.empty() && !literal.ends_with('\n')) out.pop_back();
  return out;
}

std::string html_block_shown_text(std::string_view literal) {
  struct Shown final : HtmlTokenSink {
    void tag(const HtmlTagToken&) override {}
    void text(Range range) override {
      out += decode_character_references(range_text(html, range), ReferenceRule::Text);
    }
    std::string_view html;
    std::string out;
  } shown_text;
  shown_text.html = literal;
  HtmlTokenizer(literal).run(shown_text);
  return std::move(shown_text.out);
}

void leave_apostrophes_raw_for_tests(bool raw) { apostrophes_raw.store(raw); }

}  // namespace orbel::desktop::sharing
