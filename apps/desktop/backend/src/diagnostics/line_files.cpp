#include "diagnostics/line_files_internal.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "orbel/core/base/fs.hpp"

namespace orbel::desktop::diagnostics {

bool ends_in_unfinished_line(const std::string& path, std::uint64_t size) {
  if (size == 0) return false;
  // Non-blocking, so that a FIFO put in the file's place since the check cannot hold us here.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return true;
  char last = 0;
  for (;;) {
    const ssize_t got = ::pread(fd.get(), &last, 1, static_cast<off_t>(size - 1));
    if (got < 0 && errno == EINTR) continue;
    return got != 1 || last != '\n';
  }
}

}  // namespace orbel::desktop::diagnostics
