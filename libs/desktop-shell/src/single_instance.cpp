#include "orbel/shell/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "orbel/core/base/panic.hpp"
#include "orbel/shell/app.hpp"
#include "orbel/shell/paths.hpp"
#include "orbel/shell/process.hpp"
#include "thread_name.hpp"
#include "unix_socket.hpp"

namespace orbel::shell {
namespace {

// The hand-over message: a big-endian u32 count, then that many strings, each a big-endian u32
// length and its bytes: the working directory first, then the arguments. The receiver answers
// one byte once the callback has the message.
constexpr std::uint32_t kMaxStrings = 4096;
constexpr std::uint32_t kMaxMessage = 1u << 20;
constexpr char kReceipt = 'K';
// A later start writes its message at once; one that has not arrived whole by then is dropped,
// well inside the sender's own 5 s.
constexpr auto kMessageDeadline = std::chrono::seconds(2);
// Hand-overs read at once; a connection beyond them waits to be accepted.
constexpr std::size_t kMaxReaders = 8;

using Clock = std::chrono::steady_clock;

// Reads exactly `size` bytes before `deadline`; false on failure, end of stream, the deadline or
// a byte on `wake_fd`.
bool read_by(int fd, int wake_fd, char* out, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[1].revents != 0) return false;
    if (ready == 0) continue;
    const ssize_t n = ::recv(fd, out, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

bool get_u32(int fd, int wake_fd, Clock::time_point deadline, std::uint32_t& v) {
  unsigned char b[4];
  if (!read_by(fd, wake_fd, reinterpret_cast<char*>(b), 4, deadline)) return false;
  v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
      std::uint32_t{b[3]};
  return true;
}

// The whole message must arrive by one deadline, not a timeout per byte.
bool read_message(int fd, int wake_fd, std::vector<std::string>& strings) {
  const auto deadline = Clock::now() + kMessageDeadline;
  std::uint32_t count = 0;
  if (!get_u32(fd, wake_fd, deadline, count) || count == 0 || count > kMaxStrings) return false;
  std::uint32_t total = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t len = 0;
    if (!get_u32(fd, wake_fd, deadline, len) || len > kMaxMessage - total) return false;
    total += len;
    std::string s(len, '\0');
    if (len > 0 && !read_by(fd, wake_fd, s.data(), len, deadline)) return false;
    strings.push_back(std::move(s));
  }
  return true;
}

}  // namespace

std::expected<void, ShellError> hand_over_to_running_instance(const std::string& socket_path,
                                                              const std::vector<std::string>& args,
                                                              const std::string& cwd,
                                                              std::chrono::milliseconds timeout) {
  std::string message;
  put_u32(message, static_cast<std::uint32_t>(args.size() + 1));
  put_u32(message, static_cast<std::uint32_t>(cwd.size()));
  message += cwd;
  for (const auto& a : args) {
    put_u32(message, static_cast<std::uint32_t>(a.size()));
    message += a;
  }
  if (message.size() > kMaxMessage) {
    return std::unexpected(
        shell_error(ShellError::Kind::Protocol, "the command line is too long to hand over"));
  }
  auto fd = ORBEL_TRY(detail::connect_unix(socket_path, timeout));
  // The arguments name files and the working directory: they go to a start of this user only.
  if (const long peer = detail::peer_uid(fd); peer != static_cast<long>(::geteuid())) {
    ::close(fd);
    return std::unexpected(shell_error(
        ShellError::Kind::Protocol,
        fmt::format("{} is served by uid {}, not by this user; nothing was handed over",
                    socket_path, peer)));
  }
  detail::set_socket_timeouts(fd, timeout);
  char receipt = 0;
  const bool ok =
      detail::write_all(fd, message) && detail::read_exact(fd, &receipt, 1) && receipt == kReceipt;
  ::close(fd);
  if (!ok) {
    return std::unexpected(
        shell_error(ShellError::Kind::Protocol, "the running instance did not take the hand-over"));
  }
  return {};
}

SingleInstancePlugin::SingleInstancePlugin(Callback callback, SingleInstanceOptions options)
    : callback_(std::move(callback)), options_(std::move(options)) {}

SingleInstancePlugin::~SingleInstancePlugin() { stop(); }

std::expected<void, ShellError> SingleInstancePlugin::initialize(App& app) {
  app_ = &app;
  std::string dir = options_.directory;
  if (dir.empty()) {
    auto found = ORBEL_TRY(runtime_dir(app.context().identifier));
    dir = found;
  }
  ORBEL_TRY(ensure_private_directory(dir));
  socket_path_ = dir + "/single-instance.sock";
  lock_path_ = dir + "/single-instance.lock";

  // A lock another user planted is one that no start of ours holds: replaced, it neither keeps
  // this start out nor sends it to that user's socket.
  ORBEL_TRY(detail::claim_entry(lock_path_, detail::EntryKind::File));
  lock_fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0) return std::unexpected(detail::io_error("open " + lock_path_));
  struct stat st {};
  if (::fstat(lock_fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(lock_fd_);
    lock_fd_ = -1;
    return std::unexpected(shell_error(
        ShellError::Kind::Io, fmt::format("{} is not this user's lock file", lock_path_)));
  }
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(detail::io_error("lock " + lock_path_));
    ::close(lock_fd_);
    lock_fd_ = -1;
    return hand_over();
  }
  // The lock is ours, so no start of ours holds this lock file; yet a running start whose lock
  // file was removed under it still listens. The socket is an earlier run's leftover, to be
  // replaced, only when nothing of this user answers on it.
  if (auto probe = detail::connect_unix(socket_path_, std::chrono::milliseconds(0))) {
    const bool live = detail::peer_uid(*probe) == static_cast<long>(::geteuid());
    ::close(*probe);
    if (live) {
      ::close(lock_fd_);
      lock_fd_ = -1;
      return hand_over();
    }
  }

  // Nothing to hand over to: this start becomes the running instance, if what it needs first
  // is its own. It has listened to nobody yet, so no later start was sent here meanwhile.
  if (options_.before_listening) {
    if (auto ready = options_.before_listening(); !ready) {
      ::close(lock_fd_);
      lock_fd_ = -1;
      return std::unexpected(ready.error());
    }
  }
  auto fd = ORBEL_TRY(detail::listen_unix(socket_path_, 16));
  listen_fd_ = fd;
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) return std::unexpected(detail::io_error("pipe"));
  listener_ = std::thread([this] { listen_loop(); });
  return {};
}

std::expected<void, ShellError> SingleInstancePlugin::hand_over() {
  auto args = options_.args.empty() ? current_process_args() : options_.args;
  auto cwd = options_.cwd.empty() ? current_working_directory() : options_.cwd;
  ORBEL_TRY(hand_over_to_running_instance(socket_path_, args, cwd, options_.connect_timeout));
  if (options_.exit_process) {
    options_.exit_process(0);
  } else {
    std::exit(0);
  }
  return std::unexpected(
      shell_error(ShellError::Kind::SecondInstance, "handed over to the running instance"));
}

void SingleInstancePlugin::remove_socket_file() {
  if (lock_fd_ >= 0) ::unlink(socket_path_.c_str());
}

void SingleInstancePlugin::on_ready(App&) {
  std::lock_guard lock(mutex_);
  ready_ = true;
  ready_changed_.notify_all();
}

void SingleInstancePlugin::on_exit(App&) { stop(); }

void SingleInstancePlugin::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    ready_changed_.notify_all();
  }
  if (wake_pipe_[1] >= 0) (void)!::write(wake_pipe_[1], "x", 1);
  if (listener_.joinable()) listener_.join();
  for (auto& reader : readers_) reader.thread.join();
  readers_.clear();
  for (int* fd : {&listen_fd_, &wake_pipe_[0], &wake_pipe_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (lock_fd_ >= 0) {
    ::unlink(socket_path_.c_str());
    ::close(lock_fd_);  // releases the lock
    lock_fd_ = -1;
  }
}

void SingleInstancePlugin::listen_loop() {
  detail::name_this_thread("single-instance");
  for (;;) {
    // Finished readers are joined here; the rest at stop.
    std::erase_if(readers_, [](Reader& r) {
      if (!*r.done) return false;
      r.thread.join();
      return true;
    });
    if (readers_.size() >= kMaxReaders) {
      // Each reader ends by its deadline: a later start waits in the backlog for one, within
      // its own timeout, rather than being dropped.
      pollfd wake{wake_pipe_[0], POLLIN, 0};
      if (::poll(&wake, 1, 20) > 0) return;
      continue;
    }
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    // With no reader to join the listener sleeps until a start connects or the stop wakes it:
    // an idle program must not wake ten times a second for nothing.
    if (::poll(fds, 2, readers_.empty() ? -1 : 100) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      readers_.push_back({std::thread([this, conn, done] {
                            serve(conn);
                            *done = true;
                          }),
                          done});
    } catch (const std::system_error&) {
      ::close(conn);  // no thread to read it: that start reports its own failure
    }
  }
}

void SingleInstancePlugin::serve(int conn) {
  detail::name_this_thread("handover-read");
  std::vector<std::string> strings;
  if (!read_message(conn, wake_pipe_[0], strings)) {
    ::close(conn);
    return;
  }
  {
    std::unique_lock lock(mutex_);
    ready_changed_.wait(lock, [&] { return ready_ || stopping_; });
    if (stopping_) {
      ::close(conn);
      return;
    }
  }
  std::string cwd = std::move(strings.front());
  strings.erase(strings.begin());
  detail::set_socket_timeouts(conn, std::chrono::seconds(1));
  (void)detail::write_all(conn, std::string_view(&kReceipt, 1));
  ::close(conn);
  // One hand-over at a time reaches the application, in the order they were read.
  std::lock_guard serial(callback_mutex_);
  try {
    if (callback_) callback_(*app_, std::move(strings), std::move(cwd));
  } catch (const orbel::Panic&) {
    // Recorded by the panic hook; the listener goes on serving later starts.
  }
}

}  // namespace orbel::shell
