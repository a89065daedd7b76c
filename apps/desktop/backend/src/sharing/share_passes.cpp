// The public Markdown's text passes (share_markdown.hpp).
#include "sharing/share_markdown.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "sharing/share_characters.hpp"
#include "sharing/share_html_attributes.hpp"
#include "sharing/share_html_syntax.hpp"
#include "sharing/share_links.hpp"
#include "sharing/share_reader_map.hpp"

namespace orbel::desktop::sharing {
namespace {

// The next `bracket` ("[" or "]") from `from`: where it begins (at its backslash when escaped) and
// whether it is escaped. In code too: code shows "\[\[" and the name after it.
struct ReadBracket {
  std::size_t begin = npos;
  std::size_t end = npos;
  bool escaped = false;
};

ReadBracket next_bracket(std::string_view text, char bracket, std::size_t from,
                         std::size_t limit = npos) {
  // Searched within `limit` only: a block without a "]" is read once, not once a "[[".
  const std::size_t at = text.substr(0, limit).find(bracket, from);
  if (at == npos) return {};
  const bool escaped = is_escaped(text, at);
  return {escaped ? at - 1 : at, at + 1, escaped};
}

// The end of the "]]" closing a reference whose "[[" ends at `from`, before `limit`, escaped or
// not. Where the renderer escapes nothing (code, a block's own source) a "]\]" may be the text's
// own: then the last one closes, so that the reference is never cut short.
std::optional<std::size_t> reference_close(std::string_view text, std::size_t from,
                                           std::size_t limit) {
  std::optional<std::size_t> last_unsure;
  ReadBracket previous = next_bracket(text, ']', from, limit);
  while (previous.end != npos) {
    const ReadBracket next = next_bracket(text, ']', previous.end, limit);
    if (next.begin == previous.end) {
      if (previous.escaped || !next.escaped) return next.end;
      last_unsure = next.end;
    }
    previous = next;
  }
  return last_unsure;
}

// The first run of non-White_Space characters of `text`, "<" and ">" stripped from both ends.
std::string_view link_target(std::string_view text) {
  std::string_view target = core::trim_start_white_space(text);
  std::size_t end = 0;
  while (end < target.size() && white_space_at(target, end) == 0) ++end;
  target = target.substr(0, end);
  target.remove_prefix(std::min(target.find_first_not_of("<>"), target.size()));
  return target.substr(0, target.find_last_not_of("<>") + 1);
}

// Whether `judge` finds a value local as written or with its character references decoded.
template <class Judge = decltype(&is_local)>
bool is_local_decoded(std::string_view value, Judge judge = is_local) {
  return judge(value) || (value.contains('&') && judge(decode_character_references(value)));
}

// Whether a Markdown link target (between "](" and ")", or after a definition's ":") is local as
// written, with its escapes read (the renderer's "\_"), or decoded ("&#x2F;").
bool is_local_markdown_target(std::string_view between) {
  std::string_view target = link_target(between);
  if (is_local(target)) return true;
  // Only the target's own escapes count, up to the end of its run ("<" and ">" included): what
  // follows may run on to the text's first ")".
  std::size_t run = std::size_t(target.data() - between.data()) + target.size();
  while (run < between.size() && (between[run] == '<' || between[run] == '>')) ++run;
  const std::string_view written = between.substr(0, run);
  std::string read;
  if (written.contains('\\')) {
    read = unescape_punctuation(written);
    target = link_target(read);
  }
  return is_local_decoded(target);
}

// Whether a whole destination is local with its escapes and references read.
bool is_local_reader_destination(std::string_view destination) {
  return is_local(decode_character_references(unescape_punctuation(destination)));
}

// The reference definition whose "[" is at `at`, when its destination is local. A definition holds
// no code; a line that only looks like one may, and its code stays.
std::optional<ReferenceDefinition> local_definition_at(std::string_view text, const Ranges& code,
                                                       std::size_t at) {
  const auto definition = reference_definition_at(text, at);
  if (!definition) return std::nullopt;
  if (next_range_after(code, at) <= definition->end &&
      !is_definition_line(text, at, std::min(text.find('\n', at), text.size()))) {
    return std::nullopt;
  }
  const std::string_view written =
      range_text(text, {definition->destination_begin, definition->destination_end});
  const std::string_view destination =
      definition->angle_brackets ? written.substr(1, written.size() - 2) : written;
  if (!is_local_markdown_target(written) && !is_local_reader_destination(destination)) {
    return std::nullopt;
  }
  return definition;
}

// Whether no definition begins at `at`, the own text of the line at `line`: in code, in an HTML
// block, or at a placeholder's ":" in a paragraph begun on an earlier line (a withheld link's).
bool holds_no_definition(std::string_view text, const ReaderMap& map, std::size_t line,
                         std::size_t at) {
  if (in_ranges(map.code, at) || in_ranges(map.html, at)) return true;
  const std::string_view rest = text.substr(at);
  const auto* run = range_at(map.runs, at);
  return run != nullptr && run->first < line &&
         std::ranges::any_of(kPlaceholders, [&](std::string_view placeholder) {
           return rest.starts_with(placeholder) && rest.substr(placeholder.size()).starts_with(':');
         });
}

// Definitions with a local destination get "#" (a link using the label goes to the page).
std::string withhold_reference_definitions(std::string_view text, const ReaderMap& map) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t line = 0; line < text.size();) {
    std::size_t line_end = std::min(text.find('\n', line), text.size());
    const std::size_t label = after_container_markers(text, line, line_end);
    if (const auto withheld = holds_no_definition(text, map, line, label)
                                  ? std::nullopt
                                  : local_definition_at(text, map.code, label)) {
      // A destination on the line after the label's moves up: a "#" beginning a line is a heading.
      const bool own_line =
          text.find_first_of("\r\n", withheld->label_end) < withheld->destination_begin;
      const std::size_t from = own_line ? withheld->label_end : withheld->destination_begin;
      out.append(text.substr(copied, from - copied));
      out.append(own_line ? " #" : "#");
      copied = withheld->destination_end;
      line_end = std::min(text.find('\n', std::max(withheld->end, line_end)), text.size());
    }
    line = line_end + 1;
  }
  out.append(text.substr(copied));
  return out;
}

// A placeholder with ":" and words after it that begins a line's own text would read as a
// definition ("[...]: <https://...>"): the line would show nothing. `placeholders`: those the pass
// wrote, in text order.
std::string keep_placeholders_from_defining(std::string text, const Ranges& placeholders) {
  Ranges candidates;  // its line, its begin
  for (const auto& [begin, end] : placeholders) {
    if (end >= text.size() || text[end] != ':') continue;
    // Back over what may be container markers only: a long line of placeholders is read once.
    static constexpr std::string_view kMarkerBytes = " \t>-+*.)0123456789[]xX";
    const std::size_t before = begin == 0 ? npos : text.find_last_not_of(kMarkerBytes, begin - 1);
    if (before != npos && text[before] != '\n') continue;
    const std::size_t line = before + 1;  // npos + 1 is 0
    const std::size_t line_end = std::min(text.find('\n', begin), text.size());
    if (after_container_markers(text, line, line_end) == begin) {
      candidates.emplace_back(line, begin);
    }
  }
  if (candidates.empty()) return text;
  const ReaderMap map = reader_map(text);
  std::string out;
  out.reserve(text.size() + candidates.size());
  std::size_t copied = 0;
  for (const auto& [line, begin] : candidates) {
    if (holds_no_definition(text, map, line, begin) || !reference_definition_at(text, begin)) {
      continue;
    }
    const std::size_t colon = text.find(':', begin);
    out.append(text, copied, colon - copied);
    out.push_back('\\');
    copied = colon;
  }
  out.append(text, copied);
  return out;
}

// The length of the autolink at `at` (no White_Space, "<" or ">" inside), and whether it is an
// e-mail address; 0 when none is there.
std::size_t autolink_at(std::string_view text, std::size_t at, bool& email) {
  std::size_t end = at + 1;
  while (end < text.size() && text[end] != '>' && text[end] != '<' &&
         white_space_at(text, end) == 0) {
    ++end;
  }
  if (end >= text.size() || text[end] != '>' || end == at + 1) return 0;
  const std::string_view inner = text.substr(at + 1, end - at - 1);
  std::size_t scheme = 0;
  while (scheme < inner.size() && is_scheme_char(inner[scheme], scheme == 0)) ++scheme;
  email = scheme < 2 || scheme > 32 || scheme >= inner.size() || inner[scheme] != ':';
  const std::size_t at_sign = inner.find('@');
  const bool address =
      at_sign != npos && at_sign > 0 && at_sign + 1 < inner.size() && !inner.contains(':');
  return !email || address ? end - at + 1 : 0;
}

// Whether an address attribute's value holds a local target as a browser reads it. A srcset or a
// list names several.
bool is_local_attribute_value(std::string_view name, std::string_view value) {
  return is_local_decoded(value, [&](std::string_view read) {
    return std::ranges::any_of(attribute_addresses(name, read), is_local_as_written);
  });
}

// Whether a browser loads what an address attribute names as the page is shown (an image, a frame,
// a ping) rather than follows it when asked: a loaded "#" is the share page itself (a broken image,
// a picture's source picked over its public fallback). `href_loads`: the element loads its href.
bool loads_its_address(std::string_view name, bool href_loads) {
  static constexpr std::string_view kLoading =
      "altimg archive attributionsrc background classid codebase data dynsrc icon imagesrcset "
      "lowsrc manifest ping poster src srcset";
  // After a prefix ("xlink:"); npos + 1 is 0.
  const std::string local = lowered_ascii(name.substr(name.rfind(':') + 1));
  return (href_loads && local == "href") || is_word_of(kLoading, local);
}

// What a local address attribute's value becomes: "#", or nothing (the attribute goes) where a
// browser loads it; a srcset's public candidates, unless they, read again, still hold a local
// target. `quoted`: only a quoted value holds the blank between candidates.
std::optional<std::string> withheld_attribute_value(std::string_view name, std::string_view value,
                                                    bool quoted, bool href_loads) {
  if (attribute_role(name) != AttributeRole::Srcset) {
    if (loads_its_address(name, href_loads)) return std::nullopt;
    return "#";
  }
  std::string kept;
  int candidates = 0;
  for (const SrcsetCandidate& candidate : srcset_candidates(value)) {
    const std::string_view written = range_text(value, candidate.whole);
    if (is_local_attribute_value(name, written)) continue;
    if (!kept.empty()) kept += ", ";
    kept += written;
    ++candidates;
  }
  if (kept.empty() || (!quoted && candidates > 1) || is_local_attribute_value(name, kept)) {
    return std::nullopt;
  }
  return kept;
}

bool is_attribute_name_char(char c) { return !std::string_view("=>/\"' \t\n\r\f").contains(c); }

// The value of the attribute whose name ends at `i`, as a browser reads it: a quoted value must
// close before `limit` and, unless `complete`, on its own line (`bound`).
struct TagValue {
  std::size_t at = npos;  // its quote or first byte; npos: no "=" follows
  std::size_t begin = 0;
  std::size_t end = npos;  // npos: a quote that does not close
  std::size_t after = 0;
  std::size_t bound = 0;
};

TagValue tag_value(std::string_view text, std::size_t i, std::size_t limit, bool complete,
                   NextOf& line_feed) {
  TagValue value;
  while (i < limit && is_html_space(text[i])) ++i;
  if (i >= limit || text[i] != '=') return value;
  ++i;
  while (i < limit && is_html_space(text[i])) ++i;
  value.at = i;
  if (i < limit && (text[i] == '"' || text[i] == '\'')) {
    value.bound = complete ? limit : std::min(limit, line_feed(i));
    value.end = text.substr(0, value.bound).find(text[i], i + 1);
    value.begin = i + 1;
    value.after = value.end + 1;
  } else {
    value.begin = i;
    value.end = value.after = std::min(text.find_first_of(" \t\n\r\f>", i), limit);
  }
  return value;
}

// Whether the <link> whose attributes begin at `i` loads its href, by its rel tokens; one with a
// quoted value that does not close (which may hide a rel) does.
bool link_loads_its_href(std::string_view text, std::size_t i, std::size_t limit, bool complete) {
  NextOf line_feed(text, "\n");
  std::string rel;
  while (i < limit && text[i] != '>') {
    if (!is_attribute_name_char(text[i])) {
      ++i;
      continue;
    }
    const std::size_t name_start = i;
    while (i < limit && is_attribute_name_char(text[i])) ++i;
    const bool is_rel = core::ascii_iequals(text.substr(name_start, i - name_start), "rel");
    const TagValue value = tag_value(text, i, limit, complete, line_feed);
    if (value.at == npos) continue;
    if (value.end == npos) return true;
    i = value.after;
    if (is_rel) rel.append(" ").append(range_text(text, {value.begin, value.end}));
  }
  return link_types_load(decode_character_references(rel));
}

// Rewrites the attributes of the tag at `at` into `out`, reading before `limit`; the index after
// what it read, or `at` when no tag starts there. `complete`: a reader read the whole tag. A quoted
// value that does not close is none: the tag is read up to its quote.
std::size_t rewrite_tag(std::string_view text, std::size_t at, std::size_t limit, bool complete,
                        std::string& out) {
  std::size_t i = at + 1;
  if (i >= limit || !is_ascii_letter(text[i])) return at;
  NextOf line_feed(text, "\n");
  if (complete) {
    while (i < limit && (is_ascii_alnum(text[i]) || text[i] == '-')) ++i;
    if (i < limit && !is_html_space(text[i]) && text[i] != '/' && text[i] != '>') return at;
  } else {
    // A browser's tag name runs to a blank, "/" or ">".
    i = std::min(text.find_first_of(" \t\n\r\f/>", i), limit);
  }
  out.append(text.substr(at, i - at));
  const std::size_t tag_name_end = out.size();
  const std::string element = lowered_ascii(text.substr(at + 1, i - at - 1));
  const bool href_loads = href_loads_on(element) ||
                          (element == "link" && link_loads_its_href(text, i, limit, complete));
  // Takes back an attribute that goes, written from `name_at`, with the blanks before it, unless
  // what follows it in the tag (at `next`) would then join what stands before them.
  auto drop_attribute = [&](std::size_t name_at, std::size_t next) {
    std::size_t from = name_at;
    while (from > tag_name_end && is_html_space(out[from - 1])) --from;
    const bool joins =
        next < limit && !is_html_space(text[next]) && text[next] != '>' && text[next] != '/';
    out.resize(joins ? name_at : from);
  };
  while (i < limit && text[i] != '>') {
    if (!is_attribute_name_char(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    const std::size_t name_start = i;
    while (i < limit && is_attribute_name_char(text[i])) ++i;
    const std::string_view name = text.substr(name_start, i - name_start);
    const std::size_t name_at = out.size();
    out.append(name);
    const TagValue read = tag_value(text, i, limit, complete, line_feed);
    const std::size_t j = read.at;
    if (j == npos) continue;
    if (read.end == npos) {
      // A browser reads a value left open in an HTML block on into what follows; its address
      // is what stands at its start. A local one is withheld, and the value closed.
      const std::string_view open = text.substr(j + 1, limit - j - 1);
      if (!complete && is_address_attribute_name(name) && is_local_attribute_value(name, open)) {
        if (loads_its_address(name, href_loads)) {
          drop_attribute(name_at, read.bound);
        } else {
          out.append(text.substr(i, j + 1 - i));
          out.push_back('#');
          out.push_back(text[j]);
        }
        // The value's line goes with it; the lines after it stay, and a browser reads on in
        // them for more of the tag.
        i = read.bound;
        continue;
      }
      out.append(text.substr(i, j - i));
      return j;
    }
    const std::string_view value = range_text(text, {read.begin, read.end});
    if (is_address_attribute_name(name) && is_local_attribute_value(name, value)) {
      if (auto withheld =
              withheld_attribute_value(name, value, read.after > read.end, href_loads)) {
        out.append(text.substr(i, read.begin - i));
        out.append(*withheld);
        out.append(text.substr(read.end, read.after - read.end));
      } else {
        drop_attribute(name_at, read.after);
      }
    } else {
      out.append(text.substr(i, read.after - i));
    }
    i = read.after;
  }
  return i;
}

// Autolinks and raw HTML's address attributes. No escaped "<" is a tag or an autolink; in an HTML
// block a tag cut short is one too. A "(", "[" or ":" after a placeholder, which would make a
// link or a definition of it, is escaped, and so is a "<" before it that would open an autolink
// through it.
std::string withhold_autolinks_and_attributes(std::string_view text, const ReaderMap& map) {
  Searches search(text);
  NextOf line_feed(text, "\n");
  std::string out;
  out.reserve(text.size());
  // The last "<" written as text that a placeholder after it could make an autolink of.
  std::size_t open_lt = npos;
  auto copy = [&](std::string_view chunk) {
    if (open_lt != npos && std::ranges::any_of(chunk, [](char c) {
          return static_cast<unsigned char>(c) <= 0x20 || c == '>' || c == '<';
        })) {
      open_lt = npos;
    }
    out.append(chunk);
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t lt = text.find('<', i);
    copy(text.substr(i, lt - i));
    if (lt == npos) break;
    const bool html_block = in_ranges(map.html, lt);
    if (in_ranges(map.code, lt) || (!html_block && is_escaped(text, lt))) {
      out.push_back('<');
      open_lt = npos;
      i = lt + 1;
      continue;
    }
    bool email = false;
    if (const std::size_t length = autolink_at(text, lt, email); length > 0) {
      const std::string_view inner = text.substr(lt + 1, length - 2);
      const bool local = email || is_local_decoded(inner);
      i = lt + length;
      if (local) {
        // The placeholder holds nothing that ends an autolink.
        if (open_lt != npos) out.insert(open_lt, 1, '\\');
        open_lt = npos;
        out.append(kLocalLinkPlaceholder);
        if (i < text.size() && (text[i] == '(' || text[i] == '[' || text[i] == ':')) {
          out.push_back('\\');
        }
      } else {
        copy(text.substr(lt, length));
      }
      continue;
    }
    const std::size_t limit =
        std::min(html_block ? range_at(map.html, lt)->second : run_end(map, text, lt, line_feed),
                 next_range_after(map.code, lt));
    const std::size_t whole = raw_html_end(text, lt, limit, search);
    // A comment or a declaration, which a browser ends where a reader does: nothing in it is
    // followed, and changing it could end it elsewhere. (A browser ends an instruction or CDATA
    // at its first ">", so what follows that is judged.)
    if (whole != npos && text[lt + 1] == '!' && text[lt + 2] != '[') {
      copy(text.substr(lt, whole - lt));
      i = whole;
      continue;
    }
    std::size_t after = lt;
    if (whole != npos) {
      after = rewrite_tag(text, lt, whole, true, out);
    } else if (html_block) {
      after = rewrite_tag(text, lt, limit, false, out);
    }
    if (after == lt) {
      open_lt = html_block ? npos : out.size();
      out.push_back('<');
      i = lt + 1;
    } else {
      open_lt = npos;
      i = after;
    }
  }
  return out;
}

// Inline links and images, left to right: a "](" with the first ")" after it, its target also
// judged as a reader reads the tail (the link then ending at the reader's ")"). Brackets are
// matched as the cleaned text is copied, openers on a stack: each byte is read once. A placeholder
// followed by "(" reads as a "](" of its own, so that target is judged too. A "](" in code, or
// with code before its first ")", is no link, and a bracket in code opens nothing.
std::string withhold_inline_links(std::string_view text, const ReaderMap& map) {
  NextOf next_close(text, ")");  // a ")" in code may be met again from every "](" before it
  NextOf line_feed(text, "\n");
  std::string out;
  out.reserve(text.size());
  std::vector<std::size_t> open;  // each "[" in `out` not yet closed in the current block
  auto copy = [&](std::size_t from, std::size_t to) {
    const std::string_view chunk = text.substr(from, to - from);
    const std::size_t base = out.size();
    out.append(chunk);
    static constexpr ByteSet kBrackets("[]\n");
    for (std::size_t k = kBrackets.find(chunk); k != npos; k = kBrackets.find(chunk, k + 1)) {
      if (chunk[k] == '\n') {
        if (is_blank_line_break(text, from + k) || in_ranges(map.fences, from + k + 1)) {
          open.clear();
        }
      } else if (in_ranges(map.code, from + k)) {
        continue;
      } else if (chunk[k] == '[') {
        open.push_back(base + k);
      } else if (!open.empty()) {
        open.pop_back();
      }
    }
  };
  std::size_t position = 0;
  auto copy_to = [&](std::size_t to) {
    copy(position, to);
    position = to;
  };
  std::optional<std::size_t> placeholder_at;  // the placeholder that `position` follows
  Ranges written;                             // the placeholders in `out`
  while (true) {
    const std::optional<std::size_t> after = std::exchange(placeholder_at, std::nullopt);
    bool chained = after && position < text.size() && text[position] == '(';
    bool after_placeholder = chained;  // a placeholder of this pass or an earlier one
    std::size_t paren = position;
    if (!chained) {
      const std::size_t bracket = text.find("](", position);
      if (bracket == npos) break;
      if (in_ranges(map.code, bracket)) {
        copy_to(bracket + 1);
        continue;
      }
      paren = bracket + 1;
      after_placeholder = std::ranges::any_of(kPlaceholders, [&](std::string_view placeholder) {
        return text.substr(0, paren).ends_with(placeholder);
      });
    }
    // A reader reads a tail only after an unescaped "]", and a tail that runs into code is none: a
    // reader that read it would have read no code there.
    std::optional<LinkTail> tail;
    if (chained || !is_escaped(text, paren - 1)) {
      tail = link_tail(text, paren, run_end(map, text, paren, line_feed));
    }
    if (tail && tail->end > next_range_after(map.code, paren)) tail.reset();
    const std::size_t close = next_close(paren + 1);
    if (close == npos) break;
    // After a placeholder a "(" that a reader reads as no link's tail is the text's own.
    if (in_ranges(map.code, close) || next_range_after(map.code, paren) < close ||
        (after_placeholder && !tail)) {
      if (!chained) copy_to(paren);
      continue;
    }
    const std::size_t end = tail ? tail->end : close + 1;
    const bool local = is_local_markdown_target(text.substr(paren + 1, close - paren - 1)) ||
                       (tail && is_local_reader_destination(range_text(
                                    text, {tail->destination_begin, tail->destination_end})));
    if (!local) {
      // A kept link's tail is passed over; without one a "](" after the "(" is still judged.
      if (!chained) copy_to(tail ? end : paren);
      continue;
    }
    std::size_t start = 0;
    bool from_open = true;
    if (chained) {
      // The placeholder's own "[": a placeholder never follows an escaping backslash.
      start = *after;
    } else {
      copy(position, paren - 1);  // up to the "]"
      if (open.empty()) {
        start = out.size();
        from_open = false;
      } else {
        start = open.back();
        open.pop_back();
      }
      if (is_escaped(out, start)) --start;
    }
    position = end;
    std::string_view placeholder = kLocalLinkPlaceholder;
    if (from_open && start > 0 && out[start - 1] == '!') {
      --start;
      placeholder = kLocalAttachmentPlaceholder;
    }
    out.resize(start);
    while (!written.empty() && written.back().first >= start) written.pop_back();
    placeholder_at = out.size();
    out.append(placeholder);
    written.emplace_back(*placeholder_at, out.size());
  }
  out.append(text.substr(position));
  return keep_placeholders_from_defining(std::move(out), written);
}

// Whether a quote before `after` closes the quotes that a local path stands in: no more of a
// path follows it (a letter, a digit, "/", "\" or "%").
bool closes_quoted_path(std::string_view text, std::size_t after) {
  if (after >= text.size()) return true;
  const char c = text[after];
  return !is_ascii_alnum(c) && c != '/' && c != '\\' && c != '%';
}

}  // namespace

std::string redact_internal_references_for_share(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const ReaderMap map = reader_map(text);
  // A reference stands within one block: its "]]" is looked for up to its block's end, not a
  // thousand lines on in unrelated code.
  std::size_t block_from = npos;
  std::size_t block_to = 0;
  auto end_of_block = [&](std::size_t at) {
    if (at < block_from || at >= block_to) {
      block_from = at;
      block_to = block_end(map, text, at);
    }
    return block_to;
  };
  std::size_t copied = 0;
  Ranges written;  // the placeholders in `out`
  ReadBracket first = next_bracket(text, '[', 0);
  while (first.end != npos) {
    const ReadBracket second = next_bracket(text, '[', first.end);
    if (second.begin != first.end) {
      first = second;
      continue;
    }
    const std::size_t limit = end_of_block(first.end - 1);
    const std::optional<std::size_t> close = reference_close(text, second.end, limit);
    if (!close) {
      // Nor does a later "[[" of the same block close before its end.
      first = next_bracket(text, '[', std::max(limit, second.end));
      continue;
    }
    out.append(text.substr(copied, first.begin - copied));
    written.emplace_back(out.size(), out.size() + kInternalReferencePlaceholder.size());
    out.append(kInternalReferencePlaceholder);
    copied = *close;
    first = next_bracket(text, '[', copied);
  }
  out.append(text.substr(copied));
  return keep_placeholders_from_defining(std::move(out), written);
}

std::string redact_local_paths_for_share(std::string_view input) {
  static constexpr std::string_view kPrefixes[] = {"file://", "kez-orbel://", "attachment://"};
  std::string text(input);
  for (std::string_view prefix : kPrefixes) {
    // One scan per prefix, from one "://" (rare in text) to the next: the placeholder holds no
    // prefix, and nothing before a match joins one.
    const std::size_t lead = prefix.size() - 3;  // the prefix's bytes before its "://"
    const bool backticks = text.contains('`');   // else there is no code span
    std::optional<Ranges> code;                  // the text's code, read once a prefix is found
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = text.find("://", lead); at != npos; at = text.find("://", at + 1)) {
      const std::size_t i = at - lead;
      if (i < copied || !starts_with_ignoring_case(text, i, prefix)) continue;
      // Taken along, an attribute's closing quote would leave the value open to the page's end,
      // a code span's closing backtick the backticks after it paired anew.
      const char quote = i > 0 && (text[i - 1] == '"' || text[i - 1] == '\'') ? text[i - 1] : 0;
      // An attribute's value: "=" before its quote, blanks between allowed.
      const std::size_t before = quote != 0 && i > 1 ? text.find_last_not_of(" \t", i - 2) : npos;
      const char value_quote = before != npos && text[before] == '=' ? quote : 0;
      std::size_t limit = text.size();
      if (backticks) {
        if (!code) code = reader_map(text).code;
        if (const auto* span = range_at(*code, i)) limit = span->second;
      }
      std::size_t end = i + prefix.size();
      while (end < limit) {
        const char c = text[end];
        if (c == ')' || c == '>' || c == ']' || (value_quote != 0 && c == value_quote) ||
            (quote != 0 && c == quote && closes_quoted_path(text, end + 1)) ||
            white_space_at(text, end) > 0) {
          break;
        }
        ++end;
      }
      if (out.empty()) out.reserve(text.size());
      out.append(text, copied, i - copied);
      out.append(kLocalPathPlaceholder);
      copied = end;
      at = end - 1;  // past the span: `end` is after this "://"
    }
    if (copied == 0) continue;  // the prefix does not occur
    out.append(text, copied);
    text = std::move(out);
  }
  return text;
}

std::string sanitize_share_markdown_links(std::string_view text) {
  // What a pass withholds can change how a reader parts the text after it (a backtick taken away
  // pairs others anew): the passes rerun while the text changes, a few times at most.
  std::string out(text);
  ReaderMap map = reader_map(out);
  auto step = [&](std::string next) {
    if (next == out) return false;
    out = std::move(next);
    map = reader_map(out);
    return true;
  };
  for (int round = 0; round < 4; ++round) {
    bool changed = step(withhold_inline_links(out, map));
    changed = step(withhold_reference_definitions(out, map)) || changed;
    changed = step(withhold_autolinks_and_attributes(out, map)) || changed;
    // Without a backtick or a "<" there is no code, raw HTML or autolink whose reading a
    // change could move.
    if (!changed || (!out.contains('`') && !out.contains('<'))) break;
  }
  return out;
}

}  // namespace orbel::desktop::sharing
