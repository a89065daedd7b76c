// The CommonMark 0.31.2 examples, run through the event parser and the test HTML printer.
// The examples come from the npm package commonmark-spec, which the build fetches into the build
// directory (see libs/orbel-core/CMakeLists.txt); they are not part of the repository.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "markdown_events_html.hpp"
#include "orbel/core/markdown_events.hpp"

namespace orbel::core {
namespace {

// A key the JSON object lacks leaves its field at the default, so an entry without "html" would be
// compared with an empty string.
struct Example {
  int number = 0;
  std::string section;
  std::string markdown;
  std::string html;
};

// Reads the one shape the fetch step writes: an array of flat objects whose values are strings
// or integers.
class SpecReader {
 public:
  explicit SpecReader(std::string text) : s_(std::move(text)) {}

  // Stops at the first malformed byte and returns false, with the examples parsed so far still in
  // `out`; the caller has to drop them. Text after the closing bracket is not looked at.
  bool read(std::vector<Example>& out) {
    ws();
    if (!eat('[')) return false;
    ws();
    if (eat(']')) return true;
    for (;;) {
      Example ex;
      if (!object(ex)) return false;
      out.push_back(std::move(ex));
      ws();
      if (eat(']')) return true;
      if (!eat(',')) return false;
      ws();
    }
  }

 private:
  // Expects a key straight after `{` and after each comma, so an empty object or a trailing comma
  // is refused. Unknown keys are parsed and dropped.
  bool object(Example& ex) {
    if (!eat('{')) return false;
    for (;;) {
      ws();
      std::string key;
      if (!string(key)) return false;
      ws();
      if (!eat(':')) return false;
      ws();
      if (pos_ < s_.size() && s_[pos_] == '"') {
        std::string value;
        if (!string(value)) return false;
        if (key == "markdown") ex.markdown = std::move(value);
        else if (key == "html") ex.html = std::move(value);
        else if (key == "section") ex.section = std::move(value);
      } else {
        // A value such as `true` or `-1` moves nothing here, and the test for `}` or `,` below
        // then refuses the object.
        long long n = 0;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') n = n * 10 + (s_[pos_++] - '0');
        if (key == "number") ex.number = static_cast<int>(n);
      }
      ws();
      if (eat('}')) return true;
      if (!eat(',')) return false;
    }
  }

  // Appends the unescaped text to `out`, and returns false when the input ends before the closing
  // quote.
  bool string(std::string& out) {
    if (!eat('"')) return false;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'u': {
          // Characters above U+FFFF come as two escapes, a high and a low surrogate. D83D then
          // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The second half has to be joined
          // here, since encoding the halves one by one would give invalid UTF-8.
          unsigned cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && s_.compare(pos_, 2, "\\u") == 0) {
            pos_ += 2;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4() - 0xDC00);
          }
          utf8(out, cp);
          break;
        }
        // Covers the quote, the backslash and the slash, which stand for themselves.
        default: out.push_back(e);
      }
    }
    return false;
  }

  // Or-ing 0x20 turns 'A' to 'F' into lower case, so both cases give 10 to 15; digits sort before
  // the letters in ASCII, hence the test against '9'. Input that ends early gives the value of the
  // digits read so far.
  unsigned hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4 && pos_ < s_.size(); ++i) {
      const char c = s_[pos_++];
      v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  }

  // U+2192 takes the three-byte branch and becomes E2 86 92, the bytes `tabs` looks for, so an
  // escaped arrow and a raw one end up the same.
  static void utf8(std::string& out, unsigned c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  void ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) ++pos_;
  }
  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  std::string s_;
  // Index of the next unread byte; it stays at or below `s_.size()`.
  std::size_t pos_ = 0;
};

// The examples write a tab as U+2192.
std::string tabs(std::string s) {
  const std::string arrow = "\xe2\x86\x92";
  // Searching from the start again still ends, because each round removes one arrow and a tab
  // cannot form a new one.
  for (std::size_t p; (p = s.find(arrow)) != std::string::npos;) s.replace(p, arrow.size(), "\t");
  return s;
}

const std::vector<Example>& examples() {
  // Loaded once, on the first call. An unreadable file and a malformed one both give an empty
  // list, never a partial one, so the test reports either at its first assertion.
  static const std::vector<Example> all = [] {
    std::vector<Example> out;
    std::ifstream in(ORBEL_COMMONMARK_SPEC_JSON, std::ios::binary);
    if (!in) return out;
    std::stringstream buf;
    buf << in.rdbuf();
    SpecReader reader(buf.str());
    if (!reader.read(out)) out.clear();
    for (Example& ex : out) {
      ex.markdown = tabs(ex.markdown);
      ex.html = tabs(ex.html);
    }
    return out;
  }();
  return all;
}

// A parse failure becomes a marker text, so a refused example shows up as an ordinary mismatch
// with its number and input.
std::string render(const std::string& markdown) {
  MarkdownEventOptions options;
  options.strikethrough = false;  // the examples are plain CommonMark
  auto events = parse_markdown_event_stream(markdown, options);
  if (!events) return "<refused>";
  return testing::render_markdown_events_html(*events);
}

TEST(MarkdownEventsSpec, EveryCommonMarkExamplePasses) {
  const auto& all = examples();
  ASSERT_FALSE(all.empty())
      << "the CommonMark examples are missing at " ORBEL_COMMONMARK_SPEC_JSON
         "; the build fetches them with npm (npm install commonmark-spec@0.31.2): check that "
         "npm and node are installed and the npm registry is reachable, then rebuild";
  // Pins the size of the example set: a shorter or longer file fails here instead of passing with
  // less or other coverage.
  ASSERT_EQ(all.size(), 652u);
  std::map<std::string, std::pair<int, int>> per_section;  // passed, total
  for (const Example& ex : all) {
    const std::string got = render(ex.markdown);
    // The first example of a section creates its pair as {0, 0}; the names are references, so the
    // increments land in the map.
    auto& [passed, total] = per_section[ex.section];
    ++total;
    if (got == ex.html) {
      ++passed;
    } else {
      // Records the failure without leaving the test, so the remaining examples still run and the
      // totals below are printed.
      ADD_FAILURE() << "example " << ex.number << " (" << ex.section << ")\n--- markdown\n"
                    << ex.markdown << "--- expected\n" << ex.html << "--- got\n" << got;
    }
  }
  int passed_all = 0;
  for (const auto& [section, counts] : per_section) {
    passed_all += counts.first;
    std::printf("  %-45s %3d / %3d\n", section.c_str(), counts.first, counts.second);
  }
  std::printf("  CommonMark examples: %d / %zu\n", passed_all, all.size());
}

}  // namespace
}  // namespace orbel::core
