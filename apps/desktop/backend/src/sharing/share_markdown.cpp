#include "sharing/share_markdown.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "orbel/core/base/text.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "orbel/net/url.hpp"
#include "sharing/share_reader_check.hpp"

namespace orbel::desktop::sharing {
namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_case(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower_ascii(text[at + i]) != prefix[i]) return false;
  }
  return true;
}

// The White_Space scalar at `at`, as its byte length; 0 when there is none.
std::size_t white_space_at(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) return byte == ' ' || (byte >= '\t' && byte <= '\r') ? 1 : 0;
  auto decoded = core::decode_utf8_at(text, at);
  return decoded && core::is_white_space(decoded->scalar) ? decoded->length : 0;
}

bool is_ascii_punctuation(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 0x21 && u <= 0x2F) || (u >= 0x3A && u <= 0x40) || (u >= 0x5B && u <= 0x60) ||
         (u >= 0x7B && u <= 0x7E);
}

// Whether the byte at `at` is escaped: an odd run of backslashes stands just before it.
bool is_escaped(std::string_view text, std::size_t at) {
  std::size_t run = 0;
  while (run < at && text[at - run - 1] == '\\') ++run;
  return run % 2 == 1;
}

// The text as a reader takes it: each backslash before ASCII punctuation dropped.
std::string unescape_punctuation(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && is_ascii_punctuation(text[i + 1])) ++i;
    out.push_back(text[i]);
  }
  return out;
}

bool is_blank(std::string_view line) {
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t ws = white_space_at(line, i);
    if (ws == 0) return false;
    i += ws;
  }
  return true;
}

bool is_blank_line_break(std::string_view text, std::size_t newline) {
  // A line feed whose next line is blank: the block ends there.
  std::size_t i = newline + 1;
  while (i < text.size() && text[i] != '\n') {
    const std::size_t ws = white_space_at(text, i);
    if (ws == 0) return false;
    i += ws;
  }
  return true;
}

// --- code, where the renderer escapes nothing ---------------------------------------------------

// The content of code spans and fenced code blocks, as [begin, end) in text order.
using CodeRanges = std::vector<std::pair<std::size_t, std::size_t>>;

bool in_code(const CodeRanges& code, std::size_t at) {
  auto after = std::upper_bound(code.begin(), code.end(), at,
                                [](std::size_t k, const auto& range) { return k < range.first; });
  return after != code.begin() && at < std::prev(after)->second;
}

struct Fence {
  char marker;
  std::size_t length;
};

// The fence a line opens: three or more "`" or "~" behind up to three spaces, a backtick
// fence's info string without a backtick.
std::optional<Fence> opening_fence(std::string_view line) {
  std::size_t i = 0;
  while (i < 3 && i < line.size() && line[i] == ' ') ++i;
  if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return std::nullopt;
  const char marker = line[i];
  std::size_t end = i;
  while (end < line.size() && line[end] == marker) ++end;
  if (end - i < 3) return std::nullopt;
  if (marker == '`' && line.find('`', end) != std::string_view::npos) return std::nullopt;
  return Fence{marker, end - i};
}

bool closes_fence(std::string_view line, const Fence& fence) {
  std::size_t i = 0;
  while (i < 3 && i < line.size() && line[i] == ' ') ++i;
  std::size_t end = i;
  while (end < line.size() && line[end] == fence.marker) ++end;
  return end - i >= fence.length && is_blank(line.substr(end));
}

// The code spans of the block `text.substr(begin, end - begin)`: a backtick run opens one that
// the next run of the same length closes, else it is text. A backslash before an opener takes
// its first backtick; inside a span a backslash is the code's own, so a closer's is not.
void add_code_spans(std::string_view text, std::size_t begin, std::size_t end, CodeRanges& code) {
  const std::string_view block = text.substr(begin, end - begin);
  struct Run {
    std::size_t at;
    std::size_t length;
  };
  std::vector<Run> runs;
  for (std::size_t i = block.find('`'); i != std::string_view::npos; i = block.find('`', i)) {
    const std::size_t run = i;
    while (i < block.size() && block[i] == '`') ++i;
    runs.push_back({begin + run, i - run});
  }
  if (runs.size() < 2) return;
  // (length, index) in order: the next run of a length after a given one, found by search.
  std::vector<std::pair<std::size_t, std::size_t>> by_length;
  by_length.reserve(runs.size());
  for (std::size_t k = 0; k < runs.size(); ++k) by_length.emplace_back(runs[k].length, k);
  std::sort(by_length.begin(), by_length.end());
  for (std::size_t k = 0; k < runs.size();) {
    std::size_t at = runs[k].at;
    std::size_t length = runs[k].length;
    if (is_escaped(text, at)) {
      ++at;
      --length;
    }
    const auto closer = std::lower_bound(by_length.begin(), by_length.end(),
                                         std::pair<std::size_t, std::size_t>{length, k + 1});
    if (length == 0 || closer == by_length.end() || closer->first != length) {
      ++k;
      continue;
    }
    code.emplace_back(at + length, runs[closer->second].at);
    k = closer->second + 1;
  }
}

CodeRanges code_ranges(std::string_view text) {
  CodeRanges code;
  std::optional<Fence> fence;
  std::size_t fenced_from = 0;
  std::size_t block = std::string_view::npos;  // where the current block of text began
  auto end_block = [&](std::size_t at) {
    if (block != std::string_view::npos) add_code_spans(text, block, at, code);
    block = std::string_view::npos;
  };
  for (std::size_t line = 0;;) {
    std::size_t line_end = text.find('\n', line);
    if (line_end == std::string_view::npos) line_end = text.size();
    const std::string_view content = text.substr(line, line_end - line);
    if (fence) {
      if (closes_fence(content, *fence)) {
        code.emplace_back(fenced_from, line);
        fence.reset();
      }
    } else if (auto opened = opening_fence(content)) {
      end_block(line);
      fence = opened;
      fenced_from = std::min(line_end + 1, text.size());
    } else if (is_blank(content)) {
      end_block(line);
    } else if (block == std::string_view::npos) {
      block = line;
    }
    if (line_end == text.size()) break;
    line = line_end + 1;
  }
  if (fence) code.emplace_back(fenced_from, text.size());  // an open fence runs to the end
  end_block(text.size());
  return code;
}

// --- internal references ------------------------------------------------------------------------

// The bracket `bracket` ("[" or "]") at or after `from`, as a reader takes it: where its
// character begins (at the backslash when it is escaped) and whether it is escaped. In code a
// backslash is the code's own: a bracket there is only itself.
struct ReadBracket {
  std::size_t begin = std::string_view::npos;
  std::size_t end = std::string_view::npos;
  bool escaped = false;
};

ReadBracket next_bracket(std::string_view text, const CodeRanges& code, char bracket,
                         std::size_t from) {
  const std::size_t at = text.find(bracket, from);
  if (at == std::string_view::npos) return {};
  const bool escaped = !in_code(code, at) && is_escaped(text, at);
  return {escaped ? at - 1 : at, at + 1, escaped};
}

// The end of the "]]" that closes an internal reference whose "[[" ends at `from`; none when
// there is none. A reader takes "\]" as "]", so "]]", "\]]", "]\]" and "\]\]" all close, and in
// code only "]]". But where the renderer escapes nothing outside code (addresses, math, a
// block's own source) a backslash is the text's own: a bare "]" followed by "\]" may be such
// text and no close. It closes only when no other close follows, and then the last one does, so
// that the reference is never cut short.
std::optional<std::size_t> reference_close(std::string_view text, const CodeRanges& code,
                                           std::size_t from) {
  std::optional<std::size_t> last_unsure;
  ReadBracket previous = next_bracket(text, code, ']', from);
  while (previous.end != std::string_view::npos) {
    const ReadBracket next = next_bracket(text, code, ']', previous.end);
    if (next.begin == previous.end) {
      if (previous.escaped || !next.escaped) return next.end;
      last_unsure = next.end;
    }
    previous = next;
  }
  return last_unsure;
}

// The first run of non-White_Space characters of `text`, with "<" and ">" stripped from both
// ends.
std::string_view link_target(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t ws = white_space_at(text, start);
    if (ws == 0) break;
    start += ws;
  }
  std::size_t end = start;
  while (end < text.size() && white_space_at(text, end) == 0) {
    if (static_cast<unsigned char>(text[end]) < 0x80) {
      ++end;
      continue;
    }
    auto decoded = core::decode_utf8_at(text, end);
    end += decoded ? decoded->length : 1;
  }
  std::string_view target = text.substr(start, end - start);
  while (!target.empty() && (target.front() == '<' || target.front() == '>')) {
    target.remove_prefix(1);
  }
  while (!target.empty() && (target.back() == '<' || target.back() == '>')) target.remove_suffix(1);
  return target;
}

bool is_local(std::string_view target) {
  return classify_share_link(target) == ShareLinkClass::Local;
}

bool in_ipv4_ranges(std::uint32_t a) {
  struct Range {
    std::uint32_t base;
    int bits;
  };
  static constexpr Range kLocal[] = {
      {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
      {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC0A80000, 16},
      {0xC6120000, 15}, {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 4},
  };
  if (a == 0 || a == 0xFFFFFFFF) return true;
  for (const Range& range : kLocal) {
    const std::uint32_t mask = 0xFFFFFFFFu << (32 - range.bits);
    if ((a & mask) == range.base) return true;
  }
  return false;
}

bool is_local_ipv6(std::string_view bracketed) {
  if (bracketed.size() < 2) return true;
  const std::string inner(bracketed.substr(1, bracketed.size() - 2));
  std::array<unsigned char, 16> b{};
  if (inet_pton(AF_INET6, inner.c_str(), b.data()) != 1) return true;
  bool zero_prefix = true;
  for (int i = 0; i < 10; ++i) zero_prefix = zero_prefix && b[i] == 0;
  if (zero_prefix && b[10] == 0xFF && b[11] == 0xFF) {
    const std::uint32_t v4 = (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
                             (std::uint32_t{b[14]} << 8) | std::uint32_t{b[15]};
    return in_ipv4_ranges(v4);
  }
  bool unspecified_or_loopback = true;
  for (int i = 0; i < 15; ++i) unspecified_or_loopback = unspecified_or_loopback && b[i] == 0;
  if (unspecified_or_loopback && b[15] <= 1) return true;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
  return b[0] == 0xFF;                                     // ff00::/8
}

// --- character references ---------------------------------------------------------------------

// The named references whose characters the URL parser may read as ASCII: the character
// itself, or what UTS #46 maps it to (letter-like and mathematical letters, ligatures,
// superscripts, "™", "№"), or nothing (the soft hyphen, zero-width characters); and those whose
// characters it refuses in a host (spaces, spacing accents, direction and joining marks, among
// others), which leave the decoded address unparsable. Every other named reference of HTML
// stands for characters that stay outside ASCII in a host, where they make an international
// label: that adds no dot and no user name, is no number, and ends in neither .local nor
// .localhost, so it cannot make a public host local. (Taken from HTML's whole table by parsing
// each reference's characters inside a host with net::parse_url.) Sorted by name; the names
// without ";" are the legacy ones a browser reads without it.
struct NamedReference {
  std::string_view name;
  std::string_view text;
};

// clang-format off
constexpr NamedReference kNamedReferences[] = {
    {"AMP", "&"}, {"AMP;", "&"}, {"Afr;", "\U0001D504"}, {"Aopf;", "\U0001D538"},
    {"ApplyFunction;", "\u2061"}, {"Ascr;", "\U0001D49C"}, {"Bernoullis;", "\u212C"},
    {"Bfr;", "\U0001D505"}, {"Bopf;", "\U0001D539"}, {"Breve;", "\u02D8"}, {"Bscr;", "\u212C"},
    {"CapitalDifferentialD;", "\u2145"}, {"Cayleys;", "\u212D"}, {"Cedilla;", "\u00B8"},
    {"Cfr;", "\u212D"}, {"Colone;", "\u2A74"}, {"Copf;", "\u2102"}, {"Cscr;", "\U0001D49E"},
    {"DD;", "\u2145"}, {"Dfr;", "\U0001D507"}, {"DiacriticalAcute;", "\u00B4"},
    {"DiacriticalDot;", "\u02D9"}, {"DiacriticalDoubleAcute;", "\u02DD"},
    {"DiacriticalGrave;", "`"}, {"DiacriticalTilde;", "\u02DC"}, {"DifferentialD;", "\u2146"},
    {"Dopf;", "\U0001D53B"}, {"Dot;", "\u00A8"}, {"DoubleDot;", "\u00A8"}, {"Dscr;", "\U0001D49F"},
    {"Efr;", "\U0001D508"}, {"Eopf;", "\U0001D53C"}, {"Equal;", "\u2A75"}, {"Escr;", "\u2130"},
    {"ExponentialE;", "\u2147"}, {"Ffr;", "\U0001D509"}, {"Fopf;", "\U0001D53D"},
    {"Fouriertrf;", "\u2131"}, {"Fscr;", "\u2131"}, {"GT", ">"}, {"GT;", ">"},
    {"Gfr;", "\U0001D50A"}, {"Gopf;", "\U0001D53E"}, {"Gscr;", "\U0001D4A2"}, {"Hat;", "^"},
    {"Hfr;", "\u210C"}, {"HilbertSpace;", "\u210B"}, {"Hopf;", "\u210D"}, {"Hscr;", "\u210B"},
    {"IJlig;", "\u0132"}, {"Ifr;", "\u2111"}, {"Im;", "\u2111"}, {"ImaginaryI;", "\u2148"},
    {"InvisibleComma;", "\u2063"}, {"InvisibleTimes;", "\u2062"}, {"Iopf;", "\U0001D540"},
    {"Iscr;", "\u2110"}, {"Jfr;", "\U0001D50D"}, {"Jopf;", "\U0001D541"}, {"Jscr;", "\U0001D4A5"},
    {"Kfr;", "\U0001D50E"}, {"Kopf;", "\U0001D542"}, {"Kscr;", "\U0001D4A6"}, {"LT", "<"},
    {"LT;", "<"}, {"Laplacetrf;", "\u2112"}, {"Lfr;", "\U0001D50F"}, {"Lopf;", "\U0001D543"},
    {"Lscr;", "\u2112"}, {"MediumSpace;", "\u205F"}, {"Mellintrf;", "\u2133"},
    {"Mfr;", "\U0001D510"}, {"Mopf;", "\U0001D544"}, {"Mscr;", "\u2133"},
    {"NegativeMediumSpace;", "\u200B"}, {"NegativeThickSpace;", "\u200B"},
    {"NegativeThinSpace;", "\u200B"}, {"NegativeVeryThinSpace;", "\u200B"}, {"NewLine;", "\n"},
    {"Nfr;", "\U0001D511"}, {"NoBreak;", "\u2060"}, {"NonBreakingSpace;", "\u00A0"},
    {"Nopf;", "\u2115"}, {"Nscr;", "\U0001D4A9"}, {"Ofr;", "\U0001D512"}, {"Oopf;", "\U0001D546"},
    {"Oscr;", "\U0001D4AA"}, {"OverBar;", "\u203E"}, {"Pfr;", "\U0001D513"},
    {"Poincareplane;", "\u210C"}, {"Popf;", "\u2119"}, {"Pscr;", "\U0001D4AB"}, {"QUOT", "\""},
    {"QUOT;", "\""}, {"Qfr;", "\U0001D514"}, {"Qopf;", "\u211A"}, {"Qscr;", "\U0001D4AC"},
    {"Re;", "\u211C"}, {"Rfr;", "\u211C"}, {"Ropf;", "\u211D"}, {"Rscr;", "\u211B"},
    {"Sfr;", "\U0001D516"}, {"Sopf;", "\U0001D54A"}, {"Sscr;", "\U0001D4AE"}, {"TRADE;", "\u2122"},
    {"Tab;", "\t"}, {"Tfr;", "\U0001D517"}, {"ThickSpace;", "\u205F\u200A"},
    {"ThinSpace;", "\u2009"}, {"Topf;", "\U0001D54B"}, {"Tscr;", "\U0001D4AF"},
    {"Ufr;", "\U0001D518"}, {"UnderBar;", "_"}, {"Uopf;", "\U0001D54C"}, {"Uscr;", "\U0001D4B0"},
    {"VerticalLine;", "|"}, {"VeryThinSpace;", "\u200A"}, {"Vfr;", "\U0001D519"},
    {"Vopf;", "\U0001D54D"}, {"Vscr;", "\U0001D4B1"}, {"Wfr;", "\U0001D51A"},
    {"Wopf;", "\U0001D54E"}, {"Wscr;", "\U0001D4B2"}, {"Xfr;", "\U0001D51B"},
    {"Xopf;", "\U0001D54F"}, {"Xscr;", "\U0001D4B3"}, {"Yfr;", "\U0001D51C"},
    {"Yopf;", "\U0001D550"}, {"Yscr;", "\U0001D4B4"}, {"ZeroWidthSpace;", "\u200B"},
    {"Zfr;", "\u2128"}, {"Zopf;", "\u2124"}, {"Zscr;", "\U0001D4B5"}, {"acute", "\u00B4"},
    {"acute;", "\u00B4"}, {"af;", "\u2061"}, {"afr;", "\U0001D51E"}, {"alefsym;", "\u2135"},
    {"aleph;", "\u2135"}, {"amp", "&"}, {"amp;", "&"}, {"aopf;", "\U0001D552"}, {"apos;", "'"},
    {"ascr;", "\U0001D4B6"}, {"ast;", "*"}, {"bernou;", "\u212C"}, {"beth;", "\u2136"},
    {"bfr;", "\U0001D51F"}, {"bne;", "=\u20E5"}, {"bopf;", "\U0001D553"}, {"breve;", "\u02D8"},
    {"bscr;", "\U0001D4B7"}, {"bsol;", "\\"}, {"cedil", "\u00B8"}, {"cedil;", "\u00B8"},
    {"cfr;", "\U0001D520"}, {"circledS;", "\u24C8"}, {"colon;", ":"}, {"comma;", ","},
    {"commat;", "@"}, {"complexes;", "\u2102"}, {"copf;", "\U0001D554"}, {"cscr;", "\U0001D4B8"},
    {"daleth;", "\u2138"}, {"dblac;", "\u02DD"}, {"dd;", "\u2146"}, {"dfr;", "\U0001D521"},
    {"die;", "\u00A8"}, {"dollar;", "$"}, {"dopf;", "\U0001D555"}, {"dot;", "\u02D9"},
    {"dscr;", "\U0001D4B9"}, {"ee;", "\u2147"}, {"efr;", "\U0001D522"}, {"ell;", "\u2113"},
    {"emsp13;", "\u2004"}, {"emsp14;", "\u2005"}, {"emsp;", "\u2003"}, {"ensp;", "\u2002"},
    {"eopf;", "\U0001D556"}, {"equals;", "="}, {"escr;", "\u212F"}, {"excl;", "!"},
    {"expectation;", "\u2130"}, {"exponentiale;", "\u2147"}, {"ffilig;", "\uFB03"},
    {"fflig;", "\uFB00"}, {"ffllig;", "\uFB04"}, {"ffr;", "\U0001D523"}, {"filig;", "\uFB01"},
    {"fjlig;", "fj"}, {"fllig;", "\uFB02"}, {"fopf;", "\U0001D557"}, {"fscr;", "\U0001D4BB"},
    {"gfr;", "\U0001D524"}, {"gimel;", "\u2137"}, {"gopf;", "\U0001D558"}, {"grave;", "`"},
    {"gscr;", "\u210A"}, {"gt", ">"}, {"gt;", ">"}, {"hairsp;", "\u200A"}, {"hamilt;", "\u210B"},
    {"hellip;", "\u2026"}, {"hfr;", "\U0001D525"}, {"hopf;", "\U0001D559"}, {"hscr;", "\U0001D4BD"},
    {"ic;", "\u2063"}, {"ifr;", "\U0001D526"}, {"ii;", "\u2148"}, {"ijlig;", "\u0133"},
    {"image;", "\u2111"}, {"imagline;", "\u2110"}, {"imagpart;", "\u2111"}, {"incare;", "\u2105"},
    {"integers;", "\u2124"}, {"iopf;", "\U0001D55A"}, {"iscr;", "\U0001D4BE"}, {"it;", "\u2062"},
    {"jfr;", "\U0001D527"}, {"jopf;", "\U0001D55B"}, {"jscr;", "\U0001D4BF"},
    {"kfr;", "\U0001D528"}, {"kopf;", "\U0001D55C"}, {"kscr;", "\U0001D4C0"}, {"lagran;", "\u2112"},
    {"lbrace;", "{"}, {"lbrack;", "["}, {"lcub;", "{"}, {"lfr;", "\U0001D529"},
    {"lopf;", "\U0001D55D"}, {"lowbar;", "_"}, {"lpar;", "("}, {"lrm;", "\u200E"},
    {"lscr;", "\U0001D4C1"}, {"lsqb;", "["}, {"lt", "<"}, {"lt;", "<"}, {"macr", "\u00AF"},
    {"macr;", "\u00AF"}, {"mfr;", "\U0001D52A"}, {"midast;", "*"}, {"mldr;", "\u2026"},
    {"mopf;", "\U0001D55E"}, {"mscr;", "\U0001D4C2"}, {"naturals;", "\u2115"}, {"nbsp", "\u00A0"},
    {"nbsp;", "\u00A0"}, {"nfr;", "\U0001D52B"}, {"nldr;", "\u2025"}, {"nopf;", "\U0001D55F"},
    {"nscr;", "\U0001D4C3"}, {"num;", "#"}, {"numero;", "\u2116"}, {"numsp;", "\u2007"},
    {"nvgt;", ">\u20D2"}, {"nvlt;", "<\u20D2"}, {"oS;", "\u24C8"}, {"ofr;", "\U0001D52C"},
    {"ogon;", "\u02DB"}, {"oline;", "\u203E"}, {"oopf;", "\U0001D560"}, {"order;", "\u2134"},
    {"orderof;", "\u2134"}, {"ordf", "\u00AA"}, {"ordf;", "\u00AA"}, {"ordm", "\u00BA"},
    {"ordm;", "\u00BA"}, {"oscr;", "\u2134"}, {"percnt;", "%"}, {"period;", "."},
    {"pfr;", "\U0001D52D"}, {"phmmat;", "\u2133"}, {"planckh;", "\u210E"}, {"plus;", "+"},
    {"popf;", "\U0001D561"}, {"primes;", "\u2119"}, {"pscr;", "\U0001D4C5"}, {"puncsp;", "\u2008"},
    {"qfr;", "\U0001D52E"}, {"qopf;", "\U0001D562"}, {"qscr;", "\U0001D4C6"},
    {"quaternions;", "\u210D"}, {"quest;", "?"}, {"quot", "\""}, {"quot;", "\""},
    {"rationals;", "\u211A"}, {"rbrace;", "}"}, {"rbrack;", "]"}, {"rcub;", "}"},
    {"real;", "\u211C"}, {"realine;", "\u211B"}, {"realpart;", "\u211C"}, {"reals;", "\u211D"},
    {"rfr;", "\U0001D52F"}, {"ring;", "\u02DA"}, {"rlm;", "\u200F"}, {"ropf;", "\U0001D563"},
    {"rpar;", ")"}, {"rscr;", "\U0001D4C7"}, {"rsqb;", "]"}, {"semi;", ";"}, {"sfr;", "\U0001D530"},
    {"shy", "\u00AD"}, {"shy;", "\u00AD"}, {"sol;", "/"}, {"sopf;", "\U0001D564"},
    {"sscr;", "\U0001D4C8"}, {"strns;", "\u00AF"}, {"sup1", "\u00B9"}, {"sup1;", "\u00B9"},
    {"sup2", "\u00B2"}, {"sup2;", "\u00B2"}, {"sup3", "\u00B3"}, {"sup3;", "\u00B3"},
    {"tfr;", "\U0001D531"}, {"thinsp;", "\u2009"}, {"tilde;", "\u02DC"}, {"topf;", "\U0001D565"},
    {"trade;", "\u2122"}, {"tscr;", "\U0001D4C9"}, {"ufr;", "\U0001D532"}, {"uml", "\u00A8"},
    {"uml;", "\u00A8"}, {"uopf;", "\U0001D566"}, {"uscr;", "\U0001D4CA"}, {"verbar;", "|"},
    {"vert;", "|"}, {"vfr;", "\U0001D533"}, {"vopf;", "\U0001D567"}, {"vscr;", "\U0001D4CB"},
    {"wfr;", "\U0001D534"}, {"wopf;", "\U0001D568"}, {"wscr;", "\U0001D4CC"},
    {"xfr;", "\U0001D535"}, {"xopf;", "\U0001D569"}, {"xscr;", "\U0001D4CD"},
    {"yfr;", "\U0001D536"}, {"yopf;", "\U0001D56A"}, {"yscr;", "\U0001D4CE"}, {"zeetrf;", "\u2128"},
    {"zfr;", "\U0001D537"}, {"zopf;", "\U0001D56B"}, {"zscr;", "\U0001D4CF"}, {"zwj;", "\u200D"},
    {"zwnj;", "\u200C"}
};
// clang-format on
constexpr std::size_t kLongestReferenceName = 23;

static_assert(std::is_sorted(std::begin(kNamedReferences), std::end(kNamedReferences),
                             [](const NamedReference& a, const NamedReference& b) {
                               return a.name < b.name;
                             }));

// What a browser reads for the numeric references 0x80 to 0x9F: the windows-1252 character;
// 0 where the number stands for itself.
constexpr char32_t kC1Replacements[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return lower_ascii(c) - 'a' + 10;
}

// The numeric reference whose "&#" is at `at`, appended to `out` as a browser reads it: decimal
// or hexadecimal digits, the ";" optional; 0, a surrogate or a number past U+10FFFF reads as
// U+FFFD, and 0x80 to 0x9F as windows-1252. The index after it, or `at` when no digit follows.
std::size_t append_numeric_reference(std::string_view text, std::size_t at, std::string& out) {
  std::size_t i = at + 2;
  const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
  if (hex) ++i;
  const std::size_t digits = i;
  char32_t number = 0;
  for (; i < text.size() && (hex ? is_hex_digit(text[i]) : text[i] >= '0' && text[i] <= '9'); ++i) {
    // Past U+10FFFF the value no longer matters: it reads as U+FFFD.
    if (number <= 0x10FFFF) {
      number = number * (hex ? 16 : 10) +
               static_cast<char32_t>(hex ? hex_value(text[i]) : text[i] - '0');
    }
  }
  if (i == digits) return at;
  if (i < text.size() && text[i] == ';') ++i;
  if (number == 0 || number > 0x10FFFF || (number >= 0xD800 && number <= 0xDFFF)) {
    number = 0xFFFD;
  } else if (number >= 0x80 && number <= 0x9F && kC1Replacements[number - 0x80] != 0) {
    number = kC1Replacements[number - 0x80];
  }
  core::append_utf8(out, number);
  return i;
}

// The longest name of the table that the text after the "&" at `at` begins with.
const NamedReference* named_reference_at(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at + 1, kLongestReferenceName);
  for (std::size_t length = rest.size(); length > 0; --length) {
    const std::string_view name = rest.substr(0, length);
    const auto* found = std::lower_bound(
        std::begin(kNamedReferences), std::end(kNamedReferences), name,
        [](const NamedReference& reference, std::string_view key) { return reference.name < key; });
    if (found != std::end(kNamedReferences) && found->name == name) return found;
  }
  return nullptr;
}

// An attribute value as a browser reads it: numeric references, and the named references of
// the table, decoded. A name read without its ";" and followed by "=" or a letter or digit stays
// as written, as a browser leaves it in an attribute.
std::string decode_character_references(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(i, amp - i));
    i = amp + 1;
    if (amp + 1 < text.size() && text[amp + 1] == '#') {
      const std::size_t after = append_numeric_reference(text, amp, out);
      if (after != amp) {
        i = after;
        continue;
      }
    } else if (const NamedReference* reference = named_reference_at(text, amp)) {
      const std::size_t after = amp + 1 + reference->name.size();
      const bool held = reference->name.back() != ';' && after < text.size() &&
                        (text[after] == '=' || is_ascii_alnum(text[after]));
      if (!held) {
        out.append(reference->text);
        i = after;
        continue;
      }
    }
    out.push_back('&');
  }
  out.append(text.substr(i));
  return out;
}

// A domain without a final dot: local when it has no dot (localhost itself) or ends in .local
// or .localhost.
bool is_local_domain(std::string_view host) {
  return host.find('.') == std::string_view::npos || host.ends_with(".localhost") ||
         host.ends_with(".local");
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The answer for the plainest targets, without the URL parser, which costs far more per link:
// "http://" or "https://", a host of lower-case letters, digits, dots and hyphens (every label
// 1 to 63 of them, none "xn--"), an optional port of at most 65535, then nothing or the path,
// query or fragment. For these the parser's host is the text itself: a dotted address of four
// decimal parts without leading zeros, or a domain when the last label is no number. Every
// other target, a number in any other form included, is left to the parser; nothing here
// answers otherwise than it would.
std::optional<ShareLinkClass> classify_plain_link(std::string_view target) {
  std::size_t i = 0;
  if (target.starts_with("http://")) {
    i = 7;
  } else if (target.starts_with("https://")) {
    i = 8;
  } else {
    return std::nullopt;
  }
  const std::size_t host_start = i;
  while (i < target.size() && ((target[i] >= 'a' && target[i] <= 'z') || is_digit(target[i]) ||
                               target[i] == '.' || target[i] == '-')) {
    ++i;
  }
  const std::string_view host = target.substr(host_start, i - host_start);
  if (host.empty() || host.size() > 253) return std::nullopt;
  if (i < target.size() && target[i] == ':') {
    const std::size_t port = ++i;
    std::uint32_t value = 0;
    while (i < target.size() && is_digit(target[i]) && i - port < 5) {
      value = value * 10 + static_cast<std::uint32_t>(target[i++] - '0');
    }
    if (i == port || value > 65535) return std::nullopt;
  }
  if (i < target.size() && target[i] != '/' && target[i] != '?' && target[i] != '#') {
    return std::nullopt;
  }
  std::array<std::uint32_t, 4> parts{};
  std::size_t labels = 0;
  bool decimal = true;  // every label so far a decimal part of an address
  std::string_view last;
  for (std::size_t start = 0; start <= host.size();) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    last = host.substr(start, dot - start);
    if (last.empty() || last.size() > 63 || last.starts_with("xn--")) return std::nullopt;
    const bool part = last.size() <= 3 && (last.size() == 1 || last.front() != '0') &&
                      std::all_of(last.begin(), last.end(), is_digit);
    if (part && labels < 4) {
      std::uint32_t value = 0;
      for (const char c : last) value = value * 10 + static_cast<std::uint32_t>(c - '0');
      parts[labels] = value;
      decimal = decimal && value <= 255;
    } else {
      decimal = false;
    }
    ++labels;
    start = dot + 1;
  }
  if (decimal && labels == 4) {
    const std::uint32_t address = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
    return in_ipv4_ranges(address) ? ShareLinkClass::Local : ShareLinkClass::Public;
  }
  // A last label of digits, or "0x" and hex digits, makes the parser read the host as a number.
  if (std::all_of(last.begin(), last.end(), is_digit) || last.starts_with("0x")) {
    return std::nullopt;
  }
  return is_local_domain(host) ? ShareLinkClass::Local : ShareLinkClass::Public;
}

// --- the forms of a link target beyond the inline one ------------------------------------------

// Whether a Markdown link target is local: `between` is what stands between "](" and ")", or
// after a definition's ":". The renderer may have escaped characters of it ("\_", "\*"), and a
// reader decodes character references in it ("&#x2F;"), so it is judged as written, with the
// escapes read and with the references decoded: local when any of them is.
bool is_local_markdown_target(std::string_view between) {
  std::string_view target = link_target(between);
  if (is_local(target)) return true;
  std::string read;
  if (between.find('\\') != std::string_view::npos) {
    read = unescape_punctuation(between);
    target = link_target(read);
    if (is_local(target)) return true;
  }
  return target.find('&') != std::string_view::npos &&
         is_local(decode_character_references(target));
}

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// Where a line's own text begins behind the container markers the renderer and a reader put
// before it: indentation, quote markers, list bullets and numbers, and a task box behind a list
// marker ("> ", "  - ", "3. ", "- [ ] ").
std::size_t after_container_markers(std::string_view text, std::size_t at, std::size_t end) {
  std::size_t i = at;
  bool after_list_marker = false;
  while (true) {
    while (i < end && is_space_or_tab(text[i])) ++i;
    if (i >= end) return i;
    const char c = text[i];
    if (c == '>') {
      ++i;
      after_list_marker = false;
      continue;
    }
    if ((c == '-' || c == '+' || c == '*') && i + 1 < end && is_space_or_tab(text[i + 1])) {
      ++i;
      after_list_marker = true;
      continue;
    }
    std::size_t digits = i;
    while (digits < end && digits - i < 9 && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits > i && digits + 1 < end && (text[digits] == '.' || text[digits] == ')') &&
        is_space_or_tab(text[digits + 1])) {
      i = digits + 1;
      after_list_marker = true;
      continue;
    }
    if (after_list_marker && c == '[' && i + 3 < end &&
        (text[i + 1] == ' ' || text[i + 1] == 'x' || text[i + 1] == 'X') && text[i + 2] == ']' &&
        is_space_or_tab(text[i + 3])) {
      i += 3;
      after_list_marker = false;
      continue;
    }
    return i;
  }
}

// The reference definition whose "[" is at `at`, when its target is local: from the "[" to the
// end of the line that holds the target. The label holds no unescaped bracket and something not
// blank, in at most 999 characters and no blank line; the target follows the ":" on its line or,
// when nothing does, on the next one (behind any quote markers).
std::optional<std::pair<std::size_t, std::size_t>> local_definition_at(std::string_view text,
                                                                       std::size_t at) {
  if (at >= text.size() || text[at] != '[') return std::nullopt;
  bool blank = true;
  std::size_t i = at + 1;
  for (; i < text.size() && i <= at + 1000; ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size() && is_ascii_punctuation(text[i + 1])) {
      ++i;
      blank = false;
    } else if (c == '[' || c == ']') {
      break;
    } else if (c == '\n') {
      if (is_blank_line_break(text, i)) return std::nullopt;
    } else if (!is_space_or_tab(c) && c != '\r') {
      blank = false;
    }
  }
  if (blank || i + 1 >= text.size() || text[i] != ']' || text[i + 1] != ':') return std::nullopt;
  std::size_t from = i + 2;
  std::size_t line_end = std::min(text.find('\n', from), text.size());
  if (is_blank(text.substr(from, line_end - from)) && line_end < text.size() &&
      !is_blank_line_break(text, line_end)) {
    from = line_end + 1;
    while (from < text.size() && (is_space_or_tab(text[from]) || text[from] == '>')) ++from;
    line_end = std::min(text.find('\n', from), text.size());
  }
  if (!is_local_markdown_target(text.substr(from, line_end - from))) return std::nullopt;
  return std::pair{at, line_end};
}

// Reference definitions ("[label]: target", at the start of a line or behind its container
// markers) whose target is local: the definition goes, through the end of its target's line.
std::string withhold_reference_definitions(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t line = 0; line < text.size();) {
    std::size_t line_end = std::min(text.find('\n', line), text.size());
    const std::size_t label = after_container_markers(text, line, line_end);
    if (const auto withheld = local_definition_at(text, label)) {
      out.append(text.substr(copied, withheld->first - copied));
      out.append(kLocalLinkPlaceholder);
      copied = withheld->second;
      line_end = withheld->second;
    }
    line = line_end + 1;
  }
  out.append(text.substr(copied));
  return out;
}

bool is_scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The length of the autolink at `at` ("<" scheme ":" ... ">" or "<" address "@" ... ">", no
// White_Space, "<" or ">" inside), and whether it is an e-mail address; 0 when none is there.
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
  if (scheme >= 2 && scheme <= 32 && scheme < inner.size() && inner[scheme] == ':') {
    email = false;
    return end - at + 1;
  }
  const std::size_t at_sign = inner.find('@');
  if (at_sign != std::string_view::npos && at_sign > 0 && at_sign + 1 < inner.size() &&
      inner.find(':') == std::string_view::npos) {
    email = true;
    return end - at + 1;
  }
  return 0;
}

constexpr std::string_view kAddressAttributes[] = {
    "href", "src", "srcset", "action", "formaction", "poster", "cite", "background", "data",
};

bool is_address_attribute(std::string_view name) {
  for (std::string_view attribute : kAddressAttributes) {
    if (name.size() != attribute.size()) continue;
    if (starts_with_ignoring_case(name, 0, attribute)) return true;
  }
  return false;
}

// Whether an address attribute's value, as written, holds a local target: a srcset names
// several.
bool is_local_written_value(std::string_view name, std::string_view value) {
  if (name.size() != 6 || !starts_with_ignoring_case(name, 0, "srcset")) return is_local(value);
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    const std::string_view candidate = link_target(value.substr(start, comma - start));
    if (!candidate.empty() && is_local(candidate)) return true;
    start = comma + 1;
  }
  return false;
}

// Whether an address attribute's value holds a local target, as written or as a browser reads
// it with its character references decoded ("&#x2F;" for "/", say).
bool is_local_attribute_value(std::string_view name, std::string_view value) {
  if (is_local_written_value(name, value)) return true;
  return value.find('&') != std::string_view::npos &&
         is_local_written_value(name, decode_character_references(value));
}

bool is_attribute_name_char(char c) {
  return c != '=' && c != '>' && c != '/' && c != '"' && c != '\'' && c != ' ' && c != '\t' &&
         c != '\n' && c != '\r' && c != '\f';
}

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Rewrites the attributes of the tag whose "<" is at `at` into `out`; the index after the tag,
// or `at` when no tag starts there.
std::size_t rewrite_tag(std::string_view text, std::size_t at, std::string& out) {
  std::size_t i = at + 1;
  if (i >= text.size() ||
      !((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z'))) {
    return at;
  }
  while (i < text.size() &&
         ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z') ||
          (text[i] >= '0' && text[i] <= '9') || text[i] == '-')) {
    ++i;
  }
  if (i < text.size() && !is_html_space(text[i]) && text[i] != '/' && text[i] != '>') return at;
  out.append(text.substr(at, i - at));
  while (i < text.size() && text[i] != '>') {
    if (!is_attribute_name_char(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    const std::size_t name_start = i;
    while (i < text.size() && is_attribute_name_char(text[i])) ++i;
    const std::string_view name = text.substr(name_start, i - name_start);
    out.append(name);
    std::size_t j = i;
    while (j < text.size() && is_html_space(text[j])) ++j;
    if (j >= text.size() || text[j] != '=') continue;
    ++j;
    while (j < text.size() && is_html_space(text[j])) ++j;
    std::size_t value_start = j;
    std::size_t value_end = j;
    std::size_t after = j;
    if (j < text.size() && (text[j] == '"' || text[j] == '\'')) {
      const std::size_t close = text.find(text[j], j + 1);
      if (close == std::string_view::npos) {
        value_start = j + 1;
        value_end = after = text.size();
      } else {
        value_start = j + 1;
        value_end = close;
        after = close + 1;
      }
    } else {
      while (value_end < text.size() && !is_html_space(text[value_end]) && text[value_end] != '>') {
        ++value_end;
      }
      after = value_end;
    }
    const std::string_view value = text.substr(value_start, value_end - value_start);
    out.append(text.substr(i, value_start - i));
    if (is_address_attribute(name) && is_local_attribute_value(name, value)) {
      out.push_back('#');
    } else {
      out.append(value);
    }
    out.append(text.substr(value_end, after - value_end));
    i = after;
  }
  return i;
}

// Autolinks with a local target become the link placeholder; address attributes of raw HTML
// tags with a local target get "#".
std::string withhold_autolinks_and_attributes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t lt = text.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, lt - i));
    bool email = false;
    if (const std::size_t length = autolink_at(text, lt, email); length > 0) {
      const std::string_view inner = text.substr(lt + 1, length - 2);
      // A reader decodes character references in an autolink's address as well.
      const bool local = email || is_local(inner) ||
                         (inner.find('&') != std::string_view::npos &&
                          is_local(decode_character_references(inner)));
      if (local) {
        out.append(kLocalLinkPlaceholder);
      } else {
        out.append(text.substr(lt, length));
      }
      i = lt + length;
      continue;
    }
    const std::size_t after = rewrite_tag(text, lt, out);
    if (after == lt) {
      out.push_back('<');
      i = lt + 1;
    } else {
      i = after;
    }
  }
  return out;
}

// Inline links and images, left to right: a "](" with the first ")" after it. A local target
// replaces the link through that ")" from the "[" that opens it (bracket matching within its
// block), else from its own "]": a "](" without an opener takes no text before it, which may be
// a public link or a paragraph above. An image's "!" goes with it, and so does the backslash of
// a bracket the renderer escaped. The text before each link is copied first, so brackets are
// matched in the text as already cleaned, as a rescan of the whole text would see it; the
// openers are kept on a stack while it is copied, so each byte is read once. A placeholder
// followed by "(" reads as a "](" of its own, so that target is judged too.
std::string withhold_inline_links(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::vector<std::size_t> open;  // each "[" in `out` not yet closed in the current block
  auto copy = [&](std::size_t from, std::size_t to) {
    const std::string_view chunk = text.substr(from, to - from);
    const std::size_t base = out.size();
    out.append(chunk);
    for (std::size_t k = 0; k < chunk.size(); ++k) {
      if (chunk[k] == '[') {
        open.push_back(base + k);
      } else if (chunk[k] == ']') {
        if (!open.empty()) open.pop_back();
      } else if (chunk[k] == '\n' && is_blank_line_break(text, from + k)) {
        open.clear();
      }
    }
  };
  std::size_t position = 0;
  std::optional<std::size_t> placeholder_at;  // the placeholder that `position` follows
  while (true) {
    const std::optional<std::size_t> after = std::exchange(placeholder_at, std::nullopt);
    const bool chained = after && position < text.size() && text[position] == '(';
    std::size_t paren = position;
    if (!chained) {
      const std::size_t bracket = text.find("](", position);
      if (bracket == std::string_view::npos) break;
      paren = bracket + 1;
    }
    const std::size_t close = text.find(')', paren + 1);
    if (close == std::string_view::npos) break;
    if (!is_local_markdown_target(text.substr(paren + 1, close - paren - 1))) {
      // A kept link's "(...)" is passed over; after a placeholder the "(" is only text, and a
      // "](" inside it is still judged.
      if (!chained) {
        copy(position, close + 1);
        position = close + 1;
      }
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
    position = close + 1;
    std::string_view placeholder = kLocalLinkPlaceholder;
    if (from_open && start > 0 && out[start - 1] == '!') {
      --start;
      placeholder = kLocalAttachmentPlaceholder;
    }
    out.resize(start);
    placeholder_at = out.size();
    out.append(placeholder);
  }
  out.append(text.substr(position));
  return out;
}

}  // namespace

std::string redact_internal_references_for_share(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const CodeRanges code = code_ranges(text);
  std::size_t copied = 0;
  ReadBracket first = next_bracket(text, code, '[', 0);
  while (first.end != std::string_view::npos) {
    const ReadBracket second = next_bracket(text, code, '[', first.end);
    if (second.begin != first.end) {
      first = second;
      continue;
    }
    const std::optional<std::size_t> close = reference_close(text, code, second.end);
    if (!close) break;
    out.append(text.substr(copied, first.begin - copied));
    out.append(kInternalReferencePlaceholder);
    copied = *close;
    first = next_bracket(text, code, '[', copied);
  }
  out.append(text.substr(copied));
  return out;
}

std::string redact_local_paths_for_share(std::string_view input) {
  static constexpr std::string_view kPrefixes[] = {"file://", "kez-orbel://", "attachment://"};
  std::string text(input);
  for (std::string_view prefix : kPrefixes) {
    // One scan per prefix gives what searching again from the start would: the placeholder
    // holds no prefix, and nothing before a match can join with it into one. Every prefix ends
    // in "://", which is rare in text: the scan goes from one to the next.
    const std::size_t lead = prefix.size() - 3;  // the prefix's bytes before its "://"
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = text.find("://", lead); at != std::string::npos;
         at = text.find("://", at + 1)) {
      const std::size_t i = at - lead;
      if (i < copied || !starts_with_ignoring_case(text, i, prefix)) continue;
      std::size_t end = i + prefix.size();
      while (end < text.size()) {
        const char c = text[end];
        if (c == ')' || c == '>' || c == ']' || white_space_at(text, end) > 0) break;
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
  const std::string inline_done = withhold_inline_links(text);
  const std::string definitions_done = withhold_reference_definitions(inline_done);
  return withhold_autolinks_and_attributes(definitions_done);
}

ShareLinkClass classify_share_link(std::string_view target) {
  if (!target.empty() && target.front() == '#') return ShareLinkClass::Public;
  if (target.empty()) return ShareLinkClass::Local;
  if (const auto plain = classify_plain_link(target)) return *plain;
  auto url = net::parse_url(target);
  if (!url) return ShareLinkClass::Local;  // relative, unparsable, or not http(s)
  if (!url->username.empty() || !url->password.empty() || url->host.empty()) {
    return ShareLinkClass::Local;
  }
  switch (url->host_kind) {
    case net::Url::HostKind::Ipv4: {
      auto address = net::url_ipv4_address(*url);
      return !address || in_ipv4_ranges(*address) ? ShareLinkClass::Local : ShareLinkClass::Public;
    }
    case net::Url::HostKind::Ipv6:
      return is_local_ipv6(url->host) ? ShareLinkClass::Local : ShareLinkClass::Public;
    case net::Url::HostKind::Domain:
      break;
  }
  std::string_view host = url->host;
  // "localhost." names localhost as well: a final dot does not make a name public.
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return is_local_domain(host) ? ShareLinkClass::Local : ShareLinkClass::Public;
}

std::string build_public_share_markdown(const core::Document& document) {
  auto clean = [](std::string_view text) {
    return sanitize_share_markdown_links(
        redact_local_paths_for_share(redact_internal_references_for_share(text)));
  };
  std::string title = document.title;
  for (char& c : title) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  title = clean(core::trim_white_space(title));
  if (title.empty()) title = kUntitledShareTitle;
  const std::string body = clean(core::render_blocks_markdown(document.blocks));
  std::string out = "# ";
  out += title;
  out += "\n\n";
  out += core::trim_white_space(body);
  out += '\n';
  return withhold_what_a_reader_finds_local(std::move(out));
}

}  // namespace orbel::desktop::sharing
