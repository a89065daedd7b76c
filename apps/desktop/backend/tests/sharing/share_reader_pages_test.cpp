// The raw HTML that the reader check reads for each reader, against the reader itself: every
// reading the check makes of a text (as written, respelled for a reader of another CommonMark
// version) is shown to a watcher, and share_readers.cjs parses the same text with the real
// readers (markdown-it 15 and commonmark.js 0.31 at their pinned releases, Debian's markdown-it
// 10, the cmark and cmark-gfm programs). For the respelled readings, the raw HTML nodes (HTML
// blocks, the inline HTML of each paragraph, heading or table row), their bytes and their order
// must be the reader's; for cmark-gfm, each page the check reads (with and without the tag
// filter, as GitHub reads, without tables, with footnotes) must tokenize as the program's page
// does. A leaf that the check withholds stands for whatever the reader holds there.
//
// KEZ_ORBEL_SHARE_READERS_SEED (0: from the clock) and KEZ_ORBEL_SHARE_READERS_COUNT (default
// 300) set the random documents; the seed is printed on failure. KEZ_ORBEL_SHARE_READERS_KEEP
// names a folder to keep the script's input and output in.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/json/json.hpp"
#include "orbel/testing/temp_dir.hpp"
#include "sharing/share_check_markdown.hpp"

#ifndef KEZ_ORBEL_NODE
#define KEZ_ORBEL_NODE "node"
#endif

namespace orbel::desktop::sharing {
namespace {

using check::CommonMarkVersion;
using check::Dialect;

// The readers the check reads through a respelling, and the reading that stands for each.
struct RespelledReader {
  std::string_view name;
  CommonMarkVersion version;
  bool tables;
};
constexpr RespelledReader kRespelledReaders[] = {
    {"markdown-it 15", CommonMarkVersion::V0_31_MarkdownIt, true},
    {"commonmark.js 0.31", CommonMarkVersion::V0_31, false},
    {"cmark 0.30", CommonMarkVersion::V0_30, false},
    {"markdown-it 10", CommonMarkVersion::V0_29, true},
};

// cmark-gfm's readings, by the extensions the program writes their page with.
struct GfmReader {
  std::string_view set;
  Dialect dialect;
};
constexpr GfmReader kGfmReaders[] = {
    {"table strikethrough", {true, false, false}},
    {"table strikethrough autolink tasklist", {true, false, true}},
    {"strikethrough", {false, false, false}},
    {"footnotes table strikethrough", {true, true, false}},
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

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// What the watcher saw of one reading.
struct Seen {
  bool read = false;  // a page was shown and the reading judged something
  std::string items;  // JSON: the raw HTML, as share_readers.cjs takes it
  std::string page;
  std::string filtered;
  std::vector<check::PageSegment> segments;
};

struct RawLeaf {
  cmark_node* node = nullptr;
  bool block = false;
  std::vector<std::string> literals;
};

std::vector<RawLeaf> raw_html_of(cmark_node* document) {
  std::vector<RawLeaf> out;
  cmark_iter* iter = cmark_iter_new(document);
  RawLeaf* open = nullptr;
  cmark_event_type event;
  while ((event = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
    cmark_node* node = cmark_iter_get_node(iter);
    const auto literal = [&] {
      const char* value = cmark_node_get_literal(node);
      return std::string(value == nullptr ? "" : value);
    };
    if (check::leaf_kind(node)) {
      if (event == CMARK_EVENT_ENTER) {
        out.push_back({node, cmark_node_get_type(node) == CMARK_NODE_HTML_BLOCK, {}});
        if (out.back().block) out.back().literals.push_back(literal());
        open = cmark_node_first_child(node) != nullptr ? &out.back() : nullptr;
      } else {
        open = nullptr;
      }
      continue;
    }
    if (event == CMARK_EVENT_ENTER && open != nullptr &&
        cmark_node_get_type(node) == CMARK_NODE_HTML_INLINE) {
      open->literals.push_back(literal());
    }
  }
  cmark_iter_free(iter);
  return out;
}

std::string block_literal(std::string literal) {
  while (!literal.empty() && literal.back() == '\n') literal.pop_back();
  return literal;
}

Seen seen_reading(std::string_view text, const check::Spelling* spelling, Dialect dialect) {
  Seen out;
  const std::string name = check::reading_name(dialect, spelling);
  std::vector<RawLeaf> leaves;
  bool shown = false;
  check::watch_pages([&](const check::SeenPage& seen) {
    if (seen.reader == name && !shown) {
      shown = true;
      leaves = raw_html_of(seen.document);
      out.page = seen.page;
      if (seen.segments != nullptr) out.segments = *seen.segments;
    } else if (seen.reader == name + " tagfilter") {
      out.filtered = seen.page;
    }
  });
  const check::Reading reading = spelling != nullptr
                                     ? check::read_markdown(*spelling, text, nullptr, dialect)
                                     : check::read_markdown(text, nullptr, dialect);
  check::watch_pages(nullptr);
  out.read = shown && !reading.whole;
  // As the check withholds them: local leaves, and leaves with raw HTML on the lines that the
  // spelling could not respell.
  std::set<cmark_node*> local;
  for (const check::Leaf& leaf : reading.leaves) {
    const bool unread =
        spelling != nullptr && leaf.html &&
        std::any_of(spelling->unread_lines.begin(), spelling->unread_lines.end(),
                    [&](int line) { return line >= leaf.start_line && line <= leaf.end_line; });
    if (leaf.local || unread) local.insert(leaf.node);
  }
  out.items = "[";
  bool withheld = false;  // the last item is a withheld one
  for (const RawLeaf& leaf : leaves) {
    std::string item;
    if (local.contains(leaf.node)) {
      if (withheld) continue;
      item = "[\"withheld\"]";
    } else if (leaf.block) {
      item = "[\"block\",";
      core::write_json_string(item, block_literal(leaf.literals.front()));
      item += "]";
    } else if (!leaf.literals.empty()) {
      item = "[\"leaf\",[";
      for (std::size_t k = 0; k < leaf.literals.size(); ++k) {
        if (k > 0) item += ",";
        core::write_json_string(item, leaf.literals[k]);
      }
      item += "]]";
    } else {
      continue;
    }
    withheld = local.contains(leaf.node);
    if (out.items.size() > 1) out.items += ",";
    out.items += item;
  }
  out.items += "]";
  return out;
}

// One document as the check reads it for every reader, ready for share_readers.cjs.
struct Checked {
  std::string markdown;
  std::vector<std::pair<std::string, std::string>> items;  // reader, JSON items
  std::vector<std::pair<std::string, std::string>> pages;  // cmark-gfm extensions, page
};

// markdown-it's tables end otherwise than GFM's (markdown-it 10's at a line without a bar,
// markdown-it 15's at other block starts, and either takes a quote's lazy line into a table),
// which the respelling does not model: with `tables_apart`, the markdown-it readers are not
// compared on a text that holds a table's delimiter row.
bool holds_table(std::string_view markdown) {
  return markdown.find("|---") != std::string_view::npos ||
         markdown.find("|:--") != std::string_view::npos;
}

Checked checked(std::string markdown, bool tables_apart = false) {
  Checked out;
  for (const RespelledReader& reader : kRespelledReaders) {
    if (tables_apart && reader.tables && holds_table(markdown)) continue;
    const check::Spelling spelling = check::commonmark_spelling(markdown, reader.version);
    const Seen seen = seen_reading(markdown, &spelling, Dialect{reader.tables, false, false});
    if (seen.read) out.items.emplace_back(reader.name, seen.items);
  }
  for (const GfmReader& reader : kGfmReaders) {
    // Without tables or with footnotes, cmark-gfm reads as with tables where no table or no
    // footnote is.
    if (!reader.dialect.tables && markdown.find('|') == std::string::npos) continue;
    if (reader.dialect.footnotes && markdown.find("[^") == std::string::npos) continue;
    const Seen seen = seen_reading(markdown, nullptr, reader.dialect);
    if (!seen.read) continue;
    out.items.emplace_back("cmark-gfm " + std::string(reader.set), seen.items);
    if (seen.page.empty()) continue;
    out.pages.emplace_back(reader.set, seen.page);
    out.pages.emplace_back(std::string(reader.set) + " tagfilter", seen.filtered);
  }
  out.markdown = std::move(markdown);
  return out;
}

// Each document's differences, as share_readers.cjs writes them ("" where there are none); a
// script that does not run fails the test.
std::vector<std::string> differences(const std::vector<Checked>& documents) {
  testing::TempDir dir("share-readers");
  {
    std::ofstream in(dir / "in.jsonl", std::ios::binary);
    for (std::size_t k = 0; k < documents.size(); ++k) {
      std::string line = "{\"id\":" + std::to_string(k) + ",\"markdown\":";
      core::write_json_string(line, documents[k].markdown);
      line += ",\"html\":{";
      for (std::size_t r = 0; r < documents[k].items.size(); ++r) {
        if (r > 0) line += ",";
        core::write_json_string(line, documents[k].items[r].first);
        line += ":" + documents[k].items[r].second;
      }
      line += "},\"pages\":{";
      for (std::size_t p = 0; p < documents[k].pages.size(); ++p) {
        if (p > 0) line += ",";
        core::write_json_string(line, documents[k].pages[p].first);
        line += ":";
        core::write_json_string(line, documents[k].pages[p].second);
      }
      in << line << "}}\n";
    }
  }
  const std::string script =
      (std::filesystem::path(__FILE__).parent_path() / "share_readers.cjs").string();
  const std::string command =
      shell_quoted(KEZ_ORBEL_NODE) + " " + shell_quoted(script) + " " +
      shell_quoted(KEZ_ORBEL_READERS_NODE_MODULES) + " < " + shell_quoted(dir / "in.jsonl") +
      " > " + shell_quoted(dir / "out.jsonl") + " 2> " + shell_quoted(dir / "err.txt");
  const int status = std::system(command.c_str());
  // KEZ_ORBEL_SHARE_READERS_KEEP names a folder to keep the script's input and output in.
  if (const char* keep = std::getenv("KEZ_ORBEL_SHARE_READERS_KEEP"); keep != nullptr && *keep) {
    std::error_code error;
    for (const char* name : {"in.jsonl", "out.jsonl"}) {
      std::filesystem::copy_file(dir / name, std::filesystem::path(keep) / name,
                                 std::filesystem::copy_options::overwrite_existing, error);
    }
  }
  std::vector<std::string> out(documents.size());
  if (status != 0) {
    ADD_FAILURE() << "share_readers.cjs did not run (" << status << "): " << command << "\n"
                  << read_whole(dir / "err.txt");
    return out;
  }
  std::istringstream lines(read_whole(dir / "out.jsonl"));
  std::size_t k = 0;
  for (std::string line; std::getline(lines, line); ++k) {
    if (k < out.size() && line.find("\"differences\":[]") == std::string::npos) out[k] = line;
  }
  EXPECT_EQ(k, documents.size()) << "share_readers.cjs answered for fewer documents";
  return out;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t k = 0; k < times; ++k) out += piece;
  return out;
}

// The shapes the readers were found to part on, in the places a leaf may stand.
std::vector<std::string> fixtures() {
  const std::string image = "<img src=x onerror=CODE>";
  std::vector<std::string> out = {
      "Read <title x=\"<style>\"> and <b title=\"</style><img src=x onerror=CODE>\">.\n",
      "Read <title data-x=\"<script>CODE</script>\">me</title> now.\n",
      "Read <title x='<script>'>';CODE;//<b title=\"</script>\">\n",
      "<div><textarea x=\"<style\f>\"></textarea><b title=\"</style\f><img src=x "
      "onerror=CODE>\"></div>\n",
      "<div>" + repeated("<i></i>", 1500) + "<title lang=\"" + image + "\">x</title>" +
          repeated("<i></i>", 800) + "</div>\n",
      "Para " + repeated("<i></i>", 1500) + " <title lang=\"" + image + "\">x</title>\n",
      "<div\fclass=x>\n" + image + "\n</div>\n",
      "<textarea>\n" + image + "\n</textarea>\n\nafter " + image + "\n",
      "a <!-- x -- y --> b <!--> c <!---> d <!doctype html> e <!x> f\n",
      "<!-- a -- b -->\n\n" + image + "\n",
      "<source src=x>\ntext <b>\n\n<search>\ntext\n</search>\n",
      "text\n<meta charset=x>\n" + image + "\n",
      // GFM's table takes the lines above its header row for a paragraph of their own.
      "Read " + image + "\n| a | b |\n|---|---|\n| c | d |\n",
      "> Read " + image + "\n> | a |\n> |---|\n",
  };
  // Every blank, in every place a tag holds one, and in the places a leaf may stand.
  constexpr std::string_view kBlanks[] = {"\t", "\n", "\v", "\f", "\r", "\xC2\xA0", " "};
  for (const std::string_view blank : kBlanks) {
    const std::string b(blank);
    const std::string tag = "<b" + b + "title=\"" + image + "\">";
    out.push_back("Read " + tag + ".\n");
    out.push_back("- Read " + tag + ".\n> Read " + tag + ".\n");
    out.push_back("| Read " + tag + " | y |\n|---|---|\n| " + tag + " | z |\n");
    out.push_back("Read <b class=a" + b + "title=\"" + image + "\">.\n");
    out.push_back("[Read " + tag + "](https://example.com/) and <b title" + b + "=" + b + "\"" +
                  image + "\">\n");
    out.push_back("<div" + b + "title=\"" + image + "\">\n\n<b" + b + "title=x>\n" + image +
                  "\n\n</b" + b + ">\n");
    out.push_back("Read <b title=x" + b + "/> and </b" + b + "> and <title" + b +
                  "x=\"<img src=x "
                  "onerror=CODE>\">\n");
  }
  return out;
}

// Random documents of the fixtures' shapes: filtered tags in any case, nested in the values and
// comments of inline filtered tags, every blank where a tag may hold one, in every container,
// and now and then more than one resume step of the page before them.
class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  std::string next() {
    std::string out;
    if (below(25) == 0) out += "<div>" + repeated("<i></i>", 1100 + below(600)) + "\n";
    for (unsigned blocks = 1 + below(4); blocks > 0; --blocks) {
      out += block();
      out += below(3) == 0 ? "\n" : "\n\n";
    }
    return out;
  }

 private:
  unsigned below(unsigned n) { return static_cast<unsigned>(random_() % n); }
  template <typename T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

  std::string blank() {
    static constexpr std::string_view kBlanks[] = {" ",  " ",  "\t", "\n",
                                                   "\v", "\f", "\r", "\xC2\xA0"};
    std::string_view blank = pick(kBlanks);
    // A line break in a tag in a list or a quote is left out (see the block's kinds).
    while (one_line_ && (blank == "\n" || blank == "\r")) blank = pick(kBlanks);
    return std::string(blank);
  }
  std::string maybe_blank() { return below(3) == 0 ? blank() : ""; }

  std::string name() {
    static constexpr std::string_view kNames[] = {
        "title", "textarea", "style", "xmp", "iframe", "noembed", "noframes", "script", "plaintext",
        "b",     "div",      "img",   "pre", "source", "search",  "meta",     "a"};
    std::string out(pick(kNames));
    for (char& c : out) {
      if (below(4) == 0) c = static_cast<char>(c - 32);
    }
    return out;
  }

  std::string inner(unsigned depth) {
    switch (below(5)) {
      case 0:
        return "<img src=x onerror=CODE>";
      case 1:
        return "</" + name() + maybe_blank() + ">";
      case 2:
        return "<!--" + (below(2) ? std::string("<") + name() + ">" : std::string(" -- ")) + "-->";
      case 3:
        return depth > 0 ? tag(depth - 1) : "<" + name() + ">";
      default:
        return "<" + name() + blank() + "x>";
    }
  }

  std::string tag(unsigned depth) {
    std::string out = "<" + name();
    for (unsigned attributes = below(3); attributes > 0; --attributes) {
      static constexpr std::string_view kAttributes[] = {"title", "x", "data-x", "class"};
      out += blank() + std::string(pick(kAttributes));
      if (below(4) == 0) continue;
      out += maybe_blank() + "=" + maybe_blank();
      const char quote = below(3) == 0 ? '\'' : '"';
      out += quote + inner(depth) + quote;
    }
    out += maybe_blank() + (below(6) == 0 ? "/>" : ">");
    return out;
  }

  std::string inline_run() {
    std::string out;
    for (unsigned pieces = 1 + below(4); pieces > 0; --pieces) {
      switch (below(6)) {
        case 0:
          out += "text ";
          break;
        case 1:
          out += inner(1);
          break;
        case 2:
          out += "</" + name() + maybe_blank() + ">";
          break;
        case 3:
          out += "<!--" + tag(0) + "-->";
          break;
        default:
          out += tag(2);
          break;
      }
      if (below(2) == 0) out += " ";
    }
    return out;
  }

  // The lines of a list item or a quote are read by each reader with its own lazy lines and
  // its own ends of the item, which the respelling models only in part: tags over lines are
  // written in the other blocks alone.
  std::string block() {
    const unsigned kind = below(9);
    one_line_ = kind <= 1;
    const std::string run = inline_run();
    std::string second = inline_run();
    one_line_ = false;
    switch (kind) {
      case 0:
        return "- " + run + "\n- " + second;
      case 1:
        return "> " + run;
      case 2:
        return "| " + run + " | y |\n|---|---|\n| " + second + " | z |";
      case 3:
        return "[" + run + "](https://example.com/)";
      case 4:
        return "# " + run;
      case 5:
      case 6:
        return tag(1) + (below(2) ? "\n" + second : "");
      default:
        return "Read " + run;
    }
  }

  std::mt19937 random_;
  bool one_line_ = false;
};

unsigned long setting(const char* name, unsigned long fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtoul(value, nullptr, 10) : fallback;
}

// The failing documents by reader, and the shortest few of them.
std::string report(const std::vector<Checked>& documents, const std::vector<std::string>& found,
                   std::size_t most = 5) {
  std::map<std::string, std::size_t> by_reader;
  std::vector<std::size_t> failing;
  for (std::size_t k = 0; k < found.size(); ++k) {
    if (found[k].empty()) continue;
    failing.push_back(k);
    std::set<std::string> readers;
    for (std::size_t at = found[k].find("\"reader\":\""); at != std::string::npos;
         at = found[k].find("\"reader\":\"", at + 1)) {
      const std::size_t from = at + 10;
      readers.insert(found[k].substr(from, found[k].find('"', from) - from));
    }
    for (const std::string& reader : readers) ++by_reader[reader];
  }
  std::string out;
  for (const auto& [reader, count] : by_reader) {
    out += reader + ": " + std::to_string(count) + " documents\n";
  }
  std::stable_sort(failing.begin(), failing.end(), [&](std::size_t a, std::size_t b) {
    return documents[a].markdown.size() < documents[b].markdown.size();
  });
  if (failing.size() > most) failing.resize(most);
  std::sort(failing.begin(), failing.end());
  for (const std::size_t k : failing) {
    std::string markdown;
    core::write_json_string(markdown, documents[k].markdown.substr(0, 600));
    out +=
        "document " + std::to_string(k) + " " + markdown + "\n  " + found[k].substr(0, 2000) + "\n";
  }
  return out;
}

TEST(ShareReaderPagesTest, FixturesReadAsEveryReaderReadsThem) {
  std::vector<Checked> documents;
  for (std::string& markdown : fixtures()) documents.push_back(checked(std::move(markdown)));
  const auto found = differences(documents);
  const auto failing =
      std::count_if(found.begin(), found.end(), [](const auto& f) { return !f.empty(); });
  EXPECT_EQ(failing, 0) << report(documents, found, 40);
}

TEST(ShareReaderPagesTest, RandomDocumentsReadAsEveryReaderReadsThem) {
  // KEZ_ORBEL_SHARE_READERS_SEED=0 takes a seed from the clock.
  unsigned long seed = setting("KEZ_ORBEL_SHARE_READERS_SEED", 3);
  if (seed == 0) {
    seed = static_cast<unsigned long>(std::chrono::system_clock::now().time_since_epoch() /
                                      std::chrono::seconds(1));
  }
  const unsigned long count = setting("KEZ_ORBEL_SHARE_READERS_COUNT", 300);
  Generator generator(static_cast<unsigned>(seed));
  std::vector<Checked> documents;
  for (unsigned long k = 0; k < count; ++k) documents.push_back(checked(generator.next(), true));
  const auto found = differences(documents);
  const auto failing =
      std::count_if(found.begin(), found.end(), [](const auto& f) { return !f.empty(); });
  EXPECT_EQ(failing, 0) << "seed " << seed << " (KEZ_ORBEL_SHARE_READERS_SEED)\n"
                        << report(documents, found);
}

// --- a page that a model writes instead of the reader ---------------------------------------

// An earlier model of the page of GFM's tag filter: every "<" of a leaf that opens a filtered
// name and a blank (a line tabulation and a form feed among them), ">" or "/>", escaped. The
// filter itself escapes only the first "<" of inline HTML and takes neither of those two blanks.
bool modelled_as_filtered(std::string_view page, std::size_t at, std::size_t end) {
  static constexpr std::string_view kNames[] = {
      "title", "textarea", "style", "xmp", "iframe", "noembed", "noframes", "script", "plaintext"};
  std::size_t i = at + 1;
  if (i < end && page[i] == '/') ++i;
  for (const std::string_view name : kNames) {
    const std::size_t after = i + name.size();
    if (after >= end) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) {
      same = static_cast<char>(std::tolower(static_cast<unsigned char>(page[i + k]))) == name[k];
    }
    if (!same) continue;
    const char c = page[after];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '>') {
      return true;
    }
    if (c == '/' && after + 1 < end && page[after + 1] == '>') return true;
  }
  return false;
}

std::string modelled_filtered_page(std::string_view page,
                                   const std::vector<check::PageSegment>& segments) {
  std::string out;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const std::size_t begin = segments[k].begin;
    const std::size_t end = k + 1 < segments.size() ? segments[k + 1].begin : page.size();
    std::size_t copied = begin;
    for (std::size_t lt = page.find('<', begin); lt < end; lt = page.find('<', lt + 1)) {
      if (segments[k].leaf < 0 || !modelled_as_filtered(page, lt, end)) continue;
      out.append(page.substr(copied, lt - copied));
      out.append("&lt;");
      copied = lt + 1;
    }
    out.append(page.substr(copied, end - copied));
  }
  return out;
}

// The comparison tells a page or raw HTML that differs from the reader's in one byte, for every
// reader: the earlier model of the tag filter's page on the shapes it got wrong, and each
// reading's raw HTML with one byte changed.
TEST(ShareReaderPagesTest, AModelThatDiffersFromItsReaderInOneByteIsFound) {
  const std::vector<std::string> shapes = {
      "Read <title x=\"<style>\"> and <b title=\"</style><img src=x onerror=CODE>\">.\n",
      "<div><textarea x=\"<style\f>\"></textarea><b title=\"</style\f><img src=x "
      "onerror=CODE>\"></div>\n",
  };
  std::vector<Checked> documents;
  for (const std::string& shape : shapes) {
    const Seen seen = seen_reading(shape, nullptr, Dialect{});
    ASSERT_TRUE(seen.read) << shape;
    const std::string modelled = modelled_filtered_page(seen.page, seen.segments);
    ASSERT_NE(modelled, seen.filtered) << shape;
    documents.push_back({shape, {}, {{"table strikethrough tagfilter", modelled}}});
    documents.push_back({shape, {}, {{"table strikethrough tagfilter", seen.filtered}}});
  }
  // One byte of each reading's raw HTML changed: the "E" of its code.
  const std::string shape = "Read <b title=\"x\"><img src=x onerror=CODE> and\n\n<div>CODE</div>\n";
  const Checked right = checked(shape);
  ASSERT_EQ(right.items.size(), std::size(kRespelledReaders) + 2);
  const auto changed = [](std::string text) {
    const std::size_t at = text.find("CODE");
    if (at != std::string::npos) text[at + 3] = 'F';
    return text;
  };
  for (const auto& [reader, items] : right.items) {
    documents.push_back({shape, {{reader, changed(items)}}, {}});
  }
  for (const auto& [set, page] : right.pages) {
    documents.push_back({shape, {}, {{set, changed(page)}}});
  }
  documents.push_back(right);
  const auto found = differences(documents);
  for (std::size_t k = 0; k < shapes.size(); ++k) {
    EXPECT_NE(found[2 * k], "") << "the model's page is taken for the filter's: " << shapes[k];
    EXPECT_EQ(found[2 * k + 1], "") << found[2 * k + 1];
  }
  for (std::size_t k = 2 * shapes.size(); k + 1 < documents.size(); ++k) {
    const auto& named =
        documents[k].items.empty() ? documents[k].pages[0].first : documents[k].items[0].first;
    EXPECT_NE(found[k], "") << "a changed byte is not found for " << named;
  }
  EXPECT_EQ(found.back(), "") << found.back();
}

}  // namespace
}  // namespace orbel::desktop::sharing
