// The shell's own commands ("plugin:{group}|{command}"): event listening, process control, the
// updater and the calling window's few operations. They act on the calling window only.

#include <fmt/format.h>

#include "app_internal.hpp"
#include "json_bridge.hpp"
#include "orbel/shell/process.hpp"
#include "orbel/shell/updater.hpp"

namespace orbel::shell::detail {
namespace {

// For operations without a result: success is the JSON text `null`, failure the error itself.
void answer_void(InvokeResolver& resolver, const std::expected<void, ShellError>& done) {
  if (done) {
    resolver.resolve("null");
  } else {
    resolver.reject(done.error());
  }
}

// The placeholders carry no quotes of their own because json_quote supplies them along with the
// escaping.
std::string update_json(const UpdateInfo& u) {
  return fmt::format(R"({{"version":{},"notes":{},"pubDate":{},"url":{},"signature":{}}})",
                     json_quote(u.version), json_quote(u.notes), json_quote(u.pub_date),
                     json_quote(u.url), json_quote(u.signature));
}

}  // namespace

// Compares the command with each known name in turn, and each branch settles the resolver and
// returns, so a call gets one answer. A new branch has to do the same, or control runs on to the
// rejection at the end.
void handle_shell_command(App& app, Invocation& call) {
  const std::string& key = call.request.key;
  InvokeResolver& resolver = call.resolver;
  // Static because ArgsView keeps only a reference. A payload that isn't a JSON object reads as
  // one without arguments: commands that need one reject it, the others go ahead.
  static const orbel::core::JsonObject kNoArgs;
  const JsonArgs* json = std::get_if<JsonArgs>(&call.request.payload);
  const ArgsView view(json != nullptr && json->value.is_object() ? json->value.as_object()
                                                                 : kNoArgs);
  const ArgsView* args = &view;
  // "plugin:event|listen" becomes "event|listen". The caller must pass only keys with this prefix,
  // since it is cut by length and not compared.
  const std::string_view command = std::string_view(key).substr(std::string_view("plugin:").size());
  Window& window = *call.window;

  if (command == "event|listen") {
    auto event = args->string("event");
    if (!event || !valid_event_name(*event)) {
      resolver.reject(invalid_argument(key, "event", "expected an event name"));
      return;
    }
    // The front end's handler lives on its side; here the listener only marks the interest.
    const ListenerId id =
        app.events().listen(window.label(), *event, [](const std::string&, const std::string&) {});
    // The front end gets the id as a JSON number and hands it back as `eventId` to stop listening.
    resolver.resolve(std::to_string(id));
    return;
  }
  if (command == "event|unlisten") {
    auto id = args->integer("eventId");
    // Tested before the cast, so that a negative number can't turn into some other listener's id.
    if (!id || *id < 0) {
      resolver.reject(invalid_argument(key, "eventId", "expected a listener id"));
      return;
    }
    app.events().unlisten(static_cast<ListenerId>(*id));
    resolver.resolve("null");
    return;
  }
  if (command == "process|exit" || command == "process|restart") {
    // Without the plugin the command is answered like an unknown one, so an app offers process
    // control only by registering it. The updater commands follow the same rule.
    if (app.plugin<ProcessPlugin>() == nullptr) {
      resolver.reject(command_not_found(key));
      return;
    }
    // Answered first, because the exit or restart may leave no time for it afterwards. A missing
    // or non-numeric `code` exits with 0.
    resolver.resolve("null");
    if (command == "process|exit") {
      app.exit(static_cast<int>(args->integer("code").value_or(0)));
    } else {
      app.restart();
    }
    return;
  }
  if (command.starts_with("updater|")) {
    auto* updater = app.plugin<UpdaterPlugin>();
    if (updater == nullptr) {
      resolver.reject(command_not_found(key));
      return;
    }
    if (command == "updater|install") {
      answer_void(resolver, updater->install(UpdateInfo{}));
      return;
    }
    // The result has two layers: the outer one holds an error if the check failed, the inner one
    // is empty if there is no update. These commands check afresh and don't rely on an earlier
    // `check` call.
    auto update = updater->check();
    if (!update) {
      resolver.reject(update.error());
      return;
    }
    if (command == "updater|check") {
      // No update is a normal answer here, `null`, while the download commands below reject it as
      // Unavailable.
      resolver.resolve(*update ? update_json(**update) : "null");
      return;
    }
    if (!*update) {
      resolver.reject(shell_error(ShellError::Kind::Unavailable, "no update is available"));
      return;
    }
    auto package = updater->download(**update);
    if (!package) {
      resolver.reject(package.error());
      return;
    }
    if (command == "updater|download") {
      // The front end learns only that the download succeeded; the package isn't sent to it.
      resolver.resolve("null");
    } else if (command == "updater|download_and_install") {
      answer_void(resolver, updater->install(**update));
    } else {
      resolver.reject(command_not_found(key));
    }
    return;
  }
  if (command == "webview|set_webview_zoom") {
    auto value = args->number("value");
    if (!value) {
      resolver.reject(invalid_argument(key, "value", "expected a number"));
      return;
    }
    answer_void(resolver, window.set_zoom(*value));
    return;
  }
  if (command == "window|destroy") {
    answer_void(resolver, window.close());
    return;
  }
  if (command == "window|internal_toggle_maximize") {
    answer_void(resolver, window.toggle_maximize());
    return;
  }
  if (command == "window|set_theme") {
    // `string` alone would treat 5 like a missing value, so other kinds are turned away here.
    // Missing and null both pass and take the fallback below.
    const auto* member = args->find("value");
    if (member != nullptr && !member->is_string() && !member->is_null()) {
      resolver.reject(invalid_argument(key, "value", "expected a theme name or null"));
      return;
    }
    answer_void(resolver, window.set_theme(args->string("value").value_or("")));
    return;
  }
  if (command == "window|start_dragging") {
    answer_void(resolver, window.start_dragging());
    return;
  }
  // Reached by any name not matched above, so a mistyped command still gets an answer.
  resolver.reject(command_not_found(key));
}

}  // namespace orbel::shell::detail
