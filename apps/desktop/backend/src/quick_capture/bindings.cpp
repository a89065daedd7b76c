/*
 * Each function unpacks one call, runs the matching quick-capture command and passes its result to
 * `call.answer`. Where a binding fetches states or arguments, `failed()` is tested before any of
 * them is dereferenced, so a failed fetch ends the binding before the command runs. Which window
 * may call a command is decided in the command, from the window or label given to it here.
 */
#include "quick_capture/bindings.hpp"

#include <utility>

#include "command/app_state.hpp"
#include "quick_capture/capture_internal.hpp"
#include "quick_capture/window.hpp"
#include "workspace_profiles/active_profile.hpp"

namespace orbel::desktop::quick_capture {

using commands::CommandCall;

void bind_save_quick_capture(CommandCall& call) {
  auto* state = call.state<commands::AppState>("state");
  auto* runtime = call.state<QuickCaptureRuntimeState>("captureState");
  auto* profiles = call.state<workspace_profiles::ActiveProfileState>("state");
  auto capture_id = call.text("captureId");
  auto kind = call.value<QuickCaptureKind>("kind");
  auto content = call.text("content");
  auto captured_at = call.text("capturedAt");
  auto source_application = call.optional_text("sourceApplication");
  if (call.failed()) return;
  const CaptureContext context{call.window(), call.app(), *state, *profiles, *runtime};
  const QuickCaptureRequest request{std::move(*capture_id), *kind, std::move(*content),
                                    std::move(*captured_at), std::move(*source_application)};
  auto saved = save_quick_capture(context, request);
  // The answer must come before the document is moved out below; after the move `saved` no longer
  // holds a usable document to answer with.
  call.answer(saved);
  // The answered Inbox is the repository's copy for the next capture.
  if (saved) commands::give_back_answered_document(*state, std::move(saved->document));
}

void bind_quick_capture_status(CommandCall& call) {
  auto* runtime = call.state<QuickCaptureRuntimeState>("state");
  if (call.failed()) return;
  call.answer(quick_capture_status(call.window().label(), *runtime));
}

void bind_peek_quick_capture_update(CommandCall& call) {
  auto* runtime = call.state<QuickCaptureRuntimeState>("state");
  if (call.failed()) return;
  call.answer(peek_quick_capture_update(call.window().label(), *runtime));
}

void bind_ack_quick_capture_update(CommandCall& call) {
  auto* runtime = call.state<QuickCaptureRuntimeState>("state");
  auto document_id = call.text("documentId");
  // Read as signed, so a negative number reaches the command, which treats it as matching no
  // update and answers false.
  auto document_revision = call.i64("documentRevision");
  if (call.failed()) return;
  call.answer(
      ack_quick_capture_update(call.window().label(), *runtime, *document_id, *document_revision));
}

void bind_open_quick_capture(CommandCall& call) {
  // No state is fetched here, nor for focus, preload and renderer-ready: those commands look up
  // the managed states from the app themselves and answer with an error when one is absent.
  call.answer(open_quick_capture(call.window().label(), call.app()));
}

void bind_focus_quick_capture(CommandCall& call) {
  call.answer(focus_quick_capture(call.window().label(), call.app()));
}

void bind_preload_quick_capture(CommandCall& call) {
  call.answer(preload_quick_capture(call.window().label(), call.app()));
}

void bind_dismiss_quick_capture(CommandCall& call) {
  auto* runtime = call.state<QuickCaptureRuntimeState>("state");
  // True hides the window but leaves the session open for a later return.
  auto preserve_session = call.boolean("preserveSession");
  if (call.failed()) return;
  call.answer(dismiss_quick_capture(call.window(), *runtime, *preserve_session));
}

void bind_quick_capture_renderer_ready(CommandCall& call) {
  call.answer(quick_capture_renderer_ready(call.window(), call.app()));
}

}  // namespace orbel::desktop::quick_capture
