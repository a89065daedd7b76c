// The exit in the middle of client calls, through the real program: a call is either answered
// and stored or unanswered and not stored, so that a client that retries the calls it got no
// answer to never makes a second copy. The commit-hold program
// (apps/desktop/backend/tests/programs/commit_hold_program.cpp) holds one call at a moment that
// decides (before its commit, inside it, after it with the answer in hand) until the exit's grace
// has run out; the test sends the exit once the call is held there, so it decides by events.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_process.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::e2e {
namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string json_text(std::string_view text) {
  std::string out;
  core::write_json_string(out, text);
  return out;
}

const core::JsonValue& at(const core::JsonValue& value, std::string_view key) {
  static const core::JsonValue none;
  const core::JsonValue* field = value.is_object() ? value.as_object().find(key) : nullptr;
  if (field == nullptr) ADD_FAILURE() << "no member " << key;
  return field != nullptr ? *field : none;
}

std::string text_at(const core::JsonValue& value, std::string_view key) {
  const core::JsonValue& field = at(value, key);
  return field.is_string() ? field.as_string() : std::string();
}

// One call over its own connection, as the front end makes it: the HTTP status (0 when no answer
// came, -1 when the socket refused the connection) and the body.
struct Answer {
  int status = 0;
  std::string body;
};

Answer post_ipc(const std::string& socket, const std::string& token, const std::string& command,
                const std::string& body) {
  Answer answer;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    answer.status = -1;
    return answer;
  }
  std::string request =
      "POST /ipc/" + command + " HTTP/1.1\r\nHost: localhost\r\nX-Orbel-Window: " + token +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  std::string_view left = request;
  while (!left.empty()) {
    const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto end_of_head = reply.find("\r\n\r\n");
  if (!reply.starts_with("HTTP/1.1 ") || end_of_head == std::string::npos) return answer;
  answer.status = std::atoi(reply.c_str() + 9);
  answer.body = reply.substr(end_of_head + 4);
  return answer;
}

class ExitDuringACall : public ::testing::Test {
 protected:
  ExitDuringACall()
      : data_(scratch_.path() + "/data"),
        runtime_(scratch_.path() + "/runtime"),
        held_(scratch_.path() + "/held"),
        env_{{"XDG_DATA_HOME", data_},
             {"XDG_RUNTIME_DIR", runtime_},
             {"KEZ_ORBEL_PERFORMANCE_SESSION", std::nullopt},
             {"KEZ_ORBEL_PERFORMANCE_MODE", std::nullopt},
             {"KEZ_ORBEL_PERFORMANCE_OUTPUT", std::nullopt},
             {"KEZ_ORBEL_PERFORMANCE_APP_DATA", std::nullopt},
             {"KEZ_ORBEL_E2E_HOLD_COMMIT", std::nullopt},
             {"KEZ_ORBEL_E2E_HOLD_FILE", held_},
             // The hold outlasts any grace; a short one keeps the runs short.
             {"KEZ_ORBEL_E2E_EXIT_GRACE_MS", "300"}} {
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(runtime_);
  }

  std::string socket() const { return runtime_ + "/com.kez.orbel/ipc.sock"; }
  std::string token() const { return read_text(runtime_ + "/com.kez.orbel/main.token"); }

  // Starts `program` (holding `hold`, "<command>:<point>", when one is named) and waits until
  // its socket and main-window token are there.
  std::unique_ptr<Process> start(const std::string& program, const std::string& hold = "") {
    env_["KEZ_ORBEL_E2E_HOLD_COMMIT"] =
        hold.empty() ? std::nullopt : std::optional<std::string>(hold);
    auto process =
        std::make_unique<Process>(std::vector<std::string>{program}, env_, scratch_.path());
    const bool up = eventually([&] {
      return !process->running() ||
             (file_exists(socket()) && file_exists(runtime_ + "/com.kez.orbel/main.token"));
    });
    EXPECT_TRUE(up && process->running()) << process->stderr_text();
    return process;
  }

  // A call that must succeed.
  core::JsonValue call(const std::string& command, const std::string& body) {
    const Answer answer = post_ipc(socket(), token(), command, body);
    EXPECT_EQ(answer.status, 200) << command << ": " << answer.body;
    auto value = core::parse_json(answer.body);
    return value ? std::move(*value) : core::JsonValue();
  }

  // Sends `command` with `body` to `app`, which holds it; once it is held, sends the exit and
  // answers what the client got.
  Answer exit_while_held(Process& app, const std::string& command, const std::string& body) {
    Answer reply;
    std::thread client([&] { reply = post_ipc(socket(), token(), command, body); });
    EXPECT_TRUE(eventually([&] { return file_exists(held_) || !app.running(); }))
        << "the call was never held";
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(), 0) << app.stderr_text();
    client.join();
    return reply;
  }

  TempDir scratch_;
  std::string data_;
  std::string runtime_;
  std::string held_;
  Environment env_;
};

struct Moment {
  const char* point;
  bool stored;  // what the call leaves when the exit comes there
};

constexpr Moment kMoments[] = {
    {"before-commit", false},
    {"in-commit", true},
    {"before-answer", true},
};

TEST_F(ExitDuringACall, AnImportIsAnsweredAndStoredOrUnansweredAndNotStored) {
  std::string markdown;
  for (int i = 0; markdown.size() < (256u << 10); ++i) {
    markdown += "Paragraph " + std::to_string(i) + " of a long import, with some words in it.\n\n";
  }
  int n = 0;
  for (const Moment& moment : kMoments) {
    SCOPED_TRACE(moment.point);
    std::filesystem::remove(held_);
    const std::string title = "导入 " + std::to_string(++n);
    auto app =
        start(KEZ_ORBEL_COMMIT_HOLD_EXECUTABLE, std::string("import_markdown:") + moment.point);
    call("bootstrap_workspace", "{}");
    const Answer reply = exit_while_held(
        *app, "import_markdown",
        R"({"title":)" + json_text(title) + R"(,"markdown":)" + json_text(markdown) + "}");
    const std::string said = app->stderr_text();
    EXPECT_NE(said.find("still unanswered"), std::string::npos) << "the grace ran out: " << said;

    auto again = start(KEZ_ORBEL_EXECUTABLE);
    const std::string listing = core::json_value_to_string(call("bootstrap_workspace", "{}"));
    const bool stored = listing.find(title) != std::string::npos;
    EXPECT_EQ(stored, moment.stored);
    if (stored) {
      ASSERT_EQ(reply.status, 200) << "stored, but its client got status " << reply.status;
      auto answered = core::parse_json(reply.body);
      ASSERT_TRUE(answered) << "the answer is whole JSON";
      EXPECT_NE(listing.find(text_at(*answered, "id")), std::string::npos);
    } else {
      EXPECT_NE(reply.status, 200) << "answered, but not stored";
    }
    again->signal(SIGTERM);
    EXPECT_EQ(again->wait(), 0);
  }
}

TEST_F(ExitDuringACall, AnEditIsAnsweredAndStoredOrUnansweredAndNotStored) {
  auto first = start(KEZ_ORBEL_EXECUTABLE);
  call("bootstrap_workspace", "{}");
  const core::JsonValue imported =
      call("import_markdown", R"({"title":"编辑","markdown":"# 标题\n\nfirst\n"})");
  const std::string document_id = text_at(imported, "id");
  const std::string block_id = text_at(at(imported, "blocks").as_array()[1], "id");
  std::string hash = text_at(at(imported, "blocks").as_array()[1], "contentHash");
  std::string content = "first";
  first->signal(SIGTERM);
  ASSERT_EQ(first->wait(), 0);

  for (const Moment& moment : kMoments) {
    SCOPED_TRACE(moment.point);
    std::filesystem::remove(held_);
    auto app = start(KEZ_ORBEL_COMMIT_HOLD_EXECUTABLE, std::string("update_block:") + moment.point);
    const std::string edit = std::string("edited ") + moment.point;
    const Answer reply = exit_while_held(
        *app, "update_block",
        R"({"documentId":)" + json_text(document_id) + R"(,"blockId":)" + json_text(block_id) +
            R"(,"content":)" + json_text(edit) + R"(,"expectedHash":)" + json_text(hash) + "}");

    auto again = start(KEZ_ORBEL_EXECUTABLE);
    const core::JsonValue reloaded =
        call("get_document", R"({"documentId":)" + json_text(document_id) + "}");
    const core::JsonValue& block = at(reloaded, "blocks").as_array()[1];
    const bool stored = text_at(block, "content") == edit;
    EXPECT_EQ(stored, moment.stored);
    if (stored) {
      EXPECT_EQ(reply.status, 200) << "stored, but its client got status " << reply.status;
    } else {
      EXPECT_NE(reply.status, 200) << "answered, but not stored";
      EXPECT_EQ(text_at(block, "content"), content) << "the block is as it was";
    }
    content = text_at(block, "content");
    hash = text_at(block, "contentHash");
    again->signal(SIGTERM);
    EXPECT_EQ(again->wait(), 0);
  }
}

// Edits one after another while the exit comes: the grace does not run out, and every edit the
// store kept is one its client was told of.
TEST_F(ExitDuringACall, ASigtermDuringAnEditStreamAnswersEveryEditItStored) {
  auto app = start(KEZ_ORBEL_EXECUTABLE);
  call("bootstrap_workspace", "{}");
  const core::JsonValue imported =
      call("import_markdown", R"({"title":"编辑流","markdown":"# 标题\n\nfirst\n"})");
  const std::string document_id = text_at(imported, "id");
  const std::string block_id = text_at(at(imported, "blocks").as_array()[1], "id");
  std::string hash = text_at(at(imported, "blocks").as_array()[1], "contentHash");
  const std::string token_text = token();

  std::string last_answered = "first";
  std::atomic<int> answered{0};
  std::atomic<bool> running{true};
  std::thread editor([&] {
    for (int i = 0; running; ++i) {
      const std::string content = "edit " + std::to_string(i);
      const Answer reply =
          post_ipc(socket(), token_text, "update_block",
                   R"({"documentId":)" + json_text(document_id) + R"(,"blockId":)" +
                       json_text(block_id) + R"(,"content":)" + json_text(content) +
                       R"(,"expectedHash":)" + json_text(hash) + "}");
      if (reply.status != 200) break;
      auto value = core::parse_json(reply.body);
      if (!value) break;
      hash = text_at(at(at(*value, "document"), "blocks").as_array()[1], "contentHash");
      last_answered = content;
      ++answered;
    }
  });
  // Some edits first; how many does not matter.
  EXPECT_TRUE(eventually([&] { return answered >= 3 || !running; }));
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0) << app->stderr_text();
  running = false;
  editor.join();
  EXPECT_GT(answered, 0);

  auto again = start(KEZ_ORBEL_EXECUTABLE);
  const core::JsonValue reloaded =
      call("get_document", R"({"documentId":)" + json_text(document_id) + "}");
  EXPECT_EQ(text_at(at(reloaded, "blocks").as_array()[1], "content"), last_answered)
      << "an edit was stored that its client was never told of";
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(), 0);
}

}  // namespace
}  // namespace orbel::e2e
