#include "orbel/core/panic.hpp"

#include <cstdio>
#include <exception>

int main() {
  try {
    return 0;
  } catch (const orbel::Panic& panic) {
    // A panic that escapes the application is a crash: its record was made by the hook.
    std::fprintf(stderr, "kez-orbel: %s\n", panic.what());
    return 101;
  }
}
