// What the program costs while nobody uses it: the release build (its test-authority variant,
// so that it can sign in against the TLS fake of the account service) left alone on a fresh
// data directory, first as a guest, then signed in. Each phase idles KEZ_ORBEL_IDLE_SECONDS
// (default 600) after a short settling time and reports the CPU seconds it used, the
// diagnostics it recorded and the bytes it wrote (all write calls, sockets included, and the
// growth of the data directory). Beside them: the floor of one start-up until the program
// answers, on the same machine in the same run.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "account/fake_account_service.hpp"
#include "account_profile_fixture.hpp"
#include "e2e_process.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace {

namespace fs = std::filesystem;
using orbel::e2e::Environment;
using orbel::e2e::Process;

std::chrono::seconds idle_span() {
  const char* text = std::getenv("KEZ_ORBEL_IDLE_SECONDS");
  const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 600;
  return std::chrono::seconds(seconds > 0 ? seconds : 600);
}

struct Sample {
  double cpu_seconds = 0;
  double written_bytes = 0;  // wchar: every byte handed to write-like calls
  double data_bytes = 0;     // the size of everything under the data directory
  double diagnostics = 0;    // lines of the diagnostics line files
};

// A whole /proc file, read with stdio: libstdc++'s stream extraction inlined at -O2 makes GCC 12
// warn of a null dereference inside <streambuf>.
std::string proc_file(pid_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  std::string text;
  if (std::FILE* file = std::fopen(path.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    std::fclose(file);
  }
  return text;
}

double proc_cpu_seconds(pid_t pid) {
  const std::string stat = proc_file(pid, "stat");
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  // Fields from the third on, after the command name; 14 and 15 are user and system ticks.
  unsigned long long ticks = 0;
  const char* at = stat.c_str() + paren + 1;
  for (int index = 3; index <= 15; ++index) {
    char* end = nullptr;
    while (*at == ' ') ++at;
    if (*at == '\0') break;
    const unsigned long long value = std::strtoull(at, &end, 10);
    if (index == 14 || index == 15) ticks += value;
    at = end;
    while (*at != ' ' && *at != '\0') ++at;
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double proc_written_bytes(pid_t pid) {
  const std::string io = proc_file(pid, "io");
  const std::size_t key = io.find("wchar:");
  if (key == std::string::npos) return 0;
  return std::strtod(io.c_str() + key + 6, nullptr);
}

Sample sample(pid_t pid, const std::string& data) {
  Sample s;
  s.cpu_seconds = proc_cpu_seconds(pid);
  s.written_bytes = proc_written_bytes(pid);
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(data, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    s.data_bytes += static_cast<double>(it->file_size(error));
    const std::string name = it->path().filename().string();
    if (name == "diagnostics.jsonl" || name == "diagnostics.previous.jsonl") {
      std::ifstream lines(it->path());
      for (std::string line; std::getline(lines, line);) ++s.diagnostics;
    }
  }
  return s;
}

// One program on fresh XDG directories, pointed at the fake service.
struct Program {
  Program()
      : data(scratch.path() + "/data"),
        runtime(scratch.path() + "/runtime"),
        env{{"XDG_DATA_HOME", data},
            {"XDG_RUNTIME_DIR", runtime},
            {"KEZ_ORBEL_ACCOUNT_ORIGIN", service.origin()},
            {"KEZ_ORBEL_GATEWAY_URL", service.origin()},
            {"KEZ_ORBEL_E2E_ACCOUNT_CA_FILE", service.ca_file()}} {
    fs::create_directories(data);
    fs::create_directories(runtime);
    // A device that has signed in before, so that the sign-in needs no sync service.
    orbel::e2e::make_claimed_account_profile(data, "user_1");
  }

  // Starts it and waits until it answers on its socket.
  bool start() {
    process = std::make_unique<Process>(std::vector<std::string>{KEZ_ORBEL_TEST_CA_EXECUTABLE},
                                        env, scratch.path());
    const std::string dir = runtime + "/com.kez.orbel";
    return orbel::e2e::eventually([&] {
             return !process->running() || (orbel::e2e::file_exists(dir + "/ipc.sock") &&
                                            orbel::e2e::file_exists(dir + "/main.token"));
           }) &&
           process->running() && invoke("get_account_session", "{}").find("status") !=
                                     std::string::npos;
  }

  std::string invoke(const std::string& command, const std::string& arguments) {
    return orbel::e2e::run_to_end({ORBEL_IPC_EXECUTABLE, "invoke", command, arguments}, env,
                                  scratch.path())
        .out;
  }

  bool sign_in() {
    auto flow = orbel::core::parse_json(
        invoke("start_account_login", R"({"allowAccountSwitch":false})"));
    if (!flow || !flow->is_object() || flow->as_object().find("flowId") == nullptr) return false;
    std::string args = R"({"flowId":)";
    orbel::core::write_json_string(args, flow->as_object().find("flowId")->as_string());
    args += R"(,"phone":"13800000000")";
    (void)invoke("request_account_login_code", args + "}");
    return invoke("verify_account_login_code", args + R"(,"code":"123456"})")
               .find("\"authenticated\"") != std::string::npos;
  }

  orbel::e2e::TempDir scratch;
  orbel::desktop::account::testing::FakeAccountService service;
  std::string data;
  std::string runtime;
  Environment env;
  std::unique_ptr<Process> process;
};

void report(benchmark::State& state, const Sample& before, const Sample& after,
            std::chrono::seconds span) {
  state.counters["cpu_s"] = after.cpu_seconds - before.cpu_seconds;
  state.counters["cpu_s_per_10min"] =
      (after.cpu_seconds - before.cpu_seconds) * 600.0 / static_cast<double>(span.count());
  state.counters["diagnostics"] = after.diagnostics - before.diagnostics;
  state.counters["written_B"] = after.written_bytes - before.written_bytes;
  state.counters["data_dir_growth_B"] = after.data_bytes - before.data_bytes;
  state.counters["idle_s"] = static_cast<double>(span.count());
}

// The floor: one start-up, from nothing until the program answers.
void BM_StartUntilAnswering(benchmark::State& state) {
  for (auto _ : state) {
    Program program;
    const auto begun = std::chrono::steady_clock::now();
    if (!program.start()) {
      state.SkipWithError("the program did not start");
      return;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
    const Sample after = sample(program.process->pid(), program.data);
    state.counters["cpu_s"] = after.cpu_seconds;
    state.counters["diagnostics"] = after.diagnostics;
    state.counters["written_B"] = after.written_bytes;
    program.process->signal(SIGTERM);
    (void)program.process->wait();
  }
}
BENCHMARK(BM_StartUntilAnswering)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// A guest install left alone, then the same program signed in and left alone again.
void BM_IdleGuestThenSignedIn(benchmark::State& state) {
  const auto span = idle_span();
  for (auto _ : state) {
    Program program;
    if (!program.start()) {
      state.SkipWithError("the program did not start");
      return;
    }
    const pid_t pid = program.process->pid();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const Sample guest_before = sample(pid, program.data);
    std::this_thread::sleep_for(span);
    const Sample guest_after = sample(pid, program.data);
    if (!program.sign_in()) {
      state.SkipWithError("the sign-in failed");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const Sample member_before = sample(pid, program.data);
    std::this_thread::sleep_for(span);
    const Sample member_after = sample(pid, program.data);
    state.SetIterationTime(static_cast<double>(2 * span.count()));

    report(state, guest_before, guest_after, span);
    state.counters["signed_in_cpu_s"] = member_after.cpu_seconds - member_before.cpu_seconds;
    state.counters["signed_in_diagnostics"] = member_after.diagnostics - member_before.diagnostics;
    state.counters["signed_in_written_B"] = member_after.written_bytes - member_before.written_bytes;
    state.counters["signed_in_data_dir_growth_B"] = member_after.data_bytes - member_before.data_bytes;
    state.counters["diagnostics_at_start"] = guest_before.diagnostics;
    state.counters["uploads"] = program.service.hits("POST /v1/client-diagnostics");
    program.process->signal(SIGTERM);
    (void)program.process->wait();
  }
}
BENCHMARK(BM_IdleGuestThenSignedIn)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
