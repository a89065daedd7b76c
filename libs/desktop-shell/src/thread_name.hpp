#pragma once
// Names the calling thread: the full name for panics and diagnostics, the first 15 bytes for the
// operating system, which accepts no more.

#include <string>

namespace orbel::shell::detail {

void name_this_thread(const std::string& name);

}  // namespace orbel::shell::detail
