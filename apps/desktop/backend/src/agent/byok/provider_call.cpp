/*
 * Performs chat-completion calls against the user's own provider and turns the replies into one
 * common JSON envelope. JSON and streaming calls share a single exchange: it checks the settings
 * generation, builds the request, judges the reply's head, takes in the body piece by piece and
 * then parses or finishes it. A generation channel links the calls to the settings, so that a bump
 * stops the calls registered with it. Sizes are capped along the way, and buffers holding the key
 * or conversation text are wiped when they go.
 */
#include "agent/byok/provider_call_internal.hpp"

#include <algorithm>
#include <utility>

#include "agent/byok/provider_request_internal.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::agent {

using account::AccountErrorKind;
using core::JsonObject;
using core::JsonValue;

// --- generation channel ---

std::uint64_t ByokGenerationChannel::current() const {
  std::lock_guard lock(mutex_);
  return value_;
}

// Raises the value and stops the registered calls in one locked step. Stop callbacks run inside
// `request_stop`, so they run with the mutex held and must not call back into this channel.
void ByokGenerationChannel::bump() {
  std::lock_guard lock(mutex_);
  ++value_;
  for (auto& source : watchers_) source.request_stop();
}

// Registers first and then compares, both under the mutex, so no bump slips between. If the caller
// expected 4 and the value is already 5, the stop is requested at once; a later bump finds the
// watcher in the list. The source shares its state with the caller's copy, and the channel must
// outlive the watch.
ByokGenerationChannel::Watch::Watch(ByokGenerationChannel& channel, std::uint64_t expected,
                                    std::stop_source source)
    : channel_(channel) {
  std::lock_guard lock(channel.mutex_);
  // The iterator is kept for the destructor, so the container must be one whose iterators survive
  // other insertions and removals.
  entry_ = channel.watchers_.insert(channel.watchers_.end(), std::move(source));
  if (channel.value_ != expected) entry_->request_stop();
}

ByokGenerationChannel::Watch::~Watch() {
  std::lock_guard lock(channel_.mutex_);
  channel_.watchers_.erase(entry_);
}

// This type and the two below wipe the text they own, since freeing a string does not clear its
// memory.
ByokRoute::~ByokRoute() { wipe_string(api_key); }
ByokReply::~ByokReply() { wipe_string(body); }
ByokStreamState::~ByokStreamState() { wipe_string(content); }

std::string_view provider_rejection_reason_name(ProviderRejectionReason reason) noexcept {
  switch (reason) {
    case ProviderRejectionReason::Auth:
      return "auth";
    case ProviderRejectionReason::Billing:
      return "billing";
    case ProviderRejectionReason::NotFound:
      return "notFound";
    case ProviderRejectionReason::BadRequest:
      return "badRequest";
    case ProviderRejectionReason::UnexpectedStatus:
      // Leaves the switch for the shared return below, which also covers a value outside the
      // enumeration. Without a default label, compilers can warn when a new reason is not handled.
      break;
  }
  return "unexpectedStatus";
}

// --- status, media type, time-out ---

std::optional<ByokCallError> map_byok_status(int status) {
  using R = ProviderRejectionReason;
  // Only exactly 200 counts as success. Other 2xx and all 3xx statuses end as UnexpectedStatus, so
  // a 204 is a rejection, while 500 to 599 means the provider is unavailable.
  switch (status) {
    case 200:
      return std::nullopt;
    case 400:
    case 422:
      return ByokCallError::rejected(R::BadRequest);
    case 401:
    case 403:
      return ByokCallError::rejected(R::Auth);
    case 402:
      return ByokCallError::rejected(R::Billing);
    case 404:
    case 405:
      return ByokCallError::rejected(R::NotFound);
    case 413:
      return ByokCallError::of(AccountErrorKind::ByokContextTooLarge);
    case 429:
      return ByokCallError::of(AccountErrorKind::ByokRateLimited);
    default:
      break;
  }
  if (status >= 500 && status <= 599) return ByokCallError::of(AccountErrorKind::ByokUnavailable);
  return ByokCallError::rejected(R::UnexpectedStatus);
}

namespace {

// Folds A to Z only and does not depend on the locale, as suits header names and media types.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Compares the type without its parameters and without regard to case: "Application/JSON;
// charset=utf-8" matches "application/json". A missing header never matches, and control or
// non-ASCII bytes anywhere in the value, even in the parameters, refuse it.
bool check_response_media_type(std::optional<std::string_view> content_type,
                               std::string_view expected) {
  if (!content_type) return false;
  for (char c : *content_type) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  auto essence = content_type->substr(0, content_type->find(';'));
  auto first = essence.find_first_not_of(" \t");
  if (first == std::string_view::npos) return expected.empty();
  essence = essence.substr(first, essence.find_last_not_of(" \t") - first + 1);
  return ascii_iequals(essence, expected);
}

std::chrono::milliseconds byok_exchange_timeout(std::optional<std::chrono::nanoseconds> timeout) {
  if (!timeout) return kDefaultByokStreamTimeout;
  // Rounds up, so a short time-out does not become zero: 1 ns gives 1 ms and 1.5 ms gives 2 ms.
  // Zero and negative values are raised to 1 ms.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*timeout);
  return std::max(ms, std::chrono::milliseconds(1));
}

// --- JSON reply ---

namespace {

// Expects `root` to be an object, which the caller has checked. Usage figures are optional: a
// missing, negative, fractional or non-numeric one counts as 0 and does not fail the reply.
std::uint64_t token_count(const JsonValue& root, std::string_view key) {
  const auto* usage = root.as_object().find("usage");
  if (usage == nullptr || !usage->is_object()) return 0;
  const auto* value = usage->as_object().find(key);
  if (value == nullptr) return 0;
  const auto* number = value->if_number();
  if (number == nullptr || number->kind() != core::JsonNumber::Kind::Unsigned) return 0;
  return number->unsigned_value();
}

std::string new_request_id() { return "byok-" + core::new_uuid_v7_string(); }

std::expected<ByokReply, AccountErrorKind> envelope(std::string finish_reason, JsonObject message,
                                                    std::string_view model,
                                                    std::uint64_t input_tokens,
                                                    std::uint64_t output_tokens) {
  // Made once and used twice: copied into the JSON and then moved into the reply, so both carry
  // the same id.
  auto request_id = new_request_id();
  JsonObject out{
      {"finishReason", std::move(finish_reason)},
      {"message", std::move(message)},
      {"model", std::string(model)},
      {"requestId", request_id},
      {"usage", JsonObject{{"inputTokens", input_tokens}, {"outputTokens", output_tokens}}}};
  std::string body;
  core::write_json_object(body, out);
  return ByokReply(std::move(body), std::move(request_id));
}

}  // namespace

// Reads the first choice only and ignores the others. "length" is told apart as a truncated
// output; a finish reason other than "stop" or "tool_calls", or a missing one, makes the model
// incompatible.
std::expected<ByokReply, AccountErrorKind> parse_byok_chat_completion(std::string_view body,
                                                                      std::string_view model) {
  auto fail = std::unexpected(AccountErrorKind::ByokModelIncompatible);
  auto parsed = core::parse_json(body);
  if (!parsed || !parsed->is_object()) return fail;
  const auto* choices = parsed->as_object().find("choices");
  if (choices == nullptr || !choices->is_array() || choices->as_array().empty()) return fail;
  const auto* choice = choices->as_array().front().if_object();
  if (choice == nullptr) return fail;
  const auto* finish = choice->find("finish_reason");
  if (finish == nullptr || !finish->is_string()) return fail;
  const auto& reason = finish->as_string();
  if (reason == "length") return std::unexpected(AccountErrorKind::OutputTruncated);
  if (reason != "stop" && reason != "tool_calls") return fail;
  const auto* message = choice->find("message");
  if (message == nullptr || !message->is_object()) return fail;
  const auto& m = message->as_object();
  JsonObject out;
  const auto* content = m.find("content");
  // A missing content becomes an empty JSON value, so the key is present in the message in either
  // case, as with a reply that holds only tool calls.
  out.insert_or_assign("content", content == nullptr ? JsonValue() : *content);
  const auto* role = m.find("role");
  // Falls back to "assistant" when the role is missing or not a string. Tool calls are passed on
  // as they came, without a check of their shape.
  out.insert_or_assign("role",
                       role != nullptr && role->is_string() ? *role : JsonValue("assistant"));
  if (const auto* calls = m.find("tool_calls")) out.insert_or_assign("tool_calls", *calls);
  return envelope(reason, std::move(out), model, token_count(*parsed, "prompt_tokens"),
                  token_count(*parsed, "completion_tokens"));
}

// --- event stream ---

namespace {

// Applies one event to the state. An empty event is skipped, the end mark sets `done`, and
// anything else must be a JSON object with at least one choice, of which the first is read.
account::AccountResult<void> handle_event(ByokStreamState& state, std::string_view lines,
                                          const ByokProgress& progress) {
  auto fail = std::unexpected(AccountErrorKind::ByokModelIncompatible);
  // The data lines joined, each without its leading blanks (the reader took off one space at
  // most).
  std::string data;
  struct Wipe {
    std::string& text;
    ~Wipe() { wipe_string(text); }
  } wipe{data};
  while (true) {
    const auto end = lines.find('\n');
    auto line = lines.substr(0, end);
    // For a line of blanks only, the search gives npos, and the minimum then removes the whole
    // line instead of running past its end.
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    data.append(line);
    if (end == std::string_view::npos) break;
    data.push_back('\n');
    lines.remove_prefix(end + 1);
  }
  if (data.empty()) return {};
  if (data == "[DONE]") {
    state.done = true;
    return {};
  }
  // Tested after the end mark, so a repeated "[DONE]" is tolerated while other data after it fails
  // the stream.
  if (state.done) return fail;
  auto parsed = core::parse_json(data);
  if (!parsed || !parsed->is_object()) return fail;
  const auto* choices = parsed->as_object().find("choices");
  if (choices == nullptr || !choices->is_array() || choices->as_array().empty()) return fail;
  const auto* choice = choices->as_array().front().if_object();
  if (choice == nullptr) return {};
  if (const auto* delta = choice->find("delta"); delta != nullptr && delta->is_object()) {
    const auto* content = delta->as_object().find("content");
    if (content != nullptr && content->is_string() && !content->as_string().empty()) {
      // Checked before appending, so the collected text never exceeds the limit; a reply of
      // exactly the limit still passes.
      if (state.content.size() + content->as_string().size() > kMaxByokReplyBytes) {
        return std::unexpected(AccountErrorKind::ResponseTooLarge);
      }
      state.content += content->as_string();
      // Called after the text was added and only for non-empty text, so events with just a role or
      // a finish reason do not count as progress.
      if (progress) progress();
    }
  }
  if (const auto* finish = choice->find("finish_reason");
      finish != nullptr && finish->is_string()) {
    // A provider may repeat the finish reason, but two different ones contradict each other and
    // fail the stream.
    if (state.finish_reason && *state.finish_reason != finish->as_string()) return fail;
    state.finish_reason = finish->as_string();
  }
  return {};
}

}  // namespace

// May be called with pieces cut at any place; the reader in `state` keeps an unfinished event
// until the rest arrives. Pass the pieces in order and stop after the first error.
account::AccountResult<void> parse_byok_stream_event(ByokStreamState& state, std::string_view chunk,
                                                     const ByokProgress& progress) {
  // Counts raw bytes, including event framing and comments, so a stream that sends little text but
  // much else still meets the limit.
  state.received += chunk.size();
  if (state.received > kMaxByokReplyBytes) {
    return std::unexpected(AccountErrorKind::ResponseTooLarge);
  }
  // The first event that fails ends the reading: what follows it is not read.
  account::AccountResult<void> handled;
  state.reader.feed(chunk, [&](const net::SseEvent& event) {
    // The reader goes on calling for the events left in this piece, so the flag is what skips them
    // after a failure.
    if (handled) handled = handle_event(state, event.data, progress);
  });
  // An event's own error takes precedence over the reader's refusal.
  if (handled && state.reader.refused()) {
    return std::unexpected(AccountErrorKind::ByokModelIncompatible);
  }
  return handled;
}

// To be called once the body has ended. Success takes a blank tail, the end mark, the finish
// reason "stop" and text that is more than white space. Unlike the JSON call, a stream that
// finished with "tool_calls" fails here, because only text is collected.
std::expected<ByokReply, AccountErrorKind> finish_byok_stream(ByokStreamState& state,
                                                              std::string_view model) {
  auto fail = std::unexpected(AccountErrorKind::ByokModelIncompatible);
  if (!state.reader.tail().blank || !state.done) return fail;
  if (state.finish_reason == "length") return std::unexpected(AccountErrorKind::OutputTruncated);
  if (state.finish_reason != "stop" || core::trim_white_space(state.content).empty()) return fail;
  // The token counts are 0 because usage figures are not read from the events.
  return envelope("stop", JsonObject{{"content", state.content}}, model, 0, 0);
}

// --- the calls ---

namespace {

// Borrows the route and the progress callback, which must live until the exchange returns; it
// does, as the exchange is synchronous.
struct Exchange {
  const ByokRoute& route;
  bool stream;
  std::chrono::milliseconds timeout;
  const ByokProgress* progress;
};

// Blocks until the reply is complete, refused or cancelled. The transport reports through two
// callbacks, `decide` for the head and `on_chunk` for the body, which leave their findings in
// local variables that are judged after the transfer.
ByokCallResult run_exchange(const Exchange& call, const JsonValue& request) {
  const auto& route = call.route;
  auto cancelled = std::unexpected(ByokCallError::of(AccountErrorKind::ByokRequestCancelled));
  if (route.generation == nullptr || route.http == nullptr) {
    return std::unexpected(ByokCallError::of(AccountErrorKind::StateUnavailable));
  }
  // An early way out that saves building the request. It does not replace the watch below, since
  // the generation can still change in between.
  if (route.generation->current() != route.expected_generation) return cancelled;

  auto body_value = ORBEL_TRY_AS(
      build_chat_completions_body(request, route.settings.model, call.stream), ByokCallError::of);
  net::HttpRequest http;
  http.method = net::HttpMethod::Post;
  core::write_json_value(http.body, body_value);
  // Declared after `http` and so destroyed before it: whichever return is taken, the body and the
  // header values, the key among them, are wiped while they still exist.
  struct WipeRequest {
    net::HttpRequest& request;
    ~WipeRequest() {
      wipe_string(request.body);
      for (auto& header : request.headers) wipe_string(header.value);
    }
  } wipe_request{http};
  if (http.body.size() > kMaxByokRequestBytes) {
    return std::unexpected(ByokCallError::of(AccountErrorKind::ByokContextTooLarge));
  }
  auto url = ORBEL_TRY_AS(byok_chat_completions_url(route.settings.base_url), ByokCallError::of);
  http.url = std::move(url);
  std::string authorization = "Bearer ";
  authorization += route.api_key;
  // Moved into the header list, where `wipe_request` finds it.
  http.headers.push_back({"Authorization", std::move(authorization)});
  http.headers.push_back({"Accept", call.stream ? "text/event-stream" : "application/json"});
  http.headers.push_back({"Content-Type", "application/json"});
  http.timeout = call.timeout;
  http.max_response_bytes = kMaxByokReplyBytes;

  std::stop_source stop;
  // Must be in place before sending. From here on a bump requests a stop on `stop`, whose token
  // the transport gets.
  ByokGenerationChannel::Watch watch(*route.generation, route.expected_generation, stop);
  if (stop.stop_requested()) return cancelled;

  const std::string_view media = call.stream ? "text/event-stream" : "application/json";
  std::optional<ByokCallError> head_error;
  std::optional<AccountErrorKind> body_error;
  bool accepted = false;
  std::string collected;  // JSON call
  ByokStreamState state;  // streaming call
  struct WipeCollected {
    std::string& text;
    ~WipeCollected() { wipe_string(text); }
  } wipe_collected{collected};

  auto decide = [&](int status, const std::vector<net::HttpHeader>& headers) {
    if (auto mapped = map_byok_status(status)) {
      head_error = mapped;
      return true;  // streamed, so that the refused body is never read: the first piece ends it
    }
    std::optional<std::string_view> type;
    for (const auto& header : headers) {
      // Header names are compared without regard to case, and the first content type found
      // decides.
      if (ascii_iequals(header.name, "content-type")) {
        type = header.value;
        break;
      }
    }
    if (!check_response_media_type(type, media)) {
      head_error = ByokCallError::of(AccountErrorKind::ByokModelIncompatible);
      return true;
    }
    accepted = true;
    return true;
  };
  auto on_chunk = [&](std::string_view chunk) {
    // Refuses the first piece after a rejected head, which ends the transfer; the reason is
    // already in `head_error`.
    if (!accepted) return false;
    if (call.stream) {
      auto parsed = parse_byok_stream_event(state, chunk, call.progress ? *call.progress : nullptr);
      if (!parsed) {
        body_error = parsed.error();
        return false;
      }
      return true;
    }
    if (collected.size() + chunk.size() > kMaxByokReplyBytes) {
      body_error = AccountErrorKind::ResponseTooLarge;
      return false;
    }
    // Grows the buffer by hand, because a plain append would free the old one with reply text
    // still in it. With capacity 1,000, size 900 and a piece of 300, a buffer of 2,000 is
    // reserved, the text copied, the old buffer wiped and the two swapped. Capping the reservation
    // at the limit still leaves room, as the size was checked above.
    if (collected.size() + chunk.size() > collected.capacity()) {
      std::string grown;
      grown.reserve(std::min(std::max(collected.capacity() * 2, collected.size() + chunk.size()),
                             kMaxByokReplyBytes));
      grown = collected;
      wipe_string(collected);
      collected.swap(grown);
    }
    collected.append(chunk);
    return true;
  };

  auto response = route.http->send_stream(http, decide, on_chunk, stop.get_token());
  // The order of these checks matters. A cancelled call may show up as some other failure, so the
  // stop comes first; then come the reasons the callbacks noted, since ending the transfer from a
  // callback may also make the transport report an error.
  if (stop.stop_requested()) return cancelled;
  if (head_error) return std::unexpected(*head_error);
  if (body_error) return std::unexpected(ByokCallError::of(*body_error));
  if (!response) {
    switch (response.error().kind) {
      case net::HttpError::Kind::Cancelled:
        return cancelled;
      case net::HttpError::Kind::ResponseTooLarge:
        return std::unexpected(ByokCallError::of(AccountErrorKind::ResponseTooLarge));
      // A request the client won't send points to the configured address, so it is reported as a
      // settings problem and not as an outage.
      case net::HttpError::Kind::InvalidRequest:
      case net::HttpError::Kind::InsecureUrl:
        return std::unexpected(ByokCallError::of(AccountErrorKind::NotConfigured));
      default:
        return std::unexpected(ByokCallError::of(AccountErrorKind::ByokUnavailable));
    }
  }
  if (!accepted) {
    // A reply the transport read whole (a fake): judge it by its head.
    if (auto mapped = map_byok_status(response->status)) return std::unexpected(*mapped);
    if (!check_response_media_type(response->header("content-type"), media)) {
      return std::unexpected(ByokCallError::of(AccountErrorKind::ByokModelIncompatible));
    }
    if (auto handled = on_chunk(response->body); !handled && body_error) {
      return std::unexpected(ByokCallError::of(*body_error));
    }
  }
  wipe_string(response->body);
  // A stream has been parsed as it arrived and only its ending is checked now, while a JSON reply
  // is parsed here from the collected text.
  auto finished =
      ORBEL_TRY_AS(call.stream ? finish_byok_stream(state, route.settings.model)
                               : parse_byok_chat_completion(collected, route.settings.model),
                   ByokCallError::of);
  return finished;
}

}  // namespace

// Always takes a time-out and reports no progress.
ByokCallResult byok_call_json(const ByokRoute& route, const JsonValue& request,
                              std::chrono::nanoseconds timeout) {
  return run_exchange({route, false, byok_exchange_timeout(timeout), nullptr}, request);
}

// Without a time-out the default for streams applies. `progress` is passed by address and called
// on the thread that runs the transport's callbacks, before this function returns.
ByokCallResult byok_call_stream(const ByokRoute& route, const JsonValue& request,
                                std::optional<std::chrono::nanoseconds> timeout,
                                const ByokProgress& progress) {
  return run_exchange({route, true, byok_exchange_timeout(timeout), &progress}, request);
}

}  // namespace orbel::desktop::agent
