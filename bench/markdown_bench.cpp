// Markdown import (`parse_markdown_blocks`: block rules, inline parse, validation and hash of
// every block) against the `cmark-gfm` command parsing and rendering the same file, in the same
// run. Inputs: ordinary Markdown of 1 MB and 10 MB, and texts built to defeat naive parsers, the
// latter at two sizes ten times apart so that a step worse than linear shows as a drop in
// throughput. After the runs a table gives each input's time for both and the ratio
// ours / cmark-gfm.
//
// cmark-gfm runs as a process (`cmark-gfm FILE`, output discarded), so its time includes starting
// the process; the table also gives the ratio with the time of an empty file taken off. It runs
// without extensions: the packaged version's table extension is slow on long paragraphs, which
// would flatter us. Peak memory: ours is the rise of live heap bytes during one import (the
// input text not counted), cmark-gfm's its peak resident size.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "orbel/core/markdown/markdown.hpp"
#include "support/heap_peak.hpp"
#include "support/markdown_corpus.hpp"
#include "orbel/testing/temp_dir.hpp"

extern char** environ;

namespace {

// ---------------------------------------------------------------------------------------------
// Inputs

using orbel::bench::repeat;

std::string large_paragraph() {
  std::string text;
  while (text.size() < 900 * 1000) text += "word *emph* and `code` over a long line\n";
  return text;
}

struct Input {
  std::string name;
  std::string text;
  std::string path;  // the same text in a file, for cmark-gfm
};

std::vector<Input>& inputs() {
  static std::vector<Input> all = [] {
    std::vector<Input> v;
    v.push_back({"ordinary/1MB", orbel::bench::ordinary_markdown(1 << 20), {}});
    v.push_back({"ordinary/10MB", orbel::bench::ordinary_markdown(10 << 20), {}});
    v.push_back({"short_lines/5k", repeat("a\n", 5000), {}});
    v.push_back({"short_lines/50k", repeat("a\n", 50000), {}});
    v.push_back({"list_items/5k", repeat("- a\n", 5000), {}});
    v.push_back({"list_items/50k", repeat("- a\n", 50000), {}});
    v.push_back({"paragraph/900KB", large_paragraph(), {}});
    v.push_back({"open_brackets/10k", repeat("[", 10000), {}});
    v.push_back({"open_brackets/100k", repeat("[", 100000), {}});
    // A line of asterisks alone is a thematic break; behind a letter it is inline text.
    v.push_back({"asterisks/10k", repeat("*", 10000), {}});
    v.push_back({"asterisks/100k", repeat("*", 100000), {}});
    v.push_back({"a_asterisks/10k", "a" + repeat("*", 10000), {}});
    v.push_back({"a_asterisks/100k", "a" + repeat("*", 100000), {}});
    v.push_back({"open_emphasis/10k", repeat("*a ", 3333), {}});
    v.push_back({"open_emphasis/100k", repeat("*a ", 33333), {}});
    v.push_back({"table_rows/10k", "| a | b |\n| --- | --- |\n" + repeat("| 1 | *2* |\n", 10000),
                 {}});
    return v;
  }();
  return all;
}

// ---------------------------------------------------------------------------------------------
// The two sides

void import(benchmark::State& state, const Input& input) {
  // One untimed import with heap accounting; the timed ones run without it.
  orbel::bench::start_heap_count();
  std::size_t blocks = 0;
  {
    auto result = orbel::core::parse_markdown_blocks(input.text);
    if (!result) {
      state.SkipWithError(result.error().to_string().c_str());
      orbel::bench::stop_heap_count_mb();
      return;
    }
    blocks = result->size();
  }
  const double peak_mb = orbel::bench::stop_heap_count_mb();

  for (auto _ : state) {
    auto result = orbel::core::parse_markdown_blocks(input.text);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.text.size()));
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["peak_MB"] = peak_mb;
}

std::string cmark_gfm_path() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string path = std::string(dir) + "/cmark-gfm";
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

bool read_exact(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_exact(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

struct CmarkRun {
  int ok = 0;
  long max_rss_kb = 0;
};

// Starts cmark-gfm processes on request. It is forked before the inputs exist, while this
// process is small: a child spawned from a large process would report the parent's resident
// size as its own peak, since the spawn shares the parent's memory until the exec.
class Launcher {
 public:
  bool start(const std::string& cmark) {
    int down[2];
    int up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      serve(cmark, down[0], up[1]);
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    to_ = down[1];
    from_ = up[0];
    return true;
  }

  bool started() const { return pid_ > 0; }

  // Runs `cmark-gfm FILE` with its output discarded.
  CmarkRun run(const std::string& path) {
    CmarkRun result;
    const auto size = static_cast<std::uint32_t>(path.size());
    if (!write_exact(to_, &size, sizeof size) || !write_exact(to_, path.data(), path.size()) ||
        !read_exact(from_, &result, sizeof result))
      return CmarkRun{};
    return result;
  }

  void stop() {
    if (pid_ <= 0) return;
    close(to_);
    close(from_);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  static void serve(const std::string& cmark, int in, int out) {
    std::uint32_t size = 0;
    while (read_exact(in, &size, sizeof size)) {
      std::string path(size, '\0');
      if (!read_exact(in, path.data(), size)) break;
      CmarkRun result;
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      std::string program = cmark;
      char* argv[] = {program.data(), path.data(), nullptr};
      pid_t pid = 0;
      if (posix_spawn(&pid, cmark.c_str(), &actions, nullptr, argv, environ) == 0) {
        int status = 0;
        rusage usage{};
        if (wait4(pid, &status, 0, &usage) == pid) {
          result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
          result.max_rss_kb = usage.ru_maxrss;
        }
      }
      posix_spawn_file_actions_destroy(&actions);
      if (!write_exact(out, &result, sizeof result)) break;
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

Launcher g_launcher;

void cmark_gfm(benchmark::State& state, const Input& input) {
  if (!g_launcher.started()) {
    state.SkipWithError("cmark-gfm not found (Debian package cmark-gfm, scripts/install-deps)");
    return;
  }
  CmarkRun last;
  for (auto _ : state) {
    last = g_launcher.run(input.path);
    if (!last.ok) {
      state.SkipWithError("cmark-gfm failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.text.size()));
  state.counters["blocks"] = 0;
  state.counters["peak_MB"] = static_cast<double>(last.max_rss_kb) * 1024.0 / 1e6;
}

// ---------------------------------------------------------------------------------------------
// Ratio table

struct Figures {
  double seconds = 0;  // real time of one iteration
  double peak_mb = 0;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0 || run.run_type != Run::RT_Iteration) continue;
      Figures f;
      f.seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      if (auto it = run.counters.find("peak_MB"); it != run.counters.end())
        f.peak_mb = it->second.value;
      figures[run.run_name.function_name] = f;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, Figures> figures;
};

void print_ratios(const RatioReporter& reporter) {
  auto find = [&](const std::string& name) -> const Figures* {
    auto it = reporter.figures.find(name);
    return it == reporter.figures.end() ? nullptr : &it->second;
  };
  const Figures* startup = find("cmark-gfm/empty");
  const double startup_s = startup ? startup->seconds : 0;
  std::printf("\nImport against cmark-gfm (real time per file; cmark-gfm start-up %.2f ms)\n",
              startup_s * 1e3);
  std::printf("%-20s %10s %8s %10s %8s %8s %10s %8s\n", "input", "ours ms", "MB/s", "cmark ms",
              "ratio", "-start", "heap MB", "rss MB");
  for (const Input& input : inputs()) {
    const Figures* ours = find("import/" + input.name);
    const Figures* theirs = find("cmark-gfm/" + input.name);
    if (ours == nullptr) continue;
    const double mb_s = static_cast<double>(input.text.size()) / 1e6 / ours->seconds;
    if (theirs == nullptr) {
      std::printf("%-20s %10.2f %8.1f %10s\n", input.name.c_str(), ours->seconds * 1e3, mb_s,
                  "n/a");
      continue;
    }
    const double net = theirs->seconds - startup_s;
    char net_ratio[32] = "-";
    if (net > 0) std::snprintf(net_ratio, sizeof net_ratio, "%.3f", ours->seconds / net);
    std::printf("%-20s %10.2f %8.1f %10.2f %8.3f %8s %10.1f %8.1f\n", input.name.c_str(),
                ours->seconds * 1e3, mb_s, theirs->seconds * 1e3, ours->seconds / theirs->seconds,
                net_ratio, ours->peak_mb, theirs->peak_mb);
  }
  std::printf("Goal: ratio at most 2 (ours / cmark-gfm). \"-start\": cmark-gfm's time less its "
              "start-up; \"-\" when within the noise of it.\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::string cmark = cmark_gfm_path(); !cmark.empty() && !g_launcher.start(cmark)) {
    std::perror("starting the cmark-gfm launcher");
    return 1;
  }
  const orbel::testing::TempDir temp("orbel-markdown-bench");
  const std::string& dir = temp.path();
  auto write_file = [&](const std::string& name, const std::string& text) {
    std::string file = name;
    for (char& c : file)
      if (c == '/') c = '_';
    std::string path = dir + "/" + file + ".md";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() ||
        std::fclose(f) != 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
    return path;
  };
  static Input empty{"empty", "", {}};
  empty.path = write_file(empty.name, empty.text);
  for (Input& input : inputs()) input.path = write_file(input.name, input.text);

  for (const Input& input : inputs()) {
    benchmark::RegisterBenchmark(("import/" + input.name).c_str(), import, std::cref(input))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("cmark-gfm/" + input.name).c_str(), cmark_gfm, std::cref(input))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("cmark-gfm/empty", cmark_gfm, std::cref(empty))
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();

  g_launcher.stop();
  return 0;
}
