#pragma once
// A document intent task: a question or request the user typed without saying whether the
// document should change. It runs as a read-only discussion that may end in a request for write
// scope, but only when the route's gateway speaks the document intent protocol within workable
// limits; otherwise it can only be answered.

#include <optional>
#include <string>
#include <string_view>

#include "account/gateway.hpp"
#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "orbel/storage/tasks/task_detail.hpp"
#include "task_runtime/discussion/discussion_run_internal.hpp"

namespace orbel::desktop::task_runtime {

inline constexpr std::string_view kDocumentIntentProtocol = "document-intent-v1";

// Whether the gateway of this overview can route intents: "document-intent-v1" offered, room
// for two tools and one call per turn, at least 16,384 request bytes, 2 messages, 4,096 input
// and 1,024 output tokens, the byte-bound token estimate, and no streamed tool calls.
bool document_intent_available(const std::optional<account::GatewayOverview>& overview);

// The intent run of the scheduler: the attempt's client (its route kept when recorded for this
// attempt), the intent flag and limits from the route's overview, then the read-only discussion.
// Nothing is stored before the discussion starts.
commands::Result<storage::TaskDetail> run_intent_task(
    commands::AppState& state, const DiscussionEnvironment& env,
    const DiscussionClientBuilder& build_client, std::string_view task_id,
    const std::optional<std::string>& new_turn = std::nullopt);

}  // namespace orbel::desktop::task_runtime
