#pragma once
// Panics: the one way to crash a unit of work.
//
// `orbel::panic` runs the installed hook (which writes the crash record) and then throws
// `orbel::Panic`. Catch `Panic` only at a thread's entry, an async task, a command boundary that
// turns a panic into a command error, and `main` (exit code 101). Never use it for control flow.

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace orbel {

// Where a panic was raised, as the hook sees it. `file` is the compiler's path of the source.
struct PanicInfo {
  std::string_view message;
  std::string_view file;
  unsigned line = 0;
  unsigned column = 0;
  std::string_view thread_name;  // the full name given to `spawn_named_thread`, or ""
};

using PanicHook = std::function<void(const PanicInfo&)>;

// The exception that carries a panic. `what()` is the panic message. It deliberately does not
// derive from std::exception, so that a `catch (const std::exception&)` written for ordinary
// errors cannot swallow a crash; only the boundaries that name `Panic` catch it.
class Panic {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Replaces the process-wide hook and returns the previous one (empty when none). Safe from any
// thread; a hook must not itself panic (a panic inside the hook is swallowed).
PanicHook set_panic_hook(PanicHook hook);

// Runs the hook once for this panic, then throws `Panic(message)`.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// The name of the calling thread as `spawn_named_thread` recorded it ("main" on the main thread
// once `set_current_thread_name` has been called there, else "").
std::string_view current_thread_name();
void set_current_thread_name(std::string name);

}  // namespace orbel
