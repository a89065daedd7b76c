// The application's command table, and the bindings of this build's commands as the shell
// reaches them through it.

#include "app/command_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "orbel/core/json/json_reader.hpp"
#include "shared/commands_test_support.hpp"

namespace orbel::desktop::app {
namespace {

using commands::CommandEntry;
using commands::CommandKind;
using commands::find_command;
using testing::recorded_diagnostics;
using testing::RunningTestApp;

shell::InvokeRequest request(std::string key, std::string label, std::string args = "{}") {
  shell::InvokeRequest r;
  r.key = std::move(key);
  r.window_label = label;
  r.webview_label = std::move(label);
  r.payload = shell::JsonArgs{std::move(args), {}};
  return r;
}

shell::InvokeAnswer invoke(shell::App& app, shell::InvokeRequest r) {
  auto answer = app.invoke(std::move(r));
  if (answer.wait_for(testing::kWait) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return {};
  }
  return answer.get();
}

core::JsonObject error_object(const shell::InvokeAnswer& answer) {
  EXPECT_FALSE(answer.ok());
  auto value = core::parse_json(answer.json);
  EXPECT_TRUE(value && value->is_object()) << answer.json;
  return value && value->is_object() ? value->as_object() : core::JsonObject{};
}

TEST(CommandTable, HoldsEveryCommandOnceSortedWithItsKind) {
  const auto table = command_table();
  EXPECT_EQ(table.size(), 134u);
  EXPECT_TRUE(
      std::is_sorted(table.begin(), table.end(),
                     [](const CommandEntry& a, const CommandEntry& b) { return a.name < b.name; }));
  std::set<std::string_view> names;
  for (const auto& entry : table) names.insert(entry.name);
  EXPECT_EQ(names.size(), 134u);
  const auto kind_of = [&](std::string_view name) {
    const CommandEntry* entry = find_command(table, name);
    EXPECT_NE(entry, nullptr) << name;
    return entry != nullptr ? entry->kind : CommandKind::Sync;
  };
  EXPECT_EQ(kind_of("get_document"), CommandKind::Sync);
  EXPECT_EQ(kind_of("export_document"), CommandKind::Async);
  EXPECT_EQ(kind_of("start_document_task"), CommandKind::Async);
  EXPECT_EQ(std::count_if(table.begin(), table.end(),
                          [](const CommandEntry& e) { return e.kind == CommandKind::Sync; }),
            92);
  // The diagnostics and start-up bindings (the modules' own tests reach theirs).
  for (std::string_view name :
       {"main_startup_shell_ready", "get_client_debug_settings", "set_client_debug_enabled",
        "notify_diagnostics_network_available", "record_renderer_diagnostic",
        "take_last_crash_diagnostic", "acknowledge_last_crash_diagnostic"}) {
    const CommandEntry* entry = find_command(table, name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_NE(entry->binding, nullptr) << name;
  }
}

TEST(CommandTable, NamesMatchExactly) {
  const auto table = command_table();
  EXPECT_NE(find_command(table, "get_task"), nullptr);
  for (std::string_view name : {"Get_task", "get_tasks", "get_task ", "get_tas", "", "get-task"}) {
    EXPECT_EQ(find_command(table, name), nullptr) << '"' << name << '"';
  }
  EXPECT_NE(find_command(table, "accept_external_agent_proposal"), nullptr);
  EXPECT_NE(find_command(table, "verify_murlo_phone_verification"), nullptr);
}

TEST(CommandTable, AnUnknownNameIsAnsweredAsNotFound) {
  RunningTestApp running;
  for (std::string key : {"no_such", "Get_Document_Share", "get_document_share "}) {
    const auto answer = invoke(running.app(), request(key, "main"));
    EXPECT_EQ(answer.shell_error, shell::ShellError::Kind::CommandNotFound) << key;
    EXPECT_EQ(answer.json, "\"Command " + key + " not found\"");
  }
}

TEST(ClientDebugBindings, OtherWindowsAreRefusedAndArgumentsComeFirst) {
  RunningTestApp running;
  ASSERT_TRUE(running.app().build_window(*running.app().window_config("quick-capture")));
  shell::WindowConfig export_window;
  export_window.label = "document-export-op1";
  ASSERT_TRUE(running.app().build_window(export_window));

  for (std::string label : {"quick-capture", "document-export-op1"}) {
    for (auto [key, args] : {std::pair{"get_client_debug_settings", "{}"},
                             std::pair{"set_client_debug_enabled", R"({"enabled":true})"}}) {
      SCOPED_TRACE(label + " " + key);
      shell::InvokeAnswer answer;
      const auto events =
          recorded_diagnostics([&] { answer = invoke(running.app(), request(key, label, args)); });
      EXPECT_TRUE(events.empty());
      const auto error = error_object(answer);
      EXPECT_EQ(error.find("code")->as_string(), "CLIENT_DEBUG_FORBIDDEN");
      EXPECT_EQ(error.find("message")->as_string(), "当前窗口不能修改调试设置");
      EXPECT_FALSE(error.contains("diagnosticId"));
    }
  }
  // A badly typed argument is refused before the window is looked at.
  for (const char* args : {R"({})", R"({"enabled":"true"})", R"({"enabled":1})"}) {
    const auto answer =
        invoke(running.app(), request("set_client_debug_enabled", "quick-capture", args));
    EXPECT_EQ(answer.shell_error, shell::ShellError::Kind::InvalidArgument) << args;
  }
}

TEST(ClientDebugBindings, BeforeTheSettingsAreReadTheyAreUnavailableWithADiagnostic) {
  // No test in this program installs the process's client debug state.
  RunningTestApp running;
  shell::InvokeAnswer answer;
  const auto events = recorded_diagnostics(
      [&] { answer = invoke(running.app(), request("get_client_debug_settings", "main")); });
  const auto error = error_object(answer);
  EXPECT_EQ(error.find("code")->as_string(), "CLIENT_DEBUG_UNAVAILABLE");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].category, "client_debug");
  EXPECT_EQ(events[0].event_code, "runtime_unavailable");
  EXPECT_EQ(error.find("diagnosticId")->as_string(), events[0].diagnostic_id);
  EXPECT_EQ(error.find("message")->as_string(),
            "客户端调试设置尚未就绪（诊断编号：" + events[0].diagnostic_id + "）");
}

TEST(DiagnosticsBindings, AnswerWithoutAStore) {
  RunningTestApp running;
  auto& app = running.app();

  auto answer = invoke(app, request("notify_diagnostics_network_available", "main"));
  EXPECT_TRUE(answer.ok());
  EXPECT_EQ(answer.json, "null");

  answer = invoke(app, request("take_last_crash_diagnostic", "main"));
  EXPECT_TRUE(answer.ok());
  EXPECT_EQ(answer.json, "null");

  answer = invoke(app, request("acknowledge_last_crash_diagnostic", "main",
                               R"({"diagnosticId":"0190a4c2-0000-7000-8000-000000000000"})"));
  auto error = error_object(answer);
  EXPECT_EQ(error.find("code")->as_string(), "CLIENT_DIAGNOSTIC_ACK_FAILED");
  EXPECT_EQ(error.find("message")->as_string(), "客户端崩溃诊断确认失败");
  EXPECT_FALSE(error.contains("diagnosticId"));

  answer = invoke(app, request("record_renderer_diagnostic", "main",
                               R"({"eventCode":"window_error","faultFingerprint":"sha256:12"})"));
  error = error_object(answer);
  EXPECT_EQ(error.find("code")->as_string(), "CLIENT_DIAGNOSTIC_INVALID");
  EXPECT_FALSE(error.contains("diagnosticId"));

  const std::string fingerprint = "sha256:" + std::string(64, 'a');
  std::vector<diagnostics::DiagnosticEvent> events;
  events = recorded_diagnostics([&] {
    answer = invoke(app, request("record_renderer_diagnostic", "main",
                                 R"({"eventCode":"react_render_error","faultFingerprint":")" +
                                     fingerprint + "\"}"));
  });
  ASSERT_TRUE(answer.ok()) << answer.json;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(answer.json, "\"" + events[0].diagnostic_id + "\"");
  EXPECT_EQ(events[0].fault_fingerprint, fingerprint);

  answer = invoke(app, request("record_renderer_diagnostic", "main", R"({"eventCode":"x"})"));
  EXPECT_EQ(answer.shell_error, shell::ShellError::Kind::InvalidArgument);
}

}  // namespace
}  // namespace orbel::desktop::app
