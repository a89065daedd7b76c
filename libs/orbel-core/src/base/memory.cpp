#include "orbel/core/base/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orbel::core {

bool keep_large_buffers_mapped() {
#if defined(__GLIBC__)
  constexpr int kKept = 256 << 20;
  // Fixing the thresholds also ends glibc's own adjustment of them.
  return mallopt(M_MMAP_THRESHOLD, kKept) == 1 && mallopt(M_TRIM_THRESHOLD, kKept) == 1;
#else
  return false;
#endif
}

}  // namespace orbel::core
