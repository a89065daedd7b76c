#include "sharing/share_links.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "orbel/core/base/text.hpp"
#include "orbel/net/url.hpp"
#include "sharing/share_characters.hpp"
#include "sharing/share_html_syntax.hpp"

namespace orbel::desktop::sharing {
namespace {

using enum ShareLinkClass;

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
  return a == 0 || a == 0xFFFFFFFF || std::ranges::any_of(kLocal, [&](const Range& range) {
           return (a & (0xFFFFFFFFu << (32 - range.bits))) == range.base;
         });
}

bool is_local_ipv6(std::string_view bracketed) {
  const std::string inner(bracketed.substr(1, bracketed.size() - 2));
  std::array<unsigned char, 16> b{};
  if (inet_pton(AF_INET6, inner.c_str(), b.data()) != 1) return true;
  auto zeros = [&](int count) { return std::count(b.begin(), b.begin() + count, 0) == count; };
  if (zeros(10) && b[10] == 0xFF && b[11] == 0xFF) {
    std::uint32_t v4;
    std::memcpy(&v4, &b[12], sizeof v4);
    return in_ipv4_ranges(ntohl(v4));
  }
  return (zeros(15) && b[15] <= 1) ||                // unspecified or loopback
         (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) ||  // fe80::/10
         (b[0] & 0xFE) == 0xFC ||                    // fc00::/7
         b[0] == 0xFF;                               // ff00::/8
}

// The named references whose characters the URL parser may read as ASCII (as they are, or as UTS
// #46 maps them: letter-like and mathematical letters, ligatures, superscripts; or as nothing:
// the soft hyphen, zero-width characters), or refuses in a host (spaces, spacing accents,
// direction and joining marks, ...). Any other stays outside ASCII in a host, where it cannot make
// a public host local. (Found by parsing each of HTML's references in a host with
// net::parse_url.) Names without ";" are the legacy ones, read with or without it. Fraktur,
// double-struck and script letters are here only where Unicode has them among the letter-like
// symbols: mathematical_letter gives the rest.
struct NamedReference {
  std::string_view name;
  std::string_view text;
};

// clang-format off
// Each text, and the blank-separated names that stand for it.
constexpr std::pair<std::string_view, std::string_view> kNamedReferences[] = {
    {"&", "AMP amp"}, {"\u2061", "ApplyFunction; af;"}, {"\u212C", "Bernoullis; Bscr; bernou;"},
    {"\u02D8", "Breve; breve;"}, {"\u2145", "CapitalDifferentialD; DD;"},
    {"\u212D", "Cayleys; Cfr;"}, {"\u00B8", "Cedilla; cedil"}, {"\u2A74", "Colone;"},
    {"\u2102", "Copf; complexes;"}, {"\u00B4", "DiacriticalAcute; acute"},
    {"\u02D9", "DiacriticalDot; dot;"}, {"\u02DD", "DiacriticalDoubleAcute; dblac;"},
    {"`", "DiacriticalGrave; grave;"}, {"\u02DC", "DiacriticalTilde; tilde;"},
    {"\u2146", "DifferentialD; dd;"}, {"\u00A8", "Dot; DoubleDot; die; uml"}, {"\u2A75", "Equal;"},
    {"\u2130", "Escr; expectation;"}, {"\u2147", "ExponentialE; ee; exponentiale;"},
    {"\u2131", "Fouriertrf; Fscr;"}, {">", "GT gt"}, {"^", "Hat;"},
    {"\u210C", "Hfr; Poincareplane;"}, {"\u210B", "HilbertSpace; Hscr; hamilt;"},
    {"\u210D", "Hopf; quaternions;"}, {"\u0132", "IJlig;"}, {"\u2111", "Ifr; Im; image; imagpart;"},
    {"\u2148", "ImaginaryI; ii;"}, {"\u2063", "InvisibleComma; ic;"},
    {"\u2062", "InvisibleTimes; it;"}, {"\u2110", "Iscr; imagline;"}, {"<", "LT lt"},
    {"\u2112", "Laplacetrf; Lscr; lagran;"}, {"\u205F", "MediumSpace;"},
    {"\u2133", "Mellintrf; Mscr; phmmat;"},
    {"\u200B", "NegativeMediumSpace; NegativeThickSpace; NegativeThinSpace; NegativeVeryThinSpace; "
              "ZeroWidthSpace;"},
    {"\n", "NewLine;"}, {"\u2060", "NoBreak;"}, {"\u00A0", "NonBreakingSpace; nbsp"},
    {"\u2115", "Nopf; naturals;"}, {"\u203E", "OverBar; oline;"}, {"\u2119", "Popf; primes;"},
    {"\"", "QUOT quot"}, {"\u211A", "Qopf; rationals;"}, {"\u211C", "Re; Rfr; real; realpart;"},
    {"\u211D", "Ropf; reals;"}, {"\u211B", "Rscr; realine;"}, {"\u2122", "TRADE; trade;"},
    {"\t", "Tab;"}, {"\u205F\u200A", "ThickSpace;"}, {"\u2009", "ThinSpace; thinsp;"},
    {"_", "UnderBar; lowbar;"}, {"|", "VerticalLine; verbar; vert;"},
    {"\u200A", "VeryThinSpace; hairsp;"}, {"\u2128", "Zfr; zeetrf;"}, {"\u2124", "Zopf; integers;"},
    {"\u2135", "alefsym; aleph;"}, {"'", "apos;"}, {"*", "ast; midast;"}, {"\u2136", "beth;"},
    {"=\u20E5", "bne;"}, {"\\", "bsol;"}, {"\u24C8", "circledS; oS;"}, {":", "colon;"},
    {",", "comma;"}, {"@", "commat;"}, {"\u2138", "daleth;"}, {"$", "dollar;"}, {"\u2113", "ell;"},
    {"\u2004", "emsp13;"}, {"\u2005", "emsp14;"}, {"\u2003", "emsp;"}, {"\u2002", "ensp;"},
    {"=", "equals;"}, {"\u212F", "escr;"}, {"!", "excl;"}, {"\uFB03", "ffilig;"},
    {"\uFB00", "fflig;"}, {"\uFB04", "ffllig;"}, {"\uFB01", "filig;"}, {"fj", "fjlig;"},
    {"\uFB02", "fllig;"}, {"\u2137", "gimel;"}, {"\u210A", "gscr;"}, {"\u2026", "hellip; mldr;"},
    {"\u0133", "ijlig;"}, {"\u2105", "incare;"}, {"{", "lbrace; lcub;"}, {"[", "lbrack; lsqb;"},
    {"(", "lpar;"}, {"\u200E", "lrm;"}, {"\u00AF", "macr strns;"}, {"\u2025", "nldr;"},
    {"#", "num;"}, {"\u2116", "numero;"}, {"\u2007", "numsp;"}, {">\u20D2", "nvgt;"},
    {"<\u20D2", "nvlt;"}, {"\u02DB", "ogon;"}, {"\u2134", "order; orderof; oscr;"},
    {"\u00AA", "ordf"}, {"\u00BA", "ordm"}, {"%", "percnt;"}, {".", "period;"},
    {"\u210E", "planckh;"}, {"+", "plus;"}, {"\u2008", "puncsp;"}, {"?", "quest;"},
    {"}", "rbrace; rcub;"}, {"]", "rbrack; rsqb;"}, {"\u02DA", "ring;"}, {"\u200F", "rlm;"},
    {")", "rpar;"}, {";", "semi;"}, {"\u00AD", "shy"}, {"/", "sol;"}, {"\u00B9", "sup1"},
    {"\u00B2", "sup2"}, {"\u00B3", "sup3"}, {"\u200D", "zwj;"}, {"\u200C", "zwnj;"}
};
// clang-format on
constexpr std::size_t kLongestReferenceName = 23;

// kNamedReferences by name.
const std::vector<NamedReference>& named_references() {
  static const std::vector<NamedReference> references = [] {
    std::vector<NamedReference> list;
    for (const auto& [text, names] : kNamedReferences) {
      for (std::string_view name : html_words(names)) list.push_back({name, text});
    }
    std::ranges::sort(list, {}, &NamedReference::name);
    return list;
  }();
  return references;
}

// What a browser reads for the numeric references 0x80 to 0x9F: the windows-1252 character;
// 0 where the number stands for itself.
constexpr char32_t kC1Replacements[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// The numeric reference whose "&#" is at `at`, appended to `out` as a browser reads it (0, a
// surrogate or a number past U+10FFFF as U+FFFD). The index after it, or `at` when no digit
// follows.
std::size_t append_numeric_reference(std::string_view text, std::size_t at, std::string& out) {
  std::size_t i = at + 2;
  const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
  if (hex) ++i;
  const std::size_t digits = i;
  char32_t number = 0;
  for (; i < text.size() && (hex ? is_hex_digit(text[i]) : is_ascii_digit(text[i])); ++i) {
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
  return capital_a + static_cast<char32_t>(name[0] <= 'Z' ? name[0] - 'A' : name[0] - 'a' + 26);
}

struct FoundReference {
  std::string_view name;
  std::string text;
};

// The longest name that the text after the "&" at `at` begins with; only its letters, digits
// and a ";" are looked up.
std::optional<FoundReference> named_reference_at(std::string_view text, std::size_t at) {
  std::string_view rest = text.substr(at + 1, kLongestReferenceName);
  std::size_t letters = 0;
  while (letters < rest.size() && is_ascii_alnum(rest[letters])) ++letters;
  if (letters < rest.size() && rest[letters] == ';') ++letters;
  rest = rest.substr(0, letters);
  const auto& references = named_references();
  for (std::size_t length = rest.size(); length > 0; --length) {
    const std::string_view name = rest.substr(0, length);
    const auto found = std::ranges::lower_bound(references, name, {}, &NamedReference::name);
    if (found != references.end() && found->name == name) {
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
  for (std::size_t amp = text.find('&'); amp != npos; amp = text.find('&', i)) {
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

// A domain without a final dot: local when it has no dot (localhost) or ends in .local(host).
bool is_local_domain(std::string_view host) {
  return !host.contains('.') || host.ends_with(".localhost") || host.ends_with(".local");
}

// The answer for the plainest targets without the URL parser, which costs far more: "http://" or
// "https://", a host of lower-case letters, digits, dots and hyphens (labels of 1 to 63, none
// "xn--"), an optional port, then nothing or the path, query or fragment, where the parser's host
// is the text itself. Any other target is left to the parser: nothing here answers otherwise.
std::optional<ShareLinkClass> classify_plain_link(std::string_view target) {
  std::size_t i = target.starts_with("http://") ? 7 : target.starts_with("https://") ? 8 : 0;
  if (i == 0) return std::nullopt;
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
  std::uint32_t address = 0;
  std::size_t labels = 0;
  bool decimal = true;  // every label so far a decimal part of an address
  std::string_view last;
  for (std::size_t start = 0; start <= host.size();) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    last = host.substr(start, dot - start);
    if (last.empty() || last.size() > 63 || last.starts_with("xn--")) return std::nullopt;
    const bool part = last.size() <= 3 && (last.size() == 1 || last.front() != '0') &&
                      std::ranges::all_of(last, is_ascii_digit);
    decimal = decimal && part && labels < 4;
    if (decimal) {
      std::uint32_t value = 0;
      for (const char c : last) value = value * 10 + static_cast<std::uint32_t>(c - '0');
      address = (address << 8) | value;
      decimal = value <= 255;
    }
    ++labels;
    start = dot + 1;
  }
  if (decimal && labels == 4) return in_ipv4_ranges(address) ? Local : Public;
  // A last label of digits, or "0x" and hex digits, makes the parser read the host as a number.
  if (std::ranges::all_of(last, is_ascii_digit) || last.starts_with("0x")) return std::nullopt;
  return is_local_domain(host) ? Local : Public;
}

// An http(s) URL judged by its user info and host.
ShareLinkClass classify_parsed_link(const net::Url& url) {
  if (!url.username.empty() || !url.password.empty() || url.host.empty()) return Local;
  switch (url.host_kind) {
    case net::Url::HostKind::Ipv4: {
      auto address = net::url_ipv4_address(url);
      return !address || in_ipv4_ranges(*address) ? Local : Public;
    }
    case net::Url::HostKind::Ipv6:
      return is_local_ipv6(url.host) ? Local : Public;
    case net::Url::HostKind::Domain:
      break;
  }
  std::string_view host = url.host;
  // "localhost." names localhost as well: a final dot does not make a name public.
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return is_local_domain(host) ? Local : Public;
}

// An address as a CommonMark reader writes it into the page.
std::string encoded_as_reader_writes(std::string_view address) {
  static constexpr std::string_view kKept = "!#$%&'()*+,-./:;=?@_~";
  std::string out;
  out.reserve(address.size());
  for (const char c : address) {
    if (is_ascii_alnum(c) || kKept.contains(c)) {
      out.push_back(c);
    } else {
      append_percent_encoded(out, c);
    }
  }
  return out;
}

ShareLinkClass classify_as_written(std::string_view target) {
  if (target.empty()) return Local;
  if (target.front() == '#') return Public;
  if (const auto plain = classify_plain_link(target)) return *plain;
  auto url = net::parse_url(target);
  if (!url) return Local;  // relative, unparsable, or not http(s)
  return classify_parsed_link(*url);
}

}  // namespace

ShareLinkClass classify_share_link(std::string_view target) {
  if (classify_as_written(target) == Local) return Local;
  // A reader percent-encodes blanks, "\" and characters past ASCII before a browser reads the
  // address: a "\" then no longer ends the host, nor a blank the address, and what follows an
  // "@" becomes the host. A form that no longer parses is no address a browser follows.
  const std::string encoded = encoded_as_reader_writes(target);
  if (encoded != target) {
    auto read = net::parse_url(encoded);
    if (read && classify_parsed_link(*read) == Local) return Local;
  }
  return Public;
}

bool is_local(std::string_view target) { return classify_share_link(target) == Local; }

bool is_local_as_written(std::string_view address) { return classify_as_written(address) == Local; }

}  // namespace orbel::desktop::sharing
