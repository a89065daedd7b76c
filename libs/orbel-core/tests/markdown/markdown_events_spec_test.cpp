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
#include "orbel/core/json/json.hpp"
#include "orbel/core/markdown/markdown_events.hpp"

namespace orbel::core {
namespace {

// One entry of the JSON file, with tabs already restored once it has been through `examples()`.
struct Example {
  int number = 0;
  std::string section;
  std::string markdown;
  std::string html;
};
// Declared ahead of its definition because the codec below takes its address as a template
// argument.
const JsonRecord<Example>& example_record();
}  // namespace
// A specialization must stand in a namespace that encloses the primary template, so the unnamed
// namespace is closed before it and reopened after it.
template <>
struct JsonCodec<Example> : JsonRecordCodec<Example, &example_record> {};
namespace {

const JsonRecord<Example>& example_record() {
  static const JsonRecord<Example> record{"Example",
                                          json::required("number", &Example::number),
                                          json::required("section", &Example::section),
                                          json::required("markdown", &Example::markdown),
                                          json::required("html", &Example::html)};
  return record;
}

// The examples write a tab as U+2192.
std::string tabs(std::string s) {
  const std::string arrow = "\xe2\x86\x92";
  // Ends because each round removes one arrow and the inserted tab cannot form a new one.
  for (std::size_t p; (p = s.find(arrow)) != std::string::npos;) s.replace(p, arrow.size(), "\t");
  return s;
}

// Loads the file once, on the first call. A file that cannot be opened or decoded gives an empty
// list, which the test reports as a failure.
const std::vector<Example>& examples() {
  static const std::vector<Example> all = [] {
    std::vector<Example> out;
    std::ifstream in(ORBEL_COMMONMARK_SPEC_JSON, std::ios::binary);
    if (!in) return out;
    std::stringstream buf;
    buf << in.rdbuf();
    auto read = read_json<std::vector<Example>>(buf.str());
    if (!read) return out;
    out = std::move(*read);
    for (Example& ex : out) {
      ex.markdown = tabs(ex.markdown);
      ex.html = tabs(ex.html);
    }
    return out;
  }();
  return all;
}

// A refused text returns a marker that equals no expected HTML, so it counts as a failed example.
std::string render(const std::string& markdown) {
  MarkdownEventOptions options;
  options.strikethrough = false;  // the examples are plain CommonMark
  auto events = parse_markdown_event_stream(markdown, options);
  if (!events) return "<refused>";
  return testing::render_markdown_events_html(*events);
}

TEST(MarkdownEventsSpec, EveryCommonMarkExamplePasses) {
  const auto& all = examples();
  // Without this stop, an empty list would skip the loop below and look like success.
  ASSERT_FALSE(all.empty())
      << "the CommonMark examples are missing at " ORBEL_COMMONMARK_SPEC_JSON
         "; the build fetches them with npm (npm install commonmark-spec@0.31.2): check that "
         "npm and node are installed and the npm registry is reachable, then rebuild";
  // The exact count keeps a shortened or different set of examples from passing.
  ASSERT_EQ(all.size(), 652u);
  std::map<std::string, std::pair<int, int>> per_section;  // passed, total
  for (const Example& ex : all) {
    const std::string got = render(ex.markdown);
    // The first lookup of a section creates it with both counts at zero; binding by reference
    // makes the increments land in the map.
    auto& [passed, total] = per_section[ex.section];
    ++total;
    if (got == ex.html) {
      ++passed;
    } else {
      // Records the failure without leaving the loop, so the totals printed below cover the whole
      // set.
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
