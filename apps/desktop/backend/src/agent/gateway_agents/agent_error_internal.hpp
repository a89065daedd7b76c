#pragma once
// The one error of every gateway agent (intent router, document Q&A, the editing agents), the
// way a failed model call becomes that error, and the shared check of the ids a model cites.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "agent/model/model_client_internal.hpp"

namespace orbel::desktop::agent {

// Kinds, in their fixed order. The kinds from LoginRequired to ContextTooLarge are also the
// causes of a failed model call.
enum class GatewayAgentErrorKind : std::uint8_t {
  EmptyInstruction,
  BlockConversionFailed,
  LoginRequired,
  OrganizationRequired,
  AccessDenied,
  RateLimited,
  QuotaExceeded,
  ByokNotConfigured,
  ByokCredentialUnavailable,
  ByokRequestRejected,
  ByokRateLimited,
  ByokUnavailable,
  ByokRequestCancelled,
  ByokInvalidResponse,
  ByokContextTooLarge,
  GatewayUnavailable,
  RequestRejected,
  OutputTruncated,
  ContextTooLarge,
  CapabilityUnavailable,
  RewriteOutputTooLarge,
  RequestInvalid,
  ModelCallFailed,
  InvalidGeneration,
};

// Why a reply was refused; the value is the reason's number.
enum class InvalidGenerationReason : std::uint8_t {
  EnvelopeUnreadable = 0,
  ReplyNotAgreedJson = 1,
  AnswerInvalid = 2,
  ContentInvalid = 3,
  KindNotAllowed = 4,
  CitationOutOfScope = 5,
  SelectionMismatch = 6,
  DocumentStructureMismatch = 7,
  TitleUnusable = 8,
  MarkdownUnconvertible = 9,
};

// The fixed description shown in the debug detail of a message ("网关响应外层格式无法解析", ...).
std::string_view invalid_generation_reason_description(InvalidGenerationReason reason) noexcept;
// "EmptyInstruction", ...: for test output and logs.
std::string_view gateway_agent_error_kind_name(GatewayAgentErrorKind kind) noexcept;

// Only the members of the error's kind are meaningful; the others keep their defaults, so two
// errors compare equal exactly when they say the same.
struct GatewayAgentError {
  GatewayAgentErrorKind kind = GatewayAgentErrorKind::RequestInvalid;
  std::string conversion_error;        // BlockConversionFailed: the document core's sentence
  std::uint64_t estimated_tokens = 0;  // RewriteOutputTooLarge
  std::uint64_t limit = 0;             // RewriteOutputTooLarge
  // ModelCallFailed (always set there) and InvalidGeneration (once identity is attached).
  std::optional<std::string> client_request_id;
  std::optional<std::string> server_request_id;
  // ModelCallFailed: the cause, one of the kinds from LoginRequired to ContextTooLarge, or
  // RequestInvalid for a failure with no kind of its own.
  GatewayAgentErrorKind cause = GatewayAgentErrorKind::RequestInvalid;
  // InvalidGeneration
  std::optional<std::string> debug_record;
  InvalidGenerationReason reason = InvalidGenerationReason::EnvelopeUnreadable;

  static GatewayAgentError of(GatewayAgentErrorKind kind);
  static GatewayAgentError conversion_failed(std::string detail);
  static GatewayAgentError rewrite_output_too_large(std::uint64_t estimated_tokens,
                                                    std::uint64_t limit);
  // Bare: no identity yet.
  static GatewayAgentError invalid(InvalidGenerationReason reason);

  friend bool operator==(const GatewayAgentError&, const GatewayAgentError&) = default;
};

template <class T>
using GatewayAgentResult = std::expected<T, GatewayAgentError>;

// The cause that a failed model call or route overview reports for `kind`, told by its code:
// the codes without a row of their own (account sign-in codes, ACCOUNT_RUNTIME_ERROR,
// ACCOUNT_SESSION_CHANGED, ...) give RequestInvalid.
GatewayAgentErrorKind gateway_agent_cause_of(AccountErrorKind kind) noexcept;

// ModelCallFailed {client request id, the error's request id, its cause}.
GatewayAgentError wrap_model_call_error(const ModelCallError& error,
                                        std::string_view client_request_id);

// Fills the call's identity into an InvalidGeneration; every other kind is returned unchanged.
GatewayAgentError attach_request_identity(GatewayAgentError error,
                                          std::string_view client_request_id,
                                          const std::optional<std::string>& server_request_id,
                                          const std::optional<std::string>& debug_record);

inline constexpr std::size_t kMaxCitedIds = 64;

// The ids a model cited, kept in its order: an allowed id is kept (cited twice fails); one
// that is not allowed but tolerated (block ids, document ids, source references the model was
// shown) is dropped; anything else, and more than 64 ids, fails with CitationOutOfScope.
GatewayAgentResult<std::vector<std::string>> validate_cited_ids(
    const std::vector<std::string>& cited, const std::unordered_set<std::string_view>& allowed,
    const std::unordered_set<std::string_view>& tolerated);

}  // namespace orbel::desktop::agent
