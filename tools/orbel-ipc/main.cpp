// orbel-ipc: a small client of the application's IPC socket. It finds the socket and the calling
// window's token by itself, sends one request and prints the answer.

#include <curl/curl.h>

#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "orbel/shell/ipc_protocol.hpp"
#include "orbel/shell/paths.hpp"

namespace {

constexpr std::string_view kIdentifier = "com.kez.orbel";

constexpr const char* kUsage =
    "usage: orbel-ipc [--socket PATH] [--window LABEL | --token TOKEN] COMMAND ...\n"
    "  invoke <command> ['<json args>']   call an IPC command (args default to {})\n"
    "  invoke-raw <command> <file>        call a command that takes a raw body\n"
    "  events [--count N]                 print the window's server-sent events\n"
    "  shell <action> ['<json>']          what the operating system would do to the window\n"
    "  dialog                             print the open dialog, or null\n"
    "  get <path>                         fetch an asset\n"
    "A JSON argument @FILE is read from FILE, - from standard input (for arguments larger\n"
    "than a command line holds).\n"
    "The socket is found in $XDG_RUNTIME_DIR/com.kez.orbel, else in the app data directory;\n"
    "the token is read from {label}.token beside it (window \"main\" by default).\n"
    "Exit status: 0 answered with success, 1 answered with an error, 2 usage, 3 no connection.\n";

// True for whatever kind of file is at the path. It does not show that a process is listening,
// which only the later connection tells.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Tries the runtime directory first, then the app data directory; a directory that cannot be
// determined is skipped, and the first one holding the socket name wins.
std::optional<std::string> find_socket() {
  for (auto dir :
       {orbel::shell::runtime_dir(kIdentifier), orbel::shell::app_data_dir(kIdentifier)}) {
    if (!dir) continue;
    std::string path = *dir + "/" + std::string(orbel::shell::ipc::kSocketName);
    if (exists(path)) return path;
  }
  return std::nullopt;
}

// Reads to the end in binary-safe pieces. Empty input gives an empty string, which callers can
// tell apart from the nullopt of a failed read.
std::optional<std::string> read_all(std::FILE* f) {
  std::string out;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  // fread returns 0 both at the end and on an error, so the stream's error flag has to decide.
  if (std::ferror(f)) return std::nullopt;
  return out;
}

std::optional<std::string> read_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  auto out = read_all(f);
  std::fclose(f);
  return out;
}

// A JSON argument as given, or read from a file (@FILE) or standard input (-): one word of a
// command line holds at most 128 KiB. Neither form is the start of a JSON text.
std::optional<std::string> json_argument(const std::string& word) {
  // Only the lone dash means standard input; a word such as -1 passes through as JSON.
  if (word == "-") return read_all(stdin);
  if (word.starts_with('@')) return read_file(word.substr(1));
  return word;
}

// The state main shares with on_data through libcurl's user pointer: main sets the mode and the
// limit before the transfer, and reads the body and the remaining count after it.
struct Sink {
  bool events = false;
  long remaining = -1;  // events still to print; -1: no limit
  // Bytes of an event frame whose closing blank line has not arrived yet.
  std::string pending;
  std::string body;
};

// Prints whole event frames, leaving out the keep-alive comments; stops after `remaining`.
size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  // libcurl takes any return value other than this byte count as a write failure and ends the
  // transfer.
  const size_t n = size * count;
  if (!sink->events) {
    sink->body.append(data, n);
    return n;
  }
  // The network may cut a frame anywhere. After "data: a\n" there is no blank line yet, so nothing
  // is printed; when "\ndata: b\n\n" follows, the joined text yields two frames in this one call.
  sink->pending.append(data, n);
  for (;;) {
    const auto end = sink->pending.find("\n\n");
    if (end == std::string::npos) break;
    const std::string frame = sink->pending.substr(0, end + 2);
    sink->pending.erase(0, end + 2);
    // Skipped before the countdown, so keep-alives do not use up the requested number of events.
    if (frame.starts_with(":")) continue;
    std::fwrite(frame.data(), 1, frame.size(), stdout);
    // Lets a reader at the other end of a pipe see each event as it comes, not when the buffer
    // fills.
    std::fflush(stdout);
    if (sink->remaining > 0 && --sink->remaining == 0) return 0;  // done: abort the transfer
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path;
  std::string label = "main";
  std::string token;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Options are recognized anywhere among the words, even after the command. One given last,
    // with no value after it, falls through to the command words.
    if ((a == "--socket" || a == "--window" || a == "--token") && i + 1 < argc) {
      (a == "--socket" ? socket_path : a == "--window" ? label : token) = argv[++i];
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      rest.push_back(a);
    }
  }
  if (rest.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (socket_path.empty()) {
    auto found = find_socket();
    if (!found) {
      std::fputs("orbel-ipc: no IPC socket found; is the application running?\n", stderr);
      return 3;
    }
    socket_path = *found;
  }
  // A token given on the command line makes the label and its token file irrelevant.
  if (token.empty()) {
    // The token file is looked for beside the socket, so --socket also moves this lookup: for
    // /tmp/a/s it is in /tmp/a.
    const std::string dir = socket_path.substr(0, socket_path.rfind('/'));
    auto text = read_file(dir + "/" + label + std::string(orbel::shell::ipc::kTokenSuffix));
    if (!text) {
      std::fprintf(stderr, "orbel-ipc: no token for window %s\n", label.c_str());
      return 3;
    }
    // The token becomes part of a header line, where a trailing line break would end the value
    // early, so line ends are stripped next.
    token = *text;
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  }

  const std::string& verb = rest[0];
  std::string method = "POST";
  std::string path;
  std::string body;
  std::string content_type = "application/json";
  Sink sink;
  // Settled before the command is matched, so that invoke and shell share the reading of their
  // optional third word.
  const bool takes_json = (verb == "invoke" || verb == "shell") && rest.size() == 3;
  if (takes_json) {
    auto text = json_argument(rest[2]);
    if (!text) {
      // A plain word cannot fail to be read, so the word here is either the dash or @FILE, and the
      // + 1 drops the @ from the name shown.
      std::fprintf(stderr, "orbel-ipc: cannot read %s\n",
                   rest[2] == "-" ? "standard input" : rest[2].c_str() + 1);
      return 2;
    }
    body = std::move(*text);
  }
  if (verb == "invoke" && (rest.size() == 2 || rest.size() == 3)) {
    path = "/ipc/" + rest[1];
    if (!takes_json) body = "{}";
  } else if (verb == "invoke-raw" && rest.size() == 3) {
    path = "/ipc/" + rest[1];
    // The word is taken as a plain file name here; the @ and - forms apply to JSON arguments only.
    auto bytes = read_file(rest[2]);
    if (!bytes) {
      std::fprintf(stderr, "orbel-ipc: cannot read %s\n", rest[2].c_str());
      return 2;
    }
    body = std::move(*bytes);
    content_type = "application/octet-stream";
  } else if (verb == "events" && (rest.size() == 1 || (rest.size() == 3 && rest[1] == "--count"))) {
    method = "GET";
    path = "/events";
    sink.events = true;
    // on_data counts down from positive values only, so zero or less leaves the stream unlimited.
    if (rest.size() == 3) sink.remaining = std::strtol(rest[2].c_str(), nullptr, 10);
  } else if (verb == "shell" && (rest.size() == 2 || rest.size() == 3)) {
    path = "/shell/" + rest[1];
    if (!takes_json) body = "{}";
  } else if (verb == "dialog" && rest.size() == 1) {
    method = "GET";
    path = "/shell/dialog";
  } else if (verb == "get" && rest.size() == 2) {
    method = "GET";
    // Both "index.html" and "/index.html" request /index.html.
    path = rest[1].starts_with("/") ? rest[1] : "/" + rest[1];
  } else {
    std::fputs(kUsage, stderr);
    return 2;
  }

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  // The connection goes through the Unix socket, so the host name only completes the URL and fills
  // the Host header.
  const std::string url = "http://localhost" + path;
  const std::string token_header = std::string(orbel::shell::ipc::kWindowHeader) + ": " + token;
  const std::string type_header = "Content-Type: " + content_type;
  curl_slist* headers = curl_slist_append(nullptr, token_header.c_str());
  headers = curl_slist_append(headers, type_header.c_str());
  // A header name with no value makes libcurl leave that header out, so a large body is sent
  // without first waiting for a 100 Continue answer.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, socket_path.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (method == "POST") {
    // libcurl keeps this pointer without copying the data, so body must stay alive and unchanged
    // until the transfer ends. Setting it also turns the request into a POST; otherwise libcurl
    // sends a GET.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    // The explicit size lets a raw body contain zero bytes, at which libcurl would otherwise stop.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The list is used by reference during the transfer, so it is freed only afterwards.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  curl_global_cleanup();

  if (sink.events) {
    // Stopping after --count aborts the transfer on purpose.
    if (rc == CURLE_WRITE_ERROR && sink.remaining == 0) return 0;
    if (rc != CURLE_OK) {
      std::fprintf(stderr, "orbel-ipc: %s\n", curl_easy_strerror(rc));
      return 3;
    }
    return status >= 200 && status < 300 ? 0 : 1;
  }
  // An HTTP error status still counts as a completed transfer: its body is printed below and the
  // exit status becomes 1, while 3 is kept for transfers that failed.
  if (rc != CURLE_OK) {
    std::fprintf(stderr, "orbel-ipc: %s\n", curl_easy_strerror(rc));
    return 3;
  }
  std::fwrite(sink.body.data(), 1, sink.body.size(), stdout);
  // Ends an answer neatly for a terminal, but leaves a fetched asset byte for byte as received, so
  // it can be redirected to a file.
  if (!sink.body.empty() && sink.body.back() != '\n' && verb != "get") std::fputc('\n', stdout);
  return status >= 200 && status < 300 ? 0 : 1;
}
