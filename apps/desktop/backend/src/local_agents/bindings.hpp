#pragma once
// The bindings of the local agent commands, for the command table. Each takes AppState as
// "state" (and the active profile where the grants are concerned); none checks an account.

#include "command/command_call.hpp"

namespace orbel::desktop::local_agents {

// Answers the array of the active profile's grants, each with its command lines.
void bind_list_local_agent_integrations(commands::CommandCall& call);
// label text; permission "read_only" or "read_review_write". On this platform always refused.
void bind_create_local_agent_integration(commands::CommandCall& call);
// integrationId text. Answers null.
void bind_revoke_local_agent_integration(commands::CommandCall& call);
// documentId optional text. Answers an array of task details.
void bind_list_external_agent_tasks(commands::CommandCall& call);
// taskId text. Answers the task detail.
void bind_get_external_agent_task(commands::CommandCall& call);
// taskId, proposalId texts. Answers {"document","changeId","task"}.
void bind_accept_external_agent_proposal(commands::CommandCall& call);
// taskId, proposalId texts. Answers the task detail.
void bind_reject_external_agent_proposal(commands::CommandCall& call);

}  // namespace orbel::desktop::local_agents
