/*
 * Replaces the global new and delete so that, between a start and a stop call, the bytes of live
 * blocks are summed across threads and their highest total is kept.
 */
#include "support/heap_peak.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void* counted_alloc(std::size_t size) {
  // malloc(0) may return null, which would pass for exhausted memory here.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (g_counting.load(std::memory_order_relaxed)) {
    // The usable size, since delete can ask for it again and so subtract exactly what was added.
    const auto bytes = static_cast<std::int64_t>(malloc_usable_size(p));
    const auto live = g_live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    std::int64_t peak = g_peak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak: with live 150 and peak 100, another thread's 180 ends the
    // loop.
    while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
  }
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  // Frees of blocks allocated before counting started may take the count below zero; only the
  // rise above the starting point matters.
  if (g_counting.load(std::memory_order_relaxed))
    g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace orbel::bench {

void start_heap_count() {
  // Both totals are zeroed before counting is switched on, so a new count does not inherit an
  // earlier peak.
  g_live.store(0);
  g_peak.store(0);
  g_counting.store(true);
}

double stop_heap_count_mb() {
  g_counting.store(false);
  // Decimal megabytes: 2,500,000 bytes give 2.5.
  return static_cast<double>(g_peak.load()) / 1e6;
}

}  // namespace orbel::bench
