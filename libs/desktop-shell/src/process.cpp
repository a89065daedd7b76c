/*
 * Replaces the running process with a fresh start of its own executable, and reads the arguments
 * and working directory of the current one from the system.
 */
#include "orbel/shell/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orbel::shell {

ProcessPlugin::ProcessPlugin(Reexec reexec) : reexec_(std::move(reexec)) {}

void ProcessPlugin::reexec(const std::vector<std::string>& args) const {
  if (reexec_) {
    reexec_(args);
    return;
  }
  // The array borrows the strings of `args`, which stay alive until execv has copied them, and
  // execv needs the closing null pointer.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());  // returns only on failure
}

// The kernel ends each argument with a NUL, so "app\0\0-v\0" gives "app", an empty argument and
// "-v". The list is empty when the file can't be opened.
std::vector<std::string> current_process_args() {
  std::string all;
  const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      all.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
  }
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string current_working_directory() {
  std::string buffer(4096, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return buffer;
    }
    // Only a buffer that is too small is worth another try. The size doubles from 4096 up to 2
    // MiB, and after that, or on another error, the answer is an empty string.
    if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace orbel::shell
