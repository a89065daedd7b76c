// share-publish: the public copy of Markdown files, each imported as a document; the usage
// below (kUsage, printed by --help) says what it writes.

#include <time.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbel/core/base/fs.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "sharing/share_markdown.hpp"
#include "sharing/share_reader_check.hpp"

namespace {

// Turns each file named on the command line into one line of JSON on standard output. main reads
// every word of the command line before it opens a file, so a wrong option ends the run with
// nothing published, and a budget holds for all the files. For each file in turn, line_of reads
// the bytes, checks and parses them, renders the blocks, and takes the text through the two stages
// of publishing, timing only the second. A file that fails gets an error line and sets a flag
// shared by the whole run, which decides the exit status at the end.
constexpr std::string_view kUsage =
    R"(usage: share-publish [--budget-ms=N | --budget-ms N] [--] FILE...

Imports each FILE as a document titled "Notes" (a FILE of "-" is standard input) and writes
its public copy: one JSON line per file, in the order given,
  {"file":FILE,"blocks":[...],"rendered":"...","published":"...","check_cpu_ms":N}
with "blocks" the Markdown of each block alone, "rendered" the Markdown of all blocks,
"published" the public copy (its first line "# Notes", unless the check withheld the title) and
"check_cpu_ms" the CPU time of the reader's check in milliseconds, rounded; or, when the file
cannot be read or imported,
  {"file":FILE,"error":"why"}

Options stand anywhere before "--"; every word after it is a FILE.
  --budget-ms=N, --budget-ms N  gives the reader's check a budget of N milliseconds instead of
                                the product's (1.2 s a MB), counted as work that the text
                                decides (bytes and nodes its readings read, a unit standing
                                for a nanosecond), so that the file publishes the same copy on
                                every run and on every machine: a unit took 0.78 to 1.17 ns
                                of CPU here, so N ms of work takes longer than N ms where the
                                machine is slower; its CPU time backstop is four times N and
                                100 ms. Where the next step does not fit, the text is withheld
                                unread instead: every block (lines between blank lines; a code
                                fence, or an HTML block that only its end marker ends (comment,
                                processing instruction, declaration, CDATA, <script>, <style>,
                                <textarea>, <pre>) opened where a line's text begins, with what
                                it holds, and where some reader may end it sooner or not
                                open it, what opens in it, up to the text's end) that holds
                                "<", "[", "]", "&", a backslash, or a line with a backtick and
                                a U+2028 or U+2029 goes, its placeholder behind the block's
                                first quote and list markers.
  -h, --help                    prints this and exits.

Exit status: 0 when every file was published, 1 when a file got an error line (the others are
written all the same), 2 for a wrong command line (an unknown option, a budget that is no whole
number of milliseconds, no FILE).
)";

// CPU time of the calling thread alone, so waiting and other threads' work don't count. Only the
// difference between two calls made on the same thread means anything.
double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  // Seconds and nanoseconds both become milliseconds: 2 s and 500,000,000 ns give 2000 + 500 =
  // 2500.
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) * 1e-6;
}

// The file's bytes, or why they cannot be read.
std::expected<std::string, std::string> contents_of(const std::string& path) {
  if (path != "-") {
    auto text = orbel::core::read_file(path);
    if (!text) return std::unexpected(text.error().to_string());
    return std::move(*text);
  }
  // Standard input is read to its end in pieces of up to 64 KiB. It is one stream for the whole
  // run: with piped input, a second "-" among the files finds it used up and gets an empty text.
  std::string text;
  char chunk[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) text.append(chunk, got);
  // fread returns 0 at the end of input and on an error alike; only ferror tells a complete text
  // from one cut short.
  if (std::ferror(stdin) != 0) return std::unexpected(std::string("standard input cannot be read"));
  return text;
}

// Builds the whole line, newline included, and writes nothing itself. It sets failed to true on an
// error and otherwise leaves it alone, so an earlier file's failure survives later successes.
std::string line_of(const std::string& path, std::optional<std::chrono::nanoseconds> budget,
                    bool& failed) {
  std::string out = "{\"file\":";
  orbel::core::write_json_string(out, path);
  auto text = contents_of(path);
  // Empty means that no step has failed so far; each later step runs only while it stays so.
  std::string error;
  if (!text) {
    error = text.error();
  } else if (!orbel::core::is_valid_utf8(*text)) {
    error = "not valid UTF-8";
  }
  // Starts out holding an empty list, not an error. After a failed read or UTF-8 check it is never
  // looked at, since the error branch returns first.
  std::expected<std::vector<orbel::core::Block>, orbel::core::DomainError> blocks;
  if (error.empty()) {
    blocks = orbel::core::parse_markdown_blocks(*text);
    if (!blocks) error = blocks.error().to_string();
  }
  // Decided before any "blocks" key is written, so an error line holds just "file" and "error".
  if (!error.empty()) {
    out += ",\"error\":";
    orbel::core::write_json_string(out, error);
    failed = true;
    return out + "}\n";
  }
  out += ",\"blocks\":[";
  for (std::size_t k = 0; k < blocks->size(); ++k) {
    if (k > 0) out.push_back(',');
    // A span of length 1 renders this block by itself, through the same function that renders the
    // whole document below.
    orbel::core::write_json_string(
        out, orbel::core::render_blocks_markdown(std::span(&(*blocks)[k], 1)));
  }
  orbel::core::Document document;
  document.title = "Notes";
  // Takes the blocks away from the parse result, so this has to come after the loop above; from
  // here on only document.blocks holds them.
  document.blocks = std::move(*blocks);
  out += "],\"rendered\":";
  orbel::core::write_json_string(out, orbel::core::render_blocks_markdown(document.blocks));
  // The product's path (sharing/share_markdown.cpp), in its two parts, to time the check alone.
  std::string passes = orbel::desktop::sharing::public_share_markdown_of_the_passes(document);
  // Read after the passes have finished, so their cost stays out of check_cpu_ms. Only one arm of
  // the conditional below runs, so passes is moved from once.
  const double start = thread_cpu_ms();
  const std::string published =
      budget ? orbel::desktop::sharing::withhold_what_a_reader_finds_local(
                   std::move(passes), orbel::desktop::sharing::forced_check_budget(*budget))
             : orbel::desktop::sharing::withhold_what_a_reader_finds_local(std::move(passes));
  const double check_ms = thread_cpu_ms() - start;
  out += ",\"published\":";
  orbel::core::write_json_string(out, published);
  // Adding 0.5 before the cast cuts off the fraction rounds to the nearest whole number: 12.4
  // becomes 12.9 and prints 12, 12.5 becomes 13.0 and prints 13.
  out += ",\"check_cpu_ms\":" + std::to_string(static_cast<long long>(check_ms + 0.5));
  return out + "}\n";
}

int wrong_command_line(std::string_view why) {
  // A string_view need not end in a null byte, so its length is passed as the precision.
  std::fprintf(stderr, "share-publish: %.*s (see --help)\n", static_cast<int>(why.size()),
               why.data());
  return 2;
}

// A whole number of milliseconds, as nanoseconds fit.
std::optional<std::chrono::nanoseconds> budget_of(std::string_view digits) {
  std::int64_t ms = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  // from_chars stops at the first character that doesn't fit, so end must be the end of the word:
  // "12x" is refused, as are "+5" and " 5". "-1" parses and falls to the sign test; 0 is accepted.
  // The upper bound, 9,223,372,036,854 ms, is the largest count that still fits 64 bits once
  // multiplied by 1,000,000.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || ms < 0 ||
      ms > std::numeric_limits<std::int64_t>::max() / 1'000'000) {
    return std::nullopt;
  }
  // The return type converts this to nanoseconds, a multiplication that the bound above keeps from
  // overflowing.
  return std::chrono::milliseconds(ms);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::chrono::nanoseconds> budget;  // the product's own
  std::vector<std::string> files;
  constexpr std::string_view kBudget = "--budget-ms";
  bool options = true;
  for (int k = 1; k < argc; ++k) {
    const std::string_view word = argv[k];
    // Tested first, so that after "--" even "--help" is a file name. A lone "-" is a file as well,
    // and so is an empty word.
    if (!options || word == "-" || !word.starts_with('-')) {
      files.emplace_back(word);
    } else if (word == "--") {
      options = false;
    } else if (word == "--help" || word == "-h") {
      // Acts as soon as it is reached: files named earlier are not published, but a wrong option
      // before it has already ended the run with status 2.
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    } else if (word == kBudget || word.starts_with(std::string(kBudget) + "=")) {
      std::string_view digits;
      if (word == kBudget) {
        if (k + 1 == argc) {
          return wrong_command_line("--budget-ms takes a whole number of milliseconds");
        }
        // Takes the next word whatever it is and steps the loop past it; in "--budget-ms -- a.md"
        // the "--" is read as the number and refused.
        digits = argv[++k];
      } else {
        digits = word.substr(kBudget.size() + 1);
      }
      // When the option is repeated, the last value wins, though each one must be valid.
      budget = budget_of(digits);
      if (!budget) {
        return wrong_command_line("--budget-ms takes a whole number of milliseconds, not '" +
                                  std::string(digits) + "'");
      }
    } else {
      return wrong_command_line("unknown option '" + std::string(word) + "'");
    }
  }
  if (files.empty()) return wrong_command_line("no FILE given");
  bool failed = false;
  for (const std::string& file : files) {
    // Each line is written before the next file is read, which keeps the output in command line
    // order and holds one file's result at a time.
    const std::string line = line_of(file, budget, failed);
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return failed ? 1 : 0;
}
