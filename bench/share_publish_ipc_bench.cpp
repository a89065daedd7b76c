// Publishing each 1 MB document of support/share_page_shapes.hpp (alone and with the triggers of
// every reading) as a public share through the running program: the release build (its
// test-authority variant) signed in against the account service's TLS fake, the fake sync
// service holding the share, the document imported and published over the IPC socket with
// orbel-ipc, as the end-to-end tests drive it. The wall time of each publish_document_share,
// beside the floor of publishing a one-paragraph document the same way. Goal: under 2 s each.
// KEZ_ORBEL_SHARE_IPC_KB sets the size (default 1000).

#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "account/fake_account_service.hpp"
#include "e2e_process.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/testing/fake_sync_service.hpp"
#include "sharing/share_markdown.hpp"
#include "support/bench_checks.hpp"
#include "support/share_page_shapes.hpp"

namespace {

namespace fs = std::filesystem;
using orbel::bench::check;
using orbel::bench::fail;
using orbel::bench::share_pages::kPageShapes;
using orbel::e2e::Environment;
using orbel::e2e::Process;
using Clock = std::chrono::steady_clock;

std::size_t shape_bytes() {
  const char* text = std::getenv("KEZ_ORBEL_SHARE_IPC_KB");
  const long kb = text != nullptr ? std::strtol(text, nullptr, 10) : 1000;
  return static_cast<std::size_t>(kb > 0 ? kb : 1000) * 1000;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string text_member(const orbel::core::JsonValue& value, std::string_view key) {
  if (!value.is_object()) return {};
  const auto* member = value.as_object().find(key);
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

// One program on fresh XDG directories, signed in, the sync fake accepting its tokens.
struct Program {
  Program()
      : data(scratch.path() + "/data"),
        runtime(scratch.path() + "/runtime"),
        env{{"XDG_DATA_HOME", data},
            {"XDG_RUNTIME_DIR", runtime},
            {"KEZ_ORBEL_ACCOUNT_ORIGIN", accounts.origin()},
            {"KEZ_ORBEL_GATEWAY_URL", accounts.origin()},
            {"KEZ_ORBEL_E2E_ACCOUNT_CA_FILE", trust_file()},
            {"KEZ_ORBEL_SYNC_URL", sync.origin()},
            {"KEZ_ORBEL_PERFORMANCE_SESSION", std::nullopt},
            {"KEZ_ORBEL_PERFORMANCE_MODE", std::nullopt},
            {"KEZ_ORBEL_PERFORMANCE_OUTPUT", std::nullopt},
            {"KEZ_ORBEL_PERFORMANCE_APP_DATA", std::nullopt}} {
    fs::create_directories(data);
    fs::create_directories(runtime);
    {
      std::lock_guard lock(accounts.state().mutex);
      accounts.state().on_token_issued = [this](const std::string& token, const std::string& user) {
        sync.accept_token(token, user);
      };
    }
    process = std::make_unique<Process>(std::vector<std::string>{KEZ_ORBEL_TEST_CA_EXECUTABLE}, env,
                                        scratch.path());
    const std::string dir = runtime + "/com.kez.orbel";
    check(orbel::e2e::eventually([&] {
            return !process->running() || (orbel::e2e::file_exists(dir + "/ipc.sock") &&
                                           orbel::e2e::file_exists(dir + "/main.token"));
          }) &&
              process->running(),
          "the program did not start: " + process->stderr_text());
    sign_in();
  }
  ~Program() {
    process->signal(SIGTERM);
    (void)process->wait();
    std::lock_guard lock(accounts.state().mutex);
    accounts.state().on_token_issued = nullptr;
  }

  std::string trust_file() {
    const std::string path = scratch.path() + "/trusted.pem";
    std::ofstream(path, std::ios::binary)
        << read_text(accounts.ca_file()) << read_text(sync.ca_file());
    return path;
  }

  orbel::core::JsonValue invoke(const std::string& command, const std::string& arguments) {
    const auto out = orbel::e2e::run_to_end({ORBEL_IPC_EXECUTABLE, "invoke", command, arguments},
                                            env, scratch.path());
    if (out.code != 0)
      fail(command + " failed (" + std::to_string(out.code) + "): " + out.out + out.err);
    auto parsed = orbel::core::parse_json(out.out);
    if (!parsed) fail(command + " answered " + out.out);
    return std::move(*parsed);
  }

  void sign_in() {
    const auto flow = invoke("start_account_login", R"({"allowAccountSwitch":false})");
    std::string args = R"({"flowId":)";
    orbel::core::write_json_string(args, text_member(flow, "flowId"));
    args += R"(,"phone":"13800000000")";
    (void)invoke("request_account_login_code", args + "}");
    const auto view = invoke("verify_account_login_code", args + R"(,"code":"123456"})");
    check(text_member(view, "status") == "authenticated", "the sign-in failed");
  }

  // Imports `markdown` (its arguments from a file: larger than a command line holds).
  std::string import(const std::string& markdown) {
    std::string args = R"({"title":"Shaped","markdown":)";
    orbel::core::write_json_string(args, markdown);
    args += "}";
    const std::string path = scratch.path() + "/import.json";
    std::ofstream(path, std::ios::binary) << args;
    const std::string id = text_member(invoke("import_markdown", "@" + path), "id");
    check(!id.empty(), "the import gave no document");
    return id;
  }

  // The wall time of one publish of `id`, and the public Markdown the service holds after it;
  // nothing when orbel-ipc got no answer within its bound (or an error).
  std::optional<double> publish_seconds(const std::string& id, std::string& published) {
    std::string args = R"({"documentId":)";
    orbel::core::write_json_string(args, id);
    args += R"(,"expectedUserId":"user_1"})";
    const auto start = Clock::now();
    const auto out = orbel::e2e::run_to_end(
        {ORBEL_IPC_EXECUTABLE, "invoke", "publish_document_share", args}, env, scratch.path());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (out.code != 0) return std::nullopt;
    const auto reply = orbel::core::parse_json(out.out);
    check(reply && text_member(*reply, "status") == "active", "the publish is not active");
    const auto workspace = sync.workspace_of("user_1");
    check(workspace.has_value(), "the service holds no workspace");
    const auto share = sync.share(*workspace, id);
    check(share.has_value(), "the service holds no share");
    published = share->markdown;
    return seconds;
  }

  orbel::e2e::TempDir scratch;
  orbel::desktop::account::testing::FakeAccountService accounts;
  orbel::testing::FakeSyncService sync;
  std::string data;
  std::string runtime;
  Environment env;
  std::unique_ptr<Process> process;
};

// One program for every shape: a start and a sign-in each would only add to the run. Stopped
// by main, after the runs.
std::unique_ptr<Program>& running_program() {
  static std::unique_ptr<Program> running;
  return running;
}
Program& program() {
  if (!running_program()) running_program() = std::make_unique<Program>();
  return *running_program();
}

void BM_PublishOverIpc(benchmark::State& state) {
  const auto& shape = kPageShapes[state.range(0)];
  const bool triggers = state.range(1) != 0;
  std::size_t blocks = 0;
  const std::string markdown =
      orbel::bench::share_pages::page_shape_markdown(shape, shape_bytes(), triggers, blocks);
  Program& app = program();
  const std::string id = app.import(markdown);
  const std::string floor_id = app.import("kept words\n");
  double measured = 0, floor = 0;
  std::string published, floor_published;
  int runs = 0;
  for (auto _ : state) {
    const auto one = app.publish_seconds(id, published);
    if (!one) {
      state.SkipWithError("no answer within orbel-ipc's bound (20 s), or an error");
      return;
    }
    state.SetIterationTime(*one);
    measured += *one;
    const auto floor_one = app.publish_seconds(floor_id, floor_published);
    check(floor_one.has_value(), "the floor's publish failed");
    floor += *floor_one;
    ++runs;
  }
  state.SetLabel(std::string(shape.name) + (triggers ? ", with the triggers" : ""));
  state.counters["publish_ms"] = measured / runs * 1e3;
  state.counters["floor_ms"] = floor / runs * 1e3;
  state.counters["goal_ms"] = 2000;
  state.counters["markdown_kb"] = static_cast<double>(markdown.size()) / 1e3;
  state.counters["withheld"] =
      published.find(orbel::desktop::sharing::kLocalLinkPlaceholder) != std::string::npos ? 1 : 0;
  state.counters["kept_last"] = published.ends_with("\n\nkept words\n") ? 1 : 0;
}
// The first argument is the shape, the second 1 with the triggers.
BENCHMARK(BM_PublishOverIpc)
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int>(std::size(kPageShapes)) - 1, 1),
                   {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  running_program().reset();
  return 0;
}
