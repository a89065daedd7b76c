#pragma once
// A workspace for the document command tests: an in-memory database (or one on a file) behind a
// real AppState, whose source root is a fresh directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "command/app_state.hpp"
#include "documents/document_commands_internal.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "shared/commands_test_support.hpp"

namespace orbel::desktop::documents::testing {

// The clock the databases of these tests are opened with.
inline const core::SystemClock kTestClock{};

class TestWorkspace {
 public:
  // On a file, searches run on connections of their own beside the repository's.
  explicit TestWorkspace(bool on_file = false) {
    std::filesystem::create_directory(sources());
    auto repository =
        on_file ? storage::open_workspace_database(dir_.path() + "/workspace.sqlite3", true,
                                                   kTestClock)
                : storage::open_memory_database(kTestClock);
    EXPECT_TRUE(repository.has_value());
    state_ = std::make_unique<commands::AppState>(
        commands::AppStateParts{std::move(*repository), sources()});
  }

  commands::AppState& state() { return *state_; }
  std::string sources() const { return dir_.path() + "/sources"; }
  const std::string& root() const { return dir_.path(); }

  // Runs `fn` on the repository under its lock.
  template <class Fn>
  auto with_repository(Fn&& fn) {
    auto guard = state_->document_repository.lock();
    EXPECT_TRUE(guard.has_value());
    return fn(**guard);
  }

  // Runs one SQL statement on the database; fails the test when it fails.
  void exec(const std::string& sql) {
    with_repository([&](storage::DocumentRepository& repository) {
      auto done = repository.connection().exec(sql);
      EXPECT_TRUE(done.has_value()) << sql << ": " << (done ? "" : done.error().to_string());
      return 0;
    });
  }

  std::string workspace_id() {
    return with_repository(
        [](storage::DocumentRepository& repository) { return repository.default_workspace_id(); });
  }

  // A new document titled `title`; fails the test when it cannot be made.
  core::Document new_document(const std::string& title = "Doc") {
    auto document = create_document(state(), title, std::nullopt);
    EXPECT_TRUE(document.has_value()) << (document ? "" : document.error().message);
    return document ? *document : core::Document{};
  }

 private:
  desktop::testing::TempDir dir_;
  std::unique_ptr<commands::AppState> state_;
};

// The code of a failed command, or "ok".
template <class T>
std::string code_of(const CommandResult<T>& result) {
  return result ? std::string("ok") : std::string(result.error().code);
}

}  // namespace orbel::desktop::documents::testing
