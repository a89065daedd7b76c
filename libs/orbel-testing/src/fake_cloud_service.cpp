/*
 * Plays a cloud document service for tests, answering each HTTPS request from in-memory state. A
 * request passes through `State::handle`, which records it, works out its operation from method
 * and path, lets at most one injected fault replace or alter the answer, and otherwise has `serve`
 * check the session and run the operation. A client first exchanges an account token for a cloud
 * session, then lists or provisions organizations, and lists, uploads or trashes documents in
 * those it belongs to. The public methods set up and read the same state under the same mutex, so
 * a test may call them while the server is answering.
 */
#include "orbel/testing/fake_cloud_service.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "orbel/core/base/random.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::testing {

namespace {

constexpr std::string_view kBase = "/api/integrations/orbel/v1";

// A function-local static, so the pointer `State` keeps to it stays valid for every service made
// without a clock of its own.
const core::SystemClock& system_clock() {
  static const core::SystemClock clock;
  return clock;
}

// Two digits a byte, high half first: the byte 0x3f gives "3f", and 24 bytes give 48 characters.
std::string random_hex(std::size_t bytes) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const auto byte : core::secure_random_bytes(bytes)) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  return out;
}

std::string quoted(std::string_view text) {
  std::string out;
  core::write_json_string(out, text);
  return out;
}

ScriptedReply json_reply(int status, std::string body) {
  return ScriptedReply{status, {}, std::move(body), "application/json"};
}

ScriptedReply error_reply(int status, std::string_view code, std::string_view message) {
  return json_reply(status, "{\"error\":" + quoted(code) + ",\"message\":" + quoted(message) + "}");
}

ScriptedReply invalid_request(std::string_view why) {
  return error_reply(400, "ORBEL_INVALID_REQUEST", why);
}

// An empty part in the middle is kept, one at the end is not: "a//b" gives {"a", "", "b"}, while
// "a/" gives {"a"} because nothing is left after the slash. "organizations/" is therefore served
// like "organizations".
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    parts.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// True for ".", ".." and "..."; false for an empty id.
bool only_dots(std::string_view id) {
  return !id.empty() && id.find_first_not_of('.') == std::string_view::npos;
}

std::string organization_json(const FakeCloudOrganization& o) {
  return "{\"id\":" + quoted(o.id) + ",\"name\":" + quoted(o.name) + ",\"role\":" + quoted(o.role) +
         "}";
}

// `source_json` goes in unquoted, so it must already be a complete JSON value; the text members
// are escaped by `quoted`.
std::string document_json(const FakeCloudDocument& d) {
  return "{\"id\":" + quoted(d.id) + ",\"title\":" + quoted(d.title) +
         ",\"originalFilename\":" + quoted(d.original_filename) +
         ",\"mimeType\":" + quoted(d.mime_type) + ",\"sizeBytes\":" + std::to_string(d.size_bytes) +
         ",\"sha256\":" + quoted(d.sha256) + ",\"status\":" + quoted(d.status) +
         ",\"updatedAt\":" + quoted(d.updated_at) + ",\"source\":" + d.source_json + "}";
}

std::string mirror_json(const FakeCloudDocument& d) {
  return "{\"document\":{\"id\":" + quoted(d.id) +
         ",\"contentVersion\":" + std::to_string(d.content_version) + "}}";
}

struct Session {
  std::string user_id;
  core::Timestamp expires_at;
};

}  // namespace

struct FakeCloudService::State {
  explicit State(FakeCloudServiceOptions given)
      : options(given), clock(given.clock ? given.clock : &system_clock()) {}

  FakeCloudServiceOptions options;
  const core::Clock* clock;
  // Held by `handle` for the whole of a request and by the public methods. The other members of
  // `State` expect it to be held and must not lock it again, since a std::mutex is not recursive.
  mutable std::mutex mutex;
  std::map<std::string, std::string> account_tokens;  // token -> user
  // An expired session stays in the map and is refused by `session_user`; only `revoke_sessions`
  // removes entries.
  std::map<std::string, Session> sessions;            // cloud token -> session
  // Changes only the "expiresAt" text an exchange answers; the session still ends at the time
  // computed from the clock.
  std::optional<std::string> expires_at_text;
  std::size_t granted = 0;
  std::map<std::string, std::vector<FakeCloudOrganization>> organizations;  // user -> list
  // Keyed by organization, not by user, so all members of one see the same library. Trashed
  // documents stay in the list with their status changed.
  std::map<std::string, std::vector<FakeCloudDocument>> documents;          // tenant -> list
  std::vector<CloudFault> faults;
  std::vector<RecordedRequest> requests;
  std::map<CloudOperation, std::size_t> counts;
  // Shared by all users and organizations and only ever raised, so an id this service has made is
  // not made a second time.
  int next_organization = 1;
  int next_document = 1;

  // Method and path must both match, so a known path with another method is `Other`. The sizes
  // tested here are what lets `serve` read p[1] for the organization operations and p[3] for
  // `Trash` without a check.
  static CloudOperation operation_of(const RecordedRequest& r, const std::vector<std::string>& p) {
    if (r.method == "POST" && p == std::vector<std::string>{"session", "exchange"}) {
      return CloudOperation::Exchange;
    }
    if (r.method == "GET" && p == std::vector<std::string>{"organizations"}) {
      return CloudOperation::Organizations;
    }
    if (r.method == "POST" && p == std::vector<std::string>{"provision"}) {
      return CloudOperation::Provision;
    }
    if (p.size() == 3 && p[0] == "organizations" && r.method == "GET" && p[2] == "documents") {
      return CloudOperation::Documents;
    }
    if (p.size() == 3 && p[0] == "organizations" && r.method == "POST" && p[2] == "mirrors") {
      return CloudOperation::Upload;
    }
    if (p.size() == 5 && p[0] == "organizations" && r.method == "POST" && p[2] == "mirrors" &&
        p[4] == "trash") {
      return CloudOperation::Trash;
    }
    return CloudOperation::Other;
  }

  // The first fault that fits wins, in the order injected; an `Any` fault injected earlier goes
  // before a later one for the exact operation.
  std::optional<CloudFault> take_fault(CloudOperation operation) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->operation != CloudOperation::Any && it->operation != operation) continue;
      // Copied before the count drops, because the erase destroys the entry. A count of 2 becomes
      // 1 and the fault stays for another request; a count of 1 becomes 0 and it goes.
      CloudFault fault = *it;
      if (--it->count <= 0) faults.erase(it);
      return fault;
    }
    return std::nullopt;
  }

  bool member(const std::string& user, const std::string& tenant) const {
    const auto found = organizations.find(user);
    if (found == organizations.end()) return false;
    return std::any_of(found->second.begin(), found->second.end(),
                       [&](const FakeCloudOrganization& o) { return o.id == tenant; });
  }

  // The only operation that takes an account token; the others need the cloud token granted here.
  // Each call adds a session and leaves earlier ones valid, so a user may hold several at once.
  ScriptedReply exchange(const RecordedRequest& r) {
    const auto authorization = r.header("authorization");
    // "Bearer " is 7 characters and is matched with its case. A missing or differently formed
    // header ends up as the same "not found" as an unknown token.
    const auto token = authorization && authorization->starts_with("Bearer ")
                           ? account_tokens.find(authorization->substr(7))
                           : account_tokens.end();
    if (token == account_tokens.end()) {
      return error_reply(401, "ACCOUNT_TOKEN_INVALID", "account token is not valid");
    }
    if (!r.body.empty()) return invalid_request("the exchange takes no body");
    const std::string cloud_token = "cst_" + random_hex(24);
    const core::Timestamp expires =
        *clock->now().add_nanos(std::chrono::nanoseconds(options.session_lifetime).count());
    sessions[cloud_token] = Session{token->second, expires};
    ++granted;
    const std::string expires_text =
        expires_at_text ? *expires_at_text : core::format_rfc3339_millis(expires);
    return json_reply(200, "{\"session\":{\"token\":" + quoted(cloud_token) +
                               ",\"tokenType\":\"Bearer\",\"expiresAt\":" + quoted(expires_text) +
                               "}}");
  }

  // The user behind the request's cloud token, or none. The expiry must lie strictly after now: a
  // session that ends at 12:00:00.000 is already refused at that instant.
  std::optional<std::string> session_user(const RecordedRequest& r) {
    const auto authorization = r.header("authorization");
    if (!authorization || !authorization->starts_with("Bearer ")) return std::nullopt;
    const auto found = sessions.find(authorization->substr(7));
    if (found == sessions.end() || !(found->second.expires_at > clock->now())) return std::nullopt;
    return found->second.user_id;
  }

  ScriptedReply upload(const std::string& tenant, const RecordedRequest& r) {
    const auto& form = r.form_parts;
    // The count is tested before any part is indexed, so a form with fewer parts is refused rather
    // than read past its end. A file name on either of the first two parts, or none on the third,
    // is refused too.
    if (!r.header("content-type").value_or("").starts_with("multipart/form-data; boundary=") ||
        form.size() != 3 || form[0].name != "sourceFileId" || form[1].name != "contentHash" ||
        form[2].name != "file" || !form[0].file_name.empty() || !form[1].file_name.empty() ||
        form[2].file_name.empty() || form[2].content_type.empty() || form[0].content.empty()) {
      return invalid_request("the form must hold sourceFileId, contentHash and file, in order");
    }
    const RecordedFormPart& file = form[2];
    // Compared as text, before the library is touched, so a mismatch leaves no document behind.
    if (core::sha256_hex(file.content) != form[1].content) {
      return error_reply(422, "ORBEL_MIRROR_HASH_MISMATCH", "file does not match contentHash");
    }
    auto& library = documents[tenant];
    const std::string& source = form[0].content;
    // Trashed documents are passed over: uploading a source again after its document was trashed
    // makes a new document with a new id instead of bringing the old one back.
    auto existing = std::find_if(library.begin(), library.end(), [&](const FakeCloudDocument& d) {
      return d.source_file_id == source && d.status != "trashed";
    });
    const bool created = existing == library.end();
    if (created) {
      FakeCloudDocument document;
      document.id = "cdoc-" + std::to_string(next_document++);
      document.source_file_id = source;
      document.source_json = "{\"kind\":\"orbelMirror\",\"sourceFileId\":" + quoted(source) + "}";
      library.push_back(std::move(document));
      // push_back may move the vector's storage, which invalidates `existing`, so it is taken
      // afresh.
      existing = library.end() - 1;
    }
    // New and known documents are filled in the same way. A first upload of a source answers 201
    // with, say, "cdoc-1"; a second answers 200 with the same id and a version one higher, even
    // when the bytes are the same.
    FakeCloudDocument& d = *existing;
    d.title = file.file_name;
    d.original_filename = file.file_name;
    d.mime_type = file.content_type;
    d.size_bytes = static_cast<std::int64_t>(file.content.size());
    d.sha256 = form[1].content;
    d.updated_at = core::format_rfc3339_millis(clock->now());
    d.content_version += 1;
    d.file = file.content;
    return json_reply(created ? 201 : 200, mirror_json(d));
  }

  ScriptedReply trash(const std::string& tenant, const std::string& id, const RecordedRequest& r) {
    // The whole header value must match, so a missing header or one with a charset parameter is
    // refused.
    if (r.header("content-type") != std::optional<std::string>("application/json")) {
      return invalid_request("the trash body is JSON");
    }
    auto body = core::parse_json(r.body);
    // Exactly two members, and both names are looked up below, so an extra or misspelled member is
    // refused.
    if (!body || !body->is_object() || body->as_object().size() != 2) {
      return invalid_request("the trash body holds contentHash and sourceFileId");
    }
    const auto* hash = body->as_object().find("contentHash");
    const auto* source = body->as_object().find("sourceFileId");
    if (!hash || !source || !hash->is_string() || !source->is_string()) {
      return invalid_request("the trash body holds contentHash and sourceFileId");
    }
    auto& library = documents[tenant];
    // Looked up by id whatever the status, so repeating a trash request with the same body answers
    // 200 again instead of 410.
    auto found = std::find_if(library.begin(), library.end(),
                              [&](const FakeCloudDocument& d) { return d.id == id; });
    if (found == library.end()) {
      return error_reply(410, "ORBEL_MIRROR_REMOTE_DELETED", "the document no longer exists");
    }
    // The hash must be that of the latest upload: a client that trashes with the hash of earlier
    // content gets the conflict.
    if (found->source_file_id != source->as_string() || found->sha256 != hash->as_string()) {
      return error_reply(409, "ORBEL_MIRROR_SOURCE_CONFLICT", "another source's document");
    }
    // The content version is left alone, so the answer carries the version of the last upload.
    found->status = "trashed";
    found->updated_at = core::format_rfc3339_millis(clock->now());
    return json_reply(200, mirror_json(*found));
  }

  // The order of checks decides which error a request with several faults gets: unknown endpoint,
  // then session, then accept header, then the organization. The exchange branches off before the
  // session check, since its caller has no session yet, and so its accept header is not checked.
  ScriptedReply serve(const RecordedRequest& r, CloudOperation operation,
                      const std::vector<std::string>& p) {
    if (operation == CloudOperation::Other) {
      return error_reply(404, "ORBEL_NOT_FOUND", "no such endpoint");
    }
    if (operation == CloudOperation::Exchange) return exchange(r);
    const auto user = session_user(r);
    if (!user) return error_reply(401, "ORBEL_SESSION_INVALID", "the cloud session is not valid");
    if (r.header("accept") != std::optional<std::string>("application/json")) {
      return invalid_request("accept must be application/json");
    }
    switch (operation) {
      case CloudOperation::Organizations: {
        std::string out = "{\"organizations\":[";
        const auto& list = organizations[*user];
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (i > 0) out.push_back(',');
          out += organization_json(list[i]);
        }
        return json_reply(200, out + "]}");
      }
      case CloudOperation::Provision: {
        if (!r.body.empty()) return invalid_request("provision takes an empty body");
        // Makes an organization only for a user who has none. The first call answers "created"
        // true, a repeat answers false with the same list, and so does a first call after
        // `add_organization`; the status is 200 in each case.
        auto& list = organizations[*user];
        const bool created = list.empty();
        if (created) {
          list.push_back({"org-" + std::to_string(next_organization++), "Personal", "owner"});
        }
        std::string out = created ? "{\"created\":true,\"organizations\":["
                                  : "{\"created\":false,\"organizations\":[";
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (i > 0) out.push_back(',');
          out += organization_json(list[i]);
        }
        return json_reply(200, out + "]}");
      }
      default:
        break;
    }
    // Only `Documents`, `Upload` and `Trash` get here, and `operation_of` gave them at least three
    // parts.
    const std::string& tenant = p[1];
    // URL resolution treats "." and ".." as steps in the path rather than as names, so such ids
    // are refused before any lookup.
    if (only_dots(tenant) || (p.size() > 3 && only_dots(p[3]))) {
      return invalid_request("an id of dots alone");
    }
    // One answer for an organization that does not exist and for one the user is not in.
    if (!member(*user, tenant)) {
      return error_reply(404, "ORBEL_ORGANIZATION_NOT_FOUND", "no such organization");
    }
    if (operation == CloudOperation::Documents) {
      std::string out = "{\"documents\":[";
      bool first = true;
      for (const auto& d : documents[tenant]) {
        if (d.status == "trashed") continue;
        if (!first) out.push_back(',');
        first = false;
        out += document_json(d);
      }
      return json_reply(200, out + "]}");
    }
    if (operation == CloudOperation::Upload) return upload(tenant, r);
    return trash(tenant, p[3], r);
  }

  // The single entry for requests from the server and from in-process callers. The lock is held
  // throughout, so requests take effect one at a time.
  ScriptedReply handle(const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    // Recorded before the path is checked: a request outside the base path appears in `requests`,
    // but is not counted under an operation and uses up no fault.
    requests.push_back(r);
    if (!r.path.starts_with(kBase)) return error_reply(404, "ORBEL_NOT_FOUND", "no such endpoint");
    std::string_view rest = std::string_view(r.path).substr(kBase.size());
    // Refuses a path that merely begins with the same characters, such as the base followed by
    // "x".
    if (!rest.starts_with('/')) return error_reply(404, "ORBEL_NOT_FOUND", "no such endpoint");
    rest.remove_prefix(1);
    const auto p = split_path(rest);
    const CloudOperation operation = operation_of(r, p);
    // Counted before the fault is taken, so a request answered with a fault counts as well.
    ++counts[operation];
    auto fault = take_fault(operation);
    if (!fault) return serve(r, operation, p);
    switch (fault->kind) {
      case CloudFaultKind::Status:
        // Served for its effects only; the reply is dropped and the fault's answer sent in its
        // place. Without `applied`, the state stays as it was.
        if (fault->applied) (void)serve(r, operation, p);
        return error_reply(fault->status, fault->code, fault->message);
      case CloudFaultKind::Raw:
        if (fault->applied) (void)serve(r, operation, p);
        return ScriptedReply{fault->status, {}, fault->body, fault->content_type, fault->chunked};
      // The request always takes effect here, whatever `applied` says. A body of 41 bytes is cut
      // at 20.
      case CloudFaultKind::CutBody: {
        ScriptedReply reply = serve(r, operation, p);
        reply.cut_at = reply.body.size() / 2;
        return reply;
      }
      case CloudFaultKind::Oversized:
        // A JSON string whose two quotes are part of the size: a size of 10 gives 8 letters
        // between quotes. The size must be at least 2. The request itself is not served.
        return json_reply(200, "\"" + std::string(fault->size - 2, 'x') + "\"");
      // The request takes effect now and only its reply is late. The wait is left to whoever sends
      // the reply, so it does not happen under the mutex.
      case CloudFaultKind::Delay: {
        ScriptedReply reply = serve(r, operation, p);
        // The piece form waits `pause` before each piece; the whole body is the one piece.
        reply.pieces = {std::move(reply.body)};
        // A moved-from string has no guaranteed content, so it is emptied explicitly.
        reply.body.clear();
        reply.pause = fault->delay;
        return reply;
      }
      // The array is opened and its element ends in a comma, so the body never becomes complete
      // JSON. The request is not served and changes nothing.
      case CloudFaultKind::Endless: {
        ScriptedReply reply = json_reply(200, "{\"organizations\":[");
        reply.pieces = {"{\"id\":\"a\",\"name\":\"b\",\"role\":\"c\"},"};
        reply.pause = std::chrono::milliseconds(50);
        reply.hold_open = true;
        return reply;
      }
    }
    return serve(r, operation, p);
  }
};

FakeCloudService::FakeCloudService(FakeCloudServiceOptions options)
    : state_(std::make_shared<State>(options)),
      server_(std::make_unique<FakeHttpServer>(FakeHttpServer::Scheme::Https)) {
  // The handler holds its own share of the state, so the state lives as long as the handler does.
  server_->set_handler([state = state_](const RecordedRequest& r) { return state->handle(r); });
}

FakeCloudService::~FakeCloudService() {
  // Held replies are let go before the server is destroyed, so that stopping it does not meet one
  // still held open.
  server_->release_held_replies();
  server_.reset();
}

std::string FakeCloudService::origin() const { return server_->base_url() + "/"; }
const std::string& FakeCloudService::ca_file() const { return server_->ca_file(); }

// Answers without the network but on the same state: the request is recorded, counted and subject
// to faults. A cut or a delay comes back only as fields of the reply; nothing is cut or waited for
// here.
ScriptedReply FakeCloudService::handle(const RecordedRequest& request) {
  return state_->handle(request);
}

// A token given again moves to the new user. Sessions already granted keep the user they were made
// for.
void FakeCloudService::accept_account_token(std::string token, std::string account_user_id) {
  std::lock_guard lock(state_->mutex);
  state_->account_tokens[std::move(token)] = std::move(account_user_id);
}

// Account tokens are kept, so a client refused with 401 can exchange again. `sessions_granted`
// does not go down.
void FakeCloudService::revoke_sessions() {
  std::lock_guard lock(state_->mutex);
  state_->sessions.clear();
}

// Passing none goes back to the computed time. Answers already given are not affected.
void FakeCloudService::set_session_expires_at(std::optional<std::string> text) {
  std::lock_guard lock(state_->mutex);
  state_->expires_at_text = std::move(text);
}

std::size_t FakeCloudService::sessions_granted() const {
  std::lock_guard lock(state_->mutex);
  return state_->granted;
}

void FakeCloudService::add_organization(const std::string& account_user_id,
                                        FakeCloudOrganization organization) {
  std::lock_guard lock(state_->mutex);
  state_->organizations[account_user_id].push_back(std::move(organization));
}

// Stored as given. A later upload with the same source id updates this document unless its status
// is "trashed".
void FakeCloudService::add_document(const std::string& tenant_id, FakeCloudDocument document) {
  std::lock_guard lock(state_->mutex);
  state_->documents[tenant_id].push_back(std::move(document));
}

// A copy, trashed documents included, unlike the list the endpoint answers. Empty for an unknown
// organization.
std::vector<FakeCloudDocument> FakeCloudService::documents(const std::string& tenant_id) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->documents.find(tenant_id);
  return found == state_->documents.end() ? std::vector<FakeCloudDocument>{} : found->second;
}

void FakeCloudService::inject(CloudFault fault) {
  std::lock_guard lock(state_->mutex);
  state_->faults.push_back(std::move(fault));
}

void FakeCloudService::clear_faults() {
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
}

std::vector<RecordedRequest> FakeCloudService::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// Requests are counted under the operation they were recognized as, which is never `Any`, so
// asking for `Any` answers 0 and not a total.
std::size_t FakeCloudService::request_count(CloudOperation operation) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->counts.find(operation);
  return found == state_->counts.end() ? 0 : found->second;
}

}  // namespace orbel::testing
