#pragma once
// The operating system's random source (getrandom(2)). It is taken to work: when the kernel
// refuses, the process aborts, because no caller can go on safely without random bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orbel::core {

// Fills `out` with cryptographically secure random bytes.
void secure_random_fill(std::span<std::uint8_t> out);

// Returns `count` secure random bytes.
std::vector<std::uint8_t> secure_random_bytes(std::size_t count);

// One secure random 64-bit value.
std::uint64_t secure_random_u64();

}  // namespace orbel::core
