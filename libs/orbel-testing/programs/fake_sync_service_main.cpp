// orbel-fake-sync READY_FILE: the fake sync service in a process of its own, shared by several
// kez-orbel processes and steered through its control endpoint (fake_sync_control.hpp).

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>

#include "orbel/core/base/random.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/testing/fake_sync_control.hpp"
#include "orbel/testing/fake_sync_service.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: orbel-fake-sync READY_FILE\n");
    return 2;
  }
  // Blocked before any thread starts, so that every thread leaves them to sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A test that dies without stopping the service leaves no service behind.
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 0;

  orbel::testing::FakeSyncServiceOptions options;
  options.control_token = orbel::core::hex_lower(orbel::core::secure_random_bytes(32));
  orbel::testing::FakeSyncService service(options);
  if (!orbel::testing::write_fake_sync_ready_file(
          argv[1], {service.origin(), service.ca_file(), options.control_token})) {
    std::fprintf(stderr, "orbel-fake-sync: could not write %s\n", argv[1]);
    return 1;
  }
  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}
