// md2blocks (the stored JSON of every block of a Markdown file) against the `cmark-gfm` command
// (its HTML), both as whole processes in the same run: on 10 MB of real-world Markdown (the
// README, changelog and guide files of npm packages, see scripts/gather-markdown-corpus, one
// after the other in one file) and on a tiny file, whose time is the start-up of each.
//
// The corpus folder is $ORBEL_MARKDOWN_CORPUS (the folder scripts/gather-markdown-corpus
// wrote); without it the real-world input is skipped. Each program runs with its output
// discarded; its time is the wall time from spawn to exit, its memory the peak resident size
// the kernel reports for it. After the runs a table gives both and the ratios, beside the goals.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "orbel/testing/temp_dir.hpp"

extern char** environ;

namespace {

struct Run {
  bool ok = false;
  double seconds = 0;
  long max_rss_kb = 0;
};

// Runs `program FILE` with stdout discarded.
Run run_process(const std::string& program, const std::string& path) {
  Run result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program_arg = program;
  std::string path_arg = path;
  char* argv[] = {program_arg.data(), path_arg.data(), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) == pid) {
      result.seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      result.max_rss_kb = usage.ru_maxrss;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  return result;
}

std::string cmark_gfm_path() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string path = std::string(dir) + "/cmark-gfm";
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// About `bytes` of the corpus's files, in name order, each followed by a blank line.
std::string real_world_markdown(const std::string& corpus, std::size_t bytes) {
  std::filesystem::path folder = corpus;
  if (std::filesystem::is_directory(folder / "files")) folder /= "files";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".md") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::string text;
  for (const auto& file : files) {
    if (text.size() >= bytes) break;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    text += content.str();
    text += "\n\n";
  }
  return text;
}

struct Input {
  std::string name;
  std::string path;
  std::size_t bytes = 0;
};

void measure(benchmark::State& state, const std::string& program, const Input& input) {
  Run last;
  for (auto _ : state) {
    last = run_process(program, input.path);
    if (!last.ok) {
      state.SkipWithError((program + " failed on " + input.name).c_str());
      return;
    }
    state.SetIterationTime(last.seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.bytes));
  state.counters["peak_MB"] = static_cast<double>(last.max_rss_kb) / 1024.0;
}

struct Figures {
  double seconds = 0;
  double peak_mb = 0;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred || run.iterations == 0 ||
          run.run_type != benchmark::BenchmarkReporter::Run::RT_Iteration)
        continue;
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

void print_table(const RatioReporter& reporter, const std::vector<Input>& inputs) {
  auto find = [&](const std::string& name) -> const Figures* {
    auto it = reporter.figures.find(name);
    return it == reporter.figures.end() ? nullptr : &it->second;
  };
  std::printf("\nmd2blocks against cmark-gfm, whole processes, same run\n");
  std::printf("%-12s %12s %12s %8s %12s %12s %8s\n", "input", "md2blocks ms", "cmark ms", "time",
              "md2blocks MB", "cmark MB", "memory");
  for (const Input& input : inputs) {
    const Figures* ours = find("md2blocks/" + input.name);
    const Figures* theirs = find("cmark-gfm/" + input.name);
    if (ours == nullptr || theirs == nullptr) continue;
    // A child's peak resident size is at least what this process held when it spawned the
    // child, so for a tiny file it says nothing of the program itself.
    if (input.bytes < (1u << 20)) {
      std::printf("%-12s %12.2f %12.2f %7.2fx %12s %12s %8s\n", input.name.c_str(),
                  ours->seconds * 1e3, theirs->seconds * 1e3, ours->seconds / theirs->seconds, "-",
                  "-", "-");
      continue;
    }
    std::printf("%-12s %12.2f %12.2f %7.2fx %12.1f %12.1f %7.2fx\n", input.name.c_str(),
                ours->seconds * 1e3, theirs->seconds * 1e3, ours->seconds / theirs->seconds,
                ours->peak_mb, theirs->peak_mb, ours->peak_mb / theirs->peak_mb);
  }
  std::printf(
      "Goals: real_world/10MB within 1.5x of the time and 1.2x of the memory; tiny "
      "within 1.2x of the time.\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmark = cmark_gfm_path();
  if (cmark.empty()) {
    std::fprintf(stderr, "cmark-gfm not found (Debian package cmark-gfm, scripts/install-deps)\n");
    return 1;
  }
  const std::string md2blocks = ORBEL_MD2BLOCKS;
  const orbel::testing::TempDir temp("orbel-md2blocks-bench");
  auto write_file = [&](const std::string& name, const std::string& text) {
    const std::string path = temp.path() + "/" + name + ".md";
    std::ofstream out(path, std::ios::binary);
    out << text;
    out.close();
    if (!out) {
      std::perror(path.c_str());
      std::exit(1);
    }
    return path;
  };
  std::vector<Input> inputs;
  const std::string tiny = "# Notes\n\nA *short* file.\n";
  inputs.push_back({"tiny", write_file("tiny", tiny), tiny.size()});
  if (const char* corpus = std::getenv("ORBEL_MARKDOWN_CORPUS"); corpus != nullptr) {
    const std::string text = real_world_markdown(corpus, 10u << 20);
    inputs.push_back({"real_world/10MB", write_file("real_world", text), text.size()});
  } else {
    std::fprintf(stderr,
                 "ORBEL_MARKDOWN_CORPUS is not set: the real-world input is skipped "
                 "(scripts/gather-markdown-corpus DIR, then ORBEL_MARKDOWN_CORPUS=DIR)\n");
  }
  for (const Input& input : inputs) {
    for (const auto& [name, program] : {std::pair{std::string("md2blocks"), md2blocks},
                                        std::pair{std::string("cmark-gfm"), cmark}}) {
      const std::string key = name + "/" + input.name;
      benchmark::RegisterBenchmark(
          key.c_str(),
          [program, input](benchmark::State& state) { measure(state, program, input); })
          ->Unit(benchmark::kMillisecond)
          ->UseManualTime()
          ->MinTime(input.bytes > 1000 ? 2.0 : 0.5);
    }
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_table(reporter, inputs);
  benchmark::Shutdown();
  return 0;
}
