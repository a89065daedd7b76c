// Paths, the credential store, dialogs and the single-instance hand-over within one process.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "orbel/shell/app.hpp"
#include "orbel/shell/credentials.hpp"
#include "orbel/shell/dialog.hpp"
#include "orbel/shell/file_lock.hpp"
#include "orbel/shell/paths.hpp"
#include "orbel/shell/single_instance.hpp"
#include "support/test_support.hpp"

// POSIX leaves this declaration to the program. It is passed to `posix_spawnp` so that the child
// gets this process's environment.
extern char** environ;

namespace orbel::shell {
namespace {

// Restores one environment variable when it goes out of scope, so a test can change it without
// affecting later ones. An empty `old_` means the variable was not set and is unset again, which
// differs from having been set to an empty string.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // The value is copied at once because a later `setenv` may invalidate the pointer from
    // `getenv`.
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Null unsets the variable.
  void set(const char* value) { value ? ::setenv(name_, value, 1) : ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the guard; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PathsTest, DataAndRuntimeDirectoriesFollowTheXdgVariables) {
  EnvGuard data("XDG_DATA_HOME"), home("HOME"), run("XDG_RUNTIME_DIR");
  data.set("/data/");
  home.set("/home/u");
  run.set("/run/user/1");
  // The trailing slash in "/data/" does not produce a double slash in the result.
  EXPECT_EQ(*app_data_dir("com.example.app"), "/data/com.example.app");
  EXPECT_EQ(*runtime_dir("com.example.app"), "/run/user/1/com.example.app");
  data.set("relative");  // not absolute: ignored
  run.set(nullptr);
  EXPECT_EQ(*app_data_dir("com.example.app"), "/home/u/.local/share/com.example.app");
  // Without a runtime directory variable, the runtime path falls back to the data path, which here
  // comes from `HOME` itself.
  EXPECT_EQ(*runtime_dir("com.example.app"), "/home/u/.local/share/com.example.app");
  home.set(nullptr);
  data.set(nullptr);
  // With neither variable to build on there is no default location, and the call reports an error.
  EXPECT_EQ(app_data_dir("com.example.app").error().kind, ShellError::Kind::Unavailable);
}

TEST(PathsTest, EnsureDirectoryCreatesParentsAndGivesTheLastItsMode) {
  testing::TempDir tmp;
  const std::string dir = tmp.path() + "/a/b/c";
  ASSERT_TRUE(ensure_directory(dir, 0700));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file-type bits that `st_mode` also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(ensure_directory(dir, 0700)) << "an existing directory is fine";
  EXPECT_FALSE(ensure_directory("relative/dir", 0700));
}

TEST(CredentialStoreTest, EveryOperationIsUnavailable) {
  UnavailableCredentialStore store;
  EXPECT_EQ(store.store("svc", "acct", "secret").error().kind, CredentialError::Kind::Unavailable);
  EXPECT_EQ(store.contains("svc", "acct").error().kind, CredentialError::Kind::Unavailable);
  EXPECT_EQ(store.load("svc", "acct").error().kind, CredentialError::Kind::Unavailable);
  EXPECT_EQ(store.remove("svc", "acct").error().kind, CredentialError::Kind::Unavailable);
  EXPECT_FALSE(store.persists());
  // For the platform's store only `persists()` is checked.
  EXPECT_FALSE(platform_credential_store()->persists());
}

TEST(DialogTest, ScriptedAnswersComeInOrderThenCancel) {
  auto scripted = std::make_shared<ScriptedDialogProvider>();
  scripted->push(DialogAnswer::path("/tmp/a.png"));
  scripted->push(DialogAnswer::url("file:///tmp/b.pdf"));
  DialogPlugin plugin(scripted);
  DialogRequest open;
  open.filters = {{"图片", {"png", "jpg", "jpeg"}}};
  EXPECT_EQ(plugin.open_file(open).value, "/tmp/a.png");
  EXPECT_EQ(plugin.save_file({}).kind, DialogAnswer::Kind::Url);
  // Both scripted answers are used up by now, so this call is cancelled instead of waiting.
  EXPECT_EQ(plugin.open_file({}).kind, DialogAnswer::Kind::Cancelled);
  const auto requests = scripted->requests();
  // The call that found no scripted answer is recorded too, which makes three.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].filters[0].extensions.size(), 3u);
  // The caller passed a default request, and the recorded one has the save kind.
  EXPECT_EQ(requests[1].kind, DialogRequest::Kind::SaveFile);
}

TEST(DialogTest, AClientAnswersTheOpenDialog) {
  ClientDialogProvider client;
  // Atomic because the callback may run on the asking thread while the test reads the value on its
  // own.
  std::atomic<std::uint64_t> opened{0};
  client.set_opened_callback([&](const ClientDialogProvider::Pending& p) { opened = p.id; });
  std::promise<DialogAnswer> answer;
  // `ask` blocks until someone answers, so it needs its own thread while the test plays the
  // client.
  std::thread asker([&] { answer.set_value(client.ask({})); });
  ASSERT_TRUE(testing::eventually([&] { return client.pending().has_value(); }));
  const auto id = client.pending()->id;
  EXPECT_EQ(opened, id);
  // A mismatched id is turned down and leaves the dialog pending, so the right id still works on
  // the next line.
  EXPECT_FALSE(client.answer(id + 1, DialogAnswer::path("/x"))) << "wrong dialog";
  EXPECT_TRUE(client.answer(id, DialogAnswer::path("/x")));
  auto future = answer.get_future();
  ASSERT_EQ(future.wait_for(testing::kWait), std::future_status::ready);
  EXPECT_EQ(future.get().value, "/x");
  asker.join();
  client.close();
  // Called on the test's own thread, which would hang here if a closed provider still waited for
  // an answer.
  EXPECT_EQ(client.ask({}).kind, DialogAnswer::Kind::Cancelled) << "closed: cancels at once";
}

// Sets only the directory and leaves the other options at their defaults, so that the socket and
// lock stay inside the test's temporary directory.
SingleInstanceOptions first_options(const std::string& dir) {
  SingleInstanceOptions o;
  o.directory = dir;
  return o;
}

TEST(SingleInstanceTest, ALaterStartHandsOverItsArgumentsAndDirectory) {
  testing::TempDir tmp;
  // Carries the arguments out of the callback, which may run on another thread. A promise can be
  // set only once, so exactly one hand-over is expected.
  std::promise<std::pair<std::vector<std::string>, std::string>> received;
  Context c;
  c.identifier = "com.example.shelltest";
  Builder first;
  first.plugin(std::make_unique<SingleInstancePlugin>(
      [&](App&, std::vector<std::string> args, std::string cwd) {
        received.set_value({std::move(args), std::move(cwd)});
      },
      first_options(tmp.path())));
  auto app = first.build(c);
  ASSERT_TRUE(app) << app.error().message;
  testing::RunningApp running(std::move(*app));
  // The first app must be running before the second start, since its callback is what receives the
  // arguments.
  ASSERT_TRUE(running.ready());

  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() + "/single-instance.sock").c_str(), &st), 0);
  // Only the owner may connect to the socket.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Starts at -1 so that an exit with code 0 can be told apart from no exit at all.
  int exit_code = -1;
  Builder second;
  // Both starts share this process, so the exit step is replaced by one that records the code.
  // `build` then returns an error the test can inspect. The empty last argument checks that the
  // hand-over neither drops nor merges empty strings.
  second.plugin(std::make_unique<SingleInstancePlugin>(
      [](App&, std::vector<std::string>, std::string) { FAIL() << "the later start ran"; },
      SingleInstanceOptions{.directory = tmp.path(),
                            .args = {"/usr/bin/prog", "notes.md", ""},
                            .cwd = "/work/elsewhere",
                            .exit_process = [&](int code) { exit_code = code; },
                            .connect_timeout = std::chrono::seconds(5),
                            .before_listening = []() -> std::expected<void, ShellError> {
                              ADD_FAILURE() << "a start that hands over prepared to listen";
                              return {};
                            }}));
  auto later = second.build(c);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, ShellError::Kind::SecondInstance);
  EXPECT_EQ(exit_code, 0);
  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(testing::kWait), std::future_status::ready);
  const auto [args, cwd] = future.get();
  EXPECT_EQ(args, (std::vector<std::string>{"/usr/bin/prog", "notes.md", ""}));
  EXPECT_EQ(cwd, "/work/elsewhere");
}

TEST(SingleInstanceTest, AStartWhoseStepBeforeListeningFailsNeitherListensNorKeepsTheLock) {
  testing::TempDir tmp;
  Context c;
  c.identifier = "com.example.shelltest";
  // Counts across both starts: 1 after the refused one, 2 after the next.
  int ran = 0;
  auto failing = first_options(tmp.path());
  failing.before_listening = [&]() -> std::expected<void, ShellError> {
    ++ran;
    return std::unexpected(shell_error(ShellError::Kind::Io, "the data directory is in use"));
  };
  Builder refused;
  refused.plugin(std::make_unique<SingleInstancePlugin>(
      [](App&, std::vector<std::string>, std::string) {}, std::move(failing)));
  auto built = refused.build(c);
  ASSERT_FALSE(built);
  // The step's own error comes through `build` with its message unchanged.
  EXPECT_EQ(built.error().message, "the data directory is in use");
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/single-instance.sock"));

  // It held the lock no longer: the next start is the first again and listens.
  auto next_options = first_options(tmp.path());
  next_options.before_listening = [&]() -> std::expected<void, ShellError> {
    ++ran;
    return {};
  };
  Builder next;
  next.plugin(std::make_unique<SingleInstancePlugin>(
      [](App&, std::vector<std::string>, std::string) {}, std::move(next_options)));
  // `refused` is still alive at this point, so the lock must have been released by the failed
  // build and not by the builder's destructor.
  auto app = next.build(c);
  ASSERT_TRUE(app) << app.error().message;
  EXPECT_EQ(ran, 2);
  // The app is built but never run, so the socket already exists once `build` returns.
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/single-instance.sock"));
}

TEST(FileLockTest, OneHolderAtATimeAndNoChildKeepsIt) {
  testing::TempDir tmp;
  const std::string path = tmp.path() + "/data.lock";
  {
    auto held = try_lock_file(path);
    ASSERT_TRUE(held) << held.error().message;
    // The result has two layers: an error means the file could not be used, while an empty value
    // means someone else holds the lock.
    ASSERT_TRUE(held->has_value());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing is written into the file; the lock itself carries the information.
    EXPECT_EQ(st.st_size, 0);
    // Another open of the file, here of this same process, finds it held.
    auto again = try_lock_file(path);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_FALSE(again->has_value());

    // A child started while it is held, still running when it is released, holds nothing.
    pid_t child = -1;
    // Writable arrays, because `argv` takes `char*` and string literals are const.
    char sleep_arg0[] = "sleep";
    char sleep_arg1[] = "5";
    char* argv[] = {sleep_arg0, sleep_arg1, nullptr};
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
    held->reset();
    // Tried before the child is killed, because a descriptor it had inherited would keep the lock
    // only while it lives. The result is checked after the child has been killed and reaped, so a
    // failed assertion does not leave it running.
    auto after = try_lock_file(path);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_TRUE(after->has_value()) << "the child inherited the lock";
  }
  // Released with its holder.
  auto last = try_lock_file(path);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->has_value());
}

TEST(FileLockTest, WhatCannotBeALockFileIsRefusedByName) {
  testing::TempDir tmp;
  const std::string directory = tmp.path() + "/data.lock";
  // A directory with the lock's name cannot be opened as a lock file, and the error has to name
  // the path.
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  auto refused = try_lock_file(directory);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ShellError::Kind::Io);
  EXPECT_NE(refused.error().message.find(directory + " is a directory"), std::string::npos)
      << refused.error().message;

  const std::string missing_parent = tmp.path() + "/gone/data.lock";
  // The parent directory is not created on demand; the system's own error text ends the message.
  auto unopened = try_lock_file(missing_parent);
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error().message,
            "cannot open " + missing_parent + ": No such file or directory");

  // A link in its place is replaced by a file of its own, never followed.
  const std::string target = tmp.path() + "/elsewhere";
  const std::string link = tmp.path() + "/linked.lock";
  // The link dangles, since its target was never created. Opening through it with creation allowed
  // would make the target appear, so its absence below shows that the link was not followed.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto replaced = try_lock_file(link);
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_TRUE(replaced->has_value());
  EXPECT_FALSE(std::filesystem::exists(target));
  // `symlink_status` looks at the path itself, whereas `status` would follow a link and could
  // report a regular file behind it.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(link)));
}

}  // namespace
}  // namespace orbel::shell
