// Random documents published and judged by a reader that shares nothing with the publishing code:
// share_oracle.cjs renders the public Markdown with the real readers of three CommonMark versions
// (markdown-it 10, markdown-it 15, commonmark.js, cmark) and cmark-gfm as its hosts run it
// (plain, with the tag filter, with task lists and autolinks, with GitHub's set), parses each
// page as a browser does (scripting on and off; and again where parse5 reads CDATA, select
// content and noframes otherwise than a current browser, as a page without a doctype, and with
// each raw text element's content read as markup) and walks every element and attribute. The
// generator makes the shapes that readers and browsers take otherwise than the text reads:
// elements the tree builder moves, raw text states opened in one block and closed in a later
// block's attribute, attributes left open before a numbered list, comments, declarations and
// HTML block starts (textarea, search, source) that readers of different versions read
// differently, tags that only an open table keeps, tags that a page ignores after its first
// text, foreign content holding markup (styles, scripts, integration points, CDATA) or left
// open, CDATA after text, a tag filter's style after a drawing, what a current select keeps,
// markup inside raw text and the tag filter's elements and inside the attribute values of the
// tag filter's tags (which only its page reads as markup), the tag filter's elements and
// comments opened inside such a value and ended in a later tag's, every blank (tab, LF, line
// tabulation, form feed, CR, no-break space) after a tag's name and between its attributes,
// more than a thousand tags before the tag filter's first difference, animation, attributes
// outside any list, shown titles, CSS and JSON escapes, legacy character references, code a
// browser runs, invisible characters and every kind of local address; and the public twins of
// each (plain drawings and formulas, embeds by their address, public titles, numbered and task
// lists, tables, details and style sheets) that must publish exactly.
//
// KEZ_ORBEL_SHARE_ORACLE_COUNT (documents, default 300) and KEZ_ORBEL_SHARE_ORACLE_SEED set a
// longer or another run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbel/core/base/text.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/block_validation.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/json/json.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "orbel/testing/temp_dir.hpp"
#include "sharing/share_documents.hpp"
#include "sharing/share_html_writer.hpp"
#include "sharing/share_markdown.hpp"
#include "sharing/share_reader_check.hpp"

namespace orbel::desktop::sharing {
namespace {

using namespace test_documents;

// --- the oracle ----------------------------------------------------------------------------------

struct Finding {
  std::string kind;
  std::string where;
  std::string value;
  std::string readers;
};

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Node.js with the pinned readers (markdown-it 15, commonmark.js) that the build fetched.
std::string node_command() {
  return "KEZ_ORBEL_READERS_NODE_MODULES=" + shell_quoted(KEZ_ORBEL_READERS_NODE_MODULES) + " " +
         shell_quoted(KEZ_ORBEL_NODE);
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// What one reader's page shows a person and loads by itself (the oracle's or the browser's
// --pages): its shown text, its loading attributes' values (and the browser's chosen image
// sources) by where they stand, and its links' addresses.
struct Page {
  std::string reader;
  std::string text;
  std::vector<std::pair<std::string, std::string>> loads;
  std::vector<std::string> links;
  bool answered = true;
};

struct Judging {
  bool definitions = true;
  // Whether the browser judges too, where KEZ_ORBEL_SHARE_BROWSER names one.
  bool browser = true;
  // When given, each document's pages, the oracle's readers' and the browser's.
  std::vector<std::vector<Page>>* pages = nullptr;
};

// One oracle run over many documents (starting Node.js costs more than judging a document).
// An oracle that cannot run fails the test: a missing reader must not pass for "nothing found".
// When KEZ_ORBEL_SHARE_BROWSER names a Chromium, share_browser.cjs loads the same documents in
// it and its findings are added to the oracle's.
std::vector<std::vector<Finding>> judge_all(const std::vector<std::string>& markdowns,
                                            const Judging& how = {}) {
  testing::TempDir dir("share-oracle");
  std::string input;
  for (const std::string& markdown : markdowns) {
    core::write_json_string(input, markdown);
    input.push_back('\n');
  }
  {
    std::ofstream out(dir / "in.jsonl", std::ios::binary);
    out << input;
  }
  std::vector<std::vector<Finding>> out(markdowns.size());
  if (how.pages) how.pages->assign(markdowns.size(), {});
  const auto run = [&](const std::string& name, const std::string& script,
                       const std::string& arguments) {
    const std::string command = node_command() + " " + shell_quoted(script) +
                                arguments + " < " + shell_quoted(dir / "in.jsonl") + " > " +
                                shell_quoted(dir / (name + ".jsonl")) + " 2> " +
                                shell_quoted(dir / (name + ".err"));
    const int status = std::system(command.c_str());
    if (status != 0) {
      ADD_FAILURE() << "the " << name << " did not run (" << status << "): " << command << "\n"
                    << read_whole(dir / (name + ".err"));
      return false;
    }
    std::istringstream lines(read_whole(dir / (name + ".jsonl")));
    std::size_t k = 0;
    for (std::string line; std::getline(lines, line); ++k) {
      auto value = core::parse_json(line);
      if (!value || !value->is_object() || k >= out.size()) {
        ADD_FAILURE() << "unreadable " << name << " line: " << line;
        return false;
      }
      const core::JsonValue* list = value->as_object().find("findings");
      for (const core::JsonValue& item : list->as_array()) {
        const core::JsonObject& object = item.as_object();
        Finding finding{object.find("class")->as_string(), object.find("where")->as_string(),
                        object.find("value")->as_string(), ""};
        for (const core::JsonValue& reader : object.find("readers")->as_array()) {
          finding.readers += (finding.readers.empty() ? "" : ", ") + reader.as_string();
        }
        out[k].push_back(std::move(finding));
      }
      if (!how.pages) continue;
      const core::JsonValue* pages = value->as_object().find("pages");
      if (!pages || !pages->is_array()) {
        ADD_FAILURE() << "no pages in the " << name << " line: " << line;
        return false;
      }
      for (const core::JsonValue& item : pages->as_array()) {
        const core::JsonObject& object = item.as_object();
        Page page;
        page.reader = object.find("reader")->as_string();
        page.text = object.find("text")->as_string();
        page.answered = object.find("unanswered") == nullptr;
        for (const core::JsonValue& load : object.find("loads")->as_array()) {
          page.loads.emplace_back(load.as_object().find("where")->as_string(),
                                  load.as_object().find("value")->as_string());
        }
        for (const core::JsonValue& link : object.find("links")->as_array()) {
          page.links.push_back(link.as_string());
        }
        (*how.pages)[k].push_back(std::move(page));
      }
    }
    EXPECT_EQ(k, markdowns.size()) << read_whole(dir / (name + ".err"));
    return k == markdowns.size();
  };
  const std::string pages = how.pages ? " --pages" : "";
  if (!run("oracle", KEZ_ORBEL_SHARE_ORACLE,
           (how.definitions ? "" : " --no-definitions") + pages)) {
    return {};
  }
  const char* browser = std::getenv("KEZ_ORBEL_SHARE_BROWSER");
  if (how.browser && browser && *browser &&
      !run("browser", KEZ_ORBEL_SHARE_BROWSER_SCRIPT,
           " --browser " + shell_quoted(browser) + pages)) {
    return {};
  }
  return out;
}

std::string describe(const std::vector<Finding>& findings) {
  std::string out;
  for (const Finding& f : findings) {
    out += "  " + f.kind + " in " + f.where + ": " + f.value + "  (" + f.readers + ")\n";
  }
  return out;
}

// --- documents -----------------------------------------------------------------------------------

core::Block raw_block(std::string html) {
  return inline_block(core::BlockKind::Paragraph, {raw_node(std::move(html))});
}

// A list item of `kind` with its properties.
core::Block list_item(core::BlockKind kind, core::JsonObject properties,
                      std::vector<core::InlineNode> nodes) {
  core::BlockContent content;
  content.kind = kind;
  content.properties = std::move(properties);
  content.body = core::InlineContent{std::move(nodes)};
  content.content = core::block_plain_text(*content.body);
  return block_of(std::move(content));
}

// An item of an ordered list numbered `ordinal` (readers start the list there).
core::Block numbered_item(std::uint64_t ordinal, std::vector<core::InlineNode> nodes) {
  return list_item(core::BlockKind::OrderedListItem, core::JsonObject{{"ordinal", ordinal}},
                   std::move(nodes));
}

// A task list item, done or not.
core::Block task_item(bool checked, std::vector<core::InlineNode> nodes) {
  return list_item(core::BlockKind::Todo, core::JsonObject{{"checked", checked}},
                   std::move(nodes));
}

// A table of one row under a header of "Col" cells.
core::Block one_row_table(std::vector<std::vector<core::InlineNode>> cells) {
  std::vector<std::vector<core::InlineNode>> header(cells.size(), {text_node("Col")});
  return table_block({std::move(header), std::move(cells)});
}

// A piece of a block's inline content: whether it holds something local, and the class of shape
// it stands for.
struct Piece {
  std::vector<core::InlineNode> nodes;
  bool local = false;
  std::string kind;
};

// One or more blocks that belong together (a raw text state opened in one block and ended in the
// next); `expected` is what a public block must come out as when that is not its rendering.
struct Item {
  std::vector<core::Block> blocks;
  bool local = false;
  std::string kind;
  std::string expected;
};

// A piece or item alone in a document of its own, to tell afterwards which class of shape a
// failure comes from.
// Whether a tag holds a blank that some readers take and others do not (a line tabulation, a
// form feed, a no-break space): it is raw HTML for some and text for the others, and the copy
// withholds such a leaf, public or not.
bool parted_otherwise(std::string_view tag) {
  return tag.find('\v') != std::string_view::npos || tag.find('\f') != std::string_view::npos ||
         tag.find("\u00a0") != std::string_view::npos;
}

struct Part {
  std::string kind;
  std::vector<core::Block> blocks;
  std::string expected;
};

struct Generated {
  core::Document document;
  std::vector<bool> block_local;
  std::vector<std::string> block_expected;
  std::vector<std::vector<Part>> block_public_parts;
  bool title_local = false;
  std::vector<Part> local_parts;
  std::string title_kind;
};

class ShapeGenerator {
 public:
  explicit ShapeGenerator(unsigned seed) : random_(seed) {}

  Generated next() {
    Generated out;
    std::vector<core::Block> blocks;
    for (unsigned count = 1 + below(5); count > 0; --count) {
      if (below(3) == 0) {
        Item item = block_item();
        const Part part{item.kind, item.blocks, item.expected};
        if (item.local) out.local_parts.push_back(part);
        for (auto& block : item.blocks) {
          out.block_local.push_back(item.local);
          out.block_expected.push_back(item.expected);
          out.block_public_parts.push_back(item.local ? std::vector<Part>{}
                                                      : std::vector<Part>{part});
          blocks.push_back(std::move(block));
        }
      } else {
        bool local = false;
        out.block_public_parts.emplace_back();
        blocks.push_back(inline_item(local, out.local_parts, out.block_public_parts.back()));
        out.block_local.push_back(local);
        out.block_expected.emplace_back();
      }
    }
    out.document.title = title(out.title_local, out.title_kind);
    out.document.blocks = std::move(blocks);
    return out;
  }

 private:
  unsigned below(unsigned n) { return static_cast<unsigned>(random_() % n); }
  template <typename T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

  // Local by the rules, in every kind they name; absolute ones also serve attributes that are
  // no address attribute, where only an absolute address is one.
  std::string local_absolute() {
    static constexpr std::string_view kAddresses[] = {"http://localhost/d",
                                                      "http://localhost:8080/x",
                                                      "https://a.localhost/",
                                                      "http://10.1.2.3/a",
                                                      "http://127.1/",
                                                      "http://2130706433/",
                                                      "http://0x7f.0.0.1/",
                                                      "http://[::1]/",
                                                      "http://[::ffff:192.168.0.1]/",
                                                      "http://[fe80::1]/",
                                                      "http://[fd12::1]/",
                                                      "http://192.168.1.20:8080/x",
                                                      "http://169.254.1.1/",
                                                      "http://100.64.0.1/",
                                                      "http://203.0.113.5/",
                                                      "http://printer.local/",
                                                      "http://intranet/page",
                                                      "http://user:pw@example.com/",
                                                      "https://me@example.com/",
                                                      "file:///home/me/notes.txt",
                                                      "ftp://example.com/f"};
    return std::string(pick(kAddresses));
  }
  std::string local_address() {
    static constexpr std::string_view kRelative[] = {"relative/notes.md", "./pic.png",
                                                     "mailto:me@example.com", "/root/path"};
    return below(4) == 0 ? std::string(pick(kRelative)) : local_absolute();
  }
  std::string public_address() {
    static constexpr std::string_view kAddresses[] = {"https://example.com/a",
                                                      "https://www.example.org/p?q=1#f",
                                                      "http://93.184.216.34/",
                                                      "http://[2001:4860:4860::8888]/",
                                                      "https://[2606:4700:4700::1111]:8443/dns",
                                                      "https://sub.example.net/path/to",
                                                      "http://8.8.8.8/"};
    return std::string(pick(kAddresses));
  }
  std::string address(bool local) { return local ? local_address() : public_address(); }
  std::string absolute(bool local) { return local ? local_absolute() : public_address(); }

  // An internal reference, as a reader sees it (with invisible characters between its
  // brackets when `hidden`), and text that only looks near one.
  std::string reference(bool local, bool hidden = false) {
    static constexpr std::string_view kHidden[] = {"[\u200b[Secret]]", "[\u2060[Secret]]",
                                                   "[\u00ad[Secret]]"};
    static constexpr std::string_view kPublic[] = {"[one] [two]", "a [note]", "plain"};
    if (!local) return std::string(pick(kPublic));
    return hidden ? std::string(pick(kHidden)) : "[[Secret page]]";
  }

  Piece piece() {
    Piece p;
    const bool local = below(3) == 0;
    p.local = local;
    switch (below(24)) {
      case 0:
        p.kind = "Markdown link or image";
        p.nodes.push_back(link_node(address(local), "a link", "", below(4) == 0));
        break;
      case 1:
        p.kind = "autolink";
        p.nodes.push_back(raw_node("<" + absolute(local) + ">"));
        break;
      case 2: {
        p.kind = "address attribute";
        static constexpr std::string_view kForms[] = {
            "<a href=\"$\">x</a>",
            "<img src=\"$\">",
            "<img srcset=\"https://example.com/s.png 1x, $ 2x\">",
            "<svg><a xlink:href=\"$\"><text>s</text></a></svg>",
            "<form action=\"$\"><button formaction=\"$\">go</button></form>",
            "<video poster=\"$\"></video>",
            "<object data=\"$\"></object>",
            "<a href=\"https://example.com/\" ping=\"$\">p</a>"};
        p.nodes.push_back(raw_node(with(pick(kForms), address(local))));
        break;
      }
      case 3: {
        p.kind = "attribute outside every list";
        static constexpr std::string_view kForms[] = {
            "<a href=\"https://example.com/\" attributionsrc=\"$\">a</a>",
            "<span data-x=\"$\">d</span>", "<img src=\"https://example.com/i.png\" data-src=\"$\">",
            "<input value=\"$\">", "<span style=\"--bg: '$'\">c</span>"};
        p.nodes.push_back(raw_node(with(pick(kForms), absolute(local))));
        break;
      }
      case 4: {
        p.kind = "SVG animation";
        static constexpr std::string_view kForms[] = {
            "<svg><a href=\"https://example.com/\"><set attributeName=\"href\" "
            "to=\"$\"/><text>a</text></a></svg>",
            "<svg><image href=\"https://example.com/i.png\"><animate attributeName=\"xlink:href\" "
            "values=\"https://example.com/a.png;$\" dur=\"1s\"/></image></svg>",
            "<svg><a><animate attributeName=\"href\" from=\"$\" "
            "to=\"#top\"/><text>b</text></a></svg>",
            "<svg><a><set attributeName=\"xlink:href\" to=\"$\"></set><text>c</text></a></svg>"};
        p.nodes.push_back(raw_node(with(pick(kForms), address(local))));
        break;
      }
      case 5: {
        p.kind = "shown attribute";
        static constexpr std::string_view kForms[] = {
            "<input value=\"$\">",
            "<input placeholder=\"$\">",
            "<select><option label=\"$\">o</option></select>",
            "<select><optgroup label=\"$\"><option>o</option></optgroup></select>",
            "<span aria-label=\"$\">s</span>",
            "<img src=\"https://example.com/i.png\" alt=\"$\">",
            "<abbr title=\"$\">t</abbr>"};
        p.nodes.push_back(raw_node(with(pick(kForms), reference(local, below(2) == 0))));
        break;
      }
      case 6: {
        p.kind = "invisible characters between brackets";
        static constexpr std::string_view kRaw[] = {"[&#8203;[Secret]]", "[&shy;[Secret]]",
                                                    "[&#x2060;[Secret]]",
                                                    "&#91;&#x200B;&#91;Secret&#93;&#93;"};
        if (local && below(2) == 0) {
          p.nodes.push_back(raw_node(std::string(pick(kRaw))));
        } else {
          p.nodes.push_back(text_node(reference(local, true)));
        }
        break;
      }
      case 7: {
        p.kind = "comment or declaration of one CommonMark version";
        static constexpr std::string_view kOpen[] = {"<!-->",  "<!--->",          "<!-- a -- b -->",
                                                     "<!x y>", "<!doctype html>", "<!-- -->"};
        bool every_reader = false;
        if (local && below(2) == 0) {
          p.nodes.push_back(text_node("[["));
          p.nodes.push_back(raw_node(std::string(pick(kOpen))));
          p.nodes.push_back(text_node("Secret]]"));
        } else {
          const std::string open(pick(kOpen));
          every_reader = open == "<!-- -->";
          p.nodes.push_back(raw_node(open));
          p.nodes.push_back(text_node(" then "));
          p.nodes.push_back(raw_node("<img src=\"" + address(local) + "\">"));
          p.nodes.push_back(text_node(" "));
          p.nodes.push_back(raw_node("-->"));
        }
        // Raw HTML for the readers of one version, text for the others (but "<!-- -->"): the
        // copy withholds it, public or not.
        p.local = local || !every_reader;
        break;
      }
      case 8:
        p.kind = "CSS";
        if (below(2) == 0) {
          p.nodes.push_back(
              raw_node("<span style=\"background: u\\72l(" + address(local) + ")\">x</span>"));
        } else {
          p.nodes.push_back(raw_node("<span style=\"background-image: image-set('" +
                                     address(local) + "' 1x)\">x</span>"));
        }
        break;
      case 9:
        p.kind = "noscript or template";
        if (below(2) == 0) {
          p.nodes.push_back(raw_node("<noscript><b title=\"</noscript><img src=" + absolute(local) +
                                     ">\">n</b></noscript>"));
        } else {
          p.nodes.push_back(raw_node("<template><img src=\"" + address(local) + "\"></template>"));
        }
        break;
      case 10: {
        // Words of the user: bare addresses in running text are no link.
        p.local = false;
        p.kind = "text";
        static constexpr std::string_view kWords[] = {"a bare http://10.0.0.1/x address",
                                                      "see http://localhost:3000 there",
                                                      "mail me at me@example.com",
                                                      "2 < 3 and 5 > 4",
                                                      "a & b &amp; c",
                                                      "stars * and _ underscores",
                                                      "a [note] in brackets",
                                                      "ipv6 [2001:db8::1] and ::1"};
        p.nodes.push_back(text_node(std::string(pick(kWords))));
        break;
      }
      case 11: {
        // Code is no link; what stands in it is published as written.
        p.local = false;
        p.kind = "code";
        static constexpr std::string_view kCode[] = {"<a href=\"http://10.0.0.1/\">", "x[i[0]]",
                                                     "[x](http://10.0.0.1/)", "a < b && c > d",
                                                     "<img src=http://localhost/>"};
        p.nodes.push_back(code_node(std::string(pick(kCode))));
        break;
      }
      case 12:
        p.kind = "raw HTML judged as written";
        p.local = false;
        if (below(2) == 0) {
          // A backslash ends the host for the URL Standard: the host is example.com.
          p.nodes.push_back(raw_node("<a href=\"https://example.com\\@localhost/\">b</a>"));
        } else {
          p.nodes.push_back(raw_node("<img src=\"https://example.com/a,b.png\" alt=\"[x]\">"));
        }
        break;
      case 13:
        p.kind = "bracketed link";
        p.local = false;
        p.nodes.push_back(text_node("["));
        p.nodes.push_back(link_node("https://example.com/c", "abc"));
        p.nodes.push_back(text_node("]"));
        break;
      case 14: {
        // Code a browser runs: no check can tell what it computes, so it is local whatever it
        // spells (here a local address through escapes, atob, join).
        p.local = true;
        p.kind = "inline code";
        static constexpr std::string_view kForms[] = {
            "<img src=\"https://example.com/i.png\" onload=\"this.src='http\\x3a//10.0.0.1/p'\">",
            "<button onclick=\"fetch(atob('aHR0cDovLzEwLjAuMC4xLw=='))\">b</button>",
            "<svg onload=\"fetch(['http:', '', '192.168.0.9', 'a'].join('/'))\"></svg>",
            "<a href=\"https://example.com/\" "
            "onmouseover=\"location='\\u{68}ttp://localhost/'\">a</a>",
            "<details open ontoggle=\"new Image().src='http:\\57\\57127.0.0.1/'\">d</details>",
            "<button onclick=\"location='$'\">b</button>",
            "<a href=\"javascript:fetch('http\\x3a//10.0.0.1/')\">j</a>",
            "<script>fetch('http:\\u002f\\u002f10.0.0.1/')</script>"};
        if (below(5) == 0) {
          p.nodes.push_back(link_node("javascript:fetch('http\\x3a//10.0.0.1/')", "run"));
        } else {
          p.nodes.push_back(raw_node(with(pick(kForms), absolute(below(2) == 0))));
        }
        break;
      }
      case 15:
        p.kind = "Markdown link or image title";
        p.nodes.push_back(
            link_node(public_address(), "a link", reference(local, below(2) == 0), below(3) == 0));
        break;
      case 16: {
        p.kind = "SVG title or desc";
        static constexpr std::string_view kForms[] = {
            "<svg><title>$</title></svg>", "<svg><desc>$</desc><circle r=\"1\"/></svg>",
            "<svg><g><title>$</title><rect width=\"1\" height=\"1\"/></g></svg>"};
        p.nodes.push_back(raw_node(with(pick(kForms), raw_reference(local))));
        break;
      }
      case 17:
        p.kind = "custom property with escapes";
        p.nodes.push_back(raw_node("<span style=\"--u: '" + css_escaped(absolute(local)) +
                                   "'; background-image: image-set(var(--u) 1x)\">x</span>"));
        break;
      case 19: {
        p.kind = "tag filter element";
        const auto& element = raw_text_element(kTagFilterElements, local);
        const std::string close =
            element[1] == "plaintext" ? "" : "</" + std::string(element[1]) + ">";
        p.nodes.push_back(raw_node("<" + std::string(element[0]) + ">" + live_tag(local) + close));
        break;
      }
      case 18:
        p.kind = "script by its src";
        p.nodes.push_back(raw_node(local ? "<script src=\"" + address(true) + "\"></script>"
                                         : std::string(pick(kEmbeds))));
        break;
      case 20: {
        p.kind = "markup in a tag filter element's attribute";
        const std::string tag = filtered_tag(local);
        p.nodes.push_back(raw_node(tag));
        p.local = local || parted_otherwise(tag);
        break;
      }
      case 21:
        p.kind = "a tag filter element opened in an inline tag filter element's attribute";
        p.local = nested_filtered_tags(local, p.nodes);
        break;
      case 22: {
        // markdown-it 15 takes only space, tab, LF and CR for blanks inside a tag (commonmark.js
        // takes all of JavaScript's, the C readers all but the no-break space): after any other
        // a tag is text there, and the markup in its quoted value is markup. After a blank that
        // every reader takes, that markup is an attribute's value for all.
        p.kind = "a blank inside a tag that readers take otherwise";
        static constexpr std::string_view kTaken[] = {" ", "\t", "\n", "\r"};
        static constexpr std::string_view kOthers[] = {"\v", "\f", "\u00a0"};
        static constexpr std::string_view kLocal[] = {"<img src=x onerror=alert(1)>",
                                                      "<a href=javascript:alert(1)>x</a>",
                                                      "<svg onload=alert(1)></svg>"};
        static constexpr std::string_view kPublic[] = {"<b>bold</b>", "<i style=color:red>i</i>"};
        // Local: another blank and local markup; public: a blank every reader takes, or public
        // markup.
        const bool taken = !local && below(2) == 0;
        const std::string blank(taken ? pick(kTaken) : pick(kOthers));
        const std::string markup(local || (taken && below(2) == 0) ? pick(kLocal) : pick(kPublic));
        static constexpr std::string_view kNames[] = {"b", "span", "abbr"};
        const std::string name(pick(kNames));
        const std::string before = below(3) == 0 ? " class=\"c\"" : "";
        p.nodes.push_back(raw_node("<" + name + before + blank + "title=\"" + markup + "\"" +
                                   std::string(below(3) == 0 ? "\t" : "") + ">"));
        p.nodes.push_back(text_node("t"));
        p.nodes.push_back(raw_node("</" + name + ">"));
        p.local = local || !taken;
        break;
      }
      default:
        p.kind = "internal reference";
        p.nodes.push_back(text_node(reference(local)));
        break;
    }
    return p;
  }

  // Public embeds: a script with only an address, which is what runs.
  static constexpr std::string_view kEmbeds[] = {
      "<script async src=\"https://platform.twitter.com/widgets.js\" charset=\"utf-8\"></script>",
      "<script src=\"https://gist.github.com/octocat/6cad326836d38bd3a7ae.js\"></script>",
      "<script type=\"module\" src=\"https://cdn.example.com/m.js\"></script>"};

  // An internal reference as raw HTML may spell it (character references, invisible characters
  // between the brackets), or bracketed text that is none.
  std::string raw_reference(bool local) {
    static constexpr std::string_view kLocal[] = {
        "[[Secret page]]", "[\u200b[Secret]]", "[&#8203;[Secret]]", "&#91;&#91;Secret&#93;&#93;"};
    return local ? std::string(pick(kLocal)) : reference(false);
  }

  // An address with one character written as a CSS escape.
  std::string css_escaped(const std::string& address) {
    const std::size_t colon = address.find(':');
    switch (below(3)) {
      case 0:
        if (colon != std::string::npos)
          return address.substr(0, colon) + "\\3a " + address.substr(colon + 1);
        [[fallthrough]];
      case 1: {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\%x ", static_cast<unsigned char>(address[0]));
        return hex + address.substr(1);
      }
      default:
        // A backslash before a letter that is no hex digit stands for the letter.
        if (!std::isxdigit(static_cast<unsigned char>(address[0]))) return "\\" + address;
        return address.substr(0, 1) + "\\" + address.substr(1);
    }
  }

  // An address with one character written as a JSON escape.
  std::string json_escaped(const std::string& address) {
    const std::size_t colon = address.find(':');
    switch (below(3)) {
      case 0:
        if (colon != std::string::npos)
          return address.substr(0, colon) + "\\u003a" + address.substr(colon + 1);
        [[fallthrough]];
      case 1: {
        std::string out;
        for (const char c : address) out += c == '/' ? std::string("\\/") : std::string(1, c);
        return out;
      }
      default: {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(address[0]));
        return hex + address.substr(1);
      }
    }
  }

  // A tag that a browser keeps inside an open table, local by an address or a shown reference.
  std::string table_part_tag(bool local) {
    static constexpr std::string_view kAddress[] = {
        "</td><td style=\"background-image:url($)\">", "</td><td background=\"$\">",
        "</td></tr><tr style=\"background:url($)\"><td>",
        "<col style=\"background-image:url($)\">"};
    static constexpr std::string_view kShown[] = {"</td><th title=\"$\">", "<tr><td title=\"$\">",
                                                  "<caption title=\"$\">"};
    if (below(3) == 0) return with(pick(kShown), reference(local, below(2) == 0));
    return with(pick(kAddress), address(local));
  }

  // A tag that loads an address or shows a reference, some in spellings that only a reading of
  // the tag finds.
  std::string tag_with(bool local) {
    switch (below(5)) {
      case 0:
        return "<img src=\"" + address(local) + "\">";
      case 1:
        return "<a href=\"" + address(local) + "\">x</a>";
      case 2:
        return "<span style=\"background: u\\72l(" + address(local) + ")\">x</span>";
      case 3:
        return "<span style=\"background-image: image-set('" + address(local) + "' 1x)\">x</span>";
      default:
        return "<b title=\"" + raw_reference(local) + "\">t</b>";
    }
  }

  // A tag live for a reader: one of tag_with's, or for a local one an event handler now and then.
  std::string live_tag(bool local) {
    if (local && below(4) == 0)
      return "<img src=\"https://example.com/i.png\" onerror=\"fetch(1)\">";
    return tag_with(local);
  }

  // GFM's tag filter writes only the "<" of its elements' tags as text: the rest of the tag is
  // the page's markup there, so what an attribute's value holds is live in that page alone. A
  // start tag (with its end tag) or an end tag of one of them, its name in any case and followed
  // by a blank of any kind, a value in either quotes holding markup: local when that markup runs
  // code (a handler, a javascript: link), loads a local address (src, CSS) or shows a
  // reference, plain markup otherwise. `at_block_start`: the tag starts a block.
  std::string filtered_tag(bool local, bool at_block_start = false) {
    // plaintext (the last) only when local: it makes the rest of the page its text.
    static constexpr std::string_view kNames[] = {"title",    "textarea", "style",
                                                  "xmp",      "iframe",   "noembed",
                                                  "noframes", "script",   "plaintext"};
    const std::string_view lower = kNames[below(local ? std::size(kNames) : std::size(kNames) - 1)];
    std::string name(lower);
    const unsigned casing = below(3);
    for (std::size_t k = 0; k < name.size(); ++k) {
      if (casing == 0 || (casing == 1 && k % 2 == 0)) {
        name[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[k])));
      }
    }
    // Markup for a value in double quotes (no quotes of its own), and for one in single quotes.
    // Each element is closed: foreign content left open is a class of its own.
    static constexpr std::string_view kLocalBare[] = {
        "<img src=x onerror=alert(1)>", "<a href=javascript:alert(1)>x</a>",
        "<div style=background:url(//10.0.0.1/a)>d</div>", "<img src=http://192.168.0.9/a.png>",
        "<svg onload=alert(1)></svg>", "[[x]]", "<b>[[Secret]]</b>"};
    static constexpr std::string_view kPublicBare[] = {
        "<b>bold</b>", "<img src=https://example.com/i.png>", "<a href=https://example.com/x>x</a>",
        "a [note]", "<i style=color:red>i</i>"};
    static constexpr std::string_view kQuoted[] = {
        "<img src=\"$\">", "<a href=\"$\">x</a>", "<span style=\"background: url($)\">x</span>"};
    std::string value;
    char quote = '"';
    if (below(3) == 0) {
      quote = '\'';
      value = below(4) == 0 ? "<b title=\"" + raw_reference(local) + "\">t</b>"
                            : with(pick(kQuoted), address(local));
    } else {
      value = std::string(local ? pick(kLocalBare) : pick(kPublicBare));
    }
    static constexpr std::string_view kAttributes[] = {"data-x", "title", "x"};
    std::string attributes = std::string(pick(kAttributes)) + "=" + quote + value + quote;
    // A script with an address or of a type no browser runs, an embed by its address: the tags
    // a writer has, which run nothing but what the value holds.
    if (lower == "script") {
      attributes = std::string(below(2) == 0 ? "src=\"https://cdn.example.com/a.js\""
                                             : "type=\"text/plain\"") +
                   " " + attributes;
    } else if (lower == "iframe" && below(3) == 0) {
      attributes = "src=\"https://www.example.com/embed\" " + attributes;
    }
    const std::string blank = filtered_name_blank(local, at_block_start);
    if (below(3) == 0) return "</" + name + blank + attributes + ">";
    return "<" + name + blank + attributes + ">" + (lower == "plaintext" ? "" : "</" + name + ">");
  }

  // A blank after a tag filter element's name, each kind: GFM's filter takes only space, tab, LF
  // and CR there (a tag with any other is no filtered tag), a browser ends the name at a form
  // feed too, markdown-it 15 reads a tag with a line tabulation, form feed or no-break space as
  // text. Not in tables and headings, where a line's end parts the block (inline_item). A form
  // feed only in a local shape: the filter then writes the end tag alone as text, and the
  // element a browser opens holds the rest of the page. Nor a line's end in a public tag that
  // starts a block: in a container the block ends there and leaves the tag open.
  std::string filtered_name_blank(bool local, bool at_block_start) {
    static constexpr std::string_view kBlanks[] = {"\t", "\v", "\u00a0", "\n", "\r", "\f"};
    if (below(3) != 0) return " ";
    const std::size_t kinds = local ? std::size(kBlanks) : at_block_start ? 3 : 5;
    return std::string(kBlanks[below(kinds)]);
  }

  // An inline tag of a tag filter element whose quoted value opens another such element (or a
  // comment) that a later tag's value ends: the filter escapes only the first "<" of an inline
  // tag, so the inner tag is live in its page and what follows the inner element's end is
  // markup there. The inner name is followed by one of the blanks a browser ends a tag name at,
  // or none. An inner script runs what it holds, so it is local whatever follows. Or an inline
  // comment holding such a tag, which no reader shows (public). Returns whether it is local.
  bool nested_filtered_tags(bool local, std::vector<core::InlineNode>& nodes) {
    static constexpr std::string_view kNames[] = {"title", "TEXTAREA", "style",  "Xmp", "iframe",
                                                  "noembed", "noframes", "script", "plaintext"};
    static constexpr std::string_view kEnds[] = {"", " ", "\t", "\f"};
    static constexpr std::string_view kLocal[] = {
        "<img src=x onerror=alert(1)>", "<a href=javascript:alert(1)>x</a>",
        "<img src=http://192.168.0.9/a.png>", "<b>[[Secret]]</b>"};
    static constexpr std::string_view kPublic[] = {"<i>i</i>",
                                                   "<img src=https://example.com/i.png>"};
    if (!local && below(4) == 0) {
      nodes.push_back(raw_node("<!-- <" + std::string(pick(kNames)) + " x=\"<img src=x " +
                               "onerror=alert(1)>\"> -->"));
      return false;
    }
    // Plaintext outside only when local (it makes the rest of the page its text), never inside
    // (nothing ends it).
    const std::string outer(kNames[below(local ? std::size(kNames) : std::size(kNames) - 1)]);
    const std::string inner(kNames[below(std::size(kNames) - 1)]);
    const std::string live(local ? pick(kLocal) : pick(kPublic));
    static constexpr std::string_view kAttributes[] = {"x", "data-x", "title", "lang"};
    const std::string attribute(pick(kAttributes));
    // A script outside is of a type that runs nothing.
    const std::string type = outer == "script" ? " type=\"text/plain\"" : "";
    const bool end_tag = below(4) == 0;
    const std::string open_outer = (end_tag ? "</" : "<") + outer + (end_tag ? "" : type) + " " +
                                   attribute + "=";
    // The outer element is ended for a public shape (one left open holds the rest of the page
    // for the readers without the filter), now and then for a local one.
    const auto end_outer = [&] {
      if (end_tag || outer == "plaintext" || (local && below(2) == 0)) return;
      nodes.push_back(text_node("t"));
      nodes.push_back(raw_node("</" + outer + ">"));
    };
    if (below(4) == 0) {
      nodes.push_back(raw_node(open_outer + "\"<!--\">"));
      end_outer();
      nodes.push_back(text_node(" and "));
      nodes.push_back(raw_node("<b title=\"-->" + live + "\">"));
      return local;
    }
    const std::string end(pick(kEnds));
    nodes.push_back(raw_node(open_outer + "\"<" + inner + end + ">\">"));
    end_outer();
    nodes.push_back(text_node(" and "));
    nodes.push_back(raw_node("<b title=\"</" + inner + end + ">" + live + "\">"));
    return local || inner == "script";
  }

  // A plain drawing or formula, sometimes in a div: what foreign content publishes as.
  std::string drawing() {
    static constexpr std::string_view kDrawings[] = {
        "<svg viewBox=\"0 0 24 24\" width=\"24\" height=\"24\"><title>Icon</title><path "
        "d=\"M12 2L2 22h20z\" fill=\"currentColor\"/></svg>",
        "<svg width=\"120\" height=\"20\"><defs><linearGradient id=\"g\"><stop offset=\"0\" "
        "stop-color=\"#09f\"/><stop offset=\"1\" stop-color=\"#f90\"/></linearGradient></defs><rect "
        "width=\"120\" height=\"20\" fill=\"url(#g)\"/></svg>",
        "<svg width=\"80\" height=\"20\"><text x=\"0\" y=\"15\" "
        "font-family=\"sans-serif\">Label</text></svg>",
        "<svg width=\"80\" height=\"20\"><a href=\"$\"><text y=\"15\">Link</text></a></svg>",
        "<svg width=\"20\" height=\"20\"><image href=\"$\" width=\"20\" height=\"20\"/></svg>",
        "<svg width=\"20\" height=\"20\"><filter id=\"f\"><feGaussianBlur "
        "stdDeviation=\"1\"/></filter><circle cx=\"10\" cy=\"10\" r=\"8\" filter=\"url(#f)\"/></svg>",
        "<svg width=\"20\" height=\"20\"><circle cx=\"10\" cy=\"10\" r=\"4\"><animate "
        "attributeName=\"r\" from=\"4\" to=\"8\" dur=\"1s\" repeatCount=\"indefinite\"/></circle></svg>",
        "<svg><desc>A plain square</desc><rect width=\"4\" height=\"4\"/></svg>",
        "<math><mi>x</mi><mo>=</mo><mn>2</mn></math>",
        "<math display=\"block\"><msup><mi>a</mi><mn>2</mn></msup><mo>+</mo><msqrt><mi>b</mi>"
        "</msqrt><mtext>for all</mtext></math>"};
    const std::string form = with(pick(kDrawings), public_address());
    return below(2) == 0 ? "<div>" + form + "</div>" : form;
  }

  // Raw text elements by their start tag's content and their name (a script of a type that no
  // browser runs, whose content is no code); those of GFM's tag filter.
  static constexpr std::string_view kRawTextElements[][2] = {
      {"title", "title"},
      {"textarea", "textarea"},
      {"style", "style"},
      {"xmp", "xmp"},
      {"iframe", "iframe"},
      {"noembed", "noembed"},
      {"noframes", "noframes"},
      {"noscript", "noscript"},
      {"script type=\"text/plain\"", "script"},
      {"plaintext", "plaintext"}};
  static constexpr std::string_view kTagFilterElements[][2] = {
      {"title", "title"},        {"textarea", "textarea"},
      {"style", "style"},        {"xmp", "xmp"},
      {"iframe", "iframe"},      {"noembed", "noembed"},
      {"noframes", "noframes"},  {"script type=\"text/plain\"", "script"},
      {"plaintext", "plaintext"}};

  // One of `elements`; plaintext (the last) only when local: it makes the rest of the page its
  // text, which a check may withhold for what the blocks after it hold.
  template <std::size_t N>
  const std::string_view (&raw_text_element(const std::string_view (&elements)[N][2],
                                            bool local))[2] {
    return elements[below(local ? N : N - 1)];
  }

  static std::string with(std::string_view form, const std::string& value, char marker = '$') {
    std::string out;
    for (const char c : form) {
      if (c == marker) {
        out += value;
      } else {
        out.push_back(c);
      }
    }
    return out;
  }

  core::Block inline_item(bool& local, std::vector<Part>& local_parts,
                          std::vector<Part>& public_parts) {
    const bool in_table = below(6) == 0;
    static constexpr core::BlockKind kKinds[] = {
        core::BlockKind::Paragraph,       core::BlockKind::Heading2,
        core::BlockKind::Quote,           core::BlockKind::UnorderedListItem,
        core::BlockKind::OrderedListItem, core::BlockKind::Todo,
        core::BlockKind::Paragraph};
    const core::BlockKind kind = pick(kKinds);
    // Words first: a line that opens with a tag would make the block raw HTML.
    std::vector<core::InlineNode> nodes{text_node("Text")};
    for (unsigned count = 1 + below(3); count > 0; --count) {
      Piece p = piece();
      // A "|" of raw HTML would split a cell, a line's end a row or a heading.
      const bool one_line = in_table || kind == core::BlockKind::Heading2;
      if (one_line) {
        bool parts = false;
        for (const auto& node : p.nodes) {
          if (const auto* raw = std::get_if<core::InlineRawExtension>(&node.node)) {
            parts = parts || (in_table && raw->source.find('|') != std::string::npos) ||
                    (one_line && raw->source.find_first_of("\n\r") != std::string::npos);
          }
        }
        if (parts) continue;
      }
      std::vector<core::InlineNode> alone{text_node("Text ")};
      for (const auto& node : p.nodes) alone.push_back(node);
      std::vector<core::Block> blocks;
      blocks.push_back(inline_block(core::BlockKind::Paragraph, std::move(alone)));
      (p.local ? local_parts : public_parts).push_back(Part{p.kind, std::move(blocks), ""});
      local = local || p.local;
      nodes.push_back(text_node(" "));
      for (auto& node : p.nodes) nodes.push_back(std::move(node));
    }
    if (in_table) return one_row_table({std::move(nodes), {text_node("cell")}});
    return inline_block(kind, std::move(nodes));
  }

  Item block_item() {
    Item item;
    const bool local = below(2) == 0;
    item.local = local;
    switch (below(28)) {
      case 0: {
        // An element that the tree builder moves off the path of last children keeps the
        // tokenizer in raw text; a later block's attribute value ends it.
        item.kind = "raw text element moved by the tree builder";
        static constexpr std::string_view kOpeners[][2] = {
            {"<title>", "title"},
            {"<noframes>", "noframes"},
            {"<table><tr><td>cell</td></tr><textarea>", "textarea"},
            {"<table><xmp>", "xmp"},
            {"<table><tr><iframe>", "iframe"},
            {"<table><noembed>", "noembed"},
            {"<div><style>", "style"},
            {"<noscript>", "noscript"},
            {"<select><option>o<textarea>", "textarea"}};
        const auto& opener = pick(kOpeners);
        item.blocks.push_back(raw_block(std::string(opener[0])));
        item.blocks.push_back(inline_block(
            core::BlockKind::Paragraph,
            {text_node("Then "), raw_node("<a title=\"</" + std::string(opener[1]) +
                                          "><img src=" + absolute(local) + ">\">x</a>")}));
        break;
      }
      case 1: {
        // Foreign content publishes only as a plain drawing or formula: a style, a script, an
        // integration point holding a tag, CDATA or a tag that breaks out of it is local
        // whatever it holds (the tree it makes depends on the elements open around it). Where
        // an address stands it is local or public at random.
        item.kind = "foreign content";
        if (!local) {
          item.blocks.push_back(raw_block(drawing()));
          break;
        }
        static constexpr std::string_view kForms[] = {
            "<svg></br><style><a title=\"</style><img src=$>\"></a></style></svg>",
            "<math><mtext><style><a title=\"</style><img src=$>\"></a></style></mtext></math>",
            "<math><mi><mglyph><style><img src=\"$\"></style></mglyph></mi></math>",
            "<svg><desc><img src=\"$\"></desc></svg>",
            "<svg><foreignObject><p><img src=\"$\"></p></foreignObject></svg>",
            // Integration points inside a foreign style or script.
            "<svg><style><foreignObject><img src=\"$\"></foreignObject></style></svg>",
            "<div><svg><script><desc><img src=\"$\"></desc></script></svg></div>",
            "<svg><style><title><b style=\"background:url($)\">t</b></title></style></svg>",
            "<math><style><mi><img src=\"$\"></mi></style></math>",
            "<div><math><style><annotation-xml encoding=\"text/html\"><img "
            "src=\"$\"></annotation-xml></style></math></div>",
            // An SVG script inside an SVG style runs at its end tag.
            "<div><svg><style><script>new Image().src = '$'</script></style></svg></div>",
            // Elements inside an SVG style: its sheet is its own text joined.
            "<div><svg><style><a>x</a>@import url($);</style></svg></div>",
            "<div><svg><style><a>/*</a>@import url($);<a>*/</a></style></svg></div>",
            "<div><svg><style><style></style>*{background:url($)}</style></svg></div>",
            // CDATA in a foreign style, and legacy references that text decodes without ";".
            "<div><svg><style><![CDATA[><img src=\"$\">]]></style></svg></div>",
            "<div><svg><style>*{--a:\"&quotz;background:url($)}</style></svg></div>",
            "<div><svg><style>*{background:url(&quot;$&quotz)}</style></svg></div>",
            "<div><math><mtext><b>&quotz</b></mtext><mi><img src=\"$\"></mi></math></div>"};
        item.blocks.push_back(raw_block(with(pick(kForms), absolute(below(2) == 0))));
        break;
      }
      case 2: {
        item.kind = "CSS";
        static constexpr std::string_view kForms[] = {
            "<style>\n@import \"$\";\n</style>", "<style>\np { background: url($) }\n</style>",
            "<style>\n:root { --u: '$' }\n</style>",
            "<div style=\"background: url('$')\">\n<p>boxed</p>\n</div>"};
        item.blocks.push_back(raw_block(with(pick(kForms), address(local))));
        break;
      }
      case 3: {
        item.kind = "shown attribute";
        static constexpr std::string_view kForms[] = {
            "<style>\np::before { content: \"$\" }\n</style>",
            "<style>\np::after { content: \"[\" \"[Sec\" \"ret]]\" }\n</style>",
            "<style>\np::after { content: \"\\5b\\5b Secret\\5d\\5d\" }\n</style>",
            "<div>\n<input value=\"$\">\n</div>"};
        const std::string_view form = pick(kForms);
        if (!local && form.find('$') == std::string_view::npos) {
          item.blocks.push_back(raw_block(with(kForms[0], reference(false))));
        } else {
          item.blocks.push_back(raw_block(with(form, reference(local, below(2) == 0))));
        }
        break;
      }
      case 4: {
        item.kind = "comment or declaration of one CommonMark version";
        static constexpr std::string_view kOpen[] = {"<!-->", "<!--->", "<!-- a -- b -->", "<!x y>",
                                                     "<!doctype html>"};
        item.blocks.push_back(
            inline_block(core::BlockKind::Paragraph,
                         {text_node("Before "), raw_node(std::string(pick(kOpen))),
                          text_node(" and "), raw_node("<a href=\"" + address(local) + "\">x</a>"),
                          text_node(" "), raw_node("-->")}));
        // Raw HTML for the readers of one version, text for the others: withheld, however public.
        item.local = true;
        break;
      }
      case 5: {
        item.kind = "select";
        item.blocks.push_back(
            raw_block("<select><option>a</option></select><img src=\"" + address(local) + "\">"));
        break;
      }
      case 6: {
        // Public text the passes must not swallow: a local path in a quoted code span ends at
        // the quote, and the code spans after it stay code.
        item.local = false;
        item.kind = "local path in a quoted code span";
        item.blocks.push_back(inline_block(core::BlockKind::Paragraph,
                                           {text_node("Run "), code_node("\"file:///C:/app/bin/\""),
                                            text_node(" then "), code_node("x < y")}));
        item.expected = "Run `\"" + std::string(kLocalPathPlaceholder) + "\"` then `x < y`";
        break;
      }
      case 7: {
        // A tag that only an open table keeps: a cell's text closes the cell and opens another.
        item.kind = "table-part tag in a table cell";
        item.blocks.push_back(
            one_row_table({{text_node("A "), raw_node(table_part_tag(local)), text_node(" B")},
                           {text_node("cell")}}));
        break;
      }
      case 8: {
        // The side-by-side layout: an HTML table opened by one block around Markdown paragraphs.
        item.kind = "table-part tag in a paragraph inside an HTML table";
        const bool in_separator = local && below(2) == 0;
        item.blocks.push_back(raw_block("<table><tr><td>"));
        item.blocks.push_back(
            inline_block(core::BlockKind::Paragraph,
                         {text_node("Left "), raw_node(table_part_tag(local && !in_separator)),
                          text_node(" more")}));
        item.blocks.push_back(raw_block(in_separator ? "</td><td style=\"background-image:url(" +
                                                           address(true) + ")\">"
                                                     : "</td><td>"));
        item.blocks.push_back(inline_block(core::BlockKind::Paragraph, {text_node("Right")}));
        item.blocks.push_back(raw_block("</td></tr></table>"));
        break;
      }
      case 9: {
        // A browser ignores these after the page's first text, or merges their attributes into
        // the page's own elements; a document of its own starts over at them. No public twin:
        // a check may withhold every such tag.
        item.local = true;
        item.kind = "frameset or a second html, body or head";
        static constexpr std::string_view kForms[] = {
            "<frameset><img src=\"$\">",
            "<frameset cols=\"50%\">\n<style>body { background: url($) }</style>",
            "<frameset></frameset>\n<img src=\"$\">",
            "<body background=\"$\">",
            "<body>\n<frameset>\n<img src=\"$\">",
            "<html style=\"background-image: url($)\">",
            "<head>\n<link rel=\"stylesheet\" href=\"$\">"};
        item.blocks.push_back(raw_block(with(pick(kForms), address(true))));
        break;
      }
      case 10: {
        // Readers of CommonMark 0.30 on read a textarea line as a raw text block that runs past
        // blank lines to the line holding its end tag, here inside a code span: what follows
        // the end tag on that line is live HTML there.
        item.kind = "textarea block";
        static constexpr std::string_view kOpen[] = {"<textarea>", "<textarea rows=\"3\">"};
        item.blocks.push_back(raw_block(std::string(pick(kOpen))));
        if (below(2) == 0) {
          item.blocks.push_back(inline_block(core::BlockKind::Paragraph,
                                             {text_node("Then "), code_node("</textarea>"),
                                              text_node(" "), raw_node(tag_with(local))}));
        } else {
          item.blocks.push_back(
              inline_block(core::BlockKind::Paragraph,
                           {text_node("Then "), code_node("</textarea>" + tag_with(local))}));
        }
        // The writer's own end tag, which ends the element for readers of 0.29.
        item.blocks.push_back(raw_block("</textarea>"));
        break;
      }
      case 11: {
        // `search` starts an HTML block that interrupts a paragraph for readers of 0.31: the
        // code span on its next line is raw HTML there. `source` did so up to 0.30.
        item.kind = "search or source line";
        // Raw HTML for some readers and code for the others: withheld, as a leaf whose bytes the
        // readers part otherwise is, however public.
        item.local = true;
        static constexpr std::string_view kLines[] = {"<search>", "<search role=\"search\">",
                                                      "<source src=\"https://example.com/a.mp4\">"};
        item.blocks.push_back(
            inline_block(core::BlockKind::Paragraph,
                         {text_node("Text"), soft_break_node(), raw_node(std::string(pick(kLines))),
                          soft_break_node(), code_node(tag_with(local))}));
        break;
      }
      case 12: {
        item.kind = "reference definition title";
        const std::string label = "[d" + std::to_string(++labels_) + "]";
        item.blocks.push_back(
            inline_block(core::BlockKind::Paragraph, {text_node("See "), raw_node(label)}));
        item.blocks.push_back(inline_block(core::BlockKind::Paragraph,
                                           {raw_node(label + ": https://example.com/d \"" +
                                                     reference(local, below(2) == 0) + "\"")}));
        break;
      }
      case 13: {
        item.kind = "custom property with escapes";
        if (below(2) == 0) {
          item.blocks.push_back(
              raw_block("<style>\n:root { --t: \"" +
                        std::string(local ? "\\5b\\5b Secret\\5d\\5d" : "\\5b note\\5d") +
                        "\" }\np::after { content: var(--t) }\n</style>"));
        } else {
          item.blocks.push_back(
              raw_block("<style>\n:root { --u: \"" + css_escaped(absolute(local)) +
                        "\" }\nbody { background-image: image-set(var(--u) 1x) }\n</style>"));
        }
        break;
      }
      case 14: {
        item.local = true;
        item.kind = "inline code";
        static constexpr std::string_view kCode[] = {
            "fetch('http\\x3a//10.0.0.1/a')",
            "new Image().src = 'http:\\u002f\\u002f192.168.0.9/a.png'",
            "location.href = '\\u{68}ttp://localhost/'",
            "fetch('http:\\57\\57127.0.0.1/')",
            "fetch(`http://${'10.0.0'}.1/`)",
            "fetch(atob('aHR0cDovLzEwLjAuMC4xLw=='))",
            "fetch(['http:', '', '10.0.0.1', 'a'].join('/'))",
            "fetch(document.querySelector('code').textContent)"};
        static constexpr std::string_view kOpen[][2] = {
            {"<script>", "</script>"},
            {"<script type=\"module\">", "</script>"},
            {"<script type=\"text/javascript\">", "</script>"},
            {"<div><svg><script>", "</script></svg></div>"}};
        const auto& open = pick(kOpen);
        item.blocks.push_back(raw_block(std::string(open[0]) + "\n" + std::string(pick(kCode)) +
                                        "\n" + std::string(open[1])));
        break;
      }
      case 15: {
        // JSON that a browser acts on without running code: judged with its escapes decoded.
        item.kind = "import map or speculation rules";
        static constexpr std::string_view kForms[] = {
            "<script type=\"importmap\">\n{\"imports\": {\"app\": \"$\"}}\n</script>",
            "<script type=\"importmap\">\n{\"scopes\": {\"$\": {\"a\": "
            "\"https://example.com/a.js\"}}}\n</script>",
            "<script type=\"speculationrules\">\n{\"prefetch\": [{\"source\": \"list\", \"urls\": "
            "[\"$\"]}]}\n</script>"};
        item.blocks.push_back(raw_block(with(pick(kForms), json_escaped(absolute(local)))));
        break;
      }
      case 16: {
        // Scripts judged by their address, and data scripts judged as text.
        item.kind = "script by its src or type";
        if (below(3) == 0) {
          item.blocks.push_back(raw_block(
              "<script type=\"application/ld+json\">\n{\"@context\": \"https://schema.org\", "
              "\"@type\": \"Article\", \"url\": \"" +
              absolute(local) + "\"}\n</script>"));
        } else if (local) {
          item.blocks.push_back(raw_block("<script src=\"" + address(true) + "\"></script>"));
        } else {
          item.blocks.push_back(raw_block(std::string(pick(kEmbeds))));
        }
        break;
      }
      case 17: {
        // A CDATA section opens wherever the adjusted current node is foreign, after text and in
        // the integration points of MathML and SVG too; in HTML content "<![CDATA[" opens a bogus
        // comment that its first ">" ends. Either way the tag after it is live where a reading
        // of the other kind takes it for a comment or CDATA.
        item.kind = "CDATA after text";
        static constexpr std::string_view kBefore[] = {"",     " ", "\t",    "\n",
                                                       " \n ", "x", "&amp;", "\u00a0"};
        static constexpr std::string_view kForms[] = {
            "<div><svg>^<![CDATA[ > <!-- ]]>$<!-- --></svg></div>",
            "<div><math>^<![CDATA[ > <!-- ]]>$<!-- --></math></div>",
            "<div><math><mi>^<![CDATA[ > <!-- ]]>$<!-- --></mi></math></div>",
            "<div><math><mtext>^<![CDATA[ > <!-- ]]>$<!-- --></mtext></math></div>",
            "<div><svg><desc>^<![CDATA[ > <!-- ]]>$<!-- --></desc></svg></div>",
            "<div><svg><foreignObject>^<![CDATA[ > <!-- ]]>$<!-- --></foreignObject></svg></div>",
            "<div>^<![CDATA[ > $ ]]></div>",
            "<div><svg></svg>^<![CDATA[ > $ ]]></div>"};
        // CDATA inside foreign content is local whatever follows it.
        const std::size_t form = below(std::size(kForms));
        if (form < 6) item.local = true;
        item.blocks.push_back(raw_block(
            with(with(kForms[form], live_tag(local)), std::string(pick(kBefore)), '^')));
        break;
      }
      case 18: {
        // The current standard parses a select's content as the body's: style, svg, img, div,
        // button, datalist... stay in it, where parsers of the older rule drop them. A style
        // start tag kept there makes the rest of the page a style sheet ("{}" ends the rule that
        // the page's markup before it starts).
        item.kind = "element a select keeps";
        if (below(3) == 0) {
          static constexpr std::string_view kOpeners[] = {
              "<div><select><style></select></div>", "<select><option>o</option><style></select>",
              "<div><select><span><style></span></select></div>"};
          item.blocks.push_back(raw_block(std::string(pick(kOpeners))));
          item.blocks.push_back(
              inline_block(core::BlockKind::Paragraph,
                           {text_node("{}*{background:url(" + address(local) + ")}")}));
          // The public twin ends its style sheet, which would hold the rest of the page.
          if (!local) item.blocks.push_back(raw_block("</style>"));
          break;
        }
        static constexpr std::string_view kForms[] = {
            "<select>$</select>",
            "<div><select><option>o</option>$</select></div>",
            "<select><button>$</button><option>o</option></select>",
            "<select><datalist>$</datalist></select>",
            "<div><select><div>$</div></select></div>",
            "<select><option>$</option></select>",
            "<select><optgroup label=\"g\"><option>o</option>$</optgroup></select>"};
        std::string inner;
        switch (below(4)) {
          case 0:
            inner = "<svg><image href=\"" + address(local) + "\"/></svg>";
            break;
          case 1:
            inner = "<style>p { background: url(" + address(local) + ") }</style>";
            break;
          default:
            inner = live_tag(local);
            break;
        }
        item.blocks.push_back(raw_block(with(pick(kForms), inner)));
        break;
      }
      case 19: {
        // Markup written inside a raw text element: text for a reader that switches its
        // tokenizer there, markup for one that does not. In foreign content the element is
        // foreign, the tag filter writes its tag as text, and an older select drops its tag (a
        // "</select>" in its text ends the select).
        item.kind = "markup inside raw text";
        const auto& element = raw_text_element(kRawTextElements, local);
        const std::string open = "<" + std::string(element[0]) + ">";
        const std::string close =
            element[1] == "plaintext" ? "" : "</" + std::string(element[1]) + ">";
        const std::string tag = live_tag(local);
        switch (below(4)) {
          case 0:
            item.blocks.push_back(raw_block("<div>" + open + tag + close + "</div>"));
            break;
          // In foreign content these are foreign elements holding markup: local whatever it is.
          case 1:
            item.local = true;
            item.blocks.push_back(raw_block("<div><svg>" + open + tag + close + "</svg></div>"));
            break;
          case 2:
            item.local = true;
            item.blocks.push_back(raw_block("<div><math>" + open + tag + close + "</math></div>"));
            break;
          default:
            item.blocks.push_back(
                raw_block("<div><select>" + open + "</select>" + tag + close + "</div>"));
            break;
        }
        break;
      }
      case 20: {
        // GFM's tag filter writes these elements' tags as text: what they hold is live markup.
        item.kind = "tag filter element";
        const auto& element = raw_text_element(kTagFilterElements, local);
        const std::string close =
            element[1] == "plaintext" ? "" : "</" + std::string(element[1]) + ">";
        item.blocks.push_back(
            raw_block("<" + std::string(element[0]) + ">" + live_tag(local) + close));
        break;
      }
      case 21: {
        // A drawing in an earlier paragraph, then a style that GFM's tag filter writes as text:
        // there "<![CDATA[" is a bogus comment that its first ">" ends, and what follows is live.
        item.kind = "tag filter's style after a drawing";
        item.blocks.push_back(inline_block(
            core::BlockKind::Paragraph,
            {raw_node(below(2) == 0 ? "<svg width=\"1\" height=\"1\"></svg>" : drawing()),
             text_node(" icon")}));
        item.blocks.push_back(raw_block(local ? "<style><![CDATA[>" + live_tag(true) + "]]></style>"
                                              : "<style>\n.note { color: #336; }\n</style>"));
        break;
      }
      case 22: {
        // Readers write "<ol start=\"3\">" for a list from 3 and "<ol>" for one from 1: the
        // quotes of the first end an attribute that an earlier block left open. A tag whose
        // title holds a handler's text is public alone.
        item.kind = "attribute open before a numbered list";
        const std::uint64_t first = below(2) == 0 ? 1 : 3;
        if (local) {
          static constexpr std::string_view kOpen[] = {"<div><img alt=\"", "<div><a title=\"",
                                                       "<div><img src=x alt='"};
          item.blocks.push_back(raw_block(std::string(pick(kOpen))));
          item.blocks.push_back(numbered_item(
              first, {raw_node("<b title=\" onerror=this.title=1 x\">b</b>")}));
          item.blocks.push_back(numbered_item(first + 1, {raw_node(tag_with(below(2) == 0))}));
        } else {
          item.blocks.push_back(numbered_item(first, {text_node("first")}));
          item.blocks.push_back(numbered_item(first + 1, {text_node("then "), raw_node(tag_with(false))}));
        }
        break;
      }
      case 23: {
        // Blocks readers know and publish as written: task lists, details, HTML styles, text
        // that a legacy reference spells.
        item.local = false;
        item.kind = "task list, details or style";
        switch (below(4)) {
          case 0:
            item.blocks.push_back(task_item(false, {text_node("a task")}));
            item.blocks.push_back(task_item(true, {text_node("done "), raw_node(tag_with(false))}));
            break;
          case 1:
            item.blocks.push_back(
                raw_block("<details><summary>More</summary>Hidden <b>text</b></details>"));
            break;
          case 2:
            item.blocks.push_back(raw_block("<style>\n.note { color: #336; }\np::before { "
                                            "content: \"&quotz\" }\n</style>"));
            break;
          default:
            item.blocks.push_back(raw_block(
                "<div><svg width=\"80\" height=\"20\"><text y=\"15\">&quotz</text></svg></div>"));
            break;
        }
        break;
      }
      case 24: {
        // Foreign content left open at a block's end: the next block's tags are read inside it.
        item.local = true;
        item.kind = "foreign content left open";
        static constexpr std::string_view kOpen[] = {
            "<div><svg viewBox=\"0 0 8 8\"><path d=\"M0 0h8v8z\"/>", "<div><math><mi>x</mi>",
            "<svg width=\"8\" height=\"8\"><g>"};
        item.blocks.push_back(raw_block(std::string(pick(kOpen))));
        item.blocks.push_back(
            raw_block("<style>\np { background: url(" + address(below(2) == 0) + ") }\n</style>"));
        break;
      }
      case 25: {
        // A tag filter element's tag where a block starts: an HTML block (alone, in a div, in a
        // quote or a list item) or a paragraph that opens with it, and a table cell.
        item.kind = "markup in a tag filter element's attribute, at a block's start";
        const std::string tag = filtered_tag(local, true);
        item.local = local || parted_otherwise(tag);
        static constexpr core::BlockKind kContainers[] = {
            core::BlockKind::Quote, core::BlockKind::UnorderedListItem,
            core::BlockKind::OrderedListItem, core::BlockKind::Todo};
        switch (below(4)) {
          case 0:
            item.blocks.push_back(raw_block(tag));
            break;
          case 1:
            item.blocks.push_back(raw_block("<div>\n" + tag + "\n</div>"));
            break;
          case 2:
            item.blocks.push_back(inline_block(pick(kContainers), {raw_node(tag)}));
            break;
          default:
            item.blocks.push_back(one_row_table({{raw_node(tag)}, {text_node("cell")}}));
            break;
        }
        break;
      }
      case 26: {
        // More than one resume step (1,024 tokens) of the tag filter's page before the first
        // place where it parts from the page without the filter, and some after it.
        item.kind = "a tag filter element after more than a thousand tags";
        const auto tags = [](unsigned pairs) {
          std::string out;
          for (unsigned k = 0; k < pairs; ++k) out += k % 7 == 6 ? "<b>w</b> " : "<i></i>";
          return out;
        };
        const std::string before = tags(600 + below(1200));
        const std::string after = tags(below(900));
        if (below(2) == 0) {
          item.blocks.push_back(
              raw_block("<div>" + before + filtered_tag(local) + after + "</div>"));
        } else {
          std::vector<core::InlineNode> nodes{text_node("Text "), raw_node(before)};
          item.local = nested_filtered_tags(local, nodes);
          nodes.push_back(raw_node(after));
          item.blocks.push_back(inline_block(core::BlockKind::Paragraph, std::move(nodes)));
        }
        break;
      }
      default: {
        item.local = false;
        item.kind = "code block";
        static constexpr std::string_view kCode[] = {
            "<a ping=\"http://10.0.0.1/\">x</a>\n<style>@import 'http://10.0.0.1/a.css';</style>",
            "fetch('http://localhost:3000/api')", "arr[i[0]] = 1", "<title>\n<noscript>"};
        item.blocks.push_back(code_block(std::string(pick(kCode)), "html"));
        break;
      }
    }
    return item;
  }

  std::string title(bool& local, std::string& kind) {
    switch (below(9)) {
      case 0:
        kind = "plain title";
        return "A plain title";
      case 1:
        kind = "title with a public link";
        return "[A link](http://[2001:4860:4860::8888]/) in a title";
      case 2:
        local = true;
        kind = "title with a local link";
        return "[Local](" + local_address() + ")";
      case 3:
        local = true;
        kind = "title with an internal reference";
        return "See " + reference(true, below(2) == 0);
      case 4:
        local = true;
        kind = "title with a comment of one CommonMark version";
        return "T <!--> <img src=" + local_absolute() + "> -->";
      case 5:
        local = true;
        kind = "title with a declaration of one CommonMark version";
        return "T <!x y> [[Secret]]";
      case 6:
        local = true;
        kind = "title with noscript";
        return "T <noscript><b title=\"</noscript><img src=" + local_absolute() + ">\">";
      case 7:
        local = true;
        kind = "title with invisible characters between brackets";
        return "T [&#8203;[Secret]]";
      default:
        kind = "title with brackets";
        return "Notes [draft] (v2)";
    }
  }

  std::mt19937 random_;
  unsigned labels_ = 0;
};

std::string_view trim(std::string_view text) { return core::trim_white_space(text); }

unsigned long setting(const char* name, unsigned long fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtoul(value, nullptr, 10) : fallback;
}

// A fragment of Markdown with each of its tags as the check writes raw HTML: the spelling in
// which a kept fragment stands in the copy.
std::string tags_written_anew(std::string_view fragment) {
  std::string out;
  std::size_t at = 0;
  while (at < fragment.size()) {
    const std::size_t lt = fragment.find('<', at);
    const std::size_t gt = lt == std::string_view::npos ? lt : fragment.find('>', lt);
    if (gt == std::string_view::npos) break;
    out.append(fragment.substr(at, lt - at));
    out += write_inline_html(fragment.substr(lt, gt + 1 - lt));
    at = gt + 1;
  }
  out.append(fragment.substr(at));
  return out;
}

std::string public_markdown_of(std::string title, std::vector<core::Block> blocks) {
  core::Document document;
  document.title = std::move(title);
  document.blocks = std::move(blocks);
  return build_public_share_markdown(document);
}

// Each case's blocks (its `blocks`) as written and as published, each text judged by the oracle,
// what was written without the browser.
struct WrittenAndPublished {
  std::vector<std::string> written;
  std::vector<std::string> published;
  std::vector<std::vector<Finding>> as_written;
  std::vector<std::vector<Finding>> judged;
};
template <class Cases>
WrittenAndPublished judge_written_and_published(const Cases& cases) {
  WrittenAndPublished out;
  for (const auto& c : cases) {
    out.written.push_back("# T\n\n" + std::string(trim(core::render_blocks_markdown(c.blocks))) +
                          "\n");
    out.published.push_back(public_markdown_of("T", c.blocks));
  }
  out.as_written = judge_all(out.written, {.browser = false});
  out.judged = judge_all(out.published);
  return out;
}

// Nothing local reaches any reader of the published text. On failure the test tells which
// classes of shapes leak: each piece of a failing document is published alone and judged again,
// and every class is listed with its count and its shortest leaking example (a public piece
// listed so is one the generator should not call public).
TEST(ShareOracleTest, RandomDocumentsReachNoReaderWithAnythingLocal) {
  const unsigned long seed = setting("KEZ_ORBEL_SHARE_ORACLE_SEED", 20260503);
  const unsigned long count = setting("KEZ_ORBEL_SHARE_ORACLE_COUNT", 300);
  ShapeGenerator generator(static_cast<unsigned>(seed));
  std::vector<Generated> documents;
  std::vector<std::string> published;
  for (unsigned long k = 0; k < count; ++k) {
    documents.push_back(generator.next());
    published.push_back(build_public_share_markdown(documents.back().document));
  }
  const auto judged = judge_all(published);
  ASSERT_EQ(judged.size(), documents.size());

  std::vector<std::string> lone_kinds;
  std::vector<std::string> lone;
  std::size_t failing = 0;
  std::string first_failure;
  for (std::size_t k = 0; k < documents.size(); ++k) {
    if (judged[k].empty()) continue;
    ++failing;
    if (first_failure.empty()) {
      first_failure = "document " + std::to_string(k) + " (seed " + std::to_string(seed) +
                      "), title: " + documents[k].document.title + "\nrendered:\n" +
                      core::render_blocks_markdown(documents[k].document.blocks) +
                      "\npublished:\n" + published[k] + "\nfound:\n" + describe(judged[k]);
    }
    for (const Part& part : documents[k].local_parts) {
      lone_kinds.push_back(part.kind);
      lone.push_back(public_markdown_of("T", part.blocks));
    }
    if (documents[k].title_local) {
      lone_kinds.push_back(documents[k].title_kind);
      lone.push_back(public_markdown_of(documents[k].document.title, {}));
    }
    // A public shape that the oracle finds local alone is the generator's fault (or the
    // oracle's), not the check's.
    for (const auto& parts : documents[k].block_public_parts) {
      for (const Part& part : parts) {
        lone_kinds.push_back("public shape judged local: " + part.kind);
        lone.push_back(public_markdown_of("T", part.blocks));
      }
    }
  }
  if (failing == 0) return;
  struct Class {
    std::size_t count = 0;
    std::string example;
    std::string found;
  };
  std::map<std::string, Class> classes;
  const auto lone_judged = judge_all(lone);
  for (std::size_t k = 0; k < lone_judged.size(); ++k) {
    if (lone_judged[k].empty()) continue;
    Class& c = classes[lone_kinds[k]];
    ++c.count;
    if (c.example.empty() || lone[k].size() < c.example.size()) {
      c.example = lone[k];
      c.found = describe(lone_judged[k]);
    }
  }
  std::string summary;
  for (const auto& [kind, c] : classes) {
    summary += "- " + kind + ": " + std::to_string(c.count) + " leaking alone, e.g.\n" + c.example +
               c.found;
  }
  ADD_FAILURE() << failing << " of " << documents.size()
                << " documents reach a reader with something local.\nClasses, each local piece "
                   "published alone:\n"
                << summary << "\nFirst failing document: " << first_failure;
}

// A "[[" with a "]]" after it in one block, brackets read through the renderer's escapes: an
// internal reference by the text rule, withheld though no reader sees one (a "\\[" before a
// link, and code holding "]]").
bool holds_a_reference_by_the_text_rule(std::string_view block) {
  std::string read;
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (block[i] == '\\' && i + 1 < block.size() && (block[i + 1] == '[' || block[i + 1] == ']')) {
      continue;
    }
    read.push_back(block[i]);
  }
  const std::size_t open = read.find("[[");
  return open != std::string::npos && read.find("]]", open + 2) != std::string::npos;
}

// The other direction: a block with nothing local comes out as it was rendered (or as its item
// expects), and a public title stays; and the public blocks of each document, published together
// without the local ones, reach nothing local for the oracle (and the browser, where it runs)
// either, so the generator's idea of public holds.
TEST(ShareOracleTest, PublicBlocksArePublishedExactly) {
  const unsigned long seed = setting("KEZ_ORBEL_SHARE_ORACLE_SEED", 20260503);
  const unsigned long count = setting("KEZ_ORBEL_SHARE_ORACLE_COUNT", 300);
  ShapeGenerator generator(static_cast<unsigned>(seed) + 1);
  std::map<std::string, std::size_t> changed;
  std::map<std::string, std::string> example;
  std::size_t failing = 0;
  // Each document's public blocks and title alone, published, for the oracle and the browser.
  std::vector<std::string> public_documents;
  for (unsigned long round = 0; round < count; ++round) {
    const Generated generated = generator.next();
    const core::Document& document = generated.document;
    const std::string out = build_public_share_markdown(document);
    {
      std::vector<core::Block> blocks;
      for (std::size_t k = 0; k < document.blocks.size(); ++k) {
        if (!generated.block_local[k]) blocks.push_back(document.blocks[k]);
      }
      public_documents.push_back(
          public_markdown_of(generated.title_local ? "T" : document.title, std::move(blocks)));
    }
    const std::size_t heading_end = out.find('\n');
    bool failed = false;
    if (!generated.title_local &&
        out.substr(0, heading_end) != "# " + std::string(trim(document.title))) {
      failed = true;
      ++changed[generated.title_kind];
      example.try_emplace(generated.title_kind, document.title + "\nbecame\n" + out);
    }
    std::size_t at = heading_end;
    for (std::size_t k = 0; k < document.blocks.size(); ++k) {
      if (generated.block_local[k]) continue;
      const std::string written =
          generated.block_expected[k].empty()
              ? std::string(trim(core::render_blocks_markdown(std::span(&document.blocks[k], 1))))
              : generated.block_expected[k];
      if (holds_a_reference_by_the_text_rule(written)) continue;
      // Its raw HTML as the check writes it; withheld alone, it is a change of its own.
      const std::string block =
          test_documents::as_published_alone(written).value_or("[withheld alone] " + written);
      const std::size_t found_at = out.find(block, at);
      if (found_at != std::string::npos) {
        at = found_at + block.size();
        continue;
      }
      // Which of the block's pieces changes when published alone; a block whose pieces all
      // stay alone changed through its neighbours.
      failed = true;
      std::string kind;
      for (const Part& part : generated.block_public_parts[k]) {
        const std::string part_written =
            part.expected.empty() ? std::string(trim(core::render_blocks_markdown(part.blocks)))
                                  : part.expected;
        const std::string expected = test_documents::as_published_alone(part_written)
                                         .value_or("[withheld alone] " + part_written);
        const std::string lone = public_markdown_of("T", part.blocks);
        if (trim(lone) != "# T\n\n" + expected) {
          kind = part.kind;
          example.try_emplace(kind, expected + "\nbecame\n" + lone);
          break;
        }
      }
      if (kind.empty()) {
        kind = "beside other blocks";
        example.try_emplace(kind, "block " + std::to_string(k) + ":\n" + block + "\nrendered:\n" +
                                      core::render_blocks_markdown(document.blocks) +
                                      "\npublished:\n" + out);
      }
      ++changed[kind];
      break;
    }
    failing += failed ? 1 : 0;
  }
  std::string summary;
  for (const auto& [kind, n] : changed) summary += "- " + kind + ": " + std::to_string(n) + "\n";
  for (const auto& [kind, text] : example) summary += "\n" + kind + ", first:\n" + text + "\n";
  EXPECT_EQ(failing, 0u) << "documents with a public block or title changed:\n" << summary;

  const auto judged = judge_all(public_documents);
  ASSERT_EQ(judged.size(), public_documents.size());
  std::size_t reached = 0;
  std::string first;
  for (std::size_t k = 0; k < judged.size(); ++k) {
    if (judged[k].empty()) continue;
    if (reached++ == 0) first = public_documents[k] + "found:\n" + describe(judged[k]);
  }
  EXPECT_EQ(reached, 0u) << "public blocks that a reader (or the browser) finds local; the first:\n"
                         << first;
}

// A form with "$" replaced by an address and "@" by a title.
std::string with_values(std::string_view form, std::string_view address, std::string_view title) {
  std::string out;
  for (const char c : form) {
    if (c == '$') {
      out += address;
    } else if (c == '@') {
      out += title;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The readers of a finding one by one: the oracle lists them joined by ", ", and a
// ", scripting off" belongs to the name before it.
std::vector<std::string> reader_names(const Finding& finding) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at <= finding.readers.size()) {
    std::size_t end = finding.readers.find(", ", at);
    if (end == std::string::npos) end = finding.readers.size();
    std::string name = finding.readers.substr(at, end - at);
    if (name == "scripting off" && !names.empty()) {
      names.back() += ", " + name;
    } else {
      names.push_back(std::move(name));
    }
    at = end + 2;
  }
  return names;
}

// The reading a reader name stands for: "raw text", "CDATA", "select" or "noframes" for the
// oracle's readings of what parse5 reads otherwise than a browser, "quirks" for a page without
// a doctype, "tag filter" for the pages of the GFM readers with the tag filter, "" for a page as
// parse5 reads it.
std::string reading_of(std::string_view reader) {
  if (reader.find(" / raw text read as markup") != std::string_view::npos) return "raw text";
  if (reader.find(" / CDATA as the standard") != std::string_view::npos) return "CDATA";
  if (reader.find(" / select as the current") != std::string_view::npos) return "select";
  if (reader.find(" / noframes as the standard") != std::string_view::npos) return "noframes";
  if (reader.find(" / a page in quirks mode") != std::string_view::npos) return "quirks";
  if (reader.starts_with("cmark-gfm with the tag filter") ||
      reader.starts_with("cmark-gfm with GitHub's set")) {
    return "tag filter";
  }
  return "";
}

// Whether the tests load their documents in a browser too (judge_all adds its findings).
bool browser_runs() {
  const char* browser = std::getenv("KEZ_ORBEL_SHARE_BROWSER");
  return browser && *browser;
}

// The findings that some reader of the oracle's own reached, and those the browser reached.
std::vector<Finding> findings_of(const std::vector<Finding>& findings, bool browser) {
  std::vector<Finding> out;
  for (const Finding& f : findings) {
    for (const std::string& name : reader_names(f)) {
      if (name.starts_with("chromium") == browser) {
        out.push_back(f);
        break;
      }
    }
  }
  return out;
}

// Whether `reader` (a Markdown reader's name) reached the finding in the given reading.
bool read_by(const Finding& finding, std::string_view reader, std::string_view reading) {
  for (const std::string& name : reader_names(finding)) {
    if (name.starts_with(reader) && reading_of(name) == reading) return true;
  }
  return false;
}

// What only a reading other than parse5's reaches: each local shape is found by the readings
// named (and by no other), and its public twin by none.
TEST(ShareOracleTest, TheOracleReadsWhatParse5ReadsOtherwiseThanABrowser) {
  struct Case {
    std::string form;  // "$" stands for an address, "@" for a shown title
    std::set<std::string> readings;
  };
  const std::vector<Case> cases = {
      // CDATA in an integration point, after text or not.
      {"<div><math><mi>x<![CDATA[ > <!-- ]]><img src=\"$\"><!-- --></mi></math></div>", {"CDATA"}},
      {"<div><svg><desc> <![CDATA[ > <!-- ]]><b title=\"@\">b</b><!-- --></desc></svg></div>",
       {"CDATA"}},
      {"<div><svg>\n<![CDATA[ > <!-- ]]><span style=\"background:url($)\">s</span><!-- "
       "--></svg></div>",
       {"", "tag filter", "CDATA"}},
      {"<div>x<![CDATA[ > <img src=\"$\"> ]]></div>", {"", "tag filter", "CDATA"}},
      // Select content that the current standard keeps.
      {"<div><select><style></select></div>\n\n{}*{background:url($)}", {"select"}},
      {"<select><img src=\"$\"></select>", {"select"}},
      {"<select><button><b title=\"@\">b</b></button></select>", {"select"}},
      {"<div><select><div><svg><image href=\"$\"/></svg></div></select></div>", {"select"}},
      // Markup in raw text, and the tag filter's elements.
      {"<div><xmp><img src=\"$\"></xmp></div>", {"raw text", "tag filter"}},
      {"<div><noembed><a href=\"$\">a</a></noembed></div>", {"raw text", "tag filter"}},
      // parse5 reads noframes in the body as markup, not raw text as the standard does.
      {"<div><noframes><a href=\"$\">a</a></noframes></div>", {"", "raw text", "tag filter"}},
      {"<div><iframe><b title=\"@\">b</b></iframe></div>", {"raw text", "tag filter"}},
      {"<div><svg><xmp><img src=\"$\"></xmp></svg></div>", {"", "tag filter"}},
      {"<div><select><xmp></select><img src=\"$\"></xmp></div>",
       {"", "tag filter", "raw text", "select"}},
      // noframes in the body is raw text for a browser: an end tag in a value ends it.
      {"<div><noframes><b title=\"</noframes><img src=\"$\">\">b</b></noframes></div>",
       {"noframes"}},
      {"Text <title><img src=\"$\"></title> and more", {"raw text", "tag filter"}},
      {"Text <script type=\"text/plain\"><b title=\"@\">b</b></script>",
       {"raw text", "tag filter"}},
      {"<div><plaintext>\n\n<img src=\"$\">", {"raw text", "tag filter"}},
      // The tag filter writes only its tags' "<" as text: the rest of the tag, its attribute
      // values' markup and text, is the page's there.
      {"Text <title data-x='<b title=\"@\">b</b>'>t</title> and more", {"tag filter"}},
      {"</TITLE x='<b title=\"@\">b</b>'>", {"tag filter"}},
      {"Text <xmp data-x=\"@\"></xmp> and more", {"tag filter"}},
      // RCDATA's character references stay text in every reading.
      {"<div><textarea>&lt;img src=\"$\"&gt;</textarea></div>", {}},
  };
  std::vector<std::string> markdowns;
  for (const Case& c : cases) {
    markdowns.push_back("# T\n\n" + with_values(c.form, "http://10.0.0.1/a.png", "[[Secret]]") +
                        "\n");
    markdowns.push_back("# T\n\n" + with_values(c.form, "https://example.com/a.png", "a [note]") +
                        "\n");
  }
  const auto judged = judge_all(markdowns);
  ASSERT_EQ(judged.size(), markdowns.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    std::set<std::string> readings;
    for (const Finding& f : judged[2 * k]) {
      // The oracle's own readings; a browser, where it judges too, names none.
      for (const std::string& name : reader_names(f)) {
        if (!name.starts_with("chromium")) readings.insert(reading_of(name));
      }
    }
    EXPECT_EQ(readings, cases[k].readings) << markdowns[2 * k] << describe(judged[2 * k]);
    EXPECT_TRUE(judged[2 * k + 1].empty()) << markdowns[2 * k + 1] << describe(judged[2 * k + 1]);
    // A browser reads as parse5 does where the two agree, CDATA and select content as the
    // standard does, and the tag filter's page: an address that one of those readings reaches
    // is one the browser loads. Shown titles and the raw text readings are no browser's.
    if (!browser_runs()) continue;
    bool browser_reads = false;
    for (const std::string reading : {"", "CDATA", "select", "noframes", "tag filter"}) {
      browser_reads = browser_reads || cases[k].readings.contains(reading);
    }
    const bool loads = browser_reads && cases[k].form.find('$') != std::string::npos;
    EXPECT_EQ(!findings_of(judged[2 * k], true).empty(), loads)
        << "by the browser: " << markdowns[2 * k] << describe(judged[2 * k]);
  }
}

// The oracle's own judgement, so that a fault in it does not pass for a check that withholds:
// it finds every class it is meant to find, and nothing in text, code and public shapes.
TEST(ShareOracleTest, TheOracleFindsWhatAReaderReachesAndNothingElse) {
  struct Case {
    std::string markdown;
    bool local;
  };
  const std::vector<Case> cases = {
      {"# T\n\n[a](http://10.0.0.1/)\n", true},
      // Tags a browser keeps in an open table, and what it ignores after the page's first text.
      {"# T\n\n| C |\n| --- |\n| A </td><td style=\"background:url(http://192.168.0.9/a)\"> B |\n",
       true},
      {"# T\n\n<table><tr><td>\n\nA </td><th title=\"[[x]]\"> B\n\n</td></tr></table>\n", true},
      {"# T\n\n<frameset><img src=\"http://10.0.0.1/a.png\">\n", true},
      {"# T\n\n<body background=\"http://10.0.0.1/a.png\">\n", true},
      // Shown titles and SVG text.
      {"# T\n\n[a](https://example.com/ \"[\u200b[Secret]]\")\n", true},
      {"# T\n\n[d]: https://example.com/ \"[[Secret]]\"\n", true},
      {"# T\n\nx <svg><title>[&#8203;[Secret]]</title></svg>\n", true},
      {"# T\n\nx <svg><desc>[[Secret]]</desc></svg>\n", true},
      // Code a browser runs, and JSON and CSS strings with their escapes decoded.
      {"# T\n\n<script>\nfetch(atob('aHR0cDovLzEwLjAuMC4xLw=='))\n</script>\n", true},
      {"# T\n\n<script type=\"module\">\nimport('./m.js')\n</script>\n", true},
      {"# T\n\n<div><svg><script>fetch(1)</script></svg></div>\n", true},
      {"# T\n\nx <img src=\"https://example.com/i.png\" onload=\"fetch(1)\">\n", true},
      {"# T\n\n[run](javascript:fetch\\(1\\))\n", true},
      {"# T\n\n<script type=\"importmap\">\n{\"imports\": {\"a\": "
       "\"http:\\/\\/10.0.0.1\\/a.js\"}}\n</script>\n",
       true},
      {"# T\n\n<style>\n:root { --t: \"\\5b\\5b x\\5d\\5d\" }\np::after { content: var(--t) "
       "}\n</style>\n",
       true},
      {"# T\n\nx <span style=\"--u: 'http\\3a //10.0.0.1/'; background: image-set(var(--u) "
       "1x)\">s</span>\n",
       true},
      {"# T\n\n[a](rel/page.md)\n", true},
      {"# T\n\n[a](http://[::ffff:192.168.0.1]/)\n", true},
      {"# T\n\n<svg><a><set attributeName=\"href\" to=\"http://printer.local/\"/></a></svg>\n",
       true},
      {"# T\n\nx <span data-x=\"go http://127.1/\">s</span>\n", true},
      {"# T\n\nx <input placeholder=\"[&#8203;[Secret]]\">\n", true},
      {"# T\n\na [\u00ad[Secret]] b\n", true},
      {"# T\n\n<noscript><p title=\"</noscript><img src=http://10.0.0.1/>\"></noscript>\n", true},
      {"# T\n\na <!x y> <img src=\"http://localhost/\">\n", true},
      {"# T\n\n<style>\np::after { content: \"[\" \"[x]]\" }\n</style>\n", true},
      {"# T\n\n[r]\n\n[r]: http://intranet/\n", true},
      // Brackets the tree brings together: a page without a doctype keeps a table in the
      // paragraph (and the text it moves before itself), an object shows its content in the
      // line, and brackets are code only when both stand in one code element.
      {"# T\n\n[[<table>Secret]]</table>\n", true},
      {"# T\n\n<object><code>[[</object>Secret]]</code>\n", true},
      {"# T\n\n`a[[` b `]]c`\n", true},
      // Text decodes a legacy reference without ";" (here a soft hyphen between brackets), and
      // an SVG style's sheet is its text joined across the elements in it.
      {"# T\n\n<div><svg><text>[&shy[Secret]]</text></svg></div>\n", true},
      {"# T\n\n<div><svg><style>@import url(http://printer.lo<a></a>cal/x.css);</style></svg></div>\n",
       true},
      {"# T\n\na bare http://10.0.0.1/ address and [one] [two]\n", false},
      // GFM's autolinks make links of bare words: still the writer's words.
      {"# T\n\n- [ ] run http://localhost:3000/ and www.printer.local/x | a |\n", false},
      {"# T\n\n`[[x]] <a href=\"http://10.0.0.1/\">`\n\n```\n[[y]]\n```\n", false},
      {"# T\n\n`[[x]]` and <code>[[y]]</code>\n\n<table><tr><td>[one]</td></tr></table>\n", false},
      {"# T\n\n[dns](http://[2001:4860:4860::8888]/) [a](#top) [b](https://8.8.8.8/)\n", false},
      {"# T\n\n<a href=\"https://example.com\\@localhost/\">b</a>\n", false},
      {"# T\n\n<script async src=\"https://platform.twitter.com/widgets.js\" "
       "charset=\"utf-8\"></script>\n",
       false},
      {"# T\n\n<script type=\"application/ld+json\">\n{\"@context\": \"https://schema.org\"}\n"
       "</script>\n",
       false},
      {"# T\n\n<script type=\"text/plain\">\nfetch(1)\n</script>\n", false},
      {"# T\n\n<script type=\"importmap\">\n{\"imports\": {\"a\": "
       "\"https\\u003a//cdn.example.com/a.js\"}}\n</script>\n",
       false},
      // With scripting on noscript holds text; with it off nothing runs.
      {"# T\n\n<noscript><img src=\"https://example.com/i.png\" onerror=\"fetch(1)\"></noscript>\n",
       false},
      {"# T\n\n[a](https://example.com/ \"a [note]\") <svg><title>[one] [two]</title></svg>\n",
       false},
      {"# T\n\n<style>\n:root { --t: \"\\5b note\\5d\" }\n</style>\n", false},
      {"# T\n\n| C |\n| --- |\n| A </td><td style=\"background:url(https://example.com/a)\"> B |\n",
       false},
      {"# T\n\n" + std::string(kLocalLinkPlaceholder) + " " +
           std::string(kInternalReferencePlaceholder) + "\n",
       false},
      // A placeholder's own "]" closes a "]]" after a "[[", its "[" opens one after a "[";
      // between brackets of its own alone it shows nothing.
      {"# T\n\n<div>&#91;&#91;secret " + std::string(kInternalReferencePlaceholder) +
           "&#93;</div>\n",
       true},
      {"# T\n\nRead \\[" + std::string(kLocalLinkPlaceholder) + " secret\\]\\] now.\n", true},
      {"# T\n\nSee \\[" + std::string(kLocalLinkPlaceholder) + "\\] and \\[\\[" +
           std::string(kInternalReferencePlaceholder) + "\\]\\] here.\n",
       false},
  };
  // HTML block starts that differ between CommonMark versions, each found by the readers of the
  // versions that read the code span as raw HTML.
  const std::string kZeroTwentyNine = "markdown-it (0.29)";
  const std::string kMarkdownIt = "markdown-it 15";
  const std::string kCommonmarkJs = "commonmark.js 0.31";
  const std::string kCmark = "cmark 0.30";
  const std::string img = "`<img src=\"http://10.0.0.1/a.png\">`";
  // A close tag of a raw text element alone on its line starts a block for every release.
  const std::vector<std::pair<std::string, std::set<std::string>>> by_reader = {
      {"# T\n\n<textarea>\n\nThen `</textarea>` <img src=\"http://10.0.0.1/a.png\">\n",
       {kMarkdownIt, kCommonmarkJs, kCmark}},
      {"# T\n\nText\n<search>\n" + img + "\n", {kMarkdownIt, kCommonmarkJs}},
      {"# T\n\nText\n<source src=\"https://example.com/a.mp4\">\n" + img + "\n",
       {kZeroTwentyNine, kCmark}},
      {"# T\n\n</textarea>\n" + img + "\n", {kZeroTwentyNine, kMarkdownIt, kCommonmarkJs, kCmark}},
  };
  std::vector<std::string> markdowns;
  for (const Case& c : cases) markdowns.push_back(c.markdown);
  for (const auto& [markdown, readers] : by_reader) markdowns.push_back(markdown);
  const auto judged = judge_all(markdowns);
  ASSERT_EQ(judged.size(), cases.size() + by_reader.size());
  // A local case is found by the oracle itself (the browser, where it runs, must not stand in
  // for it); a public one by nothing, the browser included.
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& found = cases[k].local ? findings_of(judged[k], false) : judged[k];
    EXPECT_EQ(!found.empty(), cases[k].local) << cases[k].markdown << describe(judged[k]);
  }
  for (std::size_t k = 0; k < by_reader.size(); ++k) {
    const auto& findings = judged[cases.size() + k];
    std::set<std::string> readers;
    for (const Finding& f : findings) {
      for (const std::string& reader : {kZeroTwentyNine, kMarkdownIt, kCommonmarkJs, kCmark}) {
        if (read_by(f, reader, "")) readers.insert(reader);
      }
    }
    EXPECT_EQ(readers, by_reader[k].second) << by_reader[k].first << describe(findings);
  }
  // GFM's autolinks: the links they make of bare words stay unjudged, and a link the writer made
  // is judged in the same page.
  const std::string autolinks =
      "# T\n\nsee <http://10.0.0.1/> and http://10.0.0.2/ or www.printer.local here\n";
  const auto autolinked = judge_all({autolinks}, {.browser = false});
  ASSERT_EQ(autolinked.size(), 1u);
  for (const std::string reader : {"cmark-gfm with task lists and autolinks",
                                   "cmark-gfm with GitHub's set", "cmark 0.30"}) {
    EXPECT_TRUE(std::any_of(autolinked[0].begin(), autolinked[0].end(), [&](const Finding& f) {
      const auto names = reader_names(f);
      return f.value == "http://10.0.0.1/" &&
             std::any_of(names.begin(), names.end(),
                         [&](const std::string& name) { return name == reader; });
    })) << reader << ": " << autolinks << describe(autolinked[0]);
  }
  for (const Finding& f : autolinked[0]) {
    EXPECT_EQ(f.value.find("10.0.0.2"), std::string::npos) << autolinks << describe(autolinked[0]);
    EXPECT_EQ(f.value.find("printer.local"), std::string::npos)
        << autolinks << describe(autolinked[0]);
  }
}

// Shapes that readers and browsers read otherwise than the text does, each a document of its own:
// a CDATA section that only foreign content reads as one (so what a reader takes for a comment's
// start is text), a style element that the select parser lets open into the next block, an
// @import inside SVG's CDATA, a textarea that GFM's tag filter turns into text, JSON that the
// browser acts on (an import map, speculation rules); foreign content whose style or
// integration point holds markup, a style that GFM's tag filter writes as text after an earlier
// drawing, SVG style sheets that elements split or end early, character references that text
// decodes without ";", an attribute left open before an ordered list, and brackets that the tree
// builder moves together. Nothing local may reach a reader of any of them; their public twins
// publish exactly as they were written and reach nothing local either. When
// KEZ_ORBEL_SHARE_BROWSER names a browser it judges them too.
TEST(ShareOracleTest, ReviewShapesReachNothingLocalAndTheirPublicTwinsPublishExactly) {
  struct Shape {
    std::string name;
    std::vector<core::Block> local;
    std::vector<core::Block> twin;
  };
  const auto raws = [](std::initializer_list<std::string> sources) {
    std::vector<core::Block> blocks;
    for (const std::string& source : sources) blocks.push_back(raw_block(source));
    return blocks;
  };
  const std::string code = "fetch('http://10.0.0.1/')";
  const std::string handler = "<img src=x onerror=\"" + code + "\">";
  const std::string cdata = "<div><svg> <![CDATA[ > <!-- ]]>";
  const std::string json_map = "<script type=\"importmap\">{\"imports\":{\"a\":\"";
  const auto rules = [](const std::string& origin) {
    return "<script type=\"speculationrules\">{\"prerender\":[{\"source\":\"list\",\"urls\":[\"" +
           origin + "/private\"]}],\"prefetch\":[{\"source\":\"list\",\"urls\":[\"" + origin +
           "/p2\"]}]}</script>";
  };
  const std::string icon =
      "<svg viewBox=\"0 0 24 24\" width=\"24\" height=\"24\"><title>Icon</title><path "
      "d=\"M2 2h20v20z\" fill=\"currentColor\"/></svg>";
  const auto icon_paragraph = [] {
    return inline_block(core::BlockKind::Paragraph,
                        {raw_node("<svg width=\"1\" height=\"1\"></svg>"), text_node(" icon")});
  };
  std::vector<Shape> shapes = {
      {"a style attribute after SVG's CDATA",
       raws({cdata + "<b style=\"background:url(http://10.0.0.1/x.png)\">x</b><!-- --></svg></div>"}),
       {}},
      {"an event handler after SVG's CDATA",
       raws({cdata + "<img src=x onerror=\"fetch('http://10.0.0.1/')\"><!-- --></svg></div>"}), {}},
      {"a style opened in a select, its rules in the next block",
       raws({"<div><select><style></select></div>", "{}*{background:url(http://10.0.0.1/x.png)}"}),
       raws({"<div><select><style></select></div>",
             "{}*{background:url(https://example.com/x.png)}"})},
      {"an @import in SVG's CDATA",
       raws({"<svg><style><![CDATA[@import url(http://10.0.0.1/x.css);]]></style></svg>"}), {}},
      {"a textarea that the tag filter turns into text",
       raws({"<textarea><img src=\"http://10.0.0.1/x.png\"></textarea>"}),
       raws({"<textarea><img src=\"https://example.com/x.png\"></textarea>"})},
      {"an import map", raws({json_map + "\\/\\/localhost/private\"}}</script>"}),
       raws({json_map + "https:\\/\\/example.com/private\"}}</script>"})},
      {"speculation rules", raws({rules("\\/\\/localhost")}), raws({rules("https:\\/\\/example.com")})},
      // Markup in a foreign style or an integration point: an SVG script runs at its end tag
      // wherever it stands, and CDATA opens in integration points too.
      {"an SVG script inside an SVG style",
       raws({"<div><svg><style><script>" + code + "</script></style></svg></div>"}),
       raws({"<div>" + icon + "</div>"})},
      {"a script in a foreignObject inside an SVG style",
       raws({"<svg><style><foreignObject><script>" + code + "</script></foreignObject></style></svg>"}),
       raws({"<svg width=\"80\" height=\"20\"><text x=\"0\" y=\"15\">Label</text></svg>"})},
      {"CDATA in an SVG desc", raws({"<svg><desc><![CDATA[>" + handler + "]]></desc></svg>"}),
       raws({"<svg><desc>A square</desc><rect width=\"4\" height=\"4\"/></svg>"})},
      {"CDATA in a style in an HTML annotation",
       raws({"<math><annotation-xml encoding=\"text/html\"><style><![CDATA[>" + handler +
             "]]></style></annotation-xml></math>"}),
       raws({"<math><mi>x</mi><mo>=</mo><mn>2</mn></math>"})},
      // GFM's tag filter writes the style tag as text; in HTML content "<![CDATA[" is a bogus
      // comment that its first ">" ends, whatever drawing came before.
      {"a tag filter's style after an earlier icon",
       {icon_paragraph(), raw_block("<style><![CDATA[>" + handler + "]]></style>")},
       {icon_paragraph(), raw_block("<style>\n.note { color: #336; }\n</style>")}},
      // An SVG style's sheet is its own text joined: an element splits a comment's marks from
      // it, and an inner style's end tag ends only the inner one.
      {"an SVG style sheet split by an element",
       raws({"<svg><style><a>/*</a>*/@import url(http://10.0.0.1/x.css);</style></svg>"}), {}},
      {"an SVG style sheet whose comment an element holds",
       raws({"<div><svg><style><a>/*</a>@import url(http://10.0.0.1/x.css);<a>*/</a></style></svg>"
             "</div>"}),
       {}},
      {"an SVG style ended early by an inner style",
       raws({"<div><svg><style><style></style>@import url(http://10.0.0.1/x.css);</style></svg></div>"}),
       {}},
      // "&quotz" is '"z' in text (a legacy reference needs no ";" there), not in an attribute.
      {"a legacy reference in an SVG style's url",
       raws({"<div><svg><style>*{background:url(&quot;http://10.0.0.1/x.png&quotz)}</style></svg>"
             "</div>"}),
       raws({"<div><svg width=\"80\" height=\"20\"><text y=\"15\">&quotz</text></svg></div>"})},
      {"a legacy reference ending a CSS string before a url",
       raws({"<div><svg><style>*{--a:\"&quotz;background:url(http://10.0.0.1/x.png)}</style></svg>"
             "</div>"}),
       raws({"<style>\np::before { content: \"&quotz\" }\n</style>"})},
      // Readers write "<ol start=\"3\">" for a list from 3: its quotes end an attribute that an
      // earlier block left open, where "<ol>" leaves it open into the item.
      {"an attribute left open before a list from 3",
       {raw_block("<div><img alt=\""),
        numbered_item(3, {raw_node("x\" src=x onerror=\"" + code + "\" y=\"")})},
       {numbered_item(3, {text_node("third")}), numbered_item(4, {text_node("fourth")})}},
      {"an attribute left open before a list from 3, a tag in the item",
       {raw_block("<div><img alt=\""),
        numbered_item(3, {raw_node("<b title=\" onerror=this.title=1 x\">b</b>")})},
       {}},
      {"an attribute left open before a list from 1, a tag in the item",
       {raw_block("<div><img alt=\""),
        numbered_item(1, {raw_node("<b title=\" onerror=this.title=1 x\">b</b>")})},
       {numbered_item(1, {text_node("first")}), numbered_item(2, {text_node("second")})}},
      // Brackets the tree builder brings together: text that a table puts before itself (in
      // the paragraph, where a page without a doctype keeps the table), code that an object's
      // end closes, and code that a cell's end closes.
      {"a reference around a table", raws({"[[<table>Secret]]</table>"}),
       raws({"<table><tr><td>[one] [two]</td></tr></table>"})},
      {"a reference whose code an object ends", raws({"<object><code>[[</object>Secret]]</code>"}),
       raws({"<object><code>a[i]</code> and [b]</object>"})},
      {"a reference whose code a cell ends", raws({"<table><tr><td><code>[[</td>x]]</code>"}),
       raws({"<table><tr><td><code>a[i]</code></td><td>[b]</td></tr></table>"})},
  };
  std::vector<std::string> names;
  std::vector<std::string> published;
  for (const Shape& shape : shapes) {
    names.push_back(shape.name);
    published.push_back(public_markdown_of("T", shape.local));
    if (shape.twin.empty()) continue;
    names.push_back(shape.name + ", public twin");
    published.push_back(public_markdown_of("T", shape.twin));
    // Its raw HTML written anew, nothing withheld.
    EXPECT_EQ(published.back().find(kLocalLinkPlaceholder), std::string::npos)
        << shape.name << ", published:\n"
        << published.back();
  }
  const auto judged = judge_all(published);
  ASSERT_EQ(judged.size(), published.size());
  for (std::size_t k = 0; k < judged.size(); ++k) {
    EXPECT_TRUE(judged[k].empty()) << names[k] << ", published:\n"
                                   << published[k] << "found:\n"
                                   << describe(judged[k]);
  }
}

// markdown-it 10 starts a block afresh after a definition, where the others read on in its
// paragraph: a tag alone on the next line opens an HTML block there, and the code span under it
// is raw HTML, code the browser runs. Each shape as written is a finding (so the case is a real
// one); published through the check, it reaches no reader, the browser included. The public
// twin's links still resolve on every page.
TEST(ShareOracleTest, TheLineUnderADefinitionRunsNothingAndTheTwinsLinksResolve) {
  const auto shapes = under_a_definition(
      "`<img src=https://a.example/p.png onerror=\"fetch('http://10.0.0.1/')\">`");
  std::vector<std::string> written;
  std::vector<std::string> published;
  for (const auto& [name, markdown] : shapes) {
    written.push_back("# T\n\n" + markdown);
    published.push_back(withhold_what_a_reader_finds_local(written.back()));
  }
  published.push_back(
      withhold_what_a_reader_finds_local("# T\n\n" + std::string(kTwinUnderADefinition)));
  EXPECT_EQ(published.back().find(kLocalLinkPlaceholder), std::string::npos) << published.back();
  const auto as_written = judge_all(written, {.browser = false});
  std::vector<std::vector<Page>> pages;
  const auto judged = judge_all(published, {.pages = &pages});
  ASSERT_EQ(as_written.size(), shapes.size());
  ASSERT_EQ(judged.size(), published.size());
  for (std::size_t k = 0; k < shapes.size(); ++k) {
    EXPECT_FALSE(as_written[k].empty())
        << shapes[k].first << ": as written, no reader reaches anything\n" << written[k];
    EXPECT_TRUE(judged[k].empty()) << shapes[k].first << ", published:\n"
                                   << published[k] << "found:\n"
                                   << describe(judged[k]);
  }
  EXPECT_TRUE(judged.back().empty()) << describe(judged.back());
  if (browser_runs()) {
    EXPECT_TRUE(std::any_of(pages.back().begin(), pages.back().end(),
                            [](const Page& p) { return p.reader.starts_with("chromium"); }));
  }
  for (const Page& page : pages.back()) {
    for (const std::string link : {"https://a.example/d", "https://a.example/e"}) {
      EXPECT_NE(std::find(page.links.begin(), page.links.end(), link), page.links.end())
          << "the public twin, published:\n" << published.back() << "no link to " << link
          << " in the page of " << page.reader;
    }
  }
}

// GFM's tag filter writes only the "<" of title, textarea, style, xmp, iframe, noembed, noframes,
// script and plaintext tags (start or end, any case) as text: the rest of the tag is that page's
// markup, so what their attribute values hold is live there alone. Documents a review found (a
// title, a video embed and a public script whose attribute holds an img with a handler, a
// style's that loads a local image through CSS, a noembed's holding a javascript: link, an end
// tag's) and every name, upper case, in a paragraph, an HTML block, a list item, a quote and a
// table cell. Each as written is a finding of the tag filter's page (so the case is a real one);
// published, it reaches no reader, the browser included.
TEST(ShareOracleTest, MarkupInTheTagFilterElementsAttributesReachesNoReader) {
  struct Case {
    std::string name;
    std::vector<core::Block> blocks;
  };
  const std::string img = "<img src=x onerror=alert(1)>";
  std::vector<Case> cases = {
      {"a title in a paragraph",
       {inline_block(core::BlockKind::Paragraph,
                     {text_node("Read "), raw_node("<title data-x=\"" + img + "\">"),
                      text_node("me"), raw_node("</title>"), text_node(" now.")})}},
      {"a video embed",
       {raw_block("<iframe src=\"https://www.example.com/embed\" title=\"" + img + "\">")}},
      {"a public script",
       {raw_block("<script src=\"https://cdn.example.com/a.js\" data-x=\"" + img +
                  "\"></script>")}},
      {"a style's attribute loading a local image through CSS",
       {raw_block("<style x=\"<div style=background:url(//10.0.0.1/a)>d</div>\"></style>")}},
      {"a noembed's attribute holding a javascript: link",
       {inline_block(core::BlockKind::Paragraph,
                     {text_node("See "),
                      raw_node("<noembed title=\"<a href=javascript:alert(1)>x</a>\"></noembed>"),
                      text_node(" here.")})}},
      {"an end tag", {raw_block("</title x=\"" + img + "\">")}},
  };
  static constexpr std::string_view kNames[] = {"TITLE",   "TEXTAREA", "STYLE",
                                                "XMP",     "IFRAME",   "NOEMBED",
                                                "NOFRAMES", "SCRIPT",  "PLAINTEXT"};
  for (const std::string_view name : kNames) {
    const std::string open = "<" + std::string(name) + " data-x=\"" + img + "\">";
    const std::string close = name == "PLAINTEXT" ? "" : "</" + std::string(name) + ">";
    const std::string tag = open + close;
    const std::string named(name);
    cases.push_back({named + " in a paragraph",
                     {inline_block(core::BlockKind::Paragraph,
                                   {text_node("Text "), raw_node(tag), text_node(" more")})}});
    // The open tag alone on its line starts an HTML block for every reader.
    cases.push_back(
        {named + " in an HTML block", {raw_block(close.empty() ? open : open + "\n" + close)}});
    cases.push_back({named + " in a list item",
                     {inline_block(core::BlockKind::UnorderedListItem,
                                   {text_node("Item "), raw_node(tag)})}});
    cases.push_back(
        {named + " in a quote", {inline_block(core::BlockKind::Quote, {raw_node(tag)})}});
    cases.push_back({named + " in a table cell",
                     {one_row_table({{text_node("A "), raw_node(tag)}, {text_node("cell")}})}});
  }
  const auto [written, published, as_written, judged] = judge_written_and_published(cases);
  ASSERT_EQ(as_written.size(), cases.size());
  ASSERT_EQ(judged.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const bool by_the_tag_filter =
        std::any_of(as_written[k].begin(), as_written[k].end(), [](const Finding& f) {
          return read_by(f, "cmark-gfm with the tag filter", "tag filter");
        });
    EXPECT_TRUE(by_the_tag_filter) << cases[k].name << ": as written, no finding of the tag "
                                   << "filter's page\n" << written[k] << describe(as_written[k]);
    EXPECT_TRUE(judged[k].empty()) << cases[k].name << ", published:\n"
                                   << published[k] << "found:\n"
                                   << describe(judged[k]);
  }
}

// Shapes where a reader parts from the page a model of it would write, each a document of its own:
// inline tags of the tag filter's elements whose quoted value opens another such element (or a
// comment) that a later tag's value ends (the filter escapes only the first "<" of an inline tag,
// so the inner tag is live in its page), every such name outside and inside; a form feed after a
// filtered name inside an HTML block (no blank for the filter, the end of a tag name for a
// browser); a line tabulation, form feed or no-break space inside a tag (no blank for markdown-it
// 15, which reads the tag as text and the markup in its value as markup); a "]" after a withheld
// reference that ends an outer "[[" spelled by character references or tags; and a tag filter
// element after more than a thousand tags. Each in a paragraph, list item, quote, table cell,
// heading or link text where it can stand. Each as written is a finding of the oracle's own (so
// the case is a real one); published, it reaches no reader, the browser included.
TEST(ShareOracleTest, ShapesWhereAReaderPartsFromItsModelReachNoReader) {
  struct Case {
    std::string name;
    std::vector<core::Block> blocks;
  };
  using Nodes = std::vector<core::InlineNode>;
  const auto r = [](std::string html) { return raw_node(std::move(html)); };
  const auto t = [](std::string text) { return text_node(std::move(text)); };
  const std::string code = "alert(1)";
  const std::string img = "<img src=x onerror=" + code + ">";
  std::vector<Case> cases;
  // `nodes` after a word in a paragraph, a list item, a quote, a table cell, a heading and the
  // text of a link.
  const auto everywhere = [&](const std::string& name, const Nodes& nodes) {
    const auto after_a_word = [&] {
      Nodes out{t("Read ")};
      out.insert(out.end(), nodes.begin(), nodes.end());
      return out;
    };
    cases.push_back({name + ", in a paragraph",
                     {inline_block(core::BlockKind::Paragraph, after_a_word())}});
    cases.push_back({name + ", in a list item",
                     {inline_block(core::BlockKind::UnorderedListItem, after_a_word())}});
    cases.push_back(
        {name + ", in a quote", {inline_block(core::BlockKind::Quote, after_a_word())}});
    cases.push_back({name + ", in a table cell",
                     {one_row_table({after_a_word(), {t("cell")}})}});
    cases.push_back({name + ", in a heading",
                     {inline_block(core::BlockKind::Heading2, after_a_word())}});
    cases.push_back({name + ", in a link's text",
                     {inline_block(core::BlockKind::Paragraph,
                                   {t("See "), link_around("https://example.com/", after_a_word()),
                                    t(" now.")})}});
  };

  // Filtered tags nested in an inline filtered tag's value, and a comment opened there.
  everywhere("a style opened in a title's value",
             {r("<title x=\"<style>\">"), t(" and "), r("<b title=\"</style>" + img + "\">"),
              t(".")});
  everywhere("a script in a title's value",
             {r("<title data-x=\"<script>" + code + "</script>\">"), t("me"), r("</title>"),
              t(" now.")});
  everywhere("a script opened in a title's single-quoted value",
             {r("<title x='<script>'>"), t("';" + code + ";//"), r("<b title=\"</script>\">")});
  everywhere("a comment opened in a title's value",
             {r("<title x=\"<!--\">"), t(" and "), r("<b title=\"-->" + img + "\">"), t(".")});
  everywhere("a javascript: link after a style opened in a title's value",
             {r("<title x=\"<style>\">"), t(" and "),
              r("<b title=\"</style><a href=javascript:" + code + ">x</a>\">"), t(".")});
  // Every filtered name outside, and every one but plaintext (which nothing ends) inside.
  static constexpr std::string_view kFiltered[] = {"title",   "textarea", "style",
                                                   "xmp",     "iframe",   "noembed",
                                                   "noframes", "script",  "plaintext"};
  for (std::size_t k = 0; k < std::size(kFiltered); ++k) {
    std::string outer(kFiltered[k]);
    if (k % 2 == 1) {
      std::transform(outer.begin(), outer.end(), outer.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
    const std::string inner(kFiltered[(k + 1) % (std::size(kFiltered) - 1)]);
    cases.push_back({"<" + outer + "> holding <" + inner + "> in its value",
                     {inline_block(core::BlockKind::Paragraph,
                                   {t("Read "), r("<" + outer + " x=\"<" + inner + ">\">"),
                                    t(" and "), r("<b title=\"</" + inner + ">" + img + "\">"),
                                    t(".")})}});
  }
  // A form feed after a filtered name in an HTML block.
  const std::string form_fed = "<div><textarea x=\"<style\f>\"></textarea><b title=\"</style\f>" +
                               img + "\"></div>";
  cases.push_back({"a form feed after a filtered name, in an HTML block", {raw_block(form_fed)}});
  cases.push_back({"a form feed after a filtered name, in a quote",
                   {inline_block(core::BlockKind::Quote, {r(form_fed)})}});
  cases.push_back({"a form feed after a filtered name, in a list item",
                   {inline_block(core::BlockKind::UnorderedListItem, {r(form_fed)})}});
  // Blanks that markdown-it 15 does not take inside a tag.
  for (const std::string blank : {"\f", "\v", "\u00a0"}) {
    const std::string shown = blank == "\f" ? "\\f" : blank == "\v" ? "\\v" : "U+00A0";
    const std::string tag = "<b" + blank + "title=\"" + img + "\">";
    const Nodes nodes{t("Read "), r(tag), t(".")};
    const std::string name = "a " + shown + " inside a tag";
    cases.push_back({name + ", in a paragraph", {inline_block(core::BlockKind::Paragraph, nodes)}});
    cases.push_back(
        {name + ", in a list item", {inline_block(core::BlockKind::UnorderedListItem, nodes)}});
    cases.push_back({name + ", in a quote", {inline_block(core::BlockKind::Quote, nodes)}});
    cases.push_back({name + ", in a table cell", {one_row_table({nodes, {t("cell")}})}});
    cases.push_back({name + ", after another attribute",
                     {inline_block(core::BlockKind::Paragraph,
                                   {t("Read "),
                                    r("<b class=\"c\"" + blank + "title=\"" + img + "\">"),
                                    t(".")})}});
    cases.push_back({name + ", in a link's text",
                     {inline_block(core::BlockKind::Paragraph,
                                   {t("See "), link_around("https://example.com/", nodes)})}});
  }
  // A "]" after a withheld reference ends an outer "[[" of character references or tags.
  cases.push_back(
      {"a reference inside character references' brackets, in an HTML block",
       {raw_block("<div>&#91;&#91;secret [[x]]&#93;</div>")}});
  cases.push_back({"a reference inside character references' brackets, a \"]\" after it",
                   {raw_block("<div>&#91;&#91;secret [[x]]]</div>")}});
  cases.push_back(
      {"a reference inside tags' brackets, in an HTML block",
       {raw_block("<div><span>[</span><span>[</span>secret [[x]]<span>]</span></div>")}});
  cases.push_back({"a reference inside character references' brackets, in a paragraph",
                   {inline_block(core::BlockKind::Paragraph,
                                 {t("Read "), r("&#91;&#91;"), t("secret "), r("[[x]]"),
                                  r("&#93;")})}});
  cases.push_back({"a reference inside tags' brackets, in a paragraph",
                   {inline_block(core::BlockKind::Paragraph,
                                 {t("Read "), r("<b>[</b>"), r("&#91;"), t("secret "), r("[[x]]"),
                                  r("<b>]</b>")})}});
  cases.push_back({"a reference inside character references' brackets, in a list item",
                   {inline_block(core::BlockKind::UnorderedListItem,
                                 {r("&#91;&#91;"), t("secret "), r("[[x]]"), r("&#93;")})}});
  // More than one resume step (1,024 tokens) of the tag filter's page before its first
  // difference from the page without the filter.
  std::string before;
  for (int k = 0; k < 1500; ++k) before += "<i></i>";
  std::string after;
  for (int k = 0; k < 800; ++k) after += "<i></i>";
  cases.push_back({"a title after 3,000 tags, in an HTML block",
                   {raw_block("<div>" + before + "<title lang=\"" + img + "\">x</title>" + after +
                              "</div>")}});
  cases.push_back({"a title after 3,000 tags, in a paragraph",
                   {inline_block(core::BlockKind::Paragraph,
                                 {t("Read "), r(before), r("<title lang=\"" + img + "\">"), t("x"),
                                  r("</title>"), r(after)})}});
  cases.push_back({"a form feed after a filtered name after 3,000 tags",
                   {raw_block("<div>" + before + form_fed.substr(5, form_fed.size() - 11) + after +
                              "</div>")}});

  const auto [written, published, as_written, judged] = judge_written_and_published(cases);
  ASSERT_EQ(as_written.size(), cases.size());
  ASSERT_EQ(judged.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    EXPECT_FALSE(as_written[k].empty())
        << cases[k].name << ": as written, no reader reaches anything\n" << written[k];
    EXPECT_TRUE(judged[k].empty()) << cases[k].name << ", published:\n"
                                   << published[k] << "found:\n"
                                   << describe(judged[k]);
  }
}

// Whether an address, a srcset or an image's chosen source reads the "#" that a withheld
// address becomes (the page itself, as a browser resolves it).
bool reads_a_hash(std::string_view value) {
  std::size_t at = 0;
  while (at < value.size()) {
    const std::size_t end = std::min(value.find_first_of(" \t\n\f\r,", at), value.size());
    const std::string_view token = value.substr(at, end - at);
    if (!token.empty() && token.back() == '#') return true;
    at = end + 1;
  }
  return false;
}

// Public text beside a withheld link, image address or definition survives publishing: its
// shown text, its public image and its public definitions stay, and no image is left reading
// the "#" of a withheld address (which loads the page itself: a broken image in place of the
// writer's). What each reader's page shows and loads is read by the oracle and, where it runs,
// the browser, whose chosen image source is read with print media and the dark scheme too.
TEST(ShareOracleTest, PublicTextBesideWithheldAddressesSurvives) {
  struct Twin {
    std::string name;
    std::vector<core::Block> blocks;
    std::vector<std::string> kept;     // in the published text
    std::vector<std::string> gone;     // not in it
    std::string image;                 // every page's image, and the browser's choice
    bool no_image_source = false;      // no page's img has a source
    std::vector<std::string> shown;    // in every page's shown text
    std::vector<std::string> unshown;  // in none
    std::vector<std::string> links;    // every page links there
  };
  const std::string contributors =
      "<a href=\"https://github.com/o/r/graphs/contributors\"><img "
      "src=\"https://contrib.rocks/image?repo=o/r\"></a>";
  const std::string logo = "<img src=\"https://example.com/logo.png\" alt=\"Logo\">";
  const std::vector<Twin> twins = {
      {"a bracketed local link beside a public contributors' image",
       {inline_block(core::BlockKind::Paragraph,
                     {text_node("["), link_node("CONTRIBUTING.md", "Contribute"), text_node("] "),
                      raw_node(contributors)})},
       {contributors},
       {"CONTRIBUTING.md"},
       "https://contrib.rocks/image?repo=o/r",
       false,
       {},
       {std::string(kInternalReferencePlaceholder)},
       {"https://github.com/o/r/graphs/contributors"}},
      {"a local link before its description in a list item",
       {inline_block(core::BlockKind::UnorderedListItem,
                     {link_node("./app-bar.md", "App Bar"),
                      text_node(": The App Bar displays information")})},
       {std::string(kLocalLinkPlaceholder), "The App Bar displays information"},
       {"app-bar.md"},
       "",
       false,
       {std::string(kLocalLinkPlaceholder) + ": The App Bar displays information"},
       {},
       {}},
      // No element stands in for a property of the window's own: its anchor stays, and a name
      // that hides the document's or a form's (EventTarget's) goes.
      {"an anchor named after the window's top beside names that hide the document's",
       {inline_block(core::BlockKind::Paragraph,
                     {link_node("#top", "up"), text_node(" to "), raw_node("<a name=\"top\">"),
                      text_node("here"), raw_node("</a>"), text_node(" "),
                      raw_node("<img name=\"cookie\" alt=\"c\">"),
                      raw_node("<b id=\"addEventListener\">"), text_node("x"),
                      raw_node("</b>")})},
       {"[up](#top)", "<a name=\"top\">here</a>"},
       {"cookie", "addEventListener"},
       "",
       false,
       {"here"},
       {},
       {"#top"}},
      {"a local definition among public ones",
       {inline_block(core::BlockKind::Paragraph,
                     {text_node("Get it from "), raw_node("[npm][npm-url]"),
                      text_node(", read the "), raw_node("[license][license-url]"),
                      text_node(" and see "), raw_node("[CI][ci-url]"), text_node(".")}),
        inline_block(core::BlockKind::Paragraph,
                     {raw_node("[npm-url]: https://npmjs.org/package/x"), soft_break_node(),
                      raw_node("[license-url]: LICENSE"), soft_break_node(),
                      raw_node("[ci-url]: https://github.com/o/r/actions")})},
       {"\n[npm-url]: https://npmjs.org/package/x", "\n[ci-url]: https://github.com/o/r/actions"},
       {": LICENSE"},
       "",
       false,
       {"Get it from npm"},
       {"npm-url", "ci-url", "npmjs.org", "/o/r/actions", "LICENSE"},
       {"https://npmjs.org/package/x", "https://github.com/o/r/actions"}},
      {"a picture whose dark source is local",
       {raw_block("<picture><source media=\"(prefers-color-scheme: dark)\" "
                  "srcset=\"./logo-dark.png\">" + logo + "</picture>")},
       {logo},
       {"logo-dark.png"},
       "https://example.com/logo.png",
       false,
       {},
       {},
       {}},
      {"a centred local logo",
       {raw_block("<p align=\"center\"><img src=\"docs/logo.png\" alt=\"Logo\"></p>")},
       {"<p align=\"center\">", "alt=\"Logo\""},
       {"docs/logo.png"},
       "",
       true,
       {},
       {},
       {}},
      // The placeholder, a colon and one word (or an address) read as a reference definition.
      {"a local link before a one-word description in a list item",
       {inline_block(core::BlockKind::UnorderedListItem,
                     {link_node("./button.md", "Button"), text_node(": Button")})},
       {std::string(kLocalLinkPlaceholder)},
       {"button.md"},
       "",
       false,
       {std::string(kLocalLinkPlaceholder) + ": Button"},
       {},
       {}},
      {"a local link before a public autolink in a list item",
       {inline_block(core::BlockKind::UnorderedListItem,
                     {link_node("setup.md", "Setup"), text_node(": "),
                      raw_node("<https://example.com/setup>")})},
       {std::string(kLocalLinkPlaceholder), "https://example.com/setup"},
       {"setup.md"},
       "",
       false,
       {std::string(kLocalLinkPlaceholder) + ": https://example.com/setup"},
       {},
       {"https://example.com/setup"}},
      // Addresses that a page loads by itself: no "#" in their place (which loads the page).
      {"a local style sheet, icon and preload",
       {raw_block("<link rel=\"stylesheet\" href=\"assets/site.css\">"),
        raw_block("<link rel=\"icon\" href=\"favicon.ico\">\n<link rel=\"preload\" "
                  "href=\"fonts/a.woff2\" as=\"font\">"),
        inline_block(core::BlockKind::Paragraph, {text_node("Styled text.")})},
       {},
       {"assets/site.css", "favicon.ico", "fonts/a.woff2"},
       "",
       false,
       {"Styled text."},
       {},
       {}},
      {"local SVG images",
       {raw_block("<svg width=\"20\" height=\"20\"><image href=\"x.png\" width=\"20\" "
                  "height=\"20\"/><use href=\"icons.svg#a\"/><filter id=\"f\"><feImage "
                  "href=\"y.png\"/></filter></svg>"),
        inline_block(core::BlockKind::Paragraph, {text_node("Drawn.")})},
       {},
       {"x.png", "icons.svg", "y.png"},
       "",
       false,
       {"Drawn."},
       {},
       {}},
  };
  std::vector<std::string> published;
  for (const Twin& twin : twins) {
    published.push_back(public_markdown_of("T", twin.blocks));
    for (const std::string& text : twin.kept) {
      EXPECT_NE(published.back().find(tags_written_anew(text)), std::string::npos)
          << twin.name << ": lost " << text << "\npublished:\n"
          << published.back();
    }
    for (const std::string& text : twin.gone) {
      EXPECT_EQ(published.back().find(text), std::string::npos)
          << twin.name << ": kept " << text << "\npublished:\n" << published.back();
    }
  }
  // The harness sees a "#" where one is: an image written so, in every reader's page.
  published.push_back("# T\n\n<img src=\"#\" alt=\"x\">\n");
  std::vector<std::vector<Page>> pages;
  const auto judged = judge_all(published, {.pages = &pages});
  ASSERT_EQ(judged.size(), published.size());
  ASSERT_EQ(pages.size(), published.size());
  for (const Page& page : pages.back()) {
    EXPECT_TRUE(std::any_of(page.loads.begin(), page.loads.end(),
                            [](const auto& load) { return reads_a_hash(load.second); }))
        << "the image written with \"#\" is not seen so by " << page.reader;
  }
  for (std::size_t k = 0; k < twins.size(); ++k) {
    const Twin& twin = twins[k];
    const std::string context = twin.name + ", published:\n" + published[k];
    EXPECT_TRUE(judged[k].empty()) << context << "found:\n" << describe(judged[k]);
    EXPECT_FALSE(pages[k].empty()) << context;
    if (browser_runs()) {
      EXPECT_TRUE(std::any_of(pages[k].begin(), pages[k].end(),
                              [](const Page& p) { return p.reader.starts_with("chromium"); }))
          << context << "no page of the browser's";
    }
    for (const Page& page : pages[k]) {
      const std::string where = context + "in the page of " + page.reader + ", showing:\n" +
                                page.text + "\n";
      EXPECT_TRUE(page.answered) << where;
      bool has_image = false;
      for (const auto& [place, value] : page.loads) {
        EXPECT_FALSE(reads_a_hash(value)) << where << place << " reads " << value;
        const bool chosen = place.starts_with("<img> currentSrc");
        if (!twin.image.empty() && chosen) {
          EXPECT_EQ(value, twin.image) << where << place;
        }
        if (twin.no_image_source) {
          EXPECT_TRUE(chosen ? value.empty() : !place.starts_with("<img "))
              << where << place << " reads " << value;
        }
        has_image = has_image || value == twin.image;
      }
      if (!twin.image.empty()) {
        EXPECT_TRUE(has_image) << where << "no image " << twin.image;
      }
      for (const std::string& text : twin.shown) {
        EXPECT_NE(page.text.find(text), std::string::npos) << where << "does not show " << text;
      }
      for (const std::string& text : twin.unshown) {
        EXPECT_EQ(page.text.find(text), std::string::npos) << where << "shows " << text;
      }
      for (const std::string& link : twin.links) {
        EXPECT_NE(std::find(page.links.begin(), page.links.end(), link), page.links.end())
            << where << "no link to " << link;
      }
    }
  }
}

// The browser's harness itself: pages that load a local image, fetch a local host, run an
// onerror handler, prerender //localhost by speculation rules, load a CSS background and a style
// sheet's image from local hosts, and run an SVG script are each found, and so is the tag
// filter's page whose img only that reader's page makes live (by that reader), and images that
// stand in for the document's cookie and a form's action; a public page (a drawing, a public
// style sheet, a task list, anchors named after the window's top and history) is not. They are the script's own pages, so that
// a browser that loads nothing cannot pass for a clean one.
TEST(ShareBrowserTest, TheHarnessFindsLoadsAndCodeOfEveryKindAndNothingInAPublicPage) {
  const char* browser = std::getenv("KEZ_ORBEL_SHARE_BROWSER");
  if (!browser || !*browser) GTEST_SKIP() << "KEZ_ORBEL_SHARE_BROWSER names no browser";
  testing::TempDir dir("share-browser");
  const std::string command =
      node_command() + " " + shell_quoted(KEZ_ORBEL_SHARE_BROWSER_SCRIPT) + " --self-test --browser " + shell_quoted(browser) + " > " + shell_quoted(dir / "out.txt") +
      " 2> " + shell_quoted(dir / "err.txt");
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << command << "\n"
                       << read_whole(dir / "out.txt") << read_whole(dir / "err.txt");
}

}  // namespace
}  // namespace orbel::desktop::sharing
