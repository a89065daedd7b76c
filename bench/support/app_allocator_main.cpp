// The main of a benchmark that measures with the allocator set as the application sets it first
// thing (main.cpp): without it glibc hands large freed buffers back to the system after each
// run and the next run pays for fresh pages, so a large input looks slower per byte than a small
// one.

#include <benchmark/benchmark.h>

#include "orbel/core/base/memory.hpp"

int main(int argc, char** argv) {
  (void)orbel::core::keep_large_buffers_mapped();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
