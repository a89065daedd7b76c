// The bound on the HTML parser's time: shapes past it (counts on which the parser is quadratic)
// and real HTML within it, including the spellings a scan could miscount (a tag's ">" inside a
// quoted value, end tags inside comments, CDATA and values, "<" inside a tag).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sharing/share_html_cost.hpp"

namespace orbel::desktop::sharing {
namespace {

// The running number keeps the names distinct, since a parser drops a repeated attribute:
// attributes(3) gives " a0 a1 a2".
std::string attributes(int count, const std::string& prefix = " a") {
  std::string text;
  for (int k = 0; k < count; ++k) text += prefix + std::to_string(k);
  return text;
}

std::string times(const std::string& piece, int count) {
  std::string text;
  for (int k = 0; k < count; ++k) text += piece;
  return text;
}

// The number goes between the two pieces: numbered("<html a", ">", 2) gives "<html a0><html a1>".
// Later html and body tags add only the attributes the first one lacks, so distinct names make the
// merged element grow. Distinct class values matter for the same reason: a parser keeps at most
// three identical formatting elements in its list.
std::string numbered(const std::string& before, const std::string& after, int count) {
  std::string text;
  for (int k = 0; k < count; ++k) text += before + std::to_string(k) + after;
  return text;
}

struct Shape {
  const char* name;
  std::string html;
};

TEST(ShareHtmlCostTest, ShapesPastTheBoundsFailClosed) {
  // Several shapes mislead a simple scan. One that ends a tag at the first ">" would see a single
  // attribute in the quoted case, and one that counts "</div>" inside a comment or value would
  // take the depth for 1 when it reaches 10,000.
  const std::vector<Shape> shapes = {
      {"attributes on one tag", "<div" + attributes(300) + ">x</div>"},
      {"attributes on an end tag", "<div></div" + attributes(300) + ">"},
      {"a tag the text ends inside", "<div" + attributes(300)},
      {"a quoted > among the attributes", "<div x=\">\"" + attributes(300) + ">"},
      {"attributes after a \"<\" inside a tag", "<div <b" + attributes(300) + ">"},
      {"a quote in a comment before the tag",
       "<!-- <a title=\" -->\n<div x=\">\"" + attributes(300) + ">\"\n"},
      {"html tags merged", numbered("<html a", ">", 300)},
      {"body tags merged", numbered("<body a", ">", 300)},
      {"deep divs", times("<div>", 10'000)},
      {"deep spans", times("<span>", 10'000)},
      {"tables in cells", times("<table><tr><td>", 4'000)},
      {"end tags that close nothing", times("<div></x>", 10'000)},
      {"end tags in comments", times("<div><!--</div>-->", 10'000)},
      {"end tags in attribute values", times("<div><b title=\"</div>\"></b>", 10'000)},
      {"end tags in CDATA", "<svg>" + times("<g><![CDATA[</g>]]>", 10'000)},
      {"end tags in bogus comments", times("<div><!x </div>", 10'000)},
      {"formatting elements closed by their parent", numbered("<div><b class=", "></div>", 2'000)},
      {"formatting elements a paragraph left open, reopened in each",
       numbered("<p><b class=", "></p>", 1'000) + times("<p>x</p>", 1'000)},
  };
  for (const Shape& shape : shapes) {
    EXPECT_FALSE(check::html_parse_within_bounds(shape.html)) << shape.name;
  }
}

TEST(ShareHtmlCostTest, RealHtmlIsWithinTheBounds) {
  // The cells are left open on purpose: the next cell or row closes them, so 5,000 rows do not
  // nest.
  const std::string row = "<tr><td><a href=\"https://example.com/\" class=\"x\">a</a><td>b";
  // These are the counterparts of the shapes above: 200 attributes on a tag pass where 300 do not,
  // and 10,000 divs pass once each is closed. A new li, p or a closes the one before it, so a long
  // run without end tags stays shallow, and the "<" in the script is text that must not count as a
  // tag.
  const std::vector<Shape> shapes = {
      {"a tag of many attributes", "<svg" + attributes(200, " data-a") + "></svg>"},
      {"one html and one body", "<html lang=en><head><title>t</title></head><body class=x>"},
      {"a long table of unclosed cells", "<table>" + times(row, 5'000) + "</table>"},
      {"a long list of unclosed items", "<ul>" + times("<li>item <b>bold</b> words", 10'000)},
      {"paragraphs without end tags", times("<p>words <i>and</i> more", 10'000)},
      {"nested sections, closed",
       times("<section><div><p>text</p>", 100) + times("</div></section>", 100)},
      {"a script and a style",
       "<script>if (a<b && c>d) x();</script><style>p{}</style>" + times("<div>x</div>", 10'000)},
      {"comments", times("<!-- <div>old</div> -->\n<div>x</div>", 10'000)},
      {"formatting closed in order", times("<p><b><i>x</i></b></p>", 10'000)},
      {"formatting misnested across paragraphs", times("<b>1<p>2</b>3</p>", 5'000)},
      {"links without end tags", times("<a href=\"https://example.com/\">link ", 10'000)},
  };
  for (const Shape& shape : shapes) {
    EXPECT_TRUE(check::html_parse_within_bounds(shape.html)) << shape.name;
  }
}

}  // namespace
}  // namespace orbel::desktop::sharing
