// The product endpoints of the fake sync service: what each operation reads, checks, changes
// and answers.

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <utility>

#include "fake_sync_state.hpp"
#include "fake_sync_wire.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/random.hpp"
#include "orbel/core/base/try.hpp"
#include "orbel/core/crypto/base64.hpp"
#include "orbel/core/crypto/crypto.hpp"

namespace orbel::testing::sync_fake {

namespace {

// The most changes one pull page holds, whatever the client asks for. The overflow fault is
// measured from the capped limit.
constexpr std::int64_t kPageLimit = 500;
// The trailing slash is part of the prefix, so route_of can take the rest of the path as the
// document id.
constexpr std::string_view kSharesPrefix = "/v1/shares/";

// Changes ASCII letters only and ignores the locale: 'A' is 65 and becomes 97, 'a'. Other bytes
// pass through.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Returns a view into the caller's text, which must outlive the result. A text of blanks alone
// ends up empty.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

template <class T>
std::string json_of(const T& value) {
  return core::to_json_string(value);
}

// from_chars neither throws nor skips blanks. It stops at the first character it cannot use, so
// the test against the end catches trailing text such as "12x", and a number too big for 64 bits
// is reported through ec.
std::expected<std::int64_t, ServiceError> parse_i64(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Decimal digits with an optional '-', nothing else ("+1", " 1", "1.0" refused).
  if (text.empty() || ec != std::errc() || ptr != end) {
    return std::unexpected(invalid_request());
  }
  return value;
}

}  // namespace

// Depends on the order of the enum: PullGap and everything declared after it counts as a pull
// fault. A new kind that is not about pull pages must go before PullGap.
bool is_pull_fault(SyncFaultKind kind) { return kind >= SyncFaultKind::PullGap; }

// Settles operation and method before any header or body is looked at. A known path with the wrong
// method is 405, an unknown path 404. Only share routes carry a document id.
std::expected<Route, ServiceError> route_of(const RecordedRequest& request) {
  const std::string& path = request.path;
  const std::string& method = request.method;
  // For paths that allow a single method; the route gets an empty document id.
  auto only = [&](const char* wanted,
                  SyncOperation operation) -> std::expected<Route, ServiceError> {
    if (method != wanted) return std::unexpected(ServiceError{405, "METHOD_NOT_ALLOWED"});
    return Route{operation, {}};
  };
  if (path == "/v1/workspaces/claim") return only("POST", SyncOperation::Claim);
  if (path == "/v1/devices/register") return only("POST", SyncOperation::RegisterDevice);
  if (path == "/v1/keys/recovery") return only("GET", SyncOperation::RecoveryKey);
  if (path == "/v1/sync/changes:push") return only("POST", SyncOperation::Push);
  if (path == "/v1/sync/changes:pull") return only("GET", SyncOperation::Pull);
  if (path == "/v1/sync/acks") return only("POST", SyncOperation::Ack);
  // The length test leaves "/v1/shares/" without an id to the 404 below. "/v1/shares/doc-1" yields
  // "doc-1", which share_document checks later.
  if (path.starts_with(kSharesPrefix) && path.size() > kSharesPrefix.size()) {
    Route route{SyncOperation::Other, path.substr(kSharesPrefix.size())};
    if (method == "GET") {
      route.operation = SyncOperation::GetShare;
    } else if (method == "PUT") {
      route.operation = SyncOperation::PublishShare;
    } else if (method == "DELETE") {
      route.operation = SyncOperation::RevokeShare;
    } else {
      return std::unexpected(ServiceError{405, "METHOD_NOT_ALLOWED"});
    }
    return route;
  }
  // The Murlo endpoints are not served yet; like every other path they are unknown.
  return std::unexpected(ServiceError{404, "NOT_FOUND"});
}

namespace {

// Looks at the header alone; whether the body is JSON shows when the endpoint parses it.
std::expected<void, ServiceError> require_json_body(const RecordedRequest& request) {
  const auto type = request.header("content-type");
  if (!type) return std::unexpected(ServiceError{415, "UNSUPPORTED_MEDIA_TYPE"});
  // Parameters are cut off at the first ';': "Application/JSON ; charset=utf-8" becomes
  // "Application/JSON", which matches once lowered. Without a ';' find gives npos and substr keeps
  // the whole text.
  const std::string_view media = trim_blanks(std::string_view(*type).substr(0, type->find(';')));
  if (lower_ascii(media) != "application/json") {
    return std::unexpected(ServiceError{415, "UNSUPPORTED_MEDIA_TYPE"});
  }
  return {};
}

// Used by the endpoints that take their input from the path, query and headers alone.
std::expected<void, ServiceError> require_no_body(const RecordedRequest& request) {
  if (!request.body.empty()) return std::unexpected(invalid_request());
  return {};
}

// A missing id and a malformed one get the same 400. Whether the device is registered is a
// separate question, asked by require_registered.
std::expected<std::string, ServiceError> device_header(const RecordedRequest& request) {
  auto device = request.header("x-kez-device-id");
  if (!device || !is_protocol_id(*device)) {
    return std::unexpected(invalid_request());
  }
  return *device;
}

// Allows 1 to 255 visible ASCII characters, so blanks and control characters are refused.
std::expected<std::string, ServiceError> idempotency_header(const RecordedRequest& request) {
  auto key = request.header("idempotency-key");
  if (!key || key->empty() || key->size() > 255) {
    return std::unexpected(invalid_request());
  }
  for (char c : *key) {
    // Bytes from 0x80 up are refused whether char is signed or not: they are either negative and
    // below 0x21, or above 0x7e.
    if (c < 0x21 || c > 0x7e) return std::unexpected(invalid_request());
  }
  return *key;
}

// For operations whose key follows from their content. It makes a client that builds the key
// wrongly fail at once instead of on a later retry.
std::expected<void, ServiceError> require_key(const std::string& key, const std::string& derived) {
  if (key != derived) return std::unexpected(ServiceError{400, "INVALID_IDEMPOTENCY_KEY"});
  return {};
}

// A pushed change as read from its JSON text.
std::expected<StoredSyncChange, ServiceError> read_push_change(std::string_view text) {
  // Sets neither device_id nor server_seq: push() fills in the device from the header, and the
  // number is given when the change is stored.
  auto object = ORBEL_TRY(StrictObject::parse(text));
  StoredSyncChange change;
  change.change_id = ORBEL_TRY(object.string("changeId"));
  change.device_sequence = ORBEL_TRY(object.i64("deviceSequence"));
  change.document_id = ORBEL_TRY(object.string("documentId"));
  change.base_revision = ORBEL_TRY(object.i64("baseRevision"));
  change.is_tombstone = ORBEL_TRY(object.boolean("isTombstone"));
  change.is_purge = ORBEL_TRY(object.boolean("isPurge"));
  // The envelope is kept as text and not rebuilt from parsed values, so pulls and control answers
  // return what was sent. same_change compares this text too, so a resend must repeat it exactly.
  change.envelope = std::string(ORBEL_TRY(object.raw("envelope")));
  change.ciphertext_hash = ORBEL_TRY(object.string("ciphertextHash"));
  ORBEL_TRY(object.finish());
  if (!is_protocol_id(change.change_id) || !is_protocol_id(change.document_id)) {
    return std::unexpected(invalid_request());
  }

  // The members are read to check that they are present and of the right type. Only the ciphertext
  // is used here; schemaVersion and keyVersion are read again from the stored text when a page is
  // pulled.
  auto envelope = ORBEL_TRY(StrictObject::parse(change.envelope));
  ORBEL_TRY(envelope.u32("schemaVersion"));
  ORBEL_TRY(envelope.string("algorithm"));
  ORBEL_TRY(envelope.u32("keyVersion"));
  ORBEL_TRY(envelope.string("nonce"));
  ORBEL_TRY(envelope.string("aadHash"));
  const std::string ciphertext = ORBEL_TRY(envelope.string("ciphertext"));
  ORBEL_TRY(envelope.finish());
  // The service keeps the digest of the ciphertext it stores; a digest of anything else (the
  // Base64 text, say) would make every other device refuse the change.
  auto bytes = core::base64_decode(ciphertext);
  // An empty ciphertext is refused like bad Base64, before any digest is worked out.
  if (!bytes || bytes->empty()) return std::unexpected(invalid_request());
  if (core::sha256_hex(*bytes) != change.ciphertext_hash) {
    return std::unexpected(ServiceError{400, "CIPHERTEXT_HASH_MISMATCH"});
  }
  return change;
}

// A number member of a stored envelope (checked when it was pushed).
std::optional<std::uint32_t> envelope_number(std::string_view envelope, std::string_view key) {
  // Parses the text again on each call and gives nullopt when the member is missing or no unsigned
  // 32-bit number. Callers then leave the change as it is.
  auto object = StrictObject::parse(envelope);
  if (!object) return std::nullopt;
  auto value = object->u32(key);
  if (!value) return std::nullopt;
  return *value;
}

// Leaves out server_seq, since a change that has just arrived has none yet. The device counts, so
// the same change id sent by another device is a conflict.
bool same_change(const StoredSyncChange& a, const StoredSyncChange& b) {
  return a.change_id == b.change_id && a.device_id == b.device_id &&
         a.device_sequence == b.device_sequence && a.document_id == b.document_id &&
         a.base_revision == b.base_revision && a.is_tombstone == b.is_tombstone &&
         a.is_purge == b.is_purge && a.envelope == b.envelope &&
         a.ciphertext_hash == b.ciphertext_hash;
}

// Filled by position. The inner braces wrap the envelope text in the reply's own envelope type,
// whose text bend_page can edit.
PulledChangeReply pulled(const StoredSyncChange& change) {
  return {change.server_seq,  change.change_id,      change.device_id,    change.device_sequence,
          change.document_id, change.base_revision,  change.is_tombstone, change.is_purge,
          {change.envelope},  change.ciphertext_hash};
}

// Leaves out url and markdown; publish_share sends the url next to this metadata.
ShareMetadataReply share_reply(const FakeShare& share) {
  return {share.share_id,   share.document_id,        share.operation_id, share.status,
          share.generation, share.published_revision, share.published_at, share.updated_at};
}

// The 43 characters of a capability token.
bool is_share_token(std::string_view text) {
  // 32 random bytes are 256 bits, and at 6 bits a character unpadded Base64url needs 43.
  // publish_share makes its tokens that way.
  if (text.size() != 43) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// --- one request's work ----------------------------------------------------------------------

// The endpoints, run under the state's mutex for one account.
class Endpoints {
 public:
  // Keeps references to the state, request and fault, so the object must not outlive the call that
  // made it.
  Endpoints(FakeSyncService::State& state, std::string user, const RecordedRequest& request,
            const std::optional<SyncFault>& fault)
      : state_(state), user_(std::move(user)), request_(request), fault_(fault) {}

  // There is no default label, so a compiler that warns about switches can point out a new
  // operation that lacks a case.
  std::expected<Reply, ServiceError> run(const Route& route) {
    switch (route.operation) {
      case SyncOperation::Claim:
        return claim();
      case SyncOperation::RegisterDevice:
        return register_device();
      case SyncOperation::RecoveryKey:
        return recovery_key();
      case SyncOperation::GetShare:
        return get_share(route.document_id);
      case SyncOperation::PublishShare:
        return publish_share(route.document_id);
      case SyncOperation::RevokeShare:
        return revoke_share(route.document_id);
      case SyncOperation::Push:
        return push();
      case SyncOperation::Pull:
        return pull();
      case SyncOperation::Ack:
        return ack();
      case SyncOperation::Other:
      case SyncOperation::Any:
        break;
    }
    return std::unexpected(ServiceError{404, "NOT_FOUND"});
  }

 private:
  // Expiry of keys and the times on shares both come from the state's clock, so a test that
  // controls this clock controls them.
  core::Timestamp now() const { return state_.clock->now(); }

  // Runs `work` once for the key: the same request again answers the first answer; another
  // request under the key is refused. Refusals are not remembered, so a corrected request may
  // use the key.
  std::expected<Reply, ServiceError> once(
      SyncOperation operation, const std::string& key,
      const std::function<std::expected<Reply, ServiceError>()>& work) {
    // The text holds what makes two requests the same: method, path, query, device and body. A
    // retry must repeat the body byte for byte; the same JSON with other spacing counts as another
    // request.
    const std::string fingerprint = request_.method + ' ' + request_.path + '?' + request_.query +
                                    '\n' + request_.header("x-kez-device-id").value_or("") + '\n' +
                                    request_.body;
    // Keys are the account's and, where a device speaks, that device's: every device of an
    // account acknowledges the same sequences under the same derived key.
    const auto id =
        std::make_tuple(user_ + '\n' + request_.header("x-kez-device-id").value_or(""),
                        operation, key);
    if (auto found = state_.keys.find(id); found != state_.keys.end()) {
      const auto age = now().unix_seconds() - found->second.at.unix_seconds();
      // Ages are whole seconds and the limit is included: with a lifetime of 60, a key of age 60
      // still answers and one of age 61 is dropped.
      if (age <= state_.options.idempotency_key_lifetime.count()) {
        if (found->second.fingerprint != fingerprint) {
          return std::unexpected(ServiceError{422, "IDEMPOTENCY_KEY_REUSED"});
        }
        // The work does not run again, and the status is the first one too: a repeated claim that
        // made the workspace answers 201 again.
        return found->second.reply;
      }
      // An expired key is forgotten before the work runs, so the request counts as new and may
      // differ from the old one.
      state_.keys.erase(found);
    }
    // On a refusal ORBEL_TRY returns from here, before the entry below is written.
    Reply reply = ORBEL_TRY(work());
    state_.keys[id] = Remembered{fingerprint, reply, now()};
    return reply;
  }

  // Indexing creates an empty account for a user seen for the first time, so callers need no check
  // for a missing one.
  Account& account() { return state_.accounts[user_]; }

  // The caller's workspace named `id`; another account's is as unknown as one that does not
  // exist.
  std::expected<Workspace*, ServiceError> own_workspace(const std::string& id) {
    const Account& mine = account();
    if (!mine.workspace_id || *mine.workspace_id != id) {
      return std::unexpected(ServiceError{404, "WORKSPACE_NOT_FOUND"});
    }
    // Relies on a workspace id held by an account having its entry in workspaces; at() throws
    // otherwise. The pointer leads into the state itself, so what is written through it stays.
    return &state_.workspaces.at(id);
  }

  // For requests that name no workspace: the account's own one is meant.
  std::expected<Workspace*, ServiceError> account_workspace() {
    const Account& mine = account();
    if (!mine.workspace_id) return std::unexpected(ServiceError{404, "WORKSPACE_NOT_FOUND"});
    return &state_.workspaces.at(*mine.workspace_id);
  }

  std::expected<void, ServiceError> require_registered(const std::string& device) {
    if (!account().devices.contains(device)) {
      return std::unexpected(ServiceError{403, "DEVICE_NOT_REGISTERED"});
    }
    return {};
  }

  // POST /v1/workspaces/claim
  std::expected<Reply, ServiceError> claim() {
    ORBEL_TRY(require_json_body(request_));
    // The device id must be well formed, but the device need not be registered yet, and the value
    // itself is not used here. once() reads the header again to scope the key.
    ORBEL_TRY(device_header(request_));
    const std::string key = ORBEL_TRY(idempotency_header(request_));
    auto body = ORBEL_TRY(StrictObject::parse(request_.body));
    Claim claim{user_, {}, {}, {}};
    const std::string claim_id = ORBEL_TRY(body.string("claimId"));
    claim.guest_workspace_id = ORBEL_TRY(body.string("guestWorkspaceId"));
    claim.manifest_hash = ORBEL_TRY(body.string("manifestHash"));
    ORBEL_TRY(body.finish());
    if (!is_protocol_id(claim_id) || !is_protocol_id(claim.guest_workspace_id) ||
        !is_lower_hex_digest(claim.manifest_hash)) {
      return std::unexpected(invalid_request());
    }
    // The key of a claim is the claim id itself, so a retry under the same claim id finds the
    // first answer.
    ORBEL_TRY(require_key(key, claim_id));
    return once(SyncOperation::Claim, key, [&]() -> std::expected<Reply, ServiceError> {
      // Only a guest workspace held by a different account is refused. The same account may claim
      // it again under a new claim id.
      if (auto owner = state_.guest_claimed_by.find(claim.guest_workspace_id);
          owner != state_.guest_claimed_by.end() && owner->second != user_) {
        return std::unexpected(ServiceError{409, "GUEST_WORKSPACE_ALREADY_CLAIMED"});
      }
      // One workspace per account: the first claim makes it, later ones (another guest merged
      // into it, the same guest again) answer it.
      const bool made = !account().workspace_id.has_value();
      // Must come after `made` is read: from here on the account has a workspace, and the status
      // would be 200 in each case.
      claim.workspace_id = state_.ensure_workspace_locked(user_);
      state_.guest_claimed_by[claim.guest_workspace_id] = user_;
      state_.claims[claim_id] = claim;
      return Reply{made ? 201 : 200,
                   json_of(ClaimReply{claim.workspace_id, state_.options.claimed})};
    });
  }

  // POST /v1/devices/register
  std::expected<Reply, ServiceError> register_device() {
    ORBEL_TRY(require_json_body(request_));
    const std::string device = ORBEL_TRY(device_header(request_));
    const std::string key = ORBEL_TRY(idempotency_header(request_));
    auto body = ORBEL_TRY(StrictObject::parse(request_.body));
    SyncDeviceRegistration registration;
    registration.device_id = ORBEL_TRY(body.string("deviceId"));
    registration.name = ORBEL_TRY(body.string("name"));
    registration.platform = ORBEL_TRY(body.string("platform"));
    registration.app_version = ORBEL_TRY(body.string("appVersion"));
    ORBEL_TRY(body.finish());
    // The device in the body must be the one in the header, so a device can register itself alone.
    if (registration.device_id != device || registration.name.empty() ||
        registration.platform.empty() || registration.app_version.empty()) {
      return std::unexpected(invalid_request());
    }
    // For device "d1" the key is "sync-register-d1". Since the key is the same each time, changed
    // details sent while the key is still remembered get a 422 from once().
    ORBEL_TRY(require_key(key, "sync-register-" + device));
    return once(SyncOperation::RegisterDevice, key, [&]() -> std::expected<Reply, ServiceError> {
      // Registering again after the key has expired replaces the stored name, platform and
      // version.
      account().devices[device] = registration;
      return Reply{200, json_of(RegisterReply{device})};
    });
  }

  // GET /v1/keys/recovery
  std::expected<Reply, ServiceError> recovery_key() {
    ORBEL_TRY(require_no_body(request_));
    Workspace* workspace = ORBEL_TRY(account_workspace());
    // at() throws when the current version has no key. The control endpoint's recovery-keys
    // operation keeps to this by setting both together.
    const RecoveryKey& key = workspace->keys.at(workspace->current_key_version);
    return Reply{200, json_of(RecoveryKeyReply{key.algorithm, key.key_version, key.recovery_key})};
  }

  // POST /v1/sync/changes:push
  std::expected<Reply, ServiceError> push() {
    // Reads and checks the whole request before it looks up the workspace, so a malformed batch is
    // a 400 whoever sends it. The device must be registered before anything is stored.
    ORBEL_TRY(require_json_body(request_));
    const std::string device = ORBEL_TRY(device_header(request_));
    const std::string key = ORBEL_TRY(idempotency_header(request_));
    auto body = ORBEL_TRY(StrictObject::parse(request_.body));
    const std::string workspace_id = ORBEL_TRY(body.string("workspaceId"));
    // A view into the request body, which stays alive for the whole call; the elements are parsed
    // from it one at a time.
    const std::string_view changes_text = ORBEL_TRY(body.raw("changes"));
    ORBEL_TRY(body.finish());
    std::vector<StoredSyncChange> batch;
    for (std::string_view text : ORBEL_TRY(array_elements(changes_text))) {
      StoredSyncChange change = ORBEL_TRY(read_push_change(text));
      // The author is the device in the header, not something a change can claim for itself.
      change.device_id = device;
      // The conflict check below compares with stored changes only, so two entries with one id in
      // the same batch have to be caught here.
      for (const StoredSyncChange& earlier : batch) {
        if (earlier.change_id == change.change_id) {
          return std::unexpected(invalid_request());
        }
      }
      batch.push_back(std::move(change));
    }
    Workspace* workspace = ORBEL_TRY(own_workspace(workspace_id));
    ORBEL_TRY(require_registered(device));
    return once(SyncOperation::Push, key, [&]() -> std::expected<Reply, ServiceError> {
      // All or nothing: a conflicting change refuses the batch before any is stored.
      for (const StoredSyncChange& change : batch) {
        // A change already stored with equal content passes this check and is reported as a
        // duplicate in the second loop.
        const StoredSyncChange* held = find_change(*workspace, change.change_id);
        if (held != nullptr && !same_change(*held, change)) {
          return std::unexpected(ServiceError{409, "CHANGE_ID_CONFLICT"});
        }
      }
      PushReply reply;
      for (StoredSyncChange& change : batch) {
        // With c1 stored as number 4 and the last one held, a batch of c1 and c2 gives the
        // receipts (c1, 4, true) and (c2, 5, false), and the latest number is 5.
        if (const StoredSyncChange* held = find_change(*workspace, change.change_id)) {
          reply.receipts.push_back({change.change_id, held->server_seq, true});
          continue;
        }
        // Copied first, because append takes the change over and its id may be gone afterwards.
        std::string change_id = change.change_id;
        const std::int64_t server_seq = workspace->append(std::move(change));
        reply.receipts.push_back({std::move(change_id), server_seq, false});
      }
      // Numbers run from 1 without holes, so the count is also the last number. pull() and ack()
      // rest on the same rule.
      reply.latest_server_seq = static_cast<std::int64_t>(workspace->changes.size());
      return Reply{200, json_of(reply)};
    });
  }

  static const StoredSyncChange* find_change(const Workspace& workspace, const std::string& id) {
    return workspace.find_change(id);
  }

  // GET /v1/sync/changes:pull?workspaceId=&after=&limit=
  std::expected<Reply, ServiceError> pull() {
    ORBEL_TRY(require_no_body(request_));
    const auto max_version_text = request_.header("x-kez-sync-envelope-max-version");
    // The header is required: without it the service could not tell which envelopes the client is
    // able to read.
    if (!max_version_text) return std::unexpected(invalid_request());
    const std::int64_t max_version = ORBEL_TRY(parse_i64(*max_version_text));
    if (max_version < 1) return std::unexpected(invalid_request());

    std::optional<std::string> workspace_id, after_text, limit_text;
    for (auto& [name, value] : ORBEL_TRY(parse_query(request_.query))) {
      // Maps a query name to the variable that takes it. An unknown name gives nullptr and a
      // repeated one finds its slot filled; both are refused.
      std::optional<std::string>* slot = name == "workspaceId" ? &workspace_id
                                         : name == "after"     ? &after_text
                                         : name == "limit"     ? &limit_text
                                                               : nullptr;
      if (slot == nullptr || slot->has_value()) return std::unexpected(invalid_request());
      *slot = std::move(value);
    }
    if (!workspace_id || !after_text || !limit_text) {
      return std::unexpected(invalid_request());
    }
    const std::int64_t asked_after = ORBEL_TRY(parse_i64(*after_text));
    std::int64_t limit = ORBEL_TRY(parse_i64(*limit_text));
    // A limit below 1 is an error, while one above the cap is lowered without notice: 0 is refused
    // and 900 becomes 500.
    if (limit < 1) return std::unexpected(invalid_request());
    limit = std::min(limit, kPageLimit);
    Workspace* workspace = ORBEL_TRY(own_workspace(*workspace_id));

    const auto held = static_cast<std::int64_t>(workspace->changes.size());
    // Within what the workspace holds, so that no sum below can overflow.
    const std::int64_t after = std::clamp<std::int64_t>(asked_after, 0, held);
    const bool overflow = fault_ && fault_->kind == SyncFaultKind::PullOverflow;
    // With 10 changes held, after 3 and limit 4, the page ends at 7, or at 8 under the overflow
    // fault. When the workspace holds no more, min() keeps the extra change from being read past
    // the end.
    const std::int64_t end = std::min(held, after + limit + (overflow ? 1 : 0));
    PullReply page;
    for (std::int64_t seq = after + 1; seq <= end; ++seq) {
      // Number n is stored at index n - 1.
      const StoredSyncChange& change = workspace->changes[static_cast<std::size_t>(seq - 1)];
      const auto version = envelope_number(change.envelope, "schemaVersion");
      // One envelope newer than the client can read refuses the whole page; leaving it out would
      // show up as a gap. With a maximum of 1, a change of version 2 gives the 426.
      if (version && *version > max_version) {
        return std::unexpected(ServiceError{426, "CLIENT_UPGRADE_REQUIRED"});
      }
      page.changes.push_back(pulled(change));
    }
    page.latest_server_seq = held;
    // Worked out without the extra change of the overflow fault, so it describes the page the
    // client should have got.
    page.has_more = std::min(held, after + limit) < held;
    // Runs last, on a finished and correct page, so a fault alters the answer and not what is
    // stored.
    if (fault_ && is_pull_fault(fault_->kind)) bend_page(*workspace, page);
    return Reply{200, json_of(page)};
  }

  // Changes the true page as the request's pull fault says.
  void bend_page(const Workspace& workspace, PullReply& page) {
    auto& changes = page.changes;
    // The page is a copy of stored data, so edits here last for one reply. A page too short for
    // its fault mostly goes out unchanged.
    switch (fault_->kind) {
      case SyncFaultKind::PullGap:
        // Pages of two or more lose their second change: 4, 5, 6 becomes 4, 6. A single change 4
        // is numbered 5. An empty page reports one more than is held, while has_more is false.
        if (changes.size() >= 2) {
          changes.erase(changes.begin() + 1);
        } else if (changes.size() == 1) {
          ++changes.front().server_seq;
        } else {
          ++page.latest_server_seq;
        }
        break;
      case SyncFaultKind::PullRepeat:
        // The first change goes out twice under the same number: 4, 5 becomes 4, 4, 5.
        if (!changes.empty()) changes.insert(changes.begin() + 1, changes.front());
        break;
      case SyncFaultKind::PullOutOfOrder:
        // 4, 5 becomes 5, 4; the rest of the page keeps its order.
        if (changes.size() >= 2) std::swap(changes[0], changes[1]);
        break;
      case SyncFaultKind::PullForeignEnvelope:
        if (changes.empty()) break;
        for (const auto& [id, other] : state_.workspaces) {
          // Takes the first other workspace that holds a change. When there is none, the page
          // stays true, so a test needs a second workspace with data.
          if (id == workspace.id || other.changes.empty()) continue;
          changes.front().envelope = {other.changes.back().envelope};
          // The digest moves with the envelope, so a client's digest check still passes and the
          // mismatch has to be noticed by other means.
          changes.front().ciphertext_hash = other.changes.back().ciphertext_hash;
          break;
        }
        break;
      case SyncFaultKind::PullForeignKeyVersion:
        if (!changes.empty()) {
          std::string& text = changes.front().envelope.text;
          if (const auto version = envelope_number(text, "keyVersion")) {
            // Version 3 becomes 4. The digest covers the ciphertext alone, so it still fits.
            text = replace_member(text, "keyVersion", std::to_string(*version + 1u));
          }
        }
        break;
      // PullOverflow needs nothing here, as pull() has already put the extra change on the page.
      default:
        break;
    }
  }

  // POST /v1/sync/acks
  std::expected<Reply, ServiceError> ack() {
    ORBEL_TRY(require_json_body(request_));
    const std::string device = ORBEL_TRY(device_header(request_));
    const std::string key = ORBEL_TRY(idempotency_header(request_));
    auto body = ORBEL_TRY(StrictObject::parse(request_.body));
    const std::string workspace_id = ORBEL_TRY(body.string("workspaceId"));
    const std::int64_t seq = ORBEL_TRY(body.i64("serverSeq"));
    ORBEL_TRY(body.finish());
    // For workspace "ws-1" and number 12 the key must be "sync-ack-ws-1-12". This runs before the
    // range checks, so a wrong key is reported first.
    ORBEL_TRY(require_key(key, "sync-ack-" + workspace_id + "-" + std::to_string(seq)));
    Workspace* workspace = ORBEL_TRY(own_workspace(workspace_id));
    ORBEL_TRY(require_registered(device));
    if (seq < 1) return std::unexpected(invalid_request());
    // A device cannot acknowledge what the workspace does not hold: with 5 changes stored, 6 is
    // refused.
    if (seq > static_cast<std::int64_t>(workspace->changes.size())) {
      return std::unexpected(ServiceError{409, "ACK_OUT_OF_RANGE"});
    }
    return once(SyncOperation::Ack, key, [&]() -> std::expected<Reply, ServiceError> {
      // A new entry starts at 0 and the value does not go down: at 9, an acknowledgement of 7
      // leaves 9 stored, while the reply still names 7.
      std::int64_t& acked = workspace->acks[device];
      acked = std::max(acked, seq);
      return Reply{200, json_of(AckReply{seq})};
    });
  }

  // A missing header is a bad request; a version other than "2" tells the client to upgrade.
  std::expected<void, ServiceError> share_header() const {
    const auto version = request_.header("x-kez-public-share-version");
    if (!version) return std::unexpected(invalid_request());
    if (*version != "2") return std::unexpected(ServiceError{426, "PUBLIC_SHARE_UPGRADE_REQUIRED"});
    return {};
  }

  std::expected<void, ServiceError> share_document(const std::string& document_id) const {
    // "." and ".." would name another path once a URL is resolved; they are no document.
    const bool dots = document_id.find_first_not_of('.') == std::string::npos;
    // The dots test holds for a name made of dots alone, so "..." is refused as well as the two
    // special names, while ".a" is left to is_protocol_id.
    if (!is_protocol_id(document_id) || dots) {
      return std::unexpected(invalid_request());
    }
    return {};
  }

  // GET /v1/shares/{documentId}
  std::expected<Reply, ServiceError> get_share(const std::string& document_id) {
    ORBEL_TRY(share_header());
    ORBEL_TRY(share_document(document_id));
    ORBEL_TRY(require_no_body(request_));
    Workspace* workspace = ORBEL_TRY(account_workspace());
    // No share is an answer and not an error: the reply is a 200 without one. A revoked share is
    // still returned, with status "revoked".
    ShareGetReply reply;
    if (auto slot = workspace->shares.find(document_id);
        slot != workspace->shares.end() && slot->second.share) {
      reply.share = share_reply(*slot->second.share);
    }
    return Reply{200, json_of(reply)};
  }

  // PUT /v1/shares/{documentId}
  std::expected<Reply, ServiceError> publish_share(const std::string& document_id) {
    ORBEL_TRY(share_header());
    ORBEL_TRY(share_document(document_id));
    ORBEL_TRY(require_json_body(request_));
    auto body = ORBEL_TRY(StrictObject::parse(request_.body));
    const std::string workspace_id = ORBEL_TRY(body.string("workspaceId"));
    const std::int64_t revision = ORBEL_TRY(body.i64("publishedRevision"));
    const std::string markdown = ORBEL_TRY(body.string("markdown"));
    const std::string operation_id = ORBEL_TRY(body.string("operationId"));
    const auto token = ORBEL_TRY(body.optional_string("capabilityToken"));
    const auto expected = ORBEL_TRY(body.optional_i64("expectedGeneration"));
    ORBEL_TRY(body.finish());
    if (revision < 0 || !is_protocol_id(operation_id)) {
      return std::unexpected(invalid_request());
    }
    if (markdown.empty()) return std::unexpected(ServiceError{400, "INVALID_SHARE_MARKDOWN"});
    // A token may be left out, but one that is sent must have the right shape before it is
    // compared with the stored one.
    if (token && !is_share_token(*token)) {
      return std::unexpected(ServiceError{400, "INVALID_SHARE_TOKEN"});
    }
    Workspace* workspace = ORBEL_TRY(own_workspace(workspace_id));
    // Creates the slot on first use, even if a check below refuses the publish. Readers of shares
    // must therefore test slot.share as well.
    ShareSlot& slot = workspace->shares[document_id];
    // Publishing does not go through once(): sending a successful publish again is a 409, not a
    // repeat of the first reply.
    if (slot.operation_ids.contains(operation_id)) {
      return std::unexpected(ServiceError{409, "SHARE_OPERATION_ID_REUSED"});
    }
    const bool active = slot.share && slot.share->status == "active";
    // A publish names the snapshot it replaces: the active one's generation (and token, when it
    // sends one), or nothing when none is active.
    if (active ? (!expected || *expected != slot.share->generation) : expected.has_value()) {
      // With generation 3 active, only an expected value of 3 passes; 2 or none is refused. With
      // nothing active, sending any value is refused.
      return std::unexpected(ServiceError{409, "SHARE_SNAPSHOT_CONFLICT"});
    }
    // A token proves knowledge of the active share, so it cannot be sent for a first publish or
    // after a revoke.
    if (token && (!active || *token != slot.token)) {
      return std::unexpected(ServiceError{409, "SHARE_TOKEN_MISMATCH"});
    }
    // Replacing an active share keeps its token and so its URL. Publishing after a revoke makes a
    // new token, so the old URL does not come back to life.
    if (!active) {
      slot.token = core::base64url_encode_unpadded(core::secure_random_bytes(32));
    }
    const std::string at = core::format_rfc3339_millis(now());
    FakeShare share;
    share.share_id = "share-" + core::new_uuid_v7_string();
    share.document_id = document_id;
    share.operation_id = operation_id;
    share.status = "active";
    // The numbering goes on after a revoke: a share revoked at generation 3 is followed by 4, so a
    // stale generation cannot match a later snapshot.
    share.generation = slot.share ? slot.share->generation + 1 : 1;
    share.published_revision = revision;
    share.published_at = at;
    share.updated_at = at;
    // No slash is added between the parts, so the origin has to end in one.
    share.url = state_.origin + "s/" + slot.token;
    share.markdown = markdown;
    // Recorded only once all checks have passed, so a refused publish may be sent again under the
    // same operation id.
    slot.operation_ids.insert(operation_id);
    slot.share = share;
    return Reply{active ? 200 : 201, json_of(SharePublishReply{share_reply(share), share.url})};
  }

  // DELETE /v1/shares/{documentId}?expectedGeneration=&expectedOperationId=
  std::expected<Reply, ServiceError> revoke_share(const std::string& document_id) {
    // No idempotency key is needed, because a repeat is harmless: the second call finds no active
    // share and answers false.
    ORBEL_TRY(share_header());
    ORBEL_TRY(share_document(document_id));
    ORBEL_TRY(require_no_body(request_));
    std::optional<std::string> generation_text, operation_id;
    for (auto& [name, value] : ORBEL_TRY(parse_query(request_.query))) {
      std::optional<std::string>* slot = name == "expectedGeneration"    ? &generation_text
                                         : name == "expectedOperationId" ? &operation_id
                                                                         : nullptr;
      // As in pull(), unknown and repeated names are refused.
      if (slot == nullptr || slot->has_value()) return std::unexpected(invalid_request());
      *slot = std::move(value);
    }
    if (!generation_text || !operation_id) return std::unexpected(invalid_request());
    const std::int64_t generation = ORBEL_TRY(parse_i64(*generation_text));
    Workspace* workspace = ORBEL_TRY(account_workspace());
    // Stays false for an unknown document, a share already revoked and a newer snapshot; these are
    // all answered with a 200.
    bool revoked = false;
    if (auto slot = workspace->shares.find(document_id); slot != workspace->shares.end()) {
      std::optional<FakeShare>& share = slot->second.share;
      // Only the snapshot the caller saw is taken down; one made since stays.
      if (share && share->status == "active" && share->generation == generation &&
          share->operation_id == *operation_id) {
        // The share stays in its slot with its generation, which the next publish counts on from.
        share->status = "revoked";
        share->updated_at = core::format_rfc3339_millis(now());
        revoked = true;
      }
    }
    return Reply{200, json_of(ShareRevokeReply{revoked})};
  }

  FakeSyncService::State& state_;
  // The account the request acts for. The caller settles it beforehand; nothing here checks who
  // sent the request.
  std::string user_;
  const RecordedRequest& request_;
  // Empty when no fault applies. Only pull() and bend_page() look at it, so other kinds of fault
  // have no effect in this class.
  const std::optional<SyncFault>& fault_;
};

}  // namespace

// Makes the object for a single request and drops it at the end. The caller must hold the state's
// mutex throughout, since nothing here locks it.
std::expected<Reply, ServiceError> run_endpoint(FakeSyncService::State& state,
                                                const std::string& user,
                                                const RecordedRequest& request,
                                                const std::optional<SyncFault>& fault,
                                                const Route& route) {
  return Endpoints(state, user, request, fault).run(route);
}

}  // namespace orbel::testing::sync_fake
