/*
 * Registers the calling thread's full name, then gives pthreads a shortened one, because
 * pthread_setname_np rejects longer names outright.
 */
#include "thread_name.hpp"

#include <pthread.h>

#include "orbel/core/base/panic.hpp"
#include "orbel/core/base/thread.hpp"

namespace orbel::shell::detail {

void name_this_thread(const std::string& name) {
  orbel::set_current_thread_name(name);
  pthread_setname_np(pthread_self(), std::string(orbel::core::os_thread_name(name)).c_str());
}

}  // namespace orbel::shell::detail
