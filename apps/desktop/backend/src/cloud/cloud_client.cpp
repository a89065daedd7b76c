/*
 * Makes authorised HTTP calls to the cloud service and turns the replies into records or a
 * CloudError. Service calls share one loop, which gets a token, sends the request, repeats once
 * after a 401 and checks the reply; the callers supply path and body and parse what comes back.
 * The session exchange goes through the account transport instead, since it is what yields the
 * token. Ids are checked before they become part of a path, because paths are joined without
 * escaping.
 */
#include "cloud/cloud_client.hpp"

#include <fstream>
#include <utility>

#include "account/records.hpp"
#include "account/transport.hpp"
#include "account/usage_report.hpp"
#include "orbel/core/base/random.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::cloud {

namespace {

constexpr std::int64_t kReuseMarginNanos = 30'000'000'000;
constexpr std::size_t kMaxTokenBytes = 8'192;

CloudError unavailable() { return CloudUnavailable{}; }
CloudError invalid_response() { return CloudInvalidResponse{}; }
CloudError account_error(account::AccountErrorKind kind) { return CloudAccountError{kind}; }

std::optional<std::string> cloud_url(const account::AccountClientConfig& config,
                                     std::string_view path) {
  std::string full(kCloudBasePath);
  full += path;
  auto url = account::join_account_path(config, full);
  if (!url) return std::nullopt;
  return url->href();
}

// A reply body that holds a session token, wiped when released.
struct WipedText {
  std::string text;
  ~WipedText() { account::wipe_text(text); }
};

// Compares only the start of the value, ignoring ASCII case, so "Application/JSON; charset=utf-8"
// passes. A missing header fails, and so does a value with a control character other than tab or a
// byte above 0x7E.
bool is_json_content_type(std::optional<std::string_view> value) {
  if (!value) return false;
  for (const char c : *value) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  }
  constexpr std::string_view kJson = "application/json";
  if (value->size() < kJson.size()) return false;
  for (std::size_t i = 0; i < kJson.size(); ++i) {
    char c = (*value)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kJson[i]) return false;
  }
  return true;
}

// The characters HTTP allows in a token. '/', ';', '=' and '"' are not among them, which lets
// is_mime_type stop at them as separators.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// One HTTP reply as the call protocol reads it: status and body, or the call's error.
struct CloudReply {
  int status = 0;
  std::string body;
};

// Steps 5 to 7 of the call protocol: the content type, then the size, already capped by the
// transport (a declared or read length past the cap fails the request there).
CloudResult<CloudReply> check_reply(net::HttpResponse response) {
  // This runs whatever the status is, so a 502 with an HTML page ends as InvalidResponse, not as
  // Rejected; a rejection needs a JSON reply.
  if (!is_json_content_type(response.header("content-type"))) {
    return std::unexpected(invalid_response());
  }
  if (response.body.size() > kCloudReplyLimit) return std::unexpected(invalid_response());
  return CloudReply{response.status, std::move(response.body)};
}

CloudError rejected_from(const CloudReply& reply) {
  const ErrorEnvelope envelope = read_error_envelope(reply.body);
  return CloudRejected{sanitize_cloud_error_code(envelope.error),
                       sanitize_cloud_error_message(envelope.message),
                       static_cast<std::uint16_t>(reply.status)};
}

struct CallSpec {
  net::HttpMethod method = net::HttpMethod::Get;
  std::string path;  // after the base path
  // Made once per call and sent on each attempt (moved into the request and back, so a large
  // form is never copied).
  std::string* body = nullptr;
  std::string content_type;  // empty: none
};

// The call protocol: session, request, one repeat after a 401, reply checks. Answers the reply
// of a 2xx status; any other status is Rejected.
CloudResult<CloudReply> run_call(CloudIntegrationClient& client,
                                 const AccountRequestContext& context, const CallSpec& spec) {
  // Attempt 0 may use the cached session, attempt 1 forces an exchange. The loop has no bound of
  // its own: only a 401 on attempt 0 continues it and the other paths return, so a second 401 goes
  // through the reply checks like any other status.
  for (int attempt = 0;; ++attempt) {
    CloudToken token = ORBEL_TRY(cloud_integration_session(client, context, attempt > 0));
    auto url = cloud_url(context.config, spec.path);
    if (!url) return std::unexpected(account_error(account::AccountErrorKind::NotConfigured));
    net::HttpRequest request;
    request.method = spec.method;
    request.url = std::move(*url);
    request.headers = {{"authorization", "Bearer " + token.text()}, {"accept", "application/json"}};
    if (!spec.content_type.empty()) request.headers.push_back({"content-type", spec.content_type});
    if (spec.body != nullptr) request.body = std::move(*spec.body);
    request.timeout = client.request_timeout();
    request.max_response_bytes = kCloudReplyLimit;
    auto sent = client.http().send(request, {});
    // Clears the header copy of the token as soon as the send is over, whether or not it worked.
    // The index relies on authorization being first in the list, so new headers belong after it.
    account::wipe_text(request.headers[0].value);
    // The form goes back to its owner before any return or repeat. Without this the second attempt
    // would send an emptied body.
    if (spec.body != nullptr) *spec.body = std::move(request.body);
    if (!sent) {
      return std::unexpected(sent.error().kind == net::HttpError::Kind::ResponseTooLarge
                                 ? invalid_response()
                                 : unavailable());
    }
    // Tested before the reply checks, so a 401 triggers the repeat even when its body is not JSON.
    if (sent->status == 401 && attempt == 0) {
      clear_cloud_session_cache(client);
      continue;
    }
    auto reply = ORBEL_TRY(check_reply(std::move(*sent)));
    if (reply.status >= 200 && reply.status <= 299) return reply;
    return std::unexpected(rejected_from(reply));
  }
}

bool is_hex_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A file name inside a quoted Content-Disposition parameter, as browsers write it.
std::string quoted_file_name(std::string_view name) {
  // For example, a file called a"b.pdf is written as a%22b.pdf, so the quote cannot end the
  // parameter early.
  std::string out;
  for (const char c : name) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A text part value must not break the form: no line breaks.
bool is_plain_part_value(std::string_view text) {
  return text.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

CloudToken& CloudToken::operator=(const CloudToken& other) {
  if (this != &other) {
    // Wiped first, because the assignment may release the old buffer or leave the tail of a longer
    // old token in it.
    account::wipe_text(text_);
    text_ = other.text_;
  }
  return *this;
}

CloudToken& CloudToken::operator=(CloudToken&& other) noexcept {
  if (this != &other) {
    account::wipe_text(text_);
    text_ = std::move(other.text_);
  }
  return *this;
}

CloudToken::~CloudToken() { account::wipe_text(text_); }

CloudIntegrationClient::CloudIntegrationClient(std::shared_ptr<net::HttpTransport> http,
                                               const core::Clock& clock,
                                               std::chrono::milliseconds request_timeout)
    : http_(std::move(http)), clock_(&clock), request_timeout_(request_timeout) {}

std::shared_ptr<CloudIntegrationClient> cloud_integration_http_client(CloudClientOptions options) {
  // Static because the client keeps only a pointer to its clock, so the default one has to outlive
  // every client.
  static const core::SystemClock system_clock;
  net::HttpClientOptions http;
  http.connect_timeout = options.connect_timeout;
  http.timeout = options.request_timeout;
  http.max_response_bytes = kCloudReplyLimit;
  http.ca_file = std::move(options.ca_file);
  return std::make_shared<CloudIntegrationClient>(
      std::make_shared<net::HttpClient>(std::move(http)),
      options.clock ? *options.clock : system_clock, options.request_timeout);
}

// Callers put accepted ids into URL paths as they are, so the character set leaves out '/', '?',
// '#' and '%'.
bool is_cloud_identifier(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  bool only_dots = true;
  for (const char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == ':';
    if (!allowed) return false;
    // Stays true only while each character is a dot: ".." is refused, "a..b" is accepted.
    only_dots &= c == '.';
  }
  return !only_dots;
}

// Walks the text once with the cursor i, which the two lambdas move. In "text/plain;
// charset=utf-8" it takes text, the slash, plain, then per parameter the semicolon, charset, the
// equals sign and utf-8. Blanks are skipped only around parameters, so "text /plain" is refused,
// and "text/plain;" is refused as no parameter follows.
bool is_mime_type(std::string_view text) {
  std::size_t i = 0;
  auto token = [&] {
    const std::size_t start = i;
    while (i < text.size() && is_token_char(text[i])) ++i;
    return i > start;
  };
  auto blanks = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  if (!token() || i >= text.size() || text[i] != '/') return false;
  ++i;
  if (!token()) return false;
  blanks();
  while (i < text.size()) {
    if (text[i] != ';') return false;
    ++i;
    blanks();
    if (!token() || i >= text.size() || text[i] != '=') return false;
    ++i;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        const char c = text[i];
        if (c == '\\')
          ++i;
        else if (c == '\r' || c == '\n' || c == '\0')
          return false;
        ++i;
      }
      if (i >= text.size()) return false;
      ++i;
    } else if (!token()) {
      return false;
    }
    blanks();
  }
  return true;
}

// Looks in the cache, then exchanges the account session for a new token and stores it. The lock
// is released in between, so callers that both miss each make an exchange and the later store
// wins. A failed exchange leaves the cache as it was.
CloudResult<CloudToken> cloud_integration_session(CloudIntegrationClient& client,
                                                  const AccountRequestContext& context,
                                                  bool force_exchange) {
  if (!force_exchange) {
    std::lock_guard lock(client.cache_mutex);
    const auto& cached = client.cache;
    // An empty margin counts as a miss. With 30 s added, a token that expires exactly 30 s from
    // now is not reused, while one with 31 s left is.
    const auto margin = client.clock().now().add_nanos(kReuseMarginNanos);
    if (cached && cached->account_user_id == context.account_user_id && margin &&
        cached->expires_at > *margin) {
      return cached->token;
    }
  }
  auto url = cloud_url(context.config, "/session/exchange");
  if (!url) return std::unexpected(account_error(account::AccountErrorKind::NotConfigured));
  auto reply = account::send_authorized_request(context.config, account::AccountHttpMethod::Post,
                                                *url, std::string(), {});
  if (!reply) return std::unexpected(account_error(reply.error()));
  // Takes over the reply body at once, so that each return below releases it through the wiping
  // destructor.
  WipedText body{std::move(reply->body)};
  // Only 200 will do, not another 2xx. The error gets a fixed code and message, so nothing from
  // this body, which may hold a token, reaches it.
  if (reply->status != 200) {
    return std::unexpected(CloudRejected{std::string(kExchangeFailedCode),
                                         std::string(kExchangeFailedMessage), reply->status});
  }
  auto session = read_session_envelope(body.text);
  if (!session) return std::unexpected(invalid_response());
  CloudToken token(std::move(session->token));
  const auto expires_at = core::parse_rfc3339(session->expires_at);
  // Expiry is judged without the 30 s margin here: a session with 10 s left is returned and
  // cached, but the next call finds it too short and exchanges again.
  if (!expires_at || session->token_type != "Bearer" || token.text().empty() ||
      token.text().size() > kMaxTokenBytes || !(*expires_at > client.clock().now())) {
    return std::unexpected(invalid_response());
  }
  {
    std::lock_guard lock(client.cache_mutex);
    client.cache = CachedCloudSession{context.account_user_id, token, *expires_at};
  }
  return token;
}

void clear_cloud_session_cache(CloudIntegrationClient& client) {
  std::lock_guard lock(client.cache_mutex);
  client.cache.reset();
}

CloudResult<std::vector<CloudOrganization>> fetch_cloud_organizations(
    CloudIntegrationClient& client, const AccountRequestContext& context) {
  auto reply =
      ORBEL_TRY(run_call(client, context, {net::HttpMethod::Get, "/organizations", nullptr, ""}));
  auto organizations = read_organizations_envelope(reply.body);
  if (!organizations) return std::unexpected(invalid_response());
  return std::move(*organizations);
}

CloudResult<std::vector<CloudDocumentReference>> fetch_cloud_documents(
    CloudIntegrationClient& client, const AccountRequestContext& context,
    std::string_view tenant_id) {
  if (!is_cloud_identifier(tenant_id)) return std::unexpected(invalid_response());
  const std::string path = "/organizations/" + std::string(tenant_id) + "/documents";
  auto reply = ORBEL_TRY(run_call(client, context, {net::HttpMethod::Get, path, nullptr, ""}));
  auto documents = read_documents_envelope(reply.body);
  if (!documents) return std::unexpected(invalid_response());
  return std::move(*documents);
}

CloudResult<ProvisionEnvelope> request_cloud_provision(CloudIntegrationClient& client,
                                                       const AccountRequestContext& context) {
  std::string empty;
  auto reply =
      ORBEL_TRY(run_call(client, context, {net::HttpMethod::Post, "/provision", &empty, ""}));
  auto provision = read_provision_envelope(reply.body);
  if (!provision) return std::unexpected(invalid_response());
  return std::move(*provision);
}

// Builds the whole form in memory, checks it and only then sends it. The file is read before the
// other fields are checked, so a changed source is reported as such even when the tenant id or
// media type is also invalid.
CloudResult<MirrorDocumentWire> upload_cloud_mirror(CloudIntegrationClient& client,
                                                    const AccountRequestContext& context,
                                                    const CloudMirrorCall& call,
                                                    const std::string& path) {
  if (!call.upload) return std::unexpected(invalid_response());
  const CloudMirrorUpload& upload = *call.upload;
  const auto random = core::secure_random_bytes(16);
  std::string boundary = "----kez-orbel-";
  // Each byte gives two hex digits, high half first: 0x3f becomes "3f". The 16 bytes make 32
  // digits, and with the 14-character prefix the boundary is 46 characters.
  for (const auto byte : random) {
    constexpr char kHex[] = "0123456789abcdef";
    boundary.push_back(kHex[byte >> 4]);
    boundary.push_back(kHex[byte & 15]);
  }
  const std::string dash = "--" + boundary + "\r\n";
  std::string body = dash;
  body += "Content-Disposition: form-data; name=\"sourceFileId\"\r\n\r\n";
  body += upload.source_file_id;
  body += "\r\n" + dash;
  body += "Content-Disposition: form-data; name=\"contentHash\"\r\n\r\n";
  body += upload.content_hash;
  body += "\r\n" + dash;
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"";
  body += quoted_file_name(upload.file_name);
  body += "\"\r\nContent-Type: " + upload.media_type + "\r\n\r\n";
  // The file is read once, straight into the form, and the form is reused by the repeat.
  const std::size_t file_start = body.size();
  {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return std::unexpected(unavailable());
    const std::streamoff size = in.tellg();
    if (size < 0) return std::unexpected(unavailable());
    in.seekg(0);
    // Room for the closing boundary too: appending it must not reallocate the whole file.
    body.reserve(file_start + static_cast<std::size_t>(size) + boundary.size() + 8);
    body.resize(file_start + static_cast<std::size_t>(size));
    in.read(body.data() + file_start, size);
    // A file that became shorter after its size was taken gives fewer bytes and is reported as
    // unavailable; the zero-filled rest of the form is never sent.
    if (in.gcount() != size || in.bad()) return std::unexpected(unavailable());
  }
  // Hashes the bytes already in the form, so what was checked is exactly what is sent, with no
  // second read in between.
  if (core::sha256_hex(std::string_view(body).substr(file_start)) != upload.content_hash) {
    return std::unexpected(CloudRejected{std::string(kLocalSourceChangedCode),
                                         std::string(kLocalSourceChangedMessage), 409});
  }
  if (!is_cloud_identifier(call.tenant_id) || !is_mime_type(upload.media_type) ||
      !is_plain_part_value(upload.source_file_id) || !is_hex_sha256(upload.content_hash)) {
    return std::unexpected(invalid_response());
  }
  // Adds 4 + 46 + 4 = 54 bytes, the boundary's length plus the 8 reserved above.
  body += "\r\n--" + boundary + "--\r\n";
  const std::string mirror_path = "/organizations/" + call.tenant_id + "/mirrors";
  auto reply = ORBEL_TRY(run_call(
      client, context,
      {net::HttpMethod::Post, mirror_path, &body, "multipart/form-data; boundary=" + boundary}));
  auto document = read_mirror_envelope(reply.body);
  // The id comes back into later paths (the trash): it must be one the id rule accepts.
  if (!document || !is_cloud_identifier(document->id)) return std::unexpected(invalid_response());
  return std::move(*document);
}

CloudResult<void> trash_cloud_mirror(CloudIntegrationClient& client,
                                     const AccountRequestContext& context,
                                     const CloudMirrorCall& call) {
  if (!call.cloud_document_id || !is_cloud_identifier(*call.cloud_document_id) ||
      !is_cloud_identifier(call.tenant_id)) {
    return std::unexpected(invalid_response());
  }
  std::string body = "{\"contentHash\":";
  core::write_json_string(body, call.content_hash);
  body += ",\"sourceFileId\":";
  core::write_json_string(body, call.source_file_id);
  body += "}";
  const std::string path =
      "/organizations/" + call.tenant_id + "/mirrors/" + *call.cloud_document_id + "/trash";
  auto reply = ORBEL_TRY(
      run_call(client, context, {net::HttpMethod::Post, path, &body, "application/json"}));
  // The content is not used, but a 2xx reply with an empty or non-JSON body does not count as
  // done.
  if (!is_single_json_value(reply.body)) return std::unexpected(invalid_response());
  return {};
}

}  // namespace orbel::desktop::cloud
