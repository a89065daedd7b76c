// include-check: holds the include graph of the product's code to its allowed directions.
//
//   include-check ROOT
//
// Reads every .hpp/.cpp/.inc under the product folders of ROOT (the public headers and sources of
// libs/, and apps/desktop/backend/src), maps each file and each of its quoted or <orbel/...>
// includes to a unit ("core/json", "storage/sqlite", "backend/editor", ...) and prints every
// include whose edge the table below does not allow, as "file:line: ...". A backend module shows
// other units only its face: an include of another module's internal header (one named
// "*_internal.hpp" or under an "internal/" folder of the module) is refused as well. Exit 0 when
// there is none, 1 when there is, 2 on a usage or read error. Tests, benchmarks and tools are not
// checked: they may use anything.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One allowed edge. A pattern is a unit, or a prefix ending in "/*"; `to` may also be one exact
// include path (for the few single headers a unit may use of a unit it may not use otherwise).
struct Edge {
  std::string_view from;
  std::string_view to;
};

// The directions of the house: inside core base <- json, crypto <- document <- markdown <- agent
// <- wire; storage -> core, and inside storage floors: sqlite (the SQLite layer) <- root (the
// error type) <- database (the handle, open, migrations, schema steps) <- the area repositories
// (documents, sources, tasks, sync; a peer area only as listed) <- workspace (what spans areas);
// net -> core/base; shell -> core/base, core/json, core/crypto; in the backend command (the
// framework) -> the libraries, every module -> command, diagnostics and the libraries, peers only
// as listed; app -> everything; nothing includes app.
constexpr Edge kEdges[] = {
    {"core/json", "core/base"},
    {"core/crypto", "core/base"},
    {"core/document", "core/base"},
    {"core/document", "core/json"},
    {"core/document", "core/crypto"},
    {"core/markdown", "core/base"},
    {"core/markdown", "core/json"},
    {"core/markdown", "core/crypto"},
    {"core/markdown", "core/document"},
    {"core/agent", "core/base"},
    {"core/agent", "core/json"},
    {"core/agent", "core/crypto"},
    {"core/agent", "core/document"},
    // A task's scope and diff speak of blocks as Markdown.
    {"core/agent", "core/markdown"},
    {"core/wire", "core/*"},
    {"storage/*", "core/*"},
    // The error type carries the SQLite layer's errors.
    {"storage/root", "storage/sqlite"},
    {"storage/database", "storage/sqlite"},
    {"storage/database", "storage/root"},
    // Every area repository stands on the database; a new area gets the same three.
    {"storage/documents", "storage/database"},
    {"storage/documents", "storage/sqlite"},
    {"storage/documents", "storage/root"},
    {"storage/sources", "storage/database"},
    {"storage/sources", "storage/sqlite"},
    {"storage/sources", "storage/root"},
    {"storage/tasks", "storage/database"},
    {"storage/tasks", "storage/sqlite"},
    {"storage/tasks", "storage/root"},
    {"storage/sync", "storage/database"},
    {"storage/sync", "storage/sqlite"},
    {"storage/sync", "storage/root"},
    {"storage/local_agents", "storage/database"},
    {"storage/local_agents", "storage/sqlite"},
    {"storage/local_agents", "storage/root"},
    // Peer areas, each only where its work needs the other.
    // A task reads the documents of its scope, saves its results as new documents and applies
    // its accepted proposals as change sets.
    {"storage/tasks", "storage/documents"},
    // A task freezes its source files with it and reads their chunks through its scope.
    {"storage/tasks", "storage/sources"},
    // A pulled document that is new here is checked by the documents' rules and stored by their
    // row writers.
    {"storage/sync", "storage/documents"},
    // What spans areas (guest claim, start-up recovery, listings) stands on all of them.
    {"storage/workspace", "storage/*"},
    {"net", "core/base"},
    {"shell", "core/base"},
    {"shell", "core/json"},
    // The socket token's constant-time compare and the updater's signature check.
    {"shell", "core/crypto"},
    {"testing", "core/*"},
    {"testing", "storage/*"},
    {"testing", "net"},
    {"testing", "shell"},
    // The command framework: the libraries only. The errors that carry a diagnostic id are built
    // in diagnostics, above it.
    {"backend/command", "core/*"},
    {"backend/command", "storage/*"},
    {"backend/command", "net"},
    {"backend/command", "shell"},
    {"backend/command", "backend/root"},
    // Every runtime module (not the framework).
    {"backend/*", "core/*"},
    {"backend/*", "storage/*"},
    {"backend/*", "net"},
    {"backend/*", "shell"},
    {"backend/*", "backend/root"},
    {"backend/*", "backend/command"},
    {"backend/*", "backend/diagnostics"},
    // Peers, each where its subsystem needs the other.
    {"backend/editor", "backend/documents"},
    {"backend/images", "backend/documents"},
    {"backend/images", "backend/markdown_import"},
    {"backend/markdown_import", "backend/documents"},
    {"backend/workspace_profiles", "backend/documents"},
    // A profile switch runs the start-up source steps on the database it opens.
    {"backend/workspace_profiles", "backend/sources"},
    // Purging documents ends task bindings; removed sources whose last binding went are purged.
    {"backend/documents", "backend/sources"},
    // Export reads documents and their stored pictures as the image commands do, under the
    // active profile.
    {"backend/document_export", "backend/documents"},
    {"backend/document_export", "backend/images"},
    {"backend/document_export", "backend/workspace_profiles"},
    // Quick capture binds a session to the active profile and times its window for sampling.
    {"backend/quick_capture", "backend/window_chrome"},
    {"backend/quick_capture", "backend/workspace_profiles"},
    // Account operations that may switch the profile hold quick capture's lease meanwhile.
    {"backend/account", "backend/quick_capture"},
    // The document agent and the tasks that run it (task_runtime/ is a folder of the module): the
    // model is called through the account's gateway transport, within the limits its gateway
    // overview declares; tasks read the documents and knowledge sources bound to them under the
    // active profile (whose directory also keeps the provider settings) and save their results as
    // new documents as the Markdown import stores them.
    {"backend/agent", "backend/account"},
    {"backend/agent", "backend/documents"},
    {"backend/agent", "backend/markdown_import"},
    {"backend/agent", "backend/sources"},
    {"backend/agent", "backend/workspace_profiles"},
    // Grants belong to the active profile.
    {"backend/local_agents", "backend/workspace_profiles"},
    // The workspace sync asks the account session for credentials and sends its requests through
    // the account's authorized transport.
    {"backend/workspace_sync", "backend/account"},
    // Each database step of a sync round checks that the active profile is still the round's.
    {"backend/workspace_sync", "backend/workspace_profiles"},
    // The cloud library exchanges the account session through the account's authorized
    // transport, reads under the account workspace gate and uploads stored source files.
    {"backend/cloud", "backend/account"},
    {"backend/cloud", "backend/sources"},
    {"backend/cloud", "backend/workspace_profiles"},
    {"backend/cloud", "backend/workspace_sync"},
    // The Murlo commands check the account workspace, call the sync service under the account's
    // sync context, verify the phone through the account service and end with a sync round.
    {"backend/murlo", "backend/account"},
    {"backend/murlo", "backend/workspace_profiles"},
    {"backend/murlo", "backend/workspace_sync"},
    // Public sharing publishes through the sync client, under the account's session and the
    // active profile.
    {"backend/sharing", "backend/account"},
    {"backend/sharing", "backend/workspace_profiles"},
    {"backend/sharing", "backend/workspace_sync"},
    // The composition root.
    {"backend/app", "*"},
};

bool matches(std::string_view pattern, std::string_view unit) {
  if (pattern == "*") return true;
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == "/*") {
    const std::string_view prefix = pattern.substr(0, pattern.size() - 1);  // keeps the "/"
    return unit.substr(0, prefix.size()) == prefix;
  }
  return pattern == unit;
}

bool allowed(std::string_view from, std::string_view to, std::string_view include) {
  if (from == to) return true;
  if (to == "backend/app" && from != "backend/app") return false;
  return std::any_of(std::begin(kEdges), std::end(kEdges), [&](const Edge& edge) {
    // The framework is below the modules: what every module may use is not given to it.
    if (edge.from == "backend/*" && from == "backend/command") return false;
    return matches(edge.from, from) && (matches(edge.to, to) || edge.to == include);
  });
}

// The first path component of `text` ("a" of "a/b/c"), or empty when it has none.
std::string_view head(std::string_view text) {
  const auto slash = text.find('/');
  return slash == std::string_view::npos ? std::string_view{} : text.substr(0, slash);
}

// Backend folders that are part of another folder's module rather than modules of their own.
struct ModuleFolder {
  std::string_view folder;
  std::string_view module;
};

// The task runtime drives the document agent's runner step by step and calls its gateway agents,
// model client and rules directly: one subsystem in two folders.
constexpr ModuleFolder kModuleFolders[] = {
    {"task_runtime", "agent"},
};

// The unit of a backend path's first component.
std::string backend_unit(std::string_view module) {
  if (module.empty()) return "backend/root";
  for (const ModuleFolder& entry : kModuleFolders) {
    if (entry.folder == module) return "backend/" + std::string(entry.module);
  }
  return "backend/" + std::string(module);
}

// Whether a backend include names a header that its module keeps to itself.
bool internal_header(std::string_view include) {
  constexpr std::string_view kSuffix = "_internal.hpp";
  if (include.size() >= kSuffix.size() &&
      include.substr(include.size() - kSuffix.size()) == kSuffix) {
    return true;
  }
  const auto slash = include.find('/');
  return slash != std::string_view::npos &&
         include.find("/internal/", slash) != std::string_view::npos;
}

struct Library {
  std::string_view dir;      // under libs/
  std::string_view name;     // the unit prefix
  std::string_view header;   // the public header folder, under include/
  bool sub_units;            // units per sub-folder ("core/json") or one unit ("net")
};

constexpr Library kLibraries[] = {
    {"orbel-core", "core", "orbel/core", true},
    {"orbel-storage", "storage", "orbel/storage", true},
    {"orbel-net", "net", "orbel/net", false},
    {"orbel-testing", "testing", "orbel/testing", false},
    {"desktop-shell", "shell", "orbel/shell", false},
};

std::string sub_unit(const Library& lib, std::string_view rest) {
  if (!lib.sub_units) return std::string(lib.name);
  const std::string_view sub = head(rest);
  return std::string(lib.name) + "/" + std::string(sub.empty() ? "root" : sub);
}

// The unit of the file at `rel` (relative to the root, '/'-separated), or none when it is not
// checked.
std::optional<std::string> file_unit(std::string_view rel) {
  for (const Library& lib : kLibraries) {
    const std::string base = "libs/" + std::string(lib.dir) + "/";
    if (rel.substr(0, base.size()) != base) continue;
    std::string_view rest = rel.substr(base.size());
    const std::string inc = "include/" + std::string(lib.header) + "/";
    if (rest.substr(0, inc.size()) == inc) return sub_unit(lib, rest.substr(inc.size()));
    if (rest.substr(0, 4) == "src/") return sub_unit(lib, rest.substr(4));
    return std::nullopt;
  }
  constexpr std::string_view kBackend = "apps/desktop/backend/src/";
  if (rel.substr(0, kBackend.size()) == kBackend) {
    const std::string_view rest = rel.substr(kBackend.size());
    if (rest == "main.cpp") return "backend/app";
    return backend_unit(head(rest));
  }
  return std::nullopt;
}

// The unit an include names, seen from the file at `rel` of unit `from`.
std::string include_unit(const fs::path& root, std::string_view rel, std::string_view from,
                         std::string_view include) {
  for (const Library& lib : kLibraries) {
    const std::string prefix = std::string(lib.header) + "/";
    if (include.substr(0, prefix.size()) == prefix) return sub_unit(lib, include.substr(prefix.size()));
  }
  // Beside the including file: the same unit.
  const fs::path beside = (root / fs::path(std::string(rel))).parent_path() / std::string(include);
  if (fs::exists(beside)) return std::string(from);
  if (from.substr(0, 8) == "backend/") return backend_unit(head(include));
  // A library's private header, named from its src/ folder.
  for (const Library& lib : kLibraries) {
    if (from.substr(0, lib.name.size()) == lib.name) return sub_unit(lib, include);
  }
  return std::string(from);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: include-check ROOT\n");
    return 2;
  }
  const fs::path root = argv[1];
  std::vector<std::string> files;
  for (const char* top : {"libs", "apps/desktop/backend/src"}) {
    std::error_code ec;
    if (!fs::is_directory(root / top, ec)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top, ec)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".hpp" && ext != ".cpp" && ext != ".inc")) continue;
      files.push_back(fs::relative(entry.path(), root).generic_string());
    }
    if (ec) {
      std::fprintf(stderr, "include-check: %s: %s\n", top, ec.message().c_str());
      return 2;
    }
  }
  std::sort(files.begin(), files.end());
  int faults = 0;
  for (const std::string& rel : files) {
    const std::optional<std::string> from = file_unit(rel);
    if (!from) continue;
    std::ifstream in(root / rel);
    if (!in) {
      std::fprintf(stderr, "include-check: cannot read %s\n", rel.c_str());
      return 2;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      const auto hash = line.find_first_not_of(" \t");
      if (hash == std::string::npos || line[hash] != '#') continue;
      const auto word = line.find("include", hash);
      if (word == std::string::npos) continue;
      const auto open = line.find_first_of("\"<", word);
      if (open == std::string::npos) continue;
      const char close_char = line[open] == '"' ? '"' : '>';
      const auto close = line.find(close_char, open + 1);
      if (close == std::string::npos) continue;
      const std::string include = line.substr(open + 1, close - open - 1);
      if (close_char == '>' && include.substr(0, 6) != "orbel/") continue;
      const std::string to = include_unit(root, rel, *from, include);
      if (!allowed(*from, to, include)) {
        std::printf("%s:%d: includes \"%s\": %s may not use %s\n", rel.c_str(), number,
                    include.c_str(), from->c_str(), to.c_str());
        ++faults;
      } else if (to != *from && to.substr(0, 8) == "backend/" && internal_header(include)) {
        std::printf("%s:%d: includes \"%s\": %s may not use an internal header of %s\n",
                    rel.c_str(), number, include.c_str(), from->c_str(), to.c_str());
        ++faults;
      }
    }
  }
  if (faults > 0) {
    std::printf("%d include%s against the allowed directions\n", faults, faults == 1 ? "" : "s");
    return 1;
  }
  return 0;
}
