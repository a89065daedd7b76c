#pragma once
// Process entry. One executable plays three roles, chosen from the command line before anything
// of the application exists (so a command-line or worker process also runs beside a running
// application):
//
//   kez-orbel mcp ...                              the local agents' command line
//   kez-orbel --kez-orbel-internal-pdf-worker-v1   the isolated PDF text worker
//   kez-orbel [anything else]                      the desktop application
//
// Exit codes: 0 success; 1 a command-line mode failed (the agent bridge, or writing the worker's
// reply); 2 a command-line usage error; 101 start-up stopped (the data directory held by another
// program included), or a panic escaped. Neither command-line role takes the data directory's
// lock: both run beside the application by design.

#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace orbel::desktop {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitModeFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitStartupStopped = 101;

// The worker flag: counts only as the first argument and only when all 34 bytes match.
inline constexpr std::string_view kPdfWorkerFlag = "--kez-orbel-internal-pdf-worker-v1";

// The file descriptors a mode reads and writes. The defaults are the process's own; tests pass
// pipes or files.
struct ProcessStreams {
  int in = 0;
  int out = 1;
  int err = 2;
};

// What the entry hands the process to, by mode.
struct RunModes {
  // Puts the crash-recording panic hook in place; called first, before the arguments are read.
  // Must be safe to call more than once (only the first call may have an effect). Empty: none.
  std::function<void()> install_crash_panic_hook;
  // The desktop application; answers the process's exit code. Required.
  std::function<int()> run_application;
  // The PDF worker on the process's own standard input and output; answers 0 when its whole
  // reply was written and 1 when writing failed. Empty in a build without a PDF text extractor:
  // the entry then answers every input with the worker's failure reply (see below).
  std::function<int()> run_pdf_worker;
};

// Runs the process: installs the panic hook, then the local-agent mode when the first argument
// is exactly "mcp", else the PDF worker when the first argument is exactly the worker flag, else
// the application. Answers the exit code; a panic that escapes any mode answers 101 and writes
// nothing (the panic hook keeps the crash record). `argv` holds `argc` arguments, program path
// first, as the operating system gave them (no text decoding is assumed).
int run_process(int argc, char** argv, const RunModes& modes, const ProcessStreams& streams = {});

// The local-agent command line, on the arguments after the program path. Nothing when the first
// is not exactly "mcp" (an argument that is not valid UTF-8 never is); otherwise it does the
// whole mode, writing every line to `err_fd`, and answers its exit code:
//   mcp --version              "kez-orbel-mcp 0.1.64 protocol 1", 0
//   mcp --integration <id>     the bridge: on this platform it refuses every grant id with
//                              "{code}: {message}", 1
//   anything else              "usage: kez-orbel mcp --integration <grant-id>", 2
std::optional<int> run_mcp_cli_if_requested(std::span<const std::string_view> args, int err_fd);

// The stand-in worker of a build without a PDF text extractor. It behaves as the worker does on a
// document it cannot load: it reads standard input up to one byte past the 50 MiB limit and
// answers with one failure reply ("KEZPDF01", status 3, the message): the read error, the size
// limit, or that this build extracts no PDF text. Answers 0 when the whole reply was written, 1
// when writing failed (standard output closed included).
int run_pdf_worker_without_extractor(const ProcessStreams& streams);

}  // namespace orbel::desktop
