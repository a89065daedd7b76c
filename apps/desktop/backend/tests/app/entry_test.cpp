#include "app/entry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "orbel/core/base/panic.hpp"

namespace orbel::desktop {
namespace {

// An anonymous file that a mode writes to or reads from; read back whole.
class Capture {
 public:
  Capture() : file_(std::tmpfile()) {
    if (file_ == nullptr) throw std::runtime_error("tmpfile failed");
  }
  ~Capture() { std::fclose(file_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  int fd() const { return fileno(file_); }

  void fill(const std::string& bytes) {
    ASSERT_EQ(::pwrite(fd(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }

  std::string text() const {
    std::string out;
    char buffer[4096];
    off_t at = 0;
    ssize_t n;
    while ((n = ::pread(fd(), buffer, sizeof buffer, at)) > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  std::FILE* file_;
};

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
  std::vector<std::string> ran;  // which modes were entered, in order
};

Outcome run_with(std::vector<std::string> args, const std::string& input = "") {
  Capture in, out, err;
  in.fill(input);
  Outcome outcome;
  RunModes modes;
  modes.install_crash_panic_hook = [&] { outcome.ran.push_back("hook"); };
  modes.run_application = [&] {
    outcome.ran.push_back("application");
    return 7;
  };
  modes.run_pdf_worker = [&] {
    outcome.ran.push_back("pdf-worker");
    return 5;
  };
  args.insert(args.begin(), "/usr/bin/kez-orbel");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  outcome.code = run_process(static_cast<int>(args.size()), argv.data(), modes,
                             ProcessStreams{in.fd(), out.fd(), err.fd()});
  outcome.out = out.text();
  outcome.err = err.text();
  return outcome;
}

const std::string kFlag(kPdfWorkerFlag);
const std::string kUsage = "usage: kez-orbel mcp --integration <grant-id>\n";
const std::string kInvalid = "INVALID_REQUEST: 请求标识无效。\n";
const std::string kUnsupported =
    "LOCAL_AGENT_UNSUPPORTED: 当前版本仅在 macOS 上支持本地 Agent 接口。\n";

TEST(ProcessEntry, TheFirstArgumentChoosesTheMode) {
  struct Case {
    std::vector<std::string> args;
    std::string mode;  // the mode expected to run after the hook; "" for the local-agent mode
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{}, "application", 7, ""},
      {{"notes.md"}, "application", 7, ""},
      // The local-agent mode: all of its output goes to standard error.
      {{"mcp", "--version"}, "", 0, "kez-orbel-mcp 0.1.64 protocol 1\n"},
      {{"mcp"}, "", 2, kUsage},
      {{"mcp", "foo"}, "", 2, kUsage},
      {{"mcp", "--version", "x"}, "", 2, kUsage},
      {{"mcp", "--integration"}, "", 2, kUsage},
      {{"mcp", "--integration", "a", "b"}, "", 2, kUsage},
      {{"mcp", "--integration", "grant-1"}, "", 1, kUnsupported},
      {{"mcp", "--integration", std::string(128, 'g')}, "", 1, kUnsupported},
      {{"mcp", "--integration", std::string(129, 'g')}, "", 1, kInvalid},
      {{"mcp", "--integration", ""}, "", 1, kInvalid},
      {{"mcp", "--integration", " \u3000\t"}, "", 1, kInvalid},  // blank by Unicode White_Space
      {{"mcp", "--integration", "\xff\xfe"}, "", 1, kInvalid},   // not text
      // "mcp" is consumed even when a worker flag follows.
      {{"mcp", kFlag}, "", 2, kUsage},
      // Only exactly "mcp" selects it.
      {{"MCP", "--version"}, "application", 7, ""},
      {{"mcpx", "--version"}, "application", 7, ""},
      {{"\xffmcp"}, "application", 7, ""},
      {{"notes.md", "mcp", "--version"}, "application", 7, ""},
      // The worker flag: first argument only, all 34 bytes, later arguments ignored.
      {{kFlag}, "pdf-worker", 5, ""},
      {{kFlag, "mcp", "--version"}, "pdf-worker", 5, ""},
      {{"notes.md", kFlag}, "application", 7, ""},
      {{kFlag + "x"}, "application", 7, ""},
      {{kFlag.substr(0, kFlag.size() - 1)}, "application", 7, ""},
      {{"--KEZ-ORBEL-INTERNAL-PDF-WORKER-V1"}, "application", 7, ""},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    const Outcome o = run_with(c.args);
    EXPECT_EQ(o.code, c.code) << shown;
    EXPECT_EQ(o.err, c.err) << shown;
    EXPECT_EQ(o.out, "") << shown;
    std::vector<std::string> ran = {"hook"};
    if (!c.mode.empty()) ran.push_back(c.mode);
    EXPECT_EQ(o.ran, ran) << shown;
  }
}

TEST(ProcessEntry, APanicThatEscapesEndsWith101AndPrintsNothing) {
  Capture in, out, err;
  RunModes modes;
  modes.run_application = []() -> int { orbel::panic("start-up stopped"); };
  std::string program = "kez-orbel";
  char* argv[] = {program.data(), nullptr};
  EXPECT_EQ(run_process(1, argv, modes, ProcessStreams{in.fd(), out.fd(), err.fd()}), 101);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(out.text(), "");
}

// The reply of a failed worker run: magic, status 3, the message length (big-endian) and bytes.
std::string failure_reply(const std::string& message) {
  std::string reply = "KEZPDF01";
  reply.push_back('\x03');
  const auto n = static_cast<std::uint32_t>(message.size());
  for (int shift = 24; shift >= 0; shift -= 8) {
    reply.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  return reply + message;
}

TEST(ProcessEntry, WithoutAnExtractorTheWorkerAnswersAFailureReply) {
  struct Case {
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {"", "此版本不包含 PDF 文本提取器"},
      {"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n", "此版本不包含 PDF 文本提取器"},
      {std::string(52'428'800, 'x'), "此版本不包含 PDF 文本提取器"},
      {std::string(52'428'801, 'x'), "PDF 文件超过 50 MiB 限制"},
  };
  for (const Case& c : cases) {
    Capture in, out, err;
    in.fill(c.input);
    EXPECT_EQ(run_pdf_worker_without_extractor(ProcessStreams{in.fd(), out.fd(), err.fd()}), 0)
        << c.input.size();
    EXPECT_EQ(out.text(), failure_reply(c.message)) << c.input.size();
    EXPECT_EQ(err.text(), "") << "the worker writes nothing to standard error";
  }
}

TEST(ProcessEntry, TheWorkerFlagRunsTheStandInWorkerWhenTheBuildHasNone) {
  Capture in, out, err;
  in.fill("%PDF-1.4\n");
  RunModes modes;
  modes.run_application = [] { return 7; };
  std::string program = "kez-orbel";
  std::string flag = kFlag;
  char* argv[] = {program.data(), flag.data(), nullptr};
  EXPECT_EQ(run_process(2, argv, modes, ProcessStreams{in.fd(), out.fd(), err.fd()}), 0);
  EXPECT_EQ(out.text(), failure_reply("此版本不包含 PDF 文本提取器"));
}

TEST(ProcessEntry, AReadFailureTravelsInTheReplyAWriteFailureInTheExitCode) {
  int output[2];
  ASSERT_EQ(::pipe(output), 0);
  ::close(output[0]);  // nobody reads the reply
  Capture in, err;
  EXPECT_EQ(run_pdf_worker_without_extractor(ProcessStreams{in.fd(), output[1], err.fd()}), 1);
  ::close(output[1]);

  const int unreadable = ::open("/dev/null", O_WRONLY | O_CLOEXEC);  // reading it fails
  ASSERT_GE(unreadable, 0);
  Capture out;
  EXPECT_EQ(run_pdf_worker_without_extractor(ProcessStreams{unreadable, out.fd(), err.fd()}), 0);
  ::close(unreadable);
  EXPECT_EQ(out.text(), failure_reply("读取 PDF worker 输入失败：Bad file descriptor"));
}

}  // namespace
}  // namespace orbel::desktop
