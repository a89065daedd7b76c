// BLAKE3 over the reference C implementation (portable code plus the SIMD back ends it picks
// at run time).
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/base/panic.hpp"

#include <blake3.h>

#include <tuple>

namespace orbel::core {

// Computes BLAKE3 digests, plain or keyed, either in one call over a single span or piece by piece
// through Blake3. The one-call functions keep their hasher on the stack and wipe it before they
// return, while the class keeps its hasher on the heap behind state_ and wipes it when State is
// destroyed. finish leaves a Blake3 ready for a new message, but a moved-from one has no state and
// panics on update or finish.
static_assert(kBlake3KeySize == BLAKE3_KEY_LEN);
static_assert(std::tuple_size_v<Blake3Digest> == BLAKE3_OUT_LEN);

namespace {

void wipe(blake3_hasher& hasher) noexcept {
  secure_wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&hasher), sizeof hasher));
}

Blake3Digest finish_and_wipe(blake3_hasher& hasher, std::span<const std::uint8_t> data) {
  blake3_hasher_update(&hasher, data.data(), data.size());
  Blake3Digest out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  // Has to follow the finalize call, which still reads the hasher. The hasher holds buffered input
  // and, in keyed mode, the key words.
  wipe(hasher);
  return out;
}

}  // namespace

Blake3Digest blake3(std::span<const std::uint8_t> data) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  return finish_and_wipe(hasher, data);
}

Blake3Digest blake3_keyed(std::span<const std::uint8_t, kBlake3KeySize> key,
                          std::span<const std::uint8_t> data) {
  blake3_hasher hasher;
  blake3_hasher_init_keyed(&hasher, key.data());
  return finish_and_wipe(hasher, data);
}

struct Blake3::State {
  blake3_hasher hasher;
  // Runs on destruction and also when a move assignment replaces the old State, so neither path
  // leaves key words in freed memory.
  ~State() { wipe(hasher); }
};

Blake3::Blake3() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->hasher); }

Blake3::Blake3(std::span<const std::uint8_t, kBlake3KeySize> key)
    : state_(std::make_unique<State>()) {
  blake3_hasher_init_keyed(&state_->hasher, key.data());
}

Blake3::~Blake3() = default;
Blake3::Blake3(Blake3&&) noexcept = default;
Blake3& Blake3::operator=(Blake3&&) noexcept = default;

void Blake3::update(std::span<const std::uint8_t> data) {
  if (!state_) orbel::panic("Blake3 used after it was moved from");
  blake3_hasher_update(&state_->hasher, data.data(), data.size());
}

Blake3Digest Blake3::finish() {
  if (!state_) orbel::panic("Blake3 used after it was moved from");
  Blake3Digest out{};
  blake3_hasher_finalize(&state_->hasher, out.data(), out.size());
  // A reset keeps the key, so a keyed Blake3 hashes its next message under the same key.
  blake3_hasher_reset(&state_->hasher);
  return out;
}

}  // namespace orbel::core
