// share-publish [--budget-ms=N] FILE...  prints, for each file imported as a document, one JSON
// line:
//   {"file": FILE, "blocks": [the Markdown of each block alone], "rendered": the Markdown of all
//    blocks, "published": the public copy, "check_cpu_ms": the CPU time of the reader's check}
// or {"file": FILE, "error": why} when the file cannot be read or imported. The document's title
// is "Notes", so the public copy starts "# Notes" and two line feeds. --budget-ms gives the
// reader's check another CPU time budget than the product's (for profiling under a tool that
// slows it, or to see what a larger one would publish).
//
// Exit status: 0 when every line was written, 2 for a wrong command line.

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orbel/core/base/fs.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "sharing/share_markdown.hpp"
#include "sharing/share_reader_check.hpp"

namespace {

double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) * 1e-6;
}

std::string line_of(const std::string& path, std::optional<std::chrono::nanoseconds> budget) {
  std::string out = "{\"file\":";
  orbel::core::write_json_string(out, path);
  auto text = orbel::core::read_file(path);
  std::string error;
  if (!text) {
    error = text.error().to_string();
  } else if (!orbel::core::is_valid_utf8(*text)) {
    error = "not valid UTF-8";
  }
  std::expected<std::vector<orbel::core::Block>, orbel::core::DomainError> blocks;
  if (error.empty()) {
    blocks = orbel::core::parse_markdown_blocks(*text);
    if (!blocks) error = blocks.error().to_string();
  }
  if (!error.empty()) {
    out += ",\"error\":";
    orbel::core::write_json_string(out, error);
    return out + "}\n";
  }
  out += ",\"blocks\":[";
  for (std::size_t k = 0; k < blocks->size(); ++k) {
    if (k > 0) out.push_back(',');
    orbel::core::write_json_string(
        out, orbel::core::render_blocks_markdown(std::span(&(*blocks)[k], 1)));
  }
  orbel::core::Document document;
  document.title = "Notes";
  document.blocks = std::move(*blocks);
  out += "],\"rendered\":";
  orbel::core::write_json_string(out, orbel::core::render_blocks_markdown(document.blocks));
  // The product's path (sharing/share_markdown.cpp), in its two parts, to time the check alone.
  std::string passes = orbel::desktop::sharing::public_share_markdown_of_the_passes(document);
  const double start = thread_cpu_ms();
  const std::string published =
      budget
          ? orbel::desktop::sharing::withhold_what_a_reader_finds_local(std::move(passes), *budget)
          : orbel::desktop::sharing::withhold_what_a_reader_finds_local(std::move(passes));
  const double check_ms = thread_cpu_ms() - start;
  out += ",\"published\":";
  orbel::core::write_json_string(out, published);
  out += ",\"check_cpu_ms\":" + std::to_string(static_cast<long long>(check_ms + 0.5));
  return out + "}\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::chrono::nanoseconds> budget;  // the product's own
  int first = 1;
  constexpr std::string_view kBudget = "--budget-ms=";
  if (argc > 1 && std::string_view(argv[1]).starts_with(kBudget)) {
    char* end = nullptr;
    const long long ms = std::strtoll(argv[1] + kBudget.size(), &end, 10);
    if (end == nullptr || *end != '\0' || ms < 0) {
      std::fputs("share-publish: --budget-ms takes a number of milliseconds\n", stderr);
      return 2;
    }
    budget = std::chrono::milliseconds(ms);
    first = 2;
  }
  if (argc <= first) {
    std::fputs("usage: share-publish [--budget-ms=N] FILE...\n", stderr);
    return 2;
  }
  for (int k = first; k < argc; ++k) {
    const std::string line = line_of(argv[k], budget);
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return 0;
}
