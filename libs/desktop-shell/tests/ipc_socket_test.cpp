// The IPC socket, driven from outside as a client would: each test starts the small test app as
// a second process on a temporary runtime directory and talks HTTP to its Unix socket.

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "orbel/shell/invoke.hpp"
#include "orbel/testing/files.hpp"
#include "support/test_support.hpp"

// Exercises the shell's socket server and its single-instance hand-over across a process boundary,
// judging the app by replies, files, log text and exit codes. TestApp spawns the app in an
// environment rooted in a temporary directory and waits for its token files; requests then carry a
// token read from those files, and the destructor ends the app with SIGTERM and expects status 0.
// Curl carries ordinary requests, raw sockets carry partial, slow or malformed ones, and
// EventStream listens on a background thread. Tests of foreign ownership prepare the runtime
// directory before the app starts and skip themselves unless run as root.
extern char** environ;

namespace orbel::shell {
namespace {

using testing::eventually;
using testing::kWait;

using orbel::testing::read_file;

// lstat does not follow links, so a dangling symbolic link counts as existing. Any failure of the
// call reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Keeps only the permission bits: a socket's 0140600 becomes 0600. A path that cannot be examined
// gives 0, which matches none of the modes the tests expect.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Environment of a child: ours, with the XDG directories pointed into `root`.
std::vector<std::string> child_env(const std::string& root) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    // The inherited values must go before ours are appended. With two entries of one name, getenv
    // normally finds the first, and the child would use the real runtime directory.
    if (v.starts_with("XDG_RUNTIME_DIR=") || v.starts_with("XDG_DATA_HOME=")) continue;
    env.emplace_back(v);
  }
  env.push_back("XDG_RUNTIME_DIR=" + root);
  env.push_back("XDG_DATA_HOME=" + root + "/data");
  return env;
}

// Runs argv[0] as a path, without a PATH search, and answers the pid or -1. argv must not be
// empty. A negative descriptor leaves that stream inherited; the others stay the caller's to close
// once this returns. The child is the caller's to reap, normally through wait_exit.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const char* cwd = nullptr, int stdout_fd = -1, int stderr_fd = -1, int stdin_fd = -1) {
  // The pointer arrays borrow the strings' buffers, so argv and env must stay unchanged until
  // posix_spawn returns. The const_cast only satisfies its signature, and both arrays need the
  // closing null pointer.
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the child alone and in the order added, so the test process keeps its own
  // working directory.
  if (cwd != nullptr) posix_spawn_file_actions_addchdir_np(&actions, cwd);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  pid_t pid = -1;
  // posix_spawn returns the error number itself instead of setting errno, and pid means something
  // only when that number is 0.
  const int rc = posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits at most kWait for `pid`; kills it when it overstays. Answers the exit status, or -1.
int wait_exit(pid_t pid) {
  // The steady clock keeps the limit right even if the wall clock is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // WNOHANG answers 0 while the child still runs, which leads to another round after 10 ms. Once
    // the pid is returned the child is reaped, and its number must not be signalled or waited for
    // again.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // WEXITSTATUS is valid only for a child that exited by itself. One ended by a signal gives -1,
    // the same answer as an overstay, so both fail a comparison with 0.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// What one request brought back. A status of 0 means that the transfer did not complete; body and
// headers may then hold a part of the reply.
struct Reply {
  long status = 0;
  std::string body;
  std::string headers;
};

// Owns the temporary directory and the app running on it. The destructor's body reaps the process
// before the members are destroyed, so the directory outlives the app. The request methods are
// const and share no curl state, which lets tests call them from several threads at once.
class TestApp {
 public:
  // `prepare` runs on the runtime directory's path before the app starts. `env` adds variables
  // to the app's environment, "{root}" in them standing for root().
  explicit TestApp(std::vector<std::string> extra = {},
                   const std::function<void(const std::string&)>& prepare = {},
                   const std::vector<std::string>& env = {}) {
    // The prepare callback receives this path before anything has created it, so a test that wants
    // a special directory makes it there itself.
    dir_ = tmp_.path() + "/com.kez.orbel";
    if (prepare) prepare(dir_);
    std::vector<std::string> argv{ORBEL_SHELL_TEST_APP};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<std::string> environment = child_env(tmp_.path());
    // Each entry is copied so that its placeholder can be replaced. Only the first "{root}" (6
    // characters) is replaced: "X={root}/held" becomes "X=", the temporary path and "/held".
    for (std::string entry : env) {
      if (const auto at = entry.find("{root}"); at != std::string::npos) {
        entry.replace(at, 6, tmp_.path());
      }
      environment.push_back(std::move(entry));
    }
    // Standard error goes to a file and not a pipe: the app cannot block on a full pipe, and the
    // text can be read while it runs as well as after it ended.
    const int err = ::open(stderr_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_ = spawn(argv, environment, nullptr, -1, err);
    ::close(err);
    // A constructor cannot use the fatal assertions, so the failure is only recorded and the test
    // body still runs. The negative pid_ keeps the destructor from signalling anything.
    if (pid_ < 0) {
      ADD_FAILURE() << "cannot start the test app";
      return;
    }
    // Without the quick-capture window its token file would never appear, so waiting for it would
    // only run into the time limit.
    const bool quick_capture =
        std::find(extra.begin(), extra.end(), "--no-quick-capture") == extra.end();
    // The token files serve as the sign that the app is ready. Token files planted by prepare
    // satisfy this at once, so a test that plants them has to wait for the new ones itself.
    if (!eventually([&] {
          return exists(token_path("main")) &&
                 (!quick_capture || exists(token_path("quick-capture")));
        })) {
      ADD_FAILURE() << "the test app did not open its socket";
    }
  }

  ~TestApp() {
    // Does nothing after a failed start or after terminate(). After signal() alone pid_ is still
    // set, so the app gets a SIGTERM here and must still exit with 0.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      EXPECT_EQ(wait_exit(pid_), 0) << "the test app did not end cleanly";
    }
  }

  // Sends SIGTERM and answers the exit status (-1: it did not end in time).
  int terminate() {
    ::kill(pid_, SIGTERM);
    const int code = wait_exit(pid_);
    // The process is reaped and its number may be given to another one, so the destructor must not
    // signal it.
    pid_ = -1;
    return code;
  }
  // Sends without reaping, so pid_ stays valid and the test can watch the shutdown before it
  // collects the status with terminate().
  void signal(int signo) const { ::kill(pid_, signo); }
  std::string stderr_path() const { return tmp_.path() + "/app.err"; }
  std::string stderr_text() const { return read_file(stderr_path()); }

  const std::string& root() const { return tmp_.path(); }
  const std::string& dir() const { return dir_; }
  std::string socket() const { return dir_ + "/ipc.sock"; }
  std::string token_path(const std::string& label) const { return dir_ + "/" + label + ".token"; }
  // Reads the file anew on each call. A test that needs the token after its window closed or the
  // app began to exit has to keep a copy.
  std::string token(const std::string& label) const { return read_file(token_path(label)); }

  // Makes one blocking request on a curl handle of its own, so no connection is reused between
  // calls. An empty token leaves the window header out entirely, which is different from sending a
  // wrong one.
  Reply http(const std::string& method, const std::string& path, const std::string& token,
             const std::string& body = "", const std::string& type = "application/json") const {
    Reply reply;
    CURL* curl = curl_easy_init();
    const std::string url = "http://localhost" + path;
    curl_slist* headers = nullptr;
    const std::string token_header = "X-Orbel-Window: " + token;
    if (!token.empty()) headers = curl_slist_append(headers, token_header.c_str());
    // An empty type sends no Content-Type at all (curl would add its form type).
    const std::string type_header = type.empty() ? "Content-Type:" : "Content-Type: " + type;
    headers = curl_slist_append(headers, type_header.c_str());
    // A header with nothing after the colon tells curl to leave it out. Without Expect, curl does
    // not hold back a larger body to wait for a "100 Continue".
    headers = curl_slist_append(headers, "Expect:");
    // The connection goes to this socket file, so the "localhost" in the URL is never looked up
    // and only fills the Host header.
    curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, socket().c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Bounds the whole transfer, so a server that never answers ends the call with status 0 and
    // does not hang the test.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // With any other method the body argument is not sent.
    if (method == "POST" || method == "PUT") {
      // Curl keeps this pointer without copying, so body must live until the transfer ends. The
      // explicit size lets zero bytes through: the four bytes 0, 1, 2, 3 would otherwise count as
      // an empty string.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. The callback must return the full count, since any other number
    // makes curl abort the transfer. Body and headers share it, each with its own string.
    auto collect = +[](char* d, size_t s, size_t n, void* out) {
      static_cast<std::string*>(out)->append(d, s * n);
      return s * n;
    };
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    // On a failed transfer status keeps its 0, which equals none of the statuses expected by the
    // tests.
    if (curl_easy_perform(curl) == CURLE_OK) {
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    }
    // The list is only borrowed by the handle, so it is freed after the transfer and not before.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
  }

  // The label never travels as such: it selects the token file, and the token is what tells the
  // server which window is calling.
  Reply invoke(const std::string& command, const std::string& body = "{}",
               const std::string& label = "main") const {
    return http("POST", "/ipc/" + command, token(label), body);
  }

  // Runs the orbel-ipc tool against this app (its standard input read from `input`, when
  // named); answers its exit status and output.
  std::pair<int, std::string> tool(const std::vector<std::string>& args,
                                   const std::string& input = "") const {
    // Every call on the same app writes to this one file and truncates it first, so two calls must
    // not overlap.
    const std::string out = tmp_.path() + "/tool.out";
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Without an input file this stays -1, and spawn then leaves the tool the test's own standard
    // input.
    const int in = input.empty() ? -1 : ::open(input.c_str(), O_RDONLY);
    std::vector<std::string> argv{ORBEL_IPC_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    // The tool learns where the app is from the runtime directory in its environment alone. Its
    // standard error is not redirected, so the returned text holds standard output only.
    const pid_t pid = spawn(argv, child_env(tmp_.path()), nullptr, fd, -1, in);
    ::close(fd);
    if (in >= 0) ::close(in);
    // The output is read after the tool has ended, when it is complete.
    const int code = wait_exit(pid);
    return {code, read_file(out)};
  }

 private:
  testing::TempDir tmp_;
  std::string dir_;
  // Above zero only while there is a child to reap: -1 before the start, after a failed start and
  // after terminate().
  pid_t pid_ = -1;
};

// A connected stream socket to `path`, or -1.
int connect_raw(const std::string& path) {
  // Close-on-exec keeps the connection out of the programs spawned later. A child holding a copy
  // would keep it open after the test closed its own.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure is zeroed and the copy stops one byte short, so the path keeps its terminator.
  // The temporary path must be short enough to fit in sun_path.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads what `fd` receives until it closes or `within` passes; `closed` tells which.
std::string read_until_closed(int fd, std::chrono::milliseconds within, bool* closed = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::string out;
  if (closed != nullptr) *closed = false;
  for (;;) {
    // The remaining time is worked out anew in each round, so a peer that trickles data cannot
    // extend the limit. With 1000 ms allowed and bytes arriving after 400 ms, the next poll waits
    // at most 600 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which is the one place
    // that ends the wait.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Both an orderly close (0) and a reset connection (negative) count as closed.
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      return out;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Sends `request` on a fresh connection and answers the status of the reply that comes within
// `within` (0: none).
int raw_status(const std::string& socket, const std::string& request,
               std::chrono::milliseconds within) {
  // Answers -1 when there is no connection at all, to keep that apart from 0 for a server that
  // stayed silent.
  const int fd = connect_raw(socket);
  if (fd < 0) return -1;
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::string got;
  // The first line end completes the status line, so this returns without waiting for the server
  // to close a connection it may keep open. Each poll lasts at most 50 ms, so the limit is overrun
  // only slightly.
  while (got.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // "HTTP/1.1 " has 9 characters and the status 3, so fewer than 12 cannot hold one. From
  // "HTTP/1.1 400 Bad Request", atoi starts at index 9 and stops at the space with 400.
  if (!got.starts_with("HTTP/1.1 ") || got.size() < 12) return 0;
  return std::atoi(got.c_str() + 9);
}

// A server-sent-event stream read on a thread of its own.
class EventStream {
 public:
  // Returns as soon as the thread is started, before the server has accepted the stream. A test
  // therefore waits for ": connected" before it triggers an event, or the event could pass unseen.
  // The thread gets its own copies of the path and token but uses this object, which must stay in
  // place until joined.
  EventStream(const TestApp& app, const std::string& token) {
    thread_ = std::thread([this, socket = app.socket(), token] {
      CURL* curl = curl_easy_init();
      const std::string header = "X-Orbel-Window: " + token;
      curl_slist* headers = curl_slist_append(nullptr, header.c_str());
      curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
      curl_easy_setopt(curl, CURLOPT_URL, "http://localhost/events");
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      // Also limits the life of the stream: a test has to be done with it within 20 seconds of its
      // start.
      curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
      curl_easy_setopt(
          curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* self) -> size_t {
            auto* me = static_cast<EventStream*>(self);
            std::lock_guard lock(me->mutex_);
            me->text_.append(d, s * n);
            // Claiming 0 of the received bytes makes curl abort, which stops a stream on which
            // data is flowing. The progress callback below does the same for a quiet one.
            return me->stop_ ? 0 : s * n;
          });
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
      // Checked about once a second even while no data flows, so the stream stops promptly.
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(
          curl, CURLOPT_XFERINFOFUNCTION,
          +[](void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
            auto* me = static_cast<EventStream*>(self);
            std::lock_guard lock(me->mutex_);
            // Any value other than 0 aborts the transfer.
            return me->stop_ ? 1 : 0;
          });
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
      curl_easy_perform(curl);
      curl_slist_free_all(headers);
      curl_easy_cleanup(curl);
      // Reached however the transfer ended: closed by the server, timed out, stopped by the
      // destructor or never connected.
      std::lock_guard lock(mutex_);
      ended_ = true;
    });
  }
  ~EventStream() {
    {
      // The lock is given up before the join. The callbacks and the end of the thread take the
      // same mutex, so joining with it held would deadlock.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    thread_.join();
  }
  // Searches everything received since the start and not only what is new, so a repeated event
  // needs a fragment of its own to be told apart. Waiting is done by polling, with the lock held
  // only for each look.
  bool saw(const std::string& fragment) {
    return eventually([&] {
      std::lock_guard lock(mutex_);
      return text_.find(fragment) != std::string::npos;
    });
  }
  // Answers a copy taken at this moment. It suits checks that something has not arrived, where
  // saw() would wait out its whole limit.
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  bool ended() {
    return eventually([&] {
      std::lock_guard lock(mutex_);
      return ended_;
    });
  }

 private:
  std::mutex mutex_;
  std::string text_;
  bool stop_ = false;
  bool ended_ = false;
  std::thread thread_;
};

// Walks through the kinds of answer a command can give. Bodies are compared as exact text, so the
// failing and the unknown command are also shown to answer with JSON: an object for the one, a
// plain string for the other.
TEST(IpcSocketTest, CommandsAnswerThroughPostIpc) {
  TestApp app;
  auto echo = app.invoke("echo", R"({"a":[1,2],"b":"中"})");
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, R"({"a":[1,2],"b":"中"})");
  EXPECT_EQ(app.invoke("whoami", "{}", "quick-capture").body, "\"quick-capture\"");
  auto fail = app.invoke("fail");
  EXPECT_EQ(fail.status, 422);
  EXPECT_EQ(fail.body, R"({"code":"TEST_FAILED","message":"失败"})");
  auto unknown = app.invoke("not_dispatched");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "\"Command not_dispatched not found\"");
  // The explicit length 4 is needed because the data starts with a zero byte, which would end an
  // ordinary C string at once. The command reports the four raw bytes it got.
  auto raw = app.http("POST", "/ipc/echo", app.token("main"), std::string("\0\1\2\3", 4),
                      "application/octet-stream");
  EXPECT_EQ(raw.body, R"({"rawBytes":4})");
  auto empty = app.http("POST", "/ipc/echo", app.token("main"), "", "");
  EXPECT_EQ(empty.body, "{}") << "no body is an empty argument object";
}

TEST(IpcSocketTest, TheTokenAloneTellsTheCallingWindow) {
  TestApp app;
  EXPECT_EQ(app.http("POST", "/ipc/echo", "", "{}").status, 401);
  // As long as a real token but issued to nobody, so the refusal cannot rest on the length alone.
  EXPECT_EQ(app.http("POST", "/ipc/echo", std::string(64, 'a'), "{}").status, 401);
  EXPECT_EQ(app.http("GET", "/events", "nope").status, 401);
  EXPECT_EQ(app.http("POST", "/shell/close", "nope").status, 401);
  // The token is valid here, and so the answer is 403 and not 401: the window is known but may not
  // use this command. The same call from main succeeds below.
  auto refused = app.invoke("main_only", "{}", "quick-capture");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "\"Command main_only not allowed by ACL\"");
  EXPECT_EQ(app.invoke("main_only").body, "true");
  EXPECT_NE(app.token("main"), app.token("quick-capture"));
  EXPECT_EQ(app.token("main").size(), 64u);
}

TEST(IpcSocketTest, TheSocketAndTokensAreTheOwnersOnly) {
  TestApp app;
  EXPECT_EQ(mode_of(app.socket()), 0600u);
  EXPECT_EQ(mode_of(app.dir()), 0700u);
  EXPECT_EQ(mode_of(app.token_path("main")), 0600u);
  // mode_of drops the file type, so a separate lstat is needed to show that the path really is a
  // socket.
  struct stat st {};
  ASSERT_EQ(::lstat(app.socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST(IpcSocketTest, BadInputGetsAClearClientError) {
  TestApp app({"--max-body", "1024"});
  const std::string main = app.token("main");
  struct Case {
    const char* what;
    std::string method, path, body, type;
    long status;
    std::string code;
  };
  // Each row gives a request and the status and code expected for it. The last body is 2050 bytes
  // (2048 and two quotes) against a limit of 1024. It is a JSON string and no object, so getting
  // 413 and not 400 shows that the size decides first.
  const Case cases[] = {
      {"malformed JSON", "POST", "/ipc/echo", "{\"a\":", "application/json", 400, "IPC_BAD_REQUEST"},
      {"not an object", "POST", "/ipc/echo", "[1]", "application/json", 400, "IPC_BAD_REQUEST"},
      {"trailing text", "POST", "/ipc/echo", "{} x", "application/json", 400, "IPC_BAD_REQUEST"},
      {"other media type", "POST", "/ipc/echo", "{}", "text/plain", 415, "IPC_UNSUPPORTED_MEDIA_TYPE"},
      {"unknown shell action", "POST", "/shell/explode", "{}", "application/json", 404, "IPC_NOT_FOUND"},
      {"shell action body", "POST", "/shell/shortcut-pressed", "{\"shortcut\":1}",
       "application/json", 400, "IPC_BAD_REQUEST"},
      {"wrong method", "GET", "/ipc/echo", "", "", 405, "IPC_METHOD_NOT_ALLOWED"},
      {"wrong method for assets", "PUT", "/index.html", "x", "", 405, "IPC_METHOD_NOT_ALLOWED"},
      {"body too large", "POST", "/ipc/echo", "\"" + std::string(2048, 'x') + "\"",
       "application/json", 413, "IPC_BODY_TOO_LARGE"},
  };
  for (const auto& c : cases) {
    auto reply = app.http(c.method, c.path, main, c.body, c.type);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    // Only the code and the shape of the object are fixed. The wording of the message is free to
    // change.
    EXPECT_TRUE(reply.body.starts_with("{\"code\":\"" + c.code + "\",\"message\":\""))
        << c.what << ": " << reply.body;
  }
  EXPECT_EQ(app.invoke("echo", "{}").status, 200) << "the server goes on after bad input";
}

TEST(IpcSocketTest, AClientThatDisconnectsMidRequestLeavesTheServerServing) {
  TestApp app;
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, app.socket().c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Announces 1000 bytes of body and sends 4, so the server is still waiting for the rest when
    // the connection closes.
    const std::string partial =
        "POST /ipc/echo HTTP/1.1\r\nHost: x\r\nX-Orbel-Window: " + app.token("main") +
        "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"a\"";
    // The whole piece must have been sent, or the connection would break at some other point of
    // the request than intended.
    ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(partial.size()));
    ::close(fd);
  }
  EXPECT_EQ(app.invoke("echo", R"({"after":true})").body, R"({"after":true})");
}

TEST(IpcSocketTest, EventsArriveOnTheWindowsStream) {
  TestApp app;
  EventStream main(app, app.token("main"));
  EventStream quick(app, app.token("quick-capture"));
  // Both streams must be connected before the emit: an event sent earlier could be missed and the
  // test would fail by chance.
  ASSERT_TRUE(main.saw(": connected"));
  ASSERT_TRUE(quick.saw(": connected"));
  EXPECT_EQ(app.invoke("emit", R"({"n":1})").status, 200);
  EXPECT_TRUE(main.saw("event: test-event\ndata: {\"n\":1}\n\n"));
  EXPECT_TRUE(quick.saw("event: test-event\ndata: {\"n\":1}\n\n"));
  // A shortcut pressed "by the operating system" reaches the app's handler, which emits.
  auto pressed = app.http("POST", "/shell/shortcut-pressed", app.token("main"),
                          R"({"shortcut":"Ctrl+Shift+Space"})");
  // The shortcut goes in as "Ctrl+Shift+Space" and the event names it "Control+Shift+Space", so
  // the check below also covers the translation to one spelling.
  EXPECT_EQ(pressed.body, "true");
  EXPECT_TRUE(main.saw("event: shortcut\ndata: \"Control+Shift+Space down\""));
  // Closing a window ends its stream and revokes its token.
  EXPECT_EQ(app.http("POST", "/shell/close", app.token("quick-capture")).status, 200);
  EXPECT_TRUE(quick.ended());
  // Polled because the file may disappear only after the close request has been answered.
  EXPECT_TRUE(eventually([&] { return !exists(app.token_path("quick-capture")); }));
}

TEST(IpcSocketTest, AClosedWindowsTokenIsRefused) {
  TestApp app;
  // Copied before the window closes, since the file that holds it is removed with the window.
  const std::string quick = app.token("quick-capture");
  ASSERT_EQ(app.http("POST", "/shell/close", quick).status, 200);
  EXPECT_EQ(app.http("POST", "/ipc/echo", quick, "{}").status, 401);
}

TEST(IpcSocketTest, AClientAnswersTheOpenDialog) {
  TestApp app;
  EventStream main_events(app, app.token("main"));
  EventStream quick_events(app, app.token("quick-capture"));
  ASSERT_TRUE(main_events.saw(": connected"));
  ASSERT_TRUE(quick_events.saw(": connected"));
  // The command does not return until its dialog is answered. It therefore runs on a thread of its
  // own and hands its reply over through the promise, while this thread acts as the user.
  std::promise<Reply> picked;
  std::thread caller([&] { picked.set_value(app.invoke("pick_file")); });
  std::string pending;
  EXPECT_TRUE(eventually([&] {
    // "null" means that no dialog is open yet and an empty body that the request failed. Either
    // way the poll goes on.
    pending = app.http("GET", "/shell/dialog", app.token("main")).body;
    return pending != "null" && !pending.empty();
  }));
  EXPECT_NE(pending.find("\"kind\":\"open-file\""), std::string::npos) << pending;
  EXPECT_NE(pending.find("\"extensions\":[\"png\"]"), std::string::npos) << pending;
  // The dialog is main's: another window's token neither sees nor answers it, nor hears of it.
  const std::string quick = app.token("quick-capture");
  EXPECT_EQ(app.http("GET", "/shell/dialog", quick).body, "null");
  EXPECT_EQ(app.http("POST", "/shell/dialog-answer", quick, R"({"path":"/tmp/evil.png"})").status,
            409);
  EXPECT_EQ(app.http("POST", "/shell/dialog-answer", quick, R"({"cancel":true})").status, 409);
  // Waiting for the event on main's stream first gives the check of the other stream its meaning:
  // by then the announcement has been made.
  EXPECT_TRUE(main_events.saw("event: shell-dialog-opened"));
  EXPECT_EQ(quick_events.text().find("shell-dialog-opened"), std::string::npos)
      << quick_events.text();
  EXPECT_EQ(app.http("POST", "/shell/dialog-answer", app.token("main"), R"({"path":"/tmp/a.png"})")
                .status,
            200);
  auto future = picked.get_future();
  // A bounded wait, so an answer that never arrives fails the test here and get() cannot block for
  // ever.
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(future.get().body, "\"/tmp/a.png\"");
  caller.join();
  EXPECT_EQ(
      app.http("POST", "/shell/dialog-answer", app.token("main"), R"({"cancel":true})").status, 409)
      << "no dialog is open any more";
}

TEST(IpcSocketTest, AssetsAreServedWithThePolicyOnPages) {
  TestApp app;
  // No token is sent: pages and scripts are served without one, unlike commands and events.
  auto page = app.http("GET", "/index.html?window=quick-capture", "");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<!doctype html><script>boot()</script>");
  EXPECT_NE(page.headers.find("Content-Security-Policy: default-src 'self'; script-src 'self' "
                              "'sha256-boot' 'sha256-app'"),
            std::string::npos)
      << page.headers;
  auto script = app.http("GET", "/assets/app.js", "");
  EXPECT_EQ(script.body, "export {}");
  EXPECT_EQ(script.headers.find("Content-Security-Policy"), std::string::npos);
  // An unknown path is answered with the start page.
  EXPECT_EQ(app.http("GET", "/no/such/page", "").body, page.body);
}

TEST(IpcSocketTest, ASecondStartHandsOverItsArgumentsAndExitsZero) {
  TestApp app;
  testing::TempDir elsewhere;
  // Started in another working directory with a relative name. The log line must carry that
  // directory and the unchanged name, which together let the first instance find the file the user
  // meant.
  const pid_t second = spawn({ORBEL_SHELL_TEST_APP, "notes.md", "/abs/b.MARKDOWN"},
                             child_env(app.root()), elsewhere.path().c_str());
  // A negative number has a wider meaning for waitpid and kill, so a failed spawn must end the
  // test before wait_exit is called.
  ASSERT_GT(second, 0);
  EXPECT_EQ(wait_exit(second), 0);
  const std::string log = app.root() + "/handover.log";
  // The first instance writes the log, possibly after the second has already exited, so the file
  // is polled.
  ASSERT_TRUE(eventually([&] { return !read_file(log).empty(); }));
  EXPECT_EQ(read_file(log),
            elsewhere.path() + "|" + ORBEL_SHELL_TEST_APP + "|notes.md|/abs/b.MARKDOWN\n");
  EXPECT_EQ(app.invoke("echo").status, 200) << "the first instance runs on";
}

TEST(IpcSocketTest, TheClientToolFindsTheSocketAndToken) {
  TestApp app;
  auto [code, out] = app.tool({"invoke", "echo", R"({"k":"v"})"});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "{\"k\":\"v\"}\n");
  std::tie(code, out) = app.tool({"--window", "quick-capture", "invoke", "main_only"});
  // A command refused by the server gives exit status 1, with the server's answer still printed on
  // standard output.
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "\"Command main_only not allowed by ACL\"\n");
  std::tie(code, out) = app.tool({"shell", "page-load-finished"});
  EXPECT_EQ(code, 0);
  std::thread emitter([&] {
    // Emit until the tool has seen one event (it may connect after the first emit).
    for (int i = 0; i < 200 && !exists(app.root() + "/stop"); ++i) {
      app.invoke("emit", R"({"tick":true})");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::tie(code, out) = app.tool({"events", "--count", "1"});
  // Creating this file is what ends the emitter before its 200 rounds are over. It has to come
  // before the join.
  std::ofstream(app.root() + "/stop") << "";
  emitter.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "event: test-event\ndata: {\"tick\":true}\n\n");
}

TEST(IpcSocketTest, TheClientToolReadsAnArgumentFromAFileOrStandardInput) {
  TestApp app;
  // Larger than one word of a command line may be (128 KiB).
  const std::string args = R"({"text":")" + std::string(300 * 1024, 'x') + R"("})";
  const std::string file = app.root() + "/args.json";
  ASSERT_TRUE(orbel::testing::write_file(file, args));
  auto [code, out] = app.tool({"invoke", "echo", "@" + file});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, args + "\n");
  // "-" makes the tool read the argument from standard input, which is opened here on the same
  // file.
  std::tie(code, out) = app.tool({"invoke", "echo", "-"}, file);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, args + "\n");
  const std::string empty_object = app.root() + "/empty.json";
  ASSERT_TRUE(orbel::testing::write_file(empty_object, "{}"));
  std::tie(code, out) = app.tool({"shell", "page-load-finished", "@" + empty_object});
  EXPECT_EQ(code, 0) << out;
  // A file that does not exist and an "@" without a name. Exit status 2 keeps a mistake in the
  // call apart from a refusal by the server, which is 1.
  for (const std::string& missing : {"@" + app.root() + "/missing.json", std::string("@")}) {
    std::tie(code, out) = app.tool({"invoke", "echo", missing});
    EXPECT_EQ(code, 2) << missing << ": " << out;
    EXPECT_EQ(out, "") << missing << ": nothing was sent";
  }
}

TEST(IpcSocketTest, AmbiguousFramingIsRefusedBeforeTheBody) {
  TestApp app;
  // Ends after a complete header line but without the blank line, so each case can add its own
  // framing headers and then the body.
  const std::string head = "POST /ipc/echo HTTP/1.1\r\nHost: x\r\nX-Orbel-Window: " +
                           app.token("main") + "\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* what;
    std::string rest;
    int status;
  };
  // The first two rows are valid and show that the rest fail because of their framing alone. In
  // the last one the size is a 1 with 16 zeros in hexadecimal, which is 2 to the power of 64, one
  // more than 64 bits can hold.
  const Case cases[] = {
      {"one length", "Content-Length: 2\r\n\r\n{}", 200},
      {"chunked", "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 200},
      {"two different lengths", "Content-Length: 2\r\nContent-Length: 30\r\n\r\n{}", 400},
      {"the same length twice", "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"a list of lengths", "Content-Length: 2, 2\r\n\r\n{}", 400},
      {"length and chunked",
       "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400},
      {"chunked and length",
       "Transfer-Encoding: chunked\r\nContent-Length: 40\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400},
      {"gzip", "Transfer-Encoding: gzip\r\n\r\n{}", 400},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400},
      // The server library refuses a chunk size that does not fit 64 bits itself.
      {"chunk size past 2^64",
       "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n{}\r\n0\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    // "At once": well inside the idle timeout.
    EXPECT_EQ(raw_status(app.socket(), head + c.rest, std::chrono::milliseconds(3000)), c.status)
        << c.what;
  }
  // A length that is not one decimal number is answered once, with a code, and the connection
  // closed.
  for (const char* length : {"-1", "+13", "0x2", "13, 13", "1e3", "", "99999999999999999999999"}) {
    const int fd = connect_raw(app.socket());
    const std::string request = head + "Content-Length: " + length + "\r\n\r\n{}";
    ASSERT_GT(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), 0);
    bool closed = false;
    // Reads on until the close and not just to the first reply, so that a second reply on the same
    // connection would be seen.
    const std::string reply = read_until_closed(fd, std::chrono::seconds(5), &closed);
    ::close(fd);
    EXPECT_TRUE(closed) << length;
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << length << ": " << reply;
    // The search starts at index 1 to pass over the first status line. Another one would mean that
    // the bytes after the headers had been taken for a request of their own.
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << length << ": answered twice";
    EXPECT_NE(reply.find(R"({"code":"IPC_BAD_REQUEST","message":"Content-Length is not a )"),
              std::string::npos)
        << length << ": " << reply;
  }
  EXPECT_EQ(app.invoke("echo").status, 200);
}

// Starts the test app on a runtime directory that `prepare` sets up and expects it to refuse to
// start; answers what it said on standard error.
std::string refused_start(const std::function<void(const std::string& root)>& prepare) {
  testing::TempDir tmp;
  // The callback gets the temporary root here, not the runtime directory as in TestApp, and so has
  // to add the directory's name itself.
  prepare(tmp.path());
  const std::string err_path = tmp.path() + "/app.err";
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const pid_t pid = spawn({ORBEL_SHELL_TEST_APP}, child_env(tmp.path()), nullptr, -1, err);
  ::close(err);
  // Any status but 0 passes here, so the missing socket is checked as well to show that the app
  // did not begin to serve.
  EXPECT_NE(wait_exit(pid), 0) << "the app started on an unsafe runtime directory";
  EXPECT_FALSE(exists(tmp.path() + "/com.kez.orbel/ipc.sock"));
  return read_file(err_path);
}

TEST(IpcSocketTest, TheRuntimeDirectoryIsMadeTheUsersAloneOrRefused) {
  {
    TestApp app({}, [](const std::string& dir) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      // The mode given to mkdir is cut down by the umask, so chmod is needed to get exactly 0777.
      ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    });
    EXPECT_EQ(mode_of(app.dir()), 0700u) << "ours but too open: tightened before use";
    EXPECT_EQ(app.invoke("echo").status, 200);
  }
  testing::TempDir elsewhere;
  const std::string message = refused_start([&](const std::string& root) {
    // The link leads to a directory that is ours, so nothing but the link itself can be the reason
    // for the refusal. The two checks at the end show that nothing was created through it.
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (root + "/com.kez.orbel").c_str()), 0);
  });
  EXPECT_NE(message.find("is a symbolic link"), std::string::npos) << message;
  EXPECT_FALSE(exists(elsewhere.path() + "/single-instance.sock"));
  EXPECT_FALSE(exists(elsewhere.path() + "/single-instance.lock"));
}

TEST(IpcSocketTest, ARuntimeDirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  const std::string message = refused_start([](const std::string& root) {
    const std::string dir = root + "/com.kez.orbel";
    // The mode is the one the app wants, which leaves the owner as the only thing wrong with the
    // directory.
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  });
  EXPECT_NE(message.find("belongs to uid 65534"), std::string::npos) << message;
}

// Used as the group as well as the user of the forked process.
constexpr uid_t kOtherUid = 65534;

// Another local user (uid 65534, forked from this root test) who got into an open runtime
// directory: it holds a lock file and listens on a socket there, and writes what reaches its
// socket to a log, until it is destroyed.
class OtherUser {
 public:
  // `lock` and `socket` are paths it creates; either may be empty.
  OtherUser(const std::string& lock, const std::string& socket, const std::string& log) {
    // The child writes one byte into this pipe once its lock is held and its socket listens. The
    // constructor therefore does not return before everything is in place or the child has given
    // up.
    int ready[2];
    if (::pipe(ready) != 0) return;
    // Opened before the fork, with the test's rights. The child goes on writing through the
    // inherited descriptor after it has given up root.
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here: the test process has threads.
      if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(2);
      if (!lock.empty()) {
        // The lock belongs to the open descriptor, which is never closed, so it is held until the
        // process is killed.
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0666);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
      }
      int listener = -1;
      if (!socket.empty()) {
        listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener, 8) != 0) {
          ::_exit(4);
        }
        ::chmod(socket.c_str(), 0777);
      }
      (void)!::write(ready[1], "r", 1);
      for (;;) {
        // Without a socket there is nothing to serve, and the process exists only to hold its
        // lock.
        if (listener < 0) {
          ::pause();
          continue;
        }
        const int conn = ::accept(listener, nullptr, nullptr);
        if (conn < 0) continue;
        char buffer[4096];
        // What arrives is logged before the "K" goes out, so a start that had handed its arguments
        // over here would show up in the log, which the tests expect to be empty.
        const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
        if (n > 0) (void)!::write(log_fd, buffer, static_cast<std::size_t>(n));
        (void)!::send(conn, "K", 1, MSG_NOSIGNAL);
        ::close(conn);
      }
    }
    ::close(ready[1]);
    ::close(log_fd);
    char byte = 0;
    // The writing end was closed in this process just above. If the child exits early, the read
    // then sees the end of the pipe and answers 0, and ready_ stays false without blocking.
    ready_ = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  // The child loops for ever, so it is killed outright. Its death also releases the lock, and
  // waitpid keeps it from remaining as a zombie.
  ~OtherUser() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

uid_t owner_of(const std::string& path) {
  struct stat st {};
  // A path that cannot be examined gives the highest uid value, which equals neither root nor the
  // other user.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// An open runtime directory, as another user would find it: 0777, its parent traversable.
void open_runtime_directory(const std::string& dir) {
  // Mode 0711 lets others pass through the parent without listing it, which is enough to reach the
  // runtime directory by name.
  ASSERT_EQ(::chmod(dir.substr(0, dir.rfind('/')).c_str(), 0711), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
}

TEST(IpcSocketTest, AnotherUsersLockAndSocketInTheRuntimeDirectoryAreReplacedNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The other user can only be created inside the callback, when the directory exists and the app
  // has not started. Being declared before the app, it is also destroyed after it and so is
  // present for the app's whole life.
  std::optional<OtherUser> other;
  std::string log;
  TestApp app({}, [&](const std::string& dir) {
    open_runtime_directory(dir);
    // Kept beside the runtime directory and not in it, so whatever the app does to the entries
    // there leaves the log alone.
    log = dir.substr(0, dir.rfind('/')) + "/other.log";
    other.emplace(dir + "/single-instance.lock", dir + "/single-instance.sock", log);
    ASSERT_TRUE(other->ready());
    // A token file of theirs, too.
    std::ofstream(dir + "/main.token") << "planted";
    ASSERT_EQ(::chown((dir + "/main.token").c_str(), kOtherUid, kOtherUid), 0);
  });
  EXPECT_EQ(mode_of(app.dir()), 0700u);
  for (const char* name : {"/single-instance.lock", "/single-instance.sock", "/main.token"}) {
    // Owner 0 is this test's own user, since the test runs only as root.
    EXPECT_EQ(owner_of(app.dir() + name), 0u) << name << " is not ours";
  }
  EXPECT_EQ(mode_of(app.dir() + "/main.token"), 0600u);
  EXPECT_EQ(app.invoke("echo").status, 200);
  // A later start reaches this user's first start, not the other user's socket.
  const pid_t second = spawn({ORBEL_SHELL_TEST_APP, "later.md"}, child_env(app.root()));
  EXPECT_EQ(wait_exit(second), 0);
  EXPECT_TRUE(eventually(
      [&] { return read_file(app.root() + "/handover.log").find("|later.md") != std::string::npos; }));
  // The other user's socket was listening from before the start, so an empty log shows that
  // neither the first nor the later start sent anything to it.
  EXPECT_EQ(read_file(log), "") << "something was handed to the other user";
}

TEST(IpcSocketTest, AHandOverGoesToNoSocketOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Our lock held (as by a start of ours), the socket another user's: nothing may reach it.
  testing::TempDir tmp;
  const std::string dir = tmp.path() + "/com.kez.orbel";
  open_runtime_directory(dir);
  // This process holds the lock through the descriptor until the end of the test. The started app
  // can neither take the lock nor find a socket of its own user to hand over to, so it must fail.
  const int lock = ::open((dir + "/single-instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const std::string log = tmp.path() + "/other.log";
  // With an empty lock path the other user only listens, because the lock is already ours.
  OtherUser other("", dir + "/single-instance.sock", log);
  ASSERT_TRUE(other.ready());
  const std::string err_path = tmp.path() + "/app.err";
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const pid_t pid = spawn({ORBEL_SHELL_TEST_APP, "/home/me/secret.md"}, child_env(tmp.path()),
                          nullptr, -1, err);
  ::close(err);
  EXPECT_NE(wait_exit(pid), 0);
  EXPECT_EQ(read_file(log), "");
  EXPECT_NE(read_file(err_path).find("is served by uid 65534"), std::string::npos)
      << read_file(err_path);
  ::close(lock);
}

TEST(IpcSocketTest, AnotherUsersDirectoryInPlaceOfAnEntryStopsStartUpNamingIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  // Each entry is tried in a runtime directory of its own, so the message can be matched to the
  // one that was replaced.
  for (const char* name : {"single-instance.lock", "single-instance.sock"}) {
    const std::string message = refused_start([&](const std::string& root) {
      const std::string dir = root + "/com.kez.orbel";
      open_runtime_directory(dir);
      ASSERT_EQ(::mkdir((dir + "/" + name).c_str(), 0777), 0);
      ASSERT_EQ(::chown((dir + "/" + name).c_str(), kOtherUid, kOtherUid), 0);
    });
    EXPECT_NE(message.find(std::string(name) + " is a directory (uid 65534)"), std::string::npos)
        << message;
  }
}

// A socket file that nobody listens on, as a killed run leaves it.
void plant_dead_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // bind creates the file, and closing the descriptor does not remove it. As listen is never
  // called and the descriptor is closed, connecting to the path is refused.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
}

// Entries of the runtime directory that must be gone after a stop. The leading slash lets each
// name be added directly to dir().
const char* const kRunFiles[] = {"/main.token", "/quick-capture.token", "/single-instance.sock",
                                 "/ipc.sock"};

TEST(IpcSocketTest, WhatAKilledRunLeftIsReplacedOrRemovedAtStart) {
  // The quick-capture window is not created in this run: its old token names nothing.
  TestApp app({"--no-quick-capture"}, [](const std::string& dir) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    for (const char* name : {"/main.token", "/quick-capture.token", "/main.token.tmp"}) {
      // All planted files hold the same text, so a new token can be told from a leftover by its
      // content.
      ASSERT_TRUE(orbel::testing::write_file(dir + name, "stale"));
    }
    plant_dead_socket(dir + "/single-instance.sock");
    plant_dead_socket(dir + "/ipc.sock");
  });
  // The planted main.token already satisfied the wait in the constructor. The app is ready only
  // when the token differs from "stale" and a call made with it is answered.
  ASSERT_TRUE(
      eventually([&] { return app.token("main") != "stale" && app.invoke("echo").status == 200; }));
  EXPECT_EQ(app.token("main").size(), 64u);
  EXPECT_FALSE(exists(app.token_path("quick-capture")));
  EXPECT_FALSE(exists(app.dir() + "/main.token.tmp"));
  // The single-instance socket was replaced: a later start reaches this one.
  const pid_t second = spawn({ORBEL_SHELL_TEST_APP, "later.md"}, child_env(app.root()));
  EXPECT_EQ(wait_exit(second), 0);
  EXPECT_TRUE(eventually([&] {
    return read_file(app.root() + "/handover.log").find("|later.md") != std::string::npos;
  }));
  // Stopped here and not by the destructor, so the directory can still be examined afterwards.
  EXPECT_EQ(app.terminate(), 0);
  for (const char* name : kRunFiles) {
    EXPECT_FALSE(exists(app.dir() + name)) << name << " outlived a clean stop";
  }
}

TEST(IpcSocketTest, ASocketThatAnswersIsARunningStartThoughItsLockFileWentAway) {
  // The lock file of a running start was removed (the directory's entries cleared under it):
  // its socket still answers, so a later start hands over to it instead of taking its place.
  testing::TempDir tmp;
  const std::string dir = tmp.path() + "/com.kez.orbel";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // The test itself plays the running start: it listens on the socket, and no lock file exists.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = dir + "/single-instance.sock";
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  // Filled by the thread and read here only after the join, so it needs no lock.
  std::string received;
  std::thread running([&] {
    // A connection that sends nothing (a start making sure someone answers) is let go.
    for (int i = 0; i < 3 && received.find("later.md") == std::string::npos; ++i) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) return;
      const int conn = ::accept(listener, nullptr, nullptr);
      char buffer[4096];
      for (;;) {
        pollfd c{conn, POLLIN, 0};
        if (::poll(&c, 1, 5'000) <= 0) break;
        const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        // A message may arrive in pieces, so they are joined before the search. Five seconds of
        // silence end the connection.
        received.append(buffer, static_cast<std::size_t>(n));
        if (received.find("later.md") != std::string::npos) {
          (void)::send(conn, "K", 1, MSG_NOSIGNAL);
          break;
        }
      }
      ::close(conn);
    }
  });
  const pid_t later = spawn({ORBEL_SHELL_TEST_APP, "later.md"}, child_env(tmp.path()));
  EXPECT_EQ(wait_exit(later), 0);
  running.join();
  ::close(listener);
  EXPECT_NE(received.find("later.md"), std::string::npos);
  EXPECT_FALSE(exists(dir + "/ipc.sock")) << "a second application started";
}

TEST(IpcSocketTest, IdleConnectionsAreClosedAndTheLimitAnswers503) {
  TestApp app({"--idle-timeout", "1", "--connection-limit", "16"});
  // The stream takes one of the 16 places, and the 12 silent connections and the one unfinished
  // request take 13 more. That leaves two for the ordinary calls below.
  EventStream stream(app, app.token("main"));
  ASSERT_TRUE(stream.saw(": connected"));
  std::vector<int> idle;
  for (int i = 0; i < 12; ++i) idle.push_back(connect_raw(app.socket()));
  // A chunk announced larger than what follows leaves the request incomplete: timed out too.
  idle.push_back(connect_raw(app.socket()));
  // The announced size is sixteen f's, the largest that 64 bits can hold. It is a valid number,
  // unlike the one refused in the framing test, so the server goes on waiting for data.
  const std::string huge_chunk = "POST /ipc/echo HTTP/1.1\r\nHost: x\r\nX-Orbel-Window: " +
                                 app.token("main") +
                                 "\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n{}";
  ASSERT_GT(::send(idle.back(), huge_chunk.data(), huge_chunk.size(), MSG_NOSIGNAL), 0);
  // Four rounds of 250 ms cover about the one second of the idle timeout, so the calls run while
  // the silent connections are still being held.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(app.invoke("echo").status, 200) << "a real client is served beside idle ones";
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  for (const int fd : idle) {
    bool closed = false;
    read_until_closed(fd, std::chrono::seconds(5), &closed);
    EXPECT_TRUE(closed) << "an idle connection outlived the timeout";
    ::close(fd);
  }
  idle.clear();
  EXPECT_EQ(app.invoke("emit", R"({"still":1})").status, 200);
  EXPECT_TRUE(stream.saw("data: {\"still\":1}")) << "an event stream is not timed out";
  EXPECT_EQ(app.invoke("wait", R"({"ms":2500})").body, "\"waited\"")
      << "a call that takes longer than the idle timeout is answered";

  // At the limit (the stream and 16 silent ones): answered 503, served again once they go.
  for (int i = 0; i < 16; ++i) idle.push_back(connect_raw(app.socket()));
  // Long enough for the connections to be taken in, and well below the idle timeout of one second,
  // so they still hold their places when the next call arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Reply busy = app.invoke("echo");
  EXPECT_EQ(busy.status, 503) << busy.body;
  // Waiting for each close shows that the server has let the connection go before the last call
  // asks for a place.
  for (const int fd : idle) {
    read_until_closed(fd, std::chrono::seconds(5));
    ::close(fd);
  }
  EXPECT_EQ(app.invoke("echo").status, 200);
}

TEST(IpcSocketTest, ADrippingClientHoldsNoSlotPastTheRequestDeadline) {
  TestApp app({"--idle-timeout", "2", "--connection-limit", "4"});
  // Every slot taken by clients that send a byte of their headers every 300 ms, well inside the
  // idle timeout, and never finish.
  std::atomic<bool> stop{false};
  std::vector<int> drips;
  for (int i = 0; i < 4; ++i) drips.push_back(connect_raw(app.socket()));
  std::thread dripper([&] {
    const std::string head = "POST /ipc/echo HTTP/1.1\r\nHost: x\r\nX-Orbel-Window: ";
    // The text starts again from its beginning when it is used up. It contains no blank line, not
    // even where the end meets the start, so the headers never become complete.
    for (std::size_t at = 0; !stop; at = (at + 1) % head.size()) {
      // The server may already have closed the connection. MSG_NOSIGNAL turns that into an error
      // value, where a SIGPIPE would end the whole test process.
      for (const int fd : drips) (void)::send(fd, &head[at], 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  // The drips go at their deadline and a real client is served; generous bounds, this is not a
  // timing test.
  EXPECT_TRUE(eventually([&] { return app.invoke("echo").status == 200; }))
      << "dripping clients kept the real one out";
  for (const int fd : drips) {
    bool closed = false;
    read_until_closed(fd, std::chrono::seconds(10), &closed);
    EXPECT_TRUE(closed) << "a dripping connection outlived its request deadline";
  }
  stop = true;
  // The thread must be gone before the descriptors are closed. Otherwise it could write into a
  // later connection that was given the same number.
  dripper.join();
  for (const int fd : drips) ::close(fd);
  // A client that finishes its request in time, slowly, is answered.
  const int slow = connect_raw(app.socket());
  const std::string call = "POST /ipc/echo HTTP/1.1\r\nHost: x\r\nX-Orbel-Window: " +
                           app.token("main") + "\r\nContent-Length: 2\r\n\r\n{}";
  // Sends the request in four pieces 100 ms apart. With a token of 64 characters it has 139 bytes,
  // so a step is 35: pieces start at 0, 35, 70 and 105, and min cuts the last to 34. The whole
  // takes about 0.4 s, well within the idle timeout of 2 s.
  for (std::size_t at = 0; at < call.size(); at += call.size() / 4 + 1) {
    (void)::send(slow, call.data() + at, std::min(call.size() - at, call.size() / 4 + 1),
                 MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The server may keep the connection open after its answer, so this can take the full second.
  // Only the start of the text matters.
  EXPECT_TRUE(read_until_closed(slow, std::chrono::seconds(1)).starts_with("HTTP/1.1 200"));
  ::close(slow);
}

TEST(IpcSocketTest, AnExitAnswersTheCallsAlreadyRunningThenEnds) {
  TestApp app;
  std::promise<Reply> waited;
  std::thread caller([&] { waited.set_value(app.invoke("wait", R"({"ms":1500})")); });
  // Gives the call time to reach the app before the signal. Of its 1500 ms some 1200 are then
  // still to run.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // signal() and not terminate(), because the socket and the pending reply are examined while the
  // app is still shutting down.
  app.signal(SIGTERM);
  EXPECT_TRUE(eventually([&] { return !exists(app.socket()); }))
      << "the socket stops accepting at once";
  auto future = waited.get_future();
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  const Reply reply = future.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "\"waited\"");
  caller.join();
  // Sends a second SIGTERM to an app that is already stopping or has stopped. The status must be 0
  // all the same.
  EXPECT_EQ(app.terminate(), 0);
}

TEST(IpcSocketTest, AnExitWaitsNeitherForARequestStillArrivingNorForADialog) {
  // A grace far longer than the bounds below: waiting on either would show.
  TestApp app({"--exit-grace", "60000"});
  // Headers and half a body, never the rest: nothing is running for the exit to wait for.
  const int partial = connect_raw(app.socket());
  // Announces 10 bytes of body and sends 4, so the request never becomes complete.
  const std::string head = "POST /ipc/echo HTTP/1.1\r\nHost: x\r\nX-Orbel-Window: " +
                           app.token("main") + "\r\nContent-Length: 10\r\n\r\n{\"a\"";
  ASSERT_GT(::send(partial, head.data(), head.size(), MSG_NOSIGNAL), 0);
  // A call waiting on a dialog that nobody answers: the exit dismisses it.
  std::promise<Reply> picked;
  std::thread caller([&] { picked.set_value(app.invoke("pick_file")); });
  // The dialog must be open before the exit begins, otherwise the test would not cover a call that
  // waits on one.
  ASSERT_TRUE(eventually([&] {
    const std::string pending = app.http("GET", "/shell/dialog", app.token("main")).body;
    return pending != "null" && !pending.empty();
  }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(app.terminate(), 0);
  // Generous, for a loaded machine: the exact figure is the stop benchmark's.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  auto future = picked.get_future();
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  const Reply reply = future.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "null") << "answered as a dismissed dialog";
  caller.join();
  ::close(partial);
}

TEST(IpcSocketTest, ACallArrivingOnAnOpenConnectionAfterTheExitBeganIsNotRun) {
  TestApp app;
  // Accepted before the exit, silent until the socket is gone: the exit has nothing to wait for,
  // so a call that came now must not run while everything it would use is torn down.
  const int early = connect_raw(app.socket());
  ASSERT_GE(early, 0);
  // Waiting connections are accepted in the order in which they came. An answer on this later one
  // shows that the earlier has been accepted too.
  EXPECT_EQ(app.invoke("echo").status, 200);
  // Copied now, because the token files are removed as the app exits.
  const std::string token = app.token("main");
  app.signal(SIGTERM);
  ASSERT_TRUE(eventually([&] { return !exists(app.socket()); }));
  const std::string call = "POST /ipc/echo HTTP/1.1\r\nHost: x\r\nX-Orbel-Window: " + token +
                           "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  (void)::send(early, call.data(), call.size(), MSG_NOSIGNAL);
  const std::string reply = read_until_closed(early, std::chrono::seconds(10));
  ::close(early);
  // No reply at all is as good as an error. Only an answer that says the call was carried out
  // fails the test.
  EXPECT_FALSE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_EQ(app.terminate(), 0);
}

TEST(IpcSocketTest, ACallThatOutlivesTheExitGraceIsLeftAndSaidSo) {
  TestApp app({"--exit-grace", "300"});
  std::thread caller([&] { (void)app.invoke("wait", R"({"ms":15000})"); });
  // Lets the call begin before the exit does. It asks for 15 s, far beyond both the grace of 300
  // ms and the 5 s allowed below.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(app.terminate(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(app.stderr_text().find("1 IPC call(s) still unanswered"), std::string::npos)
      << app.stderr_text();
  for (const char* name : kRunFiles) {
    EXPECT_FALSE(exists(app.dir() + name)) << name << " was left behind";
  }
  // The reply is not examined. The call returns at the latest when the end of the app closes its
  // connection.
  caller.join();
}

// The environment that holds the test app's `store` at `point` of its commit until the exit
// closes the commit gate; the app announces the hold with the file "held" in root().
std::vector<std::string> hold_store_at(const std::string& point) {
  // "{root}" is replaced by TestApp when it builds the environment, since the temporary path is
  // not known before then.
  return {"KEZ_ORBEL_E2E_HOLD_COMMIT=store:" + point, "KEZ_ORBEL_E2E_HOLD_FILE={root}/held"};
}

TEST(IpcSocketTest, ACallCaughtByTheEndOfTheGraceIsAnsweredOrStoresNothing) {
  struct Case {
    const char* point;
    // Whether stored.log must exist after the exit. It also decides which reply the client must
    // have got.
    bool stored;
  };
  // Held before the commit, the call must store nothing and must not report success. Held at
  // either later point, the work is kept and the client must get its full answer, although the
  // grace has run out.
  for (const Case c :
       {Case{"before-commit", false}, Case{"in-commit", true}, Case{"before-answer", true}}) {
    SCOPED_TRACE(c.point);
    TestApp app({"--exit-grace", "200"}, {}, hold_store_at(c.point));
    std::promise<Reply> stored;
    std::thread caller([&] { stored.set_value(app.invoke("store", R"({"bytes":100000})")); });
    // The file "held" shows that the call has reached its point, so the exit is certain to begin
    // while it is there.
    ASSERT_TRUE(eventually([&] { return exists(app.root() + "/held"); }));
    EXPECT_EQ(app.terminate(), 0);
    auto future = stored.get_future();
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    const Reply reply = future.get();
    caller.join();
    EXPECT_EQ(exists(app.root() + "/stored.log"), c.stored);
    if (c.stored) {
      EXPECT_EQ(reply.status, 200) << "stored, but its client got status " << reply.status;
      // The 100000 bytes asked for make a body of 100002, so an answer cut short by the exit would
      // be noticed.
      EXPECT_EQ(reply.body.size(), 100002u) << "the whole answer";
    } else {
      EXPECT_NE(reply.status, 200) << "answered, but nothing was stored";
    }
  }
}

TEST(IpcSocketTest, AStoredCallWhoseClientStopsReadingHoldsTheExitOnlyForTheAnswerGrace) {
  TestApp app({"--exit-grace", "200", "--answer-grace", "500"}, {}, hold_store_at("before-answer"));
  // 64 MiB of answer to a client that never reads: far more than the socket buffers hold.
  const int fd = connect_raw(app.socket());
  ASSERT_GE(fd, 0);
  const std::string body = R"({"bytes":67108864})";
  const std::string request =
      "POST /ipc/store HTTP/1.1\r\nHost: x\r\nX-Orbel-Window: " + app.token("main") +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // By now the request has been read and its work is held just before the answer, so the exit
  // meets a call that has stored but not yet replied.
  ASSERT_TRUE(eventually([&] { return exists(app.root() + "/held"); }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(app.terminate(), 0);
  // Generous, for a loaded machine: what matters is that the exit does not wait on the client.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The "0.5 s" in the message is the answer grace of 500 ms given above. The descriptor stays
  // open until this has been checked, because closing it would end the server's attempt to write.
  EXPECT_NE(app.stderr_text().find("1 call(s) that stored their work could not hand over their "
                                   "answers within 0.5 s"),
            std::string::npos)
      << app.stderr_text();
  ::close(fd);
}

TEST(IpcSocketTest, ADribblingClientDoesNotHoldUpAHandOver) {
  TestApp app;
  const int slow = connect_raw(app.dir() + "/single-instance.sock");
  ASSERT_GE(slow, 0);
  std::atomic<bool> stop{false};
  std::thread dribbler([&] {
    // A count of many strings, then one byte at a time, never a whole message.
    const char bytes[] = {0, 0, 0, 9, 0, 0, 0, 50, 'a', 'b', 'c', 'd', 'e'};
    // Thirteen bytes at 400 ms each take about 5 s, longer than the 3 s allowed for the hand-over.
    // A server that dealt with this client first would be too late.
    for (std::size_t i = 0; i < sizeof bytes && !stop; ++i) {
      // A failed send means that the app has dropped the connection, and nothing more needs to be
      // sent.
      if (::send(slow, &bytes[i], 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
  });
  // Makes sure that the slow client is connected and has begun its message before the second start
  // arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto start = std::chrono::steady_clock::now();
  const pid_t second = spawn({ORBEL_SHELL_TEST_APP, "later.md"}, child_env(app.root()));
  ASSERT_GT(second, 0);
  EXPECT_EQ(wait_exit(second), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  const std::string log = app.root() + "/handover.log";
  EXPECT_TRUE(eventually([&] { return read_file(log).find("|later.md") != std::string::npos; }));
  stop = true;
  dribbler.join();
  bool closed = false;
  read_until_closed(slow, std::chrono::seconds(5), &closed);
  EXPECT_TRUE(closed) << "the dribbling client is dropped at its deadline";
  ::close(slow);
}

}  // namespace
}  // namespace orbel::shell
