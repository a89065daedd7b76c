// A tiny application on the shell for the socket tests: two windows, a handful of commands, the
// shell's plugins, and the IPC socket in $XDG_RUNTIME_DIR. SIGTERM ends it cleanly.
//
//   orbel-shell-test-app [--max-body N] [--idle-timeout S] [--connection-limit N]
//                        [--exit-grace MS] [--answer-grace MS] [--no-quick-capture] [args...]
//
// `store` stands for a command that writes: its commit asks the process's commit gate and, let
// through, appends a line to $XDG_RUNTIME_DIR/stored.log; {"bytes": N} makes its answer a JSON
// string of N bytes. KEZ_ORBEL_E2E_HOLD_COMMIT and KEZ_ORBEL_E2E_HOLD_FILE hold a call at a
// moment of its commit (orbel/testing/commit_hold.hpp).
//
// --no-quick-capture leaves the quick-capture window configured but not created (as the
// application does until the window is first opened).
//
// A later start hands its arguments to the first, which appends them to
// $XDG_RUNTIME_DIR/handover.log as "cwd|arg|arg...".

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "orbel/core/base/commit_gate.hpp"
#include "orbel/shell/app.hpp"
#include "orbel/shell/dialog.hpp"
#include "orbel/shell/process.hpp"
#include "orbel/shell/shortcut.hpp"
#include "orbel/shell/single_instance.hpp"
#include "orbel/testing/commit_hold.hpp"

using namespace orbel::shell;

namespace {

// Serves two fixed assets from memory; any other path is reported as absent. `iterate` visits
// nothing, so these assets can be found only by asking for their path. The index page gets one
// script hash more than other pages, for its inline script.
class OnePageAssets : public AssetProvider {
 public:
  std::optional<std::string> get(std::string_view path) const override {
    if (path == "/index.html") return std::string("<!doctype html><script>boot()</script>");
    if (path == "/assets/app.js") return std::string("export {}");
    return std::nullopt;
  }
  void iterate(const std::function<void(std::string_view, std::string_view)>&) const override {}
  std::vector<std::string> script_hashes(std::string_view page) const override {
    std::vector<std::string> out;
    if (page == "/index.html") out.push_back("'sha256-boot'");
    out.push_back("'sha256-app'");
    return out;
  }
};

// Finds a number by plain text search, not by parsing JSON. The 3 skips two quotes and the colon:
// in {"ms":25} the match is at 1, so reading starts at 1 + 2 + 3 = 6. Blanks after the colon are
// fine, but one before it means no match. A missing name gives 0, and a raw body makes `std::get`
// throw.
long number_in(const Invocation& call, const std::string& name) {
  const auto& text = std::get<JsonArgs>(call.request.payload).text;
  const auto at = text.find("\"" + name + "\":");
  return at == std::string::npos ? 0
                                 : std::strtol(text.c_str() + at + name.size() + 3, nullptr, 10);
}

// Runs one command by its key. True means the key was known and the call is answered here or will
// be later; false leaves the resolver untouched. It doesn't check which window is calling: that is
// left to the grants set up in `main`.
bool dispatch(Invocation& call) {
  const std::string& key = call.request.key;
  App& app = *call.app;
  if (key == "store") {
    // The gate is asked before the file is opened, so a refused commit leaves no line in the log.
    if (!orbel::core::CommitGate::process().pass()) {
      call.resolver.reject(R"({"code":"NOT_STORED","message":"the commit was refused"})");
      return true;
    }
    const char* run_dir = std::getenv("XDG_RUNTIME_DIR");
    std::ofstream(std::string(run_dir ? run_dir : "/tmp") + "/stored.log", std::ios::app)
        << "stored\n"
        << std::flush;
    // The answer is sent only after the line has been flushed, so a caller that has it can look
    // for the line. With {"bytes": 3} it is "xxx", five characters with the quotes; without a
    // count it is an empty JSON string.
    call.resolver.resolve(
        "\"" + std::string(static_cast<std::size_t>(number_in(call, "bytes")), 'x') + "\"");
    return true;
  }
  if (key == "echo") {
    if (const auto* json = std::get_if<JsonArgs>(&call.request.payload)) {
      call.resolver.resolve(json->text);
    } else {
      // A raw body is answered with its size only, as in {"rawBytes":5} for five bytes.
      const auto& raw = std::get<RawBody>(call.request.payload);
      call.resolver.resolve("{\"rawBytes\":" + std::to_string(raw.bytes.size()) + "}");
    }
    return true;
  }
  if (key == "wait") {
    // A call that takes a while: {"ms": N}.
    std::this_thread::sleep_for(std::chrono::milliseconds(number_in(call, "ms")));
    call.resolver.resolve("\"waited\"");
    return true;
  }
  if (key == "whoami") {
    call.resolver.resolve(json_quote(call.window->label()));
    return true;
  }
  if (key == "main_only") {
    call.resolver.resolve("true");
    return true;
  }
  if (key == "fail") {
    call.resolver.reject(R"({"code":"TEST_FAILED","message":"失败"})");
    return true;
  }
  if (key == "emit") {
    // The payload's text is passed on as it came, so it must be JSON arguments; a raw body would
    // throw here.
    auto done = app.events().emit("test-event", std::get<JsonArgs>(call.request.payload).text);
    done ? call.resolver.resolve("null") : call.resolver.reject(done.error());
    return true;
  }
  if (key == "pick_file") {
    // Dialogs block: ask from the blocking pool and answer from there.
    auto shared = std::make_shared<InvokeResolver>(std::move(call.resolver));
    // The resolver now belongs to the shared pointer, as the job may answer after this function
    // has returned; `call.resolver` must not be used from here on. The plugin is held by plain
    // pointer and has to outlive the job.
    auto* dialogs = app.plugin<DialogPlugin>();
    (void)app.runtime().spawn_blocking([shared, dialogs] {
      DialogRequest r;
      r.title = "Pick";
      r.window_label = "main";
      r.filters = {{"images", {"png"}}};
      const DialogAnswer a = dialogs->open_file(r);
      // Cancelling is a normal answer, null, and not a rejection.
      shared->resolve(a.kind == DialogAnswer::Kind::Cancelled ? "null" : json_quote(a.value));
    });
    // Handled, though the answer may still be pending.
    return true;
  }
  return false;
}

}  // namespace

// Reads the options, blocks the signals, describes the app, then builds and runs it. The exit code
// is 1 when building fails, 101 when `run` fails, and otherwise the code the app ended with.
int main(int argc, char** argv) {
  IpcSocketOptions ipc;
  bool create_quick_capture = true;
  // This flag takes no value, so it has a loop of its own that also looks at the last argument,
  // which the next loop never treats as a flag.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--no-quick-capture") create_quick_capture = false;
  }
  // Each argument is tried as a flag with its neighbour as the value. For "--max-body 4096" the
  // first step sets the limit and the next, on "4096", matches nothing. A value that isn't a
  // number reads as 0, and unknown arguments are ignored.
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string flag = argv[i];
    const unsigned long long value = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--max-body") ipc.max_body = value;
    if (flag == "--idle-timeout") ipc.idle_timeout = std::chrono::seconds(value);
    if (flag == "--connection-limit") ipc.connection_limit = static_cast<unsigned>(value);
    if (flag == "--exit-grace") ipc.exit_grace = std::chrono::milliseconds(value);
    if (flag == "--answer-grace") ipc.answer_grace = std::chrono::milliseconds(value);
  }
  (void)orbel::testing::install_commit_hold_from_environment();
  // `sigwait` needs these signals blocked, and threads inherit the mask of the thread that starts
  // them. Blocking must therefore come before the app starts threads, or a signal could reach one
  // with the default action and kill the process.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Context context;
  context.identifier = "com.kez.orbel";
  context.version = "0.0.1";
  WindowConfig main_window;
  main_window.label = "main";
  main_window.visible = false;
  WindowConfig quick;
  quick.label = "quick-capture";
  quick.url = "index.html?window=quick-capture";
  quick.visible = false;
  quick.create = create_quick_capture;
  context.windows = {main_window, quick};
  context.content_security_policy = "default-src 'self'";
  context.assets = std::make_shared<OnePageAssets>();
  // "not_dispatched" is granted on purpose although `dispatch` doesn't know it, so a call can pass
  // the access check and still find no command.
  for (const char* key :
       {"echo", "wait", "store", "whoami", "main_only", "fail", "emit", "pick_file",
        "not_dispatched", "plugin:process|exit", "plugin:event|listen"}) {
    context.access.allow(key, local_window_grant("main"));
  }
  // The second window gets these two commands only; "main_only" in particular stays with the main
  // window.
  context.access.allow("echo", local_window_grant("quick-capture"));
  context.access.allow("whoami", local_window_grant("quick-capture"));

  const char* run_dir = std::getenv("XDG_RUNTIME_DIR");
  const std::string log_path = std::string(run_dir ? run_dir : "/tmp") + "/handover.log";

  Builder builder;
  // The callback gets the later start's arguments and directory. From /tmp with a and b it logs
  // "/tmp|a|b", then emits the same line as an event. The log path is captured by value, so the
  // callback owns its copy.
  builder.plugin(std::make_unique<SingleInstancePlugin>(
      [log_path](App& app, std::vector<std::string> args, std::string cwd) {
        std::string line = cwd;
        for (const auto& a : args) line += "|" + a;
        std::ofstream(log_path, std::ios::app) << line << "\n";
        (void)app.events().emit("second-instance", json_quote(line));
      }));
  builder.plugin(std::make_unique<DialogPlugin>());
  builder.plugin(std::make_unique<ProcessPlugin>());
  builder.plugin(std::make_unique<GlobalShortcutPlugin>([](App& app, const Accelerator& a,
                                                           ShortcutState s) {
    (void)app.events().emit(
        "shortcut", json_quote(a.to_string() + (s == ShortcutState::Pressed ? " down" : " up")));
  }));
  // Returning an error here reports set-up as failed, so an app that can't get its shortcut
  // doesn't go on without it.
  builder.setup([](App& app) -> std::expected<void, std::string> {
    auto* shortcuts = app.plugin<GlobalShortcutPlugin>();
    if (auto r = shortcuts->register_shortcut(*parse_accelerator("CommandOrControl+Shift+Space"));
        !r) {
      return std::unexpected(r.error().message);
    }
    return {};
  });
  // Both windows are configured hidden and are shown once their page has finished loading.
  builder.on_page_load([](Window& w, const PageLoadEvent& e) {
    if (e.kind == PageLoadKind::Finished) {
      (void)w.show();
    }
  });
  builder.invoke_handler(&dispatch);
  builder.ipc_socket(ipc);
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "test app: %s\n", app.error().message.c_str());
    return 1;
  }
  App* running = app->get();
  // Turns the first SIGTERM or SIGINT into an ordinary exit with code 0, outside any signal
  // handler and its limits. The thread is detached because it would wait forever if the app ended
  // another way. It takes one signal only; later ones stay blocked.
  std::thread([signals, running] {
    int sig = 0;
    sigwait(&signals, &sig);
    running->exit(0);
  }).detach();
  auto code = (*app)->run();
  if (!code) {
    std::fprintf(stderr, "test app: %s\n", code.error().message.c_str());
    return 101;
  }
  return *code;
}
