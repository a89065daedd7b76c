/*
 * Reports a panic to one process-wide hook, shared under a mutex, and then throws Panic whether or
 * not the hook succeeded.
 */
#include "orbel/core/base/panic.hpp"

#include <mutex>
#include <utility>

namespace orbel {
namespace {

std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

PanicHook& hook_slot() {
  static PanicHook hook;
  return hook;
}

thread_local std::string t_thread_name;

}  // namespace

PanicHook set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  return std::exchange(hook_slot(), std::move(hook));
}

void panic(std::string_view message, std::source_location where) {
  PanicHook hook;
  {
    std::lock_guard lock(hook_mutex());
    // Copied so the hook runs unlocked; one that calls set_panic_hook would otherwise deadlock.
    hook = hook_slot();
  }
  if (hook) {
    PanicInfo info{message, where.file_name(), static_cast<unsigned>(where.line()),
                   static_cast<unsigned>(where.column()), t_thread_name};
    try {
      hook(info);
    } catch (...) {
      // The crash record is best effort; the panic itself must still unwind.
    }
  }
  throw Panic(std::string(message));
}

// The view is good only until this thread's name is set again or the thread ends.
std::string_view current_thread_name() { return t_thread_name; }

void set_current_thread_name(std::string name) { t_thread_name = std::move(name); }

}  // namespace orbel
