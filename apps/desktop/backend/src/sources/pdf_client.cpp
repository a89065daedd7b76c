// Starting, feeding, watching and reaping one PDF worker.

#include "sources/pdf_client_internal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "orbel/core/base/thread.hpp"
#include "sources/pdf_reply_internal.hpp"

extern char** environ;

namespace orbel::desktop::sources {

namespace {

using K = SourceIngestError::Kind;

std::mutex g_program_mutex;
std::string g_program;  // guarded by g_program_mutex

std::unexpected<SourceIngestError> pdf_failure(std::string detail) {
  return std::unexpected(SourceIngestError{K::PdfExtraction, std::move(detail)});
}

std::string os_text(int error) { return std::strerror(error); }

std::expected<std::string, int> running_executable() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return std::unexpected(errno);
  path.resize(static_cast<std::size_t>(n));
  return path;
}

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { close(); }
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct InputOutcome {
  std::optional<std::string> error;  // the write error's text
};
struct OutputOutcome {
  std::string bytes;
  std::optional<std::string> error;
};

void kill_and_reap_worker(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Joins a held thread; answers whether it panicked. The handle is empty afterwards.
bool join_thread(std::optional<core::NamedThread>& thread) {
  if (!thread || !thread->joinable()) return false;
  const bool panicked = !thread->join();
  thread.reset();
  return panicked;
}

void join_worker_threads(std::optional<core::NamedThread>& input,
                         std::optional<core::NamedThread>& output) {
  join_thread(input);
  join_thread(output);
}

// Starts the worker with `in_fd` as its standard input, `out_fd` as its standard output and the
// null device as its standard error; answers its pid or the errno of the failed start. The
// worker is killed when the thread that started it ends (it never outlives an application that
// is killed), and an alarm one second past the wall clock ends it even when nobody watches it.
// Between fork and exec only async-signal-safe calls run.
std::expected<pid_t, int> spawn_worker(const std::string& program, const std::vector<char*>& argv,
                                       int in_fd, int out_fd,
                                       std::chrono::milliseconds wall_clock) {
  int report[2];  // the child's exec errno; end of file on it means the exec succeeded
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  Fd report_read(report[0]), report_write(report[1]);
  const pid_t parent = ::getpid();
  const auto alarm_seconds = static_cast<unsigned>(
      std::chrono::ceil<std::chrono::seconds>(wall_clock).count() + 1);
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno);
  if (pid == 0) {
    int error = 0;
    // The death signal is set first and the parent checked after it: a parent that died
    // before the prctl would otherwise leave the worker running under init.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGALRM, SIG_DFL);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) {
      error = errno;
    } else {
      ::alarm(alarm_seconds);  // kept across exec
      ::execve(program.c_str(), argv.data(), environ);
      error = errno;
    }
    while (::write(report_write.get(), &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  report_write.close();
  int error = 0;
  ssize_t n = 0;
  while ((n = ::read(report_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(error != 0 ? error : ECHILD);
  }
  return pid;
}

}  // namespace

void set_pdf_worker_program(std::string program) {
  std::lock_guard lock(g_program_mutex);
  g_program = std::move(program);
}

IngestResult<std::vector<ExtractedSourceChunk>> parse_pdf_in_worker(std::string_view bytes) {
  PdfWorkerOptions options;
  {
    std::lock_guard lock(g_program_mutex);
    options.program = g_program;
  }
  return parse_pdf_in_worker(bytes, options);
}

IngestResult<std::vector<ExtractedSourceChunk>> parse_pdf_in_worker(
    std::string_view bytes, const PdfWorkerOptions& options) {
  // A worker that ends while its input is still being written must give a write error here, not
  // a SIGPIPE that ends the application.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });

  std::string program = options.program;
  if (program.empty()) {
    auto self = running_executable();
    if (!self) return pdf_failure("无法定位 PDF 隔离解析进程：" + os_text(self.error()));
    program = std::move(*self);
  }

  // Every descriptor is close-on-exec, so parallel workers never inherit each other's pipes;
  // the child's dup2 gives the worker its own ends as 0 and 1.
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
    return pdf_failure("无法启动 PDF 隔离解析进程：" + os_text(errno));
  }
  Fd in_read(in_pipe[0]), in_write(in_pipe[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return pdf_failure("无法启动 PDF 隔离解析进程：" + os_text(errno));
  }
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);

  std::vector<std::string> args_storage;
  args_storage.push_back(program);
  for (const std::string& a : options.arguments) args_storage.push_back(a);
  std::vector<char*> argv;
  for (std::string& a : args_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto spawned = spawn_worker(program, argv, in_read.get(), out_write.get(), options.wall_clock);
  if (!spawned) return pdf_failure("无法启动 PDF 隔离解析进程：" + os_text(spawned.error()));
  const pid_t pid = *spawned;
  in_read.close();
  out_write.close();

  InputOutcome input_outcome;
  OutputOutcome output_outcome;
  std::optional<core::NamedThread> input_thread;
  std::optional<core::NamedThread> output_thread;

  {
    auto started = core::spawn_named_thread(
        core::ThreadOptions{"kez-pdf-worker-input", 0},
        [copy = std::string(bytes), fd = std::make_shared<Fd>(std::move(in_write)),
         &input_outcome]() mutable {
          std::string_view rest = copy;
          while (!rest.empty()) {
            const ssize_t n = ::write(fd->get(), rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
              input_outcome.error = os_text(errno);
              break;
            }
            if (n == 0) {
              input_outcome.error = "failed to write whole buffer";
              break;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
          }
          fd->close();  // tells the worker that the input is complete
        });
    if (!started) {
      kill_and_reap_worker(pid);
      return pdf_failure("无法启动 PDF 解析输入线程：" + started.error().os_error_text());
    }
    input_thread.emplace(std::move(*started));
  }
  {
    auto started = core::spawn_named_thread(
        core::ThreadOptions{"kez-pdf-worker-output", 0},
        [fd = std::make_shared<Fd>(std::move(out_read)), &output_outcome] {
          std::string buffer(64 * 1024, '\0');
          const std::size_t limit = kPdfReplyCap + 1;
          while (output_outcome.bytes.size() < limit) {
            const std::size_t want = std::min(buffer.size(), limit - output_outcome.bytes.size());
            const ssize_t n = ::read(fd->get(), buffer.data(), want);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
              output_outcome.error = os_text(errno);
              break;
            }
            if (n == 0) break;
            output_outcome.bytes.append(buffer.data(), static_cast<std::size_t>(n));
          }
          fd->close();
        });
    if (!started) {
      kill_and_reap_worker(pid);
      join_thread(input_thread);
      return pdf_failure("无法启动 PDF 解析输出线程：" + started.error().os_error_text());
    }
    output_thread.emplace(std::move(*started));
  }

  const auto start = std::chrono::steady_clock::now();
  bool have_reply = false;
  int exit_status = 0;
  // Checks a finished input / output thread; an error message ends the call.
  auto input_failure = [&](bool panicked) -> std::optional<std::string> {
    if (panicked) return "PDF 解析输入线程异常退出";
    if (input_outcome.error) return "无法向 PDF 解析进程发送文件：" + *input_outcome.error;
    return std::nullopt;
  };
  auto output_failure = [&](bool panicked) -> std::optional<std::string> {
    if (panicked) return "PDF 解析输出线程异常退出";
    if (output_outcome.error) return "读取 PDF 解析结果失败：" + *output_outcome.error;
    if (output_outcome.bytes.size() > kPdfReplyCap) return "PDF 解析进程返回了超限数据";
    return std::nullopt;
  };
  auto give_up = [&](std::string message) {
    kill_and_reap_worker(pid);
    join_worker_threads(input_thread, output_thread);
    return pdf_failure(std::move(message));
  };

  while (true) {
    if (input_thread && input_thread->is_finished()) {
      const bool panicked = join_thread(input_thread);
      if (auto failure = input_failure(panicked)) return give_up(std::move(*failure));
    }
    if (output_thread && output_thread->is_finished()) {
      const bool panicked = join_thread(output_thread);
      if (auto failure = output_failure(panicked)) return give_up(std::move(*failure));
      have_reply = true;
    }
    int status = 0;
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited < 0 && errno != EINTR) {
      const int error = errno;
      return give_up("等待 PDF 解析进程失败：" + os_text(error));
    }
    if (waited == pid) {
      exit_status = status;
      break;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= options.wall_clock) return give_up("PDF 解析进程超过墙钟时间限制");
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(options.wall_clock - elapsed);
    std::this_thread::sleep_for(std::min(options.poll_interval, left));
  }

  // The worker has exited and is reaped: joining cannot block on it any more.
  const bool input_joined_now = input_thread.has_value();
  const bool input_panicked = join_thread(input_thread);
  const bool output_joined_now = !have_reply;
  const bool output_panicked = output_joined_now && join_thread(output_thread);
  if (input_joined_now) {
    if (auto failure = input_failure(input_panicked)) return pdf_failure(std::move(*failure));
  }
  if (output_joined_now) {
    if (auto failure = output_failure(output_panicked)) return pdf_failure(std::move(*failure));
  }
  if (!WIFEXITED(exit_status) || WEXITSTATUS(exit_status) != 0) {
    return pdf_failure("PDF 解析进程超出资源限制或异常退出");
  }

  auto reply = decode_pdf_worker_reply(output_outcome.bytes);
  output_outcome.bytes.clear();
  output_outcome.bytes.shrink_to_fit();
  if (!reply) return pdf_failure(std::move(reply).error());
  if (auto* failed = std::get_if<PdfWorkerFailed>(&*reply)) return pdf_failure(failed->message);
  if (std::holds_alternative<PdfTextBudgetExceeded>(*reply)) {
    return std::unexpected(SourceIngestError{K::PdfTextTooLarge, {}});
  }
  if (std::holds_alternative<PdfPageLimitExceeded>(*reply)) {
    return std::unexpected(SourceIngestError{K::PdfTooManyPages, {}});
  }
  std::vector<ExtractedSourceChunk> chunks;
  for (PdfPageText& page : std::get<std::vector<PdfPageText>>(*reply)) {
    const SourceSection section{static_cast<std::int64_t>(page.page_number), std::nullopt,
                                std::move(page.text)};
    for (ExtractedSourceChunk& chunk : chunk_source_sections(std::span(&section, 1))) {
      chunks.push_back(std::move(chunk));
    }
  }
  return chunks;
}

}  // namespace orbel::desktop::sources
