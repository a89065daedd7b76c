/*
 * Passes file dialog requests from DialogPlugin to a provider that produces the answer. The
 * scripted provider replays queued answers and records requests. The client provider blocks the
 * asking thread until another thread calls answer or close, and a mutex and one condition variable
 * guard its single open dialog.
 */
#include "orbel/shell/dialog.hpp"

#include "orbel/core/base/panic.hpp"

namespace orbel::shell {

void ScriptedDialogProvider::push(DialogAnswer answer) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(answer));
}

DialogAnswer ScriptedDialogProvider::ask(const DialogRequest& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  // An exhausted script counts as a dismissed dialog, so ask never blocks here.
  if (script_.empty()) return DialogAnswer::cancelled();
  DialogAnswer answer = std::move(script_.front());
  script_.pop_front();
  return answer;
}

std::vector<DialogRequest> ScriptedDialogProvider::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

DialogAnswer ClientDialogProvider::ask(const DialogRequest& request) {
  std::unique_lock lock(mutex_);
  // One dialog is open at a time; further askers queue here until the slot is free or the provider
  // closes.
  changed_.wait(lock, [&] { return closed_ || !open_; });
  if (closed_) return DialogAnswer::cancelled();
  open_ = Pending{next_id_++, request};
  answer_.reset();
  const Pending opened = *open_;
  auto callback = opened_;
  // The callback runs unlocked because it may call pending or answer, which take the same mutex.
  lock.unlock();
  if (callback) callback(opened);
  lock.lock();
  changed_.wait(lock, [&] { return closed_ || answer_.has_value(); });
  // An answer that arrived before close still wins over cancellation.
  DialogAnswer answer = answer_ ? std::move(*answer_) : DialogAnswer::cancelled();
  answer_.reset();
  open_.reset();
  // Wakes askers waiting for the slot just freed.
  changed_.notify_all();
  return answer;
}

namespace {

// No window given matches any request, and a request with an empty label belongs to every window.
bool belongs_to(const DialogRequest& request, std::optional<std::string_view> window) {
  return !window || request.window_label.empty() || request.window_label == *window;
}

}  // namespace

std::optional<ClientDialogProvider::Pending> ClientDialogProvider::pending(
    std::optional<std::string_view> window) const {
  std::lock_guard lock(mutex_);
  if (answer_) return std::nullopt;  // answered, about to close
  if (open_ && !belongs_to(open_->request, window)) return std::nullopt;
  return open_;
}

bool ClientDialogProvider::answer(std::uint64_t id, DialogAnswer answer,
                                  std::optional<std::string_view> window) {
  std::lock_guard lock(mutex_);
  // Id 0 means whichever dialog is open. A second answer is refused until the asker has collected
  // the first.
  if (!open_ || answer_ || (id != 0 && id != open_->id)) return false;
  if (!belongs_to(open_->request, window)) return false;
  answer_ = std::move(answer);
  changed_.notify_all();
  return true;
}

void ClientDialogProvider::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

void ClientDialogProvider::set_opened_callback(std::function<void(const Pending&)> callback) {
  std::lock_guard lock(mutex_);
  opened_ = std::move(callback);
}

DialogPlugin::DialogPlugin(std::shared_ptr<DialogProvider> provider)
    : provider_(provider ? std::move(provider) : std::make_shared<ClientDialogProvider>()) {}

void DialogPlugin::on_exit(App&) {
  // Releases threads still blocked in ask, which would otherwise wait for an answer during exit.
  if (auto* client = dynamic_cast<ClientDialogProvider*>(provider_.get())) client->close();
}

DialogAnswer DialogPlugin::open_file(DialogRequest request) {
  request.kind = DialogRequest::Kind::OpenFile;
  return provider_->ask(request);
}

DialogAnswer DialogPlugin::save_file(DialogRequest request) {
  request.kind = DialogRequest::Kind::SaveFile;
  return provider_->ask(request);
}

}  // namespace orbel::shell
