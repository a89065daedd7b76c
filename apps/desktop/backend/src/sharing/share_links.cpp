#include "sharing/share_links.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>

#include "orbel/core/base/text.hpp"
#include "orbel/net/url.hpp"
#include "sharing/share_characters.hpp"

namespace orbel::desktop::sharing {
namespace {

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
  auto zeros = [&](int count) {
    return std::all_of(b.begin(), b.begin() + count, [](auto v) { return v == 0; });
  };
  if (zeros(10) && b[10] == 0xFF && b[11] == 0xFF) {
    const std::uint32_t v4 = (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
                             (std::uint32_t{b[14]} << 8) | std::uint32_t{b[15]};
    return in_ipv4_ranges(v4);
  }
  if (zeros(15) && b[15] <= 1) return true;                // unspecified or loopback
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
  return b[0] == 0xFF;                                     // ff00::/8
}

// --- character references ---------------------------------------------------------------------

// The named references whose characters the URL parser may read as ASCII (the character, what UTS
// #46 maps it to: letter-like and mathematical letters, ligatures, superscripts, "™", "№"; or
// nothing: the soft hyphen, zero-width characters), and those whose characters it refuses in a host
// (spaces, spacing accents, direction and joining marks, ...), which leave the address unparsable.
// Any other reference stays outside ASCII in a host, an international label that adds no dot or
// user name, is no number and ends in neither .local nor .localhost: it cannot make a public host
// local. (Taken from HTML's whole table by parsing each reference's characters in a host with
// net::parse_url.) Sorted by name; those without ";" are the legacy ones, read with or without it.
// The Fraktur, double-struck and script letters ("Afr;", "aopf;", "Xscr;") are here only where
// Unicode has them among the letter-like symbols: mathematical_letter gives the rest.
struct NamedReference {
  std::string_view name;
  std::string_view text;
};

// clang-format off
constexpr NamedReference kNamedReferences[] = {
    {"AMP", "&"}, {"ApplyFunction;", "\u2061"}, {"Bernoullis;", "\u212C"}, {"Breve;", "\u02D8"},
    {"Bscr;", "\u212C"}, {"CapitalDifferentialD;", "\u2145"}, {"Cayleys;", "\u212D"},
    {"Cedilla;", "\u00B8"}, {"Cfr;", "\u212D"}, {"Colone;", "\u2A74"}, {"Copf;", "\u2102"},
    {"DD;", "\u2145"}, {"DiacriticalAcute;", "\u00B4"}, {"DiacriticalDot;", "\u02D9"},
    {"DiacriticalDoubleAcute;", "\u02DD"}, {"DiacriticalGrave;", "`"},
    {"DiacriticalTilde;", "\u02DC"}, {"DifferentialD;", "\u2146"}, {"Dot;", "\u00A8"},
    {"DoubleDot;", "\u00A8"}, {"Equal;", "\u2A75"}, {"Escr;", "\u2130"},
    {"ExponentialE;", "\u2147"}, {"Fouriertrf;", "\u2131"}, {"Fscr;", "\u2131"}, {"GT", ">"},
    {"Hat;", "^"}, {"Hfr;", "\u210C"}, {"HilbertSpace;", "\u210B"}, {"Hopf;", "\u210D"},
    {"Hscr;", "\u210B"}, {"IJlig;", "\u0132"}, {"Ifr;", "\u2111"}, {"Im;", "\u2111"},
    {"ImaginaryI;", "\u2148"}, {"InvisibleComma;", "\u2063"}, {"InvisibleTimes;", "\u2062"},
    {"Iscr;", "\u2110"}, {"LT", "<"}, {"Laplacetrf;", "\u2112"}, {"Lscr;", "\u2112"},
    {"MediumSpace;", "\u205F"}, {"Mellintrf;", "\u2133"}, {"Mscr;", "\u2133"},
    {"NegativeMediumSpace;", "\u200B"}, {"NegativeThickSpace;", "\u200B"},
    {"NegativeThinSpace;", "\u200B"}, {"NegativeVeryThinSpace;", "\u200B"}, {"NewLine;", "\n"},
    {"NoBreak;", "\u2060"}, {"NonBreakingSpace;", "\u00A0"}, {"Nopf;", "\u2115"},
    {"OverBar;", "\u203E"}, {"Poincareplane;", "\u210C"}, {"Popf;", "\u2119"}, {"QUOT", "\""},
    {"Qopf;", "\u211A"}, {"Re;", "\u211C"}, {"Rfr;", "\u211C"}, {"Ropf;", "\u211D"},
    {"Rscr;", "\u211B"}, {"TRADE;", "\u2122"}, {"Tab;", "\t"}, {"ThickSpace;", "\u205F\u200A"},
    {"ThinSpace;", "\u2009"}, {"UnderBar;", "_"}, {"VerticalLine;", "|"},
    {"VeryThinSpace;", "\u200A"}, {"ZeroWidthSpace;", "\u200B"}, {"Zfr;", "\u2128"},
    {"Zopf;", "\u2124"}, {"acute", "\u00B4"}, {"af;", "\u2061"}, {"alefsym;", "\u2135"},
    {"aleph;", "\u2135"}, {"amp", "&"}, {"apos;", "'"}, {"ast;", "*"}, {"bernou;", "\u212C"},
    {"beth;", "\u2136"}, {"bne;", "=\u20E5"}, {"breve;", "\u02D8"}, {"bsol;", "\\"},
    {"cedil", "\u00B8"}, {"circledS;", "\u24C8"}, {"colon;", ":"}, {"comma;", ","},
    {"commat;", "@"}, {"complexes;", "\u2102"}, {"daleth;", "\u2138"}, {"dblac;", "\u02DD"},
    {"dd;", "\u2146"}, {"die;", "\u00A8"}, {"dollar;", "$"}, {"dot;", "\u02D9"}, {"ee;", "\u2147"},
    {"ell;", "\u2113"}, {"emsp13;", "\u2004"}, {"emsp14;", "\u2005"}, {"emsp;", "\u2003"},
    {"ensp;", "\u2002"}, {"equals;", "="}, {"escr;", "\u212F"}, {"excl;", "!"},
    {"expectation;", "\u2130"}, {"exponentiale;", "\u2147"}, {"ffilig;", "\uFB03"},
    {"fflig;", "\uFB00"}, {"ffllig;", "\uFB04"}, {"filig;", "\uFB01"}, {"fjlig;", "fj"},
    {"fllig;", "\uFB02"}, {"gimel;", "\u2137"}, {"grave;", "`"}, {"gscr;", "\u210A"}, {"gt", ">"},
    {"hairsp;", "\u200A"}, {"hamilt;", "\u210B"}, {"hellip;", "\u2026"}, {"ic;", "\u2063"},
    {"ii;", "\u2148"}, {"ijlig;", "\u0133"}, {"image;", "\u2111"}, {"imagline;", "\u2110"},
    {"imagpart;", "\u2111"}, {"incare;", "\u2105"}, {"integers;", "\u2124"}, {"it;", "\u2062"},
    {"lagran;", "\u2112"}, {"lbrace;", "{"}, {"lbrack;", "["}, {"lcub;", "{"}, {"lowbar;", "_"},
    {"lpar;", "("}, {"lrm;", "\u200E"}, {"lsqb;", "["}, {"lt", "<"}, {"macr", "\u00AF"},
    {"midast;", "*"}, {"mldr;", "\u2026"}, {"naturals;", "\u2115"}, {"nbsp", "\u00A0"},
    {"nldr;", "\u2025"}, {"num;", "#"}, {"numero;", "\u2116"}, {"numsp;", "\u2007"},
    {"nvgt;", ">\u20D2"}, {"nvlt;", "<\u20D2"}, {"oS;", "\u24C8"}, {"ogon;", "\u02DB"},
    {"oline;", "\u203E"}, {"order;", "\u2134"}, {"orderof;", "\u2134"}, {"ordf", "\u00AA"},
    {"ordm", "\u00BA"}, {"oscr;", "\u2134"}, {"percnt;", "%"}, {"period;", "."},
    {"phmmat;", "\u2133"}, {"planckh;", "\u210E"}, {"plus;", "+"}, {"primes;", "\u2119"},
    {"puncsp;", "\u2008"}, {"quaternions;", "\u210D"}, {"quest;", "?"}, {"quot", "\""},
    {"rationals;", "\u211A"}, {"rbrace;", "}"}, {"rbrack;", "]"}, {"rcub;", "}"},
    {"real;", "\u211C"}, {"realine;", "\u211B"}, {"realpart;", "\u211C"}, {"reals;", "\u211D"},
    {"ring;", "\u02DA"}, {"rlm;", "\u200F"}, {"rpar;", ")"}, {"rsqb;", "]"}, {"semi;", ";"},
    {"shy", "\u00AD"}, {"sol;", "/"}, {"strns;", "\u00AF"}, {"sup1", "\u00B9"}, {"sup2", "\u00B2"},
    {"sup3", "\u00B3"}, {"thinsp;", "\u2009"}, {"tilde;", "\u02DC"}, {"trade;", "\u2122"},
    {"uml", "\u00A8"}, {"verbar;", "|"}, {"vert;", "|"}, {"zeetrf;", "\u2128"}, {"zwj;", "\u200D"},
    {"zwnj;", "\u200C"}
};
// clang-format on
constexpr std::size_t kLongestReferenceName = 23;

static_assert(std::ranges::is_sorted(kNamedReferences, {}, &NamedReference::name));

// What a browser reads for the numeric references 0x80 to 0x9F: the windows-1252 character;
// 0 where the number stands for itself.
constexpr char32_t kC1Replacements[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// The numeric reference whose "&#" is at `at`, appended to `out` as a browser reads it: decimal
// or hexadecimal digits, the ";" optional; 0, a surrogate or a number past U+10FFFF reads as
// U+FFFD, and 0x80 to 0x9F as windows-1252. The index after it, or `at` when no digit follows.
std::size_t append_numeric_reference(std::string_view text, std::size_t at, std::string& out) {
  std::size_t i = at + 2;
  const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
  if (hex) ++i;
  const std::size_t digits = i;
  char32_t number = 0;
  for (; i < text.size() && (hex ? is_hex_digit(text[i]) : is_ascii_digit(text[i])); ++i) {
    // Past U+10FFFF the value no longer matters: it reads as U+FFFD.
    if (number <= 0x10FFFF) {
      number = number * (hex ? 16 : 10) + static_cast<char32_t>(hex_digit_value(text[i]));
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

// The mathematical letter that "Afr;", "aopf;", "Xscr;" and the like name, where it stands in
// Unicode's Mathematical Alphanumeric Symbols; 0 for another name.
char32_t mathematical_letter(std::string_view name) {
  if (name.empty() || !is_ascii_letter(name[0])) return 0;
  const std::string_view family = name.substr(1);
  const char32_t capital_a = family == "fr;"    ? 0x1D504
                             : family == "opf;" ? 0x1D538
                             : family == "scr;" ? 0x1D49C
                                                : 0;
  if (capital_a == 0) return 0;
  const char letter = name[0];
  return capital_a + static_cast<char32_t>(letter <= 'Z' ? letter - 'A' : letter - 'a' + 26);
}

// A named reference as written and the text it stands for.
struct FoundReference {
  std::string_view name;
  std::string text;
};

// The longest name that the text after the "&" at `at` begins with. Names are letters and
// digits, then ";" or nothing: only that much of the text is looked up.
std::optional<FoundReference> named_reference_at(std::string_view text, std::size_t at) {
  std::string_view rest = text.substr(at + 1, kLongestReferenceName);
  std::size_t letters = 0;
  while (letters < rest.size() && is_ascii_alnum(rest[letters])) ++letters;
  if (letters < rest.size() && rest[letters] == ';') ++letters;
  rest = rest.substr(0, letters);
  for (std::size_t length = rest.size(); length > 0; --length) {
    const std::string_view name = rest.substr(0, length);
    const auto* found = std::ranges::lower_bound(kNamedReferences, name, {}, &NamedReference::name);
    if (found != std::end(kNamedReferences) && found->name == name) {
      // A legacy name is read with the ";" after it as well.
      const std::size_t end = length < rest.size() && rest[length] == ';' ? length + 1 : length;
      return FoundReference{rest.substr(0, end), std::string(found->text)};
    }
    if (const char32_t letter = mathematical_letter(name)) {
      FoundReference reference{name, {}};
      core::append_utf8(reference.text, letter);
      return reference;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string decode_character_references(std::string_view text, ReferenceRule rule) {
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
    } else if (const auto reference = named_reference_at(text, amp)) {
      const std::size_t after = amp + 1 + reference->name.size();
      const bool held = rule == ReferenceRule::Attribute && reference->name.back() != ';' &&
                        after < text.size() && (text[after] == '=' || is_ascii_alnum(text[after]));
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

namespace {

// A domain without a final dot: local when it has no dot (localhost itself) or ends in .local
// or .localhost.
bool is_local_domain(std::string_view host) {
  return host.find('.') == std::string_view::npos || host.ends_with(".localhost") ||
         host.ends_with(".local");
}

// The answer for the plainest targets without the URL parser, which costs far more: "http://" or
// "https://", a host of lower-case letters, digits, dots and hyphens (labels of 1 to 63, none
// "xn--"), an optional port up to 65535, then nothing or the path, query or fragment. The parser's
// host is then the text itself: four decimal parts without leading zeros, or a domain whose last
// label is no number. Any other target, a number in another form included, is left to the parser:
// nothing here answers otherwise than it would.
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
  while (i < target.size() && ((target[i] >= 'a' && target[i] <= 'z') ||
                               is_ascii_digit(target[i]) || target[i] == '.' || target[i] == '-')) {
    ++i;
  }
  const std::string_view host = target.substr(host_start, i - host_start);
  if (host.empty() || host.size() > 253) return std::nullopt;
  if (i < target.size() && target[i] == ':') {
    const std::size_t port = ++i;
    std::uint32_t value = 0;
    while (i < target.size() && is_ascii_digit(target[i]) && i - port < 5) {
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
                      std::all_of(last.begin(), last.end(), is_ascii_digit);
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
  if (std::all_of(last.begin(), last.end(), is_ascii_digit) || last.starts_with("0x")) {
    return std::nullopt;
  }
  return is_local_domain(host) ? ShareLinkClass::Local : ShareLinkClass::Public;
}

// An http(s) URL judged by its user info and host.
ShareLinkClass classify_parsed_link(const net::Url& url) {
  if (!url.username.empty() || !url.password.empty() || url.host.empty()) {
    return ShareLinkClass::Local;
  }
  switch (url.host_kind) {
    case net::Url::HostKind::Ipv4: {
      auto address = net::url_ipv4_address(url);
      return !address || in_ipv4_ranges(*address) ? ShareLinkClass::Local : ShareLinkClass::Public;
    }
    case net::Url::HostKind::Ipv6:
      return is_local_ipv6(url.host) ? ShareLinkClass::Local : ShareLinkClass::Public;
    case net::Url::HostKind::Domain:
      break;
  }
  std::string_view host = url.host;
  // "localhost." names localhost as well: a final dot does not make a name public.
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return is_local_domain(host) ? ShareLinkClass::Local : ShareLinkClass::Public;
}

// An address as a CommonMark reader writes it into the page: every byte but ASCII letters,
// digits and !#$%&'()*+,-./:;=?@_~ percent-encoded.
std::string encoded_as_reader_writes(std::string_view address) {
  static constexpr std::string_view kKept = "!#$%&'()*+,-./:;=?@_~";
  std::string out;
  out.reserve(address.size());
  for (const char c : address) {
    if (is_ascii_alnum(c) || kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(c));
      out += escape;
    }
  }
  return out;
}

// The address as the URL Standard reads it where it stands, as a browser reads an attribute's.
ShareLinkClass classify_as_written(std::string_view target) {
  if (target.empty()) return ShareLinkClass::Local;
  if (target.front() == '#') return ShareLinkClass::Public;
  if (const auto plain = classify_plain_link(target)) return *plain;
  auto url = net::parse_url(target);
  if (!url) return ShareLinkClass::Local;  // relative, unparsable, or not http(s)
  return classify_parsed_link(*url);
}

}  // namespace

ShareLinkClass classify_share_link(std::string_view target) {
  if (classify_as_written(target) == ShareLinkClass::Local) return ShareLinkClass::Local;
  // A Markdown reader percent-encodes what an address may not hold (blanks, "\", characters
  // past ASCII) before a browser reads it: a "\" then no longer ends the host, nor does a blank
  // end the address, and what stands after an "@" becomes the host. Local when that is. A form
  // that no longer parses (an IPv6 literal's brackets encoded) is no address a browser follows.
  const std::string encoded = encoded_as_reader_writes(target);
  if (encoded != target) {
    auto read = net::parse_url(encoded);
    if (read && classify_parsed_link(*read) == ShareLinkClass::Local) return ShareLinkClass::Local;
  }
  return ShareLinkClass::Public;
}

bool is_local(std::string_view target) {
  return classify_share_link(target) == ShareLinkClass::Local;
}

bool is_local_as_written(std::string_view address) {
  return classify_as_written(address) == ShareLinkClass::Local;
}

}  // namespace orbel::desktop::sharing
