#include "app/entry.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "orbel/core/base/panic.hpp"
#include "orbel/core/base/text.hpp"

namespace orbel::desktop {

namespace {

// The bridge's own version and protocol number, constants of the bridge (not the app version).
constexpr std::string_view kMcpVersionLine = "kez-orbel-mcp 0.1.64 protocol 1\n";
constexpr std::string_view kMcpUsageLine = "usage: kez-orbel mcp --integration <grant-id>\n";

// The grant-id rule shared with the local-agent grants: at most 128 bytes, not blank, no NUL.
constexpr std::size_t kMaxGrantIdBytes = 128;

// The worker's input limit and its reply layout.
constexpr std::size_t kPdfInputLimit = 52'428'800;
constexpr std::string_view kPdfReplyMagic = "KEZPDF01";
constexpr std::uint8_t kPdfStatusFailed = 3;
constexpr std::size_t kPdfErrorMessageLimit = 4096;

// Writes all of `bytes`, repeating after interruptions and short writes. False on any failure.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct CodedError {
  std::string_view code;
  std::string_view message;
};

// The bridge configuration cannot be formed on this platform: every grant id is refused, an id
// that breaks the identifier rule as an invalid request. An id that is not text breaks the rule.
CodedError validate_mcp_grant_id(std::string_view id) {
  const bool valid_rule = id.size() <= kMaxGrantIdBytes && core::is_valid_utf8(id) &&
                          core::is_non_blank(id) && id.find('\0') == std::string_view::npos;
  if (!valid_rule) return {"INVALID_REQUEST", "请求标识无效。"};
  return {"LOCAL_AGENT_UNSUPPORTED", "当前版本仅在 macOS 上支持本地 Agent 接口。"};
}

void append_u32_be(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

std::string pdf_failure_reply(std::string_view message) {
  message = message.substr(0, core::floor_char_boundary(message, kPdfErrorMessageLimit));
  std::string reply(kPdfReplyMagic);
  reply.push_back(static_cast<char>(kPdfStatusFailed));
  append_u32_be(reply, static_cast<std::uint32_t>(message.size()));
  reply.append(message);
  return reply;
}

// Reads `fd` to its end, but never more than `limit` bytes. On a read error answers the errno.
int read_at_most(int fd, std::size_t limit, std::string& out) {
  char buffer[64 * 1024];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buffer, limit - out.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return 0;
}

// Exactly the 34 bytes of the flag, compared as bytes.
bool is_pdf_worker_flag(const char* arg) {
  return std::strlen(arg) == kPdfWorkerFlag.size() &&
         std::memcmp(arg, kPdfWorkerFlag.data(), kPdfWorkerFlag.size()) == 0;
}

}  // namespace

std::optional<int> run_mcp_cli_if_requested(std::span<const std::string_view> args, int err_fd) {
  if (args.empty() || args[0] != "mcp") return std::nullopt;
  const auto usage = [err_fd] {
    (void)write_all(err_fd, kMcpUsageLine);
    return kExitUsage;
  };
  if (args.size() == 2 && args[1] == "--version") {
    (void)write_all(err_fd, kMcpVersionLine);
    return kExitSuccess;
  }
  if (args.size() != 3 || args[1] != "--integration") return usage();
  const CodedError error = validate_mcp_grant_id(args[2]);
  std::string line(error.code);
  line += ": ";
  line += error.message;
  line += '\n';
  (void)write_all(err_fd, line);
  return kExitModeFailure;
}

int run_pdf_worker_without_extractor(const ProcessStreams& streams) {
  std::string input;
  const int read_error = read_at_most(streams.in, kPdfInputLimit + 1, input);
  std::string message;
  if (read_error != 0) {
    message = "读取 PDF worker 输入失败：";
    message += std::strerror(read_error);
  } else if (input.size() > kPdfInputLimit) {
    message = "PDF 文件超过 50 MiB 限制";
  } else {
    message = "此版本不包含 PDF 文本提取器";
  }
  // A closed standard output must end in exit code 1, not in death by SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  return write_all(streams.out, pdf_failure_reply(message)) ? kExitSuccess : kExitModeFailure;
}

int run_process(int argc, char** argv, const RunModes& modes, const ProcessStreams& streams) {
  try {
    if (modes.install_crash_panic_hook) modes.install_crash_panic_hook();

    // The local-agent mode reads its arguments as text; only the first three matter to it.
    std::vector<std::string_view> text_args;
    for (int i = 1; i < argc; ++i) text_args.emplace_back(argv[i]);
    if (auto code = run_mcp_cli_if_requested(text_args, streams.err)) return *code;

    // The worker flag is compared as raw bytes, first argument only; later arguments are ignored.
    if (argc > 1 && is_pdf_worker_flag(argv[1])) {
      return modes.run_pdf_worker ? modes.run_pdf_worker()
                                  : run_pdf_worker_without_extractor(streams);
    }

    if (!modes.run_application) orbel::panic("no desktop application to run");
    return modes.run_application();
  } catch (const orbel::Panic&) {
    // The hook has already kept what the crash leaves behind; nothing reaches standard error.
    return kExitStartupStopped;
  }
}

}  // namespace orbel::desktop
