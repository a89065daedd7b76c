/*
 * Draws random bytes from the kernel's getrandom and aborts the process if that source fails, so
 * callers get filled buffers and have no error to handle.
 */
#include "orbel/core/base/random.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

namespace orbel::core {

void secure_random_fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fputs("kez-orbel: the system random source failed\n", stderr);
      std::abort();
    }
    // getrandom may deliver less than asked, so the next call fills what remains.
    done += static_cast<std::size_t>(got);
  }
}

std::vector<std::uint8_t> secure_random_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  secure_random_fill(bytes);
  return bytes;
}

std::uint64_t secure_random_u64() {
  std::uint8_t bytes[8];
  secure_random_fill(bytes);
  std::uint64_t value = 0;
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

}  // namespace orbel::core
