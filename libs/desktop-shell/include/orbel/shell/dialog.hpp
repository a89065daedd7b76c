#pragma once
// Native dialogs, headless. A `DialogProvider` answers each dialog with a path, a URL or a cancel:
// tests script the answers; over the IPC socket a client gives them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/shell/plugin.hpp"

namespace orbel::shell {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct DialogRequest {
  enum class Kind { OpenFile, SaveFile };
  Kind kind = Kind::OpenFile;
  std::string title;
  std::vector<DialogFilter> filters;
  std::string default_path;  // the suggested file name or directory
  std::string window_label;  // the parent window, "" for none
};

struct DialogAnswer {
  enum class Kind { Path, Url, Cancelled };
  Kind kind = Kind::Cancelled;
  std::string value;

  static DialogAnswer path(std::string p) { return {Kind::Path, std::move(p)}; }
  static DialogAnswer url(std::string u) { return {Kind::Url, std::move(u)}; }
  static DialogAnswer cancelled() { return {}; }
};

class DialogProvider {
 public:
  virtual ~DialogProvider() = default;
  // Blocks until the dialog is answered. Never called on the event-loop thread by the shell.
  virtual DialogAnswer ask(const DialogRequest& request) = 0;
};

// Answers from a script, in order; cancels when the script is empty. Records every request.
class ScriptedDialogProvider : public DialogProvider {
 public:
  void push(DialogAnswer answer);
  DialogAnswer ask(const DialogRequest& request) override;
  std::vector<DialogRequest> requests() const;

 private:
  mutable std::mutex mutex_;
  std::deque<DialogAnswer> script_;
  std::vector<DialogRequest> requests_;
};

// Waits for a client to answer. One dialog is open at a time; later ones wait their turn. The
// `opened` callback (set by the shell) tells the client that a dialog waits.
class ClientDialogProvider : public DialogProvider {
 public:
  struct Pending {
    std::uint64_t id;
    DialogRequest request;
  };

  DialogAnswer ask(const DialogRequest& request) override;

  // The dialog that waits for an answer, if any. With `window`, only a dialog of that window (or
  // of none): a dialog belongs to the window that opened it.
  std::optional<Pending> pending(std::optional<std::string_view> window = std::nullopt) const;
  // Answers the open dialog; false when none is open, `id` is not its id (0: whichever is open)
  // or, with `window`, the dialog belongs to another window.
  bool answer(std::uint64_t id, DialogAnswer answer,
              std::optional<std::string_view> window = std::nullopt);
  // Cancels the open dialog and every later one (the application ends).
  void close();

  void set_opened_callback(std::function<void(const Pending&)> callback);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Pending> open_;
  std::optional<DialogAnswer> answer_;
  std::uint64_t next_id_ = 1;
  bool closed_ = false;
  std::function<void(const Pending&)> opened_;
};

// The "dialog" plugin. Without a provider it asks the client over the IPC socket.
class DialogPlugin : public Plugin {
 public:
  explicit DialogPlugin(std::shared_ptr<DialogProvider> provider = nullptr);

  std::string_view name() const override { return "dialog"; }
  void on_exit(App&) override;

  // Blocking; must not be called on the event-loop thread.
  DialogAnswer open_file(DialogRequest request);
  DialogAnswer save_file(DialogRequest request);

  DialogProvider& provider() { return *provider_; }

 private:
  std::shared_ptr<DialogProvider> provider_;
};

}  // namespace orbel::shell
