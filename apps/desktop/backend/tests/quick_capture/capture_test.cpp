/*
 * Drives the quick-capture commands through a headless application and checks their answers, the
 * stored blocks and the state of window and session. The fixture preloads the quick-capture window
 * and reports its page ready; a test then opens a session from the main window and saves from the
 * quick-capture window, because the commands check which window calls. A successful save ends the
 * session, so a test opens again before it saves under a new id. The main window learns of a save
 * from an event with a null payload, then peeks the update and acknowledges it by document and
 * revision.
 */
#include "quick_capture/capture_internal.hpp"

#include <gtest/gtest.h>

#include "orbel/core/json/json_writer.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "quick_capture/capture_app.hpp"

namespace orbel::desktop::quick_capture {
namespace {

using testing::CaptureApp;

// `extra` is spliced in as raw JSON text, so it must bring its own leading comma, as in
// `,"sourceApplication":null`. The id and the time go through the JSON writer, which escapes the
// tab and the NUL that some tests put into an id.
std::string save_args(std::string_view capture_id, std::string_view extra = "",
                      std::string_view captured_at = "2026-12-16T09:30:00+08:00") {
  std::string out = "{\"captureId\":";
  core::write_json_string(out, capture_id);
  out += ",\"kind\":\"paragraph\",\"content\":\"buy **milk**\",\"capturedAt\":";
  core::write_json_string(out, captured_at);
  out += extra;
  out += "}";
  return out;
}

// Returns a value, so it cannot use a fatal assertion: an answer that is no JSON object records a
// failure and yields an empty object.
core::JsonObject object_of(const shell::InvokeAnswer& answer) {
  auto value = core::parse_json(answer.json);
  EXPECT_TRUE(value && value->is_object()) << answer.json;
  return value && value->is_object() ? value->as_object() : core::JsonObject{};
}

class Capture : public ::testing::Test {
 protected:
  // Preloading has to come first, since it makes the window that the ready call speaks for. The
  // checks are EXPECT because GoogleTest's fatal assertions cannot be used in a constructor.
  Capture() {
    // The window exists and its page is ready, as after the first presentation.
    EXPECT_TRUE(app_.call("preload_quick_capture").ok());
    EXPECT_TRUE(app_.call("quick_capture_renderer_ready", "{}", "quick-capture").ok());
  }

  // A failed ASSERT leaves only this helper; the calling test carries on.
  void open() { ASSERT_TRUE(app_.call("open_quick_capture").ok()); }

  // Calls as the quick-capture window, since the same call from "main" is answered with
  // QUICK_CAPTURE_FORBIDDEN.
  shell::InvokeAnswer save(std::string_view id, std::string_view extra = "",
                           std::string_view at = "2026-12-16T09:30:00+08:00") {
    return app_.call("save_quick_capture", save_args(id, extra, at), "quick-capture");
  }

  // The Inbox's last block's stored source application.
  std::string last_source_application(const core::JsonObject& result) {
    // Relies on a capture landing at the end of the document, which the first test checks through
    // focusBlockId.
    const auto& blocks = result.find("document")->as_object().find("blocks")->as_array();
    return blocks.back()
        .as_object()
        .find("properties")
        ->as_object()
        .find("source_application")
        ->as_string();
  }

  // GoogleTest builds a new fixture for each test, so no session, last capture or pending update
  // carries over from one test to the next.
  CaptureApp app_;
};

TEST_F(Capture, SavesIntoTheInboxAndHandsTheUpdateToTheMainWindow) {
  open();
  EXPECT_TRUE(app_.quick_window()->state().visible);
  // Drops whatever opening the window logged, so that the log checked after the save holds the
  // save's events alone.
  app_.app().events().clear_log();
  const auto saved = save("cap-1");
  ASSERT_TRUE(saved.ok()) << saved.json;
  const auto result = object_of(saved);
  std::vector<std::string> keys;
  for (const auto& m : result) keys.push_back(m.key);
  const auto& document = result.find("document")->as_object();
  EXPECT_EQ(document.find("title")->as_string(), "快速记录");
  EXPECT_EQ(result.find("changeId")->as_string(), "cap-1");
  EXPECT_EQ(result.find("status")->as_string(), "applied");
  EXPECT_EQ(result.find("latestUndoableChangeId")->as_string(), "cap-1");
  const auto& blocks = document.find("blocks")->as_array();
  EXPECT_EQ(result.find("focusBlockId")->as_string(),
            blocks.back().as_object().find("id")->as_string());
  // The content was sent as "buy **milk**"; the block's content comes back without the Markdown
  // marks.
  EXPECT_EQ(blocks.back().as_object().find("content")->as_string(), "buy milk");
  EXPECT_NE(saved.json.find("\"document\":{"), std::string::npos);
  // Pins the order changeId, status, latestUndoableChangeId in the text of the answer, which the
  // parsed lookups above do not show. If status were absent, find would give npos, the largest
  // size_t, and the second comparison would fail.
  const std::size_t status = saved.json.find(",\"status\":\"applied\"");
  EXPECT_LT(saved.json.find("\"changeId\""), status);
  EXPECT_LT(status, saved.json.find("\"latestUndoableChangeId\""));

  EXPECT_FALSE(app_.session_active());
  EXPECT_FALSE(app_.quick_window()->state().visible) << "the window is hidden after a save";
  const auto log = app_.app().events().log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, std::optional<std::string>("main"));
  EXPECT_EQ(log[0].event, "quick-capture-saved");
  EXPECT_EQ(log[0].payload_json, "null");

  // The main window peeks, then acknowledges exactly what it peeked.
  const auto peeked = app_.call("peek_quick_capture_update");
  const auto update = object_of(peeked);
  const std::string document_id = update.find("documentId")->as_string();
  const std::int64_t revision = update.find("documentRevision")->as_number().as_i64().value();
  EXPECT_EQ(peeked.json, "{\"documentId\":\"" + document_id + "\",\"documentRevision\":" +
                             std::to_string(revision) + ",\"latestUndoableChangeId\":\"cap-1\"}");
  // Returns the raw answer, because a revision that does not match is answered with a plain false
  // and not with an error.
  const auto ack = [&](std::int64_t r) {
    return app_
        .call("ack_quick_capture_update", "{\"documentId\":\"" + document_id +
                                              "\",\"documentRevision\":" + std::to_string(r) + "}")
        .json;
  };
  // Neither a newer nor a negative revision may consume the update; only the exact revision that
  // was peeked does, and after it a peek gives null.
  EXPECT_EQ(ack(revision + 1), "false");
  EXPECT_EQ(ack(-1), "false");
  EXPECT_EQ(app_.call("peek_quick_capture_update").json, peeked.json) << "the update stays";
  EXPECT_EQ(ack(revision), "true");
  EXPECT_EQ(app_.call("peek_quick_capture_update").json, "null");
}

TEST_F(Capture, ARetryIsReplayedFromTheLastCaptureAndANewIdNeedsASession) {
  open();
  ASSERT_TRUE(save("cap-1").ok());
  // The first save ended the session, so this answer cannot depend on an open one: the repeated id
  // is recognised as the last capture. The unknown id "cap-2" has no such way round and is
  // refused.
  const auto again = save("cap-1");
  ASSERT_TRUE(again.ok()) << again.json;
  EXPECT_EQ(object_of(again).find("status")->as_string(), "replayed");
  EXPECT_EQ(app_.code_of(save("cap-2")), "QUICK_CAPTURE_SESSION_EXPIRED");

  // A retry while a newer session is open closes that session too.
  open();
  EXPECT_TRUE(app_.session_active());
  ASSERT_TRUE(save("cap-1").ok());
  EXPECT_FALSE(app_.session_active());
  // Focusing needs a live session, so the refusal confirms from outside that the replay ended the
  // newer one.
  EXPECT_EQ(app_.code_of(app_.call("focus_quick_capture")), "QUICK_CAPTURE_SESSION_EXPIRED");
  EXPECT_NE(app_.call("focus_quick_capture").json.find("快速记录会话已结束"), std::string::npos);
}

TEST_F(Capture, ChecksItsInputsInOrder) {
  open();
  const std::string id_message = "快速记录 ID 必须非空、不含 NUL，且不超过 128 个 UTF-8 字节";
  // Each row breaks one rule and keeps the rest valid. The lengths are one over the limit (129 for
  // 128, 257 for 256), the id of a space, a tab and U+3000 counts as empty, and one time lacks its
  // offset. The explicit length 3 keeps the NUL inside the std::string; the source name carries
  // its NUL as a JSON escape.
  const struct {
    std::string id;
    std::string extra;
    std::string at;
    std::string code;
    std::string message;
  } refused[] = {
      {std::string(129, 'a'), "", "2026-12-16T09:30:00Z", "INVALID_QUICK_CAPTURE", id_message},
      {" \t\u3000", "", "2026-12-16T09:30:00Z", "INVALID_QUICK_CAPTURE", id_message},
      {std::string("a\0b", 3), "", "2026-12-16T09:30:00Z", "INVALID_QUICK_CAPTURE", id_message},
      {"ok", "", "2026-12-16T09:30:00", "INVALID_QUICK_CAPTURE",
       "快速记录的创建时间必须是 RFC 3339 时间"},
      {"ok", ",\"sourceApplication\":\"" + std::string(257, 's') + "\"", "2026-12-16T09:30:00Z",
       "INVALID_QUICK_CAPTURE", "来源应用名称不得包含 NUL，且不能超过 256 个 UTF-8 字节"},
      {"ok", ",\"sourceApplication\":\"a\\u0000b\"", "2026-12-16T09:30:00Z",
       "INVALID_QUICK_CAPTURE", "来源应用名称不得包含 NUL，且不能超过 256 个 UTF-8 字节"},
  };
  for (const auto& c : refused) {
    const auto answer = save(c.id, c.extra, c.at);
    EXPECT_EQ(app_.code_of(answer), c.code) << c.id << c.extra;
    EXPECT_NE(answer.json.find(c.message), std::string::npos) << answer.json;
  }
  EXPECT_TRUE(app_.session_active()) << "no refusal closes the session";
  // Decoding comes before every check of the body.
  EXPECT_EQ(app_.call("save_quick_capture",
                      R"({"captureId":"x","kind":"Todo","content":"c","capturedAt":"t"})",
                      "quick-capture")
                .shell_error,
            shell::ShellError::Kind::InvalidArgument);

  // 128 bytes is the longest id accepted. No new open is needed, since the refusals above left the
  // session in place.
  const auto exact = save(std::string(128, 'a'));
  EXPECT_TRUE(exact.ok()) << exact.json;
  open();
  // Blanks count only in deciding whether an id is empty; an accepted id is kept byte for byte,
  // padding included.
  const auto padded = save("  padded id  ");
  ASSERT_TRUE(padded.ok()) << padded.json;
  EXPECT_EQ(object_of(padded).find("changeId")->as_string(), "  padded id  ");
}

TEST_F(Capture, TheApplicationItselfIsNeverTheSource) {
  // The name is trimmed before it is judged: "  KEZ ORBEL " becomes Unknown and "  Notes  " is
  // stored as "Notes". The identifier is matched with its case, so "Com.kez.orbel" stays. The last
  // row sends 258 bytes, of which 256 remain after trimming, so the limit applies to the trimmed
  // name.
  const struct {
    std::string extra;
    std::string stored;
  } cases[] = {
      {"", "Unknown"},
      {",\"sourceApplication\":null", "Unknown"},
      {",\"sourceApplication\":\"  KEZ ORBEL \"", "Unknown"},
      {",\"sourceApplication\":\"com.kez.orbel\"", "Unknown"},
      {",\"sourceApplication\":\"   \"", "Unknown"},
      {",\"sourceApplication\":\"Com.kez.orbel\"", "Com.kez.orbel"},
      {",\"sourceApplication\":\"  Notes  \"", "Notes"},
      {",\"sourceApplication\":\" " + std::string(256, 'n') + " \"", std::string(256, 'n')},
  };
  int n = 0;
  for (const auto& c : cases) {
    open();
    // The ids run from src-0 to src-7. A repeated id would be replayed from the last capture, and
    // the row's own source name would go untested.
    const auto saved = save("src-" + std::to_string(n++), c.extra);
    ASSERT_TRUE(saved.ok()) << c.extra << ": " << saved.json;
    EXPECT_EQ(last_source_application(object_of(saved)), c.stored) << c.extra;
  }
}

TEST_F(Capture, ASessionBelongsToItsProfile) {
  open();
  // A copy of the guest profile with another id and a subject hash; the application's database
  // stays the same, so the refusal comes from the profile alone.
  workspace_profiles::WorkspaceProfile account = app_.guest();
  account.profile_id = "account-1";
  account.account_subject_hash = "abc";
  app_.activate(account);
  const auto refused = save("cap-1");
  EXPECT_EQ(app_.code_of(refused), "QUICK_CAPTURE_PROFILE_CHANGED");
  EXPECT_NE(refused.json.find("账号或工作区已切换；草稿仍保留，请切回原工作区后重试。"),
            std::string::npos);
  EXPECT_TRUE(app_.session_active()) << "the draft stays";
  // Back under the first profile, the session that was refused a moment ago can still save,
  // without a new open.
  app_.activate(app_.guest());
  ASSERT_TRUE(save("cap-1").ok());
  // A retry of the last capture under another profile is refused the same way.
  app_.activate(account);
  EXPECT_EQ(app_.code_of(save("cap-1")), "QUICK_CAPTURE_PROFILE_CHANGED");
  // The subject hash decides the form of the key: with one it is account, id and hash, without one
  // it is guest and id.
  EXPECT_EQ(profile_key_of(account), "account:account-1:abc");
  EXPECT_EQ(profile_key_of(app_.guest()), "guest:guest-1");
}

TEST_F(Capture, StatusAndWindowsThatMayAsk) {
  // A third kind of window. It really exists, so its refusal below comes from its label and not
  // from a missing window.
  shell::WindowConfig export_window;
  export_window.label = "document-export-op1";
  ASSERT_TRUE(app_.app().build_window(export_window));
  EXPECT_EQ(app_.call("quick_capture_status", "{}", "main").json,
            R"({"shortcut":"CommandOrControl+Shift+Space","shortcutLabel":"Ctrl+Shift+Space",)"
            R"("shortcutRegistered":true,"sessionActive":false})");
  open();
  EXPECT_NE(
      app_.call("quick_capture_status", "{}", "quick-capture").json.find("\"sessionActive\":true"),
      std::string::npos);
  // The window is checked before the body: the save row carries the time "t", which is not RFC
  // 3339, and is still answered as forbidden.
  const struct {
    const char* key;
    const char* label;
    const char* args;
  } forbidden[] = {
      {"quick_capture_status", "document-export-op1", "{}"},
      {"peek_quick_capture_update", "quick-capture", "{}"},
      {"ack_quick_capture_update", "quick-capture", R"({"documentId":"d","documentRevision":1})"},
      {"save_quick_capture", "main",
       "{\"captureId\":\"x\",\"kind\":\"todo\",\"content\":\"c\","
       "\"capturedAt\":\"t\"}"},
      {"open_quick_capture", "quick-capture", "{}"},
      {"focus_quick_capture", "quick-capture", "{}"},
      {"preload_quick_capture", "quick-capture", "{}"},
      {"dismiss_quick_capture", "main", R"({"preserveSession":true})"},
      {"quick_capture_renderer_ready", "main", "{}"},
  };
  for (const auto& f : forbidden) {
    const auto answer = app_.call(f.key, f.args, f.label);
    EXPECT_EQ(answer.json,
              R"({"code":"QUICK_CAPTURE_FORBIDDEN","message":"当前窗口不能执行该快速记录操作"})")
        << f.key << " from " << f.label;
  }
  // The refused dismissal from the main window must not have ended the session.
  EXPECT_TRUE(app_.session_active());
}

// Uses no fixture, because the refusal has to be set before CaptureApp's constructor registers the
// shortcut. Nothing is preloaded here either, so opening must work without it.
TEST(CaptureShortcut, ARefusedRegistrationStopsNothing) {
  CaptureApp app({.refuse_shortcut = true});
  EXPECT_FALSE(app.runtime().shortcut_registered.load());
  EXPECT_NE(app.call("quick_capture_status").json.find("\"shortcutRegistered\":false"),
            std::string::npos);
  EXPECT_TRUE(app.call("open_quick_capture").ok());
  EXPECT_TRUE(app.session_active());
}

}  // namespace
}  // namespace orbel::desktop::quick_capture
