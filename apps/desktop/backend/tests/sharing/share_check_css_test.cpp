// CSS as the reader's check reads it: escapes decoded in every string, identifier and url(),
// custom properties' strings judged as addresses where var() brings them into one, and public
// CSS (fonts, content strings, public addresses, escaped class names) left as it is.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sharing/share_check_css.hpp"
#include "sharing/share_markdown.hpp"
#include "sharing/share_reader_check.hpp"

namespace orbel::desktop::sharing {
namespace {

using check::CssReading;

struct CssCase {
  const char* name;
  std::string css;
};

TEST(ShareCheckCssTest, FindsLocalAddressesThroughEscapesAndCustomProperties) {
  const std::vector<CssCase> cases = {
      {"custom property through var() in image-set",
       R"(--u: "http\3a //192.168.0.9/a.png"; background-image: image-set(var(--u)))"},
      {"custom property spelled in hex escapes alone",
       R"(--u: "\68\74\74\70\3a\2f\2f 192.168.0.9/a.png")"},
      {"six hex digits, no blank after", R"(--u: "\000068ttp://10.0.0.1/a.png")"},
      {"relative address through var()", R"(--u: "pic.png"; background: image-set(var(--u) 1x))"},
      {"through a chain of custom properties",
       R"(--a: 'pic.png'; --b: var(--a); background: -webkit-image-set(var(--b) 1x))"},
      {"used before it is defined",
       "p { background: image-set(var(--u) 1x) }\n:root { --u: \"pic.png\" }"},
      {"custom property with an escaped name",
       R"(--\75: "pic.png"; background: image-set(var(--u)))"},
      {"image-set inside a custom property",
       R"(--a: "pic.png"; --b: image-set(var(--a) 1x); background: var(--b))"},
      {"var() fallback", R"(background: image-set(var(--none, "pic.png") 1x))"},
      {"src() through var()", R"(--u: "pic.png"; src: src(var(--u)))"},
      {"escapes in a url token", R"(background: url(http\3a\2f\2f 10.0.0.1/a.png))"},
      {"an attribute's value as an address", R"(background-image: image-set(attr(data-u) 1x))"},
      {"escaped function name", R"(background: \75 rl(pic.png))"},
      {"escape inside a function name", R"(background: U\52 l(pic.png))"},
      {"escaped newline inside an @import string", "@import \"http://10.0.\\\n0.1/a.css\";"},
      {"escaped CR LF inside a string", "--u: \"http://10.0.\\\r\n0.1/a.png\""},
      {"escaped colon in a string that no function takes",
       R"(content: "see http\3A\2F\2Flocalhost:8080/")"},
      {"escaped identifier naming a local host", R"(--u: http\3a \2f \2f 10\.0\.0\.1\/x)"},
  };
  for (const CssCase& c : cases) {
    EXPECT_TRUE(check::read_css(c.css).local_address) << c.name << ": " << c.css;
  }
}

TEST(ShareCheckCssTest, PublicCssStaysPublic) {
  const std::vector<CssCase> cases = {
      {"public address through var()",
       R"(--u: "https\3a //example.com/a.png"; background-image: image-set(var(--u)))"},
      {"font names in custom properties",
       R"(--font: "Inter", "Helvetica Neue", system-ui; font-family: var(--font))"},
      {"a divider string",
       R"(--bs-breadcrumb-divider: '/'; content: var(--bs-breadcrumb-divider))"},
      {"content strings", R"(content: "\2192"; quotes: "«" "»")"},
      {"escaped class names", ".md\\:flex { display: flex }\n.w-1\\/2 { width: 50% }"},
      {"public url with escapes", R"(background: url(https\3a //example.com/a.png))"},
      {"public import", R"(@import "https://example.com/a.css";)"},
      {"a length through var()", R"(--gap: 4px; margin: var(--gap); width: calc(var(--gap) * 2))"},
      {"fragment through var()", R"(--m: "#marker"; marker-end: image-set(var(--m)))"},
      {"zero, surrogate and out-of-range escapes", R"(font-family: "\0 \D800 \110000 x")"},
      {"escape at the end", "font-family: x\\"},
  };
  for (const CssCase& c : cases) {
    EXPECT_FALSE(check::read_css(c.css).local_address) << c.name << ": " << c.css;
  }
}

TEST(ShareCheckCssTest, ContentAndAttrAsBefore) {
  EXPECT_TRUE(check::read_css(R"(content: "\5B\5B Secret\5D\5D")").shows_internal_reference);
  EXPECT_TRUE(check::read_css(R"(--x: 1; content: "[" "[Secret]" "]")").shows_internal_reference);
  EXPECT_FALSE(check::read_css(R"(content: "[1]" " [2]")").shows_internal_reference);
  EXPECT_TRUE(check::read_css("b::after { content: attr(note) }").shows_attributes);
  EXPECT_TRUE(check::read_css(R"(b::after { content: \61 ttr(note) })").shows_attributes);
}

// A style sheet read from several places at once (text elements opened at each) answers for
// each place as reading from there alone does: the same addresses and references, whatever
// stands open before the place (a comment, a string, a declaration, a url()); only a custom
// property defined before the place may make it local where reading from there alone does not.
TEST(ShareCheckCssTest, ReadFromSeveralPlacesAsFromEachAlone) {
  const std::vector<std::string> pieces = {
      "<style>", "a{b:c}", "/*", "*/", "'", "\"", "url(http://10.0.0.1/x)",
      "url(https://example.com/x)", "{", "}", "(", ")", "content:'[[x]]'", ";", "\n",
      "@import ", "image-set(", "attr(title)", "--p:'https://example.com/p';",
      "--q:'http://10.0.0.1/q';", "b{background:image-set(var(--q))}",
  };
  std::mt19937 random(20261229);
  std::size_t read_again = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string css;
    std::vector<std::size_t> starts{0};
    const int count = 1 + static_cast<int>(random() % 14);
    for (int k = 0; k < count; ++k) {
      css += pieces[random() % pieces.size()];
      if (css.ends_with('>')) starts.push_back(css.size());
    }
    if (starts.back() == css.size()) starts.pop_back();
    const std::vector<CssReading> from = check::read_css_from(css, starts);
    ASSERT_EQ(from.size(), starts.size());
    for (std::size_t k = 0; k < starts.size(); ++k) {
      const CssReading alone = check::read_css(std::string_view(css).substr(starts[k]));
      // What the check takes from a reading (one that found an address reads no further). A
      // custom property defined before the place may count for it too: never less.
      const bool local = from[k].local_address || from[k].shows_internal_reference;
      const bool local_alone = alone.local_address || alone.shows_internal_reference;
      if (css.find("--q:") != std::string::npos) {
        EXPECT_TRUE(local || !local_alone) << css << " from " << starts[k];
      } else {
        EXPECT_EQ(local, local_alone) << css << " from " << starts[k];
      }
    }
    read_again += starts.size();
  }
  EXPECT_GT(read_again, 3000u);
}

// A long sheet read again from many places tells its work as it reads, not once it has read
// it all; told to stop, it reads no further and every place answers local.
TEST(ShareCheckCssTest, ALongSheetFromManyPlacesTellsItsWorkAsItReads) {
  // Each "(" leaves a parenthesis open, so no reading stands at a later place as one beginning
  // there: the sheet is read again from each.
  std::string css;
  std::vector<std::size_t> starts;
  for (int k = 0; k < 31; ++k) {
    starts.push_back(css.size());
    css += "(";
  }
  while (css.size() < 64'000) css += "\"http://\u00c4.example/\" ";
  std::size_t told = 0;
  unsigned tellings = 0;
  auto count = [&](std::size_t characters) {
    told += characters;
    ++tellings;
    return false;
  };
  const std::vector<CssReading> read = check::read_css_from(css, starts, count);
  ASSERT_EQ(read.size(), starts.size());
  for (const CssReading& reading : read) EXPECT_FALSE(reading.local_address);
  EXPECT_GE(told, css.size() * starts.size() / 2);
  EXPECT_GE(tellings, told / check::kWorkTold / 2);

  for (const unsigned stop_at : {1u, 7u, tellings / 2}) {
    unsigned asked = 0;
    auto stop = [&](std::size_t) { return ++asked >= stop_at; };
    const std::vector<CssReading> stopped = check::read_css_from(css, starts, stop);
    ASSERT_EQ(stopped.size(), starts.size());
    for (const CssReading& reading : stopped) EXPECT_TRUE(reading.local_address) << stop_at;
    // Nothing is read once it was told to stop.
    EXPECT_EQ(asked, stop_at) << stop_at;
  }
  unsigned asked_alone = 0;
  auto stop_alone = [&](std::size_t) { return ++asked_alone >= 3; };
  EXPECT_TRUE(check::read_css(css, stop_alone).local_address);
  EXPECT_EQ(asked_alone, 3u);
}

TEST(ShareCheckCssTest, TheCheckWithholdsTheBlockAndKeepsItsPublicTwin) {
  const std::string placeholder(kLocalLinkPlaceholder);
  const std::string local =
      "# T\n\n<style>\n:root { --u: \"http\\3a\\2f\\2f 192.168.0.9/a.png\" }\n</style>\n\n"
      "<p style='background-image: image-set(var(--u))'>x</p>\n\nkept words\n";
  const std::string out = withhold_what_a_reader_finds_local(local);
  EXPECT_EQ(out.find("192.168"), std::string::npos) << out;
  EXPECT_NE(out.find(placeholder), std::string::npos) << out;
  EXPECT_NE(out.find("\n\nkept words\n"), std::string::npos) << out;

  const std::string twin =
      "# T\n\n<style>\n:root { --u: \"https\\3a\\2f\\2f example.com/a.png\"; --f: \"Inter\" }\n"
      "</style>\n\n<p style='background-image: image-set(var(--u)); font-family: var(--f)'>x</p>"
      "\n\nkept words\n";
  EXPECT_EQ(withhold_what_a_reader_finds_local(twin), twin);
}

}  // namespace
}  // namespace orbel::desktop::sharing
