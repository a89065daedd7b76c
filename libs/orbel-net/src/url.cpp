/*
 * Parses http and https URLs into Url values, with or without a base, and writes them back in one
 * normalized form. parse_url cleans the text and hands it to Parser, whose index p_ only moves
 * forward while url_ and segments_ collect the result; run() joins the segments into the path at
 * the end. parse_host stores addresses in canonical text, so later checks such as the loopback one
 * compare that text and not the spelling typed. A failure comes back as an empty optional, without
 * a reason. The form functions at the end share the percent coding and UTF-8 repair with the
 * parser, but no state.
 */
#include "orbel/net/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstddef>
#include <memory>

namespace orbel::net {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Call it only with a character that is_ascii_hex accepts. What is neither a digit nor a
// lower-case letter is taken as upper case: 'C' gives 'C' - 'A' + 10 = 12.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The percent-encode sets of the standard, for the ASCII range; bytes above 0x7E (and C0
// controls) are always encoded.
enum class EncodeSet { Fragment, SpecialQuery, Path, Userinfo };

// '%' is in none of the sets, so escapes already in the input stay as typed, and encoding the same
// text twice with one set changes nothing the second time.
bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      // "^" stays as it is in paths, as the implementations in use (Node's among them) keep it.
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}';
    // Adds to the path set the delimiters that would end a name or password early once href()
    // writes them in front of the host, '/', ':' and '@' among them.
    case EncodeSet::Userinfo:
      return in_encode_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return true;
}

void percent_encode_into(std::string& out, std::string_view text, EncodeSet set) {
  for (char ch : text) {
    // The table index needs an unsigned byte: 0xE9 gives 14 and 9, written "%E9", where a negative
    // char would index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (in_encode_set(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

// Decodes in a single pass and copies malformed escapes through: "%41" becomes "A", "%4" and "%zz"
// stay, and "%2541" becomes "%41", not "A". The result can hold any byte, so callers check or
// repair its UTF-8 afterwards.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Replaces every byte sequence that is not UTF-8 with U+FFFD, as the standard's decoder does
// (one replacement per maximal invalid subpart). Answers whether the text was valid.
bool utf8_sanitize(std::string_view in, std::string& out) {
  bool valid = true;
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::size_t need = 0;
    // These bounds apply to the first continuation byte only. The narrowed values below shut out
    // overlong forms (after E0 and F0), surrogates (after ED) and code points past U+10FFFF (after
    // F4).
    unsigned lower = 0x80, upper = 0xBF;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lower = 0xA0;
      if (c == 0xED) upper = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lower = 0x90;
      if (c == 0xF4) upper = 0x8F;
    } else {
      // Bytes 80 to C1 and F5 to FF cannot start a sequence, so each of them is replaced on its
      // own.
      out += "\xEF\xBF\xBD";
      valid = false;
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j <= need; ++j) {
      if (i + j >= in.size()) break;
      const auto d = static_cast<unsigned char>(in[i + j]);
      if (d < lower || d > upper) break;
      lower = 0x80;
      upper = 0xBF;
    }
    if (j == need + 1) {
      out.append(in.substr(i, need + 1));
      i += need + 1;
    } else {
      // j counts the lead byte and the continuation bytes that fitted; the byte that broke the
      // sequence is looked at again. E2 82 41 gives one U+FFFD for the first two bytes, and then
      // "A".
      out += "\xEF\xBF\xBD";
      valid = false;
      i += j;
    }
  }
  return valid;
}

// --- IPv4 ---

std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  // The prefix picks the radix, so "127", "0x7f" and "0177" all give 127. A digit that does not
  // fit the radix, as in "08", makes the part no number at all.
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  // Only a bare "0x" gets here empty, and it counts as zero. A lone "0" is read as decimal, since
  // the octal branch needs two characters.
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // Anything past 2^32 fails later; saturate instead of wrapping.
    if (value < (std::uint64_t{1} << 40)) value = value * static_cast<unsigned>(radix) + digit;
  }
  return value;
}

// Never returns an empty vector: "" gives one empty part and "a.b." gives "a", "b" and "". Callers
// rely on this when they call back(). The parts are views into the text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether parse_host must read the name as an IPv4 address. One trailing dot is ignored. A
// last label of digits counts even if it is no valid number: "example.09" answers true, and
// parse_ipv4 then refuses it, so it never passes as a domain.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits &= is_ascii_digit(c);
    if (digits) return true;
  }
  // Not all digits, but it may still be hexadecimal, like "0x7f".
  return parse_ipv4_number(last).has_value();
}

// Takes one to four parts, and the last one fills all the bytes that are left. "127.1" is 127 *
// 2^24 + 1 = 2130706433, which is 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The limit is 2^32 for a single part, 2^24 for two and 2^8 for four. A number that saturated in
  // parse_ipv4_number is at least 2^40 and fails here, or fails the check against 255 above.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i > 0) out.push_back('.');
  }
  return out;
}

// --- IPv6 ---

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  // The text comes without its brackets. piece is the next slot to fill, and compress remembers
  // the slot at which "::" stood; slots that are never written stay zero.
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? in[i] : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the number of zero pieces open, so it is refused.
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Takes at most four digits. A fifth one is neither '.', ':' nor the end, so "12345" fails in
    // the branches below.
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal belong to a dotted IPv4 tail, so go back and read them
      // as decimal.
      p -= length;
      // The IPv4 tail fills two slots, so it can start at slot 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          const unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share one slot: "1.2" gives 1 * 0x100 + 2 = 0x0102. The slot is
        // complete after the second and the fourth part.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", promises a piece that never comes.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces written after "::" to the end of the address. For "::1", compress is 1 and
    // piece is 2, so one swap exchanges slots 1 and 7 and leaves 0:0:0:0:0:0:0:1.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight pieces have to be written out.
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // The piece before the run has already written one colon, so one more completes the "::". At
      // index 0 nothing came before, and both are needed.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    static constexpr char kLowerHex[] = "0123456789abcdef";
    std::string piece;
    unsigned v = address[i];
    // The loop runs at least once, so a zero piece is written as "0".
    do {
      piece.insert(piece.begin(), kLowerHex[v & 15]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// --- Domains ---

bool is_forbidden_domain_byte(unsigned char c) {
  // Runs on the name after decoding and mapping, so a "%2F" in the host has become '/' and is
  // refused here. '%' is listed too, so "%2541" does not leave an escape in the stored host.
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@': case '[':
    case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

struct IdnaDeleter {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// Opened on first use and then shared; C++ makes this initialization thread-safe. It stays null if
// ICU cannot open it, and domain_to_ascii then refuses the names that need ICU while plain ASCII
// names still work.
const UIDNA* uts46() {
  // Nontransitional processing, CheckBidi and CheckJoiners on, STD3 rules and hyphen and DNS
  // length checks off: the options the URL standard gives UTS #46.
  static const std::unique_ptr<UIDNA, IdnaDeleter> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                      UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    return std::unique_ptr<UIDNA, IdnaDeleter>(U_SUCCESS(status) ? idna : nullptr);
  }();
  return instance.get();
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  bool plain = true;
  for (char c : domain) plain &= static_cast<unsigned char>(c) < 0x80;
  if (plain) {
    // An ASCII name whose labels are not punycode maps to its lower case; skip ICU for it.
    std::string lower;
    lower.reserve(domain.size());
    for (char c : domain) lower.push_back(ascii_lower(c));
    bool punycode = false;
    // Looks at the lowered copy, so "XN--" is found as well. Such labels have to go through ICU,
    // which checks the encoded part.
    for (auto label : split_dots(lower)) punycode |= label.starts_with("xn--");
    if (!punycode) return lower;
  }
  const UIDNA* idna = uts46();
  if (idna == nullptr) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                          out.data(), static_cast<int32_t>(out.size()), &info,
                                          &status);
  // ICU has returned the length it needs, so the second call gets a buffer of exactly that size.
  // info is reset so that errors of the first attempt don't count.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(length), '\0');
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                    out.data(), static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  // ICU reports these length and hyphen errors itself, whatever the options, so they are masked
  // out here. Any other error bit refuses the name.
  const std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~ignored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  // Mapping can remove every character, for example in a name made of soft hyphens only.
  if (out.empty()) return std::nullopt;
  return out;
}

bool parse_host(std::string_view input, Url& url) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails here too, since it is its own last character; the substr below can
    // therefore count on both brackets.
    if (input.back() != ']') return false;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return false;
    url.host = serialize_ipv6(*address);
    url.host_kind = Url::HostKind::Ipv6;
    return true;
  }
  const std::string decoded = percent_decode(input);
  std::string text;
  // A host with invalid UTF-8 is refused, not repaired with U+FFFD.
  if (!utf8_sanitize(decoded, text)) return false;
  auto ascii = domain_to_ascii(text);
  if (!ascii) return false;
  for (char c : *ascii) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return false;
  }
  // There is no way back to a domain from here: a name that ends in a number is a valid IPv4
  // address or the URL fails.
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return false;
    url.host = serialize_ipv4(*address);
    url.host_kind = Url::HostKind::Ipv4;
    return true;
  }
  url.host = std::move(*ascii);
  url.host_kind = Url::HostKind::Domain;
  return true;
}

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

bool is_slash(char c) { return c == '/' || c == '\\'; }

// The path encoding leaves '%' alone, so the escaped dots arrive here as typed.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string lower;
  for (char c : s) lower.push_back(ascii_lower(c));
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Expects a leading '/' and skips the first byte unseen. "/" gives one empty segment and "/a/b/"
// gives "a", "b" and ""; joining them in run() restores the same text.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  if (path.empty()) return segments;
  std::size_t start = 1;
  while (true) {
    const auto slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segments.emplace_back(path.substr(start));
      return segments;
    }
    segments.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// Good for one run(), which moves the result out. The base is borrowed and has to live until run()
// returns.
class Parser {
 public:
  Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  std::optional<Url> run() {
    if (!read_scheme()) {
      if (base_ == nullptr) return std::nullopt;
      url_.scheme = base_->scheme;
      if (!relative()) return std::nullopt;
    } else if (url_.scheme != "http" && url_.scheme != "https") {
      return std::nullopt;
    } else if (base_ != nullptr && base_->scheme == url_.scheme &&
               !(at(p_) == '/' && at(p_ + 1) == '/')) {
      // The scheme matches the base and no "//" follows, so "http:c" is resolved like plain "c".
      if (!relative()) return std::nullopt;
    } else {
      // authority() skips however many slashes there are, so "https:example.com" also names a
      // host.
      if (!authority()) return std::nullopt;
    }
    std::string path;
    for (const auto& segment : segments_) {
      path.push_back('/');
      path += segment;
    }
    url_.path = path.empty() ? "/" : path;
    return std::move(url_);
  }

 private:
  // The cast keeps a 0xFF byte (255) apart from the -1 that marks the end of the input.
  int at(std::size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : -1; }

  bool read_scheme() {
    if (in_.empty() || !is_ascii_alpha(in_[0])) return false;
    std::size_t i = 1;
    while (i < in_.size() && (is_ascii_alpha(in_[i]) || is_ascii_digit(in_[i]) || in_[i] == '+' ||
                              in_[i] == '-' || in_[i] == '.')) {
      ++i;
    }
    // Nothing has been stored up to this point, so on failure p_ is still 0 and the whole text is
    // read as a relative reference.
    if (i >= in_.size() || in_[i] != ':') return false;
    for (std::size_t k = 0; k < i; ++k) url_.scheme.push_back(ascii_lower(in_[k]));
    p_ = i + 1;
    return true;
  }

  bool relative() {
    const int c = at(p_);
    if (c != -1 && is_slash(static_cast<char>(c))) {
      if (at(p_ + 1) != -1 && is_slash(static_cast<char>(at(p_ + 1)))) return authority();
      copy_base_authority();
      return path_start();
    }
    copy_base_authority();
    segments_ = split_path(base_->path);
    if (c == -1) {
      url_.query = base_->query;
      return true;
    }
    if (c == '?') {
      ++p_;
      query();
      return true;
    }
    if (c == '#') {
      url_.query = base_->query;
      ++p_;
      fragment();
      return true;
    }
    if (!segments_.empty()) segments_.pop_back();
    return path();
  }

  void copy_base_authority() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.host_kind = base_->host_kind;
    url_.port = base_->port;
  }

  bool authority() {
    while (at(p_) != -1 && is_slash(static_cast<char>(at(p_)))) ++p_;
    std::size_t end = p_;
    while (end < in_.size() && !is_slash(in_[end]) && in_[end] != '?' && in_[end] != '#') ++end;
    std::string_view auth(in_.data() + p_, end - p_);
    // The last '@' ends the user info, and earlier ones are encoded: "a@b@h" has the username
    // "a%40b" and the host "h". The first ':' before it separates name and password.
    const auto last_at = auth.rfind('@');
    if (last_at != std::string_view::npos) {
      const std::string_view userinfo = auth.substr(0, last_at);
      const auto colon = userinfo.find(':');
      percent_encode_into(url_.username, userinfo.substr(0, colon), EncodeSet::Userinfo);
      if (colon != std::string_view::npos) {
        percent_encode_into(url_.password, userinfo.substr(colon + 1), EncodeSet::Userinfo);
      }
      auth.remove_prefix(last_at + 1);
      if (auth.empty()) return false;
    }
    // The port starts at the first ':' outside brackets.
    bool inside = false;
    std::size_t colon = std::string_view::npos;
    for (std::size_t i = 0; i < auth.size(); ++i) {
      if (auth[i] == '[') inside = true;
      if (auth[i] == ']') inside = false;
      if (auth[i] == ':' && !inside) {
        colon = i;
        break;
      }
    }
    const std::string_view host = auth.substr(0, colon);
    if (host.empty()) return false;
    if (!parse_host(host, url_)) return false;
    if (colon != std::string_view::npos) {
      const std::string_view port = auth.substr(colon + 1);
      std::uint32_t value = 0;
      for (char c : port) {
        if (!is_ascii_digit(c)) return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps value from overflowing, however long the port text is.
        if (value > 65535) return false;
      }
      if (!port.empty() && value != default_port(url_.scheme)) {
        url_.port = static_cast<std::uint16_t>(value);
      }
    }
    p_ = end;
    return path_start();
  }

  bool path_start() {
    if (at(p_) != -1 && is_slash(static_cast<char>(at(p_)))) ++p_;
    return path();
  }

  // Collects one encoded segment at a time and settles dot segments as it goes: "a/./b/../c" ends
  // as "a" and "c". Further slashes in a row give empty segments, which are kept.
  bool path() {
    std::string buffer;
    while (true) {
      const int c = at(p_);
      if (c == -1 || is_slash(static_cast<char>(c)) || c == '?' || c == '#') {
        const bool slash = c != -1 && is_slash(static_cast<char>(c));
        if (is_double_dot(buffer)) {
          // At the root there is nothing to remove, so surplus ".." segments are dropped.
          if (!segments_.empty()) segments_.pop_back();
          // Dots at the end of the path leave an empty segment, which keeps the trailing slash:
          // "/a/b/.." becomes "/a/".
          if (!slash) segments_.emplace_back();
        } else if (is_single_dot(buffer)) {
          if (!slash) segments_.emplace_back();
        } else {
          segments_.push_back(std::move(buffer));
        }
        // The buffer may have been moved from; clear() brings it back to a known empty state.
        buffer.clear();
        if (c == -1) return true;
        ++p_;
        if (c == '?') {
          query();
          return true;
        }
        if (c == '#') {
          fragment();
          return true;
        }
        continue;
      }
      percent_encode_into(buffer, std::string_view(in_.data() + p_, 1), EncodeSet::Path);
      ++p_;
    }
  }

  // Expects p_ just past the '?'. The query is set even when it is empty, so "/?" keeps its '?' in
  // href().
  void query() {
    std::size_t end = in_.find('#', p_);
    if (end == std::string::npos) end = in_.size();
    std::string q;
    percent_encode_into(q, std::string_view(in_).substr(p_, end - p_), EncodeSet::SpecialQuery);
    url_.query = std::move(q);
    p_ = end;
    if (p_ < in_.size()) {
      ++p_;
      fragment();
    }
  }

  void fragment() {
    std::string f;
    percent_encode_into(f, std::string_view(in_).substr(p_), EncodeSet::Fragment);
    url_.fragment = std::move(f);
    p_ = in_.size();
  }

  std::string in_;
  const Url* base_;
  std::size_t p_ = 0;
  Url url_;
  std::vector<std::string> segments_;
};

}  // namespace

// The parser has already encoded the parts, so they are joined as they are. A password without a
// username gives ":pw@".
std::string Url::href() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out.push_back('@');
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::uint16_t Url::effective_port() const { return port.value_or(default_port(scheme)); }

// Leaves out the user info. The parser doesn't store a default port, so equal origins come out as
// equal strings.
std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::optional<Url> parse_url(std::string_view input, const Url* base) {
  // Leading and trailing C0 controls and spaces are dropped, tabs and line breaks anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
    input.remove_prefix(1);
  }
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
    input.remove_suffix(1);
  }
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  // The Parser owns the cleaned text, and the result holds its own strings, so neither input nor
  // base has to outlive this call.
  return Parser(std::move(cleaned), base).run();
}

std::optional<std::uint32_t> url_ipv4_address(const Url& url) {
  if (url.host_kind != Url::HostKind::Ipv4) return std::nullopt;
  return parse_ipv4(url.host);
}

bool url_host_is_loopback_address(const Url& url) {
  if (auto v4 = url_ipv4_address(url)) return (*v4 >> 24) == 127;
  return url.host_kind == Url::HostKind::Ipv6 && url.host == "[::1]";
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto decode = [](std::string_view text) {
    std::string plus;
    plus.reserve(text.size());
    // '+' has to become a space before the escapes are decoded; the other way round, "%2B" would
    // end up as a space too.
    for (char c : text) plus.push_back(c == '+' ? ' ' : c);
    std::string out;
    utf8_sanitize(percent_decode(plus), out);
    return out;
  };
  std::size_t start = 0;
  // start may equal the size, as after a trailing '&'; that gives one last empty piece, which is
  // skipped. The next step goes past the size and ends the loop.
  while (start <= input.size()) {
    auto amp = input.find('&', start);
    if (amp == std::string_view::npos) amp = input.size();
    const std::string_view piece = input.substr(start, amp - start);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(decode(piece), "");
      } else {
        // Only the first '=' separates, so "a=b=c" gives "a" and "b=c". Repeated names all stay,
        // in input order.
        pairs.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
      }
    }
    start = amp + 1;
  }
  return pairs;
}

std::string serialize_form_urlencoded(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  auto encode = [&out](std::string_view text) {
    for (char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      // A space becomes '+', while a real '+' falls through to "%2B", so parse_form_urlencoded can
      // tell them apart.
      if (c == ' ') {
        out.push_back('+');
      } else if (is_ascii_alpha(ch) || is_ascii_digit(ch) || ch == '*' || ch == '-' ||
                 ch == '.' || ch == '_') {
        out.push_back(ch);
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  };
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out.push_back('&');
    encode(pairs[i].first);
    out.push_back('=');
    encode(pairs[i].second);
  }
  return out;
}

}  // namespace orbel::net
