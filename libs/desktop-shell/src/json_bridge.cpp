#include "json_bridge.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

namespace orbel::shell::detail {
namespace {

// A strict reader of RFC 8259 JSON text, enough to check a body and to read flat objects.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<std::string> error() const { return error_; }

  void skip_ws() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  std::size_t pos() const { return pos_; }

  bool fail(std::string_view why) {
    if (!error_) error_ = fmt::format("{} at byte {}", why, pos_);
    return false;
  }

  bool expect(char c) {
    if (peek() != c) return fail(fmt::format("expected '{}'", c));
    ++pos_;
    return true;
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return fail("invalid literal");
    pos_ += word.size();
    return true;
  }

  bool string(std::string* out) {
    if (!expect('"')) return false;
    while (!at_end()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("control character in a string");
      if (c == '\\') {
        ++pos_;
        const char e = peek();
        ++pos_;
        switch (e) {
          case '"': append(out, '"'); break;
          case '\\': append(out, '\\'); break;
          case '/': append(out, '/'); break;
          case 'b': append(out, '\b'); break;
          case 'f': append(out, '\f'); break;
          case 'n': append(out, '\n'); break;
          case 'r': append(out, '\r'); break;
          case 't': append(out, '\t'); break;
          case 'u': {
            unsigned cp = 0;
            if (!hex4(cp)) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              unsigned low = 0;
              if (text_.substr(pos_, 2) != "\\u") return fail("lone surrogate");
              pos_ += 2;
              if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return fail("lone surrogate");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              return fail("lone surrogate");
            }
            if (out != nullptr) encode_utf8(*out, cp);
            break;
          }
          default: return fail("invalid escape");
        }
        continue;
      }
      const std::size_t len = utf8_length(c);
      if (len == 0 || !valid_utf8(pos_, len)) return fail("invalid UTF-8");
      if (out != nullptr) out->append(text_.substr(pos_, len));
      pos_ += len;
    }
    return fail("unterminated string");
  }

  bool number() {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      return fail("invalid number");
    }
    if (peek() == '.') {
      ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) return fail("invalid number");
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) return fail("invalid number");
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    return pos_ > start;
  }

  bool value(int depth) {
    if (depth > 128) return fail("nested too deeply");
    skip_ws();
    switch (peek()) {
      case '{': return object(depth, nullptr);
      case '[': {
        ++pos_;
        skip_ws();
        if (peek() == ']') {
          ++pos_;
          return true;
        }
        for (;;) {
          if (!value(depth + 1)) return false;
          skip_ws();
          if (peek() == ',') {
            ++pos_;
            continue;
          }
          return expect(']');
        }
      }
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  // Reads an object; with `flat`, records each member's kind and text.
  bool object(int depth, FlatObject* flat) {
    if (!expect('{')) return false;
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      std::string key;
      if (!string(&key)) return false;
      skip_ws();
      if (!expect(':')) return false;
      skip_ws();
      const std::size_t start = pos_;
      FlatObject::Member member{FlatObject::Kind::kNested, {}};
      switch (peek()) {
        case '"':
          member.kind = FlatObject::Kind::kString;
          if (!string(&member.text)) return false;
          break;
        case 't':
        case 'f':
          member.kind = FlatObject::Kind::kBool;
          if (!value(depth + 1)) return false;
          break;
        case 'n':
          member.kind = FlatObject::Kind::kNull;
          if (!value(depth + 1)) return false;
          break;
        case '{':
        case '[':
          if (!value(depth + 1)) return false;
          break;
        default:
          member.kind = FlatObject::Kind::kNumber;
          if (!value(depth + 1)) return false;
      }
      if (member.kind != FlatObject::Kind::kString) {
        member.text = std::string(text_.substr(start, pos_ - start));
      }
      if (flat != nullptr && !flat->members.emplace(std::move(key), std::move(member)).second) {
        return fail("duplicate member");
      }
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      return expect('}');
    }
  }

 private:
  static void append(std::string* out, char c) {
    if (out != nullptr) out->push_back(c);
  }

  bool hex4(unsigned& out) {
    if (pos_ + 4 > text_.size()) return fail("short \\u escape");
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_++];
      out <<= 4;
      if (h >= '0' && h <= '9') out |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f') out |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') out |= static_cast<unsigned>(h - 'A' + 10);
      else return fail("invalid \\u escape");
    }
    return true;
  }

  static std::size_t utf8_length(unsigned char c) {
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF4) return 4;
    return 0;
  }

  bool valid_utf8(std::size_t at, std::size_t len) const {
    if (at + len > text_.size()) return false;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text_[at + i]); };
    for (std::size_t i = 1; i < len; ++i) {
      if ((b(i) & 0xC0) != 0x80) return false;
    }
    if (len == 3) {
      if (b(0) == 0xE0 && b(1) < 0xA0) return false;  // overlong
      if (b(0) == 0xED && b(1) >= 0xA0) return false;  // surrogate
    }
    if (len == 4) {
      if (b(0) == 0xF0 && b(1) < 0x90) return false;
      if (b(0) == 0xF4 && b(1) >= 0x90) return false;
    }
    return true;
  }

  static void encode_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<std::string> error_;
};

}  // namespace

std::optional<std::string> check_json_object(std::string_view text) {
  Reader r(text);
  r.skip_ws();
  if (r.peek() != '{') return std::string("not an object");
  if (!r.object(1, nullptr)) return r.error();
  r.skip_ws();
  if (!r.at_end()) return fmt::format("trailing characters at byte {}", r.pos());
  return std::nullopt;
}

std::expected<FlatObject, std::string> read_flat_object(std::string_view text) {
  FlatObject flat;
  Reader r(text);
  r.skip_ws();
  if (r.at_end()) return flat;
  if (r.peek() != '{') return std::unexpected(std::string("not an object"));
  if (!r.object(1, &flat)) return std::unexpected(*r.error());
  r.skip_ws();
  if (!r.at_end()) return std::unexpected(fmt::format("trailing characters at byte {}", r.pos()));
  return flat;
}

const FlatObject::Member* FlatObject::find(std::string_view key) const {
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

std::optional<std::string> FlatObject::string(std::string_view key) const {
  const Member* m = find(key);
  if (m == nullptr || m->kind != Kind::kString) return std::nullopt;
  return m->text;
}

std::optional<bool> FlatObject::boolean(std::string_view key) const {
  const Member* m = find(key);
  if (m == nullptr || m->kind != Kind::kBool) return std::nullopt;
  return m->text == "true";
}

std::optional<std::int64_t> FlatObject::integer(std::string_view key) const {
  const Member* m = find(key);
  if (m == nullptr || m->kind != Kind::kNumber) return std::nullopt;
  std::int64_t v = 0;
  const char* end = m->text.data() + m->text.size();
  auto [ptr, ec] = std::from_chars(m->text.data(), end, v);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

std::optional<double> FlatObject::number(std::string_view key) const {
  const Member* m = find(key);
  if (m == nullptr || m->kind != Kind::kNumber) return std::nullopt;
  return std::strtod(m->text.c_str(), nullptr);
}

}  // namespace orbel::shell::detail
