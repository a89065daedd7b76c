/*
 * Saves a quick capture into the repository and answers questions about the shortcut, the session
 * and the last saved update. A save fixes its profile context under the session lock, compares it
 * with the active profile under the transition lock, appends, and only then closes the session and
 * publishes a pending update. The main window peeks at that update and later acknowledges it by
 * document id and revision. The session lock and the pending-update lock are taken in separate
 * scopes, so they are never held together here. The records at the top define the JSON shape of
 * the types that cross to the front end.
 */
#include "quick_capture/capture_internal.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/json/json_record.hpp"
#include "orbel/storage/documents/inbox.hpp"

namespace orbel::core {

using desktop::quick_capture::QuickCaptureKind;
using desktop::quick_capture::QuickCaptureSaveResult;
using desktop::quick_capture::QuickCaptureSaveStatus;
using desktop::quick_capture::QuickCaptureStatus;

namespace {

const JsonEnum<QuickCaptureKind>& kind_enum() {
  static const JsonEnum<QuickCaptureKind> names({"paragraph", "todo"});
  return names;
}

const JsonEnum<QuickCaptureSaveStatus>& status_enum() {
  static const JsonEnum<QuickCaptureSaveStatus> names({"applied", "replayed"});
  return names;
}

const JsonRecord<QuickCaptureSaveResult>& save_result_record() {
  using namespace json;
  using R = QuickCaptureSaveResult;
  // An empty focusBlockId is left out of the JSON, while an empty latestUndoableChangeId is
  // written as null, so that key is present either way.
  static const JsonRecord<R> record{
      "QuickCaptureSaveResult",
      required("document", &R::document),
      required("changeId", &R::change_id),
      optional("focusBlockId", &R::focus_block_id),
      required("status", &R::status),
      optional_null("latestUndoableChangeId", &R::latest_undoable_change_id)};
  return record;
}

const JsonRecord<QuickCaptureStatus>& capture_status_record() {
  using namespace json;
  using R = QuickCaptureStatus;
  static const JsonRecord<R> record{"QuickCaptureStatus", required("shortcut", &R::shortcut),
                                    required("shortcutLabel", &R::shortcut_label),
                                    required("shortcutRegistered", &R::shortcut_registered),
                                    required("sessionActive", &R::session_active)};
  return record;
}

}  // namespace

ORBEL_DEFINE_JSON_CODEC(QuickCaptureKind, kind_enum)
ORBEL_DEFINE_JSON_CODEC(QuickCaptureSaveStatus, status_enum)
ORBEL_DEFINE_JSON_CODEC(QuickCaptureSaveResult, save_result_record)
ORBEL_DEFINE_JSON_CODEC(QuickCaptureStatus, capture_status_record)

}  // namespace orbel::core

namespace orbel::desktop::quick_capture {
namespace {

using commands::command_error;
using commands::CommandError;
using commands::Result;

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kDefaultSourceApplication = "Unknown";

CommandError invalid_capture_id() {
  return command_error(
      "INVALID_QUICK_CAPTURE",
      fmt::format("快速记录 ID 必须非空、不含 NUL，且不超过 {} 个 UTF-8 字节", kMaxCaptureIdBytes));
}

bool valid_capture_id(std::string_view id) {
  // The limit counts bytes, not characters: 42 Chinese characters of three bytes each make 126 and
  // pass, a 43rd makes 129 and is refused. Acknowledging an update applies the same test to its
  // document id.
  return id.size() <= kMaxCaptureIdBytes && !core::is_blank(id) &&
         id.find('\0') == std::string_view::npos;
}

// The block a change set's first operation names, if any.
std::optional<std::string> first_named_block(const core::ChangeSet& change_set) {
  // `front()` on an empty list would be undefined, so a change set without operations yields no
  // block and the result carries no focusBlockId.
  if (change_set.operations.empty()) return std::nullopt;
  return std::visit(
      [](const auto& op) -> std::optional<std::string> {
        using T = std::decay_t<decltype(op)>;
        // These three operations refer to a block by id, whereas an insert carries the whole new
        // block and the id is read from inside it. Any other operation names no block to focus.
        if constexpr (std::is_same_v<T, core::ReplaceBlock> ||
                      std::is_same_v<T, core::DeleteBlock> || std::is_same_v<T, core::MoveBlock>) {
          return op.block_id;
        } else if constexpr (std::is_same_v<T, core::InsertBlock>) {
          return op.block.id;
        } else {
          return std::nullopt;
        }
      },
      change_set.operations.front());
}

// A copy taken under the session lock, so the later steps can go on after that lock is released.
struct SessionContext {
  std::string profile_key;
  std::optional<std::string> source_application;
};

}  // namespace

CommandError quick_capture_forbidden() {
  return command_error("QUICK_CAPTURE_FORBIDDEN", "当前窗口不能执行该快速记录操作");
}

Result<QuickCaptureSaveResult> save_quick_capture(const CaptureContext& context,
                                                  const QuickCaptureRequest& request) {
  if (context.window.label() != kQuickCaptureWindow) {
    return std::unexpected(quick_capture_forbidden());
  }
  // The id and the time are checked before any lock is taken, so malformed input never waits on
  // the session or the repository.
  if (!valid_capture_id(request.capture_id)) return std::unexpected(invalid_capture_id());
  auto captured_at = core::parse_rfc3339(request.captured_at);
  if (!captured_at) {
    return std::unexpected(
        command_error("INVALID_QUICK_CAPTURE", "快速记录的创建时间必须是 RFC 3339 时间"));
  }

  SessionContext session_context;
  {
    auto session = context.runtime.session.lock_ignoring_poison();
    // A retry is looked for before the open session. If "c1" was saved under "guest:p1" and its
    // answer got lost, a second request with "c1" takes "guest:p1" again, even when the session is
    // closed or a new one is open for another profile.
    if (session->last_capture && session->last_capture->capture_id == request.capture_id) {
      session_context = {session->last_capture->profile_key,
                         session->last_capture->source_application};
    } else if (session->active && session->profile_key) {
      // Both conditions are needed, since the key is dereferenced on the next line.
      session_context = {*session->profile_key, session->source_application};
    } else {
      return std::unexpected(
          command_error("QUICK_CAPTURE_SESSION_EXPIRED", "快速记录会话已失效，请重新打开后保存。"));
    }
  }

  std::optional<std::string> given;
  // A name in the request wins over the session's. "  Notes " is recorded as "Notes"; a name of
  // white space only leaves `given` empty, so the session's name is used, and "Unknown" when there
  // is none either.
  if (request.source_application) {
    const std::string_view trimmed = core::trim_white_space(*request.source_application);
    // The application itself is never recorded as the source of a capture.
    if (!trimmed.empty() && !core::ascii_iequals(trimmed, "Kez Orbel") &&
        trimmed != "com.kez.orbel") {
      // Measured after trimming, so surrounding white space does not count towards the limit.
      if (trimmed.size() > kMaxSourceApplicationBytes ||
          trimmed.find('\0') != std::string_view::npos) {
        return std::unexpected(
            command_error("INVALID_QUICK_CAPTURE",
                          fmt::format("来源应用名称不得包含 NUL，且不能超过 {} 个 UTF-8 字节",
                                      kMaxSourceApplicationBytes)));
      }
      given = std::string(trimmed);
    }
  }
  const std::string source_application =
      given ? *given
            : session_context.source_application.value_or(std::string(kDefaultSourceApplication));

  // Declared outside the block so that the outcome survives it: the locks are released at the
  // closing brace, and error mapping and result building run without them. The outer optional is
  // filled once the append has run; the inner result tells success from failure.
  std::optional<storage::StorageResult<storage::QuickCaptureOutcome>> appended;
  {
    // Held from the profile comparison until the append is done, so a switch that needs the write
    // side of this lock cannot fall between the two.
    auto transition = ORBEL_TRY(commands::read_state_rwlock(context.state.profile_transition));
    auto profile = ORBEL_TRY(active_workspace_profile_snapshot(context.profiles));
    // Returning here leaves the session untouched, so the same capture can be sent again once the
    // former profile is active.
    if (profile_key_of(profile) != session_context.profile_key) {
      return std::unexpected(
          command_error("QUICK_CAPTURE_PROFILE_CHANGED",
                        "账号或工作区已切换；草稿仍保留，请切回原工作区后重试。"));
    }
    auto repository = ORBEL_TRY(commands::lock_state_mutex(context.state.document_repository));
    appended.emplace(storage::append_quick_capture(
        *repository, request.capture_id,
        request.kind == QuickCaptureKind::Todo ? core::BlockKind::Todo : core::BlockKind::Paragraph,
        request.content, *captured_at, source_application));
  }
  if (!*appended) {
    return std::unexpected(commands::map_storage_error(std::move(appended->error())));
  }

  storage::QuickCaptureOutcome& outcome = **appended;
  QuickCaptureSaveResult result;
  result.focus_block_id = first_named_block(outcome.committed.change_set);
  result.change_id = outcome.committed.change_set.id;
  // A commit the repository reports as replayed is still a success; only the status tells the
  // caller that this request added nothing new.
  result.status = outcome.committed.replayed ? QuickCaptureSaveStatus::Replayed
                                             : QuickCaptureSaveStatus::Applied;
  result.latest_undoable_change_id = outcome.latest_change_id;
  result.document = std::move(outcome.committed.document);

  {
    // Reached only after a successful append. Every refusal above returns earlier and leaves the
    // session as it was.
    auto session = context.runtime.session.lock_ignoring_poison();
    session->active = false;
    session->profile_key.reset();
    session->source_application.reset();
    // The resolved source name is stored, not the one in the request, so a retry that sends no
    // name falls back to the name already saved with the capture.
    session->last_capture =
        LastQuickCapture{request.capture_id, session_context.profile_key, source_application};
  }
  {
    // Overwrites an update that was not acknowledged yet: after two saves in a row, only the
    // second can be peeked at.
    auto pending = context.runtime.pending_update.lock_ignoring_poison();
    *pending =
        QuickCaptureUpdate{result.document.id, static_cast<std::uint64_t>(result.document.revision),
                           result.latest_undoable_change_id};
  }
  // The pending update is stored before the event goes out, so a main window that peeks on
  // receiving it finds the update there.
  if (context.app.get_window(kMainWindow)) {
    (void)context.app.events().emit_to(kMainWindow, kQuickCaptureSavedEvent, "null");
  }
  (void)context.window.hide();
  return result;
}

Result<QuickCaptureStatus> quick_capture_status(std::string_view window_label,
                                                QuickCaptureRuntimeState& runtime) {
  if (window_label != kQuickCaptureWindow && window_label != kMainWindow) {
    return std::unexpected(quick_capture_forbidden());
  }
  // The registration flag is atomic and needs no lock. The last value is a placeholder that the
  // next statement replaces under the session lock.
  QuickCaptureStatus status{std::string(kQuickCaptureShortcut),
                            std::string(kQuickCaptureShortcutLabel),
                            runtime.shortcut_registered.load(), false};
  status.session_active = runtime.session.lock_ignoring_poison()->active;
  return status;
}

Result<std::optional<QuickCaptureUpdate>> peek_quick_capture_update(
    std::string_view window_label, QuickCaptureRuntimeState& runtime) {
  if (window_label != kMainWindow) return std::unexpected(quick_capture_forbidden());
  // The temporary lock lives until the return value has been copied, so the caller gets a
  // consistent update and holds no lock.
  return *runtime.pending_update.lock_ignoring_poison();
}

Result<bool> ack_quick_capture_update(std::string_view window_label,
                                      QuickCaptureRuntimeState& runtime,
                                      std::string_view document_id,
                                      std::int64_t document_revision) {
  if (window_label != kMainWindow) return std::unexpected(quick_capture_forbidden());
  if (!valid_capture_id(document_id)) return std::unexpected(invalid_capture_id());
  // Comparison and reset happen under one lock, so a newer save cannot slip in between and be
  // cleared unseen. With revision 7 pending, acknowledging 6 answers false and 7 stays.
  auto pending = runtime.pending_update.lock_ignoring_poison();
  // A negative revision names no update: revisions of stored documents never are.
  if (!*pending || document_revision < 0 || (*pending)->document_id != document_id ||
      (*pending)->document_revision != static_cast<std::uint64_t>(document_revision)) {
    // Also the answer to a second acknowledgement of the same update, so repeating one is
    // harmless.
    return false;
  }
  pending->reset();
  return true;
}

}  // namespace orbel::desktop::quick_capture
