#pragma once
// A headless application with a workspace for quick capture: the running test app with
// AppState, the active profile and the quick-capture runtime managed as set-up makes them, and
// calls through the shell as a window's page makes them.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "command/app_state.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/shell/shortcut.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "quick_capture/runtime.hpp"
#include "quick_capture/window.hpp"
#include "shared/commands_test_support.hpp"
#include "workspace_profiles/active_profile.hpp"

namespace orbel::desktop::testing {

inline const core::SystemClock kCaptureClock{};

struct CaptureAppOptions {
  bool refuse_shortcut = false;
};

class CaptureApp {
 public:
  explicit CaptureApp(CaptureAppOptions options = {}) {
    const std::string profile = dir_.path() + "/profiles/guest";
    std::filesystem::create_directories(profile);
    auto repository =
        storage::open_workspace_database(profile + "/workspace.sqlite3", false, kCaptureClock);
    if (!repository) {
      ADD_FAILURE() << "the workspace database did not open";
      std::abort();
    }
    shell::App& a = app();
    a.manage<commands::AppState>(
        commands::AppStateParts{std::move(*repository), profile + "/sources"});
    guest_ = workspace_profiles::WorkspaceProfile{
        "guest-1", profile, profile + "/workspace.sqlite3", profile + "/sources", std::nullopt};
    a.manage<workspace_profiles::ActiveProfileState>(workspace_profiles::ProfileStore{}, guest_);
    if (options.refuse_shortcut)
      a.plugin<shell::GlobalShortcutPlugin>()->refuse_registrations(true);
    quick_capture::register_quick_capture_shortcut(a);
  }

  shell::App& app() { return running_.app(); }
  quick_capture::QuickCaptureRuntimeState& runtime() {
    return *app().try_state<quick_capture::QuickCaptureRuntimeState>();
  }
  commands::AppState& state() { return *app().try_state<commands::AppState>(); }
  const workspace_profiles::WorkspaceProfile& guest() const { return guest_; }

  // Makes `profile` the active one (as a profile switch would, minus the database).
  void activate(const workspace_profiles::WorkspaceProfile& profile) {
    auto guard = app().try_state<workspace_profiles::ActiveProfileState>()->active_profile.lock();
    ASSERT_TRUE(guard);
    **guard = profile;
  }

  std::shared_ptr<shell::Window> quick_window() { return app().get_window("quick-capture"); }
  std::shared_ptr<shell::Window> main_window() { return app().get_window("main"); }

  quick_capture::QuickCaptureWindowFlags flags() {
    return *runtime().window.lock_ignoring_poison();
  }
  bool session_active() { return runtime().session.lock_ignoring_poison()->active; }

  // A call of `key` from the window `label`, through the shell and the command table.
  shell::InvokeAnswer call(std::string key, std::string args = "{}", std::string label = "main") {
    shell::InvokeRequest request;
    request.key = std::move(key);
    request.window_label = label;
    request.webview_label = std::move(label);
    request.payload = shell::JsonArgs{std::move(args), {}};
    auto answer = app().invoke(std::move(request));
    if (answer.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return answer.get();
  }

  // The error code of a refused call, or "" for an answer.
  std::string code_of(const shell::InvokeAnswer& answer) {
    if (answer.ok()) return "";
    auto value = core::parse_json(answer.json);
    if (!value || !value->is_object() || !value->as_object().find("code")) return answer.json;
    return value->as_object().find("code")->as_string();
  }

 private:
  TempDir dir_;
  RunningTestApp running_;
  workspace_profiles::WorkspaceProfile guest_;
};

}  // namespace orbel::desktop::testing
