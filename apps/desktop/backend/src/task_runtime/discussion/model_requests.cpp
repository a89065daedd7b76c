/*
 * Measures and sends the model calls of a discussion. The planning and answer paths both build a
 * candidate request, compare its size with the limits taken from the overview, and drop older
 * history until it fits; planning can also replace the view with block previews. Measuring and
 * sending must use the same history and output limit, or the measured size says nothing about the
 * request that goes out. Both senders draw on one time window that runs from the caller's start
 * time, and no state is kept here between calls.
 */
#include "task_runtime/discussion/model_requests_internal.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "agent/gateway_agents/call_procedure_internal.hpp"
#include "agent/gateway_agents/document_qa_internal.hpp"
#include "agent/rules/text_match_internal.hpp"
#include "orbel/core/base/text.hpp"
#include "task_runtime/retrieval/search_terms_internal.hpp"

namespace orbel::desktop::task_runtime {

namespace {

using agent::AgentDocumentContext;
using agent::GatewayAgentError;
using agent::GatewayAgentErrorKind;
using agent::GatewayAgentResult;

// Tested before the other lists and wins over them: "润色全文,不要改写" has a whole-document word and a
// verb, yet is not a full rewrite. Entries must be lower case, since they are searched in
// lowercased text.
constexpr std::array<std::string_view, 14> kNoRewritePhrases = {
    "不要改写",     "不要重写",       "不要润色",      "无需改写",         "无需重写",
    "不必改写",     "不必重写",       "别改写",        "别重写",           "不要修改全文",
    "不要修改整篇", "do not rewrite", "don't rewrite", "without rewriting"};
// Compared only with the start of the text, so "how can" later in an instruction does not make it
// a question.
constexpr std::array<std::string_view, 5> kQuestionOpeners = {"如何", "怎么", "怎样", "how should",
                                                              "how can"};
constexpr std::array<std::string_view, 13> kWholeDocumentWords = {
    "整篇",          "全文",           "整篇文章",       "整个文档",        "整份文档",
    "所有段落",      "全部内容",       "whole document", "entire document", "full document",
    "whole article", "entire article", "all paragraphs"};
constexpr std::array<std::string_view, 11> kRewriteVerbs = {
    "改写",    "重写",     "润色",   "精简",    "扩写",  "优化",
    "rewrite", "rephrase", "polish", "shorten", "expand"};
// Caps what one term adds to a block's score: a block repeating one word 50 times gets 8 and ranks
// below a block holding two terms 5 times each, which gets 10.
constexpr std::size_t kMaxTermCount = 8;

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

GatewayAgentError context_too_large() {
  return GatewayAgentError::of(GatewayAgentErrorKind::ContextTooLarge);
}

// The first `count` characters of `text`.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!core::is_utf8_char_boundary(text, i)) continue;
    // The cut falls where the next character begins, so no character is split: 240 characters of
    // three bytes each give 720 bytes. Text with no more than `count` characters leaves the loop
    // and is returned whole.
    if (chars == count) return text.substr(0, i);
    ++chars;
  }
  return text;
}

std::size_t count_non_overlapping(std::string_view text, std::string_view term) {
  // An empty term would match at the same place until the cap and add 8 to every block.
  if (term.empty()) return 0;
  std::size_t count = 0;
  // The search resumes after the whole match, so "aa" in "aaaa" counts 2, not 3.
  for (std::size_t at = text.find(term); at != std::string_view::npos && count < kMaxTermCount;
       at = text.find(term, at + term.size())) {
    ++count;
  }
  return count;
}

// The question as the model layer will send it: trimmed, when anything is left.
std::string_view sent_question(std::string_view question) {
  // Only the measuring uses this form; the calls are handed the question as given. The result is a
  // view into the caller's text.
  std::string_view trimmed = core::trim_white_space(question);
  return trimmed.empty() ? question : trimmed;
}

// The position is the index in the view; it breaks ties in the ranking and later restores document
// order. The preview owns a shortened copy of the content.
struct RankedBlock {
  std::uint64_t score = 0;
  std::size_t position = 0;
  agent::ContextBlock preview;
};

std::vector<RankedBlock> rank_blocks(const AgentDocumentContext& view,
                                     const std::vector<std::string>& terms) {
  std::vector<RankedBlock> ranked;
  ranked.reserve(view.blocks.size());
  for (std::size_t i = 0; i < view.blocks.size(); ++i) {
    const agent::ContextBlock& block = view.blocks[i];
    // The whole block is scored although only its first 240 characters are kept, so a match
    // further down still raises its rank.
    const std::string lowered = agent::lowercase_unicode(block.content);
    std::uint64_t score = 0;
    for (const std::string& term : terms) score += count_non_overlapping(lowered, term);
    ranked.push_back(
        {score,
         i,
         {block.id, std::string(first_chars(block.content, kPlanningPreviewChars)), block.kind}});
  }
  // When no term matches, every score is 0 and the ranking is simply document order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const RankedBlock& a, const RankedBlock& b) {
    return a.score != b.score ? a.score > b.score : a.position < b.position;
  });
  return ranked;
}

// Uses the same output limit as route_discussion_intent, so the body measured carries the limit
// that is later sent.
GatewayAgentResult<bool> planning_fits(std::string_view question,
                                       const std::vector<core::TaskMessage>& history,
                                       const AgentDocumentContext& view,
                                       const AgentDocumentContext& context, bool exact_selection,
                                       const ModelRequestLimits& limits) {
  auto request = ORBEL_TRY(agent::build_document_intent_gateway_request(
      question, history, view.blocks, context, exact_selection, planning_output_limit(limits)));
  auto size = ORBEL_TRY(agent::project_gateway_request_body(request));
  return request_fits(size, limits);
}

// The output limit is a parameter because the answer path measures twice, the second time with the
// larger allowance.
GatewayAgentResult<bool> answer_fits(std::string_view question,
                                     const std::vector<core::TaskMessage>& history,
                                     const AgentDocumentContext& context,
                                     const std::vector<agent::SourceContextChunk>& sources,
                                     std::uint64_t output_limit, const ModelRequestLimits& limits) {
  auto size = ORBEL_TRY(
      agent::build_document_qa_request_body(question, history, context, sources, output_limit));
  return request_fits(size, limits);
}

// Truncation can be the error's own kind or the cause of a failed model call; both count, or the
// retry would miss one of them.
bool is_output_truncated(const GatewayAgentError& error) {
  return error.kind == GatewayAgentErrorKind::OutputTruncated ||
         (error.kind == GatewayAgentErrorKind::ModelCallFailed &&
          error.cause == GatewayAgentErrorKind::OutputTruncated);
}

}  // namespace

ModelRequestLimits derive_model_request_limits(
    const std::optional<account::GatewayOverview>& overview) {
  ModelRequestLimits limits;
  if (!overview) return limits;
  const auto& caps = overview->agent_capabilities;
  // The two input limits are taken as a pair: if either is zero or the estimation differs, both
  // defaults stay.
  if (caps && caps->input_token_estimation == kUtf8UpperBoundEstimation &&
      caps->max_input_tokens != 0 && caps->max_request_bytes != 0) {
    limits.max_input_tokens = caps->max_input_tokens;
    limits.max_request_bytes = caps->max_request_bytes;
  }
  if (overview->mode == "organization" && overview->organization &&
      overview->organization->entitlements) {
    // An allowance of 0 becomes 1. A mode whose entitlements are absent keeps the default of
    // 4,096.
    limits.entitled_max_output_tokens =
        std::max<std::uint64_t>(overview->organization->entitlements->max_output_tokens, 1);
  } else if (overview->mode == "personal" && overview->personal) {
    limits.entitled_max_output_tokens =
        std::max<std::uint64_t>(overview->personal->entitlements.max_output_tokens, 1);
  }
  // Taken whatever the estimation method is, because it limits output; a 0 is raised to 1 in
  // planning_output_limit.
  if (caps) limits.gateway_max_output_tokens = caps->max_output_tokens;
  return limits;
}

std::uint64_t answer_output_limit(const ModelRequestLimits& limits) {
  // An allowance of 10,000 still gives 4,096 here; the full 10,000 is used only for the retry
  // after a truncated answer.
  return std::clamp<std::uint64_t>(limits.entitled_max_output_tokens, 1, kAnswerOutputTokens);
}

std::uint64_t planning_output_limit(const ModelRequestLimits& limits) {
  return std::clamp<std::uint64_t>(limits.gateway_max_output_tokens, 1, kPlanningOutputTokens);
}

bool request_fits(const agent::GatewayRequestSize& size, const ModelRequestLimits& limits) {
  return size.projected_bytes <= limits.max_input_tokens &&
         size.request_bytes <= limits.max_request_bytes;
}

bool classify_instruction_scope(std::string_view instruction) {
  const std::string lowered = agent::lowercase_unicode(instruction);
  if (contains_any(lowered, kNoRewritePhrases)) return false;
  const std::string_view start = core::trim_start_white_space(lowered);
  if (std::any_of(kQuestionOpeners.begin(), kQuestionOpeners.end(),
                  [&](std::string_view opener) { return start.starts_with(opener); })) {
    return false;
  }
  // Both lists must match: "rewrite this paragraph" has a verb but no whole-document word and
  // gives false, while "Polish the entire article" gives true.
  return contains_any(lowered, kWholeDocumentWords) && contains_any(lowered, kRewriteVerbs);
}

std::vector<core::TaskMessage> trim_discussion_history(std::vector<core::TaskMessage> history) {
  // The search starts at the second message, so a non-empty history always loses at least one
  // message and the fitting loops end. User, assistant, user, assistant becomes the last two. The
  // minimum keeps the start iterator valid for an empty history.
  auto next_user = std::find_if(
      history.begin() + std::min<std::size_t>(1, history.size()), history.end(),
      [](const core::TaskMessage& m) { return m.role == core::TaskMessageRole::User; });
  history.erase(history.begin(), next_user);
  return history;
}

GatewayAgentResult<DiscussionPlanningRequest> fit_discussion_planning_request(
    std::string_view question, const std::vector<core::TaskMessage>& history,
    const AgentDocumentContext& view, bool exact_selection, const ModelRequestLimits& limits) {
  const std::string_view sent = sent_question(question);
  // Ranked once, as the scores do not depend on the history. The accepted lists below hold
  // pointers into this vector, so it must not change while they are in use.
  const std::vector<RankedBlock> ranked = rank_blocks(view, extract_search_terms(question));
  std::vector<core::TaskMessage> kept = history;
  for (;;) {
    auto whole = ORBEL_TRY(planning_fits(sent, kept, view, view, exact_selection, limits));
    if (whole) return DiscussionPlanningRequest{std::move(kept), view};

    std::vector<const RankedBlock*> accepted;
    AgentDocumentContext context{view.document_id, view.title, {}};
    // Refills the shared `context` and returns a copy, so after each try `context` holds the set
    // tried last, even if it was refused.
    const auto context_of = [&](const std::vector<const RankedBlock*>& entries) {
      context.blocks.clear();
      for (const RankedBlock* entry : entries) context.blocks.push_back(entry->preview);
      return context;
    };
    // A refused block is skipped and the search goes on, since a shorter preview of lower rank may
    // still fit.
    for (const RankedBlock& entry : ranked) {
      std::vector<const RankedBlock*> tentative = accepted;
      // Inserts by position: with blocks 2 and 7 accepted, block 5 goes between them.
      tentative.insert(std::upper_bound(tentative.begin(), tentative.end(), &entry,
                                        [](const RankedBlock* a, const RankedBlock* b) {
                                          return a->position < b->position;
                                        }),
                       &entry);
      auto fits = ORBEL_TRY(
          planning_fits(sent, kept, view, context_of(tentative), exact_selection, limits));
      if (fits) accepted = std::move(tentative);
    }
    // Needed when no preview was accepted, to learn whether the request fits without blocks. It
    // also resets `context` to the accepted set before it is moved out. History is shortened only
    // when this fails, so older messages are kept in preference to blocks.
    auto fits =
        ORBEL_TRY(planning_fits(sent, kept, view, context_of(accepted), exact_selection, limits));
    if (fits) return DiscussionPlanningRequest{std::move(kept), std::move(context)};
    if (kept.empty()) return std::unexpected(context_too_large());
    kept = trim_discussion_history(std::move(kept));
  }
}

GatewayAgentResult<std::chrono::nanoseconds> remaining_discussion_time(core::Timestamp started,
                                                                       const core::Clock& clock) {
  const core::Timestamp now = clock.now();
  std::chrono::nanoseconds elapsed{0};
  if (now > started) {
    const std::int64_t seconds = now.unix_seconds() - started.unix_seconds();
    const std::int64_t window = kDiscussionModelWindow.count();
    // Large gaps are refused before the conversion to nanoseconds, which they could overflow;
    // closer values are settled by the exact check below.
    if (seconds > window + 1) return std::unexpected(context_too_large());
    // The nanosecond part may be negative, hence the signed casts: from 10.9 s to 12.1 s is 2 s
    // minus 0.8 s, or 1.2 s.
    elapsed = std::chrono::seconds(seconds) +
              std::chrono::nanoseconds(static_cast<std::int64_t>(now.subsec_nanos()) -
                                       static_cast<std::int64_t>(started.subsec_nanos()));
  }
  const std::chrono::nanoseconds left = kDiscussionModelWindow - elapsed;
  // Exactly 600 seconds elapsed already counts as no time left.
  if (left <= std::chrono::nanoseconds::zero()) return std::unexpected(context_too_large());
  return left;
}

GatewayAgentResult<agent::DocumentIntentRoute> route_discussion_intent(
    agent::AgentModelClient& client, std::string_view question,
    const DiscussionPlanningRequest& planning, const AgentDocumentContext& view,
    bool exact_selection, const ModelRequestLimits& limits, core::Timestamp started,
    const core::Clock& clock) {
  // Read just before the call, so time spent on fitting is deducted and an expired window returns
  // without calling the client.
  auto left = ORBEL_TRY(remaining_discussion_time(started, clock));
  return agent::route_document_intent(client, question, planning.history, view, planning.context,
                                      exact_selection, planning_output_limit(limits), left);
}

GatewayAgentResult<core::ModelConversationAnswer> answer_discussion_question(
    agent::AgentModelClient& client, std::string_view question,
    const std::vector<core::TaskMessage>& history, const AgentDocumentContext& view,
    const std::vector<agent::SourceContextChunk>& sources, const ModelRequestLimits& limits,
    core::Timestamp started, const core::Clock& clock, const agent::ModelProgress& progress) {
  const std::string_view sent = sent_question(question);
  const std::uint64_t first_limit = answer_output_limit(limits);
  const AgentDocumentContext bare{view.document_id, view.title, {}};
  std::vector<core::TaskMessage> kept = history;
  for (;;) {
    auto fits = ORBEL_TRY(answer_fits(sent, kept, bare, {}, first_limit, limits));
    if (fits) break;
    if (kept.empty()) return std::unexpected(context_too_large());
    kept = trim_discussion_history(std::move(kept));
  }
  // More history is not dropped at this point: a view or sources too large for the request end in
  // an error even if `kept` still has messages.
  auto full = ORBEL_TRY(answer_fits(sent, kept, view, sources, first_limit, limits));
  if (!full) return std::unexpected(context_too_large());

  auto left = remaining_discussion_time(started, clock);
  if (!left) return std::unexpected(std::move(left.error()));
  auto answer =
      agent::answer_in_context(client, question, kept, view, sources, first_limit, *left, progress);
  // Only truncation with an allowance above 4,096 goes on to the retry: with 8,192 the question is
  // asked again at 8,192, with 4,096 the truncation error is returned.
  if (answer || !is_output_truncated(answer.error()) ||
      limits.entitled_max_output_tokens <= kAnswerOutputTokens) {
    return answer;
  }

  const std::uint64_t larger = limits.entitled_max_output_tokens;
  auto retry_fits = ORBEL_TRY(answer_fits(sent, kept, view, sources, larger, limits));
  // The caller then gets the first call's truncation error, not ContextTooLarge.
  if (!retry_fits) return answer;
  // The first call used part of the window, so the retry gets only what remains.
  left = remaining_discussion_time(started, clock);
  if (!left) return std::unexpected(std::move(left.error()));
  return agent::answer_in_context(client, question, kept, view, sources, larger, *left, progress);
}

}  // namespace orbel::desktop::task_runtime
