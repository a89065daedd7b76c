#pragma once
// The peak of live heap bytes while counting is on. Linking bench-heap-peak replaces the global
// operator new and delete of the executable; counting is off until `start_heap_count`.

#include <cstdint>

namespace orbel::bench {

// Zeroes the counts and starts counting.
void start_heap_count();
// Stops counting and answers the highest rise of live heap bytes since the start, in MB (1e6).
double stop_heap_count_mb();

// The heap peak of one call of `fn`, in MB.
template <class Fn>
double peak_heap_mb(Fn&& fn) {
  start_heap_count();
  fn();
  return stop_heap_count_mb();
}

}  // namespace orbel::bench
